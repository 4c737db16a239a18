#pragma once

#include <cstdint>

// Interlocked 32-bit counters: reference counts, use counts and the
// first-caller tests of one-time set-ups. Every operation is a full barrier.
namespace Korvalen::Atomic {

// Adds one to the counter; answers the new value.
inline int32_t Increment(volatile int32_t* counter) {
    return __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST);
}

// Subtracts one from the counter; answers the new value (0 tells a holder of
// a reference-counted object that it let go of the last reference).
inline int32_t Decrement(volatile int32_t* counter) {
    return __atomic_sub_fetch(counter, 1, __ATOMIC_SEQ_CST);
}

}  // namespace Korvalen::Atomic
