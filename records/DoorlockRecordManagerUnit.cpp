// SPDX-License-Identifier: Apache-2.0
#include "records/DoorlockRecordManagerUnit.h"

#include "base/FileWriteUnit.h"
#include "base/OperatorAlarmUnit.h"
#include "base/TextUnit.h"
#include "log/LogFileUnit.h"
#include "records/SpooledWriterUnit.h"
#include "records/StoreSpoolUnit.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace {

const char* const SpoolFileName = "StoreSpool.txt";
const char* const IntentFileName = "CardIntents.txt";

// Client.mdb takes one writer at a time: one session, given back after each step.
// On a server: one for each encoder at work, one for the spool's timer, one for the
// start-up or health check and one to spare (the records dialog and the cards-today
// count read through connections of their own), at most DbMaxSessions; connected only
// when first used.
constexpr std::size_t FileSessions = 1;
constexpr std::size_t ServerSessionsBesideEncoders = 3;
// How long a step waits for a free session before it fails (and its write is spooled).
constexpr std::chrono::seconds SessionWait{30};

// The record an issue intent stands for: the card it meant to write, at the intent's time.
TSpoolEntry IntentRecord(const TCardIntent& intent) {
    TSpoolEntry record;
    record.Operation = TSpoolOperation::AddIssueCardRecord;
    record.RegisterId = intent.RegisterId;
    record.CardNo = std::to_string(intent.CardNo);
    record.RoomNo = intent.RoomNo;
    record.CardType = 1;
    record.LastCheckInTime = intent.CardCheckInTime;
    record.CheckInTime = intent.CheckInTime;
    record.CheckOutTime = intent.CheckOutTime;
    record.IsCopy = intent.IsCopy;
    record.GuestName = intent.GuestName;
    record.OpratingTime = intent.Time;
    return record;
}

TSpoolEntry RoomEntry(TSpoolOperation operation, const std::string& roomNo, TDateTime lastCheckInTime) {
    TSpoolEntry entry;
    entry.Operation = operation;
    entry.RoomNo = roomNo;
    entry.LastCheckInTime = lastCheckInTime;
    return entry;
}

} // namespace

TDoorlockRecordManager::TDoorlockRecordManager() : FWriter(std::make_unique<TSpooledWriter>(FTarget)) {
    // Until Open names a file, every step fails as a store without a file does.
    UsePool(FileSessions);
}

TDoorlockRecordManager::~TDoorlockRecordManager() {
    Close();
}

std::size_t TDoorlockRecordManager::Close() {
    if (FClosed) {
        return 0;
    }
    FClosed = true;
    FWriter->StopRetry();
    // A last try, so that what waits in memory only is not lost at exit.
    if (FWriter->Waiting()) {
        if (TStoreLease lease = Lease(std::chrono::milliseconds(0))) {
            std::string error;
            FWriter->Replay(*lease, error);
        }
    }
    return FWriter->PersistAtExit();
}

void TDoorlockRecordManager::UseSpool(const std::string& spoolFileName) {
    FWriter->UseSpool(spoolFileName);
    auto journal = std::make_shared<TCardIntentJournal>(JoinPath(FolderOf(spoolFileName), IntentFileName));
    const std::lock_guard lock(FIntentLock);
    FIntents = std::move(journal);
}

std::shared_ptr<TCardIntentJournal> TDoorlockRecordManager::Intents() {
    const std::lock_guard lock(FIntentLock);
    return FIntents;
}

std::uint64_t TDoorlockRecordManager::BeginIntent(const TCardIntent& intent) {
    const auto journal = Intents();
    return journal != nullptr ? journal->Begin(intent) : 0;
}

void TDoorlockRecordManager::CompleteIntent(std::uint64_t id) {
    // After Close only a late encoder call completes one: its record may not outlive the
    // process, so the intent stays for the next start to resolve against the store.
    if (FClosed) {
        return;
    }
    if (const auto journal = Intents(); journal != nullptr && id != 0) {
        journal->Complete(id);
    }
}

