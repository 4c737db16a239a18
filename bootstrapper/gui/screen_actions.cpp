#include "bootstrapper/gui/screen_actions.h"

#include <vector>

#include "bootstrapper/bootstrap.h"
#include "bootstrapper/gui/gui_controller.h"
#include "bootstrapper/settings.h"
#include "core/registry/registry.h"
#include "core/text/utf.h"
#include "platform/ascii_case.h"
#include "ui/button.h"
#include "ui/screen.h"
#include "ui/selectable.h"
#include "ui/string_table.h"

namespace Bootstrapper {
namespace {

constexpr char kLocaleSubKey[] = "Launcher";
constexpr char kLocaleValue[] = "Locale";

void SetVisible(ui::Screen& screen, const char* id, bool visible) {
    if (ui::Layer* layer = screen.FindLayer(id)) layer->visible = visible;
}

bool InSetupMode(const std::shared_ptr<Bootstrap>& bootstrap) {
    return bootstrap && bootstrap->IsSetupMode();
}

}  // namespace

InstallFormCheck ClassifyInstallFormCode(int32_t code) {
    switch (code) {
        case 0:
            return {0, nullptr, nullptr};
        case 801:
            return {1, "Notice_InsufficientSpace", "tarn_install_space"};
        case 800:
        case 804:
        case 805:
        case 806:
            return {2, "Notice_InvalidInstallFolder", "tarn_install_location"};
        case 808:
            return {2, "Notice_InvalidFolderName", "tarn_install_location"};
        default:
            return {3, nullptr, nullptr};
    }
}

bool SaveChosenLocale(const std::string& locale) {
    char path[Korvalen::Registry::kKeyPathSize];
    Korvalen::Registry::MakeUserKeyPath(kLocaleSubKey, path);
    // A REG_SZ holds UTF-16 here, as the Locator reads it back; the value
    // carries the locale's characters and no terminating zero.
    std::vector<char16_t> wide(locale.size() + 1, 0);
    Korvalen::String::Utf8ToWide(wide.data(), static_cast<uint32_t>(wide.size()), locale.c_str());
    size_t units = 0;
    while (units < wide.size() && wide[units]) ++units;
    return platform::RegistrySetValue(Korvalen::Registry::HKEY_CURRENT_USER, path, kLocaleValue,
                                      Korvalen::Registry::REG_SZ, wide.data(),
                                      static_cast<uint32_t>(units * sizeof(char16_t))) == 0;
}

ui::Button* GuiController::CheckInstallForm(ui::Screen& screen, int32_t code, bool setupMode) {
    const InstallFormCheck check = ClassifyInstallFormCode(code);
    auto* notice = screen.FindLayer<ui::Label>("install_form_error");
    if (notice && check.noticeKey) notice->display_text = StringTable::Lookup(check.noticeKey);
    if (auto* space = screen.FindLayer<ui::Status>("tarn_install_space"))
        space->alternate = check.formClass == 1;
    if (auto* location = screen.FindLayer<ui::Status>("tarn_install_location"))
        location->alternate = check.formClass == 2;
    if (notice) notice->visible = check.formClass == 1 || check.formClass == 2;
    SetVisible(screen, "game_required_space_description",
               check.formClass == 0 && !Settings::Get().IsVellicorTool && setupMode);
    auto* button = screen.FindLayer<ui::Button>("install_button");
    if (button) {
        if (check.formClass != 0)
            button->state = ui::Button::kDisabled;
        else if (button->state == ui::Button::kDisabled)
            button->state = ui::Button::kNormal;
    }
    return button;
}

void GuiController::PrepareInstallForm(ui::Screen& screen) {
    if (ui::Layer* space = screen.FindLayer("game_required_space_description"))
        space->visible =
            space->visible && !Settings::Get().IsVellicorTool && InSetupMode(bootstrap);
    const bool korean = platform::AsciiEqualIgnoringCase(StringTable::GetCurrentLocale(), "koKR");
    SetVisible(screen, "uninstall_instructions_header", korean);
    SetVisible(screen, "uninstall_instructions_description", korean);
    if (korean) {
        if (auto* description = screen.FindLayer<ui::Label>("uninstall_instructions_description"))
            description->display_text = StringTable::Lookup("Uninstall_Description_Win");
    }
}

void GuiController::PrepareLanguageScreen(ui::Screen& screen) {
    if (auto* current = screen.FindLayer<ui::Selectable>(StringTable::GetCurrentLocale()))
        current->SetSelected(true);
    ui::FocusList& order = screen.focus_order;
    if (!order.Current()) return;
    order.SetCurrent(order.entries().front().layer);
    const ui::Layer* last = order.entries().back().layer;
    // At most one step per entry, so an order whose last entry is hidden
    // cannot turn the walk into a loop.
    for (size_t steps = 0; steps < order.size(); ++steps) {
        ui::Layer* current = order.Current();
        if (current->LayerKind() == ui::kKindRadioButtonPanel || current == last) break;
        order.SetCurrent(order.NextVisible());
    }
}

}  // namespace Bootstrapper
