#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/process/code_signature.h"
#include "core/thread/thread.h"
#include "platform/process.h"

// Starting other executables of the platform: normally, elevated, or, from an
// elevated setup program, as the desktop user; and watching a started process
// from a monitor thread that records its exit code, honours a cancel flag and
// a timeout, and calls a callback when the process ends.
//
// Arguments travel as a vector: each argument reaches the new process whole,
// whatever it holds (blanks, quotes, line feeds).
namespace Korvalen::Process {

enum LaunchMode : uint32_t {
    LaunchMode_Normal = 0,
    LaunchMode_DeElevated = 1,  // as the desktop user when running as administrator
    LaunchMode_Elevated = 2,
};

enum LaunchStatus : int32_t {
    LaunchStatus_Ended = 0,
    LaunchStatus_Running = 1,
    LaunchStatus_NotStarted = 2,
};

enum LaunchResultCode : int32_t {
    LaunchResult_Ok = 0,
    LaunchResult_NotAFile = 1,           // the path names no file
    LaunchResult_BadCommandLine = 2,     // an argument cannot be passed (it holds a NUL)
    LaunchResult_StartFailed = 3,        // starting the process failed (or its signature check)
    LaunchResult_DeElevationFailed = 4,  // no desktop user to start the process as
    LaunchResult_Declined = 5,           // access denied, or the elevation was declined
    LaunchResult_TimedOut = 6,           // the monitor's timeout expired, the process still runs
    LaunchResult_Cancelled = 7,          // the monitor was cancelled, the process still runs
};

inline constexpr uint32_t kLaunchFlagForegroundOwner = 2;

struct LaunchParams {
    std::vector<std::string> arguments;      // without the executable
    const char* workingDirectory = nullptr;  // null: the caller's current directory
    uint32_t mode = LaunchMode_Normal;
    uint8_t wait = 0;      // with a monitor: Launch returns once the process has ended
    uint8_t hidden = 0;    // no window to hide here; kept for callers
    uint32_t timeout = 0;  // milliseconds the monitor waits at most; 0 = none
    void (*exitCallback)(void* userValue) = nullptr;
    void* userValue = nullptr;
    uint32_t flags = 0;  // kLaunchFlagForegroundOwner: no owner window exists here
    // The process is handed to the system to reap (a double fork) instead of
    // a waiter thread; it cannot be monitored. For the crash handler, which
    // must not start threads.
    uint8_t detached = 0;

    LaunchParams();
};

struct LaunchResult {
    std::atomic<int32_t> status{LaunchStatus_NotStarted};
    std::atomic<int32_t> result{LaunchResult_Ok};
    std::atomic<uint32_t> processId{0};
    std::atomic<uint32_t> exitCode{0};
    std::atomic<uint32_t> win32Error{0};
    uint8_t monitor = 0;             // set by the caller: watch a started process
    std::atomic<uint8_t> cancel{0};  // set by the owner: stop watching
    Thread::ThreadRecord* monitorThread = nullptr;

    LaunchResult() = default;
    LaunchResult(const LaunchResult&) = delete;
    LaunchResult& operator=(const LaunchResult&) = delete;
    // Cancels and joins the monitor, then drops the thread record.
    ~LaunchResult();
};

// Starts the executable. True when a process was started. In mode 2 a
// process that is no administrator asks through pkexec: the start counts only
// once the program runs (after the prompt); a helper that ends first (126
// dismissed, 127 not authorised or no agent) answers result 5, a prompt left
// unanswered for five minutes result 6.
bool Launch(const char* utf8Path, const LaunchParams& params, LaunchResult* result);

// Checks the executable's signature and, only when the check answers status 0,
// starts it. The file checked is the file started: both go through one open
// file (an elevated start through the elevation helper names the file by its
// path). `check` (may be null) receives the check; a failed check answers
// false with result LaunchResult_StartFailed and starts nothing.
// `onVerified` (may be empty) runs after a passing check, before the start.
bool LaunchSigned(const char* utf8Path, const LaunchParams& params, LaunchResult* result,
                  SignatureCheck* check, const std::function<void()>& onVerified = {});

// Starts the absolute path as the user who started this administrator
// process (through sudo or pkexec). Used by Launch only.
bool LaunchAsDesktopUser(const char* absolutePath, const LaunchParams& params,
                         LaunchResult* result);

// Watches a started process when the result asks for a monitor: a thread
// "Process Monitor Thread (PID: <pid>)" records the exit code, ends early on
// cancel (result 7) or timeout (result 6), then calls the exit callback. With
// `params.wait` it returns once the monitor has ended. A process nobody
// watches is handed to the background reaper. Takes over the process handle.
void StartMonitor(platform::ChildProcess process, const LaunchParams& params, LaunchResult* result);

// Appends the arguments to `output` as command-line text: blank-separated;
// an argument holding a blank, a tab, a double quote or a line feed is put in
// double quotes with every backslash doubled and every double quote escaped.
// Answers true.
bool BuildCommandLine(const std::vector<std::string>& arguments, std::string* output);

// The arguments of the elevation helper (pkexec) for a program: /usr/bin/env,
// the caller's DISPLAY, XAUTHORITY, LANG and LC_* variables as NAME=VALUE
// (pkexec clears the environment; nothing else is passed, so no variable of
// the caller chooses what root runs or trusts), the program and its arguments.
std::vector<std::string> ElevationHelperArguments(const std::string& program,
                                                  const std::vector<std::string>& arguments);

enum class HelperOutcome {
    kStarted,   // the helper's process has become the program
    kEnded,     // it ended first; `*exitCode` holds its exit code
    kTimedOut,  // neither within the time
};

// Watches the elevation helper's process until it runs `program` (its first
// argument is the program's path), until it ends, or until `timeoutMs` passed.
HelperOutcome WaitForHelperExec(platform::ChildProcess& child, const std::string& program,
                                uint32_t timeoutMs, uint32_t* exitCode);

// True when running with administrator rights.
bool IsUserAnAdmin();

}  // namespace Korvalen::Process
