/*
 * Ties the layouts' action strings to the controller's handlers and carries the install form from
 * the Agent to the splash screen and the user's answers back. InstallScreenActionHooks registers
 * PresentInstallForm, which shows a form at once or keeps it until the interstitial is left;
 * BindActions attaches the handlers that later confirm the form, change its folder or choose the
 * language. The form's paths share the controller's lock, which must stay recursive because they
 * take it again while holding it. They do not switch screens themselves but set requestedUiState,
 * and only towards a later state.
 */
#include "bootstrapper/gui/screen_actions.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "accessibility/screen_provider.h"
#include "bootstrapper/agent_manager.h"
#include "bootstrapper/bootstrap.h"
#include "bootstrapper/gui/gui_controller.h"
#include "bootstrapper/gui/open_in_browser.h"
#include "bootstrapper/install_context.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/service_endpoints.h"
#include "bootstrapper/settings.h"
#include "core/log/log.h"
#include "core/registry/registry.h"
#include "core/text/utf.h"
#include "platform/ascii_case.h"
#include "telemetry/telemetry_events.h"
#include "ui/button.h"
#include "ui/screen.h"
#include "ui/selectable.h"
#include "ui/string_table.h"

namespace Bootstrapper {
namespace {

constexpr char kLocaleSubKey[] = "Launcher";
constexpr char kLocaleValue[] = "Locale";

// An id that the layout lacks is skipped, so a layout may leave such a layer out.
void SetVisible(ui::Screen& screen, const char* id, bool visible) {
    if (ui::Layer* layer = screen.FindLayer(id)) layer->visible = visible;
}

// A controller without a bootstrap counts as being outside setup mode.
bool InSetupMode(const std::shared_ptr<Bootstrap>& bootstrap) {
    return bootstrap && bootstrap->IsSetupMode();
}

}  // namespace

// Codes outside the listed ones fall into class 3: 802, for example, brings no notice, yet
// CheckInstallForm still disables the install button for it, as for every class but 0.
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
    // UTF-8 text never needs more UTF-16 units than it has bytes, so size() + 1 units leave room
    // for the text and a closing zero.
    Korvalen::String::Utf8ToWide(wide.data(), static_cast<uint32_t>(wide.size()), locale.c_str());
    size_t units = 0;
    while (units < wide.size() && wide[units]) ++units;
    // The length is given in bytes: "zhCN" is 4 units and is written as 8 bytes. The registry call
    // answers 0 on success.
    return platform::RegistrySetValue(Korvalen::Registry::HKEY_CURRENT_USER, path, kLocaleValue,
                                      Korvalen::Registry::REG_SZ, wide.data(),
                                      static_cast<uint32_t>(units * sizeof(char16_t))) == 0;
}

// Sets the looks and visibility anew from the code alone, so it can run again for each form on the
// same screen. A layer missing from the layout is passed over; the result is the install button,
// or null without one.
ui::Button* GuiController::CheckInstallForm(ui::Screen& screen, int32_t code, bool setupMode) {
    const InstallFormCheck check = ClassifyInstallFormCode(code);
    auto* notice = screen.FindLayer<ui::Label>("install_form_error");
    // Classes 0 and 3 have no notice key and leave the former text in place; it does no harm
    // because the notice is hidden for them further down.
    if (notice && check.noticeKey) notice->display_text = StringTable::Lookup(check.noticeKey);
    if (auto* space = screen.FindLayer<ui::Status>("tarn_install_space"))
        space->alternate = check.formClass == 1;
    if (auto* location = screen.FindLayer<ui::Status>("tarn_install_location"))
        location->alternate = check.formClass == 2;
    if (notice) notice->visible = check.formClass == 1 || check.formClass == 2;
    // The line needs all three: an acceptable form, settings that are not the tool's, and setup
    // mode.
    SetVisible(screen, "game_required_space_description",
               check.formClass == 0 && !Settings::Get().IsVellicorTool && setupMode);
    auto* button = screen.FindLayer<ui::Button>("install_button");
    if (button) {
        // Only a disabled button is set back to normal. One that is hovered keeps its look when
        // another acceptable form arrives.
        if (check.formClass != 0)
            button->state = ui::Button::kDisabled;
        else if (button->state == ui::Button::kDisabled)
            button->state = ui::Button::kNormal;
    }
    return button;
}

