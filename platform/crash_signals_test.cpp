#include "platform/crash_signals.h"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace platform {
namespace {

// A child that blocks for ever on a lock it already holds (as a crash inside
// the allocator would leave it) still ends, with the given exit code.
TEST(CrashSignalsTest, WatchdogEndsAProcessThatBlocksForEver) {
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

}  // namespace
}  // namespace platform
