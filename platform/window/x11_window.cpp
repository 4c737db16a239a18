// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
// clang-format on

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/window.h"
#include "platform/window/loop.h"
#include "platform/window/x11_shared_image.h"

// The X11 back end. The window has the screen's depth-32 TrueColor visual
// (its own colormap, border pixel 0), whose pixels are premultiplied ARGB in
// the client's byte order: the frames' BGRA bytes go out as they are. With a
// compositor (an owner of _NET_WM_CM_S<screen>, watched through XFixes) the
// alpha is blended; without one it is not, so the window's shape is cut to the
// pixels whose alpha is at least 128.
// As the headless back end does, with KORVALEN_WINDOW_FRAME set the window's
// last frame is saved there as PNG when the window goes; with
// KORVALEN_WINDOW_GRAB set, what the screen shows over the window at that
// moment (read back from the X server) is saved there too, so a run can be
// checked against what it drew.
namespace platform {
namespace {

using namespace window_internal;

// Xlib hands its error handler no context of ours, so the code travels through this global. Errors
// arrive some time after the request, so the reader zeroes it, makes the request, syncs and only
// then looks, as EnsureImage does.
int g_x_error = 0;
// Open installs this for the whole process in place of Xlib's default handler, which ends the
// program. A refused request is noted and the program goes on.
int RecordXError(Display*, XErrorEvent* e) {
    g_x_error = e->error_code;
    return 0;
}

// The virtual key of a keysym; 0 for keys the window does not know.
int VirtualKey(KeySym sym) {
    // Letters of either case give the upper-case code, because a virtual key names the key and not
    // the character: XK_a and XK_A both become 65. The other ranges work by offset too, so XK_F5
    // is VK_F1 + 4.
    if (sym >= XK_a && sym <= XK_z) return static_cast<int>('A' + (sym - XK_a));
    if (sym >= XK_A && sym <= XK_Z) return static_cast<int>('A' + (sym - XK_A));
    if (sym >= XK_0 && sym <= XK_9) return static_cast<int>('0' + (sym - XK_0));
    if (sym >= XK_F1 && sym <= XK_F12) return VK_F1 + static_cast<int>(sym - XK_F1);
    if (sym >= XK_KP_0 && sym <= XK_KP_9) return VK_NUMPAD0 + static_cast<int>(sym - XK_KP_0);
    // Several keysyms may share a virtual key: the keypad's Enter and arrows count as the main
    // ones, and left and right Shift, Control and Alt are merged. The two Super keys stay apart.
    static const std::pair<KeySym, int> kTable[] = {
        {XK_Escape, VK_ESCAPE},
        {XK_Tab, VK_TAB},
        {XK_ISO_Left_Tab, VK_TAB},
        {XK_Return, VK_RETURN},
        {XK_KP_Enter, VK_RETURN},
        {XK_space, VK_SPACE},
        {XK_KP_Space, VK_SPACE},
        {XK_BackSpace, VK_BACK},
        {XK_Left, VK_LEFT},
        {XK_Up, VK_UP},
        {XK_Right, VK_RIGHT},
        {XK_Down, VK_DOWN},
        {XK_KP_Left, VK_LEFT},
        {XK_KP_Up, VK_UP},
        {XK_KP_Right, VK_RIGHT},
        {XK_KP_Down, VK_DOWN},
        {XK_Home, VK_HOME},
        {XK_End, VK_END},
        {XK_KP_Home, VK_HOME},
        {XK_KP_End, VK_END},
        {XK_Prior, VK_PRIOR},
        {XK_Next, VK_NEXT},
        {XK_KP_Prior, VK_PRIOR},
        {XK_KP_Next, VK_NEXT},
        {XK_Insert, VK_INSERT},
        {XK_Delete, VK_DELETE},
        {XK_KP_Insert, VK_INSERT},
        {XK_KP_Delete, VK_DELETE},
        {XK_Pause, VK_PAUSE},
        {XK_Caps_Lock, VK_CAPITAL},
        {XK_Shift_L, VK_SHIFT},
        {XK_Shift_R, VK_SHIFT},
        {XK_Control_L, VK_CONTROL},
        {XK_Control_R, VK_CONTROL},
        {XK_Alt_L, VK_MENU},
        {XK_Alt_R, VK_MENU},
        {XK_Super_L, VK_LWIN},
        {XK_Super_R, VK_RWIN},
        {XK_KP_Multiply, VK_MULTIPLY},
        {XK_KP_Add, VK_ADD},
        {XK_KP_Subtract, VK_SUBTRACT},
        {XK_KP_Decimal, VK_DECIMAL},
        {XK_KP_Divide, VK_DIVIDE},
    };
    for (const auto& [s, vk] : kTable) {
        if (s == sym) return vk;
    }
    return 0;
}

// The modifier bits of an event's state; a modifier key's own press or
// release counts already, as the key state does once the key is down.
uint32_t ModifiersOf(unsigned state, int vk, bool press) {
    // X reports the state from just before the event. Pressing Shift arrives without ShiftMask and
    // releasing it arrives with it, so the return line corrects both: the press adds kModShift and
    // the release removes it.
    uint32_t bits = 0;
    if (state & ShiftMask) bits |= kModShift;
    if (state & ControlMask) bits |= kModControl;
    if (state & Mod1Mask) bits |= kModAlt;
    if (state & Mod4Mask) bits |= kModWin;
    if (state & LockMask) bits |= kModCapsLock;
    // Pointer events pass vk 0, which makes this 0 and lets the bits through unchanged whatever
    // `press` says.
    uint32_t own = vk == VK_SHIFT                     ? kModShift
                   : vk == VK_CONTROL                 ? kModControl
                   : vk == VK_MENU                    ? kModAlt
                   : (vk == VK_LWIN || vk == VK_RWIN) ? kModWin
                                                      : 0;
    return press ? bits | own : bits & ~own;
}

// The button is passed in and not read from the event's state, which for a press does not yet hold
// the button. Alt, the Windows keys and Caps Lock have no flag in this value.
uintptr_t MouseKeys(uint32_t modifiers, bool button) {
    return (modifiers & kModShift ? MK_SHIFT : 0) | (modifiers & kModControl ? MK_CONTROL : 0) |
           (button ? MK_LBUTTON : 0);
}

class X11WindowSystem;

// One top-level window on the system's connection. Present keeps a copy of the frame, so an Expose
// or a compositor change is answered from that copy without asking the handler to draw again.
// Handle turns X events into messages for the handler. The system must outlive the window, since
// Release uses its connection and its list of windows.
class X11Window final : public LoopWindow {
public:
    X11Window(X11WindowSystem* system, WindowHandler* handler, const WindowParams& p);
    // A window dropped without Destroy still saves its pictures and gives back its X resources,
    // but its handler gets no WM_DESTROY from here. After Destroy or a failed Create, win_ is 0
    // and Release returns at once.
    ~X11Window() override {
        if (!destroyed_) SaveForCaller();
        Release();
    }

