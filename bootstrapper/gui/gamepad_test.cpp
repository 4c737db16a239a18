/*
 * Drives Gamepad with pads whose input the tests send themselves and checks the event that a poll
 * leaves behind. The stream test gives each case a fresh source, pad and gamepad and walks through
 * the steps in order, so an expected event depends on the steps before it. The other two tests
 * cover unplugging with a button held, and the focus and minimised conditions of Tick.
 */
#include "bootstrapper/gui/gamepad.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/gamepad_events_for_test.h"
#include "ui/layer.h"

namespace Bootstrapper {
namespace {

using platform::test::RecordedPad;

// One poll: what the pad sends before it, whether the window is active, and
// what the poll reports.
struct Step {
    // Runs right before the poll. Nothing goes here when the pad's state should stay as the
    // earlier steps left it.
    std::function<void(RecordedPad&)> send;
    int32_t event;
    int32_t key = -1;  // checked for presses and releases
    bool active = true;
};

struct StreamCase {
    std::string name;
    // When false the source gets no reader, so the polls run without a pad.
    bool connected;
    std::vector<Step> steps;
};

auto Button(uint16_t bit, bool down) {
    return [=](RecordedPad& pad) { pad.Button(bit, down); };
}
// y grows downwards here: Stick(0, 20000) is expected to give Down, which StickDirection returns
// for a negative thumb_ly, so the sign changes on the way from the pad to the state.
auto Stick(int32_t x, int32_t y) {
    return [=](RecordedPad& pad) { pad.Stick(x, y); };
}
void Nothing(RecordedPad&) {}

constexpr int32_t kPress = Gamepad::kPress, kRelease = Gamepad::kRelease, kHeld = Gamepad::kHeld,
                  kNothing = Gamepad::kNothing;
constexpr uint16_t kA = platform::kPadA, kB = platform::kPadB, kDown = platform::kPadDpadDown;

// The dead zone case sits on both sides of the limit: 7849 still counts as 0, and 7850 is the
// first value that becomes a direction.
TEST(GamepadTest, RecordedStreamsBecomeKeyEvents) {
    const std::vector<StreamCase> cases = {
        {"no device", false, {{Nothing, kNothing}, {Nothing, kNothing}}},
        {"A pressed, held and let go",
         true,
         {{Button(kA, true), kPress, ui::kKeyReturn},
          {Nothing, kHeld},
          {Button(kA, false), kRelease, ui::kKeyReturn},
          {Nothing, kNothing}}},
        {"A while the D-pad is held",
         true,
         {{Button(kDown, true), kPress, ui::kKeyDown},
          {Button(kA, true), kPress, ui::kKeyReturn},
          {Button(kDown, false), kRelease, ui::kKeyDown},
          {Button(kA, false), kRelease, ui::kKeyReturn}}},
        {"B while A is held",
         true,
         {{Button(kA, true), kPress, ui::kKeyReturn}, {Button(kB, true), kPress, ui::kKeyEscape}}},
        {"A and B in one poll are reported one after the other",
         true,
         {{[](RecordedPad& pad) {
               // A is sent first, yet B is expected first, because the order comes from kButtonMap
               // and not from the stream.
               pad.Button(kA, true);
               pad.Button(kB, true);
           },
           kPress, ui::kKeyEscape},
          {Nothing, kPress, ui::kKeyReturn},
          {Nothing, kHeld}}},
        {"stick inside and outside the dead zone",
         true,
         {{Stick(7849, 0), kNothing}, {Stick(7850, 0), kPress, ui::kKeyRight}}},
        {"stick straight down", true, {{Stick(0, 20000), kPress, ui::kKeyDown}}},
        {"stick down-left at -3pi/4 counts as down",
         true,
         {{Stick(-20000, 20000), kPress, ui::kKeyDown}, {Stick(0, 0), kRelease, ui::kKeyDown}}},
        {"hat as the D-pad",
         true,
         {{[](RecordedPad& pad) { pad.Hat(0, -1); }, kPress, ui::kKeyUp}}},
        {"unplugged while A is held",
         true,
         {{Button(kA, true), kPress, ui::kKeyReturn},
          {[](RecordedPad& pad) { pad.Unplug(); }, kNothing},
          {Nothing, kNothing}}},
        {"a press while the window is inactive is never reported",
         true,
         {{Button(kB, true), kNothing, -1, false},
          {Nothing, kNothing},
          {Button(kB, false), kNothing},
          {Button(kB, true), kPress, ui::kKeyEscape}}},
    };
    // The test does not create this folder, so that a pad plugged into the test machine does not
    // feed the cases.
    const std::string empty_folder =
        (std::filesystem::temp_directory_path() / "no-such-input-folder").string();
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        platform::GamepadSource source(empty_folder);
        RecordedPad pad;
        if (c.connected) source.UseReader(pad.TakeReader());
        Gamepad gamepad(source);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("poll " + std::to_string(i));
            c.steps[i].send(pad);
            gamepad.Poll(c.steps[i].active);
            EXPECT_EQ(gamepad.event, c.steps[i].event);
            // For other events the step leaves its key at -1 while Poll may have filled in a map
            // entry, so the two are not compared.
            if (c.steps[i].event == kPress || c.steps[i].event == kRelease) {
                EXPECT_EQ(gamepad.key, c.steps[i].key);
            }
        }
    }
}

