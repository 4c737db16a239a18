#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bootstrapper/bootstrap.h"
#include "bootstrapper/gui/gui_controller.h"
#include "bootstrapper/installer_command_line.h"
#include "bootstrapper/quon_product.h"
#include "bootstrapper/settings.h"
#include "core/registry/registry.h"
#include "core/registry/user_text_for_test.h"
#include "platform/resources.h"
#include "platform/test_root.h"
#include "telemetry/geo_ip.h"
#include "telemetry/telemetry_context.h"
#include "ui/string_table.h"

// A setup flow whose handlers follow a script, on a controller of its own.
namespace Bootstrapper::testing {

using Korvalen::Registry::testing::SetUserText;

// What a scripted handler does when it runs.
using Step = std::function<void(Bootstrap&)>;

inline Step Go(Bootstrap::State state) {
    return [state](Bootstrap& b) { b.SetRequestedState(state); };
}
inline Step Fail(int32_t code, ErrorDetails details = {}) {
    return [code, details](Bootstrap&) { throw BootstrapperException(code, details); };
}
inline Step FailAgent(int32_t code, ErrorDetails details = {}) {
    return [code, details](Bootstrap&) { throw AgentException(code, details); };
}
inline Step Stay() {
    return [](Bootstrap&) {};
}

// Stand-ins for the two products: storage the right size that no code reads,
// so that the flow holds two distinct products and the test sees which one a
// cancel reaches and when each is destroyed.
struct FakeProducts {
    alignas(QuonProduct) static inline unsigned char setup[sizeof(QuonProduct)];
    alignas(QuonProduct) static inline unsigned char agent[sizeof(QuonProduct)];
    static inline std::atomic<int> setupCancels{0};
    static inline std::atomic<int> agentCancels{0};
    static inline std::atomic<int> destroyed{0};
    // Whether the worker was still running when a product was destroyed.
    static inline std::atomic<bool> destroyedUnderWorker{false};
    static inline std::atomic<Bootstrap*> owner{nullptr};

    static QuonProduct* Setup() { return reinterpret_cast<QuonProduct*>(setup); }
    static QuonProduct* Agent() { return reinterpret_cast<QuonProduct*>(agent); }
    static void Destroy(QuonProduct*) {
        ++destroyed;
        Bootstrap* b = owner.load();
        if (b && b->IsWorkerRunning()) destroyedUnderWorker = true;
    }
    static void Reset() {
        setupCancels = 0;
        agentCancels = 0;
        destroyed = 0;
        destroyedUnderWorker = false;
        owner = nullptr;
    }
    static ProductOperations Operations() {
        ProductOperations ops;
        ops.makeSetupProduct = [](Locator&) { return ProductPtr(Setup(), Destroy); };
        ops.makeAgentProduct = [](Locator&) { return ProductPtr(Agent(), Destroy); };
        ops.cancel = [](QuonProduct& p) {
            if (&p == Setup()) ++setupCancels;
            if (&p == Agent()) ++agentCancels;
        };
        return ops;
    }
};

class ScriptedBootstrap : public Bootstrap {
public:
    explicit ScriptedBootstrap(GuiController* controller)
        : Bootstrap(controller, FakeProducts::Operations()) {
        FakeProducts::owner = this;
    }
    ~ScriptedBootstrap() override { FakeProducts::owner = nullptr; }

    // The steps of a state's handler, one per run; the last one repeats.
    std::map<State, std::vector<Step>> script;
    // The states whose handlers ran, in order.
    std::vector<State> visited;
    // Called by every handler before its step.
    std::function<void(State)> onRun;
    // The states whose own handler runs in place of the script (those this
    // class implements: the environment check and the restart).
    std::set<State> real;

    using Bootstrap::QueryFreeSpace;

protected:
    void CheckEnvironment() override {
        if (!real.count(STATE_CHECK_ENVIRONMENT)) return Run(STATE_CHECK_ENVIRONMENT);
        visited.push_back(STATE_CHECK_ENVIRONMENT);
        Bootstrap::CheckEnvironment();
    }
    void UpdateBootstrapper() override {
        selfUpdateAttempted = true;
        Run(STATE_UPDATE_BOOTSTRAPPER);
    }
    void ExtractAgent() override { Run(STATE_EXTRACT_AGENT); }
    void StartAgent() override { Run(STATE_START_AGENT); }
    void CheckAgent() override { Run(STATE_CHECK_AGENT); }
    void UpdateAgent() override { Run(STATE_UPDATE_AGENT); }
    void CheckClient() override { Run(STATE_CHECK_CLIENT); }
    void UpdateClient() override { Run(STATE_UPDATE_CLIENT); }
    void LaunchClient() override { Run(STATE_LAUNCH_CLIENT); }
    void CheckUnregisteredClient() override { Run(STATE_CHECK_UNREGISTERED_CLIENT); }
    void InstallClient() override { Run(STATE_INSTALL_CLIENT); }
    void TriggerRestart() override {
        if (!real.count(STATE_TRIGGER_RESTART)) return Run(STATE_TRIGGER_RESTART);
        visited.push_back(STATE_TRIGGER_RESTART);
        Bootstrap::TriggerRestart();
    }

private:
    void Run(State state) {
        visited.push_back(state);
        if (onRun) onRun(state);
        std::vector<Step>& steps = script[state];
        if (steps.empty()) return Go(STATE_EXITING)(*this);
        const Step step = steps.front();
        if (steps.size() > 1) steps.erase(steps.begin());
        step(*this);
    }
};

// A controller on a scripted flow whose window operations only note that
// they ran (in `calls`, by name).
class ScriptedController : public GuiController {
public:
    ScriptedController()
        : GuiController([](GuiController* c) { return std::make_shared<ScriptedBootstrap>(c); }) {}
    ScriptedBootstrap& Flow() { return static_cast<ScriptedBootstrap&>(*bootstrap); }

    void FitToScreen() override { calls.push_back("FitToScreen"); }
    bool ChooseInstallFolder(std::string&, const std::string&) override {
        calls.push_back("ChooseInstallFolder");
        return false;
    }
    void SetProgressText() override { calls.push_back("SetProgressText"); }
    void ShowError() override { calls.push_back("ShowError"); }
    void Redraw() override { calls.push_back("Redraw"); }
    void HideAndMessageBox() override { calls.push_back("HideAndMessageBox"); }
    void Close() override {
        calls.push_back("Close");
        closed = true;
    }
    void SetTitle() override { calls.push_back("SetTitle"); }
    void DragWindow(float, float) override { calls.push_back("DragWindow"); }
    void Minimize() override { calls.push_back("Minimize"); }

    std::vector<std::string> calls;
    bool closed = false;
};

// A machine root of its own, the command line and settings as shipped and
// telemetry kept on the machine; the region is given so that nothing asks
// the geo service.
class FlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        Options() = InstallerCommandLine::Options{};
        Options().region = "US";
        Settings::Reset();
        StringTable::Load();
        qpa::ClearGeoIpCache();
        qpa::analytics::ResetTelemetryContext();
        FakeProducts::Reset();
        SetUserText("Tarnwick", "AnalyticsEnabled", "0");
    }
    void TearDown() override {
        Options() = InstallerCommandLine::Options{};
        platform::ResetTestResources();
        Settings::Reset();
        qpa::analytics::ResetTelemetryContext();
    }
    static InstallerCommandLine::Options& Options() { return GetInstallerCommandLine().options; }

    platform::ScopedTestRoot root_{"bootstrap"};
};

}  // namespace Bootstrapper::testing
