/*
 * Exercises the container streamer end to end: files are encoded in memory, fed in pieces of
 * chosen sizes, and the stored bytes, residency, decoded output and reported bad spans are
 * compared with what the encoding predicts. A run goes Prepare, then OnData until the bytes run
 * out, then Finish, and the completion arrives only once the instance's queued tasks are run. The
 * fixture holds the instance, its container and the last outcome, and rounds within a test share
 * them. Further tests cover the memory streamer, progress reports, the ranking of results and
 * moving a streamer inside its variant.
 */
#include "quon/src/file_streamer/container_file_streamer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "quon/src/file_streamer/file_streamer_variant.h"
#include "quon/src/file_streamer/handle_write_group.h"
#include "quon/src/file_streamer/memory_file_streamer.h"
#include "quon/src/testing/codec_fixtures.h"
#include "quon/src/testing/container_fixtures.h"
#include "vesk/src/dynamic_container.h"

namespace {

using quon_testing::Encode;
using quon_testing::EncodedFile;
using quon_testing::MixedContent;
using quon_testing::TestInstance;

// Receives what a completion reports; its address is passed as the streamer's user pointer, so it
// has to outlive the run. The result starts at 0xFF, a value none of these tests expects, so a
// completion that never ran cannot pass for success.
struct Outcome {
    int calls = 0;
    quonResult result = 0xFF;
    std::vector<std::pair<uint32_t, uint32_t>> bad;
    uint32_t badBytes = 0;

    // Static, so it can be passed as a plain function pointer, with the object coming back through
    // `user`. The spans are copied out during the call, which frees the tests from how long the
    // streamer keeps them. The list is replaced but `calls` adds up, so one Outcome can serve
    // several runs.
    static void Complete(void* user, quonResult result, const quonSpan* spans, uint32_t count,
                         uint32_t badBytes) {
        auto* o = static_cast<Outcome*>(user);
        ++o->calls;
        o->result = result;
        o->bad.clear();
        for (uint32_t i = 0; i < count; ++i) o->bad.push_back({spans[i].offset, spans[i].size});
        o->badBytes = badBytes;
    }
};

using Spans = std::vector<std::pair<uint32_t, uint32_t>>;

// gtest builds a fresh fixture for each test, but the rounds of a loop inside a test share the
// container and the outcome. Such loops close the container before a round.
class ContainerFileStreamer : public ::testing::Test {
protected:
    void SetUp() override {
        // Builds from 3.0.0 on store files without a block table unframed.
        t_.instance.buildConfig.clientVersion = quonVersion{3, 0, 0};
        // Lets the encrypted e-specs be encoded and decoded without a test registering their keys.
        t_.instance.keyGetter.fallback = quon_testing::TestKeyGetter;
    }

    // Describes an encoded file to the streamer. The e-spec pointer is kept as it is, so the
    // string must outlive the returned value. The content key is filler from 0xC0 to 0xCF and does
    // not match the content; the checks here rest on the E-key.
    quonFileInfo Info(const EncodedFile& file, const std::vector<uint8_t>& content,
                      const char* eSpec) {
        quonFileInfo info{};
        memcpy(info.eKey, file.eKey, 16);
        for (int i = 0; i < 16; ++i) info.cKey[i] = static_cast<uint8_t>(0xC0 + i);
        info.contentSize = static_cast<uint32_t>(content.size());
        info.encodedSize = static_cast<uint32_t>(file.bytes.size());
        info.eSpec = eSpec;
        info.eKeyLength = 16;
        return info;
    }

    // Feeds bytes [from, to) of the file in pieces of `piece` bytes, finishes
    // and runs the completion.
    Outcome Stream(quonContainerFileStreamer& s, const std::vector<uint8_t>& bytes, uint32_t from,
                   uint32_t to, uint32_t piece) {
        // The last piece is cut to what remains: 10 bytes in pieces of 4 go out as 4, 4 and 2. A
        // piece size of 0 would never advance.
        for (uint32_t at = from; at < to; at += piece) {
            const uint32_t n = to - at < piece ? to - at : piece;
            s.OnData(bytes.data() + at, n);
        }
        // The outcome is read only after the tasks have run, because that is when the completion
        // fills it. The streamer must have been prepared with `outcome_` as its user pointer, or
        // the returned copy is that of an earlier run.
        s.Finish();
        t_.RunTasks();
        return outcome_;
    }

    // Where the blocks of a block-table file begin: [0] the header's size
    // (block 0's start), then each next block's start, the last the end.
    std::vector<uint32_t> BlockStarts(const EncodedFile& file, const quonFileInfo& info) {
        // gtest's ASSERT macros return without a value and so cannot be used in a function that
        // returns one. A failed parse is therefore recorded with EXPECT and guarded by hand; the
        // result then has a single entry, which callers catch by asserting the size.
        uint32_t headerSize = 0;
        quonEncodingHeader* header = quonEncodingHeaderCreate(
            file.eKey, 16, file.bytes.data(), info.encodedSize, &headerSize, nullptr);
        EXPECT_NE(header, nullptr);
        // A running sum: a header of 100 bytes with blocks of 30 and 40 gives 100, 130, 170. Block
        // i thus covers the bytes from entry i up to entry i + 1.
        std::vector<uint32_t> starts = {headerSize};
        for (uint32_t i = 0; header != nullptr && i < header->blockCount; ++i)
            starts.push_back(starts.back() + header->blocks[i].encodedSize);
        if (header != nullptr) quonEncodingHeaderDestroy(header);
        return starts;
    }

