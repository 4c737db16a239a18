#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "telemetry/event_processor.h"

namespace qpa::analytics {

// Named sinks; nothing registers or looks one up yet.
using SinkRegistry = std::unordered_map<std::string, std::function<void()>>;

// The process-wide record through which every sender finds the processor.
struct AnalyticsInstance {
    RequestProcessor* processor = nullptr;
    SinkRegistry* registry = nullptr;
    // "AnalyticsEnabled": false keeps every event on the machine.
    bool enabled = true;
};

// The published instance, or null while no manager exists.
AnalyticsInstance* GetAnalyticsInstance();

// "AnalyticsEnabled" under the per-user key "Tarnwick": true when missing or
// unreadable; a REG_SZ number (decimal, 0x hexadecimal, 0 octal) or a
// REG_DWORD is true when not zero; any other type is false.
bool ReadAnalyticsEnabled();

// Created once per process by the setup application: starts the processor's
// thread and publishes the instance. A second manager while one exists is an
// internal error that ends the process.
class AnalyticsManager {
public:
    AnalyticsManager();
    // Withdraws the instance, then performs every queued request and ends the
    // processor's thread.
    ~AnalyticsManager();

    AnalyticsManager(const AnalyticsManager&) = delete;
    AnalyticsManager& operator=(const AnalyticsManager&) = delete;

    AnalyticsEventProcessor* GetProcessor() const { return processor_.get(); }

private:
    std::unique_ptr<SinkRegistry> registry_;
    std::unique_ptr<AnalyticsEventProcessor> processor_;
    std::unique_ptr<AnalyticsInstance> instance_;
};

}  // namespace qpa::analytics
