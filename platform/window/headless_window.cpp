/*
 * Keeps a window's position, visibility, title and last frame in memory and feeds it the messages
 * a desktop would send. HandleInput reads a request from the pipe, Serve builds the answer and
 * sets any input aside as a function, and that function runs once the answer is written. It goes
 * through the Inject methods, which a caller in the same process can use too, to the window and on
 * to its handler. Frames come back through Present. While a folder picker waits, a nested loop
 * goes on serving requests but holds back mouse and key input.
 */
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>

#include "platform/message_pipe.h"
#include "platform/window.h"
#include "platform/window/loop.h"

// The headless back end: a virtual screen, a window that keeps its state and
// every frame it is given, input injected by the caller, and, for a child
// process, a control channel on a message pipe. Each request is one JSON
// object with "op"; each answer one JSON object with "ok" (and "error" when
// false):
//   {"op":"state"}                    screen, window, open dialog, shown dialogs
//   {"op":"mouse","event":"move|down|up|leave","x":..,"y":..}
//   {"op":"key","event":"down|up","vk":..,"repeat":bool,"shift":bool,
//    "control":bool,"alt":bool}
//   {"op":"close"}                    the window manager's close request
//   {"op":"capture_lost"}             another program grabbed the pointer
//   {"op":"save","path":".."}         the last frame as PNG
//   {"op":"screen","width":..,"height":..}
//   {"op":"picker","path":".."} or {"op":"picker","cancel":true}
// With KORVALEN_WINDOW_FRAME set, the window's last frame is saved there as
// PNG when the window is destroyed.
// Input answers "delivered": false when it did not reach the window (none
// shown, or a modal dialog is open).
namespace platform {
namespace {

using nlohmann::json;
using namespace window_internal;

uint32_t ModifierBits(int inject_mask) {
    uint32_t bits = 0;
    if (inject_mask & kInjectShift) bits |= kModShift;
    if (inject_mask & kInjectControl) bits |= kModControl;
    if (inject_mask & kInjectAlt) bits |= kModAlt;
    return bits;
}

class HeadlessWindowSystem;

// Size, visibility and button changes are stored before the message about them goes out, so a
// handler that asks the window back sees the new values.
class HeadlessWindow final : public LoopWindow {
public:
    HeadlessWindow(LoopWindowSystem* system, WindowHandler* handler, const WindowParams& p)
        : LoopWindow(system, handler), rect_{p.x, p.y, p.width, p.height}, title_(p.title) {}

    WindowRect GetRect() const override { return rect_; }
    void SetWindowPos(int x, int y, int width, int height, uint32_t flags) override {
        if (destroyed_) return;
        if (!(flags & SWP_NOMOVE)) rect_.x = x, rect_.y = y;
        // Compared before rect_ is overwritten, as the old size is needed. Asking a 200 by 100
        // window for 200 by 100 sends nothing, 300 by 100 sends one WM_SIZE. A move alone sends no
        // message.
        const bool resized =
            !(flags & SWP_NOSIZE) && (width != rect_.width || height != rect_.height);
        if (!(flags & SWP_NOSIZE)) rect_.width = width, rect_.height = height;
        if (flags & SWP_SHOWWINDOW) visible_ = true;
        if (flags & SWP_HIDEWINDOW) visible_ = false;
        if (resized) Send(WM_SIZE, SIZE_RESTORED, MakeLParam(rect_.width, rect_.height));
    }
    void ShowWindow(int command) override {
        if (destroyed_) return;
        if (command == SW_HIDE) {
            visible_ = false;
        } else if (command == SW_MINIMIZE) {
            if (iconic_) return;
            iconic_ = true;
            Send(WM_SIZE, SIZE_MINIMIZED, 0);
        } else {
            visible_ = true;
            if (iconic_) {
                iconic_ = false;
                Send(WM_SIZE, SIZE_RESTORED, MakeLParam(rect_.width, rect_.height));
            }
        }
    }
    bool IsVisible() const override { return visible_ && !destroyed_; }
    bool IsIconic() const override { return iconic_; }
    // The one window of a virtual screen is active while it shows.
    bool HasFocus() const override { return IsVisible() && !iconic_; }
    void SetTitle(const std::string& utf8) override { title_ = utf8; }
    void SetIcon(const PixelView&) override {}
    std::string GetTitle() const override { return title_; }

