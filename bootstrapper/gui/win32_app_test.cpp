/*
 * Runs the installer window on a headless window system, so that mouse, keys, dialogs and quitting
 * can be injected and read back without a desktop. The fixture opens the window on the first call
 * of App() and, with the worker not started, the tests take the worker's part: they set the
 * controller's fields or post errors, then call Update or pump messages. Routing is checked with a
 * screen of logging layers, whose notes are compared as one ordered list. The other tests use
 * screens of the installer and look at window rectangles, texts, recorded dialogs and the posted
 * quit code.
 */
#include "bootstrapper/gui/win32_app.h"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "accessibility/registry.h"
#include "bootstrapper/bootstrap_test_support_for_test.h"
#include "bootstrapper/test_support_for_test.h"
#include "platform/known_folders.h"
#include "ui/button.h"
#include "ui/display_widgets.h"
#include "ui/screen.h"
#include "ui/selectable.h"
#include "ui/string_table.h"

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// A layer that notes what reaches it.
class Probe : public ui::Layer {
public:
    // The log is shared by all probes of a screen and not owned, so its lines keep the order of
    // events across layers. It must outlive the probe.
    Probe(std::string name, std::vector<std::string>* log, ui::Box box, int32_t tab)
        : name_(std::move(name)), log_(log) {
        bounds = box;
        tab_order = tab;
        id = name_;
    }
    // Needed for the enter and leave notes: the probe declares itself a layer that reacts to the
    // pointer resting on it.
    bool AcceptsHover() const override { return true; }
    void OnMouseDown(float, float) override { Note("down"); }
    // The note is written before the callback runs, so the log holds the release even when the
    // callback shows another screen.
    void OnMouseUp(float x, float y) override {
        Note("up");
        if (onUp) onUp(x, y);
    }
    void OnMouseMove(float x, float y) override {
        Note("move " + std::to_string(int(x)) + "," + std::to_string(int(y)));
    }
    void OnMouseEnter(float, float) override { Note("enter"); }
    void OnMouseLeave(float, float) override { Note("leave"); }
    void KeyDown(int32_t key, int32_t) override { Note("keydown " + std::to_string(key)); }
    void KeyUp(int32_t key, int32_t) override { Note("keyup " + std::to_string(key)); }
    // The base class runs first so that the layer's real focus state is kept. Only gaining the
    // focus is noted; losing it leaves no line, which is why the expected lists hold no entry for
    // the layer that Tab leaves.
    void SetFocused(bool focused) override {
        ui::Layer::SetFocused(focused);
        if (focused) Note("focus");
    }
    std::function<void(float, float)> onUp;

private:
    // Only directly repeated enters are merged. "A enter", "A enter" becomes one line, while "A
    // enter", "A leave", "A enter" stays three, so a real return to a layer still shows.
    void Note(const std::string& what) {
        // The enter of every move over the same layer is one line here.
        if (what == "enter" && !log_->empty() && log_->back() == name_ + " enter") return;
        log_->push_back(name_ + " " + what);
    }
    std::string name_;
    std::vector<std::string>* log_;
};

// Gives each test its own window system and, on demand, an app on it. The app holds a plain
// pointer to the system, so the system has to outlive it; both TearDown and the order of the
// members keep to that.
class AppTest : public FlowTest {
protected:
    void SetUp() override {
        FlowTest::SetUp();
        Options().locale = "enUS";
        std::string error;
        system_ = platform::OpenHeadlessWindowSystem({1920, 1080}, "", &error);
        ASSERT_NE(system_, nullptr) << error;
    }
    void TearDown() override {
        app_.reset();
        system_.reset();
        FlowTest::TearDown();
    }

    // Creates and opens the app on first use, so a test can prepare the system beforehand, and
    // after app_.reset() the next call opens a new window on the same system. It calls Open and
    // not Run: no message loop or worker runs unless a test drives it.
    Win32App& App() {
        if (!app_) {
            app_ = std::make_unique<Win32App>(
                [](GuiController* c) { return std::make_shared<ScriptedBootstrap>(c); },
                system_.get());
            app_->Open();
        }
        return *app_;
    }
    // Works on the system alone and does not open the app, which lets a test set the screen size
    // before the window is placed.
    platform::HeadlessControl& Control() { return *system_->Headless(); }

