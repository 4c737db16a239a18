/*
 * Tests zcFile and zcFileMapping against real files and a pipe. Most tests change a file through
 * the class and then read it back by path with a separate stream, so they check the file's content
 * as well as the returned codes and counts. Expected errors are written as plain Win32 numbers,
 * such as 87 for an invalid parameter.
 */
#include "core/zc/zc_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "core/zc/zc_file_mapping.h"
#include "core/zc/zc_test_folder.h"

namespace {

// Opens the file anew, so the handle under test keeps its position. A file that cannot be opened
// gives an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteAll(const std::string& path, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes it,
    // so the text is in the file before the caller goes on.
    std::ofstream(path, std::ios::binary) << text;
}

// Opens a missing and an existing file in each mode and compares the outcome with a table. Mode 8
// has startsAtEnd false because O_APPEND moves each write, not the position after opening.
TEST(ZcFile, OpenModes) {
    struct Case {
        uint32_t mode;
        bool creates, canRead, canWrite, truncates, startsAtEnd;
    } cases[] = {
        {0, true, false, true, false, false},  {1, true, true, true, false, false},
        {2, false, true, false, false, false}, {3, false, true, true, false, false},
        {4, true, false, true, true, false},   {5, true, true, true, true, false},
        {6, true, false, true, false, true},   {7, true, true, true, false, true},
        {8, true, false, true, false, false},
    };
    zcTestFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        std::string missing = folder / ("missing" + std::to_string(c.mode));
        zcFile file;
        int32_t result = zcFile::Open(&file, missing.c_str(), c.mode, 0);
        if (c.creates) {
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(file.IsOpen());
        } else {
            // The file itself is missing while its folder exists; a missing folder gives 3
            // instead, as checked further down.
            EXPECT_EQ(result, 2);
            EXPECT_EQ(file.handle, -1);
        }
        file.Close();

        std::string existing = folder / ("existing" + std::to_string(c.mode));
        WriteAll(existing, "0123456789");
        ASSERT_EQ(zcFile::Open(&file, existing.c_str(), c.mode, 0), 0);
        EXPECT_EQ(file.GetSize(), c.truncates ? 0u : 10u);
        EXPECT_EQ(file.Tell(), c.startsAtEnd ? 10u : 0u);
        char buffer[4];
        uint32_t n = 0;
        // Only the result code tells whether reading is allowed: in mode 5 the file was just
        // truncated, so the read succeeds with 0 bytes.
        EXPECT_EQ(file.ReadAt(buffer, 4, 0, &n) == 0, c.canRead);
        uint32_t written = 0;
        EXPECT_EQ(file.WriteAt("ab", 2, 0, &written) == 0, c.canWrite);
        if (c.canWrite) {
            EXPECT_EQ(written, 2u);
        }
    }
    // Mode 8 writes at the end whatever offset is passed.
    EXPECT_EQ(ReadAll(folder / "existing8"), "0123456789ab");
    // Mode 1 keeps the old content, so the two bytes written at offset 0 replace only "01".
    EXPECT_EQ(ReadAll(folder / "existing1"), "ab23456789");

    zcFile file;
    // A made-up number, not a real descriptor. It is set back to -1 below so that the next Open
    // does not try to close it.
    file.handle = 12345;
    EXPECT_EQ(zcFile::Open(&file, (folder / "x").c_str(), 9, 0), 87);
    EXPECT_EQ(file.handle, 12345);  // untouched
    file.handle = -1;
    // A folder is not a file, whatever the mode.
    for (uint32_t mode = 0; mode <= zcFile::kAppendOpenAlways; ++mode) {
        // Modes that write fail in the open call itself; mode 2 opens the folder and is turned
        // down by the check that follows.
        EXPECT_EQ(zcFile::Open(&file, folder.Path().c_str(), mode, 0), 5) << "mode " << mode;
        EXPECT_EQ(file.handle, -1) << "mode " << mode;
    }
    // Mode 1 creates a missing file but not the folders above it.
    EXPECT_EQ(zcFile::Open(&file, (folder / "no/such/file").c_str(), 1, 0), 3);
    // Hints and unbuffered opens work on any file system.
    EXPECT_EQ(zcFile::Open(&file, (folder / "hinted").c_str(), 5,
                           zcFile::kNoBuffering | zcFile::kRandomAccess | zcFile::kSequentialScan),
              0);
}

