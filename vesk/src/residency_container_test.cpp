/*
 * Runs the residency container against real directories, covering how each open mode treats a
 * missing or present token file, which files truncation removes, and the order in which a scanner
 * lists keys. The tests look at the directory's file names as well as at result codes, and close
 * each container before opening the next on the same folder.
 */
#include "vesk/src/residency_container.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/test_root.h"

namespace {

// Directory iteration has no fixed order, so the names go into a set that can be compared whole.
// Entries of sub-directories are not listed.
std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

TEST(ResidencyContainer, OpenModesAndTheTokenFile) {
    platform::ScopedTestRoot root("residency");
    const std::string dir = root.str() + "/r";
    vskResidencyContainer* c = nullptr;
    // These three opens must fail before the folder exists: mode 4 is refused outright, mode 3
    // needs an index that is already there, and a null path does not get past the folder check.
    EXPECT_EQ(vskResidencyOpen(&c, dir.c_str(), 4, nullptr), vskResult_Unsupported);
    EXPECT_EQ(vskResidencyOpen(&c, dir.c_str(), 3, nullptr), vskResult_NoIndexFound);
    EXPECT_EQ(vskResidencyOpen(&c, nullptr, 0, nullptr), vskResult_InvalidDriveType);
    ASSERT_EQ(vskResidencyOpen(&c, dir.c_str(), 0, nullptr), vskResult_Success);
    ASSERT_TRUE(c);
    auto names = Names(dir);
    EXPECT_TRUE(names.count(".residency"));
    EXPECT_TRUE(names.count("shmem"));
    EXPECT_TRUE(names.count("0000000001.idx"));
    EXPECT_TRUE(names.count("0f00000001.idx"));
    EXPECT_EQ(std::filesystem::file_size(dir + "/.residency"), 0u);

    // A reserved 10-byte file with bytes 0 to 4 resident.
    const uint8_t key[16] = {7};
    ASSERT_EQ(c->index.ReserveKey(key, 10, 0), vskResult_Success);
    ASSERT_EQ(c->index.UpdateResidency(key, vskSpan64{0, 5}, true), vskResult_Success);
    // This span runs past the five resident bytes, so the file as a whole is not resident, while
    // the next query asks for exactly the bytes marked.
    EXPECT_EQ(c->index.QueryResidency(key, vskSpan64{0, ~0ull}), vskResult_NotResident);
    EXPECT_EQ(c->index.QueryResidency(key, vskSpan64{0, 5}), vskResult_Success);
    vskResidencyClose(c);

    // Index files without the token: mode 3 refuses, mode 0 adds the token.
    std::filesystem::remove(dir + "/.residency");
    EXPECT_EQ(vskResidencyOpen(&c, dir.c_str(), 3, nullptr), vskResult_NoIndexFound);
    ASSERT_EQ(vskResidencyOpen(&c, dir.c_str(), 0, nullptr), vskResult_Success);
    EXPECT_TRUE(std::filesystem::exists(dir + "/.residency"));
    EXPECT_EQ(c->index.QueryResidency(key, vskSpan64{0, 5}), vskResult_Success);  // kept
    vskResidencyClose(c);
    // Mode 2 opens the same container but refuses to reserve keys.
    ASSERT_EQ(vskResidencyOpen(&c, dir.c_str(), 2, nullptr), vskResult_Success);
    EXPECT_EQ(c->index.ReserveKey(key, 10, 0), vskResult_Unsupported);
    vskResidencyClose(c);
}

TEST(ResidencyContainer, TruncationKeepsForeignFilesAndNeverDescends) {
    platform::ScopedTestRoot root("residency_truncate");
    const std::string dir = root.str() + "/r";
    std::filesystem::create_directories(dir + "/sub");
    for (const char* name :
         {".residency", "shmem", "0000000003.idx", "notes.txt", "sub/0000000001.idx", "shmem.lock"})
        std::ofstream(dir + "/" + name) << "x";
    const std::string outside = root.str() + "/outside.idx";
    std::ofstream(outside) << "keep";
    // The link's name ends in ".idx", so truncation selects it; only the link may disappear.
    std::filesystem::create_symlink(outside, dir + "/link.idx");
    ASSERT_EQ(vskTruncateLooseContainer(dir.c_str()), vskResult_Success);
    // The set is compared whole, so a file left behind fails the test just as a file wrongly
    // removed does.
    EXPECT_EQ(Names(dir), (std::set<std::string>{".residency", "notes.txt", "sub"}));
    EXPECT_TRUE(std::filesystem::exists(dir + "/sub/0000000001.idx"));
    EXPECT_TRUE(std::filesystem::exists(outside));  // the link went, not its target

    vskResidencyContainer* c = nullptr;
    // Mode 1 on this existing directory truncates it again and must still be able to build a fresh
    // index beside the foreign files.
    ASSERT_EQ(vskResidencyOpen(&c, dir.c_str(), 1, nullptr), vskResult_Success);
    vskResidencyClose(c);
}

TEST(ResidencyContainer, ScannersHandKeysOutInByteOrder) {
    platform::ScopedTestRoot root("residency_scan");
    const std::string dir = root.str() + "/r";
    vskResidencyContainer* c = nullptr;
    ASSERT_EQ(vskResidencyOpen(&c, dir.c_str(), 0, nullptr), vskResult_Success);
    vskResidencyScanner* scanner = nullptr;
    ASSERT_EQ(vskResidencyOpenScanner(c, &scanner), vskResult_Success);
    // A container without keys still gives a valid scanner, just one with nothing to list.
    EXPECT_TRUE(scanner->positions.empty());
    vskResidencyFreeScanner(scanner);
    // First bytes, then a byte further in (index, value): keys that differ
    // only in the second half, or in its last byte, are ordered too.
    const uint8_t keys[7][4] = {{9, 0, 15, 0}, {3, 2, 15, 0}, {200, 0, 15, 0}, {3, 1, 15, 0},
                                {3, 1, 8, 7},  {3, 1, 15, 1}, {3, 1, 8, 2}};
    for (const auto& k : keys) {
        uint8_t key[16] = {k[0], k[1]};
        // The first byte doubles as the reserved size, which ties each span to its key. Among the
        // keys starting 3, 1 the order is all zeros, then 1 in byte 15, then 2 in byte 8, then 7
        // in byte 8.
        key[k[2]] = k[3];
        ASSERT_EQ(c->index.ReserveKey(key, k[0], 0), vskResult_Success);
    }
    ASSERT_EQ(vskResidencyOpenScanner(c, &scanner), vskResult_Success);
    ASSERT_EQ(scanner->positions.size(), 7u);
    // The strict comparison also fails if a key were listed twice.
    for (size_t i = 1; i < scanner->positions.size(); ++i)
        EXPECT_LT(std::memcmp(scanner->keys[scanner->positions[i - 1]].bytes,
                              scanner->keys[scanner->positions[i]].bytes, 16),
                  0);
    // 200 must come last: compared as a signed byte it would be -56 and come first. Its span of
    // 200 shows that keys and spans share the same positions.
    EXPECT_EQ(scanner->keys[scanner->positions[6]].bytes[0], 200);
    EXPECT_EQ(scanner->spans[scanner->positions[6]].size, 200u);
    vskResidencyFreeScanner(scanner);
    vskResidencyClose(c);
    EXPECT_EQ(vskResidencyOpenScanner(nullptr, &scanner), vskResult_NotOpened);
}

}  // namespace
