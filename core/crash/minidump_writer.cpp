/*
 * Writes a minidump of the crashing process and starts the error reporter. WriteMinidump prepares
 * the path and the comment, then calls MinidumpThread, which lists the modules, holds the other
 * threads, fills the static tables and writes them out before letting the threads go. The path
 * also joins the crash attachments, which LaunchErrorReporter later passes on with the last
 * report, so the dump callback has to run before the reporter callback. The static tables serve
 * one dump at a time; g_dumpsRunning keeps a second one out.
 */
#include "core/crash/minidump_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/crash/bounded_text.h"
#include "core/crash/crash_report.h"
#include "core/crash/module_records.h"
#include "core/crash/symbols.h"
#include "core/process/launch.h"
#include "core/text/strings.h"
#include "platform/crash_file.h"
#include "platform/crash_signals.h"
#include "platform/minidump.h"
#include "platform/thread_id.h"

namespace Korvalen::Debug {
namespace {

namespace md = platform::minidump;

constexpr size_t kMaxDumpModules = 512;
// One more than can be held, for the crashing thread itself.
constexpr size_t kMaxDumpThreads = kMaxHeldThreads + 1;
constexpr uint32_t kMaxStackBytes = 256 * 1024;
// The x86-64 System V ABI lets a leaf function keep data in the 128 bytes below the stack pointer
// without moving it.
constexpr uint32_t kRedZone = 128;
constexpr uint32_t kCodeBytesAround = 256;
// Comment i becomes stream 0x1000 + i.
constexpr uint32_t kFirstCommentStream = 0x1000;

std::atomic<int32_t> g_dumpsRunning{0};

struct DumpModules {
    md::Module modules[kMaxDumpModules];
    ModuleRecord records[kMaxDumpModules];
    char paths[kMaxDumpModules][256];
    size_t count;
};
// Static because the work runs on the crash stack: the paths alone take 512 * 256 = 131072 bytes.
DumpModules g_dumpModules;
md::Thread g_dumpThreads[kMaxDumpThreads];
md::Exception g_dumpException;

// Module callback that keeps a copy of each record, since EnumerateModules reuses its own for the
// next module. Path and build id in the dump's entry must therefore point into DumpModules and not
// into the argument. Answering false when the table is full ends the enumeration.
bool CollectModule(const ModuleRecord& record, void* user) {
    DumpModules& d = *static_cast<DumpModules*>(user);
    if (d.count >= kMaxDumpModules) return false;
    ModuleRecord& kept = d.records[d.count];
    kept = record;
    // A module without a build id has no debugFilePath, so its bare name is used.
    Korvalen::String::Copy(d.paths[d.count],
                           record.debugFilePath[0] ? record.debugFilePath : record.name, 256);
    md::Module& m = d.modules[d.count];
    m.base = kept.base;
    m.size = kept.imageSize;
    m.path = d.paths[d.count];
    m.buildId = kept.buildIdSize ? kept.buildId : nullptr;
    m.buildIdSize = kept.buildIdSize;
    ++d.count;
    return true;
}

// Registers are fetched by name from the captured context. Those not set here stay 0 from the
// memset.
void FillContext(const ThreadContext& t, const uint8_t* floatState, md::Context* c) {
    std::memset(c, 0, sizeof *c);
    c->contextFlags = md::kContextControl | md::kContextInteger | md::kContextSegments;
    c->rax = t.Value("RAX");
    c->rbx = t.Value("RBX");
    c->rcx = t.Value("RCX");
    c->rdx = t.Value("RDX");
    c->rsi = t.Value("RSI");
    c->rdi = t.Value("RDI");
    c->r8 = t.Value("R8");
    c->r9 = t.Value("R9");
    c->r10 = t.Value("R10");
    c->r11 = t.Value("R11");
    c->r12 = t.Value("R12");
    c->r13 = t.Value("R13");
    c->r14 = t.Value("R14");
    c->r15 = t.Value("R15");
    c->rbp = t.Value("RBP");
    c->rsp = t.Value("RSP");
    c->rip = t.Value("RIP");
    c->eflags = static_cast<uint32_t>(t.Value("FLG"));
    c->segCs = static_cast<uint16_t>(t.Value("CS"));
    c->segFs = static_cast<uint16_t>(t.Value("FS"));
    c->segGs = static_cast<uint16_t>(t.Value("GS"));
    c->segSs = static_cast<uint16_t>(t.Value("SS"));
    // The floating point flag is set only when there is a state to copy, so that a reader of the
    // dump does not take zeros for real register values.
    if (floatState) {
        c->contextFlags |= md::kContextFloatingPoint;
        std::memcpy(c->floatSave, floatState, sizeof c->floatSave);
        std::memcpy(&c->mxCsr, floatState + 24, sizeof c->mxCsr);  // MXCSR in the FXSAVE area
    }
}

// The stack from just below the stack pointer (the red zone may hold live
// data) up to the stack's end, at most kMaxStackBytes.
md::MemoryRange StackRange(uintptr_t sp) {
    uintptr_t high = 0, low = 0, base = 0;
    // A stack pointer of 128 or less is used as it is, as the subtraction would wrap around.
    const uintptr_t start = sp > kRedZone ? sp - kRedZone : sp;
    // With no bounds known, 16 KiB above the stack pointer are taken.
    if (!GetStackBounds(sp, &high, &low, &base)) high = sp + 16 * 1024;
    const uintptr_t from = start < low ? low : start;
    const uintptr_t size = high > from ? high - from : 0;
    return {from, static_cast<uint32_t>(size > kMaxStackBytes ? kMaxStackBytes : size)};
}

void FillThread(const ThreadContext& context, const uint8_t* floatState, md::Thread* thread) {
    thread->threadId = context.threadId;
    FillContext(context, floatState, &thread->context);
    thread->stack = StackRange(context.stackPointer);
}

// Null tells FillContext to leave out the floating point part.
const uint8_t* FloatStateOf(const platform::CpuContext* context) {
    return context && context->hasFloatState ? context->floatState : nullptr;
}

}  // namespace

std::vector<std::string>& CrashAttachments() {
    static std::vector<std::string> attachments;
    return attachments;
}

void AddCrashAttachment(const std::string& path) {
    CrashAttachments().push_back(path);
}

int MinidumpThread(MinidumpRequest* request) {
    // Set first, so that the early return already reports a failure.
    request->result = 0;
    const int fd = platform::CreateCrashFile(request->path, nullptr);
    if (fd < 0) return 0;

    // Modules first: listing them takes the loader's lock, which a held
    // thread might own.
    g_dumpModules.count = 0;
    EnumerateModules(CollectModule, &g_dumpModules);

    ThreadContext crashing;
    crashing.Init();
    const ExceptionPointers* pointers = request->exceptionPointers;
    // Without a context record the thread still gets its entry, with the values Init gave it.
    if (pointers && pointers->contextRecord) crashing.FromContext(*pointers->contextRecord);
    crashing.threadId = request->threadId;

    const HeldThread* held = nullptr;
    const size_t heldCount = HoldOtherThreads(&held);
    size_t threadCount = 0;
    // The crashing thread must come first: the exception below takes its context from
    // g_dumpThreads[0].
    FillThread(crashing, FloatStateOf(pointers ? pointers->contextRecord : nullptr),
               &g_dumpThreads[threadCount++]);
    for (size_t i = 0; i < heldCount && threadCount < kMaxDumpThreads; ++i) {
        FillThread(held[i].context, held[i].hasFloatState ? held[i].floatState : nullptr,
                   &g_dumpThreads[threadCount++]);
    }

    md::Content content;
    content.threads = g_dumpThreads;
    content.threadCount = threadCount;
    content.modules = g_dumpModules.modules;
    content.moduleCount = g_dumpModules.count;
    content.timeDateStamp = static_cast<uint32_t>(::time(nullptr));
    // Declared outside the branch because content keeps a pointer to it until the dump is written.
    md::MemoryRange code{};
    if (pointers && pointers->exceptionRecord) {
        const ExceptionRecord& record = *pointers->exceptionRecord;
        g_dumpException = md::Exception{};
        g_dumpException.threadId = request->threadId;
        g_dumpException.code = record.code;
        g_dumpException.flags = record.flags;
        g_dumpException.address = record.address;
        // A minidump exception record has room for 15 parameters.
        g_dumpException.parameterCount = record.parameterCount > 15 ? 15 : record.parameterCount;
        for (uint32_t i = 0; i < g_dumpException.parameterCount; ++i) {
            g_dumpException.parameters[i] = record.parameters[i];
        }
        g_dumpException.context = g_dumpThreads[0].context;
        content.exception = &g_dumpException;
        // The code around the faulting instruction, where it is readable.
        const uintptr_t ip = crashing.instructionPointer;
        uint8_t probe;
        // The instruction pointer may itself be the bad address, as after a jump to unmapped
        // memory; the dump then goes without a code range.
        if (platform::ReadProcessMemory(ip, &probe, 1)) {
            // For an address of 0x1000 this covers 0xF00 up to 0x1100. Near address 0 the start
            // stops at 0 instead of wrapping around.
            code.start = ip > kCodeBytesAround ? ip - kCodeBytesAround : 0;
            code.size = 2 * kCodeBytesAround;
            content.memory = &code;
            content.memoryCount = 1;
        }
    }
    md::UserStream streams[16];
    // Comments beyond the size of streams are left out.
    const uint32_t commentCount = request->commentCount > 16 ? 16 : request->commentCount;
    for (uint32_t i = 0; i < commentCount; ++i) {
        streams[i].type = kFirstCommentStream + i;
        streams[i].data = request->comments[i];
        // The terminating zero is written as well.
        streams[i].size = static_cast<uint32_t>(std::strlen(request->comments[i]) + 1);
    }
    content.userStreams = streams;
    content.userStreamCount = commentCount;

    const bool written = md::Write(fd, content);
    // Comes after the write because the thread entries describe the stacks by address and size
    // alone; running threads would change the bytes meanwhile.
    ReleaseOtherThreads();
    ::close(fd);
    request->result = written ? 1 : 0;
    return 0;
}

void WriteMinidump(CrashContext* context) {
    // Without exception pointers there is nothing to take registers or an exception record from.
    if (!context->threadContext || !context->threadContext->exceptionPointers) return;
    const CrashConfig& config = GetCrashConfig();
    char comment[128];
    BoundedText text(comment, sizeof comment);
    text.Append(config.projectName);
    text.Append(": ");
    text.Append(config.titleSuffix);
    text.AppendFormat(" (build %d)", config.buildNumber);

    MinidumpRequest request{};
    char name[128];
    std::snprintf(name, sizeof name, "%s %s.%s", context->texts->date, "Crash", "dmp");
    Korvalen::String::JoinPath(request.path, sizeof request.path, context->texts->errorsDirectory,
                               name);
    Korvalen::String::CopyPath(request.path, request.path, sizeof request.path);
    AddCrashAttachment(request.path);

    AcquireSymbols();
    // fetch_add answers the count before the call, so 0 means that no other dump is using the
    // static tables. A later caller skips the dump but has raised the count too, which is why the
    // decrement stands outside the branch.
    if (g_dumpsRunning.fetch_add(1) == 0) {
        const char* comments[1] = {comment};
        request.exceptionPointers = context->threadContext->exceptionPointers;
        request.threadId = platform::CurrentThreadId();
        request.commentCount = 1;
        // The request points to these local buffers, which works because MinidumpThread is called
        // directly and returns before they go.
        request.comments = comments;
        // Written on the crashing thread itself (on its crash stack): starting
        // a thread could need locks that the crash left held.
        MinidumpThread(&request);
    }
    g_dumpsRunning.fetch_sub(1);
    ReleaseSymbols();
}

// The check of texts and reporterPath keeps the reporter from starting when no texts were prepared
// or no reporter is configured.
void ErrorReporterCallback(CrashContext* context) {
    if (context->texts && GetCrashConfig().reporterPath[0] != '\0') LaunchErrorReporter();
}

void LaunchErrorReporter() {
    const char* report = LastReportPath();
    const CrashConfig& config = GetCrashConfig();
    // An empty path means there is no report to hand over or no program to start.
    if (report[0] == '\0' || config.reporterPath[0] == '\0') return;
    Process::LaunchParams params;
    params.detached = 1;  // no reaper thread while the process is crashing
    // The order matters to the receiver: the report, then "-attachment" followed by the paths,
    // then "-auto" last.
    params.arguments.push_back(report);
    if (!CrashAttachments().empty()) {
        params.arguments.push_back("-attachment");
        for (const std::string& path : CrashAttachments()) params.arguments.push_back(path);
    }
    if (config.autoSend) params.arguments.push_back("-auto");
    // Only the maker's signed reporter is started, and the file checked is
    // the file started. Otherwise the report stays on disk for a later look.
    Process::LaunchResult result;
    Process::SignatureCheck check;
    // The message is for a failed signature check alone; a launch that fails although the
    // signature is valid prints nothing.
    if (!Process::LaunchSigned(config.reporterPath, params, &result, &check) &&
        check.status != Process::SignatureStatus_Valid) {
        Print("The error reporter's signature is not the maker's; it is not started.\n");
    }
}

}  // namespace Korvalen::Debug
