#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// The zc library's own printf engine. It reads a printf format (with the
// length modifiers I, I32, I64 and w beside the usual ones) and sends the
// result to an output object; floating-point digits come from the shortest
// decimal text that reads back as the same double.
//
// Argument widths on this platform: no length, h and hh read an int; l, w,
// z, t and I read the native long / size_t / ptrdiff_t (64-bit); ll, q, j and
// I64 read 64 bits; I32 reads 32 bits. %p prints 16 hexadecimal digits.

template <typename Char>
class zcBaseOutput;

// Where the engine sends its characters.
template <>
class zcBaseOutput<char> {
public:
    virtual void Write(const char* data, size_t length) = 0;
    // Emits `character` `count` times.
    virtual void Fill(char character, size_t count) = 0;

protected:
    ~zcBaseOutput() = default;
};

template <typename Char>
class zcSPrintfOutput;

// A bounded buffer: keeps the first `capacity` bytes offered and drops the
// rest. Nothing is terminated here.
template <>
class zcSPrintfOutput<char> final : public zcBaseOutput<char> {
public:
    zcSPrintfOutput(char* buffer, uint32_t capacity)
        : start(buffer), cursor(buffer), capacity(capacity) {}
    void Write(const char* data, size_t length) override;
    void Fill(char character, size_t count) override;

    char* start;
    char* cursor;
    uint32_t capacity;
};

template <typename Char>
class zcSNPrintfOutput;

// Like zcSPrintfOutput, and also counts everything offered (saturating at
// INT32_MAX). A null buffer only measures.
template <>
class zcSNPrintfOutput<char> final : public zcBaseOutput<char> {
public:
    zcSNPrintfOutput(char* buffer, uint32_t capacity)
        : start(buffer), cursor(buffer), capacity(buffer ? capacity : 0) {}
    void Write(const char* data, size_t length) override;
    void Fill(char character, size_t count) override;

    char* start;
    char* cursor;
    uint32_t capacity;
    int32_t total = 0;

private:
    void Count(size_t length);
};

// Formats `format` with `arguments` into `output`. Answers 0, or 87 when the
// format is invalid (what was emitted before the fault stays emitted). A null
// or empty format emits nothing.
int32_t zcVFormat(const char* format, va_list arguments, zcBaseOutput<char>* output);

// Formats into `buffer` of `capacity` bytes, always terminated. Answers the
// number of characters stored (at most capacity - 1), or -1 when the buffer or
// format is null, the capacity is 0 or the format is invalid.
int32_t zcVSNPrintf(char* buffer, uint32_t capacity, const char* format, va_list arguments);

// zcVSNPrintf into a buffer of exactly N bytes.
template <uint32_t N>
int32_t zcSPrintf(char* buffer, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int32_t result = zcVSNPrintf(buffer, N, format, arguments);
    va_end(arguments);
    return result;
}

// Formats into `buffer` of `size` bytes (terminated when size is not 0) and
// answers the full length of the output, also when it was cut or when size is 0
// (measuring; the buffer may then be null). -1 when the format is null, the
// buffer is null with a non-zero size, or the format is invalid.
int32_t zcSNPrintf(char* buffer, uint32_t size, const char* format, ...);
int32_t zcVSNPrintfTotal(char* buffer, uint32_t size, const char* format, va_list arguments);
