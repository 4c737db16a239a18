#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/agent/api_types.h"
#include "tools/agent/game_model.h"
#include "tools/agent/real_installs.h"

// The stand-in Agent's local API, shared by its HTTP and pipe carriers: the
// handshake and shut-down on "/agent", the games and their operations
// (tools/agent/game_model.h), an echo for transport tests, and the switches
// for faults, set from the settings file beside the executable or through
// "/standin/settings".
namespace standin {

// Fault switches and the values the handshake returns.
struct Settings {
    std::string version = "1.0.0.1";
    std::string userId;             // empty: this process's own "S-1-22-1-<uid>"
    std::string session;            // empty: the --session argument
    std::vector<std::string> omit;  // handshake members left out
    bool compact = false;           // handshake JSON without blanks
    bool refuse = false;            // every request answered 503
    int unauthorizedCount = 0;      // the next N authorized requests answered 401
    int delayMs = 0;                // pause before every reply
    bool malformed = false;         // reply bodies cut short
    // A request whose path, or whose method, a blank and its path, contains
    // this kills the Agent ("GET /operation/install/": a progress poll).
    std::string crashOn;
    // Requests whose path starts with one of these are never answered (the
    // exchange stays open until the Agent shuts down).
    std::vector<std::string> silent;
    // Requests whose path starts with a key are answered with that status
    // (and "{}"), the next `count` times (-1: always): {"/version": [400, 3]}.
    std::map<std::string, std::pair<int, int>> statuses;
    void Merge(const nlohmann::json& j);
};

class AgentApi {
public:
    AgentApi(std::string token, std::string session, std::string recordPath);

    ApiReply Handle(const ApiRequest& request);

    void MergeSettings(const nlohmann::json& j);
    // The real installs that come before the scripted games (none: scripted only).
    void SetRealInstalls(RealInstalls* installs) { installs_ = installs; }
    // Set after a "DELETE /agent" was answered: the program ends.
    bool ShutdownRequested() const { return shutdown_; }
    void WaitForShutdown();
    void RequestShutdown();

private:
    void Record(const ApiRequest& request);
    bool Authorized(const ApiRequest& request);
    ApiReply Handshake();
    bool HandleGames(const ApiRequest& request, ApiReply* reply);
    bool ScriptedStatus(const std::string& path, ApiReply* reply);

    std::mutex mutex_;
    std::condition_variable shutdownCv_;
    Settings settings_;
    std::string token_;
    std::string session_;
    std::string recordPath_;
    std::atomic<bool> shutdown_{false};
    GameModel games_;
    RealInstalls* installs_ = nullptr;
};

}  // namespace standin
