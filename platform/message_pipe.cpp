#include "platform/message_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/errors.h"
#include "platform/known_folders.h"

namespace platform {
namespace {

constexpr size_t kPacketPayload = 64 * 1024;
constexpr uint8_t kPacketMore = 1;
constexpr uint8_t kPacketLast = 0;
// How often a wait looks at the cancel flag.
constexpr auto kCancelSlice = std::chrono::milliseconds(50);

uint64_t Fnv1a64(const std::string& text) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

std::string ReadableTail(const std::string& name) {
    size_t start = name.find_last_of("/\\");
    start = start == std::string::npos ? 0 : start + 1;
    std::string tail = name.substr(start, 48);
    for (char& c : tail) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!keep) c = '_';
    }
    return tail;
}

uint32_t MakeAddress(const std::string& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) return kErrorFilenameExcedRange;
    std::memcpy(addr->sun_path, path.data(), path.size());
    return kErrorSuccess;
}

int NewSocket() {
    return ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
}

// One non-blocking connect: 0, 2 (nobody listens), 231 (backlog full), or another code.
uint32_t ConnectOnce(const sockaddr_un& addr, int* out) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Win32ErrorFromErrno(errno);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EAGAIN) return kErrorPipeBusy;
        if (err == ENOENT || err == ECONNREFUSED) return kErrorFileNotFound;
        return Win32ErrorFromErrno(err);
    }
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    *out = fd;
    return kErrorSuccess;
}

// The runtime folder and the pipe folder in it hold the sockets: both must be
// the effective user's own and closed to everyone else, so that nobody else
// can put a socket of theirs under a pipe's name.
uint32_t CheckPipeFolders(const std::string& pipeFolder) {
    if (uint32_t e = CheckPrivateFolder(KnownFolderPath(KnownFolder::Runtime), "runtime folder"))
        return e;
    return CheckPrivateFolder(pipeFolder, "pipe folder");
}

uint32_t IoError(int err) {
    if (err == EAGAIN || err == EWOULDBLOCK) return kWaitTimeout;
    if (err == EPIPE || err == ECONNRESET) return kErrorNoData;
    return Win32ErrorFromErrno(err);
}

}  // namespace

std::string MessagePipePath(const std::string& name) {
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a64(name)));
    const std::string folder = KnownFolderPath(KnownFolder::Runtime) + "/pipe/";
    // A socket address holds 107 bytes of path. The hash alone names the pipe,
    // so under a long root the readable tail gives way first; only a root too
    // long for the folder and the hash leaves a path that Listen and Open refuse.
    std::string tail = ReadableTail(name);
    const size_t room = sizeof(sockaddr_un::sun_path) - 1;
    const size_t fixed = folder.size() + 1 + 16;
    tail.resize(fixed < room ? std::min(tail.size(), room - fixed) : 0);
    return folder + tail + "-" + hash;
}

MessagePipe& MessagePipe::operator=(MessagePipe&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        deadline_ = other.deadline_;
        cancel_ = other.cancel_;
        other.fd_ = -1;
    }
    return *this;
}

void MessagePipe::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void MessagePipe::SetTimeout(uint32_t milliseconds) {
    deadline_ = milliseconds == 0
                    ? std::chrono::steady_clock::time_point::max()
                    : std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

uint32_t MessagePipe::WaitReady(short events) const {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        if (cancel_ && cancel_->load()) return kErrorOperationAborted;
        int wait = -1;
        if (deadline_ != Clock::time_point::max()) {
            const auto left = deadline_ - Clock::now();
            if (left <= Clock::duration::zero()) return kWaitTimeout;
            // Rounded up, so that a wait never ends before the deadline.
            wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                                        std::min<Clock::duration>(left, std::chrono::hours(1)))
                                        .count());
        }
        if (cancel_)
            wait = wait < 0 ? int(kCancelSlice.count()) : std::min<int>(wait, kCancelSlice.count());
        pollfd p{fd_, events, 0};
        const int n = ::poll(&p, 1, wait);
        if (n < 0 && errno != EINTR) return Win32ErrorFromErrno(errno);
        if (n > 0) return kErrorSuccess;  // ready, or an error the next call reports
    }
}

