/*
 * Keeps a zero-terminated byte string inside the object up to 27 bytes and in a buffer from its
 * allocator beyond that. tagged_ holds the allocator's address, and its low bit, set while the
 * text is inline, tells which of inline_ and heap_ is valid. Edits that need more room go through
 * Reserve first, and SetLength then stores the length and terminator.
 */
#include "core/zc/zc_string.h"

#include <cstring>
#include <new>

// The allocator's address must be even, since its low bit serves as the inline flag.
zcString::zcString(zcMemoryAllocator* allocator, const char* text)
    : tagged_(reinterpret_cast<uintptr_t>(allocator) | 1) {
    inline_.chars[0] = '\0';
    inline_.remaining = kInlineCapacity;
    if (text) Assign(text);
}

// Starting with the source's allocator lets MoveAssign take over a heap buffer instead of copying
// it.
zcString::zcString(zcString&& source) : zcString(source.Allocator()) {
    MoveAssign(source);
}

zcString::~zcString() {
    if (!IsInline()) Allocator()->Free(heap_.data);
}

void zcString::MakeInline() {
    if (!IsInline()) {
        Allocator()->Free(heap_.data);
        tagged_ |= 1;
    }
    inline_.chars[0] = '\0';
    inline_.remaining = kInlineCapacity;
}

// Checks no bounds: n must already fit the current storage. The heap terminator uses the extra
// byte that Reserve allocates.
void zcString::SetLength(uint32_t n) {
    if (IsInline()) {
        // With 27 bytes the length byte itself (27 - 27 = 0) terminates the text.
        if (n < kInlineCapacity) inline_.chars[n] = '\0';
        inline_.remaining = static_cast<uint8_t>(kInlineCapacity - n);
    } else {
        heap_.length = n;
        heap_.data[n] = '\0';
    }
}

void zcString::Assign(const char* text, size_t n) {
    if (n == 0) {
        Clear();
        return;
    }
    if (n > kInlineCapacity) {
        // The text may lie inside this string's own buffer: keep it until copied.
        if (!Reserve(n)) return;
        std::memmove(heap_.data, text, n);
        SetLength(static_cast<uint32_t>(n));
        return;
    }
    // The stack copy is needed because text may point into the heap buffer that MakeInline frees.
    char copy[kInlineCapacity];
    std::memcpy(copy, text, n);
    MakeInline();
    std::memcpy(inline_.chars, copy, n);
    SetLength(static_cast<uint32_t>(n));
}

void zcString::Assign(const char* text) {
    Assign(text, std::strlen(text));
}

// A heap buffer stays allocated for reuse.
void zcString::Clear() {
    SetLength(0);
}

bool zcString::Reserve(size_t n) {
    uint32_t capacity = Capacity();
    if (n <= capacity) return true;
    if (n >= UINT32_MAX) return false;
    // Growing by at least half keeps repeated appends cheap: a capacity of 40 asked for 41 becomes
    // 60.
    size_t grown = size_t{capacity} + capacity / 2;
    size_t next = n > grown ? n : grown;
    if (next < 8) next = 8;
    if (next >= UINT32_MAX) next = UINT32_MAX - 1;
    char* data = static_cast<char*>(Allocator()->Allocate(next + 1, 1));
    if (!data) return false;
    uint32_t length = Length();
    std::memcpy(data, CStr(), length);
    data[length] = '\0';
    if (!IsInline()) Allocator()->Free(heap_.data);
    tagged_ &= ~uintptr_t{1};
    heap_.data = data;
    heap_.length = length;
    heap_.capacity = static_cast<uint32_t>(next);
    return true;
}

bool zcString::Resize(size_t n) {
    if (!(IsInline() && n <= kInlineCapacity) && !Reserve(n)) return false;
    SetLength(static_cast<uint32_t>(n));
    return true;
}

bool zcString::Insert(size_t position, const char* bytes, size_t n) {
    uint32_t length = Length();
    if (position > length) return false;
    if (n == 0) return true;
    if (length + n >= UINT32_MAX) return false;
    // The bytes may come from this string's own text, which Reserve may move.
    const char* own = CStr();
    bool aliased = bytes >= own && bytes < own + length;
    size_t from = aliased ? static_cast<size_t>(bytes - own) : 0;
    if (!Reserve(length + n)) return false;
    char* data = Data();
    std::memmove(data + position + n, data + position, length - position);
    if (!aliased) {
        std::memcpy(data + position, bytes, n);
    } else {
        // Source bytes below the position stayed; those at or above it moved up by n.
        size_t lower = from < position ? (position - from < n ? position - from : n) : 0;
        // Inserting the "bcd" of "abcdef" at 2 has from = 1 and lower = 1: "b" is read at index 1
        // and "cd" at upperFrom = 5, giving "abbcdcdef".
        std::memmove(data + position, data + from, lower);
        size_t upperFrom = (from > position ? from : position) + n;
        std::memmove(data + position + lower, data + upperFrom, n - lower);
    }
    SetLength(static_cast<uint32_t>(length + n));
    return true;
}

bool zcString::PushBack(char c) {
    return Insert(Length(), &c, 1);
}

void zcString::MoveAssign(zcString& source) {
    if (&source == this) return;
    // A buffer must go back to the allocator it came from, so differing allocators force a copy
    // and the source keeps its text.
    if (Allocator() != source.Allocator()) {
        Assign(source.CStr(), source.Length());
        return;
    }
    if (!IsInline()) Allocator()->Free(heap_.data);
    tagged_ = source.tagged_;
    if (source.IsInline()) {
        inline_ = source.inline_;
    } else {
        heap_ = source.heap_;
        // With the bit set, the source's destructor no longer frees the buffer now owned here.
        source.tagged_ |= 1;
    }
    source.inline_.chars[0] = '\0';
    source.inline_.remaining = kInlineCapacity;
}

void zcString::DestroyRange(zcString* first, size_t n) {
    for (size_t i = 0; i < n; ++i) first[i].~zcString();
}

// The destination must be raw memory. The sources end up empty but still constructed, so their
// destructors remain due.
void zcString::UninitializedFill(zcString* destination, zcString* source, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        zcString* s = new (&destination[i]) zcString(source[i].Allocator());
        s->MoveAssign(source[i]);
    }
}
