#pragma once

#include <cstdint>

#include "core/zc/zc_ref_count.h"
#include "quon/src/encoding_table/encoding_table.h"
#include "quon/src/patch_record.h"

// One file manifest ("QVFS") in memory: the header, and the container file
// table (CFT) that lists the encoded files of the build with their sizes and
// optional C-keys, e-specs and patches. The object and the manifest's bytes
// are one allocation; the reader is immutable once its header is checked.
class quonFileManifestReader : public zcRefCount {
public:
    static constexpr uint32_t kMinHeaderSize = 38;
    static constexpr uint32_t kESpecHeaderSize = 46;
    enum : uint32_t {
        kFlagCKeys = 1,
        kFlagESpecTable = 2,
        kFlagPatches = 4,
    };

    // A reader with room for `size` bytes behind it and one reference, or
    // null when memory runs out; *dataArea is where the bytes go.
    static quonFileManifestReader* Create(uint32_t size, uint8_t** dataArea);

    // Checks and stores the header and checks the tables against the bytes
    // (every CFT entry inside the CFT, every e-spec offset inside the e-spec
    // table); false, with the data cleared, for a manifest it refuses.
    bool ParseHeader(const uint8_t* data, uint64_t size);

    // The record of each CFT entry in order, until the visitor answers false.
    typedef bool (*Visitor)(void* userData, const quonFileInfo& file);
    void ForEachFile(Visitor visitor, void* userData) const;

    // The patches of one CFT entry (its patch list as a file record carries
    // it): the entry's patch count, with the records written only when they
    // fit the capacity; 0 for a list that is not one of this manifest's.
    uint32_t GetPatchRecords(quonPatchRecord* records, uint32_t capacity,
                             const uint8_t* patchList) const;

    // True when the pointer lies inside this manifest's bytes.
    bool Holds(const uint8_t* p) const { return data_ && p >= data_ && p < data_ + dataSize_; }

    const uint8_t* Data() const { return data_; }
    uint32_t DataSize() const { return dataSize_; }
    uint8_t EKeySize() const { return eKeySize_; }
    uint8_t PatchKeySize() const { return patchKeySize_; }
    uint32_t Flags() const { return flags_; }
    uint8_t CftOffsetWidth() const { return cftOffsetWidth_; }
    uint8_t ESpecOffsetWidth() const { return eSpecWidth_; }
    uint16_t MaxPathDepth() const { return maxDepth_; }
    uint32_t PathTableOffset() const { return pathOffset_; }
    uint32_t PathTableSize() const { return pathSize_; }
    uint32_t VfsTableOffset() const { return vfsOffset_; }
    uint32_t VfsTableSize() const { return vfsSize_; }
    uint32_t CftOffset() const { return cftOffset_; }
    uint32_t CftSize() const { return cftSize_; }

    void Destroy() override;

private:
    quonFileManifestReader() = default;
    uint64_t EntrySize(const uint8_t* entry) const;
    bool CheckTables();

    const uint8_t* data_ = nullptr;
    uint32_t dataSize_ = 0;
    uint8_t version_ = 0;
    uint8_t eKeySize_ = 0;
    uint8_t patchKeySize_ = 0;
    uint8_t cftOffsetWidth_ = 0;
    uint8_t eSpecWidth_ = 0;
    uint16_t maxDepth_ = 0;
    uint32_t flags_ = 0;
    uint32_t pathOffset_ = 0, pathSize_ = 0;
    uint32_t vfsOffset_ = 0, vfsSize_ = 0;
    uint32_t cftOffset_ = 0, cftSize_ = 0;
    uint32_t eSpecOffset_ = 0, eSpecSize_ = 0;
};
