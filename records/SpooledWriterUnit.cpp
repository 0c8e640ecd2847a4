// SPDX-License-Identifier: Apache-2.0
#include "records/SpooledWriterUnit.h"

#include "base/OperatorAlarmUnit.h"
#include "log/LogFileUnit.h"
#include "records/StoreSessionUnit.h"

#include <chrono>

namespace {

constexpr auto SpoolRetryInterval = std::chrono::seconds(1);

// Operator alarms of the store.
const char* const StoreAlarm = "room-store";
const char* const SpoolAlarm = "store-spool";
const char* const SpoolFileAlarm = "store-spool-file";

// The store's alarms and notices reach the daily log too, once per change of state;
// after the alarm's own report, whose lock is the innermost.
void RaiseStoreAlarm(const char* condition, const std::string& text, bool logged = true) {
    // Logged only when the operator alarm reports a change of state and the caller has not logged
    // it already.
    if (RaiseOperatorAlarm(condition, text) && logged) {
        WriteLog(text);
    }
}

void ClearStoreAlarm(const char* condition, const std::string& text) {
    if (ClearOperatorAlarm(condition, text)) {
        WriteLog(text);
    }
}

void StoreNotice(const std::string& text) {
    OperatorNotice(text);
    WriteLog(text);
}

// Replays never wait for another program's lock: the spool keeps the writes meanwhile.
class TNoBusyWait {
public:
    explicit TNoBusyWait(TStoreSession& session) : FSession(session) {}
    // Busy waiting is restored only if Set turned it off, so a session that failed to open is left
    // untouched.
    ~TNoBusyWait() {
        if (FSet) {
            FSession.SetBusyWait(true);
        }
    }
    TNoBusyWait(const TNoBusyWait&) = delete;
    TNoBusyWait& operator=(const TNoBusyWait&) = delete;
    void Set() {
        if (!FSet) {
            FSession.SetBusyWait(false);
            FSet = true;
        }
    }

private:
    TStoreSession& FSession;
    bool FSet = false;
};

} // namespace

TSpooledWriter::TSpooledWriter(const TStoreTarget& target) : FTarget(target) {}

TSpooledWriter::~TSpooledWriter() {
    StopRetry();
}

void TSpooledWriter::UseSpool(const std::string& fileName) {
    const std::lock_guard lock(FSpoolLock);
    FSpool = std::make_unique<TStoreSpool>(fileName);
    // Entries already in the file at start count toward the outage, so the final cleared message
    // counts them too.
    FSpooledInOutage = 0;
    if (FSpool->DamagedLines() > 0) {
        StoreNotice("暂存文件中有 " + std::to_string(FSpool->DamagedLines()) +
                    " 行已损坏，已跳过: " + fileName);
    }
    if (!FSpool->Empty()) {
        FSpooledInOutage = FSpool->Size();
        RaiseStoreAlarm(SpoolAlarm, "暂存文件中有 " + std::to_string(FSpool->Size()) +
                                        " 条记录等待写入房间记录库: " + fileName);
    }
    NoteSpoolFile();
}

bool TSpooledWriter::HasSpool() {
    const std::lock_guard lock(FSpoolLock);
    return FSpool != nullptr;
}

void TSpooledWriter::StartRetry(std::function<void()> tick, std::function<bool()> pending) {
    // A second start while the thread runs is ignored; once StopRetry has joined it, it can be
    // started again.
    if (FRetryThread.joinable()) {
        return;
    }
    FTick = std::move(tick);
    FPending = std::move(pending);
    FStopping = false;
    FRetryThread = std::thread([this] { RetryLoop(); });
}

void TSpooledWriter::StopRetry() {
    {
        const std::lock_guard timer(FRetryMutex);
        // Set under the timer mutex so the loop cannot miss the flag between its check and its
        // wait.
        FStopping = true;
    }
    FRetryWake.notify_all();
    if (FRetryThread.joinable()) {
        FRetryThread.join();
    }
}

std::size_t TSpooledWriter::Size() {
    const std::lock_guard lock(FSpoolLock);
    return FSpool != nullptr ? FSpool->Size() : 0;
}

bool TSpooledWriter::Holds(const std::function<bool(const TSpoolEntry&)>& match) {
    const std::lock_guard lock(FSpoolLock);
    return FSpool != nullptr && FSpool->Holds(match);
}

std::optional<TDateTime> TSpooledWriter::SpooledRoomTime(const std::string& roomNo) {
    const std::lock_guard lock(FSpoolLock);
    return FSpool != nullptr ? FSpool->LatestRoomTime(roomNo) : std::nullopt;
}

