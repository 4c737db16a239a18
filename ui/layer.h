#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ui/bitmap.h"
#include "ui/drawing.h"

// The widget model of the installer window: every screen is a flat list of
// layers drawn back to front. Coordinates are floats in window client pixels.
namespace ui {

// LayerKind values (the accessibility providers and the window's key handling
// depend on them).
enum LayerKindValue : int32_t {
    kKindLayer = 0,  // also the abstract selectable
    kKindLabel = 1,
    kKindSelector = 2,
    kKindImage = 3,
    kKindButton = 4,
    kKindCheckbox = 5,
    kKindListItem = 6,
    kKindFrame = 7,
    kKindProgress = 8,
    kKindStatus = 9,
    kKindLink = 10,
    kKindRadioButton = 11,
    kKindRadioButtonPanel = 12,
};

// The window's key codes and modifier bits.
enum Key : int32_t {
    kKeyEscape = 0,
    kKeyTab = 1,
    kKeyReturn = 2,
    kKeySpace = 3,
    kKeyUp = 4,
    kKeyLeft = 5,
    kKeyDown = 6,
    kKeyRight = 7,
};
enum Modifier : int32_t { kModShift = 1, kModControl = 2, kModAlt = 4, kModWindows = 8 };

class Layer {
public:
    Layer() = default;
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;
    // Detaches the layer's accessibility provider, which then answers
    // "element not available".
    virtual ~Layer();

    virtual int32_t LayerKind() const { return kKindLayer; }
    virtual std::string GetText() const { return {}; }
    // accessible_name when set, else GetText.
    virtual std::string GetAccessibleName() const;
    // Inside the bounds, half-open: the right and bottom edges are outside.
    virtual bool HitTest(float x, float y) const;
    virtual void Draw(DeviceContext&) {}
    virtual void PrepareText() {}
    // Only interactive layers get mouse presses and releases.
    virtual bool IsInteractive() const { return true; }
    virtual void Activate() {}
    virtual void OnMouseDown(float x, float y);
    virtual void OnMouseUp(float x, float y);
    // Only the layer holding the mouse capture gets moves.
    virtual void OnMouseMove(float, float) {}
    virtual void OnMouseEnter(float x, float y);
    virtual void OnMouseLeave(float x, float y);
    // The window tracks enter and leave only for layers that accept hover.
    virtual bool AcceptsHover() const { return false; }
    // Mirrors the layer inside a band of the given height (y = height − y − h).
    virtual void MirrorY(float height);
    virtual void SetFocused(bool focused) { this->focused = focused; }
    virtual void KeyDown(int32_t, int32_t) {}
    // Return or Space activates.
    virtual void KeyUp(int32_t key, int32_t modifiers);
    // The layer whose provider announces that this layer got the keyboard
    // focus: the layer itself; a radio button panel names its current radio
    // button (or none).
    virtual Layer* FocusEventTarget() { return this; }

    Box bounds;
    bool visible = true;
    bool focused = false;
    std::string id;
    std::string action;
    std::string accessible_name;
    int32_t tab_order = -1;  // negative: not in the keyboard focus order
    bool pressed = false;
    bool hovered = false;
};

using StringHook = std::function<std::string(const std::string&)>;

// Turns a raw text of a layout (such as "{Btn_Close}") into the text shown.
// Process-wide; calling it while empty throws std::bad_function_call.
StringHook& TextHook();
// Turns an asset name of a layout into the name of the PNG resource.
StringHook& AssetHook();
// The face of text layers whose own face is empty; "Noto Sans" at first.
std::string& DefaultFace();

// display = TextHook(raw) when raw is not empty; otherwise display stays.
void ResolveText(const std::string& raw, std::string& display);

// The default face becomes the first installed font of the current
// language's font list, or "Noto Sans" when it has none; texts that need a
// fallback font for Han show the current language's forms.
void SetDefaultFaceForLanguage();

// The pattern formatted with the integer percent of the fraction (truncated,
// 0 to 100; NaN as 0); a pattern without a placeholder comes back unchanged.
std::string FormatPercent(const std::string& pattern, double fraction);

}  // namespace ui
