// SPDX-License-Identifier: Apache-2.0
#pragma once
// PostgreSQL for the tests: the server of the run (started by tools/test.sh or by
// CTest's fixture through tools/pg-test-server.sh), a fresh database per test on it,
// and private servers for the tests that stop one. Without a server the tests that
// need one fail; they never skip.

#include <string>
#include <vector>

struct pg_conn; // libpq's PGconn

namespace testsupport {

using TPgRows = std::vector<std::vector<std::string>>;

// The administrator's URI of the run's server: KORVANE_TEST_PG, or else the file that
// CTest's fixture wrote (KORVANE_TEST_PG_FILE, by default in the build folder). Throws
// when there is none.
std::string PgTestServerUri();

// Rows of a query, every column as text ("" for NULL); throws with the server's message.
TPgRows PgQuery(const std::string& uri, const std::string& sql);
void PgExec(const std::string& uri, const std::string& sql);

// One session kept open, for what outlives a statement: a lock held, a transaction open.
class TPgSession {
public:
    explicit TPgSession(const std::string& uri);
    ~TPgSession();
    TPgSession(const TPgSession&) = delete;
    TPgSession& operator=(const TPgSession&) = delete;
    TPgRows Query(const std::string& sql);

private:
    pg_conn* FConnection;
};

// A database of its own on a server, owned by a login role of its own that connects
// over TCP with a password; with the tables of records/ClientPg.sql unless made
// without. Dropped, role and all, at the end.
class TPgTestDatabase {
public:
    explicit TPgTestDatabase(const std::string& adminUri = PgTestServerUri(), bool create = true);
    ~TPgTestDatabase();
    TPgTestDatabase(const TPgTestDatabase&) = delete;
    TPgTestDatabase& operator=(const TPgTestDatabase&) = delete;

    void Create();                                  // the database and its tables
    const std::string& Uri() const { return FUri; } // a desk's DbConnection
    const std::string& Password() const { return FPassword; }
    const std::string& Name() const { return FName; }
    TPgRows Query(const std::string& sql) const; // as the administrator, in this database
    void Exec(const std::string& sql) const;

private:
    std::string FAdminUri;
    std::string FName;
    std::string FPassword;
    std::string FUri;
    bool FCreated = false;
};

// PgBouncer in transaction mode in front of a server (the run's by default), with
// poolSize server sessions per role; stopped at the end.
class TPgPooler {
public:
    explicit TPgPooler(const std::string& adminUri = PgTestServerUri(), int poolSize = 20);
    ~TPgPooler();
    TPgPooler(const TPgPooler&) = delete;
    TPgPooler& operator=(const TPgPooler&) = delete;

    // A database's URI (TPgTestDatabase::Uri) through the pooler.
    std::string Through(const std::string& uri) const;

private:
    std::string FFolder;
    std::string FServerPort;
    std::string FPort;
};

// A server of one's own in a temporary folder, stopped and removed at the end.
class TPgTestServer {
public:
    TPgTestServer();
    // A streaming standby of primary (pg_basebackup), running.
    explicit TPgTestServer(const TPgTestServer& primary);
    ~TPgTestServer();
    TPgTestServer& operator=(const TPgTestServer&) = delete;

    const std::string& AdminUri() const { return FAdminUri; }
    std::string Port() const;
    void Halt();    // stops it (its clients' sessions end), data kept
    void Promote(); // a standby becomes a primary
    void Start();   // again, on the same port
    void Freeze();  // SIGSTOP to every server process: connections stay, answers stop
    void Thaw();

private:
    std::string Script(const std::string& command) const;
    void SignalAll(int signal) const;

    std::string FFolder;
    std::string FAdminUri;
};

} // namespace testsupport
