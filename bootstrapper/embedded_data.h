#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/code_signature.h"

// The data that the maker's distribution attaches to the program as an extra
// entry (type 5) of its certificate table: a JSON object of strings such as
// "session", "client_id" and "expires_at".
namespace Bootstrapper {

// What a read of a file's certificate table found: the entries up to the
// first fault, and the reason texts of what failed (each ending in a line end).
struct CertificateTableContents {
    std::vector<platform::CertificateEntry> entries;
    std::string reasons;
};

// Reads the certificate table of a file: of a PE image through the security
// entry of its data directories (PE32 or PE32+ by the optional header's
// magic), of any other file through the trailer of our signed executables.
// Lengths below the 8-byte header, entries past the table's end and a table
// past the file's end end the reading.
CertificateTableContents ReadCertificateTableEntries(const std::string& path);

// The text (up to its first NUL) of the first type-5 entry of the file's
// table, or empty. When no entry at all could be read, the reasons are
// logged on the "Main" source at level 1.
std::string ReadCertificateTablePayload(const std::string& path);
// The same for the program's own executable.
std::string ReadCertificateTablePayload();

class EmbeddedData {
public:
    // Reads the program's own payload. A payload that is no JSON, or whose
    // "expires_at" string is no number, is ignored; a payload whose expiry
    // (milliseconds since 1970, UTC) has come is expired and gives nothing.
    EmbeddedData();

    // The string member of that name, or empty (also when expired).
    std::string GetValue(const std::string& key) const;
    // The whole payload text in Base64, or empty.
    std::string GetBase64() const;

    bool IsExpired() const { return expired_; }
    const std::string& GetText() const { return text_; }

private:
    bool expired_ = false;
    std::string text_;
    nlohmann::json document_;
};

}  // namespace Bootstrapper
