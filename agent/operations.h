#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "agent/interfaces.h"
#include "agent/model.h"
#include "agent/policy.h"
#include "agent/request_bodies.h"
#include "agent/transport.h"

// Operations: the client side of one long-running piece of work of the Agent
// for a game (install, update, version check, launch, uninstall, background
// download, register, shortcut, deletion of the install resource). Each is a
// small state machine driven by its OperationMessage on the policy thread.
namespace Agent {

enum OperationState : int32_t {
    OPERATION_START = 0,
    OPERATION_ATTACH = 1,
    OPERATION_FORM = 2,
    OPERATION_PROGRESS = 3,
    OPERATION_COMPLETE = 5,
    OPERATION_NOT_FOUND = 6,
    OPERATION_CANCEL = 7,
};

// Event bits set by the reply handlers.
enum OperationEventBits : uint32_t {
    EVENT_GAME_DATA = 1,
    EVENT_PROGRESS = 2,
    EVENT_GAME_FLAG = 4,
    EVENT_INSTALL_STARTED = 8,
    EVENT_ONLY = 16,
};

// Poll intervals in milliseconds; -1 (all bits) is "never again".
constexpr uint32_t kNoPoll = 0xFFFFFFFFu;

class Operation : public Korvalen::Lock::RefCounted {
public:
    Operation(std::string uid, int32_t firstState, bool exemptFromCancelAll);
    ~Operation() override;

    virtual uint32_t GetType() { return AGENT_OP_IGNORED; }
    virtual const char* GetName() = 0;
    virtual const char* GetPath() = 0;
    virtual int32_t OnNotFound();
    virtual bool OnError(AgentEvents& events, const ParsedData& reply, uint32_t code);
    virtual void OnStartReply(int /*status*/, const ParsedData& /*reply*/) {}
    virtual void OnAttachReply(int /*status*/, const ParsedData& /*reply*/) {}
    virtual void OnFormReply(int /*status*/, const ParsedData& /*reply*/) {}
    virtual void OnProgressReply(int /*status*/, const ParsedData& /*reply*/) {}
    virtual void OnCancelReply(int status, const ParsedData& reply);
    virtual bool OnLaunchFailure();
    virtual void BuildStartRequest(Transport::Request& request);
    virtual void BuildAttachRequest(Transport::Request& request) { BuildPollRequest(request); }
    virtual void BuildFormRequest(Transport::Request& /*request*/) {}
    virtual void BuildPollRequest(Transport::Request& request);
    virtual void BuildCancelRequest(Transport::Request& request);
    virtual int32_t Start();
    virtual void DispatchEvents(AgentEvents& events) = 0;
    virtual bool CancelByUser();
    virtual bool Cancel();
    virtual bool ShouldRetry();
    virtual void Complete() { state = OPERATION_COMPLETE; }
    virtual uint32_t GetPollInterval() { return kNoPoll; }

    const HashedKey& GetPolicyKey();
    void TriggerPolicy();
    void SetPolicyHandler(PolicyHandler* handler);
    // Sets the own policy's interval (ms; kNoPoll never again).
    void SetPollInterval(uint32_t ms);
    void TriggerGamePolicy();
    void TriggerGamesList();

    // The path of the next request: GetPath in OPERATION_START, else the response URI.
    const char* CurrentPath();
    // Points the request's body at the operation's body text.
    void SetBody(Transport::Request& request, std::string text);

    std::string responseUri;
    int32_t state;
    std::string uid;
    std::string body;
    uint32_t eventBits = 0;
    bool exemptFromCancelAll;
    bool cancelledByUser = false;
    int32_t retryCount = 0;
    int32_t retryLimit = 1;
    bool noRetry = false;

protected:
    // Stores a response URI taken from a reply when it is a path on the Agent.
    void ReadResponseUri(const ParsedData& reply);

    Scoped<PolicyHandler> handler_;

private:
    bool keyMade_ = false;
    HashedKey key_;
};

class InstallOperation : public Operation {
public:
    InstallOperation(std::string uid, std::shared_ptr<GameData> data, bool started);
    uint32_t GetType() override { return AGENT_OP_INSTALL; }
    const char* GetName() override { return "Update"; }
    const char* GetPath() override;
    int32_t Start() override;
    void BuildStartRequest(Transport::Request& request) override;
    void BuildFormRequest(Transport::Request& request) override;
    void OnStartReply(int status, const ParsedData& reply) override;
    void OnAttachReply(int status, const ParsedData& reply) override;
    void OnFormReply(int status, const ParsedData& reply) override;
    void OnProgressReply(int status, const ParsedData& reply) override;
    void OnCancelReply(int status, const ParsedData& reply) override;
    bool OnError(AgentEvents& events, const ParsedData& reply, uint32_t code) override;
    void Complete() override;
    void DispatchEvents(AgentEvents& events) override;
    // (Re)starts the install; called by the manager's install requests.
    void Begin();

    std::shared_ptr<GameData> gameData;
    Scoped<InstallForm> form;
    Scoped<InstallProgressInfo> progress;
    std::string instructionsPatchUrl;
    std::string instructionsProduct;
    bool playableReported = false;
    uint32_t lastStatus = 0;
    // Whether this install reported any status yet: one that is done at its
    // first progress reply reports its end, although "finished" equals the
    // initial last status.
    bool statusReported = false;
    int32_t pendingState = 0;
    bool newInstall;
    uint32_t installType = INSTALL_TYPE_TORRENT;
    bool runningReported = false;
    std::string instructionEntry;

protected:
    bool Known();
    void ReadForm(const ParsedData& reply);
};

class AgentUpdateOperation : public InstallOperation {
public:
    using InstallOperation::InstallOperation;
    const char* GetPath() override { return "/agent"; }
    uint32_t GetPollInterval() override { return 300000; }
    int32_t Start() override;
    void BuildStartRequest(Transport::Request& request) override;
};

class VersionOperation : public Operation {
public:
    VersionOperation(std::string uid, std::shared_ptr<GameData> data, bool started);
    uint32_t GetType() override { return AGENT_OP_VERSION; }
    const char* GetName() override { return "Version"; }
    const char* GetPath() override { return "/version"; }
    uint32_t GetPollInterval() override { return 3600000; }
    int32_t Start() override;
    void OnStartReply(int status, const ParsedData& reply) override;
    void OnProgressReply(int status, const ParsedData& reply) override;
    bool OnError(AgentEvents& events, const ParsedData& reply, uint32_t code) override;
    void DispatchEvents(AgentEvents& events) override;

