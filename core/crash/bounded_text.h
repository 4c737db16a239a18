#pragma once

#include <cstddef>
#include <cstdint>

// A text built in a fixed buffer: appends cut at the capacity and the text
// always stays terminated. The crash report's lines are built this way, with
// no allocation, so they can be built while the process is crashing.
namespace Korvalen::Debug {

class BoundedText {
public:
    // `capacity` includes the terminator; the buffer is emptied.
    BoundedText(char* buffer, size_t capacity);

    const char* c_str() const { return buffer_; }
    size_t length() const { return length_; }

    void Append(char c);
    void Append(const char* text);
    void AppendUnsigned(uint64_t value);  // "%u"
    void AppendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void AppendAddress(uintptr_t address);  // 16 upper-case digits
    void AppendGuid(const uint8_t guid[16]);
    // Appends `c` until the text is `width` characters long.
    void PadTo(size_t width, char c);

private:
    char* buffer_;
    size_t capacity_;
    size_t length_ = 0;
};

}  // namespace Korvalen::Debug