    quonKey KeyOf(const quonFileInfo& info) {
        quonKey key;
        memcpy(key.bytes, info.eKey, 16);
        return key;
    }

    // Reads encoded bytes back from the container, not decoded ones, so the result is compared
    // with the encoded file. A failed read is recorded as a test failure, and the buffer is
    // returned all the same.
    std::vector<uint8_t> Stored(const quonFileInfo& info, uint32_t offset, uint32_t size) {
        std::vector<uint8_t> out(size);
        const quonKey key = KeyOf(info);
        EXPECT_EQ(t_.container->ReadSpan(&key, out.data(), offset, size), 0);
        return out;
    }

    TestInstance t_;
    Outcome outcome_;
};

// A block-table file arriving in pieces of every size from 1 byte up is
// stored whole, checked block by block and decoded into the destination.
TEST_F(ContainerFileStreamer, WholeFileInPiecesOfEverySize) {
    const auto content = MixedContent(5000, 1);
    // Four blocks of 1 KiB take 4096 of the 5000 bytes and the last part takes the other 904 as
    // one block, which makes the five blocks expected of the header below.
    const char* eSpec = "b:{1K*4=z,*=n}";
    const EncodedFile file = Encode(content, eSpec);
    ASSERT_EQ(file.result, 0);
    const quonFileInfo info = Info(file, content, eSpec);
    const uint32_t size = info.encodedSize;
    std::vector<uint32_t> pieces;
    // The small sizes split the header and the blocks at many different places. The larger ones
    // put several blocks in one call, `size - 1` leaves a last piece of a single byte, and `size`
    // delivers the file at once.
    for (uint32_t p = 1; p <= 80; ++p) pieces.push_back(p);
    for (uint32_t p : {127u, 500u, 1024u, 1025u, 4096u, size - 1, size}) pieces.push_back(p);
    for (uint32_t piece : pieces) {
        SCOPED_TRACE(piece);
        // The rounds store the same file under the same key; without this, bytes left by the round
        // before could satisfy the residency and read checks.
        t_.container->Close();
        std::vector<uint8_t> out(content.size(), 0);
        quonContainerFileStreamer s;
        // The null header is allowed because the span starts at 0 and the stream brings its own.
        // With no write handle, the bytes are stored by E-key.
        ASSERT_EQ(
            s.PrepareSpan(&t_.instance, &info, {0, size}, Outcome::Complete, nullptr, out.data(),
                          static_cast<uint32_t>(out.size()), 0, nullptr, &outcome_, nullptr),
            0);
        const Outcome o = Stream(s, file.bytes, 0, size, piece);
        ASSERT_EQ(o.result, 0);
        ASSERT_TRUE(o.bad.empty());
        ASSERT_EQ(out, content);
        const quonKey key = KeyOf(info);
        ASSERT_TRUE(t_.container->IsFileResident(&key));
        ASSERT_EQ(Stored(info, 0, size), file.bytes);
        ASSERT_EQ(s.GetStreamedOffset(), size);
        ASSERT_GT(s.GetEncodingHeaderSize(), 0u);
        // Taking the header hands it over to the caller, who has to destroy it.
        quonEncodingHeader* header = s.TakeEncodingHeader();
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(header->blockCount, 5u);
        quonEncodingHeaderDestroy(header);
    }
}

// A whole file whose first block is damaged, arriving in pieces that carry
// the e-header with the block or without it: the header and the good blocks
// are stored, the first block is reported and stays non-resident.
TEST_F(ContainerFileStreamer, DamagedFirstBlockKeepsTheHeader) {
    const auto content = MixedContent(3 * 1024, 4);
    const char* eSpec = "b:1K*=z";
    const EncodedFile file = Encode(content, eSpec);
    ASSERT_EQ(file.result, 0);
    const quonFileInfo info = Info(file, content, eSpec);
    const std::vector<uint32_t> starts = BlockStarts(file, info);
    ASSERT_GE(starts.size(), 2u);
    const uint32_t headerSize = starts[0];
    const uint32_t firstEnd = starts[1];
    std::vector<uint8_t> damaged = file.bytes;
    // Flipping one bit inside block 0 leaves the sizes and the header intact, so the block
    // boundaries computed from the good file still hold.
    damaged[headerSize + 3] ^= 0x40;
    // In order: all bytes in one call; the header with exactly block 0; the header alone; the
    // header with one byte of block 0; and pieces so small that the header itself is split. They
    // differ in whether the header has to be written apart from the block that follows it.
    for (uint32_t piece : {info.encodedSize, firstEnd, headerSize, headerSize + 1, 7u}) {
        SCOPED_TRACE(piece);
        t_.container->Close();
        quonContainerFileStreamer s;
        ASSERT_EQ(s.PrepareSpan(&t_.instance, &info, {0, info.encodedSize}, Outcome::Complete,
                                nullptr, nullptr, 0, 0, nullptr, &outcome_, nullptr),
                  0);
        const Outcome o = Stream(s, damaged, 0, info.encodedSize, piece);
        EXPECT_EQ(o.result, 8);
        ASSERT_EQ(o.bad, (Spans{{headerSize, firstEnd - headerSize}}));
        const quonKey key = KeyOf(info);
        // The header was verified on its own, so the bad block behind it must not take it along
        // when both arrived in the same piece.
        EXPECT_TRUE(t_.container->IsSpanResident(&key, {0, headerSize}));
        EXPECT_EQ(Stored(info, 0, headerSize),
                  std::vector<uint8_t>(file.bytes.begin(), file.bytes.begin() + headerSize));
        EXPECT_FALSE(t_.container->IsSpanResident(&key, {headerSize, 1}));
        EXPECT_TRUE(t_.container->IsSpanResident(&key, {firstEnd, info.encodedSize - firstEnd}));
    }
}

// A span of three blocks whose middle block is damaged: the other two are
// stored and decoded at their offsets, the bad block is reported and stays
// non-resident; the span arrives in pieces of many sizes.
TEST_F(ContainerFileStreamer, BlockSpanWithADamagedBlock) {
    const auto content = MixedContent(6 * 1024, 2);
    const char* eSpec = "b:1K*=z";
    const EncodedFile file = Encode(content, eSpec);
    ASSERT_EQ(file.result, 0);
    const quonFileInfo info = Info(file, content, eSpec);
    uint32_t headerSize = 0;
    // A span that starts past the header does not carry the block table, so it is parsed
    // beforehand and passed in. The same header serves all rounds and stays the test's to destroy
    // after the loop.
    quonEncodingHeader* header = quonEncodingHeaderCreate(file.eKey, 16, file.bytes.data(),
                                                          info.encodedSize, &headerSize, nullptr);
    ASSERT_NE(header, nullptr);
    // Entry i is where block i starts and entry 6 is the end of the file, hence seven entries for
    // six blocks.
    uint32_t offsets[7] = {headerSize};
    for (int i = 0; i < 6; ++i) offsets[i + 1] = offsets[i] + header->blocks[i].encodedSize;
    // Blocks 1 to 3; block 2 damaged.
    const quonSpan span{offsets[1], offsets[4] - offsets[1]};
    std::vector<uint8_t> damaged = file.bytes;
    damaged[offsets[2] + 5] ^= 0x10;
    for (uint32_t piece : {1u, 5u, 36u, 333u, 1000u, span.size}) {
        SCOPED_TRACE(piece);
        t_.container->Close();
        std::vector<uint8_t> out(3 * 1024, 0xEE);
        quonContainerFileStreamer s;
        ASSERT_EQ(s.PrepareSpan(&t_.instance, &info, span, Outcome::Complete, header, out.data(),
                                static_cast<uint32_t>(out.size()), 0, nullptr, &outcome_, nullptr),
                  0);
        // The offset counts from the start of the encoded file, not of the span, so it equals the
        // span's offset before any data has come in.
        ASSERT_EQ(s.GetStreamedOffset(), span.offset);
        const Outcome o = Stream(s, damaged, span.offset, span.offset + span.size, piece);
        EXPECT_EQ(o.result, 8);
        ASSERT_EQ(o.bad, (Spans{{offsets[2], offsets[3] - offsets[2]}}));
        EXPECT_EQ(o.badBytes, offsets[3] - offsets[2]);
        // The output starts with block 1, so its first 1024 bytes are content from 1024 on. Block
        // 3 must land at 2048 even though block 2 failed: a bad block still takes up its decoded
        // room. The 1024 bytes between them are left unchecked.
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + 1024, content.begin() + 1024));
        EXPECT_TRUE(std::equal(out.begin() + 2048, out.end(), content.begin() + 3072));
        const quonKey key = KeyOf(info);
        EXPECT_TRUE(t_.container->IsSpanResident(&key, {offsets[1], offsets[2] - offsets[1]}));
        EXPECT_FALSE(t_.container->IsSpanResident(&key, {offsets[2], 1}));
        EXPECT_TRUE(t_.container->IsSpanResident(&key, {offsets[3], offsets[4] - offsets[3]}));
        // Block 4 lies just past the span, so its first byte must not have been stored.
        EXPECT_FALSE(t_.container->IsSpanResident(&key, {offsets[4], 1}));
    }
    quonEncodingHeaderDestroy(header);
}

