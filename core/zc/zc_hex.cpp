#include "core/zc/zc_hex.h"

namespace {

constexpr char kDigits[] = "0123456789abcdef";

int NibbleOf(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

template <uint32_t N>
uint32_t zcToHexString(char* out, const uint8_t value[N]) {
    if (out) {
        for (uint32_t i = 0; i < N; ++i) {
            out[2 * i] = kDigits[value[i] >> 4];
            out[2 * i + 1] = kDigits[value[i] & 15];
        }
        out[2 * N] = '\0';
    }
    return 2 * N;
}

template uint32_t zcToHexString<8>(char* out, const uint8_t value[8]);
template uint32_t zcToHexString<16>(char* out, const uint8_t value[16]);

uint32_t zcKeyToHexString(char* out, const uint8_t key[16]) {
    return zcToHexString<16>(out, key);
}

uint32_t zcHexEncode(char* out, uint32_t size, const uint8_t* data, uint32_t length) {
    if (!out || size == 0) return 2 * length;
    uint32_t pos = 0;
    for (uint32_t i = 0; i < length && pos < size - 1; ++i) {
        out[pos++] = kDigits[data[i] >> 4];
        if (pos >= size - 1) break;  // the low digit does not fit; the terminator follows
        out[pos++] = kDigits[data[i] & 15];
    }
    out[pos] = '\0';
    return 2 * length;
}

uint32_t zcHexDecode(uint8_t* out, uint32_t size, const char* text, uint32_t length) {
    if (!text || length == 0) return 0;
    uint32_t written = 0;
    for (uint32_t i = 0; i + 1 < length && written < size; i += 2) {
        // The low digit is read only after a valid high one: with a length of
        // all ones the text ends at its terminator, which is not a digit.
        int high = NibbleOf(text[i]);
        if (high < 0) break;
        int low = NibbleOf(text[i + 1]);
        if (low < 0) break;
        out[written++] = static_cast<uint8_t>(high << 4 | low);
    }
    return written;
}

uint8_t zcHexPairToByte(char high, char low) {
    int h = NibbleOf(high), l = NibbleOf(low);
    return static_cast<uint8_t>((h < 0 ? 0 : h) << 4 | (l < 0 ? 0 : l));
}
