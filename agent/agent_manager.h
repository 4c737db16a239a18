/*
 * Turns calls from other threads into work for a single policy thread and turns what the Agent
 * answers into callbacks. Requests enter through the AgentManager methods; results come back
 * through the AgentEvents methods, which filter some uids and pass the rest to the listeners or to
 * the uid's install context. Resources and contexts each have their own lock, since callers reach
 * them from outside that thread. Initialization is reported once, after a games list has arrived
 * and the games it waits for have loaded.
 */
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_server.h"
#include "agent/game_resource.h"
#include "agent/interfaces.h"
#include "agent/message_run.h"
#include "agent/operations.h"
#include "agent/policy.h"
#include "core/lock/critical_section.h"
#include "core/thread/thread.h"
#include "core/util/thread_safe_queue.h"

// The Agent client's engine: the "Policy Handler Thread" on which every
// request to the Agent is built, sent and answered, the work queue through
// which other threads reach it, the policies, the game resources, the install
// contexts and the fan-out of events to the listeners.
namespace Agent {

// The longest install folder a registration takes, in characters.
constexpr size_t kMaxInstallFolder = 259;

class AgentManagerImpl : public AgentManager, public AgentEvents {
public:
    // The manager keeps its own reference in server_, so the caller may let its handle go once
    // construction is done.
    explicit AgentManagerImpl(AgentServer* server);
    ~AgentManagerImpl() override;

    // AgentManager
    void Start() override;
    // Ends the policy thread and sends DELETE "/agent". An exchange still under way is given up
    // and not sent again, so an Agent that no longer answers cannot hold the caller for the full
    // request time.
    void Stop() override;
    void RefreshGamesList() override;
    // Sends POST "/agent", then follows the operation until its status goes from 1 to 0. A call
    // after that end posts again.
    void UpdateAgent() override;
    void UpdateProduct(const std::string& uid, int32_t kind) override;
    std::string EnsureAgent() override;
    // For a game the Agent already knows this becomes an update, POST "/update", and
    // OnInstallComplete then carries false instead of true.
    void InstallGame(const std::string& uid, bool cancelOthers) override;
    void CancelInstallByUser(const std::string& uid) override;
    void CancelInstall(const std::string& uid) override;
    using AgentManager::LaunchGame;
    // Declaring this override hides the base class's other overloads; the using-declaration keeps
    // LaunchGame(uid) callable on this type.
    void LaunchGame(const std::string& uid, std::vector<std::string> arguments) override;
    void StartBackfill(const std::string& uid, bool backgroundDownload) override;
    void CancelBackfillByUser(const std::string& uid) override;
    void CancelBackfill(const std::string& uid) override;
    void CheckVersion(const std::string& uid) override;
    // Deletes both "/game/<uid>" and "/install/<uid>", so that no install resource stays behind in
    // the Agent.
    void UninstallGame(const std::string& uid) override;
    void SetBranch(const std::string& uid, const std::string& branch) override;
    void SetSelectedLanguage(const std::string& uid, const std::string& locale) override;
    void CreateShortcut(const std::string& uid, const std::string& title) override;
    void CancelGameOperations(const std::string& uid) override;
    void SetLocalRequestInfo(const std::string& uid,
                             std::shared_ptr<LocalRequestInfo> answers) override;
    // Called from inside OnInstallFormRequest it is already on the policy thread, so the request
    // runs before the call returns.
    void ApplyInstallAnswers(const std::string& uid, const ParsedData& answers) override;
    // The folder is normalized before it is sent: "C:\Games\Wow\" goes out as "C:/Games/Wow". One
    // of 300 characters exceeds kMaxInstallFolder and ends in OnError 2300 for the uid, not for
    // the Agent.
    void RegisterWithInstructions(const std::string& product, const std::string& patchUrl,
                                  const std::string& localeHint, const std::string& regionHint,
                                  const std::string& installFolder,
                                  const std::string& uid) override;
    void Register(const std::string& uid, const std::string& instructions) override;
    // Returns false when the uid already has a context. The pointer is borrowed: the caller must
    // remove the context before destroying it.
    bool AddInstallContext(InstallContext* context) override;
    void RemoveInstallContext(InstallContext* context) override;
    void InstallWithInstructions(const std::string& uid, const std::string& patchUrl,
                                 const std::string& product, const std::string& instructionA,
                                 const std::string& instructionB, uint32_t installType) override;
    Scoped<GameResource> FindGameResource(const std::string& uid) override;
    Scoped<GameResource> GetGameResource(const std::string& uid) override;
    void AddGamePolicy(const std::string& uid) override;
    std::string GetAgentVersion() override;
    std::string GetAgentSession() override;
    std::string GetAgentUserId() override;
    // With 1, the games list and game states are not polled; requests made explicitly, such as
    // SetBranch, still go out.
    void SetNoAutoPoll(int32_t noAutoPoll) override;