// Stores handle writes in a byte image of one file and records them;
// writes that cover a chosen offset fail.
class HandleImage : public quon_testing::ScriptedContainer {
public:
    // The image begins as zeros and has the size of the encoded file, so bytes that were never
    // written show up when two images are compared.
    explicit HandleImage(uint32_t size) : image(size, 0) {}
    quonResult WriteHandle(vskDynamicHandle*, const void* data, uint64_t offset,
                           uint32_t size) override {
        // The range is half open: with `failAt` at 5, a write of bytes 0 to 39 fails and one
        // starting at 40 succeeds. A failed write copies nothing and is not counted. The default
        // of all ones lies beyond the writes made here, so nothing fails.
        if (failAt >= offset && failAt < offset + size) return QUON_RESULT_DISK_FULL;
        memcpy(image.data() + offset, data, size);
        ++writes;
        return QUON_RESULT_SUCCESS;
    }
    quonResult CompleteHandleWrites(vskDynamicHandle*, uint64_t, uint32_t) override {
        return QUON_RESULT_SUCCESS;
    }
    // Only records the request and leaves the image as it is, so bytes that were written and later
    // removed still take part in the comparison of images.
    quonResult RemoveSpan(const quonKey*, uint64_t offset, uint32_t size) override {
        removed.push_back({static_cast<uint32_t>(offset), size});
        return QUON_RESULT_SUCCESS;
    }
    std::vector<uint8_t> image;
    uint64_t failAt = ~uint64_t{0};
    int writes = 0;
    Spans removed;
};

