#include "agent/peer_check.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/log/log.h"
#include "core/process/code_signature.h"
#include "platform/process.h"
#include "platform/socket_peer.h"

namespace Agent {
namespace {

// Executables that passed the check, and processes last seen running one.
struct VerdictCache {
    std::mutex mutex;
    std::vector<platform::FileIdentity> signedFiles;
    std::vector<int32_t> agentPids;
};

VerdictCache& Cache() {
    static VerdictCache cache;
    return cache;
}

constexpr size_t kCacheLimit = 16;

template <typename T>
void Remember(std::vector<T>& list, const T& value) {
    if (std::find(list.begin(), list.end(), value) != list.end()) return;
    if (list.size() >= kCacheLimit) list.erase(list.begin());
    list.push_back(value);
}

bool IsSignedAgentProcess(int32_t pid) {
    platform::ProcessExecutable exe;
    if (!exe.Open(pid)) return false;
    const platform::FileIdentity& id = exe.identity();
    VerdictCache& cache = Cache();
    bool ok;
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        ok = std::find(cache.signedFiles.begin(), cache.signedFiles.end(), id) !=
             cache.signedFiles.end();
    }
    if (!ok) {
        ok = Korvalen::Process::VerifyCodeSignatureOfOpenFile(exe.fd()).status ==
             Korvalen::Process::SignatureStatus_Valid;
        if (ok) {
            std::lock_guard<std::mutex> lock(cache.mutex);
            Remember(cache.signedFiles, id);
        }
    }
    if (ok) {
        std::lock_guard<std::mutex> lock(cache.mutex);
        Remember(cache.agentPids, pid);
    }
    return ok;
}

}  // namespace

bool IsOwnUsersSignedAgent(int32_t pid, uint32_t uid) {
    const uint32_t own = platform::CurrentEffectiveUserId();
    if (uid != own) {
        TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelError)
            << "Agent process " << pid << " runs as user " << uid << ", not as user " << own
            << ": refused";
        return false;
    }
    return IsSignedAgentProcess(pid);
}

bool IsSignedAgentServing(const std::string& server_ip, uint16_t server_port,
                          const std::string& client_ip, uint16_t client_port) {
    const std::vector<uint64_t> sockets =
        platform::ServingSocketInodes(server_ip, server_port, client_ip, client_port);
    if (sockets.empty()) return false;
    std::vector<int32_t> known;
    {
        std::lock_guard<std::mutex> lock(Cache().mutex);
        known = Cache().agentPids;
    }
    for (uint64_t inode : sockets) {
        // The Agent seen last is the likely holder: look at its descriptors first.
        std::vector<int32_t> holders;
        for (int32_t pid : known)
            if (platform::ProcessHoldsSocket(pid, inode)) holders.push_back(pid);
        if (holders.empty()) {
            for (pid_t pid : platform::ProcessesHoldingSocket(inode)) holders.push_back(pid);
        }
        if (holders.empty()) return false;
        for (int32_t pid : holders) {
            uid_t uid = 0;
            if (!platform::ProcessUserId(pid, &uid) || !IsOwnUsersSignedAgent(pid, uid))
                return false;
        }
    }
    return true;
}

}  // namespace Agent
