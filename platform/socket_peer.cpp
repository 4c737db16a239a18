#include "platform/socket_peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

constexpr int kStateEstablished = 1;
constexpr int kStateListen = 10;

struct TcpEntry {
    std::string local_hex;
    uint16_t local_port = 0;
    std::string remote_hex;
    uint16_t remote_port = 0;
    int state = 0;
    uint64_t inode = 0;
};

// The address as /proc/net/tcp{,6} writes it: the in-memory bytes, 32-bit
// words in host order, upper-case hexadecimal.
bool ProcAddress(const std::string& ip, bool* v6, std::string* out) {
    unsigned char bytes[16];
    size_t n = 0;
    if (::inet_pton(AF_INET, ip.c_str(), bytes) == 1) {
        n = 4;
        *v6 = false;
    } else if (::inet_pton(AF_INET6, ip.c_str(), bytes) == 1) {
        n = 16;
        *v6 = true;
    } else {
        return false;
    }
    out->clear();
    char hex[9];
    for (size_t i = 0; i < n; i += 4) {
        uint32_t word;
        std::memcpy(&word, bytes + i, 4);
        std::snprintf(hex, sizeof hex, "%08X", word);
        *out += hex;
    }
    return true;
}

std::vector<TcpEntry> ReadTcpTable(bool v6) {
    std::vector<TcpEntry> entries;
    std::ifstream in(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        TcpEntry e;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> e.inode))
            continue;
        const size_t lc = local.find(':'), rc = remote.find(':');
        if (lc == std::string::npos || rc == std::string::npos) continue;
        e.local_hex = local.substr(0, lc);
        e.local_port = static_cast<uint16_t>(std::strtoul(local.c_str() + lc + 1, nullptr, 16));
        e.remote_hex = remote.substr(0, rc);
        e.remote_port = static_cast<uint16_t>(std::strtoul(remote.c_str() + rc + 1, nullptr, 16));
        e.state = static_cast<int>(std::strtol(state.c_str(), nullptr, 16));
        entries.push_back(e);
    }
    return entries;
}

bool IsWildcard(const std::string& hex) {
    return hex.find_first_not_of('0') == std::string::npos;
}

// "::ffff:a.b.c.d" as /proc/net/tcp6 writes it, for a listener on the IPv6
// wildcard that also takes IPv4 connections.
bool IsMappedIpv4(const std::string& hex6, const std::string& hex4) {
    return hex6.size() == 32 && hex6.compare(0, 16, "0000000000000000") == 0 &&
           hex6.compare(16, 8, "FFFF0000") == 0 && hex6.compare(24, 8, hex4) == 0;
}

std::string SocketLink(uint64_t inode) {
    return "socket:[" + std::to_string(inode) + "]";
}

}  // namespace

std::vector<uint64_t> ServingSocketInodes(const std::string& server_ip, uint16_t server_port,
                                          const std::string& client_ip, uint16_t client_port) {
    bool v6 = false, client_v6 = false;
    std::string server_hex, client_hex;
    if (!ProcAddress(server_ip, &v6, &server_hex) ||
        !ProcAddress(client_ip, &client_v6, &client_hex) || v6 != client_v6)
        return {};
    std::vector<uint64_t> inodes;
    const std::vector<TcpEntry> table = ReadTcpTable(v6);
    for (const TcpEntry& e : table) {
        if (e.state == kStateEstablished && e.inode != 0 && e.local_port == server_port &&
            e.remote_port == client_port && e.local_hex == server_hex && e.remote_hex == client_hex)
            return {e.inode};
    }
    auto listens = [&](const TcpEntry& e, const std::string& hex) {
        return e.state == kStateListen && e.inode != 0 && e.local_port == server_port &&
               (e.local_hex == hex || IsWildcard(e.local_hex));
    };
    for (const TcpEntry& e : table)
        if (listens(e, server_hex)) inodes.push_back(e.inode);
    if (!v6) {
        // An IPv6 socket on the wildcard (or the mapped address) takes IPv4 connections too.
        for (const TcpEntry& e : ReadTcpTable(true))
            if (e.state == kStateListen && e.inode != 0 && e.local_port == server_port &&
                (IsWildcard(e.local_hex) || IsMappedIpv4(e.local_hex, server_hex)))
                inodes.push_back(e.inode);
    }
    return inodes;
}

bool ProcessHoldsSocket(pid_t pid, uint64_t inode) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return false;
    const std::string want = SocketLink(inode);
    bool found = false;
    char target[64];
    while (const dirent* d = ::readdir(dir)) {
        if (d->d_name[0] == '.') continue;
        const ssize_t n = ::readlinkat(::dirfd(dir), d->d_name, target, sizeof target);
        if (n > 0 && static_cast<size_t>(n) == want.size() && want.compare(0, n, target, n) == 0) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

std::vector<pid_t> ProcessesHoldingSocket(uint64_t inode) {
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return pids;
    while (const dirent* d = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(d->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        if (ProcessHoldsSocket(static_cast<pid_t>(pid), inode))
            pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return pids;
}

int OpenProcessExecutable(pid_t pid) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    return ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace platform
