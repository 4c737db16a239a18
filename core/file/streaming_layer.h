#pragma once

#include "core/file/file_system.h"

namespace Korvalen::File {

// The operation table of the streaming storage's layer. The file API knows
// the layer by this table (a local stack starts below it). The streaming
// storage fills the slots it serves; until then every slot is empty, so a
// pushed streaming layer passes every request to the layer below.
const LayerOps& StreamingLayerOps();

// Fills one slot of the streaming table. A layer keeps the slots of the table
// as they were when it was made, so the slots are filled before it is pushed.
void SetStreamingLayerSlot(Slot slot, Operation operation);

}  // namespace Korvalen::File
