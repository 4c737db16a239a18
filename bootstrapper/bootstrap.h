#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "bootstrapper/errors/bootstrapper_exception.h"

namespace Korvalen::Thread {
struct ThreadRecord;
}
namespace qpa::analytics {
class AnalyticsManager;
}

// The setup flow: one object made by the window's controller that owns the
// Locator, the Agent adapter, the two products and the telemetry manager, and
// runs a numbered state machine on its "Bootstrapper" worker thread. Each
// state is a handler that does one step and writes the next requested state,
// or throws; the loop hands a failure to the recovery rules of the state that
// failed, and an error that no rule takes to the controller.
namespace Bootstrapper {

class AgentManager;
class EmbeddedData;
class GuiController;
enum ProgressZone : int32_t;
class Locator;
class QuonProduct;

// The products' ownership: deleted through the deleter they were made with.
using ProductDeleter = void (*)(QuonProduct*);
using ProductPtr = std::unique_ptr<QuonProduct, ProductDeleter>;

// How the Bootstrap makes and cancels its two products ("bts", the setup
// program itself, and "agent"). A maker may answer an empty pointer: the
// product is then absent.
struct ProductOperations {
    std::function<ProductPtr(Locator&)> makeSetupProduct;
    std::function<ProductPtr(Locator&)> makeAgentProduct;
    std::function<void(QuonProduct&)> cancel;
};

// The operations of the product library.
ProductOperations DefaultProductOperations();

class Bootstrap {
public:
    enum State : int32_t {
        STATE_INVALID_PROGRESS_STATE = -1,
        STATE_CHECK_ENVIRONMENT = 0,
        STATE_UPDATE_BOOTSTRAPPER = 1,
        STATE_EXTRACT_AGENT = 2,
        STATE_START_AGENT = 3,
        STATE_CHECK_AGENT = 4,
        STATE_UPDATE_AGENT = 5,
        STATE_CHECK_CLIENT = 6,
        STATE_UPDATE_CLIENT = 7,
        STATE_LAUNCH_CLIENT = 8,
        STATE_CHECK_UNREGISTERED_CLIENT = 9,
        STATE_INSTALL_CLIENT = 10,
        STATE_SELECT_LANGUAGE = 11,
        STATE_TRIGGER_RESTART = 12,
        STATE_EXITING = 13,
    };

    enum RestartReason : int32_t {
        RESTART_RUN_SETUP = 0,
        RESTART_RUN_ORIGINAL = 1,
        RESTART_ELEVATE = 2,
    };

    // The logged names; "Unknown" for any other value.
    static const char* StateName(int32_t state);
    static const char* RestartReasonName(int32_t reason);

    // At most this many exceptions per run: the last one ends the flow.
    static constexpr int32_t kMaxExceptions = 10;
    // Below this many free bytes on the platform folder's volume every
    // handled exception becomes setup error 12.
    static constexpr uint64_t kMinimumFreeBytes = 100000000;
    // The build number of this program.
    static const char* const kVersionText;

    // Made by the controller on its thread, before the window exists: the
    // Locator, the Agent adapter, the telemetry manager, the modes, the error
    // catalogues, crash reporting, the locale, the products and the first
    // state (the language screen or the environment check).
    explicit Bootstrap(GuiController* controller,
                       ProductOperations products = DefaultProductOperations());
    // Waits for the worker (when it was started), then destroys the products,
    // the Agent adapter, the settings, the catalogues and the log.
    virtual ~Bootstrap();

    Bootstrap(const Bootstrap&) = delete;
    Bootstrap& operator=(const Bootstrap&) = delete;

    // The body of the "Bootstrapper" thread (the argument is the Bootstrap);
    // answers 0.
    static int ThreadProcedure(void* bootstrap);
    // Starts the "Bootstrapper" thread and keeps its record; false when it
    // could not be started.
    bool StartWorker();
    void ThreadMain();
    void MainLoop();

    // The recovery of an exception a handler threw: returns when a rule chose
    // the next state, else throws the exception that ends the flow.
    void HandleException(const BootstrapperException& e);
    // The setup code an Agent error, or an install failure in launcher mode,
    // is shown as; nullptr when `e` is not converted.
    std::unique_ptr<BootstrapperException> ConvertException(const BootstrapperException& e);
    // Hands the error that ended the flow to the controller.
    void PostException(const BootstrapperException& e);

    void SetLocale(const std::string& locale);
    // Asks both products to stop what they download, while the worker runs.
    void CancelAll();
    void RequestRestart(RestartReason reason);

