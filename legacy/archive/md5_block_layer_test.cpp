/*
 * Tests the chunk digests at three levels. Archives built in memory are opened through the file
 * API to read intact and damaged files. A hand-assembled OpenFile over a disk file exercises
 * writing, span queries and the table stored at close. Last, ValidateBlock runs alone on a
 * one-chunk table with a scripted error handler, and the thread's error chain shows which attempts
 * were made.
 */
#include "legacy/archive/md5_block_layer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/debug/error_state.h"
#include "core/hash/md5.h"
#include "legacy/archive/archive_test_support.h"
#include "legacy/archive/error_handlers.h"
#include "legacy/archive/file_api.h"
#include "legacy/archive/global_context.h"
#include "legacy/archive/io_handlers.h"
#include "platform/test_root.h"

namespace {

using namespace Korvalen::Tessolm;
using Korvalen::Tessolm::Testing::ArchiveWriter;
using Korvalen::Tessolm::Testing::FixtureFile;
using System_Tessolm::FileRef;

// The generator is seeded, so the same size and seed give the same text on each run, while
// different seeds keep the files of one archive apart.
std::string Content(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::string out;
    while (out.size() < n) out += "chunked data " + std::to_string(random() % 997) + " ";
    out.resize(n);
    return out;
}

// Returns the 16 raw digest bytes, not hex text, so the result can be compared directly with a
// slice of the stored table.
std::string Md5(const std::string& bytes) {
    uint8_t digest[16];
    Korvalen::Hash::MD5(digest, bytes.data(), bytes.size());
    return std::string(reinterpret_cast<char*>(digest), 16);
}

bool ChainHas(int code, const std::string& text) {
    for (auto* r = Korvalen::Debug::GetThreadErrorState()->chain; r; r = r->next)
        if (r->code == code && std::string(r->message).find(text) != std::string::npos) return true;
    return false;
}

// Archives opened by a test stay open until TearDown releases them. That runs before the members
// are destroyed, so the temporary directory still exists at that point.
class ChunkMD5s : public ::testing::Test {
protected:
    // Sets 256-byte chunks on the caller's writer, which is the size the offsets in the test below
    // are worked out for.
    std::string Build(ArchiveWriter& writer) {
        writer.options.version = 3;
        writer.options.rawChunkSize = 256;
        writer.options.sectorShift = 0;
        return writer.Build();
    }
    Archive* Open(const std::string& bytes) {
        // The counter gives each archive its own path, so a damaged copy does not overwrite one
        // that is still open.
        const std::string path = root_.str() + "/c" + std::to_string(count_++) + ".rvk";
        Korvalen::Tessolm::Testing::WriteFile(path, bytes);
        Archive* archive = Korvalen::Tessolm::Testing::OpenFixture(path);
        opened_.push_back(archive);
        return archive;
    }
    void TearDown() override {
        for (Archive* a : opened_) ReleaseArchive(a);
    }
    platform::ScopedTestRoot root_{"legacy_md5"};
    std::vector<Archive*> opened_;
    int count_ = 0;
};

TEST_F(ChunkMD5s, VerifiedReadsOfEveryFormAndAFlippedByteInAnyChunk) {
    ArchiveWriter writer;
    writer.files = {{"stored.bin", Content(1000, 1)}, {"single.bin", Content(900, 2), true}};
    FixtureFile sectors{"sectors.bin", Content(1500, 3)};
    sectors.sectors = sectors.checksums = true;
    writer.files.push_back(sectors);
    FixtureFile cipher{"cipher.bin", Content(1300, 4)};
    cipher.sectors = cipher.encrypt = true;
    writer.files.push_back(cipher);
    const std::string good = Build(writer);
    Archive* archive = Open(good);
    for (const FixtureFile& f : writer.files) {
        FileRef file;
        ASSERT_EQ(SFileOpenFileEx(nullptr, archive->handle, f.name.c_str(), 0, &file), 1) << f.name;
        // Shows that opening the file put a verification record under it; without that the reads
        // below would pass with nothing checked.
        ASSERT_NE(file.get()->md5, nullptr);
        std::string out(f.data.size(), '\0');
        uint32_t read = 0;
        ASSERT_TRUE(file.ReadAt(out.data(), 0, uint32_t(out.size()), &read)) << f.name;
        EXPECT_EQ(out, f.data) << f.name;
        // A short read inside one chunk, and one across chunk ends.
        ASSERT_TRUE(file.ReadAt(out.data(), 10, 10, &read));
        EXPECT_EQ(out.substr(0, 10), f.data.substr(10, 10));
        // Bytes 250 to 549 touch chunks 0, 1 and 2 of the plain stored file, so the read crosses
        // the chunk ends at 256 and 512.
        ASSERT_TRUE(file.ReadAt(out.data(), 250, 300, &read));
        EXPECT_EQ(out.substr(0, 300), f.data.substr(250, 300));
    }

    // One flipped byte in each chunk of the stored file in turn: the read
    // of that chunk fails, the plain handler of the record refuses repair.
    GetGlobalContext()->repairDisabled = 1;
    // Block 0 belongs to stored.bin, the first file given to the writer. Its stored bytes are the
    // content itself, which lets the loop compute the place of a chunk directly.
    const BlockEntry e = writer.blocks[0];
    for (uint64_t chunk = 0; chunk * 256 < e.storedSize; ++chunk) {
        std::string bytes = good;
        // Flips a single bit in the eighth byte of the chunk. For chunk 3 that is offset 3 * 256 +
        // 7 = 775, still inside the short last chunk of 1000 bytes.
        bytes[size_t(e.filePos + chunk * 256 + 7)] ^= 0x01;
        Archive* damaged = Open(bytes);
        FileRef file;
        ASSERT_EQ(SFileOpenFileEx(nullptr, damaged->handle, "stored.bin", 0, &file), 1);
        std::string out(1000, '\0');
        uint32_t read = 0;
        // The read covers the whole file, so it fails whichever chunk is damaged, and the message
        // ends in kind 0 and offset 0 each time.
        EXPECT_FALSE(file.ReadAt(out.data(), 0, 1000, &read)) << chunk;
        EXPECT_TRUE(ChainHas(
            1006, "System_Tessolm::MD5VerifyData::ValidateRead - InitializeMD5Buffer fail 0 0"));
        EXPECT_TRUE(ChainHas(
            104,
            "'Korvalen::Tessolm::RvkErrorHandler::HandleMD5BlockError' error handler disabled"));
        // Chunks that are not damaged still read.
        const uint64_t other = (chunk + 1) % 4;
        // Uses the same open file after its failed read, so it also shows that the dropped table
        // is loaded again. The neighbour wraps round: with chunk 3 damaged, chunk 0 is read.
        EXPECT_TRUE(file.ReadAt(out.data(), other * 256, 10, &read)) << chunk;
    }
    // The setting is global, so it has to be put back or files opened by later tests would get the
    // handler that refuses repair.
    GetGlobalContext()->repairDisabled = 0;
}

TEST(MD5Record, WritesFillGapsAndTheTableAtClose) {
    platform::ScopedTestRoot root("legacy_md5_write");
    const std::string path = root.str() + "/stored.bin";
    FileRef disk = System_Tessolm::CreateOnDisk(path.c_str(), 0);
    ASSERT_TRUE(disk);
    Archive archive;
    {
        // A new, empty file whose handler writes to the disk file.
        auto* file = new System_Tessolm::OpenFile();
        file->archive = &archive;
        file->stack = System_Tessolm::IOStackManager::GetStack(0);
        FileRef holder(file);
        file->handler = new System_Tessolm::IOHandler(file, disk.get(), 0);
        // The new file has no size yet, so the record starts without a table. The write below
        // grows the data size to 110 and the table to two entries.
        ASSERT_TRUE(System_Tessolm::WrapWithMD5(file, 64, System_Tessolm::kOptionWrite));
        const std::string data = Content(100, 9);
        // Starts at offset 10 on purpose: nothing was written before it, so the layer has to fill
        // the first ten bytes with zeros and include them in the digest of chunk 0.
        ASSERT_TRUE(file->handler->WriteData(data.data(), 10, 100));

        // A span query widens to whole chunks, not past the data.
        System_Tessolm::IORequest span;
        span.op = System_Tessolm::OpCode(System_Tessolm::kSlotPhysicalSpan);
        span.offset = 70;
        span.count = 10;
        ASSERT_TRUE(System_Tessolm::Dispatch(file->md5->record, span));
        // 70 rounds down to 64. The end, 80, rounds up to 128 but is cut to the 110 bytes of data,
        // which leaves 46.
        EXPECT_EQ(span.offset, 64u);
        EXPECT_EQ(span.count, 46u);  // N is 110 here

        delete file->handler;  // releases the record, which writes its table
        // Both pointers are cleared because the file itself outlives the handler and the record,
        // and must not reach them again when it is released.
        file->handler = nullptr;
        file->md5 = nullptr;
        std::ifstream in(path, std::ios::binary);
        const std::string written((std::istreambuf_iterator<char>(in)), {});
        // 110 data bytes and two digests of 16 bytes. The second digest is taken over the 46 bytes
        // present, without padding to 64.
        ASSERT_EQ(written.size(), 110u + 32u);
        const std::string stored = std::string(10, '\0') + data;
        EXPECT_EQ(written.substr(0, 110), stored);
        EXPECT_EQ(written.substr(110, 16), Md5(stored.substr(0, 64)));
        EXPECT_EQ(written.substr(126, 16), Md5(stored.substr(64, 46)));
    }
}

// A handler that answers true from its answer-th call on (never with 0) and
// then puts the right MD5 into the table entry when it has one to give.
class CountingHandler : public RvkErrorHandler {
public:
    CountingHandler(int answerFrom, const uint8_t* fix) : answerFrom_(answerFrom), fix_(fix) {}
    bool HandleMD5BlockError(System_Tessolm::OpenFile*, void*, uint64_t, uint32_t, uint32_t,
                             uint32_t, uint8_t* md5Entry) override {
        // Refused calls count as well, so the test can match the number of calls with the number
        // of error records.
        ++calls;
        if (answerFrom_ == 0 || calls < answerFrom_) return false;
        // Mends the table entry, not the data. With no digest to give, the handler still answers
        // true, which shows that ValidateBlock trusts the new comparison and not the answer.
        if (fix_) std::memcpy(md5Entry, fix_, 16);
        return true;
    }
    int calls = 0;

private:
    int answerFrom_;
    const uint8_t* fix_;
};

TEST(MD5Record, ValidateBlockAttemptsAndAllZeroEntries) {
    const std::string chunk = Content(64, 5);
    uint8_t right[16];
    Korvalen::Hash::MD5(right, chunk.data(), chunk.size());
    struct Case {
        const char* what;
        bool writeMode;  // acceptZero
        bool zeroEntry;  // the table entry is all zero, else a wrong MD5
        bool handler;
        int answerFrom;  // the handler's first call that answers true (0: none)
        bool fixes;      // that answer puts the right MD5 in place
        bool valid;
        const char* records;  // "attempt:outcome" of each 1006 record, oldest first
    };
    const Case cases[] = {
        {"zero entry, write mode", true, true, false, 0, false, true, ""},
        {"zero entry, read mode", false, true, false, 0, false, false, "1:0 2:0 3:0"},
        {"wrong entry, no handler", false, false, false, 0, false, false, "1:0 2:0 3:0"},
        {"wrong entry, write mode", true, false, false, 0, false, false, "1:0 2:0 3:0"},
        {"handler refuses", false, false, true, 0, false, false, "1:0 2:0 3:0"},
        {"handler answers but mends nothing", false, false, true, 1, false, false, "1:0 2:0 3:0"},
        {"second attempt mends", false, false, true, 2, true, true, "1:0 2:1"},
        {"third attempt mends", false, false, true, 3, true, true, "1:0 2:0 3:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto* state = Korvalen::Debug::GetThreadErrorState();
        // Error records pile up per thread, so the chain is emptied to leave only those of the
        // current case.
        Korvalen::Debug::ErrorRecord::FreeChain(state->chain);
        state->chain = nullptr;
        System_Tessolm::OpenFile record;
        CountingHandler handler(c.answerFrom, c.fixes ? right : nullptr);
        if (c.handler) record.errorHandler = &handler;
        System_Tessolm::MD5VerifyData data;
        data.record = &record;
        data.chunkSize = 64;
        data.dataSize = 64;
        data.chunkCount = 1;
        data.acceptZero = c.writeMode;
        data.table.assign(16, 0);
        // One nonzero byte is enough to make the entry wrong without it counting as all zero.
        if (!c.zeroEntry) data.table[3] = 0x5A;
        std::string bytes = chunk;
        // Starts as true so that the check below also proves that ValidateBlock resets it.
        bool repaired = true;
        EXPECT_EQ(data.ValidateBlock(reinterpret_cast<uint8_t*>(bytes.data()), 0, 64, &repaired),
                  c.valid);
        // A chunk accepted because of its zero entry is valid but not repaired; in this table the
        // valid cases with a handler are the mended ones.
        EXPECT_EQ(repaired, c.valid && c.handler);
        std::vector<std::string> seen;
        for (auto* r = state->chain; r; r = r->next) {
            const std::string m = r->message;
            const std::string prefix =
                "System_Tessolm::MD5VerifyData::ValidateBlock - ValidateBlock fail 0 64 ";
            ASSERT_EQ(m.rfind(prefix, 0), 0u) << m;
            // The chain runs from newest to oldest, so each record goes to the front. What follows
            // the prefix is the attempt and the outcome: "2 1" becomes "2:1".
            seen.insert(seen.begin(),
                        m.substr(prefix.size(), 1) + ":" + m.substr(prefix.size() + 2));
        }
        std::string joined;
        for (const std::string& s : seen) joined += (joined.empty() ? "" : " ") + s;
        EXPECT_EQ(joined, c.records);
        if (c.handler) {
            EXPECT_EQ(handler.calls, int(seen.size()));
        }
        // The handler lives on the stack and does not belong to the record, so the pointer is
        // taken back before the record is destroyed.
        record.errorHandler = nullptr;
    }
}

}  // namespace
