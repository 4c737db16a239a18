#include "vesk/src/dynamic/lru_manager.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/test_root.h"
#include "vesk/src/dynamic/shmem_control_block.h"
#include "vesk/src/dynamic_container.h"
#include "vesk/src/dynamic_container_test_support.h"

namespace {

using vesk_testing::Completions;
using vesk_testing::KeyOf;
using vesk_testing::Pattern;

constexpr uint32_t kSize = 10000;

class LRUManager : public ::testing::Test {
protected:
    void SetUp() override {
        vskDynamicOpenParams p;
        p.lru = true;
        ASSERT_EQ(vskDynamicOpen(&c, (root.str() + "/c").c_str(), 0, p), vskResult_Success);
        ASSERT_NE(c->lru, nullptr);
        ASSERT_TRUE(c->lru->Loaded());  // the only process bound loads it at open
    }
    void TearDown() override { vskDynamicClose(c); }

    void Store(uint32_t n, uint32_t size = kSize) {
        uint8_t key[16];
        KeyOf(n, key);
        ASSERT_EQ(vskDynamicReserve(c, key, size), vskResult_Success);
        const std::vector<uint8_t> bytes = Pattern(n, size);
        vskDynamicWriteParams w;
        w.span = {0, size, 0};
        w.source = bytes.data();
        ASSERT_EQ(vskDynamicWrite(c, key, w), vskResult_Success);
    }
    vskResult Read(uint32_t n, std::vector<uint8_t>* out, uint32_t size = kSize) {
        uint8_t key[16];
        KeyOf(n, key);
        out->assign(size, 0);
        Completions done;
        uint64_t id = 0;
        vskResult r = vskDynamicReadAsync(c, key, {0, size, 0}, out->data(), &id, Completions::Done,
                                          &done, 0);
        if (r != vskResult_Success) return r;
        done.AwaitId(id);
        uint32_t bytes = 0;
        return vskDynamicCompleteRead(id, c, &bytes);
    }
    bool Present(uint32_t n) {
        uint8_t key[16];
        KeyOf(n, key);
        uint32_t size = 0;
        return vskDynamicGetFileSize(c, key, &size) == vskResult_Success;
    }

