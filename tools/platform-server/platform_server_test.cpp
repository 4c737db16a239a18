/*
 * Runs a real server on the loopback address and compares what a libcurl client receives with what
 * the server logs. The fixture writes a small tree with a 1000-byte object and an empty file,
 * starts a server on it and opens one plain listener, so a test begins with an empty log and no
 * faults. Fetch makes one blocking request and hands back the transfer code, status, headers and
 * body; tests that post, stall or leave midway set up their own handle. Faults, routes and further
 * listeners are added while the server runs. After an answer that was cut short, a test waits for
 * the log entry before it reads the log.
 */
#include "tools/platform-server/platform_server.h"
#include "tools/platform-server/version_service.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/test_ca.h"
#include "platform/test_root.h"

namespace {

using platform_server::Fault;
using platform_server::FaultKind;
using platform_server::Server;

// `code` tells how the transfer ended and `status` what the server said; they are independent, as
// a body cut short gives an error code together with 206. `headers` holds the raw header lines one
// after another, so tests search it for text.
struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string headers;
};

// Serves as both the body and the header callback. The data has no terminating zero, hence the
// explicit length, and returning anything but the full count would make libcurl abort the
// transfer.
size_t Append(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// Uses a new handle, and so a new connection, for each call. `range` is written without "bytes=",
// which libcurl adds; empty arguments leave their option unset. A failed transfer is reported in
// Reply::code and not asserted, since many tests expect one.
Reply Fetch(const std::string& url, const std::string& range = "",
            const std::vector<std::string>& headers = {}, const std::string& caFile = "") {
    Reply reply;
    CURL* curl = curl_easy_init();
    curl_slist* list = nullptr;
    for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // libcurl would otherwise resolve "/data/../data/ab/object" to "/data/ab/object" before
    // sending, and the server would never see the dots.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    if (!range.empty()) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    // Replaces the default authorities, so the server's certificate has to lead to this one.
    if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Append);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    // Turns an answer that never ends into a failed test instead of a hanging one.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    reply.code = curl_easy_perform(curl);
    // Asked for even after a failed transfer; it stays 0 when no valid status line arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    // libcurl does not copy the list, so it can be freed only after the transfer. Freeing a null
    // list does nothing.
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
}

// Letters that step by 7 through the alphabet: a, h, o, v, c and so on. As 7 and 26 share no
// factor, the text repeats only after 26 bytes, so a range that is off by a few bytes differs from
// the right one. Pieces of 1048576 bytes start at different letters too (1048576 % 26 is 22), so a
// repeated piece would show.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
    return s;
}

class PlatformServerTest : public ::testing::Test {
protected:
    PlatformServerTest() : root_("platform_server"), object_(Pattern(1000)) {
        std::filesystem::create_directories(root_.path() / "tree/data/ab");
        // The temporary stream closes at the end of the statement, so the bytes are on disk before
        // a request can ask for them.
        std::ofstream(root_.path() / "tree/data/ab/object", std::ios::binary) << object_;
        std::ofstream(root_.path() / "tree/empty", std::ios::binary);
        server_ = std::make_unique<Server>(root_.str() + "/tree");
        // Port 0 lets the system choose, so test processes running side by side do not collide.
        listener_ = server_->AddListener();
    }
    std::string Url(const std::string& path) { return server_->BaseUrl(listener_) + path; }
    // An HTTPS listener whose certificate for localhost `ca` signed.
    uint32_t AddTlsListener(const platform::testing::TestIdentity& ca) {
        // The names have to include localhost, because BaseUrl uses that host for HTTPS and the
        // client checks it. The identity is set before the listener that uses it opens.
        auto leaf = platform::testing::MakeTestServerIdentity(ca, root_.str(), "server",
                                                              "DNS:localhost,IP:127.0.0.1");
        server_->SetTlsIdentity(leaf.cert_path, leaf.key_path);
        return server_->AddListener(0, true);
    }

    // Declared first and therefore destroyed last: the folder outlives the server that reads from
    // it.
    platform::ScopedTestRoot root_;
    std::string object_;
    std::unique_ptr<Server> server_;
    uint32_t listener_ = 0;
};

