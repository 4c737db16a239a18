#include "core/zc/zc_spin_lock.h"

#include <sched.h>

#include "platform/thread_id.h"

namespace {

// Processor pause between tries; a yield at the 1000th failed try and after
// every further 100,000.
class SpinPacer {
public:
    void Wait() {
        __builtin_ia32_pause();
        if (--budget_ == 0) {
            ::sched_yield();
            budget_ = 100000;
        }
    }

private:
    uint32_t budget_ = 1000;
};

bool CompareExchange(int64_t* word, int64_t* expected, int64_t desired) {
    return __atomic_compare_exchange_n(word, expected, desired, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

}  // namespace

int64_t zcSpinLockOwnerValue() {
    return static_cast<int64_t>(static_cast<uint64_t>(platform::CurrentThreadId()) + 1);
}

zcRWSpinLock* zcRWSpinLock::LockExclusive(zcRWSpinLock* lock) {
    const int64_t self = zcSpinLockOwnerValue();
    SpinPacer pacer;
    for (;;) {
        int64_t expected = 0;
        if (CompareExchange(&lock->word, &expected, self)) return lock;
        if (expected == self) return nullptr;
        pacer.Wait();
    }
}

int64_t zcRWSpinLock::UnlockExclusive(zcRWSpinLock* lock) {
    if (!lock) return 0;
    return __atomic_exchange_n(&lock->word, 0, __ATOMIC_RELEASE);
}

zcRWSpinLock* zcRWSpinLock::LockShared(zcRWSpinLock* lock) {
    const int64_t self = zcSpinLockOwnerValue();
    SpinPacer pacer;
    int64_t current = 0;
    for (;;) {
        if (current <= 0) {
            if (CompareExchange(&lock->word, &current, current - 1)) return lock;
            // `current` now holds the word's value; retry at once while it is a reader count.
            if (current <= 0) continue;
        }
        if (current == self) return nullptr;
        pacer.Wait();
        current = __atomic_load_n(&lock->word, __ATOMIC_RELAXED);
    }
}

int64_t zcRWSpinLock::UnlockShared(zcRWSpinLock* lock) {
    return __atomic_add_fetch(&lock->word, 1, __ATOMIC_RELEASE);
}
