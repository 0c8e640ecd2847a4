// SPDX-License-Identifier: Apache-2.0
#include "records/CardRecordReaderUnit.h"

#include "base/DataFolderUnit.h"
#include "base/FileWriteUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/SociUnit.h"
#include "records/SqliteFileUnit.h"
#include "records/StatementWatchdogUnit.h"
#include "settings/SysOptionUnit.h"

#include <algorithm>
#include <libpq-fe.h>
#include <limits>
#include <openssl/crypto.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <stdexcept>
#include <sys/stat.h>

namespace {

// Indexed by the column constants (IdColumn to OpratingTimeColumn), so this order must match them;
// the same names feed the select list, ORDER BY and the CSV header row.
constexpr const char* ColumnNames[CardRecordColumnCount] = {
    "Id",          "RegisterId",   "CardNo", "RoomNo",    "CardType",    "LastCheckInTime",
    "CheckInTime", "CheckOutTime", "IsCopy", "GuestName", "OpratingTime"};

// Every condition is always present; an empty text matches every row (the
// position of an empty text is 1), so the statement's parameters never change in
// number. Date-times are compared as text: Client.mdb holds them so, and the
// server's reader sets the ISO style. SQLite finds a text with instr, PostgreSQL
// with strpos.
std::string WhereClause(bool server) {
    // The same clause serves both databases, differing only in the name of the find function.
    const std::string find = server ? "strpos" : "instr";
    return " FROM T_IssueCardRecord WHERE " + find + "(coalesce(RoomNo, ''), :room) > 0 AND " + find +
           "(coalesce(RegisterId, ''), :reg) > 0 AND " + find +
           "(coalesce(GuestName, ''), :guest) > 0"
           " AND substr(coalesce(CAST(OpratingTime AS TEXT), ''), 1, 10) >= :fromDay"
           " AND substr(coalesce(CAST(OpratingTime AS TEXT), ''), 1, 10) <= :toDay";
}

// A row that stands for a card issued: a failed write is stored with card number 0.
const char* const IssuedCondition = " AND coalesce(CardNo, '') NOT IN ('', '0')";

// Holds the filter's texts as members because soci binds them by reference: an instance must
// outlive every statement it is bound to. A missing FromDay becomes an empty text, which every day
// text is >= to; a missing ToDay becomes "9999-99-99", which sorts after any yyyy-mm-dd text.
struct TBoundFilter {
    std::string Room, Reg, Guest, From, To;
    explicit TBoundFilter(const TCardRecordFilter& filter)
        : Room(filter.RoomNo), Reg(filter.RegisterId), Guest(filter.GuestName),
          From(filter.FromDay ? FormatDateTime("yyyy-mm-dd", *filter.FromDay) : std::string()),
          To(filter.ToDay ? FormatDateTime("yyyy-mm-dd", *filter.ToDay) : std::string("9999-99-99")) {}
    // Binds by name, matching the :room, :reg, :guest, :fromDay and :toDay placeholders of
    // WhereClause.
    void BindTo(soci::statement& statement) {
        statement.exchange(soci::use(Room, "room"));
        statement.exchange(soci::use(Reg, "reg"));
        statement.exchange(soci::use(Guest, "guest"));
        statement.exchange(soci::use(From, "fromDay"));
        statement.exchange(soci::use(To, "toDay"));
    }
};

// Every column as text; IsCopy through an integer, since PostgreSQL's is a boolean.
std::string SelectColumns() {
    // Each column is coalesced to text, so ReadRows can read every field as a string and a NULL
    // arrives as an empty text.
    std::string columns;
    for (int i = 0; i < CardRecordColumnCount; ++i) {
        if (i > 0) {
            columns += ", ";
        }
        const std::string column =
            i == IsCopyColumn ? std::string("CAST(IsCopy AS INTEGER)") : std::string(ColumnNames[i]);
        columns += "coalesce(CAST(" + column + " AS TEXT), '')";
    }
    return columns;
}

std::string OrderBy(const TCardRecordSort& sort) {
    // A column outside 0..CardRecordColumnCount-1 falls back to Id; e.g. column 99, descending,
    // gives " ORDER BY Id DESC, Id DESC". Id as the second key gives rows with equal values a
    // fixed order, so LIMIT/OFFSET pages neither repeat nor skip rows.
    const int column = sort.Column >= 0 && sort.Column < CardRecordColumnCount ? sort.Column : IdColumn;
    const char* direction = sort.Ascending ? " ASC" : " DESC";
    return std::string(" ORDER BY ") + ColumnNames[column] + direction + ", Id" + direction;
}

// Empty, non-numeric or out-of-range text yields 0: std::stoll throws invalid_argument or
// out_of_range, and both are caught here.
std::int64_t IntegerOf(const std::string& text) {
    try {
        return text.empty() ? 0 : static_cast<std::int64_t>(std::stoll(text));
    } catch (const std::exception&) {
        return 0;
    }
}

std::vector<TCardRecordRow> ReadRows(soci::session& session, const std::string& query, TBoundFilter& bound,
                                     std::int64_t offset, std::int64_t limit) {
    // Local long long copies, since soci::use binds to these variables by reference for the
    // statement's life.
    long long off = offset;
    // No limit: the largest one either database takes.
    long long lim = limit < 0 ? std::numeric_limits<long long>::max() : limit;
    // The row receives each fetch; fields are read by column index, in the order SelectColumns
    // builds.
    soci::row row;
    soci::statement rows(session);
    rows.exchange(soci::into(row));
    bound.BindTo(rows);
    rows.exchange(soci::use(lim, "lim"));
    rows.exchange(soci::use(off, "off"));
    PrepareOnce(rows, query);
    // execute(false) runs the statement without fetching, so the loop below pulls one row per
    // fetch.
    rows.execute(false);
    std::vector<TCardRecordRow> result;
    while (rows.fetch()) {
        TCardRecordRow record;
        record.Id = IntegerOf(row.get<std::string>(IdColumn));
        record.RegisterId = row.get<std::string>(RegisterIdColumn);
        record.CardNo = row.get<std::string>(CardNoColumn);
        record.RoomNo = row.get<std::string>(RoomNoColumn);
        record.CardType = static_cast<std::int32_t>(IntegerOf(row.get<std::string>(CardTypeColumn)));
        record.LastCheckInTime = row.get<std::string>(LastCheckInTimeColumn);
        record.CheckInTime = row.get<std::string>(CheckInTimeColumn);
        record.CheckOutTime = row.get<std::string>(CheckOutTimeColumn);
        record.IsCopy = IntegerOf(row.get<std::string>(IsCopyColumn)) != 0;
        record.GuestName = row.get<std::string>(GuestNameColumn);
        record.OpratingTime = row.get<std::string>(OpratingTimeColumn);
        result.push_back(std::move(record));
    }
    return result;
}

// A leading =, +, - or @ gets an apostrophe in front, so a spreadsheet does not evaluate the field
// as a formula; e.g. "-5" becomes "'-5". A field holding a comma, quote, CR or LF is quoted with
// inner quotes doubled: a"b,c becomes "a""b,c".
std::string CsvField(const std::string& value) {
    std::string text = value;
    if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@')) {
        text.insert(0, 1, '\'');
    }
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') {
            quoted += '"';
        }
        quoted += c;
    }
    return quoted + "\"";
}

} // namespace