    // A 300 x 200 screen: a background, probes A and B in the focus order, a
    // hidden C after them, and "top" over A's right half, added last.
    void ShowProbeScreen() {
        auto screen = std::make_unique<ui::Screen>("probes");
        auto background = std::make_unique<ui::Image>();
        background->bounds = {0, 0, 300, 200};
        screen->AddLayer(std::move(background));
        // A spans x 10 to 60 and "top" spans 40 to 90, so a point such as 45,20 lies in both and
        // shows which one wins. The tab value -1 keeps "top" out of the focus order, so Tab goes
        // between A and B only.
        for (auto [name, box, tab] : {std::tuple{"A", ui::Box{10, 10, 50, 30}, 1},
                                      std::tuple{"B", ui::Box{100, 10, 50, 30}, 2},
                                      std::tuple{"C", ui::Box{200, 10, 50, 30}, 3},
                                      std::tuple{"top", ui::Box{40, 10, 50, 30}, -1}}) {
            ui::Layer* layer = screen->AddLayer(std::make_unique<Probe>(name, &log_, box, tab));
            screen->name_map[name] = layer;
            if (tab >= 0) screen->focus_order.Insert(tab, layer);
        }
        // C stays in the focus order although it is hidden; that way the Tab cases prove that it
        // is skipped and not merely absent.
        screen->FindLayer("C")->visible = false;
        screen->focus_order.SetCurrent(screen->FindLayer("A"), false);
        App().screens["probes"] = std::move(screen);
        App().DisplayScreen("probes");
        // Showing the screen and setting the focus can already leave notes. Clearing last means
        // that a test sees only what its own input caused.
        log_.clear();
    }

    std::unique_ptr<platform::WindowSystem> system_;
    std::unique_ptr<Win32App> app_;
    std::vector<std::string> log_;
};

