// SPDX-License-Identifier: Apache-2.0
#include "records/StoreSessionUnit.h"

#include "base/TextUnit.h"
#include "log/LogFileUnit.h"
#include "records/DbDateTimeUnit.h"
#include "records/SociUnit.h"
#include "records/StoreSpoolUnit.h"

namespace {

// Returns 0 for a null column or text that is blank after trimming, so an empty room time reads
// the same as no time; any other text must parse as a date-time, or a runtime_error naming the
// text is thrown.
TDateTime ReadDbDateTime(const std::string& text, soci::indicator indicator) {
    if (indicator == soci::i_null || Trim(text).empty()) {
        return 0;
    }
    // 1899-12-30 00:00:00 reads as zero, which means nothing stored.
    const std::optional<TDateTime> value = ParseDateTime(text);
    if (!value) {
        throw std::runtime_error("LastCheckInTime is not a date-time: '" + text + "'");
    }
    return *value;
}

// The ten values of an issue record as the statements bind them, by name.
struct TIssueRecordValues {
    // Converts the record once into the forms the statements bind: each time becomes database text
    // through DateTimeToDbText and IsCopy becomes 1 or 0. SOCI's use() binds these members by
    // reference, so the object must outlive the statement it is bound to.
    explicit TIssueRecordValues(const TSpoolEntry& record)
        : RegisterId(record.RegisterId), CardNo(record.CardNo), RoomNo(record.RoomNo),
          CardType(record.CardType), LastCheckInTime(DateTimeToDbText(record.LastCheckInTime)),
          CheckInTime(DateTimeToDbText(record.CheckInTime)),
          CheckOutTime(DateTimeToDbText(record.CheckOutTime)), IsCopy(record.IsCopy ? 1 : 0),
          GuestName(record.GuestName), OpratingTime(DateTimeToDbText(record.OpratingTime)) {}

    // Binds all ten members by name, matching the :Name placeholders of the insert and the
    // equality count, so the order of these calls need not follow the order of the placeholders.
    void BindTo(soci::statement& statement) {
        statement.exchange(soci::use(RegisterId, "RegisterId"));
        statement.exchange(soci::use(CardNo, "CardNo"));
        statement.exchange(soci::use(RoomNo, "RoomNo"));
        statement.exchange(soci::use(CardType, "CardType"));
        statement.exchange(soci::use(LastCheckInTime, "LastCheckInTime"));
        statement.exchange(soci::use(CheckInTime, "CheckInTime"));
        statement.exchange(soci::use(CheckOutTime, "CheckOutTime"));
        statement.exchange(soci::use(IsCopy, "IsCopy"));
        statement.exchange(soci::use(GuestName, "GuestName"));
        statement.exchange(soci::use(OpratingTime, "OpratingTime"));
    }

    std::string RegisterId, CardNo, RoomNo;
    int CardType;
    std::string LastCheckInTime, CheckInTime, CheckOutTime;
    int IsCopy;
    std::string GuestName, OpratingTime;
};

} // namespace

// SOCI errors give the backend's message through get_error_message; any other exception gives
// what(). CR, LF and TAB become spaces and trailing spaces are cut, so "database is locked\n"
// becomes "database is locked" and the message fits one log line.
std::string StoreErrorMessage(const std::exception& error) {
    const auto* dbError = dynamic_cast<const soci::soci_error*>(&error);
    std::string message = dbError != nullptr ? dbError->get_error_message() : std::string(error.what());
    for (char& c : message) {
        if (c == '\r' || c == '\n' || c == '\t') {
            c = ' ';
        }
    }
    while (!message.empty() && message.back() == ' ') {
        message.pop_back();
    }
    return message;
}

// Arms the backend's deadline for as long as this object lives; the destructor disarms it, so the
// limit covers just the statements in the caller's scope, even when one of them throws.
TStoreSession::TDeadline::TDeadline(TStoreSession& session, std::chrono::milliseconds limit)
    : FSession(session) {
    FSession.ArmDeadline(limit);
}

TStoreSession::TDeadline::~TDeadline() {
    FSession.DisarmDeadline();
}

// EStoreUnavailable always counts as the store being unable to take the write; any other error is
// left to the backend to judge.
bool TStoreSession::CannotTake(const std::exception& error) const {
    return dynamic_cast<const EStoreUnavailable*>(&error) != nullptr || BackendCannotTake(error);
}

std::string TStoreSession::Message(const std::exception& error) const {
    return StoreErrorMessage(error);
}

// The message is taken before AfterError acts on the connection, then written to the log and
// returned.
std::string TStoreSession::Fail(const std::exception& error) {
    std::string message = Message(error);
    AfterError(error);
    WriteLog(message);
    return message;
}

// Same order as Fail, without writing the log line.
std::string TStoreSession::Quiet(const std::exception& error) {
    std::string message = Message(error);
    AfterError(error);
    return message;
}

// A missing row gives nullopt, while a row whose time is null or blank gives 0, so callers can
// tell an unknown room from a room with no stored time. The locals bound into the statement
// outlive the step, so text and indicator are read only after RunStep returns.
std::optional<TDateTime> TStoreSession::SelectRoomTime(const std::string& roomNo) {
    const TDeadline deadline(*this, StatementLimit());
    std::string roomKey = roomNo;
    std::string text;
    soci::indicator indicator = soci::i_null;
    bool found = false;
    RunStep(false, [&] {
        soci::statement query(FSession);
        query.exchange(soci::use(roomKey, "RoomNo"));
        query.exchange(soci::into(text, indicator));
        PrepareOnce(query, "select LastCheckInTime from T_Room where RoomNo=:RoomNo");
        query.execute();
        found = query.fetch();
    });
    if (!found) {
        return std::nullopt;
    }
    return ReadDbDateTime(text, indicator);
}

