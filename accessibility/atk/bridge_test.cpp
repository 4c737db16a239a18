#include "accessibility/atk/bridge.h"

#include <atspi/atspi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "accessibility/atk/atspi_client_for_test.h"
#include "accessibility/atk/test_peers.h"
#include "accessibility/atk/window_binding.h"
#include "accessibility/screen_provider.h"
#include "accessibility/test_support.h"
#include "platform/errors.h"
#include "platform/message_pipe.h"
#include "platform/process.h"
#include "platform/window.h"
#include "ui/button.h"
#include "ui/display_widgets.h"
#include "ui/screen.h"
#include "ui/selectable.h"

namespace accessibility::atk {
namespace {

using testing::Answers;
using testing::ChildrenOf;
using testing::ChildWithRole;
using testing::DoAction;
using testing::Find;
using testing::FindApplication;
using testing::FrameOf;
using testing::HasState;
using testing::Heard;
using testing::NameOf;
using testing::RoleOf;
using testing::Unref;

using Clock = std::chrono::steady_clock;

constexpr char kApplicationName[] = "Tarnwick-Setup.exe";
constexpr char kWindowTitle[] = "Tarnwick Setup";
// The client finds the window's command pipe under this name.
constexpr char kPipeVariable[] = "KORVALEN_ATSPI_PIPE";

// ---------------------------------------------------------------------------
// The window side: shipped screens with their providers, the bridge, and a
// loop that polls the bridge's descriptors and the client's commands.

BridgeOptions Options() {
    return {kApplicationName, [] { return std::string(kWindowTitle); }, 1};
}

class Window {
public:
    Window() { Show("language"); }
    ~Window() {
        ScreenProvider::Create(nullptr);
        screen_.reset();
    }

    // Makes the screen current as the controller does: the new root first,
    // then the old screen goes.
    void Show(const std::string& name) {
        ui::ScreenLoad load = ui::LoadScreen(name);
        ASSERT_NE(load.screen, nullptr) << load.error;
        for (const auto& layer : load.screen->layers) {
            layer->PrepareText();
            if (auto* button = dynamic_cast<ui::Button*>(layer.get())) {
                // Continue works; the others are disabled, as the form leaves them.
                button->click_handler = [this](ui::Button&) { ++clicks_; };
                button->state = button->id == "select_language_button" ? ui::Button::kNormal
                                                                       : ui::Button::kDisabled;
            }
        }
        std::unique_ptr<ui::Screen> old = std::move(screen_);
        screen_ = std::move(load.screen);
        ScreenProvider::Create(screen_.get());
        old.reset();
    }

    // What the client asks: "tab", "show <screen>", "progress <fraction>",
    // "hide <id>", "clicks", "checked <id>", "listening", "not-listening",
    // "kill-registry". Answers the reply, or nothing while the command waits.
    std::optional<std::string> Handle(const std::string& command) {
        std::istringstream in(command);
        std::string verb, arg;
        in >> verb >> arg;
        if (verb == "tab") {
            screen_->focus_order.SetCurrent(screen_->focus_order.NextVisible());
        } else if (verb == "show") {
            Show(arg);
        } else if (verb == "progress") {
            auto* bar = FindProgress();
            if (!bar) return "error no progress bar";
            bar->percent = std::stod(arg);
            RaiseRangeValueChanged(*bar);
        } else if (verb == "hide") {
            if (ui::Layer* layer = screen_->FindLayer(arg)) layer->visible = false;
        } else if (verb == "clicks") {
            return "ok " + std::to_string(clicks_);
        } else if (verb == "checked") {
            auto* box = screen_->FindLayer<ui::Checkbox>(arg);
            return box ? "ok " + std::to_string(box->selected ? 1 : 0) : "error no " + arg;
        } else if (verb == "start-bridge") {
            if (start_bridge_) start_bridge_();
        } else if (verb == "listening") {
            // Waits until the registry has told the bridge of the client.
            if (!ClientsAreListening()) return std::nullopt;
        } else if (verb == "not-listening") {
            if (ClientsAreListening()) return std::nullopt;
        } else if (verb == "kill-registry") {
            const uint32_t registry = peers_ ? peers_->RegistryPid() : 0;
            if (registry == 0) return "error no registry";
            platform::KillProcess(registry);
        } else {
            return "error unknown command";
        }
        return "ok";
    }

