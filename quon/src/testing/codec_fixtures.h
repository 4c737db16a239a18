/*
 * Gives codec tests a fixed key lookup, repeatable content and a one-call encoder. Encode passes
 * the key getter to the encoder and returns the result, bytes and encoded key together, so a test
 * has no buffer to release.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "quon/src/codec/file_encoder.h"
#include "quon/src/memory.h"

namespace quon_testing {

// The key names the codec tests use: 0011223344556677 is known, every other
// name is not.
inline const uint8_t kTestKeyName[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
inline const uint8_t kTestKey[16] = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                                     0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};

// An unknown name answers false and leaves `key` unwritten.
inline bool TestKeyGetter(void*, const uint8_t* keyName, uint8_t* key) {
    if (std::memcmp(keyName, kTestKeyName, 8) != 0) return false;
    std::memcpy(key, kTestKey, 16);
    return true;
}

// Content that compresses somewhat: runs of random words.
inline std::vector<uint8_t> MixedContent(size_t size, uint32_t seed) {
    // The generator's sequence is fixed by the C++ standard, so the same size and seed give the
    // same bytes on every platform.
    std::mt19937 random(seed);
    std::vector<uint8_t> out(size);
    size_t i = 0;
    while (i < size) {
        const size_t run = 1 + random() % 64;
        const uint8_t value = static_cast<uint8_t>(random());
        const bool repeat = random() % 2;
        // Runs are 1 to 64 bytes long, about half of them one repeated value; the last is cut off
        // at `size`.
        for (size_t k = 0; k < run && i < size; ++k, ++i) {
            out[i] = repeat ? value : static_cast<uint8_t>(random());
        }
    }
    return out;
}

struct EncodedFile {
    quonResult result = QUON_RESULT_UNKNOWN_FAILURE;
    std::vector<uint8_t> bytes;
    uint8_t eKey[16] = {};
};

// Encodes content with the one-shot encoder.
inline EncodedFile Encode(const std::vector<uint8_t>& content, const char* eSpec,
                          bool framed = false) {
    EncodedFile file;
    quonFileEncoder encoder(content.data(), static_cast<uint32_t>(content.size()), eSpec, nullptr,
                            TestKeyGetter, nullptr, framed);
    uint8_t* data = nullptr;
    uint32_t size = 0;
    file.result = encoder.Encode(&data, &size, file.eKey);
    // The encoder's buffer belongs to the temporary allocator, so it is copied and then freed
    // there. Without a buffer, `bytes` stays empty and `result` tells why.
    if (data) {
        file.bytes.assign(data, data + size);
        quonGetTemporaryAllocator()->Free(data);
    }
    return file;
}

}  // namespace quon_testing
