/*
 * Builds the text report of a crash and writes it to a file descriptor piece by piece.
 * WriteCrashReport drives the sequence: it creates the file, wraps it in an InspectorReport, and
 * sends the header, keys, stacks, threads, modules and memory through it, with WriteRaw as the
 * common last step. Long sections are first collected in one static text buffer and then framed in
 * a second one, so a section must be written before the next is begun. Frames are described
 * between AcquireSymbols and ReleaseSymbols, and two depth counters keep nested calls from writing
 * the header or the inspector part twice.
 */
#include "core/crash/crash_report.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "core/crash/bounded_text.h"
#include "core/crash/module_records.h"
#include "core/crash/symbols.h"
#include "core/process/process_info.h"
#include "core/text/strings.h"
#include "platform/crash_file.h"
#include "platform/crash_signals.h"
#include "platform/system_facts.h"

namespace Korvalen::Debug {
namespace {

// Both the length of g_threadStacks and the limit given to CaptureAllThreads; the two have to stay
// equal.
constexpr size_t kMaxThreads = 100;
constexpr size_t kSectionSize = 128 * 1024;
// The module column of a symbol line: 21 characters with 32-bit addresses,
// widened by the 8 more digits of a 64-bit address.
constexpr size_t kSymbolColumn = 29;

// Holds an empty string until the first report sets it. It has static storage because
// LastReportPath hands out its address.
char g_lastReportPath[260];
ThreadStack g_threadStacks[kMaxThreads];
ThreadStack g_crashStack;
// These large buffers are static, so they take nothing from the stack of the thread that crashed.
// The price is that two reports cannot be built at the same time.
char g_sectionText[kSectionSize];
// The extra 512 bytes hold the tags around a full section text: ten fixed characters and the name
// twice. "Exception.DebugModules" has 22 characters and so needs 54.
char g_sectionOutput[kSectionSize + 512];
// Counts the calls in progress. The call that raises it to 1 does the work, and one that finds it
// higher skips the body but still lowers it again.
volatile int32_t g_headerDepth = 0;
volatile int32_t g_inspectorDepth = 0;

constexpr char kRule22[] = "======================";
constexpr char kRule40[] = "----------------------------------------";
static_assert(sizeof kRule22 == 23 && sizeof kRule40 == 41);

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Formats into a fixed buffer, cut at its end, always terminated.
template <typename... Args>
size_t FormatInto(char* out, size_t size, fmt::format_string<Args...> format, Args&&... args) {
    // format_to_n writes no terminator and returns the length the whole text would have had. With
    // size 512 and a text of 600 the result is 600, so the length is clamped to 511 before the
    // terminator goes in. A size of 0 is not allowed, as size - 1 would wrap around.
    const auto result = fmt::format_to_n(out, size - 1, format, std::forward<Args>(args)...);
    const size_t length = result.size < size - 1 ? result.size : size - 1;
    out[length] = '\0';
    return length;
}

// Appends to the section text, cutting at its end.
class SectionText {
public:
    // Every instance writes into the same g_sectionText. Callers therefore give each one its own
    // scope and pass its text to WriteSection before they create another.
    SectionText() : text_(g_sectionText, sizeof g_sectionText) {}
    void Add(const char* line) {
        text_.Append(line);
        text_.Append('\n');
    }
    void AddRaw(const char* text) { text_.Append(text); }
    const char* c_str() const { return text_.c_str(); }

private:
    BoundedText text_;
};

void WriteTitle(InspectorReport* writer, const char* title) {
    // Printf adds the newline itself, so printing an empty string gives one blank line.
    writer->Printf("%s", "");
    writer->Printf("%s    %s", kRule40, title);
    writer->Printf("%s", kRule40);
    writer->Printf("%s", "");
}

void Rule(InspectorReport* writer, char c, int count) {
    // Room for 79 characters and the terminator; `count` must not go above that.
    char line[80];
    std::memset(line, c, static_cast<size_t>(count));
    line[count] = '\0';
    writer->Printf("%s", line);
}

void WriteRegisters(InspectorReport* writer, const ThreadContext& context) {
    char line[128] = "";
    size_t length = 0;
    int onLine = 0;
    for (uint32_t i = 0; i < context.registerCount; ++i) {
        const Register& r = context.registers[i];
        char entry[48];
        // The mask drops the three low bits, so the size is compared without them. The case values
        // are widths in bits (8, 16 and 32), and the precision prints two hex digits per byte.
        // Whatever else comes, 64-bit registers included, prints as 16 digits.
        switch (r.sizeFlags & 0xF8) {
            case 0x08:
                std::snprintf(entry, sizeof entry, "%9s = %2.2x", r.name,
                              static_cast<unsigned>(r.value & 0xFF));
                break;
            case 0x10:
                std::snprintf(entry, sizeof entry, "%9s = %4.4x", r.name,
                              static_cast<unsigned>(r.value & 0xFFFF));
                break;
            case 0x20:
                std::snprintf(entry, sizeof entry, "%9s = %8.8x", r.name,
                              static_cast<unsigned>(r.value & 0xFFFFFFFFu));
                break;
            default:
                std::snprintf(entry, sizeof entry, "%9s = %16.16lx", r.name,
                              static_cast<unsigned long>(r.value));
                break;
        }
        const size_t n = std::strlen(entry);
        // The full line goes out before the entry that would overflow it is added. Four 32-bit
        // entries of 20 characters make exactly 80 and still fit, while a third 64-bit entry would
        // make 84. Testing onLine first avoids an empty line ahead of the first register.
        if (onLine > 0 && (onLine == 4 || length + n > 80)) {
            writer->Printf("%s", line);
            length = 0;
            onLine = 0;
        }
        // Copying n + 1 bytes brings the terminator along, so `line` is a complete string after
        // each entry.
        std::memcpy(line + length, entry, n + 1);
        length += n;
        ++onLine;
    }
    if (onLine > 0) writer->Printf("%s", line);
    writer->Printf("%s", "");
}

void HexDump(InspectorReport* writer, uintptr_t start, size_t size) {
    // Works in whole rows, so a size that is not a multiple of 16 is rounded up: 20 bytes would
    // give two rows.
    for (size_t offset = 0; offset < size; offset += 16) {
        const uintptr_t address = start + offset;
        unsigned char bytes[16];
        // The read goes through a call that can report failure, because following a bad pointer
        // here would fault inside the crash report. The first unreadable row ends the dump.
        if (!platform::ReadProcessMemory(address, bytes, sizeof bytes)) {
            writer->Printf("%08llX: <can't read from this address>",
                           static_cast<unsigned long long>(address));
            return;
        }
        // The longest row is 16 address digits, ": ", four groups of 13 characters and 16 text
        // characters, 86 in all.
        char line[128];
        size_t n = static_cast<size_t>(
            std::snprintf(line, sizeof line, "%08llX: ", static_cast<unsigned long long>(address)));
        for (int group = 0; group < 4; ++group) {
            n += static_cast<size_t>(
                std::snprintf(line + n, sizeof line - n, "%02X %02X %02X %02X  ", bytes[group * 4],
                              bytes[group * 4 + 1], bytes[group * 4 + 2], bytes[group * 4 + 3]));
        }
        // Bytes outside printable ASCII become dots, so a newline or a zero byte in memory cannot
        // break or cut the row.
        for (unsigned char b : bytes)
            line[n++] = (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
        line[n] = '\0';
        writer->Printf("%s", line);
    }
}

void WriteMemoryDumps(InspectorReport* writer, uint32_t flags, const ThreadContext& context) {
    if (flags & kSectionCodeDump) {
        writer->Printf("Code: %d bytes starting at (EIP = %08llX)", 16,
                       static_cast<unsigned long long>(context.instructionPointer));
        writer->Printf("%s", "");
        HexDump(writer, context.instructionPointer, 16);
        writer->Printf("%s", "");
        writer->Printf("%s", "");
    }
    if (flags & kSectionStackDump) {
        writer->Printf("Stack: %d bytes starting at (ESP = %08llX)", 1024,
                       static_cast<unsigned long long>(context.stackPointer));
        writer->Printf("%s", "");
        // Reads upward from the stack pointer. On a stack that grows down, these are the bytes in
        // use, with the most recent first. 1024 bytes give at most 64 rows.
        HexDump(writer, context.stackPointer, 1024);
        writer->Printf("%s", "");
        writer->Printf("%s", "");
    }
}

// Builds "<errors directory>/<date> <kind>.<extension>".
void CrashFilePath(const CrashTexts& texts, const char* kind, const char* extension, char* out,
                   size_t size) {
    char name[128];
    std::snprintf(name, sizeof name, "%s %s.%s", texts.date, kind, extension);
    char directory[260];
    Korvalen::String::Copy(directory, texts.errorsDirectory, sizeof directory);
    // The length is capped at 260, the size of g_lastReportPath, even if the caller has a larger
    // buffer.
    Korvalen::String::JoinPath(out, static_cast<int>(size < 260 ? size : 260), directory, name);
    Korvalen::String::CopyPath(out, out, static_cast<int>(size < 260 ? size : 260));
}

// Carries the section text through the void pointer of EnumerateModules. It only borrows the text,
// which must outlive the enumeration.
struct ModuleSection {
    SectionText* text;
};

bool AddModuleLine(const ModuleRecord& record, void* user) {
    char buffer[1024];
    BoundedText line(buffer, sizeof buffer);
    FormatModuleLine(record, line);
    static_cast<ModuleSection*>(user)->text->Add(line.c_str());
    return true;
}

void WriteStackSections(InspectorReport* report, const ThreadStack& stack) {
    // Static, as one element takes over 700 bytes. The lines are filled once and used by both
    // sections below, so the two describe the same frames.
    static FrameLines lines[kMaxStackFrames];
    for (uint32_t i = 0; i < stack.frameCount; ++i)
        DescribeFrame(stack.frames[i], i > 0, &lines[i]);
    {
        SectionText text;
        for (uint32_t i = 0; i < stack.frameCount; ++i) {
            // The first section prefers the readable symbol line, while the hash block below takes
            // the address line for all frames, even where the source is known.
            text.Add(lines[i].hasSymbolLine ? lines[i].symbolLine : lines[i].addressLine);
        }
        report->WriteSection("Exception.Assertion", text.c_str());
    }
    {
        SectionText text;
        text.Add("DBG-OPTIONS<FunctionsOnly>");
        for (uint32_t i = 0; i < stack.frameCount; ++i) text.Add(lines[i].addressLine);
        text.Add("DBG-OPTIONS<>");
        report->WriteSection("Exception.HashBlock", text.c_str());
    }
}

void WriteThreadListing(InspectorReport* report, const ThreadContext* crashContext) {
    const size_t count = CaptureAllThreads(g_threadStacks, kMaxThreads);
    char line[512];
    report->WriteLine("");
    FormatInto(line, sizeof line, "Showing {} threads...", count);
    report->WriteLine(line);
    report->WriteLine(kRule22);
    report->WriteLine("");
    for (size_t i = 0; i < count; ++i) {
        ThreadStack* stack = &g_threadStacks[i];
        // The crashed thread is captured again from the crash context, so its entry starts from
        // the same state as the exception section and not from wherever the thread was during
        // CaptureAllThreads.
        if (crashContext && stack->threadId == crashContext->threadId) {
            CaptureStack(stack, kMaxStackFrames, crashContext);
        }
        report->WriteLine("");
        FormatInto(line, sizeof line, "Thread {}/{} - Thread Id: {}", i + 1, count,
                   stack->threadId);
        report->WriteLine(line);
        report->WriteLine(kRule22);
        report->WriteLine("");
        for (uint32_t f = 0; f < stack->frameCount; ++f) {
            FrameLines lines;
            DescribeFrame(stack->frames[f], f > 0, &lines);
            report->WriteLine(lines.hasSymbolLine ? lines.symbolLine : lines.addressLine);
        }
    }
    report->WriteLine("");
}

}  // namespace

ILogWriter::~ILogWriter() = default;

// Leaves the descriptor open; whoever opened it closes it.
InspectorReport::~InspectorReport() = default;

bool InspectorReport::Printf(const char* format, ...) {
    char buffer[512];
    int n = 0;
    if (format) {
        va_list arguments;
        va_start(arguments, format);
        // With a limit of 510, vsnprintf stores at most 509 characters and the terminator but
        // returns the full length, for example 600. Clamping to 509 keeps the newline inside the
        // buffer, and a negative result turns into an empty line.
        n = std::vsnprintf(buffer, 510, format, arguments);
        va_end(arguments);
        if (n < 0) n = 0;
        if (n > 509) n = 509;
    }
    // The newline replaces the terminator, which is fine because WriteRaw is given the length.
    buffer[n] = '\n';
    return WriteRaw(buffer, static_cast<size_t>(n) + 1);
}

bool InspectorReport::WriteSection(const char* name, const char* text) {
    const size_t n =
        FormatInto(g_sectionOutput, sizeof g_sectionOutput, "<{0}:>\n{1}\n<:{0}>\n\n", name, text);
    return WriteRaw(g_sectionOutput, n);
}

bool InspectorReport::WriteSummary(const char* text) {
    return WriteSection("Exception.Summary", text);
}

bool InspectorReport::WriteLine(const char* text) {
    // Unlike Printf this has no length limit. The newline is a second write and is skipped if the
    // first one fails.
    return WriteRaw(text, std::strlen(text)) && WriteRaw("\n", 1);
}

bool InspectorReport::WriteRaw(const char* text, size_t size) {
    return fd_ >= 0 && platform::WriteAll(fd_, text, size);
}

char* LastReportPath() {
    // The caller gets the buffer itself, not a copy, so the next report changes the text behind
    // the pointer.
    return g_lastReportPath;
}

void FormatReportTime(int year, int month, int day, int hour, int minute, int second,
                      int millisecond, char* out, size_t size) {
    // Hours 0 and 12 both leave a remainder of 0 and show as 12; 14 shows as 2. The A or P is
    // taken from the 24-hour value.
    const int hour12 = hour % 12 == 0 ? 12 : hour % 12;
    // Adding 12 before the remainder keeps a month of 0 inside the table: it gives index 11, while
    // month 3 gives index 2, "Mar".
    std::snprintf(out, size, "%3s %2d, %4d %2d:%02d:%02d.%03d %cM", kMonths[(month - 1 + 12) % 12],
                  day, year, hour12, minute, second, millisecond, hour < 12 ? 'A' : 'P');
}

void WriteReportHeader(InspectorReport* writer, const char* title) {
    if (__atomic_add_fetch(&g_headerDepth, 1, __ATOMIC_SEQ_CST) == 1) {
        Rule(writer, '=', 78);
        if (title && title[0]) {
            writer->Printf("%s", title);
            writer->Printf("%s", "");
        }
        char path[4096];
        GetModulePaths(path, sizeof path, nullptr, 0, nullptr, 0);
        writer->Printf("%-10s%s", "Exe:", path);

        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        struct tm local {};
        ::localtime_r(&now.tv_sec, &local);
        char time[64];
        // struct tm counts years from 1900 and months from 0, so both are shifted to calendar
        // values. Nanoseconds are divided down to whole milliseconds: 42,500,000 gives 42.
        FormatReportTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                         local.tm_min, local.tm_sec, static_cast<int>(now.tv_nsec / 1000000), time,
                         sizeof time);
        writer->Printf("%-10s%s", "Time:", time);

        // Filled in beforehand because the result of the next call is not checked; the line then
        // has a text even if no name is written.
        char user[257] = "<unknown>";
        platform::EffectiveUserName(user, sizeof user);
        writer->Printf("%-10s%s", "User:", user);

        char computer[Korvalen::Process::kComputerNameSize];
        Korvalen::Process::GetComputerName(computer);
        // Cuts the name to 15 characters, which requires the buffer to be longer than that.
        if (std::strcmp(computer, "<unknown>") != 0) computer[15] = '\0';
        writer->Printf("%-10s%s", "Computer:", computer);
        Rule(writer, '-', 78);
    }
    __atomic_sub_fetch(&g_headerDepth, 1, __ATOMIC_SEQ_CST);
}

void WriteInspectorSections(uint32_t flags, InspectorReport* writer,
                            const ThreadContext* threadContext) {
    if (__atomic_add_fetch(&g_inspectorDepth, 1, __ATOMIC_SEQ_CST) == 1) {
        // WriteCrashReport already holds the symbols when it comes here, so this pair nests inside
        // its own. The pair is needed for callers that use this function alone.
        AcquireSymbols();
        Rule(writer, '-', 78);
        // Without a thread context neither part can be written, and the output is just the two
        // rules.
        if ((flags & kSectionRegisters) && threadContext) {
            WriteTitle(writer, "x86 Registers");
            WriteRegisters(writer, *threadContext);
        }
        if ((flags & (kSectionCodeDump | kSectionStackDump)) && threadContext) {
            WriteTitle(writer, "Memory Dump");
            WriteMemoryDumps(writer, flags, *threadContext);
        }
        Rule(writer, '-', 78);
        ReleaseSymbols();
    }
    __atomic_sub_fetch(&g_inspectorDepth, 1, __ATOMIC_SEQ_CST);
}

void DescribeFrame(const StackFrame& frame, bool returnAddress, FrameLines* lines) {
    SymbolInfo info;
    // A return address points behind its call, which may already be the next source line or even
    // the next function. One byte less falls inside the call: after a five-byte call at 0x401000
    // the return address is 0x401005 and the lookup uses 0x401004.
    const uintptr_t lookup = frame.instructionAddress - (returnAddress ? 1 : 0);
    LookupSymbol(lookup, &info);
    FormatInto(lines->addressLine, sizeof lines->addressLine, "DBG-ADDR<{:x}>(\"{}\")",
               frame.instructionAddress, info.moduleName);
    BoundedText text(lines->symbolLine, sizeof lines->symbolLine);
    text.AppendAddress(frame.instructionAddress);
    text.Append(' ');
    text.Append(info.moduleName);
    text.PadTo(kSymbolColumn, ' ');
    if (info.symbolName[0] || info.displacement) {
        text.Append(' ');
        text.Append(info.symbolName);
        text.Append('+');
        // The displacement belongs to the lookup address, so for a return address it is one less
        // than the distance to the address printed at the front of the line.
        text.AppendUnsigned(info.displacement);
    }
    if (frame.hasParameters) {
        text.Append(" (");
        for (int i = 0; i < 4; ++i) {
            if (i) text.Append(',');
            text.AppendAddress(frame.parameters[i]);
        }
        text.Append(')');
    }
    if (info.sourceFile[0] || info.line) {
        text.Append(" (");
        text.Append(info.sourceFile);
        text.Append(',');
        text.AppendUnsigned(info.line);
        text.Append(')');
    }
    // Depends on the source file alone. The symbol line is built in any case, but callers use the
    // address line when this is false.
    lines->hasSymbolLine = info.sourceFile[0] != '\0';
}

void WriteCrashReport(CrashContext* context) {
    AcquireSymbols();
    const CrashTexts& texts = *context->texts;
    // Only a context with exception pointers makes this a "Crash" file; a report without them is
    // named "Error".
    const bool exception = context->threadContext && context->threadContext->exceptionPointers;
    CrashFilePath(texts, exception ? "Crash" : "Error", "txt", g_lastReportPath,
                  sizeof g_lastReportPath);
    const int fd = platform::CreateCrashFile(g_lastReportPath, nullptr);
    // The symbols were acquired before the file was opened, so this early return has to release
    // them too.
    if (fd < 0) {
        ReleaseSymbols();
        return;
    }
    InspectorReport report(fd);
    const CrashConfig& config = GetCrashConfig();
    char title[256];
    FormatInto(title, sizeof title, "{}: {} (build {})", config.projectName, config.titleSuffix,
               config.buildNumber);
    WriteReportHeader(&report, title);
    report.WriteLine("");
    report.WriteLine(texts.criticalText);
    char keys[1024];
    const size_t keysLength =
        FormatInto(keys, sizeof keys,
                   "<Application>{}\n<KorvalenError.ProjectId>{}\n<KorvalenError.Module>{}\n"
                   "<KorvalenError.BuildNumber>{}\n<KorvalenError.Platform>{}\n"
                   "<KorvalenError.DesktopOS>{}\n<KorvalenError.IssueType>Exception\n"
                   "<KorvalenError.Priority>None\n\n",
                   config.applicationText, config.projectId, config.moduleText, config.buildText,
                   config.platformText, "Linux");
    // WriteRaw is used because the block already ends in its own blank line and may be longer than
    // the 509 characters Printf allows.
    report.WriteRaw(keys, keysLength);

    report.WriteSummary(texts.errorLine);
    if (context->threadContext) {
        CaptureStack(&g_crashStack, kMaxStackFrames, context->threadContext);
    } else {
        CaptureStack(&g_crashStack, kMaxStackFrames, nullptr);
    }
    // Must follow the capture above, which fills g_crashStack.
    WriteStackSections(&report, g_crashStack);
    WriteThreadListing(&report, context->threadContext);

    {
        SectionText text;
        ModuleSection section{&text};
        // AddModuleLine runs once per reported module and appends to `text`, so the section can be
        // written as soon as the enumeration returns.
        EnumerateModules(AddModuleLine, &section);
        report.WriteSection("Exception.DebugModules", text.c_str());
    }
    report.WriteLine("");
    WriteInspectorSections(kSectionRegisters | kSectionCodeDump | kSectionStackDump, &report,
                           context->threadContext);
    ::close(fd);
    // Comes last because the stack and thread sections above resolve their frames through the
    // symbols.
    ReleaseSymbols();
}

}  // namespace Korvalen::Debug
