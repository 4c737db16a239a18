#pragma once

#include <curl/curl.h>

#include <mutex>

// libcurl's global set-up for the libraries that use its easy interface: made
// once in the process by whichever caller comes first and kept until the
// process ends. (The downloader counts its own users of the global state,
// since it may install its allocator there.)
namespace Korvalen::Net {

inline void InitializeCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace Korvalen::Net
