#include "legacy/url/url_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/net/curl_once.h"
#include "core/thread/thread_pool.h"

namespace Korvalen::URL {

// ---- HttpCallback ---------------------------------------------------------

HttpCallback::HttpCallback(std::shared_ptr<IDownloadBuffer> buffer, uint32_t timeoutMs)
    : timeout(timeoutMs), buffer(std::move(buffer)) {}

HttpCallback::~HttpCallback() = default;

void HttpCallback::SetCookie(const char* name, const char* value) {
    cookieName_ = name ? name : "";
    cookieValue_ = value ? value : "";
    cookie_ = {name ? cookieName_.c_str() : nullptr, value ? cookieValue_.c_str() : nullptr};
}

void HttpCallback::OnComplete(int32_t result) {
    if (buffer) buffer->Finish();
    done = true;
    this->result = result;
    completion.Set();
}

void HttpCallback::OnContentLength(uint64_t length) {
    if (!buffer) return;
    if (range.first >= 0) length = std::min<uint64_t>(length, range.second - range.first + 1);
    buffer->Reserve(length);
}

bool HttpCallback::OnData(const void* bytes, uint64_t count) {
    if (stopped || done) return true;
    if (!buffer) return false;
    if (range.first >= 0) {
        const uint64_t wanted = range.second - range.first + 1;
        const uint64_t held = buffer->GetSize();
        if (held + count > wanted) {
            stopped = true;
            count = held < wanted ? wanted - held : 0;
        }
    }
    return buffer->Append(bytes, count);
}

std::shared_ptr<HttpCallback> MakeHttpCallback(std::shared_ptr<IDownloadBuffer> buffer,
                                               uint32_t timeoutMs) {
    return std::make_shared<HttpCallback>(std::move(buffer), timeoutMs);
}

// ---- Request building -----------------------------------------------------

namespace {

constexpr size_t kHeaderLimit = 1023;

// Appends one formatted line while the block stays within its limit; a line
// that does not fit is cut.
void AppendLine(std::string& out, const char* line) {
    if (out.size() >= kHeaderLimit) return;
    out.append(line, std::min(std::strlen(line), kHeaderLimit - out.size()));
}

}  // namespace

bool BuildExtraHeaders(IUrlCallback& callback, std::string& out) {
    out.clear();
    char line[1024];
    if (const char* body = callback.GetPostData()) {
        const char* type = callback.GetContentType();
        // One line end per header: a blank line would end the header block.
        std::snprintf(line, sizeof(line), "Content-Type: %s\n", type ? type : "text/html");
        AppendLine(out, line);
        std::snprintf(line, sizeof(line), "Content-Length: %d\n",
                      static_cast<int>(std::strlen(body)));
        AppendLine(out, line);
    }
    const Range* range = callback.GetRange();
    if (range && !(range->first == -1 && range->second == -1)) {
        if (range->first > range->second) return false;
        std::snprintf(line, sizeof(line), "Range: bytes=%lld-%lld\n",
                      static_cast<long long>(range->first), static_cast<long long>(range->second));
        AppendLine(out, line);
    }
    if (const HeaderMap* headers = callback.GetHeaders()) {
        for (const auto& [name, value] : *headers) {
            std::snprintf(line, sizeof(line), "%s: %s\n", name.c_str(), value.c_str());
            AppendLine(out, line);
        }
    }
    return true;
}

// ---- The request ----------------------------------------------------------

namespace {

// The process-wide user agent of both sessions.
constexpr const char* kUserAgent = "Korvalen Web Client";

// Connection failures and what they mean for the caller; any other failure
// before the response is URL_FAILED.
struct CurlResult {
    CURLcode code;
    int32_t result;
};
constexpr CurlResult kCurlResults[] = {
    {CURLE_OPERATION_TIMEDOUT, URL_TIMED_OUT},
    {CURLE_COULDNT_RESOLVE_HOST, URL_NAME_NOT_RESOLVED},
    {CURLE_COULDNT_RESOLVE_PROXY, URL_NAME_NOT_RESOLVED},
    {CURLE_COULDNT_CONNECT, URL_CANNOT_CONNECT},
};

// Statuses outside 2xx that have their own result; others are URL_FAILED.
struct StatusResult {
    long status;
    int32_t result;
};
constexpr StatusResult kStatusResults[] = {
    {304, URL_NOT_MODIFIED}, {400, URL_BAD_REQUEST}, {403, URL_FORBIDDEN}, {404, URL_NOT_FOUND}};

int32_t ResultOfCurl(CURLcode code) {
    for (const CurlResult& entry : kCurlResults)
        if (entry.code == code) return entry.result;
    return URL_FAILED;
}

int32_t ResultOfStatus(long status) {
    for (const StatusResult& entry : kStatusResults)
        if (entry.status == status) return entry.result;
    return URL_FAILED;
}

// One running request.
struct RequestContext {
    std::shared_ptr<IUrlCallback> callback;
    std::string url;
    std::string headerText;
    std::string cookie;
    CURL* easy = nullptr;
    bool finished = false;
    bool responseNotified = false;
    bool headersDone = false;
    bool bodyNotWanted = false;
    int32_t result = 0;
    int64_t contentLength = 0;
    int64_t received = 0;
    int64_t skip = 0;  // leading body bytes before the range, when the server sent the whole object
};

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
    auto* context = static_cast<RequestContext*>(user);
    const size_t length = size * count;
    if (!context->responseNotified) {
        context->responseNotified = true;
        context->callback->OnResponseStarted();
    }
    const std::string line(data, length);
    if (line.rfind("HTTP/", 0) == 0) {
        context->contentLength = 0;
        context->headersDone = false;
        return length;
    }
    if (line.size() > 15 && strncasecmp(line.c_str(), "Content-Length:", 15) == 0) {
        context->contentLength = std::strtoll(line.c_str() + 15, nullptr, 10);
        return length;
    }
    if (line != "\r\n" && line != "\n") return length;
    long status = 0;
    curl_easy_getinfo(context->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return length;  // an interim answer: the real one follows
    context->headersDone = true;
    context->callback->OnStatus(static_cast<int32_t>(status));
    if (status < 200 || status > 299) {
        context->result = ResultOfStatus(status);
        context->finished = true;
        return 0;  // the body of a failure is not read
    }
    // A server that ignored the range sends the object from its first byte:
    // the bytes before the range are not the range's.
    if (const Range* range = context->callback->GetRange();
        status == 200 && range && range->first > 0)
        context->skip = range->first;
    if (context->contentLength > 0) context->callback->OnContentLength(context->contentLength);
    if (!context->callback->WantsBody()) {
        context->finished = true;
        context->bodyNotWanted = true;
        context->contentLength = 0;
        return 0;
    }
    return length;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* context = static_cast<RequestContext*>(user);
    const size_t length = size * count;
    if (context->finished) return 0;
    if (context->skip > 0) {
        const size_t skipped = static_cast<size_t>(std::min<int64_t>(context->skip, length));
        context->skip -= skipped;
        context->received += skipped;
        data += skipped;
        if (skipped == length) return length;
        const size_t rest = length - skipped;
        return OnBody(data, 1, rest, user) == rest ? length : 0;
    }
    if (!context->callback->OnData(data, length)) {
        context->result = URL_WRITE_REFUSED;
        context->finished = true;
        return 0;
    }
    context->received += length;
    if (context->callback->IsStopped()) {
        context->result = URL_STOPPED;
        context->finished = true;
        return 0;
    }
    return length;
}

void Configure(RequestContext& context, curl_slist* headers) {
    IUrlCallback& callback = *context.callback;
    CURL* easy = context.easy;
    curl_easy_setopt(easy, CURLOPT_URL, context.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    if (callback.IsDirectConnection()) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    const uint32_t timeout = callback.GetTimeout();
    if (timeout > 0) {
        // Connect and receive time-outs: no connection within t, or no byte for t.
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout));
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(std::max<uint32_t>(1, (timeout + 999) / 1000)));
    }
    const char* verb = callback.GetVerb();
    if (verb && std::strcmp(verb, "HEAD") == 0)
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    else if (verb && std::strcmp(verb, "GET") != 0)
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb);
    if (const char* body = callback.GetPostData()) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(std::strlen(body)));
    }
    if (!context.cookie.empty()) curl_easy_setopt(easy, CURLOPT_COOKIE, context.cookie.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeaderLine);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &context);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &context);
}

