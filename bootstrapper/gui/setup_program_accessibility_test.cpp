// The setup program as a screen reader sees it: the program runs as a child
// with a headless window, on private session and accessibility buses, and
// this test reads its window through libatspi.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accessibility/atk/atspi_client_for_test.h"
#include "accessibility/atk/test_peers.h"
#include "bootstrapper/test_support_for_test.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/window/control_pipe_for_test.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define KORVALEN_A11Y_LSAN 1
#endif

namespace Bootstrapper {
namespace {

// The client library (libatspi) loses a few bytes of messages it dispatches
// while it waits for an answer, beyond the reach of a suppression (its
// frames are lost below GLib's allocator). What this thread allocates during
// a test is not counted as a leak: the program under test is the child, with
// its own checks.
struct NoLeakCheckHere {
#if defined(KORVALEN_A11Y_LSAN)
    NoLeakCheckHere() {
        __lsan_disable();
    }
    ~NoLeakCheckHere() {
        __lsan_enable();
    }
#endif
};

namespace a11y = accessibility::atk::testing;
using nlohmann::json;
using platform::window_test::ControlPipe;

constexpr char kProgram[] = "Tarnwick-Setup.exe";
constexpr int kTab = 0x09;
constexpr int kEscape = 0x1B;

// The buses serve the whole suite: libatspi keeps its first connection for
// the life of the process.
class SetupProgramAccessibility : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        peers_ = new a11y::Peers;
        if (!peers_->Start(&why_)) {
            delete peers_;
            peers_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete peers_;
        peers_ = nullptr;
    }

    void SetUp() override {
        if (!peers_) GTEST_SKIP() << "no accessibility bus here: " << why_;
        std::filesystem::create_directories(peers_->dir() / "root");
        // Telemetry goes to a closed port of this machine, nowhere else.
        const std::u16string host = u"127.0.0.1:1";
        for (const char* name : {"TelemetryHost", "TelemetryHostChina"})
            platform::RegistrySetValue(platform::RegistryHive::CurrentUser,
                                       "Software\\Korvalen\\Tarnwick", name, platform::kRegSz,
                                       host.data(),
                                       static_cast<uint32_t>(host.size() * sizeof(char16_t)));
        listener_ = std::make_unique<a11y::EventListener>();
    }

    void TearDown() override {
        if (child_.pid > 0) {
            platform::TerminateProcess(child_, true);
            uint32_t code = 0;
            platform::WaitForProcess(&child_, 10000, &code);
        }
        listener_.reset();
    }

    // Starts the program with its window served through a control pipe and
    // waits for a screen of the size given: by default the error screen,
    // where the flow ends without an Agent. Answers its application on the
    // desktop (referenced).
    AtspiAccessible* StartProgram(const std::vector<std::string>& arguments = {}, int width = 738,
                                  int height = 468) {
        const std::string name = "setup-a11y-" + std::to_string(platform::CurrentProcessId());
        EXPECT_EQ(server_.Listen(name), 0u);
        ::setenv("KORVALEN_WINDOW", "headless", 1);
        ::setenv("KORVALEN_SCREEN", "1280x800", 1);
        ::setenv("KORVALEN_WINDOW_PIPE", name.c_str(), 1);
        platform::SpawnOptions options;
        options.arguments = {"--locale=enUS", "--region=US"};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        const uint32_t spawned = platform::SpawnProcess(
            (testing::BuildDir() / "bin" / kProgram).string(), options, &child_);
        for (const char* v : {"KORVALEN_WINDOW", "KORVALEN_SCREEN", "KORVALEN_WINDOW_PIPE"})
            ::unsetenv(v);
        EXPECT_EQ(spawned, 0u);
        if (spawned != 0) return nullptr;
        platform::MessagePipe accepted;
        EXPECT_EQ(server_.Accept(30000, &accepted), 0u);
        pipe_ = std::make_unique<ControlPipe>(std::move(accepted));
        if (!WaitForScreen(width, height)) {
            ADD_FAILURE() << "the first screen never came";
            return nullptr;
        }
        AtspiAccessible* app = nullptr;
        const auto end = a11y::Clock::now() + std::chrono::seconds(20);
        while (!(app = a11y::FindApplication(kProgram)) && a11y::Clock::now() < end)
            listener_->Pump(20);
        return app;
    }