    // Reads the command the client sent (one message each); false at its end.
    bool Read(platform::MessagePipe& link) {
        std::string command;
        link.SetTimeout(5000);
        if (link.Read(&command) != 0) return false;
        commands_.push_back(std::move(command));
        return true;
    }

    // Answers the commands read so far, in order; one that waits holds back
    // the rest. Answers whether one waits.
    bool Answer(platform::MessagePipe& link) {
        while (!commands_.empty()) {
            const std::optional<std::string> answer = Handle(commands_.front());
            if (!answer) return true;
            commands_.erase(commands_.begin());
            link.SetTimeout(5000);
            link.Write(answer->data(), answer->size());
        }
        return false;
    }

    // Serves the client from a loop of the test's own until it ends.
    void Serve(platform::MessagePipe& link, int seconds) {
        bool open = true;
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (open && Clock::now() < end) {
            std::vector<PollFd> wait;
            int wait_ms = -1;
            IterateBridge(&wait, &wait_ms);
            if (Answer(link)) wait_ms = wait_ms < 0 ? 10 : std::min(wait_ms, 10);
            if (testing::WaitOn(wait, wait_ms < 0 ? 200 : std::min(wait_ms, 200), link.fd()))
                open = Read(link);
        }
    }

    // Serves the client from the window system's own loop: the bridge's
    // descriptors and the client's pipe are watches of the loop, the bridge
    // turns on the window's tick.
    void ServeInWindowLoop(platform::MessagePipe& link, int seconds) {
        std::string error;
        auto system = platform::OpenHeadlessWindowSystem({1280, 800}, "", &error);
        ASSERT_NE(system, nullptr) << error;
        struct Handler : platform::WindowHandler {
            intptr_t WindowProc(platform::Window&, uint32_t message, uintptr_t, intptr_t) override {
                if (message == platform::WM_TIMER) tick();
                return 0;
            }
            std::function<void()> tick;
        } handler;
        auto window =
            system->CreateWindow({"test", kWindowTitle, 10, 10, 428, 343}, &handler, &error);
        ASSERT_NE(window, nullptr) << error;
        // The bridge starts when the client asks, as a program does that
        // starts while a screen reader runs.
        std::unique_ptr<BridgeBinding> binding;
        start_bridge_ = [&] { binding = std::make_unique<BridgeBinding>(*system, Options()); };
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        handler.tick = [&] {
            if (binding) binding->Turn();
            Answer(link);
            if (Clock::now() > end) system->PostQuitMessage(1);
        };
        window->SetTimer(0, 1);
        const int watch = system->AddFdWatch(link.fd(), G_IO_IN, [&](short) {
            if (!Read(link)) system->PostQuitMessage(0);
            Answer(link);
        });
        EXPECT_EQ(system->RunMessageLoop(), 0);
        system->RemoveFdWatch(watch);
        binding.reset();
        start_bridge_ = nullptr;
        window->Destroy();
    }

    void set_peers(const testing::Peers* peers) { peers_ = peers; }

private:
    ui::Progress* FindProgress() const {
        for (const auto& layer : screen_->layers)
            if (auto* bar = dynamic_cast<ui::Progress*>(layer.get())) return bar;
        return nullptr;
    }

