#include "platform/thread_id.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cstring>

namespace platform {

// Asked of the kernel at every call: an id kept per thread would be the
// parent's in a child made by fork.
uint32_t CurrentThreadId() {
    return static_cast<uint32_t>(::syscall(SYS_gettid));
}

void SetKernelThreadName(const char* name) {
    if (!name) return;
    char cut[16];
    size_t n = std::strlen(name);
    if (n > 15) {
        n = 15;
        // Do not leave half of a multi-byte character at the end.
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(cut, name, n);
    cut[n] = '\0';
    ::pthread_setname_np(::pthread_self(), cut);
}

}  // namespace platform
