/*
 * Gathers up to five candidate records from one source into a local array, then tests each base
 * against the main container. The patch index is tried on its own first, and a hit whose base is
 * absent counts as no hit. After that the gathered count steers the flow: 0 moves on to the patch
 * configuration, anything else settles the source. A scanner that fails is closed through the
 * caller's pointer.
 */
#include "quon/src/patch/patch_record_lookup.h"

#include <cstring>

#include "core/zc/zc_log.h"
#include "quon/src/file_manifest/file_manifest_cache.h"
#include "quon/src/instance.h"

#define QUON_PATCH_LOOKUP_LOG(severity, ...) \
    zcLogChannelPrintf("quon", severity, __FILE__, __LINE__, __VA_ARGS__)

namespace {

// Without a main container no base counts as resident, so the whole lookup finds nothing.
bool BaseResident(quonInstance* instance, const quonPatchRecord& record) {
    if (instance->mainContainer == nullptr) return false;
    quonKey base;
    memcpy(base.bytes, record.baseKey, sizeof(base.bytes));
    return instance->mainContainer->IsFileResident(&base);
}

// The candidates of the patch configuration: the first five records of the
// first entry for the C-key.
uint32_t FromPatchConfig(const quonInstance* instance, const quonKey& cKey,
                         quonPatchRecord* records) {
    const zcArray<quonPatchConfigEntry>& entries = instance->patchConfig.entries;
    for (uint32_t i = 0; i < entries.Count(); ++i) {
        const quonPatchConfigEntry& entry = entries[i];
        if (memcmp(entry.contentKey.bytes, cKey.bytes, 16) != 0) continue;
        // Of six records the sixth is dropped. The first matching entry decides even when it has
        // no records, because the return below ends the loop.
        uint32_t n = entry.records.Count();
        if (n > kQuonPatchLookupCandidates) n = kQuonPatchLookupCandidates;
        for (uint32_t r = 0; r < n; ++r) records[r] = entry.records[r];
        return n;
    }
    return 0;
}

// The candidates of the patch manifest, through the scanner when one is open.
uint32_t FromPatchManifest(quonInstance* instance, const quonKey& cKey,
                           quonPatchManifestScanner** scanner, quonPatchRecord* records) {
    quonPatchManifest& manifest = instance->patchManifest;
    // Closing a scanner nulls the caller's pointer, so later calls with it land here and search
    // directly.
    if (scanner == nullptr || *scanner == nullptr)
        return manifest.FindRecords(records, kQuonPatchLookupCandidates, cKey.bytes);
    uint32_t count = 0;
    const quonResult r =
        manifest.ScanTo(*scanner, cKey.bytes, 16, records, kQuonPatchLookupCandidates, &count);
    if (r != QUON_RESULT_SUCCESS) {
        QUON_PATCH_LOOKUP_LOG(4, "Failed to locate patch record using scanner. Error(%u) : %s", r,
                              quonResultText[r]);
        manifest.CloseScanner(scanner);
    }
    return count;
}

}  // namespace

bool quonLocatePatchRecord(quonInstance* instance, const quonPatchLookupRequest& request,
                           quonPatchRecord* out, quonPatchManifestScanner** scanner) {
    if (const quonPatchRecord* indexed =
            instance->patchIndex.FindPatchForTarget(request.targetKey.bytes)) {
        if (BaseResident(instance, *indexed)) {
            *out = *indexed;
            return true;
        }
    }
    quonPatchRecord candidates[kQuonPatchLookupCandidates];
    uint32_t count = 0;
    if (request.fromFileManifest) {
        if (instance->fileManifestCache) {
            count = instance->fileManifestCache->GetPatchRecords(
                candidates, kQuonPatchLookupCandidates, request.manifestPatches);
        }
        // More patches than the lookup takes: the cache wrote none, and the
        // file is not patched from any source.
        if (count > kQuonPatchLookupCandidates) return false;
    } else {
        count = FromPatchManifest(instance, request.contentKey, scanner, candidates);
    }
    // Looks at the count, not at residency: a single manifest candidate whose base is missing
    // already keeps the configuration from being asked.
    if (count == 0) count = FromPatchConfig(instance, request.contentKey, candidates);
    // Candidates keep their source's order, so an earlier record wins over a later one when both
    // bases are resident.
    for (uint32_t i = 0; i < count; ++i) {
        if (BaseResident(instance, candidates[i])) {
            *out = candidates[i];
            return true;
        }
    }
    return false;
}
