#pragma once

#include <cstdint>
#include <mutex>

#include "core/zc/zc_hash_map.h"
#include "quon/src/container/container.h"

// A container that keeps every file in process memory: one block per file
// holding its bytes followed by a residency bitmap (bit i, 0x80 >> (i % 8) of
// byte i / 8, is set when byte i is resident). Offsets and sizes are 32-bit.
// Reads come from the read path while downloads complete on other threads,
// so one lock guards the map and every block; it is never held while a
// completion runs.
class quonMemoryContainer : public quonContainerWithoutMaintenance {
public:
    struct Entry {
        uint32_t size = 0;
        uint8_t* data = nullptr;    // size + ceil(size / 8) bytes, or null for size 0
        uint8_t* bitmap = nullptr;  // data + size
    };

    quonMemoryContainer();
    ~quonMemoryContainer() override;
    quonMemoryContainer(const quonMemoryContainer&) = delete;
    quonMemoryContainer& operator=(const quonMemoryContainer&) = delete;

    quonContainerType GetType() override { return QUON_CONTAINER_MEMORY; }
    // Frees every file; the container stays usable.
    void Close() override;
    uint8_t GetKeySize() override { return 16; }
    bool IsWritable() override { return true; }

    bool IsFileResident(const quonKey* key) override;
    bool IsSpanResident(const quonKey* key, quonSpan span) override;
    uint32_t GetResidentSpans(const quonKey* key, quonSpan* out, uint32_t capacity,
                              quonSpan span) override;
    uint32_t GetMissingSpans(const quonKey* key, quonSpan* out, uint32_t capacity,
                             quonSpan span) override;
    quonResult GetLocation(const quonKey* key, quonContainerLocation* out) override;
    quonResult GetFileSize(const quonKey* key, uint32_t* out) override;
    quonResult GetFileStates(const quonKey* keys, uint32_t count,
                             quonContainerFileState* states) override;

    quonResult ReadSpan(const quonKey* key, void* destination, uint64_t offset,
                        uint32_t size) override;
    quonResult ReadSpanAsync(const quonKey* key, void* destination, uint64_t offset, uint32_t size,
                             quonContainerRequest* request, bool* wouldBlock,
                             uint8_t option) override;
    quonResult WriteSpan(const quonKey* key, const void* data, uint64_t offset,
                         uint32_t size) override;
    quonResult WriteSpanAsync(const quonKey* key, const void* data, uint64_t offset, uint32_t size,
                              quonContainerRequest* request) override;
    // The bytes become resident at once.
    quonResult StageContingentWrite(const quonKey* key, const void* data, uint64_t offset,
                                    uint32_t size) override;
    quonResult CompleteContingentWrites(const quonKey*, uint64_t, uint32_t) override {
        return QUON_RESULT_SUCCESS;
    }

    quonResult Reserve(const quonKey* key, uint32_t size) override;
    quonResult ReserveAndWrite(const quonKey* key, const void* data, uint32_t size) override;
    quonResult Remove(const quonKey* key) override;
    quonResult RemoveFiles(const quonKey* keys, uint32_t count) override;
    quonResult RemoveSpan(const quonKey* key, uint64_t offset, uint32_t size) override;

private:
    // Both under lock_.
    quonResult ReadLocked(const quonKey& key, void* destination, uint64_t offset, uint32_t size);
    quonResult WriteLocked(const quonKey& key, const void* data, uint64_t offset, uint32_t size);
    // The key's entry, inserted empty when absent; null when memory ran out.
    Entry* FindOrInsert(const quonKey& key, bool* isNew);
    void FreeAll();

    std::mutex lock_;
    zcHashMap<quonKey, Entry> files_;
};

// A container of this kind on the persistent allocator; null when the memory
// runs out. Destroy with quonDestroyContainer.
quonMemoryContainer* quonCreateMemoryContainer();
