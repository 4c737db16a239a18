/*
 * Exercises the selectable widgets, their group and the language panel without a window. Items are
 * clicked, activated or sent keys directly, and the results are read from their state, from a list
 * of handler calls, from the accessibility event log or from pixels drawn on a memory surface. Two
 * helpers do the set-up: Group joins three items to a selector and records what the handlers hear,
 * and Panel builds a screen from JSON and populates its button grid with made-up locale codes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "accessibility/registry.h"
#include "ui/screen.h"
#include "ui/selectable.h"
#include "ui/test_support.h"

namespace ui {
namespace {

using testing::At;
using testing::Pixel;
using testing::Solid;

// A group of three radio buttons (or check boxes) whose handlers write what
// they hear, in order, into `heard`.
template <typename Item>
struct Group {
    // The handlers are in place before the items join, and joining notifies the group, so heard
    // already holds "group:a", "group:b" and "group:c" when the constructor ends. A test that
    // compares the whole list has to clear it first. The lambdas capture this, so a Group must
    // stay where it was built.
    explicit Group(bool multiselect = false) {
        selector.multiselect = multiselect;
        selector.change_handler = [this](Selectable& s) { heard.push_back("group:" + s.value); };
        for (const char* v : {"a", "b", "c"}) {
            auto& item = items.emplace_back(std::make_unique<Item>());
            item->value = v;
            item->bounds = {0, 0, 10, 10};
            item->change_handler = [this](Selectable& s) {
                heard.push_back(s.value + (s.selected ? "+" : "-"));
            };
            selector.Join(*item);
        }
    }
    void Click(int i) {
        items[i]->OnMouseDown(5, 5);
        items[i]->OnMouseUp(5, 5);
    }
    std::vector<bool> States() const {
        std::vector<bool> out;
        for (const auto& item : items) out.push_back(item->selected);
        return out;
    }

    // Declared before the items and so destroyed after them, since they keep raw pointers to it.
    Selector selector;
    std::vector<std::unique_ptr<Item>> items;
    std::vector<std::string> heard;
};

TEST(Selectables, SelectingInASingleGroupDeselectsTheOtherFirst) {
    Group<RadioButton> g;
    g.Click(0);
    g.heard.clear();
    g.Click(1);
    // The nesting shows in the order: b stores its state and calls its own handler, the group then
    // deselects a, whose handler and group notice run to the end, and the notice for b comes last.
    EXPECT_EQ(g.heard, (std::vector<std::string>{"b+", "a-", "group:a", "group:b"}));
    EXPECT_EQ(g.States(), (std::vector<bool>{false, true, false}));
    EXPECT_EQ(g.selector.selected_members, (std::vector<Selectable*>{g.items[1].get()}));
    // The selected member shows the focused look; the one it replaced does not.
    EXPECT_EQ(g.items[1]->look, Selectable::kLookFocused);
    EXPECT_EQ(g.items[0]->look, Selectable::kLookNormal);

    // A selected radio button clicked again stays selected and calls nothing.
    g.heard.clear();
    g.Click(1);
    EXPECT_TRUE(g.heard.empty());
    EXPECT_TRUE(g.items[1]->selected);
}

TEST(Selectables, AMultiselectGroupAddsEveryClickedMember) {
    Group<Checkbox> g(true);
    g.Click(2);
    g.Click(0);
    EXPECT_EQ(g.States(), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(g.selector.selected_members,
              (std::vector<Selectable*>{g.items[2].get(), g.items[0].get()}));
    // A check box toggles on each click.
    g.Click(2);
    EXPECT_EQ(g.States(), (std::vector<bool>{true, false, false}));
    EXPECT_EQ(g.selector.selected_members, (std::vector<Selectable*>{g.items[0].get()}));
}

TEST(Selectables, LooksFollowHoverFocusAndSelection) {
    Checkbox box;
    box.bounds = {0, 0, 20, 20};
    box.image_bounds = {2, 2, 16, 16};
    box.image_bg = Solid(16, 16, {0, 0, 255, 255});
    box.image_bg_hover = Solid(16, 16, {0, 255, 0, 255});
    box.image_bg_focused = Solid(16, 16, {255, 0, 0, 255});
    box.image_selected = Solid(16, 16, {0, 0, 0, 0});  // a mark in the middle only
    // The opaque square spans 4 to 11 in the mark. With the image box at (2, 2) it lands on 6 to
    // 13 of the surface, so the centre pixel (9, 9) shows the mark. The corner pixel (17, 17) is
    // the last one of the box, 2 + 15, and shows the background alone.
    for (int y = 4; y < 12; ++y)
        for (int x = 4; x < 12; ++x) std::memset(box.image_selected->at(x, y), 255, 4);
    struct Step {
        std::function<void()> act;
        Pixel corner, centre;
    };
    const Pixel red{0, 0, 255, 255}, green{0, 255, 0, 255}, blue{255, 0, 0, 255},
        white{255, 255, 255, 255};
    // Steps build on one another, since they all act on the same box; changing their order changes
    // the colours expected.
    const Step steps[] = {
        {[] {}, red, red},
        {[&] { box.OnMouseEnter(5, 5); }, green, green},
        {[&] { box.SetFocused(true); }, green, green},  // hover wins over focus
        {[&] { box.OnMouseLeave(50, 50); }, blue, blue},
        {[&] { box.Activate(); }, blue, white},
        {[&] { box.SetFocused(false); }, red, white},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        steps[i].act();
        auto dc = platform::draw::Surface::Create(20, 20);
        box.Draw(*dc);
        EXPECT_EQ(At(*dc, 17, 17), steps[i].corner);
        EXPECT_EQ(At(*dc, 9, 9), steps[i].centre);
    }
}

TEST(Selectables, ACheckboxTellsListeningClientsItsToggleState) {
    accessibility::SetControlProviderFactory(
        kKindCheckbox, [](Layer* layer, Screen* screen) -> accessibility::ControlProvider* {
            return new accessibility::ControlProvider(layer, screen);
        });
    Checkbox box;
    // The provider has to exist before the toggles, because SetSelected looks it up in the
    // registry. The factory is needed just for this call and is taken out again right after it.
    accessibility::CreateControlProvider(&box, nullptr);
    accessibility::SetControlProviderFactory(kKindCheckbox, nullptr);
    accessibility::SetClientsListening(true);
    accessibility::ClearEventLog();
    box.Activate();
    box.Activate();
    box.SetSelected(false);  // no change: nothing raised
    accessibility::SetClientsListening(false);
    const auto events = accessibility::GetEventLog();
    ASSERT_EQ(events.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(events[i].property_id, accessibility::kToggleToggleStatePropertyId);
        EXPECT_EQ(events[i].new_value, accessibility::Variant::Int(i == 0 ? 1 : 0));
    }
    EXPECT_FALSE(box.selected);
}

TEST(Selectables, AListItemShowsItsSelectedColour) {
    // Selected by its layout, it shows the selected colour and keeps its own.
    Screen screen("test");
    ASSERT_TRUE(BuildScreen(screen, R"({"screen": [{"listitem": {"id": "i", "selected": true,
        "label": {"color": [1, 1, 1, 1]}, "selected_color": [0, 0.5, 1, 1]}}]})",
                            nullptr));
    auto* loaded = screen.FindLayer<ListItem>("i");
    EXPECT_EQ(loaded->label->color.g, 0.5f);
    // White returns because the layout's label colour was kept as the normal colour before the
    // selected one replaced it.
    loaded->SetSelected(false);
    EXPECT_EQ(loaded->label->color.g, 1.f);

    ListItem item;
    item.label = std::make_unique<Label>();
    item.normal_color = item.label->color = {1, 1, 1, 1};
    item.selected_color = {0, 0.5f, 1, 1};
    item.Activate();
    EXPECT_EQ(item.label->color.g, 0.5f);
    item.SetSelected(false);
    EXPECT_EQ(item.label->color.g, 1.f);
}

// A panel of radio buttons with 20 × 20 cells: one per locale code given.
struct Panel {
    // The template gives an image box and no bounds, so the 20 × 20 cell comes from growing the
    // item to cover that box. The names map holds l0 alone; the other codes have to serve as their
    // own names.
    Panel(float width, int buttons) : screen("test") {
        std::string text =
            R"({"screen": [{"radiobuttonpanel": {"id": "panel", "bounds": [10, 40, )" +
            std::to_string(width) + R"(, 100], "padding": [4, 6],
            "radiobutton": {"image_bounds": [0, 0, 20, 20]}}}]})";
        std::string error;
        EXPECT_TRUE(BuildScreen(screen, text, &error)) << error;
        panel = screen.FindLayer<RadioButtonPanel>("panel");
        for (int i = 0; i < buttons; ++i) codes.push_back("l" + std::to_string(i));
        EXPECT_TRUE(panel->Populate(screen, codes, {{"l0", {"Null", "Zero"}}}, &error)) << error;
    }
    RadioButton* Button(int i) { return screen.FindLayer<RadioButton>(codes[i]); }
    // The index of the selected button, or -1.
    int Selected() {
        for (size_t i = 0; i < codes.size(); ++i)
            if (Button(static_cast<int>(i))->selected) return static_cast<int>(i);
        return -1;
    }

    Screen screen;
    RadioButtonPanel* panel = nullptr;
    std::vector<std::string> codes;
};

TEST(RadioPanel, ButtonsFillRowsOfTheColumnsThatFit) {
    struct Case {
        float width;
        size_t columns;
    };
    // Columns = (gap + width) / (gap + cell): 68 fits three 24-pixel steps.
    for (const Case c : {Case{68, 3}, Case{67, 2}, Case{5, 1}, Case{0, 1}}) {
        SCOPED_TRACE(c.width);
        Panel p(c.width, 7);
        for (size_t i = 0; i < 7; ++i) {
            EXPECT_EQ(p.Button(static_cast<int>(i))->bounds.x, 10 + 24.f * (i % c.columns));
            EXPECT_EQ(p.Button(static_cast<int>(i))->bounds.y, 40 + 26.f * (i / c.columns));
        }
    }
    Panel p(68, 2);
    EXPECT_EQ(p.Button(0)->label->text, "Null");
    EXPECT_EQ(p.Button(0)->GetAccessibleName(), "Zero");
    EXPECT_EQ(p.Button(1)->label->text, "l1");
    EXPECT_EQ(p.Button(1)->GetAccessibleName(), "l1");
}

TEST(RadioPanel, ArrowKeysMoveTheSelectionAndWrap) {
    // Three columns; rows 0 1 2 / 3 4 5 / 6.
    struct Case {
        int from;
        int key;
        int to;
    };
    // Wrapping picks the farthest member on the other side: from 0, Up finds none above, and of 3
    // and 6 below, at offsets -26 and -52, it takes 6. From 2, Down would have no third-row button
    // to reach, so Up goes to 5. Button 6 is alone in its row, so Right leaves it selected.
    const Case cases[] = {
        {-1, kKeyRight, 0},  // nothing selected: the first button
        {0, kKeyRight, 1},  {2, kKeyRight, 0}, {0, kKeyLeft, 2}, {4, kKeyLeft, 3},
        {1, kKeyDown, 4},   {4, kKeyDown, 1},  {0, kKeyDown, 3}, {3, kKeyDown, 6},
        {6, kKeyDown, 0},   {0, kKeyUp, 6},    {2, kKeyUp, 5},   {6, kKeyRight, 6},
    };
    for (const Case c : cases) {
        SCOPED_TRACE(::testing::Message() << c.from << " key " << c.key);
        Panel p(68, 7);
        if (c.from >= 0) p.Button(c.from)->Activate();
        p.panel->KeyDown(c.key, 0);
        EXPECT_EQ(p.Selected(), c.to);
        EXPECT_EQ(p.panel->FocusEventTarget(), p.Button(c.to));
    }
}

TEST(RadioPanel, TheCurrentButtonIsRingedOnlyWhileThePanelHasTheKeyboard) {
    testing::AddEmbeddedFonts();
    Panel p(200, 2);
    for (int i = 0; i < 2; ++i) {
        Label& label = *p.Button(i)->label;
        label.bounds = {p.Button(i)->bounds.x + 27, p.Button(i)->bounds.y, 60, 20};
        label.size = 14;
        label.color = {1, 1, 1, 1};
        // Drawing reads display_text and effective_face, which are filled by hand because
        // PrepareText is not called here.
        label.display_text = label.text;
        label.effective_face = "Noto Sans";
    }
    // The leftmost inked column of a button's drawing (its text starts at
    // the label; the ring lies 6 pixels before it); -1 when nothing is drawn.
    auto left_ink = [&](int i) {
        auto dc = platform::draw::Surface::Create(300, 200);
        p.Button(i)->Draw(*dc);
        const testing::Extent e = testing::ExtentOf(*dc, [](Pixel px) { return px[3] != 0; });
        return e.empty() ? -1 : e.left - static_cast<int>(p.Button(i)->label->bounds.x);
    };
    p.Button(0)->Activate();
    EXPECT_GE(left_ink(0), 0);  // the panel is not focused
    p.panel->SetFocused(true);
    EXPECT_EQ(left_ink(0), -6);
    EXPECT_GE(left_ink(1), 0);  // not the current button
    // At width 200 both buttons share a row, so Right activates the second. The ring moves with
    // the group's current member while the focus stays on the panel.
    p.panel->KeyDown(kKeyRight, 0);
    EXPECT_GE(left_ink(0), 0);
    EXPECT_EQ(left_ink(1), -6);
    p.panel->SetFocused(false);
    EXPECT_GE(left_ink(1), 0);
}

TEST(RadioPanel, SpaceSelectsTheCurrentButtonAndAnEmptyPanelIgnoresKeys) {
    Panel p(68, 3);
    p.Button(1)->Activate();
    // Space reaches button 1, which is already selected, and a radio button does not toggle off.
    p.panel->KeyDown(kKeySpace, 0);
    p.panel->KeyUp(kKeySpace, 0);
    EXPECT_EQ(p.Selected(), 1);

    Panel empty(68, 0);
    for (int key : {kKeyUp, kKeyLeft, kKeyDown, kKeyRight, kKeySpace}) {
        empty.panel->KeyDown(key, 0);
        empty.panel->KeyUp(key, 0);
    }
    EXPECT_EQ(empty.panel->group.members.Current(), nullptr);
    // The one layer is the panel itself; its group is a plain member and not a layer of the
    // screen.
    EXPECT_EQ(empty.screen.layers.size(), 1u);
}

}  // namespace
}  // namespace ui
