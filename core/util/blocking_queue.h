#pragma once

#include "core/lock/event.h"
#include "core/util/thread_safe_queue.h"

namespace Korvalen::Util {

// A ThreadSafeQueue whose TryPop waits while the queue is empty.
//
// Wake-up rule: the auto-reset event is signalled only when a push takes the
// queue from empty to one item, and one waiter passes per signal. A consumer
// waits only when it finds the queue empty, so TryPop can answer false (the
// signal was left by a push whose item was taken without waiting, or another
// consumer took the item first): consumers call it in a loop, and a stop is
// sent as an item.
template <typename T>
class BlockingQueue : public ThreadSafeQueue<T> {
public:
    BlockingQueue() = default;
    ~BlockingQueue() override = default;

    void Push(const T& item) override {
        Lock::ScopedLock lock(this->lock_);
        this->items_.push_back(item);
        if (this->items_.size() == 1) event_.Set();
    }

    bool TryPop(T& out) override {
        bool empty;
        {
            Lock::ScopedLock lock(this->lock_);
            empty = this->items_.empty();
        }
        if (empty) event_.Wait();
        Lock::ScopedLock lock(this->lock_);
        return this->PopFrontUnlocked(out);
    }

private:
    Lock::Event event_;
};

}  // namespace Korvalen::Util