curl_slist* HeaderList(const std::string& text) {
    curl_slist* list = nullptr;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        if (end > begin) list = curl_slist_append(list, text.substr(begin, end - begin).c_str());
        begin = end + 1;
    }
    return list;
}

// The result once the transfer ended with `code`.
int32_t FinalResult(const RequestContext& context, CURLcode code) {
    if (context.result != 0) return context.result;
    if (!context.headersDone) return ResultOfCurl(code);
    if (code != CURLE_OK && code != CURLE_PARTIAL_FILE && !context.bodyNotWanted) return URL_FAILED;
    if (context.contentLength != 0 && context.received != context.contentLength &&
        context.callback->WantsBody())
        return URL_INCOMPLETE;
    return URL_OK;
}

// Runs the transfer in slices of 100 ms, asking the callback between slices
// whether to stop; then completes the request.
int RunRequest(void* user) {
    auto* context = static_cast<RequestContext*>(user);
    curl_slist* headers = HeaderList(context->headerText);
    context->easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    CURLcode code = CURLE_FAILED_INIT;
    if (context->easy && multi) {
        Configure(*context, headers);
        curl_multi_add_handle(multi, context->easy);
        int running = 1;
        while (running) {
            if (curl_multi_perform(multi, &running) != CURLM_OK) break;
            if (!running) break;
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
            if (!context->finished && context->callback->IsStopped()) {
                context->result = URL_STOPPED;
                context->finished = true;
                break;
            }
        }
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left))
            if (message->msg == CURLMSG_DONE) code = message->data.result;
        curl_multi_remove_handle(multi, context->easy);
    }
    const int32_t result = FinalResult(*context, code);
    if (context->easy) curl_easy_cleanup(context->easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
    std::shared_ptr<IUrlCallback> callback = std::move(context->callback);
    delete context;
    callback->OnComplete(result);
    return 0;
}

bool HasScheme(const char* url, const char* scheme) {
    return strncasecmp(url, scheme, std::strlen(scheme)) == 0;
}

}  // namespace

bool StartRequest(const char* url, std::shared_ptr<IUrlCallback> callback) {
    if (!url || !*url || !callback) return false;
    // Only web requests: a url of another scheme never reaches a file or a
    // program on this machine.
    if (!HasScheme(url, "http://") && !HasScheme(url, "https://")) return false;
    Korvalen::Net::InitializeCurlOnce();
    CURLU* parsed = curl_url();
    const bool valid = parsed && curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK;
    curl_url_cleanup(parsed);
    if (!valid) return false;

    auto* context = new RequestContext;
    context->callback = callback;
    context->url = url;
    if (!BuildExtraHeaders(*callback, context->headerText)) {
        delete context;
        return false;
    }
    if (const Cookie* cookie = callback->GetCookie();
        cookie && cookie->first && *cookie->first && cookie->second)
        context->cookie = std::string(cookie->first) + "=" + cookie->second;
    if (!Thread::RunOnPool(nullptr, RunRequest, context)) {
        delete context;
        return false;
    }
    if (callback->IsSynchronous()) callback->Wait();
    return true;
}

}  // namespace Korvalen::URL
