#pragma once

#include <cstdint>

#include "core/crash/crash_handler.h"
#include "core/crash/stack_capture.h"

// The text report of a crash, handed to the error reporter: a header, the
// critical text, the key block, the exception and thread sections, the module
// list and the registers and memory around the crash.
namespace Korvalen::Debug {

// The report's line writers.
class ILogWriter {
public:
    virtual ~ILogWriter();
    virtual bool Printf(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
};

// A line writer over an open file.
class InspectorReport : public ILogWriter {
public:
    explicit InspectorReport(int fd) : fd_(fd) {}
    ~InspectorReport() override;

    // One line of at most 509 characters and its "\n".
    bool Printf(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    // "<name:>\ntext\n<:name>\n\n" in one write.
    bool WriteSection(const char* name, const char* text);
    // The section "Exception.Summary".
    bool WriteSummary(const char* text);
    // The text and "\n".
    bool WriteLine(const char* text);
    // The bytes as they are.
    bool WriteRaw(const char* text, size_t size);

private:
    int fd_;
};

// The crash callback that writes "<date> Crash.txt" into the errors directory.
void WriteCrashReport(CrashContext* context);

// The path of the last report (set before the file is opened), or "".
char* LastReportPath();

// The framed header: title, Exe, Time, User and Computer lines. A nested call
// writes nothing.
void WriteReportHeader(InspectorReport* writer, const char* title);

constexpr uint32_t kSectionRegisters = 0x10000;
constexpr uint32_t kSectionCodeDump = 0x100000;
constexpr uint32_t kSectionStackDump = 0x200000;

// The registers and the memory dumps chosen by `flags`, between two lines of
// '-'. A nested call writes nothing.
void WriteInspectorSections(uint32_t flags, InspectorReport* writer,
                            const ThreadContext* threadContext);

// The time line's text for a local time: "Mar  5, 2024  2:07:09.123 PM".
void FormatReportTime(int year, int month, int day, int hour, int minute, int second,
                      int millisecond, char* out, size_t size);

// The two lines of a frame: DBG-ADDR<address>("module"), and the symbol line
// (address, module, symbol+displacement, parameters, source), which is used
// in place of the address line when the source is known.
struct FrameLines {
    char addressLine[512];
    char symbolLine[256];
    bool hasSymbolLine;
};
// `returnAddress`: the frame's address is a return address, so the call
// before it is looked up.
void DescribeFrame(const StackFrame& frame, bool returnAddress, FrameLines* lines);

}  // namespace Korvalen::Debug
