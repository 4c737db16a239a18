#pragma once

#include <cstdint>

#include "core/zc/zc_md5.h"
#include "quon/src/file_streamer/file_streamer.h"

// Collects a whole file in a caller's buffer and checks it against its MD5.
class quonMemoryFileStreamer : public quonFileStreamerBase {
public:
    quonMemoryFileStreamer() { md5_.Init(); }
    quonMemoryFileStreamer(quonMemoryFileStreamer&&) noexcept = default;

    // The destination holds expectedSize bytes; 3 for a missing instance,
    // completion or destination.
    quonResult Prepare(quonInstance* instance, const uint8_t expectedMd5[16], uint32_t expectedSize,
                       void* destination, quonStreamerCompletion completion,
                       quonStreamerProgress progress, void* user);

    uint32_t GetStreamedOffset() override { return received_; }
    uint32_t GetStreamedBytes() override { return received_; }
    // Bytes beyond the expected size are dropped.
    void OnData(const uint8_t* data, uint32_t size) override;
    void Finish() override;
    uint32_t GetEncodingHeaderSize() override { return 0; }
    quonEncodingHeader* TakeEncodingHeader() override { return nullptr; }

private:
    void RunCompletion() override;

    uint8_t expectedMd5_[16] = {};
    uint32_t expectedSize_ = 0;
    uint8_t* destination_ = nullptr;
    zcMD5Context md5_;
    uint32_t received_ = 0;
    quonResult result_ = 0;
};
