#include "telemetry/analytics_log.h"

namespace qpa::analytics {

tarn::log::Source& GetAnalyticsSource() {
    static tarn::log::Source source("Analytics");
    return source;
}

}  // namespace qpa::analytics
