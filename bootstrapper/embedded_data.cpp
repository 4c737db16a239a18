#include "bootstrapper/embedded_data.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>

#include "bootstrapper/boot_utilities.h"
#include "core/log/log.h"
#include "platform/file_ops.h"
#include "platform/known_folders.h"
#include "platform/open_beneath.h"

namespace Bootstrapper {
namespace {

constexpr size_t kDosHeaderSize = 64;
constexpr size_t kEntryHeaderSize = 8;
constexpr uint32_t kPeSignature = 0x4550;  // "PE\0\0"
constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
// Signature, file header and optional header up to the end of its 16 data
// directories, for each layout.
constexpr size_t kNtHeadersSize32 = 248;
constexpr size_t kNtHeadersSize64 = 264;
// Where the optional header's directory count and directories begin (from the
// start of the NT headers), for each layout.
constexpr size_t kDirectoryCountAt32 = 24 + 92;
constexpr size_t kDirectoryCountAt64 = 24 + 108;
constexpr uint32_t kSecurityDirectory = 4;
// Our signed executables end with the table's size and this mark.
constexpr char kTrailerMagic[8] = {'K', 'V', 'C', 'E', 'R', 'T', 'T', 'B'};
constexpr size_t kTrailerSize = 16;

uint32_t Le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Le16(const unsigned char* p) {
    return uint16_t(p[0] | p[1] << 8);
}

class File {
public:
    explicit File(const std::string& path) : fd_(platform::OpenForReading(path)) {
        error_ = fd_ < 0 ? errno : 0;
        if (fd_ >= 0 && !platform::DescriptorSize(fd_, &size_)) size_ = 0;
    }
    ~File() {
        if (fd_ >= 0) platform::CloseDescriptor(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool open() const { return fd_ >= 0; }
    int error() const { return error_; }
    uint64_t size() const { return size_; }

    // True only when all `count` bytes were read.
    bool Read(uint64_t offset, void* buffer, size_t count) const {
        return offset <= size_ && count <= size_ - offset &&
               platform::ReadExactlyAt(fd_, buffer, count, offset);
    }

private:
    int fd_;
    int error_ = 0;
    uint64_t size_ = 0;
};

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

struct Table {
    uint64_t offset = 0;
    uint64_t size = 0;
    bool padded = false;  // entries start at multiples of 8 bytes
};

// Reads the entries one after another; each failure ends the reading with its
// reason, keeping the entries read so far. The table and each entry are
// checked against the file and the table before anything is read or allocated.
void ReadEntries(const File& file, const Table& table, CertificateTableContents& out) {
    if (table.offset > file.size() || table.size > file.size() - table.offset) {
        out.reasons += "Failed to seek to certificate data directory in file\n";
        return;
    }
    uint64_t consumed = 0;
    while (consumed < table.size) {
        unsigned char header[kEntryHeaderSize];
        if (table.size - consumed < kEntryHeaderSize ||
            !file.Read(table.offset + consumed, header, sizeof header)) {
            out.reasons += "Failed to read certificate header from file\n";
            return;
        }
        const uint32_t length = Le32(header);
        if (length < kEntryHeaderSize || length > table.size - consumed) {
            out.reasons +=
                "Certificate data is present, but invalid. Executable contents may have been "
                "modified after certificates were embedded. offset=" +
                std::to_string(consumed) +
                ", expected header size=" + std::to_string(kEntryHeaderSize) +
                ", parsed header size=" + std::to_string(length) + "\n";
            return;
        }
        platform::CertificateEntry entry;
        entry.revision = Le16(header + 4);
        entry.type = Le16(header + 6);
        const uint64_t dataAt = table.offset + consumed + kEntryHeaderSize;
        entry.data.resize(length - kEntryHeaderSize);
        if (!file.Read(dataAt, entry.data.data(), entry.data.size())) {
            out.reasons +=
                "Failed to read certificate data from file at offset " + Hex(dataAt) + "\n";
            return;
        }
        out.entries.push_back(std::move(entry));
        consumed += table.padded ? (uint64_t{length} + 7) & ~uint64_t{7} : length;
    }
}

// The security entry of a PE image's data directories; false with the reason.
bool FindPeTable(const File& file, const unsigned char* dos, Table& table, std::string& reasons) {
    const uint32_t ntAt = Le32(dos + 0x3C);
    if (ntAt > file.size()) {
        reasons += "Failed to seek to NT header section\n";
        return false;
    }
    unsigned char nt[kNtHeadersSize64] = {};
    if (!file.Read(ntAt, nt, 24 + 2)) {
        reasons += "Failed to read NT header from file\n";
        return false;
    }
    // The optional header's magic chooses the layout; an unknown one is read
    // as the 32-bit layout.
    const bool wide = Le16(nt + 24) == kPe32PlusMagic;
    const size_t ntSize = wide ? kNtHeadersSize64 : kNtHeadersSize32;
    if (!file.Read(ntAt, nt, ntSize)) {
        reasons += "Failed to read NT header from file\n";
        return false;
    }
    const uint32_t signature = Le32(nt);
    if (signature != kPeSignature) {
        reasons += "Header signature doesn't match expected value (expected: 0x4550, got: " +
                   Hex(signature) + ")\n";
        return false;
    }
    const size_t countAt = wide ? kDirectoryCountAt64 : kDirectoryCountAt32;
    const uint32_t directories = Le32(nt + countAt);
    const unsigned char* security = nt + countAt + 4 + kSecurityDirectory * 8;
    table.offset = Le32(security);
    table.size = Le32(security + 4);
    if (directories <= kSecurityDirectory || table.offset == 0 || table.size == 0) {
        reasons += "File does not contain any certificates\n";
        return false;
    }
    return true;
}

// The table that our signing appends, located by the trailer at the file's end.
bool FindAppendedTable(const File& file, Table& table, std::string& reasons) {
    unsigned char trailer[kTrailerSize];
    if (file.size() < kTrailerSize ||
        !file.Read(file.size() - kTrailerSize, trailer, kTrailerSize) ||
        std::memcmp(trailer + 8, kTrailerMagic, sizeof kTrailerMagic) != 0) {
        reasons += "File does not contain any certificates\n";
        return false;
    }
    table.size = uint64_t{Le32(trailer)} | uint64_t{Le32(trailer + 4)} << 32;
    const uint64_t end = file.size() - kTrailerSize;
    table.offset = table.size <= end ? end - table.size : file.size();
    table.padded = true;
    return true;
}

// The payload's expiry as milliseconds since 1970; false when it is no number.
bool ParseMilliseconds(const std::string& text, int64_t* value) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (begin != end && *begin == '+' && end - begin > 1 && begin[1] != '-') ++begin;
    const auto [stop, error] = std::from_chars(begin, end, *value);
    return error == std::errc() && stop == end && begin != end;
}

int64_t SaturatedTimes(int64_t value, int64_t factor) {
    int64_t product = 0;
    if (!__builtin_mul_overflow(value, factor, &product)) return product;
    return value < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

int64_t NowIn100Nanoseconds() {
    using Units = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
    return std::chrono::duration_cast<Units>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

CertificateTableContents ReadCertificateTableEntries(const std::string& path) {
    CertificateTableContents out;
    const File file(path);
    if (!file.open()) {
        out.reasons += "Failed to open file for read. file=" + path +
                       ", error=" + std::to_string(file.error()) + "\n";
        return out;
    }
    unsigned char dos[kDosHeaderSize];
    const bool pe = file.Read(0, dos, sizeof dos) && dos[0] == 'M' && dos[1] == 'Z';
    Table table;
    if (pe ? FindPeTable(file, dos, table, out.reasons)
           : FindAppendedTable(file, table, out.reasons))
        ReadEntries(file, table, out);
    return out;
}

std::string ReadCertificateTablePayload(const std::string& path) {
    const CertificateTableContents contents = ReadCertificateTableEntries(path);
    if (contents.entries.empty()) {
        TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelDebug)
            << "Failed to extract certificate information. reason=" << contents.reasons;
        return std::string();
    }
    for (const platform::CertificateEntry& entry : contents.entries)
        if (entry.type == platform::kCertificateTypeEmbeddedData)
            return std::string(entry.data.c_str());  // up to the first NUL
    return std::string();
}

std::string ReadCertificateTablePayload() {
    return ReadCertificateTablePayload(platform::ExecutablePath());
}

EmbeddedData::EmbeddedData() {
    const std::string payload = ReadCertificateTablePayload();
    if (payload.empty()) return;
    nlohmann::json document = nlohmann::json::parse(payload, nullptr, false);
    if (document.is_discarded()) return;
    const auto expiry = document.is_object() ? document.find("expires_at") : document.end();
    if (document.is_object() && expiry != document.end() && expiry->is_string()) {
        int64_t milliseconds = 0;
        if (!ParseMilliseconds(expiry->get<std::string>(), &milliseconds)) {
            TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelDebug)
                << "Embedded data ignored: its \"expires_at\" is not a number";
            return;
        }
        document_ = std::move(document);
        if (NowIn100Nanoseconds() >= SaturatedTimes(milliseconds, 10000)) {
            expired_ = true;
            return;
        }
    } else {
        document_ = std::move(document);
    }
    text_ = payload;
}

std::string EmbeddedData::GetValue(const std::string& key) const {
    if (expired_ || !document_.is_object()) return std::string();
    const auto it = document_.find(key);
    return it != document_.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string EmbeddedData::GetBase64() const {
    if (expired_ || text_.empty()) return std::string();
    uint32_t length = static_cast<uint32_t>((text_.size() + 2) / 3 * 4);
    std::string out(length, '\0');
    if (!Base64Encode(out.data(), &length, reinterpret_cast<const uint8_t*>(text_.data()),
                      static_cast<uint32_t>(text_.size())))
        return std::string();
    out.resize(length);
    return out;
}

}  // namespace Bootstrapper
