/*
 * Supports a process in handling its own crash: handlers run on a separate stack, and the helpers
 * for threads, memory and mappings use system calls and fixed local buffers instead of the heap. A
 * thread gets its stack from EnsureAlternateSignalStack, or from a ThreadSignalStack object once
 * EnableThreadSignalStacks has been called; both work on one thread-local record, which also
 * remembers the stack to give back. Handlers are installed for the whole process, but a signal
 * stack belongs to one thread, so each thread needs its own. The futex pair lets threads wait for
 * a shared word to change and announce that change.
 */
#include "platform/crash_signals.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

namespace platform {
namespace {

// The alternate signal stack this layer made for the calling thread, and the
// one the thread had before; the stack is taken down when the thread ends.
struct AlternateStack {
    void* block = nullptr;
    stack_t previous{};

    bool Make();
    void Release();
    ~AlternateStack() { Release(); }
};

thread_local AlternateStack t_alternateStack;
std::atomic<bool> g_threadStacksEnabled{false};

size_t PageSize() {
    return static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Succeeds without making anything when the thread already has a large enough stack. `block` stays
// null then, which is how Release knows that the stack is not ours to remove.
bool AlternateStack::Make() {
    if (block) return true;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0) return false;
    if (!(current.ss_flags & SS_DISABLE) && current.ss_size >= kAlternateStackSize) return true;
    // A guard page below the stack turns an overrun of the handler into a
    // fault instead of silent damage.
    const size_t page = PageSize();
    void* mapped = ::mmap(nullptr, kAlternateStackSize + page, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapped == MAP_FAILED) return false;
    ::mprotect(mapped, page, PROT_NONE);
    stack_t stack{};
    // Stacks grow downwards, so the guard is the lowest page of the mapping and the usable stack
    // begins one page above it.
    stack.ss_sp = static_cast<char*>(mapped) + page;
    stack.ss_size = kAlternateStackSize;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(mapped, kAlternateStackSize + page);
        return false;
    }
    // Recorded only after the kernel took the new stack; on every earlier failure `block` is still
    // null and Release does nothing.
    previous = current;
    block = mapped;
    return true;
}

void AlternateStack::Release() {
    if (!block) return;
    // Off the stack first, so that no signal lands on freed memory.
    stack_t restore = previous;
    if (restore.ss_flags & SS_DISABLE) {
        restore = stack_t{};
        restore.ss_flags = SS_DISABLE;
    } else {
        // The flags of a queried stack describe its state; 0 asks the kernel to enable it again.
        restore.ss_flags = 0;
    }
    if (::sigaltstack(&restore, nullptr) != 0) {
        // Still in use (a handler runs on it): leave it mapped.
        return;
    }
    ::munmap(block, kAlternateStackSize + PageSize());
    block = nullptr;
}

// Parses a hexadecimal number; advances *p past it.
uintptr_t ParseHex(const char** p, const char* end) {
    // Takes lower-case digits only. With no digit at the start the answer is 0 and *p does not
    // move, so callers check the character that follows.
    uintptr_t value = 0;
    while (*p < end) {
        const char c = **p;
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else {
            break;
        }
        // For "1f-" the value is 1, then 1 * 16 + 15 = 31, and the dash ends the loop.
        value = value * 16 + static_cast<uintptr_t>(digit);
        ++*p;
    }
    return value;
}

// One line of /proc/self/maps into a region.
bool ParseMapsLine(const char* line, const char* end, MemoryRegion* region) {
    const char* p = line;
    region->start = ParseHex(&p, end);
    if (p >= end || *p != '-') return false;
    ++p;
    region->end = ParseHex(&p, end);
    // Five characters must remain: the space and the four permission letters, as in " r-xp".
    if (p + 5 > end || *p != ' ') return false;
    ++p;
    region->readable = p[0] == 'r';
    region->writable = p[1] == 'w';
    region->executable = p[2] == 'x';
    region->isPrivate = p[3] == 'p';
    region->isStack = false;
    static constexpr char kStack[] = "[stack]";
    const size_t n = sizeof kStack - 1;
    // `end` is where the line stops, so this compares its tail; the length test keeps memcmp from
    // reading before the line's start.
    if (static_cast<size_t>(end - line) >= n && std::memcmp(end - n, kStack, n) == 0) {
        region->isStack = true;
    }
    return true;
}

}  // namespace

bool EnsureAlternateSignalStack() {
    return t_alternateStack.Make();
}

void EnableThreadSignalStacks() {
    // Pairs with the acquire load in ThreadSignalStacksEnabled: a thread that sees true also sees
    // what was written before this store.
    g_threadStacksEnabled.store(true, std::memory_order_release);
}

