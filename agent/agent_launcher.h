#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

// Finding, checking, starting and handshaking with Agent.exe.
namespace Agent {

enum LaunchType : int32_t {
    LAUNCH_TYPE_DEFAULT = 1,
    LAUNCH_TYPE_RETAIL = 2,
    LAUNCH_TYPE_BETA = 3,
    LAUNCH_TYPE_PTR = 4,
};

// GetStatus values.
enum LauncherStatus : int32_t {
    LAUNCHER_OK = 0,
    LAUNCHER_NOT_FOUND_OR_START_FAILED = 1,
    LAUNCHER_HANDSHAKE = 2,
    LAUNCHER_SIGNATURE_FAILED = 3,
};

constexpr int32_t kDefaultAgentPort = 1120;

class AgentLauncher {
public:
    struct State {
        int32_t agentPid = -1;
        std::string userId;
        int32_t port = kDefaultAgentPort;
        char version[32] = {};
        char authorization[33] = {};
        char session[32] = {};
        std::string locationHint;
        std::string agentPath;  // the caller's Agent.exe, looked at before the hint
        std::string locale;
        int32_t status = LAUNCHER_OK;
        int32_t launchType = LAUNCH_TYPE_RETAIL;
        int32_t handshakePort = 0;
        std::atomic<bool> stopping{false};
    };

    // `unused` is not read; `branch` may be null.
    AgentLauncher(const char* unused, const char* locationHint, const char* locale,
                  const char* session, const char* branch);
    ~AgentLauncher();
    AgentLauncher(const AgentLauncher&) = delete;
    AgentLauncher& operator=(const AgentLauncher&) = delete;

    // Writes the full path of Agent.exe (at least 260 bytes of buffer); true
    // when it names an existing file. On false the buffer holds the last
    // candidate built.
    bool FindAgentPath(char* buffer, size_t size);
    // Checks Agent.exe's signature and starts it.
    bool Launch();
    // The port named by the file ".dat" beside Agent.exe (1120 without one).
    int32_t ReadPortFile();
    // One handshake ("GET /agent"); true when the Agent answered it fully.
    bool Handshake();

    // The Agent.exe that the caller located; when it names a file it is the
    // one found (after the debug side file), else the hint's search goes on.
    void SetAgentPath(const std::string& path) { state_->agentPath = path; }

    int32_t GetStatus() const { return state_->status; }
    State& GetState() { return *state_; }
    const State& GetState() const { return *state_; }
    void SetStopping() { state_->stopping = true; }
    bool IsStopping() const { return state_->stopping; }

private:
    // The candidate named by the debug side file beside the location hint.
    bool ReadDebugSideFile(char* buffer, size_t size);

    std::unique_ptr<State> state_;
};

// The launch type of a branch text (case-insensitive; null or unknown: retail).
int32_t LaunchTypeOfBranch(const char* branch);

}  // namespace Agent
