/*
 * Checks the text, path and search functions on literal inputs, with small buffers or sizes that
 * force a cut. Where a function answers a pointer into its input, many checks compare the address
 * itself, so a match at the wrong place fails even if the text there looks the same.
 */
#include "core/text/strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/memory/memory.h"

namespace {

namespace S = Korvalen::String;

TEST(Strings, BoundedCopyAndLength) {
    // The x filling means that the terminator seen below must have been written by Copy.
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(S::Copy(buf, "abcdef", sizeof buf), 3u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(S::Copy(buf, nullptr, sizeof buf), 0u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(S::Copy(buf, "a", 0), 0u);
    EXPECT_EQ(S::Copy(nullptr, "a", 4), 0u);
    EXPECT_EQ(S::Length(nullptr), 0u);
    EXPECT_EQ(S::Length("abc"), 3u);

    char* copy = S::Duplicate("text");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "text");
    Korvalen::Memory::Free(copy);
    EXPECT_EQ(S::Duplicate(nullptr), nullptr);

    char overlap[] = "0123456789";
    // Bytes 0 to 5 move to places 2 to 7, over part of the source. A plain forward byte copy would
    // repeat "01" instead of keeping "012345".
    Korvalen::Memory::Copy(overlap + 2, overlap, 6);
    EXPECT_STREQ(overlap, "0101234589");
}

TEST(Strings, CopyPathUsesTheFirstSeparatorKind) {
    char buf[100];
    EXPECT_STREQ(S::CopyPath("a\\b/c", buf, 100), "a\\b\\c");
    // Four places hold three characters and the terminator, so the cut falls before the '/'.
    EXPECT_STREQ(S::CopyPath("a\\b/c", buf, 4), "a\\b");
    EXPECT_STREQ(S::CopyPath("/x\\y/z", buf, 100), "/x/y/z");
    EXPECT_STREQ(S::CopyPath("abc", buf, 1), "");
    EXPECT_STREQ(S::CopyPath(nullptr, buf, 10), "");
    EXPECT_EQ(S::CopyPath("abc", buf, 0), nullptr);
    EXPECT_EQ(S::CopyPath("abc", nullptr, 10), nullptr);
    char same[] = "c:/d\\e";
    EXPECT_STREQ(S::CopyPath(same, same, sizeof same), "c:/d/e");
}

TEST(Strings, JoinPath) {
    struct {
        const char* dir;
        const char* name;
        int size;
        const char* want;
    } cases[] = {
        {"C:/dir\\", "\\\\name", 100, "C:/dir/name"},
        {"", "/x", 100, "x"},
        {nullptr, "x\\y/z", 100, "x\\y\\z"},
        {"dir", "name", 100, "dir\\name"},
        {"/a/b/", "c\\d", 100, "/a/b/c/d"},
        {"/abc", "def", 6, "/abc/"},   // name cut by the buffer
        {"/abcdef", "x", 6, "/abc/"},  // separator put at size - 2
    };
    for (const auto& c : cases) {
        char buf[100];
        EXPECT_STREQ(S::JoinPath(buf, c.size, c.dir, c.name), c.want) << c.dir << " + " << c.name;
    }
}

TEST(Strings, SplitPathAndExtension) {
    char dir[16], name[16];
    S::SplitPath("a/b\\c.txt", dir, sizeof dir, name, sizeof name);
    EXPECT_STREQ(dir, "a/b\\");
    EXPECT_STREQ(name, "c.txt");
    S::SplitPath("plain", dir, sizeof dir, name, sizeof name);
    EXPECT_STREQ(dir, "");
    EXPECT_STREQ(name, "plain");
    // The directory part is 18 characters long, but a buffer of 6 keeps only "/very"; the name is
    // still complete.
    S::SplitPath("/very/long/folder/x", dir, 6, name, sizeof name);
    EXPECT_STREQ(dir, "/very");
    EXPECT_STREQ(name, "x");
    S::SplitPath(nullptr, dir, sizeof dir, name, sizeof name);
    EXPECT_STREQ(dir, "");
    EXPECT_STREQ(name, "");

    const char* p = "dir.d/file";
    // The only dot belongs to the directory, so the answer is the end of the string.
    EXPECT_EQ(S::FindExtension(p, 0), p + std::strlen(p));
    const char* q = "a/b.tar.gz";
    EXPECT_STREQ(S::FindExtension(q, 1), "gz");
    EXPECT_STREQ(S::FindExtension(q, 0), ".gz");
    EXPECT_STREQ(S::FindExtension(nullptr, 0), "");

    const char* t = "a/b\\c/d";
    EXPECT_EQ(S::FindLastSeparator(t, 100), t + 5);
    // With n = 4 the places 0 to 3 are searched, so the '\' at 3 is found and the '/' at 5 is not.
    EXPECT_EQ(S::FindLastSeparator(t, 4), t + 3);
    EXPECT_EQ(S::FindLastSeparator("abc", 100), nullptr);
}

TEST(Strings, Searches) {
    const char* t = "hello world";
    EXPECT_EQ(S::FindSubstring(t, "world", 100), t + 6);
    // "world" starts at 6 and has 5 characters, so 11 is the smallest n that admits it.
    EXPECT_EQ(S::FindSubstring(t, "world", 11), t + 6);
    EXPECT_EQ(S::FindSubstring(t, "world", 10), nullptr);
    EXPECT_EQ(S::FindSubstring(t, "", 0), t);
    EXPECT_EQ(S::FindSubstring(t, "hello", 4), nullptr);
    EXPECT_EQ(S::FindSubstring("ab", "abc", 100), nullptr);
    EXPECT_EQ(S::FindChar(t, 'o'), t + 4);
    EXPECT_EQ(S::FindChar(t, '\0'), nullptr);
    EXPECT_EQ(S::FindChar(t, 'z'), nullptr);

    const char* apps = "/x/apps/tarnwick/y/APPS/TARNWICK";
    // Both segments match in spite of their case; the one at 18 is the answer because it comes
    // after the one at 2.
    EXPECT_EQ(S::FindAppsTarnwickSegment(apps), apps + 18);
    EXPECT_EQ(S::FindAppsTarnwickSegment("/Apps/Tarnwic"), nullptr);
    EXPECT_EQ(S::FindAppsTarnwickSegment(nullptr), nullptr);
    const char* exact = "/Apps/Tarnwick";
    EXPECT_EQ(S::FindAppsTarnwickSegment(exact), exact);
}

}  // namespace
