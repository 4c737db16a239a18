#pragma once

#include <cstdint>
#include <string>

namespace google::protobuf {
class MessageLite;
}

// The events the setup program reports. Each builds one message, wraps it in
// an envelope and posts it to the published processor; none reports a failure
// to the caller, and nothing is sent while no analytics manager exists.
namespace qpa::analytics {

// The send sequence: a SinkTelemetry on the stack, SetMessage, and Dispatch
// to the published processor when there is one.
void SendTelemetryMessage(const google::protobuf::MessageLite& message);

void SendSessionGenerate(const std::string& uuid);
void SendSessionUpdate(bool igr, bool setup, const std::string& step, const std::string& gameUid,
                       const std::string& locale);
void SendInstallReport(const std::string& step, int32_t retailAgentVersion,
                       int32_t betaAgentVersion);
void SendSelfPatch(int32_t newVersion);

// Error indices: 0 impression, 1 click-through, 2 invisible.
void SendError(int errorIndex, const std::string& message, const std::string& additionalInfo);
// Logs the error on the source "Main", then SendError.
void ReportError(int errorIndex, const std::string& message, const std::string& additionalInfo);

}  // namespace qpa::analytics
