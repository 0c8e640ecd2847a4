#include "records/DoorlockRecordManagerUnit.h"

#include "shell/LogFileUnit.h"
#include "shell/TextUnit.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

// Debian's soci-config.h announces Boost, which only the Boost.Fusion binding of
// bind-values.h uses; that binding is header-only and not used here, so leave it out
// rather than require the Boost headers.
// clang-format off
#include <soci/soci-config.h>
#undef SOCI_HAVE_BOOST
#undef SOCI_HAVE_BOOST_DATE_TIME
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
// clang-format on

TDoorlockRecordManager* DoorlockRecordManager = nullptr;

namespace {

std::unique_ptr<TDoorlockRecordManager> StoreInstance;

// The message of an error as one log line.
std::string ErrorMessage(const std::exception& error) {
    const auto* dbError = dynamic_cast<const soci::soci_error*>(&error);
    std::string message = dbError != nullptr ? dbError->get_error_message() : std::string(error.what());
    for (char& c : message)
        if (c == '\r' || c == '\n')
            c = ' ';
    return message;
}

void LogError(const std::exception& error) {
    WriteLog(ErrorMessage(error));
}

// "file:" URI of a path: read-write without create, so a missing file stays missing.
// Everything but unreserved characters and '/' is percent-encoded, which also keeps
// blanks out of SOCI's connection string.
std::string ReadWriteUri(const std::string& path) {
    std::string uri = "file:";
    for (unsigned char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            uri += escaped;
        }
    }
    return uri + "?mode=rw";
}

void EnableUriFileNames() {
    // SOCI's backend does not pass SQLITE_OPEN_URI; ask for URI file names globally.
    // This must precede SQLite's initialisation; when too late (MISUSE) the library's
    // own default applies, which Debian builds with URIs on.
    static std::once_flag once;
    std::call_once(once, [] { sqlite_api::sqlite3_config(SQLITE_CONFIG_URI, 1); });
}

TDateTime ReadDbDateTime(const std::string& text, soci::indicator indicator) {
    if (indicator == soci::i_null || Trim(text).empty())
        return 0;
    // 1899-12-30 00:00:00 reads as zero, which means nothing stored.
    const std::optional<TDateTime> value = ParseDateTime(text);
    if (!value)
        throw std::runtime_error("LastCheckInTime is not a date-time: '" + text + "'");
    return *value;
}

} // namespace

std::string DateTimeToDbText(TDateTime value) {
    return FormatDateTime("yyyy-mm-dd hh:nn:ss", value);
}

TDateTime DbTextToDateTime(const std::string& text) {
    const std::optional<TDateTime> value = ParseDateTime(text);
    return value ? *value : 0;
}

TDoorlockRecordManager::TDoorlockRecordManager() : FConnection(std::make_unique<soci::session>()) {}

TDoorlockRecordManager::~TDoorlockRecordManager() = default;

void TDoorlockRecordManager::NoteError(const std::exception& error) {
    FLastError = ErrorMessage(error);
    WriteLog(FLastError);
}

std::string TDoorlockRecordManager::TakeLastError() {
    const std::lock_guard lock(FLock);
    return std::exchange(FLastError, std::string());
}

void TDoorlockRecordManager::Open(const std::string& dbFileName) {
    std::lock_guard lock(FLock);
    FDbFileName = dbFileName;
    if (FConnection->is_connected())
        FConnection->close();
    EnsureOpen();
}

void TDoorlockRecordManager::EnsureOpen() {
    if (FConnection->is_connected())
        return;
    if (FDbFileName.empty())
        throw std::runtime_error("No database file name is set for the room record store");
    EnableUriFileNames();
    try {
        // Every statement durable (synchronous FULL); WAL keeps that cheap.
        FConnection->open(soci::sqlite3, "db=" + ReadWriteUri(FDbFileName) + " timeout=5 synchronous=full");
        *FConnection << "pragma journal_mode=wal";
    } catch (const soci::soci_error& error) {
        FConnection->close();
        throw std::runtime_error(ErrorMessage(error) + " (" + FDbFileName + ")");
    }
}

TDateTime TDoorlockRecordManager::GetLastCheckInTime(const std::string& roomNo) {
    std::lock_guard lock(FLock);
    try {
        EnsureOpen();
        std::string roomKey = roomNo;
        std::string text;
        soci::indicator indicator = soci::i_null;
        soci::statement query =
            (FConnection->prepare << "select LastCheckInTime from T_Room where RoomNo=:RoomNo",
             soci::use(roomKey, "RoomNo"), soci::into(text, indicator));
        query.execute();
        if (!query.fetch())
            return 0;
        return ReadDbDateTime(text, indicator);
    } catch (const std::exception& error) {
        NoteError(error);
        return 0;
    }
}

