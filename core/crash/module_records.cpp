#include "core/crash/module_records.h"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cstring>

#include "core/crash/stack_capture.h"
#include "core/lock/critical_section.h"
#include "platform/crash_signals.h"
#include "platform/known_folders.h"

namespace Korvalen::Debug {
namespace {

constexpr size_t kMaxModules = 512;
constexpr size_t kPathSize = 512;

struct ListedModule {
    uintptr_t base;
    char path[kPathSize];
};

ListedModule g_listed[kMaxModules];

Lock::CriticalSection& EnumerationLock() {
    static Lock::CriticalSection* lock = new Lock::CriticalSection;  // never destroyed
    return *lock;
}

void CopyText(char* destination, size_t size, const char* source) {
    size_t i = 0;
    for (; source && source[i] && i + 1 < size; ++i) destination[i] = source[i];
    destination[i] = '\0';
}

struct ListState {
    size_t count;
};

int ListOne(struct dl_phdr_info* info, size_t, void* argument) {
    ListState& state = *static_cast<ListState*>(argument);
    if (state.count >= kMaxModules) return 1;
    uintptr_t lowest = UINTPTR_MAX;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && ph.p_vaddr < lowest) lowest = ph.p_vaddr;
    }
    if (lowest == UINTPTR_MAX) return 0;
    ListedModule& m = g_listed[state.count++];
    m.base = info->dlpi_addr + (lowest & ~static_cast<uintptr_t>(0xFFF));
    CopyText(m.path, sizeof m.path, info->dlpi_name);
    return 0;
}

size_t ListFromLinkMap() {
    size_t count = 0;
    const struct r_debug* debug = &_r_debug;
    for (const struct link_map* map = debug ? debug->r_map : nullptr; map && count < kMaxModules;
         map = map->l_next) {
        ModuleRecord probe;
        // The map's address is the bias; an image that starts at its first
        // segment lies at the bias itself.
        if (!ReadModuleRecord(map->l_addr, &probe)) continue;
        g_listed[count].base = map->l_addr;
        CopyText(g_listed[count].path, kPathSize, map->l_name);
        ++count;
    }
    return count;
}

}  // namespace

bool ReadModuleRecord(uintptr_t base, ModuleRecord* record) {
    std::memset(record, 0, sizeof *record);
    ElfW(Ehdr) header;
    if (!platform::ReadProcessMemory(base, &header, sizeof header)) return false;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(ElfW(Phdr)) ||
        header.e_phnum == 0 || header.e_phnum > 512) {
        return false;
    }
    ElfW(Phdr) headers[512];
    if (!platform::ReadProcessMemory(base + header.e_phoff, headers,
                                     header.e_phnum * sizeof(ElfW(Phdr)))) {
        return false;
    }
    uintptr_t lowest = UINTPTR_MAX, highest = 0;
    for (int i = 0; i < header.e_phnum; ++i) {
        if (headers[i].p_type != PT_LOAD) continue;
        if (headers[i].p_vaddr < lowest) lowest = headers[i].p_vaddr;
        if (headers[i].p_vaddr + headers[i].p_memsz > highest) {
            highest = headers[i].p_vaddr + headers[i].p_memsz;
        }
    }
    if (lowest == UINTPTR_MAX) return false;
    lowest &= ~static_cast<uintptr_t>(0xFFF);
    record->base = base;
    record->imageSize = static_cast<uint32_t>(highest - lowest);
    const uintptr_t bias = base - lowest;

    // The build id: a note of type NT_GNU_BUILD_ID named "GNU".
    for (int i = 0; i < header.e_phnum && record->buildIdSize == 0; ++i) {
        if (headers[i].p_type != PT_NOTE) continue;
        uintptr_t note = bias + headers[i].p_vaddr;
        const uintptr_t end = note + headers[i].p_memsz;
        while (note + sizeof(ElfW(Nhdr)) <= end) {
            ElfW(Nhdr) nh;
            if (!platform::ReadProcessMemory(note, &nh, sizeof nh)) break;
            const uintptr_t name = note + sizeof nh;
            const uintptr_t desc = name + ((nh.n_namesz + 3u) & ~3u);
            const uintptr_t next = desc + ((nh.n_descsz + 3u) & ~3u);
            if (next > end || next <= note) break;
            char owner[4] = {};
            if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 &&
                platform::ReadProcessMemory(name, owner, 4) && std::memcmp(owner, "GNU", 4) == 0 &&
                nh.n_descsz > 0 && nh.n_descsz <= sizeof record->buildId &&
                platform::ReadProcessMemory(desc, record->buildId, nh.n_descsz)) {
                record->buildIdSize = nh.n_descsz;
                std::memcpy(record->debugGuid, record->buildId,
                            nh.n_descsz < 16 ? nh.n_descsz : 16);
                break;
            }
            note = next;
        }
    }
    return true;
}

bool EnumerateModules(ModuleCallback callback, void* userData) {
    Lock::ScopedLock hold(EnumerationLock());
    ListState state{0};
    dl_iterate_phdr(ListOne, &state);
    size_t count = state.count;
    if (count == 0) count = ListFromLinkMap();
    if (count == 0) return false;
    for (size_t i = 0; i < count; ++i) {
        ModuleRecord record;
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
    if (record.makerStamp != 0) {
        text.Append(' ');
        text.AppendFormat("%8x", record.makerStamp);
    }
    text.Append('>');
}

}  // namespace Korvalen::Debug