// An index outside the column range gives an empty name rather than reading past the array.
const char* CardRecordColumnName(int column) {
    return column >= 0 && column < CardRecordColumnCount ? ColumnNames[column] : "";
}

// Gives the field as the text the CSV and display use; IsCopy is "1" or "0", and an unknown column
// gives an empty text.
std::string CardRecordField(const TCardRecordRow& row, int column) {
    switch (column) {
    case IdColumn:
        return std::to_string(row.Id);
    case RegisterIdColumn:
        return row.RegisterId;
    case CardNoColumn:
        return row.CardNo;
    case RoomNoColumn:
        return row.RoomNo;
    case CardTypeColumn:
        return std::to_string(row.CardType);
    case LastCheckInTimeColumn:
        return row.LastCheckInTime;
    case CheckInTimeColumn:
        return row.CheckInTime;
    case CheckOutTimeColumn:
        return row.CheckOutTime;
    case IsCopyColumn:
        return row.IsCopy ? "1" : "0";
    case GuestNameColumn:
        return row.GuestName;
    case OpratingTimeColumn:
        return row.OpratingTime;
    default:
        return {};
    }
}

// One header line of the column names, then one line per row, each ended by CRLF; every field
// passes through CsvField.
std::string CardRecordsCsv(const std::vector<TCardRecordRow>& rows) {
    std::string csv = "\xEF\xBB\xBF";
    for (int column = 0; column < CardRecordColumnCount; ++column) {
        if (column > 0) {
            csv += ',';
        }
        csv += ColumnNames[column];
    }
    csv += "\r\n";
    for (const TCardRecordRow& row : rows) {
        for (int column = 0; column < CardRecordColumnCount; ++column) {
            if (column > 0) {
                csv += ',';
            }
            csv += CsvField(CardRecordField(row, column));
        }
        csv += "\r\n";
    }
    return csv;
}

