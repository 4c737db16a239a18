#pragma once

#include <cstdint>
#include <string>

#include "quon/src/encoding_table/encoding_table.h"
#include "quon/src/key.h"

// What a build update must do with one loose file.
enum quonLooseFileAction : uint8_t {
    QUON_LOOSE_ACTION_COMPLETE = 0,         // in place; nothing to do
    QUON_LOOSE_ACTION_RESUME = 1,           // partly resident; make the rest resident
    QUON_LOOSE_ACTION_FROM_CONTAINER = 2,   // produce it from the main container
    QUON_LOOSE_ACTION_IDENTIFY_SOURCE = 3,  // identify the install source's copy first
    QUON_LOOSE_ACTION_IDENTIFY = 4,         // hash the file at the install path
    QUON_LOOSE_ACTION_PATCH = 5,            // patch it from its base
    QUON_LOOSE_ACTION_DOWNLOAD = 6,         // fetch it
};

// What identification found out about a file: the action byte read as a
// status. 0 identified, 1 partly identified (resume), 2 from a patch or the
// container, 3 a duplicate to copy from the install source first, 5 the
// record's alternative content, 6 not identified.
constexpr uint8_t kQuonLooseStatusAlternative = 5;

// Where a patch's base is read.
enum quonPatchBaseLocation : uint8_t {
    QUON_PATCH_BASE_LOOSE_STORAGE = 0,
    QUON_PATCH_BASE_INSTALL_SOURCE = 1,
    QUON_PATCH_BASE_MAIN_CONTAINER = 2,
};

// How a patch produces the file.
enum quonLoosePatchSource : int32_t {
    QUON_LOOSE_PATCH_RECORD = 0,
    QUON_LOOSE_PATCH_INDEX_KEY_MAP = 1,
    QUON_LOOSE_PATCH_REENCODE = 2,
};

// The build update's record of one loose file.
struct quonLooseFileRecord {
    quonFileInfo info{};
    quonKey storageKey{};      // the key of the file in the storage's container
    uint32_t eHeaderSize = 0;  // size of the file's e-header, 0 when unknown
    std::string path;          // relative to the install directory, '/'-separated
    uint8_t change = 0;        // 0 unchanged, 1 added, 2 modified
    uint8_t fileType = 0;
    uint8_t action = QUON_LOOSE_ACTION_DOWNLOAD;
    // 1 when the planning found nothing at the path: the first open that
    // writes the file then makes its temporary without looking for the file
    // again (and clears this, through std::atomic_ref).
    mutable uint8_t missing = 0;

    // A second content the file may hold instead (mode 2: extract it).
    bool hasAlternative = false;
    uint8_t alternativeMode = 0;
    quonFileInfo alternative{};
    uint32_t alternativeEHeaderSize = 0;
    uint32_t alternativeValue = 0;  // cleared when the alternative is identified

    // The chosen patch source and the base it reads.
    bool hasPatch = false;
    int32_t patchSource = QUON_LOOSE_PATCH_RECORD;
    uint32_t patchSize = 0;
    quonKey patchKey{};
    uint32_t secondPatchSize = 0;
    const char* patchESpec = nullptr;
    uint8_t patchKeySize = 0;
    quonFileInfo base{};
    quonKey baseStorageKey{};
    uint32_t baseEHeaderSize = 0;
    uint8_t baseLocation = QUON_PATCH_BASE_LOOSE_STORAGE;
};