// Writes collected in a write group store the same bytes, leave the same
// result and bad spans, and remove the same spans as writes made at once:
// with a damaged block, with a failing write, in pieces that split the
// header and the blocks (whose bytes the streamer holds and the group
// copies). Nothing is stored before the group writes.
TEST_F(ContainerFileStreamer, WriteGroupStoresWhatDirectWritesStore) {
    const auto content = MixedContent(4 * 1024, 6);
    const char* eSpec = "b:1K*=z";
    const EncodedFile file = Encode(content, eSpec);
    ASSERT_EQ(file.result, 0);
    const quonFileInfo info = Info(file, content, eSpec);
    const std::vector<uint32_t> starts = BlockStarts(file, info);
    ASSERT_GE(starts.size(), 4u);
    const uint32_t block2 = starts[2];
    std::vector<uint8_t> damaged = file.bytes;
    // The damage is there in every run, so the result is never success, even when no write fails.
    damaged[block2 + 2] ^= 0x08;
    struct Run {
        quonResult result;
        Spans bad, removed;
        std::vector<uint8_t> image;
    };
    // Streams the damaged file once, either with direct writes or through a group, and returns
    // what can be observed from outside. `passPieces` is how many pieces are collected before a
    // pass is sealed; it has no effect on direct runs.
    auto run = [&](uint32_t piece, uint32_t passPieces, uint64_t failAt, bool grouped) {
        HandleImage image(info.encodedSize);
        image.failAt = failAt;
        quonContainer* saved = t_.instance.mainContainer;
        // The streamer stores into the instance's main container, so the image takes its place for
        // this run. The real one goes back only after the tasks have run, and before the image
        // goes out of scope.
        t_.instance.mainContainer = &image;
        vskDynamicHandle handle;
        quonHandleWriteGroup group;
        // Declared last so that it is destroyed first, while the image, the handle and the group
        // it points to still exist.
        quonContainerFileStreamer s;
        EXPECT_EQ(s.PrepareSpan(&t_.instance, &info, {0, info.encodedSize}, Outcome::Complete,
                                nullptr, nullptr, 0, 0, nullptr, &outcome_, &handle),
                  0);
        // Has to follow Prepare, because a group lasts only until the next Prepare.
        if (grouped) s.SetWriteGroup(&group);
        // Passes of `passPieces` pieces; each pass's writes go out while the
        // next one streams, as a batch does it.
        uint32_t inPass = 0;
        for (uint32_t at = 0; at < info.encodedSize; at += piece) {
            s.OnData(damaged.data() + at, std::min(piece, info.encodedSize - at));
            if (grouped && ++inPass == passPieces) {
                // Writes and reports the previous pass before sealing the current one, so with
                // passes of one piece the writes of piece 1 go out only after piece 2 has
                // streamed. `damaged` outlives the run, which keeps the collected pointers valid
                // in the meantime.
                group.WriteSealed(&image);
                group.ReportSealed();
                group.Seal();
                inPass = 0;
            }
        }
        // Two rounds are needed to drain the group: this one sends the pass sealed earlier and
        // seals the remainder, the next one sends that remainder. Both come before Finish, so that
        // failed writes are counted in the final result.
        if (grouped) {
            group.WriteSealed(&image);
            group.ReportSealed();
            group.Seal();
            // A pass of 100000 pieces is longer than the whole file, so nothing was sealed in the
            // loop and no write may have happened yet.
            if (passPieces > 1000) {
                EXPECT_EQ(image.writes, 0);  // all still held
            }
            group.WriteSealed(&image);
            group.ReportSealed();
        }
        s.Finish();
        t_.RunTasks();
        t_.instance.mainContainer = saved;
        Spans bad = outcome_.bad;
        // A grouped run hears of a failed write later than a direct one does, so the order of
        // spans may differ. Sorting makes the comparison depend on the spans alone.
        std::sort(bad.begin(), bad.end());
        std::sort(image.removed.begin(), image.removed.end());
        return Run{outcome_.result, bad, image.removed, image.image};
    };
    tarn::log::LogCapture log;
    for (uint32_t piece : {info.encodedSize, 700u, 37u, 7u}) {
        // No failing write, one that covers byte 5 inside the header, and one that covers the last
        // byte of the file and so falls in the last block.
        for (uint64_t failAt : {~uint64_t{0}, uint64_t{5}, uint64_t{info.encodedSize - 1}}) {
            for (uint32_t passPieces : {1u, 3u, 100000u}) {
                SCOPED_TRACE(testing::Message() << piece << " " << failAt << " " << passPieces);
                const Run direct = run(piece, passPieces, failAt, false);
                const Run grouped = run(piece, passPieces, failAt, true);
                EXPECT_EQ(grouped.result, direct.result);
                EXPECT_EQ(grouped.bad, direct.bad);
                EXPECT_EQ(grouped.removed, direct.removed);
                EXPECT_EQ(grouped.image, direct.image);
                // Keeps the comparisons from passing merely because both runs saw nothing wrong.
                EXPECT_NE(direct.result, 0);
            }
        }
    }
}