    platform::ScopedTestRoot root{"vesk_lru_manager"};
    vskDynamicContainer* c = nullptr;
};

TEST_F(LRUManager, EvictsLeastRecentlyUsedAndCompacts) {
    for (uint32_t n = 1; n <= 10; ++n) Store(n);
    std::vector<uint8_t> back;
    ASSERT_EQ(Read(1, &back), vskResult_Success);  // key 1 becomes the newest
    int64_t budget = int64_t{10} * 1000 * 1000 * 1000;
    vskLRUManagerParams params;
    params.sizeLimit = 5 * (kSize + 30);
    vskLRUManagerResult result;
    ASSERT_EQ(vskDynamicRunMaintenance(c, &budget, params, &result), vskResult_Success);
    EXPECT_EQ(result.keysEvicted, 5u);
    // The oldest untouched keys went; the newest stayed and still read back.
    for (uint32_t n = 2; n <= 6; ++n) EXPECT_FALSE(Present(n)) << n;
    for (uint32_t n : {1u, 7u, 8u, 9u, 10u}) {
        ASSERT_EQ(Read(n, &back), vskResult_Success) << n;
        EXPECT_EQ(back, Pattern(n, kSize)) << n;
    }
    // The space they held was compacted away.
    EXPECT_GT(result.compaction.bytesMoved, 0u);
    EXPECT_GT(result.passNs, 0u);
    EXPECT_EQ(c->lru->LRU().TrackedBytes(), 5u * (kSize + 30));
    // Within the limit now: the next pass evicts nothing.
    ASSERT_EQ(vskDynamicRunMaintenance(c, &budget, params, &result), vskResult_Success);
    EXPECT_EQ(result.keysEvicted, 0u);
}

TEST_F(LRUManager, NewKeysGoFirstAndBudgetZeroEvictsOne) {
    for (uint32_t n = 1; n <= 4; ++n) Store(n);
    // Reserved and never written: counted as new keys, unknown to the table.
    uint8_t key[16];
    KeyOf(50, key);
    ASSERT_EQ(vskDynamicReserve(c, key, kSize), vskResult_Success);
    KeyOf(51, key);
    ASSERT_EQ(vskDynamicReserve(c, key, kSize), vskResult_Success);
    vskLRUManagerParams params;
    params.sizeLimit = 3 * (kSize + 30);
    int64_t budget = 0;
    struct Seen {
        std::vector<int64_t> remaining;
    } seen;
    params.progress = [](void* user, int64_t* remaining, int64_t*) {
        static_cast<Seen*>(user)->remaining.push_back(*remaining);
        return true;
    };
    params.progressUserData = &seen;
    vskLRUManagerResult result;
    ASSERT_EQ(vskDynamicRunMaintenance(c, &budget, params, &result), vskResult_Success);
    EXPECT_EQ(result.keysEvicted, 1u);
    EXPECT_EQ(result.compaction.bytesMoved, 0u);
    ASSERT_FALSE(seen.remaining.empty());
    EXPECT_EQ(seen.remaining.back(), 0);
    EXPECT_EQ(Present(50) + Present(51), 1);  // a new key went, not a key of the table
    for (uint32_t n = 1; n <= 4; ++n) EXPECT_TRUE(Present(n));

    budget = int64_t{10} * 1000 * 1000 * 1000;
    params.progress = nullptr;
    ASSERT_EQ(vskDynamicRunMaintenance(c, &budget, params, &result), vskResult_Success);
    EXPECT_FALSE(Present(50) || Present(51));
    EXPECT_FALSE(Present(1));  // then the oldest of the table
    EXPECT_TRUE(Present(2) && Present(3) && Present(4));
}

// After a pass, new keys are placed in the space it freed: the tail its
// compaction gave back, or the hole of an eviction whose compaction was not
// worth its moves (efficiency below the minimum). Keys placed anywhere else
// leave holes behind that every later pass would move all the data to close.
TEST_F(LRUManager, NewKeysReuseTheSpaceAPassFreed) {
    constexpr uint64_t kSpan = kSize + 30;
    const struct {
        const char* name;
        uint32_t kept;       // keys within the limit, of the 10 stored
        uint64_t nextStart;  // where the next key's span starts
        bool moved;
    } cases[] = {
        {"compacted tail", 5, 480 + 5 * kSpan, true},
        {"hole not worth compacting", 9, 480, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        vskDynamicClose(c);
        c = nullptr;
        vskDynamicOpenParams p;
        p.lru = true;
        ASSERT_EQ(vskDynamicOpen(&c, (root.str() + "/" + k.name).c_str(), 0, p), vskResult_Success);
        for (uint32_t n = 1; n <= 10; ++n) Store(n);
        int64_t budget = int64_t{10} * 1000 * 1000 * 1000;
        vskLRUManagerParams params;
        params.sizeLimit = k.kept * kSpan;
        vskLRUManagerResult result;
        ASSERT_EQ(vskDynamicRunMaintenance(c, &budget, params, &result), vskResult_Success);
        EXPECT_EQ(result.keysEvicted, 10 - k.kept);
        EXPECT_EQ(result.compaction.bytesMoved > 0, k.moved);
        Store(11);
        uint8_t key[16];
        KeyOf(11, key);
        vskSpan span;
        ASSERT_EQ(c->index.GetKeyMapping(key, 0, &span), vskResult_Success);
        EXPECT_EQ(span.offset, k.nextStart);
        std::vector<uint8_t> back;
        for (uint32_t n = 11 - k.kept; n <= 11; ++n) {
            ASSERT_EQ(Read(n, &back), vskResult_Success) << n;
            EXPECT_EQ(back, Pattern(n, kSize)) << n;
        }
    }
}

// Eviction starts only above the limit: content of exactly the limit stays,
// also once idle passes have armed eviction (the sixth does); one byte less
// and the key written but never touched goes.
TEST_F(LRUManager, ContentOfExactlyTheLimitStays) {
    // The new key lies before the others: a last key with only its header
    // would be dropped by the passes' compaction.
    uint8_t key[16];
    KeyOf(50, key);
    ASSERT_EQ(vskDynamicReserve(c, key, kSize), vskResult_Success);
    Store(1);
    Store(2);
    ASSERT_GT(c->lru->LRU().NewKeyBytes(), 0u);
    vskLRUManagerParams params;
    params.sizeLimit = c->lru->LRU().TrackedBytes() + c->lru->LRU().NewKeyBytes();
    int64_t budget = int64_t{10} * 1000 * 1000 * 1000;
    vskLRUManagerResult result;
    for (int pass = 1; pass <= 7; ++pass) {
        ASSERT_EQ(vskDynamicRunMaintenance(c, &budget, params, &result), vskResult_Success);
        EXPECT_EQ(result.keysEvicted, 0u) << pass;
    }
    EXPECT_TRUE(Present(50));
    params.sizeLimit -= 1;
    ASSERT_EQ(vskDynamicRunMaintenance(c, &budget, params, &result), vskResult_Success);
    EXPECT_EQ(result.keysEvicted, 1u);
    EXPECT_FALSE(Present(50));
    EXPECT_TRUE(Present(1) && Present(2));
}

TEST_F(LRUManager, RefusalsOfTheFrontEnd) {
    int64_t budget = 1000;
    vskLRUManagerParams params;
    vskLRUManagerResult result;
    EXPECT_EQ(vskDynamicRunMaintenance(nullptr, &budget, params, &result), vskResult_NotOpened);
    vskDynamicContainer* plain = nullptr;
    ASSERT_EQ(vskDynamicOpen(&plain, (root.str() + "/d").c_str(), 0, {}), vskResult_Success);
    EXPECT_EQ(vskDynamicRunMaintenance(plain, &budget, params, &result), vskResult_InvalidParam);
    vskDynamicClose(plain);
    vskDynamicOpenParams p;
    p.lru = true;
    vskDynamicContainer* readOnly = nullptr;
    EXPECT_EQ(vskDynamicOpen(&readOnly, (root.str() + "/c").c_str(), 2, p), vskResult_Unsupported);
    EXPECT_EQ(readOnly, nullptr);
}

// A pass held inside its eviction by its progress callback until released.
struct HeldPass {
    static bool Progress(void* user, int64_t*, int64_t*) {
        auto* self = static_cast<HeldPass*>(user);
        std::unique_lock<std::mutex> hold(self->lock);
        // The first report comes before the pass holds the container.
        if (++self->calls == 1) return true;
        self->changed.notify_all();
        self->changed.wait(hold, [&] { return self->released; });
        return true;
    }
    void AwaitRunning() {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return calls >= 2; });
    }
    void Release() {
        std::lock_guard<std::mutex> hold(lock);
        released = true;
        changed.notify_all();
    }
    std::mutex lock;
    std::condition_variable changed;
    int calls = 0;
    bool released = false;
};

