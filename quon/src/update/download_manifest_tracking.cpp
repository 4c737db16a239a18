/*
 * Turns the target download manifest into per-priority work lists for the main container and
 * counts the matching progress totals. TrackManifests comes first: it selects entries by tag
 * query, leaves out what a base manifest already lists and fills keys_ with sorted, unique keys.
 * ClassifyAll then takes each priority in turn, describes its keys, asks the containers what is
 * resident and sorts each record into a copy, patch, span or plain download list. keySize_, set
 * while tracking, governs how many key bytes count in the later comparisons. The lists and
 * progress tables belong to the planning target, while keys_ and records_ are working storage
 * released as each stage finishes with them.
 */
#include "quon/src/update/download_manifest_tracking.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/zc/zc_hash_map.h"
#include "core/zc/zc_hex.h"
#include "quon/src/codec/encoding_layout.h"
#include "quon/src/container/container.h"
#include "quon/src/instance.h"
#include "quon/src/log.h"
#include "quon/src/loose_file/loose_file_storage.h"
#include "quon/src/update/partial_priority_files.h"

namespace {

// Spans tried for in the first query. A file with more than this costs a second call.
constexpr uint32_t kResidentSpanRoom = 8;

// Orders keys by their first n bytes. Sorting and binary search must use the same n, or the search
// would run over a list that is not ordered for it.
bool LessOver(const quonKey& a, const quonKey& b, uint32_t n) {
    return std::memcmp(a.bytes, b.bytes, n) < 0;
}

// Tells whether a partly resident file may be continued. A missing spec and an invalid kind are
// accepted along with block tables. For any other kind ClassifyOne ignores the resident bytes and
// plans the whole file.
bool KindAllowsResume(const char* eSpec) {
    if (eSpec == nullptr || eSpec[0] == 0) return true;
    const quonEncodingKind kind = quonESpecGetEncodingKind(eSpec, eSpec + std::strlen(eSpec));
    return kind == QUON_ENCODING_KIND_INVALID || kind == QUON_ENCODING_KIND_BLOCK_TABLE;
}

// Reads a full 16 bytes, so it must not be given a key straight from a manifest, which may be
// shorter. Padded is for those.
quonKey KeyOf(const uint8_t* bytes) {
    quonKey k;
    std::memcpy(k.bytes, bytes, 16);
    return k;
}

}  // namespace

// Maps a manifest priority to a list index, where a lower index is more urgent: -1 and 0 give 0, 1
// gives 1, and 2 or 7 give 2.
uint32_t quonPriorityIndexOf(int32_t priority) {
    if (priority <= 0) return 0;
    return priority == 1 ? 1 : 2;
}

// Adds up the resident bytes of a file within span. Without a container nothing is resident.
uint64_t quonResidentByteCount(quonContainer* container, const quonKey& eKey, quonSpan span) {
    if (container == nullptr) return 0;
    std::vector<quonSpan> spans(kResidentSpanRoom);
    uint32_t n = container->GetResidentSpans(&eKey, spans.data(), kResidentSpanRoom, span);
    // The returned count may exceed the room offered, in which case the first eight spans are not
    // enough and the query is repeated with the full count.
    if (n > kResidentSpanRoom) {
        spans.resize(n);
        // The count may have grown between the two calls. Capping it at n keeps the sum below
        // inside the vector.
        n = std::min<uint32_t>(container->GetResidentSpans(&eKey, spans.data(), n, span), n);
    }
    uint64_t total = 0;
    for (uint32_t i = 0; i < n; ++i) total += spans[i].size;
    return total;
}

// Adds one file to the totals according to how much of it is resident. For size 100 and resident
// 30, totalToWrite grows by 100 and totalToDownload by 70, and the file is begun with 30 bytes
// done. A complete file adds to the written side and leaves the download total alone.
void quonCountFileProgress(quonFileProgressTable* table, const quonKey& key, uint64_t size,
                           uint64_t resident) {
    // Testing this first also covers a resident count above size, so the subtraction further down
    // cannot wrap.
    if (resident >= size) {
        table->totalToWrite += size;
        table->completedWritten += size;
    } else if (resident == 0) {
        table->totalToWrite += size;
        table->totalToDownload += size;
    } else {
        // In flight from the start: the totals hold it first, and Begin
        // takes it off them again.
        table->totalToWrite += size;
        table->totalToDownload += size - resident;
        table->Begin(key, {resident, size, 0, size - resident});
    }
}

