/*
 * Checks both queues with gtest, first in one thread and then across several. The single-thread
 * cases pin down arrival order, the answers of an empty queue and who holds a work item after a
 * push, pop, swap or destruction. A pop on the blocking queue may wait and may still answer false,
 * so consumers call it in a loop. Threads are joined before the queue and the locals they use go
 * out of scope.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/util/blocking_queue.h"
#include "core/util/thread_safe_queue.h"

namespace Korvalen::Util {
namespace {

using WorkQueue = ThreadSafeQueue<std::function<void()>>;

TEST(ThreadSafeQueue, EmptyQueueAnswersFalseAndLeavesTheOutVariable) {
    ThreadSafeQueue<int> queue;
    int out = 42;
    EXPECT_FALSE(queue.Pop());
    EXPECT_FALSE(queue.TryPop(out));
    EXPECT_EQ(out, 42);
}

TEST(ThreadSafeQueue, KeepsArrivalOrder) {
    ThreadSafeQueue<int> queue;
    for (int i = 1; i <= 4; ++i) queue.Push(i);
    EXPECT_EQ(queue.Front(), 1);
    EXPECT_TRUE(queue.Pop());  // drops 1
    int out = 0;
    for (int expected = 2; expected <= 4; ++expected) {
        ASSERT_TRUE(queue.TryPop(out));
        EXPECT_EQ(out, expected);
    }
    EXPECT_FALSE(queue.TryPop(out));
}

TEST(ThreadSafeQueue, TryPopMovesTheWorkItemOut) {
    WorkQueue queue;
    // The reference count shows how many copies of the closure exist, and the value how often one
    // has run.
    auto token = std::make_shared<int>(0);
    queue.Push([token] { ++*token; });
    EXPECT_EQ(token.use_count(), 2);  // the queue holds one copy
    std::function<void()> work;
    ASSERT_TRUE(queue.TryPop(work));
    EXPECT_EQ(token.use_count(), 2);  // now held by `work` alone
    work();
    EXPECT_EQ(*token, 1);
}

TEST(ThreadSafeQueue, SwapHandsOverEveryItemInOrder) {
    WorkQueue queue;
    std::vector<int> ran;
    for (int i = 0; i < 3; ++i) queue.Push([&ran, i] { ran.push_back(i); });

    std::deque<std::function<void()>> taken;
    queue.Swap(taken);
    for (auto& work : taken) work();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    std::function<void()> out;
    EXPECT_FALSE(queue.TryPop(out));

    // The queue is empty at this point, so the swap leaves the one item in the queue and gives
    // back an empty deque.
    std::deque<std::function<void()>> handed_in;
    handed_in.push_back([&ran] { ran.push_back(7); });
    queue.Swap(handed_in);
    EXPECT_TRUE(handed_in.empty());
    ASSERT_TRUE(queue.TryPop(out));
    out();
    EXPECT_EQ(ran.back(), 7);
}

TEST(ThreadSafeQueue, DestroyingAQueueDestroysItsItemsWithoutRunningThem) {
    auto token = std::make_shared<int>(0);
    {
        BlockingQueue<std::function<void()>> blocking;
        WorkQueue plain;
        for (int i = 0; i < 3; ++i) {
            blocking.Push([token] { ++*token; });
            plain.Push([token] { ++*token; });
        }
        // One reference is `token` itself and six are closures, three in each queue; the
        // destructors at the end of the scope bring the count back to 1.
        EXPECT_EQ(token.use_count(), 7);
    }
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_EQ(*token, 0);
}

TEST(BlockingQueue, SignalsOnlyOnTheTransitionFromEmpty) {
    BlockingQueue<int> queue;
    for (int i = 1; i <= 3; ++i) queue.Push(i);
    int out = 0;
    for (int expected = 1; expected <= 3; ++expected) {
        ASSERT_TRUE(queue.TryPop(out));  // items present: no wait
        EXPECT_EQ(out, expected);
    }
    // The one signal of the first push is still set: this pass answers false
    // at once. Had it not been set, this call would block forever.
    EXPECT_FALSE(queue.TryPop(out));

    // Now the event is clear: a pop on the empty queue waits for the next push.
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        int item = 0;
        while (!queue.TryPop(item)) {
        }
        EXPECT_EQ(item, 9);
        done = true;
    });
    // Gives a consumer that does not wait time to finish, so that the check before the push would
    // catch it.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(done.load());
    queue.Push(9);
    consumer.join();
    EXPECT_TRUE(done.load());
}

TEST(BlockingQueue, TwoWaitingConsumersShareOnePushOneAtATime) {
    BlockingQueue<int> queue;
    std::atomic<int> got{0};
    auto consume = [&] {
        int item = 0;
        while (!queue.TryPop(item)) {
        }
        ++got;
    };
    std::thread a(consume);
    std::thread b(consume);
    queue.Push(1);
    while (got.load() == 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(got.load(), 1);  // the other consumer is still blocked
    // Without a second item the remaining consumer would stay in its loop and one of the joins
    // would not return.
    queue.Push(2);
    a.join();
    b.join();
    EXPECT_EQ(got.load(), 2);
}

TEST(BlockingQueue, OneConsumerReceivesEveryItemOfManyProducers) {
    BlockingQueue<int> queue;
    constexpr int kProducers = 6;
    constexpr int kItems = 5000;
    // Starting at -1 makes 0 the first number expected from each producer.
    std::vector<int> last_seen(kProducers, -1);
    bool in_order = true;
    int received = 0;
    std::thread consumer([&] {
        int stops = 0;
        int item = 0;
        while (stops < kProducers) {
            if (!queue.TryPop(item)) continue;
            if (item < 0) {
                ++stops;
                continue;
            }
            // Undoes p * kItems + i: item 10007 is number 7 of producer 2, and is in order when
            // last_seen[2] is 6.
            const int producer = item / kItems;
            in_order = in_order && item % kItems == last_seen[producer] + 1;
            last_seen[producer] = item % kItems;
            ++received;
        }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&queue, p] {
            for (int i = 0; i < kItems; ++i) queue.Push(p * kItems + i);
            // Real items run from 0 to 29999, so a negative value can mark the end. It follows the
            // producer's own items, so with arrival order kept, six marks mean that the last item
            // has been received.
            queue.Push(-1);  // stop
        });
    }
    for (auto& t : producers) t.join();
    consumer.join();
    // Read after the join, because `received` and `in_order` are plain variables written by the
    // consumer thread.
    EXPECT_EQ(received, kProducers * kItems);
    EXPECT_TRUE(in_order);
}

}  // namespace
}  // namespace Korvalen::Util
