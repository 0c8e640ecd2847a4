// SPDX-License-Identifier: Apache-2.0
#pragma once
// The answers of requests sent with an Idempotency-Key header, kept 24 hours in
// ApiIdempotency.txt in the data folder (one JSON line each, written through
// before the answer goes out), so that a retry, also after a restart, gets the
// first answer and writes no second card. Keys are the token's own: two clients
// never share one.

#include "api/HttpServerUnit.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

class TApiIdempotency {
public:
    static constexpr std::chrono::hours KeepFor{24};
    // The operator alarm raised while the file cannot be written.
    static constexpr const char* WriteAlarm = "ApiIdempotencyFile";

    // Loads what an earlier run kept and drops what is older than KeepFor.
    explicit TApiIdempotency(std::string fileName);

    enum class TClaim { Run, Replay, Mismatch };
    struct TClaimResult {
        TClaim Claim = TClaim::Run;
        THttpAnswer Answer; // Replay: the first answer
    };
    // Claims the key for a request whose fingerprint (method, path, body) is given.
    // Run: the caller runs the request and then calls Finish (or Abandon). A second
    // request with the key waits while the first runs, then gets its answer.
    TClaimResult Claim(const std::string& key, const std::string& fingerprint);
    // Keeps the answer (a 409 or 5xx is not kept: nothing or not all was done, a retry runs again).
    void Finish(const std::string& key, const THttpAnswer& answer);
    void Abandon(const std::string& key);

private:
    struct TEntry {
        std::string Fingerprint;
        std::chrono::system_clock::time_point Time;
        bool Running = false;
        THttpAnswer Answer;
    };
    // 0, or the errno of the failure.
    int Append(const std::string& key, const TEntry& entry) const;
    int Rewrite() const;
    // A failed write is logged each time and raises the operator alarm once; the
    // next write that succeeds lowers it.
    void Reported(int error) const;

    const std::string FFileName;
    std::mutex FLock;
    std::condition_variable FFinished;
    std::map<std::string, TEntry> FEntries;
};
