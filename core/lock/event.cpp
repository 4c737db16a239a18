#include "core/lock/event.h"

#include <ctime>

#include "platform/fatal.h"

namespace Korvalen::Lock {

Event::Event() {
    // Timed waits run on the monotonic clock, so that setting the system
    // clock neither stretches nor cuts them.
    pthread_condattr_t attr;
    bool ok = pthread_condattr_init(&attr) == 0;
    if (ok) {
        ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
             pthread_cond_init(&cond_, &attr) == 0;
        pthread_condattr_destroy(&attr);
    }
    if (ok && pthread_mutex_init(&mutex_, nullptr) != 0) {
        pthread_cond_destroy(&cond_);
        ok = false;
    }
    if (!ok) platform::FatalExit("PANIC", "Failed to create Korvalen::Lock::Event.");
}

Event::~Event() {
    pthread_cond_destroy(&cond_);
    pthread_mutex_destroy(&mutex_);
}

void Event::Set() {
    pthread_mutex_lock(&mutex_);
    signalled_ = true;
    pthread_cond_signal(&cond_);
    pthread_mutex_unlock(&mutex_);
}

void Event::Reset() {
    pthread_mutex_lock(&mutex_);
    signalled_ = false;
    pthread_mutex_unlock(&mutex_);
}

bool Event::Wait(uint32_t timeout_ms) {
    timespec deadline{};
    if (timeout_ms != kInfinite) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += timeout_ms / 1000;
        deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    pthread_mutex_lock(&mutex_);
    bool timed_out = false;
    while (!signalled_ && !timed_out) {
        if (timeout_ms == kInfinite) {
            pthread_cond_wait(&cond_, &mutex_);
        } else {
            timed_out = pthread_cond_timedwait(&cond_, &mutex_, &deadline) != 0;
        }
    }
    // A signal that arrived together with the time-out still counts.
    const bool passed = signalled_;
    signalled_ = false;
    pthread_mutex_unlock(&mutex_);
    return passed;
}

}  // namespace Korvalen::Lock
