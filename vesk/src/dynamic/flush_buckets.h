#pragma once

// Bucket-wide helpers of the key mapping table indices (dynamic and loose).

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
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

// How full a table's update section is, in sixteenths, when a batch of
// updates merges it early (kMergeDueSixteenths), and when it joins another
// table's early merge (kMergeJoinSixteenths).
inline constexpr uint32_t kMergeDueSixteenths = 15;
inline constexpr uint32_t kMergeJoinSixteenths = 12;

// The early merge that ends a batch of updates. Keys spread evenly over the
// sixteen tables, so their update sections fill together: merged one at a
// time as each fills, they would hold the writer lock through sixteen merges
// in a row, while merged side by side they take about as long as one. An
// update that leaves its table nearly full notes it (under the writer lock
// and its bucket's lock); the batch then merges every well filled table.
class vskEarlyMerge {
public:
    template <class Table>
    void Note(Table& table) {
        if (!due_.load(std::memory_order_relaxed) && table.UpdatesFilledTo(kMergeDueSixteenths))
            due_.store(true, std::memory_order_relaxed);
    }

    // When due, merges side by side the buckets whose tables are filled to
    // kMergeJoinSixteenths, each brought up to date first (`refresh`). The
    // caller holds the writer lock and no bucket lock; the merged buckets'
    // locks are taken in ascending order and held until all are merged. A
    // merge that fails is logged by `flush` and left to the bucket's next
    // update, which merges it once its section is full.
    template <class Refresh, class Table, class Flush>
    void RunIfDue(std::shared_mutex* locks, Table* tables, Refresh refresh, Flush flush) {
        if (!due_.exchange(false, std::memory_order_relaxed)) return;
        std::unique_lock<std::shared_mutex> holds[16];
        uint32_t buckets[16];
        uint32_t count = 0;
        for (uint32_t b = 0; b < 16; ++b) {
            std::unique_lock<std::shared_mutex> hold(locks[b]);
            if (refresh(b) != vskResult_Success || !tables[b].UpdatesFilledTo(kMergeJoinSixteenths))
                continue;
            holds[b] = std::move(hold);
            buckets[count++] = b;
        }
        (void)vskFlushBucketsAtOnce(buckets, count, flush);
    }

private:
    std::atomic<bool> due_{false};
};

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
