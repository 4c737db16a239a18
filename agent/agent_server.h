#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "agent/agent_launcher.h"
#include "agent/transport.h"
#include "core/lock/critical_section.h"
#include "core/lock/ref_counted.h"

// The local Agent process as the client sees it: makes sure one answers (a
// handshake, starting Agent.exe when needed) and completes every request to
// it with the loopback host, its port, the Authorization and pid headers and
// the pipe names.
namespace Agent {

// No Agent could be reached or started: the Agent path and the launcher status.
class AgentLaunchException : public std::exception {
public:
    AgentLaunchException(std::string path, int32_t error) : path_(std::move(path)), error_(error) {}
    const char* what() const noexcept override { return path_.c_str(); }
    const std::string& path() const { return path_; }
    int32_t error() const { return error_; }

private:
    std::string path_;
    int32_t error_;
};

// The token sent before any handshake gave one.
inline const std::string kNoToken(32, '0');

class AgentServer : public Korvalen::Lock::RefCounted {
public:
    // Takes ownership of the launcher. The creator takes the first reference.
    AgentServer(AgentLauncher* launcher, uint32_t transportMode);
    ~AgentServer() override;

    // Returns once an Agent has answered the handshake; otherwise throws
    // AgentLaunchException.
    void EnsureRunning();
    // EnsureRunning, then fills the request's host, port, headers, pipe names
    // and mode. The caller sets method, path and body.
    void PrepareRequest(Transport::Request& request);
    // Asks the Agent to stop ("DELETE /agent"); no launch happens afterwards.
    void Shutdown();

    AgentLauncher& GetLauncher() { return *launcher_; }
    std::string GetToken();
    std::string GetAgentPath();
    std::string GetSession();
    std::string GetUserId();
    uint16_t GetPort();
    int32_t GetAgentPid();
    bool IsConnected();
    void SetConnected(bool connected);
    uint32_t GetTransportMode();
    void SetTransportMode(uint32_t mode);

private:
    std::unique_ptr<AgentLauncher> launcher_;
    std::string token_;
    std::string agentPath_;
    std::string session_;
    uint16_t port_ = 0;
    int32_t agentPid_ = -1;
    std::string userId_;
    bool connected_ = false;
    uint32_t transportMode_;
    // Serialises EnsureRunning and Shutdown (re-entered by Shutdown's request).
    Korvalen::Lock::CriticalSection lock_;
    // Guards the fields above, so that getters never wait for a handshake.
    std::mutex dataLock_;
};

// True for the platform's own uids: exactly "tarnwick" or "client".
bool IsPlatformUid(const char* uid);

}  // namespace Agent
