#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/key_state.h"

// The installer's window system: one top-level window, its message loop with
// timers, mouse and keyboard input delivered as window messages, frame
// presentation with per-pixel alpha, and the folder picker and message boxes.
//
// Two back ends share this interface. The X11 back end draws into a depth-32
// ARGB window (premultiplied BGRA is that visual's pixel layout byte for byte);
// when no compositor runs, alpha is not blended, so the window's shape is cut
// from the pixels whose alpha is at least 128. The headless back end keeps
// the window on a virtual screen of settable size, keeps every presented frame
// (saved as PNG on request) and takes its input, folder-picker answers and
// screen size from the caller, or, for a child process, from a message-pipe
// control channel named by KORVALEN_WINDOW_PIPE.
//
// Everything runs on the thread that opened the window system.
namespace platform {

// Window messages, with the values the window procedure expects.
constexpr uint32_t WM_CREATE = 0x0001;
constexpr uint32_t WM_DESTROY = 0x0002;
constexpr uint32_t WM_SIZE = 0x0005;
constexpr uint32_t WM_PAINT = 0x000F;
constexpr uint32_t WM_CLOSE = 0x0010;
constexpr uint32_t WM_QUIT = 0x0012;
constexpr uint32_t WM_GETOBJECT = 0x003D;
constexpr uint32_t WM_KEYDOWN = 0x0100;
constexpr uint32_t WM_KEYUP = 0x0101;
constexpr uint32_t WM_TIMER = 0x0113;
constexpr uint32_t WM_MOUSEMOVE = 0x0200;
constexpr uint32_t WM_LBUTTONDOWN = 0x0201;
constexpr uint32_t WM_LBUTTONUP = 0x0202;
constexpr uint32_t WM_LBUTTONDBLCLK = 0x0203;
constexpr uint32_t WM_CAPTURECHANGED = 0x0215;
constexpr uint32_t WM_MOUSELEAVE = 0x02A3;

// WM_GETOBJECT's lParam asking for the window's automation root.
constexpr intptr_t UiaRootObjectId = -25;

// WM_SIZE's wParam.
constexpr uintptr_t SIZE_RESTORED = 0;
constexpr uintptr_t SIZE_MINIMIZED = 1;

// Mouse messages' wParam bits.
constexpr uintptr_t MK_LBUTTON = 0x0001;
constexpr uintptr_t MK_SHIFT = 0x0004;
constexpr uintptr_t MK_CONTROL = 0x0008;

// Virtual keys. Letters and digits are their upper-case ASCII codes.
constexpr int VK_BACK = 0x08;
constexpr int VK_TAB = 0x09;
constexpr int VK_RETURN = 0x0D;
constexpr int VK_SHIFT = 0x10;
constexpr int VK_CONTROL = 0x11;
constexpr int VK_MENU = 0x12;  // Alt
constexpr int VK_PAUSE = 0x13;
constexpr int VK_CAPITAL = 0x14;
constexpr int VK_ESCAPE = 0x1B;
constexpr int VK_SPACE = 0x20;
constexpr int VK_PRIOR = 0x21;
constexpr int VK_NEXT = 0x22;
constexpr int VK_END = 0x23;
constexpr int VK_HOME = 0x24;
constexpr int VK_LEFT = 0x25;
constexpr int VK_UP = 0x26;
constexpr int VK_RIGHT = 0x27;
constexpr int VK_DOWN = 0x28;
constexpr int VK_INSERT = 0x2D;
constexpr int VK_DELETE = 0x2E;
constexpr int VK_LWIN = 0x5B;
constexpr int VK_RWIN = 0x5C;
constexpr int VK_NUMPAD0 = 0x60;
constexpr int VK_MULTIPLY = 0x6A;
constexpr int VK_ADD = 0x6B;
constexpr int VK_SUBTRACT = 0x6D;
constexpr int VK_DECIMAL = 0x6E;
constexpr int VK_DIVIDE = 0x6F;
constexpr int VK_F1 = 0x70;  // F1 .. F12 follow one by one
constexpr int VK_LSHIFT = 0xA0;
constexpr int VK_RSHIFT = 0xA1;
constexpr int VK_LCONTROL = 0xA2;
constexpr int VK_RCONTROL = 0xA3;
constexpr int VK_LMENU = 0xA4;
constexpr int VK_RMENU = 0xA5;

// WM_KEYDOWN's lParam bit for a key that was already down (auto-repeat), and
// WM_KEYUP's bits for "was down" and "being released".
constexpr intptr_t KF_REPEAT_BIT = intptr_t{1} << 30;
constexpr intptr_t KF_UP_BIT = intptr_t{1} << 31;

// SetWindowPos flags.
constexpr uint32_t SWP_NOSIZE = 0x0001;
constexpr uint32_t SWP_NOMOVE = 0x0002;
constexpr uint32_t SWP_SHOWWINDOW = 0x0040;
constexpr uint32_t SWP_HIDEWINDOW = 0x0080;

// ShowWindow commands.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_RESTORE = 9;

// Message box icons.
constexpr uint32_t MB_ICONERROR = 0x10;
constexpr uint32_t MB_ICONWARNING = 0x30;
constexpr uint32_t MB_ICONINFORMATION = 0x40;

// The shortest timer period; shorter requests are raised to it.
constexpr uint32_t USER_TIMER_MINIMUM = 10;

// The signed 16-bit halves of a mouse message's lParam.
inline int GetXLParam(intptr_t lparam) {
    return static_cast<int16_t>(lparam & 0xFFFF);
}
inline int GetYLParam(intptr_t lparam) {
    return static_cast<int16_t>((lparam >> 16) & 0xFFFF);
}
inline intptr_t MakeLParam(int low, int high) {
    return static_cast<intptr_t>((static_cast<uint32_t>(static_cast<uint16_t>(low))) |
                                 (static_cast<uint32_t>(static_cast<uint16_t>(high)) << 16));
}

// A frame to present: top-down rows of premultiplied blue, green, red, alpha
// bytes, `stride` bytes apart.
struct PixelView {
    const uint8_t* bgra = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
};

// A frame the window system keeps (headless), tightly packed.
struct Frame {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bgra;  // width * 4 bytes a row
    PixelView view() const { return {bgra.data(), width, height, width * 4}; }
};

struct ScreenSize {
    int width = 0;
    int height = 0;
};

struct WindowRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct Point {
    int x = 0;
    int y = 0;
};

class Window;

// The receiver of a window's messages (the window procedure).
class WindowHandler {
public:
    virtual ~WindowHandler() = default;
    virtual intptr_t WindowProc(Window& window, uint32_t message, uintptr_t wparam,
                                intptr_t lparam) = 0;
};

// A top-level window: created hidden, borderless, with a client area of the
// asked size and no frame (so the window rectangle is the client area).
class Window {
public:
    virtual ~Window() = default;

