#pragma once

#include <memory>
#include <string>

#include "telemetry/event_processor.h"
#include "telemetry/telemetry_context.h"

namespace google::protobuf {
class MessageLite;
}

namespace Korvalen::Telemetry {
class Envelope;
}

namespace qpa::analytics {

struct SinkOptions {
    bool enabled = true;
    bool logResponses = false;
};

// The base of the sinks: hooks that do nothing unless a sink overrides them.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void SetOptions(const void* options) { (void)options; }
    virtual void Dispatch(RequestProcessor* processor) { (void)processor; }
};

// Turns one telemetry message into an Envelope and posts one POST of it to
// the ingest service. Built on the sender's stack for one dispatch.
class SinkTelemetry : public Sink {
public:
    SinkTelemetry();
    ~SinkTelemetry() override;

    SinkTelemetry(const SinkTelemetry&) = delete;
    SinkTelemetry& operator=(const SinkTelemetry&) = delete;

    // Takes a SinkOptions.
    void SetOptions(const void* options) override;
    // Puts the message's package, name and bytes into the envelope; a message
    // that is not initialized leaves it unchanged.
    void SetMessage(const google::protobuf::MessageLite& message);
    // Fills the envelope's context from a snapshot of the telemetry context,
    // and posts its request to the processor. Nothing is sent when the sink is
    // disabled or the user turned telemetry off ("AnalyticsEnabled").
    void Dispatch(RequestProcessor* processor) override;
    // The same with a snapshot the caller took (under the telemetry mutex).
    void Dispatch(RequestProcessor* processor, const TelemetryContextInfo& context);

    const Korvalen::Telemetry::Envelope& GetEnvelope() const { return *envelope_; }

private:
    std::unique_ptr<Korvalen::Telemetry::Envelope> envelope_;
    SinkOptions options_;
    std::string programName_;  // sent as the program's name, "app" while empty
};

}  // namespace qpa::analytics
