/*
 * Checks the screen actions at two levels. The first fixture loads real layouts without a
 * controller and tests the hash, the form check and the saved locale on their own; the second
 * drives a scripted controller through button presses and Agent forms and reads the results from
 * layers, states and the registry. Settings, resources, hooks and the current language are shared
 * by the whole process, so the fixtures set what they need before each test and the first one
 * resets its own changes afterwards.
 */
#include "bootstrapper/gui/screen_actions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bootstrapper/agent_manager.h"
#include "bootstrapper/bootstrap_test_support_for_test.h"
#include "bootstrapper/gui/gui_controller.h"
#include "bootstrapper/gui/screen_actions_test_support_for_test.h"
#include "bootstrapper/install_context.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/settings.h"
#include "platform/forked_child_for_test.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/test_root.h"
#include "ui/button.h"
#include "ui/screen.h"
#include "ui/selectable.h"
#include "ui/string_table.h"

namespace Bootstrapper {
namespace {

// The shipped settings with the required-space line allowed.
constexpr char kToolSettingsOff[] = R"({"BaseSetupName": "Tarnwick-Setup",
    "ClientProductCode": "Qpa", "ProductCode": "qpa", "ProductUid": "tarnwick",
    "IsVellicorTool": false, "DefaultLocale": "zhCN", "resource_map": {}})";

// Layouts are loaded here with hooks that hand every string back unchanged, so loading needs
// neither a text nor an asset resolver.
class ScreenActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ui::TextHook() = [](const std::string& s) { return s; };
        ui::AssetHook() = [](const std::string& s) { return s; };
        StringTable::SetCurrentLanguage("enUS");
    }
    // The hooks, test resources and settings outlive the fixture, so they are cleared here;
    // otherwise the next test would run with this one's settings.
    void TearDown() override {
        ui::TextHook() = nullptr;
        ui::AssetHook() = nullptr;
        platform::ResetTestResources();
        Settings::Reset();
    }

    // Fails the test but still returns when the layout cannot be loaded, because ASSERT macros
    // cannot be used in a function that returns a value. Callers therefore assert the pointer
    // again.
    static std::unique_ptr<ui::Screen> Splash() {
        ui::ScreenLoad load = ui::LoadScreen("splash");
        EXPECT_NE(load.screen, nullptr) << load.error;
        return std::move(load.screen);
    }

    platform::ScopedTestRoot root_{"screen_actions"};
};

// The empty string leaves the start value untouched, since the loop never runs. For "a" the start
// value is XORed with 0x61 and multiplied once, wrapping at 32 bits, which gives 0xE40C292C.
TEST(ActionHash, IsTheFnv1aOfTheActionsBytes) {
    EXPECT_EQ(ActionHash(""), 0x811C9DC5u);
    EXPECT_EQ(ActionHash("a"), 0xE40C292Cu);
    EXPECT_EQ(ActionHash("foobar"), 0xBF9CF968u);
    // The hash-only entries stay apart from the named ones.
    for (const uint32_t named : {kActionExit, kActionMinimize, kActionDrag, kActionInstall,
                                 kActionChangeFolder, kActionSelectedLanguage, kActionErrorLink})
        for (const uint32_t bare :
             {kActionSelectLanguage, kActionLeaveInterstitial, kActionOpenAppPage})
            EXPECT_NE(named, bare);
}

