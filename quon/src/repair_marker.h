#pragma once

#include <cstdint>

#include "quon/src/key.h"
#include "quon/src/result.h"

// One repair request: command 1 asks for the key's file to be repaired,
// command 0 (with an all-zero key) for the whole container.
struct quonRepairMarkerRecord {
    uint32_t command = 0;
    quonKey key{};
};

// Appends one line to "RepairMarker.psv" in the directory: the command in
// decimal, "|", the key as 32 lower-case hexadecimal digits (nothing for an
// all-zero key) and a line feed. The file is created when missing and never
// truncated. Answers 0, or the file error mapped (6 for a missing directory).
// Nothing is logged.
quonResult quonWriteRepairMarker(const char* directory, const quonRepairMarkerRecord& record);
