#include "accessibility/screen_provider.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "accessibility/control_providers.h"
#include "accessibility/test_support.h"
#include "ui/button.h"
#include "ui/screen.h"
#include "ui/selectable.h"
#include "ui/string_table.h"
#include "ui/test_support.h"

namespace accessibility {
namespace {

using testing::Held;

class ScreenRoot : public testing::ProviderTest {
protected:
    std::unique_ptr<ui::Screen> Load(const std::string& name) {
        ui::ScreenLoad load = ui::LoadScreen(name);
        EXPECT_NE(load.screen, nullptr) << load.error;
        return std::move(load.screen);
    }
};

ui::Layer* ByAction(const ui::Screen& screen, const std::string& action) {
    for (const auto& layer : screen.layers)
        if (layer->action == action) return layer.get();
    return nullptr;
}

TEST_F(ScreenRoot, TheHelpTextReadsTheVisibleNamesBeforeTheFocusedLayer) {
    struct Case {
        const char* what;
        bool hide_link;
        const char* error_text;
        std::u16string expected;
    };
    const Case cases[] = {
        {"as loaded", false, "", u"{Install_Header} , {Error_Link_Label} , {Error_Footer} , "},
        {"hidden link", true, "", u"{Install_Header} , {Error_Footer} , "},
        {"error shown", false, "Disk full",
         u"{Install_Header} , Disk full , {Error_Link_Label} , {Error_Footer} , "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto screen = Load("error");
        ASSERT_NE(screen, nullptr);
        ASSERT_EQ(screen->focus_order.Current(), ByAction(*screen, "exit"));
        screen->FindLayer("error_link")->visible = !c.hide_link;
        screen->FindLayer<ui::Label>("error_text")->text = c.error_text;
        for (const auto& layer : screen->layers) layer->PrepareText();
        ScreenProvider* root = ScreenProvider::Create(screen.get());
        Variant value;
        ASSERT_EQ(root->GetPropertyValue(kHelpTextPropertyId, &value), kOk);
        EXPECT_EQ(value, Variant::Text(c.expected));
        ASSERT_EQ(root->GetPropertyValue(kControlTypePropertyId, &value), kOk);
        EXPECT_EQ(value, Variant::Int(kWindowControlTypeId));
        ASSERT_EQ(root->GetPropertyValue(kNamePropertyId, &value), kOk);
        EXPECT_EQ(value, Variant{});  // the host supplies the name
    }
}

TEST_F(ScreenRoot, FirstAndLastChildSkipHiddenUnorderedAndProviderlessLayers) {
    // The error screen: a frame and an image (no provider), labels (no place
    // in the focus order), then the link (order 2) and the Close button (1).
    struct Case {
        const char* what;
        bool hide_link, unorder_close;
        const char* first;  // id or action of the answer, "" for null
        const char* last;
    };
    const Case cases[] = {
        {"as loaded", false, false, "error_link", "exit"},
        {"hidden link", true, false, "exit", "exit"},
        {"close out of order", false, true, "error_link", "error_link"},
        {"neither", true, true, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto screen = Load("error");
        ASSERT_NE(screen, nullptr);
        screen->FindLayer("error_link")->visible = !c.hide_link;
        if (c.unorder_close) ByAction(*screen, "exit")->tab_order = -1;
        ScreenProvider* root = ScreenProvider::Create(screen.get());
        const auto expect = [&](int32_t direction, const std::string& name) {
            BaseProvider* out = reinterpret_cast<BaseProvider*>(1);
            ASSERT_EQ(root->Navigate(direction, &out), kOk);
            Held answer(out);
            ui::Layer* layer = screen->FindLayer(name);
            if (!layer) layer = ByAction(*screen, name);
            Held expected(layer ? GetProviderRegistry().Find(layer) : nullptr);
            EXPECT_EQ(answer.p, expected.p) << direction;
        };
        expect(kNavigateFirstChild, c.first);
        expect(kNavigateLastChild, c.last);
        expect(kNavigateNextSibling, "");
    }
}

TEST_F(ScreenRoot, APointAnswersTheFrontmostVisibleLayerWithAProvider) {
    // The window's client area lies at (100, 50) on the screen.
    ClientToScreenHook() = [](int32_t& x, int32_t& y) {
        x += 100;
        y += 50;
    };
    auto screen = Load("error");
    ASSERT_NE(screen, nullptr);
    ScreenProvider* root = ScreenProvider::Create(screen.get());
    struct Case {
        const char* what;
        double x, y;
        bool hide_link;
        const char* layer;  // "" for the root
    };
    const Case cases[] = {
        {"on the link, over the frame", 100 + 260.7, 50 + 255.2, false, "error_link"},
        {"on the hidden link", 100 + 260.7, 50 + 255.2, true, ""},
        {"on the header", 100 + 300, 50 + 40, false, "install_header"},
        {"on the frame only", 100 + 5, 50 + 300, false, ""},
        {"client point taken as screen point", 260, 255, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        screen->FindLayer("error_link")->visible = !c.hide_link;
        BaseProvider* out = nullptr;
        ASSERT_EQ(root->ElementProviderFromPoint(c.x, c.y, &out), kOk);
        Held answer(out);
        ui::Layer* layer = screen->FindLayer(c.layer);
        Held expected(layer ? static_cast<BaseProvider*>(GetProviderRegistry().Find(layer)) : root);
        if (!layer) root->AddRef();
        EXPECT_EQ(answer.p, expected.p);
    }

    Rect rect;
    ASSERT_EQ(root->GetBoundingRectangle(&rect), kOk);
    EXPECT_EQ(rect, (Rect{100, 50, 738, 468}));
}

TEST_F(ScreenRoot, GetFocusAnswersTheFocusedLayerOrThePanelsCurrentRadioButton) {
    auto error = Load("error");
    auto language = Load("language");
    ASSERT_TRUE(error && language);
    auto* panel = language->FindLayer<ui::RadioButtonPanel>("panel");
    ASSERT_NE(panel, nullptr);
    language->focus_order.SetCurrent(panel, false);
    const auto& members = panel->group.members.entries();
    ASSERT_GE(members.size(), 2u);
    ui::Layer* second = std::next(members.begin())->layer;
    panel->group.members.SetCurrent(second, false);
    struct Case {
        ui::Screen* screen;
        ui::Layer* expected;
    };
    const Case cases[] = {
        {error.get(), ByAction(*error, "exit")},
        {language.get(), second},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.expected, nullptr);
        ScreenProvider* root = ScreenProvider::Create(c.screen);
        BaseProvider* out = nullptr;
        ASSERT_EQ(root->GetFocus(&out), kOk);
        Held focus(out);
        Held expected(GetProviderRegistry().Find(c.expected));
        ASSERT_NE(expected.p, nullptr);
        EXPECT_EQ(focus.p, expected.p);
    }
}

TEST_F(ScreenRoot, ASwitchClosesTheOldRootAndAnnouncesTheNewOne) {
    auto bootstrap = Load("bootstrap");
    auto install = Load("install");
    ASSERT_TRUE(bootstrap && install);
    ScreenProvider::Create(bootstrap.get());
    Held old_root(GetProviderRegistry().GetScreenProvider());
    ASSERT_NE(old_root.p, nullptr);

    SetClientsListening(true);
    ClearEventLog();
    ScreenProvider* root = ScreenProvider::Create(install.get());
    ui::Layer* install_button = install->focus_order.Current();
    ASSERT_NE(install_button, nullptr);
    Held button(GetProviderRegistry().Find(install_button));
    std::vector<std::pair<int32_t, int32_t>> heard;
    for (const Event& e : GetEventLog()) heard.emplace_back(e.event_id, e.runtime_serial);
    EXPECT_EQ(heard, (std::vector<std::pair<int32_t, int32_t>>{
                         {kWindowClosedEventId, old_root->runtime_serial()},
                         {kWindowOpenedEventId, root->runtime_serial()},
                         {kAutomationFocusChangedEventId, root->runtime_serial()},
                         {kAutomationFocusChangedEventId, button->runtime_serial()},
                     }));
    std::vector<int32_t> old_id, new_id;
    old_root->GetRuntimeId(&old_id);
    root->GetRuntimeId(&new_id);
    EXPECT_NE(old_id, new_id);

    // The old screen goes away; the kept root must not reach it.
    bootstrap.reset();
    auto* old = static_cast<ScreenProvider*>(old_root.p);
    Variant value;
    Rect rect;
    BaseProvider* out = nullptr;
    EXPECT_EQ(old->GetPropertyValue(kHelpTextPropertyId, &value), kElementNotAvailable);
    EXPECT_EQ(old->Navigate(kNavigateFirstChild, &out), kElementNotAvailable);
    EXPECT_EQ(old->GetBoundingRectangle(&rect), kElementNotAvailable);
    EXPECT_EQ(old->ElementProviderFromPoint(10, 10, &out), kElementNotAvailable);
    EXPECT_EQ(old->GetFocus(&out), kElementNotAvailable);
    EXPECT_EQ(out, nullptr);
    BaseProvider* fragment_root = nullptr;
    ASSERT_EQ(old->GetFragmentRoot(&fragment_root), kOk);
    Held current(fragment_root);
    EXPECT_EQ(current.p, root);
}

}  // namespace
}  // namespace accessibility