// One form after the other on the real install form, as the Agent sends them:
// each code's notice, its visibility, the problem looks, the required-space
// line (setup mode) and the install button.
TEST_F(ScreenActionsTest, InstallFormCodesOnTheSplashScreen) {
    // The resource has to be in place before the reset, because the settings are read again from
    // it on the next Get.
    platform::AddTestResource("JSON", "SETTINGS.JSON", kToolSettingsOff);
    Settings::Reset();
    // With the tool's settings the required-space line would be hidden at every step and its
    // column below would test nothing.
    ASSERT_FALSE(Settings::Get().IsVellicorTool);
    const auto screen = Splash();
    ASSERT_NE(screen, nullptr);
    auto* notice = screen->FindLayer<ui::Label>("install_form_error");
    auto* space = screen->FindLayer<ui::Status>("tarn_install_space");
    auto* location = screen->FindLayer<ui::Status>("tarn_install_location");
    ui::Layer* required = screen->FindLayer("game_required_space_description");
    auto* button = screen->FindLayer<ui::Button>("install_button");
    // Also proves that the space and location layers are of type ui::Status; with another type the
    // problem looks would be skipped silently.
    ASSERT_TRUE(notice && space && location && required && button);

    // The order of the steps matters, as they all run on one screen. The acceptable code after 801
    // still finds "Insufficient disk space" in the notice, now hidden, and must bring the disabled
    // button back to normal.
    const struct {
        int32_t code;
        const char* notice;  // the notice's text afterwards
        bool noticeShown, spaceAlternate, locationAlternate, requiredShown;
        int32_t buttonState;
    } steps[] = {
        {0, "", false, false, false, true, ui::Button::kNormal},
        {801, "Insufficient disk space", true, true, false, false, ui::Button::kDisabled},
        {0, "Insufficient disk space", false, false, false, true, ui::Button::kNormal},
        {800, "Invalid installation folder", true, false, true, false, ui::Button::kDisabled},
        {804, "Invalid installation folder", true, false, true, false, ui::Button::kDisabled},
        {805, "Invalid installation folder", true, false, true, false, ui::Button::kDisabled},
        {806, "Invalid installation folder", true, false, true, false, ui::Button::kDisabled},
        {808, "Invalid folder name", true, false, true, false, ui::Button::kDisabled},
        // Another code keeps the last notice's text but hides it.
        {802, "Invalid folder name", false, false, false, false, ui::Button::kDisabled},
        {0, "Invalid folder name", false, false, false, true, ui::Button::kNormal},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.code);
        // The returned pointer must be the layout's own install button, whatever the code.
        EXPECT_EQ(GuiController::CheckInstallForm(*screen, s.code, true), button);
        EXPECT_EQ(notice->display_text, s.notice);
        EXPECT_EQ(notice->visible, s.noticeShown);
        EXPECT_EQ(space->alternate, s.spaceAlternate);
        EXPECT_EQ(location->alternate, s.locationAlternate);
        EXPECT_EQ(required->visible, s.requiredShown);
        EXPECT_EQ(button->state, s.buttonState);
    }

    // Outside setup mode the required-space line stays hidden; a button in
    // another look than disabled keeps it when the form is acceptable.
    button->state = ui::Button::kHover;
    // The code is acceptable and the settings allow the line, so setup mode alone decides that it
    // is hidden.
    GuiController::CheckInstallForm(*screen, 0, false);
    EXPECT_FALSE(required->visible);
    EXPECT_EQ(button->state, ui::Button::kHover);
}

// No settings resource is added here, so the shipped one applies. The code is acceptable and setup
// mode is on, which leaves IsVellicorTool as the one condition that hides the line.
TEST_F(ScreenActionsTest, TheShippedToolSettingsHideTheRequiredSpaceLine) {
    const auto screen = Splash();
    ASSERT_NE(screen, nullptr);
    ASSERT_TRUE(Settings::Get().IsVellicorTool);
    GuiController::CheckInstallForm(*screen, 0, true);
    EXPECT_FALSE(screen->FindLayer("game_required_space_description")->visible);
}

// What the language screen saves is what the Locator reads at the next start.
TEST_F(ScreenActionsTest, TheChosenLocaleIsSavedForTheNextStart) {
    platform::AddTestResource("JSON", "SETTINGS.JSON", R"({"BaseSetupName": "Tarnwick-Setup",
        "ClientProductCode": "Qpa", "ProductCode": "qpa", "ProductUid": "tarnwick",
        "DefaultLocale": "", "resource_map": {}})");
    Settings::Reset();
    ASSERT_TRUE(SaveChosenLocale("zhCN"));
    uint32_t type = 0;
    char16_t value[8] = {};
    // The size is counted in bytes, 16 going in and 8 coming back for "zhCN". Halved, it gives the
    // number of UTF-16 units, so a terminating zero saved along with the text would show up as a
    // fifth character.
    uint32_t size = sizeof value;
    ASSERT_EQ(
        platform::RegistryQueryValue(platform::RegistryHive::CurrentUser,
                                     "Software\\Korvalen\\Launcher", "Locale", &type, value, &size),
        0u);
    EXPECT_EQ(type, platform::kRegSz);
    // Four characters, no terminating zero.
    EXPECT_EQ(std::u16string(value, size / 2), u"zhCN");
    // A newly made Locator stands for the next start: it has nothing of this run to go by but what
    // was saved.
    EXPECT_EQ(Locator().GetSavedLocale(), "zhCN");
    // A second choice must replace the first one under the same value name.
    ASSERT_TRUE(SaveChosenLocale("deDE"));
    EXPECT_EQ(Locator().GetSavedLocale(), "deDE");
}