    std::unique_ptr<ui::Screen> screen_;
    int clicks_ = 0;
    std::vector<std::string> commands_;
    std::function<void()> start_bridge_;
    const testing::Peers* peers_ = nullptr;
};

// The bridge for the length of a test that drives it with IterateBridge.
struct OwnBridge {
    OwnBridge() { StartBridge(Options()); }
    ~OwnBridge() { StopBridge(); }
};

// Turns the bridge (waiting on what it asks for) until the condition holds
// or the time is up; answers the condition.
bool TurnUntil(const std::function<bool()>& done, int seconds = 10) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (!done() && Clock::now() < end) {
        std::vector<PollFd> wait;
        int ms = -1;
        IterateBridge(&wait, &ms);
        testing::WaitOn(wait, ms < 0 ? 100 : std::min(ms, 100));
    }
    return done();
}

bool Connected() {
    return GetBridgeState() == BridgeState::kConnected;
}

// Starts this binary as the client of the scenario; it connects to the
// command pipe of the name given.
uint32_t StartClient(const std::string& scenario, const std::string& bus,
                     const std::string& pipe_name, platform::ChildProcess* child) {
    ::setenv("KORVALEN_ATSPI_CLIENT", scenario.c_str(), 1);
    ::setenv("KORVALEN_ATSPI_BUS", bus.c_str(), 1);
    ::setenv(kPipeVariable, pipe_name.c_str(), 1);
    platform::SpawnOptions options;
    options.arguments = {"--gtest_filter=HelperMode.AtspiClient"};
    const uint32_t started = platform::SpawnProcess("/proc/self/exe", options, child);
    for (const char* name : {"KORVALEN_ATSPI_CLIENT", "KORVALEN_ATSPI_BUS", kPipeVariable})
        ::unsetenv(name);
    return started;
}

class DesktopBridge : public accessibility::testing::ProviderTest {
protected:
    void SetUp() override {
        ProviderTest::SetUp();
        std::string why;
        if (!peers_.Start(&why)) GTEST_SKIP() << "no accessibility bus here: " << why;
    }
    void TearDown() override {
        ProviderTest::TearDown();
        peers_.Stop();
    }

    // Runs the client scenario against the window; expects it to pass.
    void RunClient(const std::string& scenario, Window& window, bool window_loop = false) {
        platform::MessagePipeServer server;
        const std::string name = "atspi-client-" + std::to_string(platform::CurrentProcessId());
        ASSERT_EQ(server.Listen(name), 0u);
        platform::ChildProcess child;
        ASSERT_EQ(StartClient(scenario, peers_.accessibility_address(), name, &child), 0u);
        platform::MessagePipe link;
        if (server.Accept(30000, &link) == 0) {
            if (window_loop)
                window.ServeInWindowLoop(link, 90);
            else
                window.Serve(link, 90);
        } else {
            ADD_FAILURE() << "the client never connected";
        }
        platform::TerminateProcess(child, true);  // when it outlived the time given
        uint32_t code = 0;
        ASSERT_EQ(platform::WaitForProcess(&child, 10000, &code), platform::WaitOutcome::kExited);
        EXPECT_EQ(code, 0u) << "the client failed; its output is above";
    }

    testing::Peers peers_;
};

TEST_F(DesktopBridge, AClientReadsAndOperatesTheShippedScreens) {
    OwnBridge bridge;
    Window window;
    window.set_peers(&peers_);
    // Before any client registers, nothing listens and nothing is raised.
    ASSERT_TRUE(TurnUntil(Connected));
    EXPECT_FALSE(ClientsAreListening());
    window.Handle("tab");
    EXPECT_TRUE(GetEventLog().empty());
    RunClient("screens", window);
}

TEST_F(DesktopBridge, KillingTheRegistryLeavesTheWindowWorking) {
    OwnBridge bridge;
    Window window;
    window.set_peers(&peers_);
    RunClient("registry", window);
    EXPECT_FALSE(ClientsAreListening());
    EXPECT_NE(GetBridgeState(), BridgeState::kStopped);
}

TEST_F(DesktopBridge, TheWindowLoopServesTheBus) {
    Window window;
    window.set_peers(&peers_);
    RunClient("screens", window, /*window_loop=*/true);
}

TEST_F(DesktopBridge, ComesBackWhenTheBusReturns) {
    OwnBridge bridge;
    Window window;
    ASSERT_TRUE(TurnUntil(Connected));
    peers_.Stop();
    EXPECT_TRUE(TurnUntil([] { return GetBridgeState() == BridgeState::kWaiting; }));
    EXPECT_FALSE(ClientsAreListening());
    EXPECT_EQ(window.Handle("tab"), "ok");
    EXPECT_EQ(window.Handle("show error"), "ok");
    std::string why;
    ASSERT_TRUE(peers_.Start(&why)) << why;
    ASSERT_TRUE(TurnUntil(Connected));
    RunClient("walk", window);
}

TEST(DesktopBridgeWithoutBus, WaitsWithoutBlockingAndTriesAgainLater) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    BridgeOptions options = Options();
    options.reconnect_seconds = 60;
    StartBridge(options);
    const auto start = Clock::now();
    for (int i = 0; i < 100 && GetBridgeState() == BridgeState::kConnecting; ++i) {
        std::vector<PollFd> wait;
        int ms = -1;
        IterateBridge(&wait, &ms);
        testing::WaitOn(wait, ms < 0 ? 100 : std::min(ms, 100));
    }
    EXPECT_EQ(GetBridgeState(), BridgeState::kWaiting);
    EXPECT_FALSE(ClientsAreListening());
    // The next attempt waits for its time: a turn answers at once (the
    // bound leaves room for a busy machine) and asks for no wait shorter
    // than the retry.
    const auto turn = Clock::now();
    std::vector<PollFd> wait;
    int ms = -1;
    IterateBridge(&wait, &ms);
    EXPECT_LT(Clock::now() - turn, std::chrono::seconds(1));
    EXPECT_GT(ms, 1000);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    StopBridge();
    EXPECT_EQ(GetBridgeState(), BridgeState::kStopped);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// ---------------------------------------------------------------------------
// The client side: a screen reader's view through libatspi, in a child
// process. It sends commands to the window and waits for the events they
// give, running its own main context.

// The client of the window: what it hears, and the commands it sends.
class Client : public testing::EventListener {
public:
    explicit Client(platform::MessagePipe link) : link_(std::move(link)) {}

