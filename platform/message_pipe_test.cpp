#include "platform/message_pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/errors.h"
#include "platform/known_folders.h"
#include "platform/test_root.h"

namespace platform {
namespace {

// A server thread that answers every message of one client with the message
// reversed, until the client closes.
struct ReverseServer {
    MessagePipeServer server;
    std::thread thread;
    pid_t seenPeer = 0;

    explicit ReverseServer(const std::string& name) {
        EXPECT_EQ(server.Listen(name), 0u);
        thread = std::thread([this] {
            MessagePipe pipe;
            if (server.Accept(10000, &pipe) != 0) return;
            std::string m;
            while (pipe.Read(&m) == 0) {
                std::string r(m.rbegin(), m.rend());
                if (pipe.Write(r.data(), r.size()) != 0) return;
            }
        });
    }
    ~ReverseServer() {
        server.Stop();
        thread.join();
    }
};

TEST(MessagePipe, MessagesOfAnySizeKeepTheirBoundaries) {
    ScopedTestRoot root("pipe_sizes");
    const std::string name = "\\\\.\\pipe/some/where/Agent.exe.1120.pipe";
    ReverseServer server(name);
    MessagePipe pipe;
    ASSERT_EQ(OpenMessagePipe(name, 1000, &pipe), 0u);
    pid_t peer = 0;
    ASSERT_EQ(pipe.PeerProcessId(&peer), 0u);
    EXPECT_EQ(peer, ::getpid());
    // Empty, one byte, NUL bytes, exactly one packet, and several packets.
    for (size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}, size_t{300000}}) {
        std::string m(size, '\0');
        for (size_t i = 0; i < size; ++i) m[i] = static_cast<char>(i * 7);
        ASSERT_EQ(pipe.Write(m.data(), m.size()), 0u) << size;
        std::string reply;
        ASSERT_EQ(pipe.Read(&reply), 0u) << size;
        EXPECT_EQ(reply, std::string(m.rbegin(), m.rend())) << size;
    }
}

TEST(MessagePipe, OpenAndListenResults) {
    ScopedTestRoot root("pipe_results");
    MessagePipe pipe;
    EXPECT_EQ(OpenMessagePipe("nobody-listens", 0, &pipe), kErrorFileNotFound);

    // A socket left by a server that is gone (as after a crash) is taken
    // over; the name of a live server is not.
    const std::string path = MessagePipePath("taken");
    ASSERT_EQ(EnsureFolder(root.str() + "/Run/pipe", true), 0u);
    {
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    MessagePipeServer server;
    ASSERT_EQ(server.Listen("taken"), 0u);
    MessagePipeServer second;
    EXPECT_EQ(second.Listen("taken"), kErrorAccessDenied);
    server.Close();
    EXPECT_NE(::access(path.c_str(), F_OK), 0);

    // The name's hash keeps two names apart that read alike.
    EXPECT_NE(MessagePipePath("a/b"), MessagePipePath("a\\b"));
    EXPECT_EQ(
        MessagePipePath("x/Agent.exe.pipe").rfind(root.str() + "/Run/pipe/Agent.exe.pipe-", 0), 0u);
    const std::string longName(400, 'n');
    EXPECT_LT(MessagePipePath(longName).size(), sizeof(sockaddr_un::sun_path));
}

TEST(MessagePipe, TheOtherEndClosingAndStopEndTheWaits) {
    ScopedTestRoot root("pipe_close");
    MessagePipeServer server;
    ASSERT_EQ(server.Listen("closing"), 0u);
    MessagePipe client;
    ASSERT_EQ(OpenMessagePipe("closing", 0, &client), 0u);
    {
        MessagePipe accepted;
        ASSERT_EQ(server.Accept(1000, &accepted), 0u);
    }
    std::string m;
    EXPECT_EQ(client.Read(&m), kErrorNoData);

    EXPECT_EQ(server.Accept(0, &client), kWaitTimeout);
    std::thread stopper([&] { server.Stop(); });
    EXPECT_EQ(server.Accept(-1, &client), kErrorOperationAborted);
    stopper.join();

    MessagePipe quiet;
    ASSERT_EQ(OpenMessagePipe("closing", 0, &quiet), 0u);
    ASSERT_EQ(quiet.SetTimeout(50), 0u);
    EXPECT_EQ(quiet.Read(&m), kWaitTimeout);
}

}  // namespace
}  // namespace platform
