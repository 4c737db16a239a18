/*
 * Holds a single operation table that starts out empty; writes to slots at or past kSlotCount are
 * ignored.
 */
#include "core/file/streaming_layer.h"

namespace Korvalen::File {
namespace {

LayerOps streamingOps{};

}  // namespace

const LayerOps& StreamingLayerOps() {
    return streamingOps;
}

void SetStreamingLayerSlot(Slot slot, Operation operation) {
    if (slot < kSlotCount) streamingOps.slots[slot] = operation;
}

}  // namespace Korvalen::File