TEST_F(LRUManager, RequestsDuringAPassAreDeferredAndReplayed) {
    for (uint32_t n = 1; n <= 6; ++n) Store(n);
    // Key 5 is kept by the pass (keys 1 to 3 go); the write goes into it.
    uint8_t fresh[16];
    KeyOf(5, fresh);

    HeldPass held;
    vskLRUManagerParams params;
    params.sizeLimit = 3 * (kSize + 30);
    params.progress = HeldPass::Progress;
    params.progressUserData = &held;
    vskResult passResult = vskResult_UnspecifiedError;
    std::thread pass([&] {
        int64_t budget = int64_t{10} * 1000 * 1000 * 1000;
        vskLRUManagerResult result;
        passResult = vskDynamicRunMaintenance(c, &budget, params, &result);
    });
    held.AwaitRunning();

    Completions done;
    uint8_t key[16];
    // A read of a kept key, a write, and a read of a key that doesn't exist.
    KeyOf(6, key);
    std::vector<uint8_t> six(kSize);
    uint64_t readId = 0;
    ASSERT_EQ(vskDynamicReadAsync(c, key, {0, kSize, 0}, six.data(), &readId, Completions::Done,
                                  &done, 0),
              vskResult_Success);
    EXPECT_NE(readId, 0u);
    const std::vector<uint8_t> small = Pattern(60, 100);  // over key 5's first bytes
    uint64_t writeId = 0;
    vskDynamicWriteAsyncParams w;
    w.span = {0, 100, 0};
    w.source = small.data();
    w.outId = &writeId;
    w.callback = Completions::Done;
    w.userData = &done;
    ASSERT_EQ(vskDynamicWriteAsync(c, fresh, w), vskResult_Success);
    EXPECT_TRUE(vskIsWriteRequestId(writeId));
    KeyOf(99, key);
    uint8_t missing[10];
    uint64_t missingId = 0;
    ASSERT_EQ(
        vskDynamicReadAsync(c, key, {0, 10, 0}, missing, &missingId, Completions::Done, &done, 0),
        vskResult_Success);
    {
        std::lock_guard<std::mutex> hold(done.lock);
        EXPECT_TRUE(done.ids.empty());  // nothing ran during the pass
    }
    // A waiter on a deferred request is let go after the pass, with its result.
    std::atomic<bool> collected{false};
    vskResult missingResult = vskResult_Success;
    std::thread waiter([&] {
        uint32_t bytes = 0;
        missingResult = vskDynamicCompleteRead(missingId, c, &bytes);
        collected = true;
    });
    EXPECT_FALSE(collected.load());
    held.Release();
    pass.join();
    waiter.join();
    EXPECT_EQ(passResult, vskResult_Success);
    // The failed replay reached its caller: the callback ran and the wait
    // answered the failure.
    done.AwaitId(missingId);
    EXPECT_EQ(missingResult, vskResult_NotReserved);
    done.AwaitId(readId);
    done.AwaitId(writeId);
    uint32_t bytes = 0;
    EXPECT_EQ(vskDynamicCompleteRead(readId, c, &bytes), vskResult_Success);
    EXPECT_EQ(six, Pattern(6, kSize));
    EXPECT_EQ(vskDynamicCompleteRead(writeId, c, &bytes), vskResult_Success);
    EXPECT_EQ(bytes, 100u);
    std::vector<uint8_t> back;
    ASSERT_EQ(Read(5, &back, 100), vskResult_Success);
    EXPECT_EQ(back, small);
    for (uint32_t n = 1; n <= 3; ++n) EXPECT_FALSE(Present(n)) << n;
}