    std::shared_ptr<GameData> gameData;
};

class ExecuteOperation : public Operation {
public:
    ExecuteOperation(std::string uid, bool started);
    uint32_t GetType() override { return AGENT_OP_GAMESESSION; }
    const char* GetName() override { return "Execute"; }
    const char* GetPath() override { return "/gamesession"; }
    void BuildStartRequest(Transport::Request& request) override;
    void OnStartReply(int status, const ParsedData& reply) override;
    void OnAttachReply(int status, const ParsedData& reply) override;
    void OnProgressReply(int status, const ParsedData& reply) override;
    int32_t OnNotFound() override;
    void DispatchEvents(AgentEvents& events) override;
    void ReadSessions(const ParsedData& reply);

    std::vector<Scoped<GameSession>> sessions;
    std::deque<Scoped<GameSession>> pending;
};

class UninstallOperation : public Operation {
public:
    UninstallOperation(std::string uid, std::shared_ptr<GameData> data, bool started);
    uint32_t GetType() override { return AGENT_OP_UNINSTALL; }
    const char* GetName() override { return "Uninstall"; }
    const char* GetPath() override { return "/game"; }
    void BuildStartRequest(Transport::Request& request) override;
    void OnStartReply(int status, const ParsedData& reply) override;
    void OnProgressReply(int status, const ParsedData& reply) override;
    int32_t OnNotFound() override;
    void DispatchEvents(AgentEvents& events) override;

    std::string requestPath;
    std::shared_ptr<GameData> gameData;
};

class DeleteInstallResourceOperation : public Operation {
public:
    DeleteInstallResourceOperation(std::string uid, bool started);
    uint32_t GetType() override { return AGENT_OP_DELINSTALLRES; }
    const char* GetName() override { return "delinstallres"; }
    const char* GetPath() override { return "/install"; }
    void BuildStartRequest(Transport::Request& request) override;
    int32_t OnNotFound() override { return MESSAGE_DONE; }
    void DispatchEvents(AgentEvents&) override {}

    std::string requestPath;
};

class BackfillOperation : public Operation {
public:
    BackfillOperation(std::string uid, std::shared_ptr<GameData> data, bool started);
    uint32_t GetType() override { return AGENT_OP_BACKFILL; }
    const char* GetName() override { return "backfill"; }
    const char* GetPath() override { return "/backfill"; }
    int32_t Start() override;
    void BuildStartRequest(Transport::Request& request) override;
    void OnStartReply(int status, const ParsedData& reply) override;
    void OnProgressReply(int status, const ParsedData& reply) override;
    bool OnError(AgentEvents& events, const ParsedData& reply, uint32_t code) override;
    void Complete() override;
    void DispatchEvents(AgentEvents& events) override;

    std::shared_ptr<GameData> gameData;
    Scoped<InstallProgressInfo> progress;
    bool backgroundDownload = true;
    uint32_t lastStatus = 0;
};

class RegisterOperation : public Operation {
public:
    RegisterOperation(std::string uid, std::shared_ptr<GameData> data);
    uint32_t GetType() override { return AGENT_OP_REGISTER; }
    const char* GetName() override { return "Register"; }
    const char* GetPath() override { return "/register"; }
    int32_t Start() override;
    void BuildStartRequest(Transport::Request& request) override;
    void OnStartReply(int status, const ParsedData& reply) override;
    void OnProgressReply(int status, const ParsedData& reply) override;
    bool OnError(AgentEvents& events, const ParsedData& reply, uint32_t code) override;
    void DispatchEvents(AgentEvents& events) override;
    // Kind 0: the instructions URL; kind 1: the instructions JSON.
    void SetInstructions(int kind, const std::string& text);

    std::string instructionsUrl;
    std::string instructionsJson;
    std::string resultUri;
    bool instructionsGivenWhole = false;
    std::shared_ptr<GameData> gameData;
    uint32_t registerStatus = 0;
    // The request could not be built (the stored instructions are no JSON
    // object): the registration ends with an error instead of being sent.
    bool bodyFailed = false;

private:
    void ReadResult(const ParsedData& reply);
};

class CreateShortcutOperation : public Operation {
public:
    CreateShortcutOperation(std::string uid, bool started);
    uint32_t GetType() override { return AGENT_OP_CREATESHORTCUT; }
    const char* GetName() override { return "CreateShortcut"; }
    const char* GetPath() override { return "/createshortcut"; }
    int32_t Start() override;
    void BuildStartRequest(Transport::Request& request) override;
    void DispatchEvents(AgentEvents&) override {}

    std::string title;
};

class IgnoredOperation : public Operation {
public:
    explicit IgnoredOperation(std::string uid)
        : Operation(std::move(uid), OPERATION_COMPLETE, true) {}
    const char* GetName() override { return "Ignored"; }
    const char* GetPath() override { return ""; }
    int32_t Start() override { return MESSAGE_DONE; }
    void DispatchEvents(AgentEvents&) override {}
};

}  // namespace Agent
