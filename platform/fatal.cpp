#include "platform/fatal.h"

#include <unistd.h>

#include <cstdio>

namespace platform {

void FatalExit(const char* kind, const char* message) {
    std::fflush(nullptr);
    std::fprintf(stderr, "%s: %s\n", kind ? kind : "", message ? message : "");
    std::fflush(nullptr);
    // _exit: static destructors and atexit handlers may depend on the very
    // object that just failed.
    ::_exit(1);
}

}  // namespace platform
