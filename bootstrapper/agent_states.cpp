// The Agent states: the Agent's files brought up to date through the product
// "agent", their permissions repaired and a debugger hook for Agent.exe
// removed; then the Agent started, checked to run as this user, and asked to
// update itself once.

#include "bootstrapper/agent_states.h"

#include "bootstrapper/boot_utilities.h"
#include "bootstrapper/bootstrap.h"
#include "bootstrapper/crash_setup.h"
#include "bootstrapper/gui/gui_controller.h"
#include "bootstrapper/installer_command_line.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/quon_product.h"
#include "bootstrapper/windows_utilities.h"
#include "build_number.h"
#include "core/log/log.h"
#include "platform/registry.h"

namespace Bootstrapper {
namespace {

tarn::log::Source& Log() {
    return tarn::log::GetMainSource();
}

}  // namespace

bool RemoveAgentDebuggerHook() {
    const platform::RegistryHive hive = platform::RegistryHive::LocalMachine;
    if (platform::RegistryOpenKey(hive, kAgentImageOptionsKey) != 0) return true;
    uint32_t size = 0;
    if (platform::RegistryQueryValue(hive, kAgentImageOptionsKey, "Debugger", nullptr, nullptr,
                                     &size) != 0) {
        return true;
    }
    return platform::RegistryDeleteValue(hive, kAgentImageOptionsKey, "Debugger") == 0;
}

void Bootstrap::ExtractAgent() {
    if (!agentProduct) throw BootstrapperException(2000, {{"message", "No Agent product"}});
    bool download = false;
    int version[4];
    if (!GetFileVersion(locator->GetAgentExecutable(), version) ||
        locator->GetInstalledAgentBuild(kSiblingAny) == 0) {
        TARN_LOG(Log(), tarn::log::kLevelInfo) << "Agent is missing. Will download Agent.";
        download = true;
    } else if (!setupMode) {
        agentReady = true;
    } else {
        agentProduct->Sync([](float) {});
        if (agentProduct->GetRemoteBuild() <= agentProduct->GetCurrentBuild()) {
            TARN_LOG(Log(), tarn::log::kLevelInfo) << "Agent is currently up to date.";
            agentReady = true;
        } else {
            TARN_LOG(Log(), tarn::log::kLevelInfo)
                << "The installed agent is older than the one remotely available. Will download "
                   "Agent.";
            download = true;
        }
    }

    if (download) {
        if (agentProduct->GetRemoteBuild() == 0) {
            agentProduct->Sync([this](float) { ShowProgress(0.0f, ZONE_INSTALLAGENT); });
        }
        agentReady = agentProduct->Download(
            [this](float fraction) { ShowProgress(fraction, ZONE_INSTALLAGENT); });
        if (agentReady) SetupCrashReporting(locator->GetAgentFolder(), KORVALEN_BUILD_NUMBER);
        agentUpdateWanted = true;
        agentPermissionRepairWanted = true;
    }

    if (agentPermissionRepairWanted &&
        !CheckAndRepairPermissions(locator->GetAgentFolder(), -1, false, {})) {
        TARN_LOG(Log(), tarn::log::kLevelWarning)
            << "Failed to repair Agent permissions after extraction. path="
            << locator->GetAgentFolder();
    }

    if (!RemoveAgentDebuggerHook() && IsNotAdmin() && !GetInstallerCommandLine().options.elevated) {
        TARN_LOG(Log(), tarn::log::kLevelInfo)
            << "Elevation required: Restarting to fix Image File Execution options.";
        RequestRestart(RESTART_ELEVATE);
        return;
    }
    SetRequestedState(STATE_START_AGENT);
}

}  // namespace Bootstrapper
