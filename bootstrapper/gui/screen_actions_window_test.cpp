// The language choice in the real (headless) installer window: the mouse,
// the keys and the game pad reach the language screen's handlers through the
// window's routing.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "accessibility/registry.h"
#include "bootstrapper/bootstrap_test_support_for_test.h"
#include "bootstrapper/gui/gamepad.h"
#include "bootstrapper/gui/recording_programs_for_test.h"
#include "bootstrapper/gui/screen_actions_test_support_for_test.h"
#include "bootstrapper/gui/win32_app.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/service_endpoints.h"
#include "platform/gamepad_events_for_test.h"
#include "platform/known_folders.h"
#include "platform/registry.h"
#include "platform/window.h"
#include "ui/button.h"
#include "ui/screen.h"
#include "ui/selectable.h"
#include "ui/string_table.h"

namespace Bootstrapper {
namespace {

using namespace testing;

// The installer window on a headless window system, over a scripted flow.
class WindowTest : public FlowTest {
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
    }
    void TearDown() override {
        app_.reset();
        system_.reset();
        FlowTest::TearDown();
    }

    platform::HeadlessControl& Control() { return *system_->Headless(); }
    void Click(const ui::Layer& layer) {
        const int x = static_cast<int>(layer.bounds.x + layer.bounds.w / 2);
        const int y = static_cast<int>(layer.bounds.y + layer.bounds.h / 2);
        Control().InjectMouse(platform::WM_LBUTTONDOWN, x, y);
        Control().InjectMouse(platform::WM_LBUTTONUP, x, y);
    }

    std::unique_ptr<platform::WindowSystem> system_;
    std::unique_ptr<Win32App> app_;
};

class LanguageWindowTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        app_->SetUIState(UISTATE_RUNNING_LANGUAGE);
        screen_ = app_->GetCurrentScreen();
        ASSERT_EQ(screen_, app_->GetScreen("language"));
    }

    ScriptedBootstrap& Flow() { return static_cast<ScriptedBootstrap&>(*app_->bootstrap); }
    std::string Title() { return app_->GetWindow()->GetTitle(); }
    ui::RadioButton* Radio(const char* locale) {
        return screen_->FindLayer<ui::RadioButton>(locale);
    }
    std::string ContinueText() {
        return screen_->FindLayer<ui::Button>("select_language_button")->display_text;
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

// The install form's "Change" link through the window's real picker: the
// folder picked (an existing one, or the parent of a missing one, with the
// product's folder below it) goes to the Agent; a cancel changes nothing; the
// Agent's next form shows the new folder and brings a new accessibility root.
TEST_F(WindowTest, AFolderChangeReachesTheAgentAndTheNextFormRefreshes) {
    SimpleInstallContext& context = UseContextAgentManager(*app_).UseContext(app_.get());
    const std::string games = platform::MachineRoot() + "/Games";
    std::filesystem::create_directories(games + "/Existing");
    InstallFormInfo form;
    form.chosenFolder = games + "/Old/Tarnwick";
    form.folderName = "Tarnwick";
    app_->ShowInstallForm(form);
    app_->SetUIState(UISTATE_RUNNING_INSTALL_INIT);
    ui::Screen* splash = app_->GetCurrentScreen();
    ASSERT_EQ(splash, app_->GetScreen("splash"));
    const ui::Layer* change = nullptr;
    for (const auto& layer : splash->layers)
        if (layer->action == "change_tarn") change = layer.get();
    ASSERT_NE(change, nullptr);
    const auto location = [&] {
        return splash->FindLayer<ui::Label>("tarn_install_location")->display_text;
    };

    const struct {
        const char* name;
        bool chosen;
        std::string answer;
        std::string sent;  // the Agent's install folder afterwards
    } cases[] = {
        {"an existing folder", true, games + "/Existing", games + "/Existing/Tarnwick"},
        {"a missing folder stands for its parent", true, games + "/Missing", games + "/Tarnwick"},
        {"cancel", false, "", games + "/Tarnwick"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string shown = location();
        Control().QueuePickerAnswer(c.chosen, c.answer);
        Click(*change);
        EXPECT_EQ(system_->ShownDialogs().back().kind, "folder");
        EXPECT_EQ(context.GetAnswers().game_dir, c.sent);
        EXPECT_EQ(app_->providerFresh, !c.chosen);
        EXPECT_EQ(location(), shown);  // until the Agent answers
        if (!c.chosen) continue;

        accessibility::BaseProvider* root =
            accessibility::GetProviderRegistry().GetScreenProvider();
        ASSERT_NE(root, nullptr);
        form.chosenFolder = c.sent;
        app_->ShowInstallForm(form);
        EXPECT_EQ(location(), c.sent);
        EXPECT_TRUE(app_->providerFresh);
        accessibility::BaseProvider* now = accessibility::GetProviderRegistry().GetScreenProvider();
        EXPECT_NE(now, root);  // `root` is still held, so its address is not reused
        now->Release();
        root->Release();
    }
}

// The error screen's link opens its help page only while an error is shown;
// the product page opens on the same host.
TEST_F(WindowTest, TheErrorLinkAndTheProductPageOpenInTheBrowser) {
    RecordingPrograms programs(root_.path());
    programs.Make("xdg-open", 0);
    const std::string code = "TWKQXNBTS0000000C";
    app_->PostError(code, "Something failed", false);
    app_->SetUIState(UISTATE_RUNNING_ERROR);
    app_->ShowError();
    auto* link = app_->GetCurrentScreen()->FindLayer<ui::Link>("error_link");
    ASSERT_NE(link, nullptr);
    const std::string locale = app_->locator->GetCurrentLocale();
    Click(*link);
    EXPECT_EQ(programs.Recorded(),
              (RecordingPrograms::Starts{{"xdg-open", MakeErrorHelpUrl(locale, code)}}));

    programs.Forget();
    app_->PostError("", "", false);
    link->Activate();
    EXPECT_FALSE(programs.AnyStarted());

    app_->OpenAppPage();
    EXPECT_EQ(programs.Recorded(),
              (RecordingPrograms::Starts{
                  {"xdg-open", "https://" + GetHelpHost() + "/App/" + locale + "/setup/app"}}));
}

}  // namespace
}  // namespace Bootstrapper
