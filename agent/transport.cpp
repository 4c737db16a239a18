#include "agent/transport.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>

#include "agent/agent_path.h"
#include "agent/named_pipe.h"
#include "agent/peer_check.h"
#include "core/net/curl_once.h"
#include "platform/trust_store.h"

namespace Transport {
namespace {

constexpr int kHttpPerforms = 3;
constexpr int kPipeAttempts = 2;

// The two ends of a TCP connection.
struct ConnectionEnds {
    std::string serverIp, clientIp;
    int serverPort = 0, clientPort = 0;
    bool operator==(const ConnectionEnds&) const = default;
};

// The connections whose peer passed the check, by their ends. While a
// connection lives no other has its ends, so its later requests reuse the
// verdict; a new connection (a new socket, even one that gets the same ends
// again) is checked anew. Kept for the most recent connections only: one
// that dropped out is simply checked again.
class VerifiedConnections {
public:
    bool Contains(const ConnectionEnds& ends) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::find(ends_.begin(), ends_.end(), ends) != ends_.end();
    }
    void Add(const ConnectionEnds& ends) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::find(ends_.begin(), ends_.end(), ends) != ends_.end()) return;
        if (ends_.size() >= kKept) ends_.pop_front();
        ends_.push_back(ends);
    }
    void Forget(const ConnectionEnds& ends) {
        std::lock_guard<std::mutex> lock(mutex_);
        ends_.erase(std::remove(ends_.begin(), ends_.end(), ends), ends_.end());
    }

private:
    static constexpr size_t kKept = 64;
    std::mutex mutex_;
    std::deque<ConnectionEnds> ends_;
};

VerifiedConnections& Verified() {
    static VerifiedConnections verified;
    return verified;
}

// What the callbacks of one HTTP exchange share.
struct PeerContext {
    bool verify = false;
    // Set when libcurl made a socket during this exchange: the connection that
    // carries the next request is a new one.
    bool newSocket = false;
};

// Called by libcurl for every socket it makes, before it connects.
int OnNewSocket(void* clientp, curl_socket_t, curlsocktype) {
    static_cast<PeerContext*>(clientp)->newSocket = true;
    return CURL_SOCKOPT_OK;
}

// Called by libcurl once a connection stands (new or kept) and before a
// request is sent on it: a request to the Agent goes only to a signed Agent,
// checked once per connection.
int CheckPeer(void* clientp, char* primaryIp, char* localIp, int primaryPort, int localPort) {
    auto* context = static_cast<PeerContext*>(clientp);
    const ConnectionEnds ends{primaryIp, localIp, primaryPort, localPort};
    VerifiedConnections& verified = Verified();
    if (context->newSocket) {
        context->newSocket = false;
        verified.Forget(ends);
    }
    if (!context->verify || verified.Contains(ends)) return CURL_PREREQFUNC_OK;
    if (!Agent::IsSignedAgentServing(primaryIp, static_cast<uint16_t>(primaryPort), localIp,
                                     static_cast<uint16_t>(localPort)))
        return CURL_PREREQFUNC_ABORT;
    verified.Add(ends);
    return CURL_PREREQFUNC_OK;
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

CURLcode AddTrustStore(CURL*, void* sslContext, void*) {
    platform::AddTrustStoreTo(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext)));
    return CURLE_OK;
}

// The reply so far and the most it may grow to.
struct Received {
    std::string bytes;
    size_t limit = kMaxReplyBytes;
};

// libcurl's write callback; 0 (the transfer fails) when the reply would
// grow past its limit.
size_t WriteLimited(char* data, size_t size, size_t count, void* userdata) {
    auto* received = static_cast<Received*>(userdata);
    const size_t n = size * count;
    if (n > received->limit - std::min(received->bytes.size(), received->limit)) return 0;
    try {
        received->bytes.append(data, n);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return n;
}

struct EasyHandle {
    CURL* easy = nullptr;
    ~EasyHandle() {
        if (easy) curl_easy_cleanup(easy);
    }
};

// One easy handle per thread for the requests to the Agent, kept while the
// thread lives: libcurl keeps its open connections in the handle, so the
// requests of a thread to one Agent travel on one kept-alive connection.
CURL* ThreadEasy() {
    thread_local EasyHandle handle;
    if (!handle.easy) handle.easy = curl_easy_init();
    return handle.easy;
}

// The options of one exchange point into it (headers, reply buffer, callback
// data): the handle forgets them all when the exchange ends, before they go.
struct ResetAfterExchange {
    CURL* easy;
    ~ResetAfterExchange() { curl_easy_reset(easy); }
};

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
};

int SendHttpUnchecked(Request& request, Response& response) {
    Korvalen::Net::InitializeCurlOnce();
    // A request by whole URL (the version service and the CDN of the product
    // sync) takes a handle of its own: nothing of an earlier exchange, no
    // kept connection and no cached trust store, stands in for its own
    // certificate check.
    EasyHandle own;
    if (request.host == nullptr) own.easy = curl_easy_init();
    CURL* c = request.host == nullptr ? own.easy : ThreadEasy();
    if (!c) return CURLE_FAILED_INIT;
    HeaderList h;
    PeerContext peer;
    const ResetAfterExchange reset{c};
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
    const bool https = std::strncmp(url, "https://", 8) == 0;
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR,
                     request.verifyTls && https ? "https" : "http,https");
    if (request.verifyTls) {
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &AddTrustStore);
    }
    peer.verify = request.verifyPeer;
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, &OnNewSocket);
    curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &peer);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &CheckPeer);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &peer);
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
        curl_slist* next = curl_slist_append(h.list, line.c_str());
        if (!next) return CURLE_OUT_OF_MEMORY;
        h.list = next;
    }
    if (request.bodyLength > 0) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.bodyLength));
        curl_slist* next = curl_slist_append(h.list, "Content-Type: text/plain");
        if (!next) return CURLE_OUT_OF_MEMORY;
        h.list = next;
    }
    if (h.list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.list);
    // The reply grows in a buffer of amortised growth and reaches the
    // response once whole: growing the response's exact-size buffer by every
    // piece would copy a large reply over and over.
    Received received;
    received.limit = std::min(request.maxReplyBytes, kMaxReplyBytes);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteLimited);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);

    CURLcode result = CURLE_OK;
    for (int i = 0; i < kHttpPerforms; ++i) {
        // Bytes of a perform that failed are no part of the reply.
        received.bytes.clear();
        if (request.cancel && request.cancel->load()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        result = curl_easy_perform(c);
        if (result == CURLE_OK || IsFinalFailure(result)) break;
    }
    if (result == CURLE_OK && !received.bytes.empty()) {
        const uint32_t old = response.body.Size();
        if (received.bytes.size() > kMaxReplyBytes - std::min(old, kMaxReplyBytes)) {
            result = CURLE_WRITE_ERROR;
        } else {
            response.body.Resize(old + static_cast<uint32_t>(received.bytes.size()));
            std::memcpy(response.body.Data() + old, received.bytes.data(), received.bytes.size());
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