// File manifests can be consulted when the cache exists and the build names at least one manifest
// or a VFS root.
bool quonHasFileManifests(const quonInstance* instance) {
    return instance->fileManifestCache != nullptr &&
           (!instance->buildConfig.fileManifests.Empty() ||
            !instance->buildConfig.vfsRoot.encodingKey.IsZero());
}

quonDownloadManifestTracker::quonDownloadManifestTracker(const quonPlanningTarget& target)
    : t_(target) {}

// Loose targets are left out of both counting and tracking here, since these lists are for
// container files.
bool quonDownloadManifestTracker::IsLooseTarget(const uint8_t* key) const {
    return t_.looseStorage != nullptr && t_.looseStorage->IsTargetEncodingKey(key);
}

// Copies the significant bytes and zeroes the rest, so that keys equal in their first keySize_
// bytes are equal as whole hash keys. keySize_ must be set before this is called.
quonKey quonDownloadManifestTracker::Padded(const uint8_t* key) const {
    quonKey k{};
    std::memcpy(k.bytes, key, keySize_);
    return k;
}

// ---- tracking ----

quonResult quonDownloadManifestTracker::TrackManifests(const uint8_t* target, uint64_t targetSize,
                                                       const uint8_t* base, uint64_t baseSize) {
    quonDownloadManifest manifest(target, targetSize);
    // A null target is refused before its header is touched. The cast gives both arms of the
    // conditional one type.
    quonResult r = target != nullptr ? manifest.ParseHeader()
                                     : static_cast<quonResult>(QUON_RESULT_INVALID_PARAMETER);
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to parse the target download manifest. Error(%u) : %s", r,
                 quonResultText[r]);
        return r;
    }
    // With a base manifest only keys that it does not list are tracked. Without one, all the
    // selected entries are.
    r = base != nullptr ? TrackManifestDelta(manifest, base, baseSize)
                        : TrackDownloadManifest(manifest);
    if (r != QUON_RESULT_SUCCESS) return r;
    // Has to follow the tracking, because TrackManifestEntry sets the seen marks while walking the
    // target. A failed walk returns above, so partial files are not dropped on the strength of
    // incomplete marks.
    if (partial_ != nullptr) partial_->RemoveUnseen();
    return QUON_RESULT_SUCCESS;
}

bool quonDownloadManifestTracker::CountEntry(void* self, const quonDownloadManifest::Record& e) {
    auto* t = static_cast<quonDownloadManifestTracker*>(self);
    // The same filter as in TrackManifestEntry. Entries that end up on a partial file are still
    // counted, so the count is an upper bound for the reservation.
    if (e.size == 0 || t->IsLooseTarget(e.key)) return true;
    ++t->counts_[quonPriorityIndexOf(e.priority)];
    return true;
}

bool quonDownloadManifestTracker::TrackEntry(void* self, const quonDownloadManifest::Record& e) {
    return static_cast<quonDownloadManifestTracker*>(self)->TrackManifestEntry(e);
}

// Walks the manifest twice: once to count the entries of each priority, so the key lists can be
// reserved, and once to fill them.
quonResult quonDownloadManifestTracker::TrackDownloadManifest(quonDownloadManifest& manifest) {
    const char* query = t_.targetTagQuery ? t_.targetTagQuery : "";
    quonResult r = manifest.ForEachSelectedEntry(query, CountEntry, this);
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to count DLM keys. Tags: %s | Error(%u) : %s", query, r,
                 quonResultText[r]);
        return r;
    }
    for (uint32_t p = 0; p < kPriorities; ++p) keys_[p].Reserve(counts_[p]);
    // Must be set between the passes: the counting pass does not use it, but TrackManifestEntry
    // copies exactly this many bytes of each key.
    keySize_ = manifest.KeySize();
    if (t_.keySize) *t_.keySize = keySize_;
    r = manifest.ForEachSelectedEntry(query, TrackEntry, this);
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to track DLM keys. Tags: %s | Error(%u) : %s", query, r,
                 quonResultText[r]);
        return r;
    }
    SortAndDedupe();
    return QUON_RESULT_SUCCESS;
}

