#include "core/lock/critical_section.h"

#include <cstring>
#include <string>

#include "platform/fatal.h"

namespace Korvalen::Lock {
namespace {

[[noreturn]] void Fail(const char* what, int err) {
    const std::string message = std::string(what) + " (" + std::strerror(err) + ")";
    platform::FatalExit("PANIC", message.c_str());
}

}  // namespace

CriticalSection::CriticalSection() {
    pthread_mutexattr_t attr;
    int err = pthread_mutexattr_init(&attr);
    if (err == 0) {
        err = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        if (err == 0) err = pthread_mutex_init(&mutex_, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    if (err != 0) Fail("Failed to create Korvalen::Lock::CriticalSection.", err);
}

CriticalSection::~CriticalSection() {
    pthread_mutex_destroy(&mutex_);
}

void CriticalSection::Enter() {
    // A recursive mutex refuses only when its hold count would overflow; a
    // caller cannot go on without the lock.
    const int err = pthread_mutex_lock(&mutex_);
    if (err != 0) Fail("Failed to enter Korvalen::Lock::CriticalSection.", err);
}

void CriticalSection::Leave() {
    pthread_mutex_unlock(&mutex_);
}

bool CriticalSection::TryEnterNow() {
    return pthread_mutex_trylock(&mutex_) == 0;
}

CriticalSection* TryEnter(CriticalSection* section) {
    if (section == nullptr || !section->TryEnterNow()) return nullptr;
    return section;
}

}  // namespace Korvalen::Lock
