// The language choice in the real (headless) installer window: the mouse,
// the keys and the game pad reach the language screen's handlers through the
// window's routing.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bootstrapper/bootstrap_test_support_for_test.h"
#include "bootstrapper/gui/gamepad.h"
#include "bootstrapper/gui/win32_app.h"
#include "bootstrapper/locator.h"
#include "platform/gamepad_events_for_test.h"
#include "platform/registry.h"
#include "platform/window.h"
#include "ui/button.h"
#include "ui/screen.h"
#include "ui/selectable.h"
#include "ui/string_table.h"

namespace Bootstrapper {
namespace {

using namespace testing;

class LanguageWindowTest : public FlowTest {
protected:
    void SetUp() override {
        FlowTest::SetUp();
        std::string error;
        system_ = platform::OpenHeadlessWindowSystem({1920, 1080}, "", &error);
        ASSERT_NE(system_, nullptr) << error;
        app_ = std::make_unique<Win32App>(
            [](GuiController* c) { return std::make_shared<ScriptedBootstrap>(c); }, system_.get());
        app_->Open();
        StringTable::SetCurrentLanguage("enUS");
        app_->SetUIState(UISTATE_RUNNING_LANGUAGE);
        screen_ = app_->GetCurrentScreen();
        ASSERT_EQ(screen_, app_->GetScreen("language"));
    }
    void TearDown() override {
        app_.reset();
        system_.reset();
        FlowTest::TearDown();
    }

    platform::HeadlessControl& Control() { return *system_->Headless(); }
    ScriptedBootstrap& Flow() { return static_cast<ScriptedBootstrap&>(*app_->bootstrap); }
    std::string Title() { return app_->GetWindow()->GetTitle(); }
    ui::RadioButton* Radio(const char* locale) {
        return screen_->FindLayer<ui::RadioButton>(locale);
    }
    std::string ContinueText() {
        return screen_->FindLayer<ui::Button>("select_language_button")->display_text;
    }
    void Click(const ui::Layer& layer) {
        const int x = static_cast<int>(layer.bounds.x + layer.bounds.w / 2);
        const int y = static_cast<int>(layer.bounds.y + layer.bounds.h / 2);
        Control().InjectMouse(platform::WM_LBUTTONDOWN, x, y);
        Control().InjectMouse(platform::WM_LBUTTONUP, x, y);
    }
    std::u16string SavedLocale() {
        char16_t value[8] = {};
        uint32_t type = 0, size = sizeof value;
        if (platform::RegistryQueryValue(platform::RegistryHive::CurrentUser,
                                         "Software\\Korvalen\\Launcher", "Locale", &type, value,
                                         &size) != 0)
            return u"";
        return std::u16string(value, size / 2);
    }
    void ExpectTheFlowStartedIn(const std::string& locale) {
        EXPECT_EQ(app_->uiState, UISTATE_RUNNING_BOOTSTRAP);
        EXPECT_EQ(app_->currentScreenName, "bootstrap");
        EXPECT_TRUE(Flow().languageChosen.load());
        EXPECT_EQ(app_->locator->GetCurrentLocale(), locale);
        EXPECT_EQ(Flow().GetRequestedState(), Bootstrap::STATE_CHECK_ENVIRONMENT);
        EXPECT_EQ(SavedLocale(), std::u16string(locale.begin(), locale.end()));
    }

    std::unique_ptr<platform::WindowSystem> system_;
    std::unique_ptr<Win32App> app_;
    ui::Screen* screen_ = nullptr;
};

TEST_F(LanguageWindowTest, ASelectionChangesTextsAndTitleAtOnceAndContinueStartsTheFlow) {
    EXPECT_TRUE(Radio("enUS")->selected);
    EXPECT_EQ(Title(), "Tarnwick Setup");
    EXPECT_EQ(ContinueText(), "Continue");

    Click(*Radio("jaJP"));
    EXPECT_EQ(StringTable::GetCurrentLocale(), "jaJP");
    EXPECT_FALSE(Radio("enUS")->selected);
    EXPECT_EQ(ContinueText(), StringTable::Lookup("Btn_Continue"));
    EXPECT_NE(ContinueText(), "Continue");
    EXPECT_EQ(Title(), app_->GetWindowTitleText());
    EXPECT_NE(Title(), "Tarnwick Setup");
    EXPECT_EQ(app_->currentScreenName, "language");  // nothing confirmed yet

    Click(*screen_->FindLayer("select_language_button"));
    ExpectTheFlowStartedIn("jaJP");
}

// The pad: the D-pad moves the selection, A moves on to Continue and presses
// it. Nothing reaches the window while it lacks the focus, and a button held
// then counts only once it was let go.
TEST_F(LanguageWindowTest, ThePadMovesTheSelectionAndPressesContinueOnlyWithTheFocus) {
    platform::test::RecordedPad pad;
    XInputLibrary::Get().source().UseReader(pad.TakeReader());
    const auto tick = [this] {
        app_->GetWindow()->SendMessage(platform::WM_TIMER, Win32App::kPadTimer, 0);
    };
    tick();

    app_->GetWindow()->ShowWindow(platform::SW_MINIMIZE);
    ASSERT_FALSE(app_->GetWindow()->HasFocus());
    pad.Button(platform::kPadDpadDown, true);
    tick();
    pad.Button(platform::kPadDpadDown, false);
    pad.Button(platform::kPadA, true);
    tick();
    tick();
    EXPECT_TRUE(Radio("enUS")->selected);
    EXPECT_EQ(app_->currentScreenName, "language");

    // A is still held when the window comes back: it counts once let go.
    app_->GetWindow()->ShowWindow(platform::SW_RESTORE);
    ASSERT_TRUE(app_->GetWindow()->HasFocus());
    tick();
    EXPECT_EQ(screen_->focus_order.Current(), screen_->FindLayer("panel"));
    pad.Button(platform::kPadA, false);
    tick();
    EXPECT_EQ(screen_->focus_order.Current(), screen_->FindLayer("panel"));

    // Down from English (US) is French, in the same column.
    pad.Button(platform::kPadDpadDown, true);
    tick();
    pad.Button(platform::kPadDpadDown, false);
    tick();
    EXPECT_TRUE(Radio("frFR")->selected);
    EXPECT_EQ(StringTable::GetCurrentLocale(), "frFR");
    EXPECT_EQ(ContinueText(), StringTable::Lookup("Btn_Continue"));

    pad.Button(platform::kPadA, true);
    tick();
    EXPECT_EQ(screen_->focus_order.Current(), screen_->FindLayer("select_language_button"));
    pad.Button(platform::kPadA, false);
    tick();
    ExpectTheFlowStartedIn("frFR");
}

}  // namespace
}  // namespace Bootstrapper
