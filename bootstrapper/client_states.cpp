// The client states: through the Agent, find out whether the desktop client
// is known and installed, register or install it, update it once and launch
// it.

#include <cctype>
#include <exception>

#include "agent/game_resource.h"
#include "agent/interfaces.h"
#include "agent/operations.h"
#include "bootstrapper/agent_manager.h"
#include "bootstrapper/boot_utilities.h"
#include "bootstrapper/bootstrap.h"
#include "bootstrapper/gui/gui_controller.h"
#include "bootstrapper/installer_command_line.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/settings.h"
#include "core/log/log.h"
#include "telemetry/telemetry_context.h"
#include "telemetry/telemetry_events.h"
#include "telemetry_client_run_on_startup.pb.h"

namespace Bootstrapper {
namespace {

tarn::log::Source& Log() {
    return tarn::log::GetMainSource();
}

InstallerCommandLine::Options& Options() {
    return GetInstallerCommandLine().options;
}

// The Agent client, which exists once the Agent was started.
Agent::AgentManager& AgentClient(AgentManager& adapter) {
    Agent::AgentManager* client = adapter.GetAgentClient();
    // Asking for the client too early ends the flow with error 92 instead of a null access.
    if (!client) throw BootstrapperException(92);
    return *client;
}

// Whether the client has an operation of the type that has not completed. A
// game resource that is gone (the Agent dropped the client meanwhile) has
// none.
bool HasRunningOperation(AgentManager& adapter, uint32_t type) {
    Agent::Scoped<Agent::GameResource> resource =
        AgentClient(adapter).GetGameResource(adapter.GetClientUid());
    if (!resource) return false;
    Agent::Scoped<Agent::Operation> operation = resource->GetOperation(type);
    // Every state other than complete counts as running, and so does a state this code does not
    // know.
    return operation && operation->state != Agent::OPERATION_COMPLETE;
}

// The client's release branch as the Agent knows it; empty without data.
std::string ReleaseBranch(AgentManager& adapter) {
    Agent::Scoped<Agent::GameResource> resource =
        AgentClient(adapter).GetGameResource(adapter.GetClientUid());
    if (!resource || !resource->GetGameData()) return {};
    // The returned string is built before `data` is destroyed, so the branch is read while the
    // lock is held.
    auto data = resource->GetGameData()->Lock();
    return data.GetGameInfo().branch;
}

// The default is reported as a fixed true beside the choice, so a cleared box can be told from an
// untouched one.
void SendClientRunOnStartup(bool checked) {
    Korvalen::Telemetry::App::Bootstrapper::ClientRunOnStartup message;
    message.set_checked_value(checked);
    message.set_default_checked_value(true);
    message.set_client_id(qpa::analytics::GetClientId());
    qpa::analytics::SendTelemetryMessage(message);
}

}  // namespace

// Can run several times in one flow. Without client information the first pass goes to the
// unregistered check, which sets unregisteredClientChecked and comes back here; the next pass
// without information goes to the install. The flag is what keeps the two states from calling each
// other forever.
void Bootstrap::CheckClient() {
    if (!agentManager->WaitForClientInfo(*controller)) {
        SetRequestedState(unregisteredClientChecked ? STATE_INSTALL_CLIENT
                                                    : STATE_CHECK_UNREGISTERED_CLIENT);
        return;
    }
    // An installed client keeps its language unless the user chose one. The flag passed to the
    // adapter makes the later launch carry --setlanguage.
    if (languageChosen.load() || agentManager->ClientNeedsInstall()) {
        AgentClient(*agentManager)
            .SetSelectedLanguage(agentManager->GetClientUid(), locator->GetCurrentLocale());
        agentManager->SetLanguageChosen(true);
    }
    // Looked at before the game session and before updateClientBeforeLaunch: an install that is
    // already running has to be followed to its end, even in a mode that would launch at once.
    if (HasRunningOperation(*agentManager, Agent::AGENT_OP_INSTALL)) {
        TARN_LOG(Log(), tarn::log::kLevelDebug)
            << "An update is in progress. Transitioning to update state to track the update.";
        SetRequestedState(STATE_UPDATE_CLIENT);
        return;
    }
    // A running session skips the update, whatever updateClientBeforeLaunch says.
    if (HasRunningOperation(*agentManager, Agent::AGENT_OP_GAMESESSION)) {
        SetRequestedState(STATE_LAUNCH_CLIENT);
        return;
    }
    SetRequestedState(updateClientBeforeLaunch ? STATE_UPDATE_CLIENT : STATE_LAUNCH_CLIENT);
}

void Bootstrap::UpdateClient() {
    // One update per run: a second entry goes straight to the launch.
    if (clientUpdateDone) {
        TARN_LOG(Log(), tarn::log::kLevelDebug) << "Already updated client. Skipping update";
        SetRequestedState(STATE_LAUNCH_CLIENT);
        return;
    }
    // An empty branch stands for retail. The reset happens only when an install path was given;
    // otherwise the client stays on its branch.
    if (!Options().installpath.empty() && !ReleaseBranch(*agentManager).empty()) {
        TARN_LOG(Log(), tarn::log::kLevelInfo)
            << "Beta branch detected on client, setting to retail branch";
        AgentClient(*agentManager).SetBranch(agentManager->GetClientUid(), "");
    }
    // Set before the work begins, so an attempt that throws is not repeated if the flow comes here
    // again.
    clientUpdateDone = true;
    // Tracker and progress may still hold values of an earlier operation; they are cleared before
    // the update starts to fill them.
    agentManager->GetClientTracker().Clear();
    agentManager->GetClientProgress() = 0.0;
    TARN_LOG(AgentManager::GetLog(), tarn::log::kLevelDebug) << "Performing client update";
    agentManager->UpdateProduct();
    // Read after UpdateProduct. The kind only selects the progress zone: 1 is the disc zone, 2 the
    // web zone, anything else the plain update.
    const int32_t kind = agentManager->GetInstallKind();
    const ProgressZone zone = kind == 1   ? ZONE_UPDATECLIENT_DISC
                              : kind == 2 ? ZONE_UPDATECLIENT_WEB
                                          : ZONE_UPDATECLIENT;
    agentManager->TrackProgress(*controller, zone, agentManager->GetClientTracker(),
                                agentManager->GetClientProgress());
    SetRequestedState(STATE_LAUNCH_CLIENT);
}

// The full progress and the exit state are reached only when the launch returns; an exception
// leaves before both.
void Bootstrap::LaunchClient() {
    ShowProgress(0.0f, ZONE_DONE);
    if (setupMode) {
        agentManager->LaunchClientToInstall(*controller);
    } else {
        agentManager->LaunchInstalledClient(*controller);
    }
    ShowProgress(1.0f, ZONE_DONE);
    if (agentManager->GetInstallContext()) {
        // The report is no part of the launch: whatever befalls it, the flow
        // ends as it would without it.
        try {
            SendClientRunOnStartup(controller->runOnStartup.load());
        } catch (const std::exception& e) {
            TARN_LOG(Log(), tarn::log::kLevelWarning)
                << "Could not report the run-on-startup choice: " << e.what();
        }
    }
    SetRequestedState(STATE_EXITING);
}

// An empty folder means registration by product code. That holds for setup mode throughout, and
// for launcher mode when there is neither a custom platform folder nor the tool setting. With a
// custom folder, clientdir wins over its Tarnwick subfolder.
void Bootstrap::CheckUnregisteredClient() {
    std::string folder;
    if (!setupMode) {
        const std::string& clientdir = Options().clientdir;
        if (locator->IsCustomPlatformFolder()) {
            folder = !clientdir.empty() ? clientdir
                                        : JoinPathWhole(locator->GetPlatformFolder(), "Tarnwick");
        } else if (Settings::Get().IsVellicorTool) {
            folder = locator->IsProcessPathGiven() ? locator->GetProcessFolder()
                                                   : locator->GetModuleFolder();
        }
    }
    if (!folder.empty()) {
        agentManager->RegisterClientAtPath(*controller, folder);
    } else {
        agentManager->RegisterClientWithInstructions(*controller,
                                                     Settings::Get().ClientProductCode);
    }
    // Set only after the registration call has returned; CheckClient reads it to choose the
    // install on its next pass.
    unregisteredClientChecked = true;
    SetRequestedState(STATE_CHECK_CLIENT);
}

void Bootstrap::InstallClient() {
    const std::string locale = locator->GetCurrentLocale();
    std::string region = locator->GetRegion();
    // The region is sent in lower case, so EU becomes eu. The cast to unsigned char is needed
    // because tolower is undefined for negative values.
    for (char& c : region) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool custom = locator->IsCustomPlatformFolder();
    // A custom platform folder takes precedence: the installpath option is then ignored.
    const std::string folder =
        custom ? JoinPathWhole(locator->GetPlatformFolder(), "Tarnwick") : Options().installpath;
    agentManager->InstallClient(*controller, locator->GetVersionServiceUrl("patch"),
                                Settings::Get().ClientProductCode, locale, region, custom, folder);
    SetRequestedState(STATE_UPDATE_CLIENT);
}

}  // namespace Bootstrapper