void TDoorlockRecordManager::AbandonIntent(std::uint64_t id) {
    if (const auto journal = Intents(); journal != nullptr && id != 0) {
        journal->Abandon(id);
    }
}

void TDoorlockRecordManager::OnUnknownOutcome(std::function<void(const TCardIntent&)> report) {
    const std::lock_guard lock(FIntentLock);
    FUnknownOutcome = std::move(report);
}

std::optional<bool> TDoorlockRecordManager::RecordStored(const TCardIntent& intent,
                                                         std::chrono::milliseconds wait) {
    const TSpoolEntry record = IntentRecord(intent);
    // Any record of this request and card from the intent on: the operation's own (its
    // card number is 0 after a failed write) or one made of the intent before.
    const auto same = [&](const TSpoolEntry& e) {
        return e.Operation == TSpoolOperation::AddIssueCardRecord && e.RegisterId == record.RegisterId &&
               e.RoomNo == record.RoomNo && e.LastCheckInTime == record.LastCheckInTime &&
               e.CheckInTime == record.CheckInTime && e.CheckOutTime == record.CheckOutTime &&
               e.IsCopy == record.IsCopy && e.GuestName == record.GuestName &&
               e.OpratingTime >= record.OpratingTime;
    };
    // The spool first: a record replayed meanwhile is in the store when it is asked.
    if (FWriter->Holds(same)) {
        return true;
    }
    TStoreLease lease = Lease(wait);
    if (!lease) {
        return std::nullopt;
    }
    try {
        lease->EnsureOpen(false);
        return lease->CountIssueCardRecordsSince(record) > 0;
    } catch (const std::exception& failure) {
        lease->Quiet(failure);
        return std::nullopt;
    }
}

void TDoorlockRecordManager::TellUnknownOutcome(const TCardIntent& intent) {
    const std::string card = "房间 " + intent.RoomNo + " 卡号 " + std::to_string(intent.CardNo);
    const std::string text =
        intent.Kind == TCardIntentKind::Issue
            ? "写卡结果未知: 程序在写卡时中止，" + card + " 的卡可能已写入，已存为发卡记录"
            : "注销卡结果未知: 程序在注销卡时中止，" + card + " 的卡可能已注销";
    OperatorError(text);
    WriteLog(text);
    std::function<void(const TCardIntent&)> report;
    {
        const std::lock_guard lock(FIntentLock);
        report = FUnknownOutcome;
    }
    if (report) {
        report(intent);
    }
}

bool TDoorlockRecordManager::ResolveIntents(std::chrono::milliseconds wait) {
    const auto journal = Intents();
    if (journal == nullptr) {
        return true;
    }
    const std::lock_guard resolving(FResolveLock);
    for (const TCardIntent& intent : journal->Orphans()) {
        if (intent.Kind == TCardIntentKind::Issue) {
            const std::optional<bool> stored = RecordStored(intent, wait);
            if (!stored) {
                return false;
            }
            if (*stored) {
                journal->Complete(intent.Id);
                continue;
            }
            const TSpoolEntry r = IntentRecord(intent);
            AddIssueCardRecord(r.RegisterId, r.CardNo, r.RoomNo, r.CardType, r.LastCheckInTime, r.CheckInTime,
                               r.CheckOutTime, r.IsCopy, r.GuestName, r.OpratingTime);
        }
        TellUnknownOutcome(intent);
        journal->Complete(intent.Id);
    }
    return true;
}

void TDoorlockRecordManager::EnsureSpool() {
    if (!FWriter->HasSpool()) {
        UseSpool(JoinPath(FolderOf(FTarget.DbFileName), SpoolFileName));
    }
}

