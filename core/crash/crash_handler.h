#pragma once

#include <cstddef>
#include <cstdint>

#include "core/crash/stack_capture.h"

// Crash handling: once installed, a fault signal (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT, SIGTRAP) or an uncaught C++ exception in any thread is
// described in the system's exception terms, one crash context is filled, and
// the registered crash callbacks run in order (the report, the minidump, the
// error reporter). Then the process ends with exit code 1.
namespace Korvalen::Debug {

// Exception codes in the system's numbering.
enum ExceptionCode : uint32_t {
    kExceptionGuardPage = 0x80000001,
    kExceptionDatatypeMisalignment = 0x80000002,
    kExceptionBreakpoint = 0x80000003,
    kExceptionSingleStep = 0x80000004,
    kExceptionAccessViolation = 0xC0000005,
    kExceptionInPageError = 0xC0000006,
    kExceptionInvalidHandle = 0xC0000008,
    kExceptionIllegalInstruction = 0xC000001D,
    kExceptionNoncontinuable = 0xC0000025,
    kExceptionInvalidDisposition = 0xC0000026,
    kExceptionArrayBoundsExceeded = 0xC000008C,
    kExceptionFloatDenormalOperand = 0xC000008D,
    kExceptionFloatDivideByZero = 0xC000008E,
    kExceptionFloatInexactResult = 0xC000008F,
    kExceptionFloatInvalidOperation = 0xC0000090,
    kExceptionFloatOverflow = 0xC0000091,
    kExceptionFloatStackCheck = 0xC0000092,
    kExceptionFloatUnderflow = 0xC0000093,
    kExceptionIntegerDivideByZero = 0xC0000094,
    kExceptionIntegerOverflow = 0xC0000095,
    kExceptionPrivilegedInstruction = 0xC0000096,
    kExceptionStackOverflow = 0xC00000FD,
    kExceptionFatalAppExit = 0x40000015,  // abort()
    kExceptionCpp = 0xE06D7363,           // an object thrown with throw
};
constexpr uintptr_t kCppExceptionMagic = 0x19930520;

// The crash-reporting configuration; texts are NUL-terminated, capacities
// include the terminator.
struct CrashConfig {
    char reporterPath[260];
    char moduleDirectory[260];
    char errorsDirectory[260];  // when not empty, reports go here
    char projectName[64];
    char titleSuffix[64];
    int32_t projectNumber;
    int32_t buildNumber;
    int32_t projectId;
    char buildText[64];
    char priorityText[16];
    char platformText[32];
    char moduleText[32];
    char applicationText[96];
    bool autoSend;  // the reporter is started with "-auto"

    // Zero-fills the record; project name "Bootstrapper"; the numbers; the
    // executable's directory as module directory; the reporter looked up
    // beside the executable ("KorvalenError.exe", then "KorvalenErrord.exe").
    void Init(int32_t projectNumber, int32_t buildNumber);
};

// The installed configuration.
CrashConfig& GetCrashConfig();

// Texts composed for a crash; capacities include the terminator.
struct CrashTexts {
    char errorLine[128];
    char errorLabel[128];
    char criticalText[2048];
    char programPath[260];
    char moduleDirectory[260];
    char programName[64];
    char date[64];              // "2024-03-05 14.07.09", local time
    char errorsDirectory[260];  // receives the report and the minidump
};

constexpr uint32_t kFatalExceptionKind = 0x13370001;

struct CrashContext {
    const char* summary;
    int32_t line;
    uint32_t kind;
    int32_t exitCode;
    const char* detail;
    ThreadContext* threadContext;
    CrashTexts* texts;

    // Runs Handle unless a handling is already running; false then.
    static bool HandleOnce(CrashContext* context);
    // Composes the texts and the errors directory, runs the callbacks and
    // ends the process with the exit code.
    static bool Handle(CrashContext* context);
};

using CrashCallback = void (*)(CrashContext* context);
using CrashPredicate = bool (*)(CrashContext* context);

struct CrashCallbackEntry {
    CrashCallback callback;
    CrashPredicate predicate;
};

// Adds a callback; at most 15 are kept, later ones are dropped (false).
bool RegisterCrashCallback(CrashCallback callback, CrashPredicate predicate);

// Copies the configuration, installs the handlers (on an alternate stack for
// the calling thread) and the uncaught-exception hook, and registers the
// report, minidump and error-reporter callbacks.
void InstallCrashHandler(const CrashConfig& config);

// Describes the exception, claims the crash context and handles the crash.
// Answers 0 when it returns: the context was claimed by another thread, or
// the handling itself failed ("exception-failed.txt").
int32_t UnhandledExceptionFilter(ExceptionPointers* pointers);

// Claims the crash context: null when another claim holds it.
CrashContext* BeginCrash();
// Gives the claim back.
void EndCrash(CrashContext* context);

// The name of an exception code, cut to the capacity.
void GetExceptionName(uint32_t code, char* buffer, size_t capacity);

// Creates a directory; true also when it exists already.
bool CreateDirectory(const char* path);

// Writes the text to the standard error stream; null is ignored.
void Print(const char* text);

// The executable's full path, its file name without extension and its
// directory with the trailing separator; each output is optional.
void GetModulePaths(char* path, size_t pathSize, char* name, size_t nameSize, char* directory,
                    size_t directorySize);

// The first candidate that exists in the base directory becomes the
// configuration's reporter path; it stays empty when none exists.
void FindErrorReporter(CrashConfig* config, const char* const* candidates, size_t count,
                       const char* baseDirectory);

// Starts the short-lived threads whose start routines' return addresses mark
// the bottom of a thread's stack, and fills the table with them.
void RunThreadStartProbes();

}  // namespace Korvalen::Debug
