#pragma once

#include <string>

#include "bootstrapper/gui/gui_controller.h"

namespace Bootstrapper::testing {

// A controller with no window behind it: its window operations do nothing,
// for tests of the flow and the Agent adapter that need only the shared
// fields and the queued work.
class WindowlessController : public GuiController {
public:
    explicit WindowlessController(const BootstrapMaker& make) : GuiController(make) {}

    void FitToScreen() override {}
    bool ChooseInstallFolder(std::string&, const std::string&) override { return false; }
    void SetProgressText() override {}
    void ShowError() override {}
    void Redraw() override {}
    void HideAndMessageBox() override {}
    void Close() override {}
    void SetTitle() override {}
    void DragWindow(float, float) override {}
    void Minimize() override {}
};

}  // namespace Bootstrapper::testing
