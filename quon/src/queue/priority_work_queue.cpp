/*
 * Passes waiting items through a fixed array of slots, with lock_ guarding the state, the slots
 * and the waiting lists. Submit appends an item and claims a free slot if there is one, and
 * RunSlot then calls the start function with the lock released. When an item ends, its completion
 * runs first, then NextForSlot gives the same slot the next waiting item or frees it when none
 * waits. An item that ends inside its own start only leaves a mark in tStart, which the RunSlot
 * loop on that thread reads to go on.
 */
#include "quon/src/queue/priority_work_queue.h"

#include "quon/src/memory.h"

namespace {

// The item this thread is starting (its completion may come inside the
// start function) and whether it completed there.
struct StartMark {
    quonWorkItem* item = nullptr;
    bool completed = false;
};
// Per thread, so an item ended by another thread before its start function has returned finds no
// match here and is handled as a later end.
thread_local StartMark tStart;
// A count rather than a flag: a completion may submit to a draining queue, whose refusal runs a
// second completion inside the first.
thread_local uint32_t tInCompletion = 0;

}  // namespace

quonPriorityWorkQueue::quonPriorityWorkQueue(uint32_t slotCount, StartFunction start)
    : slotCount_(slotCount), start_(start) {
    if (slotCount_ == 0) slotCount_ = 1;
    slots_ = static_cast<Slot*>(
        quonGetPersistentAllocator()->Allocate(sizeof(Slot) * slotCount_, alignof(Slot)));
    if (slots_ == nullptr) {
        slotCount_ = 0;  // Submit refuses every item
        return;
    }
    for (uint32_t i = 0; i < slotCount_; ++i) slots_[i] = Slot{0, nullptr, i};
}

quonPriorityWorkQueue::~quonPriorityWorkQueue() {
    quonGetPersistentAllocator()->Free(slots_);
}

bool quonPriorityWorkQueue::InCompletion() {
    return tInCompletion != 0;
}

uint32_t quonPriorityWorkQueue::State() {
    std::lock_guard<std::mutex> hold(lock_);
    return state_;
}

uint32_t quonPriorityWorkQueue::BusySlots() {
    std::lock_guard<std::mutex> hold(lock_);
    uint32_t n = 0;
    for (uint32_t i = 0; i < slotCount_; ++i) n += slots_[i].busy;
    return n;
}

void quonPriorityWorkQueue::AppendLocked(quonWorkItem* item) {
    List& list = lists_[item->priority];
    item->next = nullptr;
    item->prev = list.last;
    if (list.last) {
        list.last->next = item;
    } else {
        list.first = item;
    }
    list.last = item;
}

quonWorkItem* quonPriorityWorkQueue::TakeNextLocked() {
    for (int p = kPriorityCount - 1; p >= 0; --p) {
        List& list = lists_[p];
        quonWorkItem* item = list.first;
        if (item == nullptr) continue;
        list.first = item->next;
        if (list.first) {
            list.first->prev = nullptr;
        } else {
            list.last = nullptr;
        }
        item->next = item->prev = nullptr;
        return item;
    }
    return nullptr;
}

bool quonPriorityWorkQueue::AnyBusyLocked() const {
    for (uint32_t i = 0; i < slotCount_; ++i) {
        if (slots_[i].busy) return true;
    }
    return false;
}

quonResult quonPriorityWorkQueue::Submit(quonWorkItem* item, uint8_t priority) {
    uint32_t slot = UINT32_MAX;
    quonWorkItem* first = nullptr;
    quonResult refusal = QUON_RESULT_SUCCESS;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (state_ == kDraining || state_ == kDone) {
            refusal = QUON_RESULT_NOT_SUPPORTED;
        } else if (slotCount_ == 0) {
            refusal = QUON_RESULT_UNKNOWN_FAILURE;  // the slots could not be allocated
        } else {
            state_ = kRunning;
            // The priority indexes lists_, so it is clamped first: 7 becomes 2.
            item->priority = priority < kPriorityCount ? priority : kPriorityCount - 1;
            AppendLocked(item);
            // A free slot is claimed under the same lock under which a
            // finishing item looks for waiting ones, so that no item waits
            // while a slot is free.
            for (uint32_t i = 0; i < slotCount_ && slot == UINT32_MAX; ++i) {
                if (slots_[i].busy) continue;
                slots_[i].busy = 1;
                slot = i;
                // Slots are freed only when no item waits, so with a free slot the lists were
                // empty before the append and this takes the item just added.
                first = TakeNextLocked();
                slots_[i].current = first;
            }
        }
    }
    // The refusal reaches the owner only through the completion, run here without the lock; the
    // caller still gets success.
    if (refusal != QUON_RESULT_SUCCESS) {
        ++tInCompletion;
        item->completion(item, refusal);
        --tInCompletion;
        return QUON_RESULT_SUCCESS;
    }
    if (slot == UINT32_MAX) return QUON_RESULT_SUCCESS;  // waits for a slot
    return RunSlot(slot, first);
}

