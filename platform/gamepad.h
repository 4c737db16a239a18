#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The game controller as the installer window reads it: the Linux input event
// interface of the first pad that has a south face button and an x axis,
// opened read-only and without grabbing it, so every other program still
// sees the pad. Button bits and stick values are those of the classic pad
// state record (positive y is up).
namespace platform {

enum GamepadButton : uint16_t {
    kPadDpadUp = 0x0001,
    kPadDpadDown = 0x0002,
    kPadDpadLeft = 0x0004,
    kPadDpadRight = 0x0008,
    kPadA = 0x1000,
    kPadB = 0x2000,
};

// The snapshot of one poll.
struct GamepadState {
    uint16_t buttons = 0;
    int16_t thumb_lx = 0;  // -32768 (left) .. 32767 (right)
    int16_t thumb_ly = 0;  // -32768 (down) .. 32767 (up)
};

// The range a device reports for one stick axis.
struct AxisRange {
    int32_t minimum = -32768;
    int32_t maximum = 32767;
};

struct GamepadAxes {
    AxisRange x;
    AxisRange y;
};

// Scales a raw axis value from its range onto -32768..32767.
int16_t ScaleAxis(int32_t value, const AxisRange& range);

// Drains the event stream of one device into its state record. It takes any
// descriptor (a device node, or a pipe carrying a recorded stream) and owns it.
class GamepadReader {
public:
    GamepadReader(int fd, const GamepadAxes& axes);
    ~GamepadReader();
    GamepadReader(const GamepadReader&) = delete;
    GamepadReader& operator=(const GamepadReader&) = delete;

    // Opens a device node that is a pad (south button and x axis), read-only
    // and non-blocking, taking its current buttons and stick; null when the
    // node cannot be read or is not a pad.
    static std::unique_ptr<GamepadReader> OpenDevice(const std::string& path);

    // Reads every waiting event into the state. False when the device is gone
    // (removed, or the end of a recorded stream).
    bool Poll();
    const GamepadState& state() const { return state_; }

private:
    void Apply(uint16_t type, uint16_t code, int32_t value);
    void Resync();

    int fd_;
    GamepadAxes axes_;
    GamepadState state_;
    int32_t hat_x_ = 0;
    int32_t hat_y_ = 0;
    uint16_t keys_ = 0;  // pad bits of the keys held down
};

// The first pad of a device folder ("/dev/input" by default). Without one it
// looks again at most once a second.
class GamepadSource {
public:
    using Clock = std::function<uint64_t()>;  // monotonic nanoseconds

    explicit GamepadSource(std::string folder = "/dev/input", Clock clock = {});
    ~GamepadSource();

    // 0 with the pad's state, or 1167 (device not connected) with a zeroed
    // state: no pad, no right to read it, or it went away.
    uint32_t GetState(GamepadState& state);

    // Uses this reader until it reports the device gone.
    void UseReader(std::unique_ptr<GamepadReader> reader);

private:
    void Rescan();

    std::string folder_;
    Clock clock_;
    std::unique_ptr<GamepadReader> reader_;
    bool scanned_ = false;
    uint64_t last_scan_ = 0;
};

}  // namespace platform
