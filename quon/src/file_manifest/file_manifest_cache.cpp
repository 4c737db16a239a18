/*
 * Reads a build's file manifests through a supplied function, keeps the parsed readers by E-key
 * and resolves batches of keys against them. ReadManifests gets each configured manifest from
 * ReadManifest, then passes over their files with ResolveFile, which finds the caller's records
 * through a map. One shared mutex guards root_, manifests_ and manifestKeys_: shared for looking,
 * exclusive for changing. It is not held while a manifest is read or its files are visited;
 * counted references keep the readers alive there.
 */
#include "quon/src/file_manifest/file_manifest_cache.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/zc/zc_hex.h"
#include "core/zc/zc_log.h"
#include "quon/src/immediate_read.h"

#define QUON_FMC_LOG(severity, ...)                                                              \
    zcLogChannelPrintf("quon", severity, "quon/src/file_manifest/file_manifest_cache", __LINE__, \
                       __VA_ARGS__)

quonFileManifestCache::quonFileManifestCache(const quonBuildConfig* buildConfig,
                                             const quonEncodingTable* table, ReadFileFunction read,
                                             void* readUserData)
    : buildConfig_(buildConfig), table_(table), read_(read), readUserData_(readUserData) {}

// Takes the arguments that read_ is called with, `instance` standing for readUserData_. It must
// point to a quonInstance, as the cast checks nothing.
quonResult quonFileManifestCache::ReadImmediately(void* instance, const quonFileInfo& file,
                                                  uint8_t* destination, uint32_t size,
                                                  uint32_t* delivered) {
    return quonImmediateReadFile(static_cast<quonInstance*>(instance), file, destination, 0, size,
                                 delivered, 0);
}

// Looks under the shared lock, reads and parses with no lock held, and stores under the exclusive
// one, so a slow read does not hold up other callers. *out is set only on success.
quonResult quonFileManifestCache::ReadManifest(const quonFileInfo& file,
                                               zcRefPtr<quonFileManifestReader>* out) {
    quonKey key{};
    memcpy(key.bytes, file.eKey, 16);
    {
        // A manifest already cached is not read again.
        std::shared_lock<std::shared_mutex> hold(lock_);
        if (const auto* cached = manifests_.Find(key)) {
            *out = cached->value;
            return QUON_RESULT_SUCCESS;
        }
    }
    // The shared lock ended with its block. A std::shared_mutex cannot be upgraded, so asking for
    // the exclusive lock with the shared one still held could deadlock.
    uint8_t* area = nullptr;
    auto reader = zcRefPtr<quonFileManifestReader>::Adopt(
        quonFileManifestReader::Create(file.contentSize, &area));
    if (!reader) return QUON_RESULT_UNKNOWN_FAILURE;
    uint32_t delivered = 0;
    quonResult r = read_ ? read_(readUserData_, file, area, file.contentSize, &delivered)
                         : quonResult{QUON_RESULT_NOT_AVAILABLE};
    // A read that succeeds with 900 of 1000 bytes counts as truncated, so ParseHeader never gets a
    // partly filled buffer.
    if (r == QUON_RESULT_SUCCESS && delivered < file.contentSize) r = QUON_RESULT_TRUNCATED;
    if (r != QUON_RESULT_SUCCESS) {
        char key[33];
        zcKeyToHexString(key, file.eKey);
        // The bound keeps a result code without a text from indexing past the table.
        QUON_FMC_LOG(4, "Failed to read file manifest: %s. Error (%u): %s", key, r,
                     r < kQuonResultCount ? quonResultText[r] : "");
        return r;
    }
    // Parsed before it is stored, so a manifest with a bad header does not enter the cache and the
    // next call reads it again.
    if (!reader->ParseHeader(area, file.contentSize)) return QUON_RESULT_INVALID_PARAMETER;
    // Two threads may have read it at once: the first copy stored is kept.
    std::unique_lock<std::shared_mutex> hold(lock_);
    auto* cached = manifests_.Find(key);
    if (cached == nullptr) cached = manifests_.Insert(key, reader).entry;
    if (cached == nullptr) return QUON_RESULT_UNKNOWN_FAILURE;
    *out = cached->value;
    return QUON_RESULT_SUCCESS;
}

// root_ becomes the given reader on each call, while a reader already cached under the key stays
// in place.
quonResult quonFileManifestCache::AddReader(const uint8_t* eKey,
                                            const zcRefPtr<quonFileManifestReader>& reader) {
    if (!reader || reader->Data() == nullptr) return QUON_RESULT_INVALID_PARAMETER;
    quonKey key{};
    memcpy(key.bytes, eKey, 16);
    std::unique_lock<std::shared_mutex> hold(lock_);
    root_ = reader;
    if (!manifests_.Find(key) && !manifests_.Insert(key, reader).entry)
        return QUON_RESULT_UNKNOWN_FAILURE;
    return QUON_RESULT_SUCCESS;
}

void quonFileManifestCache::RegisterManifestKey(const uint8_t* eKey, uint32_t length) {
    quonKey key{};
    // At most 16 bytes are taken and the rest stays zero, so the same key registered with lengths
    // 9 and 16 makes two different entries unless its tail is zero.
    memcpy(key.bytes, eKey, std::min<uint32_t>(length, 16));
    std::unique_lock<std::shared_mutex> hold(lock_);
    manifestKeys_.Insert(key);
}

