#pragma once

// The source of a streamed file's bytes on the download servers: a server is
// chosen by the manifest's time slots, the bytes come through the streaming
// download, and a failure takes the deactivatable servers of that url out of
// later choices.

#include <cstdint>

namespace Korvalen::Storage {

class HttpSource {
public:
    HttpSource(int32_t fileId, int64_t fileSize) : fileId(fileId), fileSize(fileSize) {}

    bool Read(void* destination, uint64_t offset, uint64_t count);

    int32_t sourceKind = 0;
    int32_t fileId;
    int64_t fileSize;
};

}  // namespace Korvalen::Storage
