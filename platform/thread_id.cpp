#include "platform/thread_id.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cstring>

namespace platform {

namespace {

// Each thread asks the kernel once (spin locks store the id at every
// acquisition). A child made by fork runs on in a copy of the forking
// thread, which holds that thread's id in the parent: the child forgets it.
thread_local uint32_t t_threadId = 0;

void ForgetThreadId() {
    t_threadId = 0;
}

[[maybe_unused]] const int kForgetInForkedChild = pthread_atfork(nullptr, nullptr, ForgetThreadId);

}  // namespace

uint32_t CurrentThreadId() {
    if (t_threadId == 0) t_threadId = static_cast<uint32_t>(::syscall(SYS_gettid));
    return t_threadId;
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
