// SPDX-License-Identifier: Apache-2.0
#pragma once
// Reading the issue records (T_IssueCardRecord) for the operator: filtered,
// sorted, one page at a time, counted per day and exported as CSV, from
// Client.mdb or from the PostgreSQL database the desks share. A reader has its
// own read-only connection, so it never takes a session of
// TDoorlockRecordManager's pool and never blocks a card operation for longer than one
// SQLite read. Qt-free; the records dialog and the status bar run it off the
// main thread.

#include "base/DateTimeUnit.h"
#include "records/DbConnectionUnit.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace soci {
class session;
}
class TStatementWatchdog;

struct TCardRecordRow {
    std::int64_t Id = 0;
    std::string RegisterId;
    std::string CardNo;
    std::string RoomNo;
    std::int32_t CardType = 0;
    std::string LastCheckInTime;
    std::string CheckInTime;
    std::string CheckOutTime;
    bool IsCopy = false;
    std::string GuestName;
    std::string OpratingTime;
};

// Text filters match anywhere in the value (letter case as stored); the dates
// bound OpratingTime by whole days, both included.
struct TCardRecordFilter {
    std::string RoomNo;
    std::string RegisterId;
    std::string GuestName;
    std::optional<TDateTime> FromDay;
    std::optional<TDateTime> ToDay;
};

// The columns in the order of TCardRecordRow, the dialog's and the CSV file's.
enum TCardRecordColumn : int {
    IdColumn,
    RegisterIdColumn,
    CardNoColumn,
    RoomNoColumn,
    CardTypeColumn,
    LastCheckInTimeColumn,
    CheckInTimeColumn,
    CheckOutTimeColumn,
    IsCopyColumn,
    GuestNameColumn,
    OpratingTimeColumn,
    CardRecordColumnCount
};

struct TCardRecordSort {
    TCardRecordColumn Column = IdColumn;
    bool Ascending = false; // newest first
};

// The value of a column as the dialog and the CSV file show it.
std::string CardRecordField(const TCardRecordRow& row, int column);
// The column titles (T_IssueCardRecord's column names).
const char* CardRecordColumnName(int column);

// Where the issue records are: Client.mdb, or the shared database when
// Server.DbConnection is set.
struct TCardRecordSource {
    std::string DbFileName;
    TStoreConnection Server;
    bool OnServer() const { return !Server.DbConnection.empty(); }
    // The file, or the connection text with its password masked.
    std::string Name() const;
};

class TDoorlockRecordManager;
struct TSysOptionValues;

// The store a server uses: the server [DoorlockOption] DbConnection names, else
// the open store's Client.mdb (the data folder's when none is open).
TCardRecordSource CardRecordSourceOf(const TSysOptionValues& settings, const TDoorlockRecordManager* store);

class TCardRecordReader {
public:
    // Opens the store read-only; throws std::runtime_error when it is missing, cannot
    // be reached or is no issue record store (the message says which, and where).
    explicit TCardRecordReader(const TCardRecordSource& source);
    explicit TCardRecordReader(const std::string& dbFileName);
    ~TCardRecordReader();
    TCardRecordReader(const TCardRecordReader&) = delete;
    TCardRecordReader& operator=(const TCardRecordReader&) = delete;

    std::int64_t Count(const TCardRecordFilter& filter);
    std::vector<TCardRecordRow> Page(const TCardRecordFilter& filter, const TCardRecordSort& sort,
                                     std::int64_t offset, std::int64_t limit);
    // Cards issued per day ("YYYY-MM-DD", count) of the filtered rows, oldest day first:
    // the rows with a card number (a failed write is stored with 0); copies count.
    std::vector<std::pair<std::string, std::int64_t>> IssuedPerDay(const TCardRecordFilter& filter);
    // Every filtered row, in the sort order, as CSV (see CardRecordsCsv).
    std::string ExportCsv(const TCardRecordFilter& filter, const TCardRecordSort& sort);

private:
    // Runs statements on the server under the client's deadline: a server that has
    // stopped answering fails them instead of holding the reading thread.
    void Timed(const std::function<void()>& statements);

    std::unique_ptr<soci::session> FSession;
    bool FServer = false;
    std::string FName;
    std::int32_t FStatementTimeout = 5;
    std::unique_ptr<TStatementWatchdog> FWatchdog;
};

// UTF-8 with a byte order mark, CRLF line ends, a header line; a field holding a
// comma, quote or line break is quoted with its quotes doubled, and a field that a
// spreadsheet would take for a formula (=, +, -, @ first) gets a leading quote.
std::string CardRecordsCsv(const std::vector<TCardRecordRow>& rows);