bool TSpooledWriter::Waiting() {
    const std::lock_guard lock(FSpoolLock);
    // An empty spool that is held only in memory also counts as waiting, so Retry gets to persist
    // the file.
    return FSpool != nullptr && (!FSpool->Empty() || !FSpool->OnDisk());
}

bool TSpooledWriter::Write(TStoreSession& session, const TSpoolEntry& entry,
                           const std::function<bool()>& statement, std::string& error) {
    // Order counts: while older writes wait, this one waits behind them (the alarms tell why).
    if (std::string replayError; Waiting() && !Replay(session, replayError)) {
        Spool(entry);
        return false;
    }
    bool changed = false;
    try {
        session.EnsureOpen(true);
        changed = statement();
    } catch (const std::exception& failure) {
        error = Failed(session, failure);
        // Only a store that cannot take writes gets the entry spooled; a write refused for its
        // values is reported and dropped.
        if (session.CannotTake(failure)) {
            Spool(entry);
        }
        return false;
    }
    if (changed) {
        StoreTookWrite();
    }
    return true;
}

bool TSpooledWriter::Replay(TStoreSession& session, std::string& error) {
    // One replay runs at a time, so two threads never write the same front entry. The front is
    // read under the spool lock but run outside it, so other threads can still spool and query
    // meanwhile.
    const std::lock_guard replay(FReplayLock);
    TNoBusyWait noWait(session);
    for (;;) {
        TSpoolEntry entry;
        {
            const std::lock_guard lock(FSpoolLock);
            if (FSpool == nullptr || FSpool->Empty()) {
                break;
            }
            entry = FSpool->Front();
        }
        try {
            session.EnsureOpen(true);
            // Called after EnsureOpen, so busy waiting is changed only on an open session.
            noWait.Set();
            switch (entry.Operation) {
            case TSpoolOperation::SetLastCheckInTime:
                // A room missing from the store is created, as AddRoom would do.
                if (session.UpdateRoomTime(entry.RoomNo, entry.LastCheckInTime) == 0) {
                    session.InsertRoom(entry.RoomNo, entry.LastCheckInTime);
                    WriteLog("新建房间" + entry.RoomNo);
                }
                break;
            case TSpoolOperation::AddRoom:
                session.InsertRoom(entry.RoomNo, entry.LastCheckInTime);
                WriteLog("新建房间" + entry.RoomNo);
                break;
            case TSpoolOperation::AddIssueCardRecord: {
                // A record whose replay was cut short by a crash may already be in the store:
                // then there is one more equal record than before that replay.
                const std::int64_t rows = session.CountIssueCardRecords(entry);
                // For example, MarkReplaying recorded 3 equal rows, the insert landed, and then
                // the process died. The next replay counts 4, which is more than 3, so it skips
                // the insert and pops the entry.
                if (entry.RowsBefore && rows > *entry.RowsBefore) {
                    break;
                }
                {
                    const std::lock_guard lock(FSpoolLock);
                    // The count is saved before the insert. If it cannot be saved, the replay
                    // stops and keeps the entry rather than risk a duplicate.
                    if (!FSpool->MarkReplaying(rows)) {
                        error = FSpool->LastError();
                        NoteSpoolFile();
                        return false;
                    }
                }
                session.InsertIssueCardRecord(entry);
                break;
            }
            }
        } catch (const std::exception& failure) {
            if (session.CannotTake(failure)) {
                error = session.Quiet(failure);
                // The entry stays at the front, which keeps the spool's order for the next try.
                StoreCannotTakeWrites(error);
                return false;
            }
            // Refused for its values, as the operation itself would have been: logged and dropped.
            session.Fail(failure);
        }
        // Reached after a write or after a refusal for its values; both pop the entry.
        const std::lock_guard lock(FSpoolLock);
        TellSpooledLocked(); // a spool replayed before its operation told it is told first
        FSpool->PopFront();
        NoteSpoolFile();
        if (FSpool->Empty()) {
            // Told under the spool's lock: whoever finds the spool empty finds the alarms cleared.
            StoreTookWrite();
            ClearStoreAlarm(SpoolAlarm,
                            "暂存记录已全部写入房间记录库: " + std::to_string(FSpooledInOutage) + " 条");
            FSpooledInOutage = 0;
        }
    }
    return true;
}

