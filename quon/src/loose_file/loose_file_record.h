#pragma once

#include <cstdint>
#include <string>

#include "quon/src/encoding_table/encoding_table.h"
#include "quon/src/key.h"

// The build update's record of one loose file, as far as the streamers read it.
struct quonLooseFileRecord {
    quonFileInfo info{};
    quonKey storageKey{};      // the key of the file in the storage's container
    uint32_t eHeaderSize = 0;  // size of the file's e-header, 0 when none
    std::string path;          // relative to the install directory, '/'-separated
};