// The reference is copied under the lock, so the caller's reader survives a later Clear. It is
// null until AddReader has supplied one.
zcRefPtr<quonFileManifestReader> quonFileManifestCache::Root() {
    std::shared_lock<std::shared_mutex> hold(lock_);
    return root_;
}

uint32_t quonFileManifestCache::CachedCount() {
    std::shared_lock<std::shared_mutex> hold(lock_);
    return manifests_.Count();
}

void quonFileManifestCache::Clear() {
    std::unique_lock<std::shared_mutex> hold(lock_);
    manifests_.Clear();
    manifestKeys_.Clear();
    root_ = zcRefPtr<quonFileManifestReader>();
}

// `list` points into the bytes of some cached manifest, and the scan finds which. The holder keeps
// that reader alive once the lock is released; 0 is returned when no manifest holds the list.
uint32_t quonFileManifestCache::GetPatchRecords(quonPatchRecord* records, uint32_t capacity,
                                                const uint8_t* list) {
    zcRefPtr<quonFileManifestReader> holder;
    {
        std::shared_lock<std::shared_mutex> hold(lock_);
        for (uint32_t i = 0; i < manifests_.Count(); ++i) {
            if (manifests_[i].value->Holds(list)) {
                holder = manifests_[i].value;
                break;
            }
        }
    }
    return holder ? holder->GetPatchRecords(records, capacity, list) : 0;
}

namespace {

struct Resolve {
    zcHashMap<quonKey, quonFileManifestMeta*>* map;
    uint32_t keyLength;
    bool byEKey;
    const quonEncodingTable* table;
};

// Files nobody asked for are skipped, and the answer is always true so that the pass goes on. If a
// key turns up again, the later file's info replaces the earlier one.
bool ResolveFile(void* user, const quonFileInfo& file) {
    const Resolve& r = *static_cast<Resolve*>(user);
    quonKey key{};
    if (r.byEKey) {
        // The remaining bytes stay zero, just as ReadManifests builds its map keys; otherwise
        // shortened keys would not match.
        memcpy(key.bytes, file.eKey, r.keyLength);
    } else {
        memcpy(key.bytes, file.cKey, 16);
    }
    auto* hit = r.map->Find(key);
    if (hit == nullptr) return true;
    quonFileManifestMeta* meta = hit->value;
    meta->info = file;
    // A manifest may give no e-spec, so the encoding table is asked. The outcome is not checked:
    // the file counts as found either way.
    if ((meta->info.eSpec == nullptr || meta->info.eSpec[0] == 0) && r.table && r.table->Loaded())
        r.table->FindESpecForEKey(file.eKey, file.eKeyLength, &meta->info.eSpec);
    meta->flags |= 1;
    return true;
}

}  // namespace

// `keys` holds `count` keys of 16 bytes each, and metas[i] answers the i-th. A key found nowhere
// is no error; its bit 0 simply stays clear. If a manifest cannot be read, the call ends before
// any record is touched.
quonResult quonFileManifestCache::ReadManifests(const uint8_t* keys, uint32_t count,
                                                uint32_t keyLength, quonFileManifestMeta* metas,
                                                bool byEKey) {
    std::vector<zcRefPtr<quonFileManifestReader>> manifests;
    const uint32_t manifestCount = buildConfig_ ? buildConfig_->fileManifests.Count() : 0;
    for (uint32_t i = 0; i < manifestCount; ++i) {
        const quonConfigKeyEntry& entry = buildConfig_->fileManifests[i];
        quonFileInfo file{};
        memcpy(file.cKey, entry.contentKey.bytes, 16);
        file.contentSize = entry.contentSize;
        memcpy(file.eKey, entry.encodingKey.bytes, 16);
        file.encodedSize = entry.encodingSize;
        file.eSpec = entry.eSpec.CStr();
        file.eKeyLength = 16;
        zcRefPtr<quonFileManifestReader> reader;
        const quonResult r = ReadManifest(file, &reader);
        if (r != QUON_RESULT_SUCCESS) return r;
        manifests.push_back(std::move(reader));
    }
    const zcRefPtr<quonFileManifestReader> root = Root();
    uint32_t length = std::min<uint32_t>(keyLength, 16);
    // Keys can be matched only on bytes the manifest stores: a keyLength of 16 with 9-byte E-keys
    // gives 9.
    if (root) length = std::min<uint32_t>(length, root->EKeySize());

    zcHashMap<quonKey, quonFileManifestMeta*> map;
    for (uint32_t i = 0; i < count; ++i) {
        metas[i].flags &= ~1u;
        quonKey key{};
        // The step is 16 bytes whatever the key length, computed in 64 bits so a large count
        // cannot overflow. C-keys are compared in full.
        memcpy(key.bytes, keys + 16ull * i, byEKey ? length : 16);
        if (!map.Insert(key, &metas[i]).entry) return QUON_RESULT_UNKNOWN_FAILURE;
    }
    Resolve resolve{&map, length, byEKey, table_};
    for (const auto& m : manifests) m->ForEachFile(ResolveFile, &resolve);
    return QUON_RESULT_SUCCESS;
}