    void Present(const PixelView& f) override {
        if (destroyed_ || f.bgra == nullptr || f.width <= 0 || f.height <= 0) return;
        frame_.width = f.width;
        frame_.height = f.height;
        frame_.bgra.resize(size_t(f.width) * f.height * 4);
        // The view's stride may be larger than a row of pixels, while frame_ is packed. With width
        // 200 and stride 1024, each row copies 800 bytes and skips 224.
        for (int y = 0; y < f.height; ++y) {
            std::copy_n(f.bgra + size_t(y) * f.stride, size_t(f.width) * 4,
                        frame_.bgra.data() + size_t(y) * f.width * 4);
        }
        ++frame_serial_;
    }

    Point GetCursorPos() const override { return {rect_.x + pointer_.x, rect_.y + pointer_.y}; }
    uintptr_t NativeId() const override { return 0; }

    ~HeadlessWindow() override { SaveFrameForCaller(); }

    void Destroy() override {
        if (destroyed_) return;
        // The handler may still present a frame during WM_DESTROY, so saving comes after it. The
        // destructor calls the save too, for a window that goes without a call to Destroy.
        Send(WM_DESTROY, 0, 0);
        visible_ = false;
        SaveFrameForCaller();
        FinishDestroy();
    }

    bool AcceptsInput() const { return IsVisible() && !iconic_; }

    // Pointer input as a real pointer gives it: a press inside takes the
    // implicit grab, which keeps every move and the release coming here.
    void Mouse(uint32_t kind, int x, int y, uint32_t modifiers) {
        pointer_ = {x, y};
        const bool inside = x >= 0 && y >= 0 && x < rect_.width && y < rect_.height;
        uintptr_t keys =
            (modifiers & kModShift ? MK_SHIFT : 0) | (modifiers & kModControl ? MK_CONTROL : 0);
        if (kind == WM_LBUTTONDOWN) {
            if (!inside || button_held_) return;
            // Set before the send, since the handler may open a picker and not return until it is
            // answered. A release in that time reaches CaptureLoss, which looks at this flag.
            button_held_ = true;
            Send(PressMessage(x, y), keys | MK_LBUTTON, MakeLParam(x, y));
        } else if (kind == WM_LBUTTONUP) {
            // A release without an accepted press is dropped. With one it is sent even from
            // outside, with coordinates that may be negative, and the grab ends after the handler
            // has seen it.
            if (!button_held_) return;
            button_held_ = false;
            Send(WM_LBUTTONUP, keys, MakeLParam(x, y));
            EndGrab(inside);
        } else if (inside || button_held_) {
            Send(WM_MOUSEMOVE, keys | (button_held_ ? MK_LBUTTON : 0), MakeLParam(x, y));
        } else {
            Leave();
        }
    }
    void MouseLeave() {
        pointer_ = {-1, -1};
        if (!button_held_) Leave();
    }
    // Ends a grab without sending a WM_LBUTTONUP of its own. Either button_held_ or captured_
    // counts as a grab, and without them EndGrab is not called.
    void CaptureLoss() {
        const bool had = button_held_ || captured_;
        button_held_ = false;
        if (had) EndGrab(false);
    }

    const Frame& frame() const { return frame_; }
    uint64_t frame_serial() const { return frame_serial_; }

private:
    // KORVALEN_WINDOW_FRAME names a file that receives the window's last
    // frame as PNG when the window goes: a run without a controlling process
    // leaves its screenshot behind.
    void SaveFrameForCaller() {
        if (frame_saved_ || frame_serial_ == 0) return;
        const char* path = std::getenv("KORVALEN_WINDOW_FRAME");
        if (path == nullptr || *path == '\0') return;
        // Marked before writing, so a failed write in Destroy is not tried again by the
        // destructor.
        frame_saved_ = true;
        std::string error;
        if (!WritePng(path, frame_.view(), &error)) {
            std::fprintf(stderr, "cannot save the last frame to %s: %s\n", path, error.c_str());
        }
    }

    WindowRect rect_;
    std::string title_;
    bool visible_ = false;
    bool iconic_ = false;
    bool button_held_ = false;
    Point pointer_{-1, -1};
    Frame frame_;
    uint64_t frame_serial_ = 0;
    bool frame_saved_ = false;
};

// Serves one window at a time, the one created last. Pipe requests and callers in the same process
// use the same HeadlessControl methods, so both meet the checks in InputWindow and LiveWindow.
class HeadlessWindowSystem final : public LoopWindowSystem, public HeadlessControl {
public:
    // How long one request and its answer may take on the control pipe.
    static constexpr uint32_t kExchangeMs = 10000;