// For a server source the connection text goes through MaskDbConnectionPassword; otherwise the
// file name is used as it is.
std::string TCardRecordSource::Name() const {
    return OnServer() ? MaskDbConnectionPassword(Server.DbConnection) : DbFileName;
}

// The server part always comes from the settings. The file is the store's own when a store is
// given and has a file name, otherwise Client.mdb in the data folder.
TCardRecordSource CardRecordSourceOf(const TSysOptionValues& settings, const TDoorlockRecordManager* store) {
    TCardRecordSource source;
    source.Server = StoreConnectionOf(settings);
    if (store != nullptr && !store->DbFileName().empty()) {
        source.DbFileName = store->DbFileName();
    } else {
        source.DbFileName = JoinPath(DataFolder(), "Client.mdb");
    }
    return source;
}

// Delegates with an empty server part, so the source names only the file.
TCardRecordReader::TCardRecordReader(const std::string& dbFileName)
    : TCardRecordReader(TCardRecordSource{dbFileName, {}}) {}

// Both timeouts are at least 1 second: a configured 0 or a negative value becomes 1.
// FStatementTimeout counts seconds; Timed turns it into milliseconds for PostgreSQL.
TCardRecordReader::TCardRecordReader(const TCardRecordSource& source)
    : FSession(std::make_unique<soci::session>()), FServer(source.OnServer()), FName(source.Name()),
      FStatementTimeout(std::max(source.Server.StatementTimeout, 1)) {
    if (FServer) {
        const std::optional<std::string> connectText =
            PostgresConnectText(source.Server.DbConnection, std::max(source.Server.ConnectTimeout, 1));
        // A connection text that PostgresConnectText cannot read fails before any connection is
        // tried.
        if (!connectText) {
            throw std::runtime_error(
                "DbConnection is neither a PostgreSQL URI nor key=value text that libpq reads (" + FName +
                ")");
        }
        // The watchdog is created before the first Timed call below, which arms it.
        FWatchdog = std::make_unique<TStatementWatchdog>();
        int tables = 0;
        try {
            // connect_timeout bounds the connection; the deadline each statement after it.
            FSession->open(soci::postgresql, *connectText);
        } catch (const soci::soci_error& error) {
            throw std::runtime_error(error.get_error_message() + " (" + FName + ")");
        }
        // to_regclass yields NULL for a missing table. The name is lower case, the form PostgreSQL
        // gives an unquoted T_IssueCardRecord.
        Timed([&] {
            *FSession << "SELECT CASE WHEN to_regclass('t_issuecardrecord') IS NULL THEN 0 ELSE 1 END",
                soci::into(tables);
        });
        if (tables == 0) {
            throw std::runtime_error("T_IssueCardRecord is missing in " + FName);
        }
        // Returns here so the server source never reaches the SQLite file checks below.
        return;
    }
    const std::string& dbFileName = source.DbFileName;
    struct stat info {};
    // An empty name or a file that stat cannot find fails with "missing:" before the file is
    // opened.
    if (dbFileName.empty() || ::stat(dbFileName.c_str(), &info) != 0) {
        throw std::runtime_error("missing: " + dbFileName);
    }
    try {
        // Opened read-only; soci's sqlite3 timeout parameter makes a locked database be waited on
        // for up to 5 seconds.
        FSession->open(soci::sqlite3, SqliteDbParameter(dbFileName, "ro") + " timeout=5");
        int tables = 0;
        *FSession << "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'T_IssueCardRecord'",
            soci::into(tables);
        if (tables == 0) {
            throw std::runtime_error("T_IssueCardRecord is missing in " + dbFileName);
        }
    } catch (const soci::soci_error& error) {
        throw std::runtime_error(error.get_error_message() + " (" + dbFileName + ")");
    }
}

