#pragma once

// The legacy HTTP client of the streaming storage: one request at a time per
// callback object, sent asynchronously; the callback supplies every request
// parameter and receives the response (status, length, body, completion).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "core/lock/event.h"
#include "core/memory/alloc_stl.h"

namespace Korvalen::URL {

// Outcome of a request, reported through OnComplete. 11 is not used.
enum Result : int32_t {
    URL_OK = 0,
    URL_FAILED = 1,
    URL_TIMED_OUT = 2,
    URL_NOT_FOUND = 3,
    URL_NOT_MODIFIED = 4,
    URL_WRITE_REFUSED = 5,
    URL_FORBIDDEN = 6,
    URL_NAME_NOT_RESOLVED = 7,
    URL_CANNOT_CONNECT = 8,
    URL_STOPPED = 9,
    URL_BAD_REQUEST = 10,
    URL_INCOMPLETE = 12,
};

// Where a response body goes.
class IDownloadBuffer {
public:
    virtual ~IDownloadBuffer() = default;
    virtual uint64_t GetSize() = 0;
    virtual void Reserve(uint64_t expected) = 0;
    virtual bool Append(const void* bytes, uint64_t count) = 0;
    virtual void Finish() = 0;
    virtual void Clear() = 0;
};

// Collects a body in a string it does not own.
template <typename StringT>
class StringBuffer_T : public IDownloadBuffer {
public:
    explicit StringBuffer_T(StringT* target) : target_(target) {}
    uint64_t GetSize() override { return target_->size(); }
    void Reserve(uint64_t expected) override { target_->reserve(static_cast<size_t>(expected)); }
    bool Append(const void* bytes, uint64_t count) override {
        target_->append(static_cast<const char*>(bytes), static_cast<size_t>(count));
        return true;
    }
    void Finish() override {}
    void Clear() override { target_->clear(); }

private:
    StringT* target_;
};

using AllocString = std::basic_string<char, std::char_traits<char>, Memory::AllocSTL<char>>;
using StringBuffer = StringBuffer_T<AllocString>;

using Range = std::pair<int64_t, int64_t>;           // first and last byte; -1, -1: none
using Cookie = std::pair<const char*, const char*>;  // name, value; null: none
using HeaderMap = std::map<std::string, std::string>;

// Describes one request and receives its response.
class IUrlCallback {
public:
    virtual ~IUrlCallback() = default;
    virtual bool IsDirectConnection() = 0;
    virtual const Range* GetRange() = 0;
    virtual const Cookie* GetCookie() = 0;
    virtual const HeaderMap* GetHeaders() = 0;
    virtual const char* GetContentType() = 0;
    virtual const char* GetPostData() = 0;
    virtual uint32_t GetTimeout() = 0;
    virtual const char* GetVerb() = 0;
    virtual void OnComplete(int32_t result) = 0;
    virtual void OnResponseStarted() = 0;
    virtual void OnContentLength(uint64_t length) = 0;
    virtual void OnStatus(int32_t status) = 0;
    virtual bool OnData(const void* bytes, uint64_t count) = 0;
    virtual bool IsSynchronous() = 0;
    virtual bool IsStopped() = 0;
    virtual bool WantsBody() = 0;
    virtual void Wait() = 0;
};

// The ordinary callback: holds the parameters and writes the body into a
// download buffer, cut to the requested range.
class HttpCallback : public IUrlCallback {
public:
    HttpCallback(std::shared_ptr<IDownloadBuffer> buffer, uint32_t timeoutMs);
    ~HttpCallback() override;

    bool IsDirectConnection() override { return directConnection; }
    const Range* GetRange() override { return &range; }
    const Cookie* GetCookie() override { return &cookie_; }
    const HeaderMap* GetHeaders() override { return &headers; }
    const char* GetContentType() override { return nullptr; }
    const char* GetPostData() override { return nullptr; }
    uint32_t GetTimeout() override { return timeout; }
    const char* GetVerb() override { return verb.c_str(); }
    void OnComplete(int32_t result) override;
    void OnResponseStarted() override {}
    void OnContentLength(uint64_t length) override;
    void OnStatus(int32_t status) override { this->status = status; }
    bool OnData(const void* bytes, uint64_t count) override;
    bool IsSynchronous() override { return synchronous; }
    bool IsStopped() override { return stopped; }
    bool WantsBody() override { return wantsBody; }
    void Wait() override { completion.Wait(); }

    // Sets the cookie sent with the request (copies both texts).
    void SetCookie(const char* name, const char* value);

    volatile bool synchronous = true;
    volatile bool directConnection = false;
    volatile bool stopped = false;
    volatile bool done = false;
    volatile bool wantsBody = true;
    volatile int32_t status = 0;
    volatile int32_t result = 0;
    Range range{-1, -1};
    HeaderMap headers;
    uint32_t timeout;
    std::string verb = "GET";
    std::shared_ptr<IDownloadBuffer> buffer;
    Lock::Event completion;

private:
    std::string cookieName_, cookieValue_;
    Cookie cookie_{nullptr, nullptr};
};

// A new callback with the verb "GET" over that buffer.
std::shared_ptr<HttpCallback> MakeHttpCallback(std::shared_ptr<IDownloadBuffer> buffer,
                                               uint32_t timeoutMs);

// The extra header lines of a request, each ended by one '\n', within 1023
// characters. False when the range is inverted (start > end).
bool BuildExtraHeaders(IUrlCallback& callback, std::string& out);

// Starts the request. True once it was sent (for a synchronous callback, after
// it completed, whatever its result); the outcome is the callback's. False, with
// nothing reported to the callback, for an empty or unusable url, a scheme
// other than http or https, or an inverted range.
bool StartRequest(const char* url, std::shared_ptr<IUrlCallback> callback);

}  // namespace Korvalen::URL
