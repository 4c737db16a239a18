/*
 * Checks the stack capture against live threads of the test process: the caller's own stack, a new
 * thread's stack, parked threads and one that cannot be signalled, along with the register round
 * trip, stack bounds and file names. Small helpers that are never inlined put known function names
 * on the stack, and the symbol lookup then finds them in the captured frames. Tests that look up
 * names do so between AcquireSymbols and ReleaseSymbols.
 */
#include "core/crash/stack_capture.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/crash/crash_handler.h"
#include "core/crash/symbols.h"
#include "platform/crash_signals.h"

namespace Korvalen::Debug {
namespace {

// Callers pass a return address less 1. The return address is the instruction after the call and
// can lie beyond the function's end; one byte less is still inside the call.
std::string SymbolOf(uintptr_t address) {
    SymbolInfo info;
    LookupSymbol(address, &info);
    return info.symbolName;
}

// Kept out of line so that the first captured frame has a name to look for.
uint32_t __attribute__((noinline)) CaptureHere(ThreadStack* stack) {
    const uint32_t n = CaptureStack(stack, kMaxStackFrames, nullptr);
    asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
    return n;
}

uint32_t __attribute__((noinline)) Recurse(int depth, ThreadStack* stack) {
    const uint32_t n = depth == 0 ? CaptureHere(stack) : Recurse(depth - 1, stack);
    // Without this the recursion could be turned into a loop, and the depth would not show on the
    // stack.
    asm volatile("" ::: "memory");
    return n;
}

TEST(StackCaptureTest, OwnStackStartsAtTheCallerAndStopsAtFiftyFrames) {
    AcquireSymbols();
    static ThreadStack stack;
    ASSERT_GT(CaptureHere(&stack), 2u);
    EXPECT_EQ(stack.threadId, static_cast<uint32_t>(::syscall(SYS_gettid)));
    // The first frame returns into the caller; the capture's own frame is absent.
    EXPECT_NE(SymbolOf(stack.frames[0].instructionAddress - 1).find("CaptureHere"),
              std::string::npos);
    // Every frame is looked at, as the capture's own frame must not turn up further out either.
    for (uint32_t i = 0; i < stack.frameCount; ++i) {
        EXPECT_EQ(SymbolOf(stack.frames[i].instructionAddress - 1).find("CaptureStack"),
                  std::string::npos);
    }
    EXPECT_NE(stack.stackHighEnd, 0u);

    // Depth 80 puts 81 Recurse frames and one of CaptureHere on the stack, well over the limit of
    // 50.
    EXPECT_EQ(Recurse(80, &stack), 50u);
    EXPECT_EQ(stack.frameCount, 50u);
    ReleaseSymbols();
}

// The outermost function of the test's own code on the new thread, and so the last frame expected.
void* __attribute__((noinline)) ThreadBody(void* out) {
    CaptureHere(static_cast<ThreadStack*>(out));
    asm volatile("" ::: "memory");
    return nullptr;
}

TEST(StackCaptureTest, ThreadStackEndsBeforeTheThreadStartRoutine) {
    RunThreadStartProbes();
    // The probes must have run first: an entry of 0 is ignored by the walk, which would then go on
    // into the thread library.
    ASSERT_NE(ThreadStartReturnAddresses()[1], 0u);
    AcquireSymbols();
    static ThreadStack stack;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, ThreadBody, &stack), 0);
    pthread_join(thread, nullptr);
    // At least CaptureHere and ThreadBody.
    ASSERT_GE(stack.frameCount, 2u);
    const StackFrame& last = stack.frames[stack.frameCount - 1];
    EXPECT_NE(SymbolOf(last.instructionAddress - 1).find("ThreadBody"), std::string::npos)
        << SymbolOf(last.instructionAddress - 1);
    ReleaseSymbols();
}

TEST(StackCaptureTest, ContextRoundTripKeepsTheRegisters) {
    platform::CpuContext original;
    platform::CaptureCpuContext(&original);
    // A value with eight different bytes shows up any that are lost or swapped.
    original.registers[platform::kCpuRax] = 0x1122334455667788u;
    original.registers[platform::kCpuFlags] = 0x1234500000246u;  // only 32 bits are kept
    ThreadContext context;
    context.Init();
    context.FromContext(original);
    EXPECT_EQ(context.instructionPointer, original.registers[platform::kCpuRip]);
    EXPECT_EQ(context.Value("RSP"), original.registers[platform::kCpuRsp]);
    // 0x1234500000246 cut to its low 32 bits is 0x246.
    EXPECT_EQ(context.Value("FLG"), 0x246u);
    EXPECT_STREQ(context.registers[0].name, "RAX");
    platform::CpuContext rebuilt;
    context.ToContext(&rebuilt);
    // The flags are absent from this list because their upper bits were dropped and cannot come
    // back.
    for (int r : {platform::kCpuRax, platform::kCpuRbx, platform::kCpuR12, platform::kCpuRbp,
                  platform::kCpuRsp, platform::kCpuRip, platform::kCpuCs, platform::kCpuSs}) {
        EXPECT_EQ(rebuilt.registers[r], original.registers[r]) << r;
    }
    // Rules out that the selectors compared equal merely because both were zero.
    EXPECT_NE(rebuilt.registers[platform::kCpuCs], 0u);
}

