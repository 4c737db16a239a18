#pragma once

#include <cstdint>
#include <string>

#include "quon/src/container/container.h"
#include "quon/src/loose_file/loose_file_handle.h"
#include "quon/src/loose_file/loose_file_record.h"

// The loose files of one install and where their residency is kept. So far
// only what the loose-file streamer needs: opening a write handle of the
// storage's mode and dropping the residency of a span.
struct quonLooseFileStorage {
    uint8_t mode = QUON_LOOSE_CONTAINERLESS;
    std::string installDirectory;
    quonContainer* eHeaderCache = nullptr;  // keeps e-headers by E-key, or none
    vskTrieDirectory* hardLinkContainer = nullptr;
    vskResidencyContainer* residencyContainer = nullptr;

    // Puts the handle of the storage's mode in the holder and opens the file
    // for writing; the container modes reserve the storage key with the
    // content size first. 5 for an unknown mode.
    static quonResult OpenHandle(quonLooseFileStorage* storage, quonLooseFileHandleVariant* holder,
                                 const quonLooseFileRecord* record, uint32_t flags);
    // Records a decoded span of the file as not resident (nothing for
    // containerless storage).
    quonResult MarkNonResident(const quonLooseFileRecord* record, uint64_t offset, uint64_t size);
};
