// SPDX-License-Identifier: Apache-2.0
// A hotel group loses its primary: DESKS desks (threads, each with its own store, pool and
// spool) issue keys one after another with a stand-in encoder write of LATENCY_MS, on a
// DbConnection that names the primary and its standby (target_session_attrs=read-write).
// After a warm-up the primary is stopped (STOP_COMMAND) and, once the standby has replayed
// all it received, promoted (PROMOTE_COMMAND). Printed, each from the moment the stop was
// issued: the promotion done, the first record stored on the promoted server (polled), and
// every desk's spool replayed. Then every answered key's record is checked stored once.
//
// Usage: failover_bench CONNECTION STANDBY_ADMIN_URI STOP_COMMAND PROMOTE_COMMAND DESKS LATENCY_MS FOLDER

#include "base/ProgramOptionsUnit.h"
#include "bench/records/StoreBenchSupport.h"
#include "records/CheckInTimeRuleUnit.h"
#include "records/DoorlockRecordManagerUnit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <libpq-fe.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

struct TDesk {
    std::unique_ptr<TDoorlockRecordManager> Store;
    std::mutex Lock;
    std::vector<long long> Answered; // cards whose key was answered
    std::thread Thread;
};

void RunDesk(int desk, TDesk& self, const TSysOptionValues& settings, int latencyMs,
             const std::atomic<bool>& stop) {
    std::mt19937 random(static_cast<unsigned>(desk) * 7919U + 17U);
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<int> hot(0, 4);
    std::uniform_int_distribution<int> cold(0, 399);
    long long card = 0;
    while (!stop) {
        TCheckInRuleInput input;
        input.RoomNo =
            percent(random) < 30 ? "90" + std::to_string(hot(random)) : std::to_string(1000 + cold(random));
        input.IsCopy = percent(random) < 25;
        input.CheckOutTime = IncDay(Now(), 1);
        input.RegisterId = "R-" + std::to_string(desk);
        input.GuestName = "Bench";
        const long long cardNo = desk * 1000000LL + ++card;
        const TCheckInRuleResult result =
            ApplyCheckInTimeRule(input, settings, self.Store.get(), [&](TDateTime, std::int64_t& written) {
                std::this_thread::sleep_for(std::chrono::milliseconds(latencyMs));
                written = cardNo;
                return true;
            });
        if (result.Written) {
            const std::lock_guard lock(self.Lock);
            self.Answered.push_back(cardNo);
        }
    }
}

// The first column of the first row as a number; -1 when the query failed.
long long Number(PGconn* server, const char* sql) {
    PGresult* result = PQexec(server, sql);
    const long long value = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0
                                ? std::atoll(PQgetvalue(result, 0, 0))
                                : -1;
    PQclear(result);
    return value;
}