void GuiController::PrepareInstallForm(ui::Screen& screen) {
    // The layer's own visibility is part of the condition, so this step can hide the line but
    // never bring back one that is already hidden.
    if (ui::Layer* space = screen.FindLayer("game_required_space_description"))
        space->visible =
            space->visible && !Settings::Get().IsVellicorTool && InSetupMode(bootstrap);
    const bool korean = platform::AsciiEqualIgnoringCase(StringTable::GetCurrentLocale(), "koKR");
    SetVisible(screen, "uninstall_instructions_header", korean);
    SetVisible(screen, "uninstall_instructions_description", korean);
    // The text is looked up only when it will be shown; for other locales both layers are just
    // hidden.
    if (korean) {
        if (auto* description = screen.FindLayer<ui::Label>("uninstall_instructions_description"))
            description->display_text = StringTable::Lookup("Uninstall_Description_Win");
    }
}

// Selects the current locale's button and puts the keyboard focus on the radio button panel, or on
// the last entry if the walk meets no panel before it.
void GuiController::PrepareLanguageScreen(ui::Screen& screen) {
    // The buttons' layer ids are the locale codes themselves, so the current locale finds its own
    // button; a locale without one selects nothing.
    if (auto* current = screen.FindLayer<ui::Selectable>(StringTable::GetCurrentLocale()))
        current->SetSelected(true);
    ui::FocusList& order = screen.focus_order;
    // Leaves before front() and back() are read when the order has no current entry.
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

// Must run after the bootstrap has been set: without it, or without its agent manager, only the
// link hook is installed and no forms are presented.
void GuiController::InstallScreenActionHooks() {
    ui::OpenUrlHook() = [](const std::string& url) { Korvalen::URL::OpenInBrowser(url); };
    if (AgentManager* agent = bootstrap ? bootstrap->GetAgentManager() : nullptr)
        agent->SetInstallFormPresenter(PresentInstallForm);
}

// A form goes straight to the install screen when the settings have no interstitial or the user
// has already left it. Otherwise it is kept, and LeaveInterstitial shows it.
void GuiController::PresentInstallForm(GuiController& controller, const InstallFormInfo& form) {
    if (!Settings::Get().HasInterstitialScreen || controller.interstitialPassed) {
        controller.ShowInstallForm(form);
        return;
    }
    // DisplayInterstitial takes the same lock again, which works only because the mutex is
    // recursive.
    std::lock_guard<std::recursive_mutex> hold(controller.lock);
    controller.DisplayInterstitial(form);
}

namespace {

// The actions that a button's click or a link's click runs.
struct ClickAction {
    ActionHashValue action;
    bool on_link;  // a link's click, else a button's
    void (GuiController::*run)();
};

}  // namespace

// Handlers are attached by the action's hash and only when the layer's type fits: a label with the
// "exit" action stays without one. They capture the controller's address, so the controller must
// outlive any use of the screen's handlers.
void GuiController::BindActions(ui::Screen& screen) {
    static const ClickAction kClicks[] = {
        {kActionExit, false, &GuiController::RequestQuit},
        {kActionMinimize, false, &GuiController::Minimize},
        {kActionInstall, false, &GuiController::ConfirmInstall},
        {kActionChangeFolder, true, &GuiController::ChangeInstallFolder},
        {kActionSelectedLanguage, false, &GuiController::ConfirmLanguage},
        {kActionErrorLink, true, &GuiController::ErrorLinkClicked},
        {kActionLeaveInterstitial, false, &GuiController::LeaveInterstitial},
        {kActionOpenAppPage, true, &GuiController::OpenAppPage},
    };
    for (const auto& owned : screen.layers) {
        ui::Layer* layer = owned.get();
        // An empty action means that the layer does nothing when used, so it is not hashed at all.
        if (layer->action.empty()) continue;
        const uint32_t action = ActionHash(layer->action);
        if (action == kActionDrag) {
            if (auto* frame = dynamic_cast<ui::Frame*>(layer))
                frame->drag_handler = [this](float x, float y) { DragWindow(x, y); };
        } else if (action == kActionSelectLanguage) {
            if (auto* selectable = dynamic_cast<ui::Selectable*>(layer))
                selectable->change_handler = [this](ui::Selectable& item) { SelectLanguage(item); };
        }
        for (const ClickAction& click : kClicks) {
            if (click.action != action) continue;
            // The member pointer is copied so that the handler holds it by value.
            const auto run = click.run;
            // An action works on one kind of layer only; "install" on a link or "change_tarn" on a
            // button binds nothing.
            if (click.on_link) {
                if (auto* link = dynamic_cast<ui::Link*>(layer))
                    link->click_handler = [this, run](ui::Link&) { (this->*run)(); };
            } else if (auto* button = dynamic_cast<ui::Button*>(layer)) {
                button->click_handler = [this, run](ui::Button&) { (this->*run)(); };
            }
        }
    }
}

void GuiController::ConfirmInstall() {
    auto* box = GetScreen("splash")->FindLayer<ui::Checkbox>("tarn_runonstartup_checkbox");
    // A layout without the checkbox counts as a yes.
    const bool choice = box ? box->selected : true;
    // Stored before the agent is looked up, so the controller keeps the choice even when there is
    // no agent manager to take it.
    runOnStartup = choice;
    AgentManager* agent = bootstrap ? bootstrap->GetAgentManager() : nullptr;
    if (!agent) return;
    agent->SetRunOnStartup(choice);
    if (SimpleInstallContext* context = agent->GetInstallContext()) {
        // The shortcuts have to be set before Confirm, which finalizes the answers.
        context->SetShortcuts(true);
        context->Confirm();
    }
}

void GuiController::ChangeInstallFolder() {
    std::string folder;
    {
        // The lock covers only the reading of the label and is released before the folder chooser
        // runs.
        std::lock_guard<std::recursive_mutex> hold(lock);
        if (auto* location = GetScreen("splash")->FindLayer<ui::Label>("tarn_install_location"))
            folder = location->display_text;
    }
    // When no folder is chosen, neither the provider flag nor the agent's location changes.
    if (!ChooseInstallFolder(folder, installFolderName)) return;
    // Makes the next UpdateInstallStatus build a new accessibility provider for the splash screen.
    providerFresh = false;
    if (AgentManager* agent = bootstrap ? bootstrap->GetAgentManager() : nullptr)
        agent->SetInstallLocation(folder);
}

// Fills the splash screen first and then asks for the install state. A form without a folder name
// still updates the texts but requests nothing, and a run that has reached the install state or a
// later one is not pulled back.
void GuiController::ShowInstallForm(const InstallFormInfo& form) {
    std::lock_guard<std::recursive_mutex> hold(lock);
    installFolderName = form.folderName;
    UpdateInstallStatus(form);
    if (!installFolderName.empty() && uiState < UISTATE_RUNNING_INSTALL_INIT)
        requestedUiState = UISTATE_RUNNING_INSTALL_INIT;
}

void GuiController::DisplayInterstitial(const InstallFormInfo& form) {
    std::lock_guard<std::recursive_mutex> hold(lock);
    // The form is captured by copy because the handler runs later, when the caller's object may be
    // gone. A newer form replaces the one kept before.
    pendingInterstitial = [this, form] { ShowInstallForm(form); };
    if (uiState < UISTATE_RUNNING_INTERSTITIAL) requestedUiState = UISTATE_RUNNING_INTERSTITIAL;
}

void GuiController::LeaveInterstitial() {
    // From here on PresentInstallForm shows further forms directly. The kept form, if there is
    // one, follows through ShowInstallForm, which takes the lock itself.
    interstitialPassed = true;
    if (pendingInterstitial) pendingInterstitial();
}

void GuiController::UpdateInstallStatus(const InstallFormInfo& form) {
    ui::Screen* screen = GetScreen("splash");
    if (auto* location = screen->FindLayer<ui::Label>("tarn_install_location"))
        location->display_text = form.chosenFolder;
    if (auto* space = screen->FindLayer<ui::Label>("tarn_install_space")) {
        // A negative size is shown as 0; cast to unsigned as it is, it would become a huge number.
        const std::string required = StringTable::FormatSize(
            static_cast<uint64_t>(std::max<int64_t>(form.requiredSpace, 0)));
        const std::string available =
            StringTable::FormatSize(static_cast<uint64_t>(form.GetFreeSpace()));
        space->display_text = StringTable::FormatLocalized("Install_Space_Requirements",
                                                           required.c_str(), available.c_str());
    }
    // The same layers are looked up there as ui::Status for their problem look and here as
    // ui::Label for their text, so their type has to answer to both.
    CheckInstallForm(*screen, form.folderError, InSetupMode(bootstrap));
    // The provider is built with the first form and again only after ChangeInstallFolder has
    // cleared the flag, not for each update.
    if (!providerFresh) {
        accessibility::ScreenProvider::Create(screen);
        providerFresh = true;
    }
    TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelDebug) << "UpdateInstallStatus";
}

