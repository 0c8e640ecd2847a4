// SPDX-License-Identifier: Apache-2.0
// A hotel group's desks on one PostgreSQL: DESKS processes, each a desk with its own store
// (its pool of sessions, its spool), each issuing keys one after another for SECONDS with a
// stand-in encoder write of LATENCY_MS, on random rooms with hot spots (three issues in ten
// go to five rooms). Each desk writes one line per operation; the parent then checks the
// room lock's promise from those lines (no two card writes for one room overlap), prints
// the store's share of an operation (its time less the encoder's) at p50 and p99, the
// keys per second, and the most server sessions the database had meanwhile.
//
// Usage: group_bench CONNECTION ADMIN_URI DESKS SECONDS LATENCY_MS FOLDER
// CONNECTION is the desks' DbConnection (direct or through a pooler), ADMIN_URI a
// connection to the same server that may read pg_stat_activity.

#include "base/ProgramOptionsUnit.h"
#include "bench/BenchSupport.h"
#include "bench/records/StoreBenchSupport.h"
#include "records/CheckInTimeRuleUnit.h"
#include "records/DoorlockRecordManagerUnit.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <libpq-fe.h>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock; // CLOCK_MONOTONIC: one clock for every process

long long NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(TClock::now().time_since_epoch()).count();
}

// One desk: writes "room start writeStart writeEnd operationNs failed" per operation.
int RunDesk(int desk, const std::string& connection, int seconds, int latencyMs, const std::string& folder) {
    TStoreBenchFolder scratch(folder, "desk" + std::to_string(desk));
    TStoreConnection store{connection, 3, 5, 1};
    std::unique_ptr<TDoorlockRecordManager> manager = StartDoorlockRecordManager(scratch.Path(), store);
    std::ofstream out(folder + "/desk-" + std::to_string(desk) + ".txt");
    std::mt19937 random(static_cast<unsigned>(desk) * 7919U + 17U);
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<int> hot(0, 4);
    std::uniform_int_distribution<int> cold(0, 399);
    const auto end = TClock::now() + std::chrono::seconds(seconds);
    const TSysOptionValues settings = scratch.Settings().Values();
    int card = 0;
    while (TClock::now() < end) {
        TCheckInRuleInput input;
        input.RoomNo =
            percent(random) < 30 ? "90" + std::to_string(hot(random)) : std::to_string(1000 + cold(random));
        input.IsCopy = percent(random) < 25;
        input.CheckOutTime = IncDay(Now(), 1);
        input.RegisterId = "R-" + std::to_string(desk);
        input.GuestName = "Bench";
        long long writeStart = 0;
        long long writeEnd = 0;
        const long long start = NowNs();
        const TCheckInRuleResult result =
            ApplyCheckInTimeRule(input, settings, manager.get(), [&](TDateTime, std::int64_t& cardNo) {
                writeStart = NowNs();
                std::this_thread::sleep_for(std::chrono::milliseconds(latencyMs));
                writeEnd = NowNs();
                cardNo = desk * 1000000LL + ++card;
                return true;
            });
        out << input.RoomNo << ' ' << start << ' ' << writeStart << ' ' << writeEnd << ' ' << NowNs() - start
            << ' ' << (result.Written && result.StoreError.empty() ? 0 : 1) << '\n';
    }
    out << "spooled " << manager->SpooledCount() << '\n';
    return 0;
}

int ServerSessions(PGconn* admin, const std::string& database) {
    const std::string sql = "select count(*) from pg_stat_activity where backend_type = 'client backend' "
                            "and datname = '" +
                            database + "'";
    PGresult* result = PQexec(admin, sql.c_str());
    const int count = PQresultStatus(result) == PGRES_TUPLES_OK ? std::atoi(PQgetvalue(result, 0, 0)) : -1;
    PQclear(result);
    return count;
}

} // namespace

namespace {
const TProgramInfo Program{
    "group_bench", "CONNECTION ADMIN_URI DESKS SECONDS LATENCY_MS FOLDER",
    "A hotel group's desks as processes on one PostgreSQL (through PgBouncer or direct): prints\nthe room "
    "lock's overlaps, the store's share of an operation and the server connections used.\n",
    "", false};
} // namespace

