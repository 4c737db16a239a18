#include "agent/agent_server.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "agent/pipe_name.h"
#include "core/log/log.h"
#include "core/time/time.h"
#include "platform/process.h"

namespace Agent {
namespace {

constexpr size_t kPathBuffer = 260;
constexpr uint64_t kLaunchWaitMs = 30000;
constexpr auto kRetryPause = std::chrono::milliseconds(100);
// The shut-down request is a courtesy to the Agent: an Agent that does not
// answer it soon does not hold up the program's end.
constexpr uint32_t kShutdownTimeoutMs = 3000;

}  // namespace

AgentServer::AgentServer(AgentLauncher* launcher, uint32_t transportMode)
    : launcher_(launcher), transportMode_(transportMode) {}

AgentServer::~AgentServer() {
    if (launcher_) launcher_->SetStopping();
}

void AgentServer::EnsureRunning() {
    Korvalen::Lock::ScopedLock hold(lock_);
    if (IsConnected()) return;
    AgentLauncher& launcher = *launcher_;
    bool ok = launcher.Handshake();
    if (!ok && !launcher.IsStopping()) {
        if (!launcher.Launch()) {
            if (!launcher.IsStopping()) {
                TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelError)
                    << "Failed to start Agent";
            }
        } else {
            const uint64_t started = Korvalen::Time::MonotonicMilliseconds();
            int attempts = 0;
            bool stopped = false;
            for (;;) {
                if ((ok = launcher.Handshake())) break;
                ++attempts;
                std::this_thread::sleep_for(kRetryPause);
                if (launcher.IsStopping()) {
                    stopped = true;
                    break;
                }
                if (Korvalen::Time::MonotonicMilliseconds() - started > kLaunchWaitMs) break;
            }
            if (!ok && !stopped) {
                ok = launcher.Handshake();
                if (!ok) {
                    ++attempts;
                    TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelError)
                        << "Failed to communicate with Agent after launch, attempts=" << attempts;
                }
            }
        }
    }
    char path[kPathBuffer];
    launcher.FindAgentPath(path, sizeof path);
    std::lock_guard<std::mutex> fields(dataLock_);
    if (ok) {
        const AgentLauncher::State& s = launcher.GetState();
        port_ = static_cast<uint16_t>(s.port);
        token_ = s.authorization;
        agentPid_ = s.agentPid;
        userId_ = s.userId;
        session_ = s.session;
        agentPath_ = path;
        connected_ = true;
        if (token_.empty()) token_ = kNoToken;
        return;
    }
    port_ = 0;
    token_ = kNoToken;
    connected_ = false;
    TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelError)
        << "Agent launch exception, path='" << path << "' error=" << launcher.GetStatus();
    throw AgentLaunchException(path, launcher.GetStatus());
}

void AgentServer::PrepareRequest(Transport::Request& request) {
    EnsureRunning();
    const std::string pid = std::to_string(platform::CurrentProcessId());
    std::lock_guard<std::mutex> fields(dataLock_);
    request.host = "127.0.0.1";
    request.port = port_;
    request.headers["Authorization"] = token_;
    request.headers["pid"] = pid;
    request.pipeName = MakePipeName(agentPath_.c_str(), port_, true);
    request.pipeNameAlt = MakePipeName(agentPath_.c_str(), 0, false);
    request.mode = transportMode_;
    request.verifyPeer = true;
}

void AgentServer::Shutdown() {
    launcher_->SetStopping();
    Korvalen::Lock::ScopedLock hold(lock_);
    if (GetPort() == 0) return;
    try {
        Transport::Request request;
        PrepareRequest(request);
        request.method = "DELETE";
        request.path = "/agent";
        request.timeoutMs = kShutdownTimeoutMs;
        Transport::Response response;
        Transport::Send(request, response);
    } catch (const AgentLaunchException&) {
    }
}

std::string AgentServer::GetToken() {
    std::lock_guard<std::mutex> fields(dataLock_);
    return token_;
}
std::string AgentServer::GetAgentPath() {
    std::lock_guard<std::mutex> fields(dataLock_);
    return agentPath_;
}
std::string AgentServer::GetSession() {
    std::lock_guard<std::mutex> fields(dataLock_);
    return session_;
}
std::string AgentServer::GetUserId() {
    std::lock_guard<std::mutex> fields(dataLock_);
    return userId_;
}
uint16_t AgentServer::GetPort() {
    std::lock_guard<std::mutex> fields(dataLock_);
    return port_;
}
int32_t AgentServer::GetAgentPid() {
    std::lock_guard<std::mutex> fields(dataLock_);
    return agentPid_;
}
bool AgentServer::IsConnected() {
    std::lock_guard<std::mutex> fields(dataLock_);
    return connected_;
}
void AgentServer::SetConnected(bool connected) {
    std::lock_guard<std::mutex> fields(dataLock_);
    connected_ = connected;
}
uint32_t AgentServer::GetTransportMode() {
    std::lock_guard<std::mutex> fields(dataLock_);
    return transportMode_;
}
void AgentServer::SetTransportMode(uint32_t mode) {
    std::lock_guard<std::mutex> fields(dataLock_);
    transportMode_ = mode;
}

bool IsPlatformUid(const char* uid) {
    return uid != nullptr && (std::strcmp(uid, "tarnwick") == 0 || std::strcmp(uid, "client") == 0);
}

}  // namespace Agent
