#include "core/process/code_signature.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "platform/code_signature.h"
#include "platform/errors.h"

namespace Korvalen::Process {
namespace {

constexpr size_t kOrganizationSize = 512;

// The status for a trust result that is not 0.
int32_t StatusOfTrustResult(uint32_t trustResult, uint32_t lastError) {
    switch (trustResult) {
        case platform::kTrustNoSignature:
            return lastError == platform::kTrustNoSignature ? SignatureStatus_NotSigned
                                                            : SignatureStatus_NotExamined;
        case platform::kTrustSubjectNotTrusted:
        case platform::kTrustExplicitDistrust:
        case 0x80092026:  // rejected by the security settings
            return SignatureStatus_NotTrusted;
        default:
            return SignatureStatus_Failed;
    }
}

// Without blocking: a pipe or device in place of the file answers at once
// (it carries no signature) instead of waiting for a writer.
int OpenForCheck(const char* utf8Path) {
    return ::open(utf8Path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

}  // namespace

SignatureCheck VerifyCodeSignatureOfOpenFile(int fd) {
    SignatureCheck check;
    const platform::SignatureInfo info = platform::VerifyFileSignature(fd);
    if (info.verdict != platform::SignatureVerdict::kValid) {
        check.trustResult = info.trust_result;
        check.win32Error = info.last_error;
        check.status = StatusOfTrustResult(info.trust_result, info.last_error);
        return check;
    }
    if (!info.has_organization || info.organization.empty()) {
        check.status = SignatureStatus_NoOrganization;
        return check;
    }
    // The whole name must match, not a part of it up to a NUL.
    const size_t expectedSize = std::strlen(kExpectedSignerOrganization);
    check.status = info.organization.size() == expectedSize &&
                           ::strncasecmp(info.organization.c_str(), kExpectedSignerOrganization,
                                         expectedSize) == 0
                       ? SignatureStatus_Valid
                       : SignatureStatus_OtherOrganization;
    return check;
}

SignatureCheck VerifyCodeSignature(const char* utf8Path) {
    SignatureCheck check;
    if (!utf8Path || !*utf8Path) return check;
    const int fd = OpenForCheck(utf8Path);
    if (fd < 0) {
        // As the trust provider answers for a file it cannot examine.
        check.trustResult = platform::kTrustNoSignature;
        check.win32Error = platform::Win32ErrorFromErrnoForPath(errno, utf8Path);
        check.status = SignatureStatus_NotExamined;
        return check;
    }
    check = VerifyCodeSignatureOfOpenFile(fd);
    ::close(fd);
    return check;
}

bool GetSignerOrganization(const char* utf8Path, char out[512]) {
    if (!utf8Path || !*utf8Path || !out) return false;
    const int fd = OpenForCheck(utf8Path);
    if (fd < 0) return false;
    const platform::SignatureInfo info = platform::VerifyFileSignature(fd);
    ::close(fd);
    if (!info.has_organization) return false;
    // Cut before a character that would not fit.
    size_t n = info.organization.size();
    if (n > kOrganizationSize - 1) {
        n = kOrganizationSize - 1;
        while (n > 0 && (static_cast<unsigned char>(info.organization[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(out, info.organization.data(), n);
    out[n] = '\0';
    return true;
}

}  // namespace Korvalen::Process
