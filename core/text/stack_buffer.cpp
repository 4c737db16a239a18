/*
 * Gets and frees heap blocks with matching array new and delete, leaving a pointer to the inline
 * storage alone.
 */
#include "core/text/stack_buffer.h"

#include <new>

namespace Korvalen::Util {

void StackBufferRelease(void* data, const void* inlineArray) {
    if (data && data != inlineArray) ::operator delete[](data);
}

void* StackBufferAllocate(uint64_t bytes) {
    if (bytes > UINT32_MAX) return nullptr;
    return ::operator new[](static_cast<size_t>(bytes), std::nothrow);
}

}  // namespace Korvalen::Util
