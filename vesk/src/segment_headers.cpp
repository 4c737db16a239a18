/*
 * Compares the headers at the start of each archive present on disk with the index, and supplies
 * the callback through which an index has such headers written. Validation reads each header
 * through the storage, decodes its 16 slots and stops at the first archive that fails.
 */
#include "vesk/src/segment_headers.h"

#include <cstring>

#include "core/zc/zc_log.h"

vskResult vskValidateSegmentHeaders(vsk::DynamicStorage* storage, vskContainerIndex* index) {
    uint8_t presence[kVskMaxArchives];
    uint32_t count = 0;
    if (!storage->DataDirectory() ||
        !vskScanArchiveFiles(storage->DataDirectory(), presence, &count))
        return vskResult_IOError;
    for (uint32_t archive = 0; archive < kVskMaxArchives; ++archive) {
        if (!presence[archive]) continue;
        uint8_t header[kVskSegmentHeaderSize] = {};
        uint32_t bytes = 0;
        // Storage offsets run across all archives, with the archive number in the bits above
        // kVskArchiveBits.
        const uint64_t base = uint64_t{archive} << kVskArchiveBits;
        const vskResult read = storage->Read(header, base, kVskSegmentHeaderSize, &bytes);
        if (read == vskResult_NotReserved) {
            zcLogChannelPrintf("vesk", 3, __FILE__, __LINE__,
                               "Archive file %u is missing. Container will initialize, but files "
                               "may be missing.",
                               archive);
            // Zeroed again so that the slot loop works on an empty header, whatever the failed
            // read left in it.
            std::memset(header, 0, sizeof header);
        } else if (read != vskResult_Success) {
            zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__,
                               "Failed to read archive '%u', failing validation.", archive);
            return vskResult_IOError;
        }
        // Bytes beyond a short read count as zero (the array started zeroed).
        for (uint32_t j = 0; j < 16; ++j) {
            // The slot's offset counts from the start of the storage, not of the archive, because
            // both the header check and the mapping use it: slot 2 lies 60 bytes after base.
            const uint64_t at = base + uint64_t{kVskReconstructionHeaderSize} * j;
            vskReconstructionHeader h{};
            // Slots that do not decode, or whose flag is not 1, are passed over without an error.
            if (!vskReadReconstructionHeader(header + kVskReconstructionHeaderSize * j, at, &h) ||
                h.flag != 1)
                continue;
            vskSpan mapping{};
            if (index->GetKeyMapping(h.key, 1, &mapping) != vskResult_Success) {
                zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__,
                                   "Missing segment header for archive '%u', repair needed.",
                                   archive);
                return vskResult_NeedsRepair;
            }
            if (mapping.offset != at) {
                zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__,
                                   "Segment header mismatch for archive '%u', repair needed.",
                                   archive);
                return vskResult_NeedsRepair;
            }
        }
    }
    return vskResult_Success;
}

vskResult vskWriteSegmentHeaderToStorage(void* storage, uint32_t archive,
                                         const uint8_t (*keys)[16]) {
    // The untyped pointer must be the DynamicStorage itself, since the cast below cannot check it.
    if (!storage) return vskResult_NotOpened;
    return static_cast<vsk::DynamicStorage*>(storage)->WriteSegmentHeader(archive, keys);
}
