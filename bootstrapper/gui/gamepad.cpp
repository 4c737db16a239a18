/*
 * Poll turns one reading of the pad into at most one key event, and Tick passes a press or release
 * on to the window. The stick is folded into the D-pad bits, buttons held over from an inactive
 * window are masked out, and the rest is compared with previousButtons. That field and
 * ignoredButtons carry the state between polls, so simultaneous changes need several calls to come
 * out.
 */
#include "bootstrapper/gui/gamepad.h"

#include <cmath>
#include <cstdlib>
#include <numbers>

#include "ui/layer.h"

namespace Bootstrapper {
namespace {

struct MapEntry {
    uint16_t bit;
    int32_t key;
    int32_t modifiers;
};

// Examined in this order.
constexpr MapEntry kButtonMap[] = {
    {platform::kPadDpadDown, ui::kKeyDown, 0}, {platform::kPadB, ui::kKeyEscape, 0},
    {platform::kPadA, ui::kKeyReturn, 0},      {platform::kPadDpadRight, ui::kKeyRight, 0},
    {platform::kPadDpadUp, ui::kKeyUp, 0},     {platform::kPadDpadLeft, ui::kKeyLeft, 0},
};

// The stick's dead zone: magnitudes up to this count as 0.
constexpr int32_t kStickDeadZone = 7849;

float DeadZone(int16_t value) {
    return std::abs(int32_t{value}) > kStickDeadZone ? static_cast<float>(value) : 0.0f;
}

// The D-pad bit the stick's direction stands for; a boundary angle belongs
// to the first range that holds it.
uint16_t StickDirection(float x, float y) {
    // The angle runs from -pi to pi with 0 pointing right, so left lies at both ends of the range
    // and is what remains after the other three tests. At exactly pi/4 Up wins over Right because
    // it is tested first.
    const float a = static_cast<float>(std::atan2(double{y}, double{x}));
    constexpr float kQuarter = static_cast<float>(std::numbers::pi / 4);
    constexpr float kThreeQuarters = static_cast<float>(3 * std::numbers::pi / 4);
    if (a >= -kThreeQuarters && a <= -kQuarter) return platform::kPadDpadDown;
    if (a >= kQuarter && a <= kThreeQuarters) return platform::kPadDpadUp;
    if (a >= -kQuarter && a <= kQuarter) return platform::kPadDpadRight;
    return platform::kPadDpadLeft;
}

}  // namespace

XInputLibrary& XInputLibrary::Get() {
    // Never deleted, so the source reference that the process-wide Gamepad keeps stays valid until
    // the process ends.
    static auto* library = new XInputLibrary;
    return *library;
}

Gamepad& Gamepad::Get() {
    static auto* gamepad = new Gamepad(XInputLibrary::Get().source());
    return *gamepad;
}

void Gamepad::Poll(bool window_active) {
    event = kNothing;
    key = -1;
    modifiers = 0;
    stickX = stickY = 0;

    platform::GamepadState state;
    if (source_.GetState(state) != 0) previousButtons = 0;  // a held button gives no release
    stickX = DeadZone(state.thumb_lx);
    stickY = DeadZone(state.thumb_ly);
    uint16_t buttons = state.buttons;
    if (stickX != 0 || stickY != 0) buttons |= StickDirection(stickX, stickY);

    ignoredButtons &= buttons;
    if (!window_active) {
        ignoredButtons = buttons;
        previousButtons = 0;
        return;
    }
    buttons &= static_cast<uint16_t>(~ignoredButtons);

    const MapEntry* decided = nullptr;
    for (const MapEntry& entry : kButtonMap) {
        const bool now = buttons & entry.bit;
        const bool before = previousButtons & entry.bit;
        if (now == before) {
            // A held button does not end the search, so a change further down the map still
            // replaces kHeld.
            if (now && !decided) {
                event = kHeld;
                decided = &entry;
            }
            continue;
        }
        // Only the reported button's bit moves on; the others keep their
        // change for the next polls.
        event = now ? kPress : kRelease;
        // With A and B pressed together, B comes first in the map: this poll sets only B's bit,
        // and the next one finds A still different.
        previousButtons ^= entry.bit;
        decided = &entry;
        break;
    }
    // With nothing held or changed, key names the last map entry while event stays kNothing, so
    // event has to be read first.
    if (!decided) decided = &std::end(kButtonMap)[-1];
    key = decided->key;
    modifiers = decided->modifiers;
}

void Gamepad::Tick(bool has_focus, bool iconic, const KeyDispatch& dispatch) {
    Poll(has_focus && !iconic);
    if ((event == kPress || event == kRelease) && dispatch)
        dispatch(event == kPress, key, modifiers);
}

}  // namespace Bootstrapper
