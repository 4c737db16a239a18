/*
 * Exercises the widget providers the way an automation client would: a test adds layers to a
 * screen, fetches their providers from the registry and calls them through the base class or a
 * pattern interface found by dynamic_cast. Most results are then compared with the layer's own
 * state, so both directions are covered, reads and commands. Lookups add a reference, which is why
 * nearly every provider goes straight into a Held; raw pointers are released by hand. Further
 * tests cover what happens once the layers are freed or the call comes from another thread.
 */
#include "accessibility/control_providers.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accessibility/test_support.h"
#include "ui/button.h"
#include "ui/display_widgets.h"
#include "ui/drawing.h"
#include "ui/screen.h"
#include "ui/selectable.h"
#include "ui/string_table.h"
#include "ui/test_support.h"

namespace accessibility {
namespace {

using testing::Held;

// The returned provider carries a reference that the caller has to give back, usually by passing
// it to Held. It is null for a kind without a factory.
BaseProvider* ProviderOf(const ui::Layer* layer) {
    return GetProviderRegistry().Find(layer);
}

Variant Property(BaseProvider* provider, int32_t id) {
    Variant value;
    // EXPECT is used because ASSERT cannot return from a function with a result. On failure the
    // caller gets an empty Variant, and the id printed here tells which property it was.
    EXPECT_EQ(provider->GetPropertyValue(id, &value), kOk) << id;
    return value;
}

// The screen is a member, so it and its layers are destroyed before the ProviderTest base is torn
// down.
class WidgetProviders : public testing::ProviderTest {
protected:
    template <typename T>
    T& Add(std::function<void(T&)> setup = {}) {
        auto layer = std::make_unique<T>();
        // The setup runs before the layer joins the screen, so the layer already has its handlers
        // and bounds when AddLayer sees it. The screen owns the layer afterwards; the returned
        // reference lives as long as the screen does.
        if (setup) setup(*layer);
        return static_cast<T&>(*screen.AddLayer(std::move(layer)));
    }

