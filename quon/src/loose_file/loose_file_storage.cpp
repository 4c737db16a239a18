#include "quon/src/loose_file/loose_file_storage.h"

#include "core/zc/zc_hex.h"
#include "quon/src/log.h"
#include "vesk/src/residency_container.h"
#include "vesk/src/trie_directory_container.h"

namespace {

// Reserves the key with the content size; a reservation of another size is
// dropped and made again once.
vskResult ReserveKey(vskLooseContainerIndex* index, const quonKey& key, uint32_t size,
                     vskResult (*drop)(void* container, const quonKey& key), void* container) {
    vskResult r = index->ReserveKey(key.bytes, size, 0);
    if (r != vskResult_FileExists) return r;
    char keyText[33];
    zcKeyToHexString(keyText, key.bytes);
    QUON_LOG(3, "Reallocating loose file '%s' due to size mismatch", keyText);
    const vskResult dropped = drop(container, key);
    if (dropped != vskResult_Success) return vskResult_FileExists;
    return index->ReserveKey(key.bytes, size, 0);
}

vskResult DropResidencyKey(void* container, const quonKey& key) {
    const uint8_t(*keys)[16] = &key.bytes;
    return static_cast<vskResidencyContainer*>(container)->index.DeleteKeys(keys, 1);
}

vskResult DropHardLinkKey(void* container, const quonKey& key) {
    return vskTrieDirectoryDeleteKeys(static_cast<vskTrieDirectory*>(container), key.bytes);
}

}  // namespace

quonResult quonLooseFileStorage::OpenHandle(quonLooseFileStorage* storage,
                                            quonLooseFileHandleVariant* holder,
                                            const quonLooseFileRecord* record, uint32_t) {
    holder->Reset();
    const uint32_t size = record->info.contentSize;
    quonResult result = QUON_RESULT_SUCCESS;
    switch (storage->mode) {
        case QUON_LOOSE_CONTAINERLESS: {
            auto* handle = holder->Emplace<quonLooseFileContainerlessHandle>(storage->mode);
            result = handle->Open(storage->installDirectory.c_str(), record);
            break;
        }
        case QUON_LOOSE_RESIDENCY_CONTAINER: {
            vskResidencyContainer* container = storage->residencyContainer;
            if (container == nullptr) return QUON_RESULT_NOT_FOUND;
            const vskResult r = ReserveKey(&container->index, record->storageKey, size,
                                           DropResidencyKey, container);
            if (r != vskResult_Success) {
                QUON_LOG(4, "Failed to reserve space in residency container. Error (%u): %s",
                         static_cast<uint32_t>(r), vskResultToString(r));
                return quonResultFromVskResult(r);
            }
            auto* handle = holder->Emplace<quonLooseFileResidencyHandle>(storage->mode, container);
            result = handle->Open(storage->installDirectory.c_str(), record);
            break;
        }
        case QUON_LOOSE_HARD_LINK_CONTAINER: {
            vskTrieDirectory* container = storage->hardLinkContainer;
            if (container == nullptr) return QUON_RESULT_NOT_FOUND;
            const vskResult r =
                ReserveKey(&container->index, record->storageKey, size, DropHardLinkKey, container);
            if (r != vskResult_Success) {
                char keyText[33];
                zcKeyToHexString(keyText, record->storageKey.bytes);
                QUON_LOG(4,
                         "Failed to reserve space in hard link container using key %s. Error "
                         "(%u): %s",
                         keyText, static_cast<uint32_t>(r), vskResultToString(r));
                return quonResultFromVskResult(r);
            }
            holder->Emplace<quonLooseFileHardlinkHandle>(storage->mode, container, record);
            break;
        }
        default:
            return QUON_RESULT_NOT_SUPPORTED;
    }
    if (result != QUON_RESULT_SUCCESS) holder->Reset();
    return result;
}

quonResult quonLooseFileStorage::MarkNonResident(const quonLooseFileRecord* record, uint64_t offset,
                                                 uint64_t size) {
    vskLooseContainerIndex* index = nullptr;
    if (mode == QUON_LOOSE_RESIDENCY_CONTAINER && residencyContainer) {
        index = &residencyContainer->index;
    } else if (mode == QUON_LOOSE_HARD_LINK_CONTAINER && hardLinkContainer) {
        index = &hardLinkContainer->index;
    }
    if (index == nullptr || size == 0) return QUON_RESULT_SUCCESS;
    const vskResult r =
        index->UpdateResidency(record->storageKey.bytes, vskSpan64{offset, size}, false);
    if (r == vskResult_Success || r == vskResult_NotReserved || r == vskResult_NotResident) {
        return QUON_RESULT_SUCCESS;
    }
    QUON_LOG(4, "Failed to update loose file residency. Error (%u): %s", static_cast<uint32_t>(r),
             vskResultToString(r));
    return quonResultFromVskResult(r);
}
