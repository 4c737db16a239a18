#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/interfaces.h"
#include "agent/model.h"
#include "bootstrapper/agent_tracker.h"
#include "bootstrapper/install_context.h"
#include "core/lock/event.h"
#include "core/log/log.h"

namespace Agent {
class AgentManagerImpl;
}
namespace Korvalen::Process {
struct LaunchResult;
}

// The setup flow's side of the Agent: it owns the Agent client, starts the
// Agent, hears the client's events as a listener and turns them into two
// trackers (the Agent's own update and the desktop client) on which the
// worker waits; on top of them the blocking operations of the flow: start the
// Agent, follow progress into the window, ask about the client, register and
// install it, and launch it (client_launch.cpp).
//
// Threads: the listener slots run on the Agent client's policy thread, the
// operations on the worker. Each tracker has its own lock and the progress
// values are atomic, so the worker always reads a whole, current copy.
namespace Bootstrapper {

class GuiController;
class Locator;

class AgentManager : public Agent::AgentListener {
public:
    static constexpr const char* kClientUid = "tarnwick";
    static constexpr const char* kAgentUpdateUid = "korvalen_update_agent";
    // The longest wait of one step, in milliseconds.
    static constexpr uint32_t kWaitSliceMs = 100;
    // A launch through the Agent that sees no change of the client tracker for
    // this long fails with 93.
    static constexpr int64_t kLaunchSilenceNs = 60000000000LL;

    explicit AgentManager(std::shared_ptr<Locator> locator);
    // Removes itself from the Agent client's listeners, stops and destroys the
    // Agent client, then the install context.
    ~AgentManager() override;

    AgentManager(const AgentManager&) = delete;
    AgentManager& operator=(const AgentManager&) = delete;

    // --- Starting the Agent -----------------------------------------------------
    // Creates the Agent client on first use (its launcher starts the Locator's
    // Agent executable), starts it, clears the Agent tracker and makes sure the
    // Agent runs; keeps the session and user id it reported. A failure reaches
    // the trackers as an error with the target "agent".
    void StartAgent(uint32_t transportMode, const std::string& session);

    // --- Following operations --------------------------------------------------
    // Follows the tracker's progress in the zone until it finishes or the quit
    // flag is set; throws AgentException for a fatal error code.
    void TrackProgress(GuiController& controller, int32_t zone, AgentTracker& tracker,
                       const AgentProgress& progress);
    // Throws AgentException when the tracker holds a non-zero code.
    void CheckTrackerError(const AgentTracker& tracker);
    // Impediments (800 to 810) are logged and waited out; other codes throw.
    void HandleTrackerState(const AgentTracker& tracker);
    // Forgets the Agent update that was followed (tracker and progress).
    void ClearTrackedOperations();

    // --- The client ------------------------------------------------------------
    // Waits until the Agent sent the client's data and no register operation
    // runs; answers whether the Agent knows the client.
    bool WaitForClientInfo(GuiController& controller);
    bool ClientNeedsInstall();
    void RegisterClientAtPath(GuiController& controller, const std::string& folder);
    void RegisterClientWithInstructions(GuiController& controller, const std::string& productCode);
    // Starts an update of the client and follows nothing (TrackProgress does).
    void UpdateProduct();

    // --- Installing --------------------------------------------------------------
    void SetInstallLocation(const std::string& folder);
    void SetShortcuts(bool shortcuts);
    void SetRunOnStartup(bool runOnStartup) { runOnStartup_ = runOnStartup; }
    bool GetRunOnStartup() const { return runOnStartup_; }
    void SetLanguageChosen(bool chosen) { languageChosen_ = chosen; }
    bool GetLanguageChosen() const { return languageChosen_; }
    // Throws AgentException 2600 when a context exists already.
    void InstallClient(GuiController& controller, const std::string& patchUrl,
                       const std::string& productCode, const std::string& locale,
                       const std::string& region, bool shortcuts, const std::string& installFolder);
    // Read by the window's thread too: the context once InstallClient made it.
    SimpleInstallContext* GetInstallContext() const;
    int32_t GetInstallKind() const { return installKind_; }
    // Tests shorten the launch's silence limit and the answers' resend interval.
    void SetLaunchSilence(int64_t ns) { launchSilenceNs_ = ns; }
    void SetInstallResendInterval(int64_t ns) { resendIntervalNs_ = ns; }
    // How the install context hands forms to the window.
    void SetInstallFormPresenter(InstallFormPresenter presenter) {
        formPresenter_ = std::move(presenter);
    }

