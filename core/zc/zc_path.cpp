/*
 * Rewrites path text into one canonical form and builds join, extension and directory lookup
 * around it. zcPathNormalize makes a single pass over the segments and writes through PathWriter,
 * which enforces the length limit. zcPathJoin assembles the raw text in the output buffer and then
 * normalises it in place, so it relies on the writer not overtaking the reader. Output buffers
 * must hold kZcPathBufferSize characters.
 */
#include "core/zc/zc_path.h"

#include <cstring>

#include "core/zc/zc_number.h"

namespace {

constexpr uint32_t kMaxPath = kZcPathBufferSize - 1;

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// Output of the normaliser: characters beyond 779 are dropped.
struct PathWriter {
    char* out;
    uint32_t length = 0;
    uint32_t prefix = 0;  // leading separators, kept whatever the rest resolves to

    void Put(char c) {
        if (length < kMaxPath) out[length] = c;
        // Counts even when nothing is stored; Written() brings the length back to the limit.
        ++length;
    }
    uint32_t Written() const { return length < kMaxPath ? length : kMaxPath; }
    // Removes the last segment: back to the last '/' after the prefix, or to the prefix.
    void DropLastSegment() {
        uint32_t end = Written();
        while (end > prefix && out[end - 1] != '/') --end;
        // For "a/b" the scan stops behind the '/', and the new length 1 drops the separator too.
        // The next segment writes its own.
        length = end > prefix ? end - 1 : prefix;
    }
};

}  // namespace

void zcPathNormalize(char* out, const char* path) {
    PathWriter w{out};
    uint32_t ordinary = 0, unresolved = 0;
    size_t i = 0;
    if (IsSeparator(path[0])) {
        w.Put('/');
        i = 1;
        if (IsSeparator(path[1])) {
            w.Put('/');
            i = 2;
        }
        w.prefix = w.Written();
    }
    bool lastWroteNothing = false;
    for (;;) {
        size_t start = i;
        while (path[i] && !IsSeparator(path[i])) ++i;
        size_t n = i - start;
        // The segment is read before anything is written over it (in-place use).
        bool dot = n == 1 && path[start] == '.';
        // A ".." removes a segment only while an ordinary one is left; otherwise it is copied, so
        // "a/../../b" becomes "../b".
        bool dotdot = n == 2 && path[start] == '.' && path[start + 1] == '.';
        if (n == 0 || dot) {
            lastWroteNothing = true;
        } else if (dotdot && ordinary > 0) {
            w.DropLastSegment();
            --ordinary;
            lastWroteNothing = true;
        } else {
            // This '/' takes the place of a separator already read, so writing in place does not
            // overtake reading.
            if (ordinary || unresolved) w.Put('/');
            for (size_t k = 0; k < n; ++k) w.Put(path[start + k]);
            if (dotdot)
                ++unresolved;
            else
                ++ordinary;
            lastWroteNothing = false;
        }
        if (!path[i]) break;
        ++i;  // the separator
    }
    // A path ending in a separator, "." or a resolved ".." keeps a trailing '/', unless no segment
    // is left: "a/b/.." gives "a/" but "a/.." gives "".
    if (lastWroteNothing && (ordinary || unresolved)) w.Put('/');
    uint32_t length = w.Written();
    out[length] = '\0';
    if (length >= 3 && out[0] >= 'A' && out[0] <= 'Z' && out[1] == ':' && out[2] == '/')
        out[0] = static_cast<char>(out[0] - 'A' + 'a');
}

bool zcPathIsAbsolute(const char* path) {
    if (!path || !path[0]) return false;
    if (IsSeparator(path[0])) return true;
    for (const char* p = path; *p; ++p) {
        if (IsSeparator(*p)) return false;
        // The first ':' decides: "C:x" is relative. At the end of the text p[1] is the terminator,
        // which is no separator.
        if (*p == ':') return IsSeparator(p[1]);
    }
    return false;
}

// A null base, or base equal to out, appends to the text already in out. relative must not lie in
// out, which is changed before relative is read.
void zcPathJoin(char* out, const char* base, const char* relative) {
    if (base && base != out) zcPathCopyN(out, base, kMaxPath);
    size_t length = std::strlen(out);
    if (length > 0) {
        if (out[length - 1] == '\\') {
            out[length - 1] = '/';
        } else if (out[length - 1] != '/' && length < kMaxPath) {
            out[length] = '/';
            out[length + 1] = '\0';
        }
    }
    if (relative && relative[0]) {
        if (zcPathIsAbsolute(relative)) out[0] = '\0';
        zcStrLCat(out, kZcPathBufferSize, relative);
    }
    zcPathNormalize(out, out);
}

const char* zcPathGetExtension(const char* path) {
    const char* extension = nullptr;
    const char* componentStart = path;
    const char* p = path;
    for (; *p; ++p) {
        if (IsSeparator(*p)) {
            extension = nullptr;
            componentStart = p + 1;
        } else if (*p == '.' && p != componentStart) {
            extension = p;
        }
    }
    return extension ? extension : p;
}

void zcPathGetDirectory(char* out, const char* path) {
    const char* last = nullptr;
    for (const char* p = path; *p; ++p)
        if (IsSeparator(*p)) last = p;
    zcPathCopyN(out, path, last ? static_cast<uint32_t>(last - path) : 0);
}

uint32_t zcPathCopyN(char* out, const char* text, uint32_t n) {
    uint32_t length = static_cast<uint32_t>(strnlen(text, n));
    uint32_t copied = length < kMaxPath ? length : kMaxPath;
    // memmove allows text and out to overlap, so zcPathGetDirectory can shorten a path in place.
    std::memmove(out, text, copied);
    out[copied] = '\0';
    return length;
}