    explicit HeadlessWindowSystem(ScreenSize screen) : screen_(screen) {}

    bool Connect(const std::string& name, std::string* error) {
        const uint32_t rc = OpenMessagePipe(name, 5000, &pipe_);
        if (rc != 0) {
            *error =
                "cannot open the window control pipe " + name + " (" + std::to_string(rc) + ")";
            return false;
        }
        return true;
    }

    bool IsHeadless() const override { return true; }
    WindowRect GetPrimaryMonitor() override { return {0, 0, screen_.width, screen_.height}; }
    std::unique_ptr<Window> CreateWindow(const WindowParams& params, WindowHandler* handler,
                                         std::string*) override {
        auto window = std::make_unique<HeadlessWindow>(this, handler, params);
        // Set before WM_CREATE, so a request served while that handler runs finds the window.
        window_ = window.get();
        window->Send(WM_CREATE, 0, 0);
        return window;
    }
    bool CompositorActive() const override { return false; }
    HeadlessControl* Headless() override { return this; }

    void ShowMessageBox(const std::string& text, const std::string& caption,
                        uint32_t icon) override {
        NoteMessageBox(text, caption, icon);
    }

    // Takes one queued answer. If none is queued and a controller is connected, a nested loop runs
    // until an answer comes or the pipe closes. Without a controller, or inside another modal
    // loop, it does not wait, and an empty queue counts as cancelled.
    bool ChooseFolder(const FolderPickerRequest& request, std::string* picked) override {
        NoteFolderPicker(request);
        if (answers_.empty() && pipe_.IsOpen() && !in_modal_) {
            picker_open_ = true;
            RunModal([&] { return !answers_.empty() || !pipe_.IsOpen(); }, -1);
            picker_open_ = false;
        }
        if (answers_.empty()) return false;
        // The binding copies the pair, so path outlives pop_front. On a cancel *picked is left
        // untouched.
        auto [chosen, path] = answers_.front();
        answers_.pop_front();
        if (chosen) *picked = path;
        return chosen;
    }

    // HeadlessControl
    void SetScreenSize(ScreenSize size) override { screen_ = size; }
    void InjectMouse(uint32_t kind, int x, int y) override {
        if (HeadlessWindow* w = InputWindow()) {
            w->Mouse(kind, x, y, InputModifiers());
        } else if (kind == WM_LBUTTONUP && LiveWindow() != nullptr) {
            // A release while a dialog holds the input ends the grab all the same.
            LiveWindow()->CaptureLoss();
        }
    }
    void InjectMouseLeave() override {
        if (HeadlessWindow* w = InputWindow()) w->MouseLeave();
    }
    void InjectCaptureLoss() override {
        if (HeadlessWindow* w = LiveWindow()) w->CaptureLoss();
    }
    void InjectKey(int vk, bool down, bool repeat, int modifier_mask) override {
        HeadlessWindow* w = InputWindow();
        if (w == nullptr) return;
        // Mouse requests carry no modifiers, so InjectMouse uses the ones stored here. They are
        // set before the send so that the handler can ask for them.
        SetInputModifiers(ModifierBits(modifier_mask));
        // As in Win32, the low bits hold a repeat count of 1. A release also says that the key was
        // down before and is now going up.
        intptr_t lparam = 1;
        if (down && repeat) lparam |= KF_REPEAT_BIT;
        if (!down) lparam |= KF_REPEAT_BIT | KF_UP_BIT;
        w->Send(down ? WM_KEYDOWN : WM_KEYUP, static_cast<uintptr_t>(vk), lparam);
    }
    // Goes to a hidden or minimised window and past an open picker as well. Nothing is destroyed
    // here; the handler decides what the request leads to.
    void InjectClose() override {
        if (HeadlessWindow* w = LiveWindow()) w->Send(WM_CLOSE, 0, 0);
    }
    // Answers may be queued ahead of the picker. A ChooseFolder call takes at most one, oldest
    // first, so two answers serve two pickers.
    void QueuePickerAnswer(bool chosen, const std::string& path) override {
        answers_.emplace_back(chosen, path);
    }
    bool Controlled() const override { return pipe_.IsOpen(); }
    const Frame& LastFrame() const override {
        static const Frame empty;
        return window_ != nullptr ? window_->frame() : empty;
    }

protected:
    void InputFds(std::vector<pollfd>* fds) override {
        if (pipe_.IsOpen()) fds->push_back({pipe_.fd(), POLLIN, 0});
    }

