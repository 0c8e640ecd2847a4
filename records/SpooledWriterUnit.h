// SPDX-License-Identifier: Apache-2.0
#pragma once
// The store's writes through the spool: a write the store cannot take for now
// (locked past the busy limit, read-only, disk full, file missing, replaced or
// damaged, server unreachable) goes to the store spool (StoreSpoolUnit), flushed to
// disk before the operation returns, and is replayed in order as soon as the store
// takes writes again: at the next write, and every second by a retry timer of its
// own. While writes wait there, later ones queue behind them, and a room's time
// waiting there is the time a lookup answers. The operator hears when the store
// stops taking writes and when it takes them again (OperatorAlarmUnit), and the daily
// log gets the same lines, once per change of state: a statement the store cannot
// take for now logs no error of its own.
//
// Locks: one replay at a time (the replay lock, held while the replay's statements
// run on the replaying operation's session), and the spool's lock around the queue
// and its file only, never around a statement. Order: replay lock, then spool lock,
// then the daily log's and the operator alarms' locks.

#include "records/StoreSpoolUnit.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class TStoreSession;
struct TStoreTarget;

class TSpooledWriter {
public:
    explicit TSpooledWriter(const TStoreTarget& target);
    ~TSpooledWriter();
    TSpooledWriter(const TSpooledWriter&) = delete;
    TSpooledWriter& operator=(const TSpooledWriter&) = delete;

    // The spool file; loads what an earlier run left there.
    void UseSpool(const std::string& fileName);
    bool HasSpool();
    // Starts the retry timer: every second, while writes wait, the store is down or
    // pending says there is more to do, tick runs (it leases a session without waiting
    // and calls Retry).
    void StartRetry(std::function<void()> tick, std::function<bool()> pending = {});
    void StopRetry();

    std::size_t Size();
    // Whether an entry waiting in the spool matches.
    bool Holds(const std::function<bool(const TSpoolEntry&)>& match);
    // The room's newest time waiting in the spool.
    std::optional<TDateTime> SpooledRoomTime(const std::string& roomNo);
    // Writes wait in the spool (or it could not be written).
    bool Waiting();

    // Runs one write through the session, behind whatever waits in the spool; a
    // write the store cannot take now goes to the spool. True when the store took it;
    // error receives the message of a failed statement. statement tells whether
    // it changed a row: only that shows the store takes writes again.
    bool Write(TStoreSession& session, const TSpoolEntry& entry, const std::function<bool()>& statement,
               std::string& error);
    // Replays what waits; true when nothing waits any more. error: why it stopped.
    bool Replay(TStoreSession& session, std::string& error);
    // The timer's step: the spool file written again when it could not be, then a
    // replay; while nothing waits and the store is down, a write transaction tried
    // (rolled back), so that a store that takes writes again is noticed at once.
    bool Retry(TStoreSession& session);
    // The start-up check of the store: replays, then tries a write transaction
    // (rolled back); tells the operator either way. True when writable. openErrorLogged:
    // as TDoorlockRecordManager::CheckWritable.
    bool CheckWritable(TStoreSession& session, bool openErrorLogged);
    // At exit: what waits in memory only is written to the spool file, or reported lost
    // (an error line on standard error and in the daily log). Returns the records lost.
    std::size_t PersistAtExit();

    // A failed statement: one the store cannot take for now raises the store's alarm
    // (its error is in the alarm's line); any other is logged. Returns the error's message.
    std::string Failed(TStoreSession& session, const std::exception& failure);
    void StoreTookWrite();
    // logged: the alarm goes to the daily log too (unless the log told the cause already).
    void StoreCannotTakeWrites(const std::string& reason, bool logged = true);
    // Keeps the entry until the store takes it.
    void Spool(const TSpoolEntry& entry);
    // At the end of a card operation: the spool's alarm, when it spooled anything, with
    // the count of every record that waits (all of the operation's).
    void TellSpooled();

private:
    void TellSpooledLocked(); // spool lock held
    void NoteSpoolFile();     // spool lock held
    void RetryLoop();

    const TStoreTarget& FTarget;
    std::mutex FReplayLock;
    std::mutex FSpoolLock;
    std::unique_ptr<TStoreSpool> FSpool; // under FSpoolLock
    std::size_t FSpooledInOutage = 0;    // entries spooled since the spool was last empty
    bool FSpoolAlarmDue = false;         // under FSpoolLock: entries spooled since TellSpooled
    std::atomic<bool> FStoreDown{false};

    // The retry timer; its lock is taken only around waiting.
    std::function<void()> FTick;
    std::function<bool()> FPending;
    std::mutex FRetryMutex;
    std::condition_variable FRetryWake;
    bool FStopping = false;
    std::thread FRetryThread;
};