TEST_F(LRUManager, CancelDuringEvictionAnswersCanceled) {
    for (uint32_t n = 1; n <= 6; ++n) Store(n);
    HeldPass held;
    vskLRUManagerParams params;
    params.sizeLimit = kSize;
    params.progress = HeldPass::Progress;
    params.progressUserData = &held;
    vskResult passResult = vskResult_Success;
    std::thread pass([&] {
        int64_t budget = int64_t{10} * 1000 * 1000 * 1000;
        passResult = vskDynamicRunMaintenance(c, &budget, params, nullptr);
    });
    held.AwaitRunning();
    c->lru->CancelMaintenance();
    held.Release();
    pass.join();
    EXPECT_EQ(passResult, vskResult_Canceled);
    // The next pass starts with the cancel cleared.
    params.progress = nullptr;
    int64_t budget = int64_t{10} * 1000 * 1000 * 1000;
    EXPECT_EQ(vskDynamicRunMaintenance(c, &budget, params, nullptr), vskResult_Success);
}

// Asynchronous writes complete on the wyx worker and mark their spans
// resident under the index's writer lock, while passes evict and compact
// with the same worker: neither may wait for the other.
TEST_F(LRUManager, MaintenanceAndAsynchronousWritesTogether) {
    std::atomic<bool> stop{false};
    std::mutex written;
    std::map<uint32_t, bool> reported;   // key -> its write reported success
    std::atomic<uint32_t> succeeded{0};  // writes reported successful so far
    std::atomic<uint32_t> attempts{0};   // writes tried so far, whatever their end
    std::thread writer([&] {
        Completions done;
        for (uint32_t n = 1000; !stop.load(); ++n, ++attempts) {
            uint8_t key[16];
            KeyOf(n, key);
            const uint32_t size = 1000 + (n * 7919) % 20000;
            if (vskDynamicReserve(c, key, size) != vskResult_Success) continue;
            const std::vector<uint8_t> bytes = Pattern(n, size);
            uint64_t id = 0;
            vskDynamicWriteAsyncParams w;
            w.span = {0, size, 0};
            w.source = bytes.data();
            w.outId = &id;
            w.callback = Completions::Done;
            w.userData = &done;
            if (vskDynamicWriteAsync(c, key, w) != vskResult_Success) continue;
            done.AwaitId(id);
            uint32_t bytesDone = 0;
            const bool ok = vskDynamicCompleteRead(id, c, &bytesDone) == vskResult_Success;
            std::lock_guard<std::mutex> hold(written);
            reported[n] = ok && bytesDone == size;
            if (reported[n]) ++succeeded;
        }
    });
    vskLRUManagerParams params;
    uint32_t passes = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(3);
    // Passes go on for 3 s and until some writes have succeeded since the
    // last evicting pass, so that keys are left to check on a loaded machine
    // too; a minute without that is a stall.
    uint32_t succeededAtEviction = 0;
    while (std::chrono::steady_clock::now() < end || succeeded.load() - succeededAtEviction < 5) {
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60))
            << "the writes made no progress beside the passes";
        // Passes started back to back can keep the writer, which waits for
        // each to end, from ever getting in on a loaded machine: each pass
        // after the first waits until the writer has tried one more write.
        for (const uint32_t seen = attempts.load(); passes > 0 && attempts.load() == seen;)
            std::this_thread::yield();
        // Most passes only compact what the writes left; every eighth one
        // evicts down to a small limit (a key being written is a new key, the
        // first to go, so its write may answer NotReserved).
        // After the 3 s no pass evicts, so the writes that follow are kept.
        const bool evicting = passes % 8 == 7 && std::chrono::steady_clock::now() < end;
        params.sizeLimit = evicting ? 200000 : ~uint64_t{0};
        if (evicting) succeededAtEviction = succeeded.load();
        int64_t budget = 50 * 1000 * 1000;
        vskLRUManagerResult result;
        const vskResult r = vskDynamicRunMaintenance(c, &budget, params, &result);
        ASSERT_TRUE(r == vskResult_Success) << vskResultToString(r);
        ++passes;
    }
    stop = true;
    writer.join();
    EXPECT_GT(passes, 0u);
    // Every key still present whose write was reported reads back its bytes.
    uint32_t checked = 0;
    for (const auto& [n, ok] : reported) {
        if (!ok || !Present(n)) continue;
        const uint32_t size = 1000 + (n * 7919) % 20000;
        std::vector<uint8_t> back;
        ASSERT_EQ(Read(n, &back, size), vskResult_Success) << n;
        ASSERT_EQ(back, Pattern(n, size)) << n;
        ++checked;
    }
    EXPECT_GT(checked, 0u);
}

}  // namespace