quonWorkItem* quonPriorityWorkQueue::NextForSlot(uint32_t slot, DrainCallback* drained,
                                                 void** drainUserData) {
    std::lock_guard<std::mutex> hold(lock_);
    *drained = nullptr;
    quonWorkItem* next = TakeNextLocked();
    slots_[slot].current = next;
    // The slot stays busy while it changes items, so Submit cannot claim it in between. Waiting
    // items are taken while draining too, so those queued before Drain still run.
    if (next) return next;
    slots_[slot].busy = 0;
    if (state_ == kDraining && !AnyBusyLocked()) {
        // Leaving kDraining under the lock hands the callback out just once.
        state_ = kDone;
        *drained = drainCallback_;
        *drainUserData = drainUserData_;
    }
    return nullptr;
}

quonResult quonPriorityWorkQueue::RunSlot(uint32_t slot, quonWorkItem* item) {
    quonResult result = QUON_RESULT_SUCCESS;
    // A loop instead of recursion: a long run of items that end inside their start does not deepen
    // the stack.
    while (item) {
        item->slot = slot;
        // Saved because a start function may submit or end other items, which runs this loop again
        // on the same thread and overwrites the mark.
        const StartMark outer = tStart;
        tStart = StartMark{item, false};
        result = start_(item, slots_[slot].value);
        const bool completed = tStart.completed;
        tStart = outer;
        // Another thread may have ended the item by now and moved the slot on, so neither is
        // touched after this point.
        if (!completed) return result;  // runs on; its completion moves the slot on
        DrainCallback drained;
        void* user = nullptr;
        item = NextForSlot(slot, &drained, &user);
        if (drained) drained(user);
    }
    return result;
}

quonResult quonPriorityWorkQueue::OnItemComplete(quonWorkItem* item, quonResult result) {
    // Read before the completion, after which the owner may release the item.
    const uint32_t slot = item->slot;
    ++tInCompletion;
    const quonResult answer = item->completion(item, result);
    --tInCompletion;
    if (tStart.item == item) {
        // Completed inside its own start: the starting loop goes on.
        tStart.completed = true;
        return answer;
    }
    DrainCallback drained;
    void* user = nullptr;
    quonWorkItem* next = NextForSlot(slot, &drained, &user);
    if (drained) drained(user);
    return next ? RunSlot(slot, next) : answer;
}

void quonPriorityWorkQueue::CancelPending() {
    std::lock_guard<std::mutex> hold(lock_);
    for (List& list : lists_) {
        while (quonWorkItem* item = list.first) {
            // The item is unlinked before its completion runs, since its memory need not outlive
            // that call.
            list.first = item->next;
            if (list.first == nullptr) list.last = nullptr;
            item->next = item->prev = nullptr;
            ++tInCompletion;
            item->completion(item, QUON_RESULT_CANCELLED);
            --tInCompletion;
        }
    }
}

bool quonPriorityWorkQueue::Drain(DrainCallback callback, void* userData) {
    std::lock_guard<std::mutex> hold(lock_);
    if (state_ != kIdle && state_ != kRunning) return false;
    if (!AnyBusyLocked()) {
        // With no busy slot nothing waits either, so the queue can finish here without storing the
        // callback.
        state_ = kDone;
        return true;
    }
    drainCallback_ = callback;
    drainUserData_ = userData;
    state_ = kDraining;
    return false;
}