bool TSpooledWriter::Retry(TStoreSession& session) {
    {
        const std::lock_guard lock(FSpoolLock);
        if (FSpool != nullptr && !FSpool->OnDisk()) {
            FSpool->Persist();
            NoteSpoolFile();
        }
    }
    if (std::string error; !Replay(session, error)) {
        return false;
    }
    // An empty spool may replay nothing while the store is still marked down. A probe write clears
    // the alarm once the store can write; a failure stays quiet because the alarm is already up.
    if (FStoreDown) {
        try {
            session.EnsureOpen(true);
            TNoBusyWait noWait(session);
            noWait.Set();
            session.ProbeWrite();
            StoreTookWrite();
        } catch (const std::exception& failure) {
            session.Quiet(failure);
        }
    }
    return true;
}

bool TSpooledWriter::CheckWritable(TStoreSession& session, bool openErrorLogged) {
    if (std::string error; Waiting() && !Replay(session, error)) {
        return false;
    }
    try {
        session.EnsureOpen(true);
        session.ProbeWrite();
    } catch (const std::exception& failure) {
        // openErrorLogged: the open failure is in the log already, so the alarm is raised without
        // logging it again.
        StoreCannotTakeWrites(session.Quiet(failure), !openErrorLogged);
        return false;
    }
    OperatorNotice("房间记录库可写: " + FTarget.Name());
    return true;
}

std::size_t TSpooledWriter::PersistAtExit() {
    const std::lock_guard lock(FSpoolLock);
    // Returns 0 when nothing is lost: no spool, an empty one, or one written to disk now.
    if (FSpool == nullptr || FSpool->Empty() || FSpool->Persist()) {
        return 0;
    }
    const std::string text = "退出时暂存文件仍无法写入，" + std::to_string(FSpool->Size()) +
                             " 条房间记录丢失: " + FSpool->LastError();
    OperatorError(text);
    WriteLog(text);
    return FSpool->Size();
}

void TSpooledWriter::Spool(const TSpoolEntry& entry) {
    const std::lock_guard lock(FSpoolLock);
    FSpool->Append(entry);
    ++FSpooledInOutage;
    // The alarm is raised later, by TellSpooled or before the next pop of a replay, not here.
    FSpoolAlarmDue = true;
    NoteSpoolFile();
}

void TSpooledWriter::TellSpooled() {
    const std::lock_guard lock(FSpoolLock);
    TellSpooledLocked();
}

void TSpooledWriter::TellSpooledLocked() {
    if (FSpoolAlarmDue && FSpool != nullptr && !FSpool->Empty()) {
        RaiseStoreAlarm(SpoolAlarm, "暂存文件中有 " + std::to_string(FSpool->Size()) +
                                        " 条记录等待写入房间记录库: " + FSpool->FileName());
    }
    // Cleared even when nothing was raised, so one due alarm is told once.
    FSpoolAlarmDue = false;
}

std::string TSpooledWriter::Failed(TStoreSession& session, const std::exception& failure) {
    // A refusal for the values goes through Fail; only a store that cannot take the write marks
    // the store down.
    if (!session.CannotTake(failure)) {
        return session.Fail(failure);
    }
    std::string error = session.Quiet(failure);
    StoreCannotTakeWrites(error);
    return error;
}

void TSpooledWriter::StoreTookWrite() {
    FStoreDown = false;
    ClearStoreAlarm(StoreAlarm, "房间记录库恢复写入: " + FTarget.Name());
}

void TSpooledWriter::StoreCannotTakeWrites(const std::string& reason, bool logged) {
    FStoreDown = true;
    RaiseStoreAlarm(StoreAlarm, "房间记录库无法写入，记录改存暂存文件: " + reason, logged);
}

void TSpooledWriter::NoteSpoolFile() {
    // Raised and cleared through RaiseStoreAlarm and ClearStoreAlarm, so each change of the file's
    // state reaches the log once.
    if (FSpool->OnDisk()) {
        ClearStoreAlarm(SpoolFileAlarm, "暂存文件恢复写入: " + FSpool->FileName());
    } else {
        RaiseStoreAlarm(SpoolFileAlarm,
                        "暂存文件无法写入，暂存记录只在内存中，程序退出前恢复写入才不会丢失: " +
                            FSpool->LastError());
    }
}

void TSpooledWriter::RetryLoop() {
    std::unique_lock timer(FRetryMutex);
    while (!FStopping) {
        // Wakes after a second or at StopRetry; a spurious wake only makes the check early.
        FRetryWake.wait_for(timer, SpoolRetryInterval);
        if (FStopping) {
            break;
        }
        // Released during the tick, so StopRetry can set the flag while a tick runs; the loop ends
        // after that tick.
        timer.unlock();
        // Ticks only when something is owed: spooled or in-memory writes, a store marked down, or
        // what pending reports.
        if (FTick && (Waiting() || FStoreDown || (FPending && FPending()))) {
            FTick();
        }
        timer.lock();
    }
}
