// SPDX-License-Identifier: Apache-2.0
#include "records/SqliteStoreSessionUnit.h"

#include "records/SociUnit.h"
#include "records/SqliteFileUnit.h"

#include <soci/sqlite3/soci-sqlite3.h>
#include <sys/stat.h>

namespace {

// How long a write waits for another program's lock before it goes to the spool.
constexpr int BusyLimitMs = 2000;
// The session checkpoints at the end of a step once its write-ahead file is this large
// (SQLite's own automatic checkpoint is off: between steps the file changes only
// through this session, or through another program).
constexpr off_t CheckpointWalBytes = off_t{4} * 1024 * 1024;

// True when a fresh connection may see the store as it is now (made writable, put
// back, repaired); a lock or a full disk passes without one, and closing the last
// connection would only move SQLite's write-ahead file around.
bool ReopenHelps(const std::exception& error) {
    if (dynamic_cast<const EStoreUnavailable*>(&error) != nullptr) {
        return true;
    }
    const auto* dbError = dynamic_cast<const soci::sqlite3_soci_error*>(&error);
    if (dbError == nullptr) {
        return false;
    }
    switch (dbError->result() & 0xFF) {
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_IOERR:
    case SQLITE_PERM:
    case SQLITE_ERROR: // a table missing from a file that was replaced
        return true;
    default:
        return false;
    }
}

sqlite_api::sqlite3* SqliteConnection(soci::session& session) {
    auto* backend = static_cast<soci::sqlite3_session_backend*>(session.get_backend());
    return backend != nullptr ? backend->conn_ : nullptr;
}

} // namespace

TSqliteStoreSession::~TSqliteStoreSession() {
    Close();
}

void TSqliteStoreSession::Close() {
    FSession.close(); // before the file's descriptor, whose closing drops SQLite's locks
    FFile.Release();
}

void TSqliteStoreSession::OpenFile() {
    if (FTarget.DbFileName.empty()) {
        throw EStoreUnavailable("No database file name is set for the room record store");
    }
    const std::string& name = FTarget.DbFileName;
    MatchCompanionModes(name);
    // The file itself, held open beside SQLite's own descriptor: what its path names
    // later is compared with it.
    const bool held = FFile.Hold(name);
    try {
        // Every statement durable (synchronous FULL).
        FSession.open(soci::sqlite3, SqliteDbParameter(name, "rw") + " timeout=" +
                                         std::to_string(BusyLimitMs / 1000) + " synchronous=full");
    } catch (const soci::soci_error& error) {
        Close();
        throw EStoreUnavailable(StoreErrorMessage(error) + " (" + name + ")");
    }
    if (!held || FileFault(false) != TStoreFileFault::None) {
        Close();
        throw EStoreUnavailable("The database file changed while it was opened (" + name + ")");
    }
    FWalSet = false;
    if (FCheckIntegrity) {
        std::string verdict;
        try {
            FSession << "pragma integrity_check(1)", soci::into(verdict);
        } catch (const soci::soci_error& error) {
            verdict = StoreErrorMessage(error);
        }
        if (verdict != "ok") {
            Close();
            throw EStoreUnavailable("The database file is damaged: " + verdict + " (" + name + ")");
        }
        FCheckIntegrity = false;
    }
}

TStoreFileFault TSqliteStoreSession::FileFault(bool forWrite) const {
    const TStoreFileFault fault = FFile.Fault(forWrite);
    if (fault == TStoreFileFault::None && forWrite) {
        sqlite_api::sqlite3* connection = SqliteConnection(FSession);
        if (connection != nullptr && sqlite3_db_readonly(connection, "main") == 1) {
            return TStoreFileFault::ReadOnly;
        }
    }
    return fault;
}

std::int64_t TSqliteStoreSession::DataVersion() {
    long long version = 0;
    FSession << "pragma data_version", soci::into(version);
    return version;
}

void TSqliteStoreSession::NoteFile() {
    try {
        FDataVersion = DataVersion();
    } catch (const soci::soci_error&) {
        // The next step meets the error itself; the content is this session's all the same.
    }
    FFile.NoteContent();
}

