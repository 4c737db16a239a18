#pragma once

// The last resort of the core library: a failure the process cannot continue
// from (a lock or event that cannot be created). The fatal-error dialog is
// built on top of this; here the report is one line on stderr.
namespace platform {

// Writes "<kind>: <message>" and a line feed to stderr, flushes the standard
// streams and ends the process with exit code 1 without running exit-time
// handlers. Null texts count as empty.
[[noreturn]] void FatalExit(const char* kind, const char* message);

}  // namespace platform
