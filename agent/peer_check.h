#pragma once

#include <cstdint>
#include <string>

// Checks that the process at the other end of a connection runs a signed
// Agent before anything (a token above all) is sent to it.
namespace Agent {

// True when the process runs as this program's own (effective) user, `uid`
// being the user the kernel reports for it, and its executable passes the
// code-signature check (signed by the maker). A process of another user is
// refused with a line in the log. Verdicts of the signature check are kept
// per executable file (device, inode, size, change time), so a file is
// checked once while it stays unchanged.
bool IsOwnUsersSignedAgent(int32_t pid, uint32_t uid);

// True when every process that serves the loopback TCP connection from
// `client_ip`:`client_port` to `server_ip`:`server_port` runs a signed Agent
// as this program's user, and at least one does.
bool IsSignedAgentServing(const std::string& server_ip, uint16_t server_port,
                          const std::string& client_ip, uint16_t client_port);

}  // namespace Agent
