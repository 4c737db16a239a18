#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "quon/src/container/container.h"
#include "quon/src/container/read_queue.h"
#include "quon/src/key.h"
#include "quon/src/patch_record.h"
#include "quon/src/result.h"

// How a patch manifest is verified. Its key is the MD5 of its header (the
// fixed fields, the extended header and the block table), not of the whole
// file: the block table carries the MD5 of every block, so the key covers
// the whole manifest through the header while each block can be checked,
// and fetched again, on its own. A whole-file hash against the key would
// refuse every manifest that has blocks. The read that brings the manifest
// into memory therefore passes these options (plain "n" content, no hash of
// the read bytes); SetData checks the header against the key and each block
// is checked against the block table when it is first used.
constexpr uint32_t kQuonPatchManifestReadOptions = kQuonReadSkipVerify;

class quonPatchManifest;

// A forward walk through a manifest's blocks (ScanTo with ascending keys).
struct quonPatchManifestScanner {
    const quonPatchManifest* manifest;
    uint32_t block;     // index into the block table
    uint32_t position;  // byte position within that block
};

// The instance's patch manifest ("PA"): for target files by C-key, the
// patches that produce them from a base file. The header and block table are
// checked when the data is set, each block (by its MD5) when it is first used.
class quonPatchManifest {
public:
    static constexpr uint32_t kMaxRecordsPerTarget = 16;

    // The container that holds the manifest: a block that fails its check is
    // removed from it so that it is fetched again (may be null).
    explicit quonPatchManifest(quonContainer* container = nullptr) : container_(container) {}
    quonPatchManifest(const quonPatchManifest&) = delete;
    quonPatchManifest& operator=(const quonPatchManifest&) = delete;

    void SetContainer(quonContainer* container);

    // Checks the header of the manifest stored under `key`. On success the
    // manifest takes the bytes (data is left empty); on failure they stay the
    // caller's and the holder is empty.
    quonResult SetData(std::vector<uint8_t>& data, const quonKey& key);

    // The patches of one target (at most `capacity` records); 0 when there
    // are none, no manifest is loaded or the target's block fails its check.
    uint32_t FindRecords(quonPatchRecord* records, uint32_t capacity, const uint8_t* targetKey);

    // Null (with a log line) when no manifest is loaded.
    quonPatchManifestScanner* OpenScanner();
    quonResult ScanTo(quonPatchManifestScanner* scanner, const uint8_t* targetKey,
                      uint32_t keyLength, quonPatchRecord* records, uint32_t capacity,
                      uint32_t* count);
    void CloseScanner(quonPatchManifestScanner** scanner);

    // All zero while no manifest is loaded.
    quonKey Key();

private:
    struct Block {
        uint8_t key[16];  // the block's last target C-key, zero-padded
        uint8_t md5[16];
        uint32_t offset;
    };

    quonResult ParseHeader(const std::vector<uint8_t>& data);
    quonResult MakeCurrent(uint32_t block);
    quonResult ReadBlock(uint32_t block);
    uint32_t BlockLimit(const Block& block) const;
    uint32_t EntrySize(const uint8_t* entry) const;
    quonResult ReadPatchRecords(quonPatchRecord* records, uint32_t capacity, const uint8_t* entry,
                                uint32_t* count) const;
    void Clear();

    quonContainer* container_;
    std::mutex lock_;
    quonKey key_{};
    uint32_t size_ = 0;
    uint8_t cKeySize_ = 0;
    uint8_t baseKeySize_ = 0;
    uint8_t patchKeySize_ = 0;
    uint8_t flags_ = 0;
    uint16_t blockCount_ = 0;
    uint32_t blockSize_ = 0;
    std::vector<Block> blocks_;
    int64_t current_ = -1;  // the checked block, -1 for none
    uint32_t currentUsed_ = 0;
    std::vector<uint8_t> data_;
    bool loaded_ = false;
};
