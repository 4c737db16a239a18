#pragma once

#include <deque>
#include <utility>

#include "core/lock/critical_section.h"

namespace Korvalen::Util {

// A queue of items in arrival order, guarded by a critical section. Items are
// copied in and moved out under the lock; the queue never runs or frees what
// its items point to (a queue of work items destroys left-over items without
// running them).
template <typename T>
class ThreadSafeQueue {
public:
    ThreadSafeQueue() = default;
    virtual ~ThreadSafeQueue() = default;

    ThreadSafeQueue(const ThreadSafeQueue&) = delete;
    ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;

    // Appends a copy of the item at the back.
    virtual void Push(const T& item) {
        Lock::ScopedLock lock(lock_);
        items_.push_back(item);
    }

    // The front item. The queue must not be empty; the reference stays valid
    // only while no other thread pops.
    virtual T& Front() {
        Lock::ScopedLock lock(lock_);
        return items_.front();
    }

    // Destroys and removes the front item; false when the queue is empty.
    virtual bool Pop() {
        Lock::ScopedLock lock(lock_);
        if (items_.empty()) return false;
        items_.pop_front();
        return true;
    }

    // Moves the front item into `out` and removes it; false (and `out`
    // untouched) when the queue is empty.
    virtual bool TryPop(T& out) {
        Lock::ScopedLock lock(lock_);
        return PopFrontUnlocked(out);
    }

    // Exchanges the whole contents with `other` in one locked step: handing in
    // an empty deque takes every pending item at once, in arrival order.
    void Swap(std::deque<T>& other) {
        Lock::ScopedLock lock(lock_);
        items_.swap(other);
    }

protected:
    // The removal step of TryPop; the caller holds the lock.
    bool PopFrontUnlocked(T& out) {
        if (items_.empty()) return false;
        out = std::move(items_.front());
        items_.pop_front();
        return true;
    }

    Lock::CriticalSection lock_;
    std::deque<T> items_;
};

}  // namespace Korvalen::Util