TEST_F(PlatformServerTest, RangesAsHttpDefinesThem) {
    // A null contentRange means that the header must be absent. `first` and `count` name the part
    // of the object expected as the body; they are not looked at for 416.
    struct Case {
        const char* range;
        long status;
        const char* contentRange;
        size_t first, count;
    } cases[] = {
        {"", 200, nullptr, 0, 1000},
        {"0-9", 206, "bytes 0-9/1000", 0, 10},
        {"990-5000", 206, "bytes 990-999/1000", 990, 10},  // end clamped to the length
        {"500-", 206, "bytes 500-999/1000", 500, 500},
        {"-10", 206, "bytes 990-999/1000", 990, 10},
        {"999-999", 206, "bytes 999-999/1000", 999, 1},
        {"1000-", 416, "bytes */1000", 0, 0},
        {"4000-4001", 416, "bytes */1000", 0, 0},
        {"0-1,5-6", 200, nullptr, 0, 1000},  // several ranges: the whole object
    };
    for (const Case& c : cases) {
        // Names the range in a failure message, as all rows share the same checks.
        SCOPED_TRACE(c.range);
        const Reply r = Fetch(Url("/data/ab/object"), c.range);
        EXPECT_EQ(r.status, c.status);
        if (c.contentRange) {
            EXPECT_NE(r.headers.find(std::string("Content-Range: ") + c.contentRange),
                      std::string::npos)
                << r.headers;
        } else {
            EXPECT_EQ(r.headers.find("Content-Range"), std::string::npos);
        }
        if (c.status != 416) {
            EXPECT_EQ(r.body, object_.substr(c.first, c.count));
        }
        EXPECT_EQ(r.headers.find("Content-Encoding"), std::string::npos);
    }
    // An empty object can be fetched whole, but it has no byte that a range could start at, so
    // even "0-" cannot be satisfied.
    EXPECT_EQ(Fetch(Url("/empty")).status, 200);
    EXPECT_EQ(Fetch(Url("/empty"), "0-").status, 416);
    EXPECT_EQ(Fetch(Url("/missing")).status, 404);
    // The path would lead to an existing object if the dots were resolved, yet the server answers
    // as for a missing one.
    EXPECT_EQ(Fetch(Url("/data/../data/ab/object")).status, 404);
    EXPECT_EQ(Fetch(Url("/data")).status, 404);  // a folder is no object
}

TEST_F(PlatformServerTest, LogRecordsEveryRequestAndCanBeAwaited) {
    Fetch(Url("/data/ab/object"), "0-99", {"Cache-Control: no-cache"});
    Fault cut;
    cut.kind = FaultKind::CloseAfter;
    cut.bytes = 10;
    // Added after the first request, so that only the second is cut.
    server_->AddFault(cut);
    Fetch(Url("/data/ab/object?x=1"));
    // The test does not count on the cut answer being in the log when Fetch returns. Two entries
    // are expected: the whole answer and the cut one.
    ASSERT_TRUE(server_->WaitForRequests(2, std::chrono::seconds(10)));
    const auto log = server_->Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].path, "/data/ab/object");
    // The header's value as it was sent, with the unit that libcurl put in front of "0-99".
    EXPECT_EQ(log[0].range, "bytes=0-99");
    EXPECT_EQ(log[0].cacheControl, "no-cache");
    EXPECT_EQ(log[0].host, "127.0.0.1:" + std::to_string(server_->Port(listener_)));
    EXPECT_EQ(log[0].status, 206);
    // Counts body bytes alone: 100 for the range 0-99, and 10 for the cut answer below, although
    // its headers went out as well.
    EXPECT_EQ(log[0].bytesSent, 100u);
    EXPECT_FALSE(log[0].aborted);
    // The request was for "/data/ab/object?x=1"; the log's path leaves the query out.
    EXPECT_EQ(log[1].path, "/data/ab/object");
    EXPECT_EQ(log[1].bytesSent, 10u);
    EXPECT_TRUE(log[1].aborted);
    // No third request was made, so this wait has to run into its time-out.
    EXPECT_FALSE(server_->WaitForRequests(3, std::chrono::milliseconds(50)));
}

