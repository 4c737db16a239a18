#include "bootstrapper/agent_tracker.h"

namespace Bootstrapper {

void AgentTracker::Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    code_ = 0;
    details_.clear();
    stateCode_ = 0;
    succeeded_ = false;
    finished_ = false;
    event_.Reset();
}

AgentTracker::Snapshot AgentTracker::Read() const {
    std::lock_guard<std::mutex> hold(lock_);
    Snapshot s;
    s.code = code_;
    s.details = details_;
    s.stateCode = stateCode_;
    s.succeeded = succeeded_;
    s.finished = finished_;
    return s;
}

int32_t AgentTracker::GetCode() const {
    std::lock_guard<std::mutex> hold(lock_);
    return code_;
}

bool AgentTracker::IsSucceeded() const {
    std::lock_guard<std::mutex> hold(lock_);
    return succeeded_;
}

bool AgentTracker::IsFinished() const {
    std::lock_guard<std::mutex> hold(lock_);
    return finished_;
}

void AgentTracker::SetError(int32_t code, const std::map<std::string, std::string>& details) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        code_ = code;
        details_ = details;
    }
    event_.Set();
}

bool AgentTracker::ClearErrorIf(int32_t code) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (code_ != code) return false;
        code_ = 0;
    }
    event_.Set();
    return true;
}

void AgentTracker::SetStateCode(int32_t stateCode) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stateCode_ = stateCode;
    }
    event_.Set();
}

void AgentTracker::SetSucceeded() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        succeeded_ = true;
    }
    event_.Set();
}

void AgentTracker::SetFinished() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        finished_ = true;
    }
    event_.Set();
}

std::string AgentTracker::FormatDetails(const std::map<std::string, std::string>& details) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : details) {
        if (!first) out += ",";
        first = false;
        out += key + "=" + value;
    }
    return out + "}";
}

}  // namespace Bootstrapper
