#pragma once

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <memory>

#include "platform/gamepad.h"

// A recorded pad for tests: a pipe whose read end a GamepadReader takes, and
// whose write end carries the events a real device would send.
namespace platform::test {

class RecordedPad {
public:
    RecordedPad() {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
            read_ = fds[0];
            write_ = fds[1];
        }
    }
    ~RecordedPad() {
        if (read_ >= 0) ::close(read_);
        Unplug();
    }
    RecordedPad(const RecordedPad&) = delete;
    RecordedPad& operator=(const RecordedPad&) = delete;

    // The reader of the stream (once).
    std::unique_ptr<GamepadReader> TakeReader(const GamepadAxes& axes = {}) {
        auto reader = std::make_unique<GamepadReader>(read_, axes);
        read_ = -1;
        return reader;
    }

    void Button(uint16_t pad_bit, bool down) { Send(EV_KEY, Code(pad_bit), down ? 1 : 0); }
    void Stick(int32_t x, int32_t y) {
        Event(EV_ABS, ABS_X, x);
        Send(EV_ABS, ABS_Y, y);
    }
    void Hat(int32_t x, int32_t y) {
        Event(EV_ABS, ABS_HAT0X, x);
        Send(EV_ABS, ABS_HAT0Y, y);
    }
    // The writer goes away: the reader sees the end of the stream.
    void Unplug() {
        if (write_ >= 0) ::close(write_);
        write_ = -1;
    }

    static uint16_t Code(uint16_t pad_bit) {
        switch (pad_bit) {
            case kPadA:
                return BTN_SOUTH;
            case kPadB:
                return BTN_EAST;
            case kPadDpadUp:
                return BTN_DPAD_UP;
            case kPadDpadDown:
                return BTN_DPAD_DOWN;
            case kPadDpadLeft:
                return BTN_DPAD_LEFT;
            default:
                return BTN_DPAD_RIGHT;
        }
    }

private:
    void Event(uint16_t type, uint16_t code, int32_t value) {
        input_event event{};
        event.type = type;
        event.code = code;
        event.value = value;
        if (::write(write_, &event, sizeof event) != sizeof event) ::abort();
    }
    // The event and the report that ends its group.
    void Send(uint16_t type, uint16_t code, int32_t value) {
        Event(type, code, value);
        Event(EV_SYN, SYN_REPORT, 0);
    }

    int read_ = -1;
    int write_ = -1;
};

}  // namespace platform::test
