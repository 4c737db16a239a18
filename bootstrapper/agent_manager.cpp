#include "bootstrapper/agent_manager.h"

#include <utility>

namespace Bootstrapper {

AgentManager::AgentManager(std::shared_ptr<Locator> locator) : locator_(std::move(locator)) {}

AgentManager::~AgentManager() = default;

tarn::log::Source& AgentManager::GetLog() {
    static tarn::log::Source source("QZAgentManager");
    return source;
}

void AgentManager::TrackProgress(int64_t operationId, float progress) {
    std::lock_guard<std::mutex> hold(trackedLock_);
    trackedProgress_[operationId] = progress;
}

void AgentManager::ClearTrackedOperations() {
    std::lock_guard<std::mutex> hold(trackedLock_);
    trackedProgress_.clear();
}

size_t AgentManager::TrackedOperationCount() {
    std::lock_guard<std::mutex> hold(trackedLock_);
    return trackedProgress_.size();
}

}  // namespace Bootstrapper