// Each fault kind as a client sees it.
TEST_F(PlatformServerTest, FaultKinds) {
    // One fault with the request that meets it. `body` is compared only when `code` is CURLE_OK,
    // so the empty text in the "close after k" row does not claim that nothing arrived. `header`
    // is text to find among the headers, or null for no check.
    struct Case {
        const char* name;
        Fault fault;
        const char* range;
        CURLcode code;
        long status;
        std::string body;  // expected body when the transfer completes
        const char* header;
    };
    // Builds a Fault from its kind and lets `setup` change the parameters that matter, so a row
    // shows nothing but what differs from the defaults.
    auto make = [](FaultKind kind, auto&& setup) {
        Fault f;
        f.kind = kind;
        setup(f);
        return f;
    };
    // The answer to 0-99 with bytes 40 to 49 inverted. The range starts at 0, so positions in the
    // answer and in the object agree here.
    std::string corrupt = object_.substr(0, 100);
    for (size_t i = 40; i < 50; ++i) corrupt[i] = static_cast<char>(~corrupt[i]);
    const Case cases[] = {
        {"status",
         make(FaultKind::Status,
              [](Fault& f) {
                  f.status = 429;
                  f.headers = {{"Retry-After", "7"}};
              }),
         "0-9", CURLE_OK, 429, "429\n", "Retry-After: 7"},
        {"no content", make(FaultKind::NoContent, [](Fault&) {}), "0-9", CURLE_OK, 204, "",
         nullptr},
        {"ignore range", make(FaultKind::IgnoreRange, [](Fault&) {}), "10-19", CURLE_OK, 200,
         object_, nullptr},
        {"shift range", make(FaultKind::ShiftRange, [](Fault& f) { f.shift = 5; }), "10-19",
         CURLE_OK, 206, object_.substr(15, 10), "Content-Range: bytes 10-19/1000"},
        {"corrupt at an object offset",
         make(FaultKind::Corrupt,
              [](Fault& f) {
                  f.offset = 40;
                  f.length = 10;
              }),
         "0-99", CURLE_OK, 206, corrupt, nullptr},
        {"corrupt, the same bytes in another range",
         make(FaultKind::Corrupt,
              [](Fault& f) {
                  // The offset counts from the start of the object and not of the range. Of the
                  // bytes 45 to 54, those from 45 to 49 fall in [40, 50) and come inverted, while
                  // 50 to 54 come as they are.
                  f.offset = 40;
                  f.length = 10;
              }),
         "45-54", CURLE_OK, 206, corrupt.substr(45, 5) + object_.substr(50, 5), nullptr},
        {"close after k", make(FaultKind::CloseAfter, [](Fault& f) { f.bytes = 7; }), "0-99",
         CURLE_PARTIAL_FILE, 206, "", nullptr},
        {"short body", make(FaultKind::ShortBody, [](Fault& f) { f.bytes = 7; }), "0-99", CURLE_OK,
         206, object_.substr(0, 7), "Content-Length: 7"},
        {"delay", make(FaultKind::Delay, [](Fault& f) { f.delayMs = 20; }), "0-9", CURLE_OK, 206,
         object_.substr(0, 10), nullptr},
        {"throttle", make(FaultKind::Throttle, [](Fault& f) { f.rate = 100000; }), "0-999",
         CURLE_OK, 206, object_, nullptr},
        {"reset", make(FaultKind::Reset, [](Fault&) {}), "0-9", CURLE_RECV_ERROR, 0, "", nullptr},
        {"garbage status line", make(FaultKind::GarbageStatus, [](Fault&) {}), "0-9",
         CURLE_UNSUPPORTED_PROTOCOL, 0, "", nullptr},
        {"bad header", make(FaultKind::BadHeader, [](Fault&) {}), "0-9", CURLE_WEIRD_SERVER_REPLY,
         200, "", nullptr},
    };
    // The delay of 20 ms and the 1000 bytes at 100000 per second (about 10 ms) keep the loop
    // short. The time taken is not checked, only that the answer arrives unchanged.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults are tried in the order added and the first match applies, so one left from the
        // row before would hide the new one.
        server_->ClearFaults();
        server_->AddFault(c.fault);
        const Reply r = Fetch(Url("/data/ab/object"), c.range);
        // A reset may also show as an empty reply, depending on timing.
        if (c.code == CURLE_RECV_ERROR) {
            EXPECT_TRUE(r.code == CURLE_RECV_ERROR || r.code == CURLE_GOT_NOTHING) << r.code;
        } else {
            EXPECT_EQ(r.code, c.code) << curl_easy_strerror(r.code);
        }
        // Checked after failed transfers too: 206 when the connection closes early, 0 when no
        // status line could be read.
        EXPECT_EQ(r.status, c.status);
        if (c.code == CURLE_OK) {
            EXPECT_EQ(r.body, c.body);
        }
        if (c.header) {
            EXPECT_NE(r.headers.find(c.header), std::string::npos) << r.headers;
        }
    }
}

