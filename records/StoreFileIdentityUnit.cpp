// SPDX-License-Identifier: Apache-2.0
#include "records/StoreFileIdentityUnit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// SQLite's write-ahead and shared-memory names beside the database; NoteCompanions and
// MatchCompanionModes both walk them.
const char* const CompanionSuffixes[] = {"-wal", "-shm"};

} // namespace

// None maps to an empty string.
std::string StoreFileFaultText(TStoreFileFault fault) {
    switch (fault) {
    case TStoreFileFault::Gone:
        return "The database file was deleted or renamed";
    case TStoreFileFault::Replaced:
        return "The database file was replaced";
    case TStoreFileFault::ContentChanged:
        return "The database file was written by another program";
    case TStoreFileFault::ReadOnly:
        return "The database file is read-only";
    case TStoreFileFault::None:
        break;
    }
    return {};
}

TStoreFileIdentity::~TStoreFileIdentity() {
    Release();
}

// Release first, so the object never holds two descriptors; FId stays zeroed when fstat fails, yet
// true is still returned whenever open succeeded.
bool TStoreFileIdentity::Hold(const std::string& path) {
    Release();
    FPath = path;
    FId = {};
    FContent.reset();
    FFile = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat opened {};
    if (FFile >= 0 && ::fstat(FFile, &opened) == 0) {
        FId = {opened.st_dev, opened.st_ino};
    }
    return FFile >= 0;
}

// lstat notes a symbolic link at a companion's name as the link itself; a companion not present is
// simply not noted.
void TStoreFileIdentity::NoteCompanions() {
    FCompanions.clear();
    for (const char* suffix : CompanionSuffixes) {
        struct stat companion {};
        const std::string name = FPath + suffix;
        if (::lstat(name.c_str(), &companion) == 0) {
            FCompanions.emplace_back(name, TFileId{companion.st_dev, companion.st_ino});
        }
    }
}

// The modification time becomes one nanosecond count, e.g. 3 s and 5 ns give 3000000005; a file
// shorter than 100 bytes yields a shorter Header, and a failed read an empty one.
bool TStoreFileIdentity::ContentOf(TContent& content) const {
    struct stat opened {};
    if (FFile < 0 || ::fstat(FFile, &opened) != 0) {
        return false;
    }
    content.Size = opened.st_size;
    content.ModifiedNs =
        static_cast<long long>(opened.st_mtim.tv_sec) * 1000000000LL + opened.st_mtim.tv_nsec;
    char header[100];
    const ssize_t read = ::pread(FFile, header, sizeof header, 0);
    content.Header.assign(header, read > 0 ? static_cast<std::size_t>(read) : 0);
    return true;
}

void TStoreFileIdentity::NoteContent() {
    TContent content;
    if (ContentOf(content)) {
        FContent = std::move(content);
    }
}

// Checks run in order Gone, Replaced, ContentChanged, ReadOnly. A link count of zero means the
// held file was unlinked even if another now sits at the path; an unheld descriptor (-1) fails
// fstat and reads as Gone. AT_EACCESS tests with the process's effective ids.
TStoreFileFault TStoreFileIdentity::Fault(bool forWrite) const {
    struct stat opened {};
    struct stat atPath {};
    if (::fstat(FFile, &opened) != 0 || opened.st_nlink == 0 || ::stat(FPath.c_str(), &atPath) != 0) {
        return TStoreFileFault::Gone;
    }
    if (TFileId{atPath.st_dev, atPath.st_ino} != FId) {
        return TStoreFileFault::Replaced;
    }
    // The session's own writes are noted at the end of each step; in write-ahead mode
    // another SQLite connection's writes go to the -wal, so a change here bypassed SQLite.
    if (TContent now; FContent && ContentOf(now) && now != *FContent) {
        return TStoreFileFault::ContentChanged;
    }
    if (forWrite && ::faccessat(AT_FDCWD, FPath.c_str(), W_OK, AT_EACCESS) != 0) {
        return TStoreFileFault::ReadOnly;
    }
    return TStoreFileFault::None;
}

// Companions are only forgotten here, never removed; removal is Leave's.
void TStoreFileIdentity::Release() {
    if (FFile >= 0) {
        ::close(FFile);
        FFile = -1;
    }
    FCompanions.clear();
    FContent.reset();
}

void TStoreFileIdentity::Leave() {
    // The companions are moved out before Release clears them; each is unlinked only while lstat
    // still shows the noted device and inode, so a file made under that name since is left alone.
    const auto companions = std::move(FCompanions);
    Release();
    for (const auto& [name, id] : companions) {
        struct stat now {};
        if (::lstat(name.c_str(), &now) == 0 && TFileId{now.st_dev, now.st_ino} == id) {
            ::unlink(name.c_str());
        }
    }
}

// Skips companions that are missing, not regular files, or owned by another user when not root.
// The companion's mode is masked with 07777 against the database's 0777, so setuid, setgid or
// sticky bits also count as a mismatch: database 0660 and companion 0644 give chmod 0660.
// Ownership changes only as root, and chown's result is ignored.
void MatchCompanionModes(const std::string& dbFileName) {
    struct stat db {};
    if (::stat(dbFileName.c_str(), &db) != 0) {
        return;
    }
    const uid_t self = ::geteuid();
    for (const char* suffix : CompanionSuffixes) {
        const std::string name = dbFileName + suffix;
        struct stat companion {};
        if (::lstat(name.c_str(), &companion) != 0 || !S_ISREG(companion.st_mode) ||
            (self != 0 && companion.st_uid != self)) {
            continue;
        }
        if ((companion.st_mode & 07777) != (db.st_mode & 0777)) {
            ::chmod(name.c_str(), db.st_mode & 0777);
        }
        if (self == 0 && (companion.st_uid != db.st_uid || companion.st_gid != db.st_gid)) {
            [[maybe_unused]] const int changed = ::chown(name.c_str(), db.st_uid, db.st_gid);
        }
    }
}