// ---- The handlers on a controller whose window operations only note that they ran.

class ScreenHandlersTest : public testing::FlowTest {
protected:
    // The base fixture comes first, since the controller is built on what it prepares. The agent
    // manager is put into the controller, and the language is set last so that each test begins in
    // enUS.
    void SetUp() override {
        FlowTest::SetUp();
        controller_ = std::make_unique<testing::ScriptedController>();
        agent_ = &testing::UseContextAgentManager(*controller_);
        StringTable::SetCurrentLanguage("enUS");
    }
    // The controller goes before the base fixture takes down what it was built on.
    void TearDown() override {
        controller_.reset();
        FlowTest::TearDown();
    }

    std::unique_ptr<testing::ScriptedController> controller_;
    // Not owned: it refers to the agent manager in use by controller_ and must not be used once
    // that is gone.
    testing::ContextAgentManager* agent_ = nullptr;
};

// One small screen holds a case for each rule: two buttons sharing an action, a label whose type
// does not fit its action, an empty action, an action that is unknown, and one that is known by
// its number only.
TEST_F(ScreenHandlersTest, ActionsAreBoundByTheirHash) {
    ui::Screen screen("test");
    std::string error;
    ASSERT_TRUE(ui::BuildScreen(screen, R"({"screen": [
        {"frame": {"bounds": [0, 0, 100, 100], "box": [0, 0, 100, 20], "action": "drag"}},
        {"button": {"id": "one", "bounds": [0, 0, 10, 10], "action": "minimize", "state": 2}},
        {"button": {"id": "two", "bounds": [0, 0, 10, 10], "action": "minimize", "state": 2}},
        {"label": {"id": "label", "bounds": [0, 0, 10, 10], "action": "exit"}},
        {"button": {"id": "empty", "bounds": [0, 0, 10, 10], "action": "", "state": 2}},
        {"button": {"id": "other", "bounds": [0, 0, 10, 10], "action": "exit_", "state": 2}},
        {"button": {"id": "leave", "bounds": [0, 0, 10, 10],
                    "action": "leave_interstitial_x5w6pn", "state": 2}},
        {"button": {"id": "exit", "bounds": [0, 0, 10, 10], "action": "exit", "state": 2}}]})",
                                &error))
        << error;
    // Ties the layout's string to the constant that stands in the code as a bare number; if they
    // differed, the "leave" button would stay unbound.
    ASSERT_EQ(ActionHash("leave_interstitial_x5w6pn"), kActionLeaveInterstitial);
    controller_->BindActions(screen);

    auto* frame = dynamic_cast<ui::Frame*>(screen.layers.front().get());
    ASSERT_TRUE(frame && frame->drag_handler);
    // A drag handler takes a position instead of a layer, so it is called directly here.
    frame->drag_handler(5, 5);
    for (const char* id : {"one", "two", "empty", "other", "leave"})
        screen.FindLayer<ui::Button>(id)->Activate();
    // The order is that of the calls above. "empty" and "other" add nothing to it, though they
    // were activated as well.
    EXPECT_EQ(controller_->calls, (std::vector<std::string>{"DragWindow", "Minimize", "Minimize"}));
    EXPECT_FALSE(screen.FindLayer<ui::Button>("empty")->click_handler);
    EXPECT_FALSE(screen.FindLayer<ui::Button>("other")->click_handler);
    // No form is waiting, so leaving the interstitial only sets the flag.
    EXPECT_TRUE(controller_->interstitialPassed);
    // Still false after "exit_" was activated: a single extra character gives another hash and so
    // no binding.
    EXPECT_FALSE(controller_->quitRequested.load());
    screen.FindLayer<ui::Button>("exit")->Activate();
    EXPECT_TRUE(controller_->quitRequested.load());
}

