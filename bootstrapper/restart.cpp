#include "bootstrapper/restart.h"

#include <vector>

#include "bootstrapper/bootstrap.h"
#include "bootstrapper/gui/gui_controller.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/settings.h"
#include "bootstrapper/windows_utilities.h"
#include "core/log/log.h"
#include "core/process/launch.h"
#include "platform/file_ops.h"
#include "platform/known_folders.h"

namespace Bootstrapper {
namespace {

tarn::log::Source& Log() {
    return tarn::log::GetMainSource();
}

// Whether the path names the running program's own file (device and inode),
// through whatever name or link.
bool IsRunningProgram(const std::string& path) {
    platform::PathIdentity target, self;
    return platform::GetPathIdentity(platform::SystemPath(path), true, &target) &&
           platform::GetPathIdentity("/proc/self/exe", true, &self) &&
           target.device == self.device && target.inode == self.inode;
}

}  // namespace

std::string FormatArgumentList(const std::vector<std::string>& arguments) {
    std::string out = "{";
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i) out += ", ";
        out += "[" + std::to_string(i) + "]=" + arguments[i];
    }
    return out + "}";
}

bool Respawn(const std::string& path, const InstallerCommandLine& commandLine, bool elevate,
             int32_t& error) {
    error = 0;
    std::vector<std::string> arguments;
    commandLine.ToArguments(arguments);
    Korvalen::Process::LaunchParams params;
    params.arguments = arguments;
    params.mode =
        elevate ? Korvalen::Process::LaunchMode_Elevated : Korvalen::Process::LaunchMode_Normal;
    Korvalen::Process::LaunchResult result;
    Korvalen::Process::SignatureCheck check;
    // The file checked is the file started: both go through one open file.
    const bool started =
        Korvalen::Process::LaunchSigned(path.c_str(), params, &result, &check, [&] {
            TARN_LOG(Log(), tarn::log::kLevelInfo)
                << "Respawning bootstrapper: path=" << path << " elevate=" << (elevate ? 1 : 0)
                << " arguments=" << FormatArgumentList(arguments);
        });
    if (check.status != Korvalen::Process::SignatureStatus_Valid) {
        TARN_LOG(Log(), tarn::log::kLevelError)
            << "Korvalen code signature check failed on '" << path
            << "', not launching. Error=" << check.status
            << " OS err details1=" << check.trustResult << " OS err details2=" << check.win32Error;
        error = 17;
        return false;
    }
    return started;
}

void Bootstrap::TriggerRestart() {
    const InstallerCommandLine::Options& options = GetInstallerCommandLine().options;
    InstallerCommandLine copy(GetInstallerCommandLine());
    copy.SetOption(copy.cmdver, InstallerCommandLine::kCommandLineVersion);
    if (!sessionHash.empty()) copy.SetOption(copy.session, sessionHash);
    if (!embeddedData.empty()) copy.SetOption(copy.metadata, embeddedData);
    copy.SetOption(copy.mode, std::string(setupMode ? "setup" : "launcher"));
    if (!options.installpath.empty()) copy.SetOption(copy.installpath, options.installpath);
    if (!locator->GetCurrentLocale().empty())
        copy.SetOption(copy.locale, locator->GetCurrentLocale());
    if (!locator->GetStartRegion().empty()) copy.SetOption(copy.region, locator->GetStartRegion());

    std::string path;
    bool elevate = false;
    switch (restartReason) {
        case RESTART_RUN_SETUP:
            path = locator->GetInstalledSetupPath();
            if (IsRunningProgram(path)) {
                // Starting it would run this same program again, and again.
                TARN_LOG(Log(), tarn::log::kLevelWarning)
                    << "The installed setup program is the running one, not restarting: path="
                    << path;
                SetRequestedState(STATE_EXTRACT_AGENT);
                return;
            }
            copy.SetOption(copy.processpath, locator->IsProcessPathGiven()
                                                 ? locator->GetProcessPath()
                                                 : locator->GetModulePath());
            break;
        case RESTART_RUN_ORIGINAL:
            path = locator->IsProcessPathGiven() ? locator->GetProcessPath()
                                                 : locator->GetModulePath();
            break;
        case RESTART_ELEVATE:
            if (options.elevated || !CanElevate()) {
                if (!IsSecondaryLogonEnabled()) throw BootstrapperException(37);
                throw BootstrapperException(Settings::Get().IsVellicorTool ? 36 : 35);
            }
            copy.SetOption(copy.elevated, true);
            if (controller) controller->stayHidden.store(true);
            // The running program's own file (/proc/self/exe), not its argv[0].
            path = locator->GetModulePath();
            elevate = true;
            break;
        default:
            break;
    }

    int32_t error = 0;
    if (Respawn(path, copy, elevate, error)) {
        SetRequestedState(STATE_EXITING);
        return;
    }
    // Nothing started: the window shows the error after all.
    if (elevate && controller) controller->stayHidden.store(false);
    if (error != 0) throw BootstrapperException(error);
    if (elevate && !IsSecondaryLogonEnabled()) throw BootstrapperException(37);
    throw BootstrapperException(91);
}

}  // namespace Bootstrapper
