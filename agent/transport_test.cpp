#include "agent/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "agent/named_pipe.h"
#include "agent/pipe_name.h"
#include "agent/standin_agent_test_support.h"
#include "core/log/log_capture_for_test.h"
#include "platform/message_pipe.h"

namespace Transport {
namespace {

using Agent::testing::Signer;
using Agent::testing::StandinAgent;
using namespace std::string_literals;

std::string BodyText(const Response& r) {
    return std::string(reinterpret_cast<const char*>(r.body.Data()), r.body.Size());
}

// A port on which nothing listens: bound, never listened on, then released.
uint16_t ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A listening socket on 127.0.0.1 and a port the system chose.
int LoopbackListener(uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// A one-connection HTTP server that keeps the raw bytes of each request it
// reads and answers "ok".
class RawHttpCapture {
public:
    RawHttpCapture() { listener_ = LoopbackListener(&port_); }
    ~RawHttpCapture() { ::close(listener_); }
    uint16_t port() const { return port_; }

    // Serves `count` requests (each on its own connection) on a thread.
    void Serve(int count) {
        thread_ = std::thread([this, count] {
            for (int i = 0; i < count; ++i) {
                const int c = ::accept(listener_, nullptr, nullptr);
                std::string raw;
                char buf[4096];
                for (;;) {
                    const size_t end = raw.find("\r\n\r\n");
                    if (end != std::string::npos) {
                        const size_t cl = raw.find("Content-Length: ");
                        const size_t want =
                            cl == std::string::npos ? 0 : std::stoul(raw.substr(cl + 16));
                        if (raw.size() >= end + 4 + want) break;
                    }
                    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    raw.append(buf, n);
                }
                requests_.push_back(raw);
                const char reply[] =
                    "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
                ::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    std::vector<std::string> Join() {
        thread_.join();
        return requests_;
    }

private:
    int listener_;
    uint16_t port_;
    std::thread thread_;
    std::vector<std::string> requests_;
};

TEST(PipeName, WithAndWithoutThePort) {
    struct Case {
        const char* base;
        uint16_t port;
        bool withPort;
        std::string expected;
    } cases[] = {
        {"C:\\ProgramData\\Tarnwick\\Agent\\Agent.exe", 1120, true,
         "\\\\.\\pipe\\ProgramData\\Tarnwick\\Agent\\Agent.exe.1120.pipe"},
        {"C:\\ProgramData\\Tarnwick\\Agent\\Agent.exe", 1120, false,
         "\\\\.\\pipe\\ProgramData\\Tarnwick\\Agent\\Agent.exe.pipe"},
        {"/var/lib/korvalen/Tarnwick/Agent/Agent.exe", 65535, true,
         "\\\\.\\pipe/var/lib/korvalen/Tarnwick/Agent/Agent.exe.65535.pipe"},
        {"/x/Agent.exe", 0, true, "\\\\.\\pipe/x/Agent.exe.0.pipe"},
        {"", 7, false, "\\\\.\\pipe.pipe"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Agent::MakePipeName(c.base, c.port, c.withPort), c.expected) << c.base;
}

TEST(PipeFraming, RequestBytes) {
    Request bare;
    bare.method = "GET";
    bare.path = "/agent";
    EXPECT_EQ(FramePipeRequest(bare), "GET\0/agent\0\0\0"s);

    Request full;
    full.method = "POST";
    full.path = "/game/x";
    full.headers = {{"pid", "42"}, {"alpha", "1"}, {"Authorization", "t"}, {"Zeta", "z"}};
    const std::string body = "a\0b"s;
    full.body = body.data();
    full.bodyLength = static_cast<uint32_t>(body.size());
    // Headers in byte order of their names: upper case before lower case.
    EXPECT_EQ(FramePipeRequest(full),
              "POST\0/game/x\0Authorization:t\nZeta:z\nalpha:1\npid:42\n\0a\0b\0"s);
}

TEST(HttpCarrier, RequestLineHeadersInByteOrderAndTheFirstUrlKept) {
    RawHttpCapture server;
    server.Serve(3);
    Request r;
    r.method = "POST";
    r.path = "/first";
    r.host = "127.0.0.1";
    r.port = server.port();
    r.headers = {{"pid", "42"}, {"alpha", "1"}, {"Authorization", "t"}, {"Zeta", "z"}};
    r.body = "hello";
    r.bodyLength = 5;
    Response resp;
    ASSERT_EQ(Send(r, resp), 1);
    EXPECT_EQ(resp.status, 201);
    EXPECT_EQ(BodyText(resp), "ok");
    EXPECT_EQ(r.url, "http://127.0.0.1:" + std::to_string(server.port()) + "/first");

    // Reused without Reset: the URL of the first exchange.
    r.path = "/second";
    Response again;
    ASSERT_EQ(Send(r, again), 1);

    // Without a host the path is the whole URL.
    Request plain;
    plain.method = "GET";
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/psv/versions";
    plain.path = url.c_str();
    Response third;
    ASSERT_EQ(Send(plain, third), 1);
    EXPECT_EQ(third.status, 201);

    const std::vector<std::string> raw = server.Join();
    ASSERT_EQ(raw.size(), 3u);
    EXPECT_EQ(raw[0].rfind("POST /first HTTP/1.1\r\n", 0), 0u) << raw[0];
    const size_t a = raw[0].find("\r\nAuthorization: t\r\n"), z = raw[0].find("\r\nZeta: z\r\n"),
                 l = raw[0].find("\r\nalpha: 1\r\n"), p = raw[0].find("\r\npid: 42\r\n"),
                 ct = raw[0].find("\r\nContent-Type: text/plain\r\n");
    ASSERT_NE(a, std::string::npos) << raw[0];
    EXPECT_TRUE(a < z && z < l && l < p && p < ct) << raw[0];
    EXPECT_NE(raw[0].find("\r\nUser-Agent: vellicor-agent/1.0\r\n"), std::string::npos);
    EXPECT_EQ(raw[0].substr(raw[0].size() - 5), "hello");
    EXPECT_EQ(raw[1].rfind("POST /first HTTP/1.1\r\n", 0), 0u) << raw[1];
    EXPECT_EQ(raw[2].rfind("GET /psv/versions HTTP/1.1\r\n", 0), 0u) << raw[2];
    EXPECT_EQ(raw[2].find("Content-Type"), std::string::npos);
}

// A transfer that fails (here: the connection is accepted and closed at once)
// is performed three times in all; then mode 0 gives up and mode 2 goes on to
// the pipe.
TEST(HttpCarrier, ThreePerformsThenThePipeInMode2) {
    platform::ScopedTestRoot root("http_performs");
    uint16_t port = 0;
    const int listener = LoopbackListener(&port);
    std::atomic<int> accepted{0};
    std::atomic<bool> stop{false};
    std::thread http([&] {
        while (!stop) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) continue;
            const int c = ::accept(listener, nullptr, nullptr);
            ++accepted;
            ::close(c);
        }
    });
    platform::MessagePipeServer pipe;
    ASSERT_EQ(pipe.Listen("performs"), 0u);
    struct Case {
        uint32_t mode;
        int result;
    } cases[] = {{MODE_CURL, 2}, {MODE_CURL_THEN_NAMEDPIPE, 1}};
    for (const Case& c : cases) {
        std::thread answer;
        if (c.mode == MODE_CURL_THEN_NAMEDPIPE) {
            answer = std::thread([&] {
                platform::MessagePipe p;
                if (pipe.Accept(5000, &p) != 0) return;
                std::string m;
                p.Read(&m);
                const std::string reply = "\xc8\0\0\0ok"s;
                p.Write(reply.data(), reply.size());
            });
        }
        accepted = 0;
        Request r;
        r.method = "GET";
        r.path = "/agent";
        r.host = "127.0.0.1";
        r.port = port;
        r.pipeName = r.pipeNameAlt = "performs";
        r.mode = c.mode;
        Response resp;
        EXPECT_EQ(Send(r, resp), c.result) << c.mode;
        EXPECT_EQ(accepted, 3) << c.mode;
        if (answer.joinable()) {
            answer.join();
            EXPECT_EQ(BodyText(resp), "ok");
        }
    }
    stop = true;
    http.join();
    ::close(listener);
}

// The stand-in Agent running unsigned (the tests here check no peer) and a
// request that names both of its pipes.
class StandinTransport : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = agent_.Install({{"port", 0}}, Signer::kNone);
        port_ = static_cast<uint16_t>(agent_.Start());
        withPort_ = Agent::MakePipeName(path_.c_str(), port_, true);
        withoutPort_ = Agent::MakePipeName(path_.c_str(), 0, false);
        Token();
    }
    void Fill(Request& r, uint32_t mode, const char* path = "/standin/echo") {
        r.Reset();
        r.method = "POST";
        r.path = path;
        r.host = "127.0.0.1";
        r.port = port_;
        r.headers["Authorization"] = Token();
        r.pipeName = withPort_;
        r.pipeNameAlt = withoutPort_;
        r.mode = mode;
    }
    std::string Token() {
        if (token_.empty()) {
            Request h;
            h.method = "GET";
            h.path = "/agent";
            h.host = "127.0.0.1";
            h.port = port_;
            Response resp;
            EXPECT_EQ(Send(h, resp), 1);
            token_ = nlohmann::json::parse(BodyText(resp)).at("authorization");
        }
        return token_;
    }
    void Settings(const nlohmann::json& j) { ASSERT_EQ(agent_.PostSettings(j), 200); }
    nlohmann::json LastRequest() { return agent_.Requests().back(); }

    StandinAgent agent_{"transport"};
    std::string path_, withPort_, withoutPort_, token_;
    uint16_t port_ = 0;
};

// A reply body larger than the pipe's message limit (64 MiB) is a failed
// exchange over HTTP too, and nothing of it is kept.
TEST(HttpCarrier, AReplyOfMoreThan64MiBIsAFailedExchange) {
    uint16_t port = 0;
    const int listener = LoopbackListener(&port);
    std::thread server([listener] {
        const int c = ::accept(listener, nullptr, nullptr);
        char buf[4096];
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, n);
        }
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(100u << 20) + "\r\n\r\n";
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        const std::string chunk(1 << 20, 'z');
        for (int i = 0; i < 100; ++i)
            if (::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
        ::close(c);
    });
    Request r;
    r.method = "GET";
    r.path = "/big";
    r.host = "127.0.0.1";
    r.port = port;
    Response resp;
    EXPECT_EQ(Send(r, resp), 2);
    EXPECT_EQ(resp.body.Size(), 0u);
    server.join();
    ::close(listener);
}

TEST_F(StandinTransport, EachCarrierCarriesAnyBody) {
    std::string big(100000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    big[5] = '\0';
    for (uint32_t mode : {MODE_CURL, MODE_NAMEDPIPE}) {
        for (const std::string& body : {"x\0y"s, big}) {
            Request r;
            Fill(r, mode);
            r.body = body.data();
            r.bodyLength = static_cast<uint32_t>(body.size());
            Response resp;
            ASSERT_EQ(Send(r, resp), 1) << mode;
            EXPECT_EQ(resp.status, 200);
            EXPECT_EQ(BodyText(resp), body) << mode;
            EXPECT_EQ(LastRequest().at("carrier"), mode == MODE_CURL ? "http" : "pipe");
            EXPECT_EQ(r.mode, mode);
        }
    }
    // A status of the Agent is a delivered reply at this level.
    Request r;
    Fill(r, MODE_NAMEDPIPE, "/nothing/here");
    Response resp;
    EXPECT_EQ(Send(r, resp), 1);
    EXPECT_EQ(resp.status, 404);
}

TEST_F(StandinTransport, ModesTryTheirCarriersInOrder) {
    struct Case {
        uint32_t mode;
        bool httpWorks, pipeWorks;
        int result;
        const char* carrier;  // the one that answered, or null
    } cases[] = {
        {MODE_CURL_THEN_NAMEDPIPE, false, true, 1, "pipe"},
        {MODE_CURL_THEN_NAMEDPIPE, true, true, 1, "http"},
        {MODE_NAMEDPIPE_THEN_CURL, true, false, 1, "http"},
        {MODE_NAMEDPIPE_THEN_CURL, true, true, 1, "pipe"},
        {MODE_NAMEDPIPE_THEN_CURL, false, false, 2, nullptr},
        {MODE_CURL, false, true, 2, nullptr},
        {MODE_NAMEDPIPE, true, false, 2, nullptr},
        {4, true, true, 0, nullptr},
    };
    for (const Case& c : cases) {
        Request r;
        Fill(r, c.mode);
        if (!c.httpWorks) r.port = ClosedPort();
        if (!c.pipeWorks) r.pipeName = r.pipeNameAlt = "no such pipe";
        const size_t before = agent_.Requests().size();
        Response resp;
        EXPECT_EQ(Send(r, resp), c.result) << c.mode;
        EXPECT_EQ(r.mode, c.mode);
        const auto after = agent_.Requests();
        if (c.carrier) {
            ASSERT_EQ(after.size(), before + 1) << c.mode;
            EXPECT_EQ(after.back().at("carrier"), c.carrier) << c.mode;
        } else {
            EXPECT_EQ(after.size(), before) << c.mode;
        }
    }
}

TEST_F(StandinTransport, ThePipeNameThatWorkedStartsTheNextExchange) {
    Request r;
    Fill(r, MODE_NAMEDPIPE);
    r.pipeName = "no such pipe";
    Response resp;
    ASSERT_EQ(Send(r, resp), 1);
    EXPECT_TRUE(r.usePipeNameAlt);
    EXPECT_EQ(LastRequest().at("pipe"), withoutPort_);

    // The next exchange starts with the alternative, even when the first name works again.
    r.pipeName = withPort_;
    ASSERT_EQ(Send(r, resp), 1);
    EXPECT_TRUE(r.usePipeNameAlt);
    EXPECT_EQ(LastRequest().at("pipe"), withoutPort_);

    Fill(r, MODE_NAMEDPIPE);  // Reset puts the toggle back
    EXPECT_FALSE(r.usePipeNameAlt);
    ASSERT_EQ(Send(r, resp), 1);
    EXPECT_EQ(LastRequest().at("pipe"), withPort_);

    // Two failures leave the toggle inverted.
    r.pipeName = r.pipeNameAlt = "no such pipe";
    EXPECT_EQ(Send(r, resp), 2);
    EXPECT_TRUE(r.usePipeNameAlt);
}

TEST_F(StandinTransport, EveryExchangeEndsInTime) {
    Settings({{"delay_ms", 3000}});
    for (uint32_t mode : {MODE_CURL, MODE_NAMEDPIPE}) {
        Request r;
        Fill(r, mode);
        r.timeoutMs = 100;
        Response resp;
        const size_t before = agent_.Requests().size();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Send(r, resp), 2) << mode;
        // One perform or two pipe attempts of 100 ms each, well before one slow answer.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
        // A perform that timed out is not repeated; the pipe tries its other name.
        EXPECT_EQ(agent_.Requests().size() - before, mode == MODE_CURL ? 1u : 2u) << mode;
    }
}

TEST_F(StandinTransport, AnAgentThatDiesMidExchangeIsAFailedExchange) {
    Settings({{"crash_on", "/standin/echo/crash"}});
    for (uint32_t mode : {MODE_NAMEDPIPE, MODE_CURL}) {
        Request r;
        Fill(r, mode, "/standin/echo/crash");
        Response resp;
        EXPECT_EQ(Send(r, resp), 2) << mode;
        EXPECT_EQ(resp.status, 0);
        if (mode == MODE_NAMEDPIPE) {
            agent_.Kill();
            port_ = static_cast<uint16_t>(agent_.Start());
            token_.clear();
            Token();
            Settings({{"crash_on", "/standin/echo/crash"}});
        }
    }
}

TEST_F(StandinTransport, BadPathsAndPipeNamesFailWithoutThrowing) {
    const size_t before = agent_.Requests().size();
    const std::string tooLong(300, 'p');
    for (const char* path :
         {"http://127.0.0.2/x", "//elsewhere/x", "agent", "/a b", "/a\r\nX: y"}) {
        for (uint32_t mode : {MODE_CURL, MODE_NAMEDPIPE}) {
            Request r;
            Fill(r, mode, path);
            Response resp;
            EXPECT_EQ(Send(r, resp), 2) << path << " " << mode;
        }
    }
    Request r;
    Fill(r, MODE_NAMEDPIPE);
    r.pipeName = r.pipeNameAlt = tooLong;
    Response resp;
    EXPECT_EQ(Send(r, resp), 2);
    EXPECT_EQ(agent_.Requests().size(), before);
}

TEST(PipeReplyFraming, StatusWordAndTrailingNul) {
    platform::ScopedTestRoot root("pipe_reply");
    struct Case {
        std::string reply;
        int result;
        int32_t status;
        std::string body;
    } cases[] = {
        {"\xc8\0\0\0"s, 1, 200, ""},
        {"\x94\x01\0\0{}\0"s, 1, 404, "{}"},
        {"\xc8\0\0\0x\0\0"s, 1, 200, "x\0"s},
        {"\xff\xff\xff\xffno nul"s, 1, -1, "no nul"},
        {"\xc8\0\0"s, 2, 0, ""},
        {""s, 2, 0, ""},
    };
    for (const Case& c : cases) {
        platform::MessagePipeServer server;
        ASSERT_EQ(server.Listen("framing"), 0u);
        std::thread t([&] {
            for (int i = 0; i < 2; ++i) {  // both attempts
                platform::MessagePipe p;
                if (server.Accept(5000, &p) != 0) return;
                std::string m;
                p.Read(&m);
                p.Write(c.reply.data(), c.reply.size());
                if (c.result == 1) return;
            }
        });
        Request r;
        r.method = "GET";
        r.path = "/agent";
        r.pipeName = r.pipeNameAlt = "framing";
        r.mode = MODE_NAMEDPIPE;
        Response resp;
        EXPECT_EQ(Send(r, resp), c.result) << c.body;
        t.join();
        EXPECT_EQ(resp.status, c.status);
        EXPECT_EQ(BodyText(resp), c.body);
    }
}

TEST(PeerCheck, OnlyASignedAgentGetsTheRequest) {
    StandinAgent agents("peer_check");
    struct Case {
        Signer signer;
        int result;
    } cases[] = {{Signer::kMaker, 1}, {Signer::kOther, 2}, {Signer::kNone, 2}};
    for (const Case& c : cases) {
        const std::string folder = agents.root().str() + "/agent" + std::to_string(int(c.signer));
        const std::string path = agents.Install({{"port", 0}}, c.signer, folder);
        const uint16_t port = static_cast<uint16_t>(agents.Start(folder));
        const std::string pipe = Agent::MakePipeName(path.c_str(), 0, false);
        for (uint32_t mode : {MODE_CURL, MODE_NAMEDPIPE}) {
            Request r;
            r.method = "GET";
            r.path = "/agent";
            r.host = "127.0.0.1";
            r.port = port;
            r.headers["Authorization"] = "secret";
            r.pipeName = r.pipeNameAlt = pipe;
            r.mode = mode;
            r.verifyPeer = true;
            Response resp;
            EXPECT_EQ(Send(r, resp), c.result) << int(c.signer) << " " << mode;
        }
        // A refused peer never saw a byte of the request.
        EXPECT_EQ(agents.Requests(folder).size(), c.result == 1 ? 2u : 0u);
    }
}

// A handshake over HTTP to the Agent on the port, its peer checked.
Request CheckedHandshake(int port) {
    Request r;
    r.method = "GET";
    r.path = "/agent";
    r.host = "127.0.0.1";
    r.port = static_cast<uint16_t>(port);
    r.mode = MODE_CURL;
    r.verifyPeer = true;
    return r;
}

// Requests on one kept-alive connection share its check; a program that takes
// over the Agent's port is reached on a new connection, which is checked anew.
TEST(PeerCheck, AProgramThatTakesOverThePortIsCheckedAgain) {
    StandinAgent agents("peer_takeover");
    const std::string first = agents.root().str() + "/signed";
    agents.Install({{"port", 0}}, Signer::kMaker, first);
    const int port = agents.Start(first);
    Request r = CheckedHandshake(port);
    for (int i = 0; i < 2; ++i) {
        Response resp;
        EXPECT_EQ(Send(r, resp), 1);
    }
    agents.Kill(first);
    const std::string second = agents.root().str() + "/unsigned";
    agents.Install({{"port", port}}, Signer::kNone, second);
    ASSERT_EQ(agents.Start(second), port);
    Response resp;
    EXPECT_EQ(Send(r, resp), 2);
    EXPECT_TRUE(agents.Requests(second).empty());
}

// Starts `program` as the user nobody in a forked child. With a socket path,
// the child first binds a pipe socket there (as root, in the root's own pipe
// folder) and listens on it only after dropping to nobody, so the kernel
// records nobody as the pipe's server; the program inherits it. Answers the
// child's pid once the program runs, or 0 with the reason when nobody cannot
// run it (a checkout under a private folder).
pid_t StartAsNobody(const std::string& program, const std::string& socketPath, std::string* why) {
    constexpr uid_t kNobody = 65534;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return 0;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--locale=enUS"),
                          nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        char failed = 'x';
        int fd = -1;
        if (!socketPath.empty()) {
            fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                failed = 'b';
        }
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            failed = 'u';
        if (fd >= 0 && ::listen(fd, 4) != 0) failed = 'l';
        if (failed == 'x' && ::access(program.c_str(), X_OK) == 0) ::execv(program.c_str(), argv);
        (void)!::write(report[1], &failed, 1);
        ::_exit(127);
    }
    ::close(report[1]);
    char failed = 0;
    const ssize_t n = ::read(report[0], &failed, 1);
    ::close(report[0]);
    if (n == 0) return pid;  // the program runs: its exec closed the report
    ::waitpid(pid, nullptr, 0);
    *why = failed == 'x' ? "the user nobody cannot run " + program
                         : std::string("the child could not prepare: ") + failed;
    return 0;
}

// A client dispatcher that keeps the pipe client's diagnostics.
class RecordingDispatcher : public ClientDispatcher {
public:
    using ClientDispatcher::ClientDispatcher;
    void Log(const char* format, ...) override {
        char line[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        lines += line;
    }
    std::string lines;
};

// A signed Agent that runs as another user gets nothing, on either carrier:
// the peer must run as this program's own user.
TEST(PeerCheck, ASignedAgentOfAnotherUserGetsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can start the Agent as another user";
    tarn::log::LogCapture log;
    StandinAgent agents("peer_user");
    const std::string folder = agents.root().str() + "/other";
    const std::string path =
        agents.Install({{"port", 0}, {"pipes", "none"}}, Signer::kMaker, folder);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    const std::string pipeName = "other-users-agent";
    const std::string socketPath = platform::MessagePipePath(pipeName);
    ASSERT_EQ(platform::EnsureFolder(socketPath.substr(0, socketPath.rfind('/')), true), 0u);
    std::string why;
    const pid_t pid = StartAsNobody(path, socketPath, &why);
    if (pid == 0) GTEST_SKIP() << why;
    int port = 0;
    EXPECT_TRUE(Agent::testing::Await([&] { return (port = StandinAgent::PortOf(folder)) > 0; }));

    Request r = CheckedHandshake(port);
    Response resp;
    EXPECT_EQ(Send(r, resp), 2);
    EXPECT_TRUE(agents.Requests(folder).empty());

    // The pipe: refused at once, before the request is written.
    Response pipeResp;
    const std::string message = FramePipeRequest(r);
    RecordingDispatcher dispatcher(message, &pipeResp, &pipeName, true, 2000);
    EXPECT_EQ(Korvalen::NamedPipe::RunClient(dispatcher), -1);
    EXPECT_NE(dispatcher.lines.find("Could not open pipe (" + pipeName + "). Last error: 5"),
              std::string::npos)
        << dispatcher.lines;
    EXPECT_TRUE(log.Contains("runs as user 65534, not as user 0: refused")) << log.All();

    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace Transport
