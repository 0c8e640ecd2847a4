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
    bool UnlockRoom(std::string& /*error*/) override { return true; }
    bool HoldsRoomLock() const override { return false; }
    void Rest() override;

private:
    void Close();
    void OpenFile();
    // The file's fault, the connection's read-only state counted.
    TStoreFileFault FileFault(bool forWrite) const;
    // Lets go of a file that was deleted, renamed or replaced: what waits in its
    // write-ahead file goes into it first, then the companions it made are removed.
    void LeaveFile();
    // Lets go of a file whose content another program wrote in place: nothing of the
    // write-ahead file may go into it (its pages belong to the content before), so the
    // connection closes without a checkpoint and the companions it made are removed.
    void DropFile();
    // The file as this session leaves a step: its content and SQLite's data version.
    void NoteFile();
    std::int64_t DataVersion();

    std::string BeginWrite() const override { return "begin immediate"; }
    void ChangeAPage() override;
    bool BackendCannotTake(const std::exception& error) const override;
    void AfterError(const std::exception& error) override;

    TStoreFileIdentity FFile;
    bool FWalSet = false;
    std::int64_t FDataVersion = 0; // noted with the file's content
    bool FCheckIntegrity = false;  // a file taken up after a fault is checked before use
};
