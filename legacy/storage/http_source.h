#pragma once

// The sources of a streamed file's bytes beside its partial file. The HTTP
// source downloads them: a server is chosen by the manifest's time slots, the
// bytes come through the streaming download, and a failure takes the
// deactivatable servers of that url out of later choices. The cache source
// holds nothing yet: it reads nothing and keeps the residency defaults.

#include <cstdint>

#include "legacy/storage/partial_file.h"

namespace Korvalen::Storage {

constexpr int32_t kSourceKindHttp = 0;
constexpr int32_t kSourceKindCache = 4;

class HttpSource : public StorageSource {
public:
    HttpSource(int32_t fileId, int64_t fileSize) : fileId(fileId), fileSize(fileSize) {
        sourceKind = kSourceKindHttp;
    }

    bool Read(void* destination, int64_t offset, int64_t count) override;

    int32_t fileId;
    int64_t fileSize;
};

class CacheSource : public StorageSource {
public:
    CacheSource() { sourceKind = kSourceKindCache; }
    bool Read(void*, int64_t, int64_t) override { return false; }
};

}  // namespace Korvalen::Storage
