#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// Named threads started through one start routine, each with a
// reference-counted record, and the waits, priorities and affinities on them.
//
// A record starts with two references, the creator's and the thread's. The
// thread drops its own when its procedure has returned (after the thread's
// thread-local destructors ran); the creator drops its own with Release,
// usually after Join. Whoever drops the last one frees the record, so either
// order is safe.
//
// The full name stays in the record; the kernel gets its first 15 bytes, the
// most it keeps.
namespace Korvalen::Thread {

using Procedure = int (*)(void* userData);

struct PoolWorker;  // a worker of the thread pool

struct ThreadRecord {
    pthread_t handle;                // valid when hasHandle
    bool hasHandle;                  // the main thread and pool jobs have none
    std::atomic<uint32_t> threadId;  // kernel thread id, known when Create returns
    int32_t affinityMode;            // see Affinity
    int32_t affinityIndex;
    void* userData;
    Procedure procedure;
    std::atomic<int32_t> state;   // 0 held, 1 running, -1 finished
    volatile int32_t references;  // changed only atomically
    int exitCode;                 // the procedure's result once it returned
    PoolWorker* poolWorker;       // the pool worker running this thread or job
    // The name's characters follow the record in the same block.
    const char* Name() const { return reinterpret_cast<const char*>(this + 1); }

    // A new record: no handle, thread id 0, affinity {0, 0}, state 0 (held),
    // two references, no pool worker, the name copied (absent: empty).
    static ThreadRecord* Create(Procedure procedure, void* userData, const char* name);
    // Frees the record (the handle is not touched).
    static void Destroy(ThreadRecord* record);
};

// The layer's priority levels and the Windows thread priority each stands for.
enum Priority : int32_t {
    kPriorityIdle = 0,          // -15
    kPriorityLowest = 1,        // -2
    kPriorityBelowNormal = 2,   // -1
    kPriorityNormal = 3,        // 0
    kPriorityAboveNormal = 4,   // 1
    kPriorityHighest = 5,       // 2
    kPriorityTimeCritical = 6,  // 15
};

// The Windows priority of a level (0..6), or 0 for another level.
int WindowsPriorityOfLevel(int level);
// The level of a Windows priority, or -1 when it has none.
int LevelOfWindowsPriority(int windowsPriority);

struct Affinity {
    int32_t mode;   // 0 one processor, 1 all processors
    int32_t index;  // the processor for mode 0
};

// The 64-bit processor mask for an affinity on a machine with
// `processorCount` processors, or 0 when the affinity is not valid there.
uint64_t AffinityMask(const Affinity& affinity, uint32_t processorCount);

// One-time set-up; later calls return at once. The first caller's thread
// becomes the main thread (it runs during start-up, on the main thread).
void Initialize();

// Starts a thread running procedure(userData). The record is stored in
// *record before the thread can run; stackSize 0 takes the default stack.
// Answers false (and *record null) when the thread cannot be started. The
// caller owns one reference and gives it back with Release.
bool Create(Procedure procedure, void* userData, ThreadRecord** record, const char* name,
            size_t stackSize);
// The same with the default stack size; answers the record or null.
ThreadRecord* Create(const char* name, Procedure procedure, void* userData);

// Drops one reference; the last one frees the record. Answers true.
bool Release(ThreadRecord* record);

// The calling thread's record (the job's record inside a pool job), the main
// thread's record on the main thread, or null on a thread not started here.
ThreadRecord* GetCurrent();

// Waits until the thread (or pool job) has finished. True at once for null or
// a finished record; false for a record that cannot be waited for (the main
// thread's).
bool Join(ThreadRecord* record);

// Sets the thread's priority level (0..6). False for another level, a
// finished thread, or when the system refuses (raising a priority needs the
// privilege to do so).
bool SetPriority(ThreadRecord* record, int level);
// The thread's current level, or -1 when its priority is none of the levels.
int GetPriority(ThreadRecord* record);

// Binds the thread to one processor or to all. False, with the record
// unchanged, for a bad mode or index or when the system refuses.
bool SetAffinity(ThreadRecord* record, const Affinity& affinity);

// The number of processors that affinities refer to.
uint32_t GetProcessorCount();

// Shut-down of the layer at exit: runs the calling thread's thread-local
// destructors, frees the main record, and shuts the default pool down.
void Shutdown();

// How the thread pool plugs into this layer (the pool sets them when it
// starts): the job a worker runs, the worker's own thread record, waiting for
// a worker to become idle, and the shut-down of the default pool.
struct PoolHooks {
    ThreadRecord* (*currentJob)(PoolWorker* worker);
    ThreadRecord* (*workerRecord)(PoolWorker* worker);
    void (*waitIdle)(PoolWorker* worker);
    void (*shutdownDefaultPool)();
};
void SetPoolHooks(const PoolHooks& hooks);

}  // namespace Korvalen::Thread
