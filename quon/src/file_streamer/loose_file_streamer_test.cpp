/*
 * Runs encoded files through a loose file streamer and checks what lands on disk, what is recorded
 * resident and which result and bad spans the completion reports. The parameterized tests share a
 * fixture holding one storage set up for the mode under test; they build a record, prepare a
 * streamer, feed it encoded bytes in chosen piece sizes, finish it and run the queued tasks, which
 * deliver the completion. The later tests use a smaller helper whose target files do not exist
 * yet, to follow a file from its temporary to its path, alone or in a finish batch. Results are
 * compared as plain numbers, with 0 for success.
 */
#include "quon/src/file_streamer/loose_file_streamer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_hex.h"
#include "core/zc/zc_md5.h"
#include "core/zc/zc_path.h"
#include "platform/test_root.h"
#include "quon/src/container/dynamic_container.h"
#include "quon/src/file_streamer/file_streamer_variant.h"
#include "quon/src/file_streamer/finish_batch.h"
#include "quon/src/loose_file/loose_file_storage.h"
#include "quon/src/loose_file/loose_file_utils.h"
#include "quon/src/testing/codec_fixtures.h"
#include "quon/src/testing/container_fixtures.h"
#include "vesk/src/residency_container.h"
#include "vesk/src/trie_directory_container.h"

namespace {

using quon_testing::Encode;
using quon_testing::EncodedFile;
using quon_testing::MixedContent;
using Spans = std::vector<std::pair<uint32_t, uint32_t>>;

// Collects what one completion call delivers. The result starts at 0xFF and the call count at 0,
// so a completion that never ran cannot pass for a success.
struct Outcome {
    int calls = 0;
    quonResult result = 0xFF;
    Spans bad;
    uint32_t badBytes = 0;

    static void Complete(void* user, quonResult result, const quonSpan* spans, uint32_t count,
                         uint32_t badBytes) {
        auto* o = static_cast<Outcome*>(user);
        ++o->calls;
        o->result = result;
        // The spans are copied as offset and size pairs, replacing those of an earlier call, so
        // the outcome does not depend on the callback's array after it returns.
        o->bad.clear();
        for (uint32_t i = 0; i < count; ++i) o->bad.push_back({spans[i].offset, spans[i].size});
        o->badBytes = badBytes;
    }
};

// A file that is missing or cannot be opened reads as an empty vector, so an empty result does not
// tell an empty file from an absent one.
std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

// Fixture for one storage mode, given by the test parameter. Both containers are set up in every
// mode, and the storage's mode decides which of them matters; the tests ask about residency only
// in the two container modes.
class LooseFileStreamer : public ::testing::TestWithParam<uint8_t> {
protected:
    void SetUp() override {
        // Version 3.0.0 is the baseline. Tests of framed files with an e-spec set 2.0.0
        // themselves, and must do so before Prepare.
        t_.instance.buildConfig.clientVersion = quonVersion{3, 0, 0};
        install_ = root_.str() + "/install";
        std::filesystem::create_directories(install_);
        storage_.mode = GetParam();
        storage_.installDirectory = install_;
        storage_.instance = &t_.instance;
        storage_.eHeaderCache = &headers_;
        // The handles below are fetched only after both containers initialized; a failed ASSERT
        // here also keeps the test body from running with null handles.
        ASSERT_EQ(residencyContainer_.Initialize((root_.str() + "/residency").c_str(), 0), 0);
        ASSERT_EQ(hardLinkContainer_.Initialize(0, (root_.str() + "/trie").c_str(), nullptr), 0);
        residency_ = residencyContainer_.Handle();
        trie_ = hardLinkContainer_.Handle();
        storage_.residencyContainer = &residencyContainer_;
        storage_.hardLinkContainer = &hardLinkContainer_;
    }
    void TearDown() override {}

    // Builds the record of an encoded file and, except in hard link mode, makes sure a file stands
    // at its path. An existing file is left as it is, so a test that needs an empty one for each
    // pass has to remove and recreate it.
    quonLooseFileRecord Record(const EncodedFile& file, const std::vector<uint8_t>& content,
                               const char* eSpec, const char* path = "data/file.bin") {
        quonLooseFileRecord record;
        memcpy(record.info.eKey, file.eKey, 16);
        // A made-up content key that does not match the content. The tests of this fixture expect
        // success all the same, so streaming alone must not depend on it.
        for (int i = 0; i < 16; ++i) record.info.cKey[i] = static_cast<uint8_t>(0xC0 + i);
        record.info.contentSize = static_cast<uint32_t>(content.size());
        record.info.encodedSize = static_cast<uint32_t>(file.bytes.size());
        record.info.eSpec = eSpec;
        record.info.eKeyLength = 16;
        // The storage key is the bytes 1 to 16 for every record, so two records in one test share
        // their container entry even when their paths differ.
        for (int i = 0; i < 16; ++i) record.storageKey.bytes[i] = static_cast<uint8_t>(i + 1);
        record.path = path;
        // These streams write into a file that stands at its path, in place
        // (a new file goes to its temporary until the storage finishes it;
        // the handle and storage tests show that).
        if (GetParam() != QUON_LOOSE_HARD_LINK_CONTAINER) {
            const std::filesystem::path at = install_ + "/" + path;
            std::filesystem::create_directories(at.parent_path());
            if (!std::filesystem::exists(at)) std::ofstream(at, std::ios::binary);
        }
        return record;
    }

