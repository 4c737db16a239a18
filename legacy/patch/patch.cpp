#include "legacy/patch/patch.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "core/file/file_errors.h"
#include "core/hash/md5.h"
#include "legacy/archive/archive.h"
#include "legacy/archive/global_context.h"

namespace Korvalen::Patch {
namespace {

using Korvalen::Tessolm::Load32;

constexpr uint32_t Tag(const char t[4]) {
    return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 | uint32_t(uint8_t(t[2])) << 16 |
           uint32_t(uint8_t(t[3])) << 24;
}
constexpr uint32_t kBsd0 = Tag("BSD0");
constexpr uint32_t kBsdp = Tag("BSDP");
constexpr uint32_t kCopy = Tag("COPY");
constexpr uint32_t kCpog = Tag("CPOG");
constexpr uint32_t kCoup = Tag("COUP");

// Sign and magnitude: bit 31 the sign, bits 0 to 30 the magnitude.
int64_t Signed(uint32_t v) {
    const int64_t magnitude = v & 0x7FFFFFFF;
    return (v & 0x80000000u) ? -magnitude : magnitude;
}

std::string Hex(const uint8_t* digest) {
    char out[33];
    for (int i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02X", digest[i]);
    return out;
}

bool ApplyDifference(uint32_t type, const uint8_t* payload, uint32_t length, uint32_t adjustment,
                     uint8_t* target, uint32_t targetSize, const uint8_t* source,
                     uint32_t sourceSize) {
    if (type == kBsdp) return ApplyBsdiff(payload, length, target, targetSize, source, sourceSize);
    std::vector<uint8_t> unpacked;
    return UnpackRunLength(payload, length, adjustment, &unpacked) &&
           ApplyBsdiff(unpacked.data(), uint32_t(unpacked.size()), target, targetSize, source,
                       sourceSize);
}

class LegacyPatch : public Patch {
public:
    LegacyPatch(PatchWindow window, const uint8_t* header) {
        window_ = window;
        flag_ = header[3];
        crc_ = Load32(header + 4);
        sourceSize_ = Load32(header + 8);
        targetSize_ = Load32(header + 12);
    }
    uint32_t SourceSize() const override { return sourceSize_; }
    uint32_t TargetSize() const override { return targetSize_; }
    uint32_t TransformType() const override {
        switch (flag_) {
            case kLegacyCopy:
                return kCopy;
            case kLegacyBsdp:
                return kBsdp;
            case kLegacyBsd0:
                return kBsd0;
            case kLegacyCpog:
                return kCpog;
            default:
                return kCoup;
        }
    }
    const char* Name() const override { return "legacy"; }
    uint32_t HeaderSize() const override { return 24; }
    void Payload(const uint8_t** data, uint32_t* size) const override {
        *data = window_.data + 24;
        *size = window_.total - 24;
    }
    bool VerifySource(const uint8_t* data, uint32_t size, std::string* message) const override {
        const uint32_t actual = uint32_t(crc32(0, data, size));
        if (actual == crc_) return true;
        char text[80];
        snprintf(text, sizeof(text), "(CRC mismatch: expected 0x%08x, actual 0x%08x.)", crc_,
                 actual);
        if (message) *message = text;
        return false;
    }
    bool Apply(const uint8_t* source, uint32_t sourceSize, uint8_t* target,
               uint32_t capacity) override {
        if (capacity < targetSize_ || sourceSize != sourceSize_ ||
            uint32_t(crc32(0, source, sourceSize)) != crc_)
            return false;
        if (!window_.Ensure(window_.total)) return false;
        const uint8_t* payload = window_.data + 24;
        const uint32_t length = window_.total - 24;
        switch (flag_) {
            case kLegacyBsd0:
            case kLegacyBsdp:
                if (window_.total < 32) return false;
                return ApplyDifference(flag_ == kLegacyBsd0 ? kBsd0 : kBsdp, payload, length, 24,
                                       target, targetSize_, source, sourceSize);
            case kLegacyCopy:
            case kLegacyCpog:
                if (length > capacity) return false;
                if (length) std::memcpy(target, payload, length);
                return true;
            default:
                return false;
        }
    }

private:
    uint8_t flag_ = 0;
    uint32_t crc_ = 0, sourceSize_ = 0, targetSize_ = 0;
};

class V2Patch : public Patch {
public:
    V2Patch(PatchWindow window, uint32_t ptch, uint32_t md5, uint32_t xfrm)
        : ptch_(ptch), md5_(md5), xfrm_(xfrm) {
        window_ = window;
    }
    uint32_t SourceSize() const override { return Load32(window_.data + ptch_ + 8); }
    uint32_t TargetSize() const override { return Load32(window_.data + ptch_ + 12); }
    uint32_t TransformType() const override { return Load32(window_.data + xfrm_ + 8); }
    const char* Name() const override { return "v2patch"; }
    uint32_t HeaderSize() const override { return xfrm_ + 12; }
    void Payload(const uint8_t** data, uint32_t* size) const override {
        const uint32_t chunk = Load32(window_.data + xfrm_ + 4);
        *data = window_.data + xfrm_ + 12;
        *size = chunk >= 12 ? std::min(chunk - 12, window_.total - xfrm_ - 12) : 0;
    }
    bool VerifySource(const uint8_t* data, uint32_t size, std::string* message) const override {
        uint8_t digest[16];
        Korvalen::Hash::MD5(digest, data, size);
        const uint8_t* expected = window_.data + md5_ + 8;
        if (std::memcmp(digest, expected, 16) == 0) return true;
        if (message)
            *message =
                "(MD5 mismatch: expected 0x" + Hex(expected) + ", actual 0x" + Hex(digest) + ".)";
        return false;
    }
    bool Apply(const uint8_t* source, uint32_t sourceSize, uint8_t* target,
               uint32_t capacity) override {
        if (!window_.Ensure(window_.total)) return false;
        return ApplyTransform(window_.data + xfrm_, window_.total - xfrm_, target, capacity, source,
                              sourceSize);
    }

private:
    uint32_t ptch_, md5_, xfrm_;
};

}  // namespace

NullStream& NullStream::Instance() {
    static NullStream stream;
    return stream;
}

bool PatchWindow::Ensure(uint32_t count) {
    if (count > total) return false;
    if (count <= loaded) return true;
    // Bytes beyond those in memory come from the stream; the shipped stream
    // has none, so a patch must be wholly in memory.
    if (!stream || !stream->Load(loaded, const_cast<uint8_t*>(data) + loaded, count - loaded))
        return false;
    loaded = count;
    return true;
}

bool FindChunk(PatchWindow& window, const char tag[4], uint32_t* position, ChunkHeader* header) {
    uint32_t at = *position;
    while (uint64_t(at) + 8 <= window.total) {
        if (!window.Ensure(at + 8)) return false;
        std::memcpy(header->tag, window.data + at, 4);
        header->size = Load32(window.data + at + 4);
        if (std::memcmp(header->tag, tag, 4) == 0) {
            *position = at;
            return true;
        }
        if (std::memcmp(header->tag, "PTCH", 4) == 0) {
            at += 16;
        } else {
            if (header->size == 0 || uint64_t(at) + header->size > UINT32_MAX) return false;
            at += header->size;
        }
    }
    return false;
}

bool FindPtchChunk(PatchWindow& window, uint32_t* position, ChunkHeader* header) {
    return FindChunk(window, "PTCH", position, header);
}

bool FindMd5Chunk(PatchWindow& window, uint32_t* position, ChunkHeader* header) {
    return FindChunk(window, "MD5_", position, header);
}

bool FindMd5ChunkInFile(const System_Tessolm::FileRef& file, uint32_t* position,
                        ChunkHeader* header) {
    const uint64_t size = file.GetSize();
    uint64_t at = *position;
    while (size != ~uint64_t(0) && at + 8 <= size) {
        uint8_t bytes[8];
        uint32_t read = 0;
        if (!file.ReadAt(bytes, at, 8, &read) || read != 8) return false;
        std::memcpy(header->tag, bytes, 4);
        header->size = Load32(bytes + 4);
        if (std::memcmp(header->tag, "MD5_", 4) == 0) {
            *position = uint32_t(at);
            return true;
        }
        if (std::memcmp(header->tag, "PTCH", 4) == 0)
            at += 16;
        else if (header->size == 0)
            return false;
        else
            at += header->size;
    }
    return false;
}

bool MemoryReader::Read(uint32_t offset, void* destination, uint32_t count) const {
    if (uint64_t(offset) + count > size) return false;
    if (count) std::memcpy(destination, data + offset, count);
    return true;
}

std::unique_ptr<Patch> ParsePatch(PatchWindow window, std::string* message) {
    std::string local;
    std::string& msg = message ? *message : local;
    msg.clear();
    ChunkHeader header;
    uint32_t ptch = 0;
    if (FindPtchChunk(window, &ptch, &header) && window.Ensure(ptch + 16)) {
        uint32_t md5 = ptch + 16;
        if (!FindMd5Chunk(window, &md5, &header) || !window.Ensure(md5 + 40)) {
            msg = "New style patch - couldn't find MD5 chunk";
        } else {
            uint32_t xfrm = md5 + 40;
            if (FindChunk(window, "XFRM", &xfrm, &header) && header.size >= 12 &&
                uint64_t(xfrm) + header.size <= window.total && window.Ensure(xfrm + 12))
                return std::make_unique<V2Patch>(window, ptch, md5, xfrm);
            msg = "New style patch - couldn't find transform chunk";
        }
    }
    if (msg.empty()) {
        if (window.total <= 23) {
            msg = "Failed to read old-style header - too short?";
        } else if (window.Ensure(24)) {
            const uint8_t* h = window.data;
            const uint8_t flag = h[3];
            if (Korvalen::Tessolm::Load16(h) != 24)
                msg = "Old style patch - header size mismatch";
            else if (h[2] != 4)
                msg = "Old style patch - version mismatch";
            else if (flag != kLegacyCopy && flag != kLegacyBsdp && flag != kLegacyBsd0 &&
                     flag != kLegacyCpog && flag != kLegacyCoup)
                msg = "Old style patch - Invalid flag for transform type";
            else
                return std::make_unique<LegacyPatch>(window, h);
        }
    }
    if (msg.empty()) msg = "Unknown patch type!";
    return nullptr;
}

std::unique_ptr<Patch> LoadPatch(const uint8_t* data, uint32_t size) {
    PatchWindow window;
    window.data = data;
    window.total = size;
    window.loaded = size;
    window.stream = &NullStream::Instance();
    return ParsePatch(window, nullptr);
}

bool ApplyPatch(const uint8_t* patch, uint32_t patchSize, uint8_t* target, uint32_t capacity,
                const uint8_t* source, uint32_t sourceSize) {
    std::unique_ptr<Patch> parsed = LoadPatch(patch, patchSize);
    return parsed && parsed->Apply(source, sourceSize, target, capacity);
}

bool ApplyTransform(const uint8_t* xfrm, uint32_t available, uint8_t* target, uint32_t capacity,
                    const uint8_t* source, uint32_t sourceSize) {
    if (available < 12) return false;
    const uint32_t chunk = Load32(xfrm + 4);
    const uint32_t type = Load32(xfrm + 8);
    const uint32_t length = chunk >= 12 ? std::min(chunk - 12, available - 12) : 0;
    const uint8_t* payload = xfrm + 12;
    if (type == kBsd0 || type == kBsdp)
        return ApplyDifference(type, payload, length, 0, target, capacity, source, sourceSize);
    if (type == kCopy && capacity == sourceSize) {
        if (sourceSize) std::memcpy(target, source, sourceSize);
        return true;
    }
    if (type == kCoup) return false;
    char text[160];
    snprintf(text, sizeof(text), "%s - apply patch error %u %u %u %u",
             "Korvalen::Patch::ApplyTransform", type, length, capacity, sourceSize);
    Korvalen::Debug::PushError(1006, text, Korvalen::Tessolm::kErrorSource);
    return false;
}

bool UnpackRunLength(const uint8_t* payload, uint32_t length, uint32_t adjustment,
                     std::vector<uint8_t>* out) {
    if (length < 4) return false;
    const uint32_t word = Load32(payload);
    if (word < adjustment) return false;
    const uint64_t unpacked = word - adjustment;
    // No control byte gives more than 128 bytes.
    if (unpacked > uint64_t(length - 4) * 128) return false;
    out->assign(size_t(unpacked), 0);
    uint64_t o = 0;
    for (uint32_t i = 4; i < length && o < unpacked;) {
        const uint8_t code = payload[i++];
        uint64_t n = (code & 0x7F) + 1u;
        n = std::min<uint64_t>(n, unpacked - o);
        if (code & 0x80) {
            if (n > length - i) return false;
            std::memcpy(out->data() + o, payload + i, size_t(n));
            i += uint32_t(n);
        }
        o += n;
    }
    return true;
}

bool ApplyBsdiff(const uint8_t* data, uint32_t length, uint8_t* target, uint32_t targetSize,
                 const uint8_t* source, uint32_t sourceSize) {
    if (length < 32 || std::memcmp(data, "BSDIFF40", 8) != 0) return false;
    const int64_t controlLength = Signed(Load32(data + 8));
    const int64_t differenceLength = Signed(Load32(data + 16));
    if (controlLength < 0 || differenceLength < 0 || Load32(data + 24) != targetSize) return false;
    if (uint64_t(controlLength) + uint64_t(differenceLength) > length - 32) return false;
    const uint8_t* control = data + 32;
    const uint8_t* difference = control + controlLength;
    const uint8_t* extra = difference + differenceLength;
    const uint8_t* end = data + length;
    uint64_t c = 0, d = 0, e = 0;
    const uint64_t extraLength = uint64_t(end - extra);
    uint64_t out = 0;
    int64_t from = 0;
    while (out < targetSize) {
        if (c + 12 > uint64_t(controlLength)) return false;
        const int64_t x = Signed(Load32(control + c));
        const int64_t y = Signed(Load32(control + c + 4));
        const int64_t z = Signed(Load32(control + c + 8));
        c += 12;
        if (x < 0 || y < 0 || out + uint64_t(x) > targetSize ||
            d + uint64_t(x) > uint64_t(differenceLength))
            return false;
        for (int64_t k = 0; k < x; ++k) {
            uint8_t b = difference[d + uint64_t(k)];
            const int64_t at = from + k;
            if (at >= 0 && at < int64_t(sourceSize)) b = uint8_t(b + source[at]);
            target[out + uint64_t(k)] = b;
        }
        d += uint64_t(x);
        out += uint64_t(x);
        if (out + uint64_t(y) > targetSize || e + uint64_t(y) > extraLength) return false;
        if (y) std::memcpy(target + out, extra + e, size_t(y));
        e += uint64_t(y);
        out += uint64_t(y);
        from += x + z;
    }
    return c == uint64_t(controlLength) && d == uint64_t(differenceLength) && e == extraLength;
}

}  // namespace Korvalen::Patch
