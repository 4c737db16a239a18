#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/util/thread_safe_queue.h"

namespace ui {
class Button;
class Screen;
class Selectable;
}  // namespace ui

// What the setup flow's worker and the installer window share: the requested
// UI state, the progress of the current zone, the posted error, the flow's
// end and stay-hidden flags, the user's quit request and a queue of work that
// the window's tick runs on its own thread; and on the window's side the UI
// state machine that the tick advances, the screens it loads and shows, and
// the window operations that the concrete window implements.
namespace Bootstrapper {

class Bootstrap;
class Locator;
struct InstallFormInfo;

enum UIState : int32_t {
    UISTATE_RUNNING_INVISIBLE = 0,
    UISTATE_RUNNING_LANGUAGE = 1,
    UISTATE_RUNNING_BOOTSTRAP = 2,
    UISTATE_RUNNING_INTERSTITIAL = 3,
    UISTATE_RUNNING_INSTALL_INIT = 4,
    UISTATE_RUNNING_INSTALL_PROGRESS = 5,
    UISTATE_RUNNING_ERROR = 6,
    UISTATE_SHUTDOWN = 7,
};

enum ProgressZone : int32_t {
    ZONE_NONE = 0,
    ZONE_VERSIONCHECK = 1,
    ZONE_REPLACESETUP = 2,
    ZONE_INSTALLAGENT = 3,
    ZONE_UPDATEAGENT = 4,
    ZONE_UPDATECLIENT = 5,
    ZONE_INSTALLCLIENT_DISC_START = 6,
    ZONE_INSTALLCLIENT_DISC = 7,
    ZONE_UPDATECLIENT_DISC = 8,
    ZONE_INSTALLCLIENT_WEB_START = 9,
    ZONE_INSTALLCLIENT_WEB = 10,
    ZONE_UPDATECLIENT_WEB = 11,
    ZONE_DONE = 12,
};

// The logged names; "Unknown" for any other value (the language screen's
// state 1 has no name of its own).
const char* UIStateName(int32_t state);
const char* ProgressZoneName(int32_t zone);

// The overall progress of `fraction` (clamped to 0..1, NaN as 0) of the
// zone: the zone's range of the boundary table, 0 for zone 0 and for a zone
// outside the table.
float OverallProgress(int32_t zone, float fraction);

// The localized key of the progress line for the zone ("" for the zones
// without a text), or nullptr for a zone outside the table.
const char* ZoneTextKey(int32_t zone);

class GuiController {
public:
    using BootstrapMaker = std::function<std::shared_ptr<Bootstrap>(GuiController*)>;

    // The window stays hidden this long after the start in launcher mode.
    static constexpr int64_t kLauncherStartDelayMs = 1500;
    // After a quit on the bootstrap screen its "please wait" text shows this
    // long before the shut-down starts.
    static constexpr int64_t kQuitWaitMs = 1000;

    // Creates the setup flow (a Bootstrap on this controller), installs the
    // text resolver of the widgets and sets the start delay of the mode.
    GuiController();
    // The same with the flow that `make` creates (a derived flow in tests).
    explicit GuiController(const BootstrapMaker& make);
    // Deletes the screens, then releases the flow, whose destructor waits
    // for its worker; the queued work is dropped without running.
    virtual ~GuiController();

    GuiController(const GuiController&) = delete;
    GuiController& operator=(const GuiController&) = delete;

    virtual ProgressZone GetProgressZone() { return progressZone.load(); }

    // The window operations, on the UI thread.
    // Sizes the window to the current screen's background and shows it.
    virtual void FitToScreen() = 0;
    // The folder picker, starting at `path`'s folder; true with `path` set
    // to the chosen folder with `folderName` below it.
    virtual bool ChooseInstallFolder(std::string& path, const std::string& folderName) = 0;
    // The bootstrap screen's progress line (throttled) and bar.
    virtual void SetProgressText() = 0;
    // The error screen's message and help link, then a render.
    virtual void ShowError() = 0;
    virtual void Redraw() = 0;
    // Hides the window and shows the error message in a message box.
    virtual void HideAndMessageBox() = 0;
    // Ends the message loop and destroys the window.
    virtual void Close() = 0;
    virtual void SetTitle() = 0;
    // The user's quit: logged, the time noted, the quit flag set (which wakes
    // the worker) and the running downloads cancelled.
    virtual void RequestQuit();
    // Moves the window with the pointer (the press point stays under it).
    virtual void DragWindow(float x, float y) = 0;
    virtual void Minimize() = 0;

    // The tick: applies the requested UI state, advances the UI state
    // machine, runs the queued work and refreshes the current screen.
    void Update();
    // Switches the UI state at once: shows its screen, reports it.
    void SetUIState(UIState state);
    // The screen of the name, loaded and bound on first use and kept; throws
    // std::runtime_error "missing screen: <name>" when it cannot be built.
    ui::Screen* GetScreen(const std::string& name);
    // Makes the screen current: prepared, its texts resolved again, its
    // accessibility root made, the window fitted to it.
    void DisplayScreen(const std::string& name);
    // "{key}": the settings' resource map (again resolved), else the string
    // table; any other text unchanged.
    std::string ResolveText(const std::string& text);
    // The progress line's pattern for the quit, the wait for another update
    // or the zone.
    void UpdateZoneText();
    // The telemetry event of the current UI state.
    void ReportScreenAnalytics();

    // From the worker: stores the zone (logged when it changes) and the
    // overall progress of the fraction within it; a zone outside the table
    // leaves the progress as it is.
    void SetProgress(float fraction, ProgressZone zone);

