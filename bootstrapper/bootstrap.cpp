#include "bootstrapper/bootstrap.h"

#include <chrono>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bootstrapper/agent_manager.h"
#include "bootstrapper/boot_utilities.h"
#include "bootstrapper/crash_setup.h"
#include "bootstrapper/embedded_data.h"
#include "bootstrapper/environment_check.h"
#include "bootstrapper/gui/gui_controller.h"
#include "bootstrapper/installer_command_line.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/quon_product.h"
#include "bootstrapper/settings.h"
#include "bootstrapper/windows_utilities.h"
#include "build_number.h"
#include "core/file/file_system.h"
#include "core/log/file_sink.h"
#include "core/log/log.h"
#include "core/thread/thread.h"
#include "platform/ascii_case.h"
#include "platform/known_folders.h"
#include "telemetry/analytics_manager.h"
#include "telemetry/telemetry_context.h"
#include "telemetry/telemetry_events.h"
#include "ui/string_table.h"

namespace Bootstrapper {
namespace {

#define BOOTSTRAP_STRINGIFY2(x) #x
#define BOOTSTRAP_STRINGIFY(x) BOOTSTRAP_STRINGIFY2(x)

tarn::log::Source& Log() {
    return tarn::log::GetMainSource();
}

InstallerCommandLine::Options& Options() {
    return GetInstallerCommandLine().options;
}

// The crash delay's thread: sleeps, then faults, so that the crash reporter
// writes a report.
int CrashAfterDelay(void* seconds) {
    std::this_thread::sleep_for(std::chrono::seconds(reinterpret_cast<intptr_t>(seconds)));
    // A write to an unmapped page, not to address 0, so that the fault is
    // the processor's and not a checked null dereference.
    *reinterpret_cast<volatile int*>(static_cast<uintptr_t>(64)) = 1;
    return 0;
}

// A crash delay on the command line: a thread faults after that many seconds.
void StartCrashDelay(int32_t seconds) {
    if (seconds <= 0) return;
    TARN_LOG(Log(), tarn::log::kLevelWarning) << "A crash delay ws set via command line argument.";
    Korvalen::Thread::ThreadRecord* crash = Korvalen::Thread::Create(
        "Debug Crash Thread", CrashAfterDelay, reinterpret_cast<void*>(intptr_t{seconds}));
    if (crash) Korvalen::Thread::Release(crash);
}

// The error codes the command line asks to raise at once.
void RaiseCommandLineErrors(const InstallerCommandLine::Options& options) {
    if (options.error > 0) {
        TARN_LOG(Log(), tarn::log::kLevelWarning)
            << "An error code is set via command line argument. Raising that error now";
        throw BootstrapperException(options.error);
    }
    if (options.agenterror > 0) {
        TARN_LOG(Log(), tarn::log::kLevelWarning)
            << "An agent error code is set via command line argument. Raising that error now";
        throw AgentException(options.agenterror);
    }
}

// The stem of a file name: the name without its last extension.
std::string Stem(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

bool ContainsSetup(const std::string& text) {
    return platform::AsciiUpper(text).find("SETUP") != std::string::npos;
}

void NoDelete(QuonProduct*) {}

void DeleteProduct(QuonProduct* product) {
    delete product;
}

// Both products report their errors by throwing the setup program's
// exception for the product's code and stage.
void RaiseProductError(QuonProduct::ErrorCode code, const std::string& stage) {
    RaiseQuonProductError(code, stage);
}

}  // namespace

const char* const Bootstrap::kVersionText = "2.0.0." BOOTSTRAP_STRINGIFY(KORVALEN_BUILD_NUMBER);

const char* Bootstrap::StateName(int32_t state) {
    switch (state) {
        case STATE_INVALID_PROGRESS_STATE:
            return "STATE_INVALID_PROGRESS_STATE";
        case STATE_CHECK_ENVIRONMENT:
            return "STATE_CHECK_ENVIRONMENT";
        case STATE_UPDATE_BOOTSTRAPPER:
            return "STATE_UPDATE_BOOTSTRAPPER";
        case STATE_EXTRACT_AGENT:
            return "STATE_EXTRACT_AGENT";
        case STATE_START_AGENT:
            return "STATE_START_AGENT";
        case STATE_CHECK_AGENT:
            return "STATE_CHECK_AGENT";
        case STATE_UPDATE_AGENT:
            return "STATE_UPDATE_AGENT";
        case STATE_CHECK_CLIENT:
            return "STATE_CHECK_CLIENT";
        case STATE_UPDATE_CLIENT:
            return "STATE_UPDATE_CLIENT";
        case STATE_LAUNCH_CLIENT:
            return "STATE_LAUNCH_CLIENT";
        case STATE_CHECK_UNREGISTERED_CLIENT:
            return "STATE_CHECK_UNREGISTERED_CLIENT";
        case STATE_INSTALL_CLIENT:
            return "STATE_INSTALL_CLIENT";
        case STATE_SELECT_LANGUAGE:
            return "STATE_SELECT_LANGUAGE";
        case STATE_TRIGGER_RESTART:
            return "STATE_TRIGGER_RESTART";
        case STATE_EXITING:
            return "STATE_EXITING";
        default:
            return "Unknown";
    }
}

const char* Bootstrap::RestartReasonName(int32_t reason) {
    switch (reason) {
        case RESTART_RUN_SETUP:
            return "RESTART_RUN_SETUP";
        case RESTART_RUN_ORIGINAL:
            return "RESTART_RUN_ORIGINAL";
        case RESTART_ELEVATE:
            return "RESTART_ELEVATE";
        default:
            return "Unknown";
    }
}

ProductOperations DefaultProductOperations() {
    ProductOperations operations;
    operations.makeSetupProduct = [](Locator& locator) {
        return ProductPtr(
            new QuonProduct(MakeSetupProductParams(locator), nullptr, RaiseProductError),
            DeleteProduct);
    };
    operations.makeAgentProduct = [](Locator& locator) {
        return ProductPtr(
            new QuonProduct(MakeAgentProductParams(locator),
                            std::make_unique<JsonProductConfigParser>(), RaiseProductError),
            DeleteProduct);
    };
    operations.cancel = [](QuonProduct& product) { product.CancelAll(); };
    return operations;
}

Bootstrap::Bootstrap(GuiController* controllerIn, ProductOperations products)
    : setupProduct(nullptr, NoDelete),
      agentProduct(nullptr, NoDelete),
      controller(controllerIn),
      productOperations_(std::move(products)) {
    const InstallerCommandLine::Options& options = Options();
    locator = std::make_shared<Locator>();
    agentManager = std::make_unique<AgentManager>(locator);
    analytics = std::make_shared<qpa::analytics::AnalyticsManager>();

    const bool startedBySetup = !locator->GetProcessPath().empty();
    if (!options.mode.empty()) {
        setupMode = platform::AsciiUpper(options.mode) == "LAUNCHER" ? 0 : 1;
    } else if (startedBySetup) {
        const std::string processName = locator->GetProcessFileName();
        const std::string name = processName.empty() ? locator->GetModuleFileName() : processName;
        setupMode = ContainsSetup(Stem(name)) ? 1 : 0;
    } else {
        setupMode = Settings::Get().IsLauncher ? 0 : 1;
    }

    const int ownVersion = InstallerCommandLine::kCommandLineVersion;
    if (!startedBySetup) {
        selfUpdateAllowed = options.forceupdate || setupMode != 0;
    } else if (setupMode != 0 && options.cmdver < ownVersion) {
        selfUpdateAllowed = true;
        TARN_LOG(Log(), tarn::log::kLevelInfo)
            << "We were launched by cmdver=" << options.cmdver
            << " and we are cmdver=" << ownVersion << ", allowing self-patching to occur";
    }

    agentUpdateWanted = setupMode != 0;
    updateClientBeforeLaunch = setupMode != 0;

    ErrorCatalog::LoadAll();
    SetupCrashReporting(locator->GetAgentFolder(), KORVALEN_BUILD_NUMBER);

    const std::string savedLocale = locator->GetSavedLocale();
    if (!savedLocale.empty()) {
        StringTable::SetCurrentLanguage(savedLocale);
        SetLocale(savedLocale);
    }

    if (productOperations_.makeSetupProduct) {
        setupProduct = productOperations_.makeSetupProduct(*locator);
    }
    if (productOperations_.makeAgentProduct) {
        agentProduct = productOperations_.makeAgentProduct(*locator);
    }

    const bool chooseLanguage =
        savedLocale.empty() || (options.selectlang && !startedBySetup && options.cmdver == 0);
    requestedState.store(chooseLanguage ? STATE_SELECT_LANGUAGE : STATE_CHECK_ENVIRONMENT,
                         std::memory_order_release);
}

Bootstrap::~Bootstrap() {
    // The worker goes first, so that no product is destroyed under a running
    // handler even when the controller did not wait for it; the quit flag
    // makes a worker that still waits for a request leave its loop.
    if (workerThread) {
        if (controller) controller->quitRequested.exchange(true);
        Wake();
        Korvalen::Thread::Join(workerThread);
        Korvalen::Thread::Release(workerThread);
        workerThread = nullptr;
    }
    setupProduct.reset();
    agentProduct.reset();
    agentManager.reset();
    Settings::Reset();
    TARN_LOG(Log(), tarn::log::kLevelInfo) << "Bootstrapper work completed. Shutting down.";
    ErrorCatalog::UnloadAll();
    tarn::log::Shutdown();
    analytics.reset();
    locator.reset();
}

int Bootstrap::ThreadProcedure(void* bootstrap) {
    static_cast<Bootstrap*>(bootstrap)->ThreadMain();
    return 0;
}

bool Bootstrap::StartWorker() {
    workerThread = Korvalen::Thread::Create("Bootstrapper", &Bootstrap::ThreadProcedure, this);
    return workerThread != nullptr;
}

void Bootstrap::SetRequestedState(State state) {
    {
        std::lock_guard<std::mutex> hold(waitLock_);
        requestedState.store(state, std::memory_order_release);
    }
    waitSignal_.notify_all();
}

void Bootstrap::Wake() {
    // Taking the lock orders this wake after a waiter's test of the
    // predicate, so that the wake cannot fall between the test and the wait.
    { std::lock_guard<std::mutex> hold(waitLock_); }
    waitSignal_.notify_all();
}

void Bootstrap::WaitForRequest() {
    std::unique_lock<std::mutex> hold(waitLock_);
    waitSignal_.wait(hold, [this] {
        return controller->quitRequested.load(std::memory_order_acquire) ||
               requestedState.load(std::memory_order_acquire) !=
                   currentState.load(std::memory_order_acquire);
    });
}

void Bootstrap::LogStart() {
    TARN_LOG(Log(), tarn::log::kLevelInfo)
        << "Tarnwick " << (setupMode ? "Setup" : "Launcher") << " " << kVersionText << " started. ";
    TARN_LOG(Log(), tarn::log::kLevelInfo) << "Running from: " << locator->GetModulePath();
    TARN_LOG(Log(), tarn::log::kLevelInfo)
        << "Configuration: locale=" << locator->GetCurrentLocale()
        << " region=" << locator->GetRegion() << " uid=" << locator->GetProductUid();
    if (!IsNotAdmin()) {
        TARN_LOG(Log(), tarn::log::kLevelInfo) << "Running as admin";
    }
}

void Bootstrap::TakeEmbeddedData(const EmbeddedData& embedded) {
    const InstallerCommandLine::Options& options = Options();
    if (!options.metadata.empty()) {
        embeddedData = options.metadata;
        TARN_LOG(Log(), tarn::log::kLevelInfo)
            << "Embedded data found on command line: " << embeddedData;
    } else {
        embeddedData = embedded.GetBase64();
        TARN_LOG(Log(), tarn::log::kLevelInfo) << "Embedded data found in binary: " << embeddedData;
    }
    locator->SetEmbeddedData(embeddedData);
}

bool Bootstrap::TakeSessionHash(const EmbeddedData& embedded) {
    const InstallerCommandLine::Options& options = Options();
    if (!options.session.empty()) {
        sessionHash = options.session;
        TARN_LOG(Log(), tarn::log::kLevelInfo) << "Session hash found: " << sessionHash;
        return false;
    }
    if (setupMode) sessionHash = embedded.GetValue("session");
    if (!sessionHash.empty()) {
        TARN_LOG(Log(), tarn::log::kLevelInfo)
            << "Session hash extracted from process. hash=" << sessionHash;
        return false;
    }
    char buffer[32] = {};
    MakeSessionHash(buffer, sizeof buffer);
    sessionHash = buffer;
    TARN_LOG(Log(), tarn::log::kLevelInfo) << "Session hash generated. hash=" << sessionHash;
    return true;
}

void Bootstrap::ThreadMain() {
    workerRunning.exchange(1);
    TARN_LOG(Log(), tarn::log::kLevelDebug) << "Bootstrapper thread started";
    const InstallerCommandLine::Options& options = Options();
    try {
        StartCrashDelay(options.crashdelay);
        if (platform::ExecutablePath().size() > 259) throw BootstrapperException(90);

        EnsurePlatformFolder();
        InitializeLogging();
        LogStart();

        EmbeddedData embedded;
        TakeEmbeddedData(embedded);
        const bool generated = TakeSessionHash(embedded);
        qpa::analytics::SetClientId(embedded.GetValue("client_id"));
        qpa::analytics::StartSession(generated, locator->GetCurrentLocale(), locator->GetRegion(),
                                     sessionHash, locator->IsCustomPlatformFolder(), setupMode != 0,
                                     Settings::Get().ProductUid);

        RaiseCommandLineErrors(options);
        MainLoop();
    } catch (const BootstrapperException& e) {
        PostException(e);
    } catch (const std::exception& e) {
        const char* what = e.what();
        PostException(BootstrapperException(2000, {{"message", what ? what : ""}}));
    } catch (...) {
        // Anything else would leave the worker marked as running and the
        // window waiting for it.
        PostException(BootstrapperException(2000, {{"message", ""}}));
    }
    workerRunning.exchange(0);
    TARN_LOG(Log(), tarn::log::kLevelDebug) << "Bootstrapper thread completed";
    controller->bootstrapFinished.exchange(true);
}

void Bootstrap::MainLoop() {
    TARN_LOG(Log(), tarn::log::kLevelDebug) << "Entering main loop.";
    while (!controller->quitRequested.load(std::memory_order_acquire)) {
        if (requestedState.load(std::memory_order_acquire) ==
            currentState.load(std::memory_order_acquire)) {
            WaitForRequest();
            continue;
        }
        const State state = requestedState.load(std::memory_order_acquire);
        currentState.store(state, std::memory_order_release);
        const char* name = StateName(state);
        {
            std::lock_guard<std::mutex> hold(qpa::analytics::GetTelemetryMutex());
            qpa::analytics::SetStateTextLocked(name);
        }
        TARN_LOG(Log(), tarn::log::kLevelInfo) << "Bootstrapper State: " << name;
        if (state == STATE_EXITING) break;
        if (state < STATE_CHECK_ENVIRONMENT || state > STATE_TRIGGER_RESTART) {
            throw std::runtime_error(std::string("Invalid transition to state: ") + name);
        }
        try {
            RunState(state);
        } catch (const BootstrapperException& e) {
            HandleException(e);
        }
    }
}

void Bootstrap::RunState(State state) {
    switch (state) {
        case STATE_CHECK_ENVIRONMENT:
            CheckEnvironment();
            break;
        case STATE_UPDATE_BOOTSTRAPPER:
            UpdateBootstrapper();
            break;
        case STATE_EXTRACT_AGENT:
            ExtractAgent();
            break;
        case STATE_START_AGENT:
            StartAgent();
            break;
        case STATE_CHECK_AGENT:
            CheckAgent();
            break;
        case STATE_UPDATE_AGENT:
            UpdateAgent();
            break;
        case STATE_CHECK_CLIENT:
            CheckClient();
            break;
        case STATE_UPDATE_CLIENT:
            UpdateClient();
            break;
        case STATE_LAUNCH_CLIENT:
            LaunchClient();
            break;
        case STATE_CHECK_UNREGISTERED_CLIENT:
            CheckUnregisteredClient();
            break;
        case STATE_INSTALL_CLIENT:
            InstallClient();
            break;
        case STATE_SELECT_LANGUAGE:
            controller->requestedUiState.store(UISTATE_RUNNING_LANGUAGE);
            break;
        case STATE_TRIGGER_RESTART:
            TriggerRestart();
            break;
        default:
            break;
    }
}

void Bootstrap::EnsurePlatformFolder() {
    const std::string& folder = locator->GetPlatformFolder();
    switch (Korvalen::File::GetPathKind(folder.c_str())) {
        case Korvalen::File::kPathFile:
            throw BootstrapperException(14, {{"filename", folder}});
        case Korvalen::File::kPathDirectory:
            return;
        default:
            break;
    }
    if (EnsureDirectory(folder, true)) return;
    if (!IsNotAdmin() || !CanElevate() || Options().elevated) {
        throw BootstrapperException(15, {{"directory", folder}});
    }
    qpa::analytics::ReportError(2, "Failed to create Tarnwick directory", folder);
    RequestRestart(RESTART_ELEVATE);
}

void Bootstrap::InitializeLogging() {
    if (logFolder.empty()) logFolder = JoinPathWhole(locator->GetSetupPatchFolder(), "Logs");
    if (CheckPathPermissions(logFolder, 0)) RequestRestart(RESTART_ELEVATE);
    const Korvalen::File::PathKind kind = Korvalen::File::GetPathKind(logFolder.c_str());
    if (kind == Korvalen::File::kPathMissing) {
        Korvalen::File::CreateDirectory(logFolder.c_str(), true);
    } else if (kind == Korvalen::File::kPathFile) {
        if (Korvalen::File::Delete(logFolder.c_str())) {
            Korvalen::File::CreateDirectory(logFolder.c_str(), true);
        }
    }
    tarn::log::Initialize(logFolder, setupMode ? "tarnwick-setup.log" : "tarnwick-launcher.log");
    tarn::log::RemoveOldLogFiles(logFolder, {"tarnwick-setup", "tarnwick-launcher"});
}

bool Bootstrap::QueryFreeSpace(uint64_t& freeBytes) {
    Korvalen::File::OpParams request{};
    request.operation = 4 * Korvalen::File::kSlotFreeSpace;
    request.path = locator->GetPlatformFolder().c_str();
    Korvalen::File::Stack global;
    Korvalen::File::Stack::AcquireGlobal(global);
    if (!Korvalen::File::Stack::Dispatch(global, request)) return false;
    freeBytes = request.offset;
    return true;
}

void Bootstrap::Rethrow(const BootstrapperException& x) {
    if (x.IsAgentError()) {
        AgentException copy(x.GetAgentCode(), x.GetDetails());
        copy.SetMessageBox(x.GetMessageBox());
        throw copy;
    }
    throw x;
}

void Bootstrap::HandleException(const BootstrapperException& e) {
    TARN_LOG(Log(), tarn::log::kLevelError)
        << "Handling exception in state " << StateName(currentState.load()) << ": " << e;
    uint64_t freeBytes = 0;
    if (!QueryFreeSpace(freeBytes)) {
        TARN_LOG(Log(), tarn::log::kLevelWarning)
            << "Could not read the free space of " << locator->GetPlatformFolder()
            << "; the disk-space check is skipped";
    } else if (freeBytes < kMinimumFreeBytes) {
        throw BootstrapperException(12);
    }

    if (++exceptionCount >= kMaxExceptions) {
        qpa::analytics::ReportError(2, "Exceeded maximum exception count", DescribeError(e).first);
        Rethrow(e);
    }

    std::unique_ptr<BootstrapperException> converted = ConvertException(e);
    if (converted && converted->GetCode() != e.GetCode()) {
        TARN_LOG(Log(), tarn::log::kLevelWarning) << "Exception converted to: " << *converted;
    }
    const BootstrapperException& x = converted ? *converted : e;

    if (x.GetCode() == 92) return RetryFromAgent(x);
    switch (currentState.load()) {
        case STATE_UPDATE_BOOTSTRAPPER:
        case STATE_EXTRACT_AGENT:
            return RetryWithSelfUpdate(x);
        case STATE_UPDATE_AGENT:
            return OnAgentUpdateFailed(x);
        case STATE_CHECK_CLIENT:
            return RetryFromAgent(x);
        case STATE_UPDATE_CLIENT:
            return OnClientUpdateFailed(x);
        case STATE_LAUNCH_CLIENT:
            return OnLaunchFailed(x);
        case STATE_CHECK_UNREGISTERED_CLIENT:
            return OnUnregisteredCheckFailed(x);
        default:
            Rethrow(x);
    }
}

std::unique_ptr<BootstrapperException> Bootstrap::ConvertException(const BootstrapperException& e) {
    if (e.GetCode() == BootstrapperException::kAgentErrorCode) {
        const int32_t agentCode = e.GetAgentCode();
        if (agentCode == 1 || agentCode == 2) return std::make_unique<BootstrapperException>(92);
        if (agentCode == 3) return std::make_unique<BootstrapperException>(17);
        if (agentCode >= 2200 && agentCode <= 2299) {
            return std::make_unique<BootstrapperException>(74);
        }
        if (agentCode >= 800 && agentCode <= 810) Rethrow(e);
        if (agentCode == 2602) throw BootstrapperException(13, e.GetDetails());
        return nullptr;
    }
    if (e.GetCode() == 75 && setupMode == 0) {
        return std::make_unique<BootstrapperException>(77, e.GetDetails());
    }
    return nullptr;
}

void Bootstrap::RetryWithSelfUpdate(const BootstrapperException& x) {
    if (selfUpdateAttempted || x.GetCode() == 37) Rethrow(x);
    selfUpdateAllowed = true;
    SetRequestedState(STATE_UPDATE_BOOTSTRAPPER);
}

void Bootstrap::RetryFromAgent(const BootstrapperException& x) {
    if (!agentReady) return SetRequestedState(STATE_EXTRACT_AGENT);
    RetryWithSelfUpdate(x);
}

void Bootstrap::OnAgentUpdateFailed(const BootstrapperException& x) {
    if (agentUpdateFailedOnce) return RetryFromAgent(x);
    TARN_LOG(Log(), tarn::log::kLevelWarning) << "Failed to update agent. Continuing on.";
    agentUpdateFailedOnce = true;
    SetRequestedState(STATE_CHECK_CLIENT);
}

void Bootstrap::RetryAfterClientFailure(const BootstrapperException& x) {
    if (!agentUpdateWanted) {
        agentUpdateWanted = true;
        SetRequestedState(STATE_UPDATE_AGENT);
        agentManager->ClearTrackedOperations();
        return;
    }
    if (agentUpdateFailedOnce) return OnAgentUpdateFailed(x);
    RetryWithSelfUpdate(x);
}

void Bootstrap::OnClientUpdateFailed(const BootstrapperException& x) {
    if (clientUpdateFailedOnce) return RetryAfterClientFailure(x);
    clientUpdateFailedOnce = true;
    SetRequestedState(STATE_LAUNCH_CLIENT);
}

void Bootstrap::OnLaunchFailed(const BootstrapperException& x) {
    if (!IsSecondaryLogonEnabled()) throw BootstrapperException(37);
    if (!clientUpdateDone) return SetRequestedState(STATE_UPDATE_CLIENT);
    RetryAfterClientFailure(x);
}

void Bootstrap::OnUnregisteredCheckFailed(const BootstrapperException& x) {
    if (unregisteredCheckRetries > 3) Rethrow(x);
    ++unregisteredCheckRetries;
    SetRequestedState(STATE_CHECK_CLIENT);
}

void Bootstrap::PostException(const BootstrapperException& e) {
    TARN_LOG(Log(), tarn::log::kLevelError) << "Posting exception to controller: " << e;
    const auto [code, message] = DescribeError(e);
    controller->PostError(code, message, e.GetMessageBox());
}

void Bootstrap::SetLocale(const std::string& locale) {
    if (locale != locator->GetCurrentLocale()) locator->SetCurrentLocale(locale);
    ErrorCatalog::SwitchLanguage(locale);
}

void Bootstrap::CancelAll() {
    if (workerRunning.load() != 1) return;
    if (setupProduct && productOperations_.cancel) productOperations_.cancel(*setupProduct);
    if (agentProduct && productOperations_.cancel) productOperations_.cancel(*agentProduct);
}

void Bootstrap::RequestRestart(RestartReason reason) {
    TARN_LOG(Log(), tarn::log::kLevelDebug)
        << "Restart triggered with reason: " << RestartReasonName(reason);
    restartReason = reason;
    SetRequestedState(STATE_TRIGGER_RESTART);
}

}  // namespace Bootstrapper
