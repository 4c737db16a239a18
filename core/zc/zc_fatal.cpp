/*
 * Reports a fatal error on stderr and in the log, then lets an installed prompt, or the default
 * "Exit", decide what follows. A report passes the suppression check, the debug line and the
 * per-thread guard before it takes the process-wide lock, under which the texts are built and the
 * prompt is asked. The answer either ends the process or tells the caller whether to break into
 * the debugger.
 */
#include "core/zc/zc_fatal.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "core/log/log.h"
#include "core/zc/zc_printf.h"
#include "platform/known_folders.h"

namespace {

std::atomic<zcAssertionPrompt> g_prompt{nullptr};

// One dialog at a time in the whole process.
std::mutex& DialogLock() {
    static std::mutex lock;
    return lock;
}

// Set while this thread is reporting. The dialog lock is not recursive, so a nested report must be
// stopped by this flag before it reaches the lock.
thread_local bool t_inHandler = false;

// Continues after partial writes and interruptions. Any other error drops the rest silently, as
// there is nowhere left to report it.
void WriteAll(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, text, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// The file name of the running executable (after the last '/').
void ExecutableName(char* out, size_t size) {
    char path[4096];
    if (platform::ExecutablePath(path, sizeof path) == 0) {
        out[0] = '\0';
        return;
    }
    const char* slash = std::strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    zcSNPrintf(out, static_cast<uint32_t>(size), "%s", name);
}

const char* OrEmpty(const char* text) {
    return text ? text : "";
}

}  // namespace

bool zcAssertionInfo::Report() {
    return zcAssertionHandler(kind, message, "", file, line, &suppressed);
}

void zcSetAssertionPrompt(zcAssertionPrompt prompt) {
    g_prompt.store(prompt);
}

bool zcIsDebuggerAttached() {
    int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[4096];
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    const char* tracer = std::strstr(text, "TracerPid:");
    if (!tracer) return false;
    // "TracerPid:" is 10 characters long, and strtol skips the blank space after it. The kernel
    // lists 0 when no process is tracing.
    return std::strtol(tracer + 10, nullptr, 10) != 0;
}

void zcDebugBreak() {
    if (zcIsDebuggerAttached()) std::raise(SIGTRAP);
}

void zcTerminateProcess() {
    std::_Exit(1);
}

void zcOutputDebugString(const char* text) {
    if (!text) return;
    // strnlen stops at 1023 bytes, so a longer text is cut there without being read further.
    WriteAll(STDERR_FILENO, text, strnlen(text, 1023));
}

bool zcAssertionHandler(const char* kind, const char* message, const char* detail, const char* file,
                        uint32_t line, bool* suppressed) {
    // A suppressed record leaves no trace at all, not even the debug line. A nested report does
    // write that line, since its check comes later.
    if (suppressed && *suppressed) return false;

    char debugLine[1024];
    zcSNPrintf(debugLine, sizeof debugLine, "%s(%u): %s\n", file ? file : "{null}", line,
               message ? message : "{null}");
    zcOutputDebugString(debugLine);

    // A report from inside a report of the same thread shows nothing.
    if (t_inHandler) return false;
    t_inHandler = true;
    bool debuggerAtStart = zcIsDebuggerAttached();

    std::unique_lock<std::mutex> hold(DialogLock());

    kind = OrEmpty(kind);
    message = OrEmpty(message);
    detail = OrEmpty(detail);
    file = OrEmpty(file);

    char executable[256];
    ExecutableName(executable, sizeof executable);
    char title[512];
    zcSNPrintf(title, sizeof title, "%s%s%s", kind, *kind ? " - " : "", executable);

    char location[300];
    if (line != 0) {
        // 271 characters of the file, two parentheses, at most 10 digits and the terminator make
        // 284 bytes, which fit in location.
        zcSNPrintf(location, sizeof location, "%.271s(%u)", file, line);
    } else {
        zcSNPrintf(location, sizeof location, "%.271s", file);
    }
    char content[1024];
    zcSNPrintf(content, sizeof content, "%s%s%s", location, (*location && *detail) ? "\n\n" : "",
               detail);

    // The report on this platform: the dialog's text on stderr.
    char report[2048];
    int32_t n = zcSNPrintf(report, sizeof report, "%s: %s\n%s%s", title, message, content,
                           *content ? "\n" : "");
    if (n > 0) WriteAll(STDERR_FILENO, report, std::strlen(report));
    {
        // The inner block ends the message's lifetime before the prompt runs and before a possible
        // exit, which would skip destructors.
        tarn::log::Message line(tarn::log::GetMainSource(), tarn::log::kLevelFatal);
        line << static_cast<const char*>(title) << ": " << message;
        if (*content) line << " " << static_cast<const char*>(content);
    }

    zcAssertionDialog dialog{title, message, content, debuggerAtStart, suppressed != nullptr};
    bool checked = false;
    zcAssertionPrompt prompt = g_prompt.load();
    int button = prompt ? prompt(dialog, &checked) : zcAssertionExit;

    if (button == zcAssertionExit) zcTerminateProcess();
    // A dialog closed without a choice counts as "Debug" if a debugger is attached at this moment,
    // otherwise as "Ignore".
    if (button == zcAssertionCancelled) {
        button = zcIsDebuggerAttached() ? zcAssertionDebug : zcAssertionIgnore;
    }
    // The tick is kept for every answer that gets this far; "Exit" has already ended the process.
    if (checked && suppressed) *suppressed = true;

    hold.unlock();
    t_inHandler = false;
    return button == zcAssertionDebug;
}
