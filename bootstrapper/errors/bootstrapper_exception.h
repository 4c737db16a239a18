#pragma once

#include <cstdint>
#include <exception>
#include <ostream>
#include <string>
#include <utility>

#include "bootstrapper/errors/error_catalog.h"

// The exceptions that carry every failure the setup program shows: a setup
// error code ("BTS"), or code 1000 with the Agent's own code ("AGT"), and the
// details that fill the placeholders of the message.
namespace Bootstrapper {

class BootstrapperException : public std::exception {
public:
    explicit BootstrapperException(int32_t code, ErrorDetails details = {})
        : code_(code), details_(std::move(details)) {}

    int32_t GetCode() const { return code_; }
    int32_t GetAgentCode() const { return agentCode_; }
    ErrorDetails& GetDetails() { return details_; }
    const ErrorDetails& GetDetails() const { return details_; }

    // An Agent error: code 1000 with a non-zero Agent code. Code 1000 with
    // Agent code 0 is a setup error like any other.
    bool IsAgentError() const { return code_ == kAgentErrorCode && agentCode_ != 0; }

    // Whether the error screen gives way to a message box after which the
    // program quits. False when made; a copy keeps it. No error of this
    // program sets it.
    bool GetMessageBox() const { return messageBox_; }
    void SetMessageBox(bool on) { messageBox_ = on; }

    const char* what() const noexcept override;

    static constexpr int32_t kAgentErrorCode = 1000;

protected:
    BootstrapperException(int32_t code, int32_t agentCode, ErrorDetails details)
        : code_(code), agentCode_(agentCode), details_(std::move(details)) {}

private:
    int32_t code_;
    int32_t agentCode_ = 0;
    ErrorDetails details_;
    bool messageBox_ = false;
};

class AgentException : public BootstrapperException {
public:
    explicit AgentException(int32_t agentCode, ErrorDetails details = {})
        : BootstrapperException(kAgentErrorCode, agentCode, std::move(details)) {}

    const char* what() const noexcept override;
};

// The displayed codes: "TWK" "QXN", the category and the code as eight
// upper-case hexadecimal digits (a negative code as its two's complement).
std::string FormatBootstrapperErrorCode(int32_t code);
std::string FormatAgentErrorCode(int32_t code);

// What the error screen shows: (displayed code, localized message).
std::pair<std::string, std::string> DescribeError(const BootstrapperException& e);

// The log form: "BootstrapperException(code=TWKQXNBTS0000000F, details={directory=C:\x})",
// or "AgentException(code=TWKQXNAGT...)" for an Agent error.
std::ostream& operator<<(std::ostream& out, const BootstrapperException& e);

}  // namespace Bootstrapper