    bool HandleInput(bool deliver_input) override {
        bool handled = false;
        while (pipe_.IsOpen()) {
            pollfd p{pipe_.fd(), POLLIN, 0};
            // A zero timeout only asks whether a request is ready, so the loop drains what has
            // come and then returns to its caller.
            if (::poll(&p, 1, 0) <= 0) break;
            // Each exchange has its own limit: a controller may stay quiet
            // for as long as it likes between requests.
            pipe_.SetTimeout(kExchangeMs);
            std::string request;
            if (pipe_.Read(&request) != 0) {
                // Closing also ends a waiting picker, whose loop tests IsOpen().
                pipe_.Close();  // the controlling process is gone
                break;
            }
            // Input is delivered after its answer went out: a handler may
            // open a modal dialog that waits for the next request.
            std::function<void()> then;
            json answer = Serve(request, deliver_input, &then);
            const std::string text = answer.dump();
            if (pipe_.Write(text.data(), text.size()) != 0) pipe_.Close();
            // May not return for long: a picker opened here calls HandleInput again from its own
            // loop. request and then are locals, so the inner call does not disturb them.
            if (then) then();
            handled = true;
            // After a quit the remaining requests stay unread, except in a modal loop, where the
            // picker still needs its answer to return.
            if (QuitPosted() && !in_modal_) break;
        }
        return handled;
    }

private:
    HeadlessWindow* LiveWindow() {
        return window_ != nullptr && !window_->IsDestroyed() ? window_ : nullptr;
    }
    // Stricter than LiveWindow: the window must also show and not be minimised, and no modal loop
    // may run.
    HeadlessWindow* InputWindow() {
        HeadlessWindow* w = LiveWindow();
        return w != nullptr && w->AcceptsInput() && !in_modal_ ? w : nullptr;
    }

    json State() {
        json state = {{"ok", true},
                      {"screen", {{"width", screen_.width}, {"height", screen_.height}}},
                      {"quit", QuitPosted()},
                      {"modal", picker_open_ ? json("folder") : json(nullptr)}};
        json dialogs = json::array();
        for (const ShownDialog& d : dialogs_) {
            dialogs.push_back({{"kind", d.kind}, {"text", d.text}, {"caption", d.caption}});
        }
        state["dialogs"] = dialogs;
        if (HeadlessWindow* w = LiveWindow()) {
            const WindowRect r = w->GetRect();
            // width and height follow SetWindowPos while frame_width and frame_height come from
            // the last Present, so they can differ until the handler draws at the new size.
            state["window"] = {{"x", r.x},
                               {"y", r.y},
                               {"width", r.width},
                               {"height", r.height},
                               {"visible", w->IsVisible()},
                               {"iconic", w->IsIconic()},
                               {"captured", w->HasCapture()},
                               {"title", w->GetTitle()},
                               {"frame_serial", w->frame_serial()},
                               {"frame_width", w->frame().width},
                               {"frame_height", w->frame().height}};
        } else {
            state["window"] = nullptr;
        }
        return state;
    }

    json Serve(const std::string& text, bool deliver_input, std::function<void()>* then) {
        // With exceptions turned off, bad JSON gives a discarded value that fails is_object(), so
        // it gets the same answer as a request without "op".
        json request = json::parse(text, nullptr, false);
        if (!request.is_object() || !request.contains("op") || !request["op"].is_string()) {
            return {{"ok", false}, {"error", "a request is a JSON object with \"op\""}};
        }
        try {
            // The json argument selects the overload below. A missing or mistyped field throws
            // there and becomes an error answer, and the pipe stays open.
            return Serve(request, deliver_input, then);
        } catch (const json::exception& e) {
            return {{"ok", false}, {"error", e.what()}};
        }
    }

