/*
 * Starts, identifies, joins and tunes threads through reference-counted records. Create makes a
 * record and starts ThreadMain, which puts the record in the current-thread slot, publishes the
 * kernel id, runs the procedure and the thread-local destructors, and then marks the record as
 * ended. The state field drives this: 0 holds a thread back, 1 lets it run, and a negative value
 * means ended, which Join waits for. Initialize sets up the shared lock and slot and gives the
 * calling thread a record; Create and GetCurrent call it themselves. Thread pools take part
 * through g_poolHooks.
 */
#include "core/thread/thread.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "core/lock/atomic.h"
#include "core/module/module_registry.h"
#include "core/thread/thread_internal.h"
#include "platform/crash_signals.h"
#include "platform/system_facts.h"
#include "platform/thread_id.h"

namespace Korvalen::Thread {

namespace {

struct PriorityRow {
    int windows;  // the Windows thread priority the level stands for
    int nice;     // what it sets here: the thread's nice value
};

// Levels 0..6. Raising a priority above normal (a negative nice value) needs
// the privilege to do so; without it the call answers false.
constexpr PriorityRow kPriorities[7] = {
    {-15, 19}, {-2, 10}, {-1, 5}, {0, 0}, {1, -5}, {2, -10}, {15, -20},
};

std::once_flag g_once;
std::atomic<bool> g_initialized{false};
Lock::CriticalSection* g_slotLock = nullptr;
ThreadLocalStorage::Slot g_currentThread;
ThreadRecord* g_mainRecord = nullptr;
// 0: the executable's default stack; no code changes it.
size_t g_defaultStackSize = 0;
// The hooks are null until SetPoolHooks is called, so each use tests its hook first.
PoolHooks g_poolHooks{};

void* ThreadMain(void* argument) {
    // Once crash reporting is installed, a stack overflow here still gets
    // its report.
    platform::ThreadSignalStack signalStack;
    auto* record = static_cast<ThreadRecord*>(argument);
    g_currentThread.Set(record);
    if (record->Name()[0]) platform::SetKernelThreadName(record->Name());
    record->threadId.store(platform::CurrentThreadId(), std::memory_order_release);
    record->threadId.notify_all();

    // Create stores 1 before it starts the thread, so such a thread passes straight through; the
    // loop holds back a record whose state is still 0.
    int state;
    while ((state = record->state.load(std::memory_order_acquire)) == 0) record->state.wait(0);

    record->exitCode = record->procedure(record->userData);
    // The destructors run while the slot still names this record, so they can ask for the current
    // thread.
    ThreadLocalStorage::RunDestructors();
    g_currentThread.Set(nullptr);
    // The release store makes exitCode visible to a thread that reads the state with acquire, and
    // it follows the destructors so that a joiner finds them finished. This thread's own reference
    // keeps the record alive through notify_all; Release comes last because it may free the
    // record.
    record->state.store(-1, std::memory_order_release);
    record->state.notify_all();
    Release(record);
    return nullptr;
}

// Start-up registration: the main thread is the one that loads the program.
// At exit the module registry shuts the thread-local values of foreign
// threads down first, then this layer, then the allocator.
struct StartUp {
    StartUp() { Initialize(); }
} g_startUp;

Using::ModuleUse g_threadUse("Korvalen::Thread", &Shutdown, {"Korvalen::Memory"});
Using::ModuleUse g_tlsUse("Korvalen::ThreadLocalStorage",
                          &ThreadLocalStorage::RunForeignDestructors, {"Korvalen::Thread"});

}  // namespace

namespace Internal {

// Valid only after Initialize, which creates the lock.
Lock::CriticalSection& SlotLock() {
    return *g_slotLock;
}
ThreadLocalStorage::Slot& CurrentThreadSlot() {
    return g_currentThread;
}
bool IsInitialized() {
    return g_initialized.load(std::memory_order_acquire);
}

}  // namespace Internal

ThreadRecord* ThreadRecord::Create(Procedure procedure, void* userData, const char* name) {
    const size_t length = name ? std::strlen(name) : 0;
    // Record and name share one block, the name right behind the record, so one free releases
    // both.
    void* block = std::malloc(sizeof(ThreadRecord) + length + 1);
    if (!block) return nullptr;
    auto* record = new (block) ThreadRecord();
    record->hasHandle = false;
    record->threadId.store(0);
    record->affinityMode = 0;
    record->affinityIndex = 0;
    record->userData = userData;
    record->procedure = procedure;
    record->state.store(0);
    // ThreadMain drops one reference when the thread ends; the other belongs to the side that
    // created it.
    record->references = 2;
    record->exitCode = 0;
    record->poolWorker = nullptr;
    char* text = reinterpret_cast<char*>(record + 1);
    if (length) std::memcpy(text, name, length);
    text[length] = '\0';
    return record;
}

void ThreadRecord::Destroy(ThreadRecord* record) {
    if (!record) return;
    record->~ThreadRecord();
    std::free(record);
}

int WindowsPriorityOfLevel(int level) {
    return level >= 0 && level <= 6 ? kPriorities[level].windows : 0;
}

int LevelOfWindowsPriority(int windowsPriority) {
    for (int level = 0; level <= 6; ++level)
        if (kPriorities[level].windows == windowsPriority) return level;
    return -1;
}

void Initialize() {
    std::call_once(g_once, [] {
        g_slotLock = new Lock::CriticalSection();
        g_initialized.store(true, std::memory_order_release);
        g_currentThread.Init();
        ThreadRecord* main = ThreadRecord::Create(nullptr, nullptr, nullptr);
        main->threadId.store(platform::CurrentThreadId());
        main->state.store(1);
        // No ThreadMain runs for this record, so there is no second reference. Its hasHandle stays
        // false, which makes Join answer false instead of waiting.
        main->references = 1;
        g_mainRecord = main;
        g_currentThread.Set(main);
    });
}

bool Create(Procedure procedure, void* userData, ThreadRecord** out, const char* name,
            size_t stackSize) {
    Initialize();
    ThreadRecord* record = ThreadRecord::Create(procedure, userData, name);
    // Filled before the thread starts, so the procedure can already read its record there; a
    // failed start sets it back to null.
    if (out) *out = record;
    if (!record) return false;
    record->state.store(1, std::memory_order_release);
    if (stackSize == 0) stackSize = g_defaultStackSize;

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (stackSize > 0) {
        // The size is a reservation: the pages are committed as they are used.
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
        size_t size = stackSize < minimum ? minimum : stackSize;
        // Rounds up to whole pages: with pages of 4096 bytes, 20000 becomes 20480.
        size = (size + page - 1) / page * page;
        pthread_attr_setstacksize(&attributes, size);
    }
    pthread_t handle;
    const int error = pthread_create(&handle, &attributes, ThreadMain, record);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        // No thread took over its reference, so the record is destroyed directly; a single Release
        // would leave one reference behind.
        ThreadRecord::Destroy(record);
        if (out) *out = nullptr;
        return false;
    }
    record->handle = handle;
    record->hasHandle = true;
    // The kernel's id is known once the thread runs.
    record->threadId.wait(0, std::memory_order_acquire);
    return true;
}

