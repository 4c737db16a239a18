#include "telemetry/http/request.h"

#include <cstring>

#include "telemetry/http/perform.h"

namespace qpa::analytics::http {

const char* MethodText(int32_t method) {
    switch (method) {
        case kMethodGet:
            return "GET";
        case kMethodPost:
            return "POST";
        default:
            return "Unknown HTTP Request";
    }
}

AnalyticsRequest::AnalyticsRequest(std::string url, int32_t method)
    : url_(std::move(url)), method_(MethodText(method)) {}

void AnalyticsRequest::SetHeader(const std::string& name, const std::string& value) {
    headers_.emplace(name, value);
}

void AnalyticsRequest::SetBody(const void* data, uint32_t length, const std::string& contentType) {
    body_.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    SetHeader("Content-Type", contentType.empty() ? "text/plain" : contentType);
}

void AnalyticsRequest::Send(const ResponseCallback& callback) {
    const auto [result, status] =
        Perform(url_, HandleSetupHook(), method_, headers_, std::string(), followRedirects_ ? 5 : 0,
                body_.data(), static_cast<uint32_t>(body_.size()));
    (void)result;  // the sender learns of a failed transfer only as status 0
    if (callback) callback(std::make_shared<AnalyticsResponse>(status));
}

}  // namespace qpa::analytics::http