TEST_F(ScreenHandlersTest, InstallHandsTheBoxsChoiceAndConfirmsTheForm) {
    SimpleInstallContext& context = agent_->UseContext(controller_.get());
    // Switched off beforehand, so that the "all" found in the answers can only come from the
    // install button's handler.
    context.SetShortcuts(false);
    ui::Screen* splash = controller_->GetScreen("splash");
    // The unselected box is the telling case, because a missing box would count as selected.
    splash->FindLayer<ui::Checkbox>("tarn_runonstartup_checkbox")->SetSelected(false);
    ASSERT_FALSE(context.GetAnswers().finalized);
    // Goes through the handler bound to the layout's "install" action instead of calling
    // ConfirmInstall directly.
    splash->FindLayer<ui::Button>("install_button")->Activate();
    EXPECT_FALSE(controller_->runOnStartup.load());
    EXPECT_FALSE(agent_->GetRunOnStartup());
    const Agent::LocalRequestInfo answers = context.GetAnswers();
    EXPECT_TRUE(answers.finalized);
    EXPECT_EQ(answers.shortcut, "all");
    // A wait of 0 does not block, so the event must already have been set by the confirmation.
    EXPECT_TRUE(context.GetEvent().Wait(0));
}

// Two forms go to one controller: the first has a folder name and a space problem, the second no
// name and no problem.
TEST_F(ScreenHandlersTest, TheFormFillsTheSplashScreenAndAsksForIt) {
    const std::string games = root_.str() + "/Games";
    std::filesystem::create_directories(games);
    InstallFormInfo form;
    // Shown as "712 MB", so the sizes count a megabyte as 1,000,000 bytes.
    form.requiredSpace = 712000000;
    form.suggestedFolder = form.chosenFolder = games + "/New/Tarnwick";
    form.folderName = "Tarnwick";
    // The space code must show the notice and disable the button, yet the install screen is
    // requested all the same, so that the user gets to see the problem.
    form.folderError = 801;
    controller_->ShowInstallForm(form);
    ui::Screen* splash = controller_->GetScreen("splash");
    EXPECT_EQ(splash->FindLayer<ui::Label>("tarn_install_location")->display_text,
              games + "/New/Tarnwick");
    EXPECT_EQ(splash->FindLayer<ui::Label>("tarn_install_space")->display_text,
              "712 MB Required, " + StringTable::FormatSize(form.GetFreeSpace()) + " Available");
    EXPECT_TRUE(splash->FindLayer("install_form_error")->visible);
    EXPECT_EQ(splash->FindLayer<ui::Button>("install_button")->state, ui::Button::kDisabled);
    EXPECT_EQ(controller_->requestedUiState.load(), UISTATE_RUNNING_INSTALL_INIT);

    // A form without a folder name fills the texts but asks for nothing.
    controller_->requestedUiState = UISTATE_RUNNING_BOOTSTRAP;
    form.folderName.clear();
    form.folderError = 0;
    controller_->ShowInstallForm(form);
    // The button disabled by the first form is usable again as soon as an acceptable code arrives.
    EXPECT_EQ(splash->FindLayer<ui::Button>("install_button")->state, ui::Button::kNormal);
    EXPECT_EQ(controller_->requestedUiState.load(), UISTATE_RUNNING_BOOTSTRAP);
}

