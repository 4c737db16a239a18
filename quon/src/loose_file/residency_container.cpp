/*
 * Wraps the storage library's loose container index so that callers work with quonKey, 32-bit
 * spans and quonResult. Create builds the object in persistent memory, Initialize opens the
 * handle, and the other methods then reach the bound index through Index(), except ListKeys, which
 * scans the handle itself. A key is reserved first and then marked resident; Reserve does both
 * when markResident is set. Without a bound index, changes fail as not opened and span queries
 * answer 0. Storage errors of the changing methods are logged and then converted to quonResult.
 */
#include "quon/src/loose_file/residency_container.h"

#include <iterator>
#include <new>
#include <vector>

#include "core/zc/zc_hex.h"
#include "quon/src/file_streamer/finish_batch.h"
#include "quon/src/log.h"
#include "quon/src/memory.h"
#include "quon/src/repair_marker.h"
#include "quon/src/stats.h"
#include "vesk/src/residency_container.h"

namespace {

// 16 key bytes give 32 hex digits, and the 33rd char holds the terminator. As a temporary in a log
// call it lives until the full expression ends, so its text pointer must not be kept.
struct KeyText {
    char text[33];
    explicit KeyText(const quonKey& key) { zcKeyToHexString(text, key.bytes); }
};

uint32_t Code(vskResult r) {
    return static_cast<uint32_t>(r);
}

}  // namespace

uint32_t quonLooseStorageOpenMode(uint8_t openMode) {
    switch (openMode) {
        case 1:
            return 2;
        case 2:
            return 5;
        case 3:
            return 1;
        default:
            return 0;
    }
}

// The sink arrives as plain user data and may be null, as Initialize registers stats_ unchecked; a
// line without a receiver is dropped.
void quonForwardLooseStatsLine(void* sink, void*, const char* line) {
    auto* stats = static_cast<quonStatsSink*>(sink);
    if (stats != nullptr && stats->statsCallback != nullptr)
        stats->statsCallback(stats->statsUserData, stats->instance, line);
}

uint32_t quonQueryLooseIndexSpans(vskLooseContainerIndex* index, const quonKey& key, bool resident,
                                  quonLooseSpan* out, uint32_t capacity, quonLooseSpan window) {
    if (index == nullptr || !index->IsBound() || key.IsZero()) return 0;
    // The planning asks for one span of every file: a few fit on the stack.
    vskSpan64 few[4];
    std::vector<vskSpan64> many(capacity > std::size(few) ? capacity : 0);
    vskSpan64* spans = many.empty() ? few : many.data();
    uint32_t count = 0;
    const vskResult r = index->GetResidencySpans(key.bytes, resident, spans, capacity, &count,
                                                 vskSpan64{window.offset, window.size});
    // A key without a reservation has nothing recorded, so the window itself is the missing span:
    // offset 0 and size 100 come back as that one span. The answer is 1 even when capacity is 0
    // and nothing is written. For the resident query the same result falls through to 0.
    if (r == vskResult_NotReserved && !resident) {
        if (capacity > 0) out[0] = window;
        return 1;
    }
    if (r != vskResult_Success) return 0;
    // The count can exceed capacity, so both bound the copy: with capacity 1 and a count of 3, one
    // span is written and 3 is returned, which tells the caller that more exist.
    for (uint32_t i = 0; i < count && i < capacity; ++i) {
        out[i] = quonLooseSpan{static_cast<uint32_t>(spans[i].offset),
                               static_cast<uint32_t>(spans[i].size)};
    }
    return count;
}

quonResidencyContainer* quonResidencyContainer::Create(quonStatsSink* stats) {
    void* block = quonGetPersistentAllocator()->Allocate(sizeof(quonResidencyContainer), 8);
    return block ? new (block) quonResidencyContainer(stats) : nullptr;
}

// Mirrors the placement new in Create: the destructor is called by hand and the block goes back to
// the persistent allocator, so plain delete must not be used on these objects.
void quonResidencyContainer::Destroy(quonResidencyContainer* container) {
    if (container == nullptr) return;
    container->~quonResidencyContainer();
    quonGetPersistentAllocator()->Free(container);
}

