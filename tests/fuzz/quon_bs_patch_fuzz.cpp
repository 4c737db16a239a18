// libFuzzer target for ZBSDIFF1 application on a fixed 4 KiB base: each input
// is applied whole and streamed through a window, and the two forms must
// agree (both fail, or both give the same bytes). The first byte chooses the
// form of the rest: a raw patch file, or control values, diff and extra bytes
// that the target compresses into a patch first, so that the checks of the
// triples are reached with valid streams.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "quon/src/patch/bs_patch.h"
#include "quon/src/testing/bs_patch_fixtures.h"

namespace {

constexpr uint64_t kMaxTarget = 1 << 20;

const std::vector<uint8_t>& Base() {
    static const std::vector<uint8_t> base = [] {
        std::vector<uint8_t> b(4096);
        uint32_t x = 12345;
        for (uint8_t& v : b) v = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
        return b;
    }();
    return base;
}

// Control values of three bytes each: a flag byte (bit 0 negative, bit 1 a
// magnitude shifted far up, bit 2 a negative zero) and a 16-bit magnitude.
std::vector<uint8_t> Structured(const uint8_t* data, size_t size) {
    if (size < 4) return {};
    const int64_t target = data[0] | data[1] << 8;
    const size_t triples = data[2] % 16;
    const uint8_t split = data[3];
    data += 4;
    size -= 4;
    quon_testing::BsPatchParts parts;
    parts.targetSize = target;
    for (size_t i = 0; i < triples * 3 && size >= 3; ++i, data += 3, size -= 3) {
        int64_t v = data[1] | data[2] << 8;
        if (data[0] & 2) v <<= 40;
        if (data[0] & 1) v = -v;
        parts.controlWords.push_back(data[0] & 4 ? uint64_t(1) << 63 : quon_testing::BsWord(v));
    }
    const size_t diff = size * split / 255;
    parts.diff.assign(data, data + diff);
    parts.extra.assign(data + diff, data + size);
    return quon_testing::BsPatch(parts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 16)) return 0;
    const uint32_t budget = 4 + data[1] * 16u;
    const std::vector<uint8_t> patch =
        data[0] & 1 ? Structured(data + 2, size - 2) : std::vector<uint8_t>(data + 2, data + size);
    quonBsPatchHeader header;
    if (patch.size() < 32 ||
        quonBsPatchParseHeader(patch.data(), patch.size(), patch.size(), &header) !=
            QUON_RESULT_SUCCESS ||
        uint64_t(header.targetSize) > kMaxTarget)
        return 0;
    const std::vector<uint8_t>& base = Base();
    std::vector<uint8_t> whole(header.targetSize);
    const quonResult a = quonBsPatchApply(whole.data(), whole.size(), base.data(), base.size(),
                                          patch.data(), patch.size());
    std::vector<uint8_t> streamed;
    const quonResult b = quon_testing::BsPatchStreamed(&streamed, base, patch, budget);
    if ((a == QUON_RESULT_SUCCESS) != (b == QUON_RESULT_SUCCESS)) abort();
    if (a == QUON_RESULT_SUCCESS && streamed != whole) abort();
    return 0;
}