quonResult quonDownloadManifestTracker::TrackManifestDelta(quonDownloadManifest& manifest,
                                                           const uint8_t* base, uint64_t baseSize) {
    quonDownloadManifest baseManifest(base, baseSize);
    quonResult r = baseManifest.ParseHeader();
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to parse the base download manifest. Error(%u) : %s", r,
                 quonResultText[r]);
        // The parser's own code goes to the log, while the caller sees a data error for any
        // unreadable base header.
        return QUON_RESULT_DATA_ERROR;
    }
    // The two manifests may use different key lengths, so they are compared on the shorter one.
    // With 16 and 9 bytes, both sides are cut to 9.
    keySize_ = std::min(manifest.KeySize(), baseManifest.KeySize());
    if (t_.keySize) *t_.keySize = keySize_;

    // The walk callbacks take a single user pointer, so the tracker and the base key set travel
    // together.
    struct Delta {
        quonDownloadManifestTracker* self;
        zcHashSet<quonKey> baseKeys;
    };
    // Rounds the bucket count up to a power of two, starting at 8: 1000 entries give 1024. The
    // bound of 1 << 30 keeps the shift from overflowing to 0, which would make the loop endless.
    uint32_t buckets = 8;
    while (buckets < baseManifest.EntryCount() && buckets < (1u << 30)) buckets <<= 1;
    Delta delta{this, zcHashSet<quonKey>(zcGetDefaultAllocator(), buckets)};

    const char* baseQuery = t_.baseTagQuery ? t_.baseTagQuery : "";
    r = baseManifest.ForEachSelectedEntry(
        baseQuery,
        [](void* user, const quonDownloadManifest::Record& e) {
            auto* d = static_cast<Delta*>(user);
            // The base key is cut to the common length before insertion, matching the lookup
            // below. If no entry comes back, the callback reports failure.
            return d->baseKeys.Insert(d->self->Padded(e.key)).entry != nullptr;
        },
        &delta);
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to track base DLM keys. Tags: %s | Error(%u) : %s", baseQuery, r,
                 quonResultText[r]);
        return r;
    }
    const char* query = t_.targetTagQuery ? t_.targetTagQuery : "";
    r = manifest.ForEachSelectedEntry(
        query,
        [](void* user, const quonDownloadManifest::Record& e) {
            auto* d = static_cast<Delta*>(user);
            // Being in the base set is enough to skip an entry, whatever its priority there. The
            // set holds just what the base tag query selected, so a key the base lists under other
            // tags is still tracked.
            if (d->baseKeys.Find(d->self->Padded(e.key)) != nullptr) return true;
            return d->self->TrackManifestEntry(e);
        },
        &delta);
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to track target DLM keys. Tags: %s | Error(%u) : %s", query, r,
                 quonResultText[r]);
        return r;
    }
    // A key listed by several entries would otherwise be fetched and counted
    // once per entry: the delta is de-duplicated as the full tracking is.
    SortAndDedupe();
    return QUON_RESULT_SUCCESS;
}

// Adds one target entry to the list of its priority, unless a partial file takes it over. Returns
// false when the key cannot be stored.
bool quonDownloadManifestTracker::TrackManifestEntry(const quonDownloadManifest::Record& e) {
    if (e.size == 0 || IsLooseTarget(e.key)) return true;
    if (partial_ != nullptr) {
        if (quonPartialPriorityFile* file = partial_->Find(e.key)) {
            // A non-urgent entry is noted on its partial file and stays out of keys_. The priority
            // is clamped as in quonPriorityIndexOf, so 5 becomes 2. The seen mark saves the file
            // from RemoveUnseen.
            if (e.priority > 0) {
                file->priority = e.priority == 1 ? 1 : 2;
                file->seen = 1;
                return true;
            }
            char text[33];
            // The text is made before Remove drops the entry that file points to. 33 characters
            // hold 32 hex digits and the terminator.
            zcKeyToHexString(text, file->artifact.info.cKey);
            QUON_LOG(2, "Partial file %s is already required priority", text);
            // A required file is fetched whole, so it gives up its partial entry and goes on into
            // the key list below.
            partial_->Remove(e.key);
        }
    }
    quonKey key{};
    std::memcpy(key.bytes, e.key, keySize_);
    return keys_[quonPriorityIndexOf(e.priority)].PushBack(key);
}

