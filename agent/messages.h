#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/interfaces.h"
#include "agent/operations.h"

// The four kinds of message: the games list, one game's state, a one-shot
// request, and the exchanges of one operation.
namespace Agent {

class GameListMessage : public BaseMessage {
public:
    explicit GameListMessage(AgentManager* manager) : manager_(manager) {}
    const char* GetPath() override { return "/game"; }
    void HandleResponse(int status, const ParsedData& reply) override;
    int GetEventKind() override { return MESSAGE_EVENTS_GAMES_LIST; }
    const std::vector<std::string>& GetGameUids() const { return gameUids_; }

private:
    std::vector<std::string> gameUids_;
    AgentManager* manager_;
};

// Event bits of a game message's latest reply.
enum GameMessageFlags : uint32_t {
    GAME_FLAG_DATA = 1,
    GAME_FLAG_PLAYABLE = 2,
    GAME_FLAG_REMOVED = 8,
    GAME_FLAG_LOADED = 16,
};

class GameMessage : public BaseMessage {
public:
    explicit GameMessage(GameResource* resource);
    ~GameMessage() override;
    const char* GetPath() override;
    void HandleResponse(int status, const ParsedData& reply) override;
    void HandleNotFound() override;
    int GetEventKind() override { return MESSAGE_EVENTS_DISPATCH; }
    void DispatchEvents(AgentEvents& events) override;
    bool ShouldRetry() override { return ++retries_ < 2; }
    uint32_t GetFlags() const { return flags_; }

private:
    GameResource* resource_;
    int32_t retries_ = 0;
    uint32_t flags_ = 0;
    std::string path_;
};

class SimpleMessage : public BaseMessage {
public:
    SimpleMessage(std::string path, std::string method, std::string body, int32_t result,
                  std::function<void(int)> completion);
    const char* GetPath() override { return path_.c_str(); }
    void BuildRequest(Transport::Request& request) override;
    void HandleResponse(int status, const ParsedData& reply) override;
    void HandleError(AgentEvents& events, const ParsedData& reply) override;
    int GetEventKind() override { return MESSAGE_EVENTS_DISPATCH; }
    void Reset() override { state = MESSAGE_DONE; }
    void HandleNotFound() override { state = MESSAGE_DONE; }
    bool HandleLaunchFailure() override {
        state = MESSAGE_DONE;
        return false;
    }
    void OnComplete() override;
    int32_t GetResult() const { return result_; }

private:
    std::string path_;
    std::string method_;
    std::string body_;
    int32_t result_;
    std::function<void(int)> completion_;
};

class OperationMessage : public BaseMessage {
public:
    explicit OperationMessage(Operation* operation);
    ~OperationMessage() override;
    const char* GetPath() override;
    void BuildRequest(Transport::Request& request) override;
    void HandleResponse(int status, const ParsedData& reply) override;
    void HandleError(AgentEvents& events, const ParsedData& reply) override;
    int GetEventKind() override { return MESSAGE_EVENTS_DISPATCH; }
    void DispatchEvents(AgentEvents& events) override { operation_->DispatchEvents(events); }
    void Start() override { state = operation_->Start(); }
    void HandleNotFound() override { state = operation_->OnNotFound(); }
    bool ShouldRetry() override { return operation_->ShouldRetry(); }
    bool HandleLaunchFailure() override {
        state = MESSAGE_DONE;
        return operation_->OnLaunchFailure();
    }
    Operation* GetOperation() const { return operation_; }

private:
    Operation* operation_;
};

}  // namespace Agent
