#pragma once

#include <cstdint>
#include <string>

#include "quon/src/container/container.h"
#include "quon/src/loose_file/hard_link_container.h"
#include "quon/src/loose_file/loose_file_handle.h"
#include "quon/src/loose_file/loose_file_record.h"
#include "quon/src/loose_file/loose_file_utils.h"
#include "quon/src/loose_file/residency_container.h"

struct quonInstance;

// The loose files of one install for the length of a build update: where
// their data lives and what records their progress, by mode (containerless:
// nothing; hard-link container: a file per content under
// {storage}/hardlink; residency container: {storage}/{product}), and an
// e-header cache under {storage}/ecache. Takes no lock of its own: the
// per-file states touch only their own record and the containers lock
// their shared indices.
struct quonLooseFileStorage {
    quonLooseFileStorage() = default;
    ~quonLooseFileStorage() { Close(); }
    quonLooseFileStorage(const quonLooseFileStorage&) = delete;
    quonLooseFileStorage& operator=(const quonLooseFileStorage&) = delete;

    // Opens the e-header cache and the container of the mode. The mode
    // falls back from hard links to residency when hard links cannot be
    // made, and from residency to containerless without a product or when
    // its container cannot be opened. Removes the old residency directory.
    quonResult Initialize(quonInstance* instance, const char* product,
                          const char* installSourceDirectory, const char* installDirectory,
                          uint8_t mode, quonLooseFileDeleteCallback deleteCallback,
                          void* deleteUserData);
    // Closes the containers it opened and forgets the instance.
    void Close();

    // Puts the handle of the storage's mode in the holder and opens the file
    // for writing (flags: QUON_LOOSE_OPEN_*); the container modes reserve
    // the storage key with the content size first. 5 for an unknown mode.
    static quonResult OpenHandle(quonLooseFileStorage* storage, quonLooseFileHandleVariant* holder,
                                 const quonLooseFileRecord* record, uint32_t flags);
    // Records a decoded span of the file resident (nothing containerless).
    quonResult UpdateResidency(const quonKey& storageKey, quonLooseSpan span);
    // Records a decoded span of the file as not resident (nothing for
    // containerless storage).
    quonResult MarkNonResident(const quonLooseFileRecord* record, uint64_t offset, uint64_t size);
    // Forgets the file's residency.
    quonResult RemoveFile(const quonKey& storageKey);
    // The number of resident (missing) decoded spans in the window, which may
    // exceed the capacity; at most capacity are written. Containerless
    // storage knows of none.
    uint32_t QueryResidentSpans(const quonKey& storageKey, quonLooseSpan* out, uint32_t capacity,
                                quonLooseSpan window);
    uint32_t QueryNonResidentSpans(const quonKey& storageKey, quonLooseSpan* out, uint32_t capacity,
                                   quonLooseSpan window);
    // True when the main container can produce the file: it holds the file's
    // encoded data, or a re-encode base of it (which is then recorded as the
    // record's patch source).
    bool SelectPatchSource(quonLooseFileRecord* record);

    quonInstance* instance = nullptr;
    std::string installSourceDirectory;  // empty when none
    std::string installDirectory;
    uint8_t openMode = 0;
    quonContainer* eHeaderCache = nullptr;  // keeps e-headers by E-key, or none
    uint8_t mode = QUON_LOOSE_CONTAINERLESS;
    quonResidencyContainer* residencyContainer = nullptr;
    quonHardLinkContainer* hardLinkContainer = nullptr;
    quonLooseFileDeleteCallback deleteCallback = nullptr;
    void* deleteUserData = nullptr;

private:
    quonResult OpenEHeaderCache();
    quonResult OpenHardLinkContainer();
    quonResult OpenResidencyContainer(const char* product);
    void RemoveOldResidencyDirectory();

    bool ownsContainers_ = false;  // opened by Initialize, closed by Close
};