// Spans that do not fit: off the block boundaries, past the file, a
// destination one byte short, and bytes arriving beyond the span's end.
TEST_F(ContainerFileStreamer, SpansThatDoNotFit) {
    tarn::log::LogCapture log;
    const auto content = MixedContent(3 * 1024, 3);
    const char* eSpec = "b:1K*=n";
    const EncodedFile file = Encode(content, eSpec);
    const quonFileInfo info = Info(file, content, eSpec);
    uint32_t headerSize = 0;
    quonEncodingHeader* header = quonEncodingHeaderCreate(file.eKey, 16, file.bytes.data(),
                                                          info.encodedSize, &headerSize, nullptr);
    ASSERT_NE(header, nullptr);
    const uint32_t block1 = headerSize + header->blocks[0].encodedSize;
    std::vector<uint8_t> out(3 * 1024);
    quonContainerFileStreamer s;
    // Starts one byte into block 1, so it meets no block boundary.
    EXPECT_EQ(s.PrepareSpan(&t_.instance, &info, {block1 + 1, 100}, Outcome::Complete, header,
                            nullptr, 0, 0, nullptr, &outcome_, nullptr),
              3);
    EXPECT_TRUE(log.Contains("due to an invalid block span. Requested span: {"));
    // The start is a proper boundary, but a length of the whole file counted from block 1 runs
    // past the end.
    EXPECT_EQ(s.PrepareSpan(&t_.instance, &info, {block1, info.encodedSize}, Outcome::Complete,
                            header, nullptr, 0, 0, nullptr, &outcome_, nullptr),
              3);
    EXPECT_EQ(s.PrepareSpan(&t_.instance, &info, {0, info.encodedSize + 1}, Outcome::Complete,
                            header, nullptr, 0, 0, nullptr, &outcome_, nullptr),
              3);
    // The span itself is a valid block, but without a header there is no table to check it
    // against, and a span that starts past 0 will not deliver one.
    EXPECT_EQ(s.PrepareSpan(&t_.instance, &info, {block1, header->blocks[1].encodedSize},
                            Outcome::Complete, nullptr, nullptr, 0, 0, nullptr, &outcome_, nullptr),
              3);
    // Clears the messages of the refusals above, so that the one found next must come from the
    // destination check.
    log.Clear();
    // Three blocks of 1 KiB decode to 3072 bytes and the destination is said to hold 3071.
    EXPECT_EQ(s.PrepareSpan(&t_.instance, &info, {0, info.encodedSize}, Outcome::Complete, nullptr,
                            out.data(), 3 * 1024 - 1, 0, nullptr, &outcome_, nullptr),
              3);
    EXPECT_TRUE(log.Contains("is smaller than the raw span size: '3072'"));

    // One block asked for, two delivered: the second never reaches the
    // container or the destination.
    std::vector<uint8_t> small(1024, 0xEE);
    const quonSpan one{block1, header->blocks[1].encodedSize};
    ASSERT_EQ(s.PrepareSpan(&t_.instance, &info, one, Outcome::Complete, header, small.data(), 1024,
                            0, nullptr, &outcome_, nullptr),
              0);
    s.OnData(file.bytes.data() + block1, one.size + header->blocks[2].encodedSize);
    s.Finish();
    t_.RunTasks();
    // Bytes beyond the span make the whole request bad, although the block asked for arrived
    // intact.
    EXPECT_EQ(outcome_.result, 8);
    EXPECT_EQ(outcome_.bad, (Spans{{one.offset, one.size}}));
    const quonKey key = KeyOf(info);
    EXPECT_FALSE(t_.container->IsSpanResident(&key, {one.offset + one.size, 1}));
    quonEncodingHeaderDestroy(header);
}

