#pragma once

#include <cstdint>

// 64-bit atomic read-modify-write operations on plain words, as compare-exchange
// loops over the word.

// Installs *value into *target; answers the old value.
inline int64_t zcAtomicExchange64(int64_t* target, const int64_t* value) {
    int64_t old = __atomic_load_n(target, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(target, &old, *value, true, __ATOMIC_SEQ_CST,
                                        __ATOMIC_RELAXED)) {
    }
    return old;
}

// Installs *target + *addend into *target; answers the old value.
inline int64_t zcAtomicFetchAdd64(int64_t* target, const int64_t* addend) {
    int64_t old = __atomic_load_n(target, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(
        target, &old,
        static_cast<int64_t>(static_cast<uint64_t>(old) + static_cast<uint64_t>(*addend)), true,
        __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
    }
    return old;
}
