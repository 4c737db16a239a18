/*
 * Sends requests to a test server that serves a folder of generated files and can be told to
 * misbehave, then compares the callback's result, status and collected body with fixed
 * expectations. The fixture sets up the folder, files and listener for each test. Plain GETs go
 * through Get, which hands back a completed callback; other tests set the callback's request
 * fields before StartRequest or derive from HttpCallback. A body string is declared ahead of its
 * callback, because the buffer holds a bare pointer to it.
 */
#include "legacy/url/url_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/test_root.h"
#include "tools/platform-server/platform_server.h"

namespace Korvalen::URL {
namespace {

// The term i * 7 alone repeats after 256 bytes; adding i / 251 breaks that, so byte 0 is 0 but
// byte 256 is 1793 & 0xFF = 1. A body read 256 bytes off would therefore not compare equal.
std::string Pattern(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return text;
}

class UrlClientTest : public ::testing::Test {
protected:
    // The files are written before the listener is added, so they exist when the first request
    // arrives. Member order matters too: data_ and root_ are built before the code that uses them,
    // and the server is destroyed before the folder it serves.
    UrlClientTest() : root_("url_client"), server_(root_.str() + "/www") {
        std::filesystem::create_directories(root_.str() + "/www");
        Write("data.bin", data_);
        Write("empty.bin", "");
        listener_ = server_.AddListener();
    }

    void Write(const std::string& name, const std::string& bytes) {
        // The temporary stream closes at the end of the statement, which flushes the bytes before
        // a request can ask for them.
        std::ofstream(root_.str() + "/www/" + name, std::ios::binary) << bytes;
    }
    // Joins without a separator, so the path must begin with '/', unlike the name given to Write.
    std::string Url(const std::string& path) const { return server_.BaseUrl(listener_) + path; }

    // A synchronous GET of `path` into `body`.
    std::shared_ptr<HttpCallback> Get(const std::string& path, AllocString& body,
                                      Range range = {-1, -1}, uint32_t timeout = 10000) {
        auto callback = MakeHttpCallback(std::make_shared<StringBuffer>(&body), timeout);
        callback->directConnection = true;
        callback->range = range;
        EXPECT_TRUE(StartRequest(Url(path).c_str(), callback));
        // Holds because a callback is synchronous by default: StartRequest returns after
        // completion, and callers of Get can read the result and body without waiting.
        EXPECT_TRUE(callback->done);
        return callback;
    }

    const std::string data_ = Pattern(5000);
    platform::ScopedTestRoot root_;
    platform_server::Server server_;
    uint32_t listener_;
};

TEST_F(UrlClientTest, RefusesRequestsItCannotSend) {
    auto callback = MakeHttpCallback(nullptr, 1000);
    EXPECT_FALSE(StartRequest("", callback));
    EXPECT_FALSE(StartRequest(nullptr, callback));
    EXPECT_FALSE(StartRequest("file:///etc/passwd", callback));
    EXPECT_FALSE(StartRequest("ftp://127.0.0.1/x", callback));
    // The smallest inversion; {100, 100} would still be a range of one byte. The url is usable
    // this time, so the range is the sole ground for refusal.
    callback->range = {100, 99};
    EXPECT_FALSE(StartRequest(Url("/data.bin").c_str(), callback));
    EXPECT_FALSE(callback->done);
    EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(UrlClientTest, WholeBodiesAndRanges) {
    // Both ends of a range are inclusive: {100, 199} is 100 bytes, {4990, 4999} the last ten of
    // 5000, and {0, 0} a single byte, not to be confused with {-1, -1}.
    struct Case {
        Range range;
        std::string expected;
        int32_t status;
    } cases[] = {
        {{-1, -1}, data_, 200},
        {{100, 199}, data_.substr(100, 100), 206},
        {{4990, 4999}, data_.substr(4990), 206},
        {{0, 0}, data_.substr(0, 1), 206},
    };
    for (const Case& c : cases) {
        AllocString body;
        auto callback = Get("/data.bin", body, c.range);
        EXPECT_EQ(callback->result, URL_OK) << c.range.first;
        EXPECT_EQ(callback->status, c.status) << c.range.first;
        EXPECT_EQ(std::string(body.data(), body.size()), c.expected) << c.range.first;
    }
    // Taken before the request for empty.bin, which would add a fifth entry. The size check is
    // fatal because the entries are indexed right after it.
    const auto log = server_.Log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].range, "");
    EXPECT_EQ(log[1].range, "bytes=100-199");

