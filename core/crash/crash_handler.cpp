/*
 * Turns a fatal signal or an uncaught C++ exception into an exception record plus processor state
 * and carries both to the registered callbacks. HandleSignal and HandleTerminate build the record;
 * UnhandledExceptionFilter words it, claims the single shared g_context through BeginCrash and
 * passes it to CrashContext::Handle, which ends the process. One thread wins the claim, and other
 * crashing threads sleep until the exit. A fault inside the filter's own work returns through the
 * jump buffer in FaultGuardTarget. InstallCrashHandler must have run for any of this to start;
 * RunThreadStartProbes stands apart and only records stack-bottom addresses.
 */
#include "core/crash/crash_handler.h"

#include <errno.h>
#include <signal.h>
#include <string.h>

#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>
#include <cstring>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <exception>
#include <thread>

#include "core/crash/bounded_text.h"
#include "core/crash/crash_report.h"
#include "core/crash/fault_guard.h"
#include "core/crash/minidump_writer.h"
#include "core/file/file_system.h"
#include "core/text/strings.h"
#include "core/thread/thread.h"
#include "platform/crash_file.h"
#include "platform/crash_signals.h"
#include "platform/file_ops.h"
#include "platform/known_folders.h"
#include "platform/thread_id.h"

namespace Korvalen::Debug {
namespace {

constexpr int kMaxCallbacks = 15;
// The longest the crash handling may take before the process simply ends.
constexpr unsigned kCrashHandlingSeconds = 30;

CrashConfig g_config{};
CrashCallbackEntry g_callbacks[kMaxCallbacks];
// Counts the slots handed out in g_callbacks. It is changed with atomic operations and may briefly
// read 16 while a registration is being refused, so readers must also stop at kMaxCallbacks.
volatile int32_t g_callbackCount = 0;

// There is one context and one set of texts for the whole process, in static storage, so a crash
// needs no allocation for them. Only the holder of g_claim may write them.
CrashContext g_context{};
CrashTexts g_texts{};
// Null while no crash is being handled, otherwise the address of g_context. g_claimOwner holds the
// claimer's thread id, or 0 when there is none yet.
std::atomic<CrashContext*> g_claim{nullptr};
std::atomic<int32_t> g_claimOwner{0};
std::atomic<int32_t> g_reentry{0};

int32_t CurrentThreadId() {
    return static_cast<int32_t>(platform::CurrentThreadId());
}

void CopyText(char* destination, size_t size, const char* source) {
    Korvalen::String::Copy(destination, source, size);
}

struct NamedCode {
    uint32_t code;
    const char* name;
};

// Codes found neither here nor in kSignalMessages are reported as "unknown exception".
constexpr NamedCode kExceptionNames[] = {
    {kExceptionGuardPage, "GUARD_PAGE"},
    {kExceptionDatatypeMisalignment, "DATATYPE_MISALIGNMENT"},
    {kExceptionBreakpoint, "BREAKPOINT"},
    {kExceptionSingleStep, "SINGLE_STEP"},
    {kExceptionAccessViolation, "ACCESS_VIOLATION"},
    {kExceptionInPageError, "IN_PAGE_ERROR"},
    {kExceptionInvalidHandle, "INVALID_HANDLE"},
    {kExceptionIllegalInstruction, "ILLEGAL_INSTRUCTION"},
    {kExceptionNoncontinuable, "NONCONTINUABLE_EXCEPTION"},
    {kExceptionInvalidDisposition, "INVALID_DISPOSITION"},
    {kExceptionArrayBoundsExceeded, "ARRAY_BOUNDS_EXCEEDED"},
    {kExceptionFloatDenormalOperand, "FLT_DENORMAL_OPERAND"},
    {kExceptionFloatDivideByZero, "FLT_DIVIDE_BY_ZERO"},
    {kExceptionFloatInexactResult, "FLT_INEXACT_RESULT"},
    {kExceptionFloatInvalidOperation, "FLT_INVALID_OPERATION"},
    {kExceptionFloatOverflow, "FLT_OVERFLOW"},
    {kExceptionFloatStackCheck, "FLT_STACK_CHECK"},
    {kExceptionFloatUnderflow, "FLT_UNDERFLOW"},
    {kExceptionIntegerDivideByZero, "INT_DIVIDE_BY_ZERO"},
    {kExceptionIntegerOverflow, "INT_OVERFLOW"},
    {kExceptionPrivilegedInstruction, "PRIV_INSTRUCTION"},
    {kExceptionStackOverflow, "STACK_OVERFLOW"},
};

// The system's own message for codes that only a signal produces here: the
// signal's description.
struct SignalCode {
    uint32_t code;
    int signal;
};
constexpr SignalCode kSignalMessages[] = {
    {kExceptionFatalAppExit, SIGABRT},
};

// --- the exception record of a signal ----------------------------------------

struct SignalCodeMap {
    int signal;
    int siCode;  // 0: any
    uint32_t code;
};

// The first match wins, so the rows with a specific siCode must stand before the 0 row of the same
// signal. A SIGBUS with BUS_ADRALN becomes a misalignment, while one with BUS_ADRERR falls through
// to the in-page error. SIGSEGV has no row because RecordFromSignal settles it before the table is
// read.
constexpr SignalCodeMap kSignalCodes[] = {
    {SIGBUS, BUS_ADRALN, kExceptionDatatypeMisalignment},
    {SIGBUS, 0, kExceptionInPageError},
    {SIGILL, ILL_PRVOPC, kExceptionPrivilegedInstruction},
    {SIGILL, ILL_PRVREG, kExceptionPrivilegedInstruction},
    {SIGILL, 0, kExceptionIllegalInstruction},
    {SIGFPE, FPE_INTDIV, kExceptionIntegerDivideByZero},
    {SIGFPE, FPE_INTOVF, kExceptionIntegerOverflow},
    {SIGFPE, FPE_FLTDIV, kExceptionFloatDivideByZero},
    {SIGFPE, FPE_FLTOVF, kExceptionFloatOverflow},
    {SIGFPE, FPE_FLTUND, kExceptionFloatUnderflow},
    {SIGFPE, FPE_FLTRES, kExceptionFloatInexactResult},
    {SIGFPE, FPE_FLTSUB, kExceptionArrayBoundsExceeded},
    {SIGFPE, 0, kExceptionFloatInvalidOperation},
    {SIGTRAP, TRAP_TRACE, kExceptionSingleStep},
    {SIGTRAP, 0, kExceptionBreakpoint},
    {SIGABRT, 0, kExceptionFatalAppExit},
};

// Page-fault error bits of the processor.
constexpr uint64_t kFaultWrite = 0x2;
constexpr uint64_t kFaultInstructionFetch = 0x10;

// Fills the record from the signal number, its siginfo and the saved registers. Memory faults get
// two parameters, the kind of access and the data address; the table lookup then replaces the code
// for SIGBUS and supplies it for the remaining signals.
void RecordFromSignal(int signal, const siginfo_t* info, const platform::CpuContext* uc,
                      ExceptionRecord* record) {
    std::memset(record, 0, sizeof *record);
    record->address = static_cast<uintptr_t>(uc->registers[platform::kCpuRip]);
    if (signal == SIGSEGV || signal == SIGBUS) {
        const uintptr_t data = reinterpret_cast<uintptr_t>(info->si_addr);
        const uint64_t error = uc->faultErrorCode;
        // The fetch bit is tested before the write bit. Error code 0x14 gives 8 (execute), 0x6
        // gives 1 (write) and 0x4 gives 0 (read); UnhandledExceptionFilter words its detail from
        // these values.
        const uintptr_t kind = (error & kFaultInstructionFetch) ? 8 : (error & kFaultWrite) ? 1 : 0;
        record->parameterCount = 2;
        record->parameters[0] = kind;
        record->parameters[1] = data;
        record->code = kExceptionAccessViolation;
        if (signal == SIGSEGV) {
            // A fault just below the stack pointer in unmapped or guard memory
            // is the stack running out.
            const uintptr_t sp = static_cast<uintptr_t>(uc->registers[platform::kCpuRsp]);
            platform::MemoryRegion region;
            // The window reaches 64 KiB to either side of the stack pointer: with sp at
            // 0x7ffd00010000, a fault at 0x7ffd0000fff8 qualifies. Address 0 is ruled out, and a
            // region that can be read or written leaves the code an access violation.
            if (data != 0 && data + 65536 > sp && data < sp + 65536 &&
                (!platform::QueryMemoryRegion(data, &region) ||
                 (!region.readable && !region.writable))) {
                record->code = kExceptionStackOverflow;
            }
            return;
        }
    }
    for (const SignalCodeMap& m : kSignalCodes) {
        if (m.signal == signal && (m.siCode == 0 || m.siCode == info->si_code)) {
            record->code = m.code;
            break;
        }
    }
    // An in-page error carries a third parameter, a misalignment keeps the two set above, and
    // every other code from the table has none. The two slots are cleared again for those, because
    // a fault address means nothing there.
    if (record->code == kExceptionInPageError) {
        record->parameterCount = 3;
        record->parameters[2] = 0xC0000185;  // the device's I/O error
    } else if (record->code != kExceptionDatatypeMisalignment) {
        record->parameterCount = 0;
        record->parameters[0] = record->parameters[1] = 0;
    }
}

// Whether another thread handles a crash. The claimer writes its id just
// after its claim, so a claim without an id is another thread's.
bool ClaimedByAnotherThread() {
    // True also in the short gap between another thread's claim and its id, when the owner still
    // reads 0. A thread that holds the claim itself gets false, which lets its failed handling go
    // on to the default action.
    return g_claim.load() != nullptr && g_claimOwner.load() != CurrentThreadId();
}

// Waits for the process to end under the thread that handles a crash.
[[noreturn]] void WaitForEnd() {
    // pause returns after every handled signal, hence the loop.
    for (;;) ::pause();
}

// Entry point for the crash signals. It either jumps back to a guarded reader or runs the filter,
// and it never returns to the faulting instruction.
void HandleSignal(int signal, siginfo_t* info, void* ucontext) {
    // A fault while reading memory that may be gone: back to the reader.
    if (sigjmp_buf* target = FaultGuardTarget()) {
        // Cleared before the jump, so that a further fault is not sent to a buffer whose frame may
        // have ended by then.
        FaultGuardTarget() = nullptr;
        siglongjmp(*target, 1);
    }
    // Both objects live in this frame and are only pointed to from here on. That holds because the
    // filter finishes with them before it returns.
    ExceptionRecord record;
    platform::CpuContext context;
    platform::CpuContextFromSignal(ucontext, &context);
    RecordFromSignal(signal, info, &context, &record);
    ExceptionPointers pointers{&record, &context};
    UnhandledExceptionFilter(&pointers);
    // The filter normally ends the process, so coming back means one of two things. Either another
    // thread owns the crash and must be left to finish its report, or the handling failed on this
    // thread and the signal is raised again with its default action.
    if (ClaimedByAnotherThread()) WaitForEnd();
    // The handling failed: the system's default action ends the process.
    platform::RestoreDefaultSignal(signal);
    ::raise(signal);
    ::_exit(128 + signal);
}

// Runs where std::terminate was called, so there is no signal frame: the processor state is
// captured here, and the address in the record is a place in this path, not the throw statement.
void HandleTerminate() {
    platform::CpuContext context;
    platform::CaptureCpuContext(&context);
    std::exception_ptr current = std::current_exception();
    ExceptionRecord record{};
    record.code = kExceptionCpp;
    record.flags = 1;  // not continuable
    record.address = static_cast<uintptr_t>(context.registers[platform::kCpuRip]);
    record.parameterCount = 3;
    record.parameters[0] = kCppExceptionMagic;
    // The record carries the address of the local exception_ptr, not the exception object.
    // DescribeCppException reads it back through that pointer, so this frame must outlive the
    // filter call.
    record.parameters[1] = reinterpret_cast<uintptr_t>(&current);
    // Terminate can also be reached with no exception in flight. The 0 then keeps
    // DescribeCppException from rethrowing an empty pointer, which is undefined.
    record.parameters[2] = current ? 1 : 0;  // type information present
    ExceptionPointers pointers{&record, &context};
    UnhandledExceptionFilter(&pointers);
    if (ClaimedByAnotherThread()) WaitForEnd();
    // The default action has to be back before abort raises SIGABRT, otherwise HandleSignal would
    // start a second handling of the same crash.
    platform::RestoreDefaultSignal(SIGABRT);
    std::abort();
}

// The detail of a C++ exception: its what() text.
void DescribeCppException(const ExceptionRecord& record, char* detail, size_t size) {
    // The fallback text is set first and stays when there is nothing to rethrow or when the thrown
    // object does not derive from std::exception, such as a thrown int.
    CopyText(detail, size, "Unknown Exception");
    if (record.parameterCount < 3 || record.parameters[2] == 0 || record.parameters[1] == 0) return;
    const auto* current = reinterpret_cast<const std::exception_ptr*>(record.parameters[1]);
    try {
        // Rethrowing is the standard way to get at the object behind an exception_ptr; both
        // handlers below keep it from leaving this function.
        std::rethrow_exception(*current);
    } catch (const std::exception& e) {
        char text[256];
        CopyText(text, sizeof text, e.what());
        CopyText(detail, size, text);
    } catch (...) {
    }
}

uint16_t CodeSegment(const platform::CpuContext* context) {
    return context ? static_cast<uint16_t>(context->registers[platform::kCpuCs]) : 0;
}

// Last resort when describing or handling a crash has itself faulted. The summary and detail may
// be empty if the fault came before they were composed; without a file the note is dropped
// silently.
void WriteFailureNote(const char* summary, const char* detail) {
    const int fd = platform::CreateCrashFile("exception-failed.txt", nullptr);
    if (fd < 0) return;
    auto put = [fd](const char* text) { platform::WriteAll(fd, text, std::strlen(text)); };
    put("Exception handler died\r\n");
    put("Original exception:\r\n");
    put(summary);
    put("\r\n");
    put(detail);
    ::close(fd);
}

void FillDate(char* out, size_t size) {
    const time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 print as "2024-03".
    std::snprintf(out, size, "%04d-%02d-%02d %02d.%02d.%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

bool AlwaysTrue(CrashContext*) {
    return true;
}

}  // namespace

CrashConfig& GetCrashConfig() {
    return g_config;
}

void CrashConfig::Init(int32_t number, int32_t build) {
    // This must come first, as it wipes every field. It also requires CrashConfig to stay a plain
    // record: a member with a constructor, such as std::string, would be destroyed by it, and by
    // the memcpy in InstallCrashHandler as well.
    std::memset(this, 0, sizeof *this);
    CopyText(projectName, sizeof projectName, "Bootstrapper");
    projectNumber = number;
    buildNumber = build;
    char directory[260];
    GetModulePaths(nullptr, 0, nullptr, 0, directory, sizeof directory);
    // A first guess beside the executable; the setup program looks its own
    // reporter up afterwards.
    static const char* const kCandidates[] = {"KorvalenError.exe", "KorvalenErrord.exe"};
    FindErrorReporter(this, kCandidates, 2, directory);
    CopyText(moduleDirectory, sizeof moduleDirectory, directory);
}

void GetModulePaths(char* path, size_t pathSize, char* name, size_t nameSize, char* directory,
                    size_t directorySize) {
    char full[4096];
    platform::ExecutablePath(full, sizeof full);
    if (path && pathSize) CopyText(path, pathSize, full);
    // base points into full, so the pointer difference further down is the length of the directory
    // part. For "/opt/app/run.exe" it is 9, which gives "/opt/app/" with its separator.
    const char* base = FileNamePart(full);
    if (name && nameSize) {
        CopyText(name, nameSize, base);
        // Only the last extension goes: "tool.v2.exe" becomes "tool.v2".
        if (char* dot = std::strrchr(name, '.')) *dot = '\0';
    }
    if (directory && directorySize) {
        const size_t length = static_cast<size_t>(base - full);
        // Keeps one byte for the terminator; a directory that is too long is cut, not refused.
        const size_t copied = length < directorySize - 1 ? length : directorySize - 1;
        std::memcpy(directory, full, copied);
        directory[copied] = '\0';
    }
}

void FindErrorReporter(CrashConfig* config, const char* const* candidates, size_t count,
                       const char* baseDirectory) {
    // Emptied first, so a failed search does not leave the path of an earlier one. Candidates are
    // tried in the order given, and a null base directory counts as an empty one.
    config->reporterPath[0] = '\0';
    for (size_t i = 0; i < count; ++i) {
        char path[260];
        Korvalen::String::JoinPath(path, sizeof path, baseDirectory ? baseDirectory : "",
                                   candidates[i]);
        Korvalen::String::CopyPath(path, path, sizeof path);
        if (File::GetPathKind(path) != File::kPathMissing) {
            CopyText(config->reporterPath, sizeof config->reporterPath, path);
            return;
        }
    }
}

bool RegisterCrashCallback(CrashCallback callback, CrashPredicate predicate) {
    // The increment reserves a slot, so two threads registering at once get different ones. The
    // result counts from 1: the fifteenth caller gets 15 and writes slot 14, while the sixteenth
    // gets 16, gives the number back and is refused.
    const int32_t count = __atomic_add_fetch(&g_callbackCount, 1, __ATOMIC_SEQ_CST);
    if (count >= kMaxCallbacks + 1) {
        __atomic_sub_fetch(&g_callbackCount, 1, __ATOMIC_SEQ_CST);
        return false;
    }
    g_callbacks[count - 1] = {callback, predicate};
    return true;
}

void InstallCrashHandler(const CrashConfig& config) {
    // The configuration is copied before the handlers go in, since a crash reads g_config from
    // then on.
    std::memcpy(&g_config, &config, sizeof g_config);
    platform::EnsureAlternateSignalStack();
    platform::EnableThreadSignalStacks();
    platform::InstallCrashSignalHandlers(HandleSignal);
    std::set_terminate(HandleTerminate);
    // Callbacks run in the order of registration, so anything registered before this call runs
    // ahead of these three. Each call adds the three entries again and so uses up three of the 15
    // slots.
    RegisterCrashCallback(WriteCrashReport, AlwaysTrue);
    RegisterCrashCallback(WriteMinidump, AlwaysTrue);
    RegisterCrashCallback(ErrorReporterCallback, AlwaysTrue);
}

// Looks in the table of fixed names first and then in the codes that borrow a signal's
// description. A null buffer or zero capacity is ignored.
void GetExceptionName(uint32_t code, char* buffer, size_t capacity) {
    if (!buffer || capacity == 0) return;
    for (const NamedCode& entry : kExceptionNames) {
        if (entry.code == code) {
            CopyText(buffer, capacity, entry.name);
            return;
        }
    }
    for (const SignalCode& entry : kSignalMessages) {
        if (entry.code == code) {
            const char* text = platform::SignalDescription(entry.signal);
            CopyText(buffer, capacity, text ? text : "unknown exception");
            return;
        }
    }
    CopyText(buffer, capacity, "unknown exception");
}

// Only the user may enter the folder: the reports and minidumps hold stack memory.
bool CreateDirectory(const char* path) {
    const int err = platform::MakeDirectory(path, 0700);
    // A refusal for lack of rights does not prove that the folder is missing, so in that case stat
    // decides. Other errors are final.
    if (err != EACCES && err != EPERM) return err == 0;
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void Print(const char* text) {
    if (!text) return;
    // Writes straight to the descriptor instead of through stdio, whose lock or buffer the crashed
    // code may have left in use.
    platform::WriteAll(STDERR_FILENO, text, std::strlen(text));
}

CrashContext* BeginCrash() {
    CrashContext* expected = nullptr;
    // Only the change from null succeeds, so a second crash gets null here, also when it comes
    // from the thread that already holds the claim.
    if (!g_claim.compare_exchange_strong(expected, &g_context)) return nullptr;
    g_claimOwner.store(CurrentThreadId());
    // The cleared texts matter to Handle: an empty errorLabel makes it compose the default one. A
    // caller that wants its own label sets it after this call.
    std::memset(&g_texts, 0, sizeof g_texts);
    g_context.summary = nullptr;
    // A line of 0 or less is left out of the error line.
    g_context.line = -1;
    g_context.kind = kFatalExceptionKind;
    g_context.exitCode = 1;
    g_context.detail = nullptr;
    g_context.threadContext = nullptr;
    g_context.texts = &g_texts;
    return &g_context;
}

void EndCrash(CrashContext* context) {
    // The owner is cleared before the claim is given up. In the other order, a thread claiming in
    // between could have its fresh id overwritten with 0.
    g_claimOwner.store(0);
    CrashContext* expected = context;
    g_claim.compare_exchange_strong(expected, nullptr);
}

// Words the exception into local buffers, then claims the context and handles the crash under a
// fault guard. In the normal case Handle ends the process and control does not come back.
int32_t UnhandledExceptionFilter(ExceptionPointers* pointers) {
    char name[40] = "";
    char summary[120] = "";
    char detail[512] = "";
    sigjmp_buf jump;
    sigjmp_buf* previous = FaultGuardTarget();
    // The second argument saves the signal mask. The jump comes out of a signal handler, and
    // without restoring the mask the signal would stay blocked afterwards.
    if (sigsetjmp(jump, 1) != 0) {
        FaultGuardTarget() = previous;
        WriteFailureNote(summary, detail);
        return 0;
    }
    // From here to the end, a fault that reaches HandleSignal lands in the branch above. The
    // earlier target is put back on both ways out, because jump dies with this frame.
    FaultGuardTarget() = &jump;

    const ExceptionRecord& record = *pointers->exceptionRecord;
    const uint16_t cs = CodeSegment(pointers->contextRecord);
    GetExceptionName(record.code, name, sizeof name);
    // The code alone is not enough: the magic value and a third parameter show that the record has
    // the layout HandleTerminate gives it, which DescribeCppException relies on.
    if (record.code == kExceptionCpp && record.parameterCount > 2 &&
        record.parameters[0] == kCppExceptionMagic) {
        std::snprintf(summary, sizeof summary, "Unhandled C++ Exception at %04X:%016llX", cs,
                      static_cast<unsigned long long>(record.address));
        DescribeCppException(record, detail, sizeof detail);
    } else {
        // A read through a bad pointer gives, for example, "0xc0000005 (ACCESS_VIOLATION) at
        // 0033:0000000000401234".
        std::snprintf(summary, sizeof summary, "0x%x (%s) at %04X:%016llX", record.code, name, cs,
                      static_cast<unsigned long long>(record.address));
        // Only access violations get a detail text; for other codes it stays empty, stack overflow
        // included, although that one also carries two parameters.
        if (record.code == kExceptionAccessViolation && record.parameterCount == 2) {
            const char* how = record.parameters[0] == 0   ? "read"
                              : record.parameters[0] == 8 ? "executed"
                                                          : "written";
            std::snprintf(detail, sizeof detail,
                          "The instruction at \"0x%016llX\" referenced memory at \"0x%016llX\".\n"
                          "The memory could not be %s.",
                          static_cast<unsigned long long>(record.address),
                          static_cast<unsigned long long>(record.parameters[1]), how);
        }
    }

    CrashContext* context = BeginCrash();
    // Without the claim nothing is handled here, and the 0 sends the caller on to its
    // ClaimedByAnotherThread check.
    if (context) {
        ThreadContext threadContext;
        threadContext.Init();
        if (pointers->contextRecord) threadContext.FromContext(*pointers->contextRecord);
        threadContext.threadId = static_cast<uint32_t>(CurrentThreadId());
        threadContext.exceptionPointers = pointers;
        // The shared context now points at locals of this frame. They stay valid because the claim
        // is given back before the function returns.
        context->summary = summary;
        context->detail = detail;
        context->threadContext = &threadContext;
        CrashContext::HandleOnce(context);
        EndCrash(context);
    }
    FaultGuardTarget() = previous;
    return 0;
}

bool CrashContext::HandleOnce(CrashContext* context) {
    int32_t expected = 0;
    // Stops recursion: a callback that comes back in here while Handle runs gets false instead of
    // starting the callbacks again.
    if (!g_reentry.compare_exchange_strong(expected, 1)) return false;
    const bool result = Handle(context);
    g_reentry.store(0);
    return result;
}

bool CrashContext::Handle(CrashContext* context) {
    // The handling may block on a lock the crash left held: the process
    // ends all the same.
    platform::ArmExitWatchdog(kCrashHandlingSeconds, context->exitCode);
    CrashTexts& t = *context->texts;
    GetModulePaths(t.programPath, sizeof t.programPath, t.programName, sizeof t.programName,
                   t.moduleDirectory, sizeof t.moduleDirectory);
    FillDate(t.date, sizeof t.date);

    bool haveDirectory = false;
    // Three places are tried for the errors directory: the configured one, then "Errors" beside
    // the executable, then the executable's own directory, which needs no creating.
    if (g_config.errorsDirectory[0] != '\0') {
        CopyText(t.errorsDirectory, sizeof t.errorsDirectory, g_config.errorsDirectory);
        haveDirectory = CreateDirectory(t.errorsDirectory);
    }
    if (!haveDirectory) {
        Korvalen::String::JoinPath(t.errorsDirectory, sizeof t.errorsDirectory, t.moduleDirectory,
                                   "Errors");
        Korvalen::String::CopyPath(t.errorsDirectory, t.errorsDirectory, sizeof t.errorsDirectory);
        if (!CreateDirectory(t.errorsDirectory)) {
            CopyText(t.errorsDirectory, sizeof t.errorsDirectory, t.moduleDirectory);
        }
    }

    // For the default kind 0x13370001 the low 16 bits are 1, giving "ERROR #1 (0x13370001) Fatal
    // Exception".
    if (t.errorLabel[0] == '\0') {
        std::snprintf(t.errorLabel, sizeof t.errorLabel, "ERROR #%u (0x%08x) %s",
                      context->kind & 0xFFFF, context->kind, "Fatal Exception");
    }
    char summary[128];
    CopyText(summary, sizeof summary, context->summary ? context->summary : "");
    // The line is built as summary, optional "(line)", " : error 1: " and label. It is cut at 127
    // characters, so a long summary costs the end of the label.
    BoundedText errorLine(t.errorLine, sizeof t.errorLine);
    errorLine.Append(summary);
    if (context->line > 0) errorLine.AppendFormat("(%u)", context->line);
    errorLine.AppendFormat(" : error %u: ", context->kind & 0xFFFF);
    errorLine.Append(t.errorLabel);
    Print(t.errorLine);
    Print("\n");

    const uint32_t threadId = context->threadContext ? context->threadContext->threadId : 0;
    // Composed before the callbacks run, so each of them finds it ready in texts. Missing summary
    // and detail become empty strings, and a missing thread context shows as thread 0.
    std::snprintf(t.criticalText, sizeof t.criticalText,
                  "This application has encountered a critical error:\n\n%s\n"
                  "Program:\t%s\n"
                  "Exception:\t%s\n"
                  "\n%s\n\n"
                  "Crashed Thread:\t0x%08x\n",
                  t.errorLabel, t.programPath, context->summary ? context->summary : "",
                  context->detail ? context->detail : "", threadId);

    const int32_t count = __atomic_load_n(&g_callbackCount, __ATOMIC_SEQ_CST);
    // A slot whose callback is still null is skipped, and a null predicate means the callback runs
    // unconditionally. After the loop _exit skips atexit handlers and static destructors, which
    // could touch state the crash left broken, so callbacks must finish their own output.
    for (int32_t i = 0; i < count && i < kMaxCallbacks; ++i) {
        const CrashCallbackEntry& entry = g_callbacks[i];
        if (entry.callback && (!entry.predicate || entry.predicate(context))) {
            entry.callback(context);
        }
    }
    ::_exit(context->exitCode);
}

// --- thread-start probes ---------------------------------------------------------

namespace {

constexpr size_t kProbeStack = 65536;
uintptr_t g_fiberAddresses[2];
ucontext_t g_probeMain;

// Must not be inlined, as the other probes must not: the return address has to be that of the code
// which starts the routine, not one of a caller further out.
void __attribute__((noinline)) FiberProbe(int index) {
    g_fiberAddresses[index] = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
}

void* __attribute__((noinline)) SystemThreadProbe(void*) {
    // Slot 1 is the return address into the system's own thread start code.
    ThreadStartReturnAddresses()[1] = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    // Two contexts of their own stand for fibers: each records the return
    // address of its entry and switches back.
    static char stacks[2][kProbeStack];
    // The two stacks are static because together they take 128 KiB, twice the stack of this
    // thread. getcontext must fill the context before makecontext changes it, and uc_link brings
    // control back behind swapcontext when FiberProbe returns.
    for (int i = 0; i < 2; ++i) {
        ucontext_t fiber;
        ::getcontext(&fiber);
        fiber.uc_stack.ss_sp = stacks[i];
        fiber.uc_stack.ss_size = sizeof stacks[i];
        fiber.uc_link = &g_probeMain;
        ::makecontext(&fiber, reinterpret_cast<void (*)()>(FiberProbe), 1, i);
        ::swapcontext(&g_probeMain, &fiber);
    }
    return nullptr;
}

int __attribute__((noinline)) CoreThreadProbe(void*) {
    ThreadStartReturnAddresses()[2] = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    return 0;
}

void __attribute__((noinline)) RuntimeThreadProbe() {
    ThreadStartReturnAddresses()[3] = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
}

}  // namespace

// Each thread is joined before the next step, so the table is complete on return. The probes share
// g_probeMain and the static stacks, so two calls must not overlap.
void RunThreadStartProbes() {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kProbeStack);
    pthread_t thread;
    // If this thread cannot be started, the table is simply not given new values for slot 1, and
    // no fiber addresses are recorded.
    if (pthread_create(&thread, &attributes, SystemThreadProbe, nullptr) == 0) {
        pthread_join(thread, nullptr);
    }
    pthread_attr_destroy(&attributes);

    Thread::ThreadRecord* record = nullptr;
    if (Thread::Create(CoreThreadProbe, nullptr, &record, "Crash Probe", kProbeStack)) {
        Thread::Join(record);
        Thread::Release(record);
    }

    std::thread runtimeThread(RuntimeThreadProbe);
    runtimeThread.join();

    // The fiber addresses go in reversed: the second probe fills slot 4 and the first slot 5. They
    // are copied only here, after the thread that wrote them has been joined.
    ThreadStartReturnAddresses()[4] = g_fiberAddresses[1];
    ThreadStartReturnAddresses()[5] = g_fiberAddresses[0];
}

}  // namespace Korvalen::Debug
