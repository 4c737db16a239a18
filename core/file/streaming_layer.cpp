#include "core/file/streaming_layer.h"

namespace Korvalen::File {
namespace {

constexpr LayerOps kStreamingOps{};

}  // namespace

const LayerOps& StreamingLayerOps() {
    return kStreamingOps;
}

}  // namespace Korvalen::File