    // Sends a command; waits (running the main context) for the answer.
    std::string Ask(const std::string& command) {
        link_.SetTimeout(5000);
        if (link_.Write(command.data(), command.size()) != 0) return "error write";
        const auto end = Clock::now() + std::chrono::seconds(20);
        std::string answer;
        while (Clock::now() < end) {
            if (testing::WaitOn({}, 0, link_.fd())) {
                link_.SetTimeout(5000);
                if (link_.Read(&answer) != 0) answer = "error read";
                break;
            }
            Pump(10);
        }
        return answer;
    }

private:
    platform::MessagePipe link_;
};

// A raw call to an object's path, as any client can send one; answers
// whether the reply was an error, with its text.
struct Address {
    std::string bus_name, path;
};

Address AddressOf(AtspiAccessible* object) {
    AtspiObject* o = ATSPI_OBJECT(object);
    return {o->app && o->app->bus_name ? o->app->bus_name : "", o->path ? o->path : ""};
}

bool CallFails(const Address& object, const char* interface, const char* method,
               GVariant* arguments, std::string* error_text = nullptr) {
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        std::getenv("KORVALEN_ATSPI_BUS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus) {
        if (arguments) g_variant_unref(g_variant_ref_sink(arguments));
        ADD_FAILURE() << "no accessibility bus";
        return false;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, object.bus_name.c_str(), object.path.c_str(),
                                                  interface, method, arguments, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply) g_variant_unref(reply);
    const bool failed = error != nullptr;
    if (error) {
        if (error_text) *error_text = error->message;
        g_error_free(error);
    }
    g_object_unref(bus);
    return failed;
}

void ScreensScenario(Client& client) {
    ASSERT_EQ(client.Ask("start-bridge"), "ok");
    AtspiAccessible* app = nullptr;
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (!(app = FindApplication(kApplicationName)) && Clock::now() < end) client.Pump(20);
    ASSERT_NE(app, nullptr) << "the window is not on the desktop";
    EXPECT_EQ(RoleOf(app), ATSPI_ROLE_APPLICATION);
    ASSERT_EQ(atspi_accessible_get_child_count(app, nullptr), 1);
    AtspiAccessible* frame = FrameOf(app);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(RoleOf(frame), ATSPI_ROLE_FRAME);
    EXPECT_EQ(NameOf(frame), kWindowTitle);
    AtspiAccessible* parent = atspi_accessible_get_parent(frame, nullptr);
    EXPECT_EQ(parent, app);
    if (parent) g_object_unref(parent);

    // Events flow once the registry has told the window of this client.
    ASSERT_EQ(client.Ask("listening"), "ok");

    // The language screen: the panel, its radio buttons by English name, and
    // the Continue button by its accessible name.
    AtspiAccessible* panel = Find(frame, ATSPI_ROLE_PANEL, "Select a Language");
    ASSERT_NE(panel, nullptr);
    auto radios = ChildrenOf(panel);
    std::vector<std::string> names;
    for (AtspiAccessible* radio : radios) {
        EXPECT_EQ(RoleOf(radio), ATSPI_ROLE_RADIO_BUTTON);
        names.push_back(NameOf(radio));
        EXPECT_EQ(atspi_accessible_get_index_in_parent(radio, nullptr),
                  static_cast<gint>(names.size() - 1));
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "German"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "Japanese"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "Deutsch"), names.end());
    // Selecting one through the panel selects exactly that one.
    AtspiSelection* selection = atspi_accessible_get_selection_iface(panel);
    ASSERT_NE(selection, nullptr);
    ASSERT_GE(radios.size(), 2u);
    EXPECT_TRUE(atspi_selection_select_child(selection, 1, nullptr));
    EXPECT_EQ(atspi_selection_get_n_selected_children(selection, nullptr), 1);
    EXPECT_TRUE(atspi_selection_is_child_selected(selection, 1, nullptr));
    EXPECT_FALSE(atspi_selection_is_child_selected(selection, 0, nullptr));
    EXPECT_TRUE(HasState(radios[1], ATSPI_STATE_CHECKED));
    // The panel finds its radio button at a point.
    AtspiRect* radio_box =
        atspi_component_get_extents(ATSPI_COMPONENT(radios[1]), ATSPI_COORD_TYPE_SCREEN, nullptr);
    ASSERT_NE(radio_box, nullptr);
    AtspiAccessible* radio_at = atspi_component_get_accessible_at_point(
        ATSPI_COMPONENT(panel), radio_box->x + radio_box->width / 2,
        radio_box->y + radio_box->height / 2, ATSPI_COORD_TYPE_SCREEN, nullptr);
    EXPECT_EQ(radio_at, radios[1]);
    if (radio_at) g_object_unref(radio_at);
    g_free(radio_box);
    // Out-of-range indices answer no, not a crash.
    EXPECT_FALSE(atspi_selection_is_child_selected(selection, 1000, nullptr));
    EXPECT_FALSE(atspi_selection_select_child(selection, -5, nullptr));
    g_object_unref(selection);
    Unref(radios);

