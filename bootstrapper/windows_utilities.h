#pragma once

#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>

// Rights and identities of the setup program: administrator rights, whether
// elevation is possible, the session hash, and the user behind a process.
namespace Bootstrapper {

// True when the user is not an administrator.
bool IsNotAdmin();

// Whether a restart with elevation can work: false for a user without
// administrator rights while the Secondary Logon service is disabled, else
// whether the machine has a way to elevate at all.
bool CanElevate();

// Whether the Secondary Logon service is not disabled.
bool IsSecondaryLogonEnabled();

// A fresh session hash: the 64-bit FNV-1a hash of a new UUID's upper-case
// text, in decimal, into `out` (at most `size` bytes with the terminator).
void MakeSessionHash(char* out, int size);

// The security identifier text of the user a process runs as (its effective
// user); false when the process cannot be examined.
bool GetProcessUserSid(uint32_t processId, std::string& out);
// The same for this process; empty on failure.
std::string GetCurrentUserSid();

// An output stream that discards everything written to it.
class NullStream : public std::ostream {
public:
    NullStream() : std::ostream(&buffer_) {}

private:
    class Buffer : public std::streambuf {
    protected:
        int_type overflow(int_type c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    };
    Buffer buffer_;
};

// The process-wide instance.
NullStream& GetNullStream();

}  // namespace Bootstrapper
