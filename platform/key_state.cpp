#include "platform/key_state.h"

#include <array>
#include <atomic>

namespace platform {
namespace {

std::array<std::atomic<bool>, 256>& Keys() {
    static std::array<std::atomic<bool>, 256> keys{};
    return keys;
}

}  // namespace

void SetKeyDown(int virtual_key, bool down) {
    if (virtual_key < 0 || virtual_key > 255) return;
    Keys()[static_cast<size_t>(virtual_key)].store(down, std::memory_order_relaxed);
}

int16_t GetKeyState(int virtual_key) {
    if (virtual_key < 0 || virtual_key > 255) return 0;
    return Keys()[static_cast<size_t>(virtual_key)].load(std::memory_order_relaxed) ? int16_t{-128}
                                                                                    : int16_t{0};
}

void ResetKeyStates() {
    for (auto& key : Keys()) key.store(false, std::memory_order_relaxed);
}

}  // namespace platform
