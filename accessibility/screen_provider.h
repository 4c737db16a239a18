#pragma once

#include <cstdint>
#include <vector>

#include "accessibility/registry.h"

namespace accessibility {

// The root of the automation tree: the window showing the current screen.
// Once another root replaces it, it has no screen and answers
// kElementNotAvailable. UI thread only, like every provider.
class ScreenProvider : public BaseProvider {
public:
    explicit ScreenProvider(ui::Screen* screen) : BaseProvider(screen) {}

    // Makes the root of `screen` the registry's current root: the old root is
    // closed (when a client listens) and detached, then the new one is
    // announced as opened and focused, followed by the screen's focused
    // layer. The window calls it whenever it makes a screen current; a null
    // screen only retires the old root. Answers the new root, held by the
    // registry (no added reference), or null.
    static ScreenProvider* Create(ui::Screen* screen);

    // A window: its control type and the flags, its class and automation id,
    // and as help text the names of the visible layers read before the
    // focused one, each followed by " , ".
    int32_t GetPropertyValue(int32_t property_id, Variant* value) override;
    // First and last child: the nearest visible layer from the front or the
    // back of the screen that has a provider and a place in the focus order.
    int32_t Navigate(int32_t direction, BaseProvider** result) override;
    // The client area's origin on the screen and the extent of the layers.
    int32_t GetBoundingRectangle(Rect* rect) override;

    // The provider of the frontmost visible layer under the point (screen
    // pixels) that has one; the root itself when none does.
    int32_t ElementProviderFromPoint(double x, double y, BaseProvider** result);
    // The provider that stands for the keyboard focus (for a radio panel, its
    // current radio button), or null.
    int32_t GetFocus(BaseProvider** result);

private:
    int32_t CheckScreen() const;
};

}  // namespace accessibility
