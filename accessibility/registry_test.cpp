/*
 * Checks reference counts, root replacement and event raising with providers whose lifetime can be
 * counted. The first two tests use a registry of their own; the last works on the process-wide
 * registry, factory table, log and listening flag, so it has to manage that shared state itself.
 */
#include "accessibility/registry.h"

#include <gtest/gtest.h>

#include "ui/button.h"
#include "ui/display_widgets.h"

namespace accessibility {
namespace {

// Counts live instances in an int owned by the caller, so a test can see a deletion without
// touching freed memory. The int must outlive the provider.
struct Counted : ControlProvider {
    Counted(ui::Layer* layer, int* alive) : ControlProvider(layer, nullptr), alive(alive) {
        ++*alive;
    }
    ~Counted() override { --*alive; }
    int* alive;
};

TEST(ProviderRegistryTest, HoldsOneReferencePerProviderAndReplacesOnRegister) {
    ProviderRegistry registry;
    int alive = 0;
    ui::Label layer;
    auto* first = new Counted(&layer, &alive);
    registry.Register(&layer, first);
    ControlProvider* found = registry.Find(&layer);
    EXPECT_EQ(found, first);
    // One reference belongs to the registry and one was added by Find; the latter is given back
    // next, so that replacing the provider deletes it.
    EXPECT_EQ(first->ref_count(), 2);
    found->Release();
    const int32_t first_serial = first->runtime_serial();
    auto* second = new Counted(&layer, &alive);
    // Serials come from one process-wide counter and are consecutive only while no other provider
    // is made in between.
    EXPECT_EQ(second->runtime_serial(), first_serial + 1);
    registry.Register(&layer, second);  // the first is released
    EXPECT_EQ(alive, 1);
    registry.DetachLayer(&layer);
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(registry.Find(&layer), nullptr);
    registry.DetachLayer(&layer);  // nothing left to detach
}

TEST(ProviderRegistryTest, ANewRootDetachesTheOldOne) {
    ProviderRegistry registry;
    // No real screen is needed: the calls below store or clear this pointer but never follow it.
    auto* screen = reinterpret_cast<ui::Screen*>(0x1000);
    auto* old_root = new BaseProvider(screen);
    registry.SetScreenProvider(old_root);
    BaseProvider* client = registry.GetScreenProvider();  // a client keeps the old root
    auto* new_root = new BaseProvider(screen);
    EXPECT_EQ(new_root->runtime_serial(), old_root->runtime_serial() + 1);
    registry.SetScreenProvider(new_root);
    EXPECT_EQ(client->screen(), nullptr);
    // The count went from 1 to 2 for the client and back to 1 when the registry let go, so the
    // Release below deletes the old root.
    EXPECT_EQ(client->ref_count(), 1);
    client->Release();
    BaseProvider* current = registry.GetScreenProvider();
    EXPECT_EQ(current, new_root);
    current->Release();
    registry.SetScreenProvider(nullptr);
    EXPECT_EQ(registry.GetScreenProvider(), nullptr);
}

ControlProvider* MakeCounted(ui::Layer* layer, ui::Screen*) {
    // Static because a factory is a plain function pointer and can't capture a counter.
    static int alive = 0;
    return new Counted(layer, &alive);
}

TEST(ProviderRegistryTest, ProvidersComeFromTheFactoryOfTheLayerKind) {
    SetControlProviderFactory(ui::kKindProgress, MakeCounted);
    ui::Progress progress;
    ui::Image image;  // a kind without a factory
    CreateControlProvider(&progress, nullptr);
    CreateControlProvider(&image, nullptr);
    ControlProvider* provider = GetProviderRegistry().Find(&progress);
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(provider->layer(), &progress);
    EXPECT_EQ(GetProviderRegistry().Find(&image), nullptr);

    // The log is shared by the whole process, and earlier events would upset the exact count
    // below.
    ClearEventLog();
    progress.percent = 0.25;
    RaiseRangeValueChanged(progress);  // nobody listens
    SetClientsListening(true);
    RaiseRangeValueChanged(progress);
    RaiseAutomationEvent(nullptr, kWindowOpenedEventId);
    SetClientsListening(false);
    const auto events = GetEventLog();
    // Of the three raises only the second is logged: the first came before listening was on, the
    // last had no provider.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event_id, kAutomationPropertyChangedEventId);
    EXPECT_EQ(events[0].property_id, kRangeValueValuePropertyId);
    EXPECT_EQ(events[0].old_value.type(), Variant::kEmpty);
    EXPECT_EQ(events[0].new_value, Variant::Double(0.25));
    EXPECT_EQ(events[0].new_value.type(), Variant::kR8);
    EXPECT_EQ(events[0].runtime_serial, provider->runtime_serial());
    provider->Release();
    SetControlProviderFactory(ui::kKindProgress, nullptr);
}

}  // namespace
}  // namespace accessibility
