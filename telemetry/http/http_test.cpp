#include <gtest/gtest.h>

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>

#include "platform/test_root.h"
#include "telemetry/analytics_test_support.h"
#include "telemetry/http/perform.h"
#include "telemetry/http/proxy.h"
#include "telemetry/http/request.h"

namespace qpa::analytics::http {
namespace {

using qpa::testing::CannedResponse;
using qpa::testing::RawHttpServer;
using qpa::testing::SeenRequest;

void ClearProxyEnvironment() {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
        ::unsetenv(name);
}

class HttpTest : public ::testing::Test {
protected:
    void SetUp() override { ClearProxyEnvironment(); }
    void TearDown() override { ClearProxyEnvironment(); }
    platform::ScopedTestRoot root_{"analytics_http"};
};

std::vector<std::string> Parse(const std::u16string& text) {
    std::vector<std::string> list = {"left over"};
    ParseProxyList(text.c_str(), &list);
    return list;
}

TEST(ProxyList, ManualListsKeepOnlyHttpAndPlainEntries) {
    struct Case {
        std::u16string text;
        std::vector<std::string> entries;
    } cases[] = {
        {u"http=p1:80;https=p2:443", {"p1:80"}},
        {u"HTTP=p1:80", {"p1:80"}},
        {u"https=p2:443", {}},
        {u"socks=p5:1080", {}},
        {u"p3:8080", {"p3:8080"}},
        {u"p3:8080;p4:8080", {"p3:8080", "p4:8080"}},
        {u" http=p1:80", {}},          // nothing is trimmed
        {u"http=", {""}},              // an empty proxy after http= is still an entry
        {u";;p3:8080;", {"p3:8080"}},  // empty pieces add nothing
        {u"http=a=b", {"a"}},          // split at every '='
        {u"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        EXPECT_EQ(Parse(c.text), c.entries);
    }
    std::vector<std::string> list = {"x"};
    ParseProxyList(nullptr, &list);
    EXPECT_TRUE(list.empty());
}

TEST(ProxyList, ALongListIsCutTo259Bytes) {
    const std::u16string first(250, u'a');
    const std::vector<std::string> entries = Parse(first + u";" + std::u16string(20, u'b'));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], std::string(250, 'a'));
    EXPECT_EQ(entries[1], std::string(8, 'b'));
    // A character that no longer fits whole is left out.
    const std::vector<std::string> cut = Parse(std::u16string(258, u'a') + u"\u00e9");
    EXPECT_EQ(cut, std::vector<std::string>{std::string(258, 'a')});
}

TEST_F(HttpTest, ProxyComesFromTheEnvironment) {
    struct Case {
        const char* http;
        const char* https;
        const char* url;
        const char* proxy;
    } cases[] = {
        {nullptr, nullptr, "http://h/", ""},
        {nullptr, "s:443", "https://h/", "s:443"},  // https_proxy alone carries https
        {nullptr, "s:443", "http://h/", ""},        // but not plain http
        {"p1:80", "s:443", "HTTPS://h/", "s:443"},
        {"p1:80", "s:443", "http://h/", "p1:80"},
        {"p1:80", nullptr, "https://h/", "p1:80"},
        {"p1:80", "s:443", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " " + (c.http ? c.http : "-") + " " +
                     (c.https ? c.https : "-"));
        ClearProxyEnvironment();
        if (c.http) ::setenv("HTTP_PROXY", c.http, 1);
        if (c.https) ::setenv("https_proxy", c.https, 1);
        EXPECT_EQ(DiscoverProxy(c.url).proxy, c.proxy);
    }
    ::setenv("no_proxy", "localhost", 1);
    EXPECT_EQ(DiscoverProxy("https://h/").bypass, "localhost");
}

TEST(AnalyticsRequestObject, MethodsHeadersAndBody) {
    EXPECT_EQ(AnalyticsRequest("u", 0).GetMethod(), "GET");
    EXPECT_EQ(AnalyticsRequest("u", 1).GetMethod(), "POST");
    EXPECT_EQ(AnalyticsRequest("u", 2).GetMethod(), "Unknown HTTP Request");
    AnalyticsRequest request("u", kMethodPost);
    EXPECT_FALSE(request.FollowsRedirects());
    request.SetBody("ab", 2, "");
    request.SetBody("xyz", 3, "application/octet-stream");
    EXPECT_EQ(std::string(request.GetBody().begin(), request.GetBody().end()), "xyz");
    std::vector<std::string> types;
    auto [first, last] = request.GetHeaders().equal_range("Content-Type");
    for (auto it = first; it != last; ++it) types.push_back(it->second);
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<std::string>{"application/octet-stream", "text/plain"}));
}

