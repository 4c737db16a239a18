/*
 * Lists the modules loaded in the process, reads the identity of each from its image in memory and
 * formats it as a line of text. EnumerateModules walks a static list under a lock and passes each
 * record that ReadModuleRecord can fill to a callback.
 */
#include "core/crash/module_records.h"

#include <cstring>

#include "core/crash/stack_capture.h"
#include "core/lock/critical_section.h"
#include "platform/crash_signals.h"
#include "platform/known_folders.h"
#include "platform/loaded_modules.h"

namespace Korvalen::Debug {
namespace {

constexpr size_t kMaxModules = 512;
constexpr size_t kPathSize = 512;

// Guarded by EnumerationLock for the whole walk, callbacks included. A callback must not enumerate
// again, as that would overwrite the list being walked.
platform::LoadedModule g_listed[kMaxModules];

Lock::CriticalSection& EnumerationLock() {
    static Lock::CriticalSection* lock = new Lock::CriticalSection;  // never destroyed
    return *lock;
}

// A null source gives an empty text, and a long one is cut: "abcdef" with size 4 becomes "abc".
// size must be at least 1 for the terminator.
void CopyText(char* destination, size_t size, const char* source) {
    size_t i = 0;
    for (; source && source[i] && i + 1 < size; ++i) destination[i] = source[i];
    destination[i] = '\0';
}

}  // namespace

bool ReadModuleRecord(uintptr_t base, ModuleRecord* record) {
    // Fields that are not filled below stay 0 and are printed so by FormatModuleLine.
    std::memset(record, 0, sizeof *record);
    platform::LoadedImage image;
    if (!platform::ReadLoadedImage(base, &image)) return false;
    record->base = base;
    record->imageSize = image.imageSize;
    record->buildIdSize = image.buildIdSize;
    std::memcpy(record->buildId, image.buildId, image.buildIdSize);
    // A build id of 20 bytes loses its last 4 here, and a shorter one is followed by zeros.
    std::memcpy(record->debugGuid, image.buildId, image.buildIdSize < 16 ? image.buildIdSize : 16);
    return true;
}

// False only when no module is listed; a callback that stops the walk still gives true.
bool EnumerateModules(ModuleCallback callback, void* userData) {
    Lock::ScopedLock hold(EnumerationLock());
    const size_t count = platform::ListLoadedModules(g_listed, kMaxModules);
    if (count == 0) return false;
    for (size_t i = 0; i < count; ++i) {
        ModuleRecord record;
        // An image that cannot be read is passed over, and the rest are still reported.
        if (!ReadModuleRecord(g_listed[i].base, &record)) continue;
        char path[kPathSize];
        if (g_listed[i].path[0] == '\0' && i == 0) {
            platform::ExecutablePath(path, sizeof path);  // the loader names the main program ""
        } else {
            CopyText(path, sizeof path, g_listed[i].path);
        }
        CopyText(record.name, sizeof record.name, FileNamePart(path));
        // The debug information stays in the image file itself.
        if (record.buildIdSize > 0)
            CopyText(record.debugFilePath, sizeof record.debugFilePath, path);
        if (!callback(record, userData)) break;
    }
    return true;
}

void FormatModuleLine(const ModuleRecord& record, BoundedText& text) {
    text.Append("DBG-MODULE<");
    text.AppendAddress(record.base);
    text.Append(' ');
    text.AppendFormat("%08x", record.imageSize);
    text.Append(" \"");
    text.Append(record.name);
    text.Append("\" \"");
    text.Append(record.debugFilePath);
    text.Append("\" ");
    text.AppendUnsigned(record.debugSignature);
    text.Append(' ');
    text.AppendGuid(record.debugGuid);
    text.Append(' ');
    text.AppendUnsigned(record.debugAge);
    text.Append(' ');
    text.AppendUnsigned(record.timeStamp);
    // The stamp is printed only when set, so the number of fields in the line varies.
    if (record.makerStamp != 0) {
        text.Append(' ');
        text.AppendFormat("%8x", record.makerStamp);
    }
    text.Append('>');
}

}  // namespace Korvalen::Debug