    bool Create(const WindowParams& p, std::string* error);

    WindowRect GetRect() const override { return rect_; }
    void SetWindowPos(int x, int y, int width, int height, uint32_t flags) override;
    void ShowWindow(int command) override;
    // Tells what was last asked for, not what the server has mapped: it turns true in ShowWindow
    // before any MapNotify, and minimizing does not clear it.
    bool IsVisible() const override { return mapped_wanted_ && !destroyed_; }
    bool IsIconic() const override { return iconic_; }
    bool HasFocus() const override { return focused_ && !destroyed_; }
    void SetTitle(const std::string& utf8) override;
    void SetIcon(const PixelView& icon) override;
    std::string GetTitle() const override { return title_; }
    void Present(const PixelView& frame) override;
    Point GetCursorPos() const override;
    void Destroy() override;
    uintptr_t NativeId() const override { return win_; }

    // One event for this window; input only when `deliver_input`.
    void Handle(XEvent& e, bool deliver_input);
    // The compositor came or went: the shape changes and the frame goes out again.
    void CompositorChanged();

private:
    void Release();
    bool EnsureImage(int width, int height);
    void FreeImage();
    void PutFrame();
    void PutRows(int first, int final);
    // Recomputes the row's runs of shape pixels; true when they changed.
    bool UpdateRowRuns(int y);
    void UpdateShape(bool force);
    void Key(XKeyEvent& e, bool press, bool deliver);
    void Button(XButtonEvent& e, bool press, bool deliver);
    void LoseGrab();
    void ReadWmState();
    // The last frame and the screen under the window, when the environment
    // names files for them.
    void SaveForCaller();

    X11WindowSystem* x_;
    Display* dpy_;
    ::Window win_ = 0;
    GC gc_ = nullptr;
    // In root coordinates, and at least 1 x 1 from the constructor on, because X refuses a window
    // without width or height. Our own requests change it at once, ConfigureNotify later.
    WindowRect rect_;
    std::string title_;
    bool mapped_wanted_ = false;
    bool iconic_ = false;
    bool focused_ = false;
    // Set from the press of button 1 until its release or the loss of the grab. In between X sends
    // the pointer events here even when the pointer is outside.
    bool button_held_ = false;
    // X keycodes, not virtual keys, so that two keys sharing a virtual key, such as both Shifts,
    // are not taken for repeats of each other.
    std::set<unsigned> keys_down_;
    unsigned long configure_serial_ = 0;  // the request of our last move or resize

    // The last frame, tightly packed, and what went out for it.
    Frame last_;
    bool have_frame_ = false;
    // Whether the server holds a cut shape for this window, so that with a compositor the shape is
    // cleared once and not for each frame.
    bool shape_set_ = false;
    // Per row of the last frame, the spans [x0, x1) of pixels with alpha >= 128.
    std::vector<std::vector<std::pair<short, short>>> row_runs_;
    // Working space of UpdateRowRuns, kept between calls to reuse its storage.
    std::vector<std::pair<short, short>> scratch_runs_;
    XImage* image_ = nullptr;
    XShmSegmentInfo shm_{};
    // Tells PutRows how to send image_ and FreeImage how to give it back.
    bool image_shm_ = false;
};

// Owns the connection and what its windows share on it: the visual, the colormap, the cursor and
// the answers on which extensions the server has. Open must succeed before the rest is used. The
// protected overrides give the base class the descriptor to wait on, the check for queued events
// and the dispatch to windows.
class X11WindowSystem final : public LoopWindowSystem {
public:
    // Handles start as 0, so a system whose Open failed halfway frees just what it had made. The
    // connection closes last, as the others belong to it.
    ~X11WindowSystem() override {
        if (dpy_ != nullptr) {
            if (colormap_) XFreeColormap(dpy_, colormap_);
            if (arrow_) XFreeCursor(dpy_, arrow_);
            XCloseDisplay(dpy_);
        }
    }

    bool Open(const std::string& name, std::string* error) {
        XSetErrorHandler(RecordXError);
        dpy_ = XOpenDisplay(name.empty() ? nullptr : name.c_str());
        if (dpy_ == nullptr) {
            *error = "cannot open the X display " + (name.empty() ? "(DISPLAY)" : name);
            return false;
        }
        screen_ = DefaultScreen(dpy_);
        root_ = RootWindow(dpy_, screen_);
        // Frames go out with at most a byte swap, so the masks must match exactly: red in bits 16
        // to 23, green in 8 to 15, blue in 0 to 7. The top byte is left for alpha.
        if (!XMatchVisualInfo(dpy_, screen_, 32, TrueColor, &visual_) ||
            visual_.red_mask != 0xFF0000 || visual_.green_mask != 0xFF00 ||
            visual_.blue_mask != 0xFF) {
            *error = "the X display has no 32-bit ARGB visual";
            return false;
        }
        // The root's colormap fits only the root's visual, so windows with this one need their
        // own.
        colormap_ = XCreateColormap(dpy_, root_, visual_.visual, AllocNone);
        arrow_ = XCreateFontCursor(dpy_, XC_left_ptr);
        swap_bytes_ = ImageByteOrder(dpy_) != LSBFirst;
        int major = 0, minor = 0;
        Bool pixmaps = False;
        // This says only that the server has the extension. Whether it can reach our memory shows
        // when EnsureImage tries to attach a segment.
        shm_ = XShmQueryVersion(dpy_, &major, &minor, &pixmaps);
        int base = 0, err = 0;
        shape_ok_ = XShapeQueryExtension(dpy_, &base, &err);
        if (XFixesQueryExtension(dpy_, &xfixes_event_, &err)) {
            XFixesQueryVersion(dpy_, &major, &minor);
            cm_atom_ = Atom(("_NET_WM_CM_S" + std::to_string(screen_)).c_str());
            // Covers a new owner as well as one that goes without giving up the selection, by its
            // window being destroyed or its connection closing.
            XFixesSelectSelectionInput(dpy_, root_, cm_atom_,
                                       XFixesSetSelectionOwnerNotifyMask |
                                           XFixesSelectionWindowDestroyNotifyMask |
                                           XFixesSelectionClientCloseNotifyMask);
            xfixes_ok_ = true;
        }
        randr_ok_ = XRRQueryExtension(dpy_, &base, &err);
        // Held keys send repeated presses without releases in between.
        Bool supported = False;
        XkbSetDetectableAutoRepeat(dpy_, True, &supported);
        detectable_repeat_ = supported;
        // Read after the selection events were asked for: a compositor that starts or ends in
        // between still sends an event, and HandleInput then corrects the value.
        compositor_ = CompositorOwned();
        return true;
    }

