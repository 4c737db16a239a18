#include "quon/src/version.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/log/log_capture_for_test.h"

namespace {

quonVersion V(uint32_t major, uint32_t minor, uint32_t patch) {
    return {major, minor, patch};
}

TEST(QuonVersionTest, ParsesVersionTexts) {
    struct Case {
        const char* text;
        bool error;
        quonVersion version;
        size_t consumed;
    };
    const Case cases[] = {
        {"3.12.1", false, V(3, 12, 1), 6},
        {"3.9", false, V(3, 9, 0), 3},
        {"3.", false, V(3, 0, 0), 2},
        {" 3 . 9 . 1 ", false, V(3, 9, 1), 11},
        {"+3.1.2", false, V(3, 1, 2), 6},
        {"3.9.0)", false, V(3, 9, 0), 5},
        {"containerless", false, V(9, 99, 99), 13},
        {"CONTAINERLESS", false, V(9, 99, 99), 13},
        {"3", true, V(0, 0, 0), 1},
        {"", true, V(0, 0, 0), 0},
        {"x.1", true, V(0, 0, 0), 0},
        {"4294967296.0", true, V(0, 0, 0), 0},
        {"3.x", true, V(0, 0, 0), 2},
    };
    for (const Case& c : cases) {
        quonVersion version = V(7, 7, 7);
        bool error = false;
        size_t consumed = quonParseVersion(c.text, strlen(c.text), &version, &error);
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_EQ(version, c.version) << c.text;
        if (!c.error) {
            EXPECT_EQ(consumed, c.consumed) << c.text;
        }
    }
}

TEST(QuonVersionTest, OrderAndIsSet) {
    EXPECT_LT(V(2, 99, 99), V(3, 0, 0));
    EXPECT_LT(V(3, 8, 99), V(3, 9, 0));
    EXPECT_LT(V(3, 9, 1), V(3, 12, 0));
    EXPECT_FALSE(quonVersion::IsSet(kQuonVersionUnset));
    EXPECT_TRUE(quonVersion::IsSet(V(0, 0, 1)));
}

TEST(QuonVersionRangeTest, ParsedBoundsAndFlags) {
    quonVersionRange below = quonVersionRange::Parse("[,3.0.0)");
    EXPECT_EQ(below.lower, kQuonVersionUnset);
    EXPECT_EQ(below.upper, V(3, 0, 0));
    EXPECT_EQ(below.flags, 4);
    quonVersionRange between = quonVersionRange::Parse("[3.8.0, 3.9.0)");
    EXPECT_EQ(between.lower, V(3, 8, 0));
    EXPECT_EQ(between.upper, V(3, 9, 0));
    EXPECT_EQ(between.flags, 5);
    quonVersionRange atLeast = quonVersionRange::Parse("3.9.0");
    EXPECT_EQ(atLeast.lower, V(3, 9, 0));
    EXPECT_EQ(atLeast.upper, kQuonVersionUnset);
    EXPECT_EQ(atLeast.flags, 0);
    quonVersionRange halfOpen = quonVersionRange::Parse("[3.9.0)");
    EXPECT_EQ(halfOpen.lower, V(3, 9, 0));
    EXPECT_EQ(halfOpen.upper, kQuonVersionUnset);
    EXPECT_EQ(halfOpen.flags, 4);
    EXPECT_EQ(kQuonVersion3_12_1.lower, V(3, 12, 1));
    EXPECT_EQ(kQuonVersionRange3_6_1To3_9_0.lower, V(3, 6, 1));
}

TEST(QuonVersionRangeTest, Contains) {
    struct Case {
        const char* range;
        quonVersion version;
        bool contained;
    };
    const Case cases[] = {
        {"[,3.0.0)", V(0, 0, 0), true},
        {"[,3.0.0)", V(2, 99, 99), true},
        {"[,3.0.0)", V(3, 0, 0), false},
        {"[,3.0.0)", V(9, 99, 99), false},
        {"[3.8.0, 3.9.0)", V(3, 8, 0), true},
        {"[3.8.0, 3.9.0)", V(3, 8, 99), true},
        {"[3.8.0, 3.9.0)", V(3, 9, 0), false},
        {"[3.8.0, 3.9.0)", V(3, 7, 9), false},
        {"3.9.0", V(3, 9, 0), true},
        {"3.9.0", V(4, 0, 0), true},
        {"3.9.0", V(3, 8, 9), false},
        {"[3.9.0]", V(3, 9, 0), true},
        {"[3.9.0]", V(3, 9, 1), false},
        {"[3.9.0]", V(3, 8, 0), false},
        // "[v)": the closing ")" only marks a missing upper bound: v or later.
        {"[3.9.0)", V(3, 9, 0), true},
        {"[3.9.0)", V(9, 0, 0), true},
        {"[3.9.0)", V(3, 8, 9), false},
        {"(3.0.0,3.9.0]", V(3, 0, 0), false},
        {"(3.0.0,3.9.0]", V(3, 9, 0), true},
        {"(,)", V(0, 0, 0), false},
        {"(,)", V(5, 0, 0), false},
    };
    for (const Case& c : cases) {
        quonVersionRange range = quonVersionRange::Parse(c.range);
        EXPECT_TRUE(range.IsValid()) << c.range;
        EXPECT_EQ(quonVersionRange::Contains(range, c.version), c.contained)
            << c.range << " " << c.version.major << "." << c.version.minor << "."
            << c.version.patch;
    }
    EXPECT_TRUE(quonVersionRange::Contains(kQuonVersionRangeBelow3_0_0, kQuonVersionUnset));
    EXPECT_FALSE(quonVersionRange::Contains(kQuonVersionRangeBelow3_0_0, V(3, 0, 0)));
}

// A text that does not parse is reported and gives a range that contains
// nothing, so no version is mistaken for a member of a broken range.
TEST(QuonVersionRangeTest, UnparsableTextsContainNothing) {
    tarn::log::LogCapture log;
    for (const char* text :
         {"", "[3.0.0", ",3.0.0)", "3.0.0]", ")3.0.0", "[3.0.0,", "[1.0.0,2.0.0,", "[x]", "(3"}) {
        log.Clear();
        quonVersionRange range = quonVersionRange::Parse(text);
        EXPECT_FALSE(range.IsValid()) << text;
        EXPECT_EQ(range.lower, kQuonVersionUnset) << text;
        EXPECT_EQ(range.upper, kQuonVersionUnset) << text;
        for (quonVersion v : {V(0, 0, 0), V(3, 0, 0), V(9, 99, 99)}) {
            EXPECT_FALSE(quonVersionRange::Contains(range, v)) << text;
        }
        EXPECT_EQ(log.Last(), "Invalid version range '" + std::string(text) + "'");
    }
    // A default range has no bounds and contains everything.
    EXPECT_TRUE(quonVersionRange::Contains(quonVersionRange{}, V(1, 2, 3)));
}

}  // namespace
