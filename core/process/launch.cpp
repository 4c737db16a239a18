#include "core/process/launch.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

extern char** environ;

#include "core/file/file_system.h"
#include "core/time/time.h"
#include "platform/elevation.h"
#include "platform/errors.h"
#include "platform/process.h"

namespace Korvalen::Process {
namespace {

constexpr int32_t kPathSize = 260;
constexpr uint32_t kErrorCancelled = 1223;  // the user declined the elevation
constexpr int kMonitorSliceMs = 100;
// How often the elevation helper's process is looked at until it has become
// the program.
constexpr int kHelperSliceMs = 20;
// The longest the user may take to answer the elevation prompt.
constexpr uint32_t kElevationPromptTimeoutMs = 5 * 60 * 1000;
// The exit codes with which the helper (pkexec, then env) ends without
// having run the program.
constexpr uint32_t kHelperNotStartedLow = 125;
constexpr uint32_t kHelperNotStartedHigh = 127;
// The elevation helper clears the environment; env sets what the program
// needs of it again. Never found through PATH.
constexpr char kEnvProgram[] = "/usr/bin/env";

struct ProcessMonitor {
    platform::ChildProcess process;
    void* userValue;
    uint32_t timeout;
    void (*exitCallback)(void*);
    LaunchResult* result;
};

// How one start is made: the executable by path or by an open file.
struct Target {
    std::string path;  // absolute
    int fd = -1;       // >= 0: start this open file
};

bool HasNul(const std::vector<std::string>& arguments) {
    for (const std::string& a : arguments)
        if (a.find('\0') != std::string::npos) return true;
    return false;
}

void SetResult(LaunchResult* result, int32_t code, uint32_t win32Error = 0) {
    if (!result) return;
    result->result.store(code);
    if (win32Error) result->win32Error.store(win32Error);
}

int MonitorThreadMain(void* argument) {
    auto* monitor = static_cast<ProcessMonitor*>(argument);
    LaunchResult* result = monitor->result;
    const int64_t start = Time::Now();
    for (;;) {
        uint32_t exitCode = 0;
        const platform::WaitOutcome outcome =
            platform::WaitForProcess(&monitor->process, kMonitorSliceMs, &exitCode);
        if (outcome == platform::WaitOutcome::kExited) {
            result->exitCode.store(exitCode);
            break;
        }
        if (outcome == platform::WaitOutcome::kError) {
            // Reaped elsewhere (or not ours): the exit code is unknown, the handle still goes.
            platform::ReleaseProcess(&monitor->process);
            break;
        }
        int32_t ending = LaunchResult_Ok;
        if (result->cancel.load()) {
            ending = LaunchResult_Cancelled;
        } else if (monitor->timeout &&
                   Time::Now() - start >= static_cast<int64_t>(monitor->timeout) * 1000000) {
            ending = LaunchResult_TimedOut;
        }
        if (ending != LaunchResult_Ok) {
            // The process keeps running; it is reaped whenever it ends.
            result->result.store(ending);
            platform::ReleaseProcess(&monitor->process);
            delete monitor;
            return 0;
        }
    }
    if (monitor->exitCallback) monitor->exitCallback(monitor->userValue);
    result->status.store(LaunchStatus_Ended);
    delete monitor;
    return 0;
}

// A process that runs: noted in the result and handed to the monitor.
bool Started(platform::ChildProcess child, const LaunchParams& params, LaunchResult* result) {
    if (result) {
        result->processId.store(static_cast<uint32_t>(child.pid));
        result->status.store(LaunchStatus_Running);
    }
    StartMonitor(child, params, result);
    return true;
}

bool Spawn(const Target& target, const std::vector<std::string>& arguments,
           const LaunchParams& params, bool asUser, const platform::InvokingUser& user,
           LaunchResult* result) {
    platform::SpawnOptions options;
    options.arguments = arguments;
    options.executable_fd = target.fd;
    options.detached = params.detached != 0 && !(result && result->monitor);
    if (params.workingDirectory) {
        char directory[kPathSize];
        if (File::MakeAbsolutePath(params.workingDirectory, directory, kPathSize))
            options.working_directory = directory;
        else
            options.working_directory = params.workingDirectory;
    }
    if (asUser) {
        options.as_user = true;
        options.uid = user.uid;
        options.gid = user.gid;
    }
    platform::ChildProcess child;
    const uint32_t err = platform::SpawnProcess(target.path, options, &child);
    if (err) {
        SetResult(
            result,
            err == platform::kErrorAccessDenied ? LaunchResult_Declined : LaunchResult_StartFailed,
            err);
        return false;
    }
    return Started(child, params, result);
}

bool LaunchElevated(const Target& target, const LaunchParams& params, LaunchResult* result) {
    switch (platform::ElevationTestHook()) {
        case platform::ElevationHook::kDecline:
            SetResult(result, LaunchResult_Declined, kErrorCancelled);
            return false;
        case platform::ElevationHook::kRecord:
            if (const uint32_t err =
                    platform::RecordElevationRequest(target.path, params.arguments)) {
                SetResult(result, LaunchResult_StartFailed, err);
                return false;
            }
            return Spawn(target, params.arguments, params, false, {}, result);
        case platform::ElevationHook::kUnavailable:
            SetResult(result, LaunchResult_Declined, kErrorCancelled);
            return false;
        case platform::ElevationHook::kNone:
            break;
    }
    const std::string helper = platform::FindElevationHelper();
    if (helper.empty()) {
        // No way to ask for the rights: the same answer as a declined prompt.
        SetResult(result, LaunchResult_Declined, kErrorCancelled);
        return false;
    }
    // env takes every leading NAME=VALUE argument as a variable, so a program
    // path holding "=" would never be started as a program.
    if (target.path.find('=') != std::string::npos) {
        SetResult(result, LaunchResult_BadCommandLine);
        return false;
    }
    std::vector<std::string> arguments = ElevationHelperArguments(target.path, params.arguments);
    platform::SpawnOptions options;
    options.arguments = std::move(arguments);
    if (params.workingDirectory) options.working_directory = params.workingDirectory;
    platform::ChildProcess child;
    if (const uint32_t err = platform::SpawnProcess(helper, options, &child)) {
        SetResult(result, LaunchResult_StartFailed, err);
        return false;
    }
    uint32_t exitCode = 0;
    switch (WaitForHelperExec(child, target.path, kElevationPromptTimeoutMs, &exitCode)) {
        case HelperOutcome::kStarted:
            break;
        case HelperOutcome::kEnded:
            if (exitCode >= kHelperNotStartedLow && exitCode <= kHelperNotStartedHigh) {
                // Dismissed (126), not authorised or no agent (127), or env
                // could not start the program.
                SetResult(result, LaunchResult_Declined, kErrorCancelled);
                return false;
            }
            // The program ran and has already ended.
            if (result) {
                result->processId.store(static_cast<uint32_t>(child.pid));
                result->exitCode.store(exitCode);
                result->status.store(LaunchStatus_Ended);
            }
            if (result && result->monitor && params.exitCallback)
                params.exitCallback(params.userValue);
            return true;
        case HelperOutcome::kTimedOut:
            platform::TerminateProcess(child, false);
            platform::ReleaseProcess(&child);
            SetResult(result, LaunchResult_TimedOut, kErrorCancelled);
            return false;
    }
    return Started(child, params, result);
}

bool LaunchAsUser(const Target& target, const LaunchParams& params, LaunchResult* result) {
    platform::InvokingUser user;
    if (!platform::FindInvokingUser(&user)) {
        SetResult(result, LaunchResult_DeElevationFailed);
        return false;
    }
    if (HasNul(params.arguments)) {
        SetResult(result, LaunchResult_BadCommandLine);
        return false;
    }
    return Spawn(target, params.arguments, params, true, user, result);
}

bool LaunchTarget(const char* utf8Path, const LaunchParams& params, LaunchResult* result, int fd) {
    if (result) {
        result->status.store(LaunchStatus_NotStarted);
        result->result.store(LaunchResult_Ok);
    }
    char absolute[kPathSize];
    if (!utf8Path || !File::MakeAbsolutePath(utf8Path, absolute, kPathSize) ||
        File::GetPathKind(absolute) != File::kPathFile) {
        SetResult(result, LaunchResult_NotAFile);
        return false;
    }
    if (HasNul(params.arguments)) {
        SetResult(result, LaunchResult_BadCommandLine);
        return false;
    }
    const Target target{absolute, fd};
    // Only root's rights can be dropped; an administrator of the machine
    // root's list runs as itself already.
    if (params.mode == LaunchMode_DeElevated && platform::CurrentEffectiveUserId() == 0)
        return LaunchAsUser(target, params, result);
    if (params.mode == LaunchMode_Elevated && !IsUserAnAdmin())
        return LaunchElevated(target, params, result);
    return Spawn(target, params.arguments, params, false, {}, result);
}

}  // namespace

std::vector<std::string> ElevationHelperArguments(const std::string& program,
                                                  const std::vector<std::string>& arguments) {
    std::vector<std::string> out{kEnvProgram};
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        const size_t eq = text.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = text.substr(0, eq);
        if (name == "DISPLAY" || name == "XAUTHORITY" || name == "LANG" ||
            name.compare(0, 3, "LC_") == 0)
            out.push_back(text);
    }
    out.push_back(program);
    out.insert(out.end(), arguments.begin(), arguments.end());
    return out;
}