// Mouse and keys as the desktop delivers them, through the headless window.
TEST_F(AppTest, RoutesTheMouseAndTheKeysToTheLayersOfTheScreen) {
    using platform::WM_LBUTTONDOWN;
    using platform::WM_LBUTTONUP;
    using platform::WM_MOUSEMOVE;
    // One injected event. The kind decides which fields count: kMouse reads message, x and y, kKey
    // reads vk and shift, and kLoseCapture reads none. A kMouse event with a negative x stands for
    // the pointer leaving the window.
    struct Input {
        enum Kind { kMouse, kKey, kLoseCapture } kind;
        uint32_t message = 0;
        int x = 0, y = 0;
        int vk = 0;
        bool shift = false;
    };
    auto Move = [](int x, int y) { return Input{Input::kMouse, WM_MOUSEMOVE, x, y}; };
    auto Down = [](int x, int y) { return Input{Input::kMouse, WM_LBUTTONDOWN, x, y}; };
    auto Up = [](int x, int y) { return Input{Input::kMouse, WM_LBUTTONUP, x, y}; };
    auto Key = [](int vk, bool shift = false) { return Input{Input::kKey, 0, 0, 0, vk, shift}; };
    // The expected list is the full log in order, so an extra event fails a case as much as a
    // missing one. In the capture case the press at 20,20 is on A; the move to 120,20 is over B
    // but is logged as "A move 120,20", and only after the release at 400,300 does the same point
    // give "A leave" and "B enter".
    struct Case {
        const char* name;
        std::vector<Input> inputs;
        std::vector<std::string> expected;
    } cases[] = {
        {"hover enters, stays and leaves, also out of the window",
         {Move(20, 20), Move(25, 22), Move(120, 20), Move(250, 150), Move(120, 20), Move(-5, -5)},
         {"A enter", "A leave", "B enter", "B leave", "B enter", "B leave"}},
        {"the pressed layer takes every move and the release",
         {Move(20, 20), Down(20, 20), Move(120, 20), Move(400, 300), Up(400, 300), Move(120, 20)},
         {"A enter", "A down", "A move 120,20", "A move 400,300", "A up", "A leave", "B enter"}},
        {"the topmost interactive layer takes the press",
         {Down(45, 20), Up(45, 20)},
         {"top down", "top up"}},
        {"a press on no layer: the release goes to the layer under the pointer",
         {Down(250, 150), Move(20, 20), Up(20, 20)},
         {"A enter", "A up"}},
        {"a hidden layer takes nothing", {Move(220, 20), Down(220, 20), Up(220, 20)}, {}},
        {"a capture lost to another program ends the capture",
         {Move(20, 20), Down(20, 20), {Input::kLoseCapture}, Move(120, 20)},
         {"A enter", "A down", "A leave", "B enter"}},
        {"tab moves forward past the hidden layer and wraps",
         {Key(platform::VK_TAB), Key(platform::VK_TAB)},
         // The release of a key goes to the layer that has the focus then.
         {"B focus", "B keyup 1", "A focus", "A keyup 1"}},
        {"shift tab moves backwards and wraps",
         {Key(platform::VK_TAB, true)},
         {"B focus", "B keyup 1"}},
        {"return, space and arrows reach the focused layer, an unknown key as -1",
         {Key(platform::VK_RETURN), Key(platform::VK_SPACE), Key(platform::VK_LEFT), Key('Q')},
         {"A keydown 2", "A keyup 2", "A keydown 3", "A keyup 3", "A keydown 5", "A keyup 5",
          "A keydown -1", "A keyup -1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new app for every case, so that no capture, hover or focus is carried over from the
        // case before.
        app_.reset();
        ShowProbeScreen();
        for (const Input& input : c.inputs) {
            switch (input.kind) {
                case Input::kMouse:
                    if (input.x < 0) {
                        Control().InjectMouseLeave();
                    } else {
                        Control().InjectMouse(input.message, input.x, input.y);
                    }
                    break;
                case Input::kKey: {
                    const int mask = input.shift ? platform::kInjectShift : 0;
                    // Each key is a press followed by its release. Tab is used up by the focus
                    // change on the press, so only its release appears in the log, at the layer
                    // that has just received the focus.
                    Control().InjectKey(input.vk, true, false, mask);
                    Control().InjectKey(input.vk, false, false, mask);
                    break;
                }
                case Input::kLoseCapture:
                    Control().InjectCaptureLoss();
                    break;
            }
        }
        EXPECT_EQ(log_, c.expected);
        EXPECT_FALSE(App().quitRequested);
    }
}

// What the keys and the pointer change is drawn on the next tick: the focus
// ring moving from control to control, and the hover look.
TEST_F(AppTest, FocusAndHoverChangesAreDrawnOnTheNextTick) {
    App().DisplayScreen("splash");
    App().Redraw();
    std::vector<uint8_t> before = Control().LastFrame().bgra;
    ASSERT_FALSE(before.empty());
    // Compares with the frame of the previous step and then makes the new frame the reference.
    // Each step therefore has to change the picture by itself; a change against the first frame
    // would not be enough.
    auto Changed = [&](const char* what) {
        App().Redraw();
        const std::vector<uint8_t>& now = Control().LastFrame().bgra;
        EXPECT_NE(now, before) << what;
        before = now;
    };
    for (int i = 0; i < 3; ++i) {
        Control().InjectKey(platform::VK_TAB, true, false, 0);
        Control().InjectKey(platform::VK_TAB, false, false, 0);
        Changed("tab");
    }
    const ui::Box& box = App().GetCurrentScreen()->FindLayer("tarn_runonstartup_checkbox")->bounds;
    // Layer bounds have fractional coordinates while the pointer moves in whole pixels; 5 inside
    // the top-left corner is well within the box.
    Control().InjectMouse(platform::WM_MOUSEMOVE, static_cast<int>(box.x + 5),
                          static_cast<int>(box.y + 5));
    Changed("hover");
}

TEST_F(AppTest, EscapeAndTheWindowsCloseRequestAskToQuitWithoutClosing) {
    for (bool escape : {true, false}) {
        app_.reset();
        ShowProbeScreen();
        if (escape) {
            Control().InjectKey(platform::VK_ESCAPE, true, false, 0);
        } else {
            Control().InjectClose();
        }
        // Input only raises the request. The window has to survive it, because closing is a
        // separate operation of the controller.
        EXPECT_TRUE(App().quitRequested);
        EXPECT_FALSE(App().GetWindow()->IsDestroyed());
    }
}

TEST_F(AppTest, ReturnOnTheLanguagePanelMovesTheFocusToContinue) {
    App().DisplayScreen("language");
    ui::Screen* screen = App().GetCurrentScreen();
    auto* panel = screen->FindLayer<ui::RadioButtonPanel>("panel");
    ASSERT_NE(panel, nullptr);
    screen->focus_order.SetCurrent(panel, false);
    // Remembered to show that Return only moves on: the focus goes to the continue button while
    // the chosen language stays the same.
    ui::Layer* selectedBefore = panel->group.members.Current();
    Control().InjectKey(platform::VK_RETURN, true, false, 0);
    ASSERT_NE(screen->focus_order.Current(), nullptr);
    EXPECT_EQ(screen->focus_order.Current()->id, "select_language_button");
    EXPECT_EQ(panel->group.members.Current(), selectedBefore);
}

// A release whose action shows another screen: the capture ends on the
// screen that took the press, and the new screen has none.
TEST_F(AppTest, AReleaseThatSwitchesScreensLeavesNoCaptureBehind) {
    ShowProbeScreen();
    // Taken before the switch, since GetCurrentScreen gives the error screen afterwards. The app's
    // screen map owns the object, which is why it can still be examined after another screen is
    // shown.
    ui::Screen* probes = App().GetCurrentScreen();
    static_cast<Probe*>(probes->FindLayer("A"))->onUp = [&](float, float) {
        App().DisplayScreen("error");
    };
    Control().InjectMouse(platform::WM_LBUTTONDOWN, 20, 20);
    Control().InjectMouse(platform::WM_LBUTTONUP, 20, 20);
    EXPECT_EQ(App().currentScreenName, "error");
    EXPECT_EQ(probes->captured, nullptr);
    EXPECT_EQ(App().GetCurrentScreen()->captured, nullptr);
}

TEST_F(AppTest, TheAutomationRootIsServedForTheRootObjectIdOnly) {
    ShowProbeScreen();
    platform::Window& window = *App().GetWindow();
    // The message result is the provider's address as an integer. It comes with a reference for
    // the receiver, which the Release below gives back.
    auto* root = reinterpret_cast<accessibility::BaseProvider*>(
        window.SendMessage(platform::WM_GETOBJECT, 0, platform::UiaRootObjectId));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->screen(), App().GetCurrentScreen());
    root->Release();
    // Any other object id gets 0, here shown with -4.
    EXPECT_EQ(window.SendMessage(platform::WM_GETOBJECT, 0, -4), 0);
}

TEST_F(AppTest, OpensHiddenAtItsPlaceAndFitsEachScreenAxisByAxis) {
    // The size has to be set before the first App() call, because Open places the window. Centring
    // 496 x 176 on 400 x 150 would give x = -48 and y = -8, and the window goes to 50 on both axes
    // instead.
    Control().SetScreenSize({400, 150});
    platform::Window& small = *App().GetWindow();
    EXPECT_EQ(small.GetRect().x, 50);
    EXPECT_EQ(small.GetRect().y, 50);
    EXPECT_FALSE(small.IsVisible());
    EXPECT_EQ(small.GetTitle(), StringTable::Lookup("WindowTitle_VellicorSetup"));
    // Destroys the first window, so `small` must not be used from here on. The next App() call
    // places a second window for the larger screen.
    app_.reset();
    Control().SetScreenSize({1920, 1080});
    platform::Window& window = *App().GetWindow();
    // Centred across, a third of the way down.
    EXPECT_EQ(window.GetRect().x, (1920 - 496) / 2);
    EXPECT_EQ(window.GetRect().y, (1080 - 176) / 3);
    // The steps build on each other, as each starts from the rectangle the last one left. Going
    // from 408 x 108 at 712,301 to 738 x 468 keeps the centre: x = 712 - (738 - 408) / 2 = 547 and
    // y = 301 - (468 - 108) / 2 = 121. The smaller screens after it stay at 547,121.
    struct Step {
        const char* screen;
        platform::WindowRect expected;
    } steps[] = {
        // Smaller: the top-left corner stays.
        {"bootstrap", {712, 301, 408, 108}},
        // Larger: the centre stays.
        {"error", {547, 121, 738, 468}},
        {"language", {547, 121, 428, 343}},
        {"bootstrap", {547, 121, 408, 108}},
    };
    for (const Step& s : steps) {
        App().DisplayScreen(s.screen);
        const platform::WindowRect r = window.GetRect();
        EXPECT_EQ(r.x, s.expected.x) << s.screen;
        EXPECT_EQ(r.y, s.expected.y) << s.screen;
        EXPECT_EQ(r.width, s.expected.width) << s.screen;
        EXPECT_EQ(r.height, s.expected.height) << s.screen;
        EXPECT_TRUE(window.IsVisible());
    }
}

TEST_F(AppTest, TheFolderPickerStartsAtTheFolderAndAppendsOneFolderName) {
    const std::string base = platform::MachineRoot() + "/Games";
    // Only "Existing" is created. "Missing" is absent on purpose, so that its answer falls back to
    // the parent folder.
    fs::create_directories(base + "/Existing");
    struct Case {
        const char* name;
        bool chosen;
        std::string answer;
        std::string folderName;
        bool result;
        std::string path;  // afterwards
    } cases[] = {
        {"an existing folder", true, base + "/Existing", "Tarnwick", true,
         base + "/Existing/Tarnwick"},
        {"a missing folder stands for its parent", true, base + "/Missing", "Tarnwick", true,
         base + "/Tarnwick"},
        {"cancel", false, "", "Tarnwick", false, base + "/Old/Tarnwick"},
        {"a control character is refused", true, base + "/Ex\nisting", "Tarnwick", false,
         base + "/Old/Tarnwick"},
        {"a folder name of two components is not appended", true, base + "/Existing", "a/b", true,
         base + "/Existing"},
        {"nor is a parent reference", true, base + "/Existing", "..", true, base + "/Existing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The answer has to be queued before the call, as the headless picker has no user to wait
        // for.
        Control().QueuePickerAnswer(c.chosen, c.answer);
        // Set afresh for each case, since the call changes it on success. On a refusal or a cancel
        // it has to come back untouched.
        std::string path = base + "/Old/Tarnwick";
        EXPECT_EQ(App().ChooseInstallFolder(path, c.folderName), c.result);
        EXPECT_EQ(path, c.path);
        const platform::ShownDialog& shown = system_->ShownDialogs().back();
        EXPECT_EQ(shown.kind, "folder");
        // The picker starts at the old path without its last component: "/Old/Tarnwick" gives
        // "/Old/", with the closing separator kept.
        EXPECT_EQ(shown.text, base + "/Old/");
        EXPECT_EQ(shown.caption, StringTable::Lookup("WindowTitle_Choose_Folder"));
    }
}

TEST_F(AppTest, TheBootstrapTextChangesAtMostTenTimesASecondWhileTheBarFollows) {
    App().DisplayScreen("bootstrap");
    ui::Screen* screen = App().GetCurrentScreen();
    auto* text = screen->FindLayer<ui::Label>("bootstrap_text");
    auto* bar = screen->FindLayer<ui::Progress>("bootstrap_progress");
    ASSERT_NE(text, nullptr);
    ASSERT_NE(bar, nullptr);
    // The text is a format for the whole percentage, so a progress of 0.25 reads "Step 25%". Both
    // 0.25 and 0.5 are exact as floats, which lets the bar be compared without a tolerance.
    App().progressText = "Step %d%%";
    App().overallProgress = 0.25f;
    App().SetProgressText();
    EXPECT_EQ(text->display_text, "Step 25%");
    App().overallProgress = 0.5f;
    App().SetProgressText();
    EXPECT_EQ(text->display_text, "Step 25%");
    EXPECT_DOUBLE_EQ(bar->percent, 0.5);
    // Moves the last refresh back by one full period instead of sleeping, so the next call may
    // change the text at once.
    App().lastTextTick -= Win32App::kTextRefreshMs;
    App().SetProgressText();
    EXPECT_EQ(text->display_text, "Step 50%");
}

TEST_F(AppTest, TheErrorScreenShowsTheFirstMessageOfACodeAndItsHelpLink) {
    // The last argument chooses how the error is shown: false leads to the error screen, true to
    // the message box.
    App().PostError("TWKQXNBTS000007D0", "first message", false);
    App().Update();
    ASSERT_EQ(App().currentScreenName, "error");
    ui::Screen* screen = App().GetCurrentScreen();
    auto* text = screen->FindLayer<ui::Label>("error_text");
    auto* link = screen->FindLayer<ui::Link>("error_link");
    ASSERT_NE(text, nullptr);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(text->display_text, "first message");
    EXPECT_EQ(link->display_text, StringTable::Lookup("Error_Link_Label") + ": TWKQXNBTS000007D0");
    EXPECT_EQ(link->resolved_url,
              "https://help.korvalen.com/App/enUS/setup/error/TWKQXNBTS000007D0");
    // The same code with another message: the text on show does not change while the screen stays
    // up.
    App().PostError("TWKQXNBTS000007D0", "second message", false);
    App().Update();
    EXPECT_EQ(text->display_text, "first message");
    // Shown again (its texts resolved anew), the screen gets its texts again.
    App().DisplayScreen("error");
    App().ShowError();
    EXPECT_EQ(link->display_text, StringTable::Lookup("Error_Link_Label") + ": TWKQXNBTS000007D0");
    EXPECT_EQ(text->display_text, "second message");
    // The frame shows the screen.
    EXPECT_EQ(Control().LastFrame().width, 738);
    // No process controls this headless window: the drawn error screen quits.
    EXPECT_TRUE(App().quitRequested);
    // A space, a slash and a question mark are encoded, so a code such as "a/b?" stays one path
    // component and cannot begin a query.
    EXPECT_EQ(MakeErrorHelpUrl("en US", "a/b?"),
              "https://help.korvalen.com/App/en%20US/setup/error/a%2Fb%3F");
}

TEST_F(AppTest, TheMessageBoxHidesTheWindowAndCloseEndsTheLoopWithTheCodeOfTheState) {
    App().Update();
    App().PostError("TWKQXNBTS0000000C", "The disk is full", true);
    App().Update();
    EXPECT_FALSE(App().GetWindow()->IsVisible());
    const platform::ShownDialog& box = system_->ShownDialogs().back();
    EXPECT_EQ(box.kind, "warning");
    EXPECT_EQ(box.text, "The disk is full");
    EXPECT_EQ(box.caption, StringTable::Lookup("WindowTitle_VellicorSetup"));
    // The update that showed the box leaves the closing to later ones; after two more the quit is
    // posted with code 1 for the error.
    App().Update();
    App().Update();
    EXPECT_TRUE(system_->QuitPosted());
    EXPECT_EQ(system_->QuitCode(), 1);
    // The app keeps the window object after Close, so its state can still be asked. The
    // accessibility registry, however, must no longer hold a provider for the screen.
    EXPECT_TRUE(App().GetWindow()->IsDestroyed());
    EXPECT_EQ(accessibility::GetProviderRegistry().GetScreenProvider(), nullptr);
}

TEST_F(AppTest, AFinishedFlowClosesWithCodeZero) {
    App().Update();
    // Set by hand in place of the worker's end. Without an error the same way out gives code 0.
    App().bootstrapFinished = true;
    App().Update();
    App().Update();
    EXPECT_TRUE(system_->QuitPosted());
    EXPECT_EQ(system_->QuitCode(), 0);
}

TEST_F(AppTest, TheDragAreaMovesTheWindowWithThePointerAndMinimizeIconifies) {
    App().DisplayScreen("error");
    ui::Screen* screen = App().GetCurrentScreen();
    // The frame is the first layer of the screen and so lies beneath the others; the press at
    // 100,20 is meant to reach it past the controls.
    auto* frame = dynamic_cast<ui::Frame*>(screen->layers.front().get());
    ASSERT_NE(frame, nullptr);
    frame->drag_handler = [&](float x, float y) { App().DragWindow(x, y); };
    platform::Window& window = *App().GetWindow();
    // A copy, because the drag changes the window's own rectangle. The pointer goes from 100,20 to
    // 150,60, so the window must move by 50 and 40.
    const platform::WindowRect before = window.GetRect();
    Control().InjectMouse(platform::WM_LBUTTONDOWN, 100, 20);
    Control().InjectMouse(platform::WM_MOUSEMOVE, 150, 60);
    Control().InjectMouse(platform::WM_LBUTTONUP, 150, 60);
    EXPECT_EQ(window.GetRect().x, before.x + 50);
    EXPECT_EQ(window.GetRect().y, before.y + 40);
    App().Minimize();
    EXPECT_TRUE(window.IsIconic());
    App().SetTitle();
    EXPECT_EQ(window.GetTitle(), StringTable::Lookup("WindowTitle_VellicorSetup"));
}

// A screen that cannot be built ends the program through the fatal-error
// box with code 1, not by an exception out of the loop.
TEST_F(AppTest, AMissingScreenEndsTheProgramWithCodeOne) {
    // The fatal error ends the whole process, so this runs in a child and the test reads its exit
    // code. If the screen were shown after all, the loop would run out and return 0, which fails
    // the check.
    const int code = InChild([&] {
        App().requestedUiState = UISTATE_RUNNING_INTERSTITIAL;
        for (int i = 0; i < 100; ++i) system_->PumpMessages(20);
        return 0;
    });
    EXPECT_EQ(code, 1);
}

}  // namespace
}  // namespace Bootstrapper
