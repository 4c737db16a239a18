/*
 * Reads a byte range of one file from a server named in the shared manifest. Read builds a request
 * from the manifest's url, file entry and server list and runs the download. On failure it
 * switches off the matching servers that allow it, which changes what later reads through the same
 * manifest can choose.
 */
#include "legacy/storage/http_source.h"

#include <limits>

#include "core/zc/zc_number.h"
#include "legacy/streaming/download.h"
#include "legacy/streaming/manifest.h"

namespace Korvalen::Storage {

namespace {

// An empty location is refused, because it would be a prefix of every url.
bool LocationBegins(const std::string& url, const std::string& location) {
    return !location.empty() && zcStrNICmp(url.c_str(), location.c_str(), location.size()) == 0;
}

}  // namespace

bool HttpSource::Read(void* destination, int64_t offset, int64_t count) {
    if (offset < 0 || count < 0 || count > int64_t(std::numeric_limits<uint32_t>::max()))
        return false;
    Streaming::ManifestInfo* manifest = Streaming::GetManifestInfo();
    URL::ServerList* list = manifest->serverList;
    // Keeps the list referenced until the download and the handling of its failure are done.
    list->AddRef();
    Streaming::DownloadRequest request;
    request.url = manifest->BuildFileUrl(fileId);
    request.serverList = list;
    if (const Streaming::FileEntry* entry = manifest->FindEntryById(fileId)) {
        request.path = entry->remoteDirectory + entry->remoteName;
        request.split = entry->split.get();
    }
    request.maxRetry = 10;
    // The first server whose location begins the url sets the retry limit; without one it stays
    // 10.
    if (!request.url.empty()) {
        for (const auto& [name, item] : manifest->servers) {
            if (LocationBegins(request.url, item.location)) {
                request.maxRetry = item.maxRetry;
                break;
            }
        }
    }
    const bool ok =
        Streaming::FetchURL(request, destination, static_cast<uint64_t>(fileSize),
                            static_cast<uint64_t>(offset), static_cast<uint32_t>(count));
    if (!ok) {
        for (auto& [name, item] : manifest->servers)
            if (item.canDeactivate > 0 && LocationBegins(request.url, item.location))
                item.active = false;
    }
    list->Release();
    return ok;
}

}  // namespace Korvalen::Storage
