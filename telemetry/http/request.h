#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// The telemetry client's HTTP requests: one request object per transfer, sent
// once on the thread that calls Send, and an optional callback that receives
// the HTTP status.
namespace qpa::analytics::http {

// Request-method numbers.
enum RequestMethod : int32_t {
    kMethodGet = 0,
    kMethodPost = 1,
};

// "GET", "POST", or "Unknown HTTP Request" for any other number (sent as it stands).
const char* MethodText(int32_t method);

using HeaderMap = std::unordered_multimap<std::string, std::string>;

class Response {
public:
    virtual ~Response() = default;
    // The HTTP status; 0 when no response arrived.
    virtual int32_t GetStatusCode() const = 0;
};

class AnalyticsResponse : public Response {
public:
    explicit AnalyticsResponse(int32_t statusCode) : statusCode_(statusCode) {}
    int32_t GetStatusCode() const override { return statusCode_; }

private:
    int32_t statusCode_;
};

// May be empty.
using ResponseCallback = std::function<void(const std::shared_ptr<const Response>&)>;

class Request {
public:
    virtual ~Request() = default;
    virtual void DisableRedirects() = 0;
    // Adds one header; a name given twice is sent twice.
    virtual void SetHeader(const std::string& name, const std::string& value) = 0;
    // Copies the body (replacing an earlier one) and adds a "Content-Type"
    // header with the type, "text/plain" when it is empty.
    virtual void SetBody(const void* data, uint32_t length, const std::string& contentType) = 0;
    // Performs the transfer, then calls the callback (when not empty) with the
    // status; a transfer that failed reaches it as status 0.
    virtual void Send(const ResponseCallback& callback) = 0;
};

class AnalyticsRequest : public Request {
public:
    // Empty headers, no body, redirects not followed.
    AnalyticsRequest(std::string url, int32_t method);

    void DisableRedirects() override { followRedirects_ = false; }
    void SetHeader(const std::string& name, const std::string& value) override;
    void SetBody(const void* data, uint32_t length, const std::string& contentType) override;
    void Send(const ResponseCallback& callback) override;

    const std::string& GetUrl() const { return url_; }
    const std::string& GetMethod() const { return method_; }
    const HeaderMap& GetHeaders() const { return headers_; }
    const std::vector<uint8_t>& GetBody() const { return body_; }
    bool FollowsRedirects() const { return followRedirects_; }

private:
    std::string url_;
    std::string method_;
    HeaderMap headers_;
    std::vector<uint8_t> body_;
    bool followRedirects_ = false;
};

}  // namespace qpa::analytics::http
