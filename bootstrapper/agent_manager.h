#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "core/log/log.h"

// The setup flow's side of the Agent: it starts the Agent, follows its
// operations and errors and tracks the progress of installs and updates.
namespace Bootstrapper {

class Locator;

class AgentManager {
public:
    explicit AgentManager(std::shared_ptr<Locator> locator);
    virtual ~AgentManager();

    AgentManager(const AgentManager&) = delete;
    AgentManager& operator=(const AgentManager&) = delete;

    // The progress (0 to 1) of an Agent operation that is followed; a new
    // operation id starts being tracked.
    void TrackProgress(int64_t operationId, float progress);
    // Forgets every tracked progress operation, so that a later attempt is
    // followed from its start.
    void ClearTrackedOperations();
    // The number of operations tracked now.
    size_t TrackedOperationCount();

    const std::shared_ptr<Locator>& GetLocator() const { return locator_; }

    // The adapter's log source, "QZAgentManager".
    static tarn::log::Source& GetLog();

protected:
    std::shared_ptr<Locator> locator_;
    std::mutex trackedLock_;
    std::map<int64_t, float> trackedProgress_;
};

}  // namespace Bootstrapper
