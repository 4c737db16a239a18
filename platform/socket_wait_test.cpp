#include "platform/socket_wait.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

// A set signal ends a wait with no socket reported and is cleared by it; a
// socket with bytes waiting is readable, its writable peer writable; nothing
// ready within the time is a time-out.
TEST(SocketWait, SignalSocketsAndTimeOut) {
    platform::WakeSignal wake;
    ASSERT_TRUE(wake.Open());
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    platform::SocketWatch watches[2];
    watches[0].socket = pair[0];
    watches[0].read = true;
    watches[1].socket = pair[1];

    EXPECT_EQ(platform::WaitForSockets(wake, watches, 2, 0, nullptr),
              platform::SocketWaitOutcome::TimedOut);
    std::thread setter([&] { EXPECT_EQ(wake.Set(), 0); });
    EXPECT_EQ(platform::WaitForSockets(wake, watches, 2, 10000, nullptr),
              platform::SocketWaitOutcome::Woken);
    setter.join();
    EXPECT_EQ(platform::WaitForSockets(wake, watches, 2, 0, nullptr),
              platform::SocketWaitOutcome::TimedOut);  // the signal was cleared

    ASSERT_EQ(write(pair[1], "x", 1), 1);
    watches[1].write = true;
    EXPECT_EQ(platform::WaitForSockets(wake, watches, 2, 10000, nullptr),
              platform::SocketWaitOutcome::Ready);
    EXPECT_TRUE(watches[0].readable);
    EXPECT_FALSE(watches[0].writable);
    EXPECT_TRUE(watches[1].writable);
    EXPECT_FALSE(watches[1].readable);
    close(pair[0]);
    close(pair[1]);
}

}  // namespace
