#pragma once

#include <cstdint>

#include "core/lock/atomic.h"

namespace Korvalen::Lock {

// Base of intrusively reference-counted objects. A new object's count is 0;
// its creator takes the first reference. The holder whose release brings the
// count to 0 deletes the object through the virtual destructor.
class RefCounted {
public:
    virtual ~RefCounted() = default;

    // Takes one reference; answers the new count.
    int32_t AddRef() { return Atomic::Increment(&count_); }

    // Drops one reference; at 0 deletes the object. Answers the new count.
    int32_t Release() {
        const int32_t left = Atomic::Decrement(&count_);
        if (left == 0) delete this;
        return left;
    }

    int32_t RefCount() const { return __atomic_load_n(&count_, __ATOMIC_SEQ_CST); }

protected:
    RefCounted() = default;
    // A copy is a new object: it starts without references of its own.
    RefCounted(const RefCounted&) : count_(0) {}
    RefCounted& operator=(const RefCounted&) { return *this; }

private:
    volatile int32_t count_ = 0;
};

}  // namespace Korvalen::Lock
