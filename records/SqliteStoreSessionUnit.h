// SPDX-License-Identifier: Apache-2.0
#pragma once
// A store session on Client.mdb (SQLite): a short busy limit, so that a write that
// another program's lock holds up goes to the spool instead of keeping the PMS
// waiting, and the file's identity checked before each step (StoreFileIdentityUnit).

#include "records/StoreFileIdentityUnit.h"
#include "records/StoreSessionUnit.h"

class TSqliteStoreSession final : public TStoreSession {
public:
    TSqliteStoreSession(soci::session& session, const TStoreTarget& target)
        : TStoreSession(session, target) {}
    ~TSqliteStoreSession() override;
    TSqliteStoreSession(const TSqliteStoreSession&) = delete;
    TSqliteStoreSession& operator=(const TSqliteStoreSession&) = delete;

    void EnsureOpen(bool forWrite) override;
    void SetBusyWait(bool wait) override;
    // Nothing to lock on Client.mdb: the process's card operation lock is enough.
    TRoomLockResult LockRoom(std::int64_t key, std::int32_t waitSeconds, std::string& error) override;
    std::string UnlockRoom() override { return {}; }
    bool HoldsRoomLock() const override { return false; }

private:
    void Close();
    void OpenFile();
    // The file's fault, the connection's read-only state counted.
    TStoreFileFault FileFault(bool forWrite) const;
    // Lets go of a file that was deleted, renamed or replaced: what waits in its
    // write-ahead file goes into it first, then the companions it made are removed.
    void LeaveFile();

    const char* BeginWrite() const override { return "begin immediate"; }
    void ChangeAPage() override;
    bool BackendCannotTake(const std::exception& error) const override;
    void AfterError(const std::exception& error) override;

    TStoreFileIdentity FFile;
    bool FWalSet = false;
};
