#pragma once

// Instance parameters for CDN servers that all run on this machine, as the
// platform server and nginx do in the tests and benchmarks.

#include <cstdint>

#include "quon/src/instance_params.h"

namespace korvalen_testing {

// Every host name resolves to the loopback address.
inline void AnswerLoopback(void*, const char*, const char*, int32_t, quonHostAnswerFunction answer,
                           void* context) {
    const char* address = "127.0.0.1";
    answer(context, &address, 1);
}

// The CDN part of `params`: the configuration key, the "prod" path, the
// server URLs (kept alive by the caller) and the loopback resolver.
inline void UseLoopbackCdn(quonInstanceParams* params, const quonKey& cdnConfigKey,
                           const char* const* urls, uint32_t urlCount) {
    params->cdnConfigKey = cdnConfigKey;
    params->cdnPath = "prod";
    params->cdnServerUrls = urls;
    params->cdnServerUrlCount = urlCount;
    params->hostResolveCallback = AnswerLoopback;
}

}  // namespace korvalen_testing
