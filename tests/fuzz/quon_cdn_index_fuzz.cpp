// libFuzzer target for CDN index files as they come from the CDN or the disk:
// footer, table and block checks, lookups and the group merge. The first
// input byte chooses whether the hashes are made right first (so that the
// lookups and the merge see arbitrary widths and counts), the rest is the file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quon/src/download/cdn_index.h"
#include "quon/src/download/cdn_index_merge.h"
#include "quon/src/download/cdn_index_ops.h"

namespace {

// Recomputes the hashes of a file whose footer describes exactly its size.
void Reseal(std::vector<uint8_t>& file) {
    if (file.size() < 20) return;
    const uint8_t* footer = file.data() + file.size() - 20;
    const uint64_t blockSize = footer[3] * 1024ull;
    const uint64_t entry = uint64_t(footer[4]) + footer[5] + footer[6];
    const uint64_t k = footer[6], h = footer[7];
    if (blockSize == 0 || entry == 0 || h > 16 || blockSize < entry) return;
    const uint64_t count = uint32_t(footer[8]) | uint32_t(footer[9]) << 8 |
                           uint32_t(footer[10]) << 16 | uint32_t(footer[11]) << 24;
    const uint64_t perBlock = blockSize / entry;
    const uint64_t blocks = (count + perBlock - 1) / perBlock;
    if (blocks * blockSize + blocks * (k + h) + h + 20 != file.size()) return;
    uint8_t copy[20];
    memcpy(copy, footer, 20);
    quonCdnIndexSeal(file.data(), static_cast<uint32_t>(file.size()), copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    std::vector<uint8_t> file(data + 1, data + size);
    if (data[0] & 1) Reseal(file);
    const uint32_t length = static_cast<uint32_t>(file.size());
    quonKey key{};
    if (file.size() >= 20)
        quonCdnIndexComputeKey(file.data(), length, std::min<uint8_t>(file[length - 13], 16), &key);

    quonCdnIndexFooter footer;
    quonCdnIndexReadFooter(file.data(), length, length, &footer);
    quonCdnIndex index;
    if (index.LoadFromMemory(key, file.data(), length) != 0) return 0;

    // Look up keys taken from the file and a few made-up ones, one by one and as a sorted batch.
    std::vector<quonKey> keys;
    for (size_t at = 0; at + 16 <= file.size() && keys.size() < 64; at += 1 + file.size() / 61) {
        quonKey k;
        memcpy(k.bytes, file.data() + at, 16);
        keys.push_back(k);
    }
    keys.push_back(quonKey{});
    quonKey high;
    memset(high.bytes, 0xff, 16);
    keys.push_back(high);
    std::sort(keys.begin(), keys.end(),
              [](const quonKey& a, const quonKey& b) { return memcmp(a.bytes, b.bytes, 16) < 0; });
    std::vector<const uint8_t*> pointers;
    for (const quonKey& k : keys) {
        uint64_t offset = 0;
        uint32_t found = 0;
        quonKey out;
        index.Find(k.bytes, 16, &offset, &found, &out);
        index.Find(k.bytes, 9, &offset, &found);
        pointers.push_back(k.bytes);
    }
    std::vector<uint8_t> flags(keys.size());
    std::vector<uint64_t> offsets(keys.size());
    index.FindBatch(pointers.data(), 16, static_cast<uint32_t>(keys.size()), flags.data(),
                    offsets.data());

    // Merge it with itself as two members.
    quonCdnIndex members[2];
    members[0].LoadFromMemory(key, file.data(), length);
    members[1].LoadFromMemory(key, file.data(), length);
    quonKey groupKey;
    std::vector<uint8_t> group;
    if (quonCdnIndexMergeGroup(members, 2, &groupKey, &group) == 0) {
        quonCdnIndex merged;
        if (merged.LoadFromMemory(groupKey, group.data(), static_cast<uint32_t>(group.size())) != 0)
            __builtin_trap();  // a merge must always give a valid index
    }
    return 0;
}
