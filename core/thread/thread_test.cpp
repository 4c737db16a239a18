/*
 * Runs real threads through create, join and release and through thread-local slots, and checks
 * what the records, the kernel and the destructors show. Several tests hand a Probe to ProbeProc,
 * whose latch keeps the thread alive while its name, priority or affinity is read; the latch has
 * to be opened before Join, which would otherwise wait forever. The slot tests share global slots
 * and counters, so they count from a snapshot or a reset. Some use threads made by T::Create,
 * others std::thread, which has no record.
 */
#include "core/thread/thread.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <barrier>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/thread/thread_local_storage.h"
#include "platform/thread_id.h"

namespace {

namespace T = Korvalen::Thread;
namespace TLS = Korvalen::ThreadLocalStorage;

// Lives on the test's stack while the thread uses it, so a test must not return before Join or
// before it has seen `done`.
struct Probe {
    std::latch* go = nullptr;
    T::ThreadRecord* seen = nullptr;
    uint32_t tid = 0;
    std::atomic<bool> done{false};
};

int ProbeProc(void* data) {
    auto* probe = static_cast<Probe*>(data);
    probe->seen = T::GetCurrent();
    probe->tid = platform::CurrentThreadId();
    if (probe->go) probe->go->wait();
    // Last access to the probe: a test that has released its record polls this flag and may
    // destroy the probe once it is true.
    probe->done = true;
    return 42;
}

// The thread must still be alive: its /proc entry goes when it ends, the file then cannot be
// opened and the result is an empty string.
std::string KernelName(uint32_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

TEST(Thread, CreateJoinReleaseInEitherOrder) {
    // Join, then release: the thread dropped its reference first.
    Probe a;
    T::ThreadRecord* ra = nullptr;
    ASSERT_TRUE(T::Create(ProbeProc, &a, &ra, "Policy Handler Thread", 0));
    ASSERT_NE(ra, nullptr);
    EXPECT_STREQ(ra->Name(), "Policy Handler Thread");
    EXPECT_NE(ra->threadId.load(), 0u);
    EXPECT_TRUE(T::Join(ra));
    EXPECT_EQ(ra->state.load(), -1);
    EXPECT_EQ(ra->exitCode, 42);
    EXPECT_EQ(a.seen, ra);
    EXPECT_EQ(a.tid, ra->threadId.load());
    EXPECT_TRUE(T::Join(ra));  // finished: at once
    EXPECT_TRUE(T::Release(ra));

    // Release while the thread still runs: the thread frees the record.
    std::latch go(1);
    Probe b;
    b.go = &go;
    T::ThreadRecord* rb = T::Create("Bootstrapper", ProbeProc, &b);
    ASSERT_NE(rb, nullptr);
    // From here rb must not be used, because the thread may free the record when it ends. The loop
    // below therefore watches b.done instead of calling Join.
    T::Release(rb);
    go.count_down();
    while (!b.done) std::this_thread::yield();

    EXPECT_TRUE(T::Join(nullptr));
}

TEST(Thread, KernelGetsTheFirst15BytesAndTheRecordKeepsTheName) {
    std::latch go(1);
    Probe p;
    p.go = &go;
    T::ThreadRecord* r = T::Create("QUON Curl Downloader Thread", ProbeProc, &p);
    ASSERT_NE(r, nullptr);
    // Three words of 4, 4 and 5 bytes and two spaces make 15; Linux keeps 16 bytes with the
    // terminating zero.
    EXPECT_EQ(KernelName(r->threadId.load()), "QUON Curl Downl");
    EXPECT_STREQ(r->Name(), "QUON Curl Downloader Thread");
    go.count_down();
    T::Join(r);
    T::Release(r);
}

int StackProc(void* data) {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    *static_cast<size_t*>(data) = size;
    return 0;
}

TEST(Thread, StackSizeIsAReservationOfAtLeastTheRequest) {
    size_t size = 0;
    T::ThreadRecord* r = nullptr;
    ASSERT_TRUE(T::Create(StackProc, &size, &r, "big", 4u << 20));
    T::Join(r);
    T::Release(r);
    // 4u << 20 is 4194304 bytes (4 MiB); the reserved stack may be larger, so a test for equality
    // would be too strict.
    EXPECT_GE(size, 4u << 20);
}

TEST(Thread, GetCurrentOnMainAndForeignThreads) {
    T::ThreadRecord* main = T::GetCurrent();
    ASSERT_NE(main, nullptr);  // the test's main thread loaded the program
    EXPECT_FALSE(main->hasHandle);
    EXPECT_EQ(main->state.load(), 1);
    EXPECT_FALSE(T::Join(main));  // nothing to wait on
    // Starts non-null, so that a null afterwards can only come from the call in the new thread.
    T::ThreadRecord* foreign = main;
    std::thread([&] { foreign = T::GetCurrent(); }).join();
    EXPECT_EQ(foreign, nullptr);
}

TEST(Thread, PriorityLevels) {
    EXPECT_EQ(T::WindowsPriorityOfLevel(0), -15);
    EXPECT_EQ(T::WindowsPriorityOfLevel(6), 15);
    EXPECT_EQ(T::LevelOfWindowsPriority(-1), 2);
    EXPECT_EQ(T::LevelOfWindowsPriority(3), -1);

    std::latch go(1);
    Probe p;
    p.go = &go;
    T::ThreadRecord* r = T::Create("prio", ProbeProc, &p);
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(T::SetPriority(r, 7));
    EXPECT_FALSE(T::SetPriority(r, -1));
    EXPECT_EQ(T::GetPriority(r), T::kPriorityNormal);
    // Lowering needs no privilege.
    EXPECT_TRUE(T::SetPriority(r, T::kPriorityBelowNormal));
    EXPECT_EQ(T::GetPriority(r), T::kPriorityBelowNormal);
    // On Linux the nice value belongs to the thread, so getpriority takes the thread id; below
    // normal shows as nice 5.
    EXPECT_EQ(getpriority(PRIO_PROCESS, r->threadId.load()), 5);
    // Raising works only with the privilege; either way the answer is truthful.
    const bool raised = T::SetPriority(r, T::kPriorityHighest);
    EXPECT_EQ(T::GetPriority(r), raised ? T::kPriorityHighest : T::kPriorityBelowNormal);
    go.count_down();
    T::Join(r);
    EXPECT_FALSE(T::SetPriority(r, T::kPriorityNormal));  // finished
    T::Release(r);
}

TEST(Thread, Affinity) {
    // Mode 1 takes all processors, mode 0 the one at the index: 4 processors give binary 1111,
    // index 3 gives 1 << 3 = 8. With 64 processors a plain (1 << count) - 1 would shift by the
    // full width, which is undefined. A bad index or mode gives 0.
    EXPECT_EQ(T::AffinityMask({1, 0}, 4), 0xFu);
    EXPECT_EQ(T::AffinityMask({1, 0}, 64), ~uint64_t(0));
    EXPECT_EQ(T::AffinityMask({0, 3}, 4), 0x8u);
    EXPECT_EQ(T::AffinityMask({0, 4}, 4), 0u);
    EXPECT_EQ(T::AffinityMask({0, -1}, 4), 0u);
    EXPECT_EQ(T::AffinityMask({2, 0}, 4), 0u);

    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    // The process may be confined to some CPUs, and pinning to another would fail: with only 2 and
    // 3 allowed, first becomes 2.
    int first = 0;
    while (first < 64 && !CPU_ISSET(first, &allowed)) ++first;
    ASSERT_LT(static_cast<uint32_t>(first), T::GetProcessorCount());

    std::latch go(1);
    Probe p;
    p.go = &go;
    T::ThreadRecord* r = T::Create("affinity", ProbeProc, &p);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(T::SetAffinity(r, {0, first}));
    cpu_set_t now;
    ASSERT_EQ(sched_getaffinity(r->threadId.load(), sizeof now, &now), 0);
    EXPECT_EQ(CPU_COUNT(&now), 1);
    EXPECT_TRUE(CPU_ISSET(first, &now));

    const int count = static_cast<int>(T::GetProcessorCount());
    EXPECT_FALSE(T::SetAffinity(r, {0, count}));
    EXPECT_FALSE(T::SetAffinity(r, {5, 0}));
    // The refused calls, one with an index just past the end and one with an unknown mode, left
    // the record at the last accepted setting.
    EXPECT_EQ(r->affinityMode, 0);
    EXPECT_EQ(r->affinityIndex, first);
    go.count_down();
    T::Join(r);
    T::Release(r);
}

// Thread-local slots.

std::atomic<int> g_made{0}, g_destroyed{0};
void* MakeCounter() {
    ++g_made;
    return new int(0);
}
void DestroyCounter(void* v) {
    ++g_destroyed;
    delete static_cast<int*>(v);
}
TLS::Slot g_counterSlot;

int UseSlotTwice(void* out) {
    void* a = g_counterSlot.GetOrCreate(MakeCounter, DestroyCounter);
    void* b = g_counterSlot.GetOrCreate(MakeCounter, DestroyCounter);
    *static_cast<void**>(out) = a == b ? a : nullptr;
    return 0;
}

TEST(ThreadLocalStorage, OneObjectPerThreadDestroyedAtTheThreadsEnd) {
    const int made = g_made, destroyed = g_destroyed;
    void* first = nullptr;
    void* second = nullptr;
    T::ThreadRecord* r1 = T::Create("tls 1", UseSlotTwice, &first);
    T::Join(r1);
    T::Release(r1);
    T::ThreadRecord* r2 = T::Create("tls 2", UseSlotTwice, &second);
    T::Join(r2);
    T::Release(r2);
    // The two addresses are not compared with each other: the first object is freed before the
    // second thread starts, so new may return the same address again.
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(g_made - made, 2);
    EXPECT_EQ(g_destroyed - destroyed, 2);  // each thread's object, at its end
}

std::atomic<int> g_foreignDestroyed{0};
int g_values[TLS::kMaxForeignValues + 1];
void CountForeign(void*) {
    ++g_foreignDestroyed;
}
TLS::Slot g_foreignSlot;

TEST(ThreadLocalStorage, ValuesOfThreadsWithoutARecordAreRemembered16AtMost) {
    ASSERT_TRUE(g_foreignSlot.InitWithDestructor(CountForeign));
    // One thread: its value is destroyed when it ends.
    std::thread([] { g_foreignSlot.Set(&g_values[0]); }).join();
    EXPECT_EQ(g_foreignDestroyed, 1);

    // 17 threads alive at once: the 17th value finds the table full and is
    // never destroyed.
    g_foreignDestroyed = 0;
    // Holds each thread until all have stored a value. Without it an early thread could end and
    // give up its table entry, and all 17 values might fit.
    std::barrier all(TLS::kMaxForeignValues + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i <= TLS::kMaxForeignValues; ++i)
        threads.emplace_back([&all, i] {
            g_foreignSlot.Set(&g_values[i]);
            all.arrive_and_wait();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(g_foreignDestroyed, TLS::kMaxForeignValues);

    // The thread-end notification destroys the thread's value and clears it,
    // so a use later in the thread's end does not reach the freed value.
    g_foreignDestroyed = 0;
    void* afterEnd = &g_values[0];
    std::thread([&afterEnd] {
        g_foreignSlot.Set(&g_values[1]);
        TLS::TlsCallback(nullptr, 3, nullptr);
        afterEnd = g_foreignSlot.Get();
    }).join();
    // Still 1 after the thread's real end: the cleared value is not destroyed a second time.
    EXPECT_EQ(g_foreignDestroyed, 1);
    EXPECT_EQ(afterEnd, nullptr);

    // Values left by running threads are destroyed at shut-down.
    g_foreignDestroyed = 0;
    // `stored` lets the shut-down run only once the value is in place; `end` keeps the thread
    // alive until the shut-down is over.
    std::latch stored(1), end(1);
    std::thread waiting([&] {
        g_foreignSlot.Set(&g_values[0]);
        stored.count_down();
        end.wait();
        g_foreignSlot.Set(nullptr);
    });
    stored.wait();
    TLS::RunForeignDestructors();
    EXPECT_EQ(g_foreignDestroyed, 1);
    end.count_down();
    waiting.join();
    EXPECT_EQ(g_foreignDestroyed, 1);  // the table was emptied
}

}  // namespace

namespace {

// The array is one longer than the limit, so the loop meets a refusal and `allocated` then indexes
// the refused slot. Both checks leave the child process as its exit code.
TEST(ThreadLocalStorageDeathTest, SlotsBeyond128AreRefused) {
    // In a child process, so that the slots it uses up stay there.
    EXPECT_EXIT(
        {
            static TLS::Slot slots[TLS::kMaxSlots + 1];
            int allocated = 0;
            while (allocated <= TLS::kMaxSlots && slots[allocated].Init()) ++allocated;
            // Some slots exist already (the current-thread slot among them).
            const bool refused = allocated < TLS::kMaxSlots && !slots[allocated].HasIndex();
            // A refused slot gives no object and does not crash.
            const bool none = slots[allocated].GetOrCreate(MakeCounter, DestroyCounter) == nullptr;
            std::exit(refused && none ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

TEST(ThreadLocalStorage, AValueIsGoneOnceItsDestructorRan) {
    void* before = g_counterSlot.GetOrCreate(MakeCounter, DestroyCounter);
    ASSERT_NE(before, nullptr);
    const int destroyed = g_destroyed;
    TLS::RunDestructors();  // as at the main thread's shut-down
    EXPECT_EQ(g_destroyed - destroyed, 1);
    EXPECT_EQ(g_counterSlot.Get(), nullptr);
    // A later use makes a fresh object rather than reaching the freed one.
    void* after = g_counterSlot.GetOrCreate(MakeCounter, DestroyCounter);
    ASSERT_NE(after, nullptr);
    *static_cast<int*>(after) = 1;
}

}  // namespace
