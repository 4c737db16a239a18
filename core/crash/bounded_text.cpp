/*
 * Appends characters, strings, numbers and GUIDs to a caller's buffer and drops what does not fit.
 * The two plain Append overloads check the bounds and move length_; the formatting methods print
 * into a scratch array first and go through them.
 */
#include "core/crash/bounded_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace Korvalen::Debug {

BoundedText::BoundedText(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {
    if (capacity_ > 0) buffer_[0] = '\0';
}

void BoundedText::Append(char c) {
    // One place stays reserved for the terminator: with capacity 4, a fourth character is dropped
    // at length 3.
    if (length_ + 1 >= capacity_) return;
    buffer_[length_++] = c;
    buffer_[length_] = '\0';
}

void BoundedText::Append(const char* text) {
    if (!text) return;
    while (*text && length_ + 1 < capacity_) buffer_[length_++] = *text++;
    if (capacity_ > 0) buffer_[length_] = '\0';
}

void BoundedText::AppendUnsigned(uint64_t value) {
    AppendFormat("%llu", static_cast<unsigned long long>(value));
}

void BoundedText::AppendFormat(const char* format, ...) {
    // One call yields at most 39 characters; the GUID prefix below needs 20.
    char scratch[40];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(scratch, sizeof scratch, format, arguments);
    va_end(arguments);
    Append(scratch);
}

void BoundedText::AppendAddress(uintptr_t address) {
    AppendFormat("%016llX", static_cast<unsigned long long>(address));
}

void BoundedText::AppendGuid(const uint8_t g[16]) {
    // The first three fields are stored low byte first: 78 56 34 12 prints as 12345678.
    const uint32_t data1 = static_cast<uint32_t>(g[0]) | (static_cast<uint32_t>(g[1]) << 8) |
                           (static_cast<uint32_t>(g[2]) << 16) |
                           (static_cast<uint32_t>(g[3]) << 24);
    const unsigned data2 = static_cast<unsigned>(g[4] | (g[5] << 8));
    const unsigned data3 = static_cast<unsigned>(g[6] | (g[7] << 8));
    AppendFormat("{%08x-%04x-%04x-", data1, data2, data3);
    for (int i = 8; i < 16; ++i) AppendFormat("%02x", g[i]);
    Append('}');
}

void BoundedText::PadTo(size_t width, char c) {
    while (length_ < width && length_ + 1 < capacity_) Append(c);
}

}  // namespace Korvalen::Debug