    // The quit flag, set through here so that a waiting worker wakes.
    void SetQuitRequested();

    // The error to show: the code, the message and the message-box flag
    // written together under `lock`, so that a reader under the lock sees
    // either no error or all of it.
    void PostError(const std::string& code, const std::string& message, bool messageBox);
    struct PostedError {
        std::string code;
        std::string message;
        bool messageBox = false;
    };
    // The posted error as one value, read under `lock`.
    PostedError ReadError();
    // Whether an error was posted, read under `lock`.
    bool HasError();
    // Applies the requested UI state and advances the state machine; false
    // once the shutdown has begun (the window closed, or the flow's worker
    // still ending).
    bool AdvanceUIState();
    // Shows the progress, the error or the install progress on the current
    // screen and redraws it (skipped while another thread holds `lock`).
    void RefreshScreen();
    // A screen shown while the flow runs moves on: to the shutdown when
    // `quit` counts, to the error screen on an error, to the shutdown once
    // the flow has finished.
    void FollowFlow(bool quit);

    // Writes the progress line when it differs from the last one written.
    void WriteProgressLine();

    // Runs every queued work item in push order outside the queue's lock
    // (the window's tick does this on its thread).
    void RunQueuedWork();

    ui::Screen* GetCurrentScreen() const { return currentScreen; }
    // Whether the shut-down came from the error screen: the program then
    // ends with exit code 1.
    bool ShutdownFromError() const { return shutdownFromError; }

    // Shared with the window side (written as the comments say).
    std::shared_ptr<Bootstrap> bootstrap;
    std::shared_ptr<Locator> locator;
    std::atomic<ProgressZone> progressZone{ZONE_VERSIONCHECK};  // worker
    std::atomic<float> overallProgress{0.0f};                   // worker
    std::atomic<bool> quitRequested{false};                     // UI thread, through the setter
    std::string errorCode;                                      // worker, under `lock`
    std::string errorMessage;                                   // worker, under `lock`
    bool errorMessageBox = false;                               // worker, under `lock`
    std::string progressText;                                   // UI thread
    std::atomic<bool> waitingForOtherUpdate{false};             // Agent adapter
    std::atomic<bool> bootstrapFinished{false};                 // worker, at its end
    std::atomic<bool> stayHidden{false};                        // worker, for a restart
    std::atomic<bool> runOnStartup{true};                       // UI thread
    std::string installFolderName;                              // UI thread
    bool providerFresh = true;                                  // UI thread
    std::map<std::string, std::unique_ptr<ui::Screen>> screens;
    ui::Screen* currentScreen = nullptr;
    std::string currentScreenName;
    UIState uiState = UISTATE_RUNNING_INVISIBLE;  // UI thread
    std::atomic<UIState> requestedUiState{UISTATE_RUNNING_INVISIBLE};
    int64_t startTime = 0;             // milliseconds of the monotonic clock
    std::atomic<int64_t> quitTime{0};  // milliseconds of the monotonic clock
    std::recursive_mutex lock;
    Korvalen::Util::ThreadSafeQueue<std::function<void()>> workQueue;
    std::deque<std::function<void()>> drainedWork;
    uint64_t workItemsRun = 0;  // UI thread: how many queued items ran so far
    uint64_t screensShown = 0;  // UI thread: how many times a screen was made current
    std::function<void()> pendingInterstitial;
    // Where the run is followed as text lines, one whenever the zone, the
    // whole percent or the zone's text changes, and one for the error
    // shown; null: nowhere. The program points it at its standard output.
    std::FILE* progressLines = nullptr;
    std::string lastProgressLine;  // UI thread
    bool interstitialPassed = false;
    int64_t startDelay = 0;  // milliseconds
    bool shutdownFromError = false;

    // The screen actions, the install form and the language choice
    // (bootstrapper/gui/screen_actions.cpp); the screen loading and showing
    // above call these.
    // Binds the actions of the screen's layers to their handlers.
    void BindActions(ui::Screen& screen);
    // What showing the "language" screen does first: selects the current
    // language and puts the keyboard on the language list.
    void PrepareLanguageScreen(ui::Screen& screen);
    // What showing the "splash" screen does first: which lines it shows.
    void PrepareInstallForm(ui::Screen& screen);
    // The change handler of the language panel's selector.
    void SelectLanguage(ui::Selectable& item);

    // ---- Screen actions, the install form and the language choice
    // ---- (screen_actions.cpp)

    // Links opened in the browser, and the Agent's install forms shown here
    // (through PresentInstallForm).
    void InstallScreenActionHooks();
    // Where the install context hands a form: the install form at once, or
    // the interstitial screen first when the program has one that was not
    // left yet.
    static void PresentInstallForm(GuiController& controller, const InstallFormInfo& form);

    // The form's texts and checks, and the install-form UI state asked for.
    void ShowInstallForm(const InstallFormInfo& form);
    // The form kept until the interstitial screen is left; that screen asked for.
    void DisplayInterstitial(const InstallFormInfo& form);
    // The install form's folder and space lines, its checks, and a new
    // accessibility root after a folder change.
    void UpdateInstallStatus(const InstallFormInfo& form);
    // The install form's reading of the Agent's validation code on the
    // "splash" screen: the notice and its visibility, the problem looks, the
    // required-space line and the install button, which is answered.
    static ui::Button* CheckInstallForm(ui::Screen& screen, int32_t code, bool setupMode);

    // The action handlers (UI thread).
    void ConfirmInstall();
    void ChangeInstallFolder();
    void ConfirmLanguage();
    void ErrorLinkClicked();
    void LeaveInterstitial();
    void OpenAppPage();
};

}  // namespace Bootstrapper
