// The Agent states: the Agent's files brought up to date through the product
// "agent", their permissions repaired and a debugger hook for Agent.exe
// removed; then the Agent started, checked to run as this user, and asked to
// update itself once.

#include "bootstrapper/agent_states.h"

#include "agent/interfaces.h"
#include "bootstrapper/agent_manager.h"
#include "bootstrapper/boot_utilities.h"
#include "bootstrapper/bootstrap.h"
#include "bootstrapper/crash_setup.h"
#include "bootstrapper/downloaded_program.h"
#include "bootstrapper/gui/gui_controller.h"
#include "bootstrapper/installer_command_line.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/quon_product.h"
#include "bootstrapper/windows_utilities.h"
#include "build_number.h"
#include "core/log/log.h"
#include "platform/errors.h"
#include "platform/registry.h"

namespace Bootstrapper {
namespace {

tarn::log::Source& Log() {
    return tarn::log::GetMainSource();
}

}  // namespace

bool RemoveAgentDebuggerHook() {
    const platform::RegistryHive hive = platform::RegistryHive::LocalMachine;
    const uint32_t opened = platform::RegistryOpenKey(hive, kAgentImageOptionsKey);
    if (opened == platform::kErrorFileNotFound) return true;
    if (opened != 0) return false;
    uint32_t size = 0;
    const uint32_t found = platform::RegistryQueryValue(hive, kAgentImageOptionsKey, "Debugger",
                                                        nullptr, nullptr, &size);
    if (found == platform::kErrorFileNotFound) return true;
    if (found != 0) return false;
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
        if (agentReady) {
            MarkDownloadedProgram(locator->GetAgentExecutable());
            VersionedSiblingSearch newest;
            newest.kindMask = kSiblingAny;
            FindNewestVersionedSibling(newest, locator->GetAgentExecutable().c_str());
            if (!newest.bestPath.empty()) MarkDownloadedProgram(newest.bestPath);
            SetupCrashReporting(locator->GetAgentFolder(), KORVALEN_BUILD_NUMBER);
        }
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

void Bootstrap::StartAgent() {
    agentManager->StartAgent(static_cast<uint32_t>(GetInstallerCommandLine().options.transport),
                             sessionHash);
    SetRequestedState(STATE_CHECK_AGENT);
}

void Bootstrap::CheckAgent() {
    SetRequestedState(STATE_UPDATE_AGENT);
    // Whether the answering process is the signed Agent was proved when it
    // connected; here only its user matters. An Agent that names no user is
    // taken as this user's.
    const std::string agentUser = agentManager->GetAgentUser();
    if (agentUser.empty() || agentUser == GetCurrentUserSid()) return;
    TARN_LOG(Log(), tarn::log::kLevelWarning)
        << "Agent is running as another user. We can't safely perform work with agent. Shutting "
           "down...";
    SetRequestedState(STATE_EXITING);
    if (!locator->IsCustomPlatformFolder()) throw BootstrapperException(10);
}

void Bootstrap::UpdateAgent() {
    if (agentUpdateWanted && !agentUpdateDone) {
        Agent::AgentManager* client = agentManager->GetAgentClient();
        // The Agent client exists once the Agent was started; without it
        // there is no Agent to ask.
        if (!client) throw BootstrapperException(92);
        agentUpdateDone = true;
        agentManager->ClearTrackedOperations();
        client->UpdateAgent();
        agentManager->TrackProgress(*controller, ZONE_UPDATEAGENT, agentManager->GetAgentTracker(),
                                    agentManager->GetAgentProgress());
    }
    SetRequestedState(STATE_CHECK_CLIENT);
}

}  // namespace Bootstrapper
