#include "core/zc/zc_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "core/zc/zc_clock.h"
#include "core/zc/zc_wait.h"
#include "platform/thread_id.h"

namespace {

bool IsNonZero(const void* value) {
    return __atomic_load_n(static_cast<const uintptr_t*>(value), __ATOMIC_ACQUIRE) != 0;
}

// A flag that threads wait for through the keyed wait.
struct Flag {
    uintptr_t value = 0;
    void Raise() {
        __atomic_store_n(&value, 1, __ATOMIC_RELEASE);
        zcWakeAddress(&value);
    }
    bool Wait(int64_t timeoutNs = zcWaitForever) {
        zcAddressPredicate raised{&value, IsNonZero};
        return zcWaitOnAddress(&value, &raised, timeoutNs);
    }
};

TEST(ZcWaitOnAddress, ReturnsOnPredicateTimeoutOrWake) {
    uintptr_t zero = 0, one = 1;
    zcAddressPredicate holds{&zero, zcIsZero};
    zcAddressPredicate fails{&one, zcIsZero};
    EXPECT_TRUE(zcWaitOnAddress(&zero, &holds, 0));
    EXPECT_FALSE(zcWaitOnAddress(&one, &fails, 0));
    EXPECT_FALSE(zcWaitOnAddress(&one, &fails, 2000000));

    // A limit too large for a deadline on the clock waits like no limit.
    Flag late;
    std::thread raiser([&late] { late.Raise(); });
    EXPECT_TRUE(late.Wait(INT64_MAX - 1));
    raiser.join();

    // Waiters on several addresses; each wake releases only its own.
    Flag flags[3];
    std::atomic<int> released{0};
    std::thread waiters[3];
    for (int i = 0; i < 3; ++i) {
        waiters[i] = std::thread([&, i] {
            EXPECT_TRUE(flags[i].Wait());
            released.fetch_add(1 << i);
        });
    }
    flags[1].Raise();
    waiters[1].join();
    EXPECT_EQ(released.load(), 2);
    flags[0].Raise();
    flags[2].Raise();
    waiters[0].join();
    waiters[2].join();
    EXPECT_EQ(released.load(), 7);
}

struct ThreadRun {
    Flag done;
    Flag release;
    Flag finished;  // raised last: the run is not touched afterwards
    uint32_t threadId = 0;
    std::string name;
};

void Routine(void* argument) {
    ThreadRun* run = static_cast<ThreadRun*>(argument);
    run->threadId = platform::CurrentThreadId();
    if (!run->name.empty()) zcThread::SetCurrentThreadName(run->name.c_str());
    run->done.Raise();
    run->release.Wait();
    run->finished.Raise();
}

TEST(ZcThread, StartsAgainOnTheSameObjectAfterTheFirstStartWasTaken) {
    ThreadRun first, second;
    first.release.Raise();
    second.release.Raise();
    zcThread thread;
    ASSERT_EQ(zcThread::Create(&thread, Routine, &first, 0), 0);
    ASSERT_EQ(zcThread::Create(&thread, Routine, &second, 64 * 1024), 0);
    EXPECT_TRUE(first.done.Wait());
    EXPECT_TRUE(second.done.Wait());
    EXPECT_NE(first.threadId, second.threadId);
    EXPECT_EQ(thread.threadId, second.threadId);
    EXPECT_EQ(thread.Join(), 0);
    EXPECT_EQ(thread.Join(), 6);
    // The first thread was let go by the second start; it still reads its run.
    first.finished.Wait();
}

struct DetachProbe {
    Flag started;
    Flag release;
    Flag checked;
    int detachState = -1;
};

void ReportDetachState(void* argument) {
    DetachProbe* probe = static_cast<DetachProbe*>(argument);
    probe->started.Raise();
    probe->release.Wait();
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getdetachstate(&attributes, &probe->detachState);
        pthread_attr_destroy(&attributes);
    }
    probe->checked.Raise();
}

TEST(ZcThread, AThreadWhoseObjectGoesUnjoinedIsDetached) {
    // A joinable thread that nobody joins keeps its stack after it ends.
    DetachProbe probe;
    {
        zcThread thread;
        ASSERT_EQ(zcThread::Create(&thread, ReportDetachState, &probe, 0), 0);
        probe.started.Wait();
    }
    probe.release.Raise();
    probe.checked.Wait();
    EXPECT_EQ(probe.detachState, PTHREAD_CREATE_DETACHED);
}

