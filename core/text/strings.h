#pragma once

#include <cstddef>

// Bounded copies, lengths, path strings and searches over NUL-terminated
// narrow (UTF-8) text. Path separators are '/' and '\'; the separator kind of a
// path is the first separator character it contains.
namespace Korvalen::String {

// Copies at most size - 1 characters and terminates; answers the characters
// copied. A null or zero-sized destination copies nothing and answers 0; a
// null source gives an empty string.
size_t Copy(char* destination, const char* source, size_t size);

// The text's length; 0 for null.
size_t Length(const char* text);

// A copy of the text in a block of the core allocator (free it with
// Korvalen::Memory::Free); null for null or when the allocator fails.
char* Duplicate(const char* text);

// Copies a path of at most size - 1 characters, always terminated; after the
// first separator, every separator of the other kind is written as the first
// one's kind. Answers the destination, or null for a null destination or
// size <= 0. A null source gives an empty string. Source and destination may
// be the same buffer.
char* CopyPath(const char* source, char* destination, int size);

// Joins a directory and a name with exactly one separator of the directory's
// kind ('\' when it has none; a trailing separator of the other kind is
// replaced). Leading separators of the name are dropped; the result is bounded
// by the buffer and every separator after the first has the first one's kind.
// An empty directory gives the name alone. Answers the destination.
char* JoinPath(char* destination, int size, const char* directory, const char* name);

// Splits a path at its last separator: the directory part (up to and including
// that separator, empty when there is none) and the name part (the rest). Both
// are bounded and terminated; a null path empties both.
void SplitPath(const char* path, char* directory, size_t directorySize, char* name,
               size_t nameSize);

// Points at the last '.' of the path's last component (skip 0) or just after
// it (skip 1); at the end of the string when the last component has no '.';
// at a static empty string for a null path.
const char* FindExtension(const char* path, int skip = 0);

// The last '/' or '\' among the first n characters (stopping at the
// terminator), or null.
const char* FindLastSeparator(const char* text, size_t n);

// The first position p at which the pattern (length L) occurs with p + L <= n,
// looking no further than the text's terminator; the text itself for an empty
// pattern; null when there is none or when n < L.
const char* FindSubstring(const char* text, const char* pattern, size_t n);

// The first occurrence of c before the terminator, or null (also for c == 0).
const char* FindChar(const char* text, char c);

// The last occurrence of "/Apps/Tarnwick" in the path, compared without regard
// to ASCII case; null when there is none, for null or for a shorter path.
const char* FindAppsTarnwickSegment(const char* path);

}  // namespace Korvalen::String

namespace Korvalen::Memory {

// Byte copy that is correct for overlapping ranges. Answers the destination.
void* Copy(void* destination, const void* source, size_t count);

}  // namespace Korvalen::Memory
