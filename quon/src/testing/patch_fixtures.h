#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "quon/src/key.h"

namespace quon_testing {

// Key number n: its first two bytes, the rest a fixed fill.
inline quonKey PatchTestKey(uint32_t n) {
    quonKey k;
    memset(k.bytes, 0x5C, 16);
    k.bytes[0] = static_cast<uint8_t>(n >> 8);
    k.bytes[1] = static_cast<uint8_t>(n);
    return k;
}

inline void PutInteger(std::vector<uint8_t>& out, uint64_t v, int bytes, bool bigEndian = true) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * (bigEndian ? bytes - 1 - i : i))));
}

inline void PutTestKey(std::vector<uint8_t>& out, uint32_t n) {
    const quonKey k = PatchTestKey(n);
    out.insert(out.end(), k.bytes, k.bytes + 16);
}

// A patch index (little-endian) whose target map sends each target key
// number to a patch from its base key number (patch key: base + 1).
inline std::vector<uint8_t> PatchIndexFile(
    const std::vector<std::pair<uint32_t, uint32_t>>& targetBase) {
    std::vector<uint8_t> especs, targets, out;
    PutInteger(especs, 2, 4, false);
    especs.insert(especs.end(), {'n', 0});
    PutInteger(targets, targetBase.size(), 4, false);
    targets.push_back(16);
    for (auto [target, base] : targetBase) {
        PutTestKey(targets, base);
        PutInteger(targets, 10, 4, false);
        PutTestKey(targets, base + 1);
        PutInteger(targets, 20, 4, false);
        PutInteger(targets, 30, 4, false);
        targets.push_back(0);
        PutTestKey(targets, target);
    }
    PutInteger(out, 18 + 16, 4, false);  // header size
    PutInteger(out, 0, 8, false);
    PutInteger(out, 0, 2, false);  // no extension
    PutInteger(out, 2, 4, false);  // blocks: e-spec strings, target patches
    for (auto [id, block] : {std::make_pair(1u, &especs), std::make_pair(2u, &targets)}) {
        PutInteger(out, id, 4, false);
        PutInteger(out, block->size(), 4, false);
    }
    out.insert(out.end(), especs.begin(), especs.end());
    out.insert(out.end(), targets.begin(), targets.end());
    return out;
}

}  // namespace quon_testing