quonResidencyContainer::quonResidencyContainer(quonStatsSink* stats)
    : stats_(stats), path_(quonGetPersistentAllocator()) {}

quonResidencyContainer::~quonResidencyContainer() {
    if (index_ != nullptr) vskResidencyClose(index_);
}

// Answers null both without a handle and when the handle's index is not bound, which leaves
// callers a single case to test.
vskLooseContainerIndex* quonResidencyContainer::Index() const {
    return index_ != nullptr && index_->index.IsBound() ? &index_->index : nullptr;
}

quonResult quonResidencyContainer::Initialize(const char* path, uint8_t openMode) {
    path_.Assign(path);
    readOnly_ = openMode == 1;
    vskResidencyOpenParams params;
    params.allocator = quonGetPersistentAllocator();
    params.counter = quonForwardLooseStatsLine;
    params.counterUserData = stats_;
    params.timing = quonForwardLooseStatsLine;
    params.timingUserData = stats_;
    const vskResult r =
        vskResidencyOpen(&index_, path, quonLooseStorageOpenMode(openMode), &params);
    if (r == vskResult_Success) return QUON_RESULT_SUCCESS;
    QUON_LOG(4, "Failed to open residency container at '%s'. Error (%u): %s", path, Code(r),
             vskResultToString(r));
    // The marker is written in addition to the error; the caller still receives the failure.
    if (r == vskResult_NeedsRepair) quonWriteRepairMarker(path, quonRepairMarkerRecord{});
    return quonResultFromVskResult(r);
}

quonResult quonResidencyContainer::Reserve(const quonKey& key, uint32_t size, uint32_t argument,
                                           bool markResident) {
    if (key.IsZero()) return QUON_RESULT_INVALID_PARAMETER;
    vskLooseContainerIndex* index = Index();
    vskSpan64 mapping{};
    // A file being marked resident was usually reserved at this size when it
    // was opened: then the mapping is read without the index's writer lock,
    // which the reservation would take only to find the key there.
    const uint64_t wanted = (uint64_t{argument} << 32) | size;
    // The mapping's size is compared with both values packed together, argument in the upper 32
    // bits: argument 2 and size 100 give 8589934692. A different argument alone is therefore a
    // mismatch and takes the ReserveKey path.
    const bool reserved = markResident && index != nullptr && !readOnly_ &&
                          index->GetKeyMapping(key.bytes, &mapping) == vskResult_Success &&
                          mapping.size == wanted;
    vskResult r = reserved           ? vskResult_Success
                  : index == nullptr ? vskResult_NotOpened
                  : readOnly_        ? vskResult_Unsupported
                                     : index->ReserveKey(key.bytes, size, argument);
    // The key already holds a reservation that does not match, so it is deleted and reserved
    // again. If the delete fails, r keeps vskResult_FileExists, and that is what the caller gets,
    // not the delete's own error.
    if (r == vskResult_FileExists) {
        QUON_LOG(3, "Reallocating loose file '%s' due to size mismatch", KeyText(key).text);
        if (stats_ != nullptr)
            quonEmitStatsCounter(stats_, 1.0f, "residency_container.reserve.file_already_exists");
        const uint8_t(*keys)[16] = &key.bytes;
        const vskResult deleted = index->DeleteKeys(keys, 1);
        if (deleted != vskResult_Success) {
            QUON_LOG(4,
                     "Failed to remove file from residency container (for realloc) using key %s. "
                     "Error (%u): %s",
                     KeyText(key).text, Code(deleted), vskResultToString(deleted));
        } else {
            r = index->ReserveKey(key.bytes, size, argument);
        }
    }
    if (r != vskResult_Success) {
        QUON_LOG(4, "Failed to reserve space in residency container. Error (%u): %s", Code(r),
                 vskResultToString(r));
        return quonResultFromVskResult(r);
    }
    if (!markResident) return QUON_RESULT_SUCCESS;
    // A file finished in a batch is recorded with the batch's others.
    if (reserved) {
        if (quonFinishBatch* batch = quonFinishBatch::Current()) {
            // Only a mapping that was found up front is deferred. Success here means that the mark
            // was handed to the batch, not that the index has recorded it.
            batch->DeferResidentMark(index, key, mapping);
            return QUON_RESULT_SUCCESS;
        }
    }
    // After a new reservation the mapping variable may still be zero or describe the dropped
    // reservation, so it is read again before its whole range is marked.
    if (!reserved) r = index->GetKeyMapping(key.bytes, &mapping);
    if (r == vskResult_Success) r = index->UpdateResidency(key.bytes, mapping, true);
    if (r != vskResult_Success) {
        QUON_LOG(4, "Failed to mark file resident in residency container. Error (%u): %s", Code(r),
                 vskResultToString(r));
    }
    return quonResultFromVskResult(r);
}