TEST(StackCaptureTest, AllThreadsAreCapturedAndRunOn) {
    constexpr int kParked = 5;
    std::mutex mutex;
    std::condition_variable wake;
    bool release = false;
    std::atomic<int> ready{0};
    std::atomic<int> finished{0};
    // Sized before any thread starts, so each thread writes its own element and the vector never
    // moves.
    std::vector<uint32_t> ids(kParked);
    std::vector<std::thread> threads;
    for (int i = 0; i < kParked; ++i) {
        threads.emplace_back([&, i] {
            ids[i] = static_cast<uint32_t>(::syscall(SYS_gettid));
            std::unique_lock<std::mutex> lock(mutex);
            // Counted under the mutex, which the thread gives up only by waiting. Once the main
            // thread holds the mutex and reads 5, all five are parked.
            ++ready;
            wake.notify_all();
            wake.wait(lock, [&] { return release; });
            ++finished;
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return ready == kParked; });
    }
    // Static because 100 records take over 300 KB.
    static ThreadStack stacks[100];
    const size_t count = CaptureAllThreads(stacks, 100);
    // The five parked threads and the caller; this holds only while the process has no other
    // threads.
    ASSERT_EQ(count, static_cast<size_t>(kParked + 1));
    EXPECT_EQ(stacks[0].threadId, static_cast<uint32_t>(::syscall(SYS_gettid)));
    std::set<uint32_t> captured;
    // Entry 0 is the caller, which is not among the parked ids.
    for (size_t i = 1; i < count; ++i) {
        captured.insert(stacks[i].threadId);
        EXPECT_GT(stacks[i].frameCount, 1u) << "thread " << stacks[i].threadId;
    }
    EXPECT_EQ(captured, std::set<uint32_t>(ids.begin(), ids.end()));

    // A capacity below the thread count fills only the capacity.
    EXPECT_EQ(CaptureAllThreads(stacks, 3), 3u);

    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    wake.notify_all();
    for (std::thread& t : threads) t.join();
    // All of them finish, which shows that two rounds of holding left them able to run.
    EXPECT_EQ(finished, kParked);
}

// A thread that blocks the capture signal cannot be held: it is left out,
// the others are captured, and it runs on.
TEST(StackCaptureTest, ThreadThatBlocksTheCaptureSignalIsLeftOut) {
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer holds back a signal to a thread that waits in a
    // call it intercepts until the call returns, which it never does here.
    GTEST_SKIP() << "signals to a blocked thread are held back under the thread sanitizer";
#endif
    std::atomic<uint32_t> blockedId{0}, openId{0};
    std::atomic<bool> release{false};
    auto park = [&](bool block, std::atomic<uint32_t>* id) {
        // Blocked before the id is published, so a capture that starts after the id is seen meets
        // a thread that already blocks the signal.
        if (block) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, platform::ThreadCaptureSignal());
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
        }
        *id = static_cast<uint32_t>(::syscall(SYS_gettid));
        id->notify_all();
        release.wait(false);
    };
    std::thread blocked(park, true, &blockedId);
    std::thread open(park, false, &openId);
    // Returns once the id is no longer 0, that is, once the thread has passed its setup.
    blockedId.wait(0);
    openId.wait(0);
    static ThreadStack stacks[100];
    const size_t count = CaptureAllThreads(stacks, 100);
    std::set<uint32_t> captured;
    for (size_t i = 1; i < count; ++i) captured.insert(stacks[i].threadId);
    // Looks for the two ids instead of counting, so other threads in the process do not matter.
    EXPECT_EQ(captured.count(openId), 1u);
    EXPECT_EQ(captured.count(blockedId), 0u);
    release = true;
    release.notify_all();
    blocked.join();
    open.join();
}

TEST(StackCaptureTest, StackBoundsOfThisThread) {
    int local = 0;
    uintptr_t high = 0, low = 0, base = 0;
    ASSERT_TRUE(GetStackBounds(reinterpret_cast<uintptr_t>(&local), &high, &low, &base));
    EXPECT_LT(low, reinterpret_cast<uintptr_t>(&local));
    EXPECT_GT(high, reinterpret_cast<uintptr_t>(&local));
    // The base may lie below the low end, by the size of a guard region, or be equal to it.
    EXPECT_LE(base, low);
    // Writable memory that is not a stack must be refused.
    static int global = 0;
    EXPECT_FALSE(GetStackBounds(reinterpret_cast<uintptr_t>(&global), &high, &low, &base));
}

// Covers both kinds of slash, a drive prefix with no slash after it, a path without separators, a
// trailing separator, and empty and null input.
TEST(StackCaptureTest, FileNamePart) {
    const struct {
        const char* path;
        const char* part;
    } cases[] = {{"/usr/lib/libc.so.6", "libc.so.6"},
                 {"C:\\Games\\App.exe", "App.exe"},
                 {"c:App.exe", "App.exe"},
                 {"plain", "plain"},
                 {"dir/", ""},
                 {"", ""}};
    for (const auto& c : cases) EXPECT_STREQ(FileNamePart(c.path), c.part) << c.path;
    EXPECT_STREQ(FileNamePart(nullptr), "");
}

}  // namespace
}  // namespace Korvalen::Debug