    // The state to run next, written by either thread; wakes the worker.
    void SetRequestedState(State state);
    State GetRequestedState() const { return requestedState.load(std::memory_order_acquire); }
    State GetCurrentState() const { return currentState.load(std::memory_order_acquire); }
    // Wakes the worker when it waits for a request (after a write of the
    // controller's quit flag).
    void Wake();

    const std::shared_ptr<Locator>& GetLocator() const { return locator; }
    AgentManager* GetAgentManager() const { return agentManager.get(); }
    bool IsWorkerRunning() const { return workerRunning.load() != 0; }
    bool IsSetupMode() const { return setupMode != 0; }

protected:
    // The state handlers. Each does its step and writes the next requested
    // state, or throws BootstrapperException.
    virtual void CheckEnvironment();
    virtual void UpdateBootstrapper();
    virtual void ExtractAgent();
    virtual void StartAgent();
    virtual void CheckAgent();
    virtual void UpdateAgent();
    virtual void CheckClient();
    virtual void UpdateClient();
    virtual void LaunchClient();
    virtual void CheckUnregisteredClient();
    virtual void InstallClient();
    virtual void TriggerRestart();

    // The progress of a product operation in the zone, when there is a
    // controller.
    void ShowProgress(float fraction, ProgressZone zone);
    // Whether this program's own folder is the setup patch folder (both with
    // their links resolved, letter case ignored).
    bool RunsFromSetupPatchFolder();
    // Whether the setup program at `path` is this running program: the same
    // file, or this program runs from the setup patch folder.
    bool IsRunningSetup(const std::string& path);

    // The start-up steps of the worker.
    void EnsurePlatformFolder();
    void InitializeLogging();
    // The free bytes of the platform folder's volume (its nearest existing
    // ancestor); false when the query failed.
    virtual bool QueryFreeSpace(uint64_t& freeBytes);

    // The recovery rules.
    void RetryWithSelfUpdate(const BootstrapperException& x);
    void RetryFromAgent(const BootstrapperException& x);
    void OnAgentUpdateFailed(const BootstrapperException& x);
    void RetryAfterClientFailure(const BootstrapperException& x);
    void OnClientUpdateFailed(const BootstrapperException& x);
    void OnLaunchFailed(const BootstrapperException& x);
    void OnUnregisteredCheckFailed(const BootstrapperException& x);
    [[noreturn]] static void Rethrow(const BootstrapperException& x);

public:
    std::shared_ptr<Locator> locator;
    std::unique_ptr<AgentManager> agentManager;
    ProductPtr setupProduct;
    ProductPtr agentProduct;
    std::shared_ptr<qpa::analytics::AnalyticsManager> analytics;
    GuiController* controller = nullptr;
    std::atomic<State> currentState{STATE_INVALID_PROGRESS_STATE};
    std::atomic<State> requestedState{STATE_INVALID_PROGRESS_STATE};
    RestartReason restartReason = RESTART_RUN_SETUP;
    bool agentReady = false;
    bool agentUpdateFailedOnce = false;
    bool clientUpdateFailedOnce = false;
    bool unregisteredClientChecked = false;
    int32_t unregisteredCheckRetries = 0;
    bool selfUpdateAttempted = false;
    bool selfUpdateAllowed = false;
    bool agentUpdateDone = false;
    bool agentUpdateWanted = false;
    bool clientUpdateDone = false;
    bool updateClientBeforeLaunch = false;
    bool agentPermissionRepairWanted = false;
    std::atomic<bool> languageChosen{false};
    int32_t exceptionCount = 0;
    std::string logFolder;
    std::string sessionHash;
    std::string embeddedData;
    Korvalen::Thread::ThreadRecord* workerThread = nullptr;
    std::atomic<int32_t> workerRunning{0};
    int32_t setupMode = 0;

private:
    // The start's lines: version, path, configuration, administrator.
    void LogStart();
    // The embedded data of the command line, else of this program's file.
    void TakeEmbeddedData(const EmbeddedData& embedded);
    // The session hash of the command line, else (in setup mode) of the
    // embedded data, else a new one; true when it was made here.
    bool TakeSessionHash(const EmbeddedData& embedded);
    void RunState(State state);
    void WaitForRequest();

    ProductOperations productOperations_;
    // Guards nothing but the wait: writers of the requested state and of the
    // quit flag take it briefly before they notify.
    std::mutex waitLock_;
    std::condition_variable waitSignal_;
};

}  // namespace Bootstrapper
