#pragma once

#include <cstddef>
#include <cstdint>

#include "core/debug/error_state.h"

// The setters of the thread's error state that the file layers (and the code
// built on them) use to report a failure.
namespace Korvalen::Debug {

// Stores `code` as the calling thread's error code.
void SetErrorCode(int32_t code);

// Stores `code` as the calling thread's error code, puts an error record
// (code, message or null, flag) in front of the thread's chain and answers
// the chain's head.
ErrorRecord* PushError(int32_t code, const char* message, int32_t flag);

}  // namespace Korvalen::Debug

namespace Korvalen::File::Detail {

// The layer's error code (ErrorCode).
inline void SetCode(int32_t code) {
    Debug::SetErrorCode(code);
}
// The system error (a Win32 code) of the failing call.
void SetSystemError(uint32_t win32);
// Sets the code and pushes an error record (flag 1) with the formatted message.
void Record(int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Blocks from the core allocator; `zeroed` asks for a zero-filled block.
void* Allocate(size_t size, bool zeroed);
void Free(void* block);

}  // namespace Korvalen::File::Detail