    // Whether the window shows a screen of the size within 10 s.
    bool WaitForScreen(int width, int height) {
        const auto end = a11y::Clock::now() + std::chrono::seconds(10);
        do {
            const json s = pipe_->Ask({{"op", "state"}});
            const json window = s.contains("window") ? s["window"] : json();
            if (window.is_object() && window.value("visible", false) &&
                window.value("frame_width", 0) == width &&
                window.value("frame_height", 0) == height)
                return true;
            listener_->Pump(20);
        } while (a11y::Clock::now() < end);
        return false;
    }

    void Key(int vk) {
        for (const char* event : {"down", "up"})
            EXPECT_EQ(pipe_->Ask({{"op", "key"}, {"event", event}, {"vk", vk}})["delivered"], true);
    }

    uint32_t WaitForExit() {
        uint32_t code = 0;
        EXPECT_EQ(platform::WaitForProcess(&child_, 60000, &code), platform::WaitOutcome::kExited);
        child_.pid = 0;
        return code;
    }

    NoLeakCheckHere no_leak_check_;
    static inline a11y::Peers* peers_ = nullptr;
    static inline std::string why_;
    std::unique_ptr<a11y::EventListener> listener_;
    platform::MessagePipeServer server_;
    platform::ChildProcess child_;
    std::unique_ptr<ControlPipe> pipe_;
};

// The error screen is read and its focus followed; closing the window
// announces its end.
TEST_F(SetupProgramAccessibility, AScreenReaderReadsTheErrorScreenAndFollowsTheFocus) {
    AtspiAccessible* app = StartProgram();
    ASSERT_NE(app, nullptr) << "the program is not on the desktop";
    EXPECT_EQ(a11y::RoleOf(app), ATSPI_ROLE_APPLICATION);
    AtspiAccessible* frame = a11y::FrameOf(app);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(a11y::RoleOf(frame), ATSPI_ROLE_FRAME);
    EXPECT_EQ(a11y::NameOf(frame), "Tarnwick Setup");
    AtspiAccessible* close = a11y::Find(frame, ATSPI_ROLE_PUSH_BUTTON, "Close");
    ASSERT_NE(close, nullptr);
    EXPECT_TRUE(a11y::HasState(close, ATSPI_STATE_FOCUSED));
    EXPECT_TRUE(a11y::HasState(close, ATSPI_STATE_SHOWING));
    // The frame lies where the window is, and the button inside it.
    AtspiRect* outer =
        atspi_component_get_extents(ATSPI_COMPONENT(frame), ATSPI_COORD_TYPE_SCREEN, nullptr);
    AtspiRect* inner =
        atspi_component_get_extents(ATSPI_COMPONENT(close), ATSPI_COORD_TYPE_SCREEN, nullptr);
    ASSERT_TRUE(outer && inner);
    const json window = pipe_->Ask({{"op", "state"}})["window"];
    EXPECT_EQ(outer->x, window["x"].get<int>());
    EXPECT_EQ(outer->y, window["y"].get<int>());
    EXPECT_GE(inner->x, outer->x);
    EXPECT_GE(inner->y, outer->y);
    g_free(outer);
    g_free(inner);

    // Tab moves the focus to the help link: both focus events arrive.
    const size_t mark = listener_->heard();
    Key(kTab);
    const a11y::Heard* focused = listener_->WaitFor("object:state-changed:focused", mark, 1);
    ASSERT_NE(focused, nullptr) << listener_->Describe(mark);
    EXPECT_NE(listener_->WaitFor("focus:", mark), nullptr);
    AtspiAccessible* link = a11y::Find(frame, ATSPI_ROLE_LINK, focused->source);
    ASSERT_NE(link, nullptr) << focused->source;
    EXPECT_TRUE(a11y::HasState(link, ATSPI_STATE_FOCUSED));
    EXPECT_FALSE(a11y::HasState(close, ATSPI_STATE_FOCUSED));
    g_object_unref(link);

    // Escape ends the program (code 1 after the error screen); its window
    // says so on the way out.
    const size_t before_exit = listener_->heard();
    Key(kEscape);
    EXPECT_EQ(WaitForExit(), 1u);
    EXPECT_NE(listener_->WaitFor("window:destroy", before_exit), nullptr)
        << listener_->Describe(before_exit);
    g_object_unref(close);
    g_object_unref(frame);
    g_object_unref(app);
}

// The language screen that the command line asks for: its radio buttons by
// their English names (their labels are native), the panel and Continue by
// their accessible names. A choice made through the panel reaches the
// program; Continue switches the screen: the old window goes, the new one
// comes and takes the focus.
TEST_F(SetupProgramAccessibility, AScreenReaderChoosesTheLanguageAndContinues) {
    AtspiAccessible* app = StartProgram({"--selectlang"}, 428, 343);
    ASSERT_NE(app, nullptr) << "the program is not on the desktop";
    AtspiAccessible* frame = a11y::FrameOf(app);
    ASSERT_NE(frame, nullptr);
    AtspiAccessible* panel = a11y::Find(frame, ATSPI_ROLE_PANEL, "Select a Language");
    ASSERT_NE(panel, nullptr);
    std::vector<AtspiAccessible*> radios = a11y::ChildrenOf(panel);
    std::vector<std::string> names;
    for (AtspiAccessible* radio : radios) {
        EXPECT_EQ(a11y::RoleOf(radio), ATSPI_ROLE_RADIO_BUTTON);
        names.push_back(a11y::NameOf(radio));
    }
    for (const char* english : {"English (United States)", "German", "Japanese"})
        EXPECT_NE(std::find(names.begin(), names.end(), english), names.end()) << english;
    for (const char* native : {"Deutsch", "日本語"})
        EXPECT_EQ(std::find(names.begin(), names.end(), native), names.end()) << native;
    AtspiAccessible* cont = a11y::Find(frame, ATSPI_ROLE_PUSH_BUTTON, "Continue");
    ASSERT_NE(cont, nullptr);
    EXPECT_TRUE(a11y::HasState(cont, ATSPI_STATE_ENABLED));

    // Choosing German through the panel reaches the program: the window's
    // title turns German, the radio button keeps its English name.
    const auto german = std::find(names.begin(), names.end(), "German");
    ASSERT_NE(german, names.end());
    const gint index = static_cast<gint>(german - names.begin());
    AtspiSelection* selection = atspi_accessible_get_selection_iface(panel);
    ASSERT_NE(selection, nullptr);
    EXPECT_TRUE(atspi_selection_select_child(selection, index, nullptr));
    g_object_unref(selection);
    std::string title;
    for (const auto end = a11y::Clock::now() + std::chrono::seconds(10);
         title != "Tarnwick-Installationsprogramm" && a11y::Clock::now() < end;) {
        listener_->Pump(20);
        atspi_accessible_clear_cache(frame);
        title = a11y::NameOf(frame);
    }
    EXPECT_EQ(title, "Tarnwick-Installationsprogramm");
    EXPECT_TRUE(a11y::HasState(radios[static_cast<size_t>(index)], ATSPI_STATE_CHECKED));
    EXPECT_EQ(a11y::NameOf(radios[static_cast<size_t>(index)]), "German");
    a11y::Unref(radios);

    const size_t mark = listener_->heard();
    EXPECT_TRUE(a11y::DoAction(cont));
    ASSERT_EQ(listener_->SwitchOfWindows(mark), "");
    // The language screen is gone: its button answers no more.
    EXPECT_FALSE(a11y::Answers(cont));
    g_object_unref(cont);
    g_object_unref(panel);
    g_object_unref(frame);
    g_object_unref(app);
}

// The registry dies while the program runs: the window goes on working and
// answers a client that still knows it.
TEST_F(SetupProgramAccessibility, KillingTheRegistryLeavesTheWindowWorking) {
    AtspiAccessible* app = StartProgram();
    ASSERT_NE(app, nullptr) << "the program is not on the desktop";
    AtspiAccessible* frame = a11y::FrameOf(app);
    ASSERT_NE(frame, nullptr);
    const uint32_t registry = peers_->RegistryPid();
    ASSERT_GT(registry, 0u);
    ASSERT_EQ(platform::KillProcess(registry), 0u);
    Key(kTab);
    Key(kTab);
    EXPECT_EQ(pipe_->Ask({{"op", "state"}})["quit"], false);
    EXPECT_TRUE(a11y::Answers(frame));
    atspi_accessible_clear_cache(frame);
    EXPECT_EQ(a11y::NameOf(frame), "Tarnwick Setup");
    Key(kEscape);
    EXPECT_EQ(WaitForExit(), 1u);
    g_object_unref(frame);
    g_object_unref(app);
}

}  // namespace
}  // namespace Bootstrapper
