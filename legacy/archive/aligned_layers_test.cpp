/*
 * Runs the layers on real files in a scratch directory, comparing what the FileRef reports with
 * what the disk holds. The open options choose the layers: one test covers bouncing and trimming,
 * the other the unit cache with verification beneath it. Disk contents are read separately through
 * Slurp, past the layers, after a close or a flush has settled them.
 */
#include "legacy/archive/aligned_layers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/debug/error_state.h"
#include "platform/test_root.h"

namespace {

using namespace System_Tessolm;

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(AlignedLayers, UnalignedRequestsBounceAndCloseCutsThePadding) {
    platform::ScopedTestRoot root("legacy_aligned");
    const std::string path = root.str() + "/unbuffered.bin";
    {
        // The inner scope matters: the file closes at its end, and the padding is cut before Slurp
        // looks.
        FileRef file = OpenOnDisk(path.c_str(), kOptionUnbuffered | kOptionAppend);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file.WriteAt("0123456789", 0, 10));
        // One whole sector went to the disk; the file is 10 bytes long to its user.
        EXPECT_GE(std::filesystem::file_size(path), 512u);
        EXPECT_EQ(file.GetSize(), 10u);
        char out[16] = {};
        uint32_t read = 0;
        ASSERT_TRUE(file.ReadAt(out, 0, 7, &read));
        EXPECT_EQ(std::string(out, read), "0123456");
        // A write past 1 MiB of bounce buffer goes in pieces.
        const std::string big(3 * 1024 * 1024 + 5, 'q');
        // The odd length forces the bounce path: three pieces of 1 MiB, then 5 bytes padded to a
        // sector.
        ASSERT_TRUE(file.WriteAt(big.data(), 4096, uint32_t(big.size())));
        EXPECT_EQ(file.GetSize(), 4096u + big.size());
    }
    const std::string written = Slurp(path);
    ASSERT_EQ(written.size(), 4096u + 3 * 1024 * 1024 + 5);
    EXPECT_EQ(written.substr(0, 10), "0123456789");
    EXPECT_EQ(written.substr(4096, 4), "qqqq");
}

TEST(AlignedLayers, UnitsAreCachedUntilFlushAndTheTailEndsAtTheLogicalSize) {
    platform::ScopedTestRoot root("legacy_units");
    const std::string path = root.str() + "/units.bin";
    FileRef file = OpenOnDisk(path.c_str(), kOptionVerifyWrites | kOptionAppend);
    ASSERT_TRUE(file);
    const std::string data(100, 'u');
    // Straddles a unit boundary, so 50 bytes land in each of two cached units.
    ASSERT_TRUE(file.WriteAt(data.data(), kAlignUnitSize - 50, 100));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);  // two units in the cache, nothing on disk
    EXPECT_EQ(file.GetSize(), kAlignUnitSize + 50);
    ASSERT_TRUE(file.Flush());
    const std::string written = Slurp(path);
    ASSERT_EQ(written.size(), kAlignUnitSize + 50);
    EXPECT_EQ(written.substr(kAlignUnitSize - 50), data);
    // Nothing wrote the start of the first unit; its zeros come from the cleared buffer.
    EXPECT_EQ(written[0], '\0');

    char out[64];
    // Starts at a value none of the reads returns, so the checks prove that the count was set.
    uint32_t read = 9;
    ASSERT_TRUE(file.ReadAt(out, kAlignUnitSize + 20, 64, &read));
    EXPECT_EQ(read, 30u);  // the last 30 bytes, clipped at the size
    EXPECT_EQ(std::string(out, 30), std::string(30, 'u'));
    ASSERT_TRUE(file.ReadAt(out, kAlignUnitSize + 50, 10, &read));
    EXPECT_EQ(read, 0u);
    EXPECT_FALSE(file.ReadAt(out, kAlignUnitSize + 51, 10, &read));
    EXPECT_EQ(Korvalen::Debug::GetThreadErrorState()->chain->code, 10);
    EXPECT_STREQ(Korvalen::Debug::GetThreadErrorState()->chain->message,
                 "IOAlignUnit::Read - Range Error");

    // The write-verification layer beneath takes whole units only.
    std::vector<uint8_t> unit(kAlignUnitSize, 7);
    IORequest write;
    write.op = OpCode(kSlotWrite);
    write.file = file.get();
    write.buffer = unit.data();
    write.offset = 0x80000;
    write.count = kAlignUnitSize;
    // Calling stack->next skips the unit cache, which would have split this request. Offset
    // 0x80000 is half a unit, so it is refused before anything is written.
    EXPECT_FALSE(Call(file.get()->stack->next, write));
    write.offset = 0;
    EXPECT_TRUE(Call(file.get()->stack->next, write));  // written, read back, matched
}

}  // namespace
