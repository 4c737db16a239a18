#include "platform/socket_peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

constexpr uint32_t kStatesEstablished = 1u << 1;  // TCP_ESTABLISHED
constexpr uint32_t kStatesListen = 1u << 10;      // TCP_LISTEN

struct Endpoint {
    int family = AF_UNSPEC;
    unsigned char address[16] = {};
    uint16_t port = 0;
};

bool ParseEndpoint(const std::string& ip, uint16_t port, Endpoint* out) {
    out->port = port;
    if (::inet_pton(AF_INET, ip.c_str(), out->address) == 1) {
        out->family = AF_INET;
        return true;
    }
    if (::inet_pton(AF_INET6, ip.c_str(), out->address) == 1) {
        out->family = AF_INET6;
        return true;
    }
    return false;
}

bool IsAny(const Endpoint& e) {
    for (unsigned char b : e.address)
        if (b) return false;
    return true;
}

// Asks the kernel's socket-diagnostics interface for the TCP sockets of one
// family in the given states whose local end is `local` (and, when `remote`
// is given, whose other end is `remote`). The inodes of the answers.
std::vector<uint64_t> QuerySockets(int family, uint32_t states, const Endpoint& local,
                                   const Endpoint* remote) {
    std::vector<uint64_t> inodes;
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return inodes;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = static_cast<uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = states;
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
        ::close(fd);
        return inodes;
    }
    const size_t addressBytes = family == AF_INET ? 4 : 16;
    alignas(nlmsghdr) char buffer[16384];
    for (bool done = false; !done;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (m->idiag_inode == 0 || ntohs(m->id.idiag_sport) != local.port) continue;
            const bool anyLocal =
                std::all_of(reinterpret_cast<const unsigned char*>(m->id.idiag_src),
                            reinterpret_cast<const unsigned char*>(m->id.idiag_src) + addressBytes,
                            [](unsigned char b) { return b == 0; });
            const bool localMatches =
                std::memcmp(m->id.idiag_src, local.address, addressBytes) == 0 ||
                (remote == nullptr && anyLocal);
            if (!localMatches) continue;
            if (remote && (ntohs(m->id.idiag_dport) != remote->port ||
                           std::memcmp(m->id.idiag_dst, remote->address, addressBytes) != 0))
                continue;
            inodes.push_back(m->idiag_inode);
        }
    }
    ::close(fd);
    return inodes;
}

// The IPv4 address as an IPv4-mapped IPv6 address.
Endpoint Mapped(const Endpoint& v4) {
    Endpoint m;
    m.family = AF_INET6;
    m.port = v4.port;
    m.address[10] = m.address[11] = 0xff;
    std::memcpy(m.address + 12, v4.address, 4);
    return m;
}

std::string SocketLink(uint64_t inode) {
    return "socket:[" + std::to_string(inode) + "]";
}

}  // namespace

std::vector<uint64_t> ServingSocketInodes(const std::string& server_ip, uint16_t server_port,
                                          const std::string& client_ip, uint16_t client_port) {
    Endpoint server, client;
    if (!ParseEndpoint(server_ip, server_port, &server) ||
        !ParseEndpoint(client_ip, client_port, &client) || server.family != client.family ||
        IsAny(server))
        return {};
    std::vector<uint64_t> inodes = QuerySockets(server.family, kStatesEstablished, server, &client);
    if (server.family == AF_INET && inodes.empty()) {
        const Endpoint s6 = Mapped(server), c6 = Mapped(client);
        inodes = QuerySockets(AF_INET6, kStatesEstablished, s6, &c6);
    }
    if (!inodes.empty()) return {inodes.front()};
    // Not accepted yet: it waits in the queue of a socket listening on the port.
    inodes = QuerySockets(server.family, kStatesListen, server, nullptr);
    if (server.family == AF_INET) {
        for (uint64_t i : QuerySockets(AF_INET6, kStatesListen, Mapped(server), nullptr))
            inodes.push_back(i);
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

bool ProcessUserId(pid_t pid, uid_t* uid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* file = std::fopen(path.c_str(), "re");
    if (!file) return false;
    // "Uid:" is followed by the real, effective, saved and file-system ids.
    char line[256];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, file)) {
        unsigned long real = 0, effective = 0;
        if (std::sscanf(line, "Uid: %lu %lu", &real, &effective) == 2) {
            *uid = static_cast<uid_t>(effective);
            found = true;
        }
    }
    std::fclose(file);
    return found;
}

ProcessExecutable::~ProcessExecutable() {
    if (fd_ >= 0) ::close(fd_);
}

bool ProcessExecutable::Open(pid_t pid) {
    if (fd_ >= 0) ::close(fd_);
    identity_ = FileIdentity();
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    fd_ = ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    identity_.device = st.st_dev;
    identity_.inode = st.st_ino;
    identity_.size = static_cast<uint64_t>(st.st_size);
    identity_.change_ns = st.st_ctim.tv_sec * 1000000000ll + st.st_ctim.tv_nsec;
    return true;
}

}  // namespace platform