// Waits up to limit for done; the milliseconds since from when it came, -1 when it never did.
double MsUntil(const std::function<bool()>& done, TClock::time_point from, std::chrono::seconds limit) {
    const auto end = TClock::now() + limit;
    while (!done()) {
        if (TClock::now() > end) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::chrono::duration<double, std::milli>(TClock::now() - from).count();
}

int Run(char** argv) {
    const std::string connection = argv[1];
    const int deskCount = std::max(1, std::atoi(argv[5]));
    const int latencyMs = std::max(0, std::atoi(argv[6]));
    TStoreBenchFolder scratch(argv[7], "failover");
    const TSysOptionValues settings = scratch.Settings().Values();
    PGconn* standby = PQconnectdb(argv[2]);
    if (PQstatus(standby) != CONNECTION_OK) {
        std::fprintf(stderr, "failover_bench: %s", PQerrorMessage(standby));
        return 1;
    }

    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<TDesk>> desks;
    for (int desk = 0; desk < deskCount; ++desk) {
        const std::string folder = scratch.Path() + "desk" + std::to_string(desk) + "/";
        std::filesystem::create_directory(folder);
        auto& self = *desks.emplace_back(std::make_unique<TDesk>());
        self.Store = StartDoorlockRecordManager(folder, TStoreConnection{connection, 3, 5, 1});
        self.Thread = std::thread([&settings, &stop, latencyMs, desk, running = &self] {
            RunDesk(desk, *running, settings, latencyMs, stop);
        });
    }
    const auto spoolsEmpty = [&] {
        return std::all_of(desks.begin(), desks.end(),
                           [](const auto& desk) { return desk->Store->SpooledCount() == 0; });
    };
    std::this_thread::sleep_for(std::chrono::seconds(3));

    const auto stopIssued = TClock::now();
    const bool stopped = std::system(argv[3]) == 0;
    const double stoppedMs = std::chrono::duration<double, std::milli>(TClock::now() - stopIssued).count();
    // What the standby received is all replayed before it counts the records it has.
    MsUntil(
        [&] {
            return Number(standby, "select (pg_last_wal_receive_lsn() = pg_last_wal_replay_lsn())::int") != 0;
        },
        stopIssued, std::chrono::seconds(10));
    const long long before = Number(standby, "select count(*) from T_IssueCardRecord");
    bool spooledMeanwhile = false;
    const bool promoted = std::system(argv[4]) == 0;
    const double promotedMs = std::chrono::duration<double, std::milli>(TClock::now() - stopIssued).count();
    const double firstMs = MsUntil(
        [&] {
            spooledMeanwhile = spooledMeanwhile || !spoolsEmpty();
            return Number(standby, "select count(*) from T_IssueCardRecord") > before;
        },
        stopIssued, std::chrono::seconds(60));
    const double replayedMs = MsUntil(spoolsEmpty, stopIssued, std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    for (const auto& desk : desks) {
        desk->Thread.join();
    }
    MsUntil(spoolsEmpty, stopIssued, std::chrono::seconds(30));

    std::map<long long, long long> stored; // card number: its records
    PGresult* rows = PQexec(standby, "select CardNo, count(*) from T_IssueCardRecord group by CardNo");
    for (int row = 0; PQresultStatus(rows) == PGRES_TUPLES_OK && row < PQntuples(rows); ++row) {
        stored[std::atoll(PQgetvalue(rows, row, 0))] = std::atoll(PQgetvalue(rows, row, 1));
    }
    PQclear(rows);
    PQfinish(standby);
    long long answered = 0;
    long long missing = 0;
    long long twice = 0;
    for (const auto& desk : desks) {
        for (const long long card : desk->Answered) {
            ++answered;
            const auto found = stored.find(card);
            missing += found == stored.end() ? 1 : 0;
            twice += found != stored.end() && found->second > 1 ? 1 : 0;
        }
    }
    std::printf(
        "  desks %d, encoder %d ms, from the primary's stop issued: stopped %.0f ms, standby promoted "
        "%.0f ms, first record stored on it %.0f ms, spools replayed %.0f ms (spooled meanwhile: %s)\n",
        deskCount, latencyMs, stoppedMs, promotedMs, firstMs, replayedMs, spooledMeanwhile ? "yes" : "no");
    std::printf("  keys answered %lld: records missing %lld, stored twice %lld\n", answered, missing, twice);
    return stopped && promoted && firstMs >= 0 && replayedMs >= 0 && missing == 0 && twice == 0 ? 0 : 1;
}

} // namespace

namespace {
const TProgramInfo Program{
    "failover_bench", "CONNECTION STANDBY_ADMIN_URI STOP_COMMAND PROMOTE_COMMAND DESKS LATENCY_MS FOLDER",
    "Desks writing through a primary that stops and a standby that is promoted: prints the time to\nthe "
    "promotion, to the first record on the new primary and to every spool replayed.\n",
    "", false};
} // namespace

int main(int argc, char** argv) {
    if (const std::optional<int> exitCode = StandardOptionIn(Program, argc, argv)) {
        return *exitCode;
    }
    if (argc != 8) {
        std::fprintf(stderr,
                     "usage: failover_bench CONNECTION STANDBY_ADMIN_URI STOP_COMMAND PROMOTE_COMMAND "
                     "DESKS LATENCY_MS FOLDER\n");
        return 2;
    }
    try {
        return Run(argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "failover_bench: %s\n", error.what());
        return 1;
    }
}
