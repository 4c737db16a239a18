#pragma once

#include "quon/src/download/downloader.h"
#include "quon/src/instance_params.h"

// The downloader of an embedding program that does the HTTP work itself: the
// requests go to its callbacks, which hand the bytes and the status back
// through the two functions given with each request.
class quonProxyDownloader : public quonDownloader {
public:
    quonProxyDownloader(quonInstance* instance, quonProxyStartDownloadCallback start,
                        quonProxyCancelDownloadCallback cancel,
                        quonProxyCancelAllCallback cancelAll, void* userData)
        : instance(instance),
          start(start),
          cancel(cancel),
          cancelAll(cancelAll),
          userData(userData) {}

    void StartDownload(const char* url, quonDownloadRequest* request) override;
    void CancelDownload(quonDownloadRequest* request) override;
    void CancelAll() override;

    // The functions handed to the embedding program.
    static bool OnData(quonDownloadRequest* request, const void* data, uint32_t size);
    static bool OnComplete(quonDownloadRequest* request, int32_t status);

private:
    quonInstance* instance;
    quonProxyStartDownloadCallback start;
    quonProxyCancelDownloadCallback cancel;
    quonProxyCancelAllCallback cancelAll;
    void* userData;
};
