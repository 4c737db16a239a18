#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/display_widgets.h"
#include "ui/focus_list.h"

// The selectable widgets (check boxes, radio buttons, list items), the
// selection group that keeps one or many of them selected, and the panel
// that lays out one radio button per language.
namespace ui {

class Screen;
class Selector;
class RadioButtonPanel;

class Selectable : public Layer {
public:
    // Looks (`look`): which background is drawn.
    enum Look : int32_t { kLookNormal = 1, kLookHover = 2, kLookFocused = 4 };

    std::string GetText() const override { return label ? label->GetText() : std::string(); }
    // The look's background, the mark when selected, then the label.
    void Draw(DeviceContext& dc) override;
    void PrepareText() override;
    void OnMouseEnter(float x, float y) override;
    void OnMouseLeave(float x, float y) override;
    bool AcceptsHover() const override { return true; }
    void MirrorY(float height) override;
    void SetFocused(bool focused) override;

    // Stores the state, calls the change handler, then tells the selector.
    virtual void SetSelected(bool selected);

    // Moves the image box and the label by the item's position (they are
    // relative to it in a layout) and grows the item to cover both.
    void ApplyLoadLayout();
    // Moves the item, its image box and its label to (x, y).
    void MoveTo(float x, float y);

    std::string value;
    std::string selector;  // id of the group to join
    Box image_bounds;
    std::function<void(Selectable&)> change_handler;
    Selector* selector_link = nullptr;
    int32_t look = kLookNormal;
    BitmapHandle image_bg, image_bg_hover, image_bg_focused, image_selected;
    std::unique_ptr<Label> label;
    bool selected = false;

protected:
    // The look's background, then the mark when selected.
    void DrawMark(DeviceContext& dc);
};

class Checkbox : public Selectable {
public:
    int32_t LayerKind() const override { return kKindCheckbox; }
    // Toggles.
    void Activate() override;
    // Also tells listening automation clients the new toggle state.
    void SetSelected(bool selected) override;
};

class RadioButton : public Selectable {
public:
    int32_t LayerKind() const override { return kKindRadioButton; }
    // Selects; a selected radio button stays so.
    void Activate() override;
    // As every selectable; the panel's current button also rings its label
    // while the panel holds the keyboard focus.
    void Draw(DeviceContext& dc) override;

    RadioButtonPanel* panel = nullptr;
};

class ListItem : public Selectable {
public:
    int32_t LayerKind() const override { return kKindListItem; }
    void Activate() override;
    // Also shows the label in the selected colour while selected.
    void SetSelected(bool selected) override;

    Color normal_color;
    Color selected_color;
};

// A group of selectables: in a single-selection group selecting one member
// deselects the others. Never drawn.
class Selector : public Layer {
public:
    int32_t LayerKind() const override { return kKindSelector; }
    bool AcceptsHover() const override { return false; }

    // Adds the item to the group (once) and records its selection.
    void Join(Selectable& item);
    // Called by a member whose selection changed.
    void Notify(Selectable& item);

    std::function<void(Selectable&)> change_handler;
    FocusList members;  // the current entry is the most recently selected member
    bool multiselect = false;
    std::vector<Selectable*> all_members;
    std::vector<Selectable*> selected_members;  // in selection order
};

// The language grid: one radio button per language, arranged in reading
// order, with arrow-key navigation that wraps within a row or a column.
class RadioButtonPanel : public Layer {
public:
    int32_t LayerKind() const override { return kKindRadioButtonPanel; }
    std::string GetText() const override { return label ? label->GetText() : std::string(); }
    // The heading.
    void Draw(DeviceContext& dc) override;
    void PrepareText() override;
    bool IsInteractive() const override { return false; }
    void MirrorY(float height) override;
    void KeyDown(int32_t key, int32_t modifiers) override;
    // Forwarded to the current radio button.
    void KeyUp(int32_t key, int32_t modifiers) override;
    Layer* FocusEventTarget() override { return group.members.Current(); }

    // Makes a radio button from the template for each locale code, adds it
    // to the screen (found by its locale code) and arranges the grid. Names
    // map a locale code to its (native, English) name. Answers false, with
    // the reason, when the template holds a value of the wrong type.
    bool Populate(Screen& screen, const std::vector<std::string>& locales,
                  const std::map<std::string, std::pair<std::string, std::string>>& names,
                  std::string* error);

    nlohmann::json radio_template;
    std::unique_ptr<Label> label;
    Selector group;
    float padding[2] = {0, 0};  // horizontal, vertical gap between buttons

private:
    void Arrange(const std::vector<RadioButton*>& buttons);
    void Navigate(float dir_x, float dir_y);
};

}  // namespace ui
