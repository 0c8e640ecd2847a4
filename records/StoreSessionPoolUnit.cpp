// SPDX-License-Identifier: Apache-2.0
#include "records/StoreSessionPoolUnit.h"

#include "records/PgStoreSessionUnit.h"
#include "records/SociUnit.h"
#include "records/SqliteStoreSessionUnit.h"

#include <soci/connection-pool.h>
#include <utility>

// Slot i of FSessions wraps SOCI pool slot i, the position Lease hands out; target.Server picks
// the backend, and all PostgreSQL sessions share one TServerState.
TStoreSessionPool::TStoreSessionPool(std::size_t size, const TStoreTarget& target)
    : FPool(std::make_unique<soci::connection_pool>(size)) {
    if (target.Server) {
        FServer = std::make_unique<TServerState>();
    }
    for (std::size_t i = 0; i < size; ++i) {
        if (target.Server) {
            FSessions.push_back(std::make_unique<TPgStoreSession>(FPool->at(i), target, *FServer));
        } else {
            FSessions.push_back(std::make_unique<TSqliteStoreSession>(FPool->at(i), target));
        }
    }
}

TStoreSessionPool::~TStoreSessionPool() {
    FSessions.clear(); // before the pool, whose sessions they use
}

// The wait is truncated to whole milliseconds as int; nullopt when no slot freed in time.
std::optional<std::size_t> TStoreSessionPool::Lease(std::chrono::milliseconds wait) {
    std::size_t position = 0;
    if (!FPool->try_lease(position, static_cast<int>(wait.count()))) {
        return std::nullopt;
    }
    return position;
}

void TStoreSessionPool::GiveBack(std::size_t position) {
    FPool->give_back(position);
}

// The moved-from lease keeps a null pool, so its Release does nothing.
TStoreLease::TStoreLease(TStoreLease&& other) noexcept
    : FPool(std::exchange(other.FPool, nullptr)), FPosition(other.FPosition) {}

// The guard keeps a self-move from giving back the slot it still holds; otherwise the current slot
// is released before taking the other's.
TStoreLease& TStoreLease::operator=(TStoreLease&& other) noexcept {
    if (this != &other) {
        Release();
        FPool = std::exchange(other.FPool, nullptr);
        FPosition = other.FPosition;
    }
    return *this;
}

// Room lock released and the session rested before the slot goes back, so no other lease gets a
// session still holding a lock; the null pool makes later calls do nothing.
void TStoreLease::Release() {
    if (FPool != nullptr) {
        std::string ignored; // an operation that ended on an exception: nothing to tell it
        FPool->At(FPosition).UnlockRoom(ignored);
        FPool->At(FPosition).Rest();
        FPool->GiveBack(FPosition);
        FPool = nullptr;
    }
}
