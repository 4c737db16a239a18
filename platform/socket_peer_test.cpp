#include "platform/socket_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace platform {
namespace {

uint16_t LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

uint64_t Inode(int fd) {
    struct stat st;
    ::fstat(fd, &st);
    return st.st_ino;
}

TEST(SocketPeer, FindsTheListenerThenTheAcceptedSocketAndWhoHoldsThem) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    const uint16_t serverPort = LocalPort(listener);
    a.sin_port = htons(serverPort);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const uint16_t clientPort = LocalPort(client);

    // Not accepted yet: the connection waits in the listener's queue.
    EXPECT_EQ(ServingSocketInodes("127.0.0.1", serverPort, "127.0.0.1", clientPort),
              std::vector<uint64_t>{Inode(listener)});
    const int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    const auto serving = ServingSocketInodes("127.0.0.1", serverPort, "127.0.0.1", clientPort);
    EXPECT_EQ(serving, std::vector<uint64_t>{Inode(accepted)});

    EXPECT_TRUE(ProcessHoldsSocket(::getpid(), Inode(accepted)));
    const auto holders = ProcessesHoldingSocket(Inode(accepted));
    EXPECT_NE(std::find(holders.begin(), holders.end(), ::getpid()), holders.end());
    // A port nobody serves, and text that is no address.
    EXPECT_TRUE(ServingSocketInodes("127.0.0.1", clientPort, "127.0.0.1", 1).empty());
    EXPECT_TRUE(ServingSocketInodes("nowhere", serverPort, "127.0.0.1", clientPort).empty());

    ProcessExecutable exe;
    ASSERT_TRUE(exe.Open(::getpid()));
    struct stat mine, self;
    ::fstat(exe.fd(), &mine);
    ::stat("/proc/self/exe", &self);
    EXPECT_EQ(exe.identity().inode, self.st_ino);
    EXPECT_EQ(exe.identity().size, static_cast<uint64_t>(self.st_size));
    EXPECT_EQ(mine.st_ino, self.st_ino);
    ::close(accepted);
    ::close(client);
    ::close(listener);
}

}  // namespace
}  // namespace platform
