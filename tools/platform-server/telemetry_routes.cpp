#include "tools/platform-server/telemetry_routes.h"

#include <condition_variable>
#include <mutex>

namespace platform_server {

struct IngestRoute::State {
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    int status = 204;
    std::vector<Received> received;
};

IngestRoute::IngestRoute(Server& server, int status, Observer observer)
    : state_(std::make_shared<State>()) {
    state_->status = status;
    server.AddRoute("POST", "/data", [state = state_, observer](const Request& request) {
        Received received;
        received.request = request;
        received.decoded =
            received.envelope.ParseFromString(request.body) && received.envelope.has_context();
        if (observer) observer(received);
        Response response;
        {
            std::lock_guard<std::mutex> guard(state->lock);
            state->received.push_back(std::move(received));
            response.status = state->status;
        }
        state->changed.notify_all();
        return response;
    });
}

void IngestRoute::SetStatus(int status) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->status = status;
}

std::vector<IngestRoute::Received> IngestRoute::Envelopes() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->received;
}

bool IngestRoute::WaitFor(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(state_->lock);
    return state_->changed.wait_for(guard, timeout,
                                    [&] { return state_->received.size() >= count; });
}

struct GeoRoute::State {
    mutable std::mutex lock;
    GeoAnswer answer;
    size_t requests = 0;
};

GeoRoute::GeoRoute(Server& server, GeoAnswer answer) : state_(std::make_shared<State>()) {
    state_->answer = std::move(answer);
    server.AddRoute("GET", "/geoip*", [state = state_](const Request& request) {
        GeoAnswer answer;
        {
            std::lock_guard<std::mutex> guard(state->lock);
            ++state->requests;
            answer = state->answer;
        }
        // "/geoip" is hop 0, "/geoip/<n>" hop n.
        const int hop = request.path.size() > 7 ? std::atoi(request.path.c_str() + 7) : 0;
        Response response;
        if (hop < answer.redirects) {
            response.status = 302;
            response.headers.emplace_back("Location", "/geoip/" + std::to_string(hop + 1));
            return response;
        }
        response.status = answer.status;
        if (!answer.region.empty()) {
            std::string region = answer.region;
            if (answer.zeroByte) region.insert(region.size() / 2, 1, '\0');
            response.headers.emplace_back("X-Geoip-Region", region);
        }
        if (!answer.country.empty())
            response.headers.emplace_back("X-Geoip-Country", answer.country);
        return response;
    });
}

void GeoRoute::SetAnswer(const GeoAnswer& answer) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->answer = answer;
}

size_t GeoRoute::RequestCount() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->requests;
}

}  // namespace platform_server
