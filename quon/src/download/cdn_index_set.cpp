/*
 * Finds where a key's file lies in the CDN archives. The group index is searched first; its
 * offsets carry an archive number above the in-archive offset, and that number picks a key from
 * the archive list. Keys it lacks go to the file index. An index that fails a search is closed and
 * its stored file deleted, so later lookups pass over it. Lookup takes the lock itself, while the
 * other methods count on the caller holding it.
 */
#include "quon/src/download/cdn_index_set.h"

#include <cstring>

#include "core/zc/zc_hex.h"
#include "core/zc/zc_log.h"

#define QUON_SET_LOG(severity, ...) \
    zcLogChannelPrintf("quon", severity, __FILE__, __LINE__, __VA_ARGS__)

void quonCdnIndexSet::Lookup(quonCdnIndexLookup* request) {
    quonResult result;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (!initialized) {
            // Without indices every file is kept whole under its own key.
            request->archiveKey = request->key;
            // The size stays as the caller set it, since no index is there to give one.
            request->offset = 0;
            result = QUON_RESULT_SUCCESS;
        } else {
            result = LookupLocked(request);
        }
    }
    // The lock is free again here, so a completion may start another Lookup; std::mutex is not
    // recursive and would otherwise block the thread on itself.
    if (request->completion) request->completion(request, result);
}

quonResult quonCdnIndexSet::LookupLocked(quonCdnIndexLookup* request) {
    Kind& kind = request->patch ? patch : data;
    if (kind.group.Loaded()) {
        uint64_t offset = 0;
        uint32_t size = 0;
        const quonResult r =
            kind.group.Find(request->key.bytes, request->keyLength, &offset, &size);
        if (r == QUON_RESULT_SUCCESS) {
            request->size = size;
            // With offset width 4, the group offset 0x200000064 gives archive 2 and in-archive
            // offset 100. Width 8 leaves no room for a number, and a shift by 64 bits would be
            // undefined, so it means archive 0.
            const uint64_t number = kind.offsetWidth >= 8 ? 0 : offset >> (8 * kind.offsetWidth);
            if (number >= kind.archives.size()) {
                QUON_SET_LOG(4, "Invalid index ID found in CDN index group.");
                request->archiveKey = quonKey{};
                request->offset = 0;
                return OnCorruption(kind.group);
            }
            request->archiveKey = kind.archives[number];
            request->offset = offset & kind.offsetMask;
            return QUON_RESULT_SUCCESS;
        }
        if (r != QUON_RESULT_NOT_FOUND) return OnCorruption(kind.group);
    }
    if (!kind.file.Loaded()) return QUON_RESULT_NOT_FOUND;
    const quonResult r = kind.file.Find(request->key.bytes, request->keyLength, &request->offset,
                                        &request->size, &request->archiveKey);
    if (r == QUON_RESULT_SUCCESS || r == QUON_RESULT_NOT_FOUND) return r;
    // Any failure but a plain miss counts as corruption, a failed block read included.
    return OnCorruption(kind.file);
}

quonResult quonCdnIndexSet::LookupBatch(quonCdnIndexBatchRequest* batch) {
    Kind& kind = batch->patch ? patch : data;
    // Zeroed so that, with no group index loaded, all keys fall through to the file index.
    std::vector<uint8_t> found(batch->count, 0);
    std::vector<uint64_t> offsets(batch->count, 0);
    if (kind.group.Loaded()) {
        const quonResult r = kind.group.FindBatch(batch->keys, batch->keyLength, batch->count,
                                                  found.data(), offsets.data());
        if (r != QUON_RESULT_SUCCESS) return OnCorruption(kind.group);
    }
    for (uint32_t i = 0; i < batch->count; ++i) {
        if (found[i]) {
            const uint64_t number =
                kind.offsetWidth >= 8 ? 0 : offsets[i] >> (8 * kind.offsetWidth);
            if (number >= kind.archives.size()) return OnCorruption(kind.group);
            batch->archiveKeys[i] = kind.archives[number];
            batch->offsets[i] = offsets[i] & kind.offsetMask;
            continue;
        }
        // A key in neither index keeps a zero archive key while the call still succeeds, so
        // callers must test the archive key.
        batch->archiveKeys[i] = quonKey{};
        batch->offsets[i] = 0;
        if (!kind.file.Loaded()) continue;
        uint32_t size = 0;
        const quonResult r = kind.file.Find(batch->keys[i], batch->keyLength, &batch->offsets[i],
                                            &size, &batch->archiveKeys[i]);
        if (r == QUON_RESULT_NOT_FOUND) {
            batch->archiveKeys[i] = quonKey{};
            batch->offsets[i] = 0;
        } else if (r != QUON_RESULT_SUCCESS) {
            return OnCorruption(kind.file);
        }
    }
    return QUON_RESULT_SUCCESS;
}

quonResult quonCdnIndexSet::OnCorruption(quonCdnIndex& index) {
    // Taken before Close because the log line and the deletion still need it.
    const quonKey key = index.Key();
    index.Close();
    char hex[33];
    zcKeyToHexString(hex, key.bytes);
    QUON_SET_LOG(4, "Detected corruption in CDN index %s.", hex);
    quonCdnIndexDelete(key, directory.c_str());
    return QUON_RESULT_NEEDS_REPAIR;
}
