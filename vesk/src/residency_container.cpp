/*
 * Opens, empties, scans and frees a container that lives in one directory. Opening checks the
 * folder, empties an existing one when the mode is 1, binds the index to it and then adds the
 * token file if it is absent and the mode allows it. A scanner is a snapshot: it copies keys and
 * spans out of the bound index and sorts positions over them, so freeing it does not go back to
 * the container. Containers and scanners are built in memory from a zcMemoryAllocator, which each
 * object remembers so that it can be handed back the same way.
 */
#include "vesk/src/residency_container.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/zc/zc_directory.h"
#include "core/zc/zc_file.h"
#include "core/zc/zc_number.h"
#include "core/zc/zc_path.h"
#include "core/zc/zc_system_error.h"
#include "vesk/src/log.h"
#include "vesk/src/loose/loose_container_files.h"

// stats is declared before index and is therefore built before index is given its address;
// swapping the two fields would hand over an object not yet constructed.
vskResidencyContainer::vskResidencyContainer(zcMemoryAllocator* allocator,
                                             const vskResidencyOpenParams& params)
    : allocator(allocator),
      stats{this, params.counter, params.counterUserData},
      index(allocator, &stats) {}

vskResult vskTruncateLooseContainer(const char* directory) {
    zcDirectoryIterator listing;
    const int32_t opened = listing.Open(directory);
    if (opened != 0) {
        vskLog(4, "Error opening directory '%s'. (reason: %s)", directory,
               vskErrorText(static_cast<uint32_t>(opened)).c_str());
        return vskResult_IOError;
    }
    // Names are gathered first and deleted only after the listing is closed, so the directory does
    // not change under its own iterator.
    std::vector<std::string> doomed;
    for (zcDirectoryEntry e; listing.Next(&e);) {
        if (e.isDirectory) continue;
        const char* extension = zcPathGetExtension(e.name);
        const std::string stem(e.name, extension);
        // The stem is the name up to its extension: "shmem" and "shmem.lock" both give "shmem" and
        // go, "0000000003.idx" goes by its extension, and ".residency" matches neither test and
        // stays.
        if (std::strcmp(extension, ".idx") == 0 || stem == "shmem") doomed.push_back(e.name);
    }
    listing.Close();
    for (const std::string& name : doomed) {
        const std::string path = vskLooseJoin(directory, name.c_str());
        const int32_t error = zcDeleteFile(path.c_str());
        if (error != 0) {
            vskLog(4, "Error removing file '%s'. (reason: %s)", path.c_str(),
                   vskErrorText(static_cast<uint32_t>(error)).c_str());
            // Stops at the first failure; files removed before it stay removed.
            return vskResult_IOError;
        }
    }
    return vskResult_Success;
}

vskResult vskResidencyOpen(vskResidencyContainer** out, const char* path, uint32_t mode,
                           const vskResidencyOpenParams* params) {
    *out = nullptr;
    if (mode == 4) return vskResult_Unsupported;
    const vskResult checked = vskCheckLooseContainerFolder(path, mode, "residency", ".residency");
    if (checked != vskResult_Success) return checked;
    const bool existingOnly = mode == 2 || mode == 3;
    const bool exists = zcDirectoryExists(path);
    const std::string token = vskLooseJoin(path, ".residency");
    vskResidencyOpenParams defaults;
    const vskResidencyOpenParams& p = params ? *params : defaults;
    zcMemoryAllocator* allocator = p.allocator ? p.allocator : zcGetDefaultAllocator();
    // Comes after the folder check, so a refused path loses nothing, and before Bind, so mode 1
    // does not bind to the old index files.
    if (exists && mode == 1 && vskTruncateLooseContainer(path) != vskResult_Success) {
        vskLog(4, "Error truncating existing container at '%s'.", path);
        return vskResult_IOError;
    }
    void* memory = allocator->Allocate(sizeof(vskResidencyContainer), 8);
    if (!memory) return vskResult_UnspecifiedError;
    auto* container = new (memory) vskResidencyContainer(allocator, p);
    container->directory = path;
    container->openMode = mode;
    const vskResult bound = container->index.Bind(path, mode);
    if (bound != vskResult_Success) {
        vskLog(4, "failed to bind Container index at '%s': %d (%s)", path, static_cast<int>(bound),
               vskResultToString(bound));
        // Placement new built the object, so it is destroyed by hand and its memory returned to
        // the allocator. *out is still null here.
        container->~vskResidencyContainer();
        allocator->Free(container);
        return bound;
    }
    *out = container;
    if (!zcFileExists(token.c_str()) && !existingOnly) {
        zcFile file;
        const int32_t error = zcFile::Open(&file, token.c_str(), zcFile::kWriteCreateAlways, 0);
        if (error != 0) {
            vskLog(
                4,
                "Error creating '.residency' token file for new container at '%s'. Error(%u): %s",
                path, static_cast<uint32_t>(error),
                vskErrorText(static_cast<uint32_t>(error)).c_str());
            return vskResult_IOError;
        }
    }
    return vskResult_Success;
}

