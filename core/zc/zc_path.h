#pragma once

#include <cstdint>

// Path text of the zc library. Paths live in 780-byte buffers (at most 779
// characters and a terminator) in one canonical form: '/' as the only
// separator, no "." or empty segments, ".." resolved as far as possible and a
// lower-case drive letter. These functions never touch the file system, never
// fail, and cut text that does not fit at 779 characters.
constexpr uint32_t kZcPathBufferSize = 780;

// Rewrites path into out in the canonical form; out may be path itself.
void zcPathNormalize(char* out, const char* path);
// A leading '/' or '\', or a ':' before any separator followed by '/' or '\'.
bool zcPathIsAbsolute(const char* path);
// base, a '/', then relative (an absolute relative replaces base), normalised.
// A pure text operation: ".." and absolute parts may leave base; callers that
// must stay inside base confine the result themselves.
void zcPathJoin(char* out, const char* base, const char* relative);
// The last '.' of the final component unless it starts the component; else
// the terminator.
const char* zcPathGetExtension(const char* path);
// The text before the last separator (empty without one).
void zcPathGetDirectory(char* out, const char* path);
// Copies the first min(strlen, n) characters (at most 779) and terminates;
// answers min(strlen, n) even when the copy was cut.
uint32_t zcPathCopyN(char* out, const char* text, uint32_t n);
