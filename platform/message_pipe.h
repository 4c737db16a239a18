#pragma once

#include <sys/types.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

// Named message pipes: a pipe name ("\\.\pipe\..." or any other text) stands
// for an AF_UNIX SOCK_SEQPACKET socket in the runtime folder
// (KnownFolder::Runtime + "/pipe"). Message boundaries are kept: a message of
// any size is carried as packets of at most 64 KiB, each starting with one
// byte that says whether more packets of the same message follow, and a read
// answers one whole message.
//
// Results are Win32 codes: 0, 2 (no such pipe, or nobody listens on it),
// 5 (a server already listens on the name), 206 (the socket path does not fit),
// 231 (every instance busy), 232 (the other end closed), 258 (time-out), 995
// (cancelled), or the code of the errno that failed.
namespace platform {

// The socket path that stands for the pipe name: the runtime folder, "/pipe/",
// up to 48 characters of the name's last component (characters other than
// letters, digits, '.', '-' and '_' written as '_'; fewer when the path would
// not fit a socket address), '-', and 16 hexadecimal digits of the 64-bit
// FNV-1a hash of the whole name.
std::string MessagePipePath(const std::string& name);

// The largest message a read accepts (64 MiB); a larger one fails with 111.
constexpr size_t kMaxPipeMessage = 64u << 20;

// An open end of a pipe (client or accepted server side); closes on
// destruction.
class MessagePipe {
public:
    MessagePipe() = default;
    explicit MessagePipe(int fd) : fd_(fd) {}
    ~MessagePipe() { Close(); }
    MessagePipe(MessagePipe&& other) noexcept
        : fd_(other.fd_), deadline_(other.deadline_), cancel_(other.cancel_) {
        other.fd_ = -1;
    }
    MessagePipe& operator=(MessagePipe&& other) noexcept;
    MessagePipe(const MessagePipe&) = delete;
    MessagePipe& operator=(const MessagePipe&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void Close();

    // Reads and writes give up with 258 once this long has passed from this
    // call, counted over all of them together (a whole exchange, however many
    // packets it takes); 0: without limit.
    void SetTimeout(uint32_t milliseconds);
    // Reads and writes give up with 995 soon after `*cancel` turns true
    // (null: never). The flag must outlive the pipe's use.
    void SetCancelFlag(const std::atomic<bool>* cancel) { cancel_ = cancel; }
    // Writes one message.
    uint32_t Write(const void* data, size_t size);
    // Reads one whole message into `out` (replacing its content).
    uint32_t Read(std::string* out);
    // The process id and effective user id of the other end, as the kernel
    // recorded them when it connected (or, for a client, when the server
    // started listening).
    uint32_t PeerCredentials(pid_t* pid, uid_t* uid) const;

private:
    // Waits until the socket is ready for `events`, the deadline passes or
    // the cancel flag is set: 0, 258 or 995.
    uint32_t WaitReady(short events) const;

    int fd_ = -1;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    const std::atomic<bool>* cancel_ = nullptr;
};

// Connects to the pipe. While every instance is busy, tries again until
// `busy_wait_ms` have passed (then 231). The runtime folder and the pipe
// folder must belong to the effective user with mode 0700; otherwise 5, and
// the reason goes to the error stream.
uint32_t OpenMessagePipe(const std::string& name, uint32_t busy_wait_ms, MessagePipe* out);

// The listening side of a pipe name. A socket left behind by a server that is
// gone is replaced; a name on which a server listens gives 5, and so do a
// runtime or pipe folder that is not the effective user's own with mode 0700.
class MessagePipeServer {
public:
    MessagePipeServer() = default;
    ~MessagePipeServer() { Close(); }
    MessagePipeServer(const MessagePipeServer&) = delete;
    MessagePipeServer& operator=(const MessagePipeServer&) = delete;

    uint32_t Listen(const std::string& name);
    // Waits at most `timeout_ms` (-1: without limit) for a client; 258 when
    // none came, 995 once Stop was called.
    uint32_t Accept(int timeout_ms, MessagePipe* out);
    // Makes every waiting and later Accept return 995; safe from any thread.
    void Stop();
    // Stops listening and removes the socket (no Accept may be running).
    void Close();
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::string path_;
};

}  // namespace platform
