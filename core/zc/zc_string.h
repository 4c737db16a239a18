#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "core/zc/zc_allocator.h"

// A byte string (usually UTF-8, always terminated) bound to an allocator. Up to
// 27 bytes live inside the object (inline mode); longer text moves to memory of
// the allocator (heap mode) and only returns inline through Assign of 1 to 27
// bytes. Not synchronised; the owner serialises access.
class zcString {
public:
    static constexpr uint32_t kInlineCapacity = 27;

    explicit zcString(zcMemoryAllocator* allocator, const char* text = "");
    // Binds to the source's allocator and takes its text (MoveAssign).
    zcString(zcString&& source);
    zcString(const zcString&) = delete;
    zcString& operator=(const zcString&) = delete;
    zcString& operator=(zcString&& source) {
        MoveAssign(source);
        return *this;
    }
    ~zcString();

    // Replaces the text with n bytes.
    void Assign(const char* text, size_t n);
    void Assign(const char* text);
    // Empties the text; the mode and any heap buffer stay.
    void Clear();
    // Makes room for n bytes (plus the terminator).
    bool Reserve(size_t n);
    // Sets the length to n and terminates there; new bytes are not cleared.
    bool Resize(size_t n);
    bool Insert(size_t position, const char* bytes, size_t n);
    bool PushBack(char c);
    // Takes the source's text: with the same allocator the representation moves
    // and the source ends empty and inline; otherwise the bytes are copied and
    // the source is untouched.
    void MoveAssign(zcString& source);

    // Formatting through the core printf engine (core/zc/zc_printf.h): Format
    // replaces the text (the mode stays), AppendFormatV appends. 0, 87 for an
    // invalid format (the text is then unchanged), 8 when memory ran out.
    // The arguments must not point into this string (it is written in place).
    int32_t Format(const char* format, ...);
    int32_t AppendFormatV(const char* format, va_list arguments);

    // Destroys n consecutive strings.
    static void DestroyRange(zcString* first, size_t n);
    // Constructs n strings in raw storage, each bound to the allocator of the
    // matching source and moved from it.
    static void UninitializedFill(zcString* destination, zcString* source, size_t n);

    const char* CStr() const { return IsInline() ? inline_.chars : heap_.data; }
    char* Data() { return IsInline() ? inline_.chars : heap_.data; }
    uint32_t Length() const {
        return IsInline() ? kInlineCapacity - inline_.remaining : heap_.length;
    }
    uint32_t Capacity() const { return IsInline() ? kInlineCapacity : heap_.capacity; }
    bool IsInline() const { return (tagged_ & 1) != 0; }
    bool Empty() const { return Length() == 0; }
    zcMemoryAllocator* Allocator() const {
        return reinterpret_cast<zcMemoryAllocator*>(tagged_ & ~uintptr_t{1});
    }

private:
    void SetLength(uint32_t n);
    void MakeInline();

    // The allocator pointer; bit 0 set marks inline mode.
    uintptr_t tagged_;
    union {
        struct {
            char chars[kInlineCapacity];
            uint8_t remaining;  // 27 - length; 0 for 27 bytes, so it terminates the text
        } inline_;
        struct {
            char* data;  // capacity + 1 bytes of the allocator
            uint32_t length;
            uint32_t capacity;
        } heap_;
    };
};
