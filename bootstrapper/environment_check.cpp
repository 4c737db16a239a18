#include "bootstrapper/environment_check.h"

#include "bootstrapper/boot_utilities.h"
#include "bootstrapper/bootstrap.h"
#include "bootstrapper/installer_command_line.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/windows_utilities.h"
#include "core/log/log.h"
#include "core/process/process_info.h"
#include "platform/ascii_case.h"
#include "platform/process.h"

namespace Bootstrapper {

bool CheckPathPermissions(const std::string& path, int depth) {
    const bool elevated = GetInstallerCommandLine().options.elevated;
    if (CheckAndRepairPermissions(path, depth, elevated, {})) return false;
    if (IsNotAdmin() && CanElevate() && !elevated) {
        TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelWarning)
            << "Permissions problem detected for path and elevation is required. path=" << path;
        return true;
    }
    TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelWarning)
        << "Failed to repair file/folder permissions: path=" << path;
    return false;
}

namespace {

// Room for a process name of the snapshot.
constexpr size_t kProcessNameSize = 260;

// How many other processes run this program (by file name, ignoring case) on
// this machine state (a copy under another `KORVALEN_ROOT` runs on a demo or
// test machine of its own); false when no process snapshot could be taken.
bool CountOtherInstances(const std::string& ownName, int* count) {
    Korvalen::Process::SnapshotHandle snapshot;
    uint32_t pid = 0;
    char name[kProcessNameSize] = {};
    const uint32_t self = platform::CurrentProcessId();
    *count = 0;
    if (!Korvalen::Process::FirstProcess(snapshot, &pid, name, sizeof name)) return false;
    do {
        if (pid != self && platform::AsciiUpper(name) == platform::AsciiUpper(ownName) &&
            platform::SharesMachineRoot(pid))
            ++*count;
    } while (Korvalen::Process::NextProcess(snapshot, &pid, name, sizeof name));
    return true;
}

}  // namespace

void Bootstrap::CheckEnvironment() {
    const InstallerCommandLine::Options& options = GetInstallerCommandLine().options;
    const bool startedBySetup = locator->IsProcessPathGiven();

    if (!startedBySetup && setupMode && !options.elevated) {
        int others = 0;
        if (!CountOtherInstances(locator->GetModuleFileName(), &others)) {
            TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelError)
                << "Failed to check if another instance of bootstrapper is running. Shutting "
                   "down...";
            SetRequestedState(STATE_EXITING);
            return;
        }
        if (others > 0) {
            TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelWarning)
                << "Another instance of bootstrapper is running. Shutting down...";
            SetRequestedState(STATE_EXITING);
            if (!locator->IsCustomPlatformFolder()) throw BootstrapperException(11);
            return;
        }
    }

    bool elevationNeeded = false;
    for (const auto& [path, depth] : locator->GetPermissionFolders()) {
        TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelDebug)
            << "Checking permissions on path: " << path << " depth=" << depth;
        if (CheckPathPermissions(path, depth)) {
            elevationNeeded = true;
            break;
        }
    }

    if (!startedBySetup && setupMode) {
        if (IsNotAdmin()) return RequestRestart(RESTART_ELEVATE);
        TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelDebug)
            << "Elevation is unnecessary. The current user is an administrator.";
    }
    if (elevationNeeded) return RequestRestart(RESTART_ELEVATE);
    SetRequestedState(STATE_UPDATE_BOOTSTRAPPER);
}

}  // namespace Bootstrapper
