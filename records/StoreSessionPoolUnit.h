// SPDX-License-Identifier: Apache-2.0
#pragma once
// The store's sessions, kept in a pool so that every card operation has a session of
// its own from the first store step of its check-in time rule to the last. The pool
// makes each session for the store's backend once, when it is made itself. Only the
// pool has a lock (SOCI's connection_pool), taken just to hand sessions out and back.

#include "records/StoreSessionUnit.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace soci {
class connection_pool;
} // namespace soci
class TServerState;

// A fixed number of sessions, connected when first used.
class TStoreSessionPool {
public:
    TStoreSessionPool(std::size_t size, const TStoreTarget& target);
    ~TStoreSessionPool();
    TStoreSessionPool(const TStoreSessionPool&) = delete;
    TStoreSessionPool& operator=(const TStoreSessionPool&) = delete;

    // A free session; none when none came free within the wait.
    std::optional<std::size_t> Lease(std::chrono::milliseconds wait);
    TStoreSession& At(std::size_t position) { return *FSessions[position]; }
    void GiveBack(std::size_t position);
    std::size_t Size() const { return FSessions.size(); }

private:
    std::unique_ptr<soci::connection_pool> FPool;
    std::unique_ptr<TServerState> FServer; // the server's sessions share it
    std::vector<std::unique_ptr<TStoreSession>> FSessions;
};

// One leased session, given back when it goes.
class TStoreLease {
public:
    TStoreLease() = default;
    TStoreLease(TStoreSessionPool& pool, std::size_t position) : FPool(&pool), FPosition(position) {}
    ~TStoreLease() { Release(); }
    TStoreLease(TStoreLease&& other) noexcept;
    TStoreLease& operator=(TStoreLease&& other) noexcept;
    TStoreLease(const TStoreLease&) = delete;
    TStoreLease& operator=(const TStoreLease&) = delete;

    explicit operator bool() const { return FPool != nullptr; }
    std::size_t Position() const { return FPosition; }
    TStoreSession& operator*() const { return FPool->At(FPosition); }
    TStoreSession* operator->() const { return &FPool->At(FPosition); }
    void Release();

private:
    TStoreSessionPool* FPool = nullptr;
    std::size_t FPosition = 0;
};
