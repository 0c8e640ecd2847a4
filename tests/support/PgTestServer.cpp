// SPDX-License-Identifier: Apache-2.0
#include "tests/support/PgTestServer.h"

#include "tests/support/TestSupport.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <libpq-fe.h>
#include <memory>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace testsupport {

namespace {

using TConnection = std::unique_ptr<PGconn, decltype(&PQfinish)>;

// Connects to uri, to another database of the same server when dbName is given.
TConnection Connect(const std::string& uri, const std::string& dbName = {}) {
    // With expand_dbname set to 1, libpq reads the first "dbname" value as a whole connection
    // string, and a later "dbname" overrides the database named in it. When dbName is empty, the
    // second slot is nullptr, which ends both arrays after the URI.
    const char* keywords[] = {"dbname", dbName.empty() ? nullptr : "dbname", nullptr};
    const char* values[] = {uri.c_str(), dbName.empty() ? nullptr : dbName.c_str(), nullptr};
    TConnection connection(PQconnectdbParams(keywords, values, 1), &PQfinish);
    // PQconnectdbParams returns null only when it cannot allocate; a failed connection still has a
    // handle that carries the message. The unique_ptr finishes it on the throw.
    if (connection == nullptr || PQstatus(connection.get()) != CONNECTION_OK) {
        throw std::runtime_error("test PostgreSQL: " + std::string(connection
                                                                       ? PQerrorMessage(connection.get())
                                                                       : "out of memory"));
    }
    return connection;
}

TPgRows Run(PGconn* connection, const std::string& sql) {
    // The result is cleared on every path, including the throw below.
    const std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection, sql.c_str()), &PQclear);
    const ExecStatusType status = PQresultStatus(result.get());
    // Only rows or a completed command count as success. When sql holds several statements, PQexec
    // reports the last one's result, so a whole schema file goes through one call.
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        throw std::runtime_error("test PostgreSQL: " + std::string(PQerrorMessage(connection)) +
                                 " in: " + sql);
    }
    TPgRows rows;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
        std::vector<std::string> values;
        values.reserve(static_cast<std::size_t>(PQnfields(result.get())));
        for (int column = 0; column < PQnfields(result.get()); ++column) {
            // PQgetvalue gives an empty string for a NULL, so NULL and '' read alike here.
            values.emplace_back(PQgetvalue(result.get(), row, column));
        }
        rows.push_back(std::move(values));
    }
    return rows;
}

std::string RandomHex(int digits) {
    // The engine is seeded once per process and shared by every call. Each digit is engine() % 16,
    // so RandomHex(8) gives eight characters from 0-9a-f.
    static std::mt19937_64 engine{std::random_device{}()};
    std::string text;
    for (int i = 0; i < digits; ++i) {
        text += "0123456789abcdef"[engine() % 16];
    }
    return text;
}

std::string FirstLine(const std::string& text) {
    // Without a newline, find gives npos and substr keeps the whole text: "uri\n" and "uri" both
    // give "uri".
    return text.substr(0, text.find('\n'));
}

// tools/pg-test-server.sh with its arguments (quoted by the caller); its output.
std::string PgScript(const std::string& arguments, int poolSize = 20) {
    // The pool size reaches the script as an environment variable. The 2>&1 puts the script's
    // errors into output, so the failure message below carries them.
    const std::string line = "PGBOUNCER_POOL_SIZE=" + std::to_string(poolSize) + " bash '" + SourceDir() +
                             "/tools/pg-test-server.sh' " + arguments + " 2>&1";
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("popen failed");
    }
    std::string output;
    char buffer[512];
    // The loop reads until fread returns 0, at end of output or on a read error.
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
        output.append(buffer, n);
    }
    // pclose is nonzero when the script exits nonzero or is killed, and then the whole output goes
    // into the exception.
    if (::pclose(pipe) != 0) {
        throw std::runtime_error("pg-test-server.sh " + arguments + " failed: " + output);
    }
    return output;
}

