/*
 * Checks the eventfd-based event and semaphore, first from one thread with zero or tiny timeouts
 * and then across threads. The event tests cover both reset modes, one pass per signal, and the
 * ordering of a setter's writes before the waiter's reads. The semaphore tests cover counting, the
 * upper limit and the undoing of a release that fails.
 */
#include "core/zc/zc_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

TEST(ZcSyncEvent, ResetModes) {
    zcSyncEvent automatic, manual;
    ASSERT_TRUE(zcSyncEvent::Create(&automatic, false));
    ASSERT_TRUE(zcSyncEvent::Create(&manual, true));
    EXPECT_FALSE(automatic.Wait(0));
    EXPECT_FALSE(manual.Wait(1));

    automatic.Set();
    // The kernel counter is now 2, but the read in Wait takes all of it at once, so one waiter
    // passes.
    automatic.Set();  // a second signal adds nothing
    EXPECT_TRUE(automatic.Wait(0));
    EXPECT_FALSE(automatic.Wait(0));

    manual.Set();
    EXPECT_TRUE(manual.Wait(0));
    EXPECT_TRUE(manual.Wait(0));
    manual.Reset();
    EXPECT_FALSE(manual.Wait(0));
}

TEST(ZcSyncEvent, AutoResetLetsOneWaiterPassPerSignal) {
    zcSyncEvent event;
    zcSyncEvent::Create(&event, false);
    std::atomic<int> passed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            event.Wait();
            passed.fetch_add(1);
        });
    }
    for (int i = 1; i <= 4; ++i) {
        // The next Set has to wait until the last one was used: two Sets before a read would merge
        // into one pass and leave a thread stuck at the join.
        event.Set();
        while (passed.load() < i) std::this_thread::yield();
        EXPECT_EQ(passed.load(), i);
    }
    for (auto& t : waiters) t.join();
}

// What a setter wrote before Set is seen by the thread its Set lets pass,
// which may close the event at once (the thread sanitizer checks both).
TEST(ZcSyncEvent, AWaiterSeesTheSettersWritesAndMayCloseTheEventAtOnce) {
    for (bool manualReset : {true, false}) {
        for (int round = 0; round < 20; ++round) {
            auto event = std::make_unique<zcSyncEvent>();
            zcSyncEvent::Create(event.get(), manualReset);
            // Not atomic, so only Set and Wait order the write before the read.
            int payload = 0;
            std::thread setter([&] {
                payload = round + 1;
                event->Set();
            });
            ASSERT_TRUE(event->Wait());
            EXPECT_EQ(payload, round + 1);
            // The setter may still be inside Set here; after its write to the handle, Set touches
            // no member of the event.
            event.reset();
            setter.join();
        }
    }
}

TEST(ZcSemaphore, CountsReleasesAndKeepsItsMaximum) {
    zcSemaphore semaphore;
    ASSERT_TRUE(zcSemaphore::Create(&semaphore));
    EXPECT_FALSE(semaphore.Wait(0));
    EXPECT_TRUE(semaphore.Release(2));
    EXPECT_TRUE(semaphore.Wait(0));
    EXPECT_TRUE(semaphore.Wait(0));
    EXPECT_FALSE(semaphore.Wait(0));
    EXPECT_TRUE(semaphore.Release(zcSemaphore::kMaximumCount));
    EXPECT_FALSE(semaphore.Release(1));

    std::thread waiter([&] { EXPECT_TRUE(semaphore.Wait()); });
    waiter.join();
    // The waiter took one count, which leaves room for exactly one more below the maximum.
    EXPECT_TRUE(semaphore.Release(1));
}

TEST(ZcSemaphore, ReleaseThatCannotSignalFails) {
    zcSemaphore semaphore;
    ASSERT_TRUE(zcSemaphore::Create(&semaphore));
    const int handle = semaphore.handle;
    semaphore.handle = -1;  // the signal write fails
    EXPECT_FALSE(semaphore.Release(1));
    semaphore.handle = handle;
    // The full maximum fits only if the count is back at 0; a leftover 1 would make this fail.
    EXPECT_TRUE(semaphore.Release(zcSemaphore::kMaximumCount))
        << "the failed release added nothing";
    EXPECT_TRUE(semaphore.Wait(0));
}

}  // namespace
