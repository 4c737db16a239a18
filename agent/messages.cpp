#include "agent/messages.h"

#include "agent/agent_path.h"
#include "agent/game_resource.h"
#include "agent/game_state_bodies.h"
#include "agent/json_members.h"

namespace Agent {

void GameListMessage::HandleResponse(int, const ParsedData& reply) {
    gameUids_.clear();
    for (const auto& [uid, link] : ReadGamesList(reply)) {
        gameUids_.push_back(uid);
        Scoped<GameResource> resource = manager_->GetGameResource(uid);
        // A link is followed only when it is a path on the Agent.
        if (resource && IsAgentPath(link) && resource->GetLink() != link) resource->SetLink(link);
    }
    state = MESSAGE_DISPATCH;
}

GameMessage::GameMessage(GameResource* resource) : resource_(resource) {
    resource_->AddRef();
}

GameMessage::~GameMessage() {
    resource_->Release();
}

const char* GameMessage::GetPath() {
    path_ = resource_->GetLink();
    return path_.c_str();
}

void GameMessage::HandleResponse(int, const ParsedData& reply) {
    flags_ = 0;
    auto temporary = std::make_shared<GameData>("_TEMPORARY_");
    auto read = temporary->Lock();
    read.GetGameInfo().known = true;
    ReadGameInfo(reply.value, read.GetGameInfo());
    const GameInfo& fresh = read.GetGameInfo();

    bool knownChanged = false, becamePlayable = false, knownMethod = false;
    std::vector<std::pair<std::string, std::string>> ops;
    {
        auto game = resource_->GetGameData()->Lock();
        ReadOperationsList(reply.value, ops);
        knownChanged = game.SetKnown(true);
        if (game.GetGameInfo().valid) {
            const bool playableChanged = game.SetPlayable(fresh.playable);
            becamePlayable = playableChanged && fresh.playable;
            if (becamePlayable) flags_ |= GAME_FLAG_PLAYABLE;
        }
        game.SetGameInfo(fresh);
        knownMethod = game.GetGameInfo().update_method != UPDATE_METHOD_UNKNOWN;
    }
    // The Agent's running operations are adopted after the game's lock is
    // released: the resource's and the handler's locks are never taken under it.
    bool opsChanged = false;
    if (!resource_->IsNoAutoPoll()) {
        for (const auto& [name, uri] : ops) {
            if (!IsAgentPath(uri)) continue;
            Scoped<Operation> op =
                resource_->GetOrCreateOperation(AgentOpTypeFromString(name), false);
            if (op->responseUri != uri) {
                op->responseUri = uri;
                opsChanged = true;
            }
        }
    }
    if (opsChanged || knownChanged || becamePlayable) flags_ |= GAME_FLAG_DATA;
    if (knownChanged && knownMethod)
        resource_->GetOrCreateOperation(AGENT_OP_VERSION, true)->TriggerPolicy();
    if (resource_->TakeLoadPending()) flags_ |= GAME_FLAG_LOADED;
    state = flags_ ? MESSAGE_DISPATCH : MESSAGE_DONE;
}

void GameMessage::HandleNotFound() {
    flags_ = 0;
    bool wasKnown;
    {
        auto game = resource_->GetGameData()->Lock();
        wasKnown = game.GetGameInfo().known;
        game.GetGameInfo() = GameInfo();
        game.GetGameInfo().valid = true;
    }
    if (resource_->TakeLoadPending()) flags_ |= GAME_FLAG_LOADED;
    if (wasKnown) flags_ |= GAME_FLAG_REMOVED;
    state = flags_ ? MESSAGE_DISPATCH : MESSAGE_DONE;
}

void GameMessage::DispatchEvents(AgentEvents& events) {
    const std::string& uid = resource_->GetUid();
    if (flags_ & GAME_FLAG_DATA) events.OnGameData(uid, resource_->GetGameData());
    if (flags_ & GAME_FLAG_PLAYABLE) events.OnGameChanged(uid);
    if (flags_ & GAME_FLAG_REMOVED) events.OnGameRemoved(uid);
    if (flags_ & GAME_FLAG_LOADED) events.OnGameLoaded(uid);
}

SimpleMessage::SimpleMessage(std::string path, std::string method, std::string body, int32_t result,
                             std::function<void(int)> completion)
    : path_(std::move(path)),
      method_(std::move(method)),
      body_(std::move(body)),
      result_(result),
      completion_(std::move(completion)) {}

void SimpleMessage::BuildRequest(Transport::Request& request) {
    request.method = method_.c_str();
    request.path = path_.c_str();
    request.body = body_.empty() ? nullptr : body_.data();
    request.bodyLength = static_cast<uint32_t>(body_.size());
}

void SimpleMessage::HandleResponse(int, const ParsedData&) {
    result_ = 0;
    state = MESSAGE_DONE;
}

void SimpleMessage::HandleError(AgentEvents& events, const ParsedData& reply) {
    uint32_t code = 0;
    if (Member::Number32(reply.value, "error", &code)) result_ = static_cast<int32_t>(code);
    BaseMessage::HandleError(events, reply);
}

void SimpleMessage::OnComplete() {
    if (completion_) completion_(result_);
}

OperationMessage::OperationMessage(Operation* operation) : operation_(operation) {
    operation_->AddRef();
}

OperationMessage::~OperationMessage() {
    operation_->Release();
}

const char* OperationMessage::GetPath() {
    return operation_->CurrentPath();
}

void OperationMessage::BuildRequest(Transport::Request& request) {
    switch (operation_->state) {
        case OPERATION_START:
            operation_->BuildStartRequest(request);
            break;
        case OPERATION_ATTACH:
            operation_->BuildAttachRequest(request);
            break;
        case OPERATION_FORM:
            operation_->BuildFormRequest(request);
            break;
        case OPERATION_PROGRESS:
            operation_->BuildPollRequest(request);
            break;
        case OPERATION_CANCEL:
            operation_->BuildCancelRequest(request);
            break;
        default:
            break;
    }
}

void OperationMessage::HandleResponse(int status, const ParsedData& reply) {
    operation_->eventBits = 0;
    switch (operation_->state) {
        case OPERATION_START:
            operation_->OnStartReply(status, reply);
            break;
        case OPERATION_ATTACH:
            operation_->OnAttachReply(status, reply);
            break;
        case OPERATION_FORM:
            operation_->OnFormReply(status, reply);
            break;
        case OPERATION_PROGRESS:
            operation_->OnProgressReply(status, reply);
            break;
        case OPERATION_CANCEL:
            operation_->OnCancelReply(status, reply);
            break;
        default:
            break;
    }
    state = operation_->eventBits ? MESSAGE_DISPATCH : MESSAGE_DONE;
}

void OperationMessage::HandleError(AgentEvents& events, const ParsedData& reply) {
    uint32_t code = 0;
    if (!Member::Number32(reply.value, "error", &code)) return;
    if (operation_->OnError(events, reply, code)) return;
    AgentErrorData error;
    ReadErrorBody(reply.value, true, error);
    error.target = operation_->uid;
    events.OnError(error);
    operation_->Complete();
}

}  // namespace Agent
