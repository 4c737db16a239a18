/*
 * Checks the path functions against literal inputs and expected texts. Tables cover normalising,
 * the absolute test and joining, and print the failing input; separate cases cover in-place use,
 * the cut at 779 characters and the pointers returned for extensions. No test touches the file
 * system.
 */
#include "core/zc/zc_path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Normalize(const std::string& path) {
    char out[kZcPathBufferSize];
    zcPathNormalize(out, path.c_str());
    return out;
}

// The rows pair rules with their limits: "C:/x" style drives are lowered but a bare "C:" is not, a
// leading ".." stays, and at most two leading separators survive.
TEST(ZcPath, NormalizeTable) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"C:\\Dir\\.\\Sub\\..\\File.txt", "c:/Dir/File.txt"},
        {"a//b/./c/", "a/b/c/"},
        {"a/b/.", "a/b/"},
        {"a/b/..", "a/"},
        {"a/..", ""},
        {"../../x", "../../x"},
        {"a/../../b", "../b"},
        {"../a/..", "../"},
        {"\\\\server\\share\\x", "//server/share/x"},
        {"///x", "//x"},
        {".", ""},
        {"", ""},
        {"/", "/"},
        {"/..", "/.."},
        {"/a/..", "/"},
        {"//srv/..", "//"},
        {"C:/..", ""},
        {"C:", "C:"},
        {"Z:/x", "z:/x"},
        {"ab:/x", "ab:/x"},
        {"a\\b", "a/b"},
        {"...", "..."},
    };
    for (const Case& c : cases) EXPECT_EQ(Normalize(c.in), c.out) << c.in;

    // In place.
    char buffer[kZcPathBufferSize] = "/x/./y//../z/";
    // "y" is written and then removed by the "..", while the "." and the empty segments write
    // nothing. The closing separator leaves the final '/'.
    zcPathNormalize(buffer, buffer);
    EXPECT_STREQ(buffer, "/x/z/");
}

TEST(ZcPath, NormalizeCutsAt779) {
    std::string longPath(2000, 'a');
    std::string out = Normalize(longPath);
    EXPECT_EQ(out, std::string(779, 'a'));
    std::string segments;
    // 300 segments of four characters make 1200, so the cut falls among many short segments
    // instead of inside a single long one.
    for (int i = 0; i < 300; ++i) segments += "abc/";
    EXPECT_EQ(Normalize(segments).size(), 779u);
}

TEST(ZcPath, IsAbsolute) {
    struct Case {
        const char* path;
        bool absolute;
    } cases[] = {{"/x", true},   {"\\x", true},    {"C:/x", true}, {"C:\\x", true},
                 {"C:x", false}, {"a/b:c", false}, {"", false},    {"rel/x", false},
                 {"C:", false},  {"name:/x", true}};
    for (const Case& c : cases) EXPECT_EQ(zcPathIsAbsolute(c.path), c.absolute) << c.path;
    // Null is a valid argument and counts as relative.
    EXPECT_FALSE(zcPathIsAbsolute(nullptr));
}

// The rows include a null and an empty relative, which both leave base with a trailing '/', and an
// absolute relative, which replaces base. In "C:\x" with "..\..\y" the second ".." removes the
// drive segment as well.
TEST(ZcPath, Join) {
    struct Case {
        const char* base;
        const char* relative;
        const char* out;
    } cases[] = {
        {"base", "sub/file", "base/sub/file"},
        {"base\\", "C:/x", "c:/x"},
        {"base", "", "base/"},
        {"base", nullptr, "base/"},
        {"a/b", "../c", "a/c"},
        {"C:\\x", "..\\..\\y", "y"},
        {"", "x", "x"},
        {"/root", "/etc/passwd", "/etc/passwd"},
    };
    for (const Case& c : cases) {
        char out[kZcPathBufferSize];
        zcPathJoin(out, c.base, c.relative);
        EXPECT_STREQ(out, c.out) << c.base << " + " << (c.relative ? c.relative : "(null)");
    }
    char out[kZcPathBufferSize] = "in/place";
    // The same buffer is base and output, so the copy is skipped and the text grows where it is.
    zcPathJoin(out, out, "more");
    EXPECT_STREQ(out, "in/place/more");

    std::string longBase(900, 'b');
    // The base alone fills the buffer, so neither the '/' nor the tail fits.
    zcPathJoin(out, longBase.c_str(), "tail");
    EXPECT_EQ(std::string(out), std::string(779, 'b'));
}

TEST(ZcPath, ExtensionDirectoryCopy) {
    const char* p = "dir.d/archive.tar.gz";
    EXPECT_STREQ(zcPathGetExtension(p), ".gz");
    const char* profile = "dir/.profile";
    // The only '.' starts the component, so the answer is the terminator at offset 4 + 8 = 12 and
    // not a null pointer.
    EXPECT_EQ(zcPathGetExtension(profile), profile + 12);
    EXPECT_STREQ(zcPathGetExtension("a/..x"), ".x");
    EXPECT_STREQ(zcPathGetExtension("a.b/c"), "");
    EXPECT_STREQ(zcPathGetExtension("a.b\\c"), "");

    char out[kZcPathBufferSize] = "junk";
    zcPathGetDirectory(out, "a/b/c");
    EXPECT_STREQ(out, "a/b");
    zcPathGetDirectory(out, "/x");
    // The only separator is the first character, so the text before it is empty and not "/".
    EXPECT_STREQ(out, "");
    zcPathGetDirectory(out, "nosep");
    EXPECT_STREQ(out, "");
    zcPathGetDirectory(out, "a\\b");
    EXPECT_STREQ(out, "a");

    EXPECT_EQ(zcPathCopyN(out, "abcdef", 3), 3u);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(zcPathCopyN(out, "ab", 10), 2u);
    EXPECT_STREQ(out, "ab");
    std::string longText(1000, 'z');
    // The answer is the requested 1000 even though 779 characters were stored, which lets a caller
    // notice the cut.
    EXPECT_EQ(zcPathCopyN(out, longText.c_str(), 1000), 1000u);
    EXPECT_EQ(std::string(out).size(), 779u);
}

}  // namespace