    bool IsHeadless() const override { return false; }
    WindowRect GetPrimaryMonitor() override;
    std::unique_ptr<Window> CreateWindow(const WindowParams& params, WindowHandler* handler,
                                         std::string* error) override {
        auto window = std::make_unique<X11Window>(this, handler, params);
        if (!window->Create(params, error)) return nullptr;
        // Listed before WM_CREATE goes out, so HandleInput finds the window even if the handler
        // runs events from that message. A window whose Create failed never gets here and is freed
        // by the unique_ptr.
        x_windows_.push_back(window.get());
        window->Send(WM_CREATE, 0, 0);
        return window;
    }
    bool CompositorActive() const override { return compositor_; }
    HeadlessControl* Headless() override { return nullptr; }

    void ShowMessageBox(const std::string& text, const std::string& caption,
                        uint32_t icon) override {
        // Comes before the early return, so the note is made even when no dialog program is found
        // or another dialog is open.
        NoteMessageBox(text, caption, icon);
        const std::string program = FindDialogProgram();
        if (program.empty() || in_modal_) return;
        std::string output;
        int code = 0;
        RunDialogProgram(MessageBoxArguments(program, text, caption, icon), &output, &code);
    }

    // `picked` is written only on success, so the caller's value survives a cancel, a failure or
    // an empty answer.
    bool ChooseFolder(const FolderPickerRequest& request, std::string* picked) override {
        NoteFolderPicker(request);
        const std::string program = FindDialogProgram();
        if (program.empty() || in_modal_) return false;
        std::string output;
        int code = 0;
        if (!RunDialogProgram(FolderPickerArguments(program, request), &output, &code)) {
            return false;
        }
        if (code != 0) return false;  // 1: cancelled; anything else: it failed
        // Just one newline is taken off, the one that ends the output: "/srv/data\n" gives
        // "/srv/data".
        if (!output.empty() && output.back() == '\n') output.pop_back();
        if (output.empty()) return false;
        *picked = output;
        return true;
    }

    Display* dpy() const { return dpy_; }
    int screen() const { return screen_; }
    ::Window root() const { return root_; }
    const XVisualInfo& visual() const { return visual_; }
    Colormap colormap() const { return colormap_; }
    Cursor arrow() const { return arrow_; }
    bool shm() const { return shm_; }
    bool shape() const { return shape_ok_; }
    bool swap_bytes() const { return swap_bytes_; }
    bool detectable_repeat() const { return detectable_repeat_; }
    ::Atom Atom(const char* name) { return XInternAtom(dpy_, name, False); }
    void Forget(X11Window* w) { std::erase(x_windows_, w); }
    // Whether a window manager says it runs (_NET_SUPPORTING_WM_CHECK).
    bool HasWindowManager() {
        const ::Atom check = Atom("_NET_SUPPORTING_WM_CHECK");
        ::Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // One item of any type is enough; the window it names is not looked up. Xlib may hand out
        // a buffer even when the property is missing, so the buffer is freed whatever the result.
        const bool found = XGetWindowProperty(dpy_, root_, check, 0, 1, False, AnyPropertyType,
                                              &type, &format, &count, &after, &data) == Success &&
                           count == 1;
        if (data != nullptr) XFree(data);
        return found;
    }

protected:
    void InputFds(std::vector<pollfd>* fds) override {
        fds->push_back({ConnectionNumber(dpy_), POLLIN, 0});
    }
    // Events that Xlib has already read sit in its own queue, where a poll on the socket does not
    // see them. The call also flushes our pending requests.
    bool InputQueued() override { return XEventsQueued(dpy_, QueuedAfterFlush) > 0; }

    bool HandleInput(bool deliver_input) override {
        bool handled = false;
        while (XPending(dpy_) > 0) {
            XEvent e;
            XNextEvent(dpy_, &e);
            handled = true;
            if (xfixes_ok_ && e.type == xfixes_event_ + XFixesSelectionNotify) {
                // The owner is asked for again, so a compositor replaced by another leaves the
                // value as it was and causes no redraw.
                const bool now = CompositorOwned();
                if (now != compositor_) {
                    compositor_ = now;
                    // Walks a copy, so the loop does not depend on x_windows_ staying unchanged
                    // during the calls.
                    for (X11Window* w : std::vector<X11Window*>(x_windows_)) w->CompositorChanged();
                }
                continue;
            }
            // Of a run of pointer moves only the last is delivered.
            if (e.type == MotionNotify && XEventsQueued(dpy_, QueuedAlready) > 0) {
                // Only neighbours in the queue merge: moves 1, 2, 3, a press and move 4 come out
                // as 3, press, 4, so the order around the press holds. XPeekEvent blocks on an
                // empty queue, hence the count test before it.
                XEvent next;
                XPeekEvent(dpy_, &next);
                if (next.type == MotionNotify && next.xmotion.window == e.xmotion.window) continue;
            }
            // Without detectable auto-repeat a held key sends a release and a
            // press with the same time: the release is dropped.
            if (e.type == KeyRelease && !detectable_repeat_ &&
                XEventsQueued(dpy_, QueuedAfterReading) > 0) {
                // The matching press may still be in the socket, so the test above reads more in
                // first. With the release dropped, the keycode stays in keys_down_ and Key marks
                // the press as a repeat.
                XEvent next;
                XPeekEvent(dpy_, &next);
                if (next.type == KeyPress && next.xkey.keycode == e.xkey.keycode &&
                    next.xkey.time == e.xkey.time) {
                    continue;
                }
            }
            // The loop ends right after Handle, because the handler may have destroyed a window
            // and so changed x_windows_ under the iterator. An event for a window no longer listed
            // matches nothing and is dropped.
            for (X11Window* w : x_windows_) {
                if (w->NativeId() == e.xany.window) {
                    w->Handle(e, deliver_input);
                    break;
                }
            }
            // After a posted quit the remaining events stay queued. Inside a modal dialog the
            // draining goes on regardless.
            if (QuitPosted() && !in_modal_) break;
        }
        return handled;
    }

private:
    // Without XFixes cm_atom_ stays 0 and the answer is no compositor, so windows get a cut shape.
    bool CompositorOwned() { return cm_atom_ != 0 && XGetSelectionOwner(dpy_, cm_atom_) != 0; }

