#pragma once

#include <sys/types.h>
#include <cstdint>
#include <string>
#include <vector>

// Who is at the other end of a loopback connection: the kernel's socket
// diagnostics (netlink) name the socket that serves a connection, and the
// processes' descriptor tables name who holds it.
namespace platform {

// The inodes of the sockets that serve the TCP connection from
// `client_ip`:`client_port` to `server_ip`:`server_port` (IPv4 or IPv6 text):
// the server's accepted socket when it has one, else every socket that listens
// on the server's port for that address (the connection waits in one of their
// queues). Empty when none is found.
std::vector<uint64_t> ServingSocketInodes(const std::string& server_ip, uint16_t server_port,
                                          const std::string& client_ip, uint16_t client_port);

// True when the process holds a descriptor of the socket.
bool ProcessHoldsSocket(pid_t pid, uint64_t inode);

// Every process (that can be seen) holding a descriptor of the socket.
std::vector<pid_t> ProcessesHoldingSocket(uint64_t inode);

// The identity of a file: while it stays the same, the file's bytes have not
// been replaced or changed (a change of the bytes moves the change time).
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t change_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The executable file a process runs, held open for reading, with its
// identity; the descriptor is closed with the record.
class ProcessExecutable {
public:
    ProcessExecutable() = default;
    ~ProcessExecutable();
    ProcessExecutable(const ProcessExecutable&) = delete;
    ProcessExecutable& operator=(const ProcessExecutable&) = delete;

    // Opens the file the process runs; false (and nothing held) when it
    // cannot be opened or is no regular file.
    bool Open(pid_t pid);
    int fd() const { return fd_; }
    const FileIdentity& identity() const { return identity_; }

private:
    int fd_ = -1;
    FileIdentity identity_;
};

// The effective user id the process runs as; false when it cannot be read.
bool ProcessUserId(pid_t pid, uid_t* uid);

}  // namespace platform
