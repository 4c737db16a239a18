#include "core/zc/zc_wait.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/zc/zc_clock.h"
#include "core/zc/zc_list.h"
#include "core/zc/zc_murmur.h"

namespace {

// One waiting thread, on its stack.
struct Waiter {
    zcList links;  // first, so that a list node is its waiter
    const void* address;
    zcAddressPredicate predicate;
    std::condition_variable* wake;
};

struct alignas(64) Bucket {
    std::mutex lock;
    zcList waiters;
};

Bucket g_buckets[128];

Bucket& BucketOf(const void* address) {
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    // Mixes both halves of a 64-bit address.
    uint32_t key = static_cast<uint32_t>(a) ^ static_cast<uint32_t>(a >> 32);
    return g_buckets[zcMurmurFinalize32(key) & 127];
}

std::condition_variable& ThreadCondition() {
    thread_local std::condition_variable condition;
    return condition;
}

}  // namespace

bool zcIsZero(const void* value) {
    return __atomic_load_n(static_cast<const uintptr_t*>(value), __ATOMIC_ACQUIRE) == 0;
}

bool zcWaitOnAddress(const void* address, const zcAddressPredicate* predicate, int64_t timeoutNs) {
    bool limited = timeoutNs != zcWaitForever;
    int64_t deadline = 0;
    if (limited) {
        const int64_t now = zcGetMonotonicTimeNs();
        // A deadline beyond the clock's range is no limit at all.
        if (timeoutNs > INT64_MAX - now) {
            limited = false;
        } else {
            deadline = now + timeoutNs;
        }
    }
    for (int round = 0; round < 40; ++round) {
        if (predicate->Test()) return true;
        if (limited && zcInt64GreaterOrEqual(zcGetMonotonicTimeNs(), deadline)) return false;
        __builtin_ia32_pause();
    }

    Waiter waiter;
    waiter.address = address;
    waiter.predicate = *predicate;
    waiter.wake = &ThreadCondition();
    Bucket& bucket = BucketOf(address);
    std::unique_lock<std::mutex> hold(bucket.lock);
    bucket.waiters.InsertBefore(&waiter.links);

    bool result = predicate->Test();
    while (!result) {
        if (limited) {
            int64_t left = deadline - zcGetMonotonicTimeNs();
            if (left <= 0) break;
            // Slices of at most a day keep the clock arithmetic of the wait in range.
            constexpr int64_t kSliceNs = 86400ll * 1000000000;
            waiter.wake->wait_for(hold,
                                  std::chrono::nanoseconds(left < kSliceNs ? left : kSliceNs));
        } else {
            waiter.wake->wait(hold);
        }
        // A waker that found the predicate true has unlinked the node.
        if (!waiter.links.IsLinked() || predicate->Test()) result = true;
    }
    if (waiter.links.IsLinked()) waiter.links.Unlink();
    return result;
}

void zcWakeAddress(const void* address) {
    Bucket& bucket = BucketOf(address);
    std::lock_guard<std::mutex> hold(bucket.lock);
    zcList* node = bucket.waiters.next;
    while (node != &bucket.waiters) {
        zcList* following = node->next;
        Waiter* waiter = reinterpret_cast<Waiter*>(node);
        if (waiter->address == address && waiter->predicate.Test()) {
            node->Unlink();
            waiter->wake->notify_one();
        }
        node = following;
    }
}
