#pragma once

#include <cstdint>
#include <cstring>

#include "core/text/utf.h"

namespace Korvalen::Util {

// Releases the heap block of a StackBuffer; shared by every instantiation.
void StackBufferRelease(void* data, const void* inlineArray);
// A block of `bytes` from the global array allocator, or null (also for a byte
// count that does not fit 32 bits).
void* StackBufferAllocate(uint64_t bytes);

// A temporary array of `size` elements that lives inside the object when it
// fits (N elements) and on the heap otherwise. The UTF-16 form built from UTF-8
// text carries every text that goes to a UTF-16 interface; it never needs more
// units than the text has bytes, so size = byte length + 1.
template <typename T, uint32_t N>
class StackBuffer {
public:
    // Room for `count` elements, not initialised.
    explicit StackBuffer(uint32_t count) { Reserve(count); }

    // The UTF-16 form of NUL-terminated UTF-8 text (null gives an empty text).
    explicit StackBuffer(const char* utf8) requires(sizeof(T) == sizeof(char16_t)) {
        const uint64_t length = utf8 ? std::strlen(utf8) : 0;
        Reserve(length + 1 > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length + 1));
        if (data_) String::Utf8ToWide(reinterpret_cast<char16_t*>(data_), size_, utf8);
    }

    StackBuffer(const StackBuffer&) = delete;
    StackBuffer& operator=(const StackBuffer&) = delete;

    ~StackBuffer() { StackBufferRelease(data_, inline_); }

    // The elements; null only when a heap block could not be had.
    T* Data() { return data_; }
    const T* Data() const { return data_; }
    // Elements the buffer was created for (0 when the heap block failed).
    uint32_t Size() const { return size_; }
    bool OnHeap() const { return data_ != inline_; }

private:
    void Reserve(uint32_t count) {
        if (count <= N) {
            size_ = count;
            data_ = inline_;
            return;
        }
        data_ = static_cast<T*>(StackBufferAllocate(uint64_t(count) * sizeof(T)));
        size_ = data_ ? count : 0;
    }

    uint32_t size_ = 0;
    T* data_ = nullptr;
    T inline_[N];
};

}  // namespace Korvalen::Util
