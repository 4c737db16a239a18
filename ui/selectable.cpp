/*
 * Carries a selection from a click or key to everything that depends on it. Activate leads to
 * SetSelected, which stores the state, calls the item's handler and notifies the group; the group
 * then deselects other members through the same SetSelected, so the calls nest. The
 * unchanged-state test at the top of SetSelected is what ends that nesting. The language panel
 * owns a group, fills it with buttons that the screen owns, and moves the selection by activating
 * a neighbour of the group's current member.
 */
#include "ui/selectable.h"

#include <algorithm>
#include <cmath>

#include "accessibility/registry.h"
#include "ui/screen.h"

namespace ui {

void Selectable::Draw(DeviceContext& dc) {
    DrawMark(dc);
    if (label) label->Draw(dc);
}

void Selectable::DrawMark(DeviceContext& dc) {
    const BitmapHandle& bg = look == kLookHover     ? image_bg_hover
                             : look == kLookFocused ? image_bg_focused
                                                    : image_bg;
    const Box& b = image_bounds;
    BlitImage(dc, bg, b.x, b.y, b.w, b.h, 0, 0, b.w, b.h, 255);
    if (selected) BlitImage(dc, image_selected, b.x, b.y, b.w, b.h, 0, 0, b.w, b.h, 255);
}

void Selectable::PrepareText() {
    if (label) label->PrepareText();
}

void Selectable::OnMouseEnter(float, float) {
    look = kLookHover;
    hovered = true;
}

void Selectable::OnMouseLeave(float, float) {
    hovered = false;
    look = focused ? kLookFocused : kLookNormal;
}

// Hover outranks focus. The hovered flag is kept apart from the look so that a focus change under
// the pointer leaves the hover look in place, and OnMouseLeave can then fall back to the focused
// one.
void Selectable::SetFocused(bool focused) {
    this->focused = focused;
    look = hovered ? kLookHover : focused ? kLookFocused : kLookNormal;
}

void Selectable::MirrorY(float height) {
    Layer::MirrorY(height);
    image_bounds.y = height - image_bounds.y - image_bounds.h;
    if (label) label->MirrorY(height);
}

// The new state is stored before the calls because both the handler and Notify read it from the
// item.
void Selectable::SetSelected(bool selected) {
    if (selected == this->selected) return;
    this->selected = selected;
    if (change_handler) change_handler(*this);
    if (selector_link) selector_link->Notify(*this);
}

// Must run once per item, since a second run would add the position again. The item grows to the
// right and downward; its x and y stay put even if the image box or label starts before them.
void Selectable::ApplyLoadLayout() {
    image_bounds.x += bounds.x;
    image_bounds.y += bounds.y;
    float right = std::max(bounds.x + bounds.w, image_bounds.x + image_bounds.w);
    float bottom = std::max(bounds.y + bounds.h, image_bounds.y + image_bounds.h);
    if (label) {
        label->bounds.x += bounds.x;
        label->bounds.y += bounds.y;
        right = std::max(right, label->bounds.x + label->bounds.w);
        bottom = std::max(bottom, label->bounds.y + label->bounds.h);
    }
    bounds.w = right - bounds.x;
    bounds.h = bottom - bounds.y;
}

void Selectable::MoveTo(float x, float y) {
    const float dx = x - bounds.x, dy = y - bounds.y;
    bounds.x = x, bounds.y = y;
    image_bounds.x += dx, image_bounds.y += dy;
    if (label) label->bounds.x += dx, label->bounds.y += dy;
}

void Checkbox::Activate() {
    SetSelected(!selected);
}

void Checkbox::SetSelected(bool selected) {
    // The base makes the same test, but its early return would not stop the code below from
    // raising an event for an unchanged state.
    if (selected == this->selected) return;
    Selectable::SetSelected(selected);
    if (!accessibility::ClientsAreListening()) return;
    accessibility::ControlProvider* provider = accessibility::GetProviderRegistry().Find(this);
    accessibility::RaisePropertyChanged(provider, accessibility::kToggleToggleStatePropertyId,
                                        accessibility::Variant::Int(selected ? 0 : 1),
                                        accessibility::Variant::Int(selected ? 1 : 0));
    if (provider) provider->Release();
}

void RadioButton::Activate() {
    if (!selected) SetSelected(true);
}

// The members' focused look follows the selection (it is the group's current
// member), so it cannot tell whether the keyboard is on the panel: the ring,
// in the colour of the links' focus rings, does.
void RadioButton::Draw(DeviceContext& dc) {
    const bool keyboard_here =
        label && panel && panel->focused && panel->group.members.Current() == this;
    if (!keyboard_here) return Selectable::Draw(dc);
    DrawMark(dc);
    static constexpr Color kFocusRing{1, 1, 1, 0.72f};
    const Label& l = *label;
    DrawStyledText(dc, ToUtf16(l.display_text), FontCache::Get(l.effective_face, l.size, l.weight),
                   l.color, l.bounds, l.layout, nullptr, &kFocusRing);
}

void ListItem::Activate() {
    if (!selected) SetSelected(true);
}

void ListItem::SetSelected(bool selected) {
    if (selected == this->selected) return;
    Selectable::SetSelected(selected);
    if (label) label->color = selected ? selected_color : normal_color;
}

// Joining again adds no second entry but still notifies. Notify runs for unselected items too, so
// the group's change handler hears of each join. The insert key is the new member count, so
// members are numbered from 1 in join order.
void Selector::Join(Selectable& item) {
    item.selector_link = this;
    if (std::find(all_members.begin(), all_members.end(), &item) == all_members.end()) {
        all_members.push_back(&item);
        members.Insert(static_cast<int32_t>(all_members.size()), &item);
    }
    Notify(item);
}

// In a single-selection group holding a, selecting b calls a.SetSelected(false), which re-enters
// here with a, erases it and reports it; then b is added and reported. Deselecting leaves the
// current member as it was.
void Selector::Notify(Selectable& item) {
    if (item.selected) {
        // Each deselection notifies again, which takes the member off the list.
        while (!multiselect && !selected_members.empty()) {
            Selectable* last = selected_members.back();
            if (last == &item) {
                selected_members.pop_back();
                continue;
            }
            last->SetSelected(false);
            // Covers a member whose SetSelected did not take it off the list, for instance because
            // it was already unselected and returned early. Without this the loop would not end.
            if (!selected_members.empty() && selected_members.back() == last)
                selected_members.pop_back();
        }
        if (std::find(selected_members.begin(), selected_members.end(), &item) ==
            selected_members.end())
            selected_members.push_back(&item);
        members.SetCurrent(&item);
    } else {
        std::erase(selected_members, &item);
    }
    if (change_handler) change_handler(item);
}

// Draws the heading alone: the buttons are layers of the screen in their own right. PrepareText
// and MirrorY leave them out likewise.
void RadioButtonPanel::Draw(DeviceContext& dc) {
    if (label) label->Draw(dc);
}

void RadioButtonPanel::PrepareText() {
    if (label) label->PrepareText();
}

void RadioButtonPanel::MirrorY(float height) {
    Layer::MirrorY(height);
    if (label) label->MirrorY(height);
}

bool RadioButtonPanel::Populate(
    Screen& screen, const std::vector<std::string>& locales,
    const std::map<std::string, std::pair<std::string, std::string>>& names, std::string* error) {
    std::vector<RadioButton*> buttons;
    for (const std::string& locale : locales) {
        auto made = std::make_unique<RadioButton>();
        try {
            ReadSelectable(radio_template, *made);
        } catch (const nlohmann::json::exception& e) {
            if (error) *error = "screen \"" + screen.name + "\": radiobutton: " + e.what();
            return false;
        }
        RadioButton* button = made.get();
        group.Join(*button);
        button->value = locale;
        button->panel = this;
        const auto name = names.find(locale);
        if (!button->label) button->label = std::make_unique<Label>();
        button->label->text = name == names.end() ? locale : name->second.first;
        button->accessible_name = name == names.end() ? locale : name->second.second;
        screen.AddLayer(std::move(made));
        screen.name_map[locale] = button;
        buttons.push_back(button);
    }
    Arrange(buttons);
    return true;
}

void RadioButtonPanel::Arrange(const std::vector<RadioButton*>& buttons) {
    if (buttons.empty()) return;
    // Cells share one template, so the first stands for all. Adding one gap to the width pays for
    // the gap missing after the last column: with gap 4 and cell 20, a width of 68 gives 72 / 24 =
    // 3 columns, and 67 gives 2.96, cut to 2. A zero divisor gives a result that is not finite,
    // which falls back to one column.
    const float cell_w = buttons.front()->bounds.w, cell_h = buttons.front()->bounds.h;
    const double per_row = std::trunc((padding[0] + bounds.w) / (padding[0] + cell_w));
    // A panel narrower than one cell still shows every button, one per row.
    const size_t columns =
        per_row >= 1 && std::isfinite(per_row) ? static_cast<size_t>(per_row) : 1;
    for (size_t i = 0; i < buttons.size(); ++i) {
        const float column = static_cast<float>(i % columns), row = static_cast<float>(i / columns);
        buttons[i]->MoveTo(bounds.x + column * (padding[0] + cell_w),
                           bounds.y + row * (padding[1] + cell_h));
    }
}

// Takes the nearest member ahead in the same row or column, or else the one farthest behind, which
// is the wrap. With buttons at x = 10, 34 and 58, moving right from 58 finds none ahead and
// offsets of -48 and -24 behind; -48 wins, the button at 10. The current member has offset 0 and
// is not a candidate, so a button alone in its row stays selected.
void RadioButtonPanel::Navigate(float dir_x, float dir_y) {
    Layer* current = group.members.Current();
    if (!current) {
        if (!group.all_members.empty()) group.all_members.front()->Activate();
        return;
    }
    Layer* ahead = nullptr;
    Layer* behind = nullptr;
    float best_ahead = 0, best_behind = 0;
    for (const FocusList::Entry& entry : group.members.entries()) {
        Layer* m = entry.layer;
        const float dx = m->bounds.x - current->bounds.x, dy = m->bounds.y - current->bounds.y;
        if (dir_x != 0 && std::fabs(dy) > 1) continue;
        if (dir_y != 0 && std::fabs(dx) > 1) continue;
        const float p = dx * dir_x + dy * dir_y;
        if (p > 0 && (!ahead || p < best_ahead)) ahead = m, best_ahead = p;
        if (p < 0 && (!behind || p < best_behind)) behind = m, best_behind = p;
    }
    if (Layer* target = ahead ? ahead : behind) target->Activate();
}

void RadioButtonPanel::KeyDown(int32_t key, int32_t modifiers) {
    switch (key) {
        case kKeyUp:
            return Navigate(0, -1);
        case kKeyLeft:
            return Navigate(-1, 0);
        case kKeyDown:
            return Navigate(0, 1);
        case kKeyRight:
            return Navigate(1, 0);
        case kKeySpace:
            if (Layer* current = group.members.Current()) current->KeyDown(key, modifiers);
            return;
        default:
            return;
    }
}

void RadioButtonPanel::KeyUp(int32_t key, int32_t modifiers) {
    if (Layer* current = group.members.Current()) current->KeyUp(key, modifiers);
}

}  // namespace ui