// An e-header longer than the smallest one, in pieces of 10, 30 and 1000
// bytes, is parsed at its announced size.
TEST_F(ContainerFileStreamer, LongHeaderInPieces) {
    // 5120 bytes in blocks of 256 give 20 blocks, and the header grows with the number of blocks.
    const auto content = MixedContent(20 * 256, 4);
    const char* eSpec = "b:256*=n";
    const EncodedFile file = Encode(content, eSpec);
    const quonFileInfo info = Info(file, content, eSpec);
    quonContainerFileStreamer s;
    ASSERT_EQ(s.PrepareFile(&t_.instance, &info, Outcome::Complete, nullptr, &outcome_, nullptr),
              0);
    s.OnData(file.bytes.data(), 10);
    // Bytes held back for the header count as streamed before it can be parsed, while the header
    // size stays 0 until the parse succeeds.
    EXPECT_EQ(s.GetStreamedOffset(), 10u);
    EXPECT_EQ(s.GetEncodingHeaderSize(), 0u);
    s.OnData(file.bytes.data() + 10, 30);
    EXPECT_EQ(s.GetEncodingHeaderSize(), 0u);
    // This piece completes the header and runs on into the blocks, so one call has to handle both.
    // The next piece starts at 10 + 30 + 1000 = 1040.
    s.OnData(file.bytes.data() + 40, 1000);
    EXPECT_EQ(s.GetEncodingHeaderSize(), quonEncodingHeaderSize(20, false));
    s.OnData(file.bytes.data() + 1040, info.encodedSize - 1040);
    s.Finish();
    t_.RunTasks();
    EXPECT_EQ(outcome_.result, 0);
    EXPECT_EQ(Stored(info, 0, info.encodedSize), file.bytes);
}

// Files without a block table are checked as a whole against the E-key;
// the table covers the framing rule: unframed by e-spec, framed in builds
// before 3.0.0, and a single frame without an e-spec.
TEST_F(ContainerFileStreamer, WholeStreamsOfEveryForm) {
    const std::string encrypted = "e:{0011223344556677,a1b2,z}";
    const struct {
        const char* what;
        // Used to produce the bytes, while `fileSpec` goes to the streamer. They differ only in
        // the last two rows, where the streamer has to recognise the frame from the bytes.
        const char* encodeSpec;
        const char* fileSpec;  // what the streamer is told
        bool framed;
        quonVersion version;
    } cases[] = {
        {"plain", "n", "n", false, {3, 0, 0}},
        {"zlib", "z", "z", false, {3, 0, 0}},
        {"encrypted", encrypted.c_str(), encrypted.c_str(), false, {3, 0, 0}},
        {"framed plain", "n", "n", true, {2, 9, 0}},
        {"framed zlib", "z", "z", true, {2, 9, 0}},
        {"framed encrypted", encrypted.c_str(), encrypted.c_str(), true, {2, 9, 0}},
        {"single frame, no e-spec", "z", nullptr, true, {3, 0, 0}},
        {"single frame, empty e-spec", "n", "", true, {3, 0, 0}},
    };
    const auto content = MixedContent(20000, 5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces the version set in SetUp and has to be set before Prepare, since the version
        // decides whether a stream with an e-spec is taken as framed.
        t_.instance.buildConfig.clientVersion = c.version;
        const EncodedFile file = Encode(content, c.encodeSpec, c.framed);
        ASSERT_EQ(file.result, 0);
        const quonFileInfo info = Info(file, content, c.fileSpec);
        // Sizes 7, 8 and 9 surround the 8-byte frame: the first piece stops one byte short of it,
        // ends with it, or carries the first byte of the block behind it.
        for (uint32_t piece : {1u, 7u, 8u, 9u, 4096u, info.encodedSize}) {
            SCOPED_TRACE(piece);
            t_.container->Close();
            std::vector<uint8_t> out(content.size(), 0);
            quonContainerFileStreamer s;
            ASSERT_EQ(s.PrepareSpan(&t_.instance, &info, {0, info.encodedSize}, Outcome::Complete,
                                    nullptr, out.data(), static_cast<uint32_t>(out.size()), 0,
                                    nullptr, &outcome_, nullptr),
                      0);
            const Outcome o = Stream(s, file.bytes, 0, info.encodedSize, piece);
            ASSERT_EQ(o.result, 0);
            ASSERT_EQ(out, content);
            ASSERT_EQ(Stored(info, 0, info.encodedSize), file.bytes);
        }
        // One damaged byte: the whole span is bad and removed again.
        std::vector<uint8_t> damaged = file.bytes;
        // One hash covers the whole stream, so a single flipped bit cannot be narrowed down to a
        // part.
        damaged[damaged.size() / 2] ^= 1;
        t_.container->Close();
        quonContainerFileStreamer s;
        ASSERT_EQ(
            s.PrepareFile(&t_.instance, &info, Outcome::Complete, nullptr, &outcome_, nullptr), 0);
        // The bytes are stored as they arrive, long before the hash can be checked, so the failure
        // has to take stored bytes out again. The residency check below tests that.
        const Outcome o = Stream(s, damaged, 0, info.encodedSize, 1000);
        EXPECT_EQ(o.result, 8);
        EXPECT_EQ(o.bad, (Spans{{0, info.encodedSize}}));
        const quonKey key = KeyOf(info);
        EXPECT_FALSE(t_.container->IsSpanResident(&key, {0, 1}));
    }
}

