#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "quon/src/download/cdn_index.h"
#include "quon/src/key.h"
#include "quon/src/result.h"

struct quonCdnIndexLookup;
typedef void (*quonCdnIndexLookupCompletion)(quonCdnIndexLookup* request, quonResult result);

// One lookup of a key: where in which CDN archive the file lies.
struct quonCdnIndexLookup {
    uintptr_t callerWord = 0;
    uint8_t keyLength = 16;
    uint8_t patch = 0;  // 0 data archives and file index, 1 patch ones
    uint8_t callerBytes[2] = {};
    quonCdnIndexLookupCompletion completion = nullptr;
    void* userData = nullptr;
    quonKey key{};
    // The result.
    quonKey archiveKey{};
    uint64_t offset = 0;
    uint32_t size = 0;
};

// Lookups of many keys at once (sorted ascending); sizes are not returned.
struct quonCdnIndexBatchRequest {
    uint32_t count = 0;
    uint8_t keyLength = 16;
    uint8_t patch = 0;
    const uint8_t* const* keys = nullptr;
    quonKey* archiveKeys = nullptr;
    uint64_t* offsets = nullptr;
};

// The group index and file index of the data and of the patch archives of
// an instance, and the archive lists that give the archive numbers meaning.
class quonCdnIndexSet {
public:
    struct Kind {
        quonCdnIndex group;
        uint64_t offsetMask = ~0ull;
        uint8_t offsetWidth = 8;  // in-archive offset width
        std::vector<quonKey> archives;
        quonCdnIndex file;
        // The group layout from the in-archive offset width.
        void SetLayout(uint8_t width) {
            offsetWidth = width;
            offsetMask = width >= 8 ? ~0ull : (1ull << (8 * width)) - 1;
        }
    };

    // Takes the lock, answers, leaves the lock, then calls the completion.
    void Lookup(quonCdnIndexLookup* request);
    quonResult LookupLocked(quonCdnIndexLookup* request);
    quonResult LookupBatch(quonCdnIndexBatchRequest* batch);
    quonResult OnCorruption(quonCdnIndex& index);

    std::mutex lock;  // held for every search (in-place indices share one block buffer)
    bool initialized = false;
    std::string directory;
    quonKey cdnConfigKey{};
    Kind data;
    Kind patch;
};