TEST(ZcFile, ReadWriteAndPosition) {
    zcTestFolder folder;
    zcFile file;
    ASSERT_EQ(zcFile::Open(&file, (folder / "f").c_str(), 5, 0), 0);
    uint32_t n = 0;
    // Writing at an offset does not move the file position, so the first Read below still starts
    // at 0.
    ASSERT_EQ(file.WriteAt("hello world", 11, 0, &n), 0);
    EXPECT_EQ(n, 11u);
    char buffer[32] = {};
    ASSERT_EQ(file.Read(buffer, 5, &n), 0);  // reads at the current position
    EXPECT_EQ(std::string(buffer, n), "hello");
    EXPECT_EQ(file.Tell(), 5u);
    ASSERT_EQ(file.Read(buffer, 32, &n), 0);
    EXPECT_EQ(std::string(buffer, n), " world");
    ASSERT_EQ(file.Read(buffer, 32, &n), 0);
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(file.ReadAt(buffer, 32, 6, &n), 0);
    EXPECT_EQ(std::string(buffer, n), "world");
    // A value no read here would give, to show that ReadAt sets the count to 0 itself.
    n = 77;
    EXPECT_EQ(file.ReadAt(buffer, 4, 100, &n), 0);  // past the end
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(file.Flush(), 0);

    zcFile closed;
    EXPECT_NE(closed.ReadAt(buffer, 4, 0, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(closed.GetSize(), 0u);
    EXPECT_EQ(closed.Tell(), 0u);
}

// Covers empty pieces, a start beyond the end of the file, and a list that needs several system
// calls.
TEST(ZcFile, GatheredWritesLandOneAfterAnother) {
    zcTestFolder folder;
    zcFile file;
    ASSERT_EQ(zcFile::Open(&file, (folder / "f").c_str(), 5, 0), 0);
    uint32_t n = 0;
    // Two pieces and an empty one between them, past the end of the file.
    const zcFile::Piece two[] = {{"head", 4}, {"", 0}, {"-tail", 5}};
    ASSERT_EQ(file.WriteGatherAt(two, 3, 2, &n), 0);
    EXPECT_EQ(n, 9u);
    // Starting at offset 2 in an empty file leaves two zero bytes before the 9 written. The length
    // 11 is given because the literal begins with zero bytes, where a plain conversion would stop.
    EXPECT_EQ(ReadAll(folder / "f"), std::string("\0\0head-tail", 11));

    // More pieces than one system call takes (two full groups and a part
    // one), over what is there.
    std::vector<std::string> texts;
    // Lengths run 1, 2, 3 and repeat, 300 bytes in all, so group boundaries do not fall at even
    // offsets. The 150 pieces go out as 64, 64 and 22.
    for (int i = 0; i < 150; ++i)
        texts.push_back(std::string(1 + i % 3, static_cast<char>('a' + i % 26)));
    std::vector<zcFile::Piece> pieces;
    std::string want;
    // The pieces point into the strings, so texts must be complete first: growing the vector later
    // could move the characters.
    for (const std::string& t : texts) {
        pieces.push_back({t.data(), static_cast<uint32_t>(t.size())});
        want += t;
    }
    ASSERT_EQ(file.WriteGatherAt(pieces.data(), static_cast<uint32_t>(pieces.size()), 1, &n), 0);
    EXPECT_EQ(n, want.size());
    // The write starts at offset 1 and covers the rest of the earlier content, so only the first
    // zero byte is left of it.
    EXPECT_EQ(ReadAll(folder / "f"), std::string(1, '\0') + want);

    zcFile closed;
    EXPECT_NE(closed.WriteGatherAt(two, 3, 0, &n), 0);
    // The count was 300 before, so this shows that it is reset on failure.
    EXPECT_EQ(n, 0u);
}

TEST(ZcFile, ReadFromAPipeAnswersWhatHasArrived) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "abc", 3), 3);
    zcFile file;
    // The file now owns the read end and closes it in its destructor.
    file.handle = fds[0];
    char buffer[100];
    uint32_t n = 0;
    // Runs on another thread so that a read that blocks shows up as a timeout instead of hanging
    // the test.
    std::future<int32_t> reading =
        std::async(std::launch::async, [&] { return file.Read(buffer, sizeof buffer, &n); });
    // The writer stays open: a read that waits for a full buffer never ends.
    const bool answered = reading.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    ::close(fds[1]);
    // With the write end closed, even a blocked read meets the end of data and returns, so the get
    // below can finish.
    EXPECT_TRUE(answered) << "Read waited for more than the pipe held";
    EXPECT_EQ(reading.get(), 0);
    EXPECT_EQ(std::string(buffer, n), "abc");
}