// Returns the affected row count, which is 0 when no row has the room number.
long long TStoreSession::UpdateRoomTime(const std::string& roomNo, TDateTime lastCheckInTime) {
    const TDeadline deadline(*this, StatementLimit());
    std::string time = DateTimeToDbText(lastCheckInTime);
    std::string roomKey = roomNo;
    long long changed = 0;
    RunStep(true, [&] {
        soci::statement query(FSession);
        query.exchange(soci::use(time, "LastCheckInTime"));
        query.exchange(soci::use(roomKey, "RoomNo"));
        PrepareOnce(query, "update T_Room set LastCheckInTime=:LastCheckInTime where RoomNo=:RoomNo");
        query.execute(true);
        changed = query.get_affected_rows();
    });
    return changed;
}

// A write step, so on a server it runs in a transaction of its own or in the room lock's.
void TStoreSession::InsertRoom(const std::string& roomNo, TDateTime lastCheckInTime) {
    const TDeadline deadline(*this, StatementLimit());
    std::string roomKey = roomNo;
    std::string time = DateTimeToDbText(lastCheckInTime);
    RunStep(true, [&] {
        soci::statement query(FSession);
        query.exchange(soci::use(roomKey, "RoomNo"));
        query.exchange(soci::use(time, "LastCheckInTime"));
        PrepareOnce(query, "insert into T_Room(RoomNo, LastCheckInTime) Values(:RoomNo, :LastCheckInTime)");
        query.execute(true);
    });
}

void TStoreSession::InsertIssueCardRecord(const TSpoolEntry& record) {
    const TDeadline deadline(*this, StatementLimit());
    TIssueRecordValues values(record);
    RunStep(true, [&] {
        soci::statement query(FSession);
        values.BindTo(query);
        PrepareOnce(query,
                    "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
                    "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime)\n"
                    " Values(:RegisterId, :CardNo, :RoomNo, :CardType, :LastCheckInTime, :CheckInTime, "
                    ":CheckOutTime, :IsCopy, :GuestName, :OpratingTime)");
        query.execute(true);
    });
}

// Counts rows equal to the record in all ten columns; into(count) is bound before the ten named
// uses.
std::int64_t TStoreSession::CountIssueCardRecords(const TSpoolEntry& record) {
    const TDeadline deadline(*this, StatementLimit());
    TIssueRecordValues values(record);
    long long count = 0;
    RunStep(false, [&] {
        soci::statement query(FSession);
        query.exchange(soci::into(count));
        values.BindTo(query);
        PrepareOnce(query,
                    "select count(*) from T_IssueCardRecord where RegisterId=:RegisterId and CardNo=:CardNo "
                    "and RoomNo=:RoomNo and CardType=:CardType and LastCheckInTime=:LastCheckInTime "
                    "and CheckInTime=:CheckInTime and CheckOutTime=:CheckOutTime and IsCopy=:IsCopy "
                    "and GuestName=:GuestName and OpratingTime=:OpratingTime");
        query.execute(true);
    });
    return count;
}

// Compares eight values: CardNo and CardType are not bound, and OpratingTime matches at or after
// the record's time. The statement runs directly on the session rather than through RunStep, so
// only the deadline wraps it.
std::int64_t TStoreSession::CountIssueCardRecordsSince(const TSpoolEntry& record) {
    const TDeadline deadline(*this, StatementLimit());
    TIssueRecordValues values(record);
    long long count = 0;
    soci::statement query(FSession);
    query.exchange(soci::into(count));
    query.exchange(soci::use(values.RegisterId, "RegisterId"));
    query.exchange(soci::use(values.RoomNo, "RoomNo"));
    query.exchange(soci::use(values.LastCheckInTime, "LastCheckInTime"));
    query.exchange(soci::use(values.CheckInTime, "CheckInTime"));
    query.exchange(soci::use(values.CheckOutTime, "CheckOutTime"));
    query.exchange(soci::use(values.IsCopy, "IsCopy"));
    query.exchange(soci::use(values.GuestName, "GuestName"));
    query.exchange(soci::use(values.OpratingTime, "OpratingTime"));
    PrepareOnce(query,
                "select count(*) from T_IssueCardRecord where RegisterId=:RegisterId and RoomNo=:RoomNo "
                "and LastCheckInTime=:LastCheckInTime and CheckInTime=:CheckInTime "
                "and CheckOutTime=:CheckOutTime and IsCopy=:IsCopy and GuestName=:GuestName "
                "and OpratingTime>=:OpratingTime");
    query.execute(true);
    return count;
}

// The selects with "where 1=0" return no rows but fail when a table or one of the columns the
// store writes is missing. Every path ends in rollback, and the catch rethrows the first error, so
// the probe leaves nothing changed.
void TStoreSession::ProbeWrite() {
    const TDeadline deadline(*this, StatementLimit());
    FSession << BeginWrite();
    try {
        FSession << "select RoomNo, LastCheckInTime from T_Room where 1=0";
        FSession << "select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, "
                    "CheckOutTime, IsCopy, GuestName, OpratingTime from T_IssueCardRecord where 1=0";
        ChangeAPage();
    } catch (...) {
        FSession << "rollback";
        throw;
    }
    FSession << "rollback";
}
