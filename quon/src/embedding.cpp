/*
 * Fills instance parameters from version and CDN rows, and waits for an asynchronous operation by
 * polling it.
 */
#include "quon/src/embedding.h"

#include <chrono>
#include <thread>

void quonSetInstanceSource(quonInstanceParams* params, const quonPsvVersionsEntry& version,
                           const quonPsvCdnsEntry& cdn) {
    params->buildConfigKey = version.buildConfig;
    params->cdnConfigKey = version.cdnConfig;
    params->cdnPath = cdn.path;
    params->cdnServerUrls = cdn.servers;
    params->cdnServerUrlCount = cdn.serverCount;
}

quonResult quonWaitForAsyncOp(quonInstance* instance, uint64_t opId, uint32_t pollMs,
                              const std::function<bool()>& cancelled) {
    bool cancelSent = false;
    while (!quonIsAsyncOpComplete(instance, opId)) {
        // Once the cancel is sent, the callback is not asked again. The loop still runs until the
        // operation is complete, so the result is read only after its end.
        if (!cancelSent && cancelled()) {
            quonCancelAsyncOp(instance, opId);
            cancelSent = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    return quonGetAsyncOpResult(instance, nullptr, opId);
}
