/*
 * Turns each event into a protobuf message and passes it through a stack-built sink to the
 * processor of the current analytics instance, or drops it when there is none. Session, install
 * and self-patch events also move the current step in the shared context, which later errors
 * report. Errors take a separate path that holds the telemetry mutex from start to end and
 * therefore uses the Locked accessors.
 */
#include "telemetry/telemetry_events.h"

#include <iterator>
#include <mutex>

#include "core/log/log.h"
#include "telemetry/analytics_manager.h"
#include "telemetry/build_info.h"
#include "telemetry/sink.h"
#include "telemetry/telemetry_context.h"
#include "telemetry_error.pb.h"
#include "telemetry_install_report.pb.h"
#include "telemetry_self_patch.pb.h"
#include "telemetry_session_generate.pb.h"
#include "telemetry_session_update.pb.h"

namespace qpa::analytics {
namespace {

namespace Messages = Korvalen::Telemetry::App::Bootstrapper;

// Indexed by the error index, so the order is part of the interface.
constexpr const char* kErrorTypes[] = {
    "bootstrapper error-impression",
    "bootstrapper error-click-through",
    "bootstrapper error-invisible",
};

}  // namespace

void SendTelemetryMessage(const google::protobuf::MessageLite& message) {
    SinkTelemetry sink;
    sink.SetMessage(message);
    // Without an instance the filled sink is simply discarded.
    if (AnalyticsInstance* instance = GetAnalyticsInstance()) sink.Dispatch(instance->processor);
}

void SendSessionGenerate(const std::string& uuid) {
    Messages::SessionGenerate message;
    message.set_uuid(uuid);
    SendTelemetryMessage(message);
}

void SendSessionUpdate(bool igr, bool setup, const std::string& step, const std::string& gameUid,
                       const std::string& locale) {
    Messages::SessionUpdate message;
    message.set_step(step);
    // Read from the registry rather than the context, so it is filled even if no session has
    // initialized the context.
    message.set_uuid(GetUserUuid());
    message.set_game_uid(gameUid);
    message.set_game_locale(locale);
    message.set_bootstrapper_version(kBootstrapperBuild);
    message.set_is_bootstrapper_setup(setup);
    message.set_is_igr_mode(igr);
    SendTelemetryMessage(message);
    // Happens whether or not anything was sent, so a later error names this step.
    SetCurrentStep(step);
}

void SendInstallReport(const std::string& step, int32_t retailAgentVersion,
                       int32_t betaAgentVersion) {
    Messages::InstallReport message;
    message.set_step(step);
    message.set_retail_agent_version(retailAgentVersion);
    message.set_beta_agent_version(betaAgentVersion);
    message.set_is_bootstrapper_setup(GetSetupFlag());
    SendTelemetryMessage(message);
    SetCurrentStep(step);
}

void SendSelfPatch(int32_t newVersion) {
    Messages::SelfPatch message;
    message.set_old_version(kBootstrapperBuild);
    message.set_new_version(newVersion);
    SendTelemetryMessage(message);
    // A fixed name, without the "setup-" or "launcher-" prefix.
    SetCurrentStep("selfupdate");
}

void SendError(int errorIndex, const std::string& message, const std::string& additionalInfo) {
    if (message.empty()) return;
    // Only the three indices have a text; another one cannot be reported.
    if (errorIndex < 0 || errorIndex >= static_cast<int>(std::size(kErrorTypes))) return;
    // The whole send holds the telemetry mutex, so the snapshot, the step and
    // the state text belong to one moment; nothing below takes it again.
    std::lock_guard<std::mutex> guard(GetTelemetryMutex());
    Messages::Error error;
    // GetCurrentStep would lock the held mutex again; the same goes for the state text and the
    // snapshot below.
    error.set_step(GetCurrentStepLocked());
    error.set_error_type(kErrorTypes[errorIndex]);
    error.set_error_message(message);
    error.set_context(additionalInfo);
    error.set_bootstrapper_version(kBootstrapperBuild);
    error.set_bootstrapper_state(GetStateTextLocked());
    SinkTelemetry sink;
    sink.SetMessage(error);
    // The overload with a snapshot is needed here, since the guard is still held during the
    // dispatch.
    if (AnalyticsInstance* instance = GetAnalyticsInstance())
        sink.Dispatch(instance->processor, GetTelemetryContextInfoLocked());
}

void ReportError(int errorIndex, const std::string& message, const std::string& additionalInfo) {
    // Logged before SendError filters, so an empty message or an unknown index still leaves a log
    // line. The mutex is not held yet.
    TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelError)
        << "Reporting error string: " << message << " additionalInfo: " << additionalInfo;
    SendError(errorIndex, message, additionalInfo);
}

}  // namespace qpa::analytics
