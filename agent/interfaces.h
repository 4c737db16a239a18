#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/model.h"
#include "agent/request_bodies.h"
#include "agent/transport.h"
#include "core/lock/ref_counted.h"

// The interfaces through which the parts of the Agent client meet: the
// manager the setup application drives, the listener and install context it
// hears through, the event sink of messages and operations, and the message
// that the message run and the policy pass drive.
namespace Agent {

enum AgentOpType : uint32_t {
    AGENT_OP_IGNORED = 0,
    AGENT_OP_INSTALL = 1,
    AGENT_OP_VERSION = 2,
    AGENT_OP_GAMESESSION = 3,
    AGENT_OP_REPAIR = 4,
    AGENT_OP_UNINSTALL = 5,
    AGENT_OP_DELINSTALLRES = 6,
    AGENT_OP_BACKFILL = 7,
    AGENT_OP_MOVE = 8,
    AGENT_OP_MODIFY = 9,
    AGENT_OP_REGISTER = 10,
    AGENT_OP_CREATESHORTCUT = 11,
};

enum OperationStatus : uint32_t {
    OPERATION_STATUS_FINISHED = 0,
    OPERATION_STATUS_RUNNING = 1,
    OPERATION_STATUS_CANCELLED_BY_USER = 2,
};

// The type of an operation the Agent names (exact, case-sensitive); 0 for any other text.
AgentOpType AgentOpTypeFromString(const std::string& name);

class AgentListener {
public:
    virtual ~AgentListener() = default;
    virtual void OnInitialized() {}
    virtual void OnRegisterStatus(const std::string& /*uid*/, int /*status*/) {}
    virtual void OnError(const AgentErrorData& /*error*/) {}
    virtual void OnErrorCleared(const std::string& /*uid*/, int /*previousError*/) {}
    virtual void OnInstallStarted(const std::string& /*uid*/) {}
    virtual void OnProgress(const std::string& /*uid*/, const Scoped<InstallProgressInfo>&) {}
    virtual void OnOperationStatus(const std::string& /*uid*/, AgentOpType, OperationStatus) {}
    virtual void OnGamesList(const std::vector<std::string>& /*uids*/) {}
    virtual void OnGameData(const std::string& /*uid*/, const std::shared_ptr<GameData>&) {}
    virtual void OnGameRemoved(const std::string& /*uid*/) {}
    virtual void OnGameText(const std::string& /*uid*/, const std::string& /*text*/) {}
    virtual void OnInstallRunning(const std::string& /*uid*/, bool) {}
    virtual void OnInstallComplete(const std::string& /*uid*/, bool) {}
    virtual void OnInstallEnded(const std::string& /*uid*/, bool) {}
    virtual void OnPlayable(const std::string& /*uid*/) {}
    virtual void OnNotPlayable(const std::string& /*uid*/) {}
    virtual void OnBackgroundRunning(const std::string& /*uid*/) {}
    virtual void OnBackgroundComplete(const std::string& /*uid*/) {}
    virtual void OnGameChanged(const std::string& /*uid*/) {}
    virtual void OnClientInstallComplete(const std::string& /*uid*/, const std::string& /*text*/) {}
    virtual void OnBackgroundProgress(const std::string& /*uid*/,
                                      const Scoped<InstallProgressInfo>&) {}
};

// The one game the setup application installs; not owned by the manager.
class InstallContext {
public:
    virtual ~InstallContext() = default;
    virtual const std::string& GetUid() = 0;
    virtual const std::string& GetPatchUrl() = 0;
    virtual const std::string& GetProduct() = 0;
    virtual const std::string& GetInstructionA() = 0;
    virtual const std::string& GetInstructionB() = 0;
    virtual uint32_t GetInstallType() = 0;
    virtual void OnAdded() = 0;
    virtual void OnInstallFormRequest(const Scoped<InstallForm>& form) = 0;
    virtual void OnInstallPending() = 0;
    virtual void OnInstallStarted() = 0;
};

// Listeners in the order of adding; not owned. A listener removed during a
// delivery is not called again, and RemoveListener from another thread waits
// for a delivery in progress, so that a removed listener may be destroyed at
// once.
template <typename Listener>
class ListenerRegistry {
public:
    virtual ~ListenerRegistry() = default;
    virtual void ForEachListener(const std::function<void(Listener*)>& call) {
        std::lock_guard<std::recursive_mutex> hold(listenersLock_);
        ++delivering_;
        for (size_t i = 0; i < listeners_.size(); ++i)
            if (Listener* l = listeners_[i]) call(l);
        if (--delivering_ == 0) Compact();
    }
    virtual void OnListenerAdded(Listener*) {}
    void AddListener(Listener* listener) {
        {
            std::lock_guard<std::recursive_mutex> hold(listenersLock_);
            listeners_.push_back(listener);
        }
        OnListenerAdded(listener);
    }
    // Removes every entry equal to the listener.
    void RemoveListener(Listener* listener) {
        std::lock_guard<std::recursive_mutex> hold(listenersLock_);
        for (Listener*& l : listeners_)
            if (l == listener) l = nullptr;
        if (delivering_ == 0) Compact();
    }

private:
    void Compact() { std::erase(listeners_, nullptr); }

