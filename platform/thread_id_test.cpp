#include "platform/thread_id.h"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ThreadId, NonZeroAndDistinctPerThread) {
    const uint32_t mine = CurrentThreadId();
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(CurrentThreadId(), mine);
    uint32_t other = 0;
    std::thread([&] { other = CurrentThreadId(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, mine);
    // A forked child's thread has its own id, also after the parent asked.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(CurrentThreadId() == static_cast<uint32_t>(::getpid()) ? 0 : 1);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ThreadId, KernelNameIsCutTo15BytesOnACharacterBoundary) {
    const struct {
        const char* given;
        const char* kernel;
    } cases[] = {
        {"Bootstrapper", "Bootstrapper"},
        {"QUON Curl Downloader Thread", "QUON Curl Downl"},
        {"abcdefghijklmn\xc3\xa9xyz", "abcdefghijklmn"},  // a 2-byte character at bytes 14-15
    };
    for (const auto& c : cases) {
        std::string got;
        std::thread([&] {
            SetKernelThreadName(c.given);
            char buf[32] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            got = buf;
        }).join();
        EXPECT_EQ(got, c.kernel);
    }
}

}  // namespace
}  // namespace platform
