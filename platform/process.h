#pragma once

#include <sys/types.h>
#include <cstdint>
#include <string>
#include <vector>

// Starting, watching and listing processes. A started child is held by a
// ChildProcess (its pid and a pidfd); every child is reaped exactly once:
// by WaitForProcess when it has ended, or, after ReleaseProcess, by a
// background waiter when it ends later, so no child is left a zombie.
namespace platform {

struct SpawnOptions {
    // argv[1..]; argv[0] is the executable's path. Each argument reaches the
    // child as it is, whatever characters it holds.
    std::vector<std::string> arguments;
    // The child's current directory; empty keeps the caller's.
    std::string working_directory;
    // When >= 0: the file started is this open file (the path then serves only
    // as argv[0]), so a caller can start exactly the file it has checked.
    int executable_fd = -1;
    // When set (only possible for root): the child runs as this user, with the
    // user's groups and HOME, USER, LOGNAME and SHELL.
    bool as_user = false;
    uid_t uid = 0;
    gid_t gid = 0;
    // When set: the program runs as a grandchild, handed to the system to reap
    // (a double fork), so no thread or later wait is needed; the answered
    // ChildProcess names it but cannot be waited for (pidfd -1). For callers
    // that must not start a thread, such as a crash handler.
    bool detached = false;
    // When set: the child leads a process group of its own, so that
    // KillProcessGroup ends it together with every process it starts.
    bool new_process_group = false;
    // When set: the child's standard input, output and error are /dev/null.
    bool null_stdio = false;
};

struct ChildProcess {
    pid_t pid = 0;
    int pidfd = -1;  // -1 where the kernel has no pidfds; waits then poll
};

// Starts the program. Answers 0, or the Win32 code of what failed: the start
// itself (2 missing, 5 not executable, 193 not a program, 267 a directory ...)
// is reported here, not as an exit code.
uint32_t SpawnProcess(const std::string& path, const SpawnOptions& options, ChildProcess* child);

enum class WaitOutcome { kExited, kRunning, kError };

// Waits at most `timeout_ms` (0: only looks, -1: without limit). When the child
// has ended it is reaped, its handle closed, and `*exit_code` set: the exit
// status, or 128 + the signal number for a child ended by a signal.
WaitOutcome WaitForProcess(ChildProcess* child, int timeout_ms, uint32_t* exit_code);

// Lets go of a child that may still run: it is reaped in the background when it
// ends. The handle is closed and cleared.
void ReleaseProcess(ChildProcess* child);

// Sends SIGTERM (or SIGKILL when `force`) to the child. 0 or a Win32 code.
uint32_t TerminateProcess(const ChildProcess& child, bool force);

// Ends at once (SIGKILL) every process of the group that the child leads (one
// started with `new_process_group`). 0 or a Win32 code; the child is still
// to be reaped by WaitForProcess.
uint32_t KillProcessGroup(const ChildProcess& child);

// A pipe from a child to its starter, for a program that reports on a
// descriptor whose number it is given (a display number, a bus address): every
// child that SpawnProcess starts while the pipe is open inherits the write
// end; the read end stays with the caller.
class ChildPipe {
public:
    ChildPipe() = default;
    ~ChildPipe() { Close(); }
    ChildPipe(const ChildPipe&) = delete;
    ChildPipe& operator=(const ChildPipe&) = delete;

    // 0, or the Win32 code of the failure.
    uint32_t Open();
    // The descriptor number of the write end, to name to the child; -1 when
    // it is closed.
    int write_end() const { return write_; }
    // Closes the write end: once the child has started, so that a read sees
    // the end of the pipe when the child goes.
    void CloseWriteEnd();
    void Close();

    // Reads up to the next '\n' (which is not kept), waiting at most
    // `timeout_ms` in all. 0 with the line in `*line`; 258 when no whole line
    // came in time, 38 when the pipe ended first (`*line` then holds what came).
    uint32_t ReadLine(int timeout_ms, std::string* line);

private:
    int read_ = -1;
    int write_ = -1;
};

// One process of the system, from /proc.
struct ProcessEntry {
    uint32_t pid = 0;
    uint32_t parent_pid = 0;
    uint32_t uid = 0;        // real user id
    std::string executable;  // the executable's path, empty when unreadable
    std::string name;        // the executable's base name (else the kernel's 15-byte name)
};

// Every process that can be seen, in ascending pid order, into `out`: 0, or
// the Win32 code when /proc cannot be read (5 when it lists no process at
// all, not even this one). The name is the executable's base name; for a
// process whose executable cannot be read (another user's) the base of its
// first argument, and only without one the kernel's 15-byte name.
uint32_t ListProcesses(std::vector<ProcessEntry>* out);
// The same, empty on failure.
std::vector<ProcessEntry> ListProcesses();

// The first argument (argv[0]) of a process, readable also for another
// user's; empty when the process is gone.
std::string ProcessFirstArgument(uint32_t pid);

// Whether the process runs on this process's machine state: false only when
// its environment can be read (a process of this user) and its
// `KORVALEN_ROOT`, trailing slashes aside, differs from ours (a demo root or
// a test's root is a machine of its own) or when the process is gone (it
// ended after the caller listed it). Another user's process, whose
// environment cannot be read, counts as sharing it.
bool SharesMachineRoot(uint32_t pid);

// The calling process's id, asked of the kernel at every call (so a child made
// by fork answers its own).
uint32_t CurrentProcessId();

// True while a process with this id exists (one of another user's counts).
bool ProcessIsRunning(uint32_t pid);

// Ends the process with this id at once (SIGKILL): 0, or the Win32 code (an
// id of 0 or beyond the kernel's range answers invalid parameter).
uint32_t KillProcess(uint32_t pid);

// The effective user id the calling process runs as.
uint32_t CurrentEffectiveUserId();
// The real user id of the calling process (who started it).
uint32_t CurrentRealUserId();

}  // namespace platform
