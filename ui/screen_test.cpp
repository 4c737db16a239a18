/*
 * Checks how a layout document becomes a screen, from single attribute values up to the shipped
 * layouts. Small cases pass a JSON fragment through the fixture's Build, which wraps it into a
 * whole document, and then look the layers up by id. Others call BuildScreen directly to see a
 * refusal, or LoadScreen to go through an embedded resource. Three outcomes are kept apart: a
 * filled screen, an empty one for a document without a usable screen array, and a refusal that
 * comes with a reason.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "core/log/sinks.h"
#include "ui/button.h"
#include "ui/screen.h"
#include "ui/selectable.h"
#include "ui/string_table.h"
#include "ui/test_support.h"

namespace ui {
namespace {

// Copies log entries into a vector that the test owns. The sink itself is handed over to the
// global sink list and keeps a raw pointer, so the vector has to outlive the sink's stay in that
// list.
class LinesSink : public tarn::log::Sink {
public:
    explicit LinesSink(std::vector<tarn::log::Entry>* lines) : lines_(lines) {}
    void Write(const tarn::log::Entry& entry) override { lines_->push_back(entry); }

private:
    std::vector<tarn::log::Entry>* lines_;
};

class ScreenLoader : public ::testing::Test {
protected:
    void SetUp() override {
        TextHook() = [](const std::string& s) { return s; };
        AssetHook() = [](const std::string& s) { return s; };
        Bootstrapper::StringTable::SetCurrentLanguage("enUS");
    }
    void TearDown() override {
        TextHook() = nullptr;
        AssetHook() = nullptr;
    }

    // A screen of one document; fails the test when the build refuses it.
    std::unique_ptr<Screen> Build(const std::string& elements) {
        auto screen = std::make_unique<Screen>("test");
        std::string error;
        // ASSERT_TRUE would not compile here, since it returns void and this method returns a
        // pointer. After a refusal the screen is still handed back, as far as it was built, and
        // the caller's checks run on it.
        EXPECT_TRUE(BuildScreen(*screen, "{\"screen\": [" + elements + "]}", &error)) << error;
        return screen;
    }
};

TEST_F(ScreenLoader, AttributeValuesFollowTheirTypes) {
    struct Case {
        const char* element;
        std::function<void(Screen&)> check;
    };
    const Case cases[] = {
        {R"({"label": {"id": "a", "bounds": [10, 20]}})",
         [](Screen& s) {
             const Box b = s.FindLayer("a")->bounds;
             EXPECT_EQ(b.x, 10);
             EXPECT_EQ(b.y, 20);
             EXPECT_EQ(b.w, 0);
             EXPECT_EQ(b.h, 0);
         }},
        // Non-numbers in a box are skipped, numbers past the fourth ignored.
        {R"({"layer": {"id": "a", "bounds": ["x", 1, null, 2, 3, 4, 5]}})",
         [](Screen& s) {
             const Box b = s.FindLayer("a")->bounds;
             // Skipped entries leave no gap: 1 stands second in the array but is the first number,
             // so it becomes x, and 2, 3 and 4 follow as y, w and h.
             EXPECT_EQ(b.x, 1);
             EXPECT_EQ(b.y, 2);
             EXPECT_EQ(b.w, 3);
             EXPECT_EQ(b.h, 4);
         }},
        // The first key in sorted order names the kind.
        {R"({"label": {"id": "a"}, "image": {"id": "b"}})",
         [](Screen& s) {
             // nlohmann::json keeps object keys sorted by default, so "image" comes before "label"
             // although the document writes it second.
             EXPECT_EQ(s.FindLayer("b")->LayerKind(), kKindImage);
             EXPECT_EQ(s.FindLayer("a"), nullptr);
         }},
        // Numbers of any kind; an integer field truncates; other types are ignored.
        {R"({"label": {"id": "a", "size": "big", "weight": 700.9, "tab_order": -0.5,
                       "color": [1, 0.5, 0, 0.25]}})",
         [](Screen& s) {
             auto* l = s.FindLayer<Label>("a");
             EXPECT_EQ(l->size, 0);
             // Truncation goes toward zero: 700.9 becomes 700 and -0.5 becomes 0, where rounding
             // down would give -1. With tab order 0 the label takes part in the focus order and is
             // its current entry.
             EXPECT_EQ(l->weight, 700);
             EXPECT_EQ(l->tab_order, 0);
             EXPECT_EQ(l->color.g, 0.5f);
             EXPECT_EQ(l->color.a, 0.25f);
             EXPECT_EQ(s.focus_order.Current(), l);
         }},
        // An object or array where a text or flag belongs is ignored.
        {R"({"label": {"id": "a", "text": {"x": 1}, "visible": [false]}})",
         [](Screen& s) {
             EXPECT_TRUE(s.FindLayer("a")->visible);
             EXPECT_EQ(s.FindLayer<Label>("a")->text, "");
         }},
        // Unknown kinds and elements that are not objects are skipped.
        {R"(1, "label", [], {}, {"widget": {"id": "w"}}, {"layer": {"id": "a"}})",
         [](Screen& s) { EXPECT_EQ(s.layers.size(), 1u); }},
        // A later layer with the same id replaces the earlier one in the map.
        {R"({"label": {"id": "a"}}, {"image": {"id": "a"}})",
         [](Screen& s) { EXPECT_EQ(s.FindLayer("a")->LayerKind(), kKindImage); }},
        {R"({"checkbox": {"id": "c", "checked": true}})",
         [](Screen& s) { EXPECT_TRUE(s.FindLayer<Checkbox>("c")->selected); }},
        // A nested label belongs to its item only; the item grows to cover it
        // and its image box, both moved by the item's position.
        {R"({"checkbox": {"id": "c", "bounds": [100, 50, 5, 5], "image_bounds": [0, 1, 18, 18],
                          "label": {"id": "inner", "bounds": [26, 0, 200, 20], "tab_order": 1}}})",
         [](Screen& s) {
             auto* c = s.FindLayer<Checkbox>("c");
             EXPECT_EQ(s.FindLayer("inner"), nullptr);
             // The inner label asks for tab order 1, yet it enters neither the focus order nor the
             // layer list; the check box alone owns it.
             EXPECT_EQ(s.focus_order.size(), 0u);
             EXPECT_EQ(s.layers.size(), 1u);
             EXPECT_EQ(c->image_bounds.x, 100);
             EXPECT_EQ(c->image_bounds.y, 51);
             EXPECT_EQ(c->label->bounds.x, 126);
             EXPECT_EQ(c->label->bounds.y, 50);
             // The label sets both far edges. On the right, 100 + 26 + 200 = 326, less the item's
             // x of 100, gives 226. Below, the image box ends at 50 + 1 + 18 = 69 and the label at
             // 50 + 20 = 70, so the height is 70 - 50 = 20.
             EXPECT_EQ(c->bounds.w, 226);
             EXPECT_EQ(c->bounds.h, 20);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        auto screen = Build(c.element);
        c.check(*screen);
    }
}

// Scalars are treated more strictly than objects and arrays: a number, string, boolean or null of
// the wrong type in a text or flag refuses the whole document, while an object or array in such a
// place is passed over. A check box's nested label follows the same rule.
TEST_F(ScreenLoader, AWrongTypeForATextOrFlagRefusesTheLayout) {
    for (const char* element :
         {R"({"label": {"id": 5}})", R"({"label": {"visible": "yes"}})",
          R"({"button": {"text": true}})", R"({"checkbox": {"label": {"text": 1}}})",
          R"({"image": {"asset": null}})"}) {
        SCOPED_TRACE(element);
        Screen screen("test");
        std::string error;
        EXPECT_FALSE(BuildScreen(screen, std::string("{\"screen\": [") + element + "]}", &error));
        EXPECT_NE(error.find("screen \"test\""), std::string::npos) << error;
    }
    // The same through the load of an embedded layout: no screen, a reason.
    platform::AddTestResource("JSON", "screen.broken.json",
                              R"({"screen": [{"label": {"id": 1}}]})");
    const ScreenLoad load = LoadScreen("broken");
    platform::ResetTestResources();
    EXPECT_EQ(load.screen, nullptr);
    EXPECT_FALSE(load.error.empty());
}

// A document that cannot supply a screen array is not a refusal: the build answers true and leaves
// the layers empty, and a missing resource ends the same way.
TEST_F(ScreenLoader, DocumentsWithoutAScreenArrayGiveAnEmptyScreen) {
    for (const char* text : {"", "not json", "[1]", R"({"screen": {}})", R"({"layers": []})",
                             "{\"screen\": [] // comment\n}"}) {
        SCOPED_TRACE(text);
        Screen screen("test");
        EXPECT_TRUE(BuildScreen(screen, text, nullptr));
        EXPECT_TRUE(screen.layers.empty());
    }
    const ScreenLoad missing = LoadScreen("no_such_screen");
    ASSERT_NE(missing.screen, nullptr);
    EXPECT_TRUE(missing.screen->layers.empty());
}

// The selector stands last in the document, after the items that name it, so an item cannot be
// linked at the moment it is read. Items join in document order: a joins selected, then b joins
// selected and pushes a out, which leaves b as the one selected member.
TEST_F(ScreenLoader, ItemsJoinTheirSelectorAndTheLaterSelectedWins) {
    std::vector<tarn::log::Entry> lines;
    // The sink has to be in the list before the build, because the unresolved selector id is
    // reported while the screen is being built.
    tarn::log::GetSinkList().Add(std::make_unique<LinesSink>(&lines));
    auto screen = Build(R"(
        {"radiobutton": {"id": "a", "selector": "g", "selected": true}},
        {"radiobutton": {"id": "b", "selector": "g", "selected": true}},
        {"radiobutton": {"id": "stray", "selector": "nowhere"}},
        {"selector": {"id": "g"}})");
    tarn::log::GetSinkList().StopAndClear();
    auto* a = screen->FindLayer<RadioButton>("a");
    auto* b = screen->FindLayer<RadioButton>("b");
    auto* g = screen->FindLayer<Selector>("g");
    EXPECT_FALSE(a->selected);
    EXPECT_TRUE(b->selected);
    EXPECT_EQ(g->all_members, (std::vector<Selectable*>{a, b}));
    EXPECT_EQ(g->selected_members, (std::vector<Selectable*>{b}));
    EXPECT_EQ(screen->FindLayer<RadioButton>("stray")->selector_link, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].source, "Main");
    EXPECT_EQ(lines[0].level, tarn::log::kLevelError);
    EXPECT_EQ(lines[0].message, "Reference to undefined selector id: nowhere");
}

TEST_F(ScreenLoader, FindLayerOfAKindAnswersNullForAnotherKind) {
    auto screen = Build(R"({"label": {"id": "l"}}, {"status": {"id": "s"}})");
    EXPECT_NE(screen->FindLayer<Label>("l"), nullptr);
    EXPECT_EQ(screen->FindLayer<Button>("l"), nullptr);
    EXPECT_EQ(screen->FindLayer<Progress>("l"), nullptr);
    EXPECT_NE(screen->FindLayer<Status>("s"), nullptr);
    EXPECT_NE(screen->FindLayer<Label>("s"), nullptr);  // a status line is a label
    EXPECT_EQ(screen->FindLayer<Label>("L"), nullptr);
}

// Each shipped layout holds the layers the program changes, of their kinds.
TEST_F(ScreenLoader, ShippedLayoutsHoldTheLayersTheProgramUses) {
    enum Kind { kAnyLabel, kStatusLine, kLinkLayer, kProgressBar, kPushButton, kCheck, kPanel };
    // The casts accept derived classes, so kAnyLabel also passes for a Status layer, whereas
    // kStatusLine needs a Status and rejects a plain label.
    const auto is = [](Layer* l, Kind k) {
        switch (k) {
            case kAnyLabel:
                return dynamic_cast<Label*>(l) != nullptr;
            case kStatusLine:
                return dynamic_cast<Status*>(l) != nullptr;
            case kLinkLayer:
                return dynamic_cast<Link*>(l) != nullptr;
            case kProgressBar:
                return dynamic_cast<Progress*>(l) != nullptr;
            case kPushButton:
                return dynamic_cast<Button*>(l) != nullptr;
            case kCheck:
                return dynamic_cast<Checkbox*>(l) != nullptr;
            case kPanel:
                return dynamic_cast<RadioButtonPanel*>(l) != nullptr;
        }
        return false;
    };
    const std::map<std::string, std::vector<std::pair<std::string, Kind>>> uses = {
        {"bootstrap", {{"bootstrap_progress", kProgressBar}, {"bootstrap_text", kAnyLabel}}},
        {"splash",
         {{"install_form_error", kAnyLabel},
          {"install_header", kAnyLabel},
          {"tarn_install_location", kStatusLine},
          {"tarn_install_space", kStatusLine},
          {"game_required_space_description", kAnyLabel},
          {"tarn_runonstartup_checkbox", kCheck},
          {"uninstall_instructions_header", kAnyLabel},
          {"uninstall_instructions_description", kAnyLabel},
          {"install_button", kPushButton}}},
        {"install",
         {{"install_header", kAnyLabel},
          {"install_zone_text", kAnyLabel},
          {"install_progress", kProgressBar}}},
        {"error",
         {{"install_header", kAnyLabel}, {"error_text", kAnyLabel}, {"error_link", kLinkLayer}}},
        {"language", {{"panel", kPanel}, {"select_language_button", kPushButton}}},
    };
    for (const auto& [name, ids] : uses) {
        SCOPED_TRACE(name);
        const ScreenLoad load = LoadScreen(name);
        ASSERT_NE(load.screen, nullptr) << load.error;
        Screen& s = *load.screen;
        // Every screen starts with its draggable frame over the top 81 rows.
        auto* frame = dynamic_cast<Frame*>(s.layers.front().get());
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->action, "drag");
        EXPECT_EQ(frame->box.h, 81);
        EXPECT_NE(frame->image, nullptr);
        for (const auto& [id, kind] : ids) {
            SCOPED_TRACE(id);
            Layer* layer = s.FindLayer(id);
            ASSERT_NE(layer, nullptr);
            EXPECT_TRUE(is(layer, kind));
        }
        // The close and minimize buttons of the title bar, 21 × 19 at the top
        // right, are the program's own (the controller hides the "mac_" ones).
        std::set<std::string> title;
        // Title buttons are picked by size and place, not by id: 21 × 19 and starting within the
        // last 60 pixels of the frame. With a frame 600 wide, x must be over 540.
        for (const auto& layer : s.layers)
            if (auto* b = dynamic_cast<Button*>(layer.get());
                b && b->bounds.w == 21 && b->bounds.h == 19 && b->bounds.x > frame->bounds.w - 60) {
                title.insert(b->action);
                // With position 0, rfind can match at the very start and nowhere else, so npos
                // means that the id does not begin with "mac_".
                EXPECT_EQ(b->id.rfind("mac_", 0), std::string::npos);
                EXPECT_NE(b->image_up, nullptr);
            }
        EXPECT_EQ(title, (std::set<std::string>{"exit", "minimize"}));
        // The first layer of the focus order has the focus.
        if (s.focus_order.size() > 0) {
            EXPECT_TRUE(s.focus_order.Current()->focused);
        }
    }
}

TEST_F(ScreenLoader, TheLanguagePanelHoldsEveryLanguageInThreeColumns) {
    const ScreenLoad load = LoadScreen("language");
    ASSERT_NE(load.screen, nullptr) << load.error;
    Screen& s = *load.screen;
    const auto* panel = s.FindLayer<RadioButtonPanel>("panel");
    ASSERT_NE(panel, nullptr);
    const std::vector<std::string> locales = Bootstrapper::StringTable::GetLocales();
    const auto names = Bootstrapper::StringTable::GetLanguageNames();
    ASSERT_EQ(locales.size(), 15u);
    for (size_t i = 0; i < locales.size(); ++i) {
        SCOPED_TRACE(locales[i]);
        auto* button = s.FindLayer<RadioButton>(locales[i]);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->value, locales[i]);
        EXPECT_EQ(button->panel, panel);
        // Cells start at (37, 75) and step by 124 and 33. For i = 4 the column is 4 % 3 = 1 and
        // the row 4 / 3 = 1, which puts the button at (161, 108).
        EXPECT_EQ(button->bounds.x, 37 + 124.f * (i % 3));
        EXPECT_EQ(button->bounds.y, 75 + 33.f * (i / 3));
        EXPECT_EQ(button->image_bounds.x, button->bounds.x);
        EXPECT_EQ(button->label->bounds.x, button->bounds.x + 27);
        // The first name of the pair is the one drawn, the second the one given to accessibility
        // clients. A locale without names makes at() throw, which fails the test.
        EXPECT_EQ(button->label->text, names.at(locales[i]).first);
        EXPECT_EQ(button->GetAccessibleName(), names.at(locales[i]).second);
        EXPECT_FALSE(button->label->face.empty());
    }
    // The loop compares the buttons with the string table itself; this literal ties one name to a
    // known value.
    EXPECT_EQ(s.FindLayer<RadioButton>("jaJP")->GetAccessibleName(), "Japanese");
    EXPECT_EQ(panel->group.all_members.size(), 15u);
}

}  // namespace
}  // namespace ui
