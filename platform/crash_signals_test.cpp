#include "platform/crash_signals.h"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace platform {
namespace {

// A child that blocks for ever on a lock it already holds (as a crash inside
// the allocator would leave it) still ends, with the given exit code.
TEST(CrashSignalsTest, WatchdogEndsAProcessThatBlocksForEver) {
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer holds back a signal to a thread that waits in a
    // call it intercepts until the call returns, which it never does here.
    GTEST_SKIP() << "signals to a blocked thread are held back under the thread sanitizer";
#endif
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ArmExitWatchdog(1, 1);
        static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
        pthread_mutex_lock(&lock);
        pthread_mutex_lock(&lock);
        ::_exit(99);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(CrashSignalsTest, TellsWhetherAThreadBlocksASignal) {
    const int signal = ThreadCaptureSignal();
    std::atomic<pid_t> id{0};
    std::atomic<bool> done{false};
    std::thread blocking([&] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signal);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        id = static_cast<pid_t>(::gettid());
        id.notify_all();
        done.wait(false);
    });
    id.wait(0);
    EXPECT_TRUE(ThreadBlocksSignal(id, signal));
    EXPECT_FALSE(ThreadBlocksSignal(id, SIGUSR2));
    EXPECT_FALSE(ThreadBlocksSignal(static_cast<pid_t>(::gettid()), signal));
    EXPECT_FALSE(ThreadBlocksSignal(0, signal));
    done = true;
    done.notify_all();
    blocking.join();
}

}  // namespace
}  // namespace platform