TEST(ZcFile, SetSizeKeepsThePosition) {
    zcTestFolder folder;
    WriteAll(folder / "f", "0123456789");
    zcFile file;
    ASSERT_EQ(zcFile::Open(&file, (folder / "f").c_str(), 3, 0), 0);
    char c;
    uint32_t n;
    // Moves the position to 1, a value that neither a reset to the start nor a jump to the end
    // would give.
    ASSERT_EQ(file.Read(&c, 1, &n), 0);
    ASSERT_EQ(file.SetSize(10000), 0);
    EXPECT_EQ(file.GetSize(), 10000u);
    EXPECT_EQ(file.Tell(), 1u);
    std::string content = ReadAll(folder / "f");
    EXPECT_EQ(content.substr(0, 10), "0123456789");
    // Finding no other character from index 10 on means the whole added part is zeros.
    EXPECT_EQ(content.find_first_not_of('\0', 10), std::string::npos);
    ASSERT_EQ(file.SetSize(4), 0);
    EXPECT_EQ(ReadAll(folder / "f"), "0123");
    EXPECT_EQ(file.Tell(), 1u);
}

TEST(ZcFileMapping, MapWriteFlushUnmap) {
    zcTestFolder folder;
    WriteAll(folder / "m", std::string(10000, 'a'));
    zcFileMapping mapping;
    {
        zcFile file;
        ASSERT_EQ(zcFile::Open(&file, (folder / "m").c_str(), 3, 0), 0);
        // One byte more than the file holds. The failed call leaves the mapping unused, so the
        // next Map can succeed.
        EXPECT_EQ(mapping.Map(&file, 10001), 87);
        ASSERT_EQ(mapping.Map(&file, 0), 0);
        EXPECT_EQ(mapping.size, 10000u);
        EXPECT_EQ(mapping.Map(&file, 0), 87);  // in use
    }                                          // the mapping keeps its own descriptor
    std::memcpy(static_cast<char*>(mapping.view) + 5000, "XYZ", 3);
    // Three ways out of a 10000-byte view: a range ending at 10001, a size above the view, and an
    // offset beyond its end with size 0.
    EXPECT_EQ(mapping.Flush(9999, 2), 87);
    EXPECT_EQ(mapping.Flush(0, 10001), 87);
    EXPECT_EQ(mapping.Flush(10001, 0), 87);
    EXPECT_EQ(mapping.Flush(5000, 3), 0);
    EXPECT_EQ(mapping.Flush(4096, 0), 0);
    // Includes one byte on each side to show that the neighbours kept their value.
    EXPECT_EQ(ReadAll(folder / "m").substr(4999, 5), "aXYZa");
    EXPECT_EQ(mapping.Unmap(), 0);
    EXPECT_EQ(mapping.view, nullptr);
    EXPECT_EQ(mapping.size, 0u);
    EXPECT_EQ(mapping.fileHandle, -1);
    EXPECT_EQ(mapping.Flush(0, 0), 87);
    // Unmapping again finds no view and no descriptor, and answers 0.
    EXPECT_EQ(mapping.Unmap(), 0);

    zcFile file;
    ASSERT_EQ(zcFile::Open(&file, (folder / "m").c_str(), 2, 0), 0);
    EXPECT_EQ(mapping.Map(&file, 100), 5);  // a read-only open cannot be mapped writable
    ASSERT_EQ(zcFile::Open(&file, (folder / "empty").c_str(), 5, 0), 0);
    // Each failed Map leaves the mapping unused, so this 87 comes from the empty file and not from
    // a mapping in use; the same goes for the closed and null files below.
    EXPECT_EQ(mapping.Map(&file, 0), 87);
    file.Close();
    EXPECT_EQ(mapping.Map(&file, 0), 87);
    EXPECT_EQ(mapping.Map(nullptr, 0), 87);
}

}  // namespace
