#pragma once

#include "core/log/log.h"

namespace qpa::analytics {

// The log source "Analytics" of the telemetry client.
tarn::log::Source& GetAnalyticsSource();

}  // namespace qpa::analytics
