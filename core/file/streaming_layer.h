#pragma once

#include "core/file/file_system.h"

namespace Korvalen::File {

// The operation table of the streaming storage's layer. The file API knows
// the layer by this table (a local stack starts below it). The streaming
// storage fills the slots it serves; until then every slot is empty, so a
// pushed streaming layer passes every request to the layer below.
const LayerOps& StreamingLayerOps();

}  // namespace Korvalen::File