    json Serve(const json& request, bool deliver_input, std::function<void()>* then) {
        const std::string op = request["op"].get<std::string>();
        // state, save, screen and picker return before deliver_input is looked at, so they work
        // during a modal loop. The picker answer has to, since that loop waits for it.
        if (op == "state") return State();
        if (op == "save") {
            std::string error;
            const Frame& f = LastFrame();
            if (!WritePng(request.at("path").get<std::string>(), f.view(), &error)) {
                return {{"ok", false}, {"error", error}};
            }
            return {{"ok", true}};
        }
        if (op == "screen") {
            SetScreenSize({request.at("width").get<int>(), request.at("height").get<int>()});
            return {{"ok", true}};
        }
        if (op == "picker") {
            const bool cancel = request.value("cancel", false);
            QueuePickerAnswer(!cancel, cancel ? "" : request.at("path").get<std::string>());
            return {{"ok", true}};
        }
        // Worked out before the input runs, because the answer goes out first. With a picker open,
        // a mouse or key request gives false, while close gives true if deliver_input is set.
        const bool delivered =
            deliver_input && ((op == "capture_lost" || op == "close") ? LiveWindow() != nullptr
                                                                      : InputWindow() != nullptr);
        if (op == "mouse") {
            const std::string event = request.at("event").get<std::string>();
            // Missing coordinates become -1, which is outside, so a move without them acts as a
            // leave unless the button is held.
            const int x = request.value("x", -1), y = request.value("y", -1);
            if (event == "leave") {
                *then = [this] { InjectMouseLeave(); };
            } else if (event == "move" || event == "down" || event == "up") {
                const uint32_t kind = event == "move"   ? WM_MOUSEMOVE
                                      : event == "down" ? WM_LBUTTONDOWN
                                                        : WM_LBUTTONUP;
                *then = [this, kind, x, y] { InjectMouse(kind, x, y); };
            } else {
                return {{"ok", false}, {"error", "unknown mouse event " + event}};
            }
        } else if (op == "key") {
            const std::string event = request.at("event").get<std::string>();
            if (event != "down" && event != "up") {
                return {{"ok", false}, {"error", "unknown key event " + event}};
            }
            const int mask = (request.value("shift", false) ? kInjectShift : 0) |
                             (request.value("control", false) ? kInjectControl : 0) |
                             (request.value("alt", false) ? kInjectAlt : 0);
            const int vk = request.at("vk").get<int>();
            const bool down = event == "down", repeat = request.value("repeat", false);
            *then = [this, vk, down, repeat, mask] { InjectKey(vk, down, repeat, mask); };
        } else if (op == "close") {
            if (deliver_input) *then = [this] { InjectClose(); };
        } else if (op == "capture_lost") {
            if (deliver_input) *then = [this] { InjectCaptureLoss(); };
        } else {
            return {{"ok", false}, {"error", "unknown op " + op}};
        }
        // A release still ends the grab while a dialog holds the input.
        const bool release = op == "mouse" && request.value("event", "") == "up";
        // An undelivered release stays in *then, and InjectMouse turns it into CaptureLoss when
        // InputWindow() is null. Its answer still says "delivered": false.
        if (!delivered && !release) *then = nullptr;
        return {{"ok", true}, {"delivered", delivered}};
    }

    ScreenSize screen_;
    MessagePipe pipe_;
    HeadlessWindow* window_ = nullptr;
    std::deque<std::pair<bool, std::string>> answers_;
    bool picker_open_ = false;
};

}  // namespace

std::unique_ptr<WindowSystem> OpenHeadlessWindowSystem(ScreenSize screen,
                                                       const std::string& control_pipe,
                                                       std::string* error) {
    auto system = std::make_unique<HeadlessWindowSystem>(screen);
    // Without a pipe name no controller is connected, and pickers take queued answers or count as
    // cancelled. A failed connection gives null with *error filled.
    if (!control_pipe.empty() && !system->Connect(control_pipe, error)) return nullptr;
    return system;
}

std::unique_ptr<WindowSystem> OpenWindowSystem(std::string* error) {
    if (!HeadlessWanted()) return OpenX11WindowSystem("", error);
    ScreenSize screen{1920, 1080};
    if (const char* s = std::getenv("KORVALEN_SCREEN"); s != nullptr) {
        int w = 0, h = 0;
        // Both numbers must be read and positive, else the default stays: "640x480" is taken,
        // while "640" or "0x480" gives 1920 by 1080.
        if (std::sscanf(s, "%dx%d", &w, &h) == 2 && w > 0 && h > 0) screen = {w, h};
    }
    const char* pipe = std::getenv("KORVALEN_WINDOW_PIPE");
    return OpenHeadlessWindowSystem(screen, pipe != nullptr ? pipe : "", error);
}

}  // namespace platform