TEST_F(PlatformServerTest, StallHoldsTheBodyUntilTheClientGivesUp) {
    // `bytes` stays 0, so the headers go out and not one byte of the body follows.
    Fault stall;
    stall.kind = FaultKind::Stall;
    server_->AddFault(stall);
    CURL* curl = curl_easy_init();
    std::string body;
    // libcurl copies the string, so the temporary may go away after the call.
    curl_easy_setopt(curl, CURLOPT_URL, Url("/data/ab/object").c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 300L);
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OPERATION_TIMEDOUT);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The 200 shows that the headers arrived and that it was the body that was held back.
    EXPECT_EQ(status, 200);
    curl_easy_cleanup(curl);
    // The client has left by now, but the entry appears only once the server has ended the answer,
    // so the log is awaited.
    ASSERT_TRUE(server_->WaitForRequests(1, std::chrono::seconds(10)));
    EXPECT_TRUE(server_->Log()[0].aborted);
}

TEST_F(PlatformServerTest, FaultSelectionByListenerPathCountAndChance) {
    const uint32_t second = server_->AddListener();
    Fault f;
    f.kind = FaultKind::Status;
    f.status = 503;
    f.pathPattern = "/data/*";
    f.listener = static_cast<int>(second);
    // Together with the listener and the path this picks the first two matching requests, and the
    // third is served normally.
    f.firstN = 2;
    server_->AddFault(f);
    std::vector<long> seen;
    for (int i = 0; i < 3; ++i)
        seen.push_back(Fetch(server_->BaseUrl(second) + "/data/ab/object").status);
    EXPECT_EQ(seen, (std::vector<long>{503, 503, 200}));
    EXPECT_EQ(Fetch(Url("/data/ab/object")).status, 200);  // other listener
    server_->ClearFaults();

    // Reuses the same fault with its status and path pattern, now for every listener and without
    // the bound on the count.
    f.listener = -1;
    f.firstN = 0;
    // Of the six requests the third and the sixth fail.
    f.every = 3;
    server_->AddFault(f);
    seen.clear();
    for (int i = 0; i < 6; ++i) seen.push_back(Fetch(Url("/data/ab/object")).status);
    EXPECT_EQ(seen, (std::vector<long>{200, 200, 503, 200, 200, 503}));
    EXPECT_EQ(Fetch(Url("/empty")).status, 200);  // path does not match
    server_->ClearFaults();

    // A seeded probability gives the same choices every run.
    auto draw = [&] {
        // Removing the fault and adding it again starts its random sequence over from the seed.
        // Without that the second run would continue the sequence and give other choices.
        server_->ClearFaults();
        Fault p = f;
        // All selections that are set must hold, so leaving this at 3 would let only every third
        // request be drawn.
        p.every = 0;
        p.probability = 0.5;
        p.seed = 42;
        server_->AddFault(p);
        std::vector<long> s;
        for (int i = 0; i < 20; ++i) s.push_back(Fetch(Url("/data/ab/object")).status);
        return s;
    };
    const std::vector<long> one = draw();
    EXPECT_EQ(draw(), one);
    // About 10 of 20 are expected. The wide bounds catch a probability that is taken as never or
    // always, and since the seed is fixed the count does not vary between runs.
    const auto failures = std::count(one.begin(), one.end(), 503);
    EXPECT_GT(failures, 2);
    EXPECT_LT(failures, 18);
}

