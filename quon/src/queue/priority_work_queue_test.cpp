/*
 * Drives the queue with start functions that only record what was started, so the tests decide
 * when an item ends. Owner serves the single-threaded tests: its synchronous switch makes items
 * end inside their start, otherwise the test calls OnItemComplete itself. The last test uses its
 * own start function and a separate thread that ends items while others submit.
 */
#include "quon/src/queue/priority_work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Item : quonWorkItem {
    int id = 0;
    int started = 0;
    int completions = 0;
    quonResult got = 0xFF;
    uint32_t startedIn = UINT32_MAX;
};

// Records the starts; items started in `synchronous` mode end inside their start.
struct Owner {
    static quonResult Start(quonWorkItem* w, uint32_t slot) {
        auto* item = static_cast<Item*>(w);
        ++item->started;
        item->startedIn = slot;
        // The start function is a plain function pointer without user data, so the owner is found
        // through a static; a new Owner replaces the previous one there.
        Owner* self = current;
        self->order.push_back(item->id);
        if (self->synchronous) self->queue->OnItemComplete(item, QUON_RESULT_SUCCESS);
        return QUON_RESULT_SUCCESS;
    }
    static quonResult Done(quonWorkItem* w, quonResult result) {
        auto* item = static_cast<Item*>(w);
        ++item->completions;
        item->got = result;
        // InCompletion reads a thread-local count and takes no lock, so this check also works
        // under CancelPending, which holds the queue's lock.
        EXPECT_TRUE(quonPriorityWorkQueue::InCompletion());
        return result;
    }
    explicit Owner(uint32_t slots) : queue(new quonPriorityWorkQueue(slots, Start)) {
        current = this;
        items.resize(32);
        for (int i = 0; i < 32; ++i) {
            items[i].id = i;
            items[i].completion = Done;
        }
    }
    ~Owner() { delete queue; }

    static Owner* current;
    quonPriorityWorkQueue* queue;
    std::deque<Item> items;
    std::vector<int> order;
    bool synchronous = false;
};
Owner* Owner::current = nullptr;

TEST(PriorityWorkQueue, AFreedSlotTakesTheHighestPriorityFirst) {
    Owner o(8);
    for (int i = 0; i < 8; ++i) o.queue->Submit(&o.items[i], 1);
    EXPECT_EQ(o.queue->BusySlots(), 8u);
    o.queue->Submit(&o.items[8], 0);
    o.queue->Submit(&o.items[9], 1);
    o.queue->Submit(&o.items[10], 2);
    o.queue->Submit(&o.items[11], 2);
    EXPECT_EQ(o.order.size(), 8u);  // the rest wait
    // Item 3 is ended out of order to show that the next item inherits exactly the slot that was
    // given up.
    const uint32_t slot = o.items[3].startedIn;
    o.queue->OnItemComplete(&o.items[3], QUON_RESULT_SUCCESS);
    EXPECT_EQ(o.items[3].completions, 1);
    EXPECT_EQ(o.order.back(), 10);
    EXPECT_EQ(o.items[10].startedIn, slot);
    for (int i : {5, 6, 7}) o.queue->OnItemComplete(&o.items[i], QUON_RESULT_SUCCESS);
    // The slots of items 3, 5, 6 and 7 go in turn to 10 and 11 (priority 2, in order of
    // submission), then 9 (priority 1), then 8 (priority 0), although 8 was submitted first.
    EXPECT_EQ(o.order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 9, 8}));
    // Nothing waits any more: the next end frees its slot.
    o.queue->OnItemComplete(&o.items[0], QUON_RESULT_SUCCESS);
    EXPECT_EQ(o.queue->BusySlots(), 7u);
}

TEST(PriorityWorkQueue, ItemsThatEndInsideTheirStartRunOneAfterAnotherInOneSlot) {
    Owner o(2);
    o.queue->Submit(&o.items[0], 0);  // runs on: one slot stays busy
    o.synchronous = true;
    // Item 0 holds slot 0, so each of these claims slot 1, ends inside its start and frees the
    // slot before the next Submit.
    for (int i = 1; i < 6; ++i) o.queue->Submit(&o.items[i], 0);
    for (int i = 1; i < 6; ++i) {
        EXPECT_EQ(o.items[i].completions, 1);
        EXPECT_EQ(o.items[i].startedIn, 1u);
    }
    EXPECT_EQ(o.queue->BusySlots(), 1u);
    // Waiting items behind a running one go through the freed slot in one loop.
    o.synchronous = false;
    // Item 6 takes slot 1 and runs on, which leaves 7 and 8 waiting with both slots busy.
    o.queue->Submit(&o.items[6], 0);
    o.queue->Submit(&o.items[7], 0);
    o.queue->Submit(&o.items[8], 0);
    o.synchronous = true;
    // Ending item 0 starts 7 in slot 0; it ends inside its start, and the same loop then starts 8
    // there.
    o.queue->OnItemComplete(&o.items[0], QUON_RESULT_SUCCESS);
    for (int i : {7, 8}) {
        EXPECT_EQ(o.items[i].completions, 1);
        EXPECT_EQ(o.items[i].startedIn, 0u);
    }
    EXPECT_EQ(o.items[6].completions, 0);  // started before the switch: runs on
    EXPECT_EQ(o.queue->BusySlots(), 1u);
    o.queue->OnItemComplete(&o.items[6], QUON_RESULT_SUCCESS);
    EXPECT_EQ(o.queue->BusySlots(), 0u);
}