void TDoorlockRecordManager::UsePool(std::size_t size) {
    FWriter->StopRetry();
    FPool = std::make_unique<TStoreSessionPool>(size, FTarget);
    // The timer works through the first session only (the pool hands out the first free
    // one): it never opens a connection of its own beside a working operation's.
    FWriter->StartRetry(
        [this] {
            if (TStoreLease lease = Lease(std::chrono::milliseconds(0)); lease && lease.Position() == 0) {
                FWriter->Retry(*lease);
            }
            ResolveIntents(std::chrono::milliseconds(0));
        },
        [this] {
            const auto journal = Intents();
            return journal != nullptr && journal->HasOrphans();
        });
}

TStoreLease TDoorlockRecordManager::Lease(std::chrono::milliseconds wait) {
    if (FPool == nullptr) {
        return {};
    }
    const std::optional<std::size_t> position = FPool->Lease(wait);
    return position ? TStoreLease(*FPool, *position) : TStoreLease();
}

void TDoorlockRecordManager::Open(const std::string& dbFileName) {
    FWriter->StopRetry();
    FPool.reset();
    FTarget = TStoreTarget{};
    FTarget.DbFileName = dbFileName;
    EnsureSpool();
    UsePool(FileSessions);
    Lease(SessionWait)->EnsureOpen(false);
}

void TDoorlockRecordManager::OpenServer(const TStoreConnection& connection) {
    FWriter->StopRetry();
    FPool.reset();
    FTarget = TStoreTarget{};
    FTarget.Server = true;
    FTarget.ShownConnection = MaskDbConnectionPassword(connection.DbConnection);
    FTarget.StatementTimeout = std::max(connection.StatementTimeout, 1);
    FTarget.ConnectText =
        PostgresConnectText(connection.DbConnection, std::max(connection.ConnectTimeout, 1)).value_or("");
    UsePool(std::clamp<std::size_t>(connection.Encoders + ServerSessionsBesideEncoders, 1,
                                    std::max<std::size_t>(connection.MaxSessions, 1)));
    Lease(SessionWait)->EnsureOpen(false);
}

bool TDoorlockRecordManager::CheckWritable(bool openErrorLogged) {
    TStoreLease lease = Lease(SessionWait);
    if (!lease) {
        return false;
    }
    return FWriter->CheckWritable(*lease, openErrorLogged);
}

bool TDoorlockRecordManager::ReplaySpool() {
    if (!FWriter->HasSpool()) {
        return true;
    }
    TStoreLease lease = Lease(SessionWait);
    return lease && FWriter->Retry(*lease) && !FWriter->Waiting();
}

std::size_t TDoorlockRecordManager::SpooledCount() {
    return FWriter->Size();
}

bool TDoorlockRecordManager::TakesWrites(std::string& why) {
    // A health check waits a little for a session, never for another program's lock.
    TStoreLease lease = Lease(std::chrono::seconds(2));
    if (!lease) {
        why = "no store session came free";
        return false;
    }
    try {
        lease->EnsureOpen(true);
        lease->SetBusyWait(false);
        lease->ProbeWrite();
        lease->SetBusyWait(true);
    } catch (const std::exception& error) {
        why = lease->Quiet(error);
        lease->SetBusyWait(true);
        return false;
    }
    return true;
}

TDateTime TDoorlockRecordManager::GetLastCheckInTime(const std::string& roomNo) {
    return TStoreOperation(*this).GetLastCheckInTime(roomNo);
}

void TDoorlockRecordManager::SetLastCheckInTime(const std::string& roomNo, TDateTime lastCheckInTime) {
    TStoreOperation(*this).SetLastCheckInTime(roomNo, lastCheckInTime);
}

void TDoorlockRecordManager::AddRoom(const std::string& roomNo, TDateTime lastCheckInTime) {
    TStoreOperation(*this).AddRoom(roomNo, lastCheckInTime);
}

void TDoorlockRecordManager::AddIssueCardRecord(const std::string& registerId, const std::string& cardNo,
                                                const std::string& roomNo, std::int32_t cardType,
                                                TDateTime lastCheckInTime, TDateTime checkInTime,
                                                TDateTime checkOutTime, bool isCopy,
                                                const std::string& guestName, TDateTime opratingTime) {
    TStoreOperation(*this).AddIssueCardRecord(registerId, cardNo, roomNo, cardType, lastCheckInTime,
                                              checkInTime, checkOutTime, isCopy, guestName, opratingTime);
}

