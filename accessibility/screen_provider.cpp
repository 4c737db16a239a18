/*
 * Serves the root provider of a screen: its properties, its first and last child, its rectangle,
 * and the element under a point or with the focus. Create swaps the registry's root and raises the
 * window and focus events around the swap. The queries first pass CheckScreen, then read the
 * screen's layers and turn a chosen layer into a provider through ProviderOf, whose added
 * reference goes to the caller.
 */
#include "accessibility/screen_provider.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "accessibility/control_providers.h"
#include "ui/drawing.h"
#include "ui/layer.h"
#include "ui/screen.h"

namespace accessibility {
namespace {

constexpr char16_t kWindowClassName[] = u"Tarnwick Installer Window";

BaseProvider* ProviderOf(const ui::Layer* layer) {
    return layer ? GetProviderRegistry().Find(layer) : nullptr;
}

// Where the client area's origin lies on the screen.
void ClientOrigin(int32_t& x, int32_t& y) {
    x = 0;
    y = 0;
    // The hook may be unset; the origin then stays at 0, 0 and screen and client coordinates
    // coincide.
    if (const auto& to_screen = ClientToScreenHook()) to_screen(x, y);
}

}  // namespace

ScreenProvider* ScreenProvider::Create(ui::Screen* screen) {
    ProviderRegistry& registry = GetProviderRegistry();
    // The closing event goes out while the old root still has its screen. The Release returns only
    // the reference taken here; the registry's own goes in the SetScreenProvider call below.
    if (BaseProvider* old = registry.GetScreenProvider()) {
        RaiseAutomationEvent(old, kWindowClosedEventId);
        old->Release();
    }
    // The old root loses its screen before anything can reach the new one.
    registry.SetScreenProvider(nullptr);
    // A null screen thus only closes the old root and leaves the registry without one.
    if (!screen) return nullptr;
    auto* root = new ScreenProvider(screen);
    // The registry takes over the first reference, so the pointer returned at the end is borrowed
    // and the caller must not release it.
    registry.SetScreenProvider(root);
    RaiseAutomationEvent(root, kWindowOpenedEventId);
    RaiseAutomationEvent(root, kAutomationFocusChangedEventId);
    if (BaseProvider* focused = ProviderOf(screen->focus_order.Current())) {
        RaiseAutomationEvent(focused, kAutomationFocusChangedEventId);
        focused->Release();
    }
    return root;
}

int32_t ScreenProvider::CheckScreen() const {
    if (const int32_t result = CheckThread()) return result;
    // A client may hold a root after it was replaced; its screen is null by then, and the call
    // answers an error instead of reading layers.
    return screen() ? kOk : kElementNotAvailable;
}

int32_t ScreenProvider::GetPropertyValue(int32_t property_id, Variant* value) {
    if (!value) return kInvalidArgument;
    *value = Variant{};
    if (const int32_t result = CheckScreen()) return result;
    switch (property_id) {
        case kControlTypePropertyId:
            *value = Variant::Int(kWindowControlTypeId);
            break;
        case kIsKeyboardFocusablePropertyId:
        case kIsControlElementPropertyId:
        case kIsContentElementPropertyId:
            *value = Variant::Bool(true);
            break;
        case kAutomationIdPropertyId:
        case kClassNamePropertyId:
            *value = Variant::Text(kWindowClassName);
            break;
        case kHelpTextPropertyId: {
            std::string text;
            // Collects the names of visible layers up to the focused one, or of all when none has
            // the focus. With "Welcome" and "Licence" ahead of the focused layer the text is
            // "Welcome , Licence , ", trailing separator included.
            for (const auto& layer : screen()->layers) {
                if (layer->focused) break;
                if (!layer->visible) continue;
                const std::string name = layer->GetAccessibleName();
                if (!name.empty()) text += name + " , ";
            }
            *value = Variant::Text(ui::ToUtf16(text));
            break;
        }
        default:
            CommonProperty(property_id, value);
            break;
    }
    return kOk;
}

int32_t ScreenProvider::Navigate(int32_t direction, BaseProvider** result) {
    if (!result) return kInvalidArgument;
    *result = nullptr;
    if (const int32_t check = CheckScreen()) return check;
    const auto& layers = screen()->layers;
    // Used as a search predicate for its side effect: it returns true once a provider is stored,
    // which ends the search, so just one reference is taken. Hidden layers, those with a negative
    // tab order and those without a provider are passed over.
    const auto take = [&](const auto& layer) {
        if (!layer->visible || layer->tab_order < 0) return false;
        *result = ProviderOf(layer.get());
        return *result != nullptr;
    };
    if (direction == kNavigateFirstChild)
        std::ranges::find_if(layers, take);
    else if (direction == kNavigateLastChild)
        std::find_if(layers.rbegin(), layers.rend(), take);
    // Other directions, parent and siblings included, answer kOk with null.
    return kOk;
}

int32_t ScreenProvider::GetBoundingRectangle(Rect* rect) {
    if (!rect) return kInvalidArgument;
    *rect = {};
    if (const int32_t result = CheckScreen()) return result;
    int32_t x = 0, y = 0;
    ClientOrigin(x, y);
    float right = 0, bottom = 0;
    for (const auto& layer : screen()->layers) {
        // Takes the farthest edges, measured from the client origin: layers spanning 10 to 310 and
        // 200 to 350 give a width of 350. Hidden layers count too, and no layers give a size of
        // zero.
        right = std::max(right, layer->bounds.x + layer->bounds.w);
        bottom = std::max(bottom, layer->bounds.y + layer->bounds.h);
    }
    *rect = {static_cast<double>(x), static_cast<double>(y), right, bottom};
    return kOk;
}

int32_t ScreenProvider::ElementProviderFromPoint(double x, double y, BaseProvider** result) {
    if (!result) return kInvalidArgument;
    *result = nullptr;
    if (const int32_t check = CheckScreen()) return check;
    // Infinities and NaN are refused before the arithmetic below.
    if (!std::isfinite(x) || !std::isfinite(y)) return kInvalidArgument;
    int32_t origin_x = 0, origin_y = 0;
    ClientOrigin(origin_x, origin_y);
    // The fraction is dropped before the shift: x of 105.7 with the origin at 100 gives 5.
    const auto client_x = static_cast<float>(std::trunc(x) - origin_x);
    const auto client_y = static_cast<float>(std::trunc(y) - origin_y);
    const auto& layers = screen()->layers;
    // From the front: what the user sees under the point is what is read.
    for (auto it = layers.rbegin(); it != layers.rend() && !*result; ++it)
        if ((*it)->visible && (*it)->HitTest(client_x, client_y)) *result = ProviderOf(it->get());
    // No hit layer had a provider, so the root answers for itself and adds the reference the
    // caller will release.
    if (!*result) {
        AddRef();
        *result = this;
    }
    return kOk;
}

int32_t ScreenProvider::GetFocus(BaseProvider** result) {
    if (!result) return kInvalidArgument;
    *result = nullptr;
    if (const int32_t check = CheckScreen()) return check;
    // The layer named by FocusEventTarget is looked up, which need not be the focused one. Without
    // a focus or a provider the answer is kOk and null.
    if (ui::Layer* focused = screen()->focus_order.Current())
        *result = ProviderOf(focused->FocusEventTarget());
    return kOk;
}

}  // namespace accessibility
