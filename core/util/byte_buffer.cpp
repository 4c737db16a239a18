/*
 * Hands storage from one buffer to another and reallocates when the size changes, keeping data_
 * null whenever size_ is 0.
 */
#include "core/util/byte_buffer.h"

#include <algorithm>
#include <cstring>

namespace Korvalen::Util {

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
        delete[] data_;
        size_ = other.size_;
        data_ = other.data_;
        other.size_ = 0;
        other.data_ = nullptr;
    }
    return *this;
}

void ByteBuffer::Resize(uint32_t new_size) {
    if (new_size == 0) {
        delete[] data_;
        data_ = nullptr;
    } else if (new_size != size_) {
        // Allocated before any member changes: if new throws, data_ and size_ still describe the
        // old block.
        uint8_t* grown = new uint8_t[new_size];
        if (data_ != nullptr) std::memcpy(grown, data_, std::min(size_, new_size));
        delete[] data_;
        data_ = grown;
    }
    size_ = new_size;
}

}  // namespace Korvalen::Util