    AllocString empty;
    auto callback = Get("/empty.bin", empty);
    EXPECT_EQ(callback->result, URL_OK);
    EXPECT_TRUE(empty.empty());
}

TEST_F(UrlClientTest, ResultsOfStatusesAndBrokenAnswers) {
    using platform_server::FaultKind;
    struct Case {
        FaultKind kind;
        int status;
        uint64_t bytes;
        int32_t result;
    } cases[] = {
        {FaultKind::Status, 404, 0, URL_NOT_FOUND},
        {FaultKind::Status, 500, 0, URL_FAILED},
        {FaultKind::Status, 403, 0, URL_FORBIDDEN},
        {FaultKind::Status, 304, 0, URL_NOT_MODIFIED},
        {FaultKind::Status, 400, 0, URL_BAD_REQUEST},
        {FaultKind::CloseAfter, 0, 600, URL_INCOMPLETE},
        {FaultKind::Reset, 0, 0, URL_FAILED},
        {FaultKind::GarbageStatus, 0, 0, URL_FAILED},
    };
    for (const Case& c : cases) {
        // Drops the previous row's fault, so that each request meets just its own.
        server_.ClearFaults();
        platform_server::Fault fault;
        fault.kind = c.kind;
        fault.status = c.status;
        fault.bytes = c.bytes;
        server_.AddFault(fault);
        AllocString body;
        auto callback = Get("/data.bin", body);
        EXPECT_EQ(callback->result, c.result) << static_cast<int>(c.kind) << " " << c.status;
        if (c.kind == FaultKind::Status) {
            EXPECT_EQ(callback->status, c.status);
            EXPECT_TRUE(body.empty());
        }
        // The 600 bytes that arrived before the close stay in the buffer although the result is
        // URL_INCOMPLETE, so a filled buffer does not prove success.
        if (c.kind == FaultKind::CloseAfter) {
            EXPECT_EQ(std::string(body.data(), body.size()), data_.substr(0, 600));
        }
    }
    // Clears the last row's fault, so the 404 below comes from the server's own lookup of a file
    // that was not written.
    server_.ClearFaults();
    AllocString body;
    EXPECT_EQ(Get("/missing.bin", body)->result, URL_NOT_FOUND);
}

// The 200 answer starts at byte 0, so bytes 0 to 9 must be dropped and 10 to 19 kept. The transfer
// is cut short after that, hence URL_STOPPED even though the wanted ten bytes are complete.
TEST_F(UrlClientTest, ServerIgnoringTheRangeFillsOnlyTheRange) {
    platform_server::Fault fault;
    fault.kind = platform_server::FaultKind::IgnoreRange;
    server_.AddFault(fault);
    AllocString body;
    auto callback = Get("/data.bin", body, {10, 19});
    EXPECT_EQ(callback->result, URL_STOPPED);
    EXPECT_EQ(callback->status, 200);
    EXPECT_EQ(std::string(body.data(), body.size()), data_.substr(10, 10));
}

TEST_F(UrlClientTest, ConnectionFailuresAndTimeOuts) {
    // A listener of its own, so that refusing connections does not affect listener_, which the
    // later requests use.
    const uint32_t dead = server_.AddListener();
    const std::string deadUrl = server_.BaseUrl(dead) + "/data.bin";
    server_.SetRefusing(dead, true);
    AllocString body;
    auto refused = MakeHttpCallback(std::make_shared<StringBuffer>(&body), 5000);
    refused->directConnection = true;
    // A refused connection still counts as a started request: the return value is true and the
    // failure is found in result.
    ASSERT_TRUE(StartRequest(deadUrl.c_str(), refused));
    EXPECT_EQ(refused->result, URL_CANNOT_CONNECT);

    // No answer within the time-out; then an answer whose body stops coming
    // (a failed read).
    platform_server::Fault delay;
    delay.kind = platform_server::FaultKind::Delay;
    // Three times the 1000 ms allowed to the request below.
    delay.delayMs = 3000;
    const uint32_t delayId = server_.AddFault(delay);
    EXPECT_EQ(Get("/data.bin", body, {-1, -1}, 1000)->result, URL_TIMED_OUT);
    server_.RemoveFault(delayId);
    platform_server::Fault stall;
    stall.kind = platform_server::FaultKind::Stall;
    server_.AddFault(stall);
    // The same 1000 ms limit gives URL_FAILED here, because the response had begun and it is the
    // read of the body that fails.
    EXPECT_EQ(Get("/data.bin", body, {-1, -1}, 1000)->result, URL_FAILED);
}

// Tells when the response began.
class NotifyingCallback : public HttpCallback {
public:
    using HttpCallback::HttpCallback;
    void OnResponseStarted() override { started.Set(); }
    Lock::Event started;
};

// A callback whose own stop request ends a stalled read.
TEST_F(UrlClientTest, StopRequestEndsAStalledRead) {
    platform_server::Fault stall;
    stall.kind = platform_server::FaultKind::Stall;
    server_.AddFault(stall);
    AllocString body;
    // The 60000 ms time-out is far longer than the test should take, so the stop request, not a
    // timed-out read, ends the transfer.
    auto callback =
        std::make_shared<NotifyingCallback>(std::make_shared<StringBuffer>(&body), 60000);
    callback->directConnection = true;
    // A synchronous StartRequest would return only after completion, leaving no chance to set
    // stopped meanwhile.
    callback->synchronous = false;
    ASSERT_TRUE(StartRequest(Url("/data.bin").c_str(), callback));
    // Waits until the response has begun, so that the stop meets a read in progress and not the
    // connecting phase.
    ASSERT_TRUE(callback->started.Wait(10000));
    callback->stopped = true;
    callback->Wait();
    EXPECT_EQ(callback->result, URL_STOPPED);
}

class RefusingBuffer : public StringBuffer {
public:
    using StringBuffer::StringBuffer;
    // A false return is how a buffer rejects data; the request then ends with URL_WRITE_REFUSED.
    bool Append(const void*, uint64_t) override { return false; }
};

TEST_F(UrlClientTest, BodyNotWantedAndBufferRefusals) {
    AllocString body;
    auto headOnly = MakeHttpCallback(std::make_shared<StringBuffer>(&body), 10000);
    headOnly->directConnection = true;
    // The verb stays GET; the status is still reported, but nothing may reach the buffer.
    headOnly->wantsBody = false;
    ASSERT_TRUE(StartRequest(Url("/data.bin").c_str(), headOnly));
    EXPECT_EQ(headOnly->result, URL_OK);
    EXPECT_EQ(headOnly->status, 200);
    EXPECT_TRUE(body.empty());

    auto refusing = MakeHttpCallback(std::make_shared<RefusingBuffer>(&body), 10000);
    refusing->directConnection = true;
    ASSERT_TRUE(StartRequest(Url("/data.bin").c_str(), refusing));
    EXPECT_EQ(refusing->result, URL_WRITE_REFUSED);

    // With no buffer at all, a body that arrives is treated like a refused write.
    auto noBuffer = MakeHttpCallback(nullptr, 10000);
    noBuffer->directConnection = true;
    ASSERT_TRUE(StartRequest(Url("/data.bin").c_str(), noBuffer));
    EXPECT_EQ(noBuffer->result, URL_WRITE_REFUSED);
}

// A callback that posts a body.
class PostCallback : public HttpCallback {
public:
    PostCallback(std::shared_ptr<IDownloadBuffer> buffer, const char* type)
        : HttpCallback(std::move(buffer), 10000), type_(type) {
        verb = "POST";
        directConnection = true;
    }
    const char* GetPostData() override { return "hello"; }
    const char* GetContentType() override { return type_; }

private:
    // Not copied, so the text must outlive the callback; the tests pass literals or null.
    const char* type_;
};

TEST_F(UrlClientTest, HeaderLinesEachEndOnce) {
    PostCallback callback(nullptr, nullptr);
    callback.range = {1, 2};
    // Given as B, A but expected as A, B, since the map sorts by name. The null content type
    // yields text/html, and 5 is the length of "hello".
    callback.headers = {{"B", "2"}, {"A", "1"}};
    std::string text;
    ASSERT_TRUE(BuildExtraHeaders(callback, text));
    EXPECT_EQ(text, "Content-Type: text/html\nContent-Length: 5\nRange: bytes=1-2\nA: 1\nB: 2\n");

    // A header block that overflows is cut at 1023 characters.
    HttpCallback big(nullptr, 1000);
    // "X: " and 2000 characters make 2003 before the line end. The cut is silent: the call still
    // returns true.
    big.headers = {{"X", std::string(2000, 'x')}};
    ASSERT_TRUE(BuildExtraHeaders(big, text));
    EXPECT_EQ(text.size(), 1023u);
}

TEST_F(UrlClientTest, HeadersCookieAndBodyReachTheServer) {
    platform_server::Request seen;
    // The handler fills seen by reference; the synchronous request completes after the handler has
    // answered, so seen can be read below.
    server_.AddRoute("POST", "/echo", [&seen](const platform_server::Request& request) {
        seen = request;
        return platform_server::Response{200, {}, "ok"};
    });
    AllocString body;
    auto callback =
        std::make_shared<PostCallback>(std::make_shared<StringBuffer>(&body), "application/x-test");
    callback->headers = {{"A", "1"}, {"B", "2"}};
    callback->SetCookie("session", "v1");
    ASSERT_TRUE(StartRequest(Url("/echo").c_str(), callback));
    EXPECT_EQ(callback->result, URL_OK);
    EXPECT_EQ(std::string(body.data(), body.size()), "ok");
    EXPECT_EQ(seen.body, "hello");
    EXPECT_EQ(seen.Header("Content-Type"), "application/x-test");
    EXPECT_EQ(seen.Header("A"), "1");
    EXPECT_EQ(seen.Header("B"), "2");
    EXPECT_EQ(seen.Header("Cookie"), "session=v1");
    EXPECT_EQ(seen.Header("User-Agent"), "Korvalen Web Client");
    // Checks that the map's order survives on the wire. If neither header were found, both indexes
    // would stay 0 and the strict comparison would fail.
    size_t a = 0, b = 0;
    for (size_t i = 0; i < seen.headers.size(); ++i) {
        if (seen.headers[i].first == "A") a = i;
        if (seen.headers[i].first == "B") b = i;
    }
    EXPECT_LT(a, b);
}

}  // namespace
}  // namespace Korvalen::URL