TEST_F(ScreenHandlersTest, TheInterstitialKeepsTheFormUntilItIsLeft) {
    InstallFormInfo form;
    form.chosenFolder = "/opt/Tarnwick";
    form.folderName = "Tarnwick";
    // Only keeps the form and asks for the interstitial; the splash label must stay empty until
    // the user moves on.
    controller_->DisplayInterstitial(form);
    EXPECT_EQ(controller_->requestedUiState.load(), UISTATE_RUNNING_INTERSTITIAL);
    EXPECT_EQ(controller_->GetScreen("splash")
                  ->FindLayer<ui::Label>("tarn_install_location")
                  ->display_text,
              "");
    // Runs the kept form through ShowInstallForm, so the label and the requested state change
    // together.
    controller_->LeaveInterstitial();
    EXPECT_TRUE(controller_->interstitialPassed);
    EXPECT_EQ(controller_->GetScreen("splash")
                  ->FindLayer<ui::Label>("tarn_install_location")
                  ->display_text,
              "/opt/Tarnwick");
    EXPECT_EQ(controller_->requestedUiState.load(), UISTATE_RUNNING_INSTALL_INIT);
}

// Follows the language screen from its first display to the start of the flow, with nothing but
// button presses.
TEST_F(ScreenHandlersTest, ALanguageChosenShowsAtOnceAndContinueStartsTheFlow) {
    controller_->DisplayScreen("language");
    ui::Screen* screen = controller_->GetCurrentScreen();
    ASSERT_NE(screen, nullptr);
    // Preparing the screen selected the button whose id is the current locale.
    EXPECT_TRUE(screen->FindLayer<ui::RadioButton>("enUS")->selected);
    // The focus walk stops at the radio button panel, not at the first entry of the order as such.
    EXPECT_EQ(screen->focus_order.Current(), screen->FindLayer("panel"));
    auto* proceed = screen->FindLayer<ui::Button>("select_language_button");
    EXPECT_EQ(proceed->display_text, "Continue");

    // Displaying the screen has left its own notes; without them the next check sees only what the
    // language choice does.
    controller_->calls.clear();
    screen->FindLayer<ui::RadioButton>("deDE")->Activate();
    EXPECT_EQ(StringTable::GetCurrentLocale(), "deDE");
    // The text of a button that was not touched changes too, because every layer of the current
    // screen is prepared again.
    EXPECT_EQ(proceed->display_text, "Weiter");
    EXPECT_EQ(controller_->calls, (std::vector<std::string>{"SetTitle"}));

    proceed->Activate();
    // The state changes during the click itself, without waiting for a tick to pick up a request.
    EXPECT_EQ(controller_->uiState, UISTATE_RUNNING_BOOTSTRAP);
    EXPECT_EQ(controller_->GetCurrentScreen(), controller_->GetScreen("bootstrap"));
    EXPECT_TRUE(controller_->Flow().languageChosen.load());
    // The locale reaches the locator through the bootstrap's SetLocale, apart from the registry
    // value checked below.
    EXPECT_EQ(controller_->locator->GetCurrentLocale(), "deDE");
    EXPECT_EQ(controller_->Flow().GetRequestedState(), Bootstrap::STATE_CHECK_ENVIRONMENT);
    char16_t value[8] = {};
    uint32_t type = 0, size = sizeof value;
    ASSERT_EQ(
        platform::RegistryQueryValue(platform::RegistryHive::CurrentUser,
                                     "Software\\Korvalen\\Launcher", "Locale", &type, value, &size),
        0u);
    EXPECT_EQ(std::u16string(value, size / 2), u"deDE");
}

// A hive the user cannot write loses only the saved choice: the flow starts
// in the chosen language all the same. As root the confirmation runs in a
// child that dropped to an unprivileged user; otherwise the hive's folder is
// made read-only.
TEST_F(ScreenHandlersTest, AnUnwritableHiveKeepsTheRunGoing) {
    controller_->DisplayScreen("language");
    controller_->GetCurrentScreen()->FindLayer<ui::RadioButton>("frFR")->Activate();
    const std::filesystem::path hive =
        platform::RegistryHivePath(platform::RegistryHive::CurrentUser);
    // Used by both branches. The last term saves once more and must fail, which proves that the
    // hive really was unwritable; without it the test could pass with a save that worked.
    const auto confirm = [this] {
        controller_->GetCurrentScreen()
            ->FindLayer<ui::Button>("select_language_button")
            ->Activate();
        return controller_->Flow().GetRequestedState() == Bootstrap::STATE_CHECK_ENVIRONMENT &&
               controller_->locator->GetCurrentLocale() == "frFR" && !SaveChosenLocale("frFR");
    };
    // Root is not held back by permission bits, so a read-only folder would not stop the write.
    if (platform::CurrentEffectiveUserId() != 0) {
        std::filesystem::permissions(hive.parent_path(), std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_exec);
        EXPECT_TRUE(confirm());
        // Given back before the test goes on, so that the folder can be read and removed as usual.
        std::filesystem::permissions(hive.parent_path(), std::filesystem::perms::owner_all);
    } else {
        // The child works on a copy of the controller, so its results cannot be read here; the
        // outcome comes back as its exit code alone.
        EXPECT_EQ(
            platform::testing::RunForkedAsUser(65534, 65534, [&] { return confirm() ? 0 : 1; }), 0);
    }
    uint32_t type = 0, size = 0;
    // Neither branch may leave a saved locale behind, so the query has to fail.
    EXPECT_EQ(platform::RegistryQueryValue(platform::RegistryHive::CurrentUser,
                                           "Software\\Korvalen\\Launcher", "Locale", &type, nullptr,
                                           &size),
              2u);
}

