#include "quon/src/download/proxy_downloader.h"

#include <atomic>

#include "quon/src/download/download_queue.h"

void quonProxyDownloader::StartDownload(const char* url, quonDownloadRequest* request) {
    if (std::atomic_ref<uint8_t>(request->cancelled).load()) {
        // Cancelled on its way here: the program never sees it.
        request->queue->OnRequestComplete(request, QUON_DOWNLOAD_CANCELLED, 0);
        return;
    }
    if (!start(userData, instance, url, request->offset, request->size, OnData, OnComplete,
               request)) {
        request->queue->OnRequestComplete(request, QUON_DOWNLOAD_FAILED, 0);
    }
}

void quonProxyDownloader::CancelDownload(quonDownloadRequest* request) {
    if (cancel) cancel(userData, instance, request);
}

void quonProxyDownloader::CancelAll() {
    if (cancelAll) cancelAll(userData, instance);
}

bool quonProxyDownloader::OnData(quonDownloadRequest* request, const void* data, uint32_t size) {
    return request->handler != nullptr && request->handler->OnData(request, data, size);
}

bool quonProxyDownloader::OnComplete(quonDownloadRequest* request, int32_t status) {
    return request->queue->OnRequestComplete(request, status, 0);
}
