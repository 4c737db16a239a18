#pragma once

#include <cstdint>
#include <string>

#include "quon/src/download/download_server_set.h"
#include "quon/src/instance_params.h"
#include "quon/src/key.h"
#include "quon/src/stats.h"

class quonDownloader;

// Turns CDN keys into URLs on server nodes, owns the server set and handles
// its events: host resolution, connection overrides for the downloader and
// the telemetry events of bad data and server performance.
class quonCdnKeyResolver : public quonDownloadServerSetHandler {
public:
    quonCdnKeyResolver(quonStatsSink* sink, const char* cdnPath, const quonKey& cdnConfigKey,
                       quonHostResolveCallback resolveCallback, void* resolveUserData);
    ~quonCdnKeyResolver() override;

    // Writes as much of the URL as fits (terminated when capacity is not 0)
    // and answers the length the whole URL needs.
    uint32_t BuildUrl(char* out, uint32_t capacity, const quonKey& key, uint8_t kind,
                      uint32_t nodeId);

    // A node delivered data that failed verification: it is retired x 2.5.
    void ReportBadData(uint32_t nodeId, const quonKey& key);

    uint32_t OpenServerExclusion(uint32_t firstNodeId) {
        return serverSet.OpenTriedList(firstNodeId);
    }
    void ExcludeServer(uint32_t listId, uint32_t nodeId) {
        serverSet.AddToTriedList(listId, nodeId);
    }
    void CloseServerExclusion(uint32_t listId) { serverSet.CloseTriedList(listId); }

    void SetDownloader(quonDownloader* d) { downloader = d; }

    // quonDownloadServerSetHandler
    void ResolveHosts(quonDownloadServer* const* servers, uint32_t count, uint8_t addressFamily,
                      quonHostsResolvedCallback callback, void* userData) override;
    void OnConnectionOverride(uint32_t nodeId, const char* host, const char* address) override;
    void OnConnectionOverrideCleared(uint32_t nodeId) override;
    void OnBadData(const char* host, const char* address, const quonKey& key,
                   bool fallback) override;
    void OnServerPerformance(const char* host, const quonDownloadServerPerformance& totals,
                             bool fallback) override;

    quonStatsSink* sink;
    quonDownloader* downloader = nullptr;
    quonHostResolveCallback resolveCallback;
    void* resolveUserData;
    quonDownloadServerSet serverSet;
    std::string cdnPath;  // no leading '/', a trailing '/'
    quonKey cdnConfigKey;
};

// The CDN path of a key: "xx/yy/" and the 32 lower-case digits (38 characters).
void quonFormatCdnKeyPath(char (&out)[39], const quonKey& key);
