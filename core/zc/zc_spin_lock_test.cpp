#include "core/zc/zc_spin_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/zc/zc_atomic.h"
#include "core/zc/zc_ref_count.h"
#include "platform/thread_id.h"

namespace {

TEST(ZcRWSpinLock, OwnerWordAndReentry) {
    zcRWSpinLock lock;
    ASSERT_EQ(zcRWSpinLock::LockExclusive(&lock), &lock);
    EXPECT_EQ(lock.word, int64_t{platform::CurrentThreadId()} + 1);
    // The owner asking again, for either hold, takes none.
    EXPECT_EQ(zcRWSpinLock::LockExclusive(&lock), nullptr);
    EXPECT_EQ(zcRWSpinLock::LockShared(&lock), nullptr);
    EXPECT_EQ(zcRWSpinLock::UnlockExclusive(nullptr), 0);
    EXPECT_EQ(lock.word, int64_t{platform::CurrentThreadId()} + 1);
    EXPECT_EQ(zcRWSpinLock::UnlockExclusive(&lock), int64_t{platform::CurrentThreadId()} + 1);
    EXPECT_EQ(lock.word, 0);

    ASSERT_EQ(zcRWSpinLock::LockShared(&lock), &lock);
    ASSERT_EQ(zcRWSpinLock::LockShared(&lock), &lock);
    EXPECT_EQ(lock.word, -2);
    EXPECT_EQ(zcRWSpinLock::UnlockShared(&lock), -1);
    EXPECT_EQ(zcRWSpinLock::UnlockShared(&lock), 0);
}

TEST(ZcRWSpinLock, ContentionFromEightThreads) {
    zcRWSpinLock lock;
    int64_t counter = 0;  // changed only under the exclusive hold
    std::atomic<int> readersInside{0};
    std::atomic<bool> bad{false};
    constexpr int kThreads = 8, kRounds = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const int64_t self = int64_t{platform::CurrentThreadId()} + 1;
            for (int i = 0; i < kRounds; ++i) {
                if ((i + t) % 3 == 0) {
                    zcRWSpinLock* held = zcRWSpinLock::LockShared(&lock);
                    if (!held) bad = true;
                    readersInside++;
                    if (__atomic_load_n(&lock.word, __ATOMIC_RELAXED) >= 0) bad = true;
                    readersInside--;
                    zcRWSpinLock::UnlockShared(held);
                } else {
                    zcRWSpinLock* held = zcRWSpinLock::LockExclusive(&lock);
                    if (!held || __atomic_load_n(&lock.word, __ATOMIC_RELAXED) != self ||
                        readersInside.load() != 0)
                        bad = true;
                    ++counter;
                    zcRWSpinLock::UnlockExclusive(held);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(bad);
    EXPECT_EQ(lock.word, 0);
    int64_t exclusive = 0;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kRounds; ++i) exclusive += (i + t) % 3 != 0;
    EXPECT_EQ(counter, exclusive);
}

TEST(ZcAtomic, ExchangeAndFetchAdd) {
    int64_t word = 5, value = -7;
    EXPECT_EQ(zcAtomicExchange64(&word, &value), 5);
    EXPECT_EQ(word, -7);
    int64_t addend = INT64_MAX;
    EXPECT_EQ(zcAtomicFetchAdd64(&word, &addend), -7);
    EXPECT_EQ(word, INT64_MAX - 7);
}

// An object whose lock word lives inside it, as in the content libraries.
struct LockedObject : zcRefCount {
    explicit LockedObject(std::vector<int64_t>* log) : log(log) {}
    void Destroy() override {
        log->push_back(lock.word);  // the word seen at destruction
        delete this;
    }
    zcRWSpinLock lock;
    std::vector<int64_t>* log;
};

TEST(ZcLockedRef, LastReleaseUnlocksBeforeDestroying) {
    std::vector<int64_t> log;
    auto* object = new LockedObject(&log);
    object->AddRef();
    {
        zcWriteLockedRef<LockedObject> ref(object, zcRWSpinLock::LockExclusive(&object->lock));
        EXPECT_GT(object->lock.word, 0);
    }
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], 0);  // released before Destroy ran

    auto* shared = new LockedObject(&log);
    shared->AddRef();
    shared->AddRef();
    {
        zcReadLockedRef<LockedObject> ref(shared, zcRWSpinLock::LockShared(&shared->lock));
        EXPECT_EQ(shared->lock.word, -1);
    }
    EXPECT_EQ(shared->lock.word, 0);
    EXPECT_EQ(shared->RefCount(), 1);
    zcRefPtr<LockedObject>::Adopt(shared);  // drops the last reference
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1], 0);
}

TEST(ZcLockedRef, NestedHoldLeavesOuterHoldInPlace) {
    std::vector<int64_t> log;
    zcRefPtr<LockedObject> owner(new LockedObject(&log));
    zcRWSpinLock* outer = zcRWSpinLock::LockExclusive(&owner->lock);
    ASSERT_NE(outer, nullptr);
    {
        owner->AddRef();
        zcWriteLockedRef<LockedObject> inner(owner.Get(),
                                             zcRWSpinLock::LockExclusive(&owner->lock));
        EXPECT_EQ(inner.lock, nullptr);
        owner->AddRef();
        zcReadLockedRef<LockedObject> reader(owner.Get(), zcRWSpinLock::LockShared(&owner->lock));
        EXPECT_EQ(reader.lock, nullptr);
    }
    EXPECT_EQ(owner->lock.word, int64_t{platform::CurrentThreadId()} + 1);
    EXPECT_EQ(owner->RefCount(), 1);
    zcRWSpinLock::UnlockExclusive(outer);
    EXPECT_TRUE(log.empty());
}

TEST(ZcRefPtr, CopiesCountAndLastReleaseDestroys) {
    std::vector<int64_t> log;
    {
        zcRefPtr<LockedObject> a(new LockedObject(&log));
        EXPECT_EQ(a->RefCount(), 1);
        zcRefPtr<LockedObject> b = a;
        EXPECT_EQ(a->RefCount(), 2);
        zcRefPtr<LockedObject> c = std::move(b);
        EXPECT_FALSE(b);
        EXPECT_EQ(a->RefCount(), 2);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&a] {
                for (int i = 0; i < 1000; ++i) zcRefPtr<LockedObject> copy = a;
            });
        for (auto& th : threads) th.join();
        EXPECT_EQ(a->RefCount(), 2);
        EXPECT_TRUE(log.empty());
    }
    EXPECT_EQ(log.size(), 1u);
}

}  // namespace
