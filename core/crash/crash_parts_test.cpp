// The pieces of a crash report that can be checked without crashing: names,
// lines, module records, the memory dump, and where files go.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/crash/bounded_text.h"
#include "core/crash/crash_handler.h"
#include "core/crash/crash_report.h"
#include "core/crash/module_records.h"
#include "core/crash/symbols.h"
#include "platform/test_root.h"

namespace Korvalen::Debug {
namespace {

namespace fs = std::filesystem;

// Returns the file's bytes unchanged, in binary mode, so the tests can compare exact newlines. A
// file that cannot be opened gives an empty string, which then fails the comparison in the calling
// test.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The last row covers the fallback: a code that has no name gives a fixed text and leaves no stale
// bytes from the previous round.
TEST(CrashPartsTest, ExceptionNames) {
    const struct {
        uint32_t code;
        const char* name;
    } cases[] = {{0xC0000005, "ACCESS_VIOLATION"},
                 {0x80000003, "BREAKPOINT"},
                 {0xC0000094, "INT_DIVIDE_BY_ZERO"},
                 {0xC00000FD, "STACK_OVERFLOW"},
                 {0x40000015, "Aborted"},
                 {0x12345678, "unknown exception"}};
    for (const auto& c : cases) {
        char name[40];
        GetExceptionName(c.code, name, sizeof name);
        EXPECT_STREQ(name, c.name) << std::hex << c.code;
    }
    // Seven bytes hold six characters and the terminator, so "ACCESS_VIOLATION" must come back cut
    // as "ACCESS" and still be a terminated string.
    char small[7];
    GetExceptionName(0xC0000005, small, sizeof small);
    EXPECT_STREQ(small, "ACCESS");
}

// The rows sit on the edges of the conversion: hour 0 prints as 12 AM, hour 12 as 12 PM, and 14 as
// 2 PM. Day and hour are padded with a space, not a zero, hence the two spaces before "5" and
// before "2:07".
TEST(CrashPartsTest, ReportTimeUsesTheTwelveHourClock) {
    const struct {
        int hour, minute;
        const char* text;
    } cases[] = {{0, 5, "Mar  5, 2024 12:05:09.042 AM"},
                 {12, 30, "Mar  5, 2024 12:30:09.042 PM"},
                 {14, 7, "Mar  5, 2024  2:07:09.042 PM"},
                 {11, 59, "Mar  5, 2024 11:59:09.042 AM"}};
    for (const auto& c : cases) {
        char text[64];
        FormatReportTime(2024, 3, 5, c.hour, c.minute, 9, 42, text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
}

TEST(CrashPartsTest, BoundedTextCutsAndFormatsGuids) {
    // Eight bytes leave room for seven characters. "abc" and two dots fill five of them, so the
    // second Append gets "xy" in and loses the "z".
    char buffer[8];
    BoundedText text(buffer, sizeof buffer);
    text.Append("abc");
    text.PadTo(5, '.');
    text.Append("xyz");
    EXPECT_STREQ(text.c_str(), "abc..xy");
    char guidBuffer[64];
    BoundedText guid(guidBuffer, sizeof guidBuffer);
    // The first three GUID fields are stored little-endian: 78 56 34 12 reads as 12345678, bc 9a
    // as 9abc and f0 de as def0. The last eight bytes print in memory order, with no dash inside
    // them.
    const uint8_t bytes[16] = {0x78, 0x56, 0x34, 0x12, 0xbc, 0x9a, 0xf0, 0xde,
                               1,    2,    3,    4,    5,    6,    7,    8};
    guid.AppendGuid(bytes);
    EXPECT_STREQ(guid.c_str(), "{12345678-9abc-def0-0102030405060708}");
}

TEST(CrashPartsTest, ModuleLineWithoutDebugInformation) {
    // Zeroing the record leaves the debug path, the GUID and the stamp empty, so the expected line
    // shows what a module without debug information prints in those places.
    ModuleRecord record;
    std::memset(&record, 0, sizeof record);
    record.base = 0x400000;
    record.imageSize = 0x1234;
    std::strcpy(record.name, "plain.so");
    char buffer[1024];
    BoundedText line(buffer, sizeof buffer);
    FormatModuleLine(record, line);
    EXPECT_STREQ(line.c_str(),
                 "DBG-MODULE<0000000000400000 00001234 \"plain.so\" \"\" 0 "
                 "{00000000-0000-0000-0000000000000000} 0 0>");
    // A zero stamp prints as a bare "0", but a non-zero one is hexadecimal padded with spaces to
    // eight columns. That gives one separator and five padding spaces before "abc".
    record.makerStamp = 0xabc;
    BoundedText stamped(buffer, sizeof buffer);
    FormatModuleLine(record, stamped);
    EXPECT_NE(std::string(stamped.c_str()).find(" 0      abc>"), std::string::npos)
        << stamped.c_str();
}

struct Collected {
    std::vector<ModuleRecord> records;
};

// push_back copies the record, so the test can examine it after the enumeration has returned.
// `user` must point to a Collected, because the cast is unchecked.
bool Collect(const ModuleRecord& record, void* user) {
    static_cast<Collected*>(user)->records.push_back(record);
    return true;
}

TEST(CrashPartsTest, ModulesStartWithThisProgramAndCarryBuildIds) {
    Collected collected;
    ASSERT_TRUE(EnumerateModules(Collect, &collected));
    // This has to be an ASSERT, since the next line indexes the vector and would read past the end
    // of an empty one.
    ASSERT_GT(collected.records.size(), 2u);
    const ModuleRecord& self = collected.records[0];
    EXPECT_STREQ(self.name, "core_tests");
    EXPECT_GT(self.buildIdSize, 0u);
    // The GUID of a module is the first 16 bytes of its build id, which ties the module line to
    // the matching debug file.
    EXPECT_EQ(std::memcmp(self.debugGuid, self.buildId, 16), 0);
    EXPECT_NE(std::string(self.debugFilePath).find("core_tests"), std::string::npos);
    // EnumerateModules is linked into the test program, so its address must lie in the half-open
    // range from base to base plus imageSize.
    const uintptr_t code = reinterpret_cast<uintptr_t>(&EnumerateModules);
    EXPECT_TRUE(code >= self.base && code < self.base + self.imageSize);
    bool libc = false;
    // Comparing seven characters accepts a versioned name such as "libc.so.6".
    for (const ModuleRecord& r : collected.records) libc |= std::strncmp(r.name, "libc.so", 7) == 0;
    EXPECT_TRUE(libc);

    // Memory that is no ELF image has no record.
    static const char notAnImage[64] = "not an image";
    ModuleRecord record;
    // The array is readable and as long as a 64-bit ELF header, so the refusal has to come from
    // its contents and not from a failed read. Address 0 must be refused in the same way, without
    // a fault.
    EXPECT_FALSE(ReadModuleRecord(reinterpret_cast<uintptr_t>(notAnImage), &record));
    EXPECT_FALSE(ReadModuleRecord(0, &record));
}

// This must stay on the line directly above LocalFunction, because __LINE__ + 1 is meant to be the
// line of its definition. The symbol test accepts that line and the two after it, so a line added
// between the two declarations or inside the function can break it.
constexpr uint32_t kLocalFunctionLine = __LINE__ + 1;
int __attribute__((noinline)) LocalFunction(int x) {
    return x * 3 + 1;
}

TEST(CrashPartsTest, SymbolsOfFunctionsInsideAndOutsideThisProgram) {
    AcquireSymbols();
    SymbolInfo info;
    const uintptr_t local = reinterpret_cast<uintptr_t>(&LocalFunction);
    // Looking up four bytes past the start shows that an address inside a function resolves to
    // that function, with the distance from its start as the displacement.
    ASSERT_TRUE(LookupSymbol(local + 4, &info));
    EXPECT_STREQ(info.moduleName, "core_tests");
    EXPECT_NE(std::string(info.symbolName).find("LocalFunction(int)"), std::string::npos)
        << info.symbolName;
    EXPECT_EQ(info.displacement, 4u);
    EXPECT_STREQ(info.sourceFile, "crash_parts_test.cpp");
    // The function's first lines (optimised code may place the address on
    // the body or the closing brace).
    EXPECT_GE(info.line, kLocalFunctionLine);
    EXPECT_LE(info.line, kLocalFunctionLine + 2);
    // The leading :: takes getpid from the C library, so this address belongs to another module
    // than the test program. Address 16 below belongs to no module, and the lookup has to say so.
    ASSERT_TRUE(LookupSymbol(reinterpret_cast<uintptr_t>(&::getpid), &info));
    EXPECT_EQ(std::string(info.moduleName).rfind("libc.so", 0), 0u) << info.moduleName;
    EXPECT_FALSE(LookupSymbol(16, &info));
    ReleaseSymbols();
}

TEST(CrashPartsTest, ReportLinesAndSections) {
    platform::ScopedTestRoot root("crash_lines");
    const fs::path path = root.path() / "report.txt";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    {
        // The report does not close its descriptor, so the test opens the file, lets the report go
        // out of scope and then closes it itself.
        InspectorReport report(fd);
        // Of the 600 characters 509 survive, followed by a newline. The null format on the next
        // line adds an empty line, which is the second newline in the expected text.
        report.Printf("%s", std::string(600, 'x').c_str());
        report.Printf(nullptr);
        // The text brings its own newline and WriteSection adds another, so a blank line stands
        // before the closing tag.
        report.WriteSection("Exception.Assertion", "line one\n");
        report.WriteLine("end");
    }
    ::close(fd);
    EXPECT_EQ(ReadFile(path),
              std::string(509, 'x') + "\n\n" +
                  "<Exception.Assertion:>\nline one\n\n<:Exception.Assertion>\n\nend\n");
}

TEST(CrashPartsTest, RegistersSectionUnderItsTitle) {
    platform::ScopedTestRoot root("crash_registers");
    ThreadContext context;
    context.Init();
    const struct {
        const char* name;
        uint8_t size;
        uint64_t value;
    } registers[] = {{"RAX", kRegister64, 1},
                     {"RBX", kRegister64, 2},
                     {"RCX", kRegister64, 0xFFFFFFFF00000003},
                     {"CS", kRegister16, 0x33},
                     {"FLG", kRegister32, 0x246}};
    for (const auto& r : registers) {
        // The count doubles as the index of the next free slot, so the registers print in the
        // order of the table.
        Register& out = context.registers[context.registerCount++];
        out.sizeFlags = r.size;
        std::strcpy(out.name, r.name);
        out.value = r.value;
    }
    const fs::path path = root.path() / "registers.txt";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    {
        InspectorReport report(fd);
        WriteInspectorSections(kSectionRegisters, &report, &context);
    }
    ::close(fd);
    // Lines of at most 80 characters: two 64-bit registers fill one.
    const std::string rule40(40, '-');
    // A 64-bit entry takes 28 characters, so a third one would reach 84 and starts a new line.
    // There RCX, CS and FLG take 28 + 16 + 20 = 64 and stay together.
    EXPECT_EQ(ReadFile(path),
              std::string(78, '-') + "\n\n" + rule40 + "    x86 Registers\n" + rule40 + "\n\n" +
                  "      RAX = 0000000000000001      RBX = 0000000000000002\n"
                  "      RCX = ffffffff00000003       CS = 0033      FLG = 00000246\n"
                  "\n" +
                  std::string(78, '-') + "\n");
}

TEST(CrashPartsTest, StackDumpEndsAtUnreadableMemory) {
    platform::ScopedTestRoot root("crash_dump");
    const long page = ::sysconf(_SC_PAGESIZE);
    char* block = static_cast<char*>(
        ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(block, MAP_FAILED);
    // The 32 bytes end exactly at the page boundary, and the page after it is made inaccessible.
    // The dump asks for more than that, so it gets two full rows of 16 and fails on the third, at
    // the stack pointer plus 32.
    std::memcpy(block + page - 32, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", 32);
    ::mprotect(block + page, page, PROT_NONE);
    ThreadContext context;
    context.Init();
    context.stackPointer = reinterpret_cast<uintptr_t>(block + page - 32);
    context.instructionPointer = reinterpret_cast<uintptr_t>(&LocalFunction);

    const fs::path path = root.path() / "dump.txt";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    {
        InspectorReport report(fd);
        WriteInspectorSections(kSectionStackDump, &report, &context);
    }
    ::close(fd);
    const std::string text = ReadFile(path);
    // Sixteen address digits, ": " and the 13 characters of one byte group make 31, so `first`
    // fits even the widest address with its terminator.
    char first[32], marker[32];
    std::snprintf(first, sizeof first, "%08llX: 41 42 43 44  ",
                  static_cast<unsigned long long>(context.stackPointer));
    std::snprintf(marker, sizeof marker, "%08llX: <can't",
                  static_cast<unsigned long long>(context.stackPointer + 32));
    EXPECT_NE(text.find(first), std::string::npos) << text;
    EXPECT_NE(text.find("  ABCDEFGHIJKLMNOP\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(marker) + " read from this address>\n"), std::string::npos)
        << text;
    // The dump stops there: one such line, and no address line after it.
    const size_t stop = text.find("<can't read");
    EXPECT_EQ(text.find("<can't read", stop + 1), std::string::npos) << text;
    // A row begins with its address and ": ", so finding no such pair after the failure line shows
    // that no further row was written.
    EXPECT_EQ(text.find(": ", text.find('\n', stop)), std::string::npos) << text;
    EXPECT_EQ(text.find("x86 Registers"), std::string::npos);
    ::munmap(block, 2 * page);
}

TEST(CrashPartsTest, ReporterIsFoundInTheFolderOrItsParent) {
    platform::ScopedTestRoot root("crash_reporter");
    const fs::path agent = root.path() / "Agent";
    fs::create_directories(agent);
    const char* const candidates[] = {"KorvalenError.exe", "../KorvalenError.exe"};
    CrashConfig config;
    std::memset(&config, 0, sizeof config);
    // The old value shows that a search without a hit clears the path and does not leave an
    // earlier result behind.
    std::strcpy(config.reporterPath, "stale");
    FindErrorReporter(&config, candidates, 2, agent.c_str());
    EXPECT_STREQ(config.reporterPath, "");
    std::ofstream(root.path() / "KorvalenError.exe") << "x";
    FindErrorReporter(&config, candidates, 2, agent.c_str());
    // The path is the folder and the candidate joined as they are; the ".." is not resolved.
    EXPECT_EQ(std::string(config.reporterPath), agent.string() + "/../KorvalenError.exe");
    // Now both files exist, and the earlier candidate has to win. The folder is passed with a
    // trailing slash this time, which must not double the separator in the result.
    std::ofstream(agent / "KorvalenError.exe") << "x";
    FindErrorReporter(&config, candidates, 2, (agent.string() + "/").c_str());
    EXPECT_EQ(std::string(config.reporterPath), agent.string() + "/KorvalenError.exe");
}

TEST(CrashPartsTest, ConfigInitAndDirectories) {
    CrashConfig config;
    config.Init(19150001, 4232);
    EXPECT_STREQ(config.projectName, "Bootstrapper");
    EXPECT_EQ(config.projectNumber, 19150001);
    EXPECT_EQ(config.buildNumber, 4232);
    EXPECT_EQ(config.projectId, 0);
    char directory[260], name[64];
    GetModulePaths(nullptr, 0, name, sizeof name, directory, sizeof directory);
    EXPECT_STREQ(config.moduleDirectory, directory);
    EXPECT_STREQ(name, "core_tests");
    // The directory keeps its trailing slash, which is why the guess below can append the file
    // name directly.
    EXPECT_EQ(directory[std::strlen(directory) - 1], '/');
    EXPECT_STREQ(config.reporterPath, "");

    // The first guess at the reporter: the debug build's name when it is the
    // only one beside the executable.
    const std::string guess = std::string(directory) + "KorvalenErrord.exe";
    fs::remove(guess);  // left by an interrupted run
    std::ofstream(guess) << "x";
    // Init does the search itself, so it runs again once the file exists. The file is removed
    // before the check, so it is gone whatever the outcome.
    config.Init(19150001, 4232);
    fs::remove(guess);
    EXPECT_EQ(std::string(config.reporterPath), guess);

    platform::ScopedTestRoot root("crash_dirs");
    const std::string made = root.str() + "/Errors";
    EXPECT_TRUE(CreateDirectory(made.c_str()));
    // Reports hold stack memory: only their user may enter the folder.
    EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(CreateDirectory(made.c_str()));  // there already
    std::ofstream(root.path() / "file") << "x";
    // An existing path counts as success if it is a directory, not if it is a plain file. The next
    // line shows that missing parents are not created.
    EXPECT_FALSE(CreateDirectory((root.str() + "/file").c_str()));
    EXPECT_FALSE(CreateDirectory((root.str() + "/missing/Errors").c_str()));
}

}  // namespace
}  // namespace Korvalen::Debug
