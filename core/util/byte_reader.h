#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

namespace Korvalen::Util {

// Bounds-checked little-endian reads of a stored block of bytes (a resource, a
// catalogue). A read outside the block throws std::out_of_range with a text
// that names the block: "read outside <name>", "text outside <name>",
// "unterminated text in <name>".
class ByteReader {
public:
    ByteReader(std::span<const unsigned char> bytes, std::string name)
        : bytes_(bytes), name_(std::move(name)) {}

    uint8_t U8(size_t at) const {
        Need(at, 1);
        return bytes_[at];
    }
    uint16_t U16(size_t at) const {
        Need(at, 2);
        return static_cast<uint16_t>(bytes_[at] | bytes_[at + 1] << 8);
    }
    uint32_t U32(size_t at) const {
        Need(at, 4);
        return static_cast<uint32_t>(U16(at)) | static_cast<uint32_t>(U16(at + 2)) << 16;
    }
    // `n` bytes from `at` as text.
    std::string Fixed(size_t at, size_t n) const {
        Need(at, n);
        return std::string(reinterpret_cast<const char*>(bytes_.data()) + at, n);
    }
    // The zero-terminated text at `at`.
    std::string Text(size_t at) const { return NextText(at); }
    // The zero-terminated text at `at`; `at` moves past its zero byte.
    std::string NextText(size_t& at) const {
        if (at >= bytes_.size()) throw std::out_of_range("text outside " + name_);
        const void* end = std::memchr(bytes_.data() + at, 0, bytes_.size() - at);
        if (!end) throw std::out_of_range("unterminated text in " + name_);
        const size_t n = static_cast<const unsigned char*>(end) - (bytes_.data() + at);
        std::string s(reinterpret_cast<const char*>(bytes_.data()) + at, n);
        at += n + 1;
        return s;
    }
    // Throws unless `count` items of `item` bytes fit from `at`.
    void NeedArray(size_t at, uint64_t count, size_t item) const {
        if (count > bytes_.size() / item) throw std::out_of_range("read outside " + name_);
        Need(at, static_cast<size_t>(count) * item);
    }

private:
    void Need(size_t at, size_t n) const {
        if (at > bytes_.size() || n > bytes_.size() - at)
            throw std::out_of_range("read outside " + name_);
    }

    std::span<const unsigned char> bytes_;
    std::string name_;
};

}  // namespace Korvalen::Util
