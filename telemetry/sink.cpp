#include "telemetry/sink.h"

#include <google/protobuf/message_lite.h>

#include <chrono>

#include "telemetry/analytics_log.h"
#include "telemetry/analytics_manager.h"
#include "telemetry/build_info.h"
#include "telemetry/endpoints.h"
#include "telemetry_envelope.pb.h"

namespace qpa::analytics {
namespace {

constexpr char kContentType[] = "application/octet-stream";

// Milliseconds since 1970-01-01 UTC by the system clock.
uint64_t NowMilliseconds() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

void FillContext(Korvalen::Telemetry::Envelope* envelope, const TelemetryContextInfo& info,
                 const std::string& programName) {
    Korvalen::Telemetry::Context* context = envelope->mutable_context();
    context->set_send_time(NowMilliseconds());
    context->set_session_id(std::to_string(info.sessionId));
    Korvalen::Telemetry::Context_HostInfo* host = context->mutable_host();
    host->set_user_uuid(info.userUuid);
    host->set_kind("client");
    host->set_platform("pc");
    host->add_tags("release");
    if (info.igr) host->add_tags("igr");
    Korvalen::Telemetry::Context_ProgramInfo* program = context->mutable_program();
    program->set_name(programName.empty() ? "app" : programName);
    program->set_code(kProgramCode);
    program->set_version(kBootstrapperVersion);
}

}  // namespace

SinkTelemetry::SinkTelemetry() : envelope_(std::make_unique<Korvalen::Telemetry::Envelope>()) {}

SinkTelemetry::~SinkTelemetry() = default;

void SinkTelemetry::SetOptions(const void* options) {
    if (options) options_ = *static_cast<const SinkOptions*>(options);
}

void SinkTelemetry::SetMessage(const google::protobuf::MessageLite& message) {
    if (!message.IsInitialized()) return;
    const std::string typeName = message.GetTypeName();
    const size_t dot = typeName.rfind('.');
    const std::string package = dot == std::string::npos ? std::string() : typeName.substr(0, dot);
    const std::string name = dot == std::string::npos ? typeName : typeName.substr(dot + 1);
    envelope_->set_message_package(package);
    envelope_->set_message_name(name);
    std::string bytes;
    if (message.SerializeToString(&bytes))
        envelope_->set_message_data(bytes);
    else
        TARN_LOG(GetAnalyticsSource(), tarn::log::kLevelDebug)
            << "Unable to serialize message: " << name;
}

void SinkTelemetry::Dispatch(RequestProcessor* processor) {
    if (!options_.enabled) return;
    Dispatch(processor, GetTelemetryContextInfo());
}

void SinkTelemetry::Dispatch(RequestProcessor* processor, const TelemetryContextInfo& context) {
    if (!options_.enabled || !processor) return;
    const AnalyticsInstance* instance = GetAnalyticsInstance();
    if (instance && !instance->enabled) return;

    FillContext(envelope_.get(), context, programName_);
    const std::string typeLabel = envelope_->message_package();
    std::string body;
    if (!envelope_->SerializeToString(&body)) {
        TARN_LOG(GetAnalyticsSource(), tarn::log::kLevelDebug)
            << "Telemetry envelope invalid for message: " << typeLabel;
        return;
    }

    const std::string url = GetTelemetryUrl(context);
    std::shared_ptr<http::Request> request = processor->CreateRequest(url, http::kMethodPost);
    request->DisableRedirects();
    request->SetHeader("User-Agent", std::string("Bootstrapper") + kBootstrapperVersion);
    request->SetBody(body.data(), static_cast<uint32_t>(body.size()), kContentType);

    http::ResponseCallback callback;
    if (options_.logResponses)
        callback = [typeLabel, url](const std::shared_ptr<const http::Response>& response) {
            TARN_LOG(GetAnalyticsSource(), tarn::log::kLevelDebug)
                << "Analytics response received. result_code=" << response->GetStatusCode()
                << ", type=" << typeLabel << ", url=" << url;
        };
    processor->Post([request, callback] { request->Send(callback); });
    TARN_LOG(GetAnalyticsSource(), tarn::log::kLevelDebug)
        << "Analytics request sent. type=" << typeLabel;
}

}  // namespace qpa::analytics
