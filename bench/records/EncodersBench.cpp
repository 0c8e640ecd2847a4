// SPDX-License-Identifier: Apache-2.0
// Two encoders of one Korvane on the shared PostgreSQL store, against one: the card
// operation every key request runs (TCardOperations::Issue: encoder lock, room hold, room
// lock across desks, lookup, card write, room time, issue record), each encoder on a
// thread of its own with a device whose write takes LATENCY_MS, new cards and copies
// for rooms of its own. Prints the issue rate and the store's share of an operation
// (the operation's time less its device's), median and 99th percentile.
//
// Usage: encoders_bench DB_CONNECTION [SECONDS] [LATENCY_MS] [FOLDER]
// The database's tables are made by tools/make-client-db.sh; FOLDER (default: the
// current folder) takes a scratch folder for the daily log, removed afterwards.

#include "base/ProgramOptionsUnit.h"
#include "bench/BenchSupport.h"
#include "bench/records/StoreBenchSupport.h"
#include "devices/BaseDoorlockUnit.h"
#include "log/LogFileUnit.h"
#include "records/CardOperationUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "settings/SysOptionUnit.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

// An encoder whose write takes the latency; it keeps the time spent in it.
class TTimedEncoder : public TBaseDoorlock {
public:
    explicit TTimedEncoder(std::chrono::milliseconds latency) : FLatency(latency) {}
    bool WriteCard(const std::string&, const std::string&, const std::string&, const std::string&,
                   const std::string&, TDateTime, TDateTime, TDateTime, TDateTime, bool,
                   std::int64_t& CardNo) override {
        const auto start = TClock::now();
        std::this_thread::sleep_for(FLatency);
        CardNo = 1;
        LastWriteMs = std::chrono::duration<double, std::milli>(TClock::now() - start).count();
        return true;
    }
    double LastWriteMs = 0;

private:
    std::chrono::milliseconds FLatency;
};

struct TEncoderRun {
    long Issued = 0;
    long Failed = 0;
    std::vector<double> StoreMs;
};

// Each encoder its own rooms (building = the encoder's number), one new card in three.
void RunEncoder(const TCardOperations& operations, int number, TTimedEncoder& device,
                TCardOperationMutex& lock, TClock::time_point end, TEncoderRun& run) {
    for (long i = 0; TClock::now() < end; ++i) {
        TIssueCardRequest request;
        char registerId[48];
        char building[16];
        std::snprintf(registerId, sizeof registerId, "B%d-%ld", number, i);
        std::snprintf(building, sizeof building, "%02d", number);
        request.RegisterId = registerId;
        request.BuildingCode = building;
        request.FloorCode = "01";
        request.RoomCode = std::to_string(10 + i % 20);
        request.GuestName = "Bench";
        request.CheckInTime = Now();
        request.CheckOutTime = IncDay(Now(), 1);
        request.IsCopy = i % 3 != 0;
        const auto start = TClock::now();
        const TCardOperationResult result = operations.Issue(request, TCardEncoder{&device, &lock});
        const double totalMs = std::chrono::duration<double, std::milli>(TClock::now() - start).count();
        if (!result.Succeeded || result.Reason) {
            ++run.Failed;
            continue;
        }
        ++run.Issued;
        run.StoreMs.push_back(totalMs - device.LastWriteMs);
    }
}

void Measure(const TCardOperations& operations, int encoders, double seconds,
             std::chrono::milliseconds latency) {
    std::vector<std::unique_ptr<TTimedEncoder>> devices;
    std::vector<std::unique_ptr<TCardOperationMutex>> locks;
    std::vector<TEncoderRun> runs(static_cast<std::size_t>(encoders));
    std::vector<std::thread> threads;
    const auto end =
        TClock::now() + std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(seconds));
    for (int e = 0; e < encoders; ++e) {
        devices.push_back(std::make_unique<TTimedEncoder>(latency));
        locks.push_back(std::make_unique<TCardOperationMutex>());
    }
    for (int e = 0; e < encoders; ++e) {
        const auto index = static_cast<std::size_t>(e);
        threads.emplace_back(RunEncoder, std::cref(operations), e + 1, std::ref(*devices[index]),
                             std::ref(*locks[index]), end, std::ref(runs[index]));
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    long issued = 0;
    long failed = 0;
    std::vector<double> storeMs;
    for (const TEncoderRun& run : runs) {
        issued += run.Issued;
        failed += run.Failed;
        storeMs.insert(storeMs.end(), run.StoreMs.begin(), run.StoreMs.end());
    }
    std::printf(
        "%d encoder%s  latency %lld ms  issued %ld  failed %ld  rate %.2f/s  store share median %.2f ms  "
        "p99 %.2f ms  max %.2f ms\n",
        encoders, encoders == 1 ? " " : "s", static_cast<long long>(latency.count()), issued, failed,
        static_cast<double>(issued) / seconds, Percentile(storeMs, 0.5), Percentile(storeMs, 0.99),
        Percentile(storeMs, 1.0));
}

} // namespace

namespace {

const TProgramInfo Program{"encoders_bench", "DB_CONNECTION [SECONDS] [LATENCY_MS] [FOLDER]",
                           "Two encoders of one Korvane on the shared PostgreSQL store, against one: prints "
                           "the\nissue rate and the store's share of an operation.\n",
                           "", false};

} // namespace

int main(int argc, char** argv) {
    if (const std::optional<int> exitCode = StandardOptionIn(Program, argc, argv)) {
        return *exitCode;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: encoders_bench DB_CONNECTION [SECONDS] [LATENCY_MS] [FOLDER]\n");
        return 2;
    }
    const std::string server = argv[1];
    const double seconds = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 10;
    const std::chrono::milliseconds latency(argc > 3 ? std::max(0, std::atoi(argv[3])) : 300);
    try {
        const TStoreBenchFolder folder(argc > 4 ? argv[4] : ".", "encoders-bench");
        TStoreConnection store{server};
        store.Encoders = 2;
        const std::unique_ptr<TDoorlockRecordManager> manager =
            StartDoorlockRecordManager(folder.Path(), store);
        const TCardOperations operations(&folder.Settings(), manager.get());
        Measure(operations, 1, seconds / 5, latency); // warm-up: the rooms' rows and the sessions
        Measure(operations, 1, seconds, latency);
        Measure(operations, 2, seconds, latency);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
