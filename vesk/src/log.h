#pragma once

#include <cstdint>
#include <string>

#include "core/zc/zc_log.h"
#include "core/zc/zc_system_error.h"

// One line on the storage library's log channel "vesk"; severity 1 debug,
// 2 info, 3 warning, 4 error.
template <class... A>
void vskLog(unsigned severity, const char* format, A... arguments) {
    zcLogChannelPrintf("vesk", severity, __FILE__, __LINE__, format, arguments...);
}

// The system's text of a Win32 error code, as messages print it after the code.
inline std::string vskErrorText(uint32_t error) {
    char text[256];
    zcErrorToString(text, &error);
    return text;
}
