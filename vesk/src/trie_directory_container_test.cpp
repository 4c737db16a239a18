/*
 * Runs the trie directory container against real files below a scoped test root and checks both
 * its return codes and what is left on disk. The fixture opens a container in mode 0 and closes it
 * after each test, and its helper reserves a key in the index before writing the bytes, the order
 * in which a new key is stored here. The tests reach into the container's index and file cache as
 * well as its public functions, since a stored key is both an index record and a file. They cover
 * key paths and open modes, the open-file limit, hard links and deletion, a second file system,
 * and reopening in mode 1, which empties the container.
 */
#include "vesk/src/trie_directory_container.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/test_root.h"

namespace {

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// the same here; tests that care about existence ask the file system.
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class TrieDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        dir = root.str() + "/trie";
        // Two is the smallest limit at which one file can stay open while another is closed to
        // make room: the third key stored forces a choice.
        params.openFileLimit = 2;
        ASSERT_EQ(vskTrieDirectoryOpen(&c, dir.c_str(), 0, &params), vskResult_Success);
    }
    void TearDown() override { vskTrieDirectoryClose(c); }
    // A failed ASSERT leaves only this helper, not the calling test, which goes on to its own
    // checks.
    void Store(const uint8_t* key, const std::string& data) {
        ASSERT_EQ(c->index.ReserveKey(key, static_cast<uint32_t>(data.size()), 0),
                  vskResult_Success);
        ASSERT_EQ(vskTrieDirectoryWrite(c, key, 0, data.data(), static_cast<uint32_t>(data.size()),
                                        false),
                  vskResult_Success);
    }
    platform::ScopedTestRoot root{"trie"};
    std::string dir;
    vskTrieDirectoryOpenParams params;
    vskTrieDirectory* c = nullptr;
};

TEST_F(TrieDirectory, KeyPathsTokenAndOpenModes) {
    const uint8_t key[16] = {0x3f, 0x8a, 0x01};
    // Two hex digits and a slash, twice, make 6 characters; 32 digits of the full key and the
    // terminator bring it to 39.
    char relative[39];
    vsk::TrieKeyPath(key, relative);
    EXPECT_STREQ(relative, "3f/8a/3f8a0100000000000000000000000000");
    Store(key, "hello");
    EXPECT_EQ(Read(dir + "/3f/8a/3f8a0100000000000000000000000000"), "hello");
    EXPECT_TRUE(std::filesystem::exists(dir + "/.trie_directory"));
    // The span reaches far past the 5 stored bytes, so this asks about the whole file without
    // naming its size.
    EXPECT_EQ(c->index.QueryResidency(key, vskSpan64{0, ~0ull}), vskResult_Success);
    vskTrieDirectory* other = nullptr;
    EXPECT_EQ(vskTrieDirectoryOpen(&other, (root.str() + "/none").c_str(), 3, nullptr),
              vskResult_NoIndexFound);
    EXPECT_EQ(vskTrieDirectoryOpen(&other, dir.c_str(), 4, nullptr), vskResult_Unsupported);
    // Each round adds 61 characters in a component of only 60, so it is the length of the whole
    // path that gets refused, not that of one name.
    std::string tooLong = root.str();
    while (tooLong.size() < 750) tooLong += "/" + std::string(60, 'd');
    EXPECT_EQ(vskTrieDirectoryOpen(&other, tooLong.c_str(), 0, nullptr), vskResult_PathTooLong);
    // The length is checked before any folder is made, so a refused open leaves nothing behind.
    EXPECT_FALSE(std::filesystem::exists(tooLong));
    EXPECT_EQ(other, nullptr);
}

