#include "bootstrapper/gui/screen_actions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bootstrapper/gui/gui_controller.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/settings.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/test_root.h"
#include "ui/button.h"
#include "ui/screen.h"
#include "ui/string_table.h"

namespace Bootstrapper {
namespace {

// The shipped settings with the required-space line allowed.
constexpr char kToolSettingsOff[] = R"({"BaseSetupName": "Tarnwick-Setup",
    "ClientProductCode": "Qpa", "ProductCode": "qpa", "ProductUid": "tarnwick",
    "IsVellicorTool": false, "DefaultLocale": "zhCN", "resource_map": {}})";

class ScreenActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ui::TextHook() = [](const std::string& s) { return s; };
        ui::AssetHook() = [](const std::string& s) { return s; };
        StringTable::SetCurrentLanguage("enUS");
    }
    void TearDown() override {
        ui::TextHook() = nullptr;
        ui::AssetHook() = nullptr;
        platform::ResetTestResources();
        Settings::Reset();
    }

    static std::unique_ptr<ui::Screen> Splash() {
        ui::ScreenLoad load = ui::LoadScreen("splash");
        EXPECT_NE(load.screen, nullptr) << load.error;
        return std::move(load.screen);
    }

    platform::ScopedTestRoot root_{"screen_actions"};
};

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
    platform::AddTestResource("JSON", "SETTINGS.JSON", kToolSettingsOff);
    Settings::Reset();
    ASSERT_FALSE(Settings::Get().IsVellicorTool);
    const auto screen = Splash();
    ASSERT_NE(screen, nullptr);
    auto* notice = screen->FindLayer<ui::Label>("install_form_error");
    auto* space = screen->FindLayer<ui::Status>("tarn_install_space");
    auto* location = screen->FindLayer<ui::Status>("tarn_install_location");
    ui::Layer* required = screen->FindLayer("game_required_space_description");
    auto* button = screen->FindLayer<ui::Button>("install_button");
    ASSERT_TRUE(notice && space && location && required && button);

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
    GuiController::CheckInstallForm(*screen, 0, false);
    EXPECT_FALSE(required->visible);
    EXPECT_EQ(button->state, ui::Button::kHover);
}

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
    uint32_t size = sizeof value;
    ASSERT_EQ(
        platform::RegistryQueryValue(platform::RegistryHive::CurrentUser,
                                     "Software\\Korvalen\\Launcher", "Locale", &type, value, &size),
        0u);
    EXPECT_EQ(type, platform::kRegSz);
    // Four characters, no terminating zero.
    EXPECT_EQ(std::u16string(value, size / 2), u"zhCN");
    EXPECT_EQ(Locator().GetSavedLocale(), "zhCN");
    ASSERT_TRUE(SaveChosenLocale("deDE"));
    EXPECT_EQ(Locator().GetSavedLocale(), "deDE");
}

}  // namespace
}  // namespace Bootstrapper