void GuiController::SelectLanguage(ui::Selectable& item) {
    // Only the item that became selected switches the language; a report from one that lost its
    // selection is ignored.
    if (!item.selected) return;
    TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelDebug)
        << "Selected language: " << item.value;
    // The language comes first, since the default face, the window title and the layers' texts are
    // all derived from it. Only the screen now shown is prepared again here.
    StringTable::SetCurrentLanguage(item.value);
    ui::SetDefaultFaceForLanguage();
    SetTitle();
    if (currentScreen)
        for (const auto& layer : currentScreen->layers) layer->PrepareText();
}

void GuiController::ConfirmLanguage() {
    SetUIState(UISTATE_RUNNING_BOOTSTRAP);
    const std::string locale = StringTable::GetCurrentLocale();
    // A key that cannot be written loses only the choice for later runs.
    SaveChosenLocale(locale);
    if (!bootstrap) return;
    // The flag and the locale are set before the state is requested, so they are in place when the
    // environment check starts.
    bootstrap->languageChosen = true;
    bootstrap->SetLocale(locale);
    bootstrap->SetRequestedState(Bootstrap::STATE_CHECK_ENVIRONMENT);
}

void GuiController::ErrorLinkClicked() {
    auto* link = GetScreen("error")->FindLayer<ui::Link>("error_link");
    if (!link) return;
    const std::string code = ReadError().code;
    // A click is reported even when the error has no code; the browser opens only if there is both
    // a code and a resolved address.
    qpa::analytics::ReportError(1, code, "");
    if (!code.empty() && !link->resolved_url.empty())
        Korvalen::URL::OpenInBrowser(link->resolved_url);
}

// For the locale "zhCN" the path becomes /App/zhCN/setup/app on the help host.
void GuiController::OpenAppPage() {
    const std::string locale = locator ? locator->GetCurrentLocale() : std::string();
    // The locale is one of the string table's four-letter codes.
    Korvalen::URL::OpenInBrowser("https://" + GetHelpHost() + "/App/" + locale + "/setup/app");
}

}  // namespace Bootstrapper
