#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Code signatures of our executables. A signed file carries at its end a
// certificate table: entries in the system's certificate-entry format (32-bit
// length including the 8-byte header, 16-bit revision 0x0200, 16-bit type,
// the data, zero padding to a multiple of 8), then a 16-byte trailer (the
// table's size as a little-endian 64-bit number and the 8 bytes "KVCERTTB").
// The type-2 entry is a DER CMS SignedData (SHA-256, detached) over every byte
// before the table; other entries (type 5: data attached to the signature)
// are not covered by it. Verification trusts the certificates (*.pem, *.crt)
// of the trust-store folder (KnownFolder::TrustStore) and honours revocation
// lists (*.crl) kept there.
namespace platform {

constexpr uint16_t kCertificateRevision2 = 0x0200;
constexpr uint16_t kCertificateTypeSignedData = 2;
constexpr uint16_t kCertificateTypeEmbeddedData = 5;

// Trust results in the system's numbering.
constexpr uint32_t kTrustNoSignature = 0x800B0100;
constexpr uint32_t kTrustSubjectNotTrusted = 0x800B0004;
constexpr uint32_t kTrustExplicitDistrust = 0x800B0111;
constexpr uint32_t kTrustBadDigest = 0x80096010;
constexpr uint32_t kTrustCertificateExpired = 0x800B0101;
constexpr uint32_t kTrustBadSignatureEncoding = 0x8009310B;  // the signature entry is not CMS

struct CertificateEntry {
    uint16_t revision = kCertificateRevision2;
    uint16_t type = 0;
    std::string data;
};

// Reads the certificate table of an open file. Answers 0 with the entries and
// the number of bytes before the table (`*content_size`; the whole file and no
// entries when there is no table), kErrorFileCorrupt (1392) when a trailer is
// present but the table is damaged, or the error of a failed read.
uint32_t ReadCertificateTable(int fd, std::vector<CertificateEntry>* entries,
                              uint64_t* content_size);

// The table with its trailer, ready to be appended to the content.
std::string BuildCertificateTable(const std::vector<CertificateEntry>& entries);

enum class SignatureVerdict {
    kValid,        // chains to the trust store, content unchanged
    kNoSignature,  // no table or no type-2 entry
    kMalformed,    // a type-2 entry that is not a CMS SignedData, or a damaged table
    kBadDigest,    // the content (or the signature) was changed after signing
    kNotTrusted,   // the chain does not reach a trusted certificate, or not for code signing
    kRevoked,      // a revocation list of the trust store names the signer
    kExpired,      // a certificate of the chain is outside its validity period
    kError,        // the file could not be read
};

struct SignatureInfo {
    SignatureVerdict verdict = SignatureVerdict::kError;
    uint32_t trust_result = 0;  // 0 when valid, else the system's trust result
    uint32_t last_error = 0;    // the system's error value that goes with it
    // The signer certificate's O, UTF-8, whenever a signer certificate was found
    // (also when the verdict is not kValid).
    bool has_organization = false;
    std::string organization;
};

// Verifies the signature of an open file (read with pread; the offset is kept),
// so a caller can verify and then start exactly the file it verified.
SignatureInfo VerifyFileSignature(int fd);

// Signs the file in place: any certificate table is replaced by one holding a
// new signature by `cert_pem` / `key_pem` (with the certificates of `chain_pem`,
// which may be empty, included) and the file's earlier non-signature entries,
// or `embedded_data` as the type-5 entry when it is not null. Answers 0, or a
// Win32 code with `*error_text` saying what failed.
uint32_t SignFile(const std::string& path, const std::string& cert_pem, const std::string& key_pem,
                  const std::string& chain_pem, const std::string* embedded_data,
                  std::string* error_text);

}  // namespace platform