bool ThreadSignalStacksEnabled() {
    return g_threadStacksEnabled.load(std::memory_order_acquire);
}

ThreadSignalStack::ThreadSignalStack() {
    // A stack that is already recorded belongs to an earlier owner on this thread, so a nested
    // object must not release it.
    if (!ThreadSignalStacksEnabled() || t_alternateStack.block) return;
    // Make also reports success when the thread's existing stack suffices; testing `block` keeps
    // made_ false in that case.
    made_ = t_alternateStack.Make() && t_alternateStack.block;
}

ThreadSignalStack::~ThreadSignalStack() {
    if (made_) t_alternateStack.Release();
}

bool InstallCrashSignalHandlers(SignalHandler handler) {
    struct sigaction action {};
    action.sa_sigaction = handler;
    // SA_ONSTACK lets the handler run even when the fault is an overflow of the thread's normal
    // stack. SA_NODEFER leaves the signal unblocked meanwhile, so a second fault inside the
    // handler reaches the handler again.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    bool ok = true;
    // One failure does not stop the loop: the other signals still get their handler, and the
    // result reports that not all did.
    for (int signal : kCrashSignals) {
        if (::sigaction(signal, &action, nullptr) != 0) ok = false;
    }
    return ok;
}

namespace {
volatile sig_atomic_t g_watchdogExitCode = 1;
void OnWatchdog(int) {
    ::_exit(g_watchdogExitCode);
}
}  // namespace

// The exit code is stored before the alarm is started, so the handler finds the right one. An
// alarm of 0 seconds cancels a pending one instead of arming it.
void ArmExitWatchdog(unsigned seconds, int exitCode) {
    g_watchdogExitCode = exitCode;
    struct sigaction action {};
    action.sa_handler = OnWatchdog;
    action.sa_flags = SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, nullptr);
    ::alarm(seconds);
}

const char* SignalDescription(int signal) {
    // The text is a static, untranslated string; the result is null for a number that is no valid
    // signal.
    return ::sigdescr_np(signal);
}

void RestoreDefaultSignal(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

int ThreadCaptureSignal() {
    // SIGRTMIN is looked up at run time in the C library, so this cannot be a compile-time
    // constant.
    return SIGRTMIN + 6;
}

bool InstallThreadCaptureHandler(SignalHandler handler) {
    struct sigaction action {};
    action.sa_sigaction = handler;
    // Without SA_ONSTACK the handler runs on the interrupted thread's current stack. SA_RESTART
    // resumes many of the system calls the signal breaks into, so the captured thread is disturbed
    // less.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    return ::sigaction(ThreadCaptureSignal(), &action, nullptr) == 0;
}

// Reads the thread's blocked mask from its status file. False also covers bad arguments and a
// thread that is gone or unreadable, so it does not prove that the signal will be delivered.
bool ThreadBlocksSignal(pid_t threadId, int signal) {
    if (threadId <= 0 || signal <= 0 || signal > 64) return false;
    // "/proc/self/task/<id>/status", built without the C library's
    // formatting so that a signal handler may call it.
    char path[64] = "/proc/self/task/";
    size_t n = std::strlen(path);
    char digits[16];
    size_t count = 0;
    for (pid_t v = threadId; v > 0 && count < sizeof digits; v /= 10) {
        // Digits come out lowest first: 120 is stored as '0', '2', '1', and the next loop copies
        // them backwards.
        digits[count++] = static_cast<char>('0' + v % 10);
    }
    while (count > 0) path[n++] = digits[--count];
    std::memcpy(path + n, "/status", sizeof "/status");
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    size_t used = 0;
    for (;;) {
        // One byte is held back for the terminator, which strstr relies on.
        const ssize_t got = ::read(fd, buffer + used, sizeof buffer - 1 - used);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        used += static_cast<size_t>(got);
        if (used == sizeof buffer - 1) break;
    }
    ::close(fd);
    buffer[used] = '\0';
    // The leading newline ties the match to the start of a line.
    static constexpr char kKey[] = "\nSigBlk:";
    const char* line = std::strstr(buffer, kKey);
    if (!line) return false;
    const char* p = line + sizeof kKey - 1;
    while (*p == ' ' || *p == '\t') ++p;
    const uintptr_t mask = ParseHex(&p, buffer + used);
    // Signal n is bit n - 1: for signal 10 a mask of 200 (hexadecimal) shifted right by 9 gives 1,
    // so it is blocked.
    return (mask >> (signal - 1)) & 1;
}

bool SignalThread(pid_t threadId, int signal) {
    // Naming the process as well keeps the signal from reaching another process that has since
    // been given the same thread id.
    return ::syscall(SYS_tgkill, ::getpid(), threadId, signal) == 0;
}

// Reads the directory with the raw system call, since opendir would allocate. The calling thread
// is in the list too, and ids beyond `capacity` are dropped.
size_t ListThreadIds(pid_t* out, size_t capacity) {
    const int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t count = 0;
    alignas(8) char buffer[4096];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (long offset = 0; offset < n;) {
            // linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
            unsigned short length;
            std::memcpy(&length, buffer + offset + 16, sizeof length);
            const char* name = buffer + offset + 19;
            // Skips the "." and ".." entries.
            if (name[0] >= '0' && name[0] <= '9' && count < capacity) {
                long id = 0;
                for (const char* c = name; *c >= '0' && *c <= '9'; ++c) id = id * 10 + (*c - '0');
                out[count++] = static_cast<pid_t>(id);
            }
            offset += length;
        }
    }
    ::close(fd);
    return count;
}