TEST_F(TrieDirectory, TheFileCacheKeepsTheLimitAndAWriterKeepsItsFile) {
    const uint8_t a[16] = {1}, b[16] = {2}, d[16] = {3};
    Store(a, "aaaa");
    Store(b, "bbbb");
    EXPECT_EQ(c->cache.OpenFiles(), 2u);
    vskResult r;
    // Opening a moves it ahead of b in the order of use and also takes a reference that outlives
    // the cache's own.
    zcRefPtr<vsk::TrieDirectoryFile> held =
        c->cache.OpenForWrite(a, &r);  // a is the most recent now
    Store(d, "dddd");                  // closes b, not a
    EXPECT_EQ(c->cache.OpenFiles(), 2u);
    c->cache.Forget(a, 1);  // dropped from the cache while a writer holds it
    uint32_t written = 0;
    EXPECT_EQ(held->file.WriteAt("AA", 2, 0, &written), 0);
    // Gives up the last reference the test holds before the file is read back; the two bytes
    // written over "aaaa" leave "AAaa".
    held = zcRefPtr<vsk::TrieDirectoryFile>();
    EXPECT_EQ(Read(c->cache.PathOf(a)), "AAaa");
    // Reopening must not truncate: one byte at offset 1 turns "bbbb" into "bXbb". The key is still
    // reserved from its first store, so no new reservation is needed.
    ASSERT_EQ(vskTrieDirectoryWrite(c, b, 1, "X", 1, true), vskResult_Success);  // reopened
    EXPECT_EQ(Read(c->cache.PathOf(b)), "bXbb");
    // Key folders removed behind the cache's back are made again.
    c->cache.Forget(b, 1);
    // The key's first byte names the top folder, so this takes away both folder levels and the
    // file.
    std::filesystem::remove_all(dir + "/02");
    ASSERT_EQ(vskTrieDirectoryWrite(c, b, 0, "Y", 1, true), vskResult_Success);
    EXPECT_EQ(Read(c->cache.PathOf(b)), "Y");
}

TEST_F(TrieDirectory, HardLinksCountsChecksAndDeletion) {
    const uint8_t key[16] = {0x42, 0x42};
    Store(key, "content");
    const std::string install = root.str() + "/install";
    const std::string target = install + "/bin/file.dat";
    // An existing file and a planted link are replaced, never followed.
    std::filesystem::create_directories(install + "/bin");
    std::ofstream(target) << "old";
    const std::string victim = root.str() + "/victim";
    std::ofstream(victim) << "precious";
    std::filesystem::create_symlink(victim, install + "/bin/other.dat");
    ASSERT_EQ(vskTrieDirectoryCreateHardLink(c, key, target.c_str()), vskResult_Success);
    ASSERT_EQ(vskTrieDirectoryCreateHardLink(c, key, (install + "/bin/other.dat").c_str()),
              vskResult_Success);
    // Neither "new" nor "new/dir" exists yet; creating the link has to make the missing parents.
    ASSERT_EQ(vskTrieDirectoryCreateHardLink(c, key, (install + "/new/dir/third.dat").c_str()),
              vskResult_Success);
    EXPECT_EQ(Read(target), "content");
    EXPECT_EQ(Read(victim), "precious");
    uint64_t links = 0;
    ASSERT_EQ(c->cache.GetLinkCount(key, &links), vskResult_Success);
    // Three install names plus the container's own name for the file.
    EXPECT_EQ(links, 4u);
    // A name that is a link of the file already stays as it is, with no
    // temporary name left beside it.
    ASSERT_EQ(vskTrieDirectoryCreateHardLink(c, key, target.c_str()), vskResult_Success);
    ASSERT_EQ(c->cache.GetLinkCount(key, &links), vskResult_Success);
    EXPECT_EQ(links, 4u);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(install + "/bin"))
        names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"file.dat", "other.dat"}));

    // One path starts with a slash and the others do not; both forms are taken as relative to the
    // install root.
    const char* paths[] = {"bin/file.dat", "/bin/other.dat", "bin/missing.dat",
                           "new/dir/third.dat"};
    uint8_t found[4] = {};
    ASSERT_EQ(vskTrieDirectoryCheckHardLinks(c, key, install.c_str(), paths, found, 4),
              vskResult_Success);
    EXPECT_EQ(std::vector<uint8_t>(found, found + 4), (std::vector<uint8_t>{1, 1, 0, 1}));
    const uint8_t absent[16] = {9};
    EXPECT_EQ(vskTrieDirectoryCheckHardLinks(c, absent, install.c_str(), paths, found, 4),
              vskResult_NotReserved);

    // Linked from an install: the key and its file stay.
    EXPECT_EQ(vskTrieDirectoryDeleteKeys(c, key), vskResult_Success);
    EXPECT_TRUE(std::filesystem::exists(c->cache.PathOf(key)));
    vskSpan64 span{};
    EXPECT_EQ(c->index.GetKeyMapping(key, &span), vskResult_Success);
    // Brings the link count from 4 down to 1, after which the same deletion call removes both file
    // and index entry.
    for (const char* p : {"/bin/file.dat", "/bin/other.dat", "/new/dir/third.dat"})
        std::filesystem::remove(install + p);
    EXPECT_EQ(vskTrieDirectoryDeleteKeys(c, key), vskResult_Success);
    EXPECT_FALSE(std::filesystem::exists(c->cache.PathOf(key)));
    EXPECT_EQ(c->index.GetKeyMapping(key, &span), vskResult_NotReserved);
    // A file removed by hand: the key still goes.
    const uint8_t hand[16] = {0x77};
    Store(hand, "x");
    c->cache.Forget(hand, 1);
    std::filesystem::remove(c->cache.PathOf(hand));
    EXPECT_EQ(vskTrieDirectoryDeleteKeys(c, hand), vskResult_Success);
    EXPECT_EQ(c->index.GetKeyMapping(hand, &span), vskResult_NotReserved);
}