    // Feeds bytes [from, to) of the encoded file in pieces, finishes the stream and returns its
    // outcome. Offsets 0 to 10 with a piece of 4 give calls of 4, 4 and 2 bytes. With from equal
    // to to nothing is fed and only the finish runs. The piece must not be 0, or the loop never
    // advances.
    Outcome Stream(quonLooseFileStreamer& s, const std::vector<uint8_t>& bytes, uint32_t from,
                   uint32_t to, uint32_t piece) {
        Outcome outcome;
        // Redirects the completion to this call's local outcome, so the completion has to arrive
        // before this method returns.
        user_ = &outcome;
        for (uint32_t at = from; at < to; at += piece) {
            s.OnData(bytes.data() + at, to - at < piece ? to - at : piece);
        }
        s.Finish();
        // Finish alone does not have to deliver the completion; the queued tasks are run here so
        // that the outcome is filled in before it is returned.
        t_.RunTasks();
        return outcome;
    }

    // Where the mode keeps the file's bytes.
    std::vector<uint8_t> Written(const quonLooseFileRecord& record) {
        if (GetParam() != QUON_LOOSE_HARD_LINK_CONTAINER)
            return ReadFile(install_ + "/" + record.path);
        // 32 hex digits and the terminating zero.
        char hex[33];
        zcKeyToHexString(hex, record.storageKey.bytes);
        const std::string h(hex);
        // The trie spreads files over two directory levels named by the first four hex digits: the
        // storage key 01 02 03 ... 10 is found under 01/02/ with the full hex string as its file
        // name.
        return ReadFile(trie_->directory + "/" + h.substr(0, 2) + "/" + h.substr(2, 2) + "/" + h);
    }

    // Whether the container of the mode records the decoded span resident.
    bool Resident(const quonLooseFileRecord& record, uint64_t offset, uint64_t size) {
        // Call this only in a container mode; containerless would fall through to the trie's
        // index.
        vskLooseContainerIndex* index =
            GetParam() == QUON_LOOSE_RESIDENCY_CONTAINER ? &residency_->index : &trie_->index;
        return index->QueryResidency(record.storageKey.bytes, vskSpan64{offset, size}) ==
               vskResult_Success;
    }

