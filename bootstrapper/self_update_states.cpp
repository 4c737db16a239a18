// The self-update state: brings the setup program up to date through the
// product "bts" and restarts into the newer copy in the setup patch folder.

#include <algorithm>

#include "bootstrapper/boot_utilities.h"
#include "bootstrapper/bootstrap.h"
#include "bootstrapper/downloaded_program.h"
#include "bootstrapper/gui/gui_controller.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/quon_product.h"
#include "build_number.h"
#include "core/log/log.h"
#include "platform/ascii_case.h"
#include "platform/file_ops.h"
#include "platform/hard_links.h"
#include "platform/known_folders.h"
#include "telemetry/telemetry_events.h"

namespace Bootstrapper {
namespace {

tarn::log::Source& Log() {
    return tarn::log::GetMainSource();
}

// A path with its links resolved, so that no link dodges a comparison; the
// text itself when it cannot be resolved.
std::string Resolved(const std::string& path) {
    const std::string resolved = platform::ResolvePath(platform::SystemPath(path));
    return resolved.empty() ? platform::SystemPath(path) : resolved;
}

// The size test stops at one character, so a root of "/" stays "/" instead of becoming empty,
// while "/opt/qpa_2//" becomes "/opt/qpa_2".
std::string WithoutTrailingSeparators(std::string path) {
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    return path;
}

}  // namespace

// Both folders take the same path through Resolved and the trimming before they are compared, so a
// patch folder named through a link still matches. Only the case of ASCII letters is ignored.
bool Bootstrap::RunsFromSetupPatchFolder() {
    const std::string own = WithoutTrailingSeparators(Resolved(locator->GetModuleFolder()));
    const std::string patch = WithoutTrailingSeparators(Resolved(locator->GetSetupPatchFolder()));
    return platform::AsciiEqualIgnoringCase(own, patch);
}

// The file comparison comes first. The folder test that follows does not look at `path`: a program
// started from the patch folder counts as the running setup under any file name, and also when its
// own path is empty.
bool Bootstrap::IsRunningSetup(const std::string& path) {
    const std::string self = platform::ExecutablePath();
    if (!self.empty() && platform::IsSameFile(Resolved(path).c_str(), self.c_str())) return true;
    return RunsFromSetupPatchFolder();
}

// Without a controller the progress is dropped, so the update can run with no window attached.
void Bootstrap::ShowProgress(float fraction, ProgressZone zone) {
    if (controller) controller->SetProgress(fraction, zone);
}

// Each way out makes one request: a restart, or STATE_EXTRACT_AGENT. The restart decision below
// does not need the update check to have run.
void Bootstrap::UpdateBootstrapper() {
    if (selfUpdateAllowed && setupProduct) {
        selfUpdateAttempted = true;
        TARN_LOG(Log(), tarn::log::kLevelDebug) << "Checking for bootstrapper updates.";
        // The fraction from Sync is ignored, which holds the bar at the start of the zone until
        // Download moves it.
        setupProduct->Sync([this](float) { ShowProgress(0.0f, ZONE_REPLACESETUP); });
        if (setupProduct->GetCurrentBuild() < setupProduct->GetRemoteBuild()) {
            // A copy in the patch folder would have to replace itself. The return also skips the
            // restart decision below.
            if (RunsFromSetupPatchFolder()) {
                TARN_LOG(Log(), tarn::log::kLevelWarning)
                    << "We need to patch but are running from the patching location. Continuing "
                       "without patching.";
                SetRequestedState(STATE_EXTRACT_AGENT);
                return;
            }
            if (setupProduct->Download(
                    [this](float fraction) { ShowProgress(fraction, ZONE_REPLACESETUP); })) {
                MarkDownloadedProgram(locator->GetInstalledSetupPath());
            }
            int version[4];
            GetFileVersion(locator->GetInstalledSetupPath(), version);
            // The fourth part of the file version carries the build: 2.0.0.4300 sends 4300.
            qpa::analytics::SendSelfPatch(version[3]);
        } else {
            TARN_LOG(Log(), tarn::log::kLevelInfo) << "We are currently up to date.";
        }
    }

    if (setupMode) {
        const int32_t remote = setupProduct ? setupProduct->GetRemoteBuild() : 0;
        // The installed copy counts even when no remote build is known. With remote 0, installed
        // 4300 and a running build of 4232, newest is 4300 and the restart is considered.
        const int32_t newest = std::max(remote, locator->GetInstalledSetupBuild());
        if (newest > KORVALEN_BUILD_NUMBER) {
            // The newer copy may be this very program: a restart into it
            // would start the same check again, for ever.
            const std::string installed = locator->GetInstalledSetupPath();
            if (!IsRunningSetup(installed)) {
                RequestRestart(RESTART_RUN_SETUP);
                return;
            }
            TARN_LOG(Log(), tarn::log::kLevelWarning)
                << "The newer setup program is the running one. Continuing without restarting. "
                   "path="
                << installed;
        }
    }
    SetRequestedState(STATE_EXTRACT_AGENT);
}

}  // namespace Bootstrapper