    virtual WindowRect GetRect() const = 0;
    // Moves and sizes the window (SWP_NOMOVE / SWP_NOSIZE keep either) and
    // shows or hides it. A size change sends WM_SIZE (SIZE_RESTORED, w | h << 16).
    virtual void SetWindowPos(int x, int y, int width, int height, uint32_t flags) = 0;
    virtual void ShowWindow(int command) = 0;
    virtual bool IsVisible() const = 0;
    virtual bool IsIconic() const = 0;
    // Whether the window has the keyboard focus (the desktop's active window).
    virtual bool HasFocus() const = 0;
    virtual void SetTitle(const std::string& utf8) = 0;
    virtual std::string GetTitle() const = 0;
    // The icon the desktop shows for the window (premultiplied, as frames).
    virtual void SetIcon(const PixelView& icon) = 0;

    // Shows the frame; an unchanged frame is not sent again. The frame's
    // alpha is the window's shape where no compositor blends it. The window
    // system keeps the frame: an exposed window gets it back without a
    // WM_PAINT, as a layered window does.
    virtual void Present(const PixelView& frame) = 0;
    // Asks for one WM_PAINT, delivered once no input is pending.
    virtual void InvalidateRect() = 0;

    // Mouse capture: while held, mouse messages come to this window wherever
    // the pointer is. Losing it to anything but ReleaseCapture sends
    // WM_CAPTURECHANGED.
    virtual void SetCapture() = 0;
    virtual void ReleaseCapture() = 0;
    virtual bool HasCapture() const = 0;
    // Arms one WM_MOUSELEAVE for when the pointer next leaves the window.
    virtual bool TrackMouseLeave() = 0;
    // The pointer in screen coordinates.
    virtual Point GetCursorPos() const = 0;

