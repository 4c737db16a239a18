#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bootstrapper/gui/gui_controller.h"
#include "platform/draw/surface.h"
#include "platform/window.h"

namespace accessibility::atk {
class BridgeBinding;
}

// The installer window: the controller's concrete window on the platform's
// window system. It creates the window hidden, starts the setup flow's
// worker, runs the message loop with the controller's tick (timer 0) and the
// pad's poll (timer 1), routes mouse and keyboard input to the layers of the
// current screen, draws the screen into its back buffer and presents it with
// per-pixel alpha, and carries out the controller's window operations.
namespace Bootstrapper {

class Win32App : public GuiController, public platform::WindowHandler {
public:
    static constexpr int32_t kWidth = 496;
    static constexpr int32_t kHeight = 176;
    static constexpr uintptr_t kTickTimer = 0;
    static constexpr uintptr_t kPadTimer = 1;
    static constexpr uint32_t kTickPeriodMs = 1;
    static constexpr uint32_t kPadPeriodMs = 16;
    // The bootstrap screen's progress line changes at most this often.
    static constexpr uint64_t kTextRefreshMs = 100;

    // The setup flow on the window system the environment asks for.
    Win32App();
    // The flow that `make` creates, on `system` (not owned; null: the one the
    // environment asks for, opened by Run or Open).
    explicit Win32App(const BootstrapMaker& make, platform::WindowSystem* system = nullptr);
    // Destroys the window (when Close did not) before the controller goes.
    ~Win32App() override;

    // Opens the window, starts the worker and the pad's timer, runs the
    // message loop until the first quit; `exitCode` is its code.
    void Run();
    // The first part of Run: the window system, then the window, created
    // hidden; a failure is fatal.
    void Open();
    // The second part: the "Bootstrapper" worker; when it cannot start, the
    // flow ends at once with an error on the error screen.
    void StartWorker();

    intptr_t WindowProc(platform::Window& window, uint32_t message, uintptr_t wparam,
                        intptr_t lparam) override;
    // Draws the visible layers of the current screen into the back buffer and
    // presents it.
    void Render();
    // The key press: Escape quits, Tab and Shift+Tab move the focus, Return
    // on the language panel moves on; the rest goes to the focused layer.
    void DispatchKeyDown(int32_t code, int32_t modifiers);
    // The window title of the mode.
    std::string GetWindowTitleText();

    void FitToScreen() override;
    bool ChooseInstallFolder(std::string& path, const std::string& folderName) override;
    void SetProgressText() override;
    void ShowError() override;
    void Redraw() override;
    void HideAndMessageBox() override;
    void Close() override;
    void SetTitle() override;
    void DragWindow(float x, float y) override;
    void Minimize() override;

    platform::Window* GetWindow() const { return hwnd.get(); }
    // The frame last drawn (null before the first).
    const platform::draw::SurfaceHandle& GetBackBuffer() const { return backBuffer; }

    int32_t exitCode = 0;
    int32_t width = kWidth;
    int32_t height = kHeight;
    std::string className = "Korvalen Bootstrapper";
    bool quitSeen = false;
    std::unique_ptr<platform::Window> hwnd;
    std::string shownErrorCode;
    uint64_t errorShownOnScreen = 0;  // screensShown when the error texts were set
    uint64_t lastTextTick = 0;        // milliseconds of the monotonic clock
    bool textShown = false;           // the bootstrap text was set once
    bool trackingLeave = false;
    int32_t pressX = 0;
    int32_t pressY = 0;

private:
    void MousePress(float x, float y);
    void MouseRelease(float x, float y);
    void MouseMove(float x, float y);
    void PadTick();
    void KeyUp(int32_t code, int32_t modifiers);
    intptr_t Route(platform::Window& window, uint32_t message, uintptr_t wparam, intptr_t lparam);

    // What a frame shows of the controller: the tick draws again only when
    // it changed, or when input or a resize may have changed the layers.
    struct FrameInputs {
        const ui::Screen* screen = nullptr;
        float progress = -1;
        int32_t zone = -1;
        int32_t state = -1;
        std::string progressText;
        std::string errorCode;
        uint64_t workItems = 0;
        bool operator==(const FrameInputs&) const = default;
    };
    FrameInputs CurrentFrameInputs() const;
    // Draws when the frame may have changed since the last one.
    void RenderIfChanged();

    bool frameStale = true;
    FrameInputs drawnInputs;
    std::unique_ptr<platform::WindowSystem> ownedSystem;
    platform::WindowSystem* system = nullptr;
    platform::draw::SurfaceHandle backBuffer;
    bool quitAfterErrorShown = false;
    // The window on the desktop's accessibility bus, from Open to the end.
    std::unique_ptr<accessibility::atk::BridgeBinding> accessibilityBridge;
};

// Shows the text in an error box with the caption "Error!" and ends the
// process with exit code 1.
[[noreturn]] void FatalError(const std::string& text);

// The error screen's help address: HTTPS on the help host, the locale and
// the error code percent-encoded into "/App/<locale>/setup/error/<code>".
std::string MakeErrorHelpUrl(const std::string& locale, const std::string& code);

// Whether the text may stand in a path the user picked: no control
// characters.
bool IsPlainPathText(const std::string& text);
// Whether the name is one path component: not empty, no separator, not "."
// or "..", no control characters.
bool IsSinglePathComponent(const std::string& name);

}  // namespace Bootstrapper