// Sorts each list and compacts it in place, so that a key remains once, in its most urgent
// priority. With A in list 0 and A, B, B in list 1, list 1 ends as just B. Both the sort and the
// comparisons look at the first keySize_ bytes.
void quonDownloadManifestTracker::SortAndDedupe() {
    const uint32_t n = keySize_;
    for (uint32_t p = 0; p < kPriorities; ++p) {
        zcArray<quonKey>& list = keys_[p];
        std::sort(list.begin(), list.end(),
                  [n](const quonKey& a, const quonKey& b) { return LessOver(a, b, n); });
        uint32_t kept = 0;
        for (uint32_t i = 0; i < list.Count(); ++i) {
            // Compares with the last key kept, which is the neighbour that matters once entries
            // have been dropped.
            if (kept > 0 && std::memcmp(list[kept - 1].bytes, list[i].bytes, n) == 0) continue;
            // A key that a more urgent priority lists already is fetched there.
            bool earlier = false;
            // The binary search relies on lists being handled in ascending order: each list before
            // p is already sorted and cut to its final length.
            for (uint32_t q = 0; q < p && !earlier; ++q) {
                earlier = std::binary_search(
                    keys_[q].begin(), keys_[q].end(), list[i],
                    [n](const quonKey& a, const quonKey& b) { return LessOver(a, b, n); });
            }
            // kept does not exceed i, so the write cannot overtake an entry still to be read.
            if (!earlier) list[kept++] = list[i];
        }
        list.Resize(kept);
    }
}

// ---- classification ----

quonResult quonDownloadManifestTracker::ClassifyAll() {
    bool any = false;
    for (uint32_t p = 0; p < kPriorities; ++p) {
        // Describe takes the address of the first key, so an empty list must not get that far.
        if (keys_[p].Empty()) continue;
        any = true;
        // Filtering fills records_ for this priority, which the classification then consumes. On
        // failure the lists of more urgent priorities stay filled.
        const quonResult r = FilterKeySet(p);
        if (r != QUON_RESULT_SUCCESS) return r;
        ClassifyContainerFiles(p);
    }
    if (!any) QUON_LOG(2, "Build update has no container keys to filter.");
    return QUON_RESULT_SUCCESS;
}

// Last resort for a key that neither the file manifests nor the encoding table described: looks
// for it among the files named by the build configuration itself. The first match wins, with file
// manifests ahead of encoding, download, install and size. A key found nowhere is an error.
quonResult quonDownloadManifestTracker::FindArtifactByEKey(const quonKey& key,
                                                           quonInitArtifact* out) {
    quonInstance* instance = t_.instance;
    const quonBuildConfig& build = instance->buildConfig;
    // Compares no more bytes than the main container keeps of a key.
    uint32_t n = keySize_;
    if (instance->mainContainer != nullptr)
        n = std::min<uint32_t>(n, instance->mainContainer->GetKeySize());
    auto matches = [&](const quonConfigKeyEntry& entry) {
        // A zero key marks an entry the build does not have, and it must not match anything.
        return !entry.encodingKey.IsZero() &&
               std::memcmp(entry.encodingKey.bytes, key.bytes, n) == 0;
    };
    const quonConfigKeyEntry* found = nullptr;
    for (const quonConfigKeyEntry& entry : build.fileManifests) {
        if (matches(entry)) {
            found = &entry;
            break;
        }
    }
    const quonConfigKeyEntry& install =
        build.installHighVer.encodingKey.IsZero() ? build.install : build.installHighVer;
    const quonConfigKeyEntry* named[] = {&build.encoding, &build.download, &install, &build.size};
    for (const quonConfigKeyEntry* entry : named) {
        if (found == nullptr && matches(*entry)) found = entry;
    }
    if (found == nullptr) {
        char text[33];
        zcKeyToHexString(text, key.bytes);
        QUON_LOG(4, "Unknown e-key '%s' in filter set", text);
        return QUON_RESULT_INVALID_PARAMETER;
    }
    std::memcpy(out->info.cKey, found->contentKey.bytes, 16);
    out->info.contentSize = found->contentSize;
    // Replaces the possibly shortened key with the full 16 bytes from the configuration.
    std::memcpy(out->info.eKey, found->encodingKey.bytes, 16);
    out->info.encodedSize = found->encodingSize;
    // The pointer refers to the string inside the build configuration, which therefore has to
    // outlive the record.
    out->info.eSpec = found->eSpec.Length() ? found->eSpec.CStr() : nullptr;
    out->info.eKeyLength = 16;
    // Flags of 0 make ClassifyContainerFiles pass over the record, though ApplyAlternate can still
    // plan a copy of it.
    out->flags = 0;
    return QUON_RESULT_SUCCESS;
}

