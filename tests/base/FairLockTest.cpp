// SPDX-License-Identifier: Apache-2.0
// The card operation lock type: arrival order, and timed attempts that give up
// without holding up anyone queued behind them.

#include "base/FairLockUnit.h"
#include "tests/support/TestSupport.h"

#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;

TEST(FairLock, WaitersGetTheLockInArrivalOrderAndATimedAttemptThatGivesUpLeavesTheQueue) {
    TFairLock lock;
    std::mutex orderMutex;
    std::vector<int> order;
    const auto take = [&](int who) {
        const std::lock_guard hold(lock);
        const std::lock_guard guard(orderMutex);
        order.push_back(who);
    };

    lock.lock();
    std::vector<std::thread> waiters;
    // Each waiter is queued before the next one starts, so the arrival order is known.
    waiters.emplace_back(take, 1);
    EXPECT_TRUE(WaitFor([&] { return lock.Waiting() == 1; }));
    waiters.emplace_back(take, 2);
    EXPECT_TRUE(WaitFor([&] { return lock.Waiting() == 2; }));
    auto timed =
        std::async(std::launch::async, [&] { return lock.try_lock_for(std::chrono::milliseconds(50)); });
    EXPECT_FALSE(timed.get()) << "the lock is held throughout the wait";
    EXPECT_EQ(lock.Waiting(), 2u);
    EXPECT_FALSE(lock.try_lock()) << "held, and others are queued";
    waiters.emplace_back(take, 3);
    EXPECT_TRUE(WaitFor([&] { return lock.Waiting() == 3; }));

    lock.unlock();
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(lock.Waiting(), 0u);

    // Free again: every kind of attempt gets it at once.
    ASSERT_TRUE(lock.try_lock());
    lock.unlock();
    ASSERT_TRUE(lock.try_lock_for(std::chrono::milliseconds(0)));
    lock.unlock();
}

// A stop request ends a wait at once, whether it has a deadline or not; those
// queued behind the one that gave up still get the lock in their order.
TEST(FairLock, AStopRequestEndsAWaitAndLeavesTheQueue) {
    TFairLock lock;
    lock.lock();
    std::stop_source stop;
    auto untimed =
        std::async(std::launch::async, [&] { return lock.TryLockUnlessStopped(stop.get_token()); });
    EXPECT_TRUE(WaitFor([&] { return lock.Waiting() == 1; }));
    auto timed = std::async(std::launch::async, [&] {
        return lock.TryLockUnlessStopped(stop.get_token(),
                                         std::chrono::steady_clock::now() + std::chrono::seconds(30));
    });
    EXPECT_TRUE(WaitFor([&] { return lock.Waiting() == 2; }));
    auto behind = std::async(std::launch::async, [&] {
        const bool taken = lock.try_lock_for(std::chrono::seconds(10));
        if (taken) {
            lock.unlock();
        }
        return taken;
    });
    EXPECT_TRUE(WaitFor([&] { return lock.Waiting() == 3; }));

    stop.request_stop();
    EXPECT_EQ(untimed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(timed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(untimed.get());
    EXPECT_FALSE(timed.get());
    EXPECT_EQ(lock.Waiting(), 1u) << "only the one that was not stopped waits";
    lock.unlock();
    EXPECT_TRUE(behind.get());
    EXPECT_TRUE(lock.try_lock()) << "nothing is left queued";
    lock.unlock();
}

TEST(FairLock, ATimedAttemptGetsTheLockWhenItIsFreedInTime) {
    TFairLock lock;
    lock.lock();
    auto timed = std::async(std::launch::async, [&] {
        const bool taken = lock.try_lock_for(std::chrono::seconds(10));
        if (taken) {
            lock.unlock();
        }
        return taken;
    });
    EXPECT_TRUE(WaitFor([&] { return lock.Waiting() == 1; }));
    lock.unlock();
    EXPECT_TRUE(timed.get());
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

// Timed attempts that give up in a row, between and behind plain waiters.
TEST(FairLock, SeveralAbandonedTicketsAreSteppedOver) {
    TFairLock lock;
    lock.lock();
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(std::async(std::launch::async, [&] {
                         return lock.try_lock_for(std::chrono::milliseconds(5));
                     }).get());
    }
    std::promise<void> gotIt;
    std::thread last([&] {
        lock.lock();
        gotIt.set_value();
        lock.unlock();
    });
    EXPECT_TRUE(WaitFor([&] { return lock.Waiting() == 1; }));
    lock.unlock();
    EXPECT_EQ(gotIt.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    last.join();
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

TEST(FairLock, WaitersAreServedInArrivalOrder) {
    TFairLock lock;
    constexpr int Waiters = 12;
    std::mutex orderLock;
    std::vector<int> order;
    std::vector<std::thread> threads;

    lock.lock();
    // Each waiter joins the queue only after the one before it stands in it.
    for (int i = 0; i < Waiters; ++i) {
        threads.emplace_back([&, i] {
            std::lock_guard guard(lock);
            std::lock_guard note(orderLock);
            order.push_back(i);
        });
        ASSERT_TRUE(WaitFor([&] { return lock.Waiting() == static_cast<std::uint64_t>(i + 1); }));
    }
    // A caller that only tries never jumps the queue.
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();
    for (std::thread& thread : threads) {
        thread.join();
    }

    std::vector<int> expected;
    expected.reserve(Waiters);
    for (int i = 0; i < Waiters; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(order, expected);
    EXPECT_EQ(lock.Waiting(), 0u);
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

TEST(FairLock, ALateComerWaitsBehindAQueueOfShortOperations) {
    // Many short reads queued first, one issue after them, more reads after it:
    // the issue is served after exactly the reads that came before it.
    TFairLock lock;
    std::mutex orderLock;
    std::vector<char> order;
    std::vector<std::thread> threads;
    lock.lock();
    const std::string arrivals = "rrrrrrrrrrIrrrrrrrrrr";
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        const char kind = arrivals[i];
        threads.emplace_back([&, kind] {
            std::unique_lock guard(lock);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard note(orderLock);
            order.push_back(kind);
        });
        ASSERT_TRUE(WaitFor([&] { return lock.Waiting() == i + 1; }));
    }
    lock.unlock();
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(std::string(order.begin(), order.end()), arrivals);
}

} // namespace
