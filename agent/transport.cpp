#include "agent/transport.h"

#include <curl/curl.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "agent/agent_path.h"
#include "agent/named_pipe.h"
#include "agent/peer_check.h"

namespace Transport {
namespace {

constexpr int kHttpPerforms = 3;
constexpr int kPipeAttempts = 2;

// Called by libcurl once a connection stands and before the request is sent
// on it: the request goes only to a signed Agent.
int CheckPeer(void* clientp, char* primaryIp, char* localIp, int primaryPort, int localPort) {
    (void)clientp;
    const bool ok = Agent::IsSignedAgentServing(primaryIp, static_cast<uint16_t>(primaryPort),
                                                localIp, static_cast<uint16_t>(localPort));
    return ok ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

// libcurl's progress callback: a request whose caller stops is given up.
int CheckCancel(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancel = static_cast<const std::atomic<bool>*>(clientp);
    return cancel->load() ? 1 : 0;
}

// Failures after which the same Agent is not asked again at once: it let the
// time-out run out, the caller stops, the peer was refused, or the reply was
// too large. A refused or reset connection is tried again.
bool IsFinalFailure(CURLcode result) {
    return result == CURLE_OPERATION_TIMEDOUT || result == CURLE_ABORTED_BY_CALLBACK ||
           result == CURLE_WRITE_ERROR;
}

struct CurlHandles {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    ~CurlHandles() {
        curl_slist_free_all(headers);
        if (easy) curl_easy_cleanup(easy);
    }
};

void InitCurlOnce() {
    static const bool done = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)done;
}

int SendHttpUnchecked(Request& request, Response& response) {
    InitCurlOnce();
    CurlHandles h;
    h.easy = curl_easy_init();
    if (!h.easy) return CURLE_FAILED_INIT;
    CURL* c = h.easy;
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 0L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    const char* url = request.path;
    if (request.host != nullptr) {
        if (!Agent::IsAgentPath(request.path)) return CURLE_URL_MALFORMAT;
        if (request.url.empty()) {
            char built[2048];
            const int n = std::snprintf(built, sizeof built, "http://%s:%d%s", request.host,
                                        static_cast<int>(request.port), request.path);
            if (n < 0 || static_cast<size_t>(n) >= sizeof built) return CURLE_URL_MALFORMAT;
            request.url = built;
        }
        url = request.url.c_str();
    }
    curl_easy_setopt(c, CURLOPT_URL, url);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "vellicor-agent/1.0");
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (request.verifyPeer) curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &CheckPeer);
    if (request.timeoutMs > 0)
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeoutMs));
    if (request.cancel) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &CheckCancel);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, request.cancel);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }
    std::string line;
    for (const auto& [name, value] : request.headers) {
        line = name + ": " + value;
        curl_slist* next = curl_slist_append(h.headers, line.c_str());
        if (!next) return CURLE_OUT_OF_MEMORY;
        h.headers = next;
    }
    if (request.bodyLength > 0) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.bodyLength));
        curl_slist* next = curl_slist_append(h.headers, "Content-Type: text/plain");
        if (!next) return CURLE_OUT_OF_MEMORY;
        h.headers = next;
    }
    if (h.headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);
    // The reply grows in a buffer of amortised growth and reaches the
    // response once whole: growing the response's exact-size buffer by every
    // piece would copy a large reply over and over.
    std::string received;
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteCallback);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);

    CURLcode result = CURLE_OK;
    for (int i = 0; i < kHttpPerforms; ++i) {
        // Bytes of a perform that failed are no part of the reply.
        received.clear();
        if (request.cancel && request.cancel->load()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        result = curl_easy_perform(c);
        if (result == CURLE_OK || IsFinalFailure(result)) break;
    }
    if (result == CURLE_OK && !received.empty()) {
        const uint32_t old = response.body.Size();
        if (received.size() > kMaxReplyBytes - std::min(old, kMaxReplyBytes)) {
            result = CURLE_WRITE_ERROR;
        } else {
            response.body.Resize(old + static_cast<uint32_t>(received.size()));
            std::memcpy(response.body.Data() + old, received.data(), received.size());
        }
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int32_t>(status);
    return result;
}

}  // namespace

void Request::Reset() {
    *this = Request();
}

size_t WriteCallback(char* data, size_t size, size_t count, void* userdata) {
    auto* body = static_cast<std::string*>(userdata);
    const size_t n = size * count;
    if (body->size() > kMaxReplyBytes || n > kMaxReplyBytes - body->size()) return 0;
    try {
        body->append(data, n);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return n;
}

int SendHttp(Request& request, Response& response) {
    try {
        return SendHttpUnchecked(request, response);
    } catch (const std::exception&) {
        return CURLE_OUT_OF_MEMORY;
    }
}

std::string FramePipeRequest(const Request& request) {
    std::string text;
    text.append(request.method ? request.method : "");
    text.push_back('\0');
    text.append(request.path ? request.path : "");
    text.push_back('\0');
    for (const auto& [name, value] : request.headers) {
        text.append(name);
        text.push_back(':');
        text.append(value);
        text.push_back('\n');
    }
    text.push_back('\0');
    if (request.bodyLength > 0 && request.body)
        text.append(static_cast<const char*>(request.body), request.bodyLength);
    text.push_back('\0');
    return text;
}

int SendPipe(Request& request, Response& response) {
    try {
        if (!Agent::IsAgentPath(request.path)) return -1;
        const std::string message = FramePipeRequest(request);
        for (int attempt = 0; attempt < kPipeAttempts; ++attempt) {
            if (attempt > 0) request.usePipeNameAlt = !request.usePipeNameAlt;
            const std::string* name =
                request.usePipeNameAlt ? &request.pipeNameAlt : &request.pipeName;
            ClientDispatcher dispatcher(message, &response, name, request.verifyPeer,
                                        request.timeoutMs, request.cancel);
            if (Korvalen::NamedPipe::RunClient(dispatcher) == 0 && dispatcher.Answered()) return 0;
        }
    } catch (const std::exception&) {
    }
    return -1;
}

int Send(Request& request, Response& response) {
    switch (request.mode) {
        case MODE_CURL:
            return SendHttp(request, response) == 0 ? 1 : 2;
        case MODE_NAMEDPIPE:
            return SendPipe(request, response) == 0 ? 1 : 2;
        case MODE_CURL_THEN_NAMEDPIPE:
            if (SendHttp(request, response) == 0) return 1;
            return SendPipe(request, response) == 0 ? 1 : 2;
        case MODE_NAMEDPIPE_THEN_CURL:
            if (SendPipe(request, response) == 0) return 1;
            return SendHttp(request, response) == 0 ? 1 : 2;
        default:
            return 0;
    }
}

}  // namespace Transport