    // Declared first and therefore destroyed last, after the containers and the storage that work
    // in folders below it.
    platform::ScopedTestRoot root_{"loose_streamer"};
    quon_testing::TestInstance t_;
    // Serves as the storage's cache for encoding headers, which lets a test look a header up by
    // its encoding key.
    quonMemoryContainer headers_;
    quonResidencyContainer residencyContainer_{nullptr};
    quonHardLinkContainer hardLinkContainer_{nullptr};
    quonLooseFileStorage storage_;
    vskResidencyContainer* residency_ = nullptr;
    vskTrieDirectory* trie_ = nullptr;
    std::string install_;
    // The completion's user data: the outcome of the running stream.
    Outcome* user_ = nullptr;
};

// Gives the test instances readable names. The mode value is the index into the table, so the
// modes must be 0, 1 and 2 in the order of the names, and a new mode needs an entry here before it
// joins the instantiation.
std::string ModeName(const ::testing::TestParamInfo<uint8_t>& info) {
    static const char* const kNames[] = {"containerless", "hard_link", "residency"};
    return kNames[info.param];
}

// The completions of these tests go through one pointer so that every
// Stream call collects its own outcome.
void ForwardComplete(void* user, quonResult result, const quonSpan* spans, uint32_t count,
                     uint32_t bad) {
    // The user data is the address of the fixture's pointer and not an outcome. Prepare runs
    // before Stream has chosen an outcome, so the pointer is read only when the completion fires;
    // no completion may fire before Stream has set it.
    Outcome::Complete(*static_cast<Outcome**>(user), result, spans, count, bad);
}

// 5420 bytes in 1K blocks make five full blocks and a last one of 300 bytes. The same encoded file
// is streamed once for each piece size, and each pass must give the same file, residency and
// cached header.
TEST_P(LooseFileStreamer, BlockTableFileInPieces) {
    const auto content = MixedContent(5 * 1024 + 300, 1);
    const char* eSpec = "b:1K*=z";
    const EncodedFile file = Encode(content, eSpec);
    ASSERT_EQ(file.result, 0);
    const quonLooseFileRecord record = Record(file, content, eSpec);
    // One byte at a time puts a call boundary at every position of the header and the blocks, 1000
    // drifts against the block ends, and the encoded size hands over the whole file in one call.
    for (uint32_t piece : {1u, 3u, 36u, 37u, 1000u, record.info.encodedSize}) {
        SCOPED_TRACE(piece);
        headers_.Close();
        quonLooseFileStreamer s;
        // The span is in encoded bytes and here covers the whole file, header included. No header
        // is passed in, so the streamer has to parse it from the stream; the last argument is true
        // in the tests that look for that header in the cache.
        ASSERT_EQ(s.Prepare(&t_.instance, &storage_, &record, {0, record.info.encodedSize},
                            ForwardComplete, nullptr, &user_, nullptr, true),
                  0);
        const Outcome o = Stream(s, file.bytes, 0, record.info.encodedSize, piece);
        ASSERT_EQ(o.calls, 1);
        ASSERT_EQ(o.result, 0);
        EXPECT_TRUE(o.bad.empty());
        EXPECT_EQ(Written(record), content);
        if (GetParam() != QUON_LOOSE_CONTAINERLESS) {
            EXPECT_TRUE(Resident(record, 0, content.size()));
        }
        // The e-header is kept in the cache container under the E-key.
        quonKey eKey;
        memcpy(eKey.bytes, file.eKey, 16);
        uint32_t cached = 0;
        ASSERT_EQ(headers_.GetFileSize(&eKey, &cached), 0);
        // The cached entry must be exactly as long as the header the streamer parsed, without any
        // block bytes behind it.
        EXPECT_EQ(cached, s.GetEncodingHeaderSize());
        EXPECT_TRUE(headers_.IsFileResident(&eKey));
    }
}

// The decode buffer goes as soon as the last block is written, before the
// batch finishes the streamer: a request of thousands of files holds no
// block's worth per finished file.
TEST_P(LooseFileStreamer, LastBlockReleasesTheDecodeBuffer) {
    const auto content = MixedContent(5 * 1024 + 300, 3);
    const char* eSpec = "b:1K*=z";
    const EncodedFile file = Encode(content, eSpec);
    ASSERT_EQ(file.result, 0);
    const quonLooseFileRecord record = Record(file, content, eSpec);
    quonLooseFileStreamer s;
    ASSERT_EQ(s.Prepare(&t_.instance, &storage_, &record, {0, record.info.encodedSize},
                        ForwardComplete, nullptr, &user_, nullptr, true),
              0);
    // Holding back a single byte keeps the last block incomplete, so the buffer must still be held
    // after the first call and be gone right after the second, with no Finish in between.
    const uint32_t last = record.info.encodedSize - 1;
    s.OnData(file.bytes.data(), last);
    EXPECT_GE(s.HeldBytes(), 1024u);
    s.OnData(file.bytes.data() + last, 1);
    EXPECT_EQ(s.HeldBytes(), 0u);
    // The range is empty: everything was fed above, and this only finishes the stream and collects
    // the outcome.
    const Outcome o = Stream(s, file.bytes, record.info.encodedSize, record.info.encodedSize, 1);
    ASSERT_EQ(o.result, 0);
    EXPECT_EQ(Written(record), content);
}

// A wrong block: one bad-block line naming it, its span reported, the
// following blocks written at their own offsets, the bad one not resident;
// two adjacent bad blocks are reported as one span.
TEST_P(LooseFileStreamer, DamagedBlocks) {
    tarn::log::LogCapture log;
    const auto content = MixedContent(6 * 1024, 2);
    const char* eSpec = "b:1K*=n";
    const EncodedFile file = Encode(content, eSpec);
    const quonLooseFileRecord record = Record(file, content, eSpec);
    const uint32_t header = quonEncodingHeaderSize(6, false);
    // An "n" block is stored as one codec letter and its 1024 bytes, so block i starts 1025 * i
    // bytes after the header; block 2 starts at header + 2050.
    auto blockAt = [&](uint32_t i) { return header + i * 1025; };
    std::vector<uint8_t> damaged = file.bytes;
    // Byte 7 lies behind the codec letter, among the stored bytes. The block keeps its length and
    // a valid letter, so only the check of its bytes against the header can find the damage.
    damaged[blockAt(2) + 7] ^= 1;
    quonLooseFileStreamer s;
    ASSERT_EQ(s.Prepare(&t_.instance, &storage_, &record, {0, record.info.encodedSize},
                        ForwardComplete, nullptr, &user_, nullptr, false),
              0);
    // Pieces of 700 bytes do not line up with the 1025-byte blocks, so the bad block arrives in
    // parts and shares calls with its good neighbours.
    Outcome o = Stream(s, damaged, 0, record.info.encodedSize, 700);
    EXPECT_EQ(o.result, 8);
    EXPECT_EQ(o.bad, (Spans{{blockAt(2), 1025}}));
    int badLines = 0;
    for (const auto& line : log.Lines()) {
        // Adds 1 for a line that begins with this text. Together with the check below it shows
        // that the block is reported once and that its index is not off by one.
        badLines += line.text.find("Detected bad block at index 2 for loose file") == 0;
        EXPECT_EQ(line.text.find("Detected bad block at index 3"), std::string::npos);
    }
    EXPECT_EQ(badLines, 1);
    const std::vector<uint8_t> written = Written(record);
    ASSERT_EQ(written.size(), content.size());
    // Block 2 decodes to bytes 2048 to 3071. Everything before and after must match the content;
    // the bytes of the bad block itself are left unchecked.
    EXPECT_TRUE(std::equal(written.begin(), written.begin() + 2048, content.begin()));
    EXPECT_TRUE(std::equal(written.begin() + 3072, written.end(), content.begin() + 3072));
    if (GetParam() != QUON_LOOSE_CONTAINERLESS) {
        // One byte is enough here, because the first byte of the bad block must already be missing
        // from the index, while the 3072 bytes of blocks 3 to 5 must be there.
        EXPECT_FALSE(Resident(record, 2048, 1));
        EXPECT_TRUE(Resident(record, 3072, 3072));
    }

    // Block 2 is still damaged, so blocks 2 and 3 are now both bad. The same streamer is prepared
    // again after a finished stream, which must leave nothing of the first run in the new outcome.
    damaged[blockAt(3) + 7] ^= 1;
    ASSERT_EQ(s.Prepare(&t_.instance, &storage_, &record, {0, record.info.encodedSize},
                        ForwardComplete, nullptr, &user_, nullptr, false),
              0);
    o = Stream(s, damaged, 0, record.info.encodedSize, 4096);
    EXPECT_EQ(o.result, 8);
    // The two blocks touch, so one span of 2050 bytes starting at block 2 is expected instead of
    // two spans of 1025.
    EXPECT_EQ(o.bad, (Spans{{blockAt(2), 2 * 1025}}));
    EXPECT_EQ(o.badBytes, 2 * 1025u);
}

// A span of whole blocks with the e-header given writes only those blocks,
// at their decoded offsets.
TEST_P(LooseFileStreamer, BlockSpanWithAGivenHeader) {
    const auto content = MixedContent(4 * 1024, 3);
    const char* eSpec = "b:1K*=z";
    const EncodedFile file = Encode(content, eSpec);
    const quonLooseFileRecord record = Record(file, content, eSpec);
    uint32_t headerSize = 0;
    quonEncodingHeader* header = quonEncodingHeaderCreate(
        file.eKey, 16, file.bytes.data(), record.info.encodedSize, &headerSize, nullptr);
    ASSERT_NE(header, nullptr);
    // Deflated blocks differ in length, so the offsets are added up from the header's own table.
    // From b1 up to b3 lie exactly blocks 1 and 2, which decode to bytes 1024 to 3071.
    const uint32_t b1 = headerSize + header->blocks[0].encodedSize;
    const uint32_t b3 = b1 + header->blocks[1].encodedSize + header->blocks[2].encodedSize;
    quonLooseFileStreamer s;
    EXPECT_EQ(s.Prepare(&t_.instance, &storage_, &record, {0, b1}, ForwardComplete, nullptr, &user_,
                        header, false),
              3);  // starts inside the given header
    EXPECT_EQ(s.Prepare(&t_.instance, &storage_, &record, {0, record.info.encodedSize + 1},
                        ForwardComplete, nullptr, &user_, nullptr, false),
              3);  // ends one byte past the file
    // Starts one byte into block 1. With a block table the span has to begin at a block, since a
    // partial block could be neither decoded nor checked.
    EXPECT_EQ(s.Prepare(&t_.instance, &storage_, &record, {b1 + 1, 10}, ForwardComplete, nullptr,
                        &user_, header, false),
              3);
    // The three refused calls above must leave the streamer usable, as this one goes through the
    // same object.
    ASSERT_EQ(s.Prepare(&t_.instance, &storage_, &record, {b1, b3 - b1}, ForwardComplete, nullptr,
                        &user_, header, false),
              0);
    const Outcome o = Stream(s, file.bytes, b1, b3, 100);
    EXPECT_EQ(o.result, 0);
    const std::vector<uint8_t> written = Written(record);
    // Block 0 was not streamed, so its 1024 bytes are not compared; the file only has to reach the
    // end of block 2.
    ASSERT_GE(written.size(), 3072u);
    EXPECT_TRUE(std::equal(written.begin() + 1024, written.begin() + 3072, content.begin() + 1024));
    if (GetParam() != QUON_LOOSE_CONTAINERLESS) {
        EXPECT_TRUE(Resident(record, 1024, 2048));
        EXPECT_FALSE(Resident(record, 0, 1));
    }
    // The header passed to Prepare stays the caller's: the test destroys it itself, and only once
    // the stream has finished.
    quonEncodingHeaderDestroy(header);
}

// Files without a block table: unframed kinds, framed ones of older builds,
// and the single frame without an e-spec.
TEST_P(LooseFileStreamer, WholeFilesOfEveryForm) {
    const std::string encrypted = "e:{0011223344556677,a1b2,z}";
    // Supplies the key for the "e:" specs; without it the encrypted cases could not be decoded.
    t_.instance.keyGetter.fallback = quon_testing::TestKeyGetter;
    // The spec used for encoding and the one put in the record are separate. A null file spec
    // leaves the streamer only the frame and its codec letter to tell how the content is stored.
    const struct {
        const char* what;
        const char* encodeSpec;
        const char* fileSpec;
        bool framed;
        quonVersion version;
    } cases[] = {
        {"plain", "n", "n", false, {3, 0, 0}},
        {"zlib", "z", "z", false, {3, 0, 0}},
        {"encrypted", encrypted.c_str(), encrypted.c_str(), false, {3, 0, 0}},
        {"framed plain", "n", "n", true, {2, 0, 0}},
        {"framed zlib", "z", "z", true, {2, 0, 0}},
        {"framed encrypted", encrypted.c_str(), encrypted.c_str(), true, {2, 0, 0}},
        {"single frame zlib", "z", nullptr, true, {3, 0, 0}},
        {"single frame plain", "n", nullptr, true, {3, 0, 0}},
        {"single frame encrypted", encrypted.c_str(), nullptr, true, {3, 0, 0}},
    };
    const auto content = MixedContent(30000, 4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Has to be set for each case before Prepare, because the same spec stands for a framed
        // file under 2.0.0 and for an unframed one under 3.0.0.
        t_.instance.buildConfig.clientVersion = c.version;
        const EncodedFile file = Encode(content, c.encodeSpec, c.framed);
        ASSERT_EQ(file.result, 0);
        const quonLooseFileRecord record = Record(file, content, c.fileSpec, "whole.bin");
        // Pieces around the frame and its letter only without a container:
        // the forms do not depend on the mode, and in the container modes
        // every write is also a residency update of the index.
        std::vector<uint32_t> pieces = {4093u, record.info.encodedSize};
        // The frame takes 8 bytes and the codec letter follows at offset 8. Pieces of 9 bring both
        // in the first call, pieces of 8 leave the letter to the second, and single bytes split
        // the frame itself.
        if (GetParam() == QUON_LOOSE_CONTAINERLESS) pieces.insert(pieces.end(), {1u, 8u, 9u});
        for (uint32_t piece : pieces) {
            SCOPED_TRACE(piece);
            // Starts each pass from an empty file, so content left by the previous piece size
            // cannot satisfy the comparison. In hard link mode the path stays empty, as the bytes
            // are kept in the trie.
            std::filesystem::remove(install_ + "/whole.bin");
            if (GetParam() != QUON_LOOSE_HARD_LINK_CONTAINER)
                std::ofstream(install_ + "/whole.bin", std::ios::binary);
            quonLooseFileStreamer s;
            ASSERT_EQ(s.Prepare(&t_.instance, &storage_, &record, {0, record.info.encodedSize},
                                ForwardComplete, nullptr, &user_, nullptr, true),
                      0);
            const Outcome o = Stream(s, file.bytes, 0, record.info.encodedSize, piece);
            ASSERT_EQ(o.result, 0);
            ASSERT_EQ(Written(record), content);
        }
    }
}

// A framed plain file whose codec letter is 'Z': 8, the whole file bad,
// nothing written. A stream cut short: 14 and the missing span; a whole
// file that was cut short keeps nothing resident.
TEST_P(LooseFileStreamer, BadFramesAndShortStreams) {
    t_.instance.buildConfig.clientVersion = quonVersion{2, 0, 0};
    const auto content = MixedContent(3000, 5);
    EncodedFile file = Encode(content, "n", true);
    // Overwrites the codec letter right behind the 8-byte frame, leaving the frame and the content
    // as they were.
    file.bytes[8] = 'Z';
    const quonLooseFileRecord record = Record(file, content, "n", "framed.bin");
    quonLooseFileStreamer s;
    ASSERT_EQ(s.Prepare(&t_.instance, &storage_, &record, {0, record.info.encodedSize},
                        ForwardComplete, nullptr, &user_, nullptr, false),
              0);
    // In pieces of 4 the frame fills the first two calls and the bad letter opens the third, so
    // the error is found in mid-stream while many more pieces still follow.
    Outcome o = Stream(s, file.bytes, 0, record.info.encodedSize, 4);
    EXPECT_EQ(o.result, 8);
    EXPECT_EQ(o.bad, (Spans{{0, record.info.encodedSize}}));
    EXPECT_TRUE(Written(record).empty());

    t_.instance.buildConfig.clientVersion = quonVersion{3, 0, 0};
    // The same cut is made to a file with a block table and to one without, because they differ in
    // how much of the received data can still be kept.
    for (const char* eSpec : {"b:1K*=n", "n"}) {
        SCOPED_TRACE(eSpec);
        const EncodedFile whole = Encode(content, eSpec);
        const quonLooseFileRecord r = Record(whole, content, eSpec, "short.bin");
        ASSERT_EQ(s.Prepare(&t_.instance, &storage_, &r, {0, r.info.encodedSize}, ForwardComplete,
                            nullptr, &user_, nullptr, false),
                  0);
        // The last 100 bytes are never fed, although Prepare announced the whole file.
        o = Stream(s, whole.bytes, 0, r.info.encodedSize - 100, 512);
        EXPECT_EQ(o.result, 14);
        ASSERT_EQ(o.bad.size(), 1u);
        // Whatever its start, the missing span must run to the very end of the encoded file.
        EXPECT_EQ(o.bad[0].first + o.bad[0].second, r.info.encodedSize);
        // The 3000 bytes make blocks of 1024, 1024 and 952. The cut falls inside the third, so the
        // missing span may reach back before the cut, hence at least 100, but must not cover the
        // whole file.
        if (eSpec[0] == 'b') {
            EXPECT_GE(o.bad[0].second, 100u);
            EXPECT_LT(o.bad[0].second, r.info.encodedSize);
        } else {
            // Without a table there are no smaller units to verify, so the span has to start at 0
            // even though all but 100 bytes arrived.
            EXPECT_EQ(o.bad[0].first, 0u);
            if (GetParam() != QUON_LOOSE_CONTAINERLESS) {
                EXPECT_FALSE(Resident(r, 0, 1));
            }
        }
    }
}

// The e-header split over 20 and 500 bytes is parsed after the second piece.
TEST_P(LooseFileStreamer, HeaderSplitOverTwoPieces) {
    const auto content = MixedContent(20 * 256, 6);
    const char* eSpec = "b:256*=n";
    const EncodedFile file = Encode(content, eSpec);
    const quonLooseFileRecord record = Record(file, content, eSpec);
    quonLooseFileStreamer s;
    ASSERT_EQ(s.Prepare(&t_.instance, &storage_, &record, {0, record.info.encodedSize},
                        ForwardComplete, nullptr, &user_, nullptr, false),
              0);
    s.OnData(file.bytes.data(), 20);
    // With an incomplete header the size stays 0 and no progress is counted, so a caller can tell
    // that the header is not there yet.
    EXPECT_EQ(s.GetEncodingHeaderSize(), 0u);
    EXPECT_EQ(s.GetStreamedOffset(), 0u);
    s.OnData(file.bytes.data() + 20, 500);
    EXPECT_EQ(s.GetEncodingHeaderSize(), quonEncodingHeaderSize(20, false));
    // Goes on from byte 520, where the two calls above ended. The piece is larger than what is
    // left, so the rest arrives in one call.
    Outcome o = Stream(s, file.bytes, 520, record.info.encodedSize, 10000);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(Written(record), content);
}

INSTANTIATE_TEST_SUITE_P(Modes, LooseFileStreamer,
                         ::testing::Values(QUON_LOOSE_CONTAINERLESS, QUON_LOOSE_HARD_LINK_CONTAINER,
                                           QUON_LOOSE_RESIDENCY_CONTAINER),
                         ModeName);

// Paths from a manifest that would leave the install directory are refused
// before anything is written.
TEST(LooseFileStorage, PathsThatLeaveTheInstallDirectory) {
    platform::ScopedTestRoot root("loose_paths");
    const std::string install = root.str() + "/install";
    const std::string outside = root.str() + "/outside";
    std::filesystem::create_directories(install);
    std::filesystem::create_directories(outside);
    // Makes "link/a" a path without any ".." that still ends up outside the folder, so looking at
    // the text of a path is not enough to refuse it.
    std::filesystem::create_directory_symlink(outside, install + "/link");
    quon_testing::TestInstance t;
    quonLooseFileStorage storage;
    storage.installDirectory = install;
    storage.instance = &t.instance;
    // The cases are a direct climb, an absolute path, a symbolic link, a climb hidden behind a
    // subfolder, an empty path and an empty path component.
    for (const char* path :
         {"../outside/a", "/tmp/absolute", "link/a", "dir/../../outside/a", "", "a//b"}) {
        SCOPED_TRACE(path);
        quonLooseFileRecord record;
        record.path = path;
        record.info.contentSize = 4;
        quonLooseFileHandleVariant holder;
        EXPECT_EQ(quonLooseFileStorage::OpenHandle(&storage, &holder, &record, 0), 3);
        EXPECT_EQ(holder.Get(), nullptr);
    }
    // Refusing must come before any folder or file is created, and this would find even a leftover
    // parent folder.
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    // The path is now a good one, so the different result, 5, can only come from the mode, which
    // is none of the three known ones.
    storage.mode = 7;
    quonLooseFileRecord record;
    record.path = "a";
    quonLooseFileHandleVariant holder;
    EXPECT_EQ(quonLooseFileStorage::OpenHandle(&storage, &holder, &record, 0), 5);
}

// An empty install folder with containerless storage for streams of new
// files, and the record of an encoded file under its true content key.
struct NewFiles {
    explicit NewFiles(const char* name) : root(name), install(root.str() + "/install") {
        std::filesystem::create_directories(install);
        t.instance.buildConfig.clientVersion = quonVersion{3, 0, 0};
        storage.installDirectory = install;
        storage.instance = &t.instance;
    }
    // Unlike the fixture's helper this creates no file at the path, so the stream has to treat it
    // as new. The storage key is left unset; a test that uses a container must fill it in.
    static quonLooseFileRecord Record(const EncodedFile& file, const std::vector<uint8_t>& content,
                                      const char* eSpec, const char* path) {
        quonLooseFileRecord record;
        memcpy(record.info.eKey, file.eKey, 16);
        record.info.contentSize = uint32_t(content.size());
        record.info.encodedSize = uint32_t(file.bytes.size());
        record.info.eSpec = eSpec;
        record.info.eKeyLength = 16;
        // The real MD5 of the content, because finishing a file may check the decoded bytes
        // against it.
        zcMD5(record.info.cKey, content.data(), uint32_t(content.size()));
        record.path = path;
        return record;
    }

