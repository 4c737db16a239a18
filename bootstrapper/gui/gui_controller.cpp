#include "bootstrapper/gui/gui_controller.h"

#include "bootstrapper/bootstrap.h"
#include "core/log/log.h"
#include "core/time/time.h"

namespace Bootstrapper {
namespace {

// The boundaries of the zones' shares of the overall bar: zone z runs from
// kBoundaries[z - 1] to kBoundaries[z].
constexpr float kBoundaries[] = {0.0f, 0.05f, 0.25f, 0.45f, 0.65f, 1.0f, 0.0f,
                                 0.2f, 1.0f,  0.0f,  0.9f,  1.0f,  1.0f};
constexpr int32_t kZoneCount = sizeof kBoundaries / sizeof kBoundaries[0];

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

float OverallProgress(int32_t zone, float fraction) {
    if (zone <= 0 || zone >= kZoneCount) return 0.0f;
    const float from = kBoundaries[zone - 1];
    return from + (kBoundaries[zone] - from) * fraction;
}

GuiController::GuiController()
    : GuiController(
          [](GuiController* controller) { return std::make_shared<Bootstrap>(controller); }) {}

GuiController::GuiController(const BootstrapMaker& make) {
    bootstrap = make(this);
    if (bootstrap) locator = bootstrap->GetLocator();
}

GuiController::~GuiController() {
    bootstrap.reset();
}

void GuiController::SetProgress(float fraction, ProgressZone zone) {
    if (progressZone.exchange(zone) != zone) {
        TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelInfo)
            << "Progress zone changed to: " << ProgressZoneName(zone);
    }
    overallProgress.store(OverallProgress(zone, fraction));
}

void GuiController::RequestQuit() {
    TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelDebug)
        << "The user has asked bootstrapper to quit";
    quitTime.store(static_cast<int64_t>(Korvalen::Time::MonotonicMilliseconds()));
    SetQuitRequested();
    if (bootstrap) bootstrap->CancelAll();
}

void GuiController::SetQuitRequested() {
    quitRequested.exchange(true);
    if (bootstrap) bootstrap->Wake();
}

void GuiController::PostError(const std::string& code, const std::string& message,
                              bool messageBox) {
    std::lock_guard<std::recursive_mutex> hold(lock);
    errorCode = code;
    errorMessage = message;
    errorMessageBox = messageBox;
}

GuiController::PostedError GuiController::ReadError() {
    std::lock_guard<std::recursive_mutex> hold(lock);
    return {errorCode, errorMessage, errorMessageBox};
}

void GuiController::RunQueuedWork() {
    workQueue.Swap(drainedWork);
    for (auto& work : drainedWork) {
        if (work) work();
    }
    drainedWork.clear();
}

}  // namespace Bootstrapper