TStoreOperation::~TStoreOperation() {
    // Once all of the operation's records are in the spool, so that its count is whole.
    FStore.FWriter->TellSpooled();
}

TStoreSession* TStoreOperation::Session() {
    if (!FLease) {
        FLease = FStore.Lease(SessionWait);
        if (!FLease) {
            FError = "No room record store session came free (" + FStore.FTarget.Name() + ")";
            WriteLog(FError);
            return nullptr;
        }
    }
    return &*FLease;
}

void TStoreOperation::StepDone() {
    if (FLease && !FLease->HoldsRoomLock()) {
        FLease.Release();
    }
}

TRoomLockResult TStoreOperation::LockRoom(std::int64_t key, std::int32_t waitSeconds) {
    if (!FStore.FTarget.Server) {
        return TRoomLockResult::NotNeeded;
    }
    TStoreSession* session = Session();
    if (session == nullptr) {
        return TRoomLockResult::Failed;
    }
    std::string error;
    // What waits in the spool goes first, outside the lock's transaction, which might not
    // commit; the writes under the lock then need not wait behind it.
    if (FStore.FWriter->Waiting()) {
        FStore.FWriter->Replay(*session, error);
        error.clear();
    }
    const TRoomLockResult result = session->LockRoom(key, waitSeconds, error);
    if (!error.empty()) {
        FError = std::move(error);
    }
    StepDone();
    return result;
}

void TStoreOperation::UnlockRoom() {
    if (FLease) {
        std::string error;
        const bool committed = FLease->UnlockRoom(error);
        if (!error.empty()) {
            FError = std::move(error);
        }
        if (!committed) {
            SpoolUncommitted(FError.empty() ? "The room lock's transaction was not committed (" +
                                                  FStore.FTarget.Name() + ")"
                                            : FError);
        } else if (std::exchange(FUncommittedChanged, false)) {
            FStore.FWriter->StoreTookWrite();
        }
        FUncommitted.clear();
    }
    StepDone();
}

void TStoreOperation::SpoolUncommitted(const std::string& reason) {
    if (FUncommitted.empty()) {
        return;
    }
    FStore.FWriter->StoreCannotTakeWrites(reason);
    for (const TSpoolEntry& entry : FUncommitted) {
        FStore.FWriter->Spool(entry);
    }
    FUncommitted.clear();
    FUncommittedChanged = false;
}

TDateTime TStoreOperation::GetLastCheckInTime(const std::string& roomNo) {
    TStoreSession* session = Session();
    if (session == nullptr) {
        return FStore.FWriter->SpooledRoomTime(roomNo).value_or(0);
    }
    TSpooledWriter& writer = *FStore.FWriter;
    TDateTime result = 0;
    // A room's new time waiting in the spool is newer than the store's.
    std::optional<TDateTime> spooled;
    // A replay never runs inside a room lock's transaction, which might not commit.
    if (std::string error;
        writer.Waiting() && (session->HoldsRoomLock() || !writer.Replay(*session, error))) {
        spooled = writer.SpooledRoomTime(roomNo);
    }
    if (spooled) {
        result = *spooled;
    } else {
        try {
            session->EnsureOpen(false);
            result = session->SelectRoomTime(roomNo).value_or(0);
        } catch (const std::exception& failure) {
            FError = writer.Failed(*session, failure);
        }
    }
    StepDone();
    return result;
}

bool TStoreOperation::Write(const TSpoolEntry& entry, const std::function<bool()>& statement) {
    FStore.EnsureSpool();
    TStoreSession* session = Session();
    if (session == nullptr) {
        FStore.FWriter->StoreCannotTakeWrites(FError);
        FStore.FWriter->Spool(entry);
        return false;
    }
    if (session->HoldsRoomLock()) {
        return WriteUnderLock(*session, entry, statement);
    }
    std::string error;
    const bool written = FStore.FWriter->Write(*session, entry, statement, error);
    if (!error.empty()) {
        FError = std::move(error);
    }
    return written;
}

