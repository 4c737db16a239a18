#pragma once

#include <cstddef>
#include <cstdint>

// Files written while the process crashes (the report, the minidump, the note
// of a failed handling). They are created anew, but never through a symbolic
// link and never by emptying a file that belongs to another user, so a
// planted link or file cannot redirect or destroy anything. Safe to call from
// a signal handler.
namespace platform {

// Opens `path` for writing as an empty file, readable by its user only (the
// files hold stack memory): created with mode 0600, or, when a regular file of
// the caller's effective user is there, truncated and given mode 0600. Answers
// the descriptor, or -1 with the Win32 code of the refusal in `*error` (5 for
// a link or another user's file, else the mapped errno).
int CreateCrashFile(const char* path, uint32_t* error);

// Writes all bytes, going on after partial writes and interruptions.
bool WriteAll(int fd, const void* data, size_t size);

}  // namespace platform
