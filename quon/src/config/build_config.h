#pragma once

#include <cstdint>

#include "core/zc/zc_array.h"
#include "core/zc/zc_hash_map.h"
#include "core/zc/zc_string.h"
#include "quon/src/config/config_reader.h"
#include "quon/src/key.h"
#include "quon/src/version.h"

// One manifest reference of a build configuration.
// Its text lives on the library's persistent allocator.
struct quonConfigKeyEntry {
    quonConfigKeyEntry();
    quonConfigKeyEntry(quonConfigKeyEntry&&) = default;

    void Reset();
    void CopyFrom(const quonConfigKeyEntry& other);

    quonKey contentKey{};
    uint32_t contentSize = 0;
    quonKey encodingKey{};
    uint32_t encodingSize = 0;
    zcString eSpec;  // encoding specifier text, stored unparsed
};

struct quonKeyLayout {
    uint8_t chunkBits;
    uint8_t archiveBits;
    uint8_t offsetBits;
    uint32_t alignment;
};

struct quonPartialPriorityEntry {
    quonKey contentKey;
    uint32_t size;
};

// The manifests, indices and key layouts that make up one build. Arrays and
// maps live on the library's persistent allocator.
struct quonBuildConfig {
    quonBuildConfig();
    quonBuildConfig(const quonBuildConfig&) = delete;
    quonBuildConfig& operator=(const quonBuildConfig&) = delete;

    // Back to the freshly constructed, empty record.
    void Reset();

    quonKey patchManifestKey{};
    uint32_t patchManifestSize = 0;
    quonKey patchConfigKey{};
    quonKey rootKey{};
    quonConfigKeyEntry download;
    quonConfigKeyEntry installInEffect;  // filled by validation
    quonConfigKeyEntry install;
    quonConfigKeyEntry installHighVer;
    quonConfigKeyEntry size;
    quonConfigKeyEntry encoding;
    quonConfigKeyEntry vfsRoot;
    quonConfigKeyEntry patchIndex;
    quonConfigKeyEntry buildFileDb;
    uint8_t keyLayoutIndexBits = 0;
    zcArray<quonKeyLayout> keyLayouts;
    zcArray<quonConfigKeyEntry> fileManifests;  // entry n-1 is vfs-<n>
    zcArray<quonPartialPriorityEntry> partialPriority;
    zcHashMap<uint64_t, zcArray<uint64_t>> chunks;  // chunk number -> archive numbers
    zcArray<char> otherBuildLines;                  // "key = value\0" per unrecognised build- key
    quonVersion clientVersion = kQuonVersionUnset;
    bool unsetFlag = false;  // never set by the readers
    bool useHardLinks = false;
};

class quonBuildConfigReader : public quonConfigReader {
public:
    explicit quonBuildConfigReader(quonBuildConfig* config) : config_(config) {}

    bool OnKeyValue(const char* keyBegin, const char* keyEnd, const char* valueBegin,
                    const char* valueEnd) override;
    bool Validate() override;

private:
    bool OnEntryKeys(quonConfigKeyEntry* entry, const char* key, const char* keyEnd,
                     quonConfigValueCursor* value);
    bool OnEntrySizes(quonConfigKeyEntry* entry, const char* key, const char* keyEnd,
                      quonConfigValueCursor* value);
    bool OnEntryESpec(quonConfigKeyEntry* entry, const char* key, const char* keyEnd,
                      quonConfigValueCursor* value);
    bool OnFileManifest(const char* key, const char* keyEnd, quonConfigValueCursor* value);
    bool OnKeyLayout(const char* key, const char* keyEnd, quonConfigValueCursor* value);
    bool OnChunk(const char* key, const char* keyEnd, quonConfigValueCursor* value);
    bool OnPartialPriority(quonConfigValueCursor* value);
    bool OnOtherBuildLine(const char* key, const char* keyEnd, const char* valueBegin,
                          const char* valueEnd);

    quonBuildConfig* config_;
};
