#pragma once

#include <cstdint>
#include <string>

// Access checks and repairs on POSIX mode bits. The program needs to read,
// write and enter its folders, and to read and write its files (the execute
// bit of a file marks a program and is neither needed nor granted for data).
// A repair never makes anything writable by other users: it grants the owner,
// and at most read (and, for folders and programs, execute) to others. A
// repair changes the path's own object and refuses a symbolic link at its end
// (kErrorCantResolveFilename), leaving the link's target as it is.
namespace platform {

// True when the calling process, with its effective ids, has that access
// (faccessat with AT_EACCESS). A missing path answers false.
bool CheckAccess(const std::string& path);

// Adds the owner's rights (read, write, and execute for folders and programs),
// removes write for other users and keeps every other bit. 0 or a Win32 code.
uint32_t GrantOwnerAccess(const std::string& path);

// Replaces the rights with exactly the chosen ones: the owner's (read, write,
// and execute for folders and programs) when `owner`, read (and execute) for
// group and others when `others_read`; removes extended and default access
// lists. 0 or a Win32 code.
uint32_t SetAccessExactly(const std::string& path, bool owner, bool others_read);

// Marks a file as a program: execute for each of owner, group and others that
// may read it. Content-transfer installs write plain files, so a program the
// setup downloads to start it is marked here. 0 or a Win32 code.
uint32_t MarkAsProgram(const std::string& path);

}  // namespace platform
