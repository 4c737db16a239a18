#include "bootstrapper/gui/win32_app.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "accessibility/atk/window_binding.h"
#include "accessibility/control_providers.h"
#include "accessibility/registry.h"
#include "accessibility/screen_provider.h"
#include "bootstrapper/boot_utilities.h"
#include "bootstrapper/bootstrap.h"
#include "bootstrapper/gui/gamepad.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/service_endpoints.h"
#include "core/file/file_system.h"
#include "core/log/log.h"
#include "core/time/time.h"
#include "platform/draw/font.h"
#include "platform/resources.h"
#include "ui/button.h"
#include "ui/drawing.h"
#include "ui/png_loader.h"
#include "ui/screen.h"
#include "ui/selectable.h"
#include "ui/string_table.h"

namespace Bootstrapper {
namespace {

tarn::log::Source& Log() {
    return tarn::log::GetMainSource();
}

uint64_t NowMs() {
    return Korvalen::Time::MonotonicMilliseconds();
}

// The program's fonts, added once for the process and never removed.
void AddProgramFonts() {
    static bool added = false;
    if (added) return;
    added = true;
    for (const char* name : {"NotoSans-Bold-Minimal.ttf", "NotoSans-Regular-Minimal.ttf",
                             "ObjectSans-Bold-Minimal.ttf"}) {
        const auto bytes = platform::FindResource("FONT", name);
        // A missing font leaves the texts to the system's fonts.
        if (!bytes.empty()) platform::draw::AddMemoryFont(bytes);
    }
}

// The program icon: the "ICON" resource, a PNG.
platform::draw::SurfaceHandle LoadIcon() {
    const auto bytes = platform::FindResource("ICON", "ICON");
    if (bytes.empty()) return nullptr;
    CReadFromBuffer stream(bytes.data(), static_cast<int32_t>(bytes.size()));
    return LoadPng(stream);
}

std::string PercentEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

size_t LastSeparator(const std::string& path) {
    return path.find_last_of("/\\");
}

// The frontmost shown layer under the point that `takes` accepts, or null.
template <typename Takes>
ui::Layer* FrontLayerAt(const ui::Screen& screen, float x, float y, Takes takes) {
    for (auto it = screen.layers.rbegin(); it != screen.layers.rend(); ++it) {
        ui::Layer* layer = it->get();
        if (layer->visible && takes(*layer) && layer->HitTest(x, y)) return layer;
    }
    return nullptr;
}

bool Interactive(const ui::Layer& layer) {
    return layer.IsInteractive();
}

bool Hoverable(const ui::Layer& layer) {
    return layer.AcceptsHover();
}

}  // namespace

void FatalError(const std::string& text) {
    TARN_LOG(Log(), tarn::log::kLevelError) << "Fatal error: " << text;
    platform::ShowMessageBoxWithoutWindow(text, "Error!", platform::MB_ICONERROR);
    std::fflush(nullptr);
    // The worker may still run: nothing of the process is torn down under it.
    std::_Exit(1);
}

std::string MakeErrorHelpUrl(const std::string& locale, const std::string& code) {
    return "https://" + GetHelpHost() + "/App/" + PercentEncode(locale) + "/setup/error/" +
           PercentEncode(code);
}

bool IsPlainPathText(const std::string& text) {
    for (const unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

bool IsSinglePathComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string::npos && IsPlainPathText(name);
}

Win32App::Win32App() : Win32App([](GuiController* c) { return std::make_shared<Bootstrap>(c); }) {}

Win32App::Win32App(const BootstrapMaker& make, platform::WindowSystem* systemIn)
    : GuiController(make), system(systemIn) {}

Win32App::~Win32App() {
    accessibilityBridge.reset();
    accessibility::ClientToScreenHook() = nullptr;
    if (hwnd) {
        hwnd->Destroy();
        hwnd.reset();
    }
}

void Win32App::Open() {
    if (!system) {
        std::string error;
        ownedSystem = platform::OpenWindowSystem(&error);
        if (!ownedSystem) {
            TARN_LOG(Log(), tarn::log::kLevelError) << "No window system: " << error;
            FatalError("Window registration Failed!");
        }
        system = ownedSystem.get();
    }
    const platform::WindowRect monitor = system->GetPrimaryMonitor();
    // The window has no frame: its outer size is its client size.
    const platform::Point at = platform::InitialWindowPosition(monitor, width, height);
    std::string error;
    hwnd = system->CreateWindow({className, GetWindowTitleText(), at.x, at.y, width, height}, this,
                                &error);
    if (!hwnd) {
        TARN_LOG(Log(), tarn::log::kLevelError) << "Window creation failed: " << error;
        FatalError("Window creation failed");
    }
    if (const platform::draw::SurfaceHandle icon = LoadIcon()) {
        hwnd->SetIcon(
            {icon->pixels(), icon->width(), icon->height(), static_cast<int>(icon->stride())});
    }
    // The accessibility providers place the layers on the screen.
    accessibility::ClientToScreenHook() = [this](int32_t& x, int32_t& y) {
        if (!hwnd) return;
        const platform::WindowRect r = hwnd->GetRect();
        x += r.x;
        y += r.y;
    };
    // Screen readers read the window through the accessibility bus; the
    // bridge turns on every tick and whenever its descriptors are ready.
    accessibilityBridge = std::make_unique<accessibility::atk::BridgeBinding>(
        *system, accessibility::atk::BridgeOptions{
                     "Tarnwick-Setup.exe", [this] { return hwnd ? hwnd->GetTitle() : ""; }});
}

void Win32App::StartWorker() {
    if (!bootstrap) return;
    if (bootstrap->StartWorker()) return;
    // Without its worker the flow would show "Initializing" for ever.
    TARN_LOG(Log(), tarn::log::kLevelError) << "The Bootstrapper thread could not be started";
    bootstrap->PostException(
        BootstrapperException(2000, {{"message", "The Bootstrapper thread could not be started"}}));
    bootstrapFinished.exchange(true);
}

void Win32App::Run() {
    Open();
    StartWorker();
    Gamepad::Get();
    hwnd->SetTimer(kPadTimer, kPadPeriodMs);
    exitCode = system->RunMessageLoop();
    quitSeen = true;
}

std::string Win32App::GetWindowTitleText() {
    const bool setup = !bootstrap || bootstrap->IsSetupMode();
    return ResolveText(setup ? "{WindowTitle_Setup}" : "{WindowTitle_Launcher}");
}

intptr_t Win32App::WindowProc(platform::Window& window, uint32_t message, uintptr_t wparam,
                              intptr_t lparam) {
    // Whatever a handler throws (a screen that cannot be built) ends the
    // program here rather than unwinding through the window system.
    try {
        return Route(window, message, wparam, lparam);
    } catch (const std::exception& e) {
        FatalError(e.what());
    } catch (...) {
        FatalError("Unknown error");
    }
}

intptr_t Win32App::Route(platform::Window& window, uint32_t message, uintptr_t wparam,
                         intptr_t lparam) {
    const float x = static_cast<float>(platform::GetXLParam(lparam));
    const float y = static_cast<float>(platform::GetYLParam(lparam));
    ui::Screen* screen = currentScreen;
    switch (message) {
        case platform::WM_CREATE:
            AddProgramFonts();
            window.SetTimer(kTickTimer, kTickPeriodMs);
            return 0;
        case platform::WM_DESTROY:
            system->PostQuitMessage(0);
            return 0;
        case platform::WM_SIZE:
            if (wparam == platform::SIZE_RESTORED) FitToScreen();
            return 0;
        case platform::WM_PAINT:
            Render();
            return 0;
        case platform::WM_CLOSE:
            RequestQuit();
            return 0;
        case platform::WM_GETOBJECT:
            if (lparam != platform::UiaRootObjectId) return 0;
            // The caller owns the added reference.
            return reinterpret_cast<intptr_t>(
                accessibility::GetProviderRegistry().GetScreenProvider());
        // Keys and the pointer change looks (focus, hover, pressed) that the
        // frame's inputs do not see: the next tick draws anew.
        case platform::WM_KEYDOWN:
            frameStale = true;
            DispatchKeyDown(ui::TranslateKey(static_cast<int>(wparam)), ui::GetModifierState());
            return 0;
        case platform::WM_KEYUP:
            frameStale = true;
            KeyUp(ui::TranslateKey(static_cast<int>(wparam)), ui::GetModifierState());
            return 0;
        case platform::WM_TIMER:
            if (wparam == kPadTimer) {
                PadTick();
            } else {
                Update();
                if (accessibilityBridge) accessibilityBridge->Turn();
            }
            return 0;
        case platform::WM_MOUSEMOVE:
            frameStale = true;
            MouseMove(x, y);
            return 0;
        case platform::WM_LBUTTONDOWN:
        case platform::WM_LBUTTONDBLCLK:
            frameStale = true;
            MousePress(x, y);
            return 0;
        case platform::WM_LBUTTONUP:
            frameStale = true;
            MouseRelease(x, y);
            return 0;
        case platform::WM_CAPTURECHANGED:
            frameStale = true;
            if (screen) screen->captured = nullptr;
            return 0;
        case platform::WM_MOUSELEAVE:
            frameStale = true;
            if (screen && screen->hovered) {
                ui::Layer* hovered = screen->hovered;
                screen->hovered = nullptr;
                hovered->OnMouseLeave(0, 0);
            }
            trackingLeave = false;
            return 0;
        default:
            return 0;
    }
}

void Win32App::PadTick() {
    if (!hwnd) return;
    Gamepad::Get().Tick(hwnd->HasFocus(), hwnd->IsIconic(),
                        [this](bool keyDown, int32_t key, int32_t modifiers) {
                            frameStale = true;
                            if (keyDown) {
                                DispatchKeyDown(key, modifiers);
                            } else {
                                KeyUp(key, modifiers);
                            }
                        });
}

void Win32App::KeyUp(int32_t code, int32_t modifiers) {
    if (!currentScreen) return;
    if (ui::Layer* focused = currentScreen->focus_order.Current()) focused->KeyUp(code, modifiers);
}

void Win32App::DispatchKeyDown(int32_t code, int32_t modifiers) {
    if (code == ui::kKeyEscape) {
        RequestQuit();
        return;
    }
    if (!currentScreen) return;
    ui::FocusList& order = currentScreen->focus_order;
    ui::Layer* current = order.Current();
    if (code == ui::kKeyTab) {
        ui::Layer* next =
            (modifiers & ui::kModShift) ? order.PreviousVisible() : order.NextVisible();
        if (next) order.SetCurrent(next);
        return;
    }
    if (!current) return;
    if (code == ui::kKeyReturn && current->LayerKind() == ui::kKindRadioButtonPanel) {
        if (ui::Layer* next = order.NextVisible()) order.SetCurrent(next);
        return;
    }
    current->KeyDown(code, modifiers);
}

void Win32App::MousePress(float x, float y) {
    pressX = static_cast<int32_t>(x);
    pressY = static_cast<int32_t>(y);
    if (hwnd) hwnd->SetCapture();
    ui::Screen* screen = currentScreen;
    if (!screen) return;
    if (ui::Layer* layer = FrontLayerAt(*screen, x, y, Interactive)) {
        screen->captured = layer;
        layer->OnMouseDown(x, y);
    }
}

void Win32App::MouseRelease(float x, float y) {
    // The release may switch screens (a confirmed language): the capture is
    // cleared on the screen that took the press, before the layer acts.
    if (ui::Screen* screen = currentScreen) {
        if (ui::Layer* captured = screen->captured) {
            screen->captured = nullptr;
            captured->OnMouseUp(x, y);
        } else if (ui::Layer* layer = FrontLayerAt(*screen, x, y, Interactive)) {
            layer->OnMouseUp(x, y);
        }
    }
    if (hwnd) hwnd->ReleaseCapture();
}

void Win32App::MouseMove(float x, float y) {
    ui::Screen* screen = currentScreen;
    if (!screen) return;
    if (screen->captured) {
        screen->captured->OnMouseMove(x, y);
        return;
    }
    if (!trackingLeave && hwnd) trackingLeave = hwnd->TrackMouseLeave();
    ui::Layer* found = FrontLayerAt(*screen, x, y, Hoverable);
    if (screen->hovered && screen->hovered != found) {
        ui::Layer* old = screen->hovered;
        screen->hovered = nullptr;
        old->OnMouseLeave(x, y);
    }
    if (found) {
        screen->hovered = found;
        found->OnMouseEnter(x, y);
    }
}

Win32App::FrameInputs Win32App::CurrentFrameInputs() const {
    return {currentScreen, overallProgress.load(), progressZone.load(), uiState,
            progressText,  shownErrorCode,         workItemsRun};
}

void Win32App::RenderIfChanged() {
    if (!frameStale && CurrentFrameInputs() == drawnInputs) return;
    Render();
}

void Win32App::Render() {
    if (!hwnd || hwnd->IsDestroyed()) return;
    frameStale = false;
    drawnInputs = CurrentFrameInputs();
    const platform::WindowRect rect = hwnd->GetRect();
    if (rect.width <= 0 || rect.height <= 0) return;
    if (!backBuffer || backBuffer->width() != rect.width || backBuffer->height() != rect.height) {
        backBuffer = platform::draw::Surface::Create(rect.width, rect.height);
        if (!backBuffer) return;
    }
    backBuffer->Clear();
    if (currentScreen) {
        for (auto& layer : currentScreen->layers) {
            if (layer->visible) layer->Draw(*backBuffer);
        }
    }
    hwnd->Present({backBuffer->pixels(), backBuffer->width(), backBuffer->height(),
                   static_cast<int>(backBuffer->stride())});
}

void Win32App::FitToScreen() {
    if (!hwnd || !currentScreen || currentScreen->layers.empty()) return;
    const ui::Box& bounds = currentScreen->layers.front()->bounds;
    const int w = static_cast<int>(bounds.w);
    const int h = static_cast<int>(bounds.h);
    if (w <= 0 || h <= 0) return;
    const platform::WindowRect to =
        platform::FitWindowRect(hwnd->GetRect(), w, h, system->GetPrimaryMonitor());
    hwnd->SetWindowPos(to.x, to.y, to.width, to.height, platform::SWP_SHOWWINDOW);
}

bool Win32App::ChooseInstallFolder(std::string& path, const std::string& folderName) {
    if (!hwnd) return false;
    platform::FolderPickerRequest request;
    const size_t cut = LastSeparator(path);
    request.start_folder = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
    for (char& c : request.start_folder) {
        if (c == '\\') c = '/';
    }
    request.title = StringTable::Lookup("WindowTitle_Choose_Folder");
    request.ok_label = StringTable::Lookup("Btn_SelectFolder");
    request.owner = hwnd.get();
    std::string picked;
    if (!system->ChooseFolder(request, &picked) || picked.empty()) return false;
    if (!IsPlainPathText(picked)) {
        TARN_LOG(Log(), tarn::log::kLevelWarning)
            << "The chosen folder holds control characters and is not used";
        return false;
    }
    // A folder that does not exist yet stands for its parent.
    if (Korvalen::File::GetPathKind(picked.c_str()) == Korvalen::File::kPathMissing) {
        const size_t last = LastSeparator(picked);
        if (last != std::string::npos) picked.resize(last + 1);
    }
    if (IsSinglePathComponent(folderName)) {
        path = JoinPathWhole(picked, folderName);
    } else {
        if (!folderName.empty()) {
            TARN_LOG(Log(), tarn::log::kLevelWarning)
                << "The product's folder name is not one folder and is not appended";
        }
        path = picked;
    }
    return true;
}

void Win32App::SetProgressText() {
    if (!currentScreen) return;
    const float progress = overallProgress.load();
    const uint64_t now = NowMs();
    if (!textShown || now - lastTextTick >= kTextRefreshMs) {
        if (auto* text = currentScreen->FindLayer<ui::Label>("bootstrap_text")) {
            std::string shown = ui::FormatPercent(progressText, progress);
            if (shown != text->display_text) {
                text->display_text = std::move(shown);
                frameStale = true;
                if (hwnd) hwnd->InvalidateRect();
            }
        }
        textShown = true;
        lastTextTick = now;
    }
    if (auto* bar = currentScreen->FindLayer<ui::Progress>("bootstrap_progress")) {
        bar->percent = progress;
        accessibility::RaiseRangeValueChanged(*bar);
    }
}

void Win32App::ShowError() {
    if (!currentScreen) return;
    const PostedError error = ReadError();
    // Showing the screen again resolved its texts anew: they are set again.
    if (error.code != shownErrorCode || errorShownOnScreen != screensShown) {
        errorShownOnScreen = screensShown;
        if (auto* text = currentScreen->FindLayer<ui::Label>("error_text")) {
            text->display_text = error.message;
        }
        if (auto* link = currentScreen->FindLayer<ui::Link>("error_link")) {
            link->display_text = StringTable::Lookup("Error_Link_Label") + ": " + error.code;
            link->resolved_url =
                MakeErrorHelpUrl(locator ? locator->GetCurrentLocale() : "", error.code);
        }
        shownErrorCode = error.code;
    }
    RenderIfChanged();
    // Nobody can answer a headless window that no process controls: its
    // error screen ends the run once it is drawn.
    if (system && system->IsHeadless() && !system->Headless()->Controlled() &&
        !quitAfterErrorShown) {
        quitAfterErrorShown = true;
        RequestQuit();
    }
}

void Win32App::Redraw() {
    if (currentScreen) RenderIfChanged();
}

void Win32App::HideAndMessageBox() {
    if (hwnd) hwnd->ShowWindow(platform::SW_HIDE);
    if (system) {
        system->ShowMessageBox(ReadError().message, GetWindowTitleText(), platform::MB_ICONWARNING);
    }
}

void Win32App::Close() {
    if (system) system->PostQuitMessage(ShutdownFromError() ? 1 : 0);
    if (hwnd) hwnd->Destroy();
    // The root announces the window's end and lets go of its screen.
    accessibility::ScreenProvider::Create(nullptr);
}

void Win32App::SetTitle() {
    if (hwnd) hwnd->SetTitle(GetWindowTitleText());
}

void Win32App::DragWindow(float, float) {
    if (!hwnd) return;
    const platform::Point cursor = hwnd->GetCursorPos();
    hwnd->SetWindowPos(cursor.x - pressX, cursor.y - pressY, 0, 0, platform::SWP_NOSIZE);
}

void Win32App::Minimize() {
    if (hwnd && !hwnd->IsIconic()) hwnd->ShowWindow(platform::SW_MINIMIZE);
}

}  // namespace Bootstrapper
