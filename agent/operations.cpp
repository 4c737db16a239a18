#include "agent/operations.h"

#include <cctype>

#include "agent/agent_path.h"
#include "agent/game_state_bodies.h"
#include "agent/json_members.h"

namespace Agent {
namespace {

using namespace Member;

constexpr uint32_t kPollWhileWorking = 500;
constexpr uint32_t kVersionPoll = 200;
constexpr uint32_t kSessionPoll = 5000;
constexpr uint32_t kUninstallPoll = 1000;
// The code reported for a request the Agent would refuse (as for 400 and 405).
constexpr uint32_t kBadRequestError = 2300;

// A new operation sends its own first request, or follows one the Agent runs.
int32_t FirstState(bool started) {
    return started ? OPERATION_START : OPERATION_ATTACH;
}

// A DELETE of the path, without a body.
void BuildDelete(Transport::Request& request, const std::string& path) {
    request.method = "DELETE";
    request.path = path.c_str();
    request.body = nullptr;
    request.bodyLength = 0;
}

bool IsFinished(uint32_t progressState) {
    return progressState == 1004 || progressState == 1200;
}

std::string Trim(const std::string& text) {
    size_t a = 0, b = text.size();
    while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
    return text.substr(a, b - a);
}

}  // namespace

// --- Operation -------------------------------------------------------------

Operation::Operation(std::string id, int32_t firstState, bool exempt)
    : state(firstState), uid(std::move(id)), exemptFromCancelAll(exempt) {}

Operation::~Operation() = default;

int32_t Operation::OnNotFound() {
    state = OPERATION_START;
    return MESSAGE_START;
}

bool Operation::OnError(AgentEvents&, const ParsedData&, uint32_t) {
    return false;
}

void Operation::OnCancelReply(int, const ParsedData&) {
    SetPollInterval(GetPollInterval());
    Complete();
    eventBits = EVENT_ONLY;
}

bool Operation::OnLaunchFailure() {
    SetPollInterval(GetPollInterval());
    Complete();
    return true;
}

const char* Operation::CurrentPath() {
    return state == OPERATION_START ? GetPath() : responseUri.c_str();
}

void Operation::SetBody(Transport::Request& request, std::string text) {
    body = std::move(text);
    request.body = body.data();
    request.bodyLength = static_cast<uint32_t>(body.size());
}

void Operation::BuildStartRequest(Transport::Request& request) {
    request.method = "POST";
    request.path = CurrentPath();
    std::string text;
    WriteUidBody(text, uid);
    SetBody(request, std::move(text));
}

void Operation::BuildPollRequest(Transport::Request& request) {
    request.method = "GET";
    request.path = CurrentPath();
    request.body = nullptr;
    request.bodyLength = 0;
}

void Operation::BuildCancelRequest(Transport::Request& request) {
    BuildPollRequest(request);
    request.method = "DELETE";
}

int32_t Operation::Start() {
    return state == OPERATION_COMPLETE ? MESSAGE_DONE : MESSAGE_BUILD;
}

bool Operation::CancelByUser() {
    cancelledByUser = true;
    return Cancel();
}

bool Operation::Cancel() {
    if (state == OPERATION_COMPLETE) return false;
    state = OPERATION_CANCEL;
    return true;
}

bool Operation::ShouldRetry() {
    if (!noRetry && retryCount++ <= retryLimit) return true;
    SetPollInterval(GetPollInterval());
    Complete();
    return false;
}

const HashedKey& Operation::GetPolicyKey() {
    if (!keyMade_) {
        key_ = HashedKey(uid + " " + GetName());
        keyMade_ = true;
    }
    return key_;
}

void Operation::SetPolicyHandler(PolicyHandler* handler) {
    handler_ = Scoped<PolicyHandler>(handler);
}

void Operation::TriggerPolicy() {
    if (handler_) handler_->Trigger(GetPolicyKey());
}

void Operation::SetPollInterval(uint32_t ms) {
    if (handler_) handler_->SetInterval(GetPolicyKey(), ms);
}

void Operation::TriggerGamePolicy() {
    if (handler_) handler_->Trigger(HashedKey("game data " + uid));
}

void Operation::TriggerGamesList() {
    if (handler_) handler_->Trigger(HashedKey("games list policy"));
}

void Operation::ReadResponseUri(const ParsedData& reply) {
    std::string uri;
    if (Text(reply.value, "response_uri", &uri) && IsAgentPath(uri)) responseUri = uri;
}

// --- Install and agent update ------------------------------------------------

InstallOperation::InstallOperation(std::string id, std::shared_ptr<GameData> data, bool started)
    : Operation(std::move(id), FirstState(started), false),
      gameData(std::move(data)),
      form(MakeScoped<InstallForm>()),
      progress(MakeScoped<InstallProgressInfo>()),
      newInstall(!Known()) {}

bool InstallOperation::Known() {
    if (!gameData) return false;
    auto h = gameData->Lock();
    return h.GetGameInfo().known;
}

const char* InstallOperation::GetPath() {
    return Known() ? "/update" : "/install";
}

int32_t InstallOperation::Start() {
    if (pendingState == 3 && state < 3) {
        state = OPERATION_PROGRESS;
        pendingState = 0;
    }
    switch (state) {
        case OPERATION_START:
            return !Known() && instructionsPatchUrl.empty() ? MESSAGE_DISPATCH : MESSAGE_BUILD;
        case OPERATION_PROGRESS:
            if (IsFinished(progress->state)) {
                state = OPERATION_COMPLETE;
                TriggerGamePolicy();
                return MESSAGE_DISPATCH;
            }
            return MESSAGE_BUILD;
        case OPERATION_COMPLETE:
            Complete();
            return MESSAGE_DONE;
        default:
            return MESSAGE_BUILD;
    }
}

void InstallOperation::BuildStartRequest(Transport::Request& request) {
    request.method = "POST";
    request.path = CurrentPath();
    std::string text;
    if (Known())
        WriteUidBody(text, uid);
    else
        WriteInstallInstructions(text, uid, installType, instructionEntry, instructionsPatchUrl,
                                 instructionsProduct);
    SetBody(request, std::move(text));
}

void InstallOperation::BuildFormRequest(Transport::Request& request) {
    request.method = "POST";
    request.path = responseUri.c_str();
    std::string text;
    {
        auto h = gameData->Lock();
        WriteInstallAnswers(text, h.GetLocalRequestInfo());
    }
    SetBody(request, std::move(text));
}

void InstallOperation::ReadForm(const ParsedData& reply) {
    if (const json* f = Find(reply.value, "form"); f && f->is_object()) ReadInstallForm(*f, *form);
}

void InstallOperation::OnStartReply(int status, const ParsedData& reply) {
    if (status == 200) {
        pendingState = 3;
        SetPollInterval(kPollWhileWorking);
    } else if (status == 201) {
        state = OPERATION_FORM;
        ReadForm(reply);
    }
    ReadResponseUri(reply);
    eventBits |= EVENT_ONLY;
}

void InstallOperation::OnAttachReply(int status, const ParsedData& reply) {
    if (status == 201) {
        state = OPERATION_FORM;
        ReadForm(reply);
    } else if (status == 200) {
        state = OPERATION_PROGRESS;
        SetPollInterval(kPollWhileWorking);
        OnProgressReply(status, reply);
    }
    eventBits |= EVENT_ONLY;
}

void InstallOperation::OnFormReply(int status, const ParsedData& reply) {
    if (status == 200) {
        eventBits |= EVENT_INSTALL_STARTED;
        pendingState = 3;
        SetPollInterval(kPollWhileWorking);
    } else {
        ReadForm(reply);
        SetPollInterval(kNoPoll);
    }
    eventBits |= EVENT_ONLY;
}

void InstallOperation::OnProgressReply(int, const ParsedData& reply) {
    if (MergeInstallProgress(reply.value, *progress)) eventBits |= EVENT_PROGRESS;
    auto h = gameData->Lock();
    bool playable = false;
    if (Flag(reply.value, "playable", &playable) && playable != h.GetGameInfo().playable)
        eventBits |= EVENT_GAME_FLAG;
    if (MergeGameInfo(reply.value, h.GetGameInfo())) eventBits |= EVENT_GAME_DATA;
}

void InstallOperation::OnCancelReply(int, const ParsedData&) {
    const double shown = progress->progress, playableShown = progress->playable_progress;
    Complete();
    progress->progress = shown;
    progress->playable_progress = playableShown;
    eventBits = EVENT_GAME_DATA;
}

bool InstallOperation::OnError(AgentEvents& events, const ParsedData&, uint32_t) {
    events.OnInstallEnded(uid, newInstall);
    Complete();
    lastStatus = 0;
    events.OnOperationStatus(uid, static_cast<AgentOpType>(GetType()), OPERATION_STATUS_FINISHED);
    events.OnProgress(uid, progress, false);
    return false;
}

void InstallOperation::Complete() {
    pendingState = 0;
    state = OPERATION_COMPLETE;
    InstallProgressInfo& p = *progress;
    p.state = 1000;
    p.download_rate = 0;
    p.download_remaining = 0;
    p.progress = 0;
    p.playable_progress = 0;
    p.time_playable = 0;
    p.time_complete = 0;
    p.update_applied = false;
    p.critical_update = false;
    newInstall = !Known();
    playableReported = false;
    SetPollInterval(GetPollInterval());
}

void InstallOperation::DispatchEvents(AgentEvents& events) {
    if (state == OPERATION_START && instructionsPatchUrl.empty()) events.OnInstallPending(uid);
    if (state == OPERATION_FORM) events.OnInstallFormRequest(uid, form);
    if (state == OPERATION_PROGRESS) {
        if (eventBits & EVENT_PROGRESS) events.OnProgress(uid, progress, false);
        if (eventBits & EVENT_GAME_DATA) events.OnGameData(uid, gameData);
        if (eventBits & EVENT_GAME_FLAG) events.OnGameChanged(uid);
        const bool playable = progress->state == 1002 && !newInstall;
        if (playable != playableReported) {
            playableReported = playable;
            if (playable)
                events.OnPlayable(uid);
            else
                events.OnNotPlayable(uid);
        }
        if (progress->state == 1003 && !Known()) TriggerGamePolicy();
        const InstallProgressInfo& p = *progress;
        if (p.previousError != p.error) {
            if (p.previousError != 0) events.OnErrorCleared(uid, static_cast<int>(p.previousError));
            if (p.error != 0) {
                AgentErrorData e;
                e.target = uid;
                e.code = p.error;
                e.details = p.error_details;
                e.message = Trim(p.error_message);
                e.known = Known();
                events.OnError(e);
            }
        }
    }
    if (eventBits & EVENT_INSTALL_STARTED) events.OnInstallStarted(uid);
    if (state >= OPERATION_PROGRESS) {
        if (IsFinished(progress->state)) {
            state = OPERATION_COMPLETE;
            std::string version;
            {
                auto h = gameData->Lock();
                version = h.GetGameInfo().current_version;
            }
            events.OnInstallComplete(uid, version, newInstall);
            TriggerGamePolicy();
        }
        uint32_t status = OPERATION_STATUS_RUNNING;
        if (state == OPERATION_COMPLETE || state == OPERATION_CANCEL)
            status =
                cancelledByUser ? OPERATION_STATUS_CANCELLED_BY_USER : OPERATION_STATUS_FINISHED;
        if (status != lastStatus || !statusReported) {
            lastStatus = status;
            statusReported = true;
            events.OnOperationStatus(uid, AGENT_OP_INSTALL, static_cast<OperationStatus>(status));
        }
        const uint32_t ps = progress->state;
        if (!runningReported && status == OPERATION_STATUS_RUNNING &&
            (ps == 1001 || ps == 1002 || ps == 1003 || ps == 1005)) {
            runningReported = true;
            events.OnInstallRunning(uid, newInstall);
        }
    }
    if (state == OPERATION_COMPLETE || state == OPERATION_CANCEL) Complete();
}

void InstallOperation::Begin() {
    cancelledByUser = false;
    switch (state) {
        case OPERATION_COMPLETE: {
            {
                auto h = gameData->Lock();
                if (!h.GetGameInfo().known) {
                    h.GetLocalRequestInfo() = LocalRequestInfo();
                    form = MakeScoped<InstallForm>();
                    instructionsPatchUrl.clear();
                    progress = MakeScoped<InstallProgressInfo>();
                    newInstall = true;
                    playableReported = false;
                }
            }
            statusReported = false;
            state = OPERATION_START;
            break;
        }
        case OPERATION_CANCEL:
            state = OPERATION_PROGRESS;
            break;
        case OPERATION_FORM:
            break;
        default:
            return;
    }
    TriggerPolicy();
}

// The agent's own update always sends its request: the Agent needs no
// instructions to update itself.
int32_t AgentUpdateOperation::Start() {
    // Once the Agent accepted the request (pending state 3) the update is
    // followed like any install.
    if (state == OPERATION_START && pendingState != 3) return MESSAGE_BUILD;
    return InstallOperation::Start();
}

void AgentUpdateOperation::BuildStartRequest(Transport::Request& request) {
    request.method = "POST";
    request.path = CurrentPath();
    std::string text;
    WriteUidBody(text, uid);
    SetBody(request, std::move(text));
}

// --- Version -------------------------------------------------------------------

VersionOperation::VersionOperation(std::string id, std::shared_ptr<GameData> data, bool started)
    : Operation(std::move(id), FirstState(started), true), gameData(std::move(data)) {}

int32_t VersionOperation::Start() {
    auto h = gameData->Lock();
    const GameInfo& info = h.GetGameInfo();
    if (info.known && info.update_method != UPDATE_METHOD_UNKNOWN) {
        if (state == OPERATION_COMPLETE) state = OPERATION_START;
        return MESSAGE_BUILD;
    }
    return MESSAGE_DONE;
}

void VersionOperation::OnStartReply(int status, const ParsedData& reply) {
    if (status != 200) return;
    state = OPERATION_PROGRESS;
    SetPollInterval(kVersionPoll);
    ReadResponseUri(reply);
}

void VersionOperation::OnProgressReply(int, const ParsedData& reply) {
    uint32_t progressState = 0;
    if (!Number32(reply.value, "state", &progressState) || progressState != 1004) return;
    bool playable = false, needsRebase = false;
    const bool playableRead = Flag(reply.value, "playable", &playable);
    if (playableRead && !playable) eventBits |= EVENT_GAME_FLAG;
    Flag(reply.value, "needs_rebase", &needsRebase);
    std::string localVersion;
    Text(reply.value, "local_version", &localVersion);
    bool refresh = false;
    {
        auto h = gameData->Lock();
        GameInfo& info = h.GetGameInfo();
        refresh = !(info.playable == playable && info.local_version == localVersion &&
                    info.needs_rebase == needsRebase);
        if (MergeGameInfo(reply.value, info)) eventBits |= EVENT_GAME_DATA;
    }
    if (refresh) TriggerGamePolicy();
    Complete();
    SetPollInterval(GetPollInterval());
}

bool VersionOperation::OnError(AgentEvents&, const ParsedData&, uint32_t code) {
    Complete();
    if (code == 2426) return true;
    SetPollInterval(GetPollInterval());
    return false;
}

void VersionOperation::DispatchEvents(AgentEvents& events) {
    if (eventBits & EVENT_GAME_DATA) events.OnGameData(uid, gameData);
    if (eventBits & EVENT_GAME_FLAG) {
        std::string version;
        {
            auto h = gameData->Lock();
            version = h.GetGameInfo().current_version;
        }
        events.OnGameText(uid, version);
    }
}

// --- Game session ------------------------------------------------------------

ExecuteOperation::ExecuteOperation(std::string id, bool started)
    : Operation(std::move(id), FirstState(started), true) {}

void ExecuteOperation::BuildStartRequest(Transport::Request& request) {
    request.method = "POST";
    request.path = CurrentPath();
    std::string text;
    WriteGameSessionBody(text, uid, pending.empty() ? GameSession() : *pending.front());
    SetBody(request, std::move(text));
}

void ExecuteOperation::OnStartReply(int status, const ParsedData& reply) {
    if (status == 200) {
        if (!pending.empty()) pending.pop_front();
        state = OPERATION_PROGRESS;
        SetPollInterval(kSessionPoll);
        if (!pending.empty()) {
            state = OPERATION_START;
            TriggerPolicy();
        }
    }
    ReadResponseUri(reply);
    eventBits |= EVENT_ONLY;
}

void ExecuteOperation::ReadSessions(const ParsedData& reply) {
    sessions = ReadGameSessions(reply);
}

void ExecuteOperation::OnAttachReply(int status, const ParsedData& reply) {
    if (status != 200) return;
    ReadSessions(reply);
    if (!sessions.empty()) {
        state = OPERATION_PROGRESS;
        SetPollInterval(kSessionPoll);
        eventBits |= EVENT_GAME_DATA;
    }
}

void ExecuteOperation::OnProgressReply(int, const ParsedData& reply) {
    ReadSessions(reply);
    if (sessions.empty()) {
        eventBits |= EVENT_ONLY;
        state = OPERATION_COMPLETE;
    }
}

int32_t ExecuteOperation::OnNotFound() {
    sessions.clear();
    state = OPERATION_COMPLETE;
    SetPollInterval(kNoPoll);
    return MESSAGE_DISPATCH;
}

void ExecuteOperation::DispatchEvents(AgentEvents& events) {
    events.OnOperationStatus(
        uid, AGENT_OP_GAMESESSION,
        state == OPERATION_COMPLETE ? OPERATION_STATUS_FINISHED : OPERATION_STATUS_RUNNING);
}

// --- Uninstall and the install resource --------------------------------------

UninstallOperation::UninstallOperation(std::string id, std::shared_ptr<GameData> data, bool started)
    : Operation(std::move(id), FirstState(started), true), gameData(std::move(data)) {
    requestPath = std::string("/game/") + uid;
}

void UninstallOperation::BuildStartRequest(Transport::Request& request) {
    BuildDelete(request, requestPath);
}

void UninstallOperation::OnStartReply(int status, const ParsedData& reply) {
    std::string uri;
    if (Text(reply.value, "response_uri", &uri) && IsAgentPath(uri)) {
        responseUri = uri;
        state = OPERATION_PROGRESS;
        SetPollInterval(kUninstallPoll);
    } else if (status == 200) {
        state = OPERATION_COMPLETE;
    }
    eventBits |= EVENT_GAME_DATA;
}

void UninstallOperation::OnProgressReply(int, const ParsedData& reply) {
    bool complete = false;
    if (!Flag(reply.value, "uninstall_complete", &complete)) return;
    if (complete) {
        state = OPERATION_COMPLETE;
        {
            auto h = gameData->Lock();
            h.GetLocalRequestInfo() = LocalRequestInfo();
            h.GetGameInfo() = GameInfo();
        }
        SetPollInterval(kNoPoll);
    }
    eventBits = EVENT_PROGRESS;
}

int32_t UninstallOperation::OnNotFound() {
    state = OPERATION_NOT_FOUND;
    auto h = gameData->Lock();
    h.GetGameInfo() = GameInfo();
    h.GetLocalRequestInfo() = LocalRequestInfo();
    return MESSAGE_DISPATCH;
}

void UninstallOperation::DispatchEvents(AgentEvents& events) {
    if (state == OPERATION_COMPLETE) {
        bool known;
        {
            auto h = gameData->Lock();
            known = h.GetGameInfo().known;
        }
        if (!known) events.OnGameRemoved(uid);
    } else if (state == OPERATION_NOT_FOUND) {
        AgentErrorData e;
        e.target = uid;
        e.code = 2421;
        events.OnError(e);
    }
}

DeleteInstallResourceOperation::DeleteInstallResourceOperation(std::string id, bool started)
    : Operation(std::move(id), FirstState(started), true) {
    requestPath = std::string("/install/") + uid;
}

void DeleteInstallResourceOperation::BuildStartRequest(Transport::Request& request) {
    BuildDelete(request, requestPath);
}

// --- Background download -------------------------------------------------------

BackfillOperation::BackfillOperation(std::string id, std::shared_ptr<GameData> data, bool started)
    : Operation(std::move(id), FirstState(started), true),
      gameData(std::move(data)),
      progress(MakeScoped<InstallProgressInfo>()) {}

int32_t BackfillOperation::Start() {
    auto h = gameData->Lock();
    if (!h.GetGameInfo().known) return MESSAGE_DONE;
    if (state == OPERATION_COMPLETE) state = OPERATION_START;
    return MESSAGE_BUILD;
}

void BackfillOperation::BuildStartRequest(Transport::Request& request) {
    request.method = "POST";
    request.path = progress->error != 0 ? responseUri.c_str() : CurrentPath();
    std::string text;
    WriteBackfillBody(text, uid, backgroundDownload, progress->error);
    SetBody(request, std::move(text));
}

void BackfillOperation::OnStartReply(int status, const ParsedData& reply) {
    if (status == 200) {
        state = OPERATION_PROGRESS;
        SetPollInterval(kPollWhileWorking);
    } else if (status == 400) {
        Complete();
    }
    ReadResponseUri(reply);
    eventBits |= EVENT_ONLY;
}

void BackfillOperation::OnProgressReply(int, const ParsedData& reply) {
    if (progress->state == 1200) {
        Complete();
        Cancel();
    }
    if (MergeInstallProgress(reply.value, *progress)) eventBits |= EVENT_PROGRESS;
    {
        auto h = gameData->Lock();
        if (MergeGameInfo(reply.value, h.GetGameInfo())) eventBits |= EVENT_GAME_DATA;
    }
    if (progress->state == 1009) {
        TriggerGamePolicy();
        Complete();
    } else if (progress->state == 1100) {
        state = OPERATION_COMPLETE;
    }
}

bool BackfillOperation::OnError(AgentEvents& events, const ParsedData&, uint32_t) {
    Complete();
    lastStatus = 0;
    events.OnOperationStatus(uid, AGENT_OP_BACKFILL, OPERATION_STATUS_FINISHED);
    events.OnProgress(uid, progress, true);
    return false;
}

void BackfillOperation::Complete() {
    progress->previousError = 0;
    state = OPERATION_COMPLETE;
    SetPollInterval(kNoPoll);
}

void BackfillOperation::DispatchEvents(AgentEvents& events) {
    uint32_t status = OPERATION_STATUS_RUNNING;
    if (state == OPERATION_COMPLETE || state == OPERATION_CANCEL)
        status = cancelledByUser ? OPERATION_STATUS_CANCELLED_BY_USER : OPERATION_STATUS_FINISHED;
    if (status != lastStatus) {
        lastStatus = status;
        events.OnOperationStatus(uid, AGENT_OP_BACKFILL, static_cast<OperationStatus>(status));
        if (status == OPERATION_STATUS_RUNNING) events.OnBackgroundRunning(uid);
        if (state == OPERATION_COMPLETE) events.OnBackgroundComplete(uid);
    }
    if (state >= OPERATION_PROGRESS) {
        if (eventBits & EVENT_PROGRESS) events.OnProgress(uid, progress, true);
        if (eventBits & EVENT_GAME_DATA) events.OnGameData(uid, gameData);
    }
    if (progress->error > 0) {
        if (progress->paused) {
            AgentErrorData e;
            e.target = uid;
            e.code = progress->error;
            events.OnError(e);
        }
    } else if (progress->previousError > 0) {
        events.OnErrorCleared(uid, static_cast<int>(progress->previousError));
    }
}

// --- Register --------------------------------------------------------------------

RegisterOperation::RegisterOperation(std::string id, std::shared_ptr<GameData> data)
    : Operation(std::move(id), OPERATION_START, false), gameData(std::move(data)) {}

int32_t RegisterOperation::Start() {
    bodyFailed = false;
    if (state == OPERATION_START) {
        std::string text;
        if (!WriteRegisterBody(text, instructionsUrl, instructionsJson, instructionsGivenWhole,
                               uid)) {
            bodyFailed = true;
            Complete();
            return MESSAGE_DISPATCH;
        }
    }
    return Operation::Start();
}

void RegisterOperation::BuildStartRequest(Transport::Request& request) {
    request.method = "POST";
    request.path = CurrentPath();
    std::string text;
    WriteRegisterBody(text, instructionsUrl, instructionsJson, instructionsGivenWhole, uid);
    SetBody(request, std::move(text));
}

void RegisterOperation::OnStartReply(int, const ParsedData& reply) {
    std::string uri;
    if (Text(reply.value, "response_uri", &uri) && IsAgentPath(uri)) {
        responseUri = uri;
        state = OPERATION_PROGRESS;
        SetPollInterval(kPollWhileWorking);
    } else {
        ReadResult(reply);
    }
    eventBits = EVENT_PROGRESS;
}

void RegisterOperation::OnProgressReply(int, const ParsedData& reply) {
    uint32_t status = 0;
    if (!Number32(reply.value, "status", &status)) return;
    if (status == 1008) {
        registerStatus = 1008;
        eventBits = EVENT_ONLY;
    } else if (status == 1009) {
        ReadResult(reply);
        SetPollInterval(kNoPoll);
        eventBits = EVENT_PROGRESS;
    }
}

void RegisterOperation::ReadResult(const ParsedData& reply) {
    state = OPERATION_COMPLETE;
    if (!Text(reply.value, "result_uri", &resultUri)) return;
    {
        auto h = gameData->Lock();
        h.GetGameInfo().valid = false;
    }
    TriggerGamesList();
    TriggerGamePolicy();
}

// An Agent error ends the registration and is reported, so that a failed
// registration never reads as a finished one: the error goes first, so that
// whoever wakes on the registration's end already finds it.
bool RegisterOperation::OnError(AgentEvents& events, const ParsedData& reply, uint32_t) {
    AgentErrorData error;
    ReadErrorBody(reply.value, true, error);
    error.target = uid;
    events.OnError(error);
    Complete();
    events.OnOperationStatus(uid, AGENT_OP_REGISTER, OPERATION_STATUS_FINISHED);
    return true;
}

void RegisterOperation::DispatchEvents(AgentEvents& events) {
    if (bodyFailed) {
        AgentErrorData e;
        e.target = uid;
        e.code = kBadRequestError;
        events.OnError(e);
    }
    if (state == OPERATION_COMPLETE) {
        events.OnOperationStatus(uid, AGENT_OP_REGISTER, OPERATION_STATUS_FINISHED);
        return;
    }
    if (registerStatus == 1008) events.OnRegisterStatus(uid, 1008);
    events.OnOperationStatus(uid, AGENT_OP_REGISTER, OPERATION_STATUS_RUNNING);
}

void RegisterOperation::SetInstructions(int kind, const std::string& text) {
    if (state == OPERATION_COMPLETE) {
        instructionsJson.clear();
        instructionsUrl.clear();
        resultUri.clear();
        state = OPERATION_START;
    }
    if (state != OPERATION_START) return;
    if (kind == 1)
        instructionsJson = text;
    else if (kind == 0)
        instructionsUrl = text;
    TriggerPolicy();
}

// --- Create shortcut ---------------------------------------------------------

CreateShortcutOperation::CreateShortcutOperation(std::string id, bool started)
    : Operation(std::move(id), FirstState(started), true) {}

int32_t CreateShortcutOperation::Start() {
    if (state == OPERATION_COMPLETE) state = OPERATION_START;
    return MESSAGE_BUILD;
}

void CreateShortcutOperation::BuildStartRequest(Transport::Request& request) {
    request.method = "POST";
    request.path = CurrentPath();
    std::string text;
    WriteShortcutBody(text, uid, title);
    SetBody(request, std::move(text));
}

}  // namespace Agent