    AtspiAccessible* cont = Find(frame, ATSPI_ROLE_PUSH_BUTTON, "Continue");
    ASSERT_NE(cont, nullptr);
    EXPECT_TRUE(HasState(cont, ATSPI_STATE_ENABLED));
    EXPECT_TRUE(HasState(cont, ATSPI_STATE_SHOWING));
    AtspiRect* box =
        atspi_component_get_extents(ATSPI_COMPONENT(cont), ATSPI_COORD_TYPE_WINDOW, nullptr);
    ASSERT_NE(box, nullptr);
    EXPECT_GT(box->width, 0);
    EXPECT_GT(box->height, 0);
    // What lies at the button's middle is the button.
    AtspiAccessible* at = atspi_component_get_accessible_at_point(
        ATSPI_COMPONENT(frame), box->x + box->width / 2, box->y + box->height / 2,
        ATSPI_COORD_TYPE_WINDOW, nullptr);
    EXPECT_EQ(at, cont);
    if (at) g_object_unref(at);
    g_free(box);
    EXPECT_TRUE(DoAction(cont));
    EXPECT_EQ(client.Ask("clicks"), "ok 1");
    // A disabled button offers no action, and pressing it anyway does nothing.
    AtspiAccessible* close = Find(frame, ATSPI_ROLE_PUSH_BUTTON, "Close");
    ASSERT_NE(close, nullptr);
    EXPECT_FALSE(HasState(close, ATSPI_STATE_ENABLED));
    EXPECT_FALSE(HasState(close, ATSPI_STATE_SENSITIVE));
    AtspiAction* refused = atspi_accessible_get_action_iface(close);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(atspi_action_get_n_actions(refused, nullptr), 0);
    g_object_unref(refused);
    DoAction(close);
    DoAction(cont);
    EXPECT_EQ(client.Ask("clicks"), "ok 2");
    g_object_unref(close);

