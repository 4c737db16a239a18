#include "agent/peer_check.h"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <mutex>
#include <vector>

#include "core/log/log.h"
#include "core/process/code_signature.h"
#include "platform/socket_peer.h"

namespace Agent {
namespace {

struct FileIdentity {
    dev_t device;
    ino_t inode;
    off_t size;
    int64_t changeNs;
    bool operator==(const FileIdentity&) const = default;
};

// Executables that passed the check, and processes last seen running one.
struct VerdictCache {
    std::mutex mutex;
    std::vector<FileIdentity> signedFiles;
    std::vector<pid_t> agentPids;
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

bool IsSignedAgentProcess(pid_t pid) {
    const int fd = platform::OpenProcessExecutable(pid);
    if (fd < 0) return false;
    struct stat st;
    bool ok = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const FileIdentity id{st.st_dev, st.st_ino, st.st_size,
                              st.st_ctim.tv_sec * 1000000000ll + st.st_ctim.tv_nsec};
        VerdictCache& cache = Cache();
        {
            std::lock_guard<std::mutex> lock(cache.mutex);
            ok = std::find(cache.signedFiles.begin(), cache.signedFiles.end(), id) !=
                 cache.signedFiles.end();
        }
        if (!ok) {
            ok = Korvalen::Process::VerifyCodeSignatureOfOpenFile(fd).status ==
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
    }
    ::close(fd);
    return ok;
}

}  // namespace

bool IsOwnUsersSignedAgent(pid_t pid, uid_t uid) {
    if (uid != ::geteuid()) {
        TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelError)
            << "Agent process " << pid << " runs as user " << uid << ", not as user " << ::geteuid()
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
    std::vector<pid_t> known;
    {
        std::lock_guard<std::mutex> lock(Cache().mutex);
        known = Cache().agentPids;
    }
    for (uint64_t inode : sockets) {
        // The Agent seen last is the likely holder: look at its descriptors first.
        std::vector<pid_t> holders;
        for (pid_t pid : known)
            if (platform::ProcessHoldsSocket(pid, inode)) holders.push_back(pid);
        if (holders.empty()) holders = platform::ProcessesHoldingSocket(inode);
        if (holders.empty()) return false;
        for (pid_t pid : holders) {
            uid_t uid = 0;
            if (!platform::ProcessUserId(pid, &uid) || !IsOwnUsersSignedAgent(pid, uid))
                return false;
        }
    }
    return true;
}

}  // namespace Agent