// A value of the administrator's URI (postgresql:///postgres?host=DIR&port=N&user=postgres).
std::string UriParameter(const std::string& uri, const std::string& name) {
    // For "host=/tmp/d&port=5433&user=postgres" and "port", start points at "port=", value just
    // past '=', and the value runs to the next '&': "5433". For the last parameter, find('&') is
    // npos, so substr runs to the end.
    const std::size_t start = uri.find(name + "=");
    if (start == std::string::npos) {
        throw std::runtime_error("no " + name + " in " + uri);
    }
    const std::size_t value = start + name.size() + 1;
    return uri.substr(value, uri.find('&', value) - value);
}

std::string TemporaryFolder(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp replaces the XXXXXX in place in the string's own buffer and creates the folder.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

} // namespace

std::string PgTestServerUri() {
    // An empty KORVANE_TEST_PG counts as unset.
    if (const char* uri = std::getenv("KORVANE_TEST_PG"); uri != nullptr && *uri != '\0') {
        return uri;
    }
    const char* file = std::getenv("KORVANE_TEST_PG_FILE");
    // ReadFileText gives "" for a missing file, so a missing file and an empty one both end in the
    // throw below.
    std::string uri = FirstLine(ReadFileText(file != nullptr ? file : KORVANE_DEFAULT_TEST_PG_FILE));
    if (uri.empty()) {
        throw std::runtime_error("no test PostgreSQL server: run the tests through ctest or tools/test.sh, "
                                 "or set KORVANE_TEST_PG (tools/pg-test-server.sh start DIR prints one)");
    }
    return uri;
}

TPgRows PgQuery(const std::string& uri, const std::string& sql) {
    // Each call opens and closes its own connection, so session state such as SET or temporary
    // tables does not carry over to the next call.
    return Run(Connect(uri).get(), sql);
}

void PgExec(const std::string& uri, const std::string& sql) {
    Run(Connect(uri).get(), sql);
}

// release hands the connection to the raw pointer, which only the destructor finishes.
TPgSession::TPgSession(const std::string& uri) : FConnection(Connect(uri).release()) {}

TPgSession::~TPgSession() {
    PQfinish(FConnection);
}

TPgRows TPgSession::Query(const std::string& sql) {
    return Run(FConnection, sql);
}

// The name joins the process id and 8 random hex digits, for example korvane_t4242_1a2b3c4d. It is
// lowercase letters, digits and underscores only, so it is used unquoted as both the role and the
// database name.
TPgTestDatabase::TPgTestDatabase(const std::string& adminUri, bool create)
    : FAdminUri(adminUri), FName("korvane_t" + std::to_string(::getpid()) + "_" + RandomHex(8)),
      FPassword("pw" + RandomHex(16)) {
    const TConnection admin = Connect(FAdminUri);
    // "show port" yields one row with one column; at() throws if it doesn't. The port is needed
    // because the admin URI may reach the server through a socket folder, while FUri goes over
    // TCP.
    const std::string port = Run(admin.get(), "show port").at(0).at(0);
    Run(admin.get(), "create role " + FName + " login password '" + FPassword + "'");
    FUri = "postgresql://" + FName + ":" + FPassword + "@127.0.0.1:" + port + "/" + FName;
    // With create false, the role exists but the database does not until Create is called.
    if (create) {
        Create();
    }
}

TPgTestDatabase::~TPgTestDatabase() {
    try {
        const TConnection admin = Connect(FAdminUri);
        // The database goes first, because the role owns it and could not be dropped while it
        // exists. "with (force)" ends sessions still connected to it.
        if (FCreated) {
            Run(admin.get(), "drop database " + FName + " with (force)");
        }
        Run(admin.get(), "drop role " + FName);
    } catch (const std::exception&) {
        // A private server that a test left stopped takes its databases with it.
    }
}

void TPgTestDatabase::Create() {
    Run(Connect(FAdminUri).get(), "create database " + FName + " owner " + FName + " encoding 'UTF8'");
    // FCreated is set before the schema loads, so the destructor drops the database even if
    // loading the schema throws.
    FCreated = true;
    const std::string schema = ReadFileText(SourceDir() + "/records/ClientPg.sql");
    if (schema.empty()) {
        throw std::runtime_error("schema records/ClientPg.sql not found");
    }
    // The schema runs as the database's own role through FUri, so that role owns the tables.
    PgExec(FUri, schema);
}

