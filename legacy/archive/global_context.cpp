#include "legacy/archive/global_context.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/file/file_errors.h"
#include "core/file/file_system.h"
#include "core/lock/atomic.h"
#include "core/module/module_registry.h"
#include "core/process/process_info.h"
#include "core/system/system_info.h"
#include "core/text/format.h"
#include "core/text/strings.h"
#include "core/thread/thread.h"
#include "core/zc/zc_clock.h"

namespace Korvalen::Tessolm {
namespace {

// The context lives in static storage of its own so that its members are
// constructed by the first initialiser, not by the static initialisers.
alignas(GlobalContext) unsigned char g_storage[sizeof(GlobalContext)];
std::atomic<int32_t> g_startCounter{0};
std::atomic<bool> g_initialized{false};
// Distinguishes handles of archives that used the same slot.
std::atomic<uint32_t> g_handleSequence{0};

thread_local int32_t t_closeDepth = 0;

Using::ModuleUse g_moduleUse("Korvalen::Tessolm", &ShutdownGlobalContext,
                             {"Korvalen::Memory", "Korvalen::File", "Korvalen::ThreadLocalStorage",
                              "System_Tessolm::IOStackManager"});
const bool g_tlsDependency =
    Using::AddDependency("Korvalen::ThreadLocalStorage", "Korvalen::Memory");

GlobalContext* Context() {
    return std::launder(reinterpret_cast<GlobalContext*>(g_storage));
}

void Initialize() {
    GlobalContext* context = new (g_storage) GlobalContext();
    if (!Korvalen::Process::GetModuleDirectory(context->moduleFolder,
                                               sizeof(context->moduleFolder)))
        context->moduleFolder[0] = 0;
    Korvalen::System::QueryProcessorTopology();
    context->coreCount = Korvalen::System::GetProcessorInfo().coreCount;
    g_initialized.store(true, std::memory_order_release);
}

void PushInvalidHandle() {
    Korvalen::Debug::PushError(kErrorInvalidHandle, "GetArchivePtr - SFILE_ERROR_INVALID_HANDLE",
                               kErrorSource);
}

ArchiveSlot& SlotOf(const Archive* archive) {
    return Context()->slots[archive->handle.low & 0xFF];
}

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

bool IsRegularFile(const char* path) {
    return Korvalen::File::GetPathKind(path) == Korvalen::File::kPathFile;
}

}  // namespace

GlobalContext* GetGlobalContext() {
    (void)g_tlsDependency;
    if (g_initialized.load(std::memory_order_acquire)) return Context();
    if (g_startCounter.fetch_add(1) + 1 == 1) {
        Initialize();
    } else {
        while (!g_initialized.load(std::memory_order_acquire)) zcSleepNanoseconds(1000000);
    }
    return Context();
}

void ShutdownGlobalContext() {
    if (!g_initialized.load(std::memory_order_acquire)) return;
    GlobalContext* context = Context();
    for (WorkerRecord* worker : context->workers) {
        worker->keepRunning = 0;
        worker->wake.Set();
        if (worker->thread) {
            Korvalen::Thread::Join(worker->thread);
            Korvalen::Thread::Release(worker->thread);
        }
        delete worker;
    }
    context->~GlobalContext();
    g_initialized.store(false, std::memory_order_release);
    g_startCounter.store(0);
}

bool InsideClose() {
    return t_closeDepth != 0;
}

Archive* GetArchivePtr(int mode, uint32_t low, uint32_t high) {
    if (low == 0 && high == 0) return nullptr;
    ArchiveSlot& slot = GetGlobalContext()->slots[low & 0xFF];
    const ArchiveHandle wanted{low, high};
    if (!(slot.handle == wanted)) {
        PushInvalidHandle();
        return nullptr;
    }
    if (mode == 0) {
        if (Archive* archive = __atomic_load_n(&slot.archive, __ATOMIC_ACQUIRE)) return archive;
        PushInvalidHandle();
        return nullptr;
    }
    const int32_t count = Korvalen::Atomic::Increment(&slot.useCount);
    if (count < 0) {
        // Closing: only the closing thread may still reach the archive; the
        // close resets the count, so the increment is not undone.
        if (InsideClose()) return __atomic_load_n(&slot.archive, __ATOMIC_ACQUIRE);
        PushInvalidHandle();
        return nullptr;
    }
    Archive* archive = __atomic_load_n(&slot.archive, __ATOMIC_ACQUIRE);
    if (!(slot.handle == wanted)) {
        if (archive) ReleaseArchive(archive);
        PushInvalidHandle();
        return nullptr;
    }
    if (!archive) {
        PushInvalidHandle();
        return nullptr;
    }
    return archive;
}

bool ReleaseArchive(Archive* archive) {
    if (!archive) return false;
    ArchiveSlot& slot = SlotOf(archive);
    for (;;) {
        int32_t count = __atomic_load_n(&slot.useCount, __ATOMIC_ACQUIRE);
        if (count > 1) {
            if (__atomic_compare_exchange_n(&slot.useCount, &count, count - 1, false,
                                            __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
                return true;
            continue;
        }
        if (count < 0) {
            // Only the closing thread holds references now; another thread's
            // release of a closing archive has nothing left to give back.
            if (InsideClose()) Korvalen::Atomic::Decrement(&slot.useCount);
            return InsideClose();
        }
        if (__atomic_compare_exchange_n(&slot.useCount, &count, kClosingMarker, false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            break;
    }
    ++t_closeDepth;
    bool result = true;
    if (archive->closeAction) result = archive->closeAction(archive);
    if (archive->unfinishedWrite) {
        for (auto& buffer : archive->unfinishedWrite->buffers)
            if (!buffer.empty()) std::memset(buffer.data(), 0, buffer.size());
        archive->unfinishedWrite.reset();
        result = false;
    }
    if (!archive->baseHandle.IsNull()) {
        Archive* base = GetArchivePtr(0, archive->baseHandle.low, archive->baseHandle.high);
        result = base ? ReleaseArchive(base) : false;
    }
    --t_closeDepth;
    __atomic_store_n(&slot.archive, nullptr, __ATOMIC_RELEASE);
    delete archive;
    __atomic_store_n(&slot.useCount, 0, __ATOMIC_RELEASE);
    slot.handle = ArchiveHandle{};
    return result;
}

bool RegisterArchive(Archive* archive) {
    GlobalContext* context = GetGlobalContext();
    Korvalen::Lock::ScopedLock hold(context->contextLock);
    for (int i = 0; i < kArchiveSlots; ++i) {
        ArchiveSlot& slot = context->slots[i];
        if (!slot.handle.IsNull() || slot.archive) continue;
        const uint32_t sequence = g_handleSequence.fetch_add(1) + 1;
        archive->handle = ArchiveHandle{uint32_t(i) | (sequence << 8), sequence >> 24 | 0x10000u};
        slot.useCount = 1;
        __atomic_store_n(&slot.archive, archive, __ATOMIC_RELEASE);
        slot.handle = archive->handle;
        return true;
    }
    return false;
}

ArchiveRef::ArchiveRef(ArchiveHandle handle)
    : archive_(GetArchivePtr(1, handle.low, handle.high)) {}

ArchiveRef::~ArchiveRef() {
    if (!archive_) return;
    if (locked_) archive_->lock.Leave();
    ReleaseArchive(archive_);
}

void ArchiveRef::Lock() {
    if (archive_ && !locked_) {
        archive_->lock.Enter();
        locked_ = true;
    }
}

ArchiveLock::ArchiveLock(ArchiveHandle handle)
    : archive_(GetArchivePtr(1, handle.low, handle.high)) {
    if (archive_) {
        archive_->lock.Enter();
        locked_ = true;
    }
}

ArchiveLock::~ArchiveLock() {
    Drop();
}

void ArchiveLock::Drop() {
    if (!archive_) return;
    if (locked_) archive_->lock.Leave();
    ReleaseArchive(archive_);
    archive_ = nullptr;
}

void ArchiveLock::Repoint(ArchiveHandle handle) {
    const bool wasLocked = locked_ && archive_;
    Drop();
    locked_ = false;
    archive_ = GetArchivePtr(1, handle.low, handle.high);
    if (archive_ && wasLocked) {
        archive_->lock.Enter();
        locked_ = true;
    }
}

void MakeModulePath(const char* name, char* out) {
    GlobalContext* context = GetGlobalContext();
    Korvalen::Lock::ScopedLock hold(context->contextLock);
    char joined[260];
    const char* folder = context->moduleFolder;
    const size_t length = std::strlen(folder);
    const char kind = length > 0 && folder[length - 1] == '\\' ? '\\' : '/';
    size_t n = Korvalen::String::Copy(joined, folder, sizeof(joined));
    if (n > 0 && !IsSeparator(joined[n - 1]) && n + 1 < sizeof(joined)) {
        joined[n++] = kind;
        joined[n] = 0;
    }
    while (IsSeparator(*name)) ++name;
    Korvalen::String::Copy(joined + n, name, sizeof(joined) - n);
    Korvalen::String::CopyPath(joined, joined, sizeof(joined));
    if (!Korvalen::File::MakeAbsolutePath(joined, out, 260))
        Korvalen::String::Copy(out, joined, 260);
}

bool FindLooseFile(const char* name, uint32_t flags, char* out) {
    char local[260];
    if (!out) out = local;
    out[0] = 0;
    if (!(flags & (kLooseFileName | kLooseFileBareName)) || !name) return false;
    if (flags & kLooseFileBareName) {
        const char* bare = name;
        for (const char* p = name; *p; ++p)
            if (IsSeparator(*p)) bare = p + 1;
        MakeModulePath(bare, out);
        if (IsRegularFile(out)) return true;
    }
    if (flags & kLooseFileName) {
        if (Korvalen::File::GetRootLength(name) > 0 || Korvalen::File::IsAbsolutePath(name))
            Korvalen::String::Copy(out, name, 260);
        else
            MakeModulePath(name, out);
        if (IsRegularFile(out)) return true;
    }
    return false;
}

void RecordError(int32_t code, const char* format, ...) {
    char text[Korvalen::String::kQuickFormatSize];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    Korvalen::Debug::PushError(code, text, kErrorSource);
}

}  // namespace Korvalen::Tessolm