    std::recursive_mutex listenersLock_;
    int delivering_ = 0;
    std::vector<Listener*> listeners_;
};

class GameResource;

class AgentManager : public ListenerRegistry<AgentListener> {
public:
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual void RefreshGamesList() = 0;
    virtual void UpdateAgent() = 0;
    // Starts an update of the product (its install operation); `kind` 1 is
    // the update the setup program asks for.
    virtual void UpdateProduct(const std::string& uid, int32_t kind) = 0;
    // On the calling thread: makes sure the Agent runs (a launch and a
    // handshake when needed); a failure is reported to the listeners as an
    // error with the target "agent". Answers the session text (empty after a
    // failure).
    virtual std::string EnsureAgent() = 0;
    virtual void InstallGame(const std::string& uid, bool cancelOthers) = 0;
    virtual void CancelInstallByUser(const std::string& uid) = 0;
    virtual void CancelInstall(const std::string& uid) = 0;
    virtual void LaunchGame(const std::string& uid, std::vector<std::string> arguments) = 0;
    virtual void LaunchGame(const std::string& uid) { LaunchGame(uid, std::vector<std::string>()); }
    virtual void StartBackfill(const std::string& uid, bool backgroundDownload) = 0;
    virtual void CancelBackfillByUser(const std::string& uid) = 0;
    virtual void CancelBackfill(const std::string& uid) = 0;
    virtual void CheckVersion(const std::string& uid) = 0;
    virtual void UninstallGame(const std::string& uid) = 0;
    virtual void SetBranch(const std::string& uid, const std::string& branch) = 0;
    virtual void SetSelectedLanguage(const std::string& uid, const std::string& locale) = 0;
    virtual void CreateShortcut(const std::string& uid, const std::string& title) = 0;
    virtual void CancelGameOperations(const std::string& uid) = 0;
    virtual void SetLocalRequestInfo(const std::string& uid,
                                     std::shared_ptr<LocalRequestInfo> answers) = 0;
    virtual void ApplyInstallAnswers(const std::string& uid, const ParsedData& answers) = 0;
    virtual void RegisterWithInstructions(const std::string& product, const std::string& patchUrl,
                                          const std::string& localeHint,
                                          const std::string& regionHint,
                                          const std::string& installFolder,
                                          const std::string& uid) = 0;
    virtual void Register(const std::string& uid, const std::string& instructions) = 0;
    virtual bool AddInstallContext(InstallContext* context) = 0;
    virtual void RemoveInstallContext(InstallContext* context) = 0;
    virtual void InstallWithInstructions(const std::string& uid, const std::string& patchUrl,
                                         const std::string& product,
                                         const std::string& instructionA,
                                         const std::string& instructionB, uint32_t installType) = 0;
    virtual Scoped<GameResource> FindGameResource(const std::string& uid) = 0;
    virtual Scoped<GameResource> GetGameResource(const std::string& uid) = 0;
    virtual void AddGamePolicy(const std::string& uid) = 0;
    virtual std::string GetAgentVersion() = 0;
    virtual std::string GetAgentSession() = 0;
    virtual std::string GetAgentUserId() = 0;
    virtual void SetNoAutoPoll(int32_t noAutoPoll) = 0;
};

// The sink of the events that messages and operations raise.
class AgentEvents {
public:
    virtual ~AgentEvents() = default;
    virtual void OnError(const AgentErrorData& error) = 0;
    virtual void OnRegisterStatus(const std::string& uid, int status) = 0;
    virtual void OnErrorCleared(const std::string& uid, int previousError) = 0;
    virtual void OnProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress,
                            bool background) = 0;
    virtual void OnGameData(const std::string& uid, const std::shared_ptr<GameData>& data) = 0;
    virtual void OnGameChanged(const std::string& uid) = 0;
    virtual void OnGameText(const std::string& uid, const std::string& text) = 0;
    virtual void OnInstallStarted(const std::string& uid) = 0;
    virtual void OnOperationStatus(const std::string& uid, AgentOpType type,
                                   OperationStatus status) = 0;
    virtual void OnInstallRunning(const std::string& uid, bool running) = 0;
    virtual void OnInstallComplete(const std::string& uid, const std::string& text, bool ok) = 0;
    virtual void OnInstallEnded(const std::string& uid, bool ok) = 0;
    virtual void OnPlayable(const std::string& uid) = 0;
    virtual void OnNotPlayable(const std::string& uid) = 0;
    virtual void OnBackgroundRunning(const std::string& uid) = 0;
    virtual void OnBackgroundComplete(const std::string& uid) = 0;
    virtual void OnInstallFormRequest(const std::string& uid, const Scoped<InstallForm>& form) = 0;
    virtual void OnInstallPending(const std::string& uid) = 0;
    virtual void OnGameRemoved(const std::string& uid) = 0;
    virtual void OnGamesList(const std::vector<std::string>& uids) = 0;
    virtual void OnGameLoaded(const std::string& uid) = 0;
};

