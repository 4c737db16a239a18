#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/util/thread_safe_queue.h"

namespace ui {
class Button;
class Screen;
}  // namespace ui

// What the setup flow's worker and the installer window share: the requested
// UI state, the progress of the current zone, the posted error, the flow's
// end and stay-hidden flags, the user's quit request and a queue of work that
// the window's tick runs on its own thread. The window drives the screens on
// top of these fields.
namespace Bootstrapper {

class Bootstrap;
class Locator;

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

// The overall progress of `fraction` of the zone: the zone's range of the
// boundary table, 0 for zone 0 and for a zone outside the table.
float OverallProgress(int32_t zone, float fraction);

class GuiController {
public:
    using BootstrapMaker = std::function<std::shared_ptr<Bootstrap>(GuiController*)>;

    // Creates the setup flow (a Bootstrap on this controller).
    GuiController();
    // The same with the flow that `make` creates (a derived flow in tests).
    explicit GuiController(const BootstrapMaker& make);
    // Releases the flow, whose destructor waits for its worker; the queued
    // work is dropped without running.
    virtual ~GuiController();

    GuiController(const GuiController&) = delete;
    GuiController& operator=(const GuiController&) = delete;

    virtual ProgressZone GetProgressZone() { return progressZone.load(); }

    // From the worker: stores the zone (logged when it changes) and the
    // overall progress of the fraction within it.
    void SetProgress(float fraction, ProgressZone zone);

    // The user's quit: logged, the time noted, the quit flag set (which wakes
    // the worker) and the running downloads cancelled.
    virtual void RequestQuit();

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

    // Runs every queued work item in push order outside the queue's lock
    // (the window's tick does this on its thread).
    void RunQueuedWork();

    const std::shared_ptr<Bootstrap>& GetBootstrap() const { return bootstrap; }

    // Shared with the window side (written as the comments say).
    std::shared_ptr<Bootstrap> bootstrap;
    std::shared_ptr<Locator> locator;
    std::atomic<ProgressZone> progressZone{ZONE_VERSIONCHECK};  // worker
    std::atomic<float> overallProgress{0.0f};                   // worker
    std::atomic<bool> quitRequested{false};                     // UI thread, through the setter
    std::string errorCode;                                      // worker, under `lock`
    std::string errorMessage;                                   // worker, under `lock`
    bool errorMessageBox = false;                               // worker, under `lock`
    std::atomic<bool> waitingForOtherUpdate{false};             // Agent adapter
    std::atomic<bool> bootstrapFinished{false};                 // worker, at its end
    std::atomic<bool> stayHidden{false};                        // worker, for a restart
    std::atomic<bool> runOnStartup{true};                       // UI thread
    std::atomic<UIState> requestedUiState{UISTATE_RUNNING_INVISIBLE};
    std::atomic<int64_t> quitTime{0};  // milliseconds of the monotonic clock
    std::recursive_mutex lock;
    Korvalen::Util::ThreadSafeQueue<std::function<void()>> workQueue;
    std::deque<std::function<void()>> drainedWork;

    // ---- Screen actions, the install form and the language choice
    // ---- (screen_actions.cpp)

    // The install form's reading of the Agent's validation code on the
    // "splash" screen: the notice and its visibility, the problem looks, the
    // required-space line and the install button, which is answered.
    static ui::Button* CheckInstallForm(ui::Screen& screen, int32_t code, bool setupMode);
    // What showing the install form ("splash") adds: the required-space line
    // only where it applies, the uninstall instructions only in Korean.
    void PrepareInstallForm(ui::Screen& screen);
    // What showing the language screen adds: the current language selected,
    // the keyboard focus on the language panel.
    void PrepareLanguageScreen(ui::Screen& screen);
};

}  // namespace Bootstrapper