ThreadRecord* Create(const char* name, Procedure procedure, void* userData) {
    ThreadRecord* record = nullptr;
    Create(procedure, userData, &record, name, 0);
    return record;
}

bool Release(ThreadRecord* record) {
    if (!record) return true;
    if (Atomic::Decrement(&record->references) <= 0) {
        // "Closing the handle": the thread's resources go back to the system
        // when it ends; nobody waits on it through the system.
        if (record->hasHandle) pthread_detach(record->handle);
        record->hasHandle = false;
        ThreadRecord::Destroy(record);
    }
    return true;
}

ThreadRecord* GetCurrent() {
    Initialize();
    auto* record = static_cast<ThreadRecord*>(g_currentThread.Get());
    // A pool worker answers with the record of its current job when the hook names one, and
    // otherwise with the record in the slot.
    if (record && record->poolWorker && g_poolHooks.currentJob) {
        ThreadRecord* job = g_poolHooks.currentJob(record->poolWorker);
        if (job) return job;
    }
    return record;
}

bool Join(ThreadRecord* record) {
    if (!record || record->state.load(std::memory_order_acquire) < 0) return true;
    // A record that has a poolWorker but is not that worker's own stands for a job. The wait is
    // then for the worker to become idle, not for a thread to end.
    const bool poolJob = record->poolWorker && g_poolHooks.workerRecord &&
                         g_poolHooks.workerRecord(record->poolWorker) != record;
    if (poolJob) {
        if (g_poolHooks.waitIdle) g_poolHooks.waitIdle(record->poolWorker);
        return true;
    }
    if (!record->hasHandle) return false;  // the main thread: nothing to wait on
    int state;
    // The value just read goes into wait, so a change in between is not missed. The loop looks
    // again because a wake-up alone does not prove that the thread ended.
    while ((state = record->state.load(std::memory_order_acquire)) >= 0)
        record->state.wait(state, std::memory_order_acquire);
    return true;
}