    // AgentEvents
    void OnError(const AgentErrorData& error) override;
    void OnRegisterStatus(const std::string& uid, int status) override;
    void OnErrorCleared(const std::string& uid, int previousError) override;
    void OnProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress,
                    bool background) override;
    void OnGameData(const std::string& uid, const std::shared_ptr<GameData>& data) override;
    void OnGameChanged(const std::string& uid) override;
    void OnGameText(const std::string& uid, const std::string& text) override;
    void OnInstallStarted(const std::string& uid) override;
    void OnOperationStatus(const std::string& uid, AgentOpType type,
                           OperationStatus status) override;
    void OnInstallRunning(const std::string& uid, bool running) override;
    // For "tarnwick" the listeners get OnClientInstallComplete with the text, here a version such
    // as "9.1"; "client" is dropped; other games get only the flag.
    void OnInstallComplete(const std::string& uid, const std::string& text, bool ok) override;
    // A failed end is held back for "tarnwick", while a successful one is passed on.
    void OnInstallEnded(const std::string& uid, bool ok) override;
    void OnPlayable(const std::string& uid) override;
    void OnNotPlayable(const std::string& uid) override;
    void OnBackgroundRunning(const std::string& uid) override;
    void OnBackgroundComplete(const std::string& uid) override;
    void OnInstallFormRequest(const std::string& uid, const Scoped<InstallForm>& form) override;
    void OnInstallPending(const std::string& uid) override;
    void OnGameRemoved(const std::string& uid) override;
    void OnGamesList(const std::vector<std::string>& uids) override;
    // May come before the games list or twice for one uid; neither may lose a game or repeat
    // OnInitialized.
    void OnGameLoaded(const std::string& uid) override;

    // Runs one message to its end on the policy thread.
    void RunMessage(BaseMessage* message);
    bool IsInitialized() const { return initialized_; }

private:
    static int ThreadProcedure(void* self);
    // Runs the work at once on the policy thread, else queues it and wakes the thread.
    void PostToPolicyThread(std::function<void()> work);
    void Notify(const std::function<void(AgentListener*)>& call);
    void NotifyGame(const std::string& uid, const std::function<void(AgentListener*)>& call);
    InstallContext* ContextOf(const std::string& uid);
    // The returned handles keep the resources alive, so the caller can walk them without holding
    // resourcesLock_.
    std::vector<Scoped<GameResource>> SnapshotResources();
    Scoped<Operation> OperationOf(const std::string& uid, uint32_t type);
    void CancelOtherBackfills();
    // Cancels the uid's operation of the type and makes its policy due when it was cancelled.
    void PostCancel(const std::string& uid, uint32_t type, bool byUser);
    // Restarts a finished operation and makes its policy due, unless it is about to start.
    static void Restart(Operation& op);
    void PostGameSetting(const std::string& uid, const char* member, const std::string& value,
                         const char* what, const char* field);
    void LaunchFailed(const AgentLaunchException& e);
    // A new handshake on the calling thread; a failure is reported as OnError.
    void Handshake();
    void CheckInitialized();

    std::atomic<bool> stopping_{false};
    // Lookups ignore case through the key: "NEWGAME" finds the entry of "newgame".
    std::map<HashedKey, Scoped<GameResource>> gameResources_;
    Korvalen::Lock::CriticalSection resourcesLock_;
    Scoped<AgentServer> server_;
    Scoped<PolicyHandler> policyHandler_;
    Korvalen::Thread::ThreadRecord* thread_ = nullptr;
    Scoped<AgentUpdateOperation> agentUpdateOperation_;
    std::map<std::string, InstallContext*> installContexts_;
    Korvalen::Lock::CriticalSection contextsLock_;
    Korvalen::Util::ThreadSafeQueue<std::function<void()>> workQueue_;
    std::deque<std::function<void()>> drained_;
    // Tells "no list yet" from "nothing left to load"; without it an empty pendingGames_ would
    // look like a finished start.
    bool gamesListSeen_ = false;
    std::atomic<bool> initialized_{false};
    // Example: "a" loads first and is remembered, the list then names "tarnwick", "a" and "b", and
    // loading "b" completes initialization; "tarnwick" is not waited for.
    std::map<std::string, bool> pendingGames_;
    std::atomic<int32_t> noAutoPoll_{0};
    std::unique_ptr<MessageRunner> runner_;
};

}  // namespace Agent