    Display* dpy_ = nullptr;
    int screen_ = 0;
    ::Window root_ = 0;
    XVisualInfo visual_{};
    Colormap colormap_ = 0;
    Cursor arrow_ = 0;
    bool swap_bytes_ = false;
    bool shm_ = false;
    bool shape_ok_ = false;
    bool xfixes_ok_ = false;
    bool randr_ok_ = false;
    bool detectable_repeat_ = false;
    bool compositor_ = false;
    int xfixes_event_ = 0;
    ::Atom cm_atom_ = 0;
    std::vector<X11Window*> x_windows_;
};

WindowRect X11WindowSystem::GetPrimaryMonitor() {
    // The whole X screen, which may span several monitors, is the answer when RandR is missing or
    // no lit output is found.
    WindowRect size{0, 0, DisplayWidth(dpy_, screen_), DisplayHeight(dpy_, screen_)};
    if (!randr_ok_) return size;
    // The "Current" call returns what the server already knows; the plain one may probe the
    // hardware, which can be slow.
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy_, root_);
    if (res == nullptr) return size;
    // The primary output's monitor; without one, the first lit output.
    RROutput primary = XRRGetOutputPrimary(dpy_, root_);
    std::vector<RROutput> order;
    // The primary comes up a second time in the full list below. That matters only when it is
    // dark, and then it is skipped twice.
    if (primary != 0) order.push_back(primary);
    order.insert(order.end(), res->outputs, res->outputs + res->noutput);
    for (RROutput output : order) {
        XRROutputInfo* info = XRRGetOutputInfo(dpy_, res, output);
        if (info == nullptr) continue;
        // An output shows a picture only when a CRTC drives it, and the CRTC holds the position
        // and size. The id is copied out before the info is freed.
        const RRCrtc crtc = info->connection == RR_Connected ? info->crtc : 0;
        XRRFreeOutputInfo(info);
        if (crtc == 0) continue;
        if (XRRCrtcInfo* c = XRRGetCrtcInfo(dpy_, res, crtc)) {
            if (c->width > 0 && c->height > 0) {
                size = {c->x, c->y, static_cast<int>(c->width), static_cast<int>(c->height)};
            }
            XRRFreeCrtcInfo(c);
            break;
        }
    }
    XRRFreeScreenResources(res);
    return size;
}

X11Window::X11Window(X11WindowSystem* system, WindowHandler* handler, const WindowParams& p)
    : LoopWindow(system, handler),
      x_(system),
      dpy_(system->dpy()),
      rect_{p.x, p.y, std::max(1, p.width), std::max(1, p.height)},
      title_(p.title) {}

bool X11Window::Create(const WindowParams& p, std::string* error) {
    // A depth-32 window under a root of another depth must name its own colormap and border pixel.
    // The defaults come from the parent, and the server refuses that mix with BadMatch.
    XSetWindowAttributes a{};
    a.colormap = x_->colormap();
    a.border_pixel = 0;
    a.background_pixel = 0;
    a.event_mask = ExposureMask | StructureNotifyMask | PropertyChangeMask | KeyPressMask |
                   KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                   EnterWindowMask | LeaveWindowMask | FocusChangeMask;
    win_ = XCreateWindow(dpy_, x_->root(), rect_.x, rect_.y, rect_.width, rect_.height, 0, 32,
                         InputOutput, x_->visual().visual,
                         CWColormap | CWBorderPixel | CWBackPixel | CWEventMask, &a);
    if (win_ == 0) {
        *error = "cannot create the X window";
        return false;
    }
    gc_ = XCreateGC(dpy_, win_, 0, nullptr);
    XDefineCursor(dpy_, win_, x_->arrow());

    // Managed, but without the window manager's decorations.
    struct {
        // The fields are longs because Xlib takes format-32 property data as an array of long,
        // even where a long has 64 bits. SetIcon builds its data the same way.
        unsigned long flags, functions, decorations;
        long input_mode;
        unsigned long status;
    } motif = {2, 0, 0, 0, 0};
    const ::Atom motif_atom = x_->Atom("_MOTIF_WM_HINTS");
    XChangeProperty(dpy_, win_, motif_atom, motif_atom, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&motif), 5);
    ::Atom delete_atom = x_->Atom("WM_DELETE_WINDOW");
    // With this protocol set, a window manager's close arrives as a ClientMessage that Handle
    // turns into WM_CLOSE. Without it the manager may simply cut the client's connection.
    XSetWMProtocols(dpy_, win_, &delete_atom, 1);

    XSizeHints* size = XAllocSizeHints();
    size->flags = USPosition | PPosition | PSize;
    size->x = rect_.x;
    size->y = rect_.y;
    size->width = rect_.width;
    size->height = rect_.height;
    XWMHints* hints = XAllocWMHints();
    hints->flags = InputHint | StateHint;
    hints->input = True;
    hints->initial_state = NormalState;
    XClassHint* cls = XAllocClassHint();
    // A local copy, because XClassHint wants writable pointers. It has to live until
    // XSetWMProperties has returned.
    std::string res_class = p.class_name.empty() ? "Korvalen" : p.class_name;
    cls->res_name = res_class.data();
    cls->res_class = res_class.data();
    XSetWMProperties(dpy_, win_, nullptr, nullptr, nullptr, 0, size, hints, cls);
    XFree(size);
    XFree(hints);
    XFree(cls);
    SetTitle(title_);
    return true;
}