// Fills records_[p] with content key, sizes and spec for each key, in the order of keys_[p]. The
// file manifests are asked first, the encoding table fills what they left open, and the build
// configuration answers for the rest. Bit 1 of the flags marks a record as described.
quonResult quonDownloadManifestTracker::Describe(uint32_t p) {
    quonInstance* instance = t_.instance;
    const uint32_t count = keys_[p].Count();
    std::vector<quonFileMeta> metas(count);
    for (uint32_t i = 0; i < count; ++i) {
        metas[i].flags = 0;
        std::memcpy(metas[i].info.eKey, keys_[p][i].bytes, 16);
        metas[i].info.eKeyLength = keySize_;
    }
    const quonEncodingTable& table = instance->encodingTable;
    if (quonHasFileManifests(instance)) {
        // The keys are handed over as one contiguous block beginning at the first, which requires
        // at least one key.
        const quonResult r = instance->fileManifestCache->ReadManifests(
            keys_[p][0].bytes, count, keySize_, metas.data(), true);
        if (r != QUON_RESULT_SUCCESS) {
            QUON_LOG(4,
                     "Failed to fetch meta data from file manifest for e-key set. Error(%u) : %s",
                     r, quonResultText[r]);
            return r;
        }
        // A manifest may describe a file without its spec. ClassifyOne later uses the spec to
        // decide whether the file can be resumed.
        for (quonFileMeta& m : metas) {
            if ((m.flags & 1) && m.info.eSpec == nullptr && table.Loaded())
                table.FindESpecForEKey(m.info.eKey, keySize_, &m.info.eSpec);
        }
    }
    // The map holds pointers into metas, so that vector must not change size while the map is in
    // use.
    quonFileMetaMap map;
    static constexpr uint8_t kZero[16] = {};
    for (quonFileMeta& m : metas) {
        // A described record with an all-zero content key still goes to the encoding table.
        if ((m.flags & 1) && std::memcmp(m.info.cKey, kZero, 16) != 0) continue;
        const quonKey key = Padded(m.info.eKey);
        if (auto* existing = map.Find(key)) {
            existing->value = &m;  // the later record wins
        } else {
            map.Insert(key, &m);
        }
    }
    if (map.Count() > 0 && table.Loaded()) {
        // A table whose keys are shorter than keySize_ cannot be searched by that many bytes, so
        // it is refused without a lookup.
        quonResult r = table.EKeySize() < keySize_
                           ? static_cast<quonResult>(QUON_RESULT_NOT_SUPPORTED)
                           : table.FillContentInfoForEKeys(map, keySize_);
        if (r == QUON_RESULT_SUCCESS) r = table.FillEncodingInfoForEKeys(map, keySize_);
        if (r != QUON_RESULT_SUCCESS) {
            QUON_LOG(4,
                     "Failed to fetch meta data from encoding table for e-key set. Error(%u) : %s",
                     r, quonResultText[r]);
            return r;
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        quonInitArtifact& record = records_[p][i];
        record.flags = metas[i].flags;
        record.info = metas[i].info;
        // What is still undescribed must be one of the build's own files. A single unknown key
        // fails the whole priority.
        if (record.flags & 1) continue;
        const quonResult r = FindArtifactByEKey(keys_[p][i], &record);
        if (r != QUON_RESULT_SUCCESS) return r;
    }
    return QUON_RESULT_SUCCESS;
}

// Plans copies from the alternate container for files the main one lacks. It needs the residency
// that FilterKeySet has just stored. A failed query is logged and no more, since the files can
// still be downloaded.
void quonDownloadManifestTracker::ApplyAlternate(uint32_t p) {
    zcArray<quonInitArtifact>& records = records_[p];
    const uint32_t count = records.Count();
    std::vector<quonKey> keys(count);
    std::vector<quonContainerFileState> states(count);
    for (uint32_t i = 0; i < count; ++i) keys[i] = KeyOf(records[i].info.eKey);
    const quonResult r = t_.alternateContainer->GetFileStates(keys.data(), count, states.data());
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4,
                 "Failed to fetch alternate container state for e-key set, leeching disabled. "
                 "Error(%u) : %s",
                 r, quonResultText[r]);
        return;
    }
    zcArray<quonFileDescriptor>& list = t_.alternateCopyLists[p];
    for (uint32_t i = 0; i < count; ++i) {
        quonInitArtifact& record = records[i];
        // A file must be wholly absent here and complete there. One that is partly resident in the
        // main container is left for ClassifyOne to handle.
        if (record.residency != QUON_CONTAINER_FILE_NOT_RESIDENT ||
            states[i].residency != QUON_CONTAINER_FILE_RESIDENT)
            continue;
        list.PushBack(quonDescriptorOfInfo(record.info));
        record.flags = 0;  // copied, not classified
        // With 0 resident bytes, the copy is counted as both still to write and still to download.
        quonCountFileProgress(&t_.progress->tables[p], keys[i], record.info.encodedSize, 0);
        if (t_.alternateCopyCount) ++*t_.alternateCopyCount;
        if (t_.alternateCopyBytes) *t_.alternateCopyBytes += record.info.encodedSize;
    }
    if (list.Empty()) {
        // Gives back spare memory: an empty list frees its storage, any other is cut to its count
        // with room for at least 8.
        list.Release();
    } else {
        list.SetCapacity(std::max<uint32_t>(list.Count(), 8));
    }
}