namespace {

// Two processes bound to one container: the read cache of the first is
// dropped while the other can write, so it never serves bytes the other
// rewrote, and maintenance waits until this process is alone.
TEST(DynamicContainerProcesses, ReadCacheAndMaintenanceWithASecondWriter) {
    platform::ScopedTestRoot root("vesk_two_processes");
    const std::string dir = root.str() + "/c";
    vskDynamicOpenParams p;
    p.lru = true;
    p.alignedBufferCount = 4;
    p.alignedBufferSize = 4096;
    vskDynamicContainer* c = nullptr;
    ASSERT_EQ(vskDynamicOpen(&c, dir.c_str(), 0, p), vskResult_Success);
    uint8_t key[16];
    KeyOf(1, key);
    const uint32_t size = 3000;
    ASSERT_EQ(vskDynamicReserve(c, key, size), vskResult_Success);
    const std::vector<uint8_t> first = Pattern(1, size), second = Pattern(2, size),
                               third = Pattern(3, size);
    vskDynamicWriteParams w;
    w.span = {0, size, 0};
    w.source = first.data();
    ASSERT_EQ(vskDynamicWrite(c, key, w), vskResult_Success);
    auto read = [&] {
        std::vector<uint8_t> out(size);
        Completions done;
        uint64_t id = 0;
        EXPECT_EQ(
            vskDynamicReadAsync(c, key, {0, size, 0}, out.data(), &id, Completions::Done, &done, 0),
            vskResult_Success);
        if (id) {
            done.AwaitId(id);
            uint32_t bytes = 0;
            EXPECT_EQ(vskDynamicCompleteRead(id, c, &bytes), vskResult_Success);
        }
        return out;
    };
    ASSERT_EQ(read(), first);  // now in the read cache

    int toParent[2], toChild[2];
    ASSERT_EQ(::pipe(toParent), 0);
    ASSERT_EQ(::pipe(toChild), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Binds, then rewrites the key twice, each time when the parent asks.
        vskDynamicContainer* other = nullptr;
        if (vskDynamicOpen(&other, dir.c_str(), 0, {}) != vskResult_Success) ::_exit(3);
        for (const std::vector<uint8_t>* bytes : {&second, &third}) {
            vskDynamicWriteParams rewrite;
            rewrite.span = {0, size, 0};
            rewrite.source = bytes->data();
            if (vskDynamicWrite(other, key, rewrite) != vskResult_Success) ::_exit(4);
            char byte = 1;
            if (::write(toParent[1], &byte, 1) != 1 || ::read(toChild[0], &byte, 1) != 1)
                ::_exit(5);
        }
        vskDynamicClose(other);
        ::_exit(0);
    }
    // The child's ends are closed here, so that a child that ends early is
    // seen as the end of its pipe rather than awaited for ever.
    ::close(toParent[1]);
    ::close(toChild[0]);
    char byte = 0;
    ASSERT_EQ(::read(toParent[0], &byte, 1), 1);
    EXPECT_EQ(read(), second);
    // With another process bound a pass changes nothing.
    vskLRUManagerParams params;
    params.sizeLimit = 0;
    int64_t budget = int64_t{10} * 1000 * 1000 * 1000;
    vskLRUManagerResult result;
    EXPECT_EQ(vskDynamicRunMaintenance(c, &budget, params, &result), vskResult_Success);
    EXPECT_EQ(result.keysEvicted, 0u);
    EXPECT_EQ(c->lru->PassCount(), 0u);
    // A rewrite with no new bind between: the cache stayed off, so the
    // bytes read are the new ones, not those of the read before.
    ASSERT_EQ(::write(toChild[1], &byte, 1), 1);
    ASSERT_EQ(::read(toParent[0], &byte, 1), 1);
    EXPECT_EQ(read(), third);
    ASSERT_EQ(::write(toChild[1], &byte, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Alone again: the cache is used again, with nothing of before kept.
    EXPECT_EQ(read(), third);
    EXPECT_EQ(read(), third);
    EXPECT_EQ(vskDynamicRunMaintenance(c, &budget, params, &result), vskResult_Success);
    EXPECT_EQ(c->lru->PassCount(), 1u);
    vskDynamicClose(c);
    for (int fd : {toParent[0], toChild[1]}) ::close(fd);
}

// A process that binds while a pass waits for the writer lock: once the
// pass holds the lock it counts the bound processes again and gives up.
// The child holds the writer lock before it records itself, so the pass
// finds this process alone first and then waits for the lock.
TEST(DynamicContainerProcesses, APassGivesUpWhenAProcessBindsWhileItWaitsForTheLock) {
    platform::ScopedTestRoot root("vesk_bind_during_pass");
    const std::string dir = root.str() + "/c";
    vskDynamicOpenParams p;
    p.lru = true;
    vskDynamicContainer* c = nullptr;
    ASSERT_EQ(vskDynamicOpen(&c, dir.c_str(), 0, p), vskResult_Success);
    uint8_t key[16];
    KeyOf(1, key);
    ASSERT_EQ(vskDynamicReserve(c, key, kSize), vskResult_Success);
    const std::vector<uint8_t> bytes = Pattern(1, kSize);
    vskDynamicWriteParams w;
    w.span = {0, kSize, 0};
    w.source = bytes.data();
    ASSERT_EQ(vskDynamicWrite(c, key, w), vskResult_Success);

    int toParent[2], toChild[2];
    ASSERT_EQ(::pipe(toParent), 0);
    ASSERT_EQ(::pipe(toChild), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        vskShmemMapping block;
        if (vskBindIndexControlBlock(dir.c_str(), 0, nullptr, &block) != vskResult_Success)
            ::_exit(3);
        vskWriterLock lock;
        vskSetUpIndexWriterLock(&lock, block, 0);
        if (!lock.Acquire()) ::_exit(4);
        char byte = 1;
        if (::write(toParent[1], &byte, 1) != 1 || ::read(toChild[0], &byte, 1) != 1) ::_exit(5);
        int32_t slot = -1;
        uint64_t counter = 0;
        uint32_t count = 0;
        if (vskPidTable::Add(&block, true, 0, &slot, &counter, &count) != vskResult_Success ||
            count != 2)
            ::_exit(6);
        lock.Release();
        if (::read(toChild[0], &byte, 1) != 1) ::_exit(7);
        vskPidTable::Remove(&block, true, 0, &slot, &lock);
        ::_exit(0);
    }
    ::close(toParent[1]);
    ::close(toChild[0]);
    char byte = 0;
    ASSERT_EQ(::read(toParent[0], &byte, 1), 1);  // the child holds the writer lock
    // The pass counts itself before it waits for the writer lock; nothing
    // signals that moment, so this thread watches the count.
    std::atomic<bool> returned{false};
    std::thread letBind([&] {
        while (c->lru->PassCount() == 0 && !returned) std::this_thread::yield();
        EXPECT_EQ(::write(toChild[1], &byte, 1), 1);
    });
    vskLRUManagerParams params;
    params.sizeLimit = 0;  // a pass that ran would evict the key
    int64_t budget = int64_t{10} * 1000 * 1000 * 1000;
    vskLRUManagerResult result;
    EXPECT_EQ(vskDynamicRunMaintenance(c, &budget, params, &result), vskResult_Success);
    returned = true;
    letBind.join();
    EXPECT_EQ(c->lru->PassCount(), 1u);
    EXPECT_EQ(result.keysEvicted, 0u);
    uint32_t stored = 0;
    EXPECT_EQ(vskDynamicGetFileSize(c, key, &stored), vskResult_Success);

    ASSERT_EQ(::write(toChild[1], &byte, 1), 1);
    ::close(toChild[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Alone again, the same pass evicts.
    EXPECT_EQ(vskDynamicRunMaintenance(c, &budget, params, &result), vskResult_Success);
    EXPECT_EQ(result.keysEvicted, 1u);
    vskDynamicClose(c);
    ::close(toParent[0]);
}

}  // namespace
