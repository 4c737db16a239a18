// The setup program itself, run as a child with a headless window: what its
// window shows, how it ends and what telemetry reports reach the ingest.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "bootstrapper/test_support_for_test.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/test_ca.h"
#include "platform/test_root.h"
#include "platform/window/control_pipe_for_test.h"
#include "telemetry_error.pb.h"
#include "telemetry_session_update.pb.h"
#include "tools/platform-server/platform_server.h"
#include "tools/platform-server/telemetry_routes.h"

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::window_test::ControlPipe;
using platform::window_test::ReadPng;
namespace Messages = Korvalen::Telemetry::App::Bootstrapper;

void SetUserHost(const std::string& name, const std::string& value) {
    const std::u16string wide(value.begin(), value.end());  // host names are ASCII
    platform::RegistrySetValue(platform::RegistryHive::CurrentUser, "Software\\Korvalen\\Tarnwick",
                               name, platform::kRegSz, wide.data(),
                               static_cast<uint32_t>(wide.size() * sizeof(char16_t)));
}

// A machine root of its own, the platform server's HTTPS ingest as the
// telemetry host (its certificate from a test authority of the root's trust
// store), and the program started with a headless window.
class SetupProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"})
            ::unsetenv(name);
        ca_ = platform::testing::MakeTestCa(root_.str(), "setup-ca");
        platform::testing::CertOptions options;
        options.common_name = "localhost";
        options.code_signing_usage = false;
        options.subject_alt_name = "DNS:localhost,IP:127.0.0.1";
        cert_ = platform::testing::MakeTestSigner(ca_, root_.str(), "setup-server", options);
        const std::string store = platform::KnownFolderPath(platform::KnownFolder::TrustStore);
        platform::EnsureFolder(store, false);
        fs::copy_file(ca_.cert_path, store + "/setup-ca.pem");
        server_.SetTlsIdentity(cert_.cert_path, cert_.key_path);
        const uint32_t ingest = server_.AddListener(0, true);
        SetUserHost("TelemetryHost", "localhost:" + std::to_string(server_.Port(ingest)));
        SetUserHost("TelemetryHostChina", "localhost:" + std::to_string(server_.Port(ingest)));
        // The version service of the China region is this server too, which
        // serves no version tables: the flow's sync fails on loopback.
        SetUserHost("VersionServiceChinaHost", "localhost:" + std::to_string(server_.Port(ingest)));
    }

    // Starts the program with the arguments; with `controlled` its window
    // is served through a control pipe that `pipe_` answers.
    void Start(const std::vector<std::string>& arguments, bool controlled) {
        const std::string name = "setup-program-" + std::to_string(platform::CurrentProcessId());
        if (controlled) {
            ASSERT_EQ(listener_.Listen(name), 0u);
        }
        ::setenv("KORVALEN_WINDOW", "headless", 1);
        ::setenv("KORVALEN_SCREEN", "1280x800", 1);
        if (controlled) ::setenv("KORVALEN_WINDOW_PIPE", name.c_str(), 1);
        platform::SpawnOptions options;
        options.arguments = arguments;
        const uint32_t spawned = platform::SpawnProcess(
            (testing::BuildDir() / "bin/Tarnwick-Setup.exe").string(), options, &child_);
        for (const char* v : {"KORVALEN_WINDOW", "KORVALEN_SCREEN", "KORVALEN_WINDOW_PIPE"})
            ::unsetenv(v);
        ASSERT_EQ(spawned, 0u);
        if (!controlled) return;
        platform::MessagePipe accepted;
        ASSERT_EQ(listener_.Accept(30000, &accepted), 0u);
        pipe_ = std::make_unique<ControlPipe>(std::move(accepted));
    }

    uint32_t WaitForExit() {
        uint32_t code = 0;
        EXPECT_EQ(platform::WaitForProcess(&child_, 60000, &code), platform::WaitOutcome::kExited);
        return code;
    }

    // The error screen (738 x 468) once it is drawn.
    json WaitForErrorScreen() {
        return pipe_->StateWhen([](const json& s) {
            return s["window"].is_object() && s["window"]["visible"] == true &&
                   s["window"]["frame_width"] == 738 && s["window"]["frame_height"] == 468;
        });
    }

    std::vector<std::string> ErrorCodesReported() {
        std::vector<std::string> codes;
        for (const auto& received : ingest_.Envelopes()) {
            if (received.envelope.message_name() != "Error") continue;
            Messages::Error error;
            if (error.ParseFromString(received.envelope.message_data()))
                codes.push_back(error.error_message());
        }
        return codes;
    }
    std::vector<std::string> SessionSteps() {
        std::vector<std::string> steps;
        for (const auto& received : ingest_.Envelopes()) {
            if (received.envelope.message_name() != "SessionUpdate") continue;
            Messages::SessionUpdate update;
            if (update.ParseFromString(received.envelope.message_data()))
                steps.push_back(update.step());
        }
        return steps;
    }

    platform::ScopedTestRoot root_{"setup_program"};
    platform::testing::TestIdentity ca_, cert_;
    platform_server::Server server_{root_.str()};
    platform_server::IngestRoute ingest_{server_, 204};
    platform::MessagePipeServer listener_;
    platform::ChildProcess child_;
    std::unique_ptr<ControlPipe> pipe_;
};