TEST_F(PlatformServerTest, RefusingClosesThePortUntilSwitchedBack) {
    server_->SetRefusing(listener_, true);
    // The connection itself fails, unlike with the Reset fault, where the client connects first
    // and then loses the connection.
    EXPECT_EQ(Fetch(Url("/data/ab/object")).code, CURLE_COULDNT_CONNECT);
    server_->SetRefusing(listener_, false);
    EXPECT_EQ(Fetch(Url("/data/ab/object")).status, 200);
}

TEST_F(PlatformServerTest, RoutesComeBeforeTheTree) {
    server_->AddRoute("GET", "/versions", [](const platform_server::Request& r) {
        // Echoes the query in a header, which shows that the route matched on the path alone and
        // still received the query.
        return platform_server::Response{200, {{"X-Query", r.query}}, "table"};
    });
    // The '*' at the end makes this a prefix, so "/ingest/v1" matches. The route above has none
    // and matches its exact path, so "/versions/more" falls through to the tree and is not found
    // there.
    server_->AddRoute("POST", "/ingest/*", [](const platform_server::Request& r) {
        return platform_server::Response{202, {}, r.path + ":" + r.body};
    });
    const Reply v = Fetch(Url("/versions?region=eu"));
    EXPECT_EQ(v.body, "table");
    EXPECT_NE(v.headers.find("X-Query: region=eu"), std::string::npos);
    EXPECT_EQ(Fetch(Url("/versions/more")).status, 404);

    CURL* curl = curl_easy_init();
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, Url("/ingest/v1").c_str());
    // Makes the request a POST. libcurl keeps the pointer without copying the data, which is fine
    // for a literal.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "payload");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    EXPECT_EQ(status, 202);
    EXPECT_EQ(body, "/ingest/v1:payload");
}

TEST_F(PlatformServerTest, HttpsWithATestAuthority) {
    const platform::testing::TestIdentity ca = platform::testing::MakeTestCa(root_.str(), "ca");
    const uint32_t tls = AddTlsListener(ca);
    const std::string url = server_->BaseUrl(tls) + "/data/ab/object";
    const Reply good = Fetch(url, "0-9", {}, ca.cert_path);
    EXPECT_EQ(good.code, CURLE_OK) << curl_easy_strerror(good.code);
    EXPECT_EQ(good.status, 206);
    EXPECT_EQ(good.body, object_.substr(0, 10));
    // Another authority is not trusted.
    auto other = platform::testing::MakeTestCa(root_.str(), "other");
    EXPECT_EQ(Fetch(url, "0-9", {}, other.cert_path).code, CURLE_PEER_FAILED_VERIFICATION);
}