bool SetPriority(ThreadRecord* record, int level) {
    if (level < 0 || level > 6 || !record) return false;
    if (record->state.load(std::memory_order_acquire) < 0) return false;
    // For a thread started by Create, the id is set before Create returns. That matters because
    // setpriority takes 0 as the caller.
    const pid_t tid = static_cast<pid_t>(record->threadId.load());
    return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kPriorities[level].nice) == 0;
}

int GetPriority(ThreadRecord* record) {
    if (!record || record->state.load(std::memory_order_acquire) < 0) return -1;
    // -1 is a legal nice value as well as the error answer, so errno must be cleared beforehand to
    // tell them apart.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(record->threadId.load()));
    if (nice == -1 && errno != 0) return -1;
    for (int level = 0; level <= 6; ++level)
        if (kPriorities[level].nice == nice) return level;
    return -1;
}

uint32_t GetProcessorCount() {
    return platform::OnlineProcessorCount();
}

uint64_t AffinityMask(const Affinity& affinity, uint32_t processorCount) {
    if (affinity.mode == 0) {
        if (affinity.index < 0 || static_cast<uint32_t>(affinity.index) >= processorCount) return 0;
        return uint64_t(1) << (affinity.index % 64);
    }
    // Eight processors give 0xFF. From 64 up the full mask is written out, because shifting a
    // 64-bit value by 64 is undefined.
    if (affinity.mode == 1)
        return processorCount < 64 ? (uint64_t(1) << processorCount) - 1 : ~uint64_t(0);
    return 0;
}

bool SetAffinity(ThreadRecord* record, const Affinity& affinity) {
    if (!record || record->state.load(std::memory_order_acquire) < 0) return false;
    const uint64_t mask = AffinityMask(affinity, GetProcessorCount());
    if (mask == 0) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < 64; ++cpu)
        if (mask & (uint64_t(1) << cpu)) CPU_SET(cpu, &set);
    const pid_t tid = static_cast<pid_t>(record->threadId.load());
    if (sched_setaffinity(tid, sizeof set, &set) != 0) return false;
    // Stored only once the kernel has accepted the mask, so a refused call leaves the earlier
    // values in place.
    record->affinityMode = affinity.mode;
    record->affinityIndex = affinity.index;
    return true;
}

void Shutdown() {
    // A second call finds null here and skips the record. The destructors run first, while the
    // record still exists, and the slot is emptied before the record is freed so that GetCurrent
    // on this thread cannot answer a dangling pointer.
    if (g_mainRecord) {
        ThreadLocalStorage::RunDestructors();
        if (g_currentThread.Get() == g_mainRecord) g_currentThread.Set(nullptr);
        ThreadRecord::Destroy(g_mainRecord);
        g_mainRecord = nullptr;
    }
    if (g_poolHooks.shutdownDefaultPool) g_poolHooks.shutdownDefaultPool();
}

void SetPoolHooks(const PoolHooks& hooks) {
    g_poolHooks = hooks;
}

}  // namespace Korvalen::Thread
