#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/zc/zc_hash_map.h"
#include "quon/src/container/container.h"
#include "quon/src/patch_record.h"
#include "quon/src/result.h"
#include "quon/src/stats.h"

// A keyed patch of the patch index (blocks 5, 6 and 10).
struct quonPatchIndexRecord {
    uint8_t firstKey[16];
    const char* blockText;  // always null
    uint32_t value1;
    uint8_t secondKey[16];
    uint32_t value2;
    uint32_t value3;
    const char* eSpec;  // null when the entry names none
    uint32_t value4;
    uint8_t keySize;
};

// A patch entry of the patch index (blocks 3 and 9).
struct quonPatchEntry {
    uint8_t baseKey[16];
    uint32_t baseValue;
    uint32_t value2;
    uint32_t value3;
    const char* eSpec;  // into the e-spec strings; offset 0 is their start
};

// The patch index: for files missing locally, the patches that make them
// from a base the instance may hold, in three maps by target key (the
// first 9 bytes count). Every integer of the file is little-endian.
class quonPatchIndex {
public:
    quonPatchIndex() = default;
    quonPatchIndex(const quonPatchIndex&) = delete;
    quonPatchIndex& operator=(const quonPatchIndex&) = delete;

    // Replaces the whole content with the decoded file's. The container
    // (may be null) answers residency: with it, patch entries of targets it
    // holds are dropped, and with `filter` keyed patches and patch entries are
    // kept only where it holds the base. Unknown blocks are reported as event
    // lines to `stats` (may be null). The data is needed only during the call.
    quonResult Parse(const uint8_t* data, uint64_t size, bool filter,
                     quonContainer* container = nullptr, quonStatsSink* stats = nullptr);

    const quonPatchIndexRecord* FindPatchByKey(const uint8_t* key) const;
    const quonPatchRecord* FindPatchForTarget(const uint8_t* key) const;
    const quonPatchEntry* FindEntryByKey(const uint8_t* key) const;

    uint32_t HeaderSize() const { return headerSize_; }
    uint32_t HeaderValueA() const { return headerA_; }
    uint32_t HeaderValueB() const { return headerB_; }
    const uint8_t* HeaderKey() const { return headerKey_; }
    const std::string& HeaderText() const { return headerText_; }
    const std::string& ESpecStrings() const { return eSpecs_; }
    uint8_t KeyedPatchKeySize() const { return keyedKeySize_; }
    uint8_t TargetPatchKeySize() const { return targetKeySize_; }
    uint8_t PatchEntryKeySize() const { return entryKeySize_; }

    // The 9 key bytes the maps hash and compare.
    struct Key9 {
        uint8_t bytes[9];
    };

private:
    struct Cursor;
    struct BlockRef {
        uint32_t id;
        uint32_t size;
    };

    void Reset();
    quonResult ReadBlock(uint32_t id, uint64_t offset, uint32_t size);
    quonResult ReadESpecBlock(Cursor& c);
    static void ReadFlaggedHeader(Cursor& c, uint32_t* k, uint32_t* count, uint32_t* flags);
    static bool KeySizeFits(uint32_t id, uint32_t k);
    quonResult ReadTargetPatches(uint32_t id, Cursor& c);
    quonResult ReadKeyedPatches(uint32_t id, Cursor& c);
    quonResult ReadPatchEntries(uint32_t id, Cursor& c);
    bool ESpecAt(Cursor& c, uint32_t id, bool present, const char** text, bool nullForZero);
    void ReportUnknownBlock(uint32_t id, unsigned severity);

    const uint8_t* data_ = nullptr;
    bool filter_ = false;
    quonContainer* container_ = nullptr;
    quonStatsSink* stats_ = nullptr;

    uint32_t headerSize_ = 0;
    uint32_t headerA_ = 0;
    uint32_t headerB_ = 0;
    uint8_t headerKey_[16] = {};
    std::string headerText_;
    std::string eSpecs_;
    uint32_t eSpecWidth_ = 0;
    std::vector<BlockRef> blocks_;
    zcHashMap<uint32_t, uint64_t> blockOffsets_;
    uint8_t keyedKeySize_ = 0;
    std::string block5String_;
    std::string block6String_;
    zcHashMap<Key9, quonPatchIndexRecord> keyed_;
    uint8_t targetKeySize_ = 0;
    zcHashMap<Key9, quonPatchRecord> targets_;
    uint8_t entryKeySize_ = 0;
    zcHashMap<Key9, quonPatchEntry> entries_;
};
