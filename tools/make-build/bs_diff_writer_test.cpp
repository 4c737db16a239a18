#include "tools/make-build/bs_diff_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "quon/src/patch/bs_patch.h"
#include "quon/src/testing/bs_patch_fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Random(size_t n, uint32_t seed) {
    std::mt19937 r(seed);
    Bytes b(n);
    for (uint8_t& v : b) v = static_cast<uint8_t>(r());
    return b;
}

TEST(BsDiffWriter, SuffixArrayMatchesANaiveSort) {
    for (const std::string& s :
         {std::string(), std::string("a"), std::string("banana"), std::string(300, 'x'),
          std::string("abababababab\0ab", 15), std::string("mississippi")}) {
        const auto* p = reinterpret_cast<const uint8_t*>(s.data());
        std::vector<int32_t> expected(s.size());
        std::iota(expected.begin(), expected.end(), 0);
        std::sort(expected.begin(), expected.end(),
                  [&](int32_t a, int32_t b) { return s.compare(a, s.npos, s, b, s.npos) < 0; });
        EXPECT_EQ(make_build::SuffixArray(p, s.size()), expected) << s;
    }
}

// Each pair must come back byte for byte through both appliers.
TEST(BsDiffWriter, PatchesRoundTripWholeAndStreamed) {
    const Bytes base = Random(200000, 1);
    Bytes edited = base;
    std::mt19937 r(2);
    for (int i = 0; i < 300; ++i) edited[r() % edited.size()] ^= 0x5A;
    Bytes moved(base.begin() + 100000, base.end());
    moved.insert(moved.end(), base.begin(), base.begin() + 100000);
    Bytes inserted = base;
    inserted.insert(inserted.begin() + 5000, 777, 0x42);
    inserted.erase(inserted.begin() + 150000, inserted.begin() + 160000);
    struct Pair {
        const char* name;
        Bytes base, target;
    } pairs[] = {
        {"both empty", {}, {}},
        {"empty base", {}, Random(5000, 3)},
        {"empty target", base, {}},
        {"identical", base, base},
        {"scattered edits", base, edited},
        {"halves swapped", base, moved},
        {"insert and delete", base, inserted},
        {"unrelated", Random(4000, 4), Random(6000, 5)},
        {"text", Bytes(base.begin(), base.begin() + 64), Bytes(300, 'a')},
    };
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.name);
        const Bytes patch = make_build::MakeBsDiffPatch(p.base.data(), p.base.size(),
                                                        p.target.data(), p.target.size());
        Bytes whole(p.target.size() + 1);
        ASSERT_EQ(quonBsPatchApply(whole.data(), whole.size(), p.base.data(), p.base.size(),
                                   patch.data(), patch.size()),
                  QUON_RESULT_SUCCESS);
        whole.pop_back();
        EXPECT_EQ(whole, p.target);
        Bytes streamed;
        ASSERT_EQ(quon_testing::BsPatchStreamed(&streamed, p.base, patch, 64 * 1024),
                  QUON_RESULT_SUCCESS);
        EXPECT_EQ(streamed, p.target);
        if (std::string(p.name) == "scattered edits") {
            EXPECT_LT(patch.size(), p.target.size() / 20);
        }
    }
}

}  // namespace
