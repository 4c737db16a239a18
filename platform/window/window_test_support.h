#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/window.h"

// What the window tests share: a window procedure that records the input
// messages it gets (acting on them as the installer window does: capture on a
// press, release on the button's release, leave tracking on a move), and the
// input cases that both back ends must route the same way.
namespace platform::window_test {

class Recorder : public WindowHandler {
public:
    intptr_t WindowProc(Window& window, uint32_t message, uintptr_t wparam,
                        intptr_t lparam) override {
        const bool shift = GetKeyState(VK_SHIFT) < 0;
        const int x = GetXLParam(lparam), y = GetYLParam(lparam);
        std::string line;
        switch (message) {
            case WM_MOUSEMOVE:
                window.TrackMouseLeave();
                line = "move " + Point(x, y) + Button(wparam);
                // A pointer that enters and then moves to the same point is one move.
                if (!log.empty() && log.back() == line) return 0;
                break;
            case WM_LBUTTONDOWN:
            case WM_LBUTTONDBLCLK:
                window.SetCapture();
                line = std::string(message == WM_LBUTTONDOWN ? "down " : "dblclk ") + Point(x, y) +
                       Button(wparam);
                break;
            case WM_LBUTTONUP:
                line = "up " + Point(x, y) + Button(wparam);
                window.ReleaseCapture();
                break;
            case WM_CAPTURECHANGED:
                line = "capture-changed";
                break;
            case WM_MOUSELEAVE:
                line = "leave";
                break;
            case WM_KEYDOWN:
            case WM_KEYUP:
                line = std::string(message == WM_KEYDOWN ? "keydown " : "keyup ") +
                       std::to_string(wparam) + (shift ? " shift" : "") +
                       (message == WM_KEYDOWN && (lparam & KF_REPEAT_BIT) ? " repeat" : "");
                break;
            case WM_CLOSE:
                line = "close";
                break;
            case WM_TIMER:
                ++ticks;
                return 0;
            default:
                return 0;
        }
        log.push_back(line);
        return 0;
    }

    std::vector<std::string> log;
    int ticks = 0;

private:
    static std::string Point(int x, int y) { return std::to_string(x) + "," + std::to_string(y); }
    static std::string Button(uintptr_t wparam) { return (wparam & MK_LBUTTON) ? " L" : ""; }
};

// One step of a case. Coordinates are client coordinates of a 200 x 100 window.
struct Step {
    enum Kind { kMove, kDown, kUp, kKey, kLoseGrab, kClose } kind;
    int x = 0;
    int y = 0;
    int vk = 0;                // kKey: the virtual key the headless side injects
    unsigned long keysym = 0;  // kKey: the key the X side presses
    bool shift = false;        // kKey: with Shift held around it
};

struct InputCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> expected;
};

constexpr int kWindowWidth = 200;
constexpr int kWindowHeight = 100;

// X keysyms (X11/keysym.h) of the keys the cases press.
constexpr unsigned long kXkTab = 0xff09, kXkIsoLeftTab = 0xfe20, kXkReturn = 0xff0d,
                        kXkKpEnter = 0xff8d, kXkEscape = 0xff1b, kXkSpace = 0x20, kXkLeft = 0xff51,
                        kXkA = 0x61;

inline Step Move(int x, int y) {
    return {Step::kMove, x, y};
}
inline Step Down(int x, int y) {
    return {Step::kDown, x, y};
}
inline Step Up(int x, int y) {
    return {Step::kUp, x, y};
}
inline Step Key(int vk, unsigned long keysym, bool shift = false) {
    return {Step::kKey, 0, 0, vk, keysym, shift};
}

inline const std::vector<InputCase>& InputCases() {
    static const std::vector<InputCase> cases = {
        {"click",
         {Move(20, 20), Down(20, 20), Up(20, 20)},
         {"move 20,20", "down 20,20 L", "up 20,20"}},
        {"double click",
         {Move(20, 20), Down(20, 20), Up(20, 20), Down(20, 20), Up(20, 20)},
         {"move 20,20", "down 20,20 L", "up 20,20", "dblclk 20,20 L", "up 20,20"}},
        // The capture keeps every move and the release coming, outside too;
        // the leave waits for the release.
        {"drag out of the window",
         {Move(20, 20), Down(20, 20), Move(-10, 150), Up(-10, 150)},
         {"move 20,20", "down 20,20 L", "move -10,150 L", "up -10,150", "leave"}},
        {"leave", {Move(20, 20), Move(300, 300)}, {"move 20,20", "leave"}},
        // The pointer is no longer over a window that takes it.
        {"grab lost while pressed",
         {Move(20, 20), Down(20, 20), {Step::kLoseGrab}},
         {"move 20,20", "down 20,20 L", "capture-changed", "leave"}},
        {"shift tab",
         {Key(VK_TAB, kXkTab, true)},
         {"keydown 16 shift", "keydown 9 shift", "keyup 9 shift", "keyup 16"}},
        {"left tab key", {Key(VK_TAB, kXkIsoLeftTab)}, {"keydown 9", "keyup 9"}},
        {"return and keypad enter",
         {Key(VK_RETURN, kXkReturn), Key(VK_RETURN, kXkKpEnter)},
         {"keydown 13", "keyup 13", "keydown 13", "keyup 13"}},
        {"escape, space, arrow, letter",
         {Key(VK_ESCAPE, kXkEscape), Key(VK_SPACE, kXkSpace), Key(VK_LEFT, kXkLeft),
          Key('A', kXkA)},
         {"keydown 27", "keyup 27", "keydown 32", "keyup 32", "keydown 37", "keyup 37",
          "keydown 65", "keyup 65"}},
        {"close request", {{Step::kClose}}, {"close"}},
    };
    return cases;
}

// An opaque frame of one colour, so that the whole window takes input.
inline Frame SolidFrame(int width, int height, uint32_t bgra) {
    Frame f;
    f.width = width;
    f.height = height;
    f.bgra.resize(size_t(width) * height * 4);
    for (size_t i = 0; i < f.bgra.size(); i += 4) {
        for (int c = 0; c < 4; ++c) f.bgra[i + c] = static_cast<uint8_t>(bgra >> (8 * c));
    }
    return f;
}

}  // namespace platform::window_test
