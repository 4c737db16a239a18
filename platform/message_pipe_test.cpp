#include "platform/message_pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "platform/errors.h"
#include "platform/known_folders.h"
#include "platform/named_mutex.h"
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
    uid_t user = 0;
    ASSERT_EQ(pipe.PeerCredentials(&peer, &user), 0u);
    EXPECT_EQ(peer, ::getpid());
    EXPECT_EQ(user, ::geteuid());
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
    // The readable part is the name's last component (all of it when the root
    // leaves room for it), then a dash and the hash.
    const std::string folder = root.str() + "/Run/pipe/";
    const std::string agent = MessagePipePath("x/Agent.exe.pipe");
    ASSERT_EQ(agent.rfind(folder, 0), 0u);
    ASSERT_GE(agent.size(), folder.size() + 17);
    const std::string readable = agent.substr(folder.size(), agent.size() - folder.size() - 17);
    EXPECT_EQ(std::string("Agent.exe.pipe").rfind(readable, 0), 0u) << agent;
    if (folder.size() + 14 + 17 < sizeof(sockaddr_un::sun_path)) {
        EXPECT_EQ(readable, "Agent.exe.pipe");
    }
    const std::string longName(400, 'n');
    EXPECT_LT(MessagePipePath(longName).size(), sizeof(sockaddr_un::sun_path));
}

// Under a long root the readable part of a pipe's name gives way, so the
// socket's path still fits its address and both ends meet; two names that
// share their readable part stay apart by their hash.
TEST(MessagePipe, ALongRootShortensTheReadableNameOnly) {
    ScopedTestRoot root("pipe_long_root");
    // A root whose pipe folder leaves 10 bytes of the address for the readable
    // part of the name.
    const size_t folderSize = sizeof(sockaddr_un::sun_path) - 1 - 17 - 10;
    std::string longRoot = root.str() + "/";
    const size_t rootSize = folderSize - std::string("/Run/pipe/").size();
    if (longRoot.size() > rootSize) GTEST_SKIP() << "TMPDIR is too long for this case";
    longRoot.resize(rootSize, 'r');
    ASSERT_EQ(EnsureFolder(longRoot, true), 0u);
    ::setenv("KORVALEN_ROOT", longRoot.c_str(), 1);

    const std::string name = "Agent.exe.pipe.with.a.rather.long.readable.name.1";
    const std::string other = "Agent.exe.pipe.with.a.rather.long.readable.name.2";
    const std::string path = MessagePipePath(name);
    EXPECT_LT(path.size(), sizeof(sockaddr_un::sun_path));
    EXPECT_NE(path, MessagePipePath(other));
    EXPECT_EQ(path, longRoot + "/Run/pipe/Agent.exe." + path.substr(path.size() - 17)) << path;

    ReverseServer server(name);
    MessagePipe client;
    ASSERT_EQ(OpenMessagePipe(name, 1000, &client), 0u);
    ASSERT_EQ(client.Write("abc", 3), 0u);
    std::string answer;
    ASSERT_EQ(client.Read(&answer), 0u);
    EXPECT_EQ(answer, "cba");
    client.Close();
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
    quiet.SetTimeout(50);
    EXPECT_EQ(quiet.Read(&m), kWaitTimeout);
}

// A reply that trickles in, one packet of a long message every 50 ms, never
// lets one packet wait long; the time-out still ends the whole read, and so
// does a cancel.
TEST(MessagePipe, TheTimeOutAndACancelBoundTheWholeExchange) {
    ScopedTestRoot root("pipe_trickle");
    struct Case {
        const char* name;
        uint32_t timeoutMs;
        bool cancel;
        uint32_t result;
    } cases[] = {
        {"time-out", 300, false, kWaitTimeout},
        {"cancel", 0, true, kErrorOperationAborted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessagePipeServer server;
        ASSERT_EQ(server.Listen("trickle"), 0u);
        MessagePipe client;
        ASSERT_EQ(OpenMessagePipe("trickle", 0, &client), 0u);
        MessagePipe accepted;
        ASSERT_EQ(server.Accept(1000, &accepted), 0u);
        std::atomic<bool> cancel{false};
        std::thread trickle([&] {
            // Twenty "more follows" packets over one second, then the last one.
            for (int i = 0; i <= 20; ++i) {
                const char packet[] = {i < 20 ? char(1) : char(0), 'x'};
                if (::send(accepted.fd(), packet, sizeof packet, MSG_NOSIGNAL) < 0) return;
                if (i == 4) cancel = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        client.SetTimeout(c.timeoutMs);
        if (c.cancel) client.SetCancelFlag(&cancel);
        std::string m;
        EXPECT_EQ(client.Read(&m), c.result);
        client.Close();
        trickle.join();
    }
}

// The runtime folder and the pipe folder must be the effective user's own with
// mode 0700: one that another user made first, or one that others may enter,
// is refused on both ends (and by the named mutexes that share the runtime
// folder), with the reason on the error stream.
TEST(MessagePipe, FoldersNotPrivatelyOwnedAreRefused) {
    struct Case {
        const char* name;
        bool pipeFolder;  // else the runtime folder
        bool otherOwner;
        mode_t mode;
    } cases[] = {
        {"runtime folder of another user", false, true, 0700},
        {"runtime folder open to others", false, false, 0755},
        {"pipe folder of another user", true, true, 0700},
        {"pipe folder open to the group", true, false, 0770},
    };
    constexpr uid_t kOtherUser = 65534;  // nobody
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherOwner && ::geteuid() != 0) {
            std::printf("skipped \"%s\": only root can make a folder owned by another user\n",
                        c.name);
            continue;
        }
        ScopedTestRoot root("pipe_folders");
        const std::string run = root.str() + "/Run";
        const std::string folder = c.pipeFolder ? run + "/pipe" : run;
        ASSERT_EQ(EnsureFolder(folder, true), 0u);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        if (c.otherOwner) {
            ASSERT_EQ(::chown(folder.c_str(), kOtherUser, kOtherUser), 0);
        }

        ::testing::internal::CaptureStderr();
        MessagePipeServer server;
        EXPECT_EQ(server.Listen("private"), kErrorAccessDenied);
        MessagePipe client;
        EXPECT_EQ(OpenMessagePipe("private", 0, &client), kErrorAccessDenied);
        std::unique_ptr<NamedMutex> mutex;
        if (!c.pipeFolder) {
            EXPECT_EQ(NamedMutex::Open("private", &mutex), kErrorAccessDenied);
        }
        const std::string errors = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(errors.find(folder + " is refused: "), std::string::npos) << errors;

        // The same folder made private again serves.
        ASSERT_EQ(::chown(folder.c_str(), ::geteuid(), ::getegid()), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
        EXPECT_EQ(server.Listen("private"), 0u);
        EXPECT_EQ(OpenMessagePipe("private", 0, &client), 0u);
    }
}

}  // namespace
}  // namespace platform
