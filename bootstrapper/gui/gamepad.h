#pragma once

#include <cstdint>
#include <functional>

#include "platform/gamepad.h"

namespace Bootstrapper {

// The holder of the pad reader, created on first use. Its GetState reads pad
// 0: 0 with its state, or the not-connected code with a zeroed state.
class XInputLibrary {
public:
    static XInputLibrary& Get();
    uint32_t GetState(platform::GamepadState& state) { return source_.GetState(state); }
    platform::GamepadSource& source() { return source_; }

private:
    platform::GamepadSource source_;
};

// Turns the pad into the window's key presses and releases: the D-pad or the
// left stick as the arrow keys, A as Return, B as Escape.
class Gamepad {
public:
    enum Event : int32_t { kHeld = 0, kPress = 1, kRelease = 2, kNothing = 4 };
    using KeyDispatch = std::function<void(bool key_down, int32_t key, int32_t modifiers)>;

    // The process-wide reader of pad 0.
    static Gamepad& Get();
    explicit Gamepad(platform::GamepadSource& source) : source_(source) {}

    // Reads the pad and reports at most one change of a mapped button, the
    // first in map order; the other changes stay for the next polls. While
    // the window is not active nothing is reported, and the buttons held then
    // count as up until they are let go, so a press meant for another window
    // never reaches this one.
    void Poll(bool window_active = true);

    // What the window's pad timer does: a poll, then the key press or release
    // it reported. The window is active while it has the input focus and is
    // not minimised.
    void Tick(bool has_focus, bool iconic, const KeyDispatch& dispatch);

    int32_t event = kNothing;
    int32_t key = -1;
    int32_t modifiers = 0;
    float stickX = 0;
    float stickY = 0;
    uint16_t previousButtons = 0;  // the reported state of every mapped button
    uint16_t ignoredButtons = 0;   // held since the window was last inactive

private:
    platform::GamepadSource& source_;
};

}  // namespace Bootstrapper
