#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// What stands in for the system's unhandled-exception filter and for the
// suspension of threads during a crash: handlers for the fault signals on an
// alternate stack, a real-time signal that each thread answers by capturing
// its own state, and reads of the process's memory that never fault.
// Everything here is safe to call from a signal handler unless said otherwise.
namespace platform {

using SignalHandler = void (*)(int signal, siginfo_t* info, void* ucontext);

// The signals that end the process with a crash report.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

// Size of the alternate signal stacks: room for the whole crash handling.
constexpr size_t kAlternateStackSize = 512 * 1024;

// Gives the calling thread an alternate signal stack of kAlternateStackSize
// (once; later calls keep the stack it has), so that a crash handler runs even
// when the thread's own stack is exhausted. A stack made here is freed when
// the thread ends. Not for signal handlers.
bool EnsureAlternateSignalStack();

// Crash handling turns this on when it installs: from then on every thread
// that opens a ThreadSignalStack gets an alternate signal stack of its own.
void EnableThreadSignalStacks();
bool ThreadSignalStacksEnabled();

// Placed at the top of a thread's start routine: while it lives, the thread
// has an alternate signal stack of kAlternateStackSize when thread signal
// stacks are enabled. The stack is taken down and freed when it ends, and a
// stack the thread had before is put back.
class ThreadSignalStack {
public:
    ThreadSignalStack();
    ~ThreadSignalStack();
    ThreadSignalStack(const ThreadSignalStack&) = delete;
    ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

private:
    bool made_ = false;
};

// Installs `handler` for every crash signal, running on the alternate stack
// where the thread has one, with the signal left unblocked inside the handler
// so that a fault during the handling reaches the handler again.
bool InstallCrashSignalHandlers(SignalHandler handler);

// Ends the process with `exitCode` unless it has ended `seconds` from now.
// The crash handling arms it: a crash inside the allocator or the loader can
// leave a lock held that the handling then waits for, and a crashed process
// must end rather than hang. Safe in a signal handler.
void ArmExitWatchdog(unsigned seconds, int exitCode);

// The system's description of the signal ("Segmentation fault"), or null for
// a number it does not know. Safe in a signal handler.
const char* SignalDescription(int signal);

// Puts back the system's default action for the signal.
void RestoreDefaultSignal(int signal);

// The real-time signal that asks a thread to capture itself.
int ThreadCaptureSignal();
bool InstallThreadCaptureHandler(SignalHandler handler);

// Whether a thread of this process has the signal blocked (such a thread
// cannot answer it). False when it cannot be told.
bool ThreadBlocksSignal(pid_t threadId, int signal);

// Sends the signal to one thread of this process.
bool SignalThread(pid_t threadId, int signal);

// The kernel ids of this process's threads, at most `capacity` of them, in
// the order the kernel lists them. Answers the number written.
size_t ListThreadIds(pid_t* out, size_t capacity);

// Copies `size` bytes at `address` of this process into `out`. False, and no
// fault, when any of them cannot be read.
bool ReadProcessMemory(uintptr_t address, void* out, size_t size);

// One mapping of this process's address space.
struct MemoryRegion {
    uintptr_t start = 0;
    uintptr_t end = 0;  // one past the last byte
    bool readable = false;
    bool writable = false;
    bool executable = false;
    bool isPrivate = false;
    bool isStack = false;  // the main thread's stack ("[stack]")
};

// The mapping that holds the address, and the one just below it (the guard
// or the end of the previous mapping) in `below` when given. False when the
// address is not mapped.
bool QueryMemoryRegion(uintptr_t address, MemoryRegion* region, MemoryRegion* below = nullptr);

// Waits while *word equals `expected`, at most `timeoutMs` (-1: without
// limit). False on time-out.
bool FutexWait(const volatile int32_t* word, int32_t expected, int timeoutMs);
void FutexWakeAll(const volatile int32_t* word);

}  // namespace platform