    // Must stay ahead of the install path, which the constructor builds from it; members are
    // initialized in the order they are declared.
    platform::ScopedTestRoot root;
    const std::string install;
    quon_testing::TestInstance t;
    quonLooseFileStorage storage;
};

// Moves the variant in mid-stream, after 1000 of 4000 bytes. The file being written must go along
// with it, so that the rest lands behind the first part and the completion still reaches the same
// outcome.
TEST(LooseFileStreamerVariant, MovesAnOpenHandle) {
    NewFiles f("loose_move");
    const std::string& install = f.install;
    quon_testing::TestInstance& t = f.t;
    quonLooseFileStorage& storage = f.storage;
    const auto content = MixedContent(4000, 7);
    const EncodedFile file = Encode(content, "n");
    quonLooseFileRecord record = NewFiles::Record(file, content, "n", "moved.bin");
    Outcome outcome;
    quonFileStreamerVariant v;
    ASSERT_NE(v.Emplace(quonFileStreamerVariant::kLooseFile), nullptr);
    ASSERT_EQ(v.Loose()->Prepare(&t.instance, &storage, &record, {0, 4000}, Outcome::Complete,
                                 nullptr, &outcome, nullptr, false),
              0);
    v.Get()->OnData(file.bytes.data(), 1000);
    quonFileStreamerVariant moved(std::move(v));
    // The variant that was moved from must be empty, leaving one owner of the open file.
    EXPECT_EQ(v.Get(), nullptr);
    moved.Get()->OnData(file.bytes.data() + 1000, 3000);
    moved.Get()->Finish();
    t.RunTasks();
    EXPECT_EQ(outcome.result, 0);
    // A new file: written beside its path, moved there once it is finished.
    EXPECT_FALSE(std::filesystem::exists(install + "/moved.bin"));
    // The streamer was not asked to finish its file, so the move onto the path waits for this
    // separate call.
    EXPECT_EQ(storage.FinishFile(&record), 0);
    EXPECT_EQ(ReadFile(install + "/moved.bin"), content);
    EXPECT_EQ(std::filesystem::directory_iterator(install)->path().filename(), "moved.bin");
}

// A streamer asked to finish its file moves a new file onto its path as the
// stream ends, once it holds its content; a file that is not its content
// never reaches its path. Stored and inflated blocks checked against the
// encoding key stand for the content (the content key is not consulted);
// decrypted content is read back and checked against the content key, and
// so is a file whose header came from elsewhere. A temporary left by a
// cancelled run (kept so that a resumed stream adds to it) is cut to the
// content when it was longer.
TEST(LooseFileStreamerVariant, FinishesItsFileAtTheEnd) {
    const char* const zlib = "b:16K*=z";
    const char* const encrypted = "b:{16K=z,*=e:{0011223344556677,a1b2,z}}";
    // The flag for a wrong key changes the record and not the data, so the expected result shows
    // whether the content key was consulted at all. A given header is what makes the same deflated
    // blocks subject to that check.
    struct Case {
        const char* name;
        const char* eSpec;
        bool wrongKey;
        bool givenHeader;
        quonResult result;
        size_t leftover = 0;  // bytes of a temporary already beside the path
    };
    for (const Case& c : {Case{"zlib blocks", zlib, false, false, 0},
                          Case{"zlib blocks, content key not consulted", zlib, true, false, 0},
                          Case{"a given header, not its content", zlib, true, true, 8},
                          Case{"encrypted blocks", encrypted, false, false, 0},
                          Case{"encrypted blocks, not its content", encrypted, true, false, 8},
                          Case{"over a longer leftover temporary", zlib, false, false, 0, 90000},
                          Case{"over a shorter leftover temporary", zlib, false, false, 0, 100}}) {
        SCOPED_TRACE(c.name);
        NewFiles f("loose_finish");
        f.t.instance.keyGetter.fallback = quon_testing::TestKeyGetter;
        const std::string& install = f.install;
        // 70000 bytes in 16K blocks give four full blocks and one of 4464 bytes. The leftover
        // sizes of 90000 and 100 lie on either side of that length.
        const auto content = MixedContent(70000, 3);
        if (c.leftover != 0) {
            char temporary[kZcPathBufferSize];
            quonMakeTemporaryName("sub/new.bin", temporary);
            std::filesystem::create_directories(install + "/sub");
            // The filler differs from the content, so bytes that were neither overwritten nor cut
            // off would show up in the final comparison.
            std::ofstream(install + "/" + temporary, std::ios::binary)
                << std::string(c.leftover, 'x');
        }
        const EncodedFile file = Encode(content, c.eSpec);
        ASSERT_EQ(file.result, 0);
        quonLooseFileRecord record = NewFiles::Record(file, content, c.eSpec, "sub/new.bin");
        // Flipping a single bit is enough to make the key belong to other content.
        if (c.wrongKey) record.info.cKey[4] ^= 1;
        // Stays 0 when no header is built, so the check below holds for both kinds of case.
        quonResult parsed = 0;
        uint32_t headerSize = 0;
        quonEncodingHeader* header =
            c.givenHeader
                ? quonEncodingHeaderCreate(file.eKey, 16, file.bytes.data(),
                                           uint32_t(file.bytes.size()), &headerSize, &parsed)
                : nullptr;
        ASSERT_EQ(parsed, 0);
        Outcome outcome;
        quonLooseFileStreamer streamer;
        // Without a given header its size is 0 and the span covers the whole file; with one the
        // span and the data fed below start right behind it.
        ASSERT_EQ(streamer.Prepare(&f.t.instance, &f.storage, &record,
                                   {headerSize, record.info.encodedSize - headerSize},
                                   Outcome::Complete, nullptr, &outcome, header, false),
                  0);
        // Requested after Prepare and before any data, so that the end of this stream also
        // finishes the file.
        streamer.FinishFileAtEnd();
        for (size_t at = headerSize; at < file.bytes.size(); at += 5000)
            streamer.OnData(file.bytes.data() + at,
                            uint32_t(std::min<size_t>(5000, file.bytes.size() - at)));
        streamer.Finish();
        f.t.RunTasks();
        // Kept alive until the tasks have run, since the streamer was prepared with this pointer.
        if (header != nullptr) quonEncodingHeaderDestroy(header);
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(streamer.FileFinishFailed(), c.result != 0);
        if (c.result == 0) {
            EXPECT_EQ(ReadFile(install + "/sub/new.bin"), content);
        } else {
            EXPECT_FALSE(std::filesystem::exists(install + "/sub/new.bin"));
        }
        // No temporary is left beside the path either way.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(install + "/sub"),
                                std::filesystem::directory_iterator()),
                  c.result == 0 ? 1 : 0);
    }
}