int main(int argc, char** argv) {
    if (const std::optional<int> exitCode = StandardOptionIn(Program, argc, argv)) {
        return *exitCode;
    }
    if (argc != 7) {
        std::fprintf(stderr, "usage: group_bench CONNECTION ADMIN_URI DESKS SECONDS LATENCY_MS FOLDER\n");
        return 2;
    }
    const std::string connection = argv[1];
    const int desks = std::max(1, std::atoi(argv[3]));
    const int seconds = std::max(1, std::atoi(argv[4]));
    const int latencyMs = std::max(0, std::atoi(argv[5]));
    const std::string folder = argv[6];
    PGconn* admin = PQconnectdb(argv[2]);
    PGresult* name = PQexec(admin, "select current_database()");
    if (PQstatus(admin) != CONNECTION_OK || PQresultStatus(name) != PGRES_TUPLES_OK) {
        std::fprintf(stderr, "group_bench: %s", PQerrorMessage(admin));
        return 1;
    }
    const std::string database = PQgetvalue(name, 0, 0);
    PQclear(name);

    std::vector<pid_t> children;
    for (int desk = 0; desk < desks; ++desk) {
        const pid_t child = ::fork();
        if (child == 0) {
            // The parent's connection stays the parent's: no PQfinish here. The desks'
            // notices are not the figures.
            if (const int devNull = ::open("/dev/null", O_WRONLY); devNull >= 0) {
                ::dup2(devNull, STDOUT_FILENO);
            }
            ::_exit(RunDesk(desk, connection, seconds, latencyMs, folder));
        }
        children.push_back(child);
    }
    int mostSessions = 0;
    long long sessionSamples = 0;
    long long sessionSum = 0;
    const auto end = TClock::now() + std::chrono::seconds(seconds);
    while (TClock::now() < end) {
        const int sessions = ServerSessions(admin, database);
        mostSessions = std::max(mostSessions, sessions);
        sessionSum += sessions;
        ++sessionSamples;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    int failedDesks = 0;
    for (const pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        failedDesks += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
    }
    PQfinish(admin);

    std::map<std::string, std::vector<std::pair<long long, long long>>> writes;
    // The store's time before the card write (the room lock's wait, the lookup) and after
    // it (the writes and the commit), for the hot rooms and the rest apart.
    std::vector<double> beforeMs[2];
    std::vector<double> afterMs[2];
    long long operations = 0;
    long long failed = 0;
    long long spooled = 0;
    for (int desk = 0; desk < desks; ++desk) {
        std::ifstream in(folder + "/desk-" + std::to_string(desk) + ".txt");
        std::string room;
        while (in >> room) {
            if (room == "spooled") {
                long long count = 0;
                in >> count;
                spooled += count;
                continue;
            }
            long long writeStart = 0;
            long long writeEnd = 0;
            long long startNs = 0;
            long long operationNs = 0;
            int storeFailed = 0;
            in >> startNs >> writeStart >> writeEnd >> operationNs >> storeFailed;
            writes[room].emplace_back(writeStart, writeEnd);
            const int hotRoom = room.rfind("90", 0) == 0 ? 1 : 0;
            beforeMs[hotRoom].push_back(static_cast<double>(writeStart - startNs) / 1e6);
            afterMs[hotRoom].push_back(static_cast<double>(startNs + operationNs - writeEnd) / 1e6);
            ++operations;
            failed += storeFailed;
        }
    }
    long long overlaps = 0;
    for (auto& [room, intervals] : writes) {
        std::sort(intervals.begin(), intervals.end());
        for (std::size_t i = 1; i < intervals.size(); ++i) {
            overlaps += intervals[i].first < intervals[i - 1].second ? 1 : 0;
        }
    }
    std::printf(
        "  desks %d, %d s, encoder %d ms: %lld keys (%.1f/s), room lock overlaps %lld, store errors %lld, "
        "left in spools %lld, desks failed %d\n",
        desks, seconds, latencyMs, operations, static_cast<double>(operations) / seconds, overlaps, failed,
        spooled, failedDesks);
    for (const int hotRoom : {1, 0}) {
        std::printf("  %s rooms, %zu keys: store before the write p50 %.2f ms p99 %.2f ms (room lock wait "
                    "included), after it p50 %.2f ms p99 %.2f ms\n",
                    hotRoom != 0 ? "5 hot" : "400 other", beforeMs[hotRoom].size(),
                    Percentile(beforeMs[hotRoom], 0.5), Percentile(beforeMs[hotRoom], 0.99),
                    Percentile(afterMs[hotRoom], 0.5), Percentile(afterMs[hotRoom], 0.99));
    }
    std::printf("  server sessions: most %d, mean %.1f\n", mostSessions,
                sessionSamples > 0 ? static_cast<double>(sessionSum) / static_cast<double>(sessionSamples)
                                   : 0.0);
    return overlaps == 0 && failed == 0 && spooled == 0 && failedDesks == 0 ? 0 : 1;
}
