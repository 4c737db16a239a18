#pragma once

#include <cstdint>
#include <vector>

#include "quon/src/download/cdn_index_ops.h"
#include "quon/src/key.h"
#include "quon/src/result.h"

// Reads ranges of an index file for an opening index.
class quonCdnIndexReadHandler {
public:
    typedef void (*Completion)(void* userData, quonResult* result);
    virtual ~quonCdnIndexReadHandler() = default;
    // Reads exactly [offset, offset + length) of the file into `buffer` and calls
    // `completion` once (possibly before returning).
    virtual void ReadAsync(int* fileHandle, uint32_t offset, uint32_t length, uint8_t* buffer,
                           Completion completion, void* userData) = 0;
};

struct wyxInstance;

// One opened CDN index, searchable by key: in place (the file stays open,
// the tables and one block are held) or in memory (the whole file is held).
class quonCdnIndex {
public:
    typedef void (*OpenCompletion)(void* userData, quonResult result);

    quonCdnIndex() = default;
    ~quonCdnIndex();
    quonCdnIndex(quonCdnIndex&& other) noexcept;
    quonCdnIndex& operator=(quonCdnIndex&& other) noexcept;
    quonCdnIndex(const quonCdnIndex&) = delete;
    quonCdnIndex& operator=(const quonCdnIndex&) = delete;

    // Opens the stored index of `key` in `directory`. 0: the reads started and
    // `completion` follows; anything else ended at once (no completion).
    // `io`: the asynchronous file I/O instance that opens the file and reads the
    // blocks of an in-place index.
    quonResult Open(wyxInstance* io, const quonKey& key, const char* directory, bool inPlace,
                    quonCdnIndexReadHandler* handler, OpenCompletion completion, void* userData);
    quonResult LoadFromMemory(const quonKey& key, const uint8_t* data, uint32_t size);
    void Close();

    // 0 found, 6 not found, else a block failure.
    quonResult Find(const uint8_t* key, uint32_t keyLength, uint64_t* offset, uint32_t* size,
                    quonKey* foundKey = nullptr);
    // Keys sorted ascending.
    quonResult FindBatch(const uint8_t* const* keys, uint32_t keyLength, uint32_t count,
                         uint8_t* found, uint64_t* offsets);
    quonResult LoadBlock(uint32_t block);

    bool Loaded() const { return loaded; }
    bool InPlace() const { return inPlace; }
    const quonKey& Key() const { return key; }
    const quonCdnIndexFooter& Footer() const { return footer; }
    uint32_t FileSize() const { return fileSize; }
    // The whole file of an in-memory index.
    const uint8_t* Data() const { return inPlace ? nullptr : buffer.data(); }

private:
    static void OnFooterRead(void* self, quonResult* result);
    static void OnTableRead(void* self, quonResult* result);
    static void OnFileRead(void* self, quonResult* result);
    void FinishOpen(quonResult result);
    void CloseFile();
    const uint8_t* LastKey(uint32_t block) const {
        return table + static_cast<uint64_t>(block) * footer.KeyWidth();
    }
    uint32_t BlockEntryCount(uint32_t block) const;
    int Compare(const uint8_t* entryKey, const uint8_t* key, uint32_t keyLength) const;
    uint64_t ReadBigEndian(const uint8_t* p, uint32_t width) const;

    wyxInstance* io_ = nullptr;  // none once an in-memory index is loaded
    quonKey key{};
    const char* directory = nullptr;
    quonCdnIndexReadHandler* handler = nullptr;
    OpenCompletion completion = nullptr;
    void* completionUserData = nullptr;
    bool inPlace = false;
    int fileHandle = -1;
    uint32_t fileSize = 0;
    std::vector<uint8_t> buffer;
    quonCdnIndexFooter footer;
    const uint8_t* table = nullptr;
    bool loaded = false;
    uint8_t* currentBlock = nullptr;
    uint32_t currentBlockNumber = UINT32_MAX;
};