TEST(ZcThread, KeepsTheFullNameAndGivesTheKernel15Bytes) {
    ThreadRun run;
    run.name = "QUON Curl Downloader Thread";
    zcThread thread;
    ASSERT_EQ(zcThread::Create(&thread, Routine, &run, 0), 0);
    run.done.Wait();
    std::ifstream comm("/proc/self/task/" + std::to_string(run.threadId) + "/comm");
    std::string kernelName;
    std::getline(comm, kernelName);
    EXPECT_EQ(kernelName, "QUON Curl Downl");
    run.release.Raise();
    thread.Join();

    std::thread([] {
        EXPECT_STREQ(zcThread::GetCurrentThreadName(), "");
        zcThread::SetCurrentThreadName("QUON Curl Downloader Thread");
        EXPECT_STREQ(zcThread::GetCurrentThreadName(), "QUON Curl Downloader Thread");
    }).join();
}

TEST(ZcThread, PriorityZeroCopiesTheCallersPriority) {
    std::thread([] {
        // Lowering one's own priority needs no privilege.
        ASSERT_EQ(::setpriority(PRIO_PROCESS, platform::CurrentThreadId(), 7), 0);
        ThreadRun run;
        zcThread thread;
        ASSERT_EQ(zcThread::Create(&thread, Routine, &run, 0), 0);
        zcThread::SetPriority(&thread, 0);
        EXPECT_EQ(::getpriority(PRIO_PROCESS, thread.threadId), 7);
        zcThread::SetPriority(&thread, 1);
        EXPECT_EQ(::getpriority(PRIO_PROCESS, thread.threadId), 19);
        run.release.Raise();
        thread.Join();
    }).join();
}

TEST(ZcThread, AffinityOutsideTheProcessMaskIsRejected) {
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(zcThread::SetAffinity(zcThread::CurrentHandle(), 0), 87);
    uint64_t processMask = 0;
    for (int cpu = 0; cpu < 64; ++cpu) {
        if (CPU_ISSET(cpu, &before)) processMask |= uint64_t{1} << cpu;
    }
    if (~processMask != 0) {
        EXPECT_EQ(zcThread::SetAffinity(zcThread::CurrentHandle(), ~processMask), 87);
    }
    cpu_set_t after;
    ASSERT_EQ(::sched_getaffinity(0, sizeof after, &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&before, &after));

    std::thread([processMask] {
        EXPECT_EQ(zcThread::SetAffinity(zcThread::CurrentHandle(), processMask & (0 - processMask)),
                  0);
        EXPECT_EQ(sched_getcpu(), __builtin_ctzll(processMask));
    }).join();
}

TEST(ZcClock, ConversionsAndSleeps) {
    // 30 days of a 10 MHz counter: the product with 10^9 would overflow.
    const int64_t ticks = 10000000ll * 86400 * 30 + 7;
    EXPECT_EQ(zcTicksToNanosecondsAt(ticks, 10000000), 86400ll * 30 * 1000000000 + 700);
    EXPECT_EQ(zcTicksToNanoseconds(1234), 1234);
    int64_t a = zcGetMonotonicTimeNs();
    zcSleepNanoseconds(2000000);
    EXPECT_GE(zcGetMonotonicTimeNs() - a, 2000000);
    // Durations in the past return at once instead of sleeping without end.
    zcSleepNanoseconds(-1);
    zcSleepNanoseconds(INT64_MIN);
    zcSleepNanoseconds(999999);
    EXPECT_TRUE(zcInt64GreaterOrEqual(-1, -1));
    EXPECT_FALSE(zcInt64GreaterOrEqual(-2, -1));

    zcFileTime ft;
    zcGetSystemTimeAsFileTime(&ft);
    int64_t intervals = (static_cast<int64_t>(ft.highDateTime) << 32) | ft.lowDateTime;
    int64_t seconds = intervals / 10000000 - 11644473600ll;
    EXPECT_LE(std::abs(seconds - static_cast<int64_t>(std::time(nullptr))), 2);
}

}  // namespace
