/*
 * Turns a relative path into an absolute one by joining it to the current directory with a slash
 * and normalising the result; a path that is already absolute is only normalised.
 */
#include "core/zc/zc_make_absolute_path.h"

#include <cstring>

#include "core/zc/zc_directory.h"
#include "core/zc/zc_log.h"
#include "core/zc/zc_number.h"
#include "core/zc/zc_system_error.h"

bool zcMakeAbsolutePath(char* out, const char* path) {
    if (zcPathIsAbsolute(path)) {
        zcPathNormalize(out, path);
        return true;
    }
    char current[kZcPathBufferSize];
    int32_t error = zcGetCurrentDirectory(current);
    if (error != 0) {
        char text[256];
        const uint32_t code = static_cast<uint32_t>(error);
        zcErrorToString(text, &code);
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "Failed to get current working directory. Error (%u): %s", code, text);
        return false;
    }
    size_t length = strnlen(current, kZcPathBufferSize - 1);
    memcpy(out, current, length);
    out[length] = 0;
    // A trailing backslash becomes the separator itself; otherwise a slash is appended, so "/a"
    // and "x" join as "/a/x".
    if (length > 0 && out[length - 1] == '\\') {
        out[length - 1] = '/';
    } else {
        zcStrLCat(out, kZcPathBufferSize, "/");
    }
    zcStrLCat(out, kZcPathBufferSize, path);
    // Normalising in place relies on zcPathNormalize accepting one buffer as both input and
    // output.
    zcPathNormalize(out, out);
    return true;
}