    // Timers send WM_TIMER (wParam = id) every `period_ms` (at least
    // USER_TIMER_MINIMUM); setting an existing id restarts it.
    virtual void SetTimer(uintptr_t id, uint32_t period_ms) = 0;
    virtual void KillTimer(uintptr_t id) = 0;

    // Sends WM_DESTROY, removes the window and its timers. The object stays
    // valid; every operation after this does nothing.
    virtual void Destroy() = 0;
    virtual bool IsDestroyed() const = 0;

    // The X window id (0 when headless).
    virtual uintptr_t NativeId() const = 0;

    // Delivers a message to the window's procedure at once and answers what
    // it answers (nothing reaches a destroyed window: 0).
    virtual intptr_t SendMessage(uint32_t message, uintptr_t wparam, intptr_t lparam) = 0;
};

struct WindowParams {
    std::string class_name;  // the X window class
    std::string title;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Answers for the headless back end's folder pickers, injected input and its
// kept frames. Tests in the same process use it directly; a child process gets
// the same through the control channel.
class HeadlessControl {
public:
    virtual ~HeadlessControl() = default;
    virtual void SetScreenSize(ScreenSize size) = 0;
    // Pointer input at client coordinates: kind is WM_MOUSEMOVE,
    // WM_LBUTTONDOWN or WM_LBUTTONUP; a press takes the capture as a real
    // button does; "leave" moves the pointer out of the window.
    virtual void InjectMouse(uint32_t kind, int x, int y) = 0;
    virtual void InjectMouseLeave() = 0;
    // Another program took the pointer (a grab): the capture is lost.
    virtual void InjectCaptureLoss() = 0;
    // A key going down (repeat: again while held) or up, with Shift, Control
    // and Alt held as given.
    virtual void InjectKey(int virtual_key, bool down, bool repeat, int modifier_vks_mask) = 0;
    // The window manager's close request.
    virtual void InjectClose() = 0;
    // The answer to the next folder picker: a path, or cancel when empty.
    virtual void QueuePickerAnswer(bool chosen, const std::string& path) = 0;
    // The last frame presented, empty before the first.
    virtual const Frame& LastFrame() const = 0;
    // Whether a controlling process is connected (the control channel is
    // open): without one nobody can answer a dialog or look at the window.
    virtual bool Controlled() const = 0;
};

// Bits of InjectKey's modifier mask.
constexpr int kInjectShift = 1;
constexpr int kInjectControl = 2;
constexpr int kInjectAlt = 4;

struct FolderPickerRequest {
    std::string start_folder;  // shown first; a '/' is added when missing
    std::string title;
    std::string ok_label;           // the choose button's text; empty: the picker's own
    const Window* owner = nullptr;  // the picker stays above this window
};

// What the message box and picker showed, for tests and the control channel.
struct ShownDialog {
    std::string kind;  // "warning", "error", "info" or "folder"
    std::string text;  // the box's text, or the picker's start folder
    std::string caption;
};

// The process's window system. Windows must be destroyed before the system
// that made them.
class WindowSystem {
public:
    virtual ~WindowSystem() = default;