    // --- Launching the client (client_launch.cpp) --------------------------------
    void LaunchInstalledClient(GuiController& controller);
    void LaunchClientToInstall(GuiController& controller);
    bool LaunchClientDirect(const std::vector<std::string>& arguments);
    void LaunchClientViaAgent(GuiController& controller, const std::vector<std::string>& arguments);
    std::string GetClientExecutablePath();
    std::vector<std::string> GetClientLaunchArguments();

    // --- State --------------------------------------------------------------------
    Agent::AgentManager* GetAgentClient() const;
    AgentTracker& GetClientTracker() { return clientTracker_; }
    AgentTracker& GetAgentTracker() { return agentTracker_; }
    AgentProgress& GetClientProgress() { return clientProgress_; }
    AgentProgress& GetAgentProgress() { return agentProgress_; }
    std::string GetAgentSession() const;
    std::string GetAgentUser() const;
    const std::string& GetClientUid() const { return clientUid_; }
    Korvalen::Lock::Event& GetInitializedEvent() { return initializedEvent_; }
    const std::shared_ptr<Locator>& GetLocator() const { return locator_; }

    // The adapter's log source, "QZAgentManager".
    static tarn::log::Source& GetLog();

    // --- Agent::AgentListener (the policy thread) -----------------------------------
    void OnInitialized() override;
    // The register operation's status 1008 is the tracker's state code.
    void OnRegisterStatus(const std::string& uid, int status) override;
    void OnError(const Agent::AgentErrorData& error) override;
    void OnErrorCleared(const std::string& uid, int previousError) override;
    void OnProgress(const std::string& uid,
                    const Agent::Scoped<Agent::InstallProgressInfo>& progress) override;
    // Succeeded: the client's launch running or its registration finished.
    // Finished: the followed operation (an install or update, the Agent's
    // update) finished or was cancelled.
    void OnOperationStatus(const std::string& uid, Agent::AgentOpType type,
                           Agent::OperationStatus status) override;
    void OnGameData(const std::string& uid, const std::shared_ptr<Agent::GameData>& data) override;
    void OnGamesList(const std::vector<std::string>& uids) override;
    void OnInstallEnded(const std::string& uid, bool newInstall) override;

protected:
    // The tracker of a uid (ignoring case), or null.
    AgentTracker* TrackerOf(const std::string& uid);
    // The Agent client is made here; tests may hand their own server.
    virtual Agent::AgentManagerImpl* MakeAgentClient(uint32_t transportMode,
                                                     const std::string& session);
    // Waits one slice on the tracker; answers whether it was signalled.
    static bool WaitSlice(AgentTracker& tracker) { return tracker.Wait(kWaitSliceMs); }
    static bool QuitRequested(GuiController& controller);
    // Logs a refused registration; throws when the Agent itself failed.
    void EndRegistrationOnError(const std::string& what, int32_t code);

    std::mutex lock_;  // held by StartAgent
    std::string clientUid_ = kClientUid;
    mutable std::mutex agentLock_;  // the session and user texts
    std::string agentSession_;
    std::string agentUser_;
    AgentProgress agentProgress_{0.0};
    AgentProgress clientProgress_{0.0};
    AgentTracker clientTracker_;
    AgentTracker agentTracker_;
    std::atomic<bool> runOnStartup_{true};
    std::atomic<bool> languageChosen_{false};
    Korvalen::Lock::Event initializedEvent_;
    std::atomic<int32_t> installKind_{0};
    std::shared_ptr<Locator> locator_;
    std::unique_ptr<Agent::AgentManagerImpl> agent_;
    mutable std::mutex contextLock_;  // the install context's pointer
    std::unique_ptr<SimpleInstallContext> installContext_;
    InstallFormPresenter formPresenter_;
    // How long a launch through the Agent waits without a tracker change.
    int64_t launchSilenceNs_ = kLaunchSilenceNs;
    int64_t resendIntervalNs_ = SimpleInstallContext::kResendIntervalNs;
    // The monitor of the client started directly.
    std::unique_ptr<Korvalen::Process::LaunchResult> clientLaunch_;
    // The impediment last logged and when it was first seen (nanoseconds).
    int32_t lastImpediment_ = 0;
    int64_t impedimentSince_ = 0;
};

}  // namespace Bootstrapper