HelperOutcome WaitForHelperExec(platform::ChildProcess& child, const std::string& program,
                                uint32_t timeoutMs, uint32_t* exitCode) {
    const int64_t start = Time::Now();
    for (;;) {
        const platform::WaitOutcome outcome =
            platform::WaitForProcess(&child, kHelperSliceMs, exitCode);
        if (outcome != platform::WaitOutcome::kRunning) return HelperOutcome::kEnded;
        // pkexec runs env, env runs the program: only the program itself has
        // its path as the first argument. (The executable of a root process
        // cannot be read by its user.)
        if (platform::ProcessFirstArgument(static_cast<uint32_t>(child.pid)) == program)
            return HelperOutcome::kStarted;
        if (Time::Now() - start >= static_cast<int64_t>(timeoutMs) * 1000000)
            return HelperOutcome::kTimedOut;
    }
}

void StartMonitor(platform::ChildProcess process, const LaunchParams& params,
                  LaunchResult* result) {
    if (!result || !result->monitor) {
        // Nobody watches it, but it is still reaped when it ends.
        platform::ReleaseProcess(&process);
        return;
    }
    auto* monitor =
        new ProcessMonitor{process, params.userValue, params.timeout, params.exitCallback, result};
    char name[64];
    std::snprintf(name, sizeof name, "Process Monitor Thread (PID: %d)",
                  static_cast<int>(result->processId.load()));
    if (!Thread::Create(MonitorThreadMain, monitor, &result->monitorThread, name, 0)) {
        platform::ReleaseProcess(&monitor->process);
        delete monitor;
        return;
    }
    if (params.wait) Thread::Join(result->monitorThread);
}

