#pragma once

#include <cstdint>

// The keyboard state at the time of the input message being handled: the
// window back end records, with every input event it delivers, which
// modifiers the event carried, and the widgets read that state while they
// handle the message.
namespace platform {

// Modifier bits recorded per input event.
constexpr uint32_t kModShift = 1;
constexpr uint32_t kModControl = 2;
constexpr uint32_t kModAlt = 4;
constexpr uint32_t kModWin = 8;
constexpr uint32_t kModCapsLock = 16;

// Records the modifiers of the input event about to be delivered.
void SetInputModifiers(uint32_t bits);
uint32_t InputModifiers();

// The held state of a key at the time of the input message being handled:
// negative (bit 15 set) while held; bit 0 is Caps Lock's toggle. Shift,
// Control, Alt and the Windows keys (both sides and either) come from the
// modifier state the input event carried; every other key answers 0.
int16_t GetKeyState(int virtual_key);

}  // namespace platform
