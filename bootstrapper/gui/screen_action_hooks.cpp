// The screen actions' side of the controller until the screen actions are
// built (bootstrapper/gui/screen_actions.cpp replaces this file): no action
// is bound, and a language change is only logged.
#include "bootstrapper/gui/gui_controller.h"
#include "core/log/log.h"
#include "ui/screen.h"
#include "ui/selectable.h"

namespace Bootstrapper {

void GuiController::BindActions(ui::Screen&) {}

void GuiController::SelectLanguage(ui::Selectable& item) {
    if (!item.selected) return;
    TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelDebug)
        << "Selected language: " << item.value;
}

}  // namespace Bootstrapper
