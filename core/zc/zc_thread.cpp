#include "core/zc/zc_thread.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "core/zc/zc_fatal.h"
#include "core/zc/zc_wait.h"
#include "platform/crash_signals.h"
#include "platform/errors.h"
#include "platform/thread_id.h"

namespace {

thread_local std::string t_threadName;

// The library's priority numbers 1 to 7 as nice values of the thread (idle,
// lowest, below normal, normal, above normal, highest, time critical).
constexpr int kNiceForPriority[8] = {0, 19, 10, 5, 0, -5, -10, -20};

static_assert(sizeof(pthread_t) <= sizeof(zcThreadHandle::storage));

pthread_t SystemHandle(const zcThreadHandle& handle) {
    pthread_t system;
    std::memcpy(&system, handle.storage, sizeof system);
    return system;
}

zcThreadHandle HandleOf(pthread_t system) {
    zcThreadHandle handle;
    std::memcpy(handle.storage, &system, sizeof system);
    return handle;
}

}  // namespace

void* zcThreadStartRoutine(void* object) {
    // Once crash reporting is installed, a stack overflow here still gets
    // its report.
    platform::ThreadSignalStack signalStack;
    zcThread* thread = static_cast<zcThread*>(object);
    void* argument = thread->argument;
    zcThreadRoutine routine = thread->start.load(std::memory_order_acquire);
    thread->threadId = platform::CurrentThreadId();
    thread->start.store(nullptr, std::memory_order_release);
    // The thread object may be gone from here on; only its address is used.
    zcWakeAddress(&thread->start);
    routine(argument);
    return nullptr;
}

bool zcThread::WaitUntilStarted(std::atomic<zcThreadRoutine>* startSlot) {
    zcAddressPredicate empty{startSlot, zcIsZero};
    return zcWaitOnAddress(startSlot, &empty, zcWaitForever);
}

zcThread::~zcThread() {
    WaitUntilStarted(&start);
    // Nobody can join the thread once its object is gone: let it release its
    // resources by itself when it ends.
    if (hasHandle) pthread_detach(SystemHandle(handle));
}

int32_t zcThread::Create(zcThread* thread, zcThreadRoutine routine, void* argument,
                         uint32_t stackSize) {
    WaitUntilStarted(&thread->start);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (stackSize != 0) {
        size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        size_t size = (static_cast<size_t>(stackSize) + page - 1) / page * page;
        if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
        pthread_attr_setstacksize(&attributes, size);
    }
    if (thread->hasHandle) {
        pthread_detach(SystemHandle(thread->handle));
        thread->hasHandle = false;
    }
    thread->argument = argument;
    thread->threadId = 0;
    thread->start.store(routine, std::memory_order_release);
    pthread_t handle;
    int error = pthread_create(&handle, &attributes, zcThreadStartRoutine, thread);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        thread->start.store(nullptr, std::memory_order_release);
        return error;
    }
    thread->handle = HandleOf(handle);
    thread->hasHandle = true;
    return 0;
}

int32_t zcThread::Join() {
    if (!hasHandle) return platform::kErrorInvalidHandle;
    hasHandle = false;
    int error = pthread_join(SystemHandle(handle), nullptr);
    return error == 0 ? 0 : static_cast<int32_t>(platform::Win32ErrorFromErrno(error));
}

void zcThread::SetCurrentThreadName(const char* name) {
    if (!name) return;
    t_threadName = name;
    platform::SetKernelThreadName(name);
    SetDebuggerThreadName(name);
}

void zcThread::SetDebuggerThreadName(const char* name) {
    // Debuggers of this platform read the kernel's thread name.
    if (name && zcIsDebuggerAttached()) platform::SetKernelThreadName(name);
}

const char* zcThread::GetCurrentThreadName() {
    return t_threadName.c_str();
}

void zcThread::SetPriority(zcThread* thread, uint32_t number) {
    if (number > 7) return;
    // The kernel id is known once the thread has taken its start.
    WaitUntilStarted(&thread->start);
    if (thread->threadId == 0) return;
    int nice;
    if (number == 0) {
        errno = 0;
        nice = ::getpriority(PRIO_PROCESS, platform::CurrentThreadId());
        if (nice == -1 && errno != 0) return;
    } else {
        nice = kNiceForPriority[number];
    }
    (void)::setpriority(PRIO_PROCESS, thread->threadId, nice);
}

zcThreadHandle zcThread::CurrentHandle() {
    return HandleOf(::pthread_self());
}

int32_t zcThread::SetAffinity(const zcThreadHandle& handle, uint64_t mask) {
    cpu_set_t process;
    uint64_t processMask = 0;
    if (::sched_getaffinity(::getpid(), sizeof process, &process) == 0) {
        for (int cpu = 0; cpu < 64; ++cpu) {
            if (CPU_ISSET(cpu, &process)) processMask |= uint64_t{1} << cpu;
        }
    } else {
        processMask = ~uint64_t{0};
    }
    uint64_t allowed = mask & processMask;
    if (allowed == 0) return platform::kErrorInvalidParameter;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < 64; ++cpu) {
        if (allowed & (uint64_t{1} << cpu)) CPU_SET(cpu, &set);
    }
    int error = pthread_setaffinity_np(SystemHandle(handle), sizeof set, &set);
    return error == 0 ? 0 : static_cast<int32_t>(platform::Win32ErrorFromErrno(error));
}
