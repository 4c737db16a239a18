/*
 * Declares the record for a CDN configuration and the reader that fills it; the reader writes
 * through a pointer to the caller's record, which must outlive it.
 */
#pragma once

#include <cstdint>

#include "core/zc/zc_array.h"
#include "quon/src/config/config_reader.h"
#include "quon/src/key.h"

// The archives and indices that hold a build's data on the CDN. Arrays live
// on the library's persistent allocator.
struct quonCdnConfig {
    quonCdnConfig();
    void Reset();

    zcArray<quonKey> archiveKeys;
    // Either empty or parallel to archiveKeys once Validate has passed: entry i is the size for
    // key i. The patch pair below follows the same rule.
    zcArray<uint64_t> archiveIndexSizes;
    zcArray<quonKey> patchArchiveKeys;
    zcArray<uint64_t> patchArchiveIndexSizes;
    quonKey archiveGroupKey{};
    uint64_t archiveGroupIndexSize = 0;
    quonKey patchArchiveGroupKey{};
    uint64_t patchArchiveGroupIndexSize = 0;
    quonKey fileIndexKey{};
    uint64_t fileIndexSize = 0;
    quonKey patchFileIndexKey{};
    uint64_t patchFileIndexSize = 0;
};

class quonCdnConfigReader : public quonConfigReader {
public:
    explicit quonCdnConfigReader(quonCdnConfig* config) : config_(config) {}

    bool OnKeyValue(const char* keyBegin, const char* keyEnd, const char* valueBegin,
                    const char* valueEnd) override;
    bool Validate() override;

private:
    quonCdnConfig* config_;
};
