#pragma once

#include <atomic>
#include <cstdint>

// Waitable synchronisation objects of the zc library. Each holds one kernel
// handle (an eventfd); failing to create one is fatal: the fatal-error report
// "Failed to create zcSyncEvent." / "Failed to create zcSemaphore." is made and
// the process ends with exit code 1.

// Wait without a time limit.
constexpr uint32_t zcInfinite = 0xffffffffu;

struct zcSyncEvent {
    zcSyncEvent() = default;
    ~zcSyncEvent();
    zcSyncEvent(const zcSyncEvent&) = delete;
    zcSyncEvent& operator=(const zcSyncEvent&) = delete;

    // Creates an unsignalled event (auto-reset unless `manualReset`): true.
    // On failure reports the fatal error and ends the process.
    static bool Create(zcSyncEvent* event, bool manualReset);
    // The fatal-error report of a failed creation; true means "break into
    // the debugger". Built once per process.
    static bool ReportCreateFailure(const struct zcSourceLocation& location);

    // Signals the event. A manual-reset event stays signalled until Reset; an
    // auto-reset event lets exactly one waiter pass.
    void Set();
    void Reset();
    // True when the event was signalled within `timeoutMs` milliseconds
    // (zcInfinite: no limit; 0: only looks).
    bool Wait(uint32_t timeoutMs = zcInfinite);
    void Close();
    bool IsValid() const { return handle >= 0; }

    int handle = -1;
    bool manualReset = false;
    // Counts the Sets (release) and is read by a waiter that passes (acquire):
    // a manual-reset event is not taken from the kernel by its waiters, so
    // without it nothing in the process orders what the setter wrote before
    // Set with what the waiter reads after Wait.
    std::atomic<uint32_t> sets{0};
};

struct zcSemaphore {
    static constexpr uint32_t kMaximumCount = 0x7fffffff;

    zcSemaphore() = default;
    ~zcSemaphore();
    zcSemaphore(const zcSemaphore&) = delete;
    zcSemaphore& operator=(const zcSemaphore&) = delete;

    // Creates a semaphore with count 0 (maximum 0x7fffffff): true. On failure
    // reports the fatal error and ends the process.
    static bool Create(zcSemaphore* semaphore);
    static bool ReportCreateFailure(const struct zcSourceLocation& location);

    // Adds `count` to the semaphore; false (nothing added) when the count
    // would pass the maximum or the signal cannot be written.
    bool Release(uint32_t count = 1);
    // Takes one count: true, or false when none came within `timeoutMs`.
    bool Wait(uint32_t timeoutMs = zcInfinite);
    void Close();

    int handle = -1;
    std::atomic<uint32_t> count{0};
};
