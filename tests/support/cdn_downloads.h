#pragma once

// An instance's download machinery over listeners of the platform server,
// and the build's CDN indices loaded into it; shared by the tests and the
// benchmarks (no test framework here).

#include <string>
#include <vector>

#include "quon/src/async_state/async_cdn_index_initialize_state.h"
#include "quon/src/instance.h"
#include "tests/support/loopback_cdn.h"
#include "tools/platform-server/platform_server.h"

namespace korvalen_testing {

// The parameters the download queue keeps pointing at: the node URLs (one
// made-up host per listener, all resolved to the loopback address).
struct CdnDownloadParams {
    std::vector<std::string> urls;
    std::vector<const char*> pointers;
    quonInstanceParams params;
};

inline quonResult StartCdnDownloads(quonInstance* instance, const quonKey& cdnConfigKey,
                                    const platform_server::Server& server,
                                    const std::vector<uint32_t>& listeners,
                                    CdnDownloadParams* keep) {
    for (uint32_t l : listeners)
        keep->urls.push_back("http://node" + std::to_string(l) +
                             ".test:" + std::to_string(server.Port(l)));
    for (const std::string& u : keep->urls) keep->pointers.push_back(u.c_str());
    quonInstanceParams& p = keep->params;
    korvalen_testing::UseLoopbackCdn(&p, cdnConfigKey, keep->pointers.data(), static_cast<uint32_t>(keep->pointers.size()));
    return instance->downloadQueue.Initialize(&p);
}

// Downloads the CDN indices of the configuration into the instance (kept
// in memory) and waits for them.
inline quonResult LoadCdnIndices(quonInstance* instance, const quonKey& cdnConfigKey) {
    uint64_t op = 0;
    {
        auto state = instance->registry.Launch<quonAsyncCdnIndexInitializeState>(nullptr, nullptr);
        state.object->Start(cdnConfigKey, &instance->cdnIndexSet, nullptr, nullptr,
                            quonCdnIndexReadMode::MemoryFetch);
        op = state.object->opId;
    }
    return instance->registry.WaitForResult(nullptr, op);
}

}  // namespace korvalen_testing