bool TStoreOperation::WriteUnderLock(TStoreSession& session, const TSpoolEntry& entry,
                                     const std::function<bool()>& statement) {
    TSpooledWriter& writer = *FStore.FWriter;
    // Behind writes that wait in the spool, this one waits there too.
    if (writer.Waiting()) {
        writer.Spool(entry);
        return false;
    }
    try {
        session.EnsureOpen(true);
        FUncommittedChanged = statement() || FUncommittedChanged;
        FUncommitted.push_back(entry);
    } catch (const std::exception& failure) {
        FError = session.Fail(failure);
        if (session.CannotTake(failure)) {
            // The transaction ended: what it wrote before goes first.
            SpoolUncommitted(FError);
            writer.StoreCannotTakeWrites(FError);
            writer.Spool(entry);
        }
        return false;
    }
    return true;
}

void TStoreOperation::SetLastCheckInTime(const std::string& roomNo, TDateTime lastCheckInTime) {
    // One session across the fallback insert, so nothing else of this operation slips in between.
    long long changed = -1;
    const bool written = Write(RoomEntry(TSpoolOperation::SetLastCheckInTime, roomNo, lastCheckInTime), [&] {
        changed = Session()->UpdateRoomTime(roomNo, lastCheckInTime);
        return changed > 0;
    });
    if (written && changed == 0) {
        AddRoom(roomNo, lastCheckInTime);
    }
    StepDone();
}

void TStoreOperation::AddRoom(const std::string& roomNo, TDateTime lastCheckInTime) {
    if (Write(RoomEntry(TSpoolOperation::AddRoom, roomNo, lastCheckInTime), [&] {
            Session()->InsertRoom(roomNo, lastCheckInTime);
            return true;
        })) {
        WriteLog("新建房间" + roomNo);
    }
    StepDone();
}

void TStoreOperation::AddIssueCardRecord(const std::string& registerId, const std::string& cardNo,
                                         const std::string& roomNo, std::int32_t cardType,
                                         TDateTime lastCheckInTime, TDateTime checkInTime,
                                         TDateTime checkOutTime, bool isCopy, const std::string& guestName,
                                         TDateTime opratingTime) {
    TSpoolEntry record;
    record.Operation = TSpoolOperation::AddIssueCardRecord;
    record.RegisterId = registerId;
    record.CardNo = cardNo;
    record.RoomNo = roomNo;
    record.CardType = cardType;
    record.LastCheckInTime = lastCheckInTime;
    record.CheckInTime = checkInTime;
    record.CheckOutTime = checkOutTime;
    record.IsCopy = isCopy;
    record.GuestName = guestName;
    record.OpratingTime = opratingTime;
    Write(record, [&] {
        Session()->InsertIssueCardRecord(record);
        return true;
    });
    StepDone();
}

std::unique_ptr<TDoorlockRecordManager> StartDoorlockRecordManager(const std::string& dataFolder,
                                                                   const TStoreConnection& connection,
                                                                   bool takesWrites) {
    std::unique_ptr<TDoorlockRecordManager> store;
    bool openErrorLogged = false;
    try {
        store = std::make_unique<TDoorlockRecordManager>();
        store->UseSpool(JoinPath(dataFolder, SpoolFileName));
        if (!Trim(connection.DbConnection).empty()) {
            TStoreConnection server = connection;
            server.DbConnection = Trim(connection.DbConnection);
            store->OpenServer(server);
        } else {
            store->Open(JoinPath(dataFolder, "Client.mdb"));
        }
    } catch (const std::exception& error) {
        // The store stays in place; its next operation tries to open again.
        WriteLog(StoreErrorMessage(error));
        openErrorLogged = true;
    }
    // A store that nothing is written to (both switches off) is never called unwritable.
    if (store != nullptr && takesWrites) {
        store->CheckWritable(openErrorLogged);
    }
    return store;
}
