/*
 * Runs the bootstrapper's window as a state machine driven by Update. A tick moves the UI state,
 * runs queued work, picks the progress text and refreshes the current screen, in that order, while
 * SetUIState chooses the screen for a state and reports it. Progress, quit and state requests
 * arrive through atomics and errors through fields under a lock, and the tick picks them up.
 * Screens are built once by GetScreen and owned by the controller until its destructor, which also
 * replaces the global text hooks that point at it.
 */
#include "bootstrapper/gui/gui_controller.h"

#include <cmath>
#include <stdexcept>

#include "accessibility/registry.h"
#include "accessibility/screen_provider.h"
#include "bootstrapper/bootstrap.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/settings.h"
#include "core/log/log.h"
#include "core/time/time.h"
#include "telemetry/telemetry_context.h"
#include "telemetry/telemetry_events.h"
#include "ui/screen.h"
#include "ui/selectable.h"
#include "ui/string_table.h"

namespace Bootstrapper {
namespace {

// The boundaries of the zones' shares of the overall bar: zone z runs from
// kBoundaries[z - 1] to kBoundaries[z].
constexpr float kBoundaries[] = {0.0f, 0.05f, 0.25f, 0.45f, 0.65f, 1.0f, 0.0f,
                                 0.2f, 1.0f,  0.0f,  0.9f,  1.0f,  1.0f};
// 13, taken from the boundaries. The text and name tables are declared with this size, so an extra
// entry there fails to compile, while a missing one would silently become a null pointer.
constexpr int32_t kZoneCount = sizeof kBoundaries / sizeof kBoundaries[0];

// The progress line of each zone.
constexpr const char* kZoneTexts[kZoneCount] = {
    "",                  // ZONE_NONE
    "Checking_Version",  // ZONE_VERSIONCHECK
    "Downloading_Setup",
    "Updating_Agent",
    "Updating_Agent",
    "Updating_Client",
    "",  // ZONE_INSTALLCLIENT_DISC_START
    "Installing_Client",
    "Updating_Client",
    "",  // ZONE_INSTALLCLIENT_WEB_START
    "Installing_Client",
    "Updating_Client",
    "Launching_Client",  // ZONE_DONE
};

tarn::log::Source& Log() {
    return tarn::log::GetMainSource();
}

// A monotonic clock keeps the start delay and the quit wait independent of changes to the system
// time.
int64_t NowMs() {
    return static_cast<int64_t>(Korvalen::Time::MonotonicMilliseconds());
}

}  // namespace

const char* UIStateName(int32_t state) {
    switch (state) {
        case UISTATE_RUNNING_INVISIBLE:
            return "UISTATE_RUNNING_INVISIBLE";
        case UISTATE_RUNNING_BOOTSTRAP:
            return "UISTATE_RUNNING_BOOTSTRAP";
        case UISTATE_RUNNING_INTERSTITIAL:
            return "UISTATE_RUNNING_INTERSTITIAL";
        case UISTATE_RUNNING_INSTALL_INIT:
            return "UISTATE_RUNNING_INSTALL_INIT";
        case UISTATE_RUNNING_INSTALL_PROGRESS:
            return "UISTATE_RUNNING_INSTALL_PROGRESS";
        case UISTATE_RUNNING_ERROR:
            return "UISTATE_RUNNING_ERROR";
        case UISTATE_SHUTDOWN:
            return "UISTATE_SHUTDOWN";
        default:
            return "Unknown";
    }
}

// Gives a printable string for values outside the table too, so callers can log a zone before they
// have checked its range.
const char* ProgressZoneName(int32_t zone) {
    static const char* const kNames[kZoneCount] = {
        "ZONE_NONE",
        "ZONE_VERSIONCHECK",
        "ZONE_REPLACESETUP",
        " ZONE_INSTALLAGENT",
        "ZONE_UPDATEAGENT",
        "ZONE_UPDATECLIENT",
        "ZONE_INSTALLCLIENT_DISC_START",
        "ZONE_INSTALLCLIENT_DISC",
        "ZONE_UPDATECLIENT_DISC",
        "ZONE_INSTALLCLIENT_WEB_START",
        "ZONE_INSTALLCLIENT_WEB",
        "ZONE_UPDATECLIENT_WEB",
        "ZONE_DONE",
    };
    return zone >= 0 && zone < kZoneCount ? kNames[zone] : "Unknown";
}

// Maps a fraction of one zone to the whole bar. Zone 2 at 0.5 gives 0.05 + (0.25 - 0.05) * 0.5 =
// 0.15, and zone 10 at 0.5 gives 0.45. Zone 0 has no boundary before it, so it returns 0 along
// with the zones outside the table.
float OverallProgress(int32_t zone, float fraction) {
    if (zone <= 0 || zone >= kZoneCount) return 0.0f;
    // A fraction beyond the zone would run the bar into a neighbour's range.
    if (std::isnan(fraction)) fraction = 0.0f;
    fraction = std::fmin(std::fmax(fraction, 0.0f), 1.0f);
    const float from = kBoundaries[zone - 1];
    return from + (kBoundaries[zone] - from) * fraction;
}

// The result has three meanings that UpdateZoneText tells apart: null for a zone outside the
// table, an empty string for a zone without a text, and otherwise a string table key.
const char* ZoneTextKey(int32_t zone) {
    return zone >= 0 && zone < kZoneCount ? kZoneTexts[zone] : nullptr;
}

GuiController::GuiController()
    : GuiController(
          [](GuiController* controller) { return std::make_shared<Bootstrap>(controller); }) {}

GuiController::GuiController(const BootstrapMaker& make) {
    startTime = NowMs();
    // The maker receives this controller while it is still being constructed: startTime is set,
    // but the locator, the hooks and the start delay follow only below. It may return null, which
    // is why the uses of bootstrap in this class test it first.
    bootstrap = make(this);
    if (bootstrap) locator = bootstrap->GetLocator();
    // The hooks are global and capture this controller, so a second controller would take them
    // over from the first, and the destructor has to replace them.
    ui::TextHook() = [this](const std::string& text) { return ResolveText(text); };
    ui::AssetHook() = [this](const std::string& text) { return ResolveText(text); };
    ui::SetDefaultFaceForLanguage();
    // Only a launcher start stays hidden for a while; setup mode, or having no bootstrap, gives a
    // delay of 0.
    startDelay = bootstrap && !bootstrap->IsSetupMode() ? kLauncherStartDelayMs : 0;
    progressText = StringTable::Lookup("Initializing");
    InstallScreenActionHooks();
}

GuiController::~GuiController() {
    // The automation root must not outlive the screen it reads.
    accessibility::ProviderRegistry& registry = accessibility::GetProviderRegistry();
    if (accessibility::BaseProvider* root = registry.GetScreenProvider()) {
        // The root is withdrawn only if it reads one of this controller's screens; a root that
        // belongs to another screen stays registered. The comparison needs the screens, so it
        // comes before they are cleared.
        bool ours = false;
        for (const auto& [name, screen] : screens) ours |= root->screen() == screen.get();
        root->Release();
        if (ours) registry.SetScreenProvider(nullptr);
    }
    // A plain pointer into screens, reset before its target is destroyed.
    currentScreen = nullptr;
    screens.clear();
    bootstrap.reset();
    locator.reset();
    pendingInterstitial = nullptr;
    // Jobs still queued are moved out and destroyed without being run.
    std::deque<std::function<void()>> dropped;
    workQueue.Swap(dropped);
    drainedWork.clear();
    // The widgets' resolvers must not call into a controller that is gone.
    ui::TextHook() = [](const std::string& text) { return text; };
    ui::AssetHook() = [](const std::string& text) { return text; };
}

// Zone and bar position are two separate atomic writes, so a reader in between can see the new
// zone with the old position. The zone is stored even when it is out of range; only the position
// is then left alone.
void GuiController::SetProgress(float fraction, ProgressZone zone) {
    if (progressZone.exchange(zone) != zone) {
        TARN_LOG(Log(), tarn::log::kLevelInfo)
            << "Progress zone changed to: " << ProgressZoneName(zone);
    }
    if (zone < 0 || zone >= kZoneCount) {
        // The zone has no range: the bar stays where it is.
        TARN_LOG(Log(), tarn::log::kLevelWarning)
            << "Progress for zone " << static_cast<int32_t>(zone) << " ignored";
        return;
    }
    overallProgress.store(OverallProgress(zone, fraction));
}

void GuiController::RequestQuit() {
    TARN_LOG(Log(), tarn::log::kLevelDebug) << "The user has asked bootstrapper to quit";
    // The time is stored before the flag because AdvanceUIState reads them the other way round: a
    // tick that sees the flag also sees this time and grants the full wait. A further call moves
    // the time and so starts the wait again.
    quitTime.store(NowMs());
    SetQuitRequested();
    if (bootstrap) bootstrap->CancelAll();
}

// Raises the flag without touching quitTime or cancelling anything. The wake comes last, so that a
// worker it rouses finds the flag already set.
void GuiController::SetQuitRequested() {
    quitRequested.exchange(true);
    if (bootstrap) bootstrap->Wake();
}

// The three fields change together under the lock, and a later error replaces an earlier one.
// HasError looks at the code alone, so an error posted with an empty code does not count as one.
void GuiController::PostError(const std::string& code, const std::string& message,
                              bool messageBox) {
    std::lock_guard<std::recursive_mutex> hold(lock);
    errorCode = code;
    errorMessage = message;
    errorMessageBox = messageBox;
}

// Returns a copy, so the caller can use the strings after the lock is released.
GuiController::PostedError GuiController::ReadError() {
    std::lock_guard<std::recursive_mutex> hold(lock);
    return {errorCode, errorMessage, errorMessageBox};
}

bool GuiController::HasError() {
    std::lock_guard<std::recursive_mutex> hold(lock);
    return !errorCode.empty();
}

void GuiController::RunQueuedWork() {
    // drainedWork is empty here, so the swap leaves an empty queue. Work that a job adds while the
    // loop runs lands in workQueue and waits for the next call instead of changing the container
    // being walked.
    workQueue.Swap(drainedWork);
    for (auto& work : drainedWork) {
        if (work) work();
        // Empty functions are skipped but still counted.
        ++workItemsRun;
    }
    drainedWork.clear();
}

std::string GuiController::ResolveText(const std::string& text) {
    // A map entry may name another key in braces; a chain that comes back on
    // itself ends after this many steps at the string table.
    constexpr int kMaxIndirections = 16;
    std::string current = text;
    for (int step = 0;; ++step) {
        // Only a text that is one braced key as a whole is resolved: "Hi {name}" comes back
        // unchanged, and so does "{}", which is too short to hold a key. With a mapped to "{b}"
        // and b mapped to "Hello", "{a}" takes two rounds and returns "Hello" in the third.
        if (current.size() < 3 || current.front() != '{' || current.back() != '}') return current;
        const std::string key = current.substr(1, current.size() - 2);
        const auto& map = Settings::Get().resource_map;
        const auto it = map.find(key);
        // A key missing from the map is looked up in the string table, and so is the key reached
        // after 16 replacements, even if the map has it.
        if (it == map.end() || step == kMaxIndirections) return StringTable::Lookup(key);
        current = it->second;
    }
}

void GuiController::SetUIState(UIState state) {
    // Setting the current state again neither rebuilds the screen nor sends a second report.
    if (state == uiState) return;
    TARN_LOG(Log(), tarn::log::kLevelInfo) << "UI State changed to: " << UIStateName(state);
    if (state == UISTATE_SHUTDOWN && uiState == UISTATE_RUNNING_ERROR) shutdownFromError = true;
    const UIState previous = uiState;
    uiState = state;
    // The request follows the state unless the worker asked for another one
    // since the tick read it (the language choice asked for while the hidden
    // start shows the bootstrap screen): that request stays for the next tick.
    UIState untouched = previous;
    // If the request still equals the old state, it moves along. Otherwise, after a change from
    // bootstrap to error, the next tick would find the old bootstrap request and switch back. When
    // the tick is carrying out a request, the value already equals the new state and the exchange
    // leaves it alone.
    requestedUiState.compare_exchange_strong(untouched, state);
    switch (state) {
        case UISTATE_RUNNING_LANGUAGE:
            DisplayScreen("language");
            break;
        case UISTATE_RUNNING_BOOTSTRAP:
            DisplayScreen("bootstrap");
            break;
        case UISTATE_RUNNING_INTERSTITIAL:
            DisplayScreen("interstitial");
            break;
        case UISTATE_RUNNING_INSTALL_INIT:
            DisplayScreen("splash");
            break;
        case UISTATE_RUNNING_INSTALL_PROGRESS:
            // Reset before the screen is shown, so that it does not open with the position left by
            // an earlier zone.
            progressZone.store(ZONE_VERSIONCHECK);
            overallProgress.store(0.0f);
            DisplayScreen("install");
            break;
        case UISTATE_RUNNING_ERROR:
            DisplayScreen("error");
            // Written here once on entering the state, because WriteProgressLine is silent while
            // an error is shown.
            if (progressLines) {
                const PostedError error = ReadError();
                std::fprintf(progressLines, "error: %s: %s\n", error.code.c_str(),
                             error.message.c_str());
                std::fflush(progressLines);
            }
            if (ReadError().messageBox) {
                HideAndMessageBox();
                // With the box dismissed there is nothing left to show: the next tick finds the
                // quit flag in the error state and moves to shutdown.
                RequestQuit();
            }
            break;
        default:
            break;
    }
    ReportScreenAnalytics();
}

// The order sets the priority: a quit that is due hides a pending error, and an error keeps a
// finished bootstrap from closing the window before the user has seen it. The caller decides when
// a quit is due.
void GuiController::FollowFlow(bool quit) {
    if (quit) {
        SetUIState(UISTATE_SHUTDOWN);
    } else if (HasError()) {
        SetUIState(UISTATE_RUNNING_ERROR);
    } else if (bootstrapFinished.load()) {
        SetUIState(UISTATE_SHUTDOWN);
    }
}

// The state goes first, and a false result ends the tick, since the controller is then closing or
// waiting for the worker. The zone text is updated before the progress line and the screen because
// both read progressText.
void GuiController::Update() {
    if (!AdvanceUIState()) return;
    RunQueuedWork();
    UpdateZoneText();
    WriteProgressLine();
    RefreshScreen();
}

bool GuiController::AdvanceUIState() {
    // Requests are applied before the switch, which then already judges the requested state. A
    // change made inside the switch is judged only at the next tick.
    if (const UIState requested = requestedUiState.load(); requested != uiState) {
        SetUIState(requested);
    }
    const int64_t now = NowMs();
    const bool quit = quitRequested.load();
    switch (uiState) {
        case UISTATE_RUNNING_INVISIBLE:
            if (HasError()) {
                SetUIState(UISTATE_RUNNING_ERROR);
            } else if (bootstrapFinished.load()) {
                // A hidden start that finishes before the delay is over ends without ever showing
                // the bootstrap screen.
                SetUIState(UISTATE_SHUTDOWN);
            } else if (!stayHidden.load() && now >= startTime + startDelay) {
                SetUIState(UISTATE_RUNNING_BOOTSTRAP);
            }
            break;
        case UISTATE_RUNNING_BOOTSTRAP:
            // The cancelled work gets kQuitWaitMs to end by itself. During that time an error or a
            // finished bootstrap still changes the state; afterwards the quit goes through
            // regardless.
            FollowFlow(quit && now >= quitTime.load() + kQuitWaitMs);
            break;
        case UISTATE_RUNNING_INSTALL_PROGRESS:
            FollowFlow(quit);
            break;
        case UISTATE_RUNNING_ERROR:
            // A finished bootstrap is not looked at here, so the error stays on screen until a
            // quit is requested.
            if (quit) SetUIState(UISTATE_SHUTDOWN);
            break;
        case UISTATE_RUNNING_LANGUAGE:
        case UISTATE_RUNNING_INTERSTITIAL:
        case UISTATE_RUNNING_INSTALL_INIT:
            if (quit) {
                SetUIState(UISTATE_SHUTDOWN);
            } else if (HasError()) {
                SetUIState(UISTATE_RUNNING_ERROR);
            }
            break;
        case UISTATE_SHUTDOWN:
            if (bootstrap) {
                bootstrap->SetRequestedState(Bootstrap::STATE_EXITING);
                // Shutdown takes as many ticks as the worker needs: the exit request is repeated
                // and the window stays open until the worker has stopped.
                if (bootstrap->IsWorkerRunning()) return false;
            }
            TARN_LOG(Log(), tarn::log::kLevelDebug) << "Bootstrapper is now ready to shutdown";
            Close();
            return false;
        default:
            break;
    }
    return true;
}

void GuiController::RefreshScreen() {
    // The tick does not wait for a thread that holds the lock; it skips this refresh and tries
    // again next time.
    std::unique_lock<std::recursive_mutex> hold(lock, std::try_to_lock);
    if (!hold.owns_lock()) return;
    if (currentScreenName == "bootstrap") {
        SetProgressText();
    } else if (uiState == UISTATE_RUNNING_ERROR) {
        ShowError();
    } else if (uiState == UISTATE_RUNNING_INSTALL_PROGRESS && currentScreen) {
        const float progress = overallProgress.load();
        if (auto* bar = currentScreen->FindLayer<ui::Progress>("install_progress")) {
            bar->percent = progress;
            bar->visible = progressZone.load() != ZONE_DONE;
            // Raised after percent is set, so a listener that reads the bar gets the new value.
            accessibility::RaiseRangeValueChanged(*bar);
        }
        if (auto* text = currentScreen->FindLayer<ui::Label>("install_zone_text")) {
            // progressText serves as the format here, with the percentage filled in at display
            // time.
            text->display_text = ui::FormatPercent(progressText, progress);
        }
    }
    Redraw();
}

void GuiController::WriteProgressLine() {
    if (!progressLines || uiState == UISTATE_RUNNING_ERROR) return;
    const float fraction = overallProgress.load();
    const char* zone = ProgressZoneName(progressZone.load());
    while (*zone == ' ') ++zone;  // one zone's name starts with a blank in the log
    // The percent is cut as the screens cut it, so the line and the window agree.
    std::string line = std::string("progress: ") + zone + " " + ui::FormatPercent("%d%%", fraction);
    if (!progressText.empty()) line += " " + ui::FormatPercent(progressText, fraction);
    // Ticks come more often than progress changes, so a line is written only if it differs from
    // the last one.
    if (line == lastProgressLine) return;
    lastProgressLine = line;
    std::fprintf(progressLines, "%s\n", line.c_str());
    // Flushed line by line, so that a program reading the stream sees progress as it happens.
    std::fflush(progressLines);
}

// A requested quit takes precedence over waiting for another update, and both over the zone's own
// text.
void GuiController::UpdateZoneText() {
    const char* key = nullptr;
    if (quitRequested.load()) {
        key = "Close_Waiting";
    } else if (waitingForOtherUpdate.load()) {
        key = "Updating_Wait";
    } else {
        key = ZoneTextKey(progressZone.load());
    }
    if (key == nullptr) return;  // a zone outside the table keeps the text
    // An empty key clears the line without a lookup.
    progressText = *key ? StringTable::Lookup(key) : std::string();
}

// Builds a screen on first use and returns the stored one afterwards; it throws instead of
// returning null. A failed load is not stored, so a later call tries again. The mutex is not
// recursive, so nothing called while a screen is being built may come back here.
ui::Screen* GuiController::GetScreen(const std::string& name) {
    static std::mutex screensLock;
    std::lock_guard<std::mutex> hold(screensLock);
    if (const auto it = screens.find(name); it != screens.end()) return it->second.get();
    ui::ScreenLoad load = ui::LoadScreen(name);
    // A layout without layers has no background to size the window by.
    if (!load.screen || load.screen->layers.empty()) {
        if (!load.error.empty()) {
            TARN_LOG(Log(), tarn::log::kLevelError)
                << "Screen " << name << " cannot be built: " << load.error;
        }
        throw std::runtime_error("missing screen: " + name);
    }
    // Taken before the move, which leaves load.screen empty.
    ui::Screen* screen = load.screen.get();
    screens.emplace(name, std::move(load.screen));
    if (name == "language") {
        if (auto* panel = screen->FindLayer<ui::RadioButtonPanel>("panel")) {
            panel->group.change_handler = [this](ui::Selectable& item) { SelectLanguage(item); };
        }
    }
    // Runs once per screen, since later calls return the stored one above.
    BindActions(*screen);
    return screen;
}

void GuiController::DisplayScreen(const std::string& name) {
    ui::Screen* screen = GetScreen(name);
    if (name == "language") PrepareLanguageScreen(*screen);
    if (name == "splash") PrepareInstallForm(*screen);
    for (const char* hidden : {"mac_close_button", "mac_minimize_button"}) {
        if (ui::Layer* layer = screen->FindLayer(hidden)) layer->visible = false;
    }
    // Follows the preparation of the form, so the layers work from its final content, and repeats
    // at each showing because the screen object is reused.
    for (auto& layer : screen->layers) layer->PrepareText();
    currentScreenName = name;
    // Set before FitToScreen, which is called without being told the screen.
    currentScreen = screen;
    ++screensShown;
    accessibility::ScreenProvider::Create(screen);
    TARN_LOG(Log(), tarn::log::kLevelInfo) << "Active screen changed: " << name;
    FitToScreen();
}

// SetUIState calls this after a real change of state, so a report goes out once per entry into a
// state. Without a locator both build numbers are sent as -1.
void GuiController::ReportScreenAnalytics() {
    namespace analytics = qpa::analytics;
    switch (uiState) {
        case UISTATE_RUNNING_INSTALL_INIT:
            analytics::SendInstallReport("install-landing",
                                         locator ? locator->GetInstalledAgentBuild(1) : -1,
                                         locator ? locator->GetInstalledAgentBuild(2) : -1);
            break;
        case UISTATE_RUNNING_INSTALL_PROGRESS:
            analytics::SendInstallReport("install-tarn", -1, -1);
            break;
        case UISTATE_RUNNING_ERROR:
            // Only the error code is passed on; the message stays local.
            analytics::ReportError(0, ReadError().code, "");
            break;
        case UISTATE_SHUTDOWN:
            analytics::SendSessionUpdate(analytics::GetIgrFlag(), analytics::GetSetupFlag(),
                                         analytics::MakeStepName("stop"), analytics::GetGameUid(),
                                         analytics::GetLocale());
            break;
        default:
            break;
    }
}

}  // namespace Bootstrapper