// Files finished in one finish batch are moved into place as each finishes,
// recorded resident together as the batch ends, and only then reported, in
// the order they finished. A file whose record fails then (its reservation
// went away meanwhile) is reported failed, the others not.
TEST(LooseFileStreamerVariant, AFinishBatchRecordsItsFilesTogether) {
    NewFiles f("loose_batch");
    quonResidencyContainer residency(nullptr);
    ASSERT_EQ(residency.Initialize((f.root.str() + "/residency").c_str(), 0), 0);
    f.storage.mode = QUON_LOOSE_RESIDENCY_CONTAINER;
    f.storage.residencyContainer = &residency;
    std::vector<std::string> reported;
    // Every report appends its name to one shared list, which gives the order across files, and
    // keeps its own outcome next to it.
    struct Report {
        std::vector<std::string>* order;
        std::string name;
        Outcome outcome;
        static void Complete(void* user, quonResult result, const quonSpan* spans, uint32_t count,
                             uint32_t bad) {
            auto* r = static_cast<Report*>(user);
            r->order->push_back(r->name);
            Outcome::Complete(&r->outcome, result, spans, count, bad);
        }
    };
    const char* const names[] = {"a.bin", "b.bin", "c.bin"};
    std::vector<std::vector<uint8_t>> encoded;
    std::vector<quonLooseFileRecord> records;
    std::vector<Report> reports;
    for (int i = 0; i < 3; ++i) {
        const auto content = MixedContent(3000 + 100 * i, 11 + i);
        const EncodedFile file = Encode(content, "n");
        records.push_back(NewFiles::Record(file, content, "n", names[i]));
        // Residency is recorded under this key, so each file needs its own; it is derived from the
        // content key and the path.
        records.back().storageKey = quonComputeResidencyKey(records.back().info.cKey, names[i]);
        reports.push_back(Report{&reported, names[i], {}});
        encoded.push_back(file.bytes);
    }
    // The streamers are prepared in a second loop on purpose: they receive addresses of elements
    // of the vectors, which would move if the vectors were still growing.
    quonLooseFileStreamer streamers[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(streamers[i].Prepare(&f.t.instance, &f.storage, &records[i],
                                       {0, records[i].info.encodedSize}, Report::Complete, nullptr,
                                       &reports[i], nullptr, false),
                  0);
        streamers[i].FinishFileAtEnd();
        streamers[i].OnData(encoded[i].data(), uint32_t(encoded[i].size()));
    }
    // Passes no output array and only uses the returned number of resident spans within the file's
    // content.
    auto resident = [&](int i) {
        return residency.QueryResidentSpans(records[i].storageKey, nullptr, 0,
                                            {0, records[i].info.contentSize}) == 1;
    };
    {
        // The batch is not handed to the streamers; it takes effect by being alive while they
        // finish and does its recording when the scope closes.
        quonFinishBatch batch;
        for (quonLooseFileStreamer& s : streamers) s.Finish();
        // Running the tasks inside the scope shows that the reports are really held back, and not
        // merely still queued.
        f.t.RunTasks();
        EXPECT_TRUE(reported.empty());
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(std::filesystem::exists(f.install + "/" + names[i])) << names[i];
            EXPECT_FALSE(resident(i)) << names[i];
        }
        // Takes away the third file's entry after the file was moved into place but before the
        // batch records it, so only its recording can fail.
        ASSERT_EQ(residency.Remove(records[2].storageKey), 0);
    }
    f.t.RunTasks();
    EXPECT_EQ(reported, (std::vector<std::string>{"a.bin", "b.bin", "c.bin"}));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(reports[i].outcome.result, 0) << names[i];
        EXPECT_TRUE(resident(i)) << names[i];
        EXPECT_FALSE(streamers[i].FileFinishFailed());
    }
    // Only a failure is required, not a certain code. The file has still been reported in its
    // turn, as the order check above includes it.
    EXPECT_NE(reports[2].outcome.result, 0);
    EXPECT_TRUE(streamers[2].FileFinishFailed());
    EXPECT_FALSE(resident(2));
}

