// SPDX-License-Identifier: Apache-2.0
#include "base/FileWriteUnit.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        // An interrupted call wrote nothing, so it is simply retried.
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A return of 0 is treated as failure too, so the loop cannot spin on a write that makes
        // no progress.
        if (written <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

int WriteDurably(int fd, std::string_view bytes) {
    // errno is cleared so that a failure that sets none (a write of 0 bytes) is reported as EIO.
    errno = 0;
    if (!WriteAll(fd, bytes)) {
        return errno != 0 ? errno : EIO;
    }
    return ::fdatasync(fd) == 0 ? 0 : errno;
}

int ReplaceFileDurably(const std::string& fileName, std::string_view bytes, mode_t mode,
                       const struct stat* like) {
    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        // The process id and a counter shared by every thread give a name that no other writer
        // uses; O_EXCL turns a clash into EEXIST and the next counter value is tried, up to 100
        // times.
        temp = fileName + ".~" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    like != nullptr ? like->st_mode & 07777 : mode);
        if (fd < 0 && errno != EEXIST) {
            return errno;
        }
    }
    if (fd < 0) {
        return EEXIST;
    }
    int error = 0;
    if (like != nullptr) {
        // A failed fchown is ignored: without the rights to do so, the file keeps the writer's
        // owner.
        if (like->st_uid != ::geteuid() || like->st_gid != ::getegid()) {
            (void)!::fchown(fd, like->st_uid, like->st_gid);
        }
        // fchmod sets like's exact bits, which the umask may have cut from the mode given to open.
        if (::fchmod(fd, like->st_mode & 07777) != 0) {
            error = errno;
        }
    }
    if (error == 0) {
        error = WriteDurably(fd, bytes);
    }
    // A close error counts as well, because written data can fail to reach the file only at close.
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    // rename replaces fileName in one step, so readers see either the old whole file or the new
    // one.
    if (error == 0 && ::rename(temp.c_str(), fileName.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temp.c_str());
        return error;
    }
    SyncFolderOf(fileName);
    return 0;
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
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