void vskResidencyClose(vskResidencyContainer* container) {
    if (!container) return;
    // The pointer is copied out first because the container's own field is gone once its
    // destructor has run.
    zcMemoryAllocator* allocator = container->allocator;
    container->~vskResidencyContainer();
    allocator->Free(container);
}

namespace {

// The positions of the keys in ascending key order (bytes compared as
// memcmp does). Each key is sorted as two big-endian words beside its
// position, which compares in a few instructions without reaching back into
// the key array.
void SortPositions(const std::vector<vskKey128>& keys, std::vector<uint32_t>* positions) {
    struct Order {
        uint64_t high, low;
        uint32_t position;
    };
    std::vector<Order> order(keys.size());
    for (uint32_t i = 0; i < order.size(); ++i)
        order[i] = Order{zcLoadBigEndian64(keys[i].bytes), zcLoadBigEndian64(keys[i].bytes + 8), i};
    // Big-endian words compare like the bytes they hold: a key starting 3, 1 gives 0x0301...,
    // which sorts before 3, 2 with 0x0302.... The low word decides only when the first eight bytes
    // are equal.
    std::sort(order.begin(), order.end(), [](const Order& a, const Order& b) {
        return a.high != b.high ? a.high < b.high : a.low < b.low;
    });
    positions->resize(order.size());
    for (uint32_t i = 0; i < order.size(); ++i) (*positions)[i] = order[i].position;
}

}  // namespace

vskResult vskResidencyOpenScanner(vskResidencyContainer* container, vskResidencyScanner** out) {
    *out = nullptr;
    if (!container || !container->index.IsBound()) return vskResult_NotOpened;
    void* memory = container->allocator->Allocate(sizeof(vskResidencyScanner), 8);
    if (!memory) return vskResult_NotOpened;
    auto* scanner = new (memory) vskResidencyScanner{container->allocator, {}, {}, {}, 0};
    uint32_t n = 0;
    // The first scan passes no arrays and only counts, so that the second can fill arrays of that
    // size. The index can change between the two.
    if (container->index.ScanKeys(nullptr, nullptr, 0, &n) != vskResult_Success) {
        vskResidencyFreeScanner(scanner);
        return vskResult_NotOpened;
    }
    scanner->keys.resize(n);
    scanner->spans.resize(n);
    uint32_t m = 0;
    if (container->index.ScanKeys(reinterpret_cast<uint8_t(*)[16]>(scanner->keys.data()),
                                  scanner->spans.data(), n, &m) != vskResult_Success) {
        vskResidencyFreeScanner(scanner);
        return vskResult_NotOpened;
    }
    // Trimming to the m entries really filled keeps zeroed leftovers from being sorted in as keys.
    if (m < n) {
        vskLog(1, "Short scan due to another process.");
        scanner->keys.resize(m);
        scanner->spans.resize(m);
    }
    SortPositions(scanner->keys, &scanner->positions);
    *out = scanner;
    return vskResult_Success;
}

void vskResidencyFreeScanner(vskResidencyScanner* scanner) {
    if (!scanner) return;
    zcMemoryAllocator* allocator = scanner->allocator;
    scanner->~vskResidencyScanner();
    allocator->Free(scanner);
}