TEST(GamepadTest, AnUnpluggedPadForgetsItsButtons) {
    platform::GamepadSource source((std::filesystem::temp_directory_path() / "no-pads").string());
    Gamepad gamepad(source);
    {
        // The inner scope ends the pad's life while the gamepad and its source live on.
        RecordedPad pad;
        source.UseReader(pad.TakeReader());
        pad.Button(kA, true);
        gamepad.Poll();
        ASSERT_EQ(gamepad.event, kPress);
    }  // unplugged with A held: no release
    gamepad.Poll();
    EXPECT_EQ(gamepad.event, kNothing);
    EXPECT_EQ(gamepad.previousButtons, 0);
    RecordedPad again;  // plugged in again, A still held
    source.UseReader(again.TakeReader());
    again.Button(kA, true);
    gamepad.Poll();
    // The failed read cleared previousButtons, so A counts as newly pressed.
    EXPECT_EQ(gamepad.event, kPress);
}

TEST(GamepadTest, TheTimerActsOnlyWhileTheWindowHasFocusAndIsNotMinimised) {
    platform::GamepadSource source((std::filesystem::temp_directory_path() / "no-pads").string());
    RecordedPad pad;
    source.UseReader(pad.TakeReader());
    Gamepad gamepad(source);
    std::vector<std::pair<bool, int32_t>> keys;
    const auto dispatch = [&](bool down, int32_t key, int32_t) { keys.emplace_back(down, key); };
    pad.Button(kA, true);
    gamepad.Tick(false, false, dispatch);  // another window has the focus
    pad.Button(kA, false);
    // B goes down while the window is minimised and becomes the ignored button in turn; A has been
    // let go and drops out of the ignored set.
    pad.Button(kB, true);
    gamepad.Tick(true, true, dispatch);  // minimised
    // The window is active now, but B is still held from before: the poll masks it out, and its
    // release below goes unreported too.
    gamepad.Tick(true, false, dispatch);
    pad.Button(kB, false);
    gamepad.Tick(true, false, dispatch);
    EXPECT_TRUE(keys.empty());
    // A was let go since it was ignored, so this press and its release both reach dispatch.
    pad.Button(kA, true);
    gamepad.Tick(true, false, dispatch);
    pad.Button(kA, false);
    gamepad.Tick(true, false, dispatch);
    EXPECT_EQ(keys, (std::vector<std::pair<bool, int32_t>>{{true, ui::kKeyReturn},
                                                           {false, ui::kKeyReturn}}));
}

}  // namespace
}  // namespace Bootstrapper