    ui::Screen screen{"test"};
};

// The window pattern belongs to none of the widgets below, so each of them must answer null for
// it.
constexpr int32_t kPatterns[] = {kInvokePatternId,     kSelectionPatternId, kValuePatternId,
                                 kRangeValuePatternId, kWindowPatternId,    kSelectionItemPatternId,
                                 kTogglePatternId};

TEST_F(WidgetProviders, EachKindReportsItsClassAndAnswersOnlyItsPatterns) {
    struct Case {
        ui::Layer* layer;
        int32_t control_type;  // 0: no provider
        std::u16string class_name;
        std::vector<int32_t> patterns;
    };
    // The label gets a text because its name is checked at the end of the test; the other layers
    // can stay as constructed.
    auto& label = Add<ui::Label>([](auto& l) { l.display_text = "Install"; });
    auto& status = Add<ui::Status>();
    auto& button = Add<ui::Button>();
    auto& checkbox = Add<ui::Checkbox>();
    auto& progress = Add<ui::Progress>();
    auto& link = Add<ui::Link>();
    auto& radio = Add<ui::RadioButton>();
    auto& panel = Add<ui::RadioButtonPanel>();
    auto& image = Add<ui::Image>();
    auto& frame = Add<ui::Frame>();
    auto& item = Add<ui::ListItem>();
    const Case cases[] = {
        {&label, kTextControlTypeId, u"Label", {}},
        {&status, kTextControlTypeId, u"Label", {}},
        {&button, kButtonControlTypeId, u"Button", {kInvokePatternId}},
        {&checkbox, kCheckBoxControlTypeId, u"Checkbox", {kTogglePatternId}},
        {&progress, kProgressBarControlTypeId, u"Progress", {kRangeValuePatternId}},
        {&link, kHyperlinkControlTypeId, u"Hyperlink", {kInvokePatternId, kValuePatternId}},
        {&radio, kRadioButtonControlTypeId, u"Radio Button", {kSelectionItemPatternId}},
        {&panel, kGroupControlTypeId, u"Radio Button Panel", {kSelectionPatternId}},
        {&image, 0, u"", {}},
        {&frame, 0, u"", {}},
        {&item, 0, u"", {}},
    };
    for (const Case& c : cases) {
        // The layer's kind is added to failure messages, as all cases share the same assertions.
        SCOPED_TRACE(c.layer->LayerKind());
        Held provider(ProviderOf(c.layer));
        // An image, a frame and a list item have no factory, so the lookup itself must give null
        // and nothing more can be asked.
        if (c.control_type == 0) {
            EXPECT_EQ(provider.p, nullptr);
            continue;
        }
        ASSERT_NE(provider.p, nullptr);
        EXPECT_EQ(Property(provider.p, kControlTypePropertyId), Variant::Int(c.control_type));
        EXPECT_EQ(Property(provider.p, kClassNamePropertyId), Variant::Text(c.class_name));
        EXPECT_EQ(Property(provider.p, kFrameworkIdPropertyId), Variant::Text(u"Tarnwick"));
        // A property nobody supplies still succeeds, with an empty value.
        EXPECT_EQ(Property(provider.p, kHelpTextPropertyId), Variant{});
        int32_t options = 0;
        EXPECT_EQ(provider->GetProviderOptions(&options), kOk);
        EXPECT_EQ(options, kServerSideProvider);
        for (int32_t pattern : kPatterns) {
            BaseProvider* answer = nullptr;
            ASSERT_EQ(provider->GetPatternProvider(pattern, &answer), kOk);
            // For each pattern the answer has to be the provider itself or null. The link is the
            // one case with two patterns, so it shows that the second slot of a row is searched
            // too.
            const bool has = std::ranges::find(c.patterns, pattern) != c.patterns.end();
            EXPECT_EQ(answer, has ? provider.p : nullptr) << pattern;
            // GetPatternProvider added a reference for its answer, on top of the one that Held
            // keeps.
            if (answer) answer->Release();
        }
    }
    // Names are the accessible names; a hidden layer reads as off screen.
    Held label_provider(ProviderOf(&label));
    EXPECT_EQ(Property(label_provider.p, kNamePropertyId), Variant::Text(u"Install"));
    // Until here the name came from the display text; an accessible name, once set, takes its
    // place. The automation id is read from the same source, so it changes as well.
    label.accessible_name = "Header";
    EXPECT_EQ(Property(label_provider.p, kAutomationIdPropertyId), Variant::Text(u"Header"));
    EXPECT_EQ(Property(label_provider.p, kIsOffscreenPropertyId), Variant::Bool(false));
    label.visible = false;
    EXPECT_EQ(Property(label_provider.p, kIsOffscreenPropertyId), Variant::Bool(true));
    Held progress_provider(ProviderOf(&progress));
    // The progress bar has no name here, which shows that its id is the fixed text of its class.
    EXPECT_EQ(Property(progress_provider.p, kAutomationIdPropertyId), Variant::Text(u"Progress"));
}

TEST_F(WidgetProviders, ProgressReadsItsFilledFraction) {
    auto& progress = Add<ui::Progress>();
    Held provider(ProviderOf(&progress));
    // This casts sideways, from the base provider to a pattern interface of the same object. It
    // gives null when the class does not implement the interface, hence the assertion.
    auto* range = dynamic_cast<RangeValueProvider*>(provider.p);
    ASSERT_NE(range, nullptr);
    // The start values lie outside 0..1, so an output that was never written fails the
    // comparisons.
    double value = -1, maximum = -1, minimum = -1;
    // Both fractions are exact in binary, so comparing them with == is sound.
    for (double percent : {0.5, 1.0}) {
        progress.percent = percent;
        ASSERT_EQ(range->GetValue(&value), kOk);
        EXPECT_EQ(value, percent);
    }
    range->GetMaximum(&maximum);
    range->GetMinimum(&minimum);
    EXPECT_EQ(maximum, 1.0);
    EXPECT_EQ(minimum, 0.0);
    EXPECT_EQ(range->SetValue(0.2), kNotSupported);
    // The refused write must leave the layer as the loop left it, at 1.0 and not 0.2.
    EXPECT_EQ(progress.percent, 1.0);
}

TEST_F(WidgetProviders, InvokeClicksButtonsAndLinksButNotADisabledButton) {
    // The counter is declared before the layers, because their click handlers capture it by
    // reference.
    int clicks = 0;
    auto& button =
        Add<ui::Button>([&](ui::Button& b) { b.click_handler = [&](ui::Button&) { ++clicks; }; });
    auto& link = Add<ui::Link>([&](ui::Link& l) {
        l.click_handler = [&](ui::Link&) { ++clicks; };
        l.resolved_url = "https://example.test/help";
    });
    Held button_provider(ProviderOf(&button));
    Held link_provider(ProviderOf(&link));
    auto* invoke_button = dynamic_cast<InvokeProvider*>(button_provider.p);
    auto* invoke_link = dynamic_cast<InvokeProvider*>(link_provider.p);

    // The disabled state is set after the provider was fetched, so the provider must read the
    // state at each call and not remember it.
    button.state = ui::Button::kDisabled;
    EXPECT_EQ(invoke_button->Invoke(), kElementNotEnabled);
    EXPECT_EQ(Property(button_provider.p, kIsEnabledPropertyId), Variant::Bool(false));
    EXPECT_EQ(clicks, 0);
    button.state = ui::Button::kNormal;
    EXPECT_EQ(Property(button_provider.p, kIsEnabledPropertyId), Variant::Bool(true));
    EXPECT_EQ(invoke_button->Invoke(), kOk);
    EXPECT_EQ(invoke_link->Invoke(), kOk);
    // One click comes from the enabled button and one from the link; the refused call added none.
    EXPECT_EQ(clicks, 2);

    // The link offers two interfaces on one object, so the same provider is cast a second time.
    auto* value = dynamic_cast<ValueProvider*>(link_provider.p);
    std::u16string url;
    bool read_only = false;
    EXPECT_EQ(value->GetValue(&url), kOk);
    EXPECT_EQ(url, u"https://example.test/help");
    value->GetIsReadOnly(&read_only);
    EXPECT_TRUE(read_only);
    EXPECT_EQ(value->SetValue(u"https://elsewhere.test"), kNotSupported);
}

TEST_F(WidgetProviders, ALinkIsAsLargeAsItsTextAtTheWindowPosition) {
    auto& link = Add<ui::Link>([](ui::Link& l) {
        // The fractions in the position are there to show truncation, and the box is made much
        // wider than the text so the two widths cannot be confused.
        l.bounds = {10.7f, 20.2f, 300, 40};
        l.text = "Change";
        l.size = 13;
        l.weight = 700;
        l.layout = {true, false, false, false};
        // The text and font fields come first, since the provider measures display_text and
        // effective_face, which are not set here directly.
        l.PrepareText();
    });
    // The offsets for x and y differ, so swapped coordinates would be noticed.
    ClientToScreenHook() = [](int32_t& x, int32_t& y) {
        x += 100;
        y += 200;
    };
    // The measurement starts from the layer's own bounds, as LinkProvider::MeasureSize does, so
    // both calls get the same input.
    float width = 300, height = 40;
    ui::MeasureText(nullptr, "Change", 13, link.effective_face, 700, link.layout, width, height);
    // These two bounds keep the test meaningful: an empty text, or one that fills the box, would
    // let a wrong size pass.
    ASSERT_GT(width, 0);
    ASSERT_LT(width, 300);  // the text, not the layer's box
    Held provider(ProviderOf(&link));
    Rect rect;
    ASSERT_EQ(provider->GetBoundingRectangle(&rect), kOk);
    // 10.7 is cut to 10 and moved by 100 to 110; 20.2 is cut to 20 and moved by 200 to 220.
    EXPECT_EQ(rect, (Rect{110, 220, width, height}));

    // Other layers report their own box.
    auto& progress = Add<ui::Progress>([](ui::Progress& p) { p.bounds = {5, 6, 70, 8}; });
    Held progress_provider(ProviderOf(&progress));
    ASSERT_EQ(progress_provider->GetBoundingRectangle(&rect), kOk);
    // The same hook applies: 5 + 100 = 105 and 6 + 200 = 206, with the bounds' size unchanged.
    EXPECT_EQ(rect, (Rect{105, 206, 70, 8}));
}

TEST_F(WidgetProviders, NavigationWalksTheScreenAndFocusMovesThere) {
    auto* root = new BaseProvider(&screen);
    GetProviderRegistry().SetScreenProvider(root);
    auto& first = Add<ui::Button>([](ui::Button& b) { b.tab_order = 0; });
    Add<ui::Image>();  // no provider: skipped
    // A hidden label still takes part in navigation; being hidden only changes its off-screen
    // property.
    auto& hidden = Add<ui::Label>([](ui::Label& l) { l.visible = false; });
    auto& last = Add<ui::Link>([](ui::Link& l) { l.tab_order = 1; });
    // The focus order is filled by hand with the two layers that have a tab order; SetFocus works
    // on this list.
    screen.focus_order.Insert(first.tab_order, &first);
    screen.focus_order.Insert(last.tab_order, &last);
    // The screen holds button, image, label and link in that order. The first row thus steps over
    // the image, and the rows with a null target cover both ends of the list and the missing
    // children.
    struct Case {
        ui::Layer* from;
        int32_t direction;
        const ui::Layer* to;  // null: no answer
    } cases[] = {
        {&first, kNavigateNextSibling, &hidden},     {&hidden, kNavigateNextSibling, &last},
        {&last, kNavigateNextSibling, nullptr},      {&last, kNavigatePreviousSibling, &hidden},
        {&hidden, kNavigatePreviousSibling, &first}, {&first, kNavigatePreviousSibling, nullptr},
        {&first, kNavigateFirstChild, nullptr},      {&first, kNavigateLastChild, nullptr},
    };
    for (const Case& c : cases) {
        Held from(ProviderOf(c.from));
        Held expected(c.to ? ProviderOf(c.to) : nullptr);
        // A non-null filler shows that Navigate writes null itself when there is no answer,
        // instead of leaving the output alone.
        BaseProvider* to = reinterpret_cast<BaseProvider*>(1);
        ASSERT_EQ(from->Navigate(c.direction, &to), kOk);
        Held answer(to);
        EXPECT_EQ(to, expected.p) << c.direction;
    }
    Held provider(ProviderOf(&last));
    BaseProvider* parent = nullptr;
    ASSERT_EQ(provider->Navigate(kNavigateParent, &parent), kOk);
    Held held_parent(parent);
    EXPECT_EQ(parent, root);
    // A missing output pointer is refused even though the provider and its layer are fine.
    EXPECT_EQ(provider->Navigate(kNavigateParent, nullptr), kInvalidArgument);

    // Listening is switched on before SetFocus, whose event is looked up in the log below.
    SetClientsListening(true);
    ASSERT_EQ(provider->SetFocus(), kOk);
    // Focus is checked in three places: the focus order, the layer's flag and the property a
    // client reads.
    EXPECT_EQ(screen.focus_order.Current(), &last);
    EXPECT_TRUE(last.focused);
    EXPECT_EQ(Property(provider.p, kHasKeyboardFocusPropertyId), Variant::Bool(true));
    const std::vector<Event> events = GetEventLog();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().event_id, kAutomationFocusChangedEventId);
    // The serial ties the event to the link's provider, as the event id alone would also fit
    // another widget.
    EXPECT_EQ(events.back().runtime_serial, provider->runtime_serial());
}

TEST_F(WidgetProviders, ADetachedProviderAnswersElementNotAvailable) {
    // The list is declared outside the inner block so that it outlives the screen; the references
    // in it keep the providers alive.
    std::vector<BaseProvider*> kept;
    {
        ui::Screen gone("gone");
        // Each entry makes its layer on demand, and the common return type lets six different
        // classes share one loop.
        for (auto make : std::vector<std::function<std::unique_ptr<ui::Layer>()>>{
                 [] { return std::make_unique<ui::Button>(); },
                 [] { return std::make_unique<ui::Link>(); },
                 [] { return std::make_unique<ui::Checkbox>(); },
                 [] { return std::make_unique<ui::Progress>(); },
                 [] { return std::make_unique<ui::RadioButton>(); },
                 [] { return std::make_unique<ui::RadioButtonPanel>(); }})
            kept.push_back(ProviderOf(gone.AddLayer(make())));
    }  // the screen and its layers are freed; clients still hold the providers
    for (BaseProvider* provider : kept) {
        ASSERT_NE(provider, nullptr);
        Variant value;
        BaseProvider* out = nullptr;
        Rect rect;
        // The provider exists but its layer is null, so these calls must stop at the layer check
        // before anything is dereferenced.
        EXPECT_EQ(provider->GetPropertyValue(kNamePropertyId, &value), kElementNotAvailable);
        EXPECT_EQ(provider->GetPatternProvider(kInvokePatternId, &out), kElementNotAvailable);
        EXPECT_EQ(provider->Navigate(kNavigateNextSibling, &out), kElementNotAvailable);
        EXPECT_EQ(provider->GetBoundingRectangle(&rect), kElementNotAvailable);
        EXPECT_EQ(provider->SetFocus(), kElementNotAvailable);
        // The failed calls must also have left the output null, so a client has nothing to release
        // by mistake.
        EXPECT_EQ(out, nullptr);
        bool flag = false;
        double number = 0;
        int32_t state = 0;
        std::vector<BaseProvider*> selection;
        // The casts sort out which patterns a provider has, so one loop body serves all six
        // classes; a null cast skips its block.
        if (auto* p = dynamic_cast<InvokeProvider*>(provider)) {
            EXPECT_EQ(p->Invoke(), kElementNotAvailable);
        }
        if (auto* p = dynamic_cast<ValueProvider*>(provider)) {
            EXPECT_EQ(p->GetIsReadOnly(&flag), kElementNotAvailable);
        }
        if (auto* p = dynamic_cast<ToggleProvider*>(provider)) {
            EXPECT_EQ(p->Toggle(), kElementNotAvailable);
            EXPECT_EQ(p->GetToggleState(&state), kElementNotAvailable);
        }
        if (auto* p = dynamic_cast<RangeValueProvider*>(provider)) {
            EXPECT_EQ(p->GetValue(&number), kElementNotAvailable);
        }
        if (auto* p = dynamic_cast<SelectionItemProvider*>(provider)) {
            EXPECT_EQ(p->Select(), kElementNotAvailable);
            EXPECT_EQ(p->GetSelectionContainer(&out), kElementNotAvailable);
        }
        if (auto* p = dynamic_cast<SelectionProvider*>(provider)) {
            EXPECT_EQ(p->GetSelection(&selection), kElementNotAvailable);
        }
        // Only the reference in the list is left, which shows that the registry has let go of its
        // own and that the failed calls leaked none.
        EXPECT_EQ(provider->ref_count(), 1);
        provider->Release();
    }
}

TEST_F(WidgetProviders, CallsFromAnotherThreadAreRefused) {
    auto& button = Add<ui::Button>();
    Held provider(ProviderOf(&button));
    // Both results start as kOk, so a call that never ran would fail the expectations.
    int32_t invoke = kOk, property = kOk;
    std::thread([&] {
        Variant value;
        invoke = dynamic_cast<InvokeProvider*>(provider.p)->Invoke();
        property = provider->GetPropertyValue(kNamePropertyId, &value);
    }).join();
    // The layer is still there, so the error can only come from the thread check.
    EXPECT_EQ(invoke, kWrongThread);
    EXPECT_EQ(property, kWrongThread);
}

TEST_F(WidgetProviders, TheLanguagePanelSelectsThroughItsRadioButtons) {
    const ui::ScreenLoad load = ui::LoadScreen("language");
    ASSERT_NE(load.screen, nullptr) << load.error;
    // The loaded screen belongs to load, which has to stay in scope as long as s and the layers
    // found in it are used.
    ui::Screen& s = *load.screen;
    auto* panel = s.FindLayer<ui::RadioButtonPanel>("panel");
    ASSERT_NE(panel, nullptr);
    Held panel_provider(ProviderOf(panel));
    EXPECT_EQ(Property(panel_provider.p, kNamePropertyId), Variant::Text(u"Select a Language"));
    Held german(ProviderOf(s.FindLayer("deDE")));
    Held japanese(ProviderOf(s.FindLayer("jaJP")));
    EXPECT_EQ(Property(german.p, kNamePropertyId), Variant::Text(u"German"));
    EXPECT_EQ(Property(japanese.p, kNamePropertyId), Variant::Text(u"Japanese"));

    // Children of the panel, and the panel as the buttons' parent and container.
    const auto& members = panel->group.members.entries();
    // The same output variable serves several calls; each answer goes into a Held before the next
    // call overwrites it.
    BaseProvider* out = nullptr;
    ASSERT_EQ(panel_provider->Navigate(kNavigateFirstChild, &out), kOk);
    Held first(out);
    Held expected_first(ProviderOf(members.front().layer));
    EXPECT_EQ(first.p, expected_first.p);
    ASSERT_EQ(panel_provider->Navigate(kNavigateLastChild, &out), kOk);
    Held last(out);
    Held expected_last(ProviderOf(members.back().layer));
    EXPECT_EQ(last.p, expected_last.p);
    ASSERT_EQ(german->Navigate(kNavigateParent, &out), kOk);
    Held parent(out);
    EXPECT_EQ(parent.p, panel_provider.p);
    auto* item = dynamic_cast<SelectionItemProvider*>(german.p);
    ASSERT_EQ(item->GetSelectionContainer(&out), kOk);
    Held container(out);
    // The container and the parent are the same provider, reached by two different methods.
    EXPECT_EQ(container.p, panel_provider.p);
    EXPECT_EQ(item->GetSelectionContainer(nullptr), kInvalidArgument);

    // Select: the old language is let go first, then the new one is taken.
    auto* japanese_item = dynamic_cast<SelectionItemProvider*>(japanese.p);
    // Japanese is selected before the change handler is installed, so the list below records only
    // the switch to German.
    ASSERT_EQ(japanese_item->Select(), kOk);
    std::vector<std::string> heard;
    panel->group.change_handler = [&](ui::Selectable& changed) {
        heard.push_back(changed.value + (changed.selected ? "+" : "-"));
    };
    ASSERT_EQ(item->Select(), kOk);
    // The exact order matters: a handler that acts on the newly selected language must already
    // have heard that the old one was released.
    EXPECT_EQ(heard, (std::vector<std::string>{"jaJP-", "deDE+"}));
    bool selected = false;
    item->GetIsSelected(&selected);
    EXPECT_TRUE(selected);
    // The old member is asked too, since a group that selected German without releasing Japanese
    // would pass the first check alone.
    japanese_item->GetIsSelected(&selected);
    EXPECT_FALSE(selected);

    auto* selection = dynamic_cast<SelectionProvider*>(panel_provider.p);
    std::vector<BaseProvider*> chosen;
    ASSERT_EQ(selection->GetSelection(&chosen), kOk);
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0], german.p);
    // Each entry came with its own reference, separate from the one the Held of the German button
    // keeps.
    for (BaseProvider* p : chosen) p->Release();
    // Both flags start as the opposite of what is expected, so an output that was never written is
    // caught.
    bool multiple = true, required = false;
    selection->GetCanSelectMultiple(&multiple);
    selection->GetIsSelectionRequired(&required);
    EXPECT_FALSE(multiple);
    EXPECT_TRUE(required);
}