// A stream cut short: 14 with the missing part (block table) or the whole
// span (whole streams) as bad, and nothing unverified left resident.
TEST_F(ContainerFileStreamer, StreamsThatEndEarly) {
    const auto content = MixedContent(4096, 6);
    // The same cut is applied to a file with a block table, whose complete blocks can be kept, and
    // to one checked only as a whole, where nothing can be.
    for (const char* eSpec : {"b:1K*=z", "z"}) {
        SCOPED_TRACE(eSpec);
        const EncodedFile file = Encode(content, eSpec);
        const quonFileInfo info = Info(file, content, eSpec);
        t_.container->Close();
        quonContainerFileStreamer s;
        ASSERT_EQ(
            s.PrepareFile(&t_.instance, &info, Outcome::Complete, nullptr, &outcome_, nullptr), 0);
        const Outcome o = Stream(s, file.bytes, 0, info.encodedSize - 100, 512);
        EXPECT_EQ(o.result, 14);
        ASSERT_EQ(o.bad.size(), 1u);
        const quonKey key = KeyOf(info);
        if (eSpec[0] == 'b') {
            // The bad span starts at the first block that was not completed and reaches to the end
            // of the file, so it also includes the part of that block that did arrive. What lies
            // before it was verified and stays resident.
            EXPECT_EQ(o.bad[0].first + o.bad[0].second, info.encodedSize);
            EXPECT_LE(o.bad[0].second, info.encodedSize - 100);
            EXPECT_TRUE(t_.container->IsSpanResident(&key, {0, o.bad[0].first}));
        } else {
            EXPECT_EQ(o.bad[0], (std::pair{0u, info.encodedSize}));
            EXPECT_FALSE(t_.container->IsSpanResident(&key, {0, 1}));
        }
    }
}

// Two failures at different moments: an e-spec that cannot be parsed is refused by Prepare, while
// a header that does not match the E-key is found only once the data flows.
TEST_F(ContainerFileStreamer, BadESpecAndBadHeader) {
    tarn::log::LogCapture log;
    const auto content = MixedContent(2048, 7);
    const EncodedFile file = Encode(content, "b:1K*=n");
    quonFileInfo info = Info(file, content, "q:{");
    quonContainerFileStreamer s;
    EXPECT_EQ(s.PrepareFile(&t_.instance, &info, Outcome::Complete, nullptr, &outcome_, nullptr),
              3);
    EXPECT_TRUE(log.Contains("due to a bad eSpec: q:{"));

    // A header that fails its hash stops the stream: only counted.
    info.eSpec = "b:1K*=n";
    // Changing the expected key instead of the data has the same effect as a damaged header: the
    // two no longer match.
    info.eKey[0] ^= 1;
    ASSERT_EQ(s.PrepareFile(&t_.instance, &info, Outcome::Complete, nullptr, &outcome_, nullptr),
              0);
    const Outcome o = Stream(s, file.bytes, 0, info.encodedSize, 100);
    EXPECT_EQ(o.result, 8);
    EXPECT_EQ(o.bad, (Spans{{0, info.encodedSize}}));
    // After the stop the remaining pieces are still counted, so the offset reaches the end
    // although nothing more is stored.
    EXPECT_EQ(s.GetStreamedOffset(), info.encodedSize);
}

