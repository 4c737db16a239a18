#pragma once

#include <cstdint>
#include <string>

#include "vesk/src/loose/loose_container_index.h"
#include "vesk/src/result.h"
#include "vesk/src/stats.h"
#include "vesk/src/trie_directory/fd_cache.h"

// A trie directory container: whole files by 16-byte key as plain files in
// two levels of sub-directories ("3f/8a/3f8a..."), the storage of hard-linked
// loose installs. A loose container index in the same directory records each
// key's size and resident spans; the empty token file ".trie_directory" marks
// the directory.

struct vskTrieDirectoryOpenParams {
    uint32_t openFileLimit = 512;
    zcMemoryAllocator* allocator = nullptr;
    uint32_t unused = 0;
    vskStatsLineCallback counter = nullptr;  // gets counter and timing lines alike
    void* counterUserData = nullptr;
    vskStatsLineCallback timing = nullptr;
    void* timingUserData = nullptr;
};

struct vskTrieDirectory {
    vskTrieDirectory(zcMemoryAllocator* allocator, const vskTrieDirectoryOpenParams& params);

    zcMemoryAllocator* allocator;
    std::string directory;
    uint32_t openMode = 0;
    vskStatsCallback stats;
    vskLooseContainerIndex index;
    vsk::TrieDirectoryFdCache cache;
    bool readOnly = false;
};

vskResult vskTrieDirectoryOpen(vskTrieDirectory** out, const char* path, uint32_t openMode,
                               const vskTrieDirectoryOpenParams* params);
void vskTrieDirectoryClose(vskTrieDirectory* container);
vskResult vskTrieDirectoryWrite(vskTrieDirectory* container, const uint8_t* key, uint64_t offset,
                                const void* data, uint32_t size, bool skipResidency);
vskResult vskTrieDirectoryDeleteKeys(vskTrieDirectory* container, const uint8_t* key);
// found[i] = 1 for every relative path i below the install root that is a
// link of the key's file.
vskResult vskTrieDirectoryCheckHardLinks(vskTrieDirectory* container, const uint8_t* key,
                                         const char* installRoot, const char* const* paths,
                                         uint8_t* found, uint32_t count);
vskResult vskTrieDirectoryCreateHardLink(vskTrieDirectory* container, const uint8_t* key,
                                         const char* target);
vskResult vskCreateHardLink(const char* newPath, const char* existing);
vskResult vskVerifyHardLinkSupport(const char* installDirectory, const char* storageDirectory);
// The container's root for a directory (absolute, normalised); PathTooLong
// when a key path would not fit.
vskResult vskTrieDirectoryMakeRootPath(const char* directory, std::string* root);
