#pragma once

// Bucket-wide helpers of the key mapping table indices (dynamic and loose).

#include <algorithm>
#include <cstdint>
#include <shared_mutex>

#include "core/zc/zc_thread.h"
#include "vesk/src/result.h"

// Holds all sixteen bucket locks, taken in ascending order.
class vskAllBuckets {
public:
    explicit vskAllBuckets(std::shared_mutex* locks) : locks_(locks) {
        for (int b = 0; b < 16; ++b) locks_[b].lock();
    }
    ~vskAllBuckets() {
        for (int b = 0; b < 16; ++b) locks_[b].unlock();
    }

private:
    std::shared_mutex* locks_;
};

// Runs `flush` for each of the buckets side by side, one thread each (the
// calling thread takes the first bucket): every bucket's flush writes and
// syncs files of its own, so none waits for another's disk round trips. A
// thread that cannot start leaves its bucket to the calling thread. Answers
// the result of the first failing bucket in bucket order.
template <class Flush>
vskResult vskFlushBucketsAtOnce(const uint32_t* buckets, uint32_t count, Flush flush) {
    struct Job {
        Flush* flush;
        uint32_t bucket;
        vskResult result;
        zcThread thread;
        bool started;
        static void Run(void* self) {
            auto* job = static_cast<Job*>(self);
            job->result = (*job->flush)(job->bucket);
        }
    };
    Job jobs[16];
    count = std::min<uint32_t>(count, 16);
    for (uint32_t i = 0; i < count; ++i) {
        jobs[i].flush = &flush;
        jobs[i].bucket = buckets[i];
        jobs[i].result = vskResult_Success;
        jobs[i].started = i != 0 && zcThread::Create(&jobs[i].thread, Job::Run, &jobs[i], 0) == 0;
    }
    for (uint32_t i = 0; i < count; ++i)
        if (!jobs[i].started) Job::Run(&jobs[i]);
    for (uint32_t i = 0; i < count; ++i)
        if (jobs[i].started) jobs[i].thread.Join();
    for (uint32_t i = 0; i < count; ++i)
        if (jobs[i].result != vskResult_Success) return jobs[i].result;
    return vskResult_Success;
}

// Brings the sixteen buckets up to date in order (`refresh`), then flushes
// those with updates (`updated`) before the first that cannot be, side by
// side. The first failure in bucket order is the result. The caller holds
// every bucket lock.
template <class Refresh, class Updated, class Flush>
vskResult vskRefreshThenFlushBuckets(Refresh refresh, Updated updated, Flush flush) {
    uint32_t buckets[16];
    uint32_t count = 0;
    vskResult refreshed = vskResult_Success;
    for (uint32_t b = 0; b < 16 && refreshed == vskResult_Success; ++b) {
        refreshed = refresh(b);
        if (refreshed == vskResult_Success && updated(b)) buckets[count++] = b;
    }
    const vskResult flushed = vskFlushBucketsAtOnce(buckets, count, flush);
    return flushed != vskResult_Success ? flushed : refreshed;
}
