#pragma once

#include <cstdint>

// The code-signature and signer check made before the setup program starts
// another executable of the platform.
namespace Korvalen::Process {

enum SignatureStatus : int32_t {
    SignatureStatus_Valid = 0,              // valid and signed by the expected organisation
    SignatureStatus_NotSigned = 1,          // the file carries no signature
    SignatureStatus_NotExamined = 2,        // no signature found; the file could not be examined
    SignatureStatus_NotTrusted = 3,         // not trusted, distrusted (revoked) or refused
    SignatureStatus_Failed = 4,             // any other failure (changed file, expired signer ...)
    SignatureStatus_NoOrganization = 5,     // valid, but the signer's organisation is unreadable
    SignatureStatus_OtherOrganization = 6,  // valid, but signed by another organisation
};

struct SignatureCheck {
    int32_t status = SignatureStatus_Failed;
    uint32_t trustResult = 0;  // the trust result when it was not 0
    uint32_t win32Error = 0;   // the error value that came with it
};

// The maker's registered company name, compared without regard to letter case.
inline constexpr char kExpectedSignerOrganization[] = "Korvalen Entertainment, Inc.";

// Checks the signature of the file and that the maker signed it.
SignatureCheck VerifyCodeSignature(const char* utf8Path);

// The same on a file the caller has open, so that the file checked is the
// file the caller goes on to use (the offset is kept).
SignatureCheck VerifyCodeSignatureOfOpenFile(int fd);

// The organisation (O) of the signing certificate, UTF-8, into `out` of 512
// bytes; false when there is none or the file carries no readable signature.
bool GetSignerOrganization(const char* utf8Path, char out[512]);

}  // namespace Korvalen::Process
