/*
 * Runs zcString on a tracking allocator, so the tests can check the text together with its mode
 * and the blocks taken and given back. The texts sit on both sides of the 27-byte limit, where a
 * string changes between its own bytes and a heap buffer. Further tests cover growth, inserts from
 * the string's own text, and moves within one allocator and between two.
 */
#include "core/zc/zc_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/zc/zc_test_allocator.h"

namespace {

const std::string k27(27, 'a');
const std::string k28(28, 'b');

TEST(ZcString, InlineLimitIs27) {
    zcTrackingAllocator a;
    zcString s(&a, k27.c_str());
    EXPECT_TRUE(s.IsInline());
    EXPECT_EQ(s.Length(), 27u);
    EXPECT_EQ(s.CStr(), k27);  // the length byte (27 - 27 = 0) terminates the text
    EXPECT_EQ(a.allocations, 0);

    zcString t(&a, k28.c_str());
    EXPECT_FALSE(t.IsInline());
    EXPECT_EQ(t.Capacity(), 40u);  // max(28, 27 + 13)
    EXPECT_EQ(t.CStr(), k28);
    EXPECT_EQ(a.allocations, 1);
    EXPECT_EQ(a.lastAlignment, 1u);
    EXPECT_EQ(s.Allocator(), &a);
}

TEST(ZcString, AssignSwitchesModes) {
    zcTrackingAllocator a;
    zcString s(&a, k28.c_str());
    s.Assign("");  // empty: the heap buffer stays
    EXPECT_FALSE(s.IsInline());
    EXPECT_EQ(s.Capacity(), 40u);
    EXPECT_STREQ(s.CStr(), "");
    s.Assign("hello");
    EXPECT_TRUE(s.IsInline());
    EXPECT_STREQ(s.CStr(), "hello");
    EXPECT_EQ(a.frees, 1);
    s.Assign(k28.c_str(), 28);
    EXPECT_FALSE(s.IsInline());
    // The source lies in the heap buffer that the return to inline mode gives up, and the inline
    // bytes share storage with the heap pointer, so the old buffer must outlive the copy.
    s.Assign(s.CStr() + 1, 27);  // text from its own buffer
    EXPECT_TRUE(s.IsInline());
    EXPECT_EQ(s.CStr(), std::string(27, 'b'));
    s.Clear();
    EXPECT_TRUE(s.Empty());
    EXPECT_TRUE(s.IsInline());
}

TEST(ZcString, GrowthInsertResize) {
    zcTrackingAllocator a;
    zcString s(&a);
    // The buffer grows at the 28th, 41st, 61st and 91st byte, each time by half. Leaving inline
    // mode frees nothing, hence 4 allocations but 3 frees.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(s.PushBack(static_cast<char>('0' + i % 10)));
    EXPECT_EQ(s.Length(), 100u);
    EXPECT_EQ(std::strlen(s.CStr()), 100u);
    // 27 -> 40 -> 60 -> 90 -> 135
    EXPECT_EQ(s.Capacity(), 135u);
    EXPECT_EQ(a.allocations, 4);
    EXPECT_EQ(a.frees, 3);

    zcString t(&a, "held");
    EXPECT_TRUE(t.Insert(2, "--", 2));
    EXPECT_STREQ(t.CStr(), "he--ld");
    // Position 7 lies past the 6 bytes of "he--ld", so the insert is refused.
    EXPECT_FALSE(t.Insert(7, "x", 1));
    EXPECT_TRUE(t.Insert(0, t.CStr() + 1, 4));  // a piece of itself across the insertion point
    EXPECT_STREQ(t.CStr(), "e--lhe--ld");
    // The source is the whole text: its first 3 bytes stay while the other 7 move 10 places on.
    EXPECT_TRUE(t.Insert(3, t.CStr(), 10));
    EXPECT_STREQ(t.CStr(), "e--e--lhe--ldlhe--ld");

    zcString r(&a, "abc");
    EXPECT_TRUE(r.Resize(27));
    EXPECT_TRUE(r.IsInline());
    EXPECT_EQ(r.Length(), 27u);
    EXPECT_TRUE(r.Resize(2));
    EXPECT_STREQ(r.CStr(), "ab");
    EXPECT_TRUE(r.Resize(30));
    EXPECT_FALSE(r.IsInline());
    EXPECT_EQ(r.Length(), 30u);
    EXPECT_EQ(r.CStr()[30], '\0');
    EXPECT_EQ(std::memcmp(r.CStr(), "ab", 2), 0);
}

TEST(ZcString, MoveAssign) {
    zcTrackingAllocator a, b;
    for (const std::string& text : {std::string("short"), k28}) {
        zcString source(&a, text.c_str());
        zcString target(&a, k28.c_str());
        int allocationsBefore = a.allocations;
        target.MoveAssign(source);
        EXPECT_EQ(target.CStr(), text);
        EXPECT_TRUE(source.IsInline());
        EXPECT_TRUE(source.Empty());
        EXPECT_EQ(a.allocations, allocationsBefore);  // no copy of the text

        zcString other(&b, "x");
        other.MoveAssign(target);  // different allocator: copied, source untouched
        EXPECT_EQ(other.CStr(), text);
        EXPECT_EQ(target.CStr(), text);
        target.MoveAssign(target);
        EXPECT_EQ(target.CStr(), text);
    }
    // The strings of both rounds are destroyed by now, so a block still live would be a leak.
    EXPECT_EQ(a.live.size(), 0u);
    EXPECT_EQ(b.live.size(), 0u);
    EXPECT_EQ(a.foreignFrees + b.foreignFrees, 0);
}

TEST(ZcString, UninitializedFillMovesFromSources) {
    zcTrackingAllocator a, b;
    alignas(zcString) unsigned char raw[2 * sizeof(zcString)];
    zcString sources[2] = {zcString(&a, k28.c_str()), zcString(&b, "y")};
    auto* moved = reinterpret_cast<zcString*>(raw);
    zcString::UninitializedFill(moved, sources, 2);
    EXPECT_EQ(moved[0].CStr(), k28);
    EXPECT_EQ(moved[0].Allocator(), &a);
    EXPECT_STREQ(moved[1].CStr(), "y");
    EXPECT_EQ(moved[1].Allocator(), &b);
    EXPECT_TRUE(sources[0].Empty());
    // The raw storage runs no destructors, so the strings in it have to be ended by hand.
    zcString::DestroyRange(moved, 2);
    // sources[0] still exists here but owns no block, as its buffer went to moved[0].
    EXPECT_EQ(a.live.size(), 0u);
}

}  // namespace
