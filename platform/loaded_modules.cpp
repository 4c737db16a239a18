#include "platform/loaded_modules.h"

#include <elf.h>
#include <link.h>

#include <cstring>

#include "platform/crash_signals.h"

namespace platform {
namespace {

void CopyText(char* destination, size_t size, const char* source) {
    size_t i = 0;
    for (; source && source[i] && i + 1 < size; ++i) destination[i] = source[i];
    destination[i] = '\0';
}

struct ListState {
    LoadedModule* out;
    size_t capacity;
    size_t count;
};

int ListOne(struct dl_phdr_info* info, size_t, void* argument) {
    ListState& state = *static_cast<ListState*>(argument);
    if (state.count >= state.capacity) return 1;
    uintptr_t lowest = UINTPTR_MAX;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && ph.p_vaddr < lowest) lowest = ph.p_vaddr;
    }
    if (lowest == UINTPTR_MAX) return 0;
    LoadedModule& m = state.out[state.count++];
    m.base = info->dlpi_addr + (lowest & ~static_cast<uintptr_t>(0xFFF));
    CopyText(m.path, sizeof m.path, info->dlpi_name);
    return 0;
}

size_t ListFromLinkMap(LoadedModule* out, size_t capacity) {
    size_t count = 0;
    const struct r_debug* debug = &_r_debug;
    for (const struct link_map* map = debug ? debug->r_map : nullptr; map && count < capacity;
         map = map->l_next) {
        LoadedImage probe;
        // The map's address is the bias; an image that starts at its first
        // segment lies at the bias itself.
        if (!ReadLoadedImage(map->l_addr, &probe)) continue;
        out[count].base = map->l_addr;
        CopyText(out[count].path, sizeof out[count].path, map->l_name);
        ++count;
    }
    return count;
}

}  // namespace

bool ReadLoadedImage(uintptr_t base, LoadedImage* record) {
    std::memset(record, 0, sizeof *record);
    ElfW(Ehdr) header;
    if (!ReadProcessMemory(base, &header, sizeof header)) return false;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(ElfW(Phdr)) ||
        header.e_phnum == 0 || header.e_phnum > 512) {
        return false;
    }
    ElfW(Phdr) headers[512];
    if (!ReadProcessMemory(base + header.e_phoff, headers, header.e_phnum * sizeof(ElfW(Phdr)))) {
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
    record->imageSize = static_cast<uint32_t>(highest - lowest);
    const uintptr_t bias = base - lowest;

    // The build id: a note of type NT_GNU_BUILD_ID named "GNU".
    for (int i = 0; i < header.e_phnum && record->buildIdSize == 0; ++i) {
        if (headers[i].p_type != PT_NOTE) continue;
        uintptr_t note = bias + headers[i].p_vaddr;
        const uintptr_t end = note + headers[i].p_memsz;
        while (note + sizeof(ElfW(Nhdr)) <= end) {
            ElfW(Nhdr) nh;
            if (!ReadProcessMemory(note, &nh, sizeof nh)) break;
            const uintptr_t name = note + sizeof nh;
            const uintptr_t desc = name + ((nh.n_namesz + 3u) & ~3u);
            const uintptr_t next = desc + ((nh.n_descsz + 3u) & ~3u);
            if (next > end || next <= note) break;
            char owner[4] = {};
            if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 &&
                ReadProcessMemory(name, owner, 4) && std::memcmp(owner, "GNU", 4) == 0 &&
                nh.n_descsz > 0 && nh.n_descsz <= sizeof record->buildId &&
                ReadProcessMemory(desc, record->buildId, nh.n_descsz)) {
                record->buildIdSize = nh.n_descsz;
                break;
            }
            note = next;
        }
    }
    return true;
}

size_t ListLoadedModules(LoadedModule* out, size_t capacity) {
    ListState state{out, capacity, 0};
    dl_iterate_phdr(ListOne, &state);
    return state.count > 0 ? state.count : ListFromLinkMap(out, capacity);
}

}  // namespace platform
