#include "tools/agent/agent_api.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/ascii_case.h"
#include "platform/elevation.h"
#include "platform/process.h"

namespace standin {
namespace {

template <typename T>
void Take(const nlohmann::json& j, const char* key, T* out) {
    if (j.contains(key)) *out = j.at(key).get<T>();
}

}  // namespace

void Settings::Merge(const nlohmann::json& j) {
    Take(j, "version", &version);
    Take(j, "user_id", &userId);
    Take(j, "session", &session);
    Take(j, "omit", &omit);
    Take(j, "compact", &compact);
    Take(j, "refuse", &refuse);
    Take(j, "unauthorized_count", &unauthorizedCount);
    Take(j, "delay_ms", &delayMs);
    Take(j, "malformed", &malformed);
    Take(j, "crash_on", &crashOn);
    Take(j, "silent", &silent);
    if (j.contains("statuses") && j["statuses"].is_object())
        for (auto it = j["statuses"].begin(); it != j["statuses"].end(); ++it)
            statuses[it.key()] = {it->at(0).get<int>(), it->size() > 1 ? it->at(1).get<int>() : -1};
}

AgentApi::AgentApi(std::string token, std::string session, std::string recordPath)
    : token_(std::move(token)), session_(std::move(session)), recordPath_(std::move(recordPath)) {}

void AgentApi::MergeSettings(const nlohmann::json& j) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.Merge(j);
    if (j.contains("games")) games_.Merge(j["games"]);
    if (installs_) installs_->Merge(j);
}

void AgentApi::Record(const ApiRequest& request) {
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [name, value] : request.headers) headers.push_back({name, value});
    const nlohmann::json line = {{"carrier", request.carrier},
                                 {"pipe", request.pipeName},
                                 {"method", request.method},
                                 {"path", request.path},
                                 {"headers", headers},
                                 {"body", request.body},
                                 {"agent_pid", platform::CurrentProcessId()}};
    std::ofstream out(recordPath_, std::ios::app);
    out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

bool AgentApi::Authorized(const ApiRequest& request) {
    if (settings_.unauthorizedCount > 0) {
        --settings_.unauthorizedCount;
        return false;
    }
    for (const auto& [name, value] : request.headers)
        if (platform::AsciiEqualIgnoringCase(name, "Authorization")) return value == token_;
    return false;
}

ApiReply AgentApi::Handshake() {
    nlohmann::ordered_json j = {
        {"version", settings_.version},
        {"pid", platform::CurrentProcessId()},
        {"user_id", settings_.userId.empty() ? platform::UserSidText(platform::CurrentRealUserId())
                                             : settings_.userId},
        {"authorization", token_},
        {"session", settings_.session.empty() ? session_ : settings_.session}};
    for (const std::string& key : settings_.omit) j.erase(key);
    std::string body;
    if (settings_.compact) {
        body = j.dump();
    } else {
        // One blank after each colon, as the Agent writes it.
        body = j.dump(1);
    }
    return {200, body};
}

ApiReply AgentApi::Handle(const ApiRequest& request) {
    std::unique_lock<std::mutex> lock(mutex_);
    Record(request);
    if (!settings_.crashOn.empty() &&
        (request.method + " " + request.path).find(settings_.crashOn) != std::string::npos)
        platform::KillProcess(
            platform::CurrentProcessId());  // a crash in the middle of an exchange
    for (const std::string& prefix : settings_.silent) {
        if (request.path.rfind(prefix, 0) != 0) continue;
        shutdownCv_.wait(lock, [this] { return shutdown_.load(); });
        return {503, "{\"error\": \"shutting down\"}"};
    }
    ApiReply reply;
    if (settings_.refuse) {
        reply = {503, "{\"error\": \"refused\"}"};
    } else if (request.path == "/agent" && request.method == "GET") {
        reply = Handshake();
    } else if (request.path == "/standin/settings" && request.method == "POST") {
        nlohmann::json j = nlohmann::json::parse(request.body, nullptr, false);
        if (j.is_object()) {
            settings_.Merge(j);
            if (j.contains("games")) games_.Merge(j["games"]);
            if (installs_) installs_->Merge(j);
            reply = {200, "{}"};
        } else {
            reply = {400, "{\"error\": \"bad settings\"}"};
        }
    } else if (!Authorized(request)) {
        reply = {401, "{\"error\": \"unauthorized\"}"};
    } else if (ScriptedStatus(request.path, &reply)) {
    } else if (request.path == "/agent" && request.method == "DELETE") {
        reply = {200, "{}"};
        shutdown_ = true;
        shutdownCv_.notify_all();
    } else if (request.path.rfind("/standin/echo", 0) == 0) {
        reply = {200, request.body};
    } else if (HandleGames(request, &reply)) {
    } else {
        reply = {404, "{\"error\": \"not found\"}"};
    }
    if (settings_.malformed) reply.body.resize(std::min<size_t>(reply.body.size() / 2, 12));
    const int delay = settings_.delayMs;
    lock.unlock();
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return reply;
}

bool AgentApi::ScriptedStatus(const std::string& path, ApiReply* reply) {
    for (auto& [prefix, scripted] : settings_.statuses) {
        auto& [status, count] = scripted;
        if (count == 0 || path.rfind(prefix, 0) != 0) continue;
        if (count > 0) --count;
        *reply = ApiReply{status, "{}"};
        return true;
    }
    return false;
}

bool AgentApi::HandleGames(const ApiRequest& request, ApiReply* reply) {
    try {
        if (installs_ && installs_->Handle(request, reply)) return true;
        const bool handled = games_.Handle(request, reply);
        if (handled && installs_ && request.path == "/game" && request.method == "GET")
            installs_->AddToGamesList(reply);
        return handled;
    } catch (const nlohmann::json::exception&) {
        *reply = {400, "{\"error\": \"bad body\"}"};
        return true;
    }
}

void AgentApi::RequestShutdown() {
    std::lock_guard<std::mutex> lock(mutex_);
    shutdown_ = true;
    shutdownCv_.notify_all();
}

void AgentApi::WaitForShutdown() {
    std::unique_lock<std::mutex> lock(mutex_);
    shutdownCv_.wait(lock, [this] { return shutdown_.load(); });
}

}  // namespace standin