// What Perform puts on the wire: the method text, the headers, the user agent
// (the default one, or a "User-Agent" header in its place) and the body.
TEST_F(HttpTest, PerformSendsMethodHeadersAndBody) {
    RawHttpServer server([](const SeenRequest&) { return CannedResponse(201); });
    const std::string url = "http://" + server.Origin() + "/data";
    HeaderMap headers = {{"X-One", "1"}, {"X-One", "2"}};
    auto [result, status] = Perform(url, {}, "GET", headers, "", 0, nullptr, 0);
    EXPECT_EQ(result, CURLE_OK);
    EXPECT_EQ(status, 201);
    headers = {{"User-Agent", "Bootstrapper2.0.0.4232"},
               {"Content-Type", "application/octet-stream"}};
    std::tie(result, status) = Perform(url, {}, "POST", headers, "", 0, "\x00\x01\x02", 3);
    EXPECT_EQ(status, 201);
    std::tie(result, status) = Perform(url, {}, "POST", {}, "Other/1", 0, nullptr, 0);
    std::tie(result, status) = Perform(url, {}, "Unknown HTTP Request", {}, "", 0, nullptr, 0);
    EXPECT_EQ(status, 201);

    const std::vector<SeenRequest> seen = server.Requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/data");
    EXPECT_EQ(seen[0].Values("user-agent"), std::vector<std::string>{"Bootstrapper/2.0.0.4232"});
    auto ones = seen[0].Values("x-one");
    std::sort(ones.begin(), ones.end());
    EXPECT_EQ(ones, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].Values("user-agent"), std::vector<std::string>{"Bootstrapper2.0.0.4232"});
    EXPECT_EQ(seen[1].Values("content-type"), std::vector<std::string>{"application/octet-stream"});
    EXPECT_EQ(seen[1].body, std::string("\x00\x01\x02", 3));
    // A POST without a body sends no post data.
    EXPECT_EQ(seen[2].method, "POST");
    EXPECT_EQ(seen[2].Values("user-agent"), std::vector<std::string>{"Other/1"});
    EXPECT_TRUE(seen[2].Values("content-length").empty());
    EXPECT_EQ(seen[2].body, "");
    EXPECT_EQ(seen[3].method, "Unknown");  // the method text up to its first blank
}

TEST_F(HttpTest, RedirectsAreFollowedOnlyWhenAsked) {
    RawHttpServer server([](const SeenRequest& r) {
        if (r.target == "/a") return CannedResponse(302, {"Location: /b"});
        if (r.target == "/b") return CannedResponse(302, {"Location: /c"});
        return CannedResponse(204);
    });
    const std::string url = "http://" + server.Origin() + "/a";
    EXPECT_EQ(Perform(url, {}, "GET", {}, "", 0, nullptr, 0).second, 302);
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(Perform(url, {}, "GET", {}, "", 5, nullptr, 0).second, 204);
    EXPECT_EQ(server.Requests().size(), 4u);
    const auto [result, status] = Perform(url, {}, "GET", {}, "", 1, nullptr, 0);
    EXPECT_EQ(result, CURLE_TOO_MANY_REDIRECTS);

    // A request follows none: the telemetry posts see the redirect itself.
    AnalyticsRequest request(url, kMethodGet);
    int32_t seen = -1;
    request.Send([&](const std::shared_ptr<const Response>& r) { seen = r->GetStatusCode(); });
    EXPECT_EQ(seen, 302);
}

TEST_F(HttpTest, TheProxyOfTheEnvironmentCarriesTheTransfer) {
    RawHttpServer proxy([](const SeenRequest&) { return CannedResponse(200); });
    ::setenv("http_proxy", proxy.Origin().c_str(), 1);
    EXPECT_EQ(Perform("http://127.0.0.2:1/x", {}, "GET", {}, "", 0, nullptr, 0).second, 200);
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_EQ(proxy.Requests()[0].target, "http://127.0.0.2:1/x");
    // A host of no_proxy goes direct (and, with nothing listening there, fails).
    ::setenv("no_proxy", "127.0.0.2", 1);
    EXPECT_EQ(Perform("http://127.0.0.2:1/x", {}, "GET", {}, "", 0, nullptr, 0).second, 0);
    EXPECT_EQ(proxy.Requests().size(), 1u);
}

TEST_F(HttpTest, FailedTransfersReachTheCallbackAsStatusZero) {
    int port;
    {
        RawHttpServer closed([](const SeenRequest&) { return CannedResponse(200); });
        port = closed.port();
    }
    AnalyticsRequest request("http://127.0.0.1:" + std::to_string(port) + "/data", kMethodPost);
    int32_t seen = -1;
    request.Send([&](const std::shared_ptr<const Response>& r) { seen = r->GetStatusCode(); });
    EXPECT_EQ(seen, 0);

    // A server that accepts and never answers is given up after the time-out.
    const TransferTimeouts saved = GetTransferTimeouts();
    SetTransferTimeouts({std::chrono::milliseconds(500), std::chrono::milliseconds(700)});
    RawHttpServer silent([](const SeenRequest&) { return std::string(); });
    const auto [result, status] =
        Perform("http://" + silent.Origin() + "/data", {}, "GET", {}, "", 0, nullptr, 0);
    SetTransferTimeouts(saved);
    EXPECT_EQ(result, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(status, 0);
}

TEST_F(HttpTest, TheHookSeesTheHandleBeforeTheTransfer) {
    RawHttpServer server([](const SeenRequest&) { return CannedResponse(200); });
    bool called = false;
    const auto hook = [&](void* handle) {
        called = true;
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "PUT");
    };
    Perform("http://" + server.Origin() + "/", hook, "GET", {}, "", 0, nullptr, 0);
    EXPECT_TRUE(called);
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].method, "PUT");
}

}  // namespace
}  // namespace qpa::analytics::http
