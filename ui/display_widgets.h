#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ui/layer.h"

// The display widgets: images, the draggable frame, labels, status lines and
// progress bars.
namespace ui {

class Image : public Layer {
public:
    int32_t LayerKind() const override { return kKindImage; }
    // The image 1:1 at the bounds (source (0, 0, w, h)); nothing when the
    // image is null or smaller than the bounds.
    void Draw(DeviceContext& dc) override;
    bool IsInteractive() const override { return false; }

    BitmapHandle image;
};

// The image with a drag box: presses count only inside both the bounds and
// the box (absolute client coordinates); moves go to the drag handler.
class Frame : public Image {
public:
    int32_t LayerKind() const override { return kKindFrame; }
    bool HitTest(float x, float y) const override;
    bool IsInteractive() const override { return true; }
    void OnMouseMove(float x, float y) override;

    Box box;
    std::function<void(float, float)> drag_handler;
};

class Label : public Layer {
public:
    int32_t LayerKind() const override { return kKindLabel; }
    std::string GetText() const override { return display_text; }
    void Draw(DeviceContext& dc) override;
    // Resolves the text and chooses the face (own, else the default face).
    void PrepareText() override;
    bool IsInteractive() const override { return false; }

    std::string text;          // raw text of the layout
    std::string display_text;  // what is drawn and reported
    Color color;
    std::string face;
    std::string effective_face;
    float size = 0;
    int32_t weight = 0;
    std::vector<bool> layout;  // [single line, centred, vertically centred, ellipsis]
};

// A label with a problem look: in the alternate look its text is drawn in
// the alternate colour, after the icon when it has one.
class Status : public Label {
public:
    int32_t LayerKind() const override { return kKindStatus; }
    void Draw(DeviceContext& dc) override;
    void MirrorY(float height) override;

    bool alternate = false;
    BitmapHandle image;
    Color alt_color;
    Box image_box;  // y, w and h are used
};

class Progress : public Layer {
public:
    int32_t LayerKind() const override { return kKindProgress; }
    // The empty image, then the full image cut at the filled width.
    void Draw(DeviceContext& dc) override;

    double percent = 0;  // filled fraction, 0..1
    Box bar_range;       // x offset of the bar in the image, y offset, width, height
    BitmapHandle empty_image;
    BitmapHandle full_image;
};

}  // namespace ui
