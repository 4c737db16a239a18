// The telemetry client against the platform server's ingest and geo routes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "core/log/log.h"
#include "core/log/sinks.h"
#include "platform/registry.h"
#include "platform/test_ca.h"
#include "platform/test_root.h"
#include "telemetry/analytics_manager.h"
#include "telemetry/geo_ip.h"
#include "telemetry/sink.h"
#include "telemetry/telemetry_context.h"
#include "telemetry/telemetry_events.h"
#include "telemetry_install_report.pb.h"
#include "telemetry_session_update.pb.h"
#include "tools/platform-server/platform_server.h"
#include "tools/platform-server/telemetry_routes.h"

namespace {

using namespace std::chrono_literals;
using platform_server::GeoAnswer;
using platform_server::GeoRoute;
using platform_server::IngestRoute;
namespace Messages = Korvalen::Telemetry::App::Bootstrapper;

void SetHost(const std::string& name, const std::string& value) {
    const std::u16string wide(value.begin(), value.end());  // host names are ASCII
    platform::RegistrySetValue(platform::RegistryHive::CurrentUser, "Software\\Korvalen\\Tarnwick",
                               name, platform::kRegSz, wide.data(),
                               static_cast<uint32_t>(wide.size() * sizeof(char16_t)));
}

// The platform server with two HTTPS listeners (global and China ingest) and
// one plain one (geo), its certificate issued by a test authority of the
// machine's trust store.
class TelemetryPlatformServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"})
            ::unsetenv(name);
        ca_ = platform::testing::MakeTestCa(root_.str(), "telemetry-ca");
        server_cert_ = platform::testing::MakeTestServerIdentity(
            ca_, root_.str(), "telemetry-server", "DNS:localhost,IP:127.0.0.1");
        platform::testing::TrustTestCa(ca_, "telemetry-ca");
        server_.SetTlsIdentity(server_cert_.cert_path, server_cert_.key_path);
        global_ = server_.AddListener(0, true);
        china_ = server_.AddListener(0, true);
        geo_ = server_.AddListener(0, false);
        SetHost("TelemetryHost", "localhost:" + std::to_string(server_.Port(global_)));
        SetHost("TelemetryHostChina", "localhost:" + std::to_string(server_.Port(china_)));
        SetHost("GeoIpHost", "127.0.0.1:" + std::to_string(server_.Port(geo_)));
        qpa::analytics::ResetTelemetryContext();
        qpa::ClearGeoIpCache();
    }
    void TearDown() override {
        qpa::analytics::ResetTelemetryContext();
        qpa::ClearGeoIpCache();
    }

    platform::ScopedTestRoot root_{"telemetry_platform_server"};
    platform::testing::TestIdentity ca_, server_cert_;
    platform_server::Server server_{root_.str()};
    uint32_t global_ = 0, china_ = 0, geo_ = 0;
};

TEST_F(TelemetryPlatformServerTest, EventsReachTheIngestRouteOfTheirRegion) {
    IngestRoute ingest(server_, 202);
    {
        qpa::analytics::AnalyticsManager manager;
        qpa::analytics::SendInstallReport("install-landing", 7, 8);
        qpa::analytics::StartSession(false, "zhCN", "CN", "99", false, true, "tarn");
        qpa::analytics::SendInstallReport("install-tarn", -1, -1);
    }
    const auto received = ingest.Envelopes();
    ASSERT_EQ(received.size(), 3u);
    const uint32_t listeners[] = {global_, china_, china_};
    const char* names[] = {"InstallReport", "SessionUpdate", "InstallReport"};
    for (size_t i = 0; i < received.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(received[i].decoded);
        EXPECT_EQ(received[i].request.listener, listeners[i]);
        EXPECT_EQ(received[i].request.Header("User-Agent"), "Bootstrapper2.0.0.4232");
        EXPECT_EQ(received[i].envelope.message_package(), "Korvalen.Telemetry.App.Bootstrapper");
        EXPECT_EQ(received[i].envelope.message_name(), names[i]);
    }
    Messages::InstallReport last;
    ASSERT_TRUE(last.ParseFromString(received[2].envelope.message_data()));
    EXPECT_EQ(last.step(), "install-tarn");
    EXPECT_EQ(last.retail_agent_version(), -1);
    EXPECT_EQ(received[2].envelope.context().session_id(), "99");
    Messages::SessionUpdate update;
    ASSERT_TRUE(update.ParseFromString(received[1].envelope.message_data()));
    EXPECT_EQ(update.step(), "setup-start");
}

TEST_F(TelemetryPlatformServerTest, GeoLookupsThroughTheGeoRoute) {
    GeoRoute route(server_);
    struct Case {
        const char* name;
        GeoAnswer answer;
        const char* region;
        const char* country;
        size_t requests;  // made by two lookups
    } cases[] = {
        {"answer kept", {204, "EU", "DE", false, 0}, "EU", "DE", 1},
        {"country CN", {204, "eu", "cn", false, 0}, "CN", "CN", 1},
        {"SEA", {204, "sea", "", false, 0}, "SG", "", 1},
        {"status 200", {200, "EU", "DE", false, 0}, "US", "", 2},
        {"status 429", {429, "EU", "DE", false, 0}, "US", "", 2},
        {"zero byte", {204, "EU", "DE", true, 0}, "US", "", 2},
        {"redirect chain", {204, "KR", "", false, 3}, "KR", "", 4},
        {"too many redirects", {204, "KR", "", false, 6}, "US", "", 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qpa::ClearGeoIpCache();
        route.SetAnswer(c.answer);
        const size_t before = route.RequestCount();
        const qpa::GeoIpInfo first = qpa::GetGeoIpInfo();
        const qpa::GeoIpInfo second = qpa::GetGeoIpInfo();
        EXPECT_EQ(first.region, c.region);
        EXPECT_EQ(first.country, c.country);
        EXPECT_EQ(second.region, first.region);
        EXPECT_EQ(route.RequestCount() - before, c.requests);
    }
}

}  // namespace
