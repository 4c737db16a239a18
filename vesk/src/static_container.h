#pragma once

#include <cstddef>
#include <cstdint>
#include <shared_mutex>

#include "core/zc/zc_allocator.h"
#include "core/zc/zc_hash_map.h"
#include "vesk/src/archive_file_accessor.h"
#include "vesk/src/archive_file_cache.h"
#include "vesk/src/result.h"
#include "vesk/src/types.h"
#include "wyx/src/wyx.h"

// A static container: a read-only set of archive files in which every stored
// file's location is written into its own 16-byte key, so that no index is
// needed. Bytes 8 to 15 of a key, read big-endian, hold in their low 56 bits
// (from the top down) a layout index of d bits, then the fields A, B and C of
// that layout. A and B name the archive, C times the layout's unit is the
// position of the data in it. Archives open on demand; reads of a key whose
// group A is not in the resident set answer NotResident.

// How the 56 - d bits below the layout index divide: the bit counts of A, B
// and C, and the size in bytes of one step of C (0 and 1 both mean 1).
struct vskStaticKeyLayout {
    uint8_t a = 0;
    uint8_t b = 0;
    uint8_t c = 0;
    uint32_t unit = 1;
};

// The single layout that front ends use when their caller gives none (with
// an index width of 0).
constexpr vskStaticKeyLayout kVskStaticDefaultKeyLayout{8, 8, 40, 1};

// A layout prepared for decoding.
struct vskStaticLayoutRecord {
    uint8_t a = 0;
    uint8_t b = 0;
    uint8_t c = 0;
    uint32_t unit = 1;  // at least 1
    uint64_t largestA = 0;
    uint64_t largestB = 0;
    uint64_t largestC = 0;
    uint64_t shiftA = 0;  // b + c
    uint64_t shiftB = 0;  // c
    uint64_t maskA = 0;
    uint64_t maskB = 0;
    uint64_t maskC = 0;
    uint64_t archiveMask = 0;  // the 56 bits above C
};

vskStaticLayoutRecord vskStaticMakeLayoutRecord(const vskStaticKeyLayout& layout);

// Writes the path of the archive (A, B) of a layout into `path` (capacity
// bytes) and answers its length, or 0 to take the default name. A length of
// `capacity` or more is refused.
using vskStaticPathCallback = size_t (*)(void* userData, char* path, size_t capacity, uint64_t a,
                                         uint64_t b, uint32_t layoutIndex);

struct vskStaticOpenParams {
    uint32_t maxOpenFiles = 16;  // archive files open at once
    uint8_t indexBits = 0;       // d
    const vskStaticKeyLayout* layouts = nullptr;
    uint32_t layoutCount = 0;
    const char* directory = nullptr;  // the archives' folder (UTF-8)
    vskStaticPathCallback pathCallback = nullptr;
    void* pathUserData = nullptr;
    zcMemoryAllocator* allocator = nullptr;  // null: the process default
    uint32_t bufferCount = 0;                // aligned read cache; 0 = none
    uint32_t bufferSize = 65536;
    wyxInstance* instance = nullptr;  // for asynchronous reads; null: the accessor makes one
    bool noReadCache = false;         // synchronous reads bypass the read cache
};

struct vskStaticContainer {
    vskStaticContainer(zcMemoryAllocator* allocator, const vskStaticOpenParams& params);
    ~vskStaticContainer();
    vskStaticContainer(const vskStaticContainer&) = delete;
    vskStaticContainer& operator=(const vskStaticContainer&) = delete;

    // The resident set: a group A is present once inserted (0 is from the open).
    bool MarkResident(uint64_t a);
    bool IsResident(uint64_t a);

    zcMemoryAllocator* allocator;
    bool open = false;
    uint8_t indexBits;    // d
    uint64_t indexShift;  // 56 - d
    uint64_t indexMask;   // d low bits
    bool noReadCache;
    vskStaticPathCallback pathCallback;
    void* pathUserData;
    vsk::StaticArchiveCache cache;
    uint32_t layoutCount = 0;
    vskStaticLayoutRecord* layouts = nullptr;
    std::shared_mutex residentLock;
    zcHashSet<uint64_t> resident;
    // Asynchronous reads are completed with accessor.Wait (owner: this container).
    vsk::ArchiveFileAccessor accessor;
};

// *out must be null (AlreadyOpened otherwise). Invalid parameters are logged
// and answer InvalidParam.
vskResult vskStaticOpen(const vskStaticOpenParams* params, vskStaticContainer** out);
// Releases every archive file and frees the container. Asynchronous reads
// must have been completed first.
void vskStaticClose(vskStaticContainer* container);

// Hands out the layout record of an index, or null.
using vskStaticLayoutLookup = const vskStaticLayoutRecord* (*)(void* userData, uint32_t index);
// The look-up over a container's own records (user data: the container).
const vskStaticLayoutRecord* vskStaticContainerLayout(void* container, uint32_t index);

// Decodes the five values of a key; false when the key is not decodable
// (an index beyond the layouts, or a position that does not fit 64 bits).
bool vskStaticDecodeIndexEntry(const uint8_t key[16], uint32_t layoutCount, uint32_t* layoutIndex,
                               uint64_t* a, uint64_t* b, uint64_t* offset, uint64_t* archiveKey,
                               vskStaticLayoutLookup lookup, void* lookupUserData);

// Reads span.size bytes at span.offset (the decoded offset plus the offset
// within the file) of the archive (A, B) of a layout. The end of the archive
// is not an error: fewer bytes come back.
vskResult vskStaticRead(vskStaticContainer* container, uint64_t a, uint64_t b, void* destination,
                        uint32_t* bytesRead, uint32_t layoutIndex, const vskSpan& span);
// Queues the read; *requestId 0 with Success when it completed at once (no
// callback follows). The callback gets (user data, container, id) on the wyx
// worker; the caller then collects the id with container->accessor.Wait.
// Flags are the accessor's read flags.
vskResult vskStaticReadAsync(vskStaticContainer* container, const vskSpan& span, uint64_t a,
                             uint64_t b, void* destination, uint64_t* requestId,
                             vsk::ArchiveCompletionCallback callback, void* userData,
                             uint32_t layoutIndex, uint32_t flags);
