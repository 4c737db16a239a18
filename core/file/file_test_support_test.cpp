/*
 * Lets tests read and preset the calling thread's error state; the getters see only the current
 * thread, so call them on the thread whose operation failed.
 */
#include "core/file/file_test_support.h"

#include "core/debug/error_state.h"
#include "core/file/file_errors.h"

namespace Korvalen::File::Testing {

int32_t LastCode() {
    return Debug::GetThreadErrorState()->errorCode;
}
uint32_t LastSystemError() {
    return Debug::GetThreadErrorState()->systemError;
}
void SetLastCode(int32_t code) {
    Debug::SetErrorCode(code);
}
std::string LastMessage() {
    const Debug::ErrorRecord* head = Debug::GetThreadErrorState()->chain;
    return head ? head->message : "";
}

}  // namespace Korvalen::File::Testing