quonResult quonResidencyContainer::Remove(const quonKey& key) {
    if (key.IsZero()) return QUON_RESULT_INVALID_PARAMETER;
    vskLooseContainerIndex* index = Index();
    const uint8_t(*keys)[16] = &key.bytes;
    const vskResult r = index == nullptr ? vskResult_NotOpened
                        : readOnly_      ? vskResult_Unsupported
                                         : index->DeleteKeys(keys, 1);
    if (r == vskResult_Success) return QUON_RESULT_SUCCESS;
    QUON_LOG(4, "Failed to remove file from residency container using key %s. Error (%u) : %s",
             KeyText(key).text, Code(r), vskResultToString(r));
    return quonResultFromVskResult(r);
}

quonResult quonResidencyContainer::UpdateResidency(const quonKey& key, uint64_t offset,
                                                   uint64_t size, bool resident) {
    if (key.IsZero()) return QUON_RESULT_INVALID_PARAMETER;
    vskLooseContainerIndex* index = Index();
    vskResult r = vskResult_Success;
    if (index == nullptr) {
        r = vskResult_NotOpened;
    } else if (resident) {
        r = index->UpdateResidency(key.bytes, vskSpan64{offset, size}, true);
    } else if (readOnly_) {
        r = vskResult_Unsupported;
    } else {
        r = index->UpdateResidency(key.bytes, vskSpan64{offset, size}, false);
        // Clearing a range that was not recorded already has the wanted outcome, so these two
        // results count as success; when marking resident they stay errors.
        if (r == vskResult_NotReserved || r == vskResult_NotResident) r = vskResult_Success;
    }
    if (r == vskResult_Success) return QUON_RESULT_SUCCESS;
    QUON_LOG(4, "Failed to update loose file residency. Error (%u): %s", Code(r),
             vskResultToString(r));
    return quonResultFromVskResult(r);
}

uint32_t quonResidencyContainer::QueryResidentSpans(const quonKey& key, quonLooseSpan* out,
                                                    uint32_t capacity, quonLooseSpan window) {
    return quonQueryLooseIndexSpans(Index(), key, true, out, capacity, window);
}

uint32_t quonResidencyContainer::QueryNonResidentSpans(const quonKey& key, quonLooseSpan* out,
                                                       uint32_t capacity, quonLooseSpan window) {
    return quonQueryLooseIndexSpans(Index(), key, false, out, capacity, window);
}

quonResult quonResidencyContainer::ListKeys(std::vector<quonKey>* keys) {
    keys->clear();
    vskResidencyScanner* scanner = nullptr;
    const vskResult r = vskResidencyOpenScanner(index_, &scanner);
    if (r != vskResult_Success) {
        QUON_LOG(4, "Failed to open residency scanner. Error (%u): %s", Code(r),
                 vskResultToString(r));
        return quonResultFromVskResult(r);
    }
    // Positions index the parallel spans and keys arrays. The keys are copied out because the
    // scanner is freed below.
    for (uint32_t position : scanner->positions) {
        if (scanner->spans[position].offset == ~uint64_t{0}) continue;  // an empty slot
        quonKey key;
        memcpy(key.bytes, scanner->keys[position].bytes, sizeof(key.bytes));
        keys->push_back(key);
    }
    vskResidencyFreeScanner(scanner);
    return QUON_RESULT_SUCCESS;
}