void TSqliteStoreSession::Rest() {
    if (!FSession.is_connected()) {
        return;
    }
    struct stat wal {};
    if (::stat((FTarget.DbFileName + "-wal").c_str(), &wal) == 0 && wal.st_size >= CheckpointWalBytes) {
        try {
            FSession << "pragma wal_checkpoint(PASSIVE)";
        } catch (const soci::soci_error&) {
            // Tried again after the next step.
        }
    }
    NoteFile();
}

void TSqliteStoreSession::DropFile() {
    if (sqlite_api::sqlite3* connection = SqliteConnection(FSession)) {
        sqlite3_db_config(connection, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    FSession.close();
    FFile.Leave();
}

void TSqliteStoreSession::LeaveFile() {
    try {
        // Through the descriptor SQLite still holds: the old file gets what is its own.
        FSession << "pragma wal_checkpoint(TRUNCATE)";
    } catch (const soci::soci_error&) {
        // Nothing more can be saved into it; the companions still must not outlive it.
    }
    FSession.close();
    FFile.Leave();
}

void TSqliteStoreSession::EnsureOpen(bool forWrite) {
    if (FSession.is_connected()) {
        TStoreFileFault fault = FileFault(forWrite);
        // Another SQLite connection's checkpoint also writes the file: its data version tells.
        if (fault == TStoreFileFault::ContentChanged && DataVersion() != FDataVersion) {
            NoteFile();
            fault = FileFault(forWrite);
        }
        if (fault == TStoreFileFault::ReadOnly) {
            Close(); // a fresh connection sees the file as it is now
        } else if (fault != TStoreFileFault::None) {
            if (fault == TStoreFileFault::ContentChanged) {
                DropFile();
            } else {
                LeaveFile();
            }
            FCheckIntegrity = true;
            throw EStoreUnavailable(StoreFileFaultText(fault) + " (" + FTarget.DbFileName + ")");
        }
    }
    if (!FSession.is_connected()) {
        OpenFile();
    }
    if (!FWalSet) {
        // WAL keeps durable statements cheap and lets reads go on while another
        // program holds the write lock. A file that cannot switch now (read-only,
        // locked) is still read; the switch is tried again at the next operation.
        try {
            FSession << "pragma wal_autocheckpoint=0";
            FSession << "pragma journal_mode=wal";
            int tables = 0;
            FSession << "select count(*) from sqlite_master", soci::into(tables); // makes the companions
            FWalSet = true;
        } catch (const soci::soci_error&) {
        }
        MatchCompanionModes(FTarget.DbFileName);
        FFile.NoteCompanions();
        NoteFile();
    }
    if (forWrite) {
        const TStoreFileFault fault = FileFault(true);
        if (fault != TStoreFileFault::None) {
            Close();
            throw EStoreUnavailable(StoreFileFaultText(fault) + " (" + FTarget.DbFileName + ")");
        }
    }
}

void TSqliteStoreSession::ChangeAPage() {
    // A page changed, as a write would: a file whose journal cannot be made fails here.
    int version = 0;
    FSession << "pragma user_version", soci::into(version);
    FSession << "pragma user_version = " + std::to_string(version);
}

bool TSqliteStoreSession::BackendCannotTake(const std::exception& error) const {
    const auto* dbError = dynamic_cast<const soci::sqlite3_soci_error*>(&error);
    if (dbError == nullptr) {
        return false;
    }
    switch (dbError->result() & 0xFF) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
        return false;
    default:
        return true;
    }
}

void TSqliteStoreSession::AfterError(const std::exception& error) {
    if (CannotTake(error) && ReopenHelps(error) && FSession.is_connected()) {
        Close();
    }
}

void TSqliteStoreSession::SetBusyWait(bool wait) {
    if (!FSession.is_connected()) {
        return;
    }
    try {
        FSession << "pragma busy_timeout=" + std::to_string(wait ? BusyLimitMs : 0);
    } catch (const soci::soci_error&) {
        // Only the waiting differs; the statements report their own errors.
    }
}

TRoomLockResult TSqliteStoreSession::LockRoom(std::int64_t /*key*/, std::int32_t /*waitSeconds*/,
                                              std::string& /*error*/) {
    return TRoomLockResult::NotNeeded;
}
