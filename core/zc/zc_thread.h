#pragma once

#include <atomic>
#include <cstdint>

// Threads of the zc library. Every thread starts in zcThreadStartRoutine,
// which takes the routine and its argument from the thread object's start
// slot and clears the slot; a thread object is not destroyed, and not started
// again, before its previous start has been taken.

using zcThreadRoutine = void (*)(void* argument);

// The system's handle of a thread, kept as opaque storage so that the
// system's thread header stays out of the library's includers.
struct zcThreadHandle {
    alignas(8) unsigned char storage[8] = {};
};

struct zcThread {
    zcThread() = default;
    // Waits until a pending start has been taken. Does not wait for the thread;
    // a thread that was not joined is detached.
    ~zcThread();
    zcThread(const zcThread&) = delete;
    zcThread& operator=(const zcThread&) = delete;

    // Starts routine(argument) on a new thread with `stackSize` bytes of stack
    // (0: the default). Answers 0 or the error number of the failed start.
    // A thread of an earlier start that was never joined is detached.
    static int32_t Create(zcThread* thread, zcThreadRoutine routine, void* argument,
                          uint32_t stackSize);
    // Waits without limit until the start slot is empty (the start was taken).
    static bool WaitUntilStarted(std::atomic<zcThreadRoutine>* startSlot);

    // Names the calling thread. The kernel keeps 15 bytes; the full name stays
    // in the thread's record (GetCurrentThreadName).
    static void SetCurrentThreadName(const char* name);
    // Names the calling thread for an attached debugger (nothing without one).
    static void SetDebuggerThreadName(const char* name);
    // The full name given to the calling thread ("" before any).
    static const char* GetCurrentThreadName();

    // Priority by the library's number: 0 copies the calling thread's
    // priority, 1 to 7 are idle, lowest, below normal, normal, above normal,
    // highest and time critical. The result is not reported.
    static void SetPriority(zcThread* thread, uint32_t number);
    // Limits the thread to the processors of `mask` that the process may use:
    // 0, 87 when none remains (nothing changes), or a Win32 error.
    static int32_t SetAffinity(const zcThreadHandle& handle, uint64_t mask);
    // The handle of the calling thread.
    static zcThreadHandle CurrentHandle();

    // Waits until the thread has ended and releases it: 0, or 6 when there is
    // no thread to join.
    int32_t Join();

    zcThreadHandle handle{};
    bool hasHandle = false;
    std::atomic<zcThreadRoutine> start{nullptr};
    void* argument = nullptr;
    // The kernel thread id, written by the new thread before it clears `start`.
    uint32_t threadId = 0;
};

// The start routine of every zc thread; its argument is the thread object.
void* zcThreadStartRoutine(void* thread);

// Runs routine(argument) beside the caller: on a thread of its own, or in
// place (before the constructor returns) when the thread cannot start.
// Join, or the destructor, waits until it has ended.
class zcRunAside {
public:
    zcRunAside(zcThreadRoutine routine, void* argument) {
        aside_ = zcThread::Create(&thread_, routine, argument, 0) == 0;
        if (!aside_) routine(argument);
    }
    ~zcRunAside() { Join(); }
    zcRunAside(const zcRunAside&) = delete;
    zcRunAside& operator=(const zcRunAside&) = delete;
    void Join() {
        if (aside_) thread_.Join();
        aside_ = false;
    }

private:
    zcThread thread_;
    bool aside_ = false;
};
