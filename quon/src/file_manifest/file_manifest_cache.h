#pragma once

#include <cstdint>
#include <shared_mutex>

#include "core/zc/zc_hash_map.h"
#include "core/zc/zc_ref_count.h"
#include "quon/src/config/build_config.h"
#include "quon/src/encoding_table/encoding_table.h"
#include "quon/src/file_manifest/file_manifest_reader.h"
#include "quon/src/key.h"
#include "quon/src/result.h"

// The caller's record of one key that ReadManifests resolves: bit 0 of the
// flags word is set when the key was found, and the file record filled.
using quonFileManifestMeta = quonFileMeta;

// The instance's file manifests read so far, by E-key, and the resolution of
// sets of keys to full file records.
class quonFileManifestCache {
public:
    // Reads one whole file (the decoded bytes of `file`) into `destination`;
    // answers the result and the bytes delivered. The instance reads through
    // its container at once where it can, and through a file read otherwise.
    typedef quonResult (*ReadFileFunction)(void* userData, const quonFileInfo& file,
                                           uint8_t* destination, uint32_t size,
                                           uint32_t* delivered);

    // A ReadFileFunction for an instance (the user data): the immediate read
    // from its main container. The read path's file read, for manifests the
    // container does not hold whole, is not built yet.
    static quonResult ReadImmediately(void* instance, const quonFileInfo& file,
                                      uint8_t* destination, uint32_t size, uint32_t* delivered);

    // The build configuration names the manifests; the encoding table (may be
    // null) completes missing e-specs.
    quonFileManifestCache(const quonBuildConfig* buildConfig, const quonEncodingTable* table,
                          ReadFileFunction read, void* readUserData);
    ~quonFileManifestCache() { Clear(); }
    quonFileManifestCache(const quonFileManifestCache&) = delete;
    quonFileManifestCache& operator=(const quonFileManifestCache&) = delete;

    // The manifest of one file: read now, or the one cached under its E-key.
    quonResult ReadManifest(const quonFileInfo& file, zcRefPtr<quonFileManifestReader>* out);

    // Reads (or takes from the cache) every numbered manifest of the build,
    // then resolves `count` 16-byte keys (C-keys, or E-keys of which the
    // first `keyLength` bytes count) into their meta records.
    quonResult ReadManifests(const uint8_t* keys, uint32_t count, uint32_t keyLength,
                             quonFileManifestMeta* metas, bool byEKey);

    // The patches of a patch list that one of the cached manifests holds.
    uint32_t GetPatchRecords(quonPatchRecord* records, uint32_t capacity, const uint8_t* list);

    // The root manifest, read by instance initialisation: kept as the root and
    // cached under its E-key. 3 for a reader whose header was refused.
    quonResult AddReader(const uint8_t* eKey, const zcRefPtr<quonFileManifestReader>& reader);
    // The E-key of a further manifest of the build, its first `length` bytes.
    void RegisterManifestKey(const uint8_t* eKey, uint32_t length);

    zcRefPtr<quonFileManifestReader> Root();
    uint32_t CachedCount();
    void Clear();

private:
    const quonBuildConfig* buildConfig_;
    const quonEncodingTable* table_;
    ReadFileFunction read_;
    void* readUserData_;
    std::shared_mutex lock_;
    zcRefPtr<quonFileManifestReader> root_;
    zcHashMap<quonKey, zcRefPtr<quonFileManifestReader>> manifests_;
    zcHashMap<quonKey> manifestKeys_;
};