// Answers no fault touches go out whole in large pieces, over HTTP and
// HTTPS, and a client that holds a whole answer finds it logged.
TEST_F(PlatformServerTest, LargeAnswersWithoutAFault) {
    constexpr size_t kSize = 16 << 20;
    // 13 bytes more than 16 times 1048576, so the last piece of the whole answer is a short one.
    const std::string big = Pattern(kSize + 13);
    std::ofstream(root_.path() / "tree/data/ab/big", std::ios::binary) << big;
    const platform::testing::TestIdentity ca = platform::testing::MakeTestCa(root_.str(), "ca");
    const uint32_t tls = AddTlsListener(ca);
    // `first` and `count` give the expected slice. Both ends of a range are included, hence the +
    // 1 in the second row: 1000-9000000 is 8999001 bytes.
    struct Case {
        const char* range;
        long status;
        size_t first, count;
    } cases[] = {
        {"", 200, 0, big.size()},
        {"1000-9000000", 206, 1000, 9000000 - 1000 + 1},
        {"-1048600", 206, big.size() - 1048600, 1048600},  // just over one piece
        {"1048576-2097151", 206, 1048576, 1048576},        // one piece exactly
        {"5-5", 206, 5, 1},
    };
    // The same ranges over plain HTTP and HTTPS.
    for (const uint32_t listener : {listener_, tls}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(listener) + " " + c.range);
            const Reply r = Fetch(server_->BaseUrl(listener) + "/data/ab/big", c.range, {},
                                  listener == tls ? ca.cert_path : "");
            ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
            EXPECT_EQ(r.status, c.status);
            // Compared inside EXPECT_TRUE, so that a failure prints the size and not megabytes of
            // text.
            EXPECT_TRUE(r.body == big.substr(c.first, c.count)) << r.body.size();
            const auto log = server_->Log();  // no waiting: logged before the last byte
            ASSERT_FALSE(log.empty());
            // The requests run one after another, so the last entry belongs to the one just made.
            EXPECT_EQ(log.back().bytesSent, c.count);
            EXPECT_FALSE(log.back().aborted);
        }
    }
}

// A client that leaves in the middle of a large answer: the answer is
// logged as cut short at what went out, and the server goes on serving
// (the broken connection raises no SIGPIPE).
TEST_F(PlatformServerTest, ClientLeavingMidAnswer) {
    constexpr size_t kSize = 16 << 20;
    std::ofstream(root_.path() / "tree/data/ab/big", std::ios::binary) << Pattern(kSize);
    struct Leaving {
        size_t received = 0;
    } leaving;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, Url("/data/ab/big").c_str());
    // Client and server share this process. libcurl would otherwise ignore SIGPIPE during the
    // transfer and so hide one raised by the server's send.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // SIGPIPE stays as the process has it
    // A small receive buffer, so most of the answer is still to send when the client leaves.
    curl_easy_setopt(
        curl, CURLOPT_SOCKOPTFUNCTION, +[](void*, curl_socket_t fd, curlsocktype) {
            // 64 KiB, far below the 16 MiB of the answer, so the server cannot hand everything to
            // the system before the client leaves.
            const int size = 64 << 10;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
            return static_cast<int>(CURL_SOCKOPT_OK);
        });
    // The + turns the lambda into a plain function pointer; curl_easy_setopt takes variable
    // arguments and could not convert it by itself.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void* user) {
            auto* l = static_cast<Leaving*>(user);
            l->received += size * n;
            // Taking 0 of the bytes offered makes libcurl end the transfer with CURLE_WRITE_ERROR.
            // That happens once 1 MiB has arrived.
            return l->received >= (1u << 20) ? size_t{0} : size * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &leaving);
    EXPECT_EQ(curl_easy_perform(curl), CURLE_WRITE_ERROR);
    curl_easy_cleanup(curl);
    ASSERT_TRUE(
        server_->WaitUntil([](const auto& log) { return !log.empty(); }, std::chrono::seconds(20)));
    const platform_server::LogEntry cut = server_->Log()[0];
    EXPECT_TRUE(cut.aborted);
    EXPECT_EQ(cut.status, 200);
    // The client received at least 1 MiB, so the server must have sent that much, but not the
    // whole object.
    EXPECT_GE(cut.bytesSent, 1u << 20);
    EXPECT_LT(cut.bytesSent, kSize);
    EXPECT_EQ(Fetch(Url("/data/ab/object"), "0-9").body, object_.substr(0, 10));
}

}  // namespace