// Turns the keys of one priority into records with description, residency and location. Records
// and states stay in the same order throughout, as they are matched by index.
quonResult quonDownloadManifestTracker::FilterKeySet(uint32_t p) {
    zcArray<quonInitArtifact>& records = records_[p];
    const uint32_t count = keys_[p].Count();
    if (!records.Resize(count)) return QUON_RESULT_UNKNOWN_FAILURE;
    for (quonInitArtifact& record : records) record = quonInitArtifact{0, {}, 0, {}};
    quonResult r = Describe(p);
    if (r != QUON_RESULT_SUCCESS) return r;

    std::vector<quonKey> keys(count);
    std::vector<quonContainerFileState> states(count);
    // Taken from the records and not from keys_, because a description may have put a longer key
    // in place.
    for (uint32_t i = 0; i < count; ++i) keys[i] = KeyOf(records[i].info.eKey);
    quonContainer* container = t_.instance->mainContainer;
    // A missing main container ends the update here, so ClassifyOne can use the container without
    // testing it again.
    r = container ? container->GetFileStates(keys.data(), count, states.data())
                  : static_cast<quonResult>(QUON_RESULT_INVALID_PARAMETER);
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to fetch container state for e-key set. Error(%u) : %s", r,
                 quonResultText[r]);
        return r;
    }
    for (uint32_t i = 0; i < count; ++i) {
        records[i].residency = states[i].residency;
        records[i].location = states[i].location;
    }
    if (t_.alternateContainer != nullptr) ApplyAlternate(p);
    // The records now carry the keys, so the list is freed. The priority cannot be filtered a
    // second time without new tracking.
    keys_[p].Release();
    return QUON_RESULT_SUCCESS;
}

