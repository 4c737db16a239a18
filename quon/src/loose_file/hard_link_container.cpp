#include "quon/src/loose_file/hard_link_container.h"

#include <new>

#include "core/zc/zc_hex.h"
#include "quon/src/log.h"
#include "quon/src/memory.h"
#include "quon/src/repair_marker.h"
#include "quon/src/stats.h"
#include "vesk/src/trie_directory_container.h"

namespace {

struct KeyText {
    char text[33];
    explicit KeyText(const quonKey& key) { zcKeyToHexString(text, key.bytes); }
};

uint32_t Code(vskResult r) {
    return static_cast<uint32_t>(r);
}

}  // namespace

quonHardLinkContainer* quonHardLinkContainer::Create(quonStatsSink* stats) {
    void* block = quonGetPersistentAllocator()->Allocate(sizeof(quonHardLinkContainer), 8);
    return block ? new (block) quonHardLinkContainer(stats) : nullptr;
}

void quonHardLinkContainer::Destroy(quonHardLinkContainer* container) {
    if (container == nullptr) return;
    container->~quonHardLinkContainer();
    quonGetPersistentAllocator()->Free(container);
}

quonHardLinkContainer::quonHardLinkContainer(quonStatsSink* stats)
    : stats_(stats), path_(quonGetPersistentAllocator()) {}

quonHardLinkContainer::~quonHardLinkContainer() {
    if (trie_ != nullptr) vskTrieDirectoryClose(trie_);
}

bool quonHardLinkContainer::IsOpen() const {
    return trie_ != nullptr && trie_->index.IsBound();
}

quonResult quonHardLinkContainer::Initialize(uint8_t openMode, const char* path, void* ioContext) {
    (void)ioContext;  // the trie directory does its own file I/O
    if (path == nullptr || path[0] == '\0') {
        QUON_LOG(4, "Storage directory is required to initialize the hard link container.");
        return QUON_RESULT_INVALID_PARAMETER;
    }
    path_.Assign(path);
    readOnly_ = openMode == 1;
    vskTrieDirectoryOpenParams params;
    params.openFileLimit = 512;
    params.allocator = quonGetPersistentAllocator();
    params.counter = quonForwardLooseStatsLine;
    params.counterUserData = stats_;
    params.timing = quonForwardLooseStatsLine;
    params.timingUserData = stats_;
    const vskResult r =
        vskTrieDirectoryOpen(&trie_, path, quonLooseStorageOpenMode(openMode), &params);
    if (r == vskResult_Success) return QUON_RESULT_SUCCESS;
    QUON_LOG(4, "Failed to open hard link container at '%s'. Error (%u): %s", path, Code(r),
             vskResultToString(r));
    if (r == vskResult_NeedsRepair) quonWriteRepairMarker(path, quonRepairMarkerRecord{});
    return quonResultFromVskResult(r);
}

quonResult quonHardLinkContainer::Reserve(const quonKey& key, uint32_t size, uint32_t argument) {
    if (key.IsZero()) return QUON_RESULT_INVALID_PARAMETER;
    auto reserve = [&]() {
        if (!IsOpen()) return vskResult_NotOpened;
        if (readOnly_) return vskResult_Unsupported;
        return trie_->index.ReserveKey(key.bytes, size, argument);
    };
    vskResult r = reserve();
    if (r == vskResult_FileExists) {
        QUON_LOG(3, "Reallocating loose file '%s' due to size mismatch", KeyText(key).text);
        if (stats_ != nullptr)
            quonEmitStatsCounter(stats_, 1.0f, "hard_link_container.reserve.file_already_exists");
        const vskResult deleted = vskTrieDirectoryDeleteKeys(trie_, key.bytes);
        if (deleted != vskResult_Success) {
            QUON_LOG(4,
                     "Failed to remove file from hard link container (for realloc) using key %s. "
                     "Error (%u): %s",
                     KeyText(key).text, Code(deleted), vskResultToString(deleted));
        } else {
            r = reserve();
        }
    }
    if (r == vskResult_Success) return QUON_RESULT_SUCCESS;
    QUON_LOG(4, "Failed to reserve space in hard link container using key %s. Error (%u): %s",
             KeyText(key).text, Code(r), vskResultToString(r));
    return quonResultFromVskResult(r);
}

quonResult quonHardLinkContainer::Remove(const quonKey& key) {
    if (key.IsZero()) return QUON_RESULT_INVALID_PARAMETER;
    const vskResult r =
        IsOpen() ? vskTrieDirectoryDeleteKeys(trie_, key.bytes) : vskResult_NotOpened;
    if (r == vskResult_Success) return QUON_RESULT_SUCCESS;
    QUON_LOG(4, "Failed to remove file from hard link container using key %s. Error (%u) : %s",
             KeyText(key).text, Code(r), vskResultToString(r));
    return quonResultFromVskResult(r);
}

bool quonHardLinkContainer::QueryResidency(const quonKey& key) {
    if (key.IsZero()) return false;
    // The whole file is asked for by its reserved size.
    vskSpan64 mapping{};
    vskResult r = IsOpen() ? trie_->index.GetKeyMapping(key.bytes, &mapping) : vskResult_NotOpened;
    if (r == vskResult_Success)
        r = trie_->index.QueryResidency(key.bytes, vskSpan64{0, mapping.size});
    if (r == vskResult_Success) return true;
    if (r != vskResult_NotReserved && r != vskResult_NotResident) {
        QUON_LOG(4,
                 "Failed to query file residency status from hard link container using key %s. "
                 "Error (%u) : %s",
                 KeyText(key).text, Code(r), vskResultToString(r));
    }
    return false;
}

quonResult quonHardLinkContainer::UpdateResidency(const quonKey& key, quonLooseSpan span) {
    if (key.IsZero()) return QUON_RESULT_INVALID_PARAMETER;
    const vskResult r =
        IsOpen() ? trie_->index.UpdateResidency(key.bytes, vskSpan64{span.offset, span.size}, true)
                 : vskResult_NotOpened;
    if (r == vskResult_Success) return QUON_RESULT_SUCCESS;
    QUON_LOG(4, "Failed to update loose file residency. Error (%u): %s", Code(r),
             vskResultToString(r));
    return quonResultFromVskResult(r);
}

uint32_t quonHardLinkContainer::QueryResidentSpans(const quonKey& key, quonLooseSpan* out,
                                                   uint32_t capacity, quonLooseSpan window) {
    return quonQueryLooseIndexSpans(IsOpen() ? &trie_->index : nullptr, key, true, out, capacity,
                                    window);
}

uint32_t quonHardLinkContainer::QueryNonResidentSpans(const quonKey& key, quonLooseSpan* out,
                                                      uint32_t capacity, quonLooseSpan window) {
    return quonQueryLooseIndexSpans(IsOpen() ? &trie_->index : nullptr, key, false, out, capacity,
                                    window);
}

quonResult quonHardLinkContainer::CreateHardLink(const char* path, const quonKey& key) {
    if (key.IsZero()) return QUON_RESULT_INVALID_PARAMETER;
    const vskResult r =
        IsOpen() ? vskTrieDirectoryCreateHardLink(trie_, key.bytes, path) : vskResult_NotOpened;
    if (r == vskResult_Success) return QUON_RESULT_SUCCESS;
    QUON_LOG(4, "Failed to create hard link at path %s. Error (%u): %s", path, Code(r),
             vskResultToString(r));
    return quonResultFromVskResult(r);
}
