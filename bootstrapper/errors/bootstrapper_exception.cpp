#include "bootstrapper/errors/bootstrapper_exception.h"

#include <cstdio>

namespace Bootstrapper {
namespace {

std::string FormatErrorCode(const char* category, int32_t code) {
    char buffer[18];
    std::snprintf(buffer, sizeof buffer, "TWK%3s%3s%08X", "QXN", category,
                  static_cast<unsigned>(code));
    return buffer;
}

}  // namespace

const char* BootstrapperException::what() const noexcept {
    return "Bootstrapper::BootstrapperException";
}

const char* AgentException::what() const noexcept {
    return "Bootstrapper::AgentException";
}

std::string FormatBootstrapperErrorCode(int32_t code) {
    return FormatErrorCode("BTS", code);
}

std::string FormatAgentErrorCode(int32_t code) {
    return FormatErrorCode("AGT", code);
}

std::pair<std::string, std::string> DescribeError(const BootstrapperException& e) {
    if (e.IsAgentError()) {
        return {FormatAgentErrorCode(e.GetAgentCode()),
                ErrorCatalog::GetAgentErrorText(e.GetAgentCode(), e.GetDetails())};
    }
    return {FormatBootstrapperErrorCode(e.GetCode()),
            ErrorCatalog::GetBootstrapperErrorText(e.GetCode(), e.GetDetails())};
}

std::ostream& operator<<(std::ostream& out, const BootstrapperException& e) {
    if (e.IsAgentError()) {
        out << "AgentException(code=" << FormatAgentErrorCode(e.GetAgentCode());
    } else {
        out << "BootstrapperException(code=" << FormatBootstrapperErrorCode(e.GetCode());
    }
    out << ", details={";
    bool first = true;
    for (const auto& [key, value] : e.GetDetails()) {
        if (!first) out << ",";
        first = false;
        out << key << "=" << value;
    }
    return out << "})";
}

}  // namespace Bootstrapper
