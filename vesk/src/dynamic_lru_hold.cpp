#include "core/zc/zc_log.h"
#include "vesk/src/dynamic_container.h"

// The LRU side of the dynamic container's operations. A container opened
// with the LRU is refused until the LRU manager exists.

vskDynamicLRUHold::vskDynamicLRUHold(vskDynamicContainer* container)
    : container_(container), manager_(container->lru) {}

bool vskDynamicLRUHold::Active() const {
    return manager_ != nullptr;
}

void vskDynamicLRUHold::WaitForMaintenance() {}

void vskDynamicLRUHold::Release() {
    held_ = false;
}

void vskDynamicLRUHold::AccountWrite(const uint8_t*, uint32_t) {}

void vskDynamicLRUHold::AccountDelete(const uint8_t*, uint32_t) {}

void vskDynamicLRUHold::Touch(const uint8_t*, const vskSpan&) {}

bool vskDynamicLRUHold::Defer(const uint8_t*, const vskSpan&, uint32_t, void*, const void*,
                              vskDynamicCompletion, void*, vskRequestType, uint64_t*) {
    return false;
}

bool vskDynamicLRUHold::RefreshHandle(vskDynamicHandle*) {
    return false;
}

vskResult vskDynamicStartLRU(vskDynamicContainer*, bool) {
    zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__,
                       "The LRU subsystem is not available in this build.");
    return vskResult_Unsupported;
}

void vskDynamicStopLRU(vskDynamicContainer*) {}