void X11Window::SetTitle(const std::string& utf8) {
    title_ = utf8;
    if (destroyed_ || win_ == 0) return;
    const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
    const int n = static_cast<int>(utf8.size());
    // Newer window managers read _NET_WM_NAME, older ones WM_NAME. The length counts bytes, not
    // characters.
    XChangeProperty(dpy_, win_, x_->Atom("_NET_WM_NAME"), x_->Atom("UTF8_STRING"), 8,
                    PropModeReplace, bytes, n);
    XChangeProperty(dpy_, win_, XA_WM_NAME, x_->Atom("UTF8_STRING"), 8, PropModeReplace, bytes, n);
    XFlush(dpy_);
}

void X11Window::SetIcon(const PixelView& icon) {
    if (destroyed_ || icon.bgra == nullptr || icon.width <= 0 || icon.height <= 0) return;
    // _NET_WM_ICON: width, height, then one ARGB cardinal a pixel with the
    // colour not premultiplied.
    std::vector<unsigned long> data = {static_cast<unsigned long>(icon.width),
                                       static_cast<unsigned long>(icon.height)};
    for (int y = 0; y < icon.height; ++y) {
        const uint8_t* p = icon.bgra + size_t(y) * icon.stride;
        for (int x = 0; x < icon.width; ++x, p += 4) {
            const unsigned a = p[3];
            unsigned long argb = static_cast<unsigned long>(a) << 24;
            for (int c = 0; c < 3; ++c) {
                // Back to straight colour: 64 at alpha 128 gives (64 * 255 + 64) / 128 = 128. A
                // value above its alpha, such as 200 at alpha 100, would come to 510 and is
                // capped. The source order is blue, green, red, so c = 2 puts red in bits 16 to
                // 23.
                const unsigned v = a == 0 ? 0 : std::min(255u, (p[c] * 255u + a / 2) / a);
                argb |= static_cast<unsigned long>(v) << (8 * c);
            }
            data.push_back(argb);
        }
    }
    XChangeProperty(dpy_, win_, x_->Atom("_NET_WM_ICON"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(data.data()), static_cast<int>(data.size()));
    XFlush(dpy_);
}

void X11Window::SetWindowPos(int x, int y, int width, int height, uint32_t flags) {
    if (destroyed_) return;
    const bool move = !(flags & SWP_NOMOVE);
    // A size that is not positive counts as no resize, and so does the present size. A move is
    // sent even to the same place.
    const bool resize = !(flags & SWP_NOSIZE) && width > 0 && height > 0 &&
                        (width != rect_.width || height != rect_.height);
    if (move) rect_.x = x, rect_.y = y;
    if (resize) rect_.width = width, rect_.height = height;
    // The number the request sent just below will carry. Handle drops ConfigureNotify events with
    // a lower one, which would otherwise set rect_ back to an older place for a moment.
    if (move || resize) configure_serial_ = NextRequest(dpy_);
    if (move && resize) {
        XMoveResizeWindow(dpy_, win_, rect_.x, rect_.y, rect_.width, rect_.height);
    } else if (move) {
        XMoveWindow(dpy_, win_, rect_.x, rect_.y);
    } else if (resize) {
        XResizeWindow(dpy_, win_, rect_.width, rect_.height);
    }
    if (flags & SWP_SHOWWINDOW) ShowWindow(SW_SHOW);
    if (flags & SWP_HIDEWINDOW) ShowWindow(SW_HIDE);
    // rect_ already has the new size, so the ConfigureNotify that follows finds no difference and
    // sends no second WM_SIZE.
    if (resize) Send(WM_SIZE, SIZE_RESTORED, MakeLParam(rect_.width, rect_.height));
}

void X11Window::ShowWindow(int command) {
    if (destroyed_) return;
    if (command == SW_HIDE) {
        mapped_wanted_ = false;
        // Unlike a plain unmap this also sends the window manager a notice, which it needs when
        // the window is iconified and so already unmapped.
        XWithdrawWindow(dpy_, win_, x_->screen());
    } else if (command == SW_MINIMIZE) {
        if (iconic_) return;
        // Set before the request, so when the window manager's WM_STATE change arrives,
        // ReadWmState finds nothing new and does not send the message twice.
        iconic_ = true;
        XIconifyWindow(dpy_, win_, x_->screen());
        Send(WM_SIZE, SIZE_MINIMIZED, 0);
    } else {
        // Every command other than hide and minimize ends here: it shows, raises and restores.
        mapped_wanted_ = true;
        XMapRaised(dpy_, win_);
        if (iconic_) {
            iconic_ = false;
            Send(WM_SIZE, SIZE_RESTORED, MakeLParam(rect_.width, rect_.height));
        }
    }
    XFlush(dpy_);
}

Point X11Window::GetCursorPos() const {
    ::Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy_, x_->root(), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
}

bool X11Window::EnsureImage(int width, int height) {
    // Kept from frame to frame and remade only for another size. A new image starts without the
    // old pixels, which works because a resized frame makes Present send every row.
    if (image_ != nullptr && image_->width == width && image_->height == height) return true;
    FreeImage();
    Visual* visual = x_->visual().visual;
    if (x_->shm()) {
        // CreateSharedImage syncs before it returns, so a refused attach has set the code by the
        // test below. A null image means there was no segment; an error code means that the server
        // cannot read it.
        g_x_error = 0;
        image_ = CreateSharedImage(dpy_, visual, width, height, &shm_);
        if (image_ != nullptr && g_x_error == 0) {
            image_shm_ = true;
            return true;
        }
        // The server never attached this segment, so it is not asked to detach it.
        if (image_ != nullptr) ReleaseSharedImage(dpy_, image_, &shm_, false);
        image_ = nullptr;
    }
    // No shared memory (a remote display): plain image requests.
    image_ = XCreateImage(dpy_, visual, 32, ZPixmap, 0, nullptr, width, height, 32, 0);
    if (image_ == nullptr) return false;
    // Taken from malloc because XDestroyImage gives a plain image's data to free.
    image_->data = static_cast<char*>(std::malloc(size_t(image_->bytes_per_line) * height));
    if (image_->data == nullptr) {
        XDestroyImage(image_);
        image_ = nullptr;
        return false;
    }
    image_shm_ = false;
    return true;
}

void X11Window::FreeImage() {
    if (image_ == nullptr) return;
    if (image_shm_)
        ReleaseSharedImage(dpy_, image_, &shm_, true);
    else
        XDestroyImage(image_);  // frees a plain image's data
    image_ = nullptr;
    image_shm_ = false;
}

void X11Window::Present(const PixelView& f) {
    if (destroyed_ || f.bgra == nullptr || f.width <= 0 || f.height <= 0) return;
    const size_t row = size_t(f.width) * 4;
    const bool resized = !have_frame_ || last_.width != f.width || last_.height != f.height;
    if (resized) {
        last_.width = f.width;
        last_.height = f.height;
        last_.bgra.resize(row * f.height);
        row_runs_.assign(f.height, {});
    }
    // Only the rows that changed are copied, re-shaped and sent.
    int first = f.height, final = -1;
    // Starts true on a resize because the fresh runs are all empty: a wholly transparent row
    // equals them, so UpdateRowRuns reports no change, yet the shape must still be cut for the new
    // size.
    bool shape_changed = resized;
    for (int y = 0; y < f.height; ++y) {
        const uint8_t* src = f.bgra + size_t(y) * f.stride;
        uint8_t* dst = last_.bgra.data() + y * row;
        if (!resized && std::memcmp(dst, src, row) == 0) continue;
        std::memcpy(dst, src, row);
        // What goes out is one block from the first to the last changed row: changes in rows 3 and
        // 90 send rows 3 to 90.
        first = std::min(first, y);
        final = y;
        shape_changed |= UpdateRowRuns(y);
    }
    if (final < 0) return;  // the server shows this frame already
    have_frame_ = true;
    // The shape goes before the pixels, since the server discards what is drawn outside the
    // current shape.
    if (shape_changed) UpdateShape(false);
    PutRows(first, final);
}

bool X11Window::UpdateRowRuns(int y) {
    const uint8_t* px = last_.bgra.data() + size_t(y) * last_.width * 4;
    // Alpha >= 128 is the top bit of a pixel read as a little-endian word:
    // rows that are wholly in or wholly out (most of them) need no walk.
    uint32_t all = 0xFFFFFFFFu, any = 0;
    // `all` keeps a bit that every pixel has, `any` one that at least one pixel has. Alphas 255
    // and 200 leave the top bit in `all`, so one run spans the row; 255 and 100 leave it only in
    // `any`, so the row is walked; 100 and 0 leave it in neither.
    for (int x = 0; x < last_.width; ++x) {
        uint32_t word;
        std::memcpy(&word, px + 4 * x, 4);
        all &= word;
        any |= word;
    }
    std::vector<std::pair<short, short>>& runs = scratch_runs_;
    runs.clear();
    if (all & 0x80000000u) {
        runs.emplace_back(0, static_cast<short>(last_.width));
    } else if (any & 0x80000000u) {
        // Alphas 0, 200, 255, 90, 130 give the runs [1, 3) and [4, 5).
        for (int x = 0; x < last_.width;) {
            if (px[4 * x + 3] < 128) {
                ++x;
                continue;
            }
            int end = x;
            while (end < last_.width && px[4 * end + 3] >= 128) ++end;
            runs.emplace_back(static_cast<short>(x), static_cast<short>(end));
            x = end;
        }
    }
    if (runs == row_runs_[y]) return false;
    // The swap leaves the row's old storage in scratch_runs_ for the next call.
    row_runs_[y].swap(runs);
    return true;
}

void X11Window::PutFrame() {
    if (have_frame_) PutRows(0, last_.height - 1);
}

void X11Window::PutRows(int first, int final) {
    if (!EnsureImage(last_.width, last_.height)) return;
    const size_t row = size_t(last_.width) * 4;
    for (int y = first; y <= final; ++y) {
        uint8_t* dst =
            reinterpret_cast<uint8_t*>(image_->data) + size_t(y) * image_->bytes_per_line;
        const uint8_t* src = last_.bgra.data() + y * row;
        if (!x_->swap_bytes()) {
            std::memcpy(dst, src, row);
            continue;
        }
        // B, G, R, A becomes A, R, G, B, which a server reading the highest byte first takes as
        // the same pixel.
        for (int x = 0; x < last_.width; ++x) {
            dst[4 * x] = src[4 * x + 3];
            dst[4 * x + 1] = src[4 * x + 2];
            dst[4 * x + 2] = src[4 * x + 1];
            dst[4 * x + 3] = src[4 * x];
        }
    }
    const int rows = final - first + 1;
    if (image_shm_) {
        // The last argument asks for no completion event; the XSync below does the waiting
        // instead.
        XShmPutImage(dpy_, win_, gc_, image_, 0, first, 0, first, last_.width, rows, False);
        // The segment is written again for the next frame: wait until the
        // server has read this one.
        XSync(dpy_, False);
    } else {
        XPutImage(dpy_, win_, gc_, image_, 0, first, 0, first, last_.width, rows);
        XFlush(dpy_);
    }
}

// Present calls this unforced, so with a compositor no shape request goes out unless a cut shape
// is still set. CompositorChanged forces it, which clears the mask whatever shape_set_ says.
void X11Window::UpdateShape(bool force) {
    if (!x_->shape() || !have_frame_) return;
    if (x_->CompositorActive()) {
        // Blended: the whole window shows; no shape.
        if (shape_set_ || force) XShapeCombineMask(dpy_, win_, ShapeBounding, 0, 0, None, ShapeSet);
        shape_set_ = false;
        return;
    }
    // The runs of pixels with alpha >= 128 as y-x banded rectangles; rows
    // with the same runs make one band.
    std::vector<XRectangle> rects;
    // Rows 0 to 9 with the run [5, 20) and rows 10 to 49 with [0, 25) give two rectangles, 15 x 10
    // at 5,0 and 25 x 40 at 0,10. A band without runs adds none, so the window is open there.
    for (int y = 0; y < last_.height;) {
        int end = y + 1;
        while (end < last_.height && row_runs_[end] == row_runs_[y]) ++end;
        for (const auto& [x0, x1] : row_runs_[y]) {
            rects.push_back({x0, static_cast<short>(y), static_cast<unsigned short>(x1 - x0),
                             static_cast<unsigned short>(end - y)});
        }
        y = end;
    }
    // YXBanded promises bands from top to bottom, and within a band equal heights and runs from
    // left to right. The loops above keep to it; the server may refuse rectangles that do not.
    XShapeCombineRectangles(dpy_, win_, ShapeBounding, 0, 0, rects.data(),
                            static_cast<int>(rects.size()), ShapeSet, YXBanded);
    shape_set_ = true;
}

void X11Window::CompositorChanged() {
    if (destroyed_) return;
    UpdateShape(true);
    // The whole frame has to follow, because the server kept no pixels for the parts that the old
    // shape left out.
    PutFrame();
}

void X11Window::SaveForCaller() {
    if (!have_frame_ || win_ == 0) return;
    std::string error;
    const char* frame = std::getenv("KORVALEN_WINDOW_FRAME");
    if (frame != nullptr && *frame != '\0' && !WritePng(frame, last_.view(), &error))
        std::fprintf(stderr, "cannot save the last frame to %s: %s\n", frame, error.c_str());
    const char* grab = std::getenv("KORVALEN_WINDOW_GRAB");
    if (grab == nullptr || *grab == '\0' || !mapped_wanted_) return;
    // What the root shows over the window once the server has carried out
    // every request, clipped to the screen; the pixels outside the shape are
    // the root's.
    XSync(dpy_, False);
    // XGetImage on the root fails if the rectangle leaves the screen. A window at x -20 that is
    // 400 wide is read from 0 to 380.
    const int sx = std::max(rect_.x, 0), sy = std::max(rect_.y, 0);
    const int ex = std::min(rect_.x + rect_.width, DisplayWidth(dpy_, x_->screen()));
    const int ey = std::min(rect_.y + rect_.height, DisplayHeight(dpy_, x_->screen()));
    if (ex <= sx || ey <= sy) return;
    XImage* shown = XGetImage(dpy_, x_->root(), sx, sy, unsigned(ex - sx), unsigned(ey - sy),
                              AllPlanes, ZPixmap);
    if (shown == nullptr) {
        std::fprintf(stderr, "cannot read the screen for %s\n", grab);
        return;
    }
    Frame opaque;
    opaque.width = ex - sx;
    opaque.height = ey - sy;
    opaque.bgra.resize(size_t(opaque.width) * opaque.height * 4);
    const Visual* visual = DefaultVisual(dpy_, x_->screen());
    // Scales a channel of any width to 0..255. With mask 0xF800 the shift is 11 and the mask
    // becomes 31, so a stored 31 gives 255 and 16 gives 16 * 255 / 31 = 131.
    const auto channel = [](unsigned long pixel, unsigned long mask) {
        int shift = 0;
        while (mask != 0 && (mask & 1) == 0) mask >>= 1, ++shift;
        return uint8_t(((pixel >> shift) & mask) * 255 / (mask ? mask : 1));
    };
    for (int y = 0; y < opaque.height; ++y) {
        for (int x = 0; x < opaque.width; ++x) {
            const unsigned long pixel = XGetPixel(shown, x, y);
            uint8_t* out = opaque.bgra.data() + (size_t(y) * opaque.width + x) * 4;
            out[0] = channel(pixel, visual->blue_mask);
            out[1] = channel(pixel, visual->green_mask);
            out[2] = channel(pixel, visual->red_mask);
            // Full alpha also makes WritePng's division leave the colours as they are.
            out[3] = 255;
        }
    }
    XDestroyImage(shown);
    if (!WritePng(grab, opaque.view(), &error))
        std::fprintf(stderr, "cannot save the screen grab to %s: %s\n", grab, error.c_str());
}

void X11Window::Destroy() {
    if (destroyed_) return;
    // The pictures are saved while the window is still on the screen, and the handler gets
    // WM_DESTROY while the X window still exists. Only then do the resources go.
    SaveForCaller();
    Send(WM_DESTROY, 0, 0);
    mapped_wanted_ = false;
    Release();
    FinishDestroy();
}

void X11Window::Release() {
    if (win_ == 0) return;
    FreeImage();
    if (gc_ != nullptr) XFreeGC(dpy_, gc_);
    gc_ = nullptr;
    XDestroyWindow(dpy_, win_);
    XFlush(dpy_);
    // Once off the list, events still queued for this window find no target in HandleInput.
    x_->Forget(this);
    win_ = 0;
}

void X11Window::Handle(XEvent& e, bool deliver_input) {
    switch (e.type) {
        // Uncovering a window can bring several Expose events; `count` tells how many follow, so
        // the frame goes out once, at the last.
        case Expose:
            // The server keeps no copy of the window: the last frame goes out again.
            if (e.xexpose.count == 0) PutFrame();
            return;
        case ConfigureNotify: {
            // A notification from before our last move or resize was carried
            // out is stale: the rectangle we asked for holds.
            if (e.xconfigure.serial < configure_serial_) return;
            int rx = e.xconfigure.x, ry = e.xconfigure.y;
            // A window manager's synthetic event carries root coordinates. A real one is relative
            // to the parent, which may be the manager's frame, so its position is translated.
            if (!e.xconfigure.send_event) {
                ::Window child = 0;
                XTranslateCoordinates(dpy_, win_, x_->root(), 0, 0, &rx, &ry, &child);
            }
            rect_.x = rx;
            rect_.y = ry;
            if (e.xconfigure.width != rect_.width || e.xconfigure.height != rect_.height) {
                rect_.width = e.xconfigure.width;
                rect_.height = e.xconfigure.height;
                Send(WM_SIZE, SIZE_RESTORED, MakeLParam(rect_.width, rect_.height));
            }
            return;
        }
        case MapNotify:
            // Shown is active: without a window manager to hand it the
            // keyboard, the window takes the focus itself.
            if (!x_->HasWindowManager()) {
                XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
            }
            return;
        case UnmapNotify:
            if (button_held_) LoseGrab();  // an unviewable window loses its grab
            return;
        case PropertyNotify:
            // The window manager keeps this property, so a minimize or restore done from its side
            // is noticed here.
            if (e.xproperty.atom == x_->Atom("WM_STATE")) ReadWmState();
            return;
        case FocusIn:
        case FocusOut:
            // The pointer's own focus changes say nothing of the keyboard's.
            if (e.xfocus.detail != NotifyPointer) focused_ = e.type == FocusIn;
            return;
        default:
            break;
    }
    // While a modal dialog is open the window gets no input, but it keeps
    // track of the keys and the button let go meanwhile.
    switch (e.type) {
        case KeyPress:
        case KeyRelease:
            Key(e.xkey, e.type == KeyPress, deliver_input);
            return;
        case ButtonPress:
        case ButtonRelease:
            Button(e.xbutton, e.type == ButtonPress, deliver_input);
            return;
        default:
            break;
    }
    // During a modal dialog moves, crossings and close requests all end here.
    if (!deliver_input) return;
    switch (e.type) {
        case MotionNotify: {
            const uint32_t mods = ModifiersOf(e.xmotion.state, 0, false);
            SetInputModifiers(mods);
            Send(WM_MOUSEMOVE, MouseKeys(mods, button_held_), MakeLParam(e.xmotion.x, e.xmotion.y));
            return;
        }
        case EnterNotify:
            // Entering counts as a move, as the pointer may stop at the point of entry without a
            // MotionNotify. Crossings that a grab causes are left out.
            if (e.xcrossing.mode == NotifyNormal && !button_held_) {
                const uint32_t mods = ModifiersOf(e.xcrossing.state, 0, false);
                SetInputModifiers(mods);
                Send(WM_MOUSEMOVE, MouseKeys(mods, false),
                     MakeLParam(e.xcrossing.x, e.xcrossing.y));
            }
            return;
        case LeaveNotify:
            // While the button is held an ordinary crossing is ignored, because the grab keeps the
            // moves coming. A crossing that marks the end of a grab counts as a leave.
            if (e.xcrossing.mode == NotifyGrab) {
                // Another client took the pointer while the button was held.
                if (button_held_) LoseGrab();
                Leave();
            } else if (e.xcrossing.mode == NotifyUngrab || !button_held_) {
                Leave();
            }
            return;
        case ClientMessage:
            if (e.xclient.message_type == x_->Atom("WM_PROTOCOLS") && e.xclient.format == 32 &&
                static_cast<::Atom>(e.xclient.data.l[0]) == x_->Atom("WM_DELETE_WINDOW")) {
                Send(WM_CLOSE, 0, 0);
            }
            return;
        default:
            return;
    }
}

void X11Window::Key(XKeyEvent& e, bool press, bool deliver) {
    // Bits 13 and 14 of the state hold the keyboard layout in use: state 0x2001 is Shift in group
    // 1. Level 0 below asks for the key without Shift, so Shift with A still looks up XK_a.
    const int group = (e.state >> 13) & 3;
    const KeySym sym = XkbKeycodeToKeysym(dpy_, static_cast<KeyCode>(e.keycode), group, 0);
    const int vk = VirtualKey(sym);
    // Has to be worked out before the insert below, which would make every press look like a
    // repeat.
    const bool repeat = press && keys_down_.count(e.keycode) > 0;
    if (press) {
        keys_down_.insert(e.keycode);
    } else {
        keys_down_.erase(e.keycode);
    }
    if (vk == 0 || !deliver) return;
    SetInputModifiers(ModifiersOf(e.state, vk, press));
    // A repeat count of 1 in the low word and the X keycode in bits 16 to 23: keycode 38 gives
    // 0x260001.
    intptr_t lparam = 1 | (intptr_t{static_cast<int>(e.keycode) & 0xFF} << 16);
    if (repeat) lparam |= KF_REPEAT_BIT;
    // A release also carries the repeat bit, as the key was down before it.
    if (!press) lparam |= KF_REPEAT_BIT | KF_UP_BIT;
    Send(press ? WM_KEYDOWN : WM_KEYUP, static_cast<uintptr_t>(vk), lparam);
}

void X11Window::Button(XButtonEvent& e, bool press, bool deliver) {
    // X reports wheel steps as buttons too, so these are ignored here along with the other
    // buttons.
    if (e.button != Button1) return;
    if (!deliver) {
        // A release while a dialog holds the input ends the grab all the same.
        if (!press && button_held_) LoseGrab();
        return;
    }
    const uint32_t mods = ModifiersOf(e.state, 0, false);
    SetInputModifiers(mods);
    if (press) {
        button_held_ = true;  // the press's implicit grab
        Send(PressMessage(e.x, e.y), MouseKeys(mods, true), MakeLParam(e.x, e.y));
        return;
    }
    // No press is on record when the grab was lost earlier or the press fell into a modal dialog,
    // so no WM_LBUTTONUP goes out.
    if (!button_held_) return;
    button_held_ = false;
    Send(WM_LBUTTONUP, MouseKeys(mods, false), MakeLParam(e.x, e.y));
    // Tells EndGrab whether the pointer ended inside the window. At width 200, x 199 is inside and
    // 200 is not.
    EndGrab(e.x >= 0 && e.y >= 0 && e.x < rect_.width && e.y < rect_.height);
}

void X11Window::LoseGrab() {
    button_held_ = false;
    EndGrab(true);
}

void X11Window::ReadWmState() {
    ::Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const ::Atom wm_state = x_->Atom("WM_STATE");
    if (XGetWindowProperty(dpy_, win_, wm_state, 0, 2, False, wm_state, &type, &format, &count,
                           &after, &data) != Success ||
        data == nullptr) {
        return;
    }
    // Format-32 items come back as longs. An empty property gives 0, which matches neither state
    // below and changes nothing.
    const long state = count > 0 && format == 32 ? reinterpret_cast<long*>(data)[0] : 0;
    XFree(data);
    if (state == IconicState && !iconic_) {
        iconic_ = true;
        Send(WM_SIZE, SIZE_MINIMIZED, 0);
    } else if (state == NormalState && iconic_) {
        iconic_ = false;
        Send(WM_SIZE, SIZE_RESTORED, MakeLParam(rect_.width, rect_.height));
    }
}

}  // namespace

std::unique_ptr<WindowSystem> OpenX11WindowSystem(const std::string& display, std::string* error) {
    auto system = std::make_unique<X11WindowSystem>();
    // On failure the unique_ptr frees the system, whose destructor closes the connection if it was
    // opened; `error` holds the reason.
    if (!system->Open(display, error)) return nullptr;
    return system;
}

}  // namespace platform
