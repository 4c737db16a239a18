#include "platform/gamepad.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace platform {
namespace {

constexpr uint32_t kDeviceNotConnected = 1167;
constexpr uint64_t kRescanInterval = 1'000'000'000;

bool TestBit(const unsigned char* bits, int bit) {
    return (bits[bit / 8] >> (bit % 8)) & 1;
}

// Which pad bit a key code stands for, or 0.
uint16_t KeyBit(uint16_t code) {
    switch (code) {
        case BTN_SOUTH:
            return kPadA;
        case BTN_EAST:
            return kPadB;
        case BTN_DPAD_UP:
            return kPadDpadUp;
        case BTN_DPAD_DOWN:
            return kPadDpadDown;
        case BTN_DPAD_LEFT:
            return kPadDpadLeft;
        case BTN_DPAD_RIGHT:
            return kPadDpadRight;
        default:
            return 0;
    }
}

// Positive y of the device is down; the state record's is up.
int16_t Negate(int16_t value) {
    return value == INT16_MIN ? INT16_MAX : static_cast<int16_t>(-value);
}

bool ReadAxis(int fd, int axis, input_absinfo& info) {
    return ::ioctl(fd, EVIOCGABS(axis), &info) == 0;
}

// The number of an "event<N>" node, or -1 for any other name.
int EventNumber(const char* name) {
    if (std::strncmp(name, "event", 5) != 0 || name[5] == '\0') return -1;
    int number = 0;
    for (const char* p = name + 5; *p; ++p) {
        if (*p < '0' || *p > '9' || number > 100000) return -1;
        number = number * 10 + (*p - '0');
    }
    return number;
}

}  // namespace

int16_t ScaleAxis(int32_t value, const AxisRange& range) {
    if (range.maximum <= range.minimum) return 0;
    const int64_t clamped = std::clamp<int64_t>(value, range.minimum, range.maximum);
    const int64_t span = int64_t{range.maximum} - range.minimum;
    return static_cast<int16_t>((clamped - range.minimum) * 65535 / span - 32768);
}

GamepadReader::GamepadReader(int fd, const GamepadAxes& axes) : fd_(fd), axes_(axes) {}

GamepadReader::~GamepadReader() {
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<GamepadReader> GamepadReader::OpenDevice(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    unsigned char keys[KEY_MAX / 8 + 1] = {};
    unsigned char axes[ABS_MAX / 8 + 1] = {};
    if (::ioctl(fd, EVIOCGBIT(EV_KEY, sizeof keys), keys) < 0 ||
        ::ioctl(fd, EVIOCGBIT(EV_ABS, sizeof axes), axes) < 0 || !TestBit(keys, BTN_SOUTH) ||
        !TestBit(axes, ABS_X)) {
        ::close(fd);
        return nullptr;
    }
    GamepadAxes ranges;
    input_absinfo info{};
    if (ReadAxis(fd, ABS_X, info)) ranges.x = {info.minimum, info.maximum};
    if (TestBit(axes, ABS_Y) && ReadAxis(fd, ABS_Y, info)) ranges.y = {info.minimum, info.maximum};
    auto reader = std::make_unique<GamepadReader>(fd, ranges);
    reader->Resync();
    return reader;
}

// Takes the device's current keys and axes (after opening, and when the
// kernel dropped events); a descriptor that is not a device answers nothing.
void GamepadReader::Resync() {
    unsigned char keys[KEY_MAX / 8 + 1] = {};
    if (::ioctl(fd_, EVIOCGKEY(sizeof keys), keys) >= 0) {
        for (int code :
             {BTN_SOUTH, BTN_EAST, BTN_DPAD_UP, BTN_DPAD_DOWN, BTN_DPAD_LEFT, BTN_DPAD_RIGHT})
            Apply(EV_KEY, static_cast<uint16_t>(code), TestBit(keys, code));
    }
    for (int axis : {ABS_X, ABS_Y, ABS_HAT0X, ABS_HAT0Y}) {
        input_absinfo info{};
        if (ReadAxis(fd_, axis, info)) Apply(EV_ABS, static_cast<uint16_t>(axis), info.value);
    }
}

void GamepadReader::Apply(uint16_t type, uint16_t code, int32_t value) {
    if (type == EV_KEY) {
        if (const uint16_t bit = KeyBit(code)) {
            // 1 press, 2 repeat: both mean down.
            keys_ = value ? (keys_ | bit) : (keys_ & ~bit);
        }
    } else if (type == EV_ABS) {
        switch (code) {
            case ABS_X:
                state_.thumb_lx = ScaleAxis(value, axes_.x);
                break;
            case ABS_Y:
                state_.thumb_ly = Negate(ScaleAxis(value, axes_.y));
                break;
            case ABS_HAT0X:
                hat_x_ = value;
                break;
            case ABS_HAT0Y:
                hat_y_ = value;
                break;
            default:
                break;
        }
    } else if (type == EV_SYN && code == SYN_DROPPED) {
        Resync();
    }
    uint16_t hat = 0;
    if (hat_x_ < 0) hat |= kPadDpadLeft;
    if (hat_x_ > 0) hat |= kPadDpadRight;
    if (hat_y_ < 0) hat |= kPadDpadUp;
    if (hat_y_ > 0) hat |= kPadDpadDown;
    state_.buttons = static_cast<uint16_t>(keys_ | hat);
}

bool GamepadReader::Poll() {
    input_event events[64];
    for (;;) {
        const ssize_t n = ::read(fd_, events, sizeof events);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN;  // ENODEV: the pad was removed
        if (n == 0) return false;           // the end of a recorded stream
        for (size_t i = 0; i < static_cast<size_t>(n) / sizeof(input_event); ++i)
            Apply(events[i].type, events[i].code, events[i].value);
        if (static_cast<size_t>(n) < sizeof events) return true;
    }
}

GamepadSource::GamepadSource(std::string folder, Clock clock)
    : folder_(std::move(folder)), clock_(clock ? std::move(clock) : Clock(MonotonicNanoseconds)) {}

GamepadSource::~GamepadSource() = default;

void GamepadSource::UseReader(std::unique_ptr<GamepadReader> reader) {
    reader_ = std::move(reader);
}

void GamepadSource::Rescan() {
    const uint64_t now = clock_();
    if (scanned_ && now - last_scan_ < kRescanInterval) return;
    scanned_ = true;
    last_scan_ = now;
    std::vector<std::pair<int, std::string>> nodes;
    if (DIR* dir = ::opendir(folder_.c_str())) {
        while (const dirent* entry = ::readdir(dir))
            if (const int number = EventNumber(entry->d_name); number >= 0)
                nodes.emplace_back(number, folder_ + "/" + entry->d_name);
        ::closedir(dir);
    }
    std::sort(nodes.begin(), nodes.end());
    for (const auto& node : nodes)
        if ((reader_ = GamepadReader::OpenDevice(node.second))) return;
}

uint32_t GamepadSource::GetState(GamepadState& state) {
    state = {};
    if (!reader_) Rescan();
    if (!reader_) return kDeviceNotConnected;
    if (!reader_->Poll()) {
        reader_.reset();
        // The next look for a pad waits its second from here.
        scanned_ = true;
        last_scan_ = clock_();
        return kDeviceNotConnected;
    }
    state = reader_->state();
    return 0;
}

}  // namespace platform