// The version service over HTTPS: the tables as set, the cdns row's empty
// hosts and servers filled with the plain listeners' ports, and each fault.
TEST_F(PlatformServerTest, VersionServiceTablesAndFaults) {
    using platform_server::VersionFault;
    using platform_server::VersionFaultKind;
    const platform::testing::TestIdentity ca = platform::testing::MakeTestCa(root_.str(), "ca");
    const uint32_t tls = AddTlsListener(ca);
    // A second plain listener, so that the filled-in cdns row has to name two ports and leave out
    // the HTTPS one.
    const uint32_t second = server_->AddListener();

    platform_server::VersionService service(*server_);
    platform_server::VersionsRow eu{"eu", std::string(32, 'a'), std::string(32, 'b'), "", 7, "v",
                                    ""};
    platform_server::VersionsRow us = eu;
    us.region = "us";
    us.buildId = 8;
    // Empty hosts and servers ask the service to fill them in; the row after it brings its own,
    // which have to stay as they are.
    platform_server::CdnsRow cdn{"us", "tpr/prod", {}, {}, "tpr/prod/config"};
    platform_server::CdnsRow fixed{"eu", "tpr/prod", {"h:1"}, {"http://h:1"}, "c"};
    service.SetProduct("bts", platform_server::VersionsTable({eu, us}),
                       platform_server::CdnsTable({cdn, fixed}));
    const std::string base = server_->BaseUrl(tls) + "/bts/";
    auto get = [&](const char* table) { return Fetch(base + table, "", {}, ca.cert_path); };

    const Reply versions = get("versions");
    ASSERT_EQ(versions.code, CURLE_OK) << curl_easy_strerror(versions.code);
    EXPECT_EQ(versions.status, 200);
    EXPECT_EQ(versions.body, platform_server::VersionsTable({eu, us}));
    const std::string p1 = std::to_string(server_->Port(listener_)),
                      p2 = std::to_string(server_->Port(second));
    // The plain listeners appear in the order they were opened, separated by a space. The leading
    // newline ties the match to the start of a row.
    EXPECT_NE(get("cdns").body.find("\nus|tpr/prod|127.0.0.1:" + p1 + " 127.0.0.1:" + p2 +
                                    "|http://127.0.0.1:" + p1 + " http://127.0.0.1:" + p2 +
                                    "|tpr/prod/config\n"),
              std::string::npos)
        << get("cdns").body;
    EXPECT_NE(get("cdns").body.find("\neu|tpr/prod|h:1|http://h:1|c\n"), std::string::npos);

    // `empty` tells whether the body must be empty; a null `absent` or `present` is not checked.
    struct Case {
        const char* table;
        VersionFault fault;
        long status;
        bool empty;
        const char* absent;   // text the answer no longer holds
        const char* present;  // text it still holds
    } cases[] = {
        {"versions", {VersionFaultKind::EmptyOk, 0, ""}, 200, true, nullptr, nullptr},
        {"versions", {VersionFaultKind::Status, 404, ""}, 404, false, "BuildConfig", nullptr},
        {"cdns", {VersionFaultKind::Malformed, 0, ""}, 200, false, "!STRING", "Region|"},
        {"versions", {VersionFaultKind::MissingRow, 0, "us"}, 200, false, "\nus|", "\neu|"},
        {"cdns", {VersionFaultKind::MissingRow, 0, "eu"}, 200, false, "\neu|", "\nus|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table) + " " + std::to_string(static_cast<int>(c.fault.kind)));
        service.SetFault("bts", c.table, c.fault);
        const Reply r = get(c.table);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body.empty(), c.empty);
        if (c.absent) {
            EXPECT_EQ(r.body.find(c.absent), std::string::npos) << r.body;
        }
        if (c.present) {
            EXPECT_NE(r.body.find(c.present), std::string::npos) << r.body;
        }
        // A default fault puts the table back to normal, so that the rows do not affect each
        // other.
        service.SetFault("bts", c.table, {});
    }
    // The faults changed the answers and not the stored tables, so the full table is back.
    EXPECT_EQ(get("versions").body, platform_server::VersionsTable({eu, us}));
    EXPECT_EQ(Fetch(base + "unknown", "", {}, ca.cert_path).status, 404);
    // One request before the loop, three rows of the loop and the one just above make 5. Those for
    // cdns and for the unknown table are not counted under this path.
    EXPECT_EQ(service.RequestCount("/bts/versions"), 5u);
}
