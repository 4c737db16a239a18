#include "telemetry/geo_ip.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/test_root.h"
#include "telemetry/analytics_test_support.h"

namespace qpa {
namespace {

using namespace std::string_literals;
using qpa::testing::CannedResponse;
using qpa::testing::RawHttpServer;
using qpa::testing::SeenRequest;

class GeoIpTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"})
            ::unsetenv(name);
        ClearGeoIpCache();
        qpa::testing::SetUserText("GeoIpHost", server_.Origin());
    }
    void TearDown() override { ClearGeoIpCache(); }

    platform::ScopedTestRoot root_{"analytics_geo"};
    std::map<std::string, std::string> responses_;  // by request target
    RawHttpServer server_{[this](const SeenRequest& r) {
        const auto it = responses_.find(r.target);
        return it == responses_.end() ? CannedResponse(404) : it->second;
    }};
};

TEST_F(GeoIpTest, AnswersFromTheHeadersOfA204) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> responses;
        const char* region;
        const char* country;
        bool cached;  // the second call asks nobody
    } cases[] = {
        {"country CN wins",
         {{"/geoip", CannedResponse(204, {"X-Geoip-Country: cn", "X-Geoip-Region: eu"})}},
         "CN",
         "CN",
         true},
        {"CN after the region",
         {{"/geoip", CannedResponse(204, {"X-Geoip-Region: EU", "X-Geoip-Country: CN"})}},
         "CN",
         "CN",
         true},
        {"SEA is SG", {{"/geoip", CannedResponse(204, {"X-Geoip-Region: sea"})}}, "SG", "", true},
        {"both",
         {{"/geoip", CannedResponse(204, {"X-Geoip-Region: EU", "X-Geoip-Country: DE"})}},
         "EU",
         "DE",
         true},
        {"blanks trimmed",
         {{"/geoip", CannedResponse(204, {"X-Geoip-Region:  kr \t"})}},
         "KR",
         "",
         true},
        {"any letter case",
         {{"/geoip", CannedResponse(204, {"x-geoip-region: jp", "X-GEOIP-COUNTRY: jp"})}},
         "JP",
         "JP",
         true},
        {"first region kept",
         {{"/geoip", CannedResponse(204, {"X-Geoip-Region: KR", "X-Geoip-Region: JP"})}},
         "KR",
         "",
         true},
        {"status 200",
         {{"/geoip", CannedResponse(200, {"X-Geoip-Region: EU", "X-Geoip-Country: DE"})}},
         "US",
         "",
         false},
        {"status 503", {{"/geoip", CannedResponse(503, {"X-Geoip-Region: EU"})}}, "US", "", false},
        {"no headers", {{"/geoip", CannedResponse(204)}}, "", "", false},
        {"zero byte",
         {{"/geoip", CannedResponse(204, {"X-Geoip-Region: E\0U"s, "X-Geoip-Country: DE"})}},
         "US",
         "",
         false},
        {"redirect chain",
         {{"/geoip", CannedResponse(302, {"Location: /r1", "X-Geoip-Region: kr"})},
          {"/r1", CannedResponse(307, {"Location: /r2"})},
          {"/r2", CannedResponse(204, {"X-Geoip-Country: de"})}},
         "KR",
         "DE",
         true},
        {"too many redirects",
         {{"/geoip", CannedResponse(302, {"Location: /geoip", "X-Geoip-Region: KR"})}},
         "US",
         "",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearGeoIpCache();
        responses_ = c.responses;
        const size_t before = server_.Requests().size();
        const GeoIpInfo first = GetGeoIpInfo();
        EXPECT_EQ(first.region, c.region);
        EXPECT_EQ(first.country, c.country);
        const size_t afterFirst = server_.Requests().size();
        const GeoIpInfo second = GetGeoIpInfo();
        EXPECT_EQ(server_.Requests().size() == afterFirst, c.cached);
        if (c.cached) {
            EXPECT_EQ(second.region, c.region);
            EXPECT_EQ(second.country, c.country);
        }
        EXPECT_GT(afterFirst, before);
    }
    const SeenRequest request = server_.Requests().front();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/geoip");
    EXPECT_EQ(request.Values("user-agent"), std::vector<std::string>{"Bootstrapper/2.0.0.4232"});
}

TEST_F(GeoIpTest, NoServiceAnswersUS) {
    int port;
    {
        RawHttpServer gone([](const SeenRequest&) { return CannedResponse(204); });
        port = gone.port();
    }
    qpa::testing::SetUserText("GeoIpHost", "127.0.0.1:" + std::to_string(port));
    const GeoIpInfo info = GetGeoIpInfo();
    EXPECT_EQ(info.region, "US");
    EXPECT_EQ(info.country, "");
}

TEST(GeoIpHeaderCallback, SplitsABlockIntoLines) {
    GeoIpInfo cache;
    std::string block = "HTTP/1.1 204 No Content\r\nX-Geoip-Region: eu\r\n\r\nX-Geoip-Country:de";
    EXPECT_EQ(GeoIpHeaderCallback(block.data(), 1, block.size(), &cache), block.size());
    EXPECT_EQ(cache.region, "EU");
    EXPECT_EQ(cache.country, "DE");
    std::string zero = "X-Geoip-Region: a\0b"s;
    EXPECT_EQ(GeoIpHeaderCallback(zero.data(), 1, zero.size(), &cache), 0u);
    EXPECT_EQ(cache.region, "EU");
}

}  // namespace
}  // namespace qpa