// The version service answers no tables, so the self-update's sync fails
// (74): the run ends on the error screen, and closing it ends the program
// with code 1.
TEST_F(SetupProgramTest, AFlowThatFailsEndsOnTheErrorScreenWithCodeOne) {
    Start({"--locale=enUS", "--region=CN"}, true);
    json state = WaitForErrorScreen();
    EXPECT_EQ(state["window"]["title"], "Tarnwick Setup");
    const std::string png = (root_.path() / "error.png").string();
    ASSERT_EQ(pipe_->Ask({{"op", "save"}, {"path", png}})["ok"], true);
    int w = 0, h = 0;
    const std::vector<uint32_t> pixels = ReadPng(png, &w, &h);
    EXPECT_EQ(w, 738);
    EXPECT_EQ(h, 468);
    // The window stays until the user closes it.
    EXPECT_EQ(pipe_->Ask({{"op", "state"}})["quit"], false);
    EXPECT_EQ(pipe_->Ask({{"op", "close"}})["delivered"], true);
    EXPECT_EQ(WaitForExit(), 1u);
    ASSERT_TRUE(ingest_.WaitFor(4, std::chrono::seconds(20)));
    EXPECT_EQ(ErrorCodesReported(), std::vector<std::string>{"TWKQXNBTS0000004A"});
    const std::vector<std::string> steps = SessionSteps();
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.front(), "setup-start");
    EXPECT_EQ(steps.back(), "setup-stop");
}

TEST_F(SetupProgramTest, TheErrorOptionEndsOnTheErrorScreenWithItsCode) {
    Start({"--locale=enUS", "--region=US", "--error=5"}, true);
    WaitForErrorScreen();
    EXPECT_EQ(pipe_->Ask({{"op", "key"}, {"event", "down"}, {"vk", 0x1B}})["delivered"], true);
    EXPECT_EQ(WaitForExit(), 1u);
    ASSERT_TRUE(ingest_.WaitFor(4, std::chrono::seconds(20)));
    EXPECT_EQ(ErrorCodesReported(), std::vector<std::string>{"TWKQXNBTS00000005"});
}

// Without a controlling process nobody could close the error screen: the
// program ends once it is drawn.
TEST_F(SetupProgramTest, AnUncontrolledHeadlessRunEndsOnceItsErrorScreenIsDrawn) {
    Start({"--locale=enUS", "--region=US", "--error=5"}, false);
    EXPECT_EQ(WaitForExit(), 1u);
}

}  // namespace
}  // namespace Bootstrapper
