#pragma once

#include <pthread.h>

// A recursive lock owned by one object (the thread that holds it may enter it
// again, as the allocator's fill step does), the scoped holder that enters and
// leaves it, and a try-enter that never waits.
namespace Korvalen::Lock {

class CriticalSection {
public:
    // Creating the lock cannot fail in a process that may go on: a failure
    // ends the process (fatal error, exit code 1).
    CriticalSection();
    ~CriticalSection();

    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    // Waits until the calling thread holds the lock (again, when it already does).
    void Enter();
    // Leaves one level of the calling thread's hold.
    void Leave();
    // Enters when that is possible without waiting; answers whether it did.
    bool TryEnterNow();

private:
    pthread_mutex_t mutex_;
};

// Enters the section when that is possible without waiting. Answers the
// section when entered, nullptr otherwise (also for a null section).
CriticalSection* TryEnter(CriticalSection* section);

// Enters a section on construction and leaves it on destruction.
class ScopedLock {
public:
    explicit ScopedLock(CriticalSection& section) : section_(&section) { section_->Enter(); }
    explicit ScopedLock(CriticalSection* section) : ScopedLock(*section) {}
    ~ScopedLock() { section_->Leave(); }

    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    CriticalSection* section_;
};

}  // namespace Korvalen::Lock