TPgRows TPgTestDatabase::Query(const std::string& sql) const {
    // This connects with the administrator's credentials and overrides only the database name.
    return Run(Connect(FAdminUri, FName).get(), sql);
}

void TPgTestDatabase::Exec(const std::string& sql) const {
    Run(Connect(FAdminUri, FName).get(), sql);
}

TPgPooler::TPgPooler(const std::string& adminUri, int poolSize)
    : FFolder(TemporaryFolder("korvane-pooler")), FServerPort(UriParameter(adminUri, "port")) {
    FPort =
        FirstLine(PgScript("pooler '" + FFolder + "' '" + UriParameter(adminUri, "host") + "'", poolSize));
}

TPgPooler::~TPgPooler() {
    try {
        // If unpooling fails, the folder is still removed.
        PgScript("unpool '" + FFolder + "'");
    } catch (const std::exception&) {
        std::error_code error;
        std::filesystem::remove_all(FFolder, error);
    }
}

std::string TPgPooler::Through(const std::string& uri) const {
    const std::string server = "@127.0.0.1:" + FServerPort + "/";
    const std::size_t at = uri.find(server);
    if (at == std::string::npos) {
        throw std::runtime_error("not a database of the pooler's server: " + uri);
    }
    return uri.substr(0, at) + "@127.0.0.1:" + FPort + "/" + uri.substr(at + server.size());
}

TPgTestServer::TPgTestServer() : FFolder(TemporaryFolder("korvane-pg")) {
    // The script starts a server in FFolder and prints its admin URI on the first line.
    FAdminUri = FirstLine(Script("start"));
}

// Because this constructor is explicit, it runs only on direct initialization such as
// TPgTestServer standby(primary). It starts a standby from the primary's folder instead of copying
// the object.
TPgTestServer::TPgTestServer(const TPgTestServer& primary) : FFolder(TemporaryFolder("korvane-pg")) {
    FAdminUri = FirstLine(PgScript("standby '" + FFolder + "' '" + primary.FFolder + "'"));
}

std::string TPgTestServer::Port() const {
    // The port is parsed from the admin URI on each call.
    return UriParameter(FAdminUri, "port");
}

void TPgTestServer::Promote() {
    Script("promote");
}

TPgTestServer::~TPgTestServer() {
    try {
        // Thaw comes first, because a server stopped by SIGSTOP could not act on the stop request.
        // SIGCONT does nothing to a process that is running.
        Thaw();
        Script("stop");
    } catch (const std::exception&) {
        std::error_code error;
        std::filesystem::remove_all(FFolder, error);
    }
}

std::string TPgTestServer::Script(const std::string& command) const {
    // For example, "stop" becomes stop '/tmp/korvane-pg-abc123'.
    return PgScript(command + " '" + FFolder + "'");
}

void TPgTestServer::Halt() {
    Script("halt");
}

void TPgTestServer::Start() {
    Script("start");
}

void TPgTestServer::SignalAll(int signal) const {
    // The first line of postmaster.pid is the postmaster's pid. If the server is halted and the
    // file is gone, atoi gives 0 and nothing is signalled.
    const pid_t postmaster = std::atoi(FirstLine(ReadFileText(FFolder + "/data/postmaster.pid")).c_str());
    if (postmaster <= 0) {
        return;
    }
    // Children first, so that none is started or reaped by a postmaster in between.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string stat = ReadFileText(entry.path().string() + "/stat");
        // The process name in stat sits in parentheses and may itself hold spaces or ')', so
        // parsing starts after the last ')'. " %*c %d" skips the state letter and reads the parent
        // pid, so only direct children of the postmaster are signalled.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        int parent = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &parent) == 1 && parent == postmaster) {
            ::kill(std::atoi(name.c_str()), signal);
        }
    }
    ::kill(postmaster, signal);
}

void TPgTestServer::Freeze() {
    SignalAll(SIGSTOP);
}

void TPgTestServer::Thaw() {
    SignalAll(SIGCONT);
}

} // namespace testsupport
