// SPDX-License-Identifier: Apache-2.0
// Times the check-in time rule with both store switches on, every statement durable.
// Usage: records_bench [ROUNDS] [FOLDER] [DB_CONNECTION]. FOLDER (default: the current
// folder) must be on the disk to be measured; a scratch folder is made inside it and
// removed afterwards. With DB_CONNECTION the rule runs on that PostgreSQL database (its
// tables made by tools/make-client-db.sh), room lock included, instead of Client.mdb.

#include "base/ProgramOptionsUnit.h"
#include "bench/BenchSupport.h"
#include "bench/records/StoreBenchSupport.h"
#include "log/LogFileUnit.h"
#include "records/CardOperationLockUnit.h"
#include "records/CheckInTimeRuleUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "settings/SysOptionUnit.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sqlite3.h>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <vector>

namespace {

void CreateDb(const std::string& path) {
    std::ifstream in(KORVANE_CLIENT_SQL);
    const std::string schema((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    sqlite3* db = nullptr;
    if (schema.empty() || sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot create " + path);
    }
    sqlite3_close(db);
}

void Measure(const TSysOption& settings, TDoorlockRecordManager* store, const char* name, bool isCopy,
             int rounds) {
    TCheckInRuleInput input;
    input.RoomNo = "000101";
    input.IsCopy = isCopy;
    input.FallbackCheckInTime = Now();
    input.CheckOutTime = IncDay(Now(), 1);
    input.RegisterId = "R-1";
    input.GuestName = "Bench";
    const TCardWrite write = [](TDateTime, std::int64_t& cardNo) {
        cardNo = 1;
        return true;
    };
    std::vector<double> ms;
    TCardOperationMutex cardOperationLock; // as a card operation holds it
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(cardOperationLock);
            ApplyCheckInTimeRule(input, settings.Values(), store, write);
        }
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("%-32s rounds %d  median %.3f ms  p99 %.3f ms  max %.3f ms\n", name, rounds,
                Percentile(ms, 0.5), Percentile(ms, 0.99), Percentile(ms, 1.0));
}

} // namespace

namespace {

const TProgramInfo Program{
    "records_bench", "[ROUNDS] [FOLDER] [DB_CONNECTION]",
    "Times the check-in time rule with both store switches on, in a scratch folder inside\nFOLDER (default: "
    "the current folder), on Client.mdb or the PostgreSQL database.\n",
    "", false};

} // namespace

int main(int argc, char** argv) {
    if (const std::optional<int> exitCode = StandardOptionIn(Program, argc, argv)) {
        return *exitCode;
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    int status = 0;
    try {
        TStoreBenchFolder scratch(argc > 2 ? argv[2] : ".", "records-bench");
        const std::string& folder = scratch.Path();
        const TLogFile& log = scratch.Log();
        const std::string server = argc > 3 ? argv[3] : "";
        if (server.empty()) {
            CreateDb(folder + "Client.mdb");
        }
        std::unique_ptr<TDoorlockRecordManager> store =
            StartDoorlockRecordManager(folder, TStoreConnection{server});
        const TSysOption& settings = scratch.Settings();
        Measure(settings, store.get(), "warm-up (makes the room's row)", false, rounds / 10 + 1);
        Measure(settings, store.get(), "new card (update + record)", false, rounds);
        Measure(settings, store.get(), "copy (select + record)", true, rounds);
        store.reset();
        // The warm-up's row insert (and a server's connection) are the only lines a healthy run writes.
        std::ifstream logIn(log.FileName());
        int errors = 0;
        for (std::string line; std::getline(logIn, line);) {
            if (line.find("新建房间") == std::string::npos &&
                line.find("Room record store connected") == std::string::npos) {
                ++errors;
            }
        }
        if (errors != 0) {
            std::fprintf(stderr, "store errors, see %s\n", log.FileName().c_str());
            scratch.Keep();
            status = 1;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        status = 1;
    }
    return status;
}