// Puts one record on at most one list and counts it. The tests run in order of preference: already
// resident, built from a patch, resumed, downloaded whole, and last the oversized file, which is
// fetched through the span list.
void quonDownloadManifestTracker::ClassifyOne(uint32_t p, quonInitArtifact& record) {
    quonFileProgressTable& table = t_.progress->tables[p];
    quonContainer* container = t_.instance->mainContainer;
    const quonKey key = KeyOf(record.info.eKey);
    const uint32_t eSize = record.info.encodedSize;
    const quonFileDescriptor file = quonDescriptorOfInfo(record.info);
    if (record.residency == QUON_CONTAINER_FILE_RESIDENT) {
        quonCountFileProgress(&table, key, eSize, eSize);
        return;
    }
    quonFileDescriptor patchFile{};
    const quonPlanningPatchLanes& lanes = t_.patches;
    // When a patch lane accepts the file, the patch is what gets downloaded. For a target of 1000
    // bytes and an absent patch of 100, totalToWrite grows by 1100 and totalToDownload by 100. In
    // background mode the target's 1000 are not added here.
    if (lanes.registerContainerTarget != nullptr &&
        lanes.registerContainerTarget(lanes.user, p, file, &patchFile)) {
        if (!t_.background) table.totalToWrite += eSize;
        const quonKey patchKey = KeyOf(patchFile.eKey);
        // A zero patch key names nothing to fetch, so only the target's bytes are counted.
        if (patchKey.IsZero()) return;
        if (container->IsFileResident(&patchKey)) {
            quonCountFileProgress(&table, patchKey, patchFile.eSize, patchFile.eSize);
            // The patch is already in the container, so the lane is told at once, as no download
            // will complete to announce it.
            if (lanes.flagReady) lanes.flagReady(lanes.user, p, patchFile.eKey);
        } else {
            quonCountFileProgress(&table, patchKey, patchFile.eSize, 0);
            t_.patchFileLists[p].PushBack(patchFile);
        }
        return;
    }
    if (record.residency == QUON_CONTAINER_FILE_PARTLY_RESIDENT &&
        KindAllowsResume(record.info.eSpec)) {
        // The state says partly resident, but if no bytes are found the file falls through and is
        // planned as a new download.
        const uint64_t resident = quonResidentByteCount(container, key, {0, eSize});
        if (resident > 0) {
            quonCountFileProgress(&table, key, eSize, resident);
            // The span covers the whole file and not just the gap, while the progress above counts
            // only the missing bytes.
            t_.spanLists[p].PushBack(quonMakeResidentSpan{file, 0, eSize, {}});
            return;
        }
    }
    // A file of exactly the threshold size still goes to the plain list.
    if (eSize <= kOversizeThreshold) {
        t_.containerLists[p].PushBack(file);
        quonCountFileProgress(&table, key, eSize, 0);
        return;
    }
    ++oversize_[p];
    if (t_.oversizeFileCount) ++*t_.oversizeFileCount;
    t_.spanLists[p].PushBack(quonMakeResidentSpan{file, 0, eSize, {}});
    // Counted by hand because quonCountFileProgress does not call Begin for a file with nothing
    // resident. The totals are raised before Begin, as they are there.
    table.totalToWrite += eSize;
    table.totalToDownload += eSize;
    table.Begin(key, {0, eSize, 0, eSize});
}

quonResult quonDownloadManifestTracker::ClassifyContainerFiles(uint32_t p) {
    zcArray<quonInitArtifact>& records = records_[p];
    // Reordering by content key is possible only now that residency has been copied into the
    // records, since the states were matched by index.
    std::sort(records.begin(), records.end(),
              [](const quonInitArtifact& a, const quonInitArtifact& b) {
                  return std::memcmp(a.info.cKey, b.info.cKey, 16) < 0;
              });
    // The lists may already hold entries, so the room is added to their current count. Half the
    // records is an estimate for spans and patches, not a limit.
    t_.containerLists[p].Reserve(t_.containerLists[p].Count() + records.Count());
    t_.spanLists[p].Reserve(t_.spanLists[p].Count() + records.Count() / 2);
    t_.patchFileLists[p].Reserve(t_.patchFileLists[p].Count() + records.Count() / 2);
    const quonPlanningPatchLanes& lanes = t_.patches;
    // Brackets the classification for the patch lanes: true before the first record, false after
    // the last. The loop has no early exit, so the closing call always follows.
    if (lanes.scanner) lanes.scanner(lanes.user, p, true);
    for (quonInitArtifact& record : records) {
        // Flags of 0 mean a planned copy or a file found through the build configuration.
        if (record.flags != 0) ClassifyOne(p, record);
    }
    if (lanes.scanner) lanes.scanner(lanes.user, p, false);
    if (t_.headerLists != nullptr) {
        quonContainer* container = t_.instance->mainContainer;
        // Headers are already on their own list, so they are only added to the progress here.
        // Residency is measured within the header's range, from eOffset for size bytes, and not
        // over the whole file.
        for (const quonMakeResidentSpan& h : t_.headerLists[p]) {
            const quonKey key = KeyOf(h.file.eKey);
            quonCountFileProgress(&t_.progress->tables[p], key, h.size,
                                  quonResidentByteCount(container, key, {h.eOffset, h.size}));
        }
    }
    // The lists hold their own descriptors by now, so the records of this priority are no longer
    // needed.
    records.Release();
    return QUON_RESULT_SUCCESS;
}
