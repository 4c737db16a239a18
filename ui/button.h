#pragma once

#include <functional>
#include <string>

#include "ui/display_widgets.h"

// The push-type widgets: buttons and links.
namespace ui {

class Button : public Layer {
public:
    // Looks (`state`): 1 disabled, 2 normal, 4 down, 8 hover. The controller
    // enables and disables a button by writing 2 or 1.
    enum State : int32_t { kDisabled = 1, kNormal = 2, kDown = 4, kHover = 8 };

    int32_t LayerKind() const override { return kKindButton; }
    std::string GetText() const override { return display_text; }
    // The look's image 1:1 at the bounds, then the text centred in one line.
    void Draw(DeviceContext& dc) override;
    void PrepareText() override;
    void Activate() override;
    void OnMouseDown(float x, float y) override;
    void OnMouseUp(float x, float y) override;
    void OnMouseEnter(float x, float y) override;
    void OnMouseLeave(float x, float y) override;
    bool AcceptsHover() const override { return true; }
    void SetFocused(bool focused) override;
    void KeyDown(int32_t key, int32_t modifiers) override;
    void KeyUp(int32_t key, int32_t modifiers) override;

    int32_t state = kDisabled;
    std::function<void(Button&)> click_handler;
    std::string text;
    std::string display_text;
    std::string face;
    std::string effective_face;
    float size = 0;
    int32_t weight = 0;
    Color text_color_up, text_color_down, text_color_hover, text_color_disabled, text_color_focused,
        text_color_disabled_focused;
    BitmapHandle image_up, image_hover, image_down, image_disabled, image_focused,
        image_disabled_focused;
};

// A text that opens a web page or runs its handler; its look follows `state`
// and the focus (it never sets `hovered`).
class Link : public Label {
public:
    enum State : int32_t { kNormal = 1, kDown = 2, kHighlighted = 4 };

    int32_t LayerKind() const override { return kKindLink; }
    // The text in the look's colour, the icon after it, the focus ring around
    // both while focused.
    void Draw(DeviceContext& dc) override;
    void PrepareText() override;
    bool IsInteractive() const override { return true; }
    // The click handler, or else the resolved URL opened in the browser.
    void Activate() override;
    void OnMouseDown(float x, float y) override;
    void OnMouseUp(float x, float y) override;
    void OnMouseEnter(float x, float y) override;
    void OnMouseLeave(float x, float y) override;
    bool AcceptsHover() const override { return true; }
    void MirrorY(float height) override;
    void SetFocused(bool focused) override;
    // Return or Space activates on the key press.
    void KeyDown(int32_t key, int32_t modifiers) override;
    void KeyUp(int32_t, int32_t) override {}

    Color hilight_color, down_color, visited_color, border_color;
    int32_t state = kNormal;
    bool visited = false;
    std::function<void(Link&)> click_handler;
    BitmapHandle image;
    Box image_box;  // x offset after the text, y offset, width, height
    std::string url;
    std::string resolved_url;
};

// Opens a web page in the user's browser: what a link without a click
// handler does. Set by the window's controller; empty, nothing opens.
std::function<void(const std::string& url)>& OpenUrlHook();

}  // namespace ui
