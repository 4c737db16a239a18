#pragma once

#include <memory>

#include "bootstrapper/agent_manager.h"
#include "bootstrapper/bootstrap.h"
#include "bootstrapper/gui/gui_controller.h"
#include "bootstrapper/install_context.h"

namespace Bootstrapper::testing {

// The Agent adapter with an install context of its own and no Agent behind
// it: what the window's install form talks to.
class ContextAgentManager : public AgentManager {
public:
    using AgentManager::AgentManager;
    SimpleInstallContext& UseContext(GuiController* controller) {
        installContext_ =
            SimpleInstallContext::Create(controller, nullptr, "tarnwick", "", "qpa", "enUS", "US");
        installContext_->SetPresenter(formPresenter_);
        return *installContext_;
    }
};

// Puts a ContextAgentManager in place of the flow's adapter, with the
// window's hooks on it as the controller's construction sets them.
inline ContextAgentManager& UseContextAgentManager(GuiController& controller) {
    auto agent = std::make_unique<ContextAgentManager>(controller.locator);
    ContextAgentManager& held = *agent;
    controller.bootstrap->agentManager = std::move(agent);
    controller.InstallScreenActionHooks();
    return held;
}

}  // namespace Bootstrapper::testing
