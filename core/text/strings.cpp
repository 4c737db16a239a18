/*
 * Copies, joins, splits and searches NUL-terminated narrow text, mostly in buffers the caller
 * owns; Duplicate is the one function here that allocates. Functions that take a buffer size keep
 * one place for the terminator, so a long input is cut and still terminated. JoinPath builds on
 * Copy and CopyPath, while SplitPath and FindExtension rest on FindLastSeparator.
 */
#include "core/text/strings.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "core/memory/memory.h"

namespace Korvalen::String {

namespace {

inline bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

char FirstSeparator(const char* text) {
    for (; *text; ++text)
        if (IsSeparator(*text)) return *text;
    return '\0';
}

}  // namespace

size_t Copy(char* destination, const char* source, size_t size) {
    if (!destination || size == 0) return 0;
    size_t n = 0;
    if (source)
        for (; n + 1 < size && source[n]; ++n) destination[n] = source[n];
    destination[n] = '\0';
    return n;
}

size_t Length(const char* text) {
    return text ? std::strlen(text) : 0;
}

char* Duplicate(const char* text) {
    if (!text) return nullptr;
    const size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(Korvalen::Memory::Allocate(size, 0, "String::Duplicate"));
    if (copy) std::memcpy(copy, text, size);
    return copy;
}

char* CopyPath(const char* source, char* destination, int size) {
    if (!destination || size <= 0) return nullptr;
    int n = 0;
    char kind = '\0';
    if (source) {
        for (; n + 1 < size && source[n]; ++n) {
            // The character is read before the same index is written, which is what lets source
            // and destination be one buffer. In "a\b/c" the first separator sets kind to '\', and
            // the later '/' becomes '\'.
            char c = source[n];
            if (IsSeparator(c)) {
                if (!kind)
                    kind = c;
                else
                    c = kind;
            }
            destination[n] = c;
        }
    }
    destination[n] = '\0';
    return destination;
}

char* JoinPath(char* destination, int size, const char* directory, const char* name) {
    if (!destination || size <= 0) return destination;
    size_t length = Copy(destination, directory, static_cast<size_t>(size));
    if (length > 0) {
        char kind = FirstSeparator(destination);
        if (!kind) kind = '\\';
        const char last = destination[length - 1];
        if (last != kind) {
            if (IsSeparator(last)) {
                destination[length - 1] = kind;
            } else if (size >= 2) {
                // The cap at size - 2 leaves room for both the separator and the terminator. With
                // size 6, "/abcdef" is first copied as "/abcd" with length 5, so at is 4 and the
                // result is "/abc/".
                const size_t at = std::min(static_cast<size_t>(size) - 2, length);
                destination[at] = kind;
                destination[at + 1] = '\0';
                length = at + 1;
            }
        }
    }
    if (name) {
        while (IsSeparator(*name)) ++name;
        while (length + 1 < static_cast<size_t>(size) && *name) destination[length++] = *name++;
        destination[length] = '\0';
    }
    // The name may bring separators of either kind, so a last pass in place turns them into the
    // first one's kind.
    CopyPath(destination, destination, size);
    return destination;
}

void SplitPath(const char* path, char* directory, size_t directorySize, char* name,
               size_t nameSize) {
    const char* separator = path ? FindLastSeparator(path, static_cast<size_t>(-1)) : nullptr;
    if (directory && directorySize > 0) {
        size_t n = separator ? static_cast<size_t>(separator - path) + 1 : 0;
        if (n > directorySize - 1) n = directorySize - 1;
        if (n) std::memcpy(directory, path, n);
        directory[n] = '\0';
    }
    // The name is taken from the full path, so a directory cut short by its buffer does not affect
    // it.
    Copy(name, path ? (separator ? separator + 1 : path) : nullptr, nameSize);
}

const char* FindExtension(const char* path, int skip) {
    static const char kEmpty[1] = "";
    if (!path) return kEmpty;
    const char* separator = FindLastSeparator(path, static_cast<size_t>(-1));
    // Starting after the last separator keeps a dot in a directory name out of the search.
    const char* component = separator ? separator + 1 : path;
    const char* dot = std::strrchr(component, '.');
    if (!dot) return component + std::strlen(component);
    return skip ? dot + 1 : dot;
}

const char* FindLastSeparator(const char* text, size_t n) {
    if (!text) return nullptr;
    const char* found = nullptr;
    for (size_t i = 0; i < n && text[i]; ++i)
        if (IsSeparator(text[i])) found = text + i;
    return found;
}

const char* FindSubstring(const char* text, const char* pattern, size_t n) {
    if (!text || !pattern) return nullptr;
    const size_t length = std::strlen(pattern);
    if (n < length) return nullptr;
    if (length == 0) return text;
    // strncmp stops at the terminator, so n may exceed the text's real length without a read past
    // its end.
    for (size_t p = 0; p + length <= n && text[p]; ++p)
        if (std::strncmp(text + p, pattern, length) == 0) return text + p;
    return nullptr;
}

const char* FindChar(const char* text, char c) {
    // strchr would find the terminator itself for '\0', so that case is turned away first.
    if (!text || c == '\0') return nullptr;
    return std::strchr(text, c);
}

const char* FindAppsTarnwickSegment(const char* path) {
    static const char kSegment[] = "/Apps/Tarnwick";
    constexpr size_t kLength = sizeof kSegment - 1;
    if (!path) return nullptr;
    const size_t length = std::strlen(path);
    if (length < kLength) return nullptr;
    // Going down from the last possible start makes the first match the last occurrence. Testing
    // before the decrement lets the unsigned i reach 0 and stop.
    for (size_t i = length - kLength + 1; i-- > 0;)
        if (strncasecmp(path + i, kSegment, kLength) == 0) return path + i;
    return nullptr;
}

}  // namespace Korvalen::String

namespace Korvalen::Memory {

void* Copy(void* destination, const void* source, size_t count) {
    // memmove needs valid pointers even for zero bytes, so the test lets a count of 0 come with
    // null pointers.
    if (count) std::memmove(destination, source, count);
    return destination;
}

}  // namespace Korvalen::Memory
