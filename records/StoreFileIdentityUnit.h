// SPDX-License-Identifier: Apache-2.0
#pragma once
// The identity of the Client.mdb a store session writes. The session holds a
// descriptor of the file it opened beside SQLite's own and compares the file at the
// store's path with it (device and inode, link count): a file deleted, renamed or
// replaced under the session is noticed before the next statement, and so is one
// that this process may no longer write, or whose content another program wrote in
// place (copied over it: the same file, other bytes, beside SQLite's own locking). The write-ahead and
// shared-memory files that came with the file are noted, so that letting go of it removes only those.

#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

enum class TStoreFileFault {
    None,
    Gone,           // deleted or renamed
    Replaced,       // another file at the path
    ContentChanged, // the same file, written by another program since the session's last step
    ReadOnly,
};

// The log text of a fault.
std::string StoreFileFaultText(TStoreFileFault fault);

class TStoreFileIdentity {
public:
    TStoreFileIdentity() = default;
    ~TStoreFileIdentity();
    TStoreFileIdentity(const TStoreFileIdentity&) = delete;
    TStoreFileIdentity& operator=(const TStoreFileIdentity&) = delete;

    // Holds the file at the path open; false when it cannot be opened. Whatever SQLite
    // holds on the file must be closed before this lets go: closing a descriptor drops
    // the process's POSIX locks on the file.
    bool Hold(const std::string& path);
    // Notes the -wal and -shm now at the path as the companions made with the file.
    void NoteCompanions();
    // Notes the file's content as this session leaves it (size, modification time and
    // SQLite's header with its change counter); from then on Fault compares with it.
    void NoteContent();
    // Why the file at the path is not the one held (forWrite: or may not be written
    // by this process); None when it is.
    TStoreFileFault Fault(bool forWrite) const;
    // Lets go of the file.
    void Release();
    // Lets go of the file and removes the companions noted that are still the files
    // noted, so that none of them is taken up by a new file at the path.
    void Leave();

private:
    struct TFileId {
        dev_t Device = 0;
        ino_t Inode = 0;
        bool operator==(const TFileId&) const = default;
    };
    struct TContent {
        off_t Size = 0;
        long long ModifiedNs = 0;
        std::string Header; // the database header's first 100 bytes
        bool operator==(const TContent&) const = default;
    };
    bool ContentOf(TContent& content) const;

    std::string FPath;
    int FFile = -1;
    TFileId FId;
    std::optional<TContent> FContent; // none until noted
    std::vector<std::pair<std::string, TFileId>> FCompanions;
};

// Gives the write-ahead and shared-memory files of a Client.mdb the database file's
// mode and owner where this process may, so that one made while the file was
// read-only does not keep the store read-only once it is writable again.
void MatchCompanionModes(const std::string& dbFileName);