TEST(MemoryFileStreamer, KeepsTheExpectedSizeAndChecksTheHash) {
    TestInstance t;
    const auto content = MixedContent(1000, 8);
    uint8_t md5[16];
    // The hash covers the first 1000 bytes only. The ten added next are surplus that must not
    // enter the check.
    zcMD5(md5, content.data(), 1000);
    std::vector<uint8_t> extra = content;
    extra.resize(1010, 0xAB);
    const struct {
        const char* what;
        uint32_t feed;
        bool damage;
        quonResult expected;
    } cases[] = {
        {"10 bytes too many", 1010, false, 0},
        {"short", 999, false, 14},
        {"damaged", 1000, true, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> feed = extra;
        if (c.damage) feed[3] ^= 1;
        std::vector<uint8_t> out(1000);
        Outcome outcome;
        quonMemoryFileStreamer s;
        ASSERT_EQ(
            s.Prepare(&t.instance, md5, 1000, out.data(), Outcome::Complete, nullptr, &outcome), 0);
        s.OnData(feed.data(), 600);
        // The rest is 410, 399 or 400 bytes, depending on the case, and in the first case this
        // call crosses the expected size in the middle of a piece.
        s.OnData(feed.data() + 600, c.feed - 600);
        // The count stops at the expected 1000, so the surplus shows neither here nor in the
        // result.
        EXPECT_EQ(s.GetStreamedBytes(), c.feed < 1000 ? c.feed : 1000u);
        s.Finish();
        EXPECT_EQ(outcome.calls, 0);  // the completion is a task
        t.RunTasks();
        EXPECT_EQ(outcome.result, c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(out, content);
            EXPECT_TRUE(outcome.bad.empty());
        } else {
            // A single hash cannot tell which bytes are wrong, so the whole buffer is reported,
            // even when only one byte is missing.
            EXPECT_EQ(outcome.bad, (Spans{{0, 1000}}));
            EXPECT_EQ(outcome.badBytes, 1000u);
        }
    }
}

TEST(FileStreamer, ProgressIsThrottledExceptForTheLastPiece) {
    // Derived only to make the base class's ReportProgress callable from the test.
    struct Probe : quonMemoryFileStreamer {
        using quonFileStreamerBase::ReportProgress;
    } s;
    TestInstance t;
    std::vector<uint64_t> seen;
    uint8_t md5[16] = {};
    uint8_t out[10];
    // Lambdas without captures convert to function pointers, so the list of reports travels
    // through the user pointer.
    ASSERT_EQ(s.Prepare(
                  &t.instance, md5, 10, out,
                  [](void*, quonResult, const quonSpan*, uint32_t, uint32_t) {},
                  [](void* user, uint64_t done, uint64_t, uint64_t, uint64_t) {
                      static_cast<std::vector<uint64_t>*>(user)->push_back(done);
                  },
                  &seen),
              0);
    s.ReportProgress(1, 10, 1, 10);
    s.ReportProgress(2, 10, 2, 10);
    s.ReportProgress(10, 10, 10, 10);
    // The second report is swallowed for following the first so closely. The third follows just as
    // closely but gets through because done equals total.
    EXPECT_EQ(seen, (std::vector<uint64_t>{1, 10}));
}

// The first argument is the result so far and the second the new failure. The ranking does not
// follow the numbers: 8 replaces 14, yet 11 replaces 8, and 3 holds against 6.
TEST(FileStreamer, ResultMergeOrder) {
    EXPECT_EQ(quonMergeContainerStreamResult(0, 14), 14);
    EXPECT_EQ(quonMergeContainerStreamResult(14, 8), 8);
    EXPECT_EQ(quonMergeContainerStreamResult(8, 11), 11);
    EXPECT_EQ(quonMergeContainerStreamResult(10, 13), 10);
    EXPECT_EQ(quonMergeContainerStreamResult(3, 6), 3);
    EXPECT_EQ(quonMergeContainerStreamResult(24, 8), 8);
    // Loose streams rank differently: here 24 replaces 11, while for container streams 24 gives
    // way even to 8.
    EXPECT_EQ(quonMergeLooseStreamResult(11, 24), 24);
    EXPECT_EQ(quonStreamDataError(13, false), 13);
    // The flag decides whether 24 survives a data error: with false it becomes 8, with true it
    // stays. A 14 becomes 8 even with true.
    EXPECT_EQ(quonStreamDataError(24, false), 8);
    EXPECT_EQ(quonStreamDataError(24, true), 24);
    EXPECT_EQ(quonStreamDataError(14, true), 8);
}

TEST(FileStreamerVariant, EmplaceAndMove) {
    quonFileStreamerVariant v;
    // A kind the variant does not know yields null and leaves it empty, and it can still be filled
    // afterwards, as happens below.
    EXPECT_EQ(v.Emplace(3), nullptr);
    EXPECT_EQ(v.Get(), nullptr);

    // A container streamer with three bad spans keeps them through a move.
    TestInstance t;
    t.instance.buildConfig.clientVersion = quonVersion{3, 0, 0};
    const auto content = MixedContent(6 * 1024, 9);
    const EncodedFile file = Encode(content, "b:1K*=n");
    quonFileInfo info{};
    memcpy(info.eKey, file.eKey, 16);
    info.contentSize = 6 * 1024;
    info.encodedSize = static_cast<uint32_t>(file.bytes.size());
    info.eSpec = "b:1K*=n";
    info.eKeyLength = 16;
    std::vector<uint8_t> damaged = file.bytes;
    const uint32_t headerSize = quonEncodingHeaderSize(6, false);
    // An unpacked 1 KiB block takes 1025 encoded bytes, so block 2 starts 2050 bytes after the
    // header and the flip hits its byte 10. Blocks 0, 2 and 4 do not touch one another, which
    // gives three separate bad spans.
    for (uint32_t block : {0u, 2u, 4u}) damaged[headerSize + block * 1025 + 10] ^= 1;
    Outcome outcome;
    ASSERT_NE(v.Emplace(quonFileStreamerVariant::kContainer), nullptr);
    ASSERT_EQ(v.Container()->PrepareFile(&t.instance, &info, Outcome::Complete, nullptr, &outcome,
                                         nullptr),
              0);
    v.Get()->OnData(damaged.data(), info.encodedSize);
    // The spans are known before Finish, because blocks are checked as they complete.
    ASSERT_EQ(v.Container()->BadSpans().Count(), 3u);

    // Moves the streamer between its last data and Finish, when it still holds the file, the
    // callback and the bad spans. The new owner has to finish the run, and the old variant is left
    // empty.
    quonFileStreamerVariant moved(std::move(v));
    EXPECT_EQ(v.Get(), nullptr);
    ASSERT_NE(moved.Container(), nullptr);
    moved.Get()->Finish();
    t.RunTasks();
    EXPECT_EQ(outcome.result, 8);
    EXPECT_EQ(outcome.bad.size(), 3u);
    // Three blocks of 1025 bytes, 3075 in all, so the sizes of the spans survived the move as well
    // as their number.
    EXPECT_EQ(outcome.badBytes, 3 * 1025u);
}

}  // namespace
