#pragma once

#include <cstdint>
#include <shared_mutex>

// The 64-bit spin-lock word that guards shared library objects:
//   0         free;
//   positive  held exclusively by the thread whose id is (word - 1);
//   negative  held shared, -word readers.
// A thread that already holds the word exclusively and asks again (for either
// kind of hold) takes no second hold: it gets null and releases nothing.
struct zcRWSpinLock {
    int64_t word = 0;

    // Exclusive hold: compare-exchanges 0 to (thread id + 1), spinning with a
    // processor pause between tries and yielding after the 1000th failed try and
    // after every further 100,000. Answers the lock, or null when the caller
    // already holds it.
    static zcRWSpinLock* LockExclusive(zcRWSpinLock* lock);
    // Releases an exclusive hold (stores 0); null does nothing and answers 0.
    // Answers the previous word.
    static int64_t UnlockExclusive(zcRWSpinLock* lock);

    // Shared hold: joins the readers (0 to -1, v to v - 1) with the same pacing
    // while another thread holds the word exclusively. Answers the lock, or null
    // when the caller holds it exclusively.
    static zcRWSpinLock* LockShared(zcRWSpinLock* lock);
    // Releases a shared hold (adds 1); answers the new word.
    static int64_t UnlockShared(zcRWSpinLock* lock);
};

// The owner value the calling thread stores into a word it holds exclusively.
int64_t zcSpinLockOwnerValue();

// Scoped releases of a reader/writer lock that the owner acquired before
// constructing the guard.
class zcExclusiveLockGuard {
public:
    explicit zcExclusiveLockGuard(std::shared_mutex* lock) : lock_(lock) {}
    ~zcExclusiveLockGuard() {
        if (lock_) lock_->unlock();
    }
    zcExclusiveLockGuard(const zcExclusiveLockGuard&) = delete;
    zcExclusiveLockGuard& operator=(const zcExclusiveLockGuard&) = delete;

private:
    std::shared_mutex* lock_;
};

class zcSharedLockGuard {
public:
    explicit zcSharedLockGuard(std::shared_mutex* lock) : lock_(lock) {}
    ~zcSharedLockGuard() {
        if (lock_) lock_->unlock_shared();
    }
    zcSharedLockGuard(const zcSharedLockGuard&) = delete;
    zcSharedLockGuard& operator=(const zcSharedLockGuard&) = delete;

private:
    std::shared_mutex* lock_;
};
