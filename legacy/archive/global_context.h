#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/lock/critical_section.h"
#include "core/lock/event.h"
#include "legacy/archive/archive.h"

namespace Korvalen::Thread {
struct ThreadRecord;
}

// The archive library's process-wide record: the table of open archives
// through which every archive handle is resolved, the program's folder for
// loose files that stand in for archive files, and the behaviour switches.
namespace Korvalen::Tessolm {

constexpr int kArchiveSlots = 256;
// The use count of a slot whose archive is being closed (plus any increments
// attempted meanwhile).
constexpr int32_t kClosingMarker = static_cast<int32_t>(0xDEAD8000u);
// Error code of a handle that does not resolve.
constexpr int32_t kErrorInvalidHandle = 6;
// Source number of the archive library's error records.
constexpr int32_t kErrorSource = 4;

// Formats the text (printf style, at most 1023 bytes) and pushes it with the
// code onto the calling thread's error chain under the archive library's source.
void RecordError(int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));

struct ArchiveSlot {
    ArchiveHandle handle;
    Archive* archive = nullptr;
    volatile int32_t useCount = 0;
};

// A background worker owned by code outside the archive library; shut down
// with the context.
struct WorkerRecord {
    Korvalen::Thread::ThreadRecord* thread = nullptr;
    Korvalen::Lock::Event wake;
    Korvalen::Lock::Event second;
    // Cleared at shut-down while the worker reads it on its own thread.
    std::atomic<int32_t> keepRunning{1};
};

using BrokenFileHook = void (*)(const char* fileName, const char* report);

struct GlobalContext {
    ArchiveSlot slots[kArchiveSlots];
    char moduleFolder[260] = {};
    uint32_t checksumVerification = 0;
    BrokenFileHook brokenFileHook = nullptr;
    uint8_t skipAttributes = 0;
    uint8_t noSecondChance = 0;
    uint8_t repairDisabled = 0;
    Korvalen::Lock::CriticalSection contextLock;
    Korvalen::Lock::CriticalSection workerLock;
    std::vector<WorkerRecord*> workers;
    uint32_t coreCount = 0;
};

// The context, initialised by the first call (late callers wait for it).
GlobalContext* GetGlobalContext();

// The module's shut-down: stops and frees the workers and returns the
// context to its uninitialised state, so a later call starts afresh.
void ShutdownGlobalContext();

// Mode 0 looks the handle up without a reference; mode 1 takes one that the
// caller gives back with ReleaseArchive. Null (with the error record
// "GetArchivePtr - SFILE_ERROR_INVALID_HANDLE", code 6) for a stale, closing
// or unknown handle; null without an error for (0, 0).
Archive* GetArchivePtr(int mode, uint32_t low, uint32_t high);

// Gives back one reference; the last one closes the archive (its close
// action, its unfinished write, its base archive), destroys the record and
// frees the slot. False when the close action, a discarded write or the base
// archive's release failed.
bool ReleaseArchive(Archive* archive);

// Claims a free slot for an archive record that the caller made with new:
// the record gets its handle and the slot holds the opener's reference.
// False when all 256 slots are taken.
bool RegisterArchive(Archive* archive);

// Whether the calling thread is inside an archive close.
bool InsideClose();

// A mode-1 reference for the scope; the archive lock, when entered through
// the guard, is left first.
class ArchiveRef {
public:
    explicit ArchiveRef(ArchiveHandle handle);
    ~ArchiveRef();
    ArchiveRef(const ArchiveRef&) = delete;
    ArchiveRef& operator=(const ArchiveRef&) = delete;

    Archive* get() const { return archive_; }
    explicit operator bool() const { return archive_ != nullptr; }
    void Lock();

private:
    Archive* archive_;
    bool locked_ = false;
};

// A mode-1 reference with the archive lock held for the scope.
class ArchiveLock {
public:
    explicit ArchiveLock(ArchiveHandle handle);
    ~ArchiveLock();
    ArchiveLock(const ArchiveLock&) = delete;
    ArchiveLock& operator=(const ArchiveLock&) = delete;

    Archive* get() const { return archive_; }
    explicit operator bool() const { return archive_ != nullptr; }
    // Releases the old archive (leaving its lock) and takes the new one,
    // locking it when the old one was locked.
    void Repoint(ArchiveHandle handle);

private:
    void Drop();
    Archive* archive_;
    bool locked_ = false;
};

// The module folder joined with name into `out` (260 bytes): one separator of
// the folder's kind between them, separators made uniform, made absolute.
void MakeModulePath(const char* name, char* out);

// Flags of FindLooseFile.
enum LooseFileFlag : uint32_t {
    kLooseFileName = 1,      // the name itself (joined with the module folder without a root)
    kLooseFileBareName = 2,  // the bare file name in the module folder; tried first
};

// Whether a regular file stands in for an archive file on disk; its path is
// left in `out` (260 bytes, optional).
bool FindLooseFile(const char* name, uint32_t flags, char* out);

}  // namespace Korvalen::Tessolm