void TDoorlockRecordManager::SetLastCheckInTime(const std::string& roomNo, TDateTime lastCheckInTime) {
    // Held across the fallback insert, so no other operation slips in between.
    std::lock_guard lock(FLock);
    long long changed = 0;
    try {
        EnsureOpen();
        std::string time = DateTimeToDbText(lastCheckInTime);
        std::string roomKey = roomNo;
        soci::statement query =
            (FConnection->prepare
                 << "update T_Room set LastCheckInTime=:LastCheckInTime where RoomNo=:RoomNo",
             soci::use(time, "LastCheckInTime"), soci::use(roomKey, "RoomNo"));
        query.execute(true);
        changed = query.get_affected_rows();
    } catch (const std::exception& error) {
        NoteError(error);
        return;
    }
    if (changed == 0)
        AddRoom(roomNo, lastCheckInTime);
}

void TDoorlockRecordManager::AddRoom(const std::string& roomNo, TDateTime lastCheckInTime) {
    std::lock_guard lock(FLock);
    try {
        EnsureOpen();
        std::string roomKey = roomNo;
        std::string time = DateTimeToDbText(lastCheckInTime);
        soci::statement query =
            (FConnection->prepare
                 << "insert into T_Room(RoomNo, LastCheckInTime) Values(:RoomNo, :LastCheckInTime)",
             soci::use(roomKey, "RoomNo"), soci::use(time, "LastCheckInTime"));
        query.execute(true);
    } catch (const std::exception& error) {
        NoteError(error);
        return;
    }
    WriteLog("新建房间" + roomNo);
}

void TDoorlockRecordManager::AddIssueCardRecord(const std::string& registerId, const std::string& cardNo,
                                                const std::string& roomNo, std::int32_t cardType,
                                                TDateTime lastCheckInTime, TDateTime checkInTime,
                                                TDateTime checkOutTime, bool isCopy,
                                                const std::string& guestName, TDateTime opratingTime) {
    std::lock_guard lock(FLock);
    try {
        EnsureOpen();
        std::string registerIdValue = registerId;
        std::string cardNoValue = cardNo;
        std::string roomKey = roomNo;
        int cardTypeValue = cardType;
        std::string lastCheckInText = DateTimeToDbText(lastCheckInTime);
        std::string checkInText = DateTimeToDbText(checkInTime);
        std::string checkOutText = DateTimeToDbText(checkOutTime);
        int isCopyValue = isCopy ? 1 : 0;
        std::string guestNameValue = guestName;
        std::string opratingText = DateTimeToDbText(opratingTime);
        soci::statement query =
            (FConnection->prepare
                 << "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, "
                    "LastCheckInTime, CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime)\n"
                    " Values(:RegisterId, :CardNo, :RoomNo, :CardType, :LastCheckInTime, "
                    ":CheckInTime, :CheckOutTime, :IsCopy, :GuestName, :OpratingTime)",
             soci::use(registerIdValue, "RegisterId"), soci::use(cardNoValue, "CardNo"),
             soci::use(roomKey, "RoomNo"), soci::use(cardTypeValue, "CardType"),
             soci::use(lastCheckInText, "LastCheckInTime"), soci::use(checkInText, "CheckInTime"),
             soci::use(checkOutText, "CheckOutTime"), soci::use(isCopyValue, "IsCopy"),
             soci::use(guestNameValue, "GuestName"), soci::use(opratingText, "OpratingTime"));
        query.execute(true);
    } catch (const std::exception& error) {
        NoteError(error);
    }
}

void StartDoorlockRecordManager(const std::string& dataFolder) {
    try {
        DoorlockRecordManager = nullptr;
        StoreInstance.reset();
        StoreInstance = std::make_unique<TDoorlockRecordManager>();
        DoorlockRecordManager = StoreInstance.get();
        std::string folder = dataFolder;
        if (!folder.empty() && folder.back() != '/')
            folder += '/';
        DoorlockRecordManager->Open(folder + "Client.mdb");
    } catch (const std::exception& error) {
        // The store stays in place; its next operation tries to open again.
        LogError(error);
    }
}

void StopDoorlockRecordManager() {
    DoorlockRecordManager = nullptr;
    StoreInstance.reset();
}
