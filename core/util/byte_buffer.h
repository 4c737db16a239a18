#pragma once

#include <cstdint>

namespace Korvalen::Util {

// A growable byte buffer that owns its bytes: exactly `Size()` bytes, or no
// storage at all when the size is 0.
class ByteBuffer {
public:
    ByteBuffer() = default;
    ~ByteBuffer() { delete[] data_; }

    ByteBuffer(ByteBuffer&& other) noexcept : size_(other.size_), data_(other.data_) {
        other.size_ = 0;
        other.data_ = nullptr;
    }
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    // Changes the size. The first min(old, new) bytes are kept; bytes beyond
    // the old size are not initialised. 0 frees the storage; the current size
    // keeps the storage untouched. An allocation failure throws std::bad_alloc
    // and leaves the buffer as it was.
    void Resize(uint32_t new_size);

    uint32_t Size() const { return size_; }
    uint8_t* Data() { return data_; }
    const uint8_t* Data() const { return data_; }

private:
    uint32_t size_ = 0;
    uint8_t* data_ = nullptr;
};

}  // namespace Korvalen::Util
