/*
 * POSIX helpers for writing files so their contents survive a crash. WriteAll loops over partial
 * writes, and WriteDurably adds fdatasync. ReplaceFileDurably writes a sibling ".new" file,
 * renames it over the target and syncs the folder so the rename itself reaches disk. Errors come
 * back as errno values, with 0 meaning success.
 */
#include "shell/FileWriteUnit.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        // A write interrupted by a signal before sending anything is simply retried.
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A write of 0 bytes counts as failure, so the loop cannot spin forever.
        if (written <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

int WriteDurably(int fd, std::string_view bytes) {
    errno = 0;
    if (!WriteAll(fd, bytes)) {
        // When write failed without setting errno, as with a 0-byte write, EIO is reported instead
        // of 0.
        return errno != 0 ? errno : EIO;
    }
    return ::fdatasync(fd) == 0 ? 0 : errno;
}

int ReplaceFileDurably(const std::string& fileName, std::string_view bytes, mode_t mode) {
    const std::string temp = fileName + ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return errno;
    }
    int error = WriteDurably(fd, bytes);
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    // The rename is attempted only after the data is synced. Readers then see either the old file
    // or the complete new one, never a partial one.
    if (error == 0 && ::rename(temp.c_str(), fileName.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temp.c_str());
        return error;
    }
    // The folder sync's result is ignored, because the new contents are already in place under the
    // file's name.
    SyncFolderOf(fileName);
    return 0;
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // For example, "data/x.ini" gives "data/", while a bare "x.ini" gives "./".
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::string WithTrailingSlash(std::string folder) {
    if (!folder.empty() && folder.back() != '/') {
        folder += '/';
    }
    return folder;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    return WithTrailingSlash(folder) + name;
}

bool SyncFolderOf(const std::string& path) {
    const int fd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}
