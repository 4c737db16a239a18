#include "core/file/file_errors.h"

#include <cstdarg>

#include "core/memory/memory.h"
#include "core/text/format.h"

namespace Korvalen::Debug {

void SetErrorCode(int32_t code) {
    if (ThreadErrorState* state = GetThreadErrorState()) state->errorCode = code;
}

ErrorRecord* PushError(int32_t code, const char* message, int32_t flag) {
    ThreadErrorState* state = GetThreadErrorState();
    if (!state) return nullptr;
    state->errorCode = code;
    if (ErrorRecord* head = ErrorRecord::Create(state->chain, code, message, flag))
        state->chain = head;
    return state->chain;
}

}  // namespace Korvalen::Debug

namespace Korvalen::File::Detail {

void SetSystemError(uint32_t win32) {
    if (Debug::ThreadErrorState* state = Debug::GetThreadErrorState()) state->systemError = win32;
}

void Record(int32_t code, const char* format, ...) {
    char message[String::kQuickFormatSize];
    va_list args;
    va_start(args, format);
    String::VFormat(message, sizeof(message), format, args);
    va_end(args);
    Debug::SetErrorCode(code);
    Debug::PushError(code, message, 1);
}

void* Allocate(size_t size, bool zeroed) {
    return Memory::Allocate(size, zeroed ? uint32_t{Memory::kFlagZero} : 0u, "Korvalen::File");
}

void Free(void* block) {
    Memory::Free(block);
}

}  // namespace Korvalen::File::Detail
