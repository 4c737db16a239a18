#include "platform/gamepad.h"

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/gamepad_events_for_test.h"
#include "platform/test_root.h"

namespace platform {
namespace {

TEST(GamepadReaderTest, AxesScaleFromTheirRangeAndYPointsUp) {
    struct Case {
        int32_t value;
        AxisRange range;
        int16_t scaled;
    } cases[] = {
        {-32768, {-32768, 32767}, -32768},
        {7850, {-32768, 32767}, 7850},
        {32767, {-32768, 32767}, 32767},
        {0, {0, 255}, -32768},
        {255, {0, 255}, 32767},
        {300, {0, 255}, 32767},
        {5, {10, 10}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ScaleAxis(c.value, c.range), c.scaled) << c.value;

    test::RecordedPad pad;
    auto reader = pad.TakeReader({{0, 255}, {0, 255}});
    pad.Stick(255, 255);  // right and, on the device, down
    pad.Hat(-1, 1);
    ASSERT_TRUE(reader->Poll());
    EXPECT_EQ(reader->state().thumb_lx, 32767);
    EXPECT_EQ(reader->state().thumb_ly, -32767);
    EXPECT_EQ(reader->state().buttons, kPadDpadLeft | kPadDpadDown);
    pad.Stick(0, 0);
    ASSERT_TRUE(reader->Poll());
    EXPECT_EQ(reader->state().thumb_ly, 32767);  // -(-32768) held at the top
}

TEST(GamepadReaderTest, NodesThatAreNoPadAreNotConnected) {
    ScopedTestRoot root("gamepad_nodes");
    std::ofstream(root.path() / "event0") << "not a device";
    std::filesystem::create_symlink("/dev/null", root.path() / "event1");
    EXPECT_EQ(GamepadReader::OpenDevice((root.path() / "event0").string()), nullptr);
    EXPECT_EQ(GamepadReader::OpenDevice((root.path() / "missing").string()), nullptr);
    GamepadSource source(root.str());
    GamepadState state;
    state.buttons = kPadA;
    EXPECT_EQ(source.GetState(state), 1167u);
    EXPECT_EQ(state.buttons, 0);
}

// A virtual pad made through the kernel's input injection device.
class VirtualPad {
public:
    bool Create(std::string* reason) {
        fd_ = ::open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            *reason =
                std::string("/dev/uinput cannot be opened for writing: ") + std::strerror(errno);
            return false;
        }
        ::ioctl(fd_, UI_SET_EVBIT, EV_KEY);
        ::ioctl(fd_, UI_SET_KEYBIT, BTN_SOUTH);
        ::ioctl(fd_, UI_SET_KEYBIT, BTN_EAST);
        ::ioctl(fd_, UI_SET_EVBIT, EV_ABS);
        for (int axis : {ABS_X, ABS_Y}) {
            uinput_abs_setup setup{};
            setup.code = static_cast<uint16_t>(axis);
            setup.absinfo.minimum = 0;
            setup.absinfo.maximum = 255;
            setup.absinfo.value = 128;
            ::ioctl(fd_, UI_ABS_SETUP, &setup);
        }
        uinput_setup setup{};
        setup.id.bustype = BUS_VIRTUAL;
        std::strcpy(setup.name, "korvalen test pad");
        if (::ioctl(fd_, UI_DEV_SETUP, &setup) < 0 || ::ioctl(fd_, UI_DEV_CREATE) < 0) {
            *reason = std::string("the virtual pad cannot be made: ") + std::strerror(errno);
            return false;
        }
        return true;
    }
    ~VirtualPad() {
        if (fd_ >= 0) {
            ::ioctl(fd_, UI_DEV_DESTROY);
            ::close(fd_);
        }
    }
    void Send(uint16_t type, uint16_t code, int32_t value) {
        input_event event{};
        event.type = type;
        event.code = code;
        event.value = value;
        ASSERT_EQ(::write(fd_, &event, sizeof event), static_cast<ssize_t>(sizeof event));
    }

private:
    int fd_ = -1;
};

TEST(GamepadReaderTest, AVirtualPadIsFoundReadAndLost) {
    if (::access("/dev/input", F_OK) != 0) GTEST_SKIP() << "this machine has no /dev/input";
    uint64_t now = 0;
    GamepadSource source("/dev/input", [&] { return now; });
    GamepadState state;
    const bool before = source.GetState(state) == 0;  // the first scan, at time 0
    if (before) GTEST_SKIP() << "a pad is already connected to this machine";
    auto pad = std::make_unique<VirtualPad>();
    std::string reason;
    if (!pad->Create(&reason)) GTEST_SKIP() << reason;
    now = 500'000'000;  // within the second: no new scan
    EXPECT_EQ(source.GetState(state), 1167u);
    // The device node appears once the kernel has made it; a bounded wait.
    for (int round = 0; round < 200; ++round) {
        now += 1'000'000'000;
        if (source.GetState(state) == 0) break;
        ::usleep(10'000);
    }
    ASSERT_EQ(source.GetState(state), 0u);
    pad->Send(EV_KEY, BTN_SOUTH, 1);
    pad->Send(EV_ABS, ABS_X, 255);
    pad->Send(EV_SYN, SYN_REPORT, 0);
    ASSERT_EQ(source.GetState(state), 0u);
    EXPECT_EQ(state.buttons, kPadA);
    EXPECT_EQ(state.thumb_lx, 32767);
    pad.reset();  // unplugged
    EXPECT_EQ(source.GetState(state), 1167u);
    EXPECT_EQ(state.buttons, 0);
}

}  // namespace
}  // namespace platform
