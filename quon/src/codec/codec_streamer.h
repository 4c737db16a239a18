#pragma once

#include <cstddef>
#include <cstdint>

#include "quon/src/memory.h"
#include "quon/src/result.h"

// The interface of every streaming codec and file streamer: Process consumes
// a prefix of the input and writes a prefix of the output and reports both
// counts. Success with nothing produced and nothing consumed means the
// streamer needs more input or more output room. Streamers live on the
// temporary allocator.
class quonCodecStreamer {
public:
    virtual ~quonCodecStreamer() = default;
    virtual quonResult Process(uint8_t* out, uint32_t outCapacity, uint8_t* in, uint32_t inLength,
                               uint32_t* produced, uint32_t* consumed) = 0;

    static void* operator new(size_t size) noexcept {
        return quonGetTemporaryAllocator()->AllocateAt(size, alignof(std::max_align_t), __FILE__,
                                                       __LINE__);
    }
    static void operator delete(void* block) noexcept { quonGetTemporaryAllocator()->Free(block); }
};
