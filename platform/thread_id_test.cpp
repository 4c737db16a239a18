#include "platform/thread_id.h"

#include <pthread.h>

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
