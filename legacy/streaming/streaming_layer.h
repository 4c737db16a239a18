#pragma once

// The streaming layer of the core file API: the files of the streaming
// manifest appear as ordinary files. Path queries, information, deletes and
// directory walks show them beside the local files below the layer; opening
// one gives a record whose reads are served by the file's storage unit (the
// resident blocks of its local partial file, the missing ones downloaded).
// Every other path and operation passes to the layer below.

#include <cstdint>

#include "core/file/file_system.h"

namespace Korvalen::Storage {
class StorageUnit;
}

namespace Korvalen::Streaming {

// Fills the layer's slots, puts it on top of the global file stack, turns
// streaming on and lets the locality helpers ask the storage units of
// streamed records. Answers false when it is already installed.
bool InstallStreamingLayer();
// Takes the layer off the global stack (when it is on top), turns streaming
// off, frees the records still open and releases the global manifest.
void UninstallStreamingLayer();

// The storage unit behind a record opened through the layer; null for any
// other record.
Storage::StorageUnit* StreamedUnit(File::FileRecord* record);

constexpr int32_t kStreamingOpenErrorSource = 20;

}  // namespace Korvalen::Streaming
