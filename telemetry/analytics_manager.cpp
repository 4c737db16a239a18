#include "telemetry/analytics_manager.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/registry/registry.h"
#include "core/text/utf.h"
#include "platform/fatal.h"
#include "platform/registry.h"
#include "telemetry/analytics_log.h"

namespace qpa::analytics {
namespace {

constexpr Korvalen::Registry::DWORD kEnabledBufferSize = 256;

std::atomic<AnalyticsInstance*> g_instance{nullptr};

}  // namespace

AnalyticsInstance* GetAnalyticsInstance() {
    return g_instance.load(std::memory_order_acquire);
}

bool ReadAnalyticsEnabled() {
    char16_t buffer[kEnabledBufferSize / 2 + 1] = {};
    Korvalen::Registry::DWORD type = 0, size = 0;
    if (!Korvalen::Registry::GetUserValue("Tarnwick", "AnalyticsEnabled", &type, buffer,
                                          kEnabledBufferSize, &size))
        return true;
    if (type == Korvalen::Registry::REG_SZ) {
        buffer[size / 2] = 0;  // the stored text may carry no terminator
        char text[kEnabledBufferSize * 2] = {};
        Korvalen::String::WideToUtf8(text, sizeof text, buffer, -1);
        text[sizeof text - 1] = '\0';
        return std::strtoul(text, nullptr, 0) != 0;
    }
    if (type == Korvalen::Registry::REG_DWORD) {
        uint32_t value = 0;
        std::memcpy(&value, buffer, sizeof value);
        return value != 0;
    }
    return false;
}

AnalyticsManager::AnalyticsManager() {
    const bool enabled = ReadAnalyticsEnabled();
    registry_ = std::make_unique<SinkRegistry>();
    processor_ = std::make_unique<AnalyticsEventProcessor>();
    instance_ = std::make_unique<AnalyticsInstance>();
    instance_->processor = processor_.get();
    instance_->registry = registry_.get();
    instance_->enabled = enabled;
    AnalyticsInstance* expected = nullptr;
    if (!g_instance.compare_exchange_strong(expected, instance_.get())) {
        TARN_LOG(GetAnalyticsSource(), tarn::log::kLevelFatal)
            << "An Analytics instance already exists";
        // The fatal-error trap: the crash handling reports it.
        std::raise(SIGTRAP);
        platform::FatalExit("Analytics", "An Analytics instance already exists");
    }
}

AnalyticsManager::~AnalyticsManager() {
    g_instance.store(nullptr, std::memory_order_release);
    instance_.reset();
    processor_.reset();
    registry_.reset();
}

}  // namespace qpa::analytics