enum MessageState : int32_t {
    MESSAGE_START = 0,
    MESSAGE_BUILD = 1,
    MESSAGE_SEND = 2,
    MESSAGE_PARSE = 3,
    MESSAGE_HANDLE = 4,
    MESSAGE_DISPATCH = 5,
    MESSAGE_DONE = 6,
    MESSAGE_FAILED = 7,
};

// What the manager raises after a message's run (GetEventKind).
enum MessageEventKind : int {
    MESSAGE_EVENTS_NONE = 0,
    MESSAGE_EVENTS_GAMES_LIST = 1,
    MESSAGE_EVENTS_DISPATCH = 2,
};

// One request kind of the local API, run state by state.
class BaseMessage : public Korvalen::Lock::RefCounted {
public:
    ~BaseMessage() override = default;
    virtual const char* GetPath() { return "/"; }
    virtual void BuildRequest(Transport::Request& request) {
        request.method = "GET";
        request.path = GetPath();
        request.body = nullptr;
        request.bodyLength = 0;
    }
    virtual void HandleResponse(int /*status*/, const ParsedData& /*reply*/) {
        state = MESSAGE_DONE;
    }
    // Raises OnError with the reply's error record; leaves the state alone.
    virtual void HandleError(AgentEvents& events, const ParsedData& reply);
    virtual int GetEventKind() { return MESSAGE_EVENTS_NONE; }
    virtual void Reset() { state = MESSAGE_START; }
    virtual void Start() { state = MESSAGE_BUILD; }
    virtual void DispatchEvents(AgentEvents& /*events*/) {}
    virtual void HandleNotFound() { state = MESSAGE_FAILED; }
    virtual void Fail() { state = MESSAGE_FAILED; }
    virtual bool ShouldRetry() { return false; }
    virtual const char* GetName() { return name.c_str(); }
    virtual bool HandleLaunchFailure() {
        state = MESSAGE_FAILED;
        return false;
    }
    virtual bool IsComplete() { return state == MESSAGE_DONE; }
    virtual void OnComplete() {}

    int32_t state = MESSAGE_START;
    std::string name;
};

}  // namespace Agent
