#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "core/util/byte_buffer.h"

// One request to the local Agent and its reply, over HTTP on the loopback
// address (libcurl) or over the Agent's named pipe, in the order the request's
// mode names. The transport knows nothing of JSON, paths or authorization: the
// caller fills the request, Send fills the response.
namespace Transport {

enum Mode : uint32_t {
    MODE_CURL = 0,
    MODE_NAMEDPIPE = 1,
    MODE_CURL_THEN_NAMEDPIPE = 2,
    MODE_NAMEDPIPE_THEN_CURL = 3,
};

// The longest any one exchange (one HTTP perform, one pipe attempt) may take
// unless the request says otherwise.
constexpr uint32_t kDefaultTimeoutMs = 30000;

// The largest reply body either carrier accepts (the pipe's message limit);
// a larger reply is a failed exchange.
constexpr uint32_t kMaxReplyBytes = 64u << 20;

struct Request {
    const char* method = "";  // not owned
    const char* path = "";    // "/..." or, when host is null, a whole URL (HTTP only)
    const char* host = nullptr;
    uint16_t port = 0;
    std::map<std::string, std::string> headers;  // sent in ascending byte order of the names
    const void* body = nullptr;                  // not owned
    uint32_t bodyLength = 0;
    std::string pipeName;
    std::string pipeNameAlt;
    uint32_t mode = MODE_CURL;
    std::string url;  // built by the first HTTP exchange, reused until Reset
    bool usePipeNameAlt = false;
    // Limit of each exchange in milliseconds. An HTTP perform that ran out of
    // it is not repeated: the Agent that let it run out is not asked again.
    uint32_t timeoutMs = kDefaultTimeoutMs;
    // Not owned; when set, an exchange under way is given up soon after it
    // turns true (the caller is stopping).
    const std::atomic<bool>* cancel = nullptr;
    // Set for requests to the Agent: the process that answers must run a
    // signed Agent as this program's user, checked before a byte of the
    // request is sent (over HTTP once per connection: the requests that
    // follow on a kept-alive connection reuse its verdict). (With a
    // host, and on the pipe, the path must be a path on the Agent: "/" first,
    // no scheme or host.)
    bool verifyPeer = false;
    // Set for requests to outside services by whole URL: an HTTPS peer must
    // chain to the system's or the machine's trust store and match the host,
    // and an https URL follows redirects to https only.
    bool verifyTls = false;
    // The largest reply body accepted (at most kMaxReplyBytes); a larger one
    // is a failed exchange.
    uint32_t maxReplyBytes = kMaxReplyBytes;

    Request() = default;
    void Reset();
};

struct Response {
    int32_t status = 0;
    Korvalen::Util::ByteBuffer body;
};

// 1 when a carrier delivered a reply (whatever its status), 2 when every
// carrier tried failed, 0 for a mode above 3 (nothing sent). Never throws and
// never changes the mode.
int Send(Request& request, Response& response);

// One HTTP exchange: the libcurl result (0 success, 2 no handle).
int SendHttp(Request& request, Response& response);

// One pipe exchange of up to two attempts: 0 or -1.
int SendPipe(Request& request, Response& response);

// The request as the pipe carries it: method, NUL, path, NUL, "name:value\n"
// per header, NUL, the body, NUL.
std::string FramePipeRequest(const Request& request);

}  // namespace Transport
