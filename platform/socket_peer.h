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

// Opens the executable file the process runs (read-only), or -1.
int OpenProcessExecutable(pid_t pid);

// The effective user id the process runs as; false when it cannot be read.
bool ProcessUserId(pid_t pid, uid_t* uid);

}  // namespace platform
