#include <cstdarg>

#include "core/zc/zc_printf.h"
#include "core/zc/zc_string.h"

int32_t zcString::Format(const char* format, ...) {
    Clear();
    va_list arguments;
    va_start(arguments, format);
    int32_t result = AppendFormatV(format, arguments);
    va_end(arguments);
    return result;
}

int32_t zcString::AppendFormatV(const char* format, va_list arguments) {
    const uint32_t length = Length();
    // First run straight into the free space; the engine only counts what
    // does not fit.
    zcSNPrintfOutput<char> out(Data() + length, Capacity() - length);
    va_list first;
    va_copy(first, arguments);
    int32_t result = zcVFormat(format, first, &out);
    va_end(first);
    if (result != 0) {
        Resize(length);  // puts the terminator back
        return result;
    }
    const uint32_t total = static_cast<uint32_t>(out.total);
    if (total > Capacity() - length) {
        if (!Reserve(static_cast<size_t>(length) + total)) {
            Resize(length);
            return 8;
        }
        // The argument list is read again from its start.
        zcSNPrintfOutput<char> again(Data() + length, total);
        va_list second;
        va_copy(second, arguments);
        zcVFormat(format, second, &again);
        va_end(second);
    }
    Resize(static_cast<size_t>(length) + total);
    return 0;
}