// Lets the kernel do the copy, so an unmapped address gives an error instead of a fault in the
// caller. Anything less than `size` bytes is a failure.
bool ReadProcessMemory(uintptr_t address, void* out, size_t size) {
    if (size == 0) return true;
    // The second test catches a range that wraps: a start 0x1000 below the top of the address
    // space plus 0x2000 gives 0x1000, less than the start.
    if (address == 0 || address + size < address) return false;
    struct iovec local {
        out, size
    };
    struct iovec remote {
        reinterpret_cast<void*>(address), size
    };
    const ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    return n == static_cast<ssize_t>(size);
}

// Takes the mappings line by line through a fixed buffer until one contains `address`; a region's
// end is exclusive. `below` gets the region listed just before, which need not touch this one, or
// zeros when the match is the first.
bool QueryMemoryRegion(uintptr_t address, MemoryRegion* region, MemoryRegion* below) {
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[8192];
    size_t used = 0;
    bool found = false;
    bool eof = false;
    MemoryRegion previous{};
    while (!found) {
        if (!eof && used < sizeof buffer) {
            const ssize_t n = ::read(fd, buffer + used, sizeof buffer - used);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                eof = true;
            } else {
                used += static_cast<size_t>(n);
            }
        }
        char* newline = static_cast<char*>(std::memchr(buffer, '\n', used));
        if (!newline) {
            if (eof || used == sizeof buffer) {
                // A last line without its end, or one longer than the buffer:
                // only its start matters.
                if (used == 0) break;
                newline = buffer + used;
            } else {
                // Only part of a line is here, so go round and read more behind it.
                continue;
            }
        }
        MemoryRegion current{};
        if (ParseMapsLine(buffer, newline, &current) && address >= current.start &&
            address < current.end) {
            *region = current;
            if (below) *below = previous;
            found = true;
        }
        previous = current;
        // Drops the line with its newline and moves the rest to the front: with "ab\ncd" the
        // newline is at 2, 3 bytes go and 2 remain.
        const size_t consumed =
            newline < buffer + used ? static_cast<size_t>(newline - buffer) + 1 : used;
        std::memmove(buffer, buffer + consumed, used - consumed);
        used -= consumed;
        if (eof && used == 0) break;
    }
    ::close(fd);
    return found;
}

// True once the word differs from `expected`, false when time runs out first. A negative timeout
// means no limit, and 0 checks the word once without sleeping.
bool FutexWait(const volatile int32_t* word, int32_t expected, int timeoutMs) {
    struct timespec deadline {};
    if (timeoutMs >= 0) {
        ::clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += timeoutMs / 1000;
        deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
        // Keeps the nanoseconds below one second: 1500 ms added to 0.7 s gives 1 s and 1200000000
        // ns, carried to 2 s and 200000000 ns.
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    while (__atomic_load_n(word, __ATOMIC_ACQUIRE) == expected) {
        // The kernel takes a relative time here, so it is worked out anew each round; early
        // wake-ups then do not lengthen the total wait.
        struct timespec remaining {};
        if (timeoutMs >= 0) {
            struct timespec now {};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            long long ns =
                (deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
            if (ns <= 0) return false;
            remaining.tv_sec = static_cast<time_t>(ns / 1000000000LL);
            remaining.tv_nsec = static_cast<long>(ns % 1000000000LL);
        }
        ::syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected,
                  timeoutMs >= 0 ? &remaining : nullptr, nullptr, 0);
    }
    return true;
}

// Change the word before calling this: a woken waiter loads it again and goes back to sleep if it
// still holds the expected value.
void FutexWakeAll(const volatile int32_t* word) {
    ::syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace platform