    virtual bool IsHeadless() const = 0;
    // The primary monitor's rectangle on the screen (the virtual screen when
    // headless).
    virtual WindowRect GetPrimaryMonitor() = 0;
    // Creates the window hidden and sends it WM_CREATE; null (with `error`
    // set) when the window cannot be made.
    virtual std::unique_ptr<Window> CreateWindow(const WindowParams& params, WindowHandler* handler,
                                                 std::string* error) = 0;

    // The message loop: delivers pending input, then the timers that are due
    // (a late timer fires once), then WM_PAINT, then waits for input or the
    // next timer. Answers the code of the first PostQuitMessage.
    virtual int RunMessageLoop() = 0;
    // One pass of the loop, waiting at most `timeout_ms` for something to
    // deliver; false once a quit was posted (the code is then in QuitCode).
    virtual bool PumpMessages(int timeout_ms) = 0;
    virtual void PostQuitMessage(int exit_code) = 0;
    virtual bool QuitPosted() const = 0;
    virtual int QuitCode() const = 0;

    // A modal message box (the warning or error box of the icon) with the
    // caption and text, also written to stderr. Timers go on while it is open;
    // input does not reach the window.
    virtual void ShowMessageBox(const std::string& text, const std::string& caption,
                                uint32_t icon) = 0;
    // A modal folder picker: true with `picked` set when the user chose a
    // folder, false on cancel or when no picker can be shown. Timers go on
    // while it is open; input does not reach the window.
    virtual bool ChooseFolder(const FolderPickerRequest& request, std::string* picked) = 0;
    // Every box and picker shown so far.
    virtual const std::vector<ShownDialog>& ShownDialogs() const = 0;

    // Adds a descriptor of another part of the program (a bus connection)
    // to what the loop waits on: whenever poll() reports one of `events` (or
    // an error or hang-up) on it, the callback runs on the loop's thread with
    // the reported events, inside modal dialogs too. Answers the watch's id
    // (above 0); the callback may remove its own or any other watch.
    using FdCallback = std::function<void(short revents)>;
    virtual int AddFdWatch(int fd, short events, FdCallback callback) = 0;
    virtual void RemoveFdWatch(int watch_id) = 0;

    // Non-null for the headless back end.
    virtual HeadlessControl* Headless() = 0;
    // Whether a compositor blends the window (false when headless).
    virtual bool CompositorActive() const = 0;
};

// A message box for when no window system could be opened (or none is
// wanted): written to stderr, and shown through zenity, waiting for it to be
// closed, when a display is set and the window is not headless.
void ShowMessageBoxWithoutWindow(const std::string& text, const std::string& caption,
                                 uint32_t icon);

// Where a window of the size opens on the monitor: centred across and a third
// of the way down; an axis on which that would be negative takes 50.
Point InitialWindowPosition(const WindowRect& monitor, int width, int height);

// The rectangle a window moves to when its size changes from `current`'s to
// (width, height): each axis alone keeps its centre when it grows and its
// left or top edge otherwise; then the window is kept on the monitor on each
// axis where it fits there, and its left or top edge on the monitor where it
// does not.
WindowRect FitWindowRect(const WindowRect& current, int width, int height,
                         const WindowRect& monitor);

// The headless back end, on a virtual screen of the given size. When
// `control_pipe` is not empty it connects to that message pipe and serves its
// requests from the loop (its requests are described in
// platform/window/headless_window.cpp).
std::unique_ptr<WindowSystem> OpenHeadlessWindowSystem(ScreenSize screen,
                                                       const std::string& control_pipe,
                                                       std::string* error);
// The X11 back end on the named display (empty: DISPLAY).
std::unique_ptr<WindowSystem> OpenX11WindowSystem(const std::string& display, std::string* error);

// The back end the environment asks for: headless when KORVALEN_WINDOW is
// "headless" or no DISPLAY is set (screen KORVALEN_SCREEN "WxH", default
// 1920x1080; control pipe KORVALEN_WINDOW_PIPE), X11 otherwise. Null with
// `error` set when it cannot be opened.
std::unique_ptr<WindowSystem> OpenWindowSystem(std::string* error);

}  // namespace platform
