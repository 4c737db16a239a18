/*
 * Exercises the directory functions and the iterator on real files, each test in its own
 * zcTestFolder. Results are compared with literal Win32 codes, so the tests also pin down how
 * errors are translated, above all the difference between a missing name (2) and a missing folder
 * on the way to it (3).
 */
#include "core/zc/zc_directory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/zc/zc_path.h"
#include "core/zc/zc_test_folder.h"
#include "platform/clock.h"

namespace {

namespace fs = std::filesystem;

void WriteAll(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The steps build on each other: the first move puts "alpha" in b, and the later refusals and
// copies are judged by what a and b still hold.
TEST(ZcDirectory, ExistsDeleteMoveCopy) {
    zcTestFolder folder;
    std::string a = folder / "a", b = folder / "b";
    WriteAll(a, "alpha");
    EXPECT_TRUE(zcFileExists(a.c_str()));
    EXPECT_FALSE(zcDirectoryExists(a.c_str()));
    EXPECT_TRUE(zcDirectoryExists(folder.Path().c_str()));
    EXPECT_FALSE(zcFileExists(folder.Path().c_str()));
    EXPECT_FALSE(zcFileExists((folder / "none").c_str()));

    EXPECT_EQ(zcMoveFile(a.c_str(), b.c_str()), 0);
    WriteAll(a, "second");
    EXPECT_EQ(zcMoveFile(a.c_str(), b.c_str()), 183);  // never replaces
    EXPECT_EQ(ReadAll(b), "alpha");
    EXPECT_EQ(zcMoveFile((folder / "none").c_str(), (folder / "c").c_str()), 2);
    // The source exists here, so the code describes the target's missing folder. In the move
    // before it the source itself is missing, which gives 2.
    EXPECT_EQ(zcMoveFile(a.c_str(), (folder / "no/c").c_str()), 3);  // no target folder
    EXPECT_EQ(ReadAll(a), "second");

    EXPECT_EQ(zcCopyFile(a.c_str(), b.c_str()), 0);  // replaces
    EXPECT_EQ(ReadAll(b), "second");
    // The content check that follows matters as much as the code, since opening the target for
    // writing would already have emptied the file.
    EXPECT_EQ(zcCopyFile(b.c_str(), b.c_str()), 32);  // onto itself: refused, content kept
    EXPECT_EQ(ReadAll(b), "second");
    EXPECT_EQ(zcCopyFile((folder / "none").c_str(), b.c_str()), 2);

    ::chmod(b.c_str(), 0444);
    EXPECT_EQ(zcDeleteFile(b.c_str()), 0);  // read-only goes too
    EXPECT_FALSE(zcFileExists(b.c_str()));
    EXPECT_EQ(zcDeleteFile(b.c_str()), 2);
    EXPECT_EQ(zcDeleteFile((folder / "x/y").c_str()), 3);
    EXPECT_EQ(zcDeleteFile(folder.Path().c_str()), 5);  // a folder is not a file

    // Backslashes separate too.
    fs::create_directories(folder / "sub");
    WriteAll(folder / "sub/f", "x");
    EXPECT_TRUE(zcFileExists((folder.Path() + "\\sub\\f").c_str()));
}

TEST(ZcDirectory, FileInfo) {
    zcTestFolder folder;
    // Two seconds are taken off so that file times coarser than the wall clock still compare as
    // later.
    int64_t before = platform::WallNanosecondsSinceUnixEpoch() - 2000000000;
    WriteAll(folder / ".hidden", "12345");
    zcFileInfo info{};
    ASSERT_EQ(zcGetFileInfo((folder / ".hidden").c_str(), &info), 0);
    EXPECT_EQ(info.flags, zcFileInfo::kHidden);
    EXPECT_EQ(info.size, 5u);
    EXPECT_GT(info.lastWriteTime, before);
    EXPECT_GT(info.creationTime, before);
    EXPECT_GT(info.lastAccessTime, before);
    ::chmod((folder / ".hidden").c_str(), 0444);
    ASSERT_EQ(zcGetFileInfo((folder / ".hidden").c_str(), &info), 0);
    // Mode 0444 lacks the owner's write bit, which adds read-only to the hidden flag that comes
    // from the leading dot.
    EXPECT_EQ(info.flags, zcFileInfo::kHidden | zcFileInfo::kReadOnly);
    ASSERT_EQ(zcGetFileInfo(folder.Path().c_str(), &info), 0);
    EXPECT_EQ(info.flags & zcFileInfo::kDirectory, zcFileInfo::kDirectory);
    EXPECT_EQ(info.size, 0u);
    EXPECT_EQ(zcGetFileInfo((folder / "none").c_str(), &info), 2);
}

TEST(ZcDirectory, CreateRecursiveAndRemove) {
    zcTestFolder folder;
    // The doubled and trailing slashes check that empty components are tolerated.
    std::string deep = folder / "a/b//c/d/";
    EXPECT_EQ(zcCreateDirectoryRecursive(deep.c_str()), 0);
    EXPECT_TRUE(zcDirectoryExists((folder / "a/b/c/d").c_str()));
    EXPECT_EQ(zcCreateDirectoryRecursive(deep.c_str()), 0);  // existing: success
    WriteAll(folder / "file", "");
    EXPECT_EQ(zcCreateDirectoryRecursive((folder / "file").c_str()), 183);
    // A file in the place of a parent folder counts as a missing path, whereas a file at the final
    // name gives 183.
    EXPECT_EQ(zcCreateDirectoryRecursive((folder / "file/below").c_str()), 3);

    EXPECT_EQ(zcRemoveDirectory((folder / "a/b").c_str()), 145);  // not empty
    // Only d goes, so its parent c remains, and removing d again reports a missing name.
    EXPECT_EQ(zcRemoveDirectory((folder / "a/b/c/d").c_str()), 0);
    EXPECT_EQ(zcRemoveDirectory((folder / "a/b/c/d").c_str()), 2);

    // A relative path, created below the current directory.
    char cwd[kZcPathBufferSize];
    // The current directory belongs to the whole process, so it is saved here and restored at the
    // end. The checks in between use EXPECT, which carries on after a failure and so still reaches
    // the restoring chdir.
    ASSERT_EQ(zcGetCurrentDirectory(cwd), 0);
    ASSERT_EQ(::chdir(folder.Path().c_str()), 0);
    EXPECT_EQ(zcCreateDirectoryRecursive("rel/x"), 0);
    EXPECT_TRUE(zcDirectoryExists((folder / "rel/x").c_str()));
    char here[kZcPathBufferSize];
    EXPECT_EQ(zcGetCurrentDirectory(here), 0);
    char expected[kZcPathBufferSize];
    // getcwd reports a path with symbolic links resolved, so the expected text is made canonical
    // before it is normalised.
    zcPathNormalize(expected, fs::canonical(folder.Path()).c_str());
    EXPECT_STREQ(here, expected);
    ASSERT_EQ(::chdir(cwd), 0);
}

TEST(ZcDirectoryIterator, Scans) {
    zcTestFolder folder;
    zcDirectoryIterator scan;
    zcDirectoryEntry entry;
    ASSERT_EQ(scan.Open(folder.Path().c_str()), 0);
    EXPECT_FALSE(scan.Next(&entry));  // empty: not even "." and ".."
    scan.Close();

    fs::create_directories(folder / "dir");
    WriteAll(folder / "file", "x");
    fs::create_directory_symlink(folder / "dir", folder / "link");
    ASSERT_EQ(scan.Open((folder.Path() + "/").c_str()), 0);
    // The order of readdir is unspecified; a map makes the comparison independent of it. The link
    // points to a directory and must still be reported as false.
    std::map<std::string, bool> seen;
    while (scan.Next(&entry)) seen[entry.name] = entry.isDirectory;
    EXPECT_EQ(seen, (std::map<std::string, bool>{{"dir", true}, {"file", false}, {"link", false}}));
    EXPECT_FALSE(scan.Next(&entry));

    // Either code is accepted for a missing last component, while a missing parent below must give
    // exactly 3.
    int32_t missing = scan.Open((folder / "none").c_str());
    EXPECT_TRUE(missing == 2 || missing == 3) << missing;
    EXPECT_FALSE(scan.Next(&entry));
    EXPECT_EQ(scan.Open((folder / "none/deeper").c_str()), 3);
    // 40000 units exceed the limit of 32767, so the path is refused as an invalid parameter before
    // the system is asked.
    EXPECT_EQ(scan.Open(std::string(40000, 'a').c_str()), 87);
}

}  // namespace