TEST(PriorityWorkQueue, CancelAndDrain) {
    Owner o(1);
    int drained = 0;
    auto onDrained = [](void* n) { ++*static_cast<int*>(n); };
    // Nothing was submitted to this temporary queue, so Drain answers true and the count stays 0,
    // as checked further down.
    EXPECT_TRUE(quonPriorityWorkQueue(1, Owner::Start).Drain(onDrained, &drained));  // idle
    o.queue->Submit(&o.items[0], 0);
    o.queue->Submit(&o.items[1], 2);
    o.queue->Submit(&o.items[2], 0);
    // Item 0 holds the only slot, so just 1 and 2 are waiting to be cancelled.
    o.queue->CancelPending();
    EXPECT_EQ(o.items[1].got, QUON_RESULT_CANCELLED);
    EXPECT_EQ(o.items[2].got, QUON_RESULT_CANCELLED);
    EXPECT_EQ(o.items[0].completions, 0);  // running: untouched
    EXPECT_FALSE(o.queue->Drain(onDrained, &drained));
    EXPECT_EQ(o.queue->State(), quonPriorityWorkQueue::kDraining);
    EXPECT_FALSE(o.queue->Drain(onDrained, &drained));  // draining already
    o.queue->Submit(&o.items[3], 2);
    EXPECT_EQ(o.items[3].got, QUON_RESULT_NOT_SUPPORTED);
    EXPECT_EQ(o.items[3].started, 0);
    EXPECT_EQ(drained, 0);
    // The 7 is an arbitrary result that must reach the completion unchanged. This end frees the
    // last slot, so the callback runs once even though Drain was called twice.
    o.queue->OnItemComplete(&o.items[0], 7);
    EXPECT_EQ(o.items[0].got, 7);
    EXPECT_EQ(drained, 1);
    EXPECT_EQ(o.queue->State(), quonPriorityWorkQueue::kDone);
}

// Items submitted from several threads while others end them: every item
// runs once, never more than the slot count at a time, and none is left
// waiting while a slot is free.
TEST(PriorityWorkQueue, ManyThreadsSubmitAndEnd) {
    constexpr int kThreads = 4, kPerThread = 2000;
    struct Shared {
        std::mutex lock;
        std::condition_variable changed;
        std::deque<quonWorkItem*> running;
        std::atomic<int> inFlight{0}, most{0}, done{0};
    } shared;
    // Static so that the lambdas below capture nothing and can convert to plain function pointers.
    static Shared* s;
    s = &shared;
    quonPriorityWorkQueue queue(3, [](quonWorkItem* item, uint32_t) {
        const int now = ++s->inFlight;
        int most = s->most.load();
        // Raises the maximum to now; a failed exchange reloads most, and the loop stops once
        // another thread has stored a value at least as high.
        while (now > most && !s->most.compare_exchange_weak(most, now)) {
        }
        std::lock_guard<std::mutex> hold(s->lock);
        s->running.push_back(item);
        s->changed.notify_all();
        return quonResult{0};
    });
    std::vector<quonWorkItem> items(kThreads * kPerThread);
    for (auto& item : items) {
        item.completion = [](quonWorkItem*, quonResult r) {
            ++s->done;
            return r;
        };
    }
    std::thread ender([&] {
        for (int ended = 0; ended < kThreads * kPerThread; ++ended) {
            quonWorkItem* item;
            {
                std::unique_lock<std::mutex> hold(shared.lock);
                // An item left waiting with every slot free would never reach running, so the test
                // would hang here instead of failing a check.
                shared.changed.wait(hold, [&] { return !shared.running.empty(); });
                item = shared.running.front();
                shared.running.pop_front();
            }
            // Counted down before OnItemComplete, which may start the next item in the same call;
            // the other way round the count could reach 4 with 3 slots. The shared lock is already
            // released because that start takes it again.
            --shared.inFlight;
            queue.OnItemComplete(item, 0);
        }
    });
    std::vector<std::thread> submitters;
    for (int t = 0; t < kThreads; ++t) {
        submitters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                queue.Submit(&items[t * kPerThread + i], static_cast<uint8_t>(i % 3));
        });
    }
    for (auto& t : submitters) t.join();
    ender.join();
    EXPECT_EQ(shared.done.load(), kThreads * kPerThread);
    EXPECT_LE(shared.most.load(), 3);
    EXPECT_EQ(queue.BusySlots(), 0u);
}

}  // namespace
