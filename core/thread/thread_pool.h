#pragma once

#include <cstdint>
#include <vector>

#include "core/lock/critical_section.h"
#include "core/lock/event.h"
#include "core/thread/thread.h"

// A pool of named worker threads that run one job at a time each, reuse idle
// workers last in first out, and start a new worker when none is idle (up to
// a maximum, 0 for none). Workers are never retired before the pool ends.
namespace Korvalen::Thread {

class ThreadPool;

struct PoolWorker {
    ThreadRecord* thread = nullptr;  // the worker's own thread, none when it could not start
    ThreadPool* pool = nullptr;
    Lock::Event wake;  // carries the next job (or, with no job, the order to end)
    Lock::Event idle;  // signalled whenever the worker is about to wait for a job, and at its end
    ThreadRecord* job = nullptr;
    Procedure jobProcedure = nullptr;
    void* jobUserData = nullptr;
    int32_t priority = kPriorityNormal;  // restored after every job
    Affinity affinity{1, 0};             // restored after every job

    // Ends the worker (after its current job) and frees it.
    static void Destroy(PoolWorker* worker);
};

class ThreadPool {
public:
    // Starts `initialWorkers` idle workers, each with `defaultAffinity`.
    ThreadPool(int32_t initialWorkers, uint32_t maximum, const Affinity& defaultAffinity);
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Starts the worker's thread "Korvalen Thread Pool Worker" and records its
    // priority and affinity; false when the thread cannot be started.
    static bool StartWorker(PoolWorker* worker, ThreadPool* pool, const Affinity& affinity);
    // The worker thread's procedure.
    static int WorkerMain(void* worker);
    // An idle worker, a new one when none is idle and the maximum allows, or
    // none (also for a stopped pool).
    static PoolWorker* AcquireWorker(ThreadPool* pool);
    // Stops every worker (waiting for running jobs) and frees the pool. A null
    // pool is accepted. Answers true.
    static bool Destroy(ThreadPool* pool);

    int32_t workersWanted;  // 0 once stopped: no worker is handed out
    uint32_t maximum;
    Lock::CriticalSection lock;
    std::vector<PoolWorker*> idleWorkers;  // a stack: the last idled is taken first
    std::vector<PoolWorker*> allWorkers;   // in order of creation
    Affinity defaultAffinity;

private:
    ~ThreadPool() = default;
};

// Runs procedure(userData) on a worker of the pool (the default pool when
// none is given, created on first use). True when the job was handed over;
// false at once when the pool is at its maximum with no idle worker, or stopped.
bool RunOnPool(ThreadPool* pool, Procedure procedure, void* userData);

// Creates the default pool (1 worker, no maximum, all processors) when there
// is none; answers whether it exists.
bool CreateDefaultPool();

// The default pool, or null before its first use.
ThreadPool* GetDefaultPool();

}  // namespace Korvalen::Thread