// For SQLite the statements run directly. For PostgreSQL the watchdog watches the connection's
// socket for the statement timeout plus WatchdogGrace, and the statements run in their own
// read-only transaction. Every exception, including one from begin or commit, comes out as a
// runtime_error naming the source.
void TCardRecordReader::Timed(const std::function<void()>& statements) {
    if (!FServer) {
        statements();
        return;
    }
    FWatchdog->Arm(PQsocket(ServerConnection(*FSession)),
                   std::chrono::seconds(FStatementTimeout) + WatchdogGrace);
    try {
        // Each read a read-only transaction of its own, in the text forms of Client.mdb and never
        // longer than a store statement: set for the transaction only, as a pooler shares sessions.
        *FSession << "begin transaction read only; set local statement_timeout = " +
                         std::to_string(FStatementTimeout * 1000) + "; set local datestyle = 'ISO, YMD'";
        try {
            statements();
        } catch (...) {
            // The rollback goes through libpq directly and its result is cleared; the rethrow
            // keeps the statements' own error for the handler below.
            PQclear(PQexec(ServerConnection(*FSession), "rollback"));
            throw;
        }
        *FSession << "commit";
    } catch (const std::exception& error) {
        // Disarm reports whether the watchdog cut the connection: then the error is reported as a
        // server that did not answer in time, not as soci's message.
        const bool cut = FWatchdog->Disarm();
        throw std::runtime_error(
            (cut ? std::string("The database server did not answer in time") : std::string(error.what())) +
            " (" + FName + ")");
    }
    FWatchdog->Disarm();
}

// Only a server reader closes its session here; the SQLite session is released with FSession.
TCardRecordReader::~TCardRecordReader() {
    if (FServer) {
        FSession->close();
        // libpq's authentication leaves crypto state with this thread; a pool thread
        // lives on after the reader (and past the library's own end at exit).
        OPENSSL_thread_stop();
    }
}

// Binds the filter's texts directly by name; count stays 0 if the statement yields no value.
std::int64_t TCardRecordReader::Count(const TCardRecordFilter& filter) {
    TBoundFilter bound(filter);
    long long count = 0;
    Timed([&] {
        *FSession << "SELECT count(*)" + WhereClause(FServer), soci::into(count),
            soci::use(bound.Room, "room"), soci::use(bound.Reg, "reg"), soci::use(bound.Guest, "guest"),
            soci::use(bound.From, "fromDay"), soci::use(bound.To, "toDay");
    });
    return count;
}

// The same filter and order as Count, so offset and limit page through exactly the rows Count
// counted; a negative limit returns every row from offset on.
std::vector<TCardRecordRow> TCardRecordReader::Page(const TCardRecordFilter& filter,
                                                    const TCardRecordSort& sort, std::int64_t offset,
                                                    std::int64_t limit) {
    TBoundFilter bound(filter);
    const std::string query =
        "SELECT " + SelectColumns() + WhereClause(FServer) + OrderBy(sort) + " LIMIT :lim OFFSET :off";
    std::vector<TCardRecordRow> rows;
    Timed([&] { rows = ReadRows(*FSession, query, bound, offset, limit); });
    return rows;
}

// Groups issued rows by the first 10 characters of OpratingTime, the yyyy-mm-dd part. Rows with
// card number 0 or empty and rows without OpratingTime are left out, and days come back in
// ascending order. Counts are cast to text so both databases return the same column type.
std::vector<std::pair<std::string, std::int64_t>>
TCardRecordReader::IssuedPerDay(const TCardRecordFilter& filter) {
    TBoundFilter bound(filter);
    std::vector<std::pair<std::string, std::int64_t>> days;
    Timed([&] {
        soci::row row;
        soci::statement rows(*FSession);
        rows.exchange(soci::into(row));
        bound.BindTo(rows);
        PrepareOnce(rows,
                    "SELECT substr(CAST(OpratingTime AS TEXT), 1, 10) AS IssueDay, CAST(count(*) AS TEXT)" +
                        WhereClause(FServer) + IssuedCondition +
                        " AND OpratingTime IS NOT NULL GROUP BY IssueDay ORDER BY IssueDay");
        rows.execute(false);
        while (rows.fetch()) {
            days.emplace_back(row.get<std::string>(0), IntegerOf(row.get<std::string>(1)));
        }
    });
    return days;
}

// Uses the same filter and sort as the page view, with offset 0 and limit -1.
std::string TCardRecordReader::ExportCsv(const TCardRecordFilter& filter, const TCardRecordSort& sort) {
    return CardRecordsCsv(Page(filter, sort, 0, -1)); // every row
}
