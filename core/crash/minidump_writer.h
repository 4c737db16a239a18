#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/crash/crash_handler.h"

// The second and third crash callbacks: the minidump beside the report, and
// the start of the error reporter with the report and its attachments.
namespace Korvalen::Debug {

// Files that go to the error reporter with the report, in the order added:
// the log file when file logging starts, then the minidump.
std::vector<std::string>& CrashAttachments();
void AddCrashAttachment(const std::string& path);

struct MinidumpRequest {
    char path[260];
    ExceptionPointers* exceptionPointers;
    uint32_t threadId;  // the thread that runs the crash handling
    int32_t result;     // 1 when the dump was written
    uint32_t commentCount;
    const char* const* comments;
};

// The crash callback: "<date> Crash.dmp" in the errors directory, with the
// comment "<project>: <suffix> (build <n>)" as user stream 0x1000.
void WriteMinidump(CrashContext* context);

// Writes the dump of the request (every thread held still meanwhile).
// Answers 0; the outcome is in the request.
int MinidumpThread(MinidumpRequest* request);

// The crash callback that starts the error reporter when one was found.
void ErrorReporterCallback(CrashContext* context);

// Starts the reporter with the last report, "-attachment" and the
// attachments, and "-auto" when configured; only a reporter whose code
// signature is valid and the maker's is started.
void LaunchErrorReporter();

}  // namespace Korvalen::Debug
