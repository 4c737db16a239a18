#include "platform/last_error.h"

namespace platform {
namespace {
thread_local uint32_t t_last_error = 0;
}  // namespace

uint32_t GetLastError() {
    return t_last_error;
}
void SetLastError(uint32_t code) {
    t_last_error = code;
}

}  // namespace platform