    // A screen switch: destroy, create, then focus; the old frame and its
    // objects answer errors.
    const Address old_frame = AddressOf(frame), old_button = AddressOf(cont);
    size_t mark = client.heard();
    ASSERT_EQ(client.Ask("show splash"), "ok");
    ASSERT_EQ(client.SwitchOfWindows(mark), "");
    std::string error;
    EXPECT_FALSE(Answers(frame, &error));
    EXPECT_FALSE(Answers(cont, &error));
    for (const Address& old : {old_frame, old_button}) {
        EXPECT_TRUE(CallFails(old, "org.a11y.atspi.Accessible", "GetState", nullptr, &error));
        EXPECT_NE(error.find("UnknownObject"), std::string::npos) << old.path << ": " << error;
    }
    DoAction(cont);
    EXPECT_EQ(client.Ask("clicks"), "ok 2");
    g_object_unref(cont);
    g_object_unref(panel);
    g_object_unref(frame);

    // Tab on the new screen: the focus moves, and both focus events arrive.
    const size_t tabbed = client.heard();
    ASSERT_EQ(client.Ask("tab"), "ok");
    const Heard* focused = client.WaitFor("object:state-changed:focused", tabbed, 1);
    ASSERT_NE(focused, nullptr) << client.Describe(0);
    EXPECT_FALSE(focused->source.empty());
    EXPECT_NE(client.WaitFor("focus:", tabbed), nullptr);

    // The splash screen's run-on-start-up box toggles, and says so.
    frame = FrameOf(app);
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(Answers(frame));
    AtspiAccessible* checkbox = ChildWithRole(frame, ATSPI_ROLE_CHECK_BOX);
    ASSERT_NE(checkbox, nullptr);
    EXPECT_TRUE(HasState(checkbox, ATSPI_STATE_CHECKED));
    mark = client.heard();
    EXPECT_TRUE(DoAction(checkbox));
    EXPECT_NE(client.WaitFor("object:state-changed:checked", mark, 0), nullptr);
    EXPECT_FALSE(HasState(checkbox, ATSPI_STATE_CHECKED));
    EXPECT_EQ(client.Ask("checked tarn_runonstartup_checkbox"), "ok 0");
    // Labels read as text; a layer the layout hides carries no "showing",
    // and one hidden later loses it.
    AtspiAccessible* header = Find(frame, ATSPI_ROLE_LABEL, "{Uninstall_Header}");
    ASSERT_NE(header, nullptr);
    EXPECT_FALSE(HasState(header, ATSPI_STATE_SHOWING));
    EXPECT_FALSE(HasState(header, ATSPI_STATE_VISIBLE));
    AtspiText* text = atspi_accessible_get_text_iface(header);
    ASSERT_NE(text, nullptr);
    gchar* read = atspi_text_get_text(text, 1, 10, nullptr);
    EXPECT_STREQ(read, "Uninstall");
    g_free(read);
    read = atspi_text_get_text(text, 100, -7, nullptr);
    EXPECT_STREQ(read, "");
    g_free(read);
    EXPECT_EQ(atspi_text_get_character_count(text, nullptr), 18);
    g_object_unref(text);
    g_object_unref(header);
    EXPECT_TRUE(HasState(checkbox, ATSPI_STATE_SHOWING));
    ASSERT_EQ(client.Ask("hide tarn_runonstartup_checkbox"), "ok");
    EXPECT_FALSE(HasState(checkbox, ATSPI_STATE_SHOWING));
    g_object_unref(checkbox);
    g_object_unref(frame);

