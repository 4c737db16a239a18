#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace make_resources {

// Little-endian writes into a byte string, and patching of values written
// earlier (offsets that are known only once the data behind them is laid out).
class ByteWriter {
public:
    size_t size() const { return bytes_.size(); }
    const std::string& bytes() const { return bytes_; }

    void U8(uint8_t v) { bytes_.push_back(static_cast<char>(v)); }
    void U16(uint16_t v) {
        U8(v & 0xff);
        U8(v >> 8);
    }
    void U32(uint32_t v) {
        U16(v & 0xffff);
        U16(v >> 16);
    }
    void Raw(const std::string& s) { bytes_ += s; }
    void CString(const std::string& s) {
        bytes_ += s;
        U8(0);
    }
    void PatchU16(size_t at, uint16_t v) {
        bytes_[at] = static_cast<char>(v & 0xff);
        bytes_[at + 1] = static_cast<char>(v >> 8);
    }
    void PatchU32(size_t at, uint32_t v) {
        PatchU16(at, v & 0xffff);
        PatchU16(at + 2, v >> 16);
    }

private:
    std::string bytes_;
};

// Reads a whole JSON file; throws std::runtime_error naming the file.
nlohmann::json ReadJsonFile(const std::filesystem::path& path);

// Reads a whole file as bytes; throws std::runtime_error naming the file.
std::string ReadFileBytes(const std::filesystem::path& path);

// Writes the whole file through a temporary file and a rename, so that an
// interrupted build never leaves a half-written output behind.
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

// Whether the text is four ASCII letters, the form of a locale code ("deDE").
bool IsLocaleCode(const std::string& s);

}  // namespace make_resources
