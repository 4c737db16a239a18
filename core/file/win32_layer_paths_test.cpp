/*
 * Checks the path slots of the bottom file layer against real files and folders under the
 * fixture's folder: path information, directory creation and listing, free space, path text and
 * the working directory. A test calls a public wrapper, or fills a zeroed OpParams from Req and
 * sends it through RunLocal, then compares the result, the last code and system error, and what
 * the disk holds. The working directory, the environment and the root belong to the whole process,
 * so tests restore them or change them in a forked child.
 */
#include "core/file/win32_layer.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/file/file_test_support.h"
#include "core/file/win32_layer_test_support.h"
#include "platform/errors.h"

namespace Korvalen::File {
namespace {

using Testing::FileTest;
using Testing::LastCode;
using Testing::LastSystemError;
using Testing::Req;
using Testing::RunLocal;
using Testing::Win32LayerTest;

namespace fs = std::filesystem;

TEST_F(Win32LayerTest, PathInformationAttributesAndTimes) {
    const std::string path = Put("info", "hello");
    FileInfo info{};
    ASSERT_TRUE(GetPathInfo(path.c_str(), &info));
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(info.name, nullptr);
    EXPECT_EQ(info.attributes, kAttributeRegular);
    EXPECT_GT(info.lastWriteTime, 0);
    ASSERT_TRUE(GetPathInfo(dir_.c_str(), &info));
    EXPECT_EQ(info.kind, kPathDirectory);
    EXPECT_EQ(info.attributes, kAttributeDirectory);
    EXPECT_EQ(info.regular, 0);
    ASSERT_TRUE(GetPathInfo(Put(".hidden", "").c_str(), &info));
    EXPECT_EQ(info.attributes, kAttributeRegular | kAttributeHidden);
    EXPECT_FALSE(GetPathInfo(Path("missing").c_str(), &info));
    EXPECT_EQ(LastCode(), kErrorInvalid);
    EXPECT_EQ(LastSystemError(), platform::kErrorFileNotFound);

    // Read-only on and off; the read-only test slot agrees.
    OpParams set = Req(kSlotSetInformation);
    set.path = path.c_str();
    set.info = &set.embeddedInfo;
    set.info->attributes = kAttributeRegular | kAttributeReadOnly;
    // setFlags says which fields of info the request carries; the rest of the zeroed embeddedInfo
    // is not meant as values.
    set.setFlags = kSetAttributes;
    EXPECT_TRUE(RunLocal(set));
    OpParams readOnly = Req(kSlotIsReadOnly);
    readOnly.path = path.c_str();
    EXPECT_TRUE(RunLocal(readOnly));
    EXPECT_TRUE(SetNormalAttributes(path.c_str()));
    // The slot's return value is the answer itself, so false could also mean a failed lookup; the
    // successful GetPathInfo below rules that out.
    EXPECT_FALSE(RunLocal(readOnly));
    EXPECT_TRUE(GetPathInfo(path.c_str(), &info));
    EXPECT_EQ(info.attributes, kAttributeRegular);

    // The last-write time, by path and by open file (kept in 100 ns units).
    const int64_t when = 12345678900;  // 2000-01-01 plus 12.3 s
    OpParams times = Req(kSlotSetInformation);
    times.path = path.c_str();
    times.info = &times.embeddedInfo;
    times.info->lastWriteTime = when;
    times.setFlags = kSetLastWriteTime;
    EXPECT_TRUE(RunLocal(times));
    EXPECT_TRUE(GetPathInfo(path.c_str(), &info));
    EXPECT_EQ(info.lastWriteTime, when);
    FileRecord* file = OpenOk(path, kOpenRead | kOpenWrite | kOpenExisting);
    times.path = nullptr;
    times.file = file;
    times.info->lastWriteTime = when + 1000000000;
    times.setFlags = kSetLastWriteTime | kSetAttributes;
    times.info->attributes = kAttributeRegular;
    EXPECT_TRUE(RunLocal(times));
    EXPECT_EQ(file->info.lastWriteTime, when + 1000000000);
    Close(file);
    // Looking the file up by path after the close shows that the time reached the disk and not
    // just the record's info.
    EXPECT_TRUE(GetPathInfo(path.c_str(), &info));
    EXPECT_EQ(info.lastWriteTime, when + 1000000000);
}

TEST_F(Win32LayerTest, CreateDirectory) {
    fs::create_directories(Path("a"));
    // The walk up cuts the path to a/b, which is missing, then to a, which exists and ends the
    // walk. On the way down a is skipped, a/b is made, and the whole path comes last.
    EXPECT_TRUE(CreateDirectory(Path("a/b/c").c_str(), false));
    EXPECT_TRUE(fs::is_directory(Path("a/b/c")));
    EXPECT_TRUE(CreateDirectory(Path("a/b/c/").c_str(), false));  // already there

    Put("a/file", "x");
    // The walk up meets a regular file at a/file and stops with ENOTDIR before anything is made.
    EXPECT_FALSE(CreateDirectory(Path("a/file/c").c_str(), false));
    EXPECT_EQ(LastCode(), kErrorInvalid);
    EXPECT_FALSE(CreateDirectory(Path("a/file").c_str(), false));  // a file is no directory
    EXPECT_FALSE(CreateDirectory(nullptr, false));

    // Without the recursive byte only the last component is made.
    OpParams one = Req(kSlotCreateDirectory);
    // OpParams holds a bare pointer, so the text has to live in a named string until the slot has
    // run.
    const std::string deep = Path("x/y");
    one.path = deep.c_str();
    EXPECT_FALSE(RunLocal(one));
    EXPECT_EQ(LastSystemError(), platform::kErrorPathNotFound);

    // With the access list every new folder is private to its owner.
    EXPECT_TRUE(CreateDirectory(Path("p/q").c_str(), true));
    for (const char* name : {"p", "p/q"}) {
        struct stat st;
        ASSERT_EQ(::stat(Path(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << name;
    }

    // Made by an elevated process for the user who started it: that user owns them.
    if (::geteuid() == 0) {
        ::setenv("SUDO_UID", "65534", 1);
        ::setenv("SUDO_GID", "65534", 1);
        // p exists, so the walk ends there and only p/given and p/given/to are made and handed to
        // user 65534. The result is kept and checked after the variables are unset, so they do not
        // leak into later tests.
        const bool made = CreateDirectory(Path("p/given/to").c_str(), true);
        ::unsetenv("SUDO_UID");
        ::unsetenv("SUDO_GID");
        EXPECT_TRUE(made);
        for (const char* name : {"p/given", "p/given/to"}) {
            struct stat st;
            ASSERT_EQ(::stat(Path(name).c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 65534u) << name;
            EXPECT_EQ(st.st_mode & 0777, 0700u) << name;
        }
        struct stat parent;
        ASSERT_EQ(::stat(Path("p").c_str(), &parent), 0);
        EXPECT_EQ(parent.st_uid, 0u);  // an existing folder is left alone
    }

    // A relative path from the working folder.
    const fs::path before = fs::current_path();
    fs::current_path(dir_);
    // The cut at the only separator leaves r1, which is missing and has no separator left, so r1
    // is made first and r1/r2 after it.
    EXPECT_TRUE(CreateDirectory("r1/r2", false));
    fs::current_path(before);
    EXPECT_TRUE(fs::is_directory(Path("r1/r2")));
}

// A walk up that reaches the root without finding an existing folder on the
// way: every folder below the root is made. Runs in a child whose root is
// the test's folder, so nothing outside it is touched.
TEST_F(Win32LayerTest, CreateDirectoryFromTheRoot) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // Exit code 99 stands for a refused change of root; the failure bits add up to 7 at most,
        // so the two cannot be confused.
        if (::chroot(dir_.c_str()) != 0 || ::chdir("/") != 0) ::_exit(99);
        int failures = 0;
        // The cuts at 8 and 4 give /top/mid and /top, both missing, and the walk then stops at the
        // leading separator. Both are made, shortest first, before the leaf.
        if (!CreateDirectory("/top/mid/leaf", false)) failures |= 1;
        struct stat st;
        if (::stat("/top/mid/leaf", &st) != 0 || !S_ISDIR(st.st_mode)) failures |= 2;
        // Here the first separator found is already the root, so there are no cuts and only the
        // path itself is made.
        if (!CreateDirectory("/single", false) || ::stat("/single", &st) != 0) failures |= 4;
        ::_exit(failures);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 99) GTEST_SKIP() << "cannot change the root (needs root)";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

struct Seen {
    std::set<std::pair<std::string, bool>> entries;
    std::string directory;
    int stopAfter = -1;
};
bool Collect(const DirectoryEntry* entry) {
    auto* seen = static_cast<Seen*>(entry->user);
    seen->directory = entry->directory;
    seen->entries.insert({entry->name, entry->isDirectory != 0});
    // Returning false ends the listing. With stopAfter 2 the first entry gives 1 < 2 and goes on,
    // the second gives 2 < 2 and stops; a negative stopAfter sets no limit.
    return seen->stopAfter < 0 || static_cast<int>(seen->entries.size()) < seen->stopAfter;
}

TEST_F(Win32LayerTest, Enumerate) {
    fs::create_directories(Path("list/empty"));
    Seen seen;
    EXPECT_TRUE(EnumerateDirectory(Path("list/empty").c_str(), &seen, &Collect, false));
    EXPECT_TRUE(seen.entries.empty());

    Put("list/one", "1");
    Put("list/two", "2");
    fs::create_directory_symlink(Path("list/empty"), Path("list/link"));
    EXPECT_TRUE(EnumerateDirectory(Path("list").c_str(), &seen, &Collect, false));
    // The link points to a folder but is listed as no folder, since links are not followed when
    // the entry type is decided.
    const std::set<std::pair<std::string, bool>> expected{
        {"empty", true}, {"one", false}, {"two", false}, {"link", false}};
    EXPECT_EQ(seen.entries, expected);
    EXPECT_EQ(seen.directory, Path("list/"));

    Seen stopping;
    stopping.stopAfter = 2;
    EXPECT_FALSE(EnumerateDirectory(Path("list/").c_str(), &stopping, &Collect, false));
    EXPECT_EQ(stopping.entries.size(), 2u);
    EXPECT_EQ(stopping.directory, Path("list/"));

    EXPECT_FALSE(EnumerateDirectory(Path("missing").c_str(), &seen, &Collect, false));
    EXPECT_EQ(LastCode(), kErrorInvalid);
}

TEST_F(Win32LayerTest, FreeSpaceAndVolume) {
    EXPECT_GT(GetFreeSpace(Path("x").c_str()), 0u);
    // A folder that does not exist yet is measured on its nearest ancestor.
    EXPECT_GT(GetFreeSpace(Path("not/yet/there/file").c_str()), 0u);
    EXPECT_EQ(GetFreeSpace(""), 0u);
    EXPECT_EQ(LastCode(), kErrorInvalid);
    EXPECT_EQ(GetFreeSpace(nullptr), 0u);

    OpParams volume = Req(kSlotVolumeInformation);
    volume.path = dir_.c_str();
    EXPECT_TRUE(RunLocal(volume));
    EXPECT_EQ(volume.sparseSupported, 1);
    const std::string missing = Path("missing");
    volume.path = missing.c_str();
    EXPECT_FALSE(RunLocal(volume));
}

TEST_F(Win32LayerTest, PathText) {
    // In //srv/share/x the server name ends at index 5 and the share name at 11, which gives 12.
    // //srv has no share and gives its length 5 plus 1; //srv/share gives 11 plus 1, the same as
    // if the closing separator were there.
    const std::pair<const char*, uint64_t> roots[] = {
        {"", 0},
        {"C:", 2},
        {"C:/x", 3},
        {"C:\\x", 3},
        {"relative/x", 0},
        {"/x", 1},
        {"\\x", 1},
        {"//srv/share/x", 12},
        {"//server/share/", 15},
        {"\\\\srv\\share\\x", 12},
        {"//srv", 6},
        {"//srv/share", 12},
    };
    for (const auto& [path, length] : roots) EXPECT_EQ(GetRootLength(path), length) << path;

    // A drive root or a bare // is not absolute here, since text must follow the prefix, while /
    // alone is.
    const std::pair<const char*, bool> absolute[] = {
        {"C:\\", false}, {"C:\\x", true}, {"c:/x", true}, {"C:x", false}, {"\\\\srv", true},
        {"//", false},   {"/x", true},    {"/", true},    {"x/y", false}, {"", false},
    };
    for (const auto& [path, expected] : absolute) EXPECT_EQ(IsAbsolutePath(path), expected) << path;
    EXPECT_FALSE(IsAbsolutePath(nullptr));

    char out[256];
    EXPECT_TRUE(MakeAbsolutePath("/a/./b/../c", out, sizeof(out)));
    EXPECT_STREQ(out, "/a/c");
    EXPECT_TRUE(MakeAbsolutePath("\\a\\b\\", out, sizeof(out)));
    EXPECT_STREQ(out, "/a/b/");
    EXPECT_TRUE(MakeAbsolutePath("/..", out, sizeof(out)));
    EXPECT_STREQ(out, "/");
    const fs::path before = fs::current_path();
    fs::current_path(dir_);
    EXPECT_TRUE(MakeAbsolutePath("sub/x/", out, sizeof(out)));
    EXPECT_EQ(std::string(out), fs::current_path().string() + "/sub/x/");
    // An empty path (on the heap, so that a read before it is seen) is the
    // working directory.
    const std::unique_ptr<char[]> empty(new char[1]{'\0'});
    EXPECT_TRUE(MakeAbsolutePath(empty.get(), out, sizeof(out)));
    EXPECT_EQ(std::string(out), fs::current_path().string());
    fs::current_path(before);
    // The result has 17 characters and needs 18 bytes. The buffer was emptied at the start, so a
    // refused call leaves an empty text and not part of a path.
    EXPECT_FALSE(MakeAbsolutePath("/a/very/long/path", out, 5));  // never cut
    EXPECT_STREQ(out, "");
}

TEST_F(Win32LayerTest, WorkingDirectory) {
    const fs::path before = fs::current_path();
    OpParams set = Req(kSlotSetWorkingDirectory);
    set.path = dir_.c_str();
    EXPECT_TRUE(RunLocal(set));
    char out[1024] = "junk";
    EXPECT_TRUE(GetWorkingDirectory(out, sizeof(out)));
    EXPECT_EQ(fs::path(out), fs::canonical(dir_));
    char tiny[4] = "abc";
    // The output is cleared before the length is checked, which turns abc into an empty text
    // although the call fails.
    EXPECT_FALSE(GetWorkingDirectory(tiny, sizeof(tiny)));
    EXPECT_STREQ(tiny, "");
    EXPECT_FALSE(GetWorkingDirectory(out, 0));
    EXPECT_EQ(LastCode(), kErrorInvalid);
    set.path = nullptr;
    EXPECT_FALSE(RunLocal(set));
    fs::current_path(before);
}

}  // namespace
}  // namespace Korvalen::File