    // The install screen's progress bar: its value moves, with an event.
    ASSERT_EQ(client.Ask("show install"), "ok");
    frame = FrameOf(app);
    ASSERT_NE(frame, nullptr);
    AtspiAccessible* bar = ChildWithRole(frame, ATSPI_ROLE_PROGRESS_BAR);
    ASSERT_NE(bar, nullptr);
    AtspiValue* value = atspi_accessible_get_value_iface(bar);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(atspi_value_get_maximum_value(value, nullptr), 1.0);
    EXPECT_EQ(atspi_value_get_minimum_value(value, nullptr), 0.0);
    for (const char* fraction : {"0.25", "0.5"}) {
        mark = client.heard();
        ASSERT_EQ(client.Ask(std::string("progress ") + fraction), "ok");
        EXPECT_NE(client.WaitFor("object:property-change:accessible-value", mark), nullptr);
        EXPECT_EQ(atspi_value_get_current_value(value, nullptr), std::stod(fraction));
    }
    g_object_unref(value);

    // Whatever a client sends answers a reply: errors for what is not there.
    struct Call {
        const char* interface;
        const char* method;
        GVariant* arguments;
        bool fails;
    };
    const Call calls[] = {
        {"org.a11y.atspi.Accessible", "GetChildAtIndex", g_variant_new("(i)", 100000), false},
        {"org.a11y.atspi.Accessible", "GetChildAtIndex", g_variant_new("(i)", -1), false},
        {"org.a11y.atspi.Accessible", "GetChildAtIndex", g_variant_new("(s)", "x"), true},
        {"org.a11y.atspi.Accessible", "NoSuchMethod", nullptr, true},
        {"org.example.NoSuchInterface", "Method", nullptr, true},
        {"org.a11y.atspi.Action", "DoAction", g_variant_new("(i)", 7), true},  // no actions here
        {"org.a11y.atspi.Value", "SetCurrentValue", nullptr, true},
    };
    for (const Call& call : calls) {
        std::string text;
        EXPECT_EQ(CallFails(AddressOf(bar), call.interface, call.method, call.arguments, &text),
                  call.fails)
            << call.interface << "." << call.method << ": " << text;
    }
    EXPECT_TRUE(Answers(bar));
    g_object_unref(bar);
    g_object_unref(frame);
    g_object_unref(app);
}

void WalkScenario(Client&) {
    AtspiAccessible* app = FindApplication(kApplicationName);
    ASSERT_NE(app, nullptr);
    AtspiAccessible* frame = FrameOf(app);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(NameOf(frame), kWindowTitle);
    AtspiAccessible* close = Find(frame, ATSPI_ROLE_PUSH_BUTTON, "Close");
    EXPECT_NE(close, nullptr);
    if (close) g_object_unref(close);
    g_object_unref(frame);
    g_object_unref(app);
}

void RegistryScenario(Client& client) {
    AtspiAccessible* app = FindApplication(kApplicationName);
    ASSERT_NE(app, nullptr);
    AtspiAccessible* frame = FrameOf(app);
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(client.Ask("listening"), "ok");
    ASSERT_EQ(client.Ask("kill-registry"), "ok");
    // The window hears that nobody listens any more, and keeps serving.
    ASSERT_EQ(client.Ask("not-listening"), "ok");
    EXPECT_EQ(client.Ask("tab"), "ok");
    EXPECT_EQ(client.Ask("show error"), "ok");
    AtspiAccessible* now = FrameOf(app);
    ASSERT_NE(now, nullptr);
    EXPECT_TRUE(Answers(now));
    EXPECT_EQ(NameOf(now), kWindowTitle);
    g_object_unref(now);
    g_object_unref(frame);
    g_object_unref(app);
}

// The client side of the tests above.
TEST(HelperMode, AtspiClient) {
    const char* scenario = std::getenv("KORVALEN_ATSPI_CLIENT");
    if (!scenario) GTEST_SKIP() << "runs as the client of the DesktopBridge tests";
    platform::MessagePipe link;
    const char* pipe_name = std::getenv(kPipeVariable);
    ASSERT_EQ(platform::OpenMessagePipe(pipe_name ? pipe_name : "", 5000, &link), 0u);
    // The pipe ends with this process, which tells the window that the
    // client is done.
    Client client(std::move(link));
    if (std::string(scenario) == "screens") ScreensScenario(client);
    if (std::string(scenario) == "registry") RegistryScenario(client);
    if (std::string(scenario) == "walk") WalkScenario(client);
    std::fflush(stdout);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace
}  // namespace accessibility::atk
