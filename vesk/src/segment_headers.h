#pragma once

#include "vesk/src/dynamic/container_index.h"
#include "vesk/src/dynamic_storage.h"
#include "vesk/src/result.h"

// Checks the segment header of every archive in the data directory against
// the index: each header slot that passes its check must have a mapping, its
// key looked up one table after its natural bucket (where segment header keys
// are stored), at exactly that slot's offset. A missing archive reads as
// empty; other read failures are IOError, a missing or misplaced mapping
// NeedsRepair.
vskResult vskValidateSegmentHeaders(vsk::DynamicStorage* storage, vskContainerIndex* index);

// The segment-header writer of a container: writes the archive's 480-byte
// header through the storage (user data).
vskResult vskWriteSegmentHeaderToStorage(void* storage, uint32_t archive,
                                         const uint8_t (*keys)[16]);