// A finish batch stores the encoding headers its streamers kept, into the
// cache container, before their files finish: a file's header is not stored
// while it streams, every header is resident in the cache once the batch has
// run, and when the cache refuses the store (read-only here) each file fails
// as a failed store on its own fails it: not moved into place, reported failed.
TEST(LooseFileStreamerVariant, AFinishBatchStoresItsHeadersBeforeItsFilesFinish) {
    for (const uint8_t mode : {QUON_DYNAMIC_READ_WRITE, QUON_DYNAMIC_READ_ONLY}) {
        SCOPED_TRACE(int(mode));
        NewFiles f("loose_batch_headers");
        const std::string cacheFolder = f.root.str() + "/headers";
        std::filesystem::create_directories(cacheFolder);
        quonDynamicContainerParams params;
        params.directory = cacheFolder.c_str();
        params.ioInstance = f.t.ownIo;
        quonDynamicContainer* cache = nullptr;
        ASSERT_EQ(quonOpenDynamicContainer(&f.t.instance, nullptr, params, &cache), 0);
        // The container is first opened in its default mode, which can write, and then closed and
        // opened again read-only, so the second open finds a container in the folder.
        if (mode == QUON_DYNAMIC_READ_ONLY) {
            quonDestroyContainer(cache);
            params.mode = mode;
            ASSERT_EQ(quonOpenDynamicContainer(&f.t.instance, nullptr, params, &cache), 0);
        }
        f.storage.eHeaderCache = cache;
        const char* const names[] = {"a.bin", "b.bin", "c.bin"};
        const char* eSpec = "b:1K*=z";
        std::vector<EncodedFile> files;
        std::vector<quonLooseFileRecord> records;
        for (int i = 0; i < 3; ++i) {
            // Sizes of 2500, 3200 and 3900 bytes give 3, 4 and 4 blocks, so the headers are not
            // all of one length.
            const auto content = MixedContent(2500 + 700 * i, 21 + i);
            files.push_back(Encode(content, eSpec));
            ASSERT_EQ(files.back().result, 0);
            records.push_back(NewFiles::Record(files.back(), content, eSpec, names[i]));
        }
        Outcome outcomes[3];
        quonLooseFileStreamer streamers[3];
        auto key = [&](int i) {
            quonKey eKey;
            memcpy(eKey.bytes, files[i].eKey, 16);
            return eKey;
        };
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(streamers[i].Prepare(&f.t.instance, &f.storage, &records[i],
                                           {0, records[i].info.encodedSize}, Outcome::Complete,
                                           nullptr, &outcomes[i], nullptr, true),
                      0);
            streamers[i].FinishFileAtEnd();
            streamers[i].OnData(files[i].bytes.data(), uint32_t(files[i].bytes.size()));
            const quonKey eKey = key(i);
            // All bytes are in and the header has been parsed, yet the cache must not have it
            // before the batch stores it.
            EXPECT_FALSE(cache->IsFileResident(&eKey)) << names[i];
        }
        quonFileStreamerBase* group[3] = {&streamers[0], &streamers[1], &streamers[2]};
        // Has to run before the streamers finish, because whether its header could be stored
        // decides if a file may be moved into place.
        quonFinishBatch::StoreHeaders(group, 3);
        {
            quonFinishBatch batch;
            for (quonLooseFileStreamer& s : streamers) s.Finish();
        }
        // The tasks run after the batch has closed, so its held-back completions are delivered
        // here.
        f.t.RunTasks();
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(names[i]);
            const quonKey eKey = key(i);
            // A refused header must lead to one failed completion, and not to a second one when
            // the file finishes.
            EXPECT_EQ(outcomes[i].calls, 1);
            if (mode == QUON_DYNAMIC_READ_WRITE) {
                EXPECT_EQ(outcomes[i].result, 0);
                EXPECT_TRUE(std::filesystem::exists(f.install + "/" + names[i]));
                uint32_t cached = 0;
                ASSERT_EQ(cache->GetFileSize(&eKey, &cached), 0);
                EXPECT_EQ(cached, streamers[i].GetEncodingHeaderSize());
                EXPECT_TRUE(cache->IsFileResident(&eKey));
            } else {
                EXPECT_NE(outcomes[i].result, 0);
                EXPECT_FALSE(std::filesystem::exists(f.install + "/" + names[i]));
                EXPECT_FALSE(cache->IsFileResident(&eKey));
            }
        }
        // The storage drops its pointer before the cache is destroyed, as the streamers and the
        // storage outlive it within this pass.
        f.storage.eHeaderCache = nullptr;
        quonDestroyContainer(cache);
    }
}

}  // namespace
