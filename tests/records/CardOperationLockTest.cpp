// The card operation lock serves its waiters in the order in which they came.

#include "records/CardOperationLockUnit.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

TEST(CardOperationLock, WaitersAreServedInArrivalOrder) {
    TCardOperationLock lock;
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
    for (std::thread& thread : threads)
        thread.join();

    std::vector<int> expected;
    for (int i = 0; i < Waiters; ++i)
        expected.push_back(i);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(lock.Waiting(), 0u);
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

TEST(CardOperationLock, ALateComerWaitsBehindAQueueOfShortOperations) {
    // Many short reads queued first, one issue after them, more reads after it:
    // the issue is served after exactly the reads that came before it.
    TCardOperationLock lock;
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
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(std::string(order.begin(), order.end()), arrivals);
}

} // namespace
