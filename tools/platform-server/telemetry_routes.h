#pragma once

// The telemetry ingest and the geo service of the platform server: routes
// that a test (or the platform_server program) adds to a Server.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "telemetry_envelope.pb.h"
#include "tools/platform-server/platform_server.h"

namespace platform_server {

// POST /data: keeps every request with its body decoded as an Envelope, and
// answers the chosen status without a body.
class IngestRoute {
public:
    struct Received {
        Request request;
        bool decoded = false;  // the body parsed as an Envelope with a context
        Korvalen::Telemetry::Envelope envelope;
    };

    using Observer = std::function<void(const Received&)>;

    // `observer`, when given, sees each request as it is kept.
    explicit IngestRoute(Server& server, int status = 204, Observer observer = {});

    void SetStatus(int status);
    std::vector<Received> Envelopes() const;
    // Waits until `count` requests have arrived; false on time-out.
    bool WaitFor(size_t count, std::chrono::milliseconds timeout) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// What GET /geoip answers.
struct GeoAnswer {
    int status = 204;
    std::string region;   // "X-Geoip-Region", left out when empty
    std::string country;  // "X-Geoip-Country", left out when empty
    // The region header carries a zero byte in the middle of its value.
    bool zeroByte = false;
    // The answer comes after this many redirects (302 to "/geoip/<n>").
    int redirects = 0;
};

// GET /geoip (and the redirect targets under it).
class GeoRoute {
public:
    explicit GeoRoute(Server& server, GeoAnswer answer = {});

    void SetAnswer(const GeoAnswer& answer);
    // Requests seen, redirects included.
    size_t RequestCount() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform_server
