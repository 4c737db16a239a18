#include "platform/key_state.h"

#include <atomic>

#include "platform/window.h"

namespace platform {
namespace {

std::atomic<uint32_t> g_modifiers{0};

}  // namespace

void SetInputModifiers(uint32_t bits) {
    g_modifiers.store(bits, std::memory_order_relaxed);
}

uint32_t InputModifiers() {
    return g_modifiers.load(std::memory_order_relaxed);
}

int16_t GetKeyState(int virtual_key) {
    const uint32_t bits = InputModifiers();
    uint32_t mask = 0;
    switch (virtual_key) {
        case VK_SHIFT:
        case VK_LSHIFT:
        case VK_RSHIFT:
            mask = kModShift;
            break;
        case VK_CONTROL:
        case VK_LCONTROL:
        case VK_RCONTROL:
            mask = kModControl;
            break;
        case VK_MENU:
        case VK_LMENU:
        case VK_RMENU:
            mask = kModAlt;
            break;
        case VK_LWIN:
        case VK_RWIN:
            mask = kModWin;
            break;
        case VK_CAPITAL:
            return (bits & kModCapsLock) ? 1 : 0;
        default:
            return 0;
    }
    return (bits & mask) ? static_cast<int16_t>(0x8000) : 0;
}

}  // namespace platform