// A folder on another file system than the test root, when the machine has one.
std::string OtherVolume(const std::string& near) {
    // Returns an empty string when either stat fails or both paths are on the same device.
    // Otherwise it makes a folder outside the test root, which the caller has to remove; the
    // process id in its name keeps concurrent runs apart.
    struct stat a {
    }, b{};
    if (::stat(near.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev)
        return "";
    const std::string dir = "/dev/shm/vesk_trie_test_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    return dir;
}

TEST_F(TrieDirectory, HardLinkSupportAndAnotherVolume) {
    const std::string install = root.str() + "/install";
    std::filesystem::create_directories(install);
    EXPECT_EQ(vskVerifyHardLinkSupport(install.c_str(), dir.c_str()), vskResult_Success);
    EXPECT_FALSE(std::filesystem::exists(install + "/vesk_hard_link_test_file"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/vesk_hard_link_test_file"));
    const std::string other = OtherVolume(root.str());
    // Skipping returns from the test here, after the checks on a single file system have already
    // run.
    if (other.empty()) GTEST_SKIP() << "/dev/shm is not a separate file system here";
    EXPECT_EQ(vskVerifyHardLinkSupport(other.c_str(), dir.c_str()), vskResult_Unsupported);
    EXPECT_FALSE(std::filesystem::exists(other + "/vesk_hard_link_test_file"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/vesk_hard_link_test_file"));
    const uint8_t key[16] = {5};
    Store(key, "data");
    const char* paths[] = {"a"};
    // Starts at 1 so that the 0 expected below proves the call wrote its answer.
    uint8_t found[1] = {1};
    // Hard links cannot cross file systems, so checking there simply finds none, while creating
    // one is reported as unsupported.
    EXPECT_EQ(vskTrieDirectoryCheckHardLinks(c, key, other.c_str(), paths, found, 1),
              vskResult_Success);
    EXPECT_EQ(found[0], 0);
    EXPECT_EQ(vskTrieDirectoryCreateHardLink(c, key, (other + "/x").c_str()),
              vskResult_Unsupported);
    std::filesystem::remove_all(other);
}

TEST(TrieDirectoryTruncate, OnlyTheContainersOwnFilesGo) {
    platform::ScopedTestRoot root("trie_truncate");
    const std::string dir = root.str() + "/t";
    vskTrieDirectory* c = nullptr;
    ASSERT_EQ(vskTrieDirectoryOpen(&c, dir.c_str(), 0, nullptr), vskResult_Success);
    const uint8_t key[16] = {1};
    ASSERT_EQ(c->index.ReserveKey(key, 1, 0), vskResult_Success);
    ASSERT_EQ(vskTrieDirectoryWrite(c, key, 0, "x", 1, false), vskResult_Success);
    vskTrieDirectoryClose(c);
    std::ofstream(dir + "/notes.txt") << "mine";
    const std::string outside = root.str() + "/outside";
    std::filesystem::create_directories(outside);
    std::ofstream(outside + "/keep") << "keep";
    // A cleanup that descended through this link would delete the file outside the container.
    std::filesystem::create_directory_symlink(outside, dir + "/linked");
    // Mode 1 opens the existing container emptied: the key's folder and index entry go, the token
    // is there afterwards, and foreign entries are left alone.
    ASSERT_EQ(vskTrieDirectoryOpen(&c, dir.c_str(), 1, nullptr), vskResult_Success);
    EXPECT_TRUE(std::filesystem::exists(dir + "/notes.txt"));
    EXPECT_TRUE(std::filesystem::exists(dir + "/.trie_directory"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/01"));
    EXPECT_TRUE(std::filesystem::exists(outside + "/keep"));
    vskSpan64 span{};
    EXPECT_EQ(c->index.GetKeyMapping(key, &span), vskResult_NotReserved);
    vskTrieDirectoryClose(c);
}

}  // namespace
