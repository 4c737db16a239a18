/*
 * Drives widgets by calling their input methods directly, then checks their state, drawn pixels
 * and callbacks. The input tests replay tables of steps through Apply on a fresh widget per row,
 * while the drawing tests paint onto a small surface from Solid and read it back with At or
 * ExtentOf. The focus and lifetime tests register their own accessibility providers to see when
 * events are logged and when a provider is destroyed. TextHook, OpenUrlHook, the event log and the
 * provider registry are shared between tests, so a test that uses them resets them or detaches
 * what it registered.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "accessibility/registry.h"
#include "ui/button.h"
#include "ui/display_widgets.h"
#include "ui/focus_list.h"
#include "ui/test_support.h"

namespace ui {
namespace {

using testing::At;
using testing::ExtentOf;
using testing::Pixel;
using testing::Solid;

// One input step for a push widget; the pointer positions are inside the
// layer (bounds 10, 10, 100, 30) unless the step says "outside".
enum class Step {
    kDown,
    kUp,
    kUpOutside,
    kEnter,
    kLeave,
    kFocus,
    kBlur,
    kReturnDown,
    kReturnUp,
    kSpaceUp,
    kTabUp
};

// A template, so that one step vocabulary drives both Button and Link although their handlers take
// different types. Each step is a single call, and sequences such as a full click are spelled out
// in the tables.
template <typename Widget>
void Apply(Widget& w, Step step) {
    switch (step) {
        case Step::kDown:
            w.OnMouseDown(20, 20);
            break;
        case Step::kUp:
            w.OnMouseUp(20, 20);
            break;
        case Step::kUpOutside:
            w.OnMouseUp(500, 500);
            break;
        case Step::kEnter:
            w.OnMouseEnter(20, 20);
            break;
        case Step::kLeave:
            w.OnMouseLeave(500, 500);
            break;
        case Step::kFocus:
            w.SetFocused(true);
            break;
        case Step::kBlur:
            w.SetFocused(false);
            break;
        case Step::kReturnDown:
            w.KeyDown(kKeyReturn, 0);
            break;
        case Step::kReturnUp:
            w.KeyUp(kKeyReturn, 0);
            break;
        case Step::kSpaceUp:
            w.KeyUp(kKeySpace, 0);
            break;
        case Step::kTabUp:
            w.KeyUp(kKeyTab, 0);
            break;
    }
}

TEST(ButtonTest, EventSequences) {
    using S = Step;
    struct Case {
        const char* name;
        int32_t initial_state;
        bool handler_disables;
        std::vector<Step> steps;
        // As the look test below shows, 1 draws as disabled, 2 as up, 4 as down and 8 as hover.
        int32_t state;
        bool pressed, hovered;
        int activations;
    };
    // In "click", entering gives the hover look, the press changes it to 4, and the release inside
    // runs the handler once and returns to 8 because the pointer is still there. The Return rows
    // expect state 4 with pressed false: pressed follows the mouse, not the keyboard. Rows that
    // press without kEnter expect hovered to stay false.
    const Case cases[] = {
        {"click", 2, false, {S::kEnter, S::kDown, S::kUp}, 8, false, true, 1},
        {"press shows down", 2, false, {S::kEnter, S::kDown}, 4, true, true, 0},
        {"release outside: no click, hover look kept until the next move",
         2,
         false,
         {S::kEnter, S::kDown, S::kUpOutside},
         8,
         false,
         true,
         0},
        {"leave while pressed keeps the down look",
         2,
         false,
         {S::kEnter, S::kDown, S::kLeave},
         4,
         true,
         false,
         0},
        {"handler that disables its button",
         2,
         true,
         {S::kEnter, S::kDown, S::kUp},
         1,
         false,
         true,
         1},
        {"disabled ignores presses and enter",
         1,
         false,
         {S::kEnter, S::kDown, S::kUp},
         1,
         false,
         false,
         0},
        {"disabled ignores Return and Space",
         1,
         false,
         {S::kReturnDown, S::kReturnUp, S::kSpaceUp},
         1,
         false,
         false,
         0},
        {"Return released without a press activates", 2, false, {S::kReturnUp}, 2, false, false, 1},
        {"Space released activates", 2, false, {S::kSpaceUp}, 2, false, false, 1},
        {"Return down shows down, up activates", 2, false, {S::kReturnDown}, 4, false, false, 0},
        {"Return down then up",
         2,
         false,
         {S::kEnter, S::kReturnDown, S::kReturnUp},
         8,
         false,
         true,
         1},
        {"other keys do nothing", 2, false, {S::kTabUp}, 2, false, false, 0},
        {"focus while hovered", 2, false, {S::kEnter, S::kFocus}, 8, false, true, 0},
        {"focus while pressed", 2, false, {S::kDown, S::kFocus}, 4, true, false, 0},
        {"leave while disabled still clears hover",
         2,
         true,
         {S::kEnter, S::kDown, S::kUp, S::kLeave},
         1,
         false,
         false,
         1},
    };
    for (const Case& c : cases) {
        // Adds the row's name to a failure message; the expectations alone would not say which row
        // broke.
        SCOPED_TRACE(c.name);
        Button b;
        b.bounds = {10, 10, 100, 30};
        b.state = c.initial_state;
        int activations = 0;
        b.click_handler = [&](Button& self) {
            ++activations;
            // The handler changes the state in the middle of the release. The row expects 1
            // afterwards, so the button must not overwrite the handler's choice with its own hover
            // or up look.
            if (c.handler_disables) self.state = Button::kDisabled;
        };
        for (Step s : c.steps) Apply(b, s);
        EXPECT_EQ(b.state, c.state);
        EXPECT_EQ(b.pressed, c.pressed);
        EXPECT_EQ(b.hovered, c.hovered);
        EXPECT_EQ(activations, c.activations);
    }
}

TEST(ButtonTest, LookFollowsStateAndFocus) {
    Button b;
    b.bounds = {0, 0, 4, 4};
    // The six images differ in their blue byte, 1 to 6, so one pixel of the result tells which
    // image was drawn.
    b.image_up = Solid(4, 4, {1, 0, 0, 255});
    b.image_focused = Solid(4, 4, {2, 0, 0, 255});
    b.image_down = Solid(4, 4, {3, 0, 0, 255});
    b.image_hover = Solid(4, 4, {4, 0, 0, 255});
    b.image_disabled = Solid(4, 4, {5, 0, 0, 255});
    b.image_disabled_focused = Solid(4, 4, {6, 0, 0, 255});
    struct Case {
        int32_t state;
        bool focused;
        uint8_t look;
    };
    // Focus matters in the up and disabled states, while a pressed button shows image_down (3)
    // even when focused. State 0 is drawn like a disabled button.
    const Case cases[] = {{2, false, 1}, {2, true, 2}, {4, true, 3}, {8, false, 4},
                          {1, false, 5}, {1, true, 6}, {0, true, 6}};
    for (const Case& c : cases) {
        b.state = c.state;
        b.focused = c.focused;
        // A new transparent surface per row keeps the look of the previous row from being read by
        // mistake.
        auto dc = Solid(4, 4, {0, 0, 0, 0});
        b.Draw(*dc);
        EXPECT_EQ(At(*dc, 1, 1)[0], c.look) << c.state << c.focused;
    }
    // Focus changes a disabled button's look but not its state.
    b.state = 1;
    b.SetFocused(true);
    EXPECT_EQ(b.state, 1);
    EXPECT_TRUE(b.focused);
}

// Links number their states differently from buttons: 1 is the plain look, 2 is down and 4 is
// highlighted. They also activate when a key goes down, where a button waits for its release.
TEST(LinkTest, EventSequences) {
    using S = Step;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int32_t state;
        bool pressed;
        int activations;
    };
    // After a click the link goes back to 1 even though the pointer is still inside; it ends
    // highlighted (4) only if it has the focus. The focus also keeps the highlight when the
    // pointer leaves.
    const Case cases[] = {
        {"click", {S::kEnter, S::kDown, S::kUp}, 1, false, 1},
        {"click while focused", {S::kFocus, S::kDown, S::kUp}, 4, false, 1},
        {"press shows down", {S::kEnter, S::kDown}, 2, true, 0},
        {"release outside", {S::kDown, S::kUpOutside}, 1, false, 0},
        {"enter highlights, leave restores", {S::kEnter, S::kLeave}, 1, false, 0},
        {"leave while focused stays highlighted", {S::kFocus, S::kEnter, S::kLeave}, 4, false, 0},
        {"activates on key press", {S::kReturnDown}, 1, false, 1},
        {"not on key release", {S::kReturnUp, S::kSpaceUp}, 1, false, 0},
        {"blur", {S::kFocus, S::kBlur}, 1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link l;
        l.bounds = {10, 10, 100, 30};
        int activations = 0;
        l.click_handler = [&](Link&) { ++activations; };
        for (Step s : c.steps) Apply(l, s);
        EXPECT_EQ(l.state, c.state);
        EXPECT_EQ(l.pressed, c.pressed);
        // Holds for all rows, including those that end right after kEnter: the highlight is
        // carried by state, not by hovered.
        EXPECT_FALSE(l.hovered);
        EXPECT_EQ(activations, c.activations);
    }
}

TEST(LinkTest, WithoutHandlerOpensTheResolvedUrl) {
    // Stands in for the text lookup: it resolves the one placeholder and returns other strings as
    // they are.
    TextHook() = [](const std::string& raw) {
        return raw == "{HELP}" ? std::string("https://help.example/x") : raw;
    };
    std::vector<std::string> opened;
    OpenUrlHook() = [&](const std::string& url) { opened.push_back(url); };
    Link l;
    l.url = "{HELP}";
    l.PrepareText();
    l.KeyDown(kKeySpace, 0);
    EXPECT_EQ(opened, std::vector<std::string>{"https://help.example/x"});
    // The hook holds a reference to the local vector, so it must be gone before the test returns.
    OpenUrlHook() = nullptr;
    TextHook() = nullptr;
}

TEST(LayerTest, HitTestNamesAndTexts) {
    Label label;
    label.bounds = {10, 20, 30, 40};
    // The left and top edges belong to the layer, the right and bottom edges do not. With x = 10
    // and width 30, 39.99 is inside and 40 is outside; for y the limit is 20 + 40 = 60.
    EXPECT_TRUE(label.HitTest(10, 20));
    EXPECT_FALSE(label.HitTest(40, 30));
    EXPECT_FALSE(label.HitTest(20, 60));
    EXPECT_TRUE(label.HitTest(39.99f, 59.99f));
    EXPECT_EQ(label.GetAccessibleName(), "");

    // The brackets show whether a text has been through the hook.
    TextHook() = [](const std::string& raw) { return "<" + raw + ">"; };
    label.display_text = "set by the controller";
    label.PrepareText();  // an empty raw text keeps the display text
    EXPECT_EQ(label.GetAccessibleName(), "set by the controller");
    label.text = "{Btn_Close}";
    label.PrepareText();
    EXPECT_EQ(label.GetText(), "<{Btn_Close}>");
    // An explicit accessible name wins over the displayed text.
    label.accessible_name = "Name";
    EXPECT_EQ(label.GetAccessibleName(), "Name");
    // With no face set, PrepareText picks the default; it has to run again before a new face takes
    // effect.
    EXPECT_EQ(label.effective_face, DefaultFace());
    label.face = "Object Sans";
    label.PrepareText();
    EXPECT_EQ(label.effective_face, "Object Sans");
    TextHook() = nullptr;
    Label unhooked;
    unhooked.text = "x";
    // The hook was cleared above, and calling an empty std::function throws. The label needs a
    // non-empty text for this, as an empty one keeps the display text.
    EXPECT_THROW(unhooked.PrepareText(), std::bad_function_call);

    Frame frame;
    frame.bounds = {0, 0, 496, 176};
    // The box covers rows 0 to 80, so row 80 hits and row 81 misses although the bounds reach down
    // to 176.
    frame.box = {0, 0, 496, 81};
    EXPECT_TRUE(frame.HitTest(100, 80));
    EXPECT_FALSE(frame.HitTest(100, 81));  // inside the bounds, outside the box
    std::vector<std::pair<float, float>> drags;
    frame.drag_handler = [&](float x, float y) { drags.emplace_back(x, y); };
    frame.OnMouseMove(3, 4);
    EXPECT_EQ(drags.size(), 1u);

    Image image;
    image.OnMouseDown(1, 1);
    EXPECT_FALSE(image.pressed);  // not interactive
}

TEST(LayerTest, FormatPercent) {
    struct Case {
        const char* pattern;
        double fraction;
        const char* expected;
    };
    // 0.123456 gives 12. Fractions outside 0 to 1 are clamped, and NaN counts as 0. Only the first
    // %d gets the number; a second one becomes nothing, hence "50 and ".
    const Case cases[] = {
        {"Downloading new files... (%d%%)", 0.123456, "Downloading new files... (12%)"},
        {"(%d%%)", 1.0, "(100%)"},
        {"(%d%%)", 1.7, "(100%)"},
        {"(%d%%)", -0.5, "(0%)"},
        {"(%d%%)", std::nan(""), "(0%)"},
        {"No placeholder", 0.5, "No placeholder"},
        {"%d and %d", 0.5, "50 and "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatPercent(c.pattern, c.fraction), c.expected) << c.pattern;
}

TEST(ProgressTest, FilledPartFollowsPercentAndStopsAtTheLayerWidth) {
    Progress p;
    p.bounds = {10, 0, 100, 4};
    p.bar_range = {8, 0, 120, 4};  // x + w beyond the layer width
    p.empty_image = Solid(100, 4, {0, 0, 50, 255});
    p.full_image = Solid(100, 4, {0, 0, 200, 255});
    struct Case {
        double percent;
        int filled;  // columns of the full image
    };
    // Half of the range is 8 + 0.5 * 120 = 68 columns. At 1 the sum would be 128, cut to the
    // layer's 100, and at 0 nothing is filled, not even the 8 columns before the range.
    const Case cases[] = {{0, 0}, {0.5, 68}, {1, 100}};
    for (const Case& c : cases) {
        p.percent = c.percent;
        auto dc = Solid(200, 4, {0, 0, 0, 0});
        p.Draw(*dc);
        // Red 200 occurs only in the full image and red 50 in the empty one, so the two parts can
        // be told apart in the result.
        const auto full = ExtentOf(*dc, [](const Pixel& px) { return px[2] == 200; });
        const auto any = ExtentOf(*dc, [](const Pixel& px) { return px[3] != 0; });
        // The extent is inclusive, hence the + 1.
        EXPECT_EQ(full.empty() ? 0 : full.right - full.left + 1, c.filled) << c.percent;
        // Filled and empty part together cover the layer's 100 columns, 10 to 109, at each
        // percentage.
        EXPECT_EQ(any.left, 10);
        EXPECT_EQ(any.right, 109);
    }
}

TEST(StatusTest, AlternateLookWithIconMovesTheText) {
    // Must come before the first draw, since the text is measured by its rendered pixels.
    testing::AddEmbeddedFonts();
    auto draw = [](bool alternate, bool icon) {
        Status s;
        s.bounds = {20, 10, 300, 22};
        s.display_text = "Insufficient disk space";
        s.effective_face = "Noto Sans";
        s.size = 13;
        s.weight = 400;
        s.layout = {true, false, true};
        s.color = {1, 1, 1, 1};
        s.alt_color = {1, 1, 1, 1};
        s.alternate = alternate;
        if (icon) s.image = Solid(11, 11, {0, 255, 0, 255});
        s.image_box = {5, 4, 11, 11};
        auto dc = Solid(400, 40, {0, 0, 0, 0});
        s.Draw(*dc);
        // The icon is pure green, so it fails the test on blue and red and does not widen the
        // extent.
        return ExtentOf(
            *dc, [](const Pixel& p) { return p[0] > 128 && p[2] > 128; });  // white text only
    };
    const auto plain = draw(false, false);
    const auto alternate_without_icon = draw(true, false);
    const auto with_icon = draw(true, true);
    // Two empty extents have the same left value, 1 << 30, so the comparison below would pass even
    // if no text were drawn.
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(alternate_without_icon.left, plain.left);
    // The text starts 18 columns further right, 2 more than the icon box needs with 5 + 11 = 16.
    EXPECT_EQ(with_icon.left, plain.left + 18);

    Status mirrored;
    mirrored.bounds = {0, 10, 10, 22};
    mirrored.image_box = {5, 4, 11, 11};
    mirrored.MirrorY(100);
    // The layer is mirrored in a height of 100, 100 - 10 - 22 = 68, and the icon within its own
    // layer, 22 - 4 - 11 = 7.
    EXPECT_EQ(mirrored.bounds.y, 68);
    EXPECT_EQ(mirrored.image_box.y, 7);
}

TEST(FocusListTest, OrderAndVisibleWalk) {
    Button a, b, c, d;
    FocusList list;
    list.Insert(2, &a);
    list.Insert(1, &b);
    list.Insert(2, &c);  // same order as a, added later: comes first
    list.Insert(0, &d);
    std::vector<Layer*> order;
    for (const auto& e : list.entries()) order.push_back(e.layer);
    EXPECT_EQ(order, (std::vector<Layer*>{&d, &b, &c, &a}));

    EXPECT_EQ(list.NextVisible(), nullptr);  // no current entry
    list.SetCurrent(&b);
    EXPECT_TRUE(b.focused);
    // Moving the focus takes it from the previous layer as well as giving it to the new one.
    list.SetCurrent(&c);
    EXPECT_FALSE(b.focused);
    EXPECT_TRUE(c.focused);
    Button stranger;
    // A layer that was not inserted is ignored, and the current entry stays.
    list.SetCurrent(&stranger);
    EXPECT_EQ(list.Current(), &c);

    // The order is d, b, c, a, with c as the current entry.
    EXPECT_EQ(list.NextVisible(), &a);
    EXPECT_EQ(list.PreviousVisible(), &b);
    a.visible = false;
    EXPECT_EQ(list.NextVisible(), &d);  // wraps past the hidden last entry
    d.visible = b.visible = false;
    EXPECT_EQ(list.NextVisible(), &c);  // every other layer hidden: the focus stays
    EXPECT_EQ(list.PreviousVisible(), &c);
    list.Clear();
    EXPECT_EQ(list.Current(), nullptr);
}

// A provider that records its own destruction.
struct RecordingProvider : accessibility::ControlProvider {
    RecordingProvider(Layer* layer, bool* destroyed)
        : ControlProvider(layer, nullptr), destroyed(destroyed) {}
    ~RecordingProvider() override { *destroyed = true; }
    bool* destroyed;
};

TEST(FocusListTest, FocusEventsReachTheProviderWhileClientsListen) {
    // The log may still hold events from earlier tests, and the count below has to be exact.
    accessibility::ClearEventLog();
    Button a, b;
    bool destroyed = false;
    auto* provider = new RecordingProvider(&b, &destroyed);
    // The registry takes over the reference from new; no Release follows here, and detaching the
    // layer destroys the provider.
    accessibility::GetProviderRegistry().Register(&b, provider);
    FocusList list;
    list.Insert(0, &a);
    list.Insert(1, &b);
    // The focus does move, but no event may be logged for it.
    list.SetCurrent(&b);  // nobody listens
    accessibility::SetClientsListening(true);
    list.SetCurrent(&a);  // a has no provider: no event
    list.SetCurrent(&b);
    accessibility::SetClientsListening(false);
    const auto events = accessibility::GetEventLog();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event_id, accessibility::kAutomationFocusChangedEventId);
    EXPECT_EQ(events[0].runtime_serial, provider->runtime_serial());
    // Has to come after the last use of provider, which is deleted by this call.
    accessibility::GetProviderRegistry().DetachLayer(&b);
    EXPECT_TRUE(destroyed);
}

TEST(LayerTest, ADestroyedLayerDetachesItsProvider) {
    bool destroyed = false;
    accessibility::ControlProvider* kept = nullptr;
    {
        auto layer = std::make_unique<Progress>();
        auto* provider = new RecordingProvider(layer.get(), &destroyed);
        accessibility::GetProviderRegistry().Register(layer.get(), provider);
        // This second reference is what keeps the provider alive when the layer goes at the end of
        // the block.
        kept = accessibility::GetProviderRegistry().Find(layer.get());  // a client's reference
        ASSERT_EQ(kept, provider);
    }
    // The client's provider outlives the layer and knows it is gone.
    EXPECT_FALSE(destroyed);
    // The provider has lost its pointer to the layer, so a client that still holds it cannot reach
    // freed memory through it.
    EXPECT_EQ(kept->layer(), nullptr);
    kept->Release();
    EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace ui
