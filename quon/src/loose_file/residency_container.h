#pragma once

#include <cstdint>
#include <vector>

#include "core/zc/zc_string.h"
#include "quon/src/key.h"
#include "quon/src/result.h"

struct quonStatsSink;
struct vskResidencyContainer;
class vskLooseContainerIndex;

// A loose file's byte range at the loose-file interfaces.
struct quonLooseSpan {
    uint32_t offset;
    uint32_t size;
};

// What a residency-only loose container index records for the loose files
// of one product written in place: per residency key (content key and path)
// the file's size and which byte ranges are complete. An all-zero key is
// never valid: operations answer 3 and queries 0 spans.
class quonResidencyContainer {
public:
    static quonResidencyContainer* Create(quonStatsSink* stats);
    static void Destroy(quonResidencyContainer* container);

    explicit quonResidencyContainer(quonStatsSink* stats);
    virtual ~quonResidencyContainer();
    quonResidencyContainer(const quonResidencyContainer&) = delete;
    quonResidencyContainer& operator=(const quonResidencyContainer&) = delete;

    // Opens (creating when missing) the container in the directory; open
    // mode 1 is read-only.
    quonResult Initialize(const char* path, uint8_t openMode);
    // Reserves the key for a file of the size (a reservation of another size
    // is dropped and made once more); markResident records the whole file.
    quonResult Reserve(const quonKey& key, uint32_t size, uint32_t argument, bool markResident);
    quonResult Remove(const quonKey& key);
    // Marking not resident tolerates keys never reserved or not resident.
    quonResult UpdateResidency(const quonKey& key, uint64_t offset, uint64_t size, bool resident);
    // The number of resident (missing) spans in the window; at most capacity
    // are written. A key never reserved is missing as a whole.
    uint32_t QueryResidentSpans(const quonKey& key, quonLooseSpan* out, uint32_t capacity,
                                quonLooseSpan window);
    uint32_t QueryNonResidentSpans(const quonKey& key, quonLooseSpan* out, uint32_t capacity,
                                   quonLooseSpan window);
    // Every key that holds a reservation.
    quonResult ListKeys(std::vector<quonKey>* keys);

    bool IsReadOnly() const { return readOnly_; }
    vskResidencyContainer* Handle() const { return index_; }

private:
    vskLooseContainerIndex* Index() const;

    quonStatsSink* stats_;
    zcString path_;
    vskResidencyContainer* index_ = nullptr;
    bool readOnly_ = false;
};

// The storage library's open mode for a content-transfer one: 1 read-only,
// 2 exclusive, 3 truncate, else read-write.
uint32_t quonLooseStorageOpenMode(uint8_t openMode);

// Forwards the storage library's statistics lines to a quonStatsSink.
void quonForwardLooseStatsLine(void* sink, void* context, const char* line);

// The resident or missing spans of a key in a loose container index within
// the window, as 32-bit pairs; 0 on failure. With `wholeWhenUnreserved` a
// key never reserved answers the window as one missing span.
uint32_t quonQueryLooseIndexSpans(vskLooseContainerIndex* index, const quonKey& key, bool resident,
                                  quonLooseSpan* out, uint32_t capacity, quonLooseSpan window);
