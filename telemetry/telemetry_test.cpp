/*
 * Drives the telemetry events end to end: real analytics managers post to an ingest server on
 * loopback, and the tests decode the envelopes it received. Most of them create the manager in an
 * inner block, because its destruction finishes the queue and only then is the list of requests
 * complete. Other tests check settings, endpoints, context values and envelope filling without any
 * network. The context is global to the process, so tests that change it reset it for the next
 * one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "core/log/log_capture_for_test.h"
#include "platform/test_root.h"
#include "sink_test_message.pb.h"
#include "telemetry/analytics_manager.h"
#include "telemetry/analytics_test_support.h"
#include "telemetry/endpoints.h"
#include "telemetry/http/perform.h"
#include "telemetry/sink.h"
#include "telemetry/telemetry_context.h"
#include "telemetry/telemetry_events.h"
#include "telemetry_client_run_on_startup.pb.h"
#include "telemetry_envelope.pb.h"
#include "telemetry_error.pb.h"
#include "telemetry_install_report.pb.h"
#include "telemetry_self_patch.pb.h"
#include "telemetry_session_generate.pb.h"
#include "telemetry_session_update.pb.h"

namespace qpa::analytics {
namespace {

namespace Messages = Korvalen::Telemetry::App::Bootstrapper;
using Korvalen::Telemetry::Envelope;
using qpa::testing::IngestServer;
using qpa::testing::SeenRequest;
using qpa::testing::SetUserText;
using tarn::log::LogCapture;

// The package expected in the envelope of every Bootstrapper message.
constexpr char kPackage[] = "Korvalen.Telemetry.App.Bootstrapper";

// A proxy set in the shell that runs the tests would divert the posts from the loopback server, so
// both spellings of each variable go.
void ClearProxyEnvironment() {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
        ::unsetenv(name);
}

// EXPECT is used because ASSERT cannot return from a function with a result; a body that does not
// parse fails the test but still yields an envelope.
Envelope Decode(const SeenRequest& request) {
    Envelope envelope;
    EXPECT_TRUE(envelope.ParseFromString(request.body));
    return envelope;
}

// Compares the name before parsing, because protobuf bytes do not carry their type: the bytes of
// one message can parse as another without an error.
template <typename M>
M Payload(const Envelope& envelope) {
    M message;
    EXPECT_EQ(envelope.message_name(), M::descriptor()->name());
    EXPECT_TRUE(message.ParseFromString(envelope.message_data()));
    return message;
}

// Keeps the order of arrival, so a comparison checks both which events were sent and their
// sequence.
std::vector<std::string> Names(const std::vector<SeenRequest>& requests) {
    std::vector<std::string> names;
    for (const SeenRequest& r : requests) names.push_back(Decode(r).message_name());
    return names;
}

// Counts lines rather than occurrences: a line holding the text twice counts once.
size_t CountContaining(const std::vector<std::string>& lines, const std::string& text) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// A machine root with a test authority in its trust store, and the ingest
// service on loopback named by the "TelemetryHost" setting.
class TelemetryTest : public ::testing::Test {
protected:
    // The host setting must be in place before a test sends anything, as the built-in host would
    // be used otherwise.
    void SetUp() override {
        ClearProxyEnvironment();
        ResetTelemetryContext();
        SetUserText("TelemetryHost", ingest_.Origin());
    }
    void TearDown() override { ResetTelemetryContext(); }

    // The order of these members matters: the TLS files are made under the root, and the server
    // needs the TLS object. Destruction runs the other way, so the server goes first and the root
    // last.
    platform::ScopedTestRoot root_{"analytics_telemetry"};
    qpa::testing::TestTls tls_{root_.str()};
    IngestServer ingest_{tls_};
};

TEST(AnalyticsEnabled, ReadFromTheUserSetting) {
    platform::ScopedTestRoot root("analytics_enabled");
    EXPECT_TRUE(ReadAnalyticsEnabled());  // missing
    // Writes a raw value of a chosen registry type, for the cases that are not text.
    const auto set = [](uint32_t type, const void* data, uint32_t size) {
        platform::RegistrySetValue(platform::RegistryHive::CurrentUser,
                                   "Software\\Korvalen\\Tarnwick", "AnalyticsEnabled", type, data,
                                   size);
    };
    // Text counts as a number and any value but zero enables: "0x10" and "010" are on, "00" is
    // off, and so is "off", which holds no number.
    struct TextCase {
        const char* text;
        bool enabled;
    } texts[] = {{"0", false},  {"1", true},    {"0x10", true}, {"010", true},
                 {"00", false}, {"off", false}, {"", false}};
    for (const TextCase& c : texts) {
        SetUserText("AnalyticsEnabled", c.text);
        EXPECT_EQ(ReadAnalyticsEnabled(), c.enabled) << c.text;
    }
    const uint32_t zero = 0, seven = 7;
    set(platform::kRegDword, &zero, 4);
    EXPECT_FALSE(ReadAnalyticsEnabled());
    set(platform::kRegDword, &seven, 4);
    EXPECT_TRUE(ReadAnalyticsEnabled());
    set(platform::kRegBinary, &seven, 4);
    // The type decides here: the same four bytes that enabled telemetry as a DWORD disable it as
    // binary data.
    EXPECT_FALSE(ReadAnalyticsEnabled());
    const std::string big(300, '1');  // more than the 256-byte buffer: unreadable
    // 301 characters in all. An unreadable value gives the same answer as a missing one, so
    // telemetry stays on.
    SetUserText("AnalyticsEnabled", "0" + big);
    EXPECT_TRUE(ReadAnalyticsEnabled());
}

TEST(TelemetryEndpoints, GlobalOrChinaByRegionAndHostsFromSettings) {
    platform::ScopedTestRoot root("analytics_endpoints");
    TelemetryContextInfo context;
    // A default context has an empty region, which selects the global host.
    EXPECT_EQ(GetTelemetryUrl(context), "https://telemetry-in.korvalen.com/data");
    EXPECT_EQ(GetGeoIpUrl(), "http://geo.korvalen.com/geoip");
    SetUserText("TelemetryHost", "global.test:8443");
    SetUserText("TelemetryHostChina", "china.test");
    // An IPv6 literal keeps its brackets, so that the port can be told from the address.
    SetUserText("GeoIpHost", "[::1]:81");
    struct Case {
        const char* region;
        // Only the exact text "CN" selects the China host; lower case and longer texts starting
        // with it go to the global one.
        const char* url;
    } cases[] = {{"CN", "https://china.test/data"},
                 {"cn", "https://global.test:8443/data"},
                 {"", "https://global.test:8443/data"},
                 {"CNX", "https://global.test:8443/data"},
                 {"US", "https://global.test:8443/data"}};
    for (const Case& c : cases) {
        context.region = c.region;
        EXPECT_EQ(GetTelemetryUrl(context), c.url) << c.region;
    }
    EXPECT_EQ(GetGeoIpUrl(), "http://[::1]:81/geoip");
    // Anything beyond a host and port falls back to the built-in host.
    for (const char* bad : {"evil.test/x?", "user@evil.test", "a b", ".x", "", "h#f"}) {
        // The rejected texts carry a path and query, a user name, a blank, a leading dot, nothing
        // at all, or a fragment. Each would change the URL if it were pasted in as a host.
        SetUserText("TelemetryHost", bad);
        EXPECT_EQ(GetServiceHosts().telemetry, kDefaultTelemetryHost) << bad;
    }
}

TEST(TelemetryContext, SessionIdFromTheSessionHash) {
    platform::ScopedTestRoot root("analytics_session_id");
    // The largest 64-bit number is parsed exactly, and the twenty nines exceed it and saturate to
    // the same value. An empty or blank hash gives that value too, so it cannot be told from these
    // by the id alone.
    struct Case {
        const char* hash;
        uint64_t id;
    } cases[] = {
        {"18446744073709551615", 18446744073709551615ull},
        {"42", 42},
        {"", 18446744073709551615ull},
        {"   ", 18446744073709551615ull},
        {"abc", 0},
        {"123abc", 123},
        {"  77", 77},
        {"99999999999999999999", 18446744073709551615ull},
    };
    for (const Case& c : cases) {
        InitTelemetryContext("enUS", "EU", c.hash, false);
        EXPECT_EQ(GetTelemetryContextInfo().sessionId, c.id) << '"' << c.hash << '"';
    }
    ResetTelemetryContext();
    // The start value has only the low 32 bits set, so a context that was never initialized
    // differs from one initialized with an empty hash.
    EXPECT_EQ(GetTelemetryContextInfo().sessionId, 4294967295ull);
}

TEST(TelemetryContext, UserUuidClientIdAndStepNames) {
    platform::ScopedTestRoot root("analytics_uuid");
    // There is no fixture here, so the test clears what earlier tests left in the global context.
    ResetTelemetryContext();
    const std::string uuid = GetUserUuid();
    ASSERT_EQ(uuid.size(), 36u);
    // Asks for "not lower case" rather than "upper case", since digits and hyphens are neither.
    for (char c : uuid) EXPECT_FALSE(std::islower(static_cast<unsigned char>(c))) << uuid;
    EXPECT_EQ(GetUserUuid(), uuid);  // stored, and read back
    // One character short of the accepted length, so the next read must make and store a new UUID.
    Korvalen::Registry::WriteUserUUID(uuid.substr(0, 35).c_str());
    const std::string replaced = GetUserUuid();
    EXPECT_EQ(replaced.size(), 36u);
    EXPECT_NE(replaced, uuid);
    // Exactly 36 characters, lower case and without hyphens: it shows that a stored value is
    // neither checked for its form nor upper-cased.
    Korvalen::Registry::WriteUserUUID("0123456789abcdef0123456789abcdef0123");
    EXPECT_EQ(GetUserUuid(), "0123456789abcdef0123456789abcdef0123");  // kept as stored

    SetClientId("");
    EXPECT_EQ(GetClientId(), "0123456789abcdef0123456789abcdef0123");
    SetClientId("client-7");
    EXPECT_EQ(GetClientId(), "client-7");
    // The setup flag still has its start value, true.
    EXPECT_EQ(MakeStepName("start"), "setup-start");
    EXPECT_EQ(GetCurrentStep(), "Unknown");
    EXPECT_EQ(GetGameUid(), "Unknown");
    // Without a manager nothing is sent, but the context still follows.
    StartSession(false, "deDE", "EU", "5", true, false, "tarn");
    // The session above stored setup as false, which changes the prefix of every later step name.
    EXPECT_EQ(MakeStepName("stop"), "launcher-stop");
    EXPECT_EQ(GetCurrentStep(), "launcher-start");
    EXPECT_EQ(GetGameUid(), "tarn");
    EXPECT_EQ(GetLocale(), "deDE");
    EXPECT_TRUE(GetIgrFlag());
    // The step moves although no manager exists to send the event.
    SendSelfPatch(4300);
    EXPECT_EQ(GetCurrentStep(), "selfupdate");
    ResetTelemetryContext();
}

TEST_F(TelemetryTest, NothingIsSentOrLoggedWithoutAManager) {
    LogCapture log;
    SendInstallReport("install-landing", 1, 2);
    ReportError(0, "boom", "");
    StartSession(true, "enUS", "EU", "1", false, true, "g");
    { AnalyticsManager manager; }
    // Comes after a manager has lived and died, so this also checks that the instance is withdrawn
    // and not left dangling.
    SendSelfPatch(4300);
    EXPECT_TRUE(ingest_.Requests().empty());
    EXPECT_EQ(CountContaining(log.Tagged(true), "Analytics "), 0u);
}

// An event before the session starts: the request as the ingest service sees
// it, and the envelope's context.
TEST_F(TelemetryTest, AnEnvelopeBeforeTheSessionStarts) {
    LogCapture log;
    // Milliseconds since the epoch, taken before the send as the lower bound for the envelope's
    // send time.
    const uint64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    {
        AnalyticsManager manager;
        SendInstallReport("install-landing", 100, 101);
    }
    const std::vector<SeenRequest> seen = ingest_.Requests();
    // ASSERT stops the test here, because the lines below index the first request.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/data");
    EXPECT_EQ(seen[0].Values("user-agent"), std::vector<std::string>{"Bootstrapper2.0.0.4232"});
    EXPECT_EQ(seen[0].Values("content-type"), std::vector<std::string>{"application/octet-stream"});

    const Envelope envelope = Decode(seen[0]);
    EXPECT_EQ(envelope.message_package(), kPackage);
    const auto& context = envelope.context();
    // The envelope carries the id as decimal text; 4294967295 is the context's start value
    // 0xFFFFFFFF.
    EXPECT_EQ(context.session_id(), "4294967295");
    EXPECT_GE(context.send_time(), before);
    // Allows a minute between the two clock readings, so that a slow machine does not fail the
    // test.
    EXPECT_LE(context.send_time(), before + 60000);
    // The field is present but empty: sending an install report does not read the UUID from the
    // registry, and no session has put one into the context.
    EXPECT_TRUE(context.host().has_user_uuid());
    EXPECT_EQ(context.host().user_uuid(), "");
    EXPECT_EQ(context.host().kind(), "client");
    EXPECT_EQ(context.host().platform(), "pc");
    EXPECT_EQ(std::vector<std::string>(context.host().tags().begin(), context.host().tags().end()),
              std::vector<std::string>{"release"});
    // The sink's program name is empty, so the fallback is sent.
    EXPECT_EQ(context.program().name(), "app");
    EXPECT_EQ(context.program().code(), "bts");
    EXPECT_EQ(context.program().version(), "2.0.0.4232");
    EXPECT_FALSE(context.has_trace() || context.has_identity() || context.has_receive_time() ||
                 envelope.has_flow());

    const auto report = Payload<Messages::InstallReport>(envelope);
    EXPECT_EQ(report.step(), "install-landing");
    EXPECT_EQ(report.retail_agent_version(), 100);
    EXPECT_EQ(report.beta_agent_version(), 101);
    // Checks presence as well as value, so the flag must have been set explicitly and not just
    // read as a default.
    EXPECT_TRUE(report.has_is_bootstrapper_setup() && report.is_bootstrapper_setup());
    EXPECT_EQ(CountContaining(log.Tagged(true),
                              std::string("Analytics D Analytics request sent. type=") + kPackage),
              1u);
}

TEST_F(TelemetryTest, StartSessionSendsTheSessionEvents) {
    {
        AnalyticsManager manager;
        // Without a generated session this yields one event; the next call yields two, which gives
        // the three names expected below.
        StartSession(false, "deDE", "EU", "12345", true, false, "tarn");
        StartSession(true, "frFR", "EU", "", false, true, "tarn");
    }
    const std::vector<SeenRequest> seen = ingest_.Requests();
    ASSERT_EQ(Names(seen),
              (std::vector<std::string>{"SessionUpdate", "SessionGenerate", "SessionUpdate"}));
    const std::string uuid = GetUserUuid();

    const Envelope first = Decode(seen[0]);
    EXPECT_EQ(first.context().session_id(), "12345");
    EXPECT_EQ(first.context().host().user_uuid(), uuid);
    // The IGR flag adds a second tag behind "release"; its order in the list is checked too.
    EXPECT_EQ(std::vector<std::string>(first.context().host().tags().begin(),
                                       first.context().host().tags().end()),
              (std::vector<std::string>{"release", "igr"}));
    const auto update = Payload<Messages::SessionUpdate>(first);
    EXPECT_EQ(update.step(), "launcher-start");
    EXPECT_EQ(update.uuid(), uuid);
    EXPECT_EQ(update.game_uid(), "tarn");
    EXPECT_EQ(update.game_locale(), "deDE");
    EXPECT_EQ(update.bootstrapper_version(), 4232);
    // A false flag must still be present on the wire, so that it differs from one that was not
    // set.
    EXPECT_TRUE(update.has_is_bootstrapper_setup() && !update.is_bootstrapper_setup());
    EXPECT_TRUE(update.is_igr_mode());

    const Envelope generate = Decode(seen[1]);
    // The second session passed an empty hash, so the id is 64 one bits. The generate event
    // already carries it because the context is filled before anything is sent.
    EXPECT_EQ(generate.context().session_id(), "18446744073709551615");
    EXPECT_EQ(Payload<Messages::SessionGenerate>(generate).uuid(), uuid);
    EXPECT_EQ(Payload<Messages::SessionUpdate>(Decode(seen[2])).step(), "setup-start");
}

// Every event function, in posting order, each as its own POST, all performed
// by the time the manager's destruction returns.
TEST_F(TelemetryTest, EveryEventAsTheIngestServiceReceivesIt) {
    LogCapture log;
    {
        AnalyticsManager manager;
        SetStateText("STATE_CHECK_ENVIRONMENT");
        // No step has been set yet, so this error must report "Unknown" together with the state
        // text just stored.
        ReportError(2, "early", "");
        SendSelfPatch(4300);
        SetStateText("STATE_UPDATE_BOOTSTRAPPER");
        // The self-patch event has set the step to "selfupdate" in the meantime, and the state
        // text has changed; both must show in this error.
        ReportError(0, "boom", "more");
        // Index 1 is valid, but the message is empty, so the six event calls of this block make
        // five posts.
        ReportError(1, "", "nothing");
        SendSessionUpdate(false, true, MakeStepName("stop"), "tarn", "enUS");
        // This event has no function of its own and goes through the general send, which leaves
        // the current step alone.
        Messages::ClientRunOnStartup startup;
        startup.set_checked_value(false);
        startup.set_default_checked_value(true);
        startup.set_client_id("client-1");
        SendTelemetryMessage(startup);
    }
    const std::vector<SeenRequest> seen = ingest_.Requests();
    ASSERT_EQ(Names(seen), (std::vector<std::string>{"Error", "SelfPatch", "Error", "SessionUpdate",
                                                     "ClientRunOnStartup"}));
    const auto early = Payload<Messages::Error>(Decode(seen[0]));
    EXPECT_EQ(early.step(), "Unknown");
    EXPECT_EQ(early.error_type(), "bootstrapper error-invisible");
    EXPECT_EQ(early.bootstrapper_state(), "STATE_CHECK_ENVIRONMENT");
    // An empty additional info is still set, so the field is present.
    EXPECT_TRUE(early.has_context() && early.context().empty());

    const auto patch = Payload<Messages::SelfPatch>(Decode(seen[1]));
    EXPECT_EQ(patch.old_version(), 4232);
    EXPECT_EQ(patch.new_version(), 4300);

    const auto error = Payload<Messages::Error>(Decode(seen[2]));
    EXPECT_EQ(error.step(), "selfupdate");
    EXPECT_EQ(error.error_type(), "bootstrapper error-impression");
    EXPECT_EQ(error.error_message(), "boom");
    EXPECT_EQ(error.context(), "more");
    EXPECT_EQ(error.bootstrapper_version(), 4232);
    EXPECT_EQ(error.bootstrapper_state(), "STATE_UPDATE_BOOTSTRAPPER");

    const auto stop = Payload<Messages::SessionUpdate>(Decode(seen[3]));
    EXPECT_EQ(stop.step(), "setup-stop");
    // Still the step of the session update, although another message was sent after it.
    EXPECT_EQ(GetCurrentStep(), "setup-stop");
    const auto startup = Payload<Messages::ClientRunOnStartup>(Decode(seen[4]));
    // The value false was set explicitly, so presence has to survive the trip.
    EXPECT_TRUE(startup.has_checked_value() && !startup.checked_value());
    EXPECT_TRUE(startup.default_checked_value());
    EXPECT_EQ(startup.client_id(), "client-1");

    // The empty message is logged and not sent.
    EXPECT_EQ(CountContaining(log.Tagged(true),
                              "Main E Reporting error string:  additionalInfo: nothing"),
              1u);
    EXPECT_EQ(CountContaining(log.Tagged(true),
                              "Main E Reporting error string: boom additionalInfo: more"),
              1u);
}

// The ingest service's certificate must chain to a trusted authority: with
// the test authority gone from the trust store, nothing reaches it.
TEST_F(TelemetryTest, AnUntrustedIngestServiceGetsNothing) {
    // The fixture has already installed the authority, so it is removed here, before the manager
    // that would connect exists.
    std::filesystem::remove(platform::KnownFolderPath(platform::KnownFolder::TrustStore) +
                            "/analytics-test-ca.pem");
    {
        AnalyticsManager manager;
        SendSelfPatch(4300);
    }
    EXPECT_TRUE(ingest_.Requests().empty());
}

// With only https_proxy set, the HTTPS post goes through that proxy: a
// CONNECT tunnel to the ingest service, which still sees the whole request.
TEST_F(TelemetryTest, TheHttpsProxyCarriesThePost) {
    qpa::testing::ConnectProxy proxy;
    ::setenv("https_proxy", ("http://" + proxy.Origin()).c_str(), 1);
    // The proxy has to be ready to serve before the event is posted.
    proxy.ServeOne();
    {
        AnalyticsManager manager;
        SendSelfPatch(4300);
    }
    // Cleared ahead of the assertions: a failing ASSERT leaves the function at once and would
    // otherwise leave the variable set for later tests.
    ClearProxyEnvironment();
    // The tunnel names the ingest server's host and port, not a full URL.
    EXPECT_EQ(proxy.Targets(), std::vector<std::string>{"CONNECT " + ingest_.Origin()});
    ASSERT_EQ(ingest_.Requests().size(), 1u);
    EXPECT_EQ(Decode(ingest_.Requests()[0]).message_name(), "SelfPatch");
}

TEST_F(TelemetryTest, TelemetryTurnedOffSendsNothing) {
    // The manager itself is still created; the setting stops the sends, and the log must show no
    // request either.
    SetUserText("AnalyticsEnabled", "0");
    LogCapture log;
    {
        AnalyticsManager manager;
        StartSession(true, "enUS", "EU", "1", false, true, "g");
        ReportError(0, "boom", "");
    }
    EXPECT_TRUE(ingest_.Requests().empty());
    EXPECT_EQ(CountContaining(log.Tagged(true), "Analytics request sent"), 0u);
}

TEST_F(TelemetryTest, SinkOptionsSuppressOrLogTheResponse) {
    LogCapture log;
    {
        AnalyticsManager manager;
        Messages::SelfPatch patch;
        patch.set_new_version(1);
        // The first member is the enabled flag: this sink has a processor and a message, and still
        // must not post.
        SinkOptions off{false, false};
        SinkTelemetry muted;
        muted.SetOptions(&off);
        muted.SetMessage(patch);
        muted.Dispatch(manager.GetProcessor());

        // Enabled, with the response logged, so exactly one of the two dispatches reaches the
        // server.
        SinkOptions logging{true, true};
        SinkTelemetry sink;
        sink.SetOptions(&logging);
        sink.SetMessage(patch);
        sink.Dispatch(manager.GetProcessor());
        // Dispatch fills the context of the sink's own envelope, which can be read afterwards. The
        // IGR flag is false after the fixture's reset, so "release" is the only tag.
        EXPECT_EQ(sink.GetEnvelope().context().host().tags_size(), 1);
    }
    ASSERT_EQ(ingest_.Requests().size(), 1u);
    const std::vector<std::string> lines = log.Tagged(true);
    EXPECT_EQ(CountContaining(lines, "Analytics request sent"), 1u);
    // The response line holds the status, the message package and the full URL, so it also shows
    // where the post went.
    EXPECT_EQ(CountContaining(lines, std::string("Analytics D Analytics response received. "
                                                 "result_code=204, type=") +
                                         kPackage + ", url=https://" + ingest_.Origin() + "/data"),
              1u);
}

TEST(SinkTelemetryMessage, TypeNamesSplitAtTheLastDot) {
    SinkTelemetry sink;
    // Its type name has no dot, so the whole name becomes the message name and the package is set
    // to an empty text.
    Unpackaged unpackaged;
    sink.SetMessage(unpackaged);  // not initialized: the envelope stays empty
    EXPECT_FALSE(sink.GetEnvelope().has_message_name() || sink.GetEnvelope().has_message_data());
    unpackaged.set_value(3);
    sink.SetMessage(unpackaged);
    EXPECT_TRUE(sink.GetEnvelope().has_message_package());
    EXPECT_EQ(sink.GetEnvelope().message_package(), "");
    EXPECT_EQ(sink.GetEnvelope().message_name(), "Unpackaged");
    // Protobuf wire format: 0x08 is field 1 with wire type 0, as (1 << 3) | 0, and 0x03 is the
    // value 3.
    EXPECT_EQ(sink.GetEnvelope().message_data(), "\x08\x03");

    Messages::SessionGenerate generate;
    sink.SetMessage(generate);
    EXPECT_EQ(sink.GetEnvelope().message_package(), kPackage);
    EXPECT_EQ(sink.GetEnvelope().message_name(), "SessionGenerate");
    // No field of this message is set, so it serializes to zero bytes; they must replace the two
    // bytes left by the message before.
    EXPECT_EQ(sink.GetEnvelope().message_data(), "");
}

// A silent ingest service holds the shut-down for one transfer time-out in
// all, however many events wait in the queue (each used to wait out its own).
TEST_F(TelemetryTest, ASilentServerHoldsTheShutDownOnceForTheWholeQueue) {
    // An empty answer leaves each request without a response, so a transfer can end only by timing
    // out.
    qpa::testing::RawHttpServer silent([](const SeenRequest&) { return std::string(); });
    SetUserText("TelemetryHost", silent.Origin());
    // The time-outs are shared by the process, so they are saved here and restored before the
    // checks.
    const http::TransferTimeouts saved = http::GetTransferTimeouts();
    http::SetTransferTimeouts({std::chrono::milliseconds(500), std::chrono::milliseconds(800)});
    auto manager = std::make_unique<AnalyticsManager>();
    for (int i = 0; i < 20; ++i) SendInstallReport("install-tarn", -1, -1);
    // The clock starts after the events are queued, so only the destruction of the manager is
    // measured.
    const auto start = std::chrono::steady_clock::now();
    manager.reset();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    http::SetTransferTimeouts(saved);
    // Without a connection the short shut-down would prove nothing, since the queue might just
    // have been dropped.
    EXPECT_GE(silent.Connections(), 1u);
    // Twenty time-outs one after another take about 10 s.
    EXPECT_LT(elapsed, std::chrono::seconds(4));
}

// Errors reported from the "Analytics" thread itself (a work item, a response
// callback) are queued and sent like any other, without a deadlock.
TEST_F(TelemetryTest, AnErrorFromTheAnalyticsThreadIsSent) {
    {
        AnalyticsManager manager;
        // The work item posts to the very queue that is running it, so the send must not wait for
        // its own event to finish.
        manager.GetProcessor()->Post([] { ReportError(2, "from a work item", ""); });
        // A GET on the ingest URL, which the server answers with 404; the status ends up in the
        // second error's message. The request itself is not among the recorded ones, as the list
        // below holds just the two errors.
        auto request = manager.GetProcessor()->CreateRequest(GetTelemetryUrl(), http::kMethodGet);
        manager.GetProcessor()->Post([request] {
            request->Send([](const std::shared_ptr<const http::Response>& response) {
                SendError(1, "from a callback " + std::to_string(response->GetStatusCode()), "");
            });
        });
        // Sent while the manager exists: its destruction withdraws the instance first.
        EXPECT_TRUE(ingest_.WaitFor(2));
    }
    std::vector<std::string> messages;
    for (const SeenRequest& r : ingest_.Requests())
        messages.push_back(Payload<Messages::Error>(Decode(r)).error_message());
    // The work item was posted first, so its error is also first in the queue.
    EXPECT_EQ(messages, (std::vector<std::string>{"from a work item", "from a callback 404"}));
}

TEST_F(TelemetryTest, ASecondManagerEndsTheProcess) {
    // In this style the child runs the test binary anew instead of continuing from a bare fork,
    // which would copy only the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death test's child runs this test again from the start, fixture
    // included, and ends without tearing it down: its temporary folder (the
    // root's parent) is this root, so that its root goes with this one.
    const char* kept = std::getenv("TMPDIR");
    // Copied because the setenv that follows may invalidate the text getenv returned; afterwards
    // the pointer only tells whether the variable was set.
    const std::string previous = kept ? kept : "";
    ::setenv("TMPDIR", root_.str().c_str(), 1);
    // The empty pattern accepts any error output: only the end of the process counts.
    EXPECT_DEATH(
        {
            AnalyticsManager first;
            AnalyticsManager second;
        },
        "");
    // A variable that was not set is removed again rather than left as an empty text.
    if (kept)
        ::setenv("TMPDIR", previous.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace qpa::analytics
