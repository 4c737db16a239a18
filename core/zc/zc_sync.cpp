#include "core/zc/zc_sync.h"

#include <cerrno>
#include <cstdint>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "core/zc/zc_fatal.h"
#include "platform/clock.h"

namespace {

// Waits until `fd` is readable or the time is up; true when readable.
bool WaitReadable(int fd, uint32_t timeoutMs, uint64_t deadline) {
    for (;;) {
        int wait = -1;
        if (timeoutMs != zcInfinite) {
            uint64_t now = platform::MonotonicNanoseconds();
            uint64_t left = deadline > now ? deadline - now : 0;
            // Round up so that a wait never ends before its time.
            uint64_t ms = (left + 999999) / 1000000;
            wait = ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
        }
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, wait);
        if (n > 0) return true;
        if (n == 0) {
            if (timeoutMs == zcInfinite) continue;
            if (platform::MonotonicNanoseconds() >= deadline) return false;
            continue;
        }
        if (errno != EINTR) return false;
    }
}

uint64_t DeadlineFor(uint32_t timeoutMs) {
    if (timeoutMs == zcInfinite) return UINT64_MAX;
    return platform::MonotonicNanoseconds() + static_cast<uint64_t>(timeoutMs) * 1000000ull;
}

// Takes the counter (or one count with EFD_SEMAPHORE) without blocking.
bool TryTake(int fd) {
    uint64_t value;
    for (;;) {
        ssize_t n = ::read(fd, &value, sizeof value);
        if (n == sizeof value) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

// Adds to the counter; false when the write fails.
bool Add(int fd, uint64_t value) {
    for (;;) {
        ssize_t n = ::write(fd, &value, sizeof value);
        if (n == sizeof value) return true;
        if (n >= 0 || errno != EINTR) return false;
    }
}

// Breaks when the report asks for it, then ends the process.
[[noreturn]] void FailCreation(bool breakRequested) {
    if (breakRequested) zcDebugBreak();
    zcTerminateProcess();
}

}  // namespace

bool zcSyncEvent::ReportCreateFailure(const zcSourceLocation& location) {
    static zcAssertionInfo info(location, "PANIC", "Failed to create zcSyncEvent.");
    return info.Report();
}

bool zcSyncEvent::Create(zcSyncEvent* event, bool manualReset) {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) FailCreation(ReportCreateFailure(zcSourceLocation()));
    event->Close();
    event->handle = fd;
    event->manualReset = manualReset;
    return true;
}

zcSyncEvent::~zcSyncEvent() {
    Close();
}

void zcSyncEvent::Close() {
    if (handle >= 0) {
        // Taking the count first orders the close after every Set that
        // signalled it (a waiter often closes an event the moment its setter
        // has written to it).
        TryTake(handle);
        ::close(handle);
    }
    handle = -1;
}

void zcSyncEvent::Set() {
    const int fd = handle;
    sets.fetch_add(1, std::memory_order_release);
    Add(fd, 1);
}

void zcSyncEvent::Reset() {
    TryTake(handle);
}

bool zcSyncEvent::Wait(uint32_t timeoutMs) {
    uint64_t deadline = DeadlineFor(timeoutMs);
    for (;;) {
        if (!WaitReadable(handle, timeoutMs, deadline)) return false;
        // A manual-reset event stays signalled; an auto-reset one is taken by
        // the first waiter, and the others wait again.
        if (manualReset) {
            sets.load(std::memory_order_acquire);
            return true;
        }
        if (TryTake(handle)) return true;
    }
}

bool zcSemaphore::ReportCreateFailure(const zcSourceLocation& location) {
    static zcAssertionInfo info(location, "PANIC", "Failed to create zcSemaphore.");
    return info.Report();
}

bool zcSemaphore::Create(zcSemaphore* semaphore) {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    if (fd < 0) FailCreation(ReportCreateFailure(zcSourceLocation()));
    semaphore->Close();
    semaphore->handle = fd;
    semaphore->count.store(0);
    return true;
}

zcSemaphore::~zcSemaphore() {
    Close();
}

void zcSemaphore::Close() {
    if (handle >= 0) ::close(handle);
    handle = -1;
}

bool zcSemaphore::Release(uint32_t n) {
    uint32_t current = count.load();
    do {
        if (n > kMaximumCount - current) return false;
    } while (!count.compare_exchange_weak(current, current + n));
    if (Add(handle, n)) return true;
    count.fetch_sub(n);  // nothing was released
    return false;
}

bool zcSemaphore::Wait(uint32_t timeoutMs) {
    uint64_t deadline = DeadlineFor(timeoutMs);
    for (;;) {
        if (!WaitReadable(handle, timeoutMs, deadline)) return false;
        if (TryTake(handle)) {
            count.fetch_sub(1);
            return true;
        }
    }
}