TEST_F(WidgetProviders, ToggleFlipsTheCheckboxAndRaisesTheToggleState) {
    const ui::ScreenLoad load = ui::LoadScreen("splash");
    ASSERT_NE(load.screen, nullptr) << load.error;
    auto* box = load.screen->FindLayer<ui::Checkbox>("tarn_runonstartup_checkbox");
    ASSERT_NE(box, nullptr);
    // The start state fixes the sequence: two toggles must give 0 and then 1.
    ASSERT_TRUE(box->selected);  // the layout checks it
    // The label has to be prepared before its text is measured at the end of the test.
    box->PrepareText();
    Held provider(ProviderOf(box));
    auto* toggle = dynamic_cast<ToggleProvider*>(provider.p);
    SetClientsListening(true);
    int32_t state = -1;
    ASSERT_EQ(toggle->Toggle(), kOk);
    toggle->GetToggleState(&state);
    EXPECT_EQ(state, 0);
    // The state is compared with the layer as well, so a provider that only kept its own flag
    // would fail.
    EXPECT_FALSE(box->selected);
    ASSERT_EQ(toggle->Toggle(), kOk);
    toggle->GetToggleState(&state);
    EXPECT_EQ(state, 1);
    std::vector<Variant> raised;
    // The log may hold other events, so only toggle-state changes of this provider are collected,
    // in the order they were raised.
    for (const Event& e : GetEventLog())
        if (e.property_id == kToggleToggleStatePropertyId &&
            e.runtime_serial == provider->runtime_serial())
            raised.push_back(e.new_value);
    EXPECT_EQ(raised, (std::vector<Variant>{Variant::Int(0), Variant::Int(1)}));

    // Its box runs from its mark to the end of its label's text.
    const ui::Label& label = *box->label;
    // The expected size repeats the steps of CheckboxProvider::MeasureSize: start from the bounds,
    // measure the label, then add the distance between mark and label.
    float width = box->bounds.w, height = box->bounds.h;
    ui::MeasureText(nullptr, label.display_text, label.size, label.effective_face, label.weight,
                    label.layout, width, height);
    Rect rect;
    ASSERT_EQ(provider->GetBoundingRectangle(&rect), kOk);
    // The expected left edge carries no offset, so this holds only while no client-to-screen hook
    // is set.
    EXPECT_EQ(rect.left, ui::TruncToInt(box->bounds.x));
    EXPECT_EQ(rect.width, width + label.bounds.x - box->image_bounds.x);
    // The taller of text and mark decides the height, so a small font does not shrink the box
    // below its mark.
    EXPECT_EQ(rect.height, std::max(height, box->image_bounds.h));
}

}  // namespace
}  // namespace accessibility