LaunchParams::LaunchParams() = default;

LaunchResult::~LaunchResult() {
    cancel.store(1);
    if (monitorThread) {
        Thread::Join(monitorThread);
        Thread::Release(monitorThread);
        monitorThread = nullptr;
    }
}

bool Launch(const char* utf8Path, const LaunchParams& params, LaunchResult* result) {
    return LaunchTarget(utf8Path, params, result, -1);
}

bool LaunchSigned(const char* utf8Path, const LaunchParams& params, LaunchResult* result,
                  SignatureCheck* check, const std::function<void()>& onVerified) {
    if (result) {
        result->status.store(LaunchStatus_NotStarted);
        result->result.store(LaunchResult_Ok);
    }
    // Not blocking: a pipe in place of the file is refused at once.
    const int fd = utf8Path && *utf8Path ? ::open(utf8Path, O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1;
    const SignatureCheck verified =
        fd >= 0 ? VerifyCodeSignatureOfOpenFile(fd) : VerifyCodeSignature(utf8Path);
    if (check) *check = verified;
    if (verified.status != SignatureStatus_Valid) {
        if (fd >= 0) ::close(fd);
        SetResult(result, LaunchResult_StartFailed);
        return false;
    }
    if (onVerified) onVerified();
    const bool started = LaunchTarget(utf8Path, params, result, fd);
    ::close(fd);
    return started;
}

bool LaunchAsDesktopUser(const char* absolutePath, const LaunchParams& params,
                         LaunchResult* result) {
    if (!absolutePath) {
        SetResult(result, LaunchResult_NotAFile);
        return false;
    }
    return LaunchAsUser(Target{absolutePath, -1}, params, result);
}

bool BuildCommandLine(const std::vector<std::string>& arguments, std::string* output) {
    for (const std::string& argument : arguments) {
        if (!output->empty()) output->push_back(' ');
        if (argument.find_first_of(" \t\"\n") == std::string::npos) {
            *output += argument;
            continue;
        }
        output->push_back('"');
        for (char c : argument) {
            if (c == '\\') {
                *output += "\\\\";
            } else if (c == '"') {
                *output += "\\\"";
            } else {
                output->push_back(c);
            }
        }
        output->push_back('"');
    }
    return true;
}

bool IsUserAnAdmin() {
    return platform::IsAdministrator();
}

}  // namespace Korvalen::Process
