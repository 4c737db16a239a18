#include "core/thread/thread_pool.h"

#include <mutex>

namespace Korvalen::Thread {
namespace {

constexpr char kWorkerName[] = "Korvalen Thread Pool Worker";

std::mutex g_defaultPoolLock;
ThreadPool* g_defaultPool = nullptr;

bool AffinityIsValid(const Affinity& a) {
    return (a.mode == 0 && a.index >= 0 && static_cast<uint32_t>(a.index) < GetProcessorCount()) ||
           a.mode == 1;
}

ThreadRecord* CurrentJobOf(PoolWorker* worker) {
    return worker->job;
}
ThreadRecord* WorkerRecordOf(PoolWorker* worker) {
    return worker->thread;
}

// A join on a pool job: the worker is idle again once its idle event fires;
// the event is set again for whoever waits next (the next submitter).
void WaitUntilIdle(PoolWorker* worker) {
    worker->idle.Wait();
    worker->idle.Set();
}

void ShutdownDefaultPool() {
    ThreadPool* pool;
    {
        std::lock_guard<std::mutex> lock(g_defaultPoolLock);
        pool = g_defaultPool;
        g_defaultPool = nullptr;
    }
    ThreadPool::Destroy(pool);
}

void InstallHooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        SetPoolHooks({CurrentJobOf, WorkerRecordOf, WaitUntilIdle, ShutdownDefaultPool});
    });
}

// Ends the worker's thread and frees the worker; the thread runs its current
// job to the end first.
void StopWorker(PoolWorker* worker) {
    // A worker whose thread never started has nobody to wait for.
    if (worker->thread) {
        worker->wake.Set();
        worker->idle.Wait();
        worker->wake.Set();
        Join(worker->thread);
        Release(worker->thread);
        worker->thread = nullptr;
    }
    delete worker;
}

}  // namespace

void PoolWorker::Destroy(PoolWorker* worker) {
    if (worker) StopWorker(worker);
}

ThreadPool::ThreadPool(int32_t initialWorkers, uint32_t maximumWorkers, const Affinity& affinity)
    : workersWanted(0), maximum(0), defaultAffinity(affinity) {
    InstallHooks();
    Lock::ScopedLock hold(lock);
    workersWanted = initialWorkers;
    maximum = maximumWorkers;
    for (int32_t i = 0; i < initialWorkers; ++i) {
        auto* worker = new PoolWorker();
        StartWorker(worker, this, defaultAffinity);
        allWorkers.push_back(worker);
        idleWorkers.push_back(worker);
    }
}

bool ThreadPool::StartWorker(PoolWorker* worker, ThreadPool* pool, const Affinity& affinity) {
    // The pool is stored before the thread runs: the worker may need it at once.
    worker->pool = pool;
    if (!Create(WorkerMain, worker, &worker->thread, kWorkerName, 0)) return false;
    SetAffinity(worker->thread, affinity);
    const int level = GetPriority(worker->thread);
    if (level >= 0) worker->priority = level;
    const Affinity recorded{worker->thread->affinityMode, worker->thread->affinityIndex};
    if (AffinityIsValid(recorded)) worker->affinity = recorded;
    return true;
}

int ThreadPool::WorkerMain(void* argument) {
    auto* worker = static_cast<PoolWorker*>(argument);
    for (;;) {
        worker->idle.Set();
        worker->wake.Wait();
        if (!worker->jobProcedure) break;
        ThreadRecord* job = worker->job;
        job->state.store(1, std::memory_order_release);
        job->exitCode = worker->jobProcedure(worker->jobUserData);
        // Undo what the job changed of its thread.
        SetPriority(worker->thread, worker->priority);
        SetAffinity(worker->thread, worker->affinity);
        job->state.store(-1, std::memory_order_release);
        job->state.notify_all();
        // The fields are cleared before the record goes, so the job is never
        // seen through the worker once it may be freed.
        worker->job = nullptr;
        worker->jobProcedure = nullptr;
        worker->jobUserData = nullptr;
        Release(job);
        Lock::ScopedLock hold(worker->pool->lock);
        worker->pool->idleWorkers.push_back(worker);
    }
    worker->idle.Set();
    return 0;
}

PoolWorker* ThreadPool::AcquireWorker(ThreadPool* pool) {
    Lock::ScopedLock hold(pool->lock);
    if (pool->workersWanted == 0) return nullptr;
    while (!pool->idleWorkers.empty()) {
        PoolWorker* worker = pool->idleWorkers.back();
        pool->idleWorkers.pop_back();
        // A worker whose thread never started would never take the job.
        if (worker && worker->thread) return worker;
    }
    if (pool->maximum != 0 && pool->allWorkers.size() >= pool->maximum) return nullptr;
    auto* worker = new PoolWorker();
    if (!StartWorker(worker, pool, pool->defaultAffinity)) {
        PoolWorker::Destroy(worker);
        return nullptr;
    }
    pool->allWorkers.push_back(worker);
    return worker;
}

bool ThreadPool::Destroy(ThreadPool* pool) {
    if (!pool) return true;
    std::vector<PoolWorker*> workers;
    {
        Lock::ScopedLock hold(pool->lock);
        pool->idleWorkers.clear();
        pool->workersWanted = 0;
        workers = pool->allWorkers;
    }
    for (PoolWorker* worker : workers) PoolWorker::Destroy(worker);
    {
        Lock::ScopedLock hold(pool->lock);
        pool->allWorkers.clear();
    }
    delete pool;
    return true;
}

bool CreateDefaultPool() {
    std::lock_guard<std::mutex> lock(g_defaultPoolLock);
    if (!g_defaultPool) g_defaultPool = new ThreadPool(1, 0, Affinity{1, 0});
    return g_defaultPool != nullptr;
}

ThreadPool* GetDefaultPool() {
    std::lock_guard<std::mutex> lock(g_defaultPoolLock);
    return g_defaultPool;
}

bool RunOnPool(ThreadPool* pool, Procedure procedure, void* userData) {
    // A job without a procedure would read as the order to end the worker.
    if (!procedure) return false;
    if (!pool) {
        if (!CreateDefaultPool()) return false;
        pool = GetDefaultPool();
        if (!pool) return false;
    }
    PoolWorker* worker = ThreadPool::AcquireWorker(pool);
    if (!worker) return false;
    worker->idle.Wait();
    ThreadRecord* job = ThreadRecord::Create(procedure, userData, nullptr);
    job->threadId.store(worker->thread->threadId.load());
    worker->job = job;
    job->state.store(1, std::memory_order_release);
    job->poolWorker = worker;
    worker->thread->poolWorker = worker;
    worker->jobUserData = userData;
    worker->jobProcedure = procedure;
    worker->wake.Set();
    Release(job);
    return true;
}

}  // namespace Korvalen::Thread