uint32_t MessagePipe::Write(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::string packet;
    size_t done = 0;
    do {
        const size_t n = std::min(kPacketPayload, size - done);
        packet.assign(1, static_cast<char>(done + n < size ? kPacketMore : kPacketLast));
        packet.append(reinterpret_cast<const char*>(bytes) + done, n);
        for (;;) {
            if (uint32_t e = WaitReady(POLLOUT)) return e;
            const ssize_t sent =
                ::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent >= 0) break;
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return IoError(errno);
        }
        done += n;
    } while (done < size);
    return kErrorSuccess;
}

uint32_t MessagePipe::Read(std::string* out) {
    out->clear();
    std::string packet(kPacketPayload + 1, '\0');
    for (;;) {
        if (uint32_t e = WaitReady(POLLIN)) return e;
        const ssize_t got = ::recv(fd_, packet.data(), packet.size(), MSG_TRUNC | MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return IoError(errno);
        }
        if (got == 0) return kErrorNoData;  // the other end closed
        if (static_cast<size_t>(got) > packet.size()) return kErrorInvalidParameter;
        if (out->size() + got - 1 > kMaxPipeMessage) return kErrorBufferOverflow;
        out->append(packet.data() + 1, got - 1);
        if (static_cast<uint8_t>(packet[0]) != kPacketMore) return kErrorSuccess;
    }
}

uint32_t MessagePipe::PeerCredentials(pid_t* pid, uid_t* uid) const {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return Win32ErrorFromErrno(errno);
    *pid = cred.pid;
    *uid = cred.uid;
    return kErrorSuccess;
}

uint32_t OpenMessagePipe(const std::string& name, uint32_t busy_wait_ms, MessagePipe* out) {
    const std::string path = MessagePipePath(name);
    sockaddr_un addr;
    if (uint32_t e = MakeAddress(path, &addr)) return e;
    if (uint32_t e = CheckPipeFolders(path.substr(0, path.rfind('/'))))
        return e == kErrorPathNotFound ? kErrorFileNotFound : e;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_wait_ms);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        int fd = -1;
        const uint32_t e = ConnectOnce(addr, &fd);
        if (e == kErrorSuccess) {
            *out = MessagePipe(fd);
            return kErrorSuccess;
        }
        // The kernel has no wait for a free instance: look again, a little later each time.
        if (e != kErrorPipeBusy || std::chrono::steady_clock::now() >= deadline) return e;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

uint32_t MessagePipeServer::Listen(const std::string& name) {
    Close();
    const std::string path = MessagePipePath(name);
    sockaddr_un addr;
    if (uint32_t e = MakeAddress(path, &addr)) return e;
    const std::string folder = path.substr(0, path.rfind('/'));
    if (uint32_t e = EnsureFolder(folder, true)) return e;
    if (uint32_t e = CheckPipeFolders(folder)) return e;
    int probe = -1;
    const uint32_t live = ConnectOnce(addr, &probe);
    if (probe >= 0) ::close(probe);
    if (live == kErrorSuccess || live == kErrorPipeBusy) return kErrorAccessDenied;
    ::unlink(path.c_str());  // a socket left by a server that is gone
    int fd = NewSocket();
    if (fd < 0) return Win32ErrorFromErrno(errno);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 16) != 0) {
        const int err = errno;
        ::close(fd);
        return err == EADDRINUSE ? kErrorAccessDenied : Win32ErrorFromErrno(err);
    }
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return Win32ErrorFromErrno(err);
    }
    fd_ = fd;
    path_ = path;
    return kErrorSuccess;
}

uint32_t MessagePipeServer::Accept(int timeout_ms, MessagePipe* out) {
    if (fd_ < 0) return kErrorInvalidHandle;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, 2, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Win32ErrorFromErrno(errno);
        if (fds[1].revents) return kErrorOperationAborted;
        if (n == 0) return kWaitTimeout;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            return Win32ErrorFromErrno(errno);
        }
        *out = MessagePipe(client);
        return kErrorSuccess;
    }
}

void MessagePipeServer::Stop() {
    if (wake_[1] >= 0) {
        const char c = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
    }
}

void MessagePipeServer::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    for (int& w : wake_) {
        if (w >= 0) ::close(w);
        w = -1;
    }
    fd_ = -1;
    path_.clear();
}

}  // namespace platform
