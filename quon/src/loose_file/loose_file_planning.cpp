/*
 * Turns the parsed install manifests into loose-file records, gives each record an action, and at
 * the end brings the install directory and the containers into line with the target.
 * BuildLooseFileSet fills the record list, the records matched with the base, and the obsolete
 * paths and keys. Prepare uses up the matched records to attach patches, decides the actions from
 * disk and containers, then folds files of equal content into one. CleanUp relies on those folded
 * files being written, because it makes every duplicate path from its primary. The chunks in
 * recordChunks_ own the records; the lists, the path map and the duplicate sets hold plain
 * pointers into them.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

#include "core/zc/zc_hex.h"
#include "core/zc/zc_number.h"
#include "core/zc/zc_path.h"
#include "core/zc/zc_thread.h"
#include "platform/errors.h"
#include "quon/src/encoding_table/encoding_table.h"
#include "quon/src/instance.h"
#include "quon/src/key.h"
#include "quon/src/log.h"
#include "quon/src/loose_file/loose_file_storage.h"

// What a build update must do with each loose file: the set of files from
// the install manifests, their patch sources, the action each gets from the
// disk, the install source, the main container and the recorded residency,
// and the duplicates folded into one produced file.

namespace {

// Hex digits of a 16-byte key with their terminator, 33 characters in all. Used as a temporary in
// a log call, the text lives until the end of that full expression, so the pointer must not be
// kept any longer.
struct KeyText {
    char text[33];
    explicit KeyText(const uint8_t* key) { zcKeyToHexString(text, key); }
};

// The length is passed explicitly because a key may contain zero bytes, at which a plain C-string
// constructor would stop.
std::string KeyBytes(const uint8_t* key, size_t n) {
    return std::string(reinterpret_cast<const char*>(key), n);
}

// The first 9 bytes of an encoding key, by which the target's keys are
// matched (a download manifest may hold no more of them).
quonKey EncodingKeyPrefix(const uint8_t* eKey) {
    // The braces clear bytes 9 to 15, so two keys that agree in their first 9 bytes become equal
    // as whole quonKeys and land on the same table entry.
    quonKey key{};
    memcpy(key.bytes, eKey, 9);
    return key;
}

// UTF-16 code units of a UTF-8 text (a four-byte sequence is two units).
uint32_t Utf16Units(const std::string& text) {
    // Counts lead bytes only. The two bytes C3 A9 give one unit (A9 is skipped), while F0 9F 98 80
    // gives two, as that character needs a surrogate pair.
    uint32_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

// Rank of an action when duplicates choose the one produced.
int ActionRank(uint8_t action) {
    // The lower rank wins in CollectDuplicates. Every action without a case of its own gets 6,
    // DOWNLOAD among them, so a file is downloaded only if no file of the same content has a
    // better-ranked action.
    switch (action) {
        case QUON_LOOSE_ACTION_COMPLETE:
            return 0;
        case QUON_LOOSE_ACTION_FROM_CONTAINER:
            return 1;
        case QUON_LOOSE_ACTION_PATCH:
            return 2;
        case QUON_LOOSE_ACTION_RESUME:
            return 3;
        case QUON_LOOSE_ACTION_IDENTIFY_SOURCE:
            return 4;
        case QUON_LOOSE_ACTION_IDENTIFY:
            return 5;
        default:
            return 6;
    }
}

// Gathers the entries so that AddTargetEntries can look up all their keys together and fill their
// records in parallel, which a callback handling one entry at a time could not do.
bool CollectEntry(void* entries, const quonInstallManifest::Record& entry) {
    static_cast<std::vector<quonInstallManifest::Record>*>(entries)->push_back(entry);
    return true;
}

// The entries' content keys looked up in the table: each distinct key once,
// in key order, so that the table's pages are walked once rather than
// searched for every file. A key the walk does not find is looked up alone;
// so is every key when the manifest's keys are shorter than the walk
// compares. Each answer is thus the one the single lookup gives.
void LookUpContentKeys(const quonEncodingTable& table, uint32_t keySize,
                       const std::vector<quonInstallManifest::Record>& entries,
                       std::vector<quonFileInfo>* infos, std::vector<quonResult>* found) {
    const size_t count = entries.size();
    // slot[i] is the position in `keys` of entry i's content key. Entries with keys B, A, B sort
    // to A, B, B, so `keys` becomes {A, B} and `slot` becomes {1, 0, 1}.
    std::vector<uint32_t> slot(count, 0);
    std::vector<const uint8_t*> keys;
    if (keySize >= std::min<uint32_t>(table.CKeySize(), 16)) {
        std::vector<quonKeyOrder> order(count);
        for (uint32_t i = 0; i < count; ++i) order[i] = quonKeyOrder::Of(entries[i].key, 16, i);
        std::sort(order.begin(), order.end());
        for (size_t k = 0; k < count; ++k) {
            const uint32_t i = order[k].position;
            if (k == 0 || order[k].high != order[k - 1].high || order[k].low != order[k - 1].low)
                keys.push_back(entries[i].key);
            slot[i] = static_cast<uint32_t>(keys.size() - 1);
        }
    }
    std::vector<quonFileInfo> batch(keys.size());
    std::vector<uint8_t> results(keys.size(), 1);  // kept by a table that is not loaded
    if (!keys.empty())
        table.FindByCKeys(keys.data(), static_cast<uint32_t>(keys.size()), batch.data(),
                          results.data());
    for (size_t i = 0; i < count; ++i) {
        // The single look-up is not only a second chance: it also supplies the result code that
        // AddTargetEntry logs and reports for a key that cannot be found.
        if (!keys.empty() && results[slot[i]] == QUON_RESULT_SUCCESS) {
            (*infos)[i] = batch[slot[i]];
            (*found)[i] = QUON_RESULT_SUCCESS;
        } else {
            (*found)[i] = table.FindByCKey(entries[i].key, keySize, &(*infos)[i]);
        }
    }
}

// Runs `share` on this thread and on up to `helpers` of the instance's
// stream workers (idle while an update plans and once its batches are done),
// each run taking its items from a counter of the caller's until none are
// left; returns when every run has returned. A helper that cannot be posted
// (or an instance without workers) leaves its share to the others.
void RunShared(quonInstance* instance, size_t helpers, const std::function<void()>& share) {
    quonStreamWorkers* workers = instance ? &instance->downloadQueue.streamWorkers : nullptr;
    // Lives on the caller's stack, so RunShared must not return while any posted run can still
    // touch it; `running` counts those runs.
    struct Shared {
        explicit Shared(const std::function<void()>* s) : share(s) {}
        const std::function<void()>* share;
        std::mutex lock;
        std::condition_variable done;
        uint32_t running = 0;
    };
    Shared shared(&share);
    // Captures nothing, so that it converts to the plain function pointer Post takes; everything
    // it needs comes through the void pointer.
    auto run = [](void* data) {
        Shared& s = *static_cast<Shared*>(data);
        (*s.share)();
        // The last run notifies while still holding the lock. The caller therefore cannot wake,
        // return and end the life of `shared` before notify_all is done with it.
        std::lock_guard<std::mutex> hold(s.lock);
        if (--s.running == 0) s.done.notify_all();
    };
    {
        // Held over the whole posting loop: a helper that finishes at once has to wait here before
        // it lowers the count, so the count is complete before anyone can bring it down.
        std::lock_guard<std::mutex> hold(shared.lock);
        shared.running = 1;  // this thread's own run
        for (size_t i = 0; workers && i < helpers; ++i) {
            ++shared.running;
            // A refused post takes back its own increment; otherwise the wait below would never
            // see zero.
            if (!workers->Post(run, &shared)) {
                --shared.running;
                break;
            }
        }
    }
    // The caller's own run makes sure the work gets done even with no helpers at all. A helper
    // that starts after the items ran out does nothing, but it is still waited for.
    run(&shared);
    std::unique_lock<std::mutex> hold(shared.lock);
    shared.done.wait(hold, [&] { return shared.running == 0; });
}

}  // namespace

// Paths that differ only in letter case count as one file, so the map's hash has to give such
// paths the same value. The lengths are compared first because the comparison takes a single
// length for both texts.
bool quonLooseFileStorage::PathEqual::operator()(std::string_view a, std::string_view b) const {
    return a.size() == b.size() &&
           zcStrNICmp(a.data(), b.data(), static_cast<uint32_t>(a.size())) == 0;
}

// Drops one update's planning state. The manifest objects go before the byte buffers they were
// made over, and the records go last, after the lists, duplicate sets and path map that point to
// them. Record pointers held elsewhere are dangling after this.
void quonLooseFileStorage::ResetPlanning() {
    targetManifest.reset();
    baseManifest.reset();
    targetManifestData.clear();
    baseManifestData.clear();
    keyCompareSize = 16;
    setResult = QUON_RESULT_SUCCESS;
    baseBuild = false;
    obsoletePaths.clear();
    obsoleteKeys.clear();
    looseFiles.clear();
    baseMatched.clear();
    identifyList.clear();
    duplicates.clear();
    ReleasePathMap();
    targetEncodingKeys_.Release();
    recordChunks_.clear();
}

// The map takes its memory from the arena, so it has to be destroyed first; releasing the arena
// earlier would leave the map's destructor walking freed nodes.
void quonLooseFileStorage::ReleasePathMap() {
    pathMap_.reset();
    pathArena_.release();
}

// Answers from the set that AddTargetEntry fills, so it is meaningful only after
// BuildLooseFileSet. Keys that share their first 9 bytes are not told apart.
bool quonLooseFileStorage::IsTargetEncodingKey(const uint8_t* eKey) const {
    return targetEncodingKeys_.Find(EncodingKeyPrefix(eKey)) != nullptr;
}

// Each requested manifest needs its data loaded beforehand; empty data fails at once. The base
// comes first, so when the target fails a base parsed in the same call stays in place.
quonResult quonLooseFileStorage::ParseInstallManifests(bool readBase, bool readTarget) {
    if (readBase) {
        if (baseManifestData.empty()) return QUON_RESULT_UNKNOWN_FAILURE;
        baseManifest =
            std::make_unique<quonInstallManifest>(baseManifestData.data(), baseManifestData.size());
        const quonResult r = baseManifest->ParseHeader();
        if (r != QUON_RESULT_SUCCESS) {
            QUON_LOG(4, "Failed to initialize base install manifest. Error(%u) : %s.", r,
                     quonResultTextOr(r, ""));
            baseManifest.reset();
            baseManifestData.clear();
            return r;
        }
    }
    if (readTarget) {
        if (targetManifestData.empty()) return QUON_RESULT_UNKNOWN_FAILURE;
        targetManifest = std::make_unique<quonInstallManifest>(targetManifestData.data(),
                                                               targetManifestData.size());
        const quonResult r = targetManifest->ParseHeader();
        if (r != QUON_RESULT_SUCCESS) {
            QUON_LOG(4, "Failed to initialize target install manifest. Error(%u) : %s.", r,
                     quonResultTextOr(r, ""));
            targetManifest.reset();
            return r;
        }
    }
    return QUON_RESULT_SUCCESS;
}

// With the residency container the key depends on content and path, so two files of equal content
// have separate residency records. In the other modes it is the content key alone, and files of
// equal content share one key.
quonKey quonLooseFileStorage::StorageKeyOf(const uint8_t* contentKey, const char* path) const {
    if (mode == QUON_LOOSE_RESIDENCY_CONTAINER) return quonComputeResidencyKey(contentKey, path);
    quonKey key;
    memcpy(key.bytes, contentKey, sizeof(key.bytes));
    return key;
}

// Adds the target's selected entries first, because every base entry is then classified by whether
// its path is in the map they filled. With a base manifest alone the map stays empty and every
// selected base entry becomes obsolete. A null query selects like an empty one.
quonResult quonLooseFileStorage::BuildLooseFileSet(const char* targetQuery,
                                                   const quonEncodingTable* targetTable,
                                                   const char* baseQuery,
                                                   const quonEncodingTable* baseTable) {
    if (!targetManifest && !baseManifest) return QUON_RESULT_UNKNOWN_FAILURE;
    if (targetTable == nullptr) return QUON_RESULT_INVALID_PARAMETER;
    targetTable_ = targetTable;
    baseTable_ = baseTable;
    setResult = QUON_RESULT_SUCCESS;
    ReleasePathMap();
    // The map's keys are views of the entries' path text, not copies, so that text must stay in
    // place until ReleasePathMap. This is why every way out from here on releases the map.
    pathMap_.emplace(&pathArena_);
    if (targetManifest) {
        keyCompareSize = targetManifest->KeySize();
        quonResult r = targetManifest->Tags().SelectEntries(targetQuery ? targetQuery : "");
        pathMap_->reserve(targetManifest->EntryCount());
        // Sized for every entry at once; an insert that finds no memory
        // fails the set.
        if (targetEncodingKeys_.Count() == 0)
            (void)targetEncodingKeys_.Init(targetManifest->EntryCount(),
                                           targetManifest->EntryCount());
        std::vector<quonInstallManifest::Record> entries;
        if (r == QUON_RESULT_SUCCESS) {
            entries.reserve(targetManifest->EntryCount());
            r = targetManifest->ForEachSelectedEntry(CollectEntry, &entries);
        }
        // A manifest cut short still hands over the entries before the cut:
        // they are added first, and one of them failing is what is answered.
        AddTargetEntries(entries);
        if (r != QUON_RESULT_SUCCESS && setResult == QUON_RESULT_SUCCESS) {
            QUON_LOG(4, "Failed to iterate the target install manifest. Error(%u) : %s.", r,
                     quonResultTextOr(r, ""));
            ReleasePathMap();
            return r;
        }
    }
    if (baseManifest && setResult == QUON_RESULT_SUCCESS) {
        // Two keys can be compared only as far as both manifests store them: with 16 bytes in the
        // target and 9 in the base, AddBaseEntry compares 9.
        keyCompareSize = std::min<uint32_t>(keyCompareSize, baseManifest->KeySize());
        quonResult r = baseManifest->Tags().SelectEntries(baseQuery ? baseQuery : "");
        if (r == QUON_RESULT_SUCCESS) r = baseManifest->ForEachSelectedEntry(AddBaseEntry, this);
        if (r != QUON_RESULT_SUCCESS) {
            QUON_LOG(4, "Failed to iterate the base install manifest. Error(%u) : %s.", r,
                     quonResultTextOr(r, ""));
            ReleasePathMap();
            return r;
        }
        // Set only after the whole base manifest has been walked. The decisions below take it as
        // leave to accept files on the manifests' word, which a half-read base would not justify.
        baseBuild = true;
    }
    ReleasePathMap();
    if (setResult != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to generate loose file set. Error(%u) : %s.", setResult,
                 quonResultTextOr(setResult, ""));
        return setResult;
    }
    return QUON_RESULT_SUCCESS;
}

// Works in two phases: records are filled in parallel in any order, then added one after another
// in manifest order. Collisions, errors and the order of looseFiles thus do not depend on thread
// timing, and the first entry that fails stops the rest.
void quonLooseFileStorage::AddTargetEntries(
    const std::vector<quonInstallManifest::Record>& entries) {
    std::vector<quonFileInfo> infos(entries.size());
    std::vector<quonResult> found(entries.size());
    LookUpContentKeys(*targetTable_, targetManifest->KeySize(), entries, &infos, &found);
    // Every entry's record is made and filled first, a chunk of them at a
    // time on this thread and the idle stream workers: for a large build the
    // storage keys' hashes and the first touch of the records' memory are
    // much of the set's time. Then the entries are added in their order; the
    // record of one that is not added stays unused.
    const size_t chunks = (entries.size() + kRecordsPerChunk - 1) / kRecordsPerChunk;
    // The vector gets its full size before the work is shared out, so each run only assigns to its
    // own element and no run can move the vector under another. Chunks of an earlier call keep
    // their place, and pointers into them stay valid.
    const size_t firstChunk = recordChunks_.size();
    recordChunks_.resize(firstChunk + chunks);
    std::atomic<size_t> next{0};
    // One less than the threads wanted, since the calling thread takes a share too; a single chunk
    // is filled right here.
    const size_t helpers =
        chunks > 1 ? std::min<size_t>(chunks, quonStreamWorkers::ThreadCount()) - 1 : 0;
    RunShared(instance, helpers, [&] {
        for (size_t c; (c = next.fetch_add(1)) < chunks;) {
            // If kRecordsPerChunk were 1000, 2500 entries would make 3 chunks, the last with 500
            // records, and entry 2400 would be record 400 of chunk 2. The loop that adds the
            // entries uses the same arithmetic.
            const size_t begin = c * kRecordsPerChunk;
            const size_t count = std::min(kRecordsPerChunk, entries.size() - begin);
            auto records = std::make_unique<quonLooseFileRecord[]>(count);
            for (size_t k = 0; k < count; ++k)
                FillTargetRecord(entries[begin + k], infos[begin + k], &records[k]);
            recordChunks_[firstChunk + c] = std::move(records);
        }
    });
    for (size_t i = 0; i < entries.size(); ++i) {
        quonLooseFileRecord* record =
            &recordChunks_[firstChunk + i / kRecordsPerChunk][i % kRecordsPerChunk];
        if (!AddTargetEntry(entries[i], record, found[i])) return;
    }
}

// Runs on several threads at once, so it may write only to the record it is given. It also runs
// for entries whose look-up failed; AddTargetEntry turns those away before their info is used.
void quonLooseFileStorage::FillTargetRecord(const quonInstallManifest::Record& entry,
                                            const quonFileInfo& info,
                                            quonLooseFileRecord* record) const {
    record->action = QUON_LOOSE_ACTION_DOWNLOAD;
    record->info = info;
    // The content key comes from the manifest entry and replaces whatever the look-up left there,
    // so a record always carries the key its path was listed with.
    memcpy(record->info.cKey, entry.key, 16);
    record->info.patchCount = 0;
    record->info.patches = nullptr;
    record->storageKey = StorageKeyOf(entry.key, entry.path);
    record->eHeaderSize = 0;
    record->path.assign(entry.path, entry.pathLength);
    // Holds unless AddBaseEntry finds the same path in the base and sets 0 or 2.
    record->change = 1;  // added
    record->fileType = entry.type;
}

// Returning false ends the whole set, with the reason in setResult. The path is checked before
// anything is stored, so no record in looseFiles has a path that leads out of the install
// directory.
bool quonLooseFileStorage::AddTargetEntry(const quonInstallManifest::Record& entry,
                                          quonLooseFileRecord* record, quonResult lookedUp) {
    if (!quonIsJoinableLoosePath(installDirectory.size(), entry.path)) {
        QUON_LOG(4, "Loose file path %s leaves the install directory.", entry.path);
        setResult = QUON_RESULT_INVALID_PARAMETER;
        return false;
    }
    // One look-up finds the path or makes its slot.
    const auto [slot, added] =
        pathMap_->try_emplace(std::string_view(entry.path, entry.pathLength), nullptr);
    if (!added) {
        // One file may be selected twice; with the same content key the repeat is simply dropped.
        // Two different contents for one path cannot both be installed, so that is an error of the
        // tag query.
        if (memcmp(slot->second->info.cKey, entry.key, 16) == 0) return true;
        QUON_LOG(4,
                 "Tag selection caused collision for loose file with path %s. Invalid tag query.",
                 entry.path);
        setResult = QUON_RESULT_INVALID_PARAMETER;
        return false;
    }
    if (lookedUp != QUON_RESULT_SUCCESS) {
        // The slot was made with a null record. Taking it out again keeps the map free of null
        // pointers, which AddBaseEntry would dereference.
        pathMap_->erase(slot);
        QUON_LOG(4, "Unable to translate c-key '%s' with path '%s'. Error(%u) : %s",
                 KeyText(entry.key).text, entry.path, lookedUp, quonResultTextOr(lookedUp, ""));
        setResult = lookedUp;
        return false;
    }
    slot->second = record;
    if (!targetEncodingKeys_.Insert(EncodingKeyPrefix(record->info.eKey)).entry) {
        QUON_LOG(4, "Failed to allocate memory for loose file %s.", entry.path);
        setResult = QUON_RESULT_UNKNOWN_FAILURE;
        return false;
    }
    looseFiles.push_back(record);
    return true;
}

// Sorts a base entry into one of three cases: its path is gone from the target (obsolete), it has
// the same content (0), or it has other content (2). Only the last fills in the record's base
// fields, which the patch search and the decisions read.
bool quonLooseFileStorage::AddBaseEntry(void* user, const quonInstallManifest::Record& entry) {
    auto* self = static_cast<quonLooseFileStorage*>(user);
    auto found = self->pathMap_->find(std::string_view(entry.path, entry.pathLength));
    if (found == self->pathMap_->end()) {
        self->obsoleteKeys.push_back(self->StorageKeyOf(entry.key, entry.path));
        self->obsoletePaths.push_back(entry.path);
        return true;
    }
    quonLooseFileRecord* record = found->second;
    self->baseMatched.push_back(record);
    // The size is compared as well as the key, which adds a check when keyCompareSize covers only
    // part of the key.
    if (entry.size == record->info.contentSize &&
        memcmp(entry.key, record->info.cKey, self->keyCompareSize) == 0) {
        record->change = 0;  // unchanged
        return true;
    }
    record->change = 2;  // modified
    record->baseStorageKey = self->StorageKeyOf(entry.key, entry.path);
    memcpy(record->base.cKey, entry.key, 16);
    record->base.contentSize = static_cast<uint32_t>(entry.size);
    if (self->baseTable_ != nullptr) {
        quonFileInfo info{};
        const quonResult r = self->baseTable_->FindByCKey(
            entry.key, self->targetManifest ? self->targetManifest->KeySize() : 16, &info);
        // Not fatal. The cleared encoding key makes FindPatchSources pass over the record, so the
        // file is still updated, only without a patch.
        if (r != QUON_RESULT_SUCCESS) {
            QUON_LOG(4, "Failed to get file info from base encoding table. Error (%u): %s", r,
                     quonResultTextOr(r, ""));
            memset(record->base.eKey, 0, sizeof(record->base.eKey));
        } else {
            memcpy(record->base.eKey, info.eKey, 16);
            record->base.encodedSize = info.encodedSize;
            record->base.eKeyLength = info.eKeyLength;
        }
    }
    record->base.eSpec = nullptr;
    return true;
}

// Looks for a patch from the base content to the target content for each matched record, in order
// of preference: the patch index's key map, the index's record for the target, then the patch
// manifest. A candidate counts only if it starts from the very base this record has. Finding none
// is no error; hasPatch is then not set.
void quonLooseFileStorage::FindPatchSources() {
    // Sorted by target content key so that the scanner is asked for ascending keys and can go
    // through the manifest once.
    std::sort(baseMatched.begin(), baseMatched.end(),
              [](const quonLooseFileRecord* a, const quonLooseFileRecord* b) {
                  return memcmp(a->info.cKey, b->info.cKey, 16) < 0;
              });
    quonPatchManifest& manifest = instance->patchManifest;
    const bool manifestLoaded = !manifest.Key().IsZero();
    quonPatchManifestScanner* scanner = manifestLoaded ? manifest.OpenScanner() : nullptr;
    for (quonLooseFileRecord* record : baseMatched) {
        quonKey baseKey;
        memcpy(baseKey.bytes, record->base.eKey, 16);
        // Skips records with no known base encoding key, such as those whose base look-up failed;
        // without it there is nothing to match a patch's source against.
        if (baseKey.IsZero()) continue;
        auto matches = [&](const uint8_t* key) { return memcmp(key, record->base.eKey, 9) == 0; };
        if (const quonPatchIndexRecord* keyed =
                instance->patchIndex.FindPatchByKey(record->info.eKey);
            keyed && matches(keyed->firstKey)) {
            record->hasPatch = true;
            record->patchSource = QUON_LOOSE_PATCH_INDEX_KEY_MAP;
            // A header size that is already known is kept; the patch data only fills a gap.
            if (record->eHeaderSize == 0) record->eHeaderSize = keyed->value4;
            if (record->baseEHeaderSize == 0) record->baseEHeaderSize = keyed->value1;
            record->patchSize = keyed->value2;
            memcpy(record->patchKey.bytes, keyed->secondKey, 16);
            record->secondPatchSize = keyed->value3;
            record->patchESpec = keyed->eSpec;
            record->patchKeySize = keyed->keySize;
            continue;
        }
        const quonPatchRecord* chosen = nullptr;
        // Declared outside the branch that fills it because `chosen` may point into it and is read
        // after that branch ends.
        quonPatchRecord found[5];
        if (const quonPatchRecord* target =
                instance->patchIndex.FindPatchForTarget(record->info.eKey);
            target && matches(target->baseKey)) {
            chosen = target;
        } else if (!manifest.Key().IsZero()) {
            uint32_t count = 0;
            if (scanner != nullptr) {
                const quonResult r =
                    manifest.ScanTo(scanner, record->info.cKey, 16, found, 5, &count);
                if (r != QUON_RESULT_SUCCESS) {
                    QUON_LOG(4, "Failed to locate patch record using scanner. Error(%u) : %s", r,
                             quonResultTextOr(r, ""));
                    // The failed record goes without a patch. The pointer is passed by address,
                    // and the loop counts on finding it null afterwards: later records then use
                    // FindRecords, and the close after the loop is skipped.
                    manifest.CloseScanner(&scanner);
                    continue;
                }
            } else {
                count = manifest.FindRecords(found, 5, record->info.cKey);
            }
            for (uint32_t i = 0; i < count && chosen == nullptr; ++i)
                if (matches(found[i].baseKey)) chosen = &found[i];
        }
        if (chosen == nullptr) continue;
        record->hasPatch = true;
        record->patchSource = QUON_LOOSE_PATCH_RECORD;
        if (record->eHeaderSize == 0) record->eHeaderSize = chosen->extra;
        record->patchSize = chosen->patchSize;
        memcpy(record->patchKey.bytes, chosen->patchKey, 16);
        record->secondPatchSize = chosen->patchEncodedSize;
        record->patchESpec = chosen->patchESpec;
        record->patchKeySize = chosen->patchKeySize;
    }
    if (scanner != nullptr) manifest.CloseScanner(&scanner);
    // The list is used up here; what was found stays in the records themselves.
    baseMatched.clear();
}

// Reports whether a path exists below an opened folder, and its size. A missing file is a success
// with *present false; only unexpected errors fail. Sizes that do not fit 32 bits are reported as
// UINT32_MAX, so a 5 GiB file comes back as 4294967295.
quonResult quonLooseFileStorage::LookUp(int folder, int folderError, const std::string& path,
                                        bool* present, uint32_t* size) {
    *present = false;
    *size = 0;
    int fd = -1;
    uint64_t bytes = 0;
    if (folder >= 0)
        fd = quonOpenBeneathAt(folder, path.c_str(), platform::kBeneathRead, false, &bytes);
    else
        errno = folderError;  // a folder that is not there holds nothing
    if (fd < 0) {
        // Saved first, because the calls made for logging may change errno. For a folder that
        // never opened, this is the error its opening gave.
        const int error = errno;
        if (error == ENOENT) return QUON_RESULT_SUCCESS;
        if (error == EINVAL || error == ELOOP || error == ENOTDIR) {
            // Something that is no plain file of ours (a link, a device) stands
            // there: present, with no size a file could have, so it is hashed
            // (and refused) rather than trusted.
            *present = true;
            *size = UINT32_MAX;
            return QUON_RESULT_SUCCESS;
        }
        const uint32_t code = platform::Win32ErrorFromErrno(error);
        char text[kQuonSystemErrorTextSize];
        quonGetSystemErrorText(text, code);
        QUON_LOG(4, "Failed to get file attributes for '%s'. Error (%u): %s", path.c_str(), code,
                 text);
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    platform::CloseDescriptor(fd);
    *present = true;
    *size = bytes <= UINT32_MAX ? static_cast<uint32_t>(bytes) : UINT32_MAX;
    return QUON_RESULT_SUCCESS;
}

// Offsets and sizes here are in encoded bytes, not content bytes. `first` may be null when only
// the count matters, and should be read only when the count is not zero.
uint32_t quonLooseFileStorage::MainResidentSpans(const quonLooseFileRecord* record,
                                                 quonSpan* first) {
    quonContainer* main = instance->mainContainer;
    if (main == nullptr) return 0;
    quonKey eKey;
    memcpy(eKey.bytes, record->info.eKey, 16);
    return main->GetResidentSpans(&eKey, first, first ? 1 : 0,
                                  quonSpan{0, record->info.encodedSize});
}

bool quonLooseFileStorage::MainHasBase(const quonLooseFileRecord* record) {
    quonContainer* main = instance->mainContainer;
    if (main == nullptr) return false;
    quonKey baseKey;
    memcpy(baseKey.bytes, record->base.eKey, 16);
    // For a key-map patch it is enough that the container knows the base file; for a patch record
    // the base must be resident in full.
    if (record->patchSource == QUON_LOOSE_PATCH_INDEX_KEY_MAP) {
        uint32_t size = 0;
        return main->GetFileSize(&baseKey, &size) == QUON_RESULT_SUCCESS;
    }
    return main->IsFileResident(&baseKey);
}

void quonLooseFileStorage::Untrack(const quonLooseFileRecord* record, const quonKey& key) {
    if (residencyContainer == nullptr) return;
    const quonResult r = residencyContainer->Remove(key);
    if (r != QUON_RESULT_SUCCESS)
        QUON_LOG(4, "Failed to untrack loose file %s. Error(%u) : %s", record->path.c_str(), r,
                 quonResultTextOr(r, ""));
}

// Tells whether the recorded residency explains exactly the bytes on disk. Spans {0,100} and
// {100,50} with 150 bytes on disk give true; with 200 on disk, or with {120,30} as the second
// span, they give false. A mismatch also removes the key's residency, so a later query no longer
// finds it; callers must expect that side effect.
bool quonLooseFileStorage::CheckResidencyPrefix(const quonKey& key, uint32_t size,
                                                const std::string& path, uint32_t sizeOnDisk) {
    if (mode != QUON_LOOSE_RESIDENCY_CONTAINER || residencyContainer == nullptr) return false;
    std::vector<quonLooseSpan> spans(8);
    uint32_t count = residencyContainer->QueryResidentSpans(key, spans.data(), 8, {0, size});
    // The count can exceed the capacity given, so the query is repeated with enough room. The
    // minimum keeps the count within the buffer should the second answer be larger still.
    if (count > 8) {
        spans.resize(count);
        count = std::min<uint32_t>(
            residencyContainer->QueryResidentSpans(key, spans.data(), count, {0, size}), count);
    }
    if (count == 0) return false;
    spans.resize(count);
    std::sort(spans.begin(), spans.end(), [](const quonLooseSpan& a, const quonLooseSpan& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.size < b.size;
    });
    // The resident bytes must be one unbroken run from offset 0 to the end
    // of what is on disk; anything else is not a prefix to resume from.
    uint64_t end = 0;
    bool contiguous = spans[0].offset == 0;
    for (const quonLooseSpan& span : spans) {
        // Only a gap breaks the run; overlapping spans are fine: {0,100} followed by {50,100} ends
        // at 150.
        if (span.offset > end) contiguous = false;
        // Added in 64 bits, since the offset and size of a span near 4 GiB could wrap in 32 and
        // look like a short run.
        end = std::max<uint64_t>(end, uint64_t{span.offset} + span.size);
    }
    if (contiguous && end == sizeOnDisk) return true;
    QUON_LOG(3, "File %s has invalid residency, hashing.", path.c_str());
    // Exists only to give Untrack a path for its log message.
    quonLooseFileRecord tmp;
    tmp.path = path;
    Untrack(&tmp, key);
    return false;
}

// Chooses the action for modes that keep files at their install paths. Without the trust flag, a
// file that is present always ends as IDENTIFY, so its content is checked before it is relied on.
// With the flag, recorded residency can spare that check. Download is what remains when no local
// source is found.
void quonLooseFileStorage::DecideAction(quonLooseFileRecord* record, bool present, uint32_t size,
                                        bool inSource, uint32_t sourceSize, uint32_t flags) {
    const bool trust = (flags & QUON_UPDATE_TRUST_DISK) != 0;
    const uint32_t target = record->info.contentSize;
    bool whole = false;
    uint32_t spans = 0;
    if (mode == QUON_LOOSE_RESIDENCY_CONTAINER && residencyContainer != nullptr) {
        quonLooseSpan span{};
        spans = residencyContainer->QueryResidentSpans(record->storageKey, &span, 1, {0, target});
        whole = spans == 1 && span.offset == 0 && span.size == target;
    }
    // The disk has the last word: residency recorded for a file that is not there is dropped, or
    // later steps would count bytes that do not exist.
    if (!present && spans > 0) {
        QUON_LOG(4, "File %s has invalid residency.", record->path.c_str());
        Untrack(record, record->storageKey);
        spans = 0;
        whole = false;
    }
    uint8_t& action = record->action;
    if (record->change == 2 && record->hasPatch) {
        // The size already equals the target's, so the update may have been applied before. That
        // is checked first, because patching a file that is already new would go wrong.
        if (present && size == target) {
            action = trust && whole ? QUON_LOOSE_ACTION_COMPLETE : QUON_LOOSE_ACTION_IDENTIFY;
            return;
        }
        if (present && !trust) {
            action = QUON_LOOSE_ACTION_IDENTIFY;
            return;
        }
        // The file is trusted but not of the target's size, so it may be the old content. It
        // serves as patch base only if the old key's residency accounts for all of its bytes;
        // otherwise it is identified.
        if (present && (record->patchSource == QUON_LOOSE_PATCH_INDEX_KEY_MAP ||
                        size == record->base.contentSize)) {
            action = CheckResidencyPrefix(record->baseStorageKey, record->base.contentSize,
                                          record->path, size)
                         ? QUON_LOOSE_ACTION_PATCH
                         : QUON_LOOSE_ACTION_IDENTIFY;
            if (action == QUON_LOOSE_ACTION_PATCH)
                record->baseLocation = QUON_PATCH_BASE_LOOSE_STORAGE;
            return;
        }
        // Reached when the file is absent, or when a trusted file has neither the target's size
        // nor the base size a patch record needs. Sources are tried in turn: what
        // SelectPatchSource finds, a base in the main container, a base in the install source
        // (identified before use), and last the download.
        if (SelectPatchSource(record)) {
            action = QUON_LOOSE_ACTION_FROM_CONTAINER;
        } else if (MainHasBase(record)) {
            action = QUON_LOOSE_ACTION_PATCH;
            record->baseLocation = QUON_PATCH_BASE_MAIN_CONTAINER;
        } else if (inSource && (record->patchSource == QUON_LOOSE_PATCH_INDEX_KEY_MAP ||
                                sourceSize == record->base.contentSize)) {
            action = QUON_LOOSE_ACTION_IDENTIFY_SOURCE;
            record->baseLocation = QUON_PATCH_BASE_INSTALL_SOURCE;
        } else {
            action = QUON_LOOSE_ACTION_DOWNLOAD;
        }
        return;
    }
    if (!present) {
        action = SelectPatchSource(record) ? QUON_LOOSE_ACTION_FROM_CONTAINER
                 : inSource                ? QUON_LOOSE_ACTION_IDENTIFY_SOURCE
                                           : QUON_LOOSE_ACTION_DOWNLOAD;
        return;
    }
    if (size == target) {
        if (!trust) {
            action = QUON_LOOSE_ACTION_IDENTIFY;
        } else if (whole) {
            // Several spans can cover the file without being `whole`: with a target of 100, {0,60}
            // and {60,40} count as two spans, yet form an unbroken prefix, and so lead to RESUME.
            action = QUON_LOOSE_ACTION_COMPLETE;
        } else if (CheckResidencyPrefix(record->storageKey, target, record->path, size)) {
            // With no usable residency, a matching size is enough if a base build was read and did
            // not mark the file as modified. A modified file may have kept its size, so it has to
            // be identified.
            action = QUON_LOOSE_ACTION_RESUME;
        } else if (baseBuild && record->change != 2) {
            action = QUON_LOOSE_ACTION_COMPLETE;
        } else {
            action = QUON_LOOSE_ACTION_IDENTIFY;
        }
        return;
    }
    // A size other than the target's can be a partial write: with a target of 100, 40 bytes on
    // disk and residency {0,40}, the rest is resumed.
    action = trust && CheckResidencyPrefix(record->storageKey, target, record->path, size)
                 ? QUON_LOOSE_ACTION_RESUME
                 : QUON_LOOSE_ACTION_IDENTIFY;
}

// Here the container's index decides and the install path is not looked at, since the content
// lives in the container's files and the paths are linked at clean-up. Unlike on disk, the
// resident spans need not form a prefix: any resident part leads to RESUME.
void quonLooseFileStorage::DecideHardLinkAction(quonLooseFileRecord* record) {
    const uint32_t target = record->info.contentSize;
    quonLooseSpan span{};
    const uint32_t spans =
        hardLinkContainer->QueryResidentSpans(record->storageKey, &span, 1, {0, target});
    if (spans == 1 && span.offset == 0 && span.size == target) {
        record->action = QUON_LOOSE_ACTION_COMPLETE;
        return;
    }
    if (spans > 0) {
        record->action = QUON_LOOSE_ACTION_RESUME;
        return;
    }
    if (SelectPatchSource(record)) {
        record->action = QUON_LOOSE_ACTION_FROM_CONTAINER;
        return;
    }
    if (!record->hasPatch) {
        record->action = QUON_LOOSE_ACTION_DOWNLOAD;
        return;
    }
    quonLooseSpan base{};
    const uint32_t baseSpans = hardLinkContainer->QueryResidentSpans(
        record->baseStorageKey, &base, 1, {0, record->base.contentSize});
    const bool baseWhole =
        baseSpans == 1 && base.offset == 0 && base.size == record->base.contentSize;
    if (baseWhole || (baseSpans > 0 && record->patchSource == QUON_LOOSE_PATCH_INDEX_KEY_MAP)) {
        char path[kZcPathBufferSize];
        // The old content is linked to the install path first, and the base is said to be in loose
        // storage only if that worked. If the link fails, the file is downloaded instead.
        const bool linked =
            quonJoinLoosePath(path, installDirectory.c_str(), record->path.c_str()) &&
            hardLinkContainer->CreateHardLink(path, record->baseStorageKey) == QUON_RESULT_SUCCESS;
        record->action = linked ? QUON_LOOSE_ACTION_PATCH : QUON_LOOSE_ACTION_DOWNLOAD;
        if (linked) record->baseLocation = QUON_PATCH_BASE_LOOSE_STORAGE;
        return;
    }
    // The base is only partly in the hard-link container. A key-map patch has already been handled
    // above, so this is a patch record, which needs the whole base from the main container.
    if (baseSpans > 0) {
        quonContainer* main = instance->mainContainer;
        quonKey baseKey;
        memcpy(baseKey.bytes, record->base.eKey, 16);
        const bool has = main != nullptr && main->IsFileResident(&baseKey);
        record->action = has ? QUON_LOOSE_ACTION_PATCH : QUON_LOOSE_ACTION_DOWNLOAD;
        if (has) record->baseLocation = QUON_PATCH_BASE_MAIN_CONTAINER;
        return;
    }
    const bool has = MainHasBase(record);
    record->action = has ? QUON_LOOSE_ACTION_PATCH : QUON_LOOSE_ACTION_DOWNLOAD;
    if (has) record->baseLocation = QUON_PATCH_BASE_MAIN_CONTAINER;
}

// Variant for background downloads; the install source plays no part. With a base build, unchanged
// files are complete on the manifests' word, and modified ones with a patch are patched, whatever
// the disk holds.
void quonLooseFileStorage::DecideBackground(quonLooseFileRecord* record, bool present,
                                            uint32_t size) {
    if (mode == QUON_LOOSE_HARD_LINK_CONTAINER &&
        hardLinkContainer->QueryResidency(record->storageKey)) {
        record->action = QUON_LOOSE_ACTION_COMPLETE;
        return;
    }
    if (mode != QUON_LOOSE_HARD_LINK_CONTAINER) {
        if (baseBuild && record->change == 0) {
            record->action = QUON_LOOSE_ACTION_COMPLETE;
            return;
        }
        if (baseBuild && record->change == 2 && record->hasPatch) {
            record->action = QUON_LOOSE_ACTION_PATCH;
            return;
        }
        // Without a base build, the right size alone is not enough: residency has to confirm every
        // byte, otherwise the file is identified. In containerless mode there is no residency, so
        // it is always identified.
        if (!baseBuild && present && size == record->info.contentSize) {
            record->action = CheckResidencyPrefix(record->storageKey, size, record->path, size)
                                 ? QUON_LOOSE_ACTION_COMPLETE
                                 : QUON_LOOSE_ACTION_IDENTIFY;
            return;
        }
    }
    quonSpan first{};
    // Measured against the encoded size: of 1000 encoded bytes, one span {0,1000} gives
    // FROM_CONTAINER, {0,400} gives RESUME, and none gives DOWNLOAD, or PATCH if the hard-link
    // container holds the whole base.
    const uint32_t spans = MainResidentSpans(record, &first);
    if (spans == 0) {
        record->action = QUON_LOOSE_ACTION_DOWNLOAD;
        if (mode == QUON_LOOSE_HARD_LINK_CONTAINER && record->hasPatch &&
            hardLinkContainer->QueryResidency(record->baseStorageKey)) {
            record->action = QUON_LOOSE_ACTION_PATCH;
            record->baseLocation = QUON_PATCH_BASE_LOOSE_STORAGE;
        }
    } else if (spans == 1 && first.offset == 0 && first.size == record->info.encodedSize) {
        record->action = QUON_LOOSE_ACTION_FROM_CONTAINER;
    } else {
        record->action = QUON_LOOSE_ACTION_RESUME;
    }
}

namespace {

// A folder opened once for the look-ups of all loose files beneath it,
// instead of once for each file; closed at the end of the scope.
struct LookUpFolder {
    explicit LookUpFolder(const std::string& path) {
        // An empty path keeps fd at -1 and error at ENOENT, so every LookUp through this folder
        // answers "not there" without touching the disk.
        if (path.empty()) return;
        fd = platform::OpenFolder(path.c_str());
        // Kept at once, because LookUp puts it back into errno for each file, long after other
        // calls have overwritten it.
        error = fd < 0 ? errno : 0;
    }
    ~LookUpFolder() {
        if (fd >= 0) platform::CloseDescriptor(fd);
    }
    // A copy would close the same descriptor a second time, perhaps after it had been given to
    // another file.
    LookUpFolder(const LookUpFolder&) = delete;
    LookUpFolder& operator=(const LookUpFolder&) = delete;
    int fd = -1;
    int error = ENOENT;
};

}  // namespace

// Runs after BuildLooseFileSet. Patches are attached first, since the decisions depend on hasPatch
// and patchSource; duplicates are folded last, since the choice of primary depends on the actions.
// A path that is too long or a failed look-up in the install directory ends it early, with later
// records undecided.
quonResult quonLooseFileStorage::Prepare(uint32_t updateFlags) {
    FindPatchSources();
    const bool background = (updateFlags & QUON_UPDATE_BACKGROUND_DOWNLOAD) != 0;
    const bool hardLinks = mode == QUON_LOOSE_HARD_LINK_CONTAINER;
    const LookUpFolder install(hardLinks ? std::string() : installDirectory);
    const LookUpFolder source(hardLinks || background ? std::string() : installSourceDirectory);
    // The added unit is the separator. An install directory of 30 units leaves 259 - 31 = 228 for
    // the relative path, so the joined path has at most 259; if the directory uses up everything,
    // the limit is 0 and any non-empty path is refused.
    const uint32_t installUnits = Utf16Units(installDirectory) + 1;
    const uint32_t limit = installUnits < 259 ? 259 - installUnits : 0;
    for (quonLooseFileRecord* record : looseFiles) {
        if (Utf16Units(record->path) > limit) {
            QUON_LOG(4, "Loose file '%s' path is too long for install directory '%s'",
                     record->path.c_str(), installDirectory.c_str());
            return QUON_RESULT_PATH_TOO_LONG;
        }
        if (hardLinks) {
            if (background) {
                DecideBackground(record, false, 0);
            } else {
                DecideHardLinkAction(record);
            }
            continue;
        }
        bool present = false;
        uint32_t size = 0;
        const quonResult r = LookUp(install.fd, install.error, record->path, &present, &size);
        if (r != QUON_RESULT_SUCCESS) return r;
        // Read and cleared by the containerless handle's first in-place open, which then creates
        // the file's temporary without looking for the file again.
        record->missing = present ? 0 : 1;
        if (background) {
            DecideBackground(record, present, size);
            continue;
        }
        bool inSource = false;
        uint32_t sourceSize = 0;
        if (!installSourceDirectory.empty()) {
            const quonResult s =
                LookUp(source.fd, source.error, record->path, &inSource, &sourceSize);
            // The install source is only an extra, so an error there just means the file is not
            // taken from it, whereas an error in the install directory ends the planning.
            if (s != QUON_RESULT_SUCCESS) {
                QUON_LOG(4, "Failed to get source-dir data for %s, skipping. Error(%u) : %s",
                         record->path.c_str(), s, quonResultTextOr(s, ""));
                inSource = false;
            }
        }
        DecideAction(record, present, size, inSource, sourceSize, updateFlags);
    }
    // Has to come before identifyList is filled, so that only the file kept for each content is
    // identified and not its duplicates too.
    CollectDuplicates();
    for (quonLooseFileRecord* record : looseFiles) {
        if (record->action == QUON_LOOSE_ACTION_IDENTIFY_SOURCE ||
            record->action == QUON_LOOSE_ACTION_IDENTIFY)
            identifyList.push_back(record);
    }
    return QUON_RESULT_SUCCESS;
}

// Keeps one record for each content key in looseFiles; the paths of the others move into the key's
// duplicate set, from which CleanUp makes them. The list ends up ordered by content key rather
// than in manifest order.
void quonLooseFileStorage::CollectDuplicates() {
    // By content key, files of one key in the order they came.
    std::vector<quonKeyOrder> order(looseFiles.size());
    for (size_t i = 0; i < looseFiles.size(); ++i)
        order[i] = quonKeyOrder::Of(looseFiles[i]->info.cKey, 16, static_cast<uint32_t>(i));
    std::sort(order.begin(), order.end());
    std::vector<quonLooseFileRecord*> sorted(looseFiles.size());
    for (size_t k = 0; k < order.size(); ++k) sorted[k] = looseFiles[order[k].position];
    looseFiles.swap(sorted);
    std::vector<quonLooseFileRecord*> kept;
    for (size_t i = 0; i < looseFiles.size();) {
        size_t end = i + 1;
        while (end < looseFiles.size() &&
               memcmp(looseFiles[end]->info.cKey, looseFiles[i]->info.cKey, 16) == 0)
            ++end;
        quonLooseFileRecord* primary = looseFiles[i];
        if (end - i > 1) {
            quonLooseFileDuplicateSet& set = duplicates[KeyBytes(primary->info.cKey, 16)];
            memcpy(set.contentKey.bytes, primary->info.cKey, 16);
            for (size_t j = i + 1; j < end; ++j) {
                quonLooseFileRecord* other = looseFiles[j];
                // Equal ranks keep the earlier file. For a (IDENTIFY), b (COMPLETE) and c
                // (DOWNLOAD), b takes over from a, and the set ends with primary b and paths a and
                // c. Only the local pointers are swapped.
                if (ActionRank(other->action) < ActionRank(primary->action))
                    std::swap(primary, other);
                set.paths.push_back(other->path);
            }
            set.primary = primary;
        }
        kept.push_back(primary);
        i = end;
    }
    looseFiles.swap(kept);
}

// Deletes the files first, then their keys in the container. A file that cannot be deleted is
// logged and passed over; a key that cannot be removed ends the call only in hard-link mode. In
// containerless mode the keys need no work.
quonResult quonLooseFileStorage::RemoveObsoleteFiles() {
    for (const std::string& path : obsoletePaths) {
        // A path that climbs out or does not fit a path buffer is skipped,
        // never cut into another path.
        char full[kZcPathBufferSize];
        if (!quonJoinLoosePath(full, installDirectory.c_str(), path.c_str())) {
            QUON_LOG(3, "Skipping obsolete loose file %s: its path is not usable.", path.c_str());
            continue;
        }
        const quonResult r = quonDeleteLooseFileBeneath(installDirectory.c_str(), path.c_str(),
                                                        instance, deleteCallback, deleteUserData);
        if (r != QUON_RESULT_SUCCESS)
            QUON_LOG(4, "Failed to remove obsolete loose file %s", path.c_str());
    }
    for (const quonKey& key : obsoleteKeys) {
        quonResult r = QUON_RESULT_SUCCESS;
        if (mode == QUON_LOOSE_RESIDENCY_CONTAINER && residencyContainer) {
            r = residencyContainer->Remove(key);
        } else if (mode == QUON_LOOSE_HARD_LINK_CONTAINER && hardLinkContainer) {
            r = hardLinkContainer->Remove(key);
        }
        if (r == QUON_RESULT_SUCCESS) continue;
        QUON_LOG(4, "Failed to remove obsolete file from storage. Error(%u) : %s", r,
                 quonResultTextOr(r, ""));
        if (mode == QUON_LOOSE_HARD_LINK_CONTAINER) return r;
    }
    return QUON_RESULT_SUCCESS;
}

namespace {

// Makes root/relative a hard link to the key's file, its folders made
// beneath root without following links.
quonResult LinkBeneath(quonHardLinkContainer* container, const std::string& root,
                       const std::string& relative, const quonKey& key) {
    std::string name;
    const int dir = quonOpenParentBeneath(root.c_str(), relative.c_str(), true, &name);
    if (dir < 0) return QUON_RESULT_INVALID_PARAMETER;
    // The open was needed only to make the parent folders; the link itself is made by full path.
    platform::CloseDescriptor(dir);
    char path[kZcPathBufferSize];
    if (!quonJoinLoosePath(path, root.c_str(), relative.c_str()))
        return QUON_RESULT_INVALID_PARAMETER;
    return container->CreateHardLink(path, key);
}

}  // namespace

// Copies every duplicate from its primary, each copy with its residency
// taken away before and given back after. Creating and filling the files is
// what takes the time and the copies do not depend on one another, so they
// run on the instance's stream workers (idle once the batches are done),
// several at a time. False when a copy failed; no further copy is started
// once one has.
bool quonLooseFileStorage::CopyDuplicates(const std::vector<DuplicateCopy>& copies,
                                          bool residency) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    // A few threads are enough: beyond that they wait on the file system's
    // own locks of the folders and inodes they create. A handful of copies
    // is done sooner here than handed out.
    constexpr size_t kCopiers = 4;
    // Counts the helpers besides this thread: 7 copies get none, 20 get two, and 32 or more get
    // four.
    RunShared(instance, std::min(kCopiers, copies.size() / 8), [&] {
        while (!failed.load()) {
            const size_t i = next.fetch_add(1);
            if (i >= copies.size()) break;
            // A copy already under way on another thread still finishes; the flag only keeps the
            // runs from taking further items.
            if (!CopyDuplicate(copies[i], residency)) failed = true;
        }
    });
    return !failed.load();
}

bool quonLooseFileStorage::CopyDuplicate(const DuplicateCopy& copy, bool residency) {
    const char* path = copy.path->c_str();
    // Taken away before the file is touched, so that a copy that breaks off leaves no record
    // claiming the path holds the whole content. Residency errors are only logged; just the copy
    // itself decides the result.
    if (residency) {
        const quonResult r = residencyContainer->Remove(copy.key);
        if (r != QUON_RESULT_SUCCESS)
            QUON_LOG(3, "Failed to update duplicate residency(a) for file %s. Error(%u) : %s", path,
                     r, quonResultTextOr(r, ""));
    }
    QUON_LOG(1, "Copying duplicate loose file \"%s\"->\"%s\".", copy.primary->path.c_str(), path);
    if (!quonCopyLooseFileBeneath(installDirectory.c_str(), copy.primary->path.c_str(),
                                  installDirectory.c_str(), path)) {
        const uint32_t code = platform::Win32ErrorFromErrno(errno);
        char text[kQuonSystemErrorTextSize];
        quonGetSystemErrorText(text, code);
        QUON_LOG(4, "Failed to copy duplicate loose file %s. Error(%u) : %s", path, code, text);
        return false;
    }
    if (residency) {
        // Records the new file as whole, with the same call the residency handle's Finalize makes,
        // and only once the copy has succeeded.
        const quonResult r =
            residencyContainer->Reserve(copy.key, copy.primary->info.contentSize, 0, true);
        if (r != QUON_RESULT_SUCCESS)
            QUON_LOG(3, "Failed to update duplicate residency(b) for file %s. Error(%u) : %s", path,
                     r, quonResultTextOr(r, ""));
    }
    return true;
}

namespace {

// The residency container's keys, listed beside the clean-up's duplicate
// copies. The copies change only the duplicates' own keys, which are live
// whether the listing sees them or not, so nothing it finds differs in what
// is removed after.
struct KeyListing {
    // Shaped as a plain function with a void pointer so that it can run on its own thread. `keys`
    // and `ok` belong to that thread until it is joined, and `ok` stays false unless the listing
    // succeeded.
    static void Run(void* self) {
        auto* listing = static_cast<KeyListing*>(self);
        listing->ok = listing->container->ListKeys(&listing->keys) == QUON_RESULT_SUCCESS;
    }
    quonResidencyContainer* container;
    std::vector<quonKey> keys{};
    bool ok = false;
};

}  // namespace

// Last step, after the primaries have been written: links or copies every remaining path into
// place, then removes residency of keys no longer in use. The early returns leave that removal
// undone.
quonResult quonLooseFileStorage::CleanUp() {
    // The keys still in use, as words: sorted once and searched for each
    // listed key.
    std::vector<quonKeyOrder> live;
    const bool residency = mode == QUON_LOOSE_RESIDENCY_CONTAINER && residencyContainer;
    KeyListing listing{residencyContainer};
    std::optional<zcRunAside> lister;  // joined before `listing` goes
    if (residency) {
        lister.emplace(KeyListing::Run, &listing);
        live.reserve(looseFiles.size() * 2);
        // Collects the primaries' keys; the duplicates' own keys are added below, as each one's
        // path gives it a different key.
        for (const quonLooseFileRecord* record : looseFiles)
            live.push_back(quonKeyOrder::Of(record->storageKey.bytes, 16, 0));
    }
    if (mode == QUON_LOOSE_HARD_LINK_CONTAINER && hardLinkContainer) {
        for (const quonLooseFileRecord* record : looseFiles) {
            const quonResult r =
                LinkBeneath(hardLinkContainer, installDirectory, record->path, record->storageKey);
            if (r != QUON_RESULT_SUCCESS) {
                QUON_LOG(3, "Failed to create hardlink for loose file %s. Error(%u) : %s",
                         record->path.c_str(), r, quonResultTextOr(r, ""));
                return r;
            }
        }
    }
    std::vector<DuplicateCopy> copies;
    for (auto& entry : duplicates) {
        const quonLooseFileDuplicateSet& set = entry.second;
        const quonLooseFileRecord* primary = set.primary;
        for (const std::string& path : set.paths) {
            if (mode == QUON_LOOSE_HARD_LINK_CONTAINER && hardLinkContainer) {
                const quonResult r =
                    LinkBeneath(hardLinkContainer, installDirectory, path, primary->storageKey);
                if (r != QUON_RESULT_SUCCESS) {
                    QUON_LOG(3, "Failed to create hardlink for duplicate file %s. Error(%u) : %s",
                             path.c_str(), r, quonResultTextOr(r, ""));
                    return r;
                }
                continue;
            }
            // Holds pointers to the primary and to the path inside its duplicate set, so the sets
            // must not change until the copies are done.
            DuplicateCopy copy{primary, &path, {}};
            if (residency) {
                copy.key = quonComputeResidencyKey(primary->info.cKey, path.c_str());
                // Without this, the sweep at the end could take the copy's fresh residency for a
                // leftover and remove it.
                live.push_back(quonKeyOrder::Of(copy.key.bytes, 16, 0));
            }
            copies.push_back(copy);
        }
    }
    if (!CopyDuplicates(copies, residency)) return QUON_RESULT_UNKNOWN_FAILURE;
    if (residency) {
        // Compares the key words alone. The sort and the search have to use the same order, or
        // binary_search could miss a live key and its residency would be removed.
        const auto before = [](const quonKeyOrder& a, const quonKeyOrder& b) {
            return CompareKeys(a, b) < 0;
        };
        std::sort(live.begin(), live.end(), before);  // while the listing goes on
        // Nothing in `listing` may be read before this, as the other thread may still be writing
        // it.
        lister->Join();
        // Leftover residency does not spoil the installed files, so a failed listing only skips
        // the sweep and clean-up still succeeds.
        if (!listing.ok) {
            QUON_LOG(3, "Unable to clear potentially stale residency.");
            return QUON_RESULT_SUCCESS;
        }
        for (const quonKey& key : listing.keys)
            if (!std::binary_search(live.begin(), live.end(), quonKeyOrder::Of(key.bytes, 16, 0),
                                    before))
                residencyContainer->Remove(key);
    }
    return QUON_RESULT_SUCCESS;
}
