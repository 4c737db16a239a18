#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/key_state.h"
#include "platform/window.h"

// What both back ends share: timers, the message loop's passes, modal waits,
// the modifier state of the input being delivered, and double-click
// detection. A back end supplies its input (file descriptors to wait on and a
// function that delivers whatever is ready).
namespace platform::window_internal {

class LoopWindowSystem;

// The part of a window that the loop drives.
class LoopWindow : public Window {
public:
    LoopWindow(LoopWindowSystem* system, WindowHandler* handler);
    ~LoopWindow() override;

    void SetTimer(uintptr_t id, uint32_t period_ms) override;
    void KillTimer(uintptr_t id) override;
    void InvalidateRect() override { paint_pending_ = true; }
    bool IsDestroyed() const override { return destroyed_; }

    // The capture rides on the button's grab, which the back end reports.
    void SetCapture() override { captured_ = !destroyed_; }
    void ReleaseCapture() override { captured_ = false; }
    bool HasCapture() const override { return captured_; }
    bool TrackMouseLeave() override {
        tracking_leave_ = !destroyed_;
        return tracking_leave_;
    }

    // Delivers a message to the handler (nothing once destroyed).
    intptr_t Send(uint32_t message, uintptr_t wparam, intptr_t lparam);
    intptr_t SendMessage(uint32_t message, uintptr_t wparam, intptr_t lparam) override {
        return Send(message, wparam, lparam);
    }
    // A left-button press: WM_LBUTTONDBLCLK when it follows the last press
    // within the double-click time and distance, else WM_LBUTTONDOWN.
    uint32_t PressMessage(int x, int y);

    bool paint_pending_ = false;

protected:
    // Marks the window destroyed after sending WM_DESTROY; removes its timers.
    void FinishDestroy();
    // The button's grab is over: a capture still held is lost with it
    // (WM_CAPTURECHANGED); a pointer no longer inside has left.
    void EndGrab(bool inside);
    // WM_MOUSELEAVE, once for each TrackMouseLeave.
    void Leave();

    bool captured_ = false;
    bool tracking_leave_ = false;

    LoopWindowSystem* system_;
    WindowHandler* handler_;
    bool destroyed_ = false;

private:
    uint64_t last_press_ns_ = 0;
    int last_press_x_ = 0;
    int last_press_y_ = 0;
    bool last_was_double_ = false;
};

class LoopWindowSystem : public WindowSystem {
public:
    int RunMessageLoop() override;
    bool PumpMessages(int timeout_ms) override;
    void PostQuitMessage(int exit_code) override;
    bool QuitPosted() const override { return quit_posted_; }
    int QuitCode() const override { return quit_code_; }
    const std::vector<ShownDialog>& ShownDialogs() const override { return dialogs_; }

    int AddFdWatch(int fd, short events, FdCallback callback) override;
    void RemoveFdWatch(int watch_id) override;

    void AddTimer(LoopWindow* window, uintptr_t id, uint32_t period_ms);
    void RemoveTimer(LoopWindow* window, uintptr_t id);
    void RemoveWindow(LoopWindow* window);
    void AddWindow(LoopWindow* window) { windows_.push_back(window); }

protected:
    // The back end's descriptors to wait on for input.
    virtual void InputFds(std::vector<pollfd>* fds) = 0;
    // Reads and handles everything that is ready without waiting; input
    // messages reach windows only when `deliver_input` (not inside a modal
    // dialog). Answers whether it delivered anything.
    virtual bool HandleInput(bool deliver_input) = 0;
    // Whether input is queued already (so the loop must not wait).
    virtual bool InputQueued() { return false; }

    // Runs timers and paints (input held back) until `done` answers true,
    // waiting on the back end and on `extra_fd` (when >= 0) in between.
    void RunModal(const std::function<bool()>& done, int extra_fd);
    // Runs the program with its standard output read into `output`, in a
    // modal wait. False when it cannot be started; else its exit code.
    bool RunDialogProgram(const std::vector<std::string>& argv, std::string* output,
                          int* exit_code);
    // Records a message box (and writes it to stderr) or a folder picker.
    void NoteMessageBox(const std::string& text, const std::string& caption, uint32_t icon);
    void NoteFolderPicker(const FolderPickerRequest& request);
    bool in_modal_ = false;
    std::vector<ShownDialog> dialogs_;

private:
    struct Timer {
        LoopWindow* window;
        uintptr_t id;
        uint64_t period_ns;
        uint64_t due_ns;
    };
    // Delivers what is ready: input, due timers, paints. Answers whether
    // anything was delivered.
    bool DeliverReady(bool deliver_input);
    bool FireDueTimers();
    bool DeliverPaints();
    // Runs the callbacks of the watched descriptors that are ready now.
    bool ServeFdWatches();
    // Waits for input, `extra_fd` or the next timer, at most `timeout_ms`
    // (-1: until one of them).
    void Wait(int timeout_ms, int extra_fd);

    struct FdWatch {
        int id;
        int fd;
        short events;
        FdCallback callback;
    };
    std::vector<FdWatch> watches_;
    int next_watch_id_ = 1;
    std::vector<Timer> timers_;
    std::vector<LoopWindow*> windows_;
    bool quit_posted_ = false;
    int quit_code_ = 0;
};

// Whether the environment asks for the headless back end: KORVALEN_WINDOW is
// "headless", or no DISPLAY is set.
bool HeadlessWanted();

// The zenity program (KORVALEN_ZENITY when set), or empty when not found.
std::string FindDialogProgram();
// zenity's arguments for a message box and for the folder picker.
std::vector<std::string> MessageBoxArguments(const std::string& program, const std::string& text,
                                             const std::string& caption, uint32_t icon);
std::vector<std::string> FolderPickerArguments(const std::string& program,
                                               const FolderPickerRequest& request);
// "warning", "error" or "info" for the icon.
const char* MessageBoxKind(uint32_t icon);

// Writes the frame as an RGBA PNG (colour divided by alpha again).
bool WritePng(const std::string& path, const PixelView& frame, std::string* error);

}  // namespace platform::window_internal