// Shown and hidden cases alternate on one controller, so the layers must be switched off again as
// well as on. The two spellings of the Korean code show that letter case does not matter.
TEST_F(ScreenHandlersTest, TheUninstallInstructionsShowInKoreanOnly) {
    for (const auto& [locale, shown] : std::vector<std::pair<std::string, bool>>{
             {"KOKR", true}, {"enUS", false}, {"kokr", true}, {"zhCN", false}}) {
        SCOPED_TRACE(locale);
        StringTable::SetCurrentLanguage(locale);
        // Displaying the screen is what prepares the form, so it has to follow the language
        // change.
        controller_->DisplayScreen("splash");
        ui::Screen* splash = controller_->GetScreen("splash");
        EXPECT_EQ(splash->FindLayer("uninstall_instructions_header")->visible, shown);
        auto* description = splash->FindLayer<ui::Label>("uninstall_instructions_description");
        EXPECT_EQ(description->visible, shown);
        // For other locales the description's text is not set, so only its visibility is checked.
        if (shown) {
            EXPECT_EQ(description->display_text, StringTable::Lookup("Uninstall_Description_Win"));
        }
    }
}

// An install form of the Agent that the context cannot answer reaches the
// window on the next tick's work and shows with its notice.
TEST_F(ScreenHandlersTest, AnAgentsFormReachesTheInstallFormThroughTheWorkQueue) {
    SimpleInstallContext& context = agent_->UseContext(controller_.get());
    Agent::Scoped<Agent::InstallForm> form = Agent::MakeScoped<Agent::InstallForm>();
    form->game_dir.game_dir = "/opt/Games/Tarnwick";
    form->game_dir.dirname = "Tarnwick";
    // This code belongs to the folder class and has a notice of its own, which is looked for after
    // the work has run.
    form->game_dir.error = 808;
    form->game_dir.required_space_info.size = 1230000000;
    form->eula.eula = true;  // the licence asks for the user's acceptance
    // The form is only queued for the window by this call; the two checks that follow prove that
    // neither the layers nor the requested state have changed yet.
    context.OnInstallFormRequest(form);
    ui::Screen* splash = controller_->GetScreen("splash");
    EXPECT_EQ(splash->FindLayer<ui::Label>("tarn_install_location")->display_text, "");
    EXPECT_EQ(controller_->requestedUiState.load(), UISTATE_RUNNING_INVISIBLE);

    // Stands in for the controller's next tick and carries the form through the presenter to the
    // splash screen.
    controller_->RunQueuedWork();
    EXPECT_EQ(splash->FindLayer<ui::Label>("tarn_install_location")->display_text,
              "/opt/Games/Tarnwick");
    EXPECT_EQ(splash->FindLayer<ui::Label>("install_form_error")->display_text,
              "Invalid folder name");
    // A folder name that is not empty is also what makes ShowInstallForm ask for the install
    // state, even though the form has a problem.
    EXPECT_EQ(controller_->installFolderName, "Tarnwick");
    EXPECT_EQ(controller_->requestedUiState.load(), UISTATE_RUNNING_INSTALL_INIT);
}

}  // namespace
}  // namespace Bootstrapper
