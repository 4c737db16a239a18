#pragma once

#include <cstdint>
#include <mutex>

#include "quon/src/result.h"

struct quonWorkItem;

// Called once when an item has ended (its operation finished, it was
// cancelled while waiting, or the queue no longer took it).
typedef quonResult (*quonWorkItemCompletion)(quonWorkItem* item, quonResult result);

// One piece of work of a quonPriorityWorkQueue; the owner embeds it at the
// start of its own record and keeps it alive until its completion has run.
struct quonWorkItem {
    quonWorkItemCompletion completion = nullptr;
    quonWorkItem* next = nullptr;
    quonWorkItem* prev = nullptr;
    uint8_t priority = 0;
    uint32_t slot = 0;
};

// Runs at most a fixed number of items at once, taking waiting items by
// priority (2 before 1 before 0, first come first within one). The start
// function launches an item's operation in a slot; the owner reports the
// end of every started item with OnItemComplete, inside the start function
// or later from any thread, and the slot goes on to the next waiting item.
class quonPriorityWorkQueue {
public:
    enum : uint32_t { kIdle = 0, kRunning = 1, kDraining = 2, kDone = 3 };
    static constexpr uint8_t kPriorityCount = 3;

    typedef quonResult (*StartFunction)(quonWorkItem* item, uint32_t slotValue);
    typedef void (*DrainCallback)(void* userData);

    quonPriorityWorkQueue(uint32_t slotCount, StartFunction start);
    ~quonPriorityWorkQueue();
    quonPriorityWorkQueue(const quonPriorityWorkQueue&) = delete;
    quonPriorityWorkQueue& operator=(const quonPriorityWorkQueue&) = delete;

    // Queues the item (priority 0..2; higher values are taken as 2) and starts
    // it when a slot is free; answers the result of what this call started.
    // A queue that is draining or done completes the item at once with 5.
    quonResult Submit(quonWorkItem* item, uint8_t priority);
    // Completes every waiting item with 2 (their completions run under the
    // queue's lock and must not call into it); running items go on.
    void CancelPending();
    // True when nothing runs: the queue is done at once and no callback
    // comes. Otherwise the callback comes when the last running item ends.
    // False also for a queue that is already draining or done.
    bool Drain(DrainCallback callback, void* userData);
    // The end of a started item: its completion, then the next waiting item
    // in the same slot. Answers the last start or completion result.
    quonResult OnItemComplete(quonWorkItem* item, quonResult result);

    uint32_t State();
    uint32_t BusySlots();
    // True on a thread that is inside an item's completion callback.
    static bool InCompletion();

private:
    struct Slot {
        uint8_t busy;
        quonWorkItem* current;
        uint32_t value;
    };
    struct List {
        quonWorkItem* first = nullptr;
        quonWorkItem* last = nullptr;
    };

    // Under lock_.
    quonWorkItem* TakeNextLocked();
    void AppendLocked(quonWorkItem* item);
    bool AnyBusyLocked() const;
    // The next waiting item, given the slot; or null with the slot freed, and
    // the drain callback when that ended the draining.
    quonWorkItem* NextForSlot(uint32_t slot, DrainCallback* drained, void** drainUserData);
    // Starts items in the slot until one keeps running or none waits.
    quonResult RunSlot(uint32_t slot, quonWorkItem* item);

    std::mutex lock_;
    uint32_t state_ = kIdle;
    uint32_t slotCount_;
    StartFunction start_;
    DrainCallback drainCallback_ = nullptr;
    void* drainUserData_ = nullptr;
    Slot* slots_ = nullptr;
    List lists_[kPriorityCount];
};
