// SPDX-License-Identifier: Apache-2.0
#pragma once
// A store session on the PostgreSQL database shared by several desks: statement and
// lock time limits set on the server, the client's own deadline (a statement
// watchdog) for a server that stops answering, a lost connection told once in the
// daily log and made again by the next step, and the room lock across desks.

#include "records/StoreSessionUnit.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class TStatementWatchdog;

// Whether the store's server is reachable, as the pool's sessions last found it, so
// that the daily log tells each change once, whichever session notices it: one
// "connected" line when the first session connects after an outage, one "lost" line
// from the first session that finds its connection gone.
class TServerState {
public:
    // A session connected: the generation it belongs to; wasDown when it is the first since an outage.
    std::uint64_t Connected(bool& wasDown);
    // A session of that generation lost its connection: true for the first to notice the outage.
    bool Lost(std::uint64_t generation);
    // A connection could not be made: the server is down for whoever connects next.
    void Down();

private:
    std::mutex FLock;
    bool FUp = false;
    std::uint64_t FGeneration = 0;
};

class TPgStoreSession final : public TStoreSession {
public:
    TPgStoreSession(soci::session& session, const TStoreTarget& target, TServerState& server);
    ~TPgStoreSession() override;
    TPgStoreSession(const TPgStoreSession&) = delete;
    TPgStoreSession& operator=(const TPgStoreSession&) = delete;

    void EnsureOpen(bool forWrite) override;
    // The server has no other program's lock to wait for.
    void SetBusyWait(bool /*wait*/) override {}
    TRoomLockResult LockRoom(std::int64_t key, std::int32_t waitSeconds, std::string& error) override;
    bool UnlockRoom(std::string& error) override;
    bool HoldsRoomLock() const override { return FRoomLockKey.has_value(); }

private:
    void Connect();
    bool Alive() const;
    // "begin" and the transaction's own limits: a transaction pooler hands the next
    // transaction to another server session, so nothing is set for the session.
    std::string BeginText(std::chrono::milliseconds statementLimit, std::chrono::milliseconds lockWait) const;
    // Commits; throws when the server did not commit (an ended transaction answers "ROLLBACK").
    // wrote: the transaction changed rows; when the commit's answer is lost with the
    // connection, the server is asked whether it committed, so its writes are not spooled twice.
    void Commit(bool wrote);
    bool CommittedAfterAll(long long transaction);
    void Rollback() noexcept;
    void RunStep(bool write, const std::function<void()>& statements) override;

    void ArmDeadline(std::chrono::milliseconds limit) override;
    void DisarmDeadline() override;
    std::string BeginWrite() const override;
    // A server that takes no writes (a standby, or set read-only) fails the probe.
    void ChangeAPage() override;
    bool BackendCannotTake(const std::exception& error) const override;
    std::string Message(const std::exception& error) const override;
    void AfterError(const std::exception& error) override;

    TServerState& FServer;
    std::unique_ptr<TStatementWatchdog> FWatchdog;
    std::string FServerNotice;                // the server's last notice
    bool FTimedOut = false;                   // the last statement ran out of time
    std::uint64_t FConnection = 0;            // counts successful connections
    std::uint64_t FGeneration = 0;            // the server state's, when this session connected
    std::optional<std::int64_t> FRoomLockKey; // the room lock's transaction is open
    std::uint64_t FRoomLockConnection = 0;
    bool FTransactionEnded = false; // an error ended the room lock's transaction
    bool FWroteUnderLock = false;   // the room lock's transaction changed rows
};
