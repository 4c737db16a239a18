/*
 * Holds the whole and the streamed form of patch application to the same answers. Most tests build
 * a patch from plain numbers or damage a finished one and pass it to ExpectCase, which applies it
 * in memory and then streams it at three budgets, comparing the result code and either the target
 * bytes or the logged message. The rest cover what that helper cannot: the offset encoding, a
 * target buffer that is too small, the longest read a budget allows, and the order in which a
 * patcher must be fed.
 */
#include "quon/src/patch/bs_patch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "quon/src/patch/bs_diff_patcher.h"
#include "quon/src/testing/bs_patch_fixtures.h"

namespace {

using quon_testing::BsPatch;
using quon_testing::BsPatchFromStreams;
using quon_testing::BsPatchParts;
using quon_testing::BsPatchStreamed;
using quon_testing::BsWord;
using quon_testing::ZLibCompress;
using tarn::log::LogCapture;

// Position i holds 10 * (i + 1), so an expected byte shows where it came from: 54 is position 4,
// which holds 50, plus a diff byte of 4.
const std::vector<uint8_t> kBase = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
// Spelled out as a raw word because no int64_t value is a negative zero.
constexpr uint64_t kNegativeZero = uint64_t(1) << 63;

// Control bytes for the tests that compress their streams themselves in order to damage or resize
// them.
std::vector<uint8_t> Words(std::initializer_list<int64_t> values) {
    std::vector<uint8_t> out;
    for (int64_t v : values) quon_testing::PutWord(out, BsWord(v));
    return out;
}

TEST(BsDiffOffset, SignAndMagnitude) {
    uint8_t b[8] = {};
    EXPECT_EQ(quonBsDiffReadOffset(b), 0);
    b[7] = 0x80;  // negative zero
    EXPECT_EQ(quonBsDiffReadOffset(b), 0);
    // The sign bit from the step before is still set, so a magnitude of 5 reads as -5.
    b[0] = 5;
    EXPECT_EQ(quonBsDiffReadOffset(b), -5);
    // 0x7F fills the top byte without the sign bit, and the 5 is still in byte 0, which gives a
    // large positive value.
    b[7] = 0x7F;
    EXPECT_EQ(quonBsDiffReadOffset(b), int64_t(0x7F00000000000005));
    // Each value must survive writing and reading; 2^62 is the largest magnitude the triple check
    // lets through.
    for (int64_t v : {int64_t(0), int64_t(1), int64_t(-1), int64_t(1) << 62, -(int64_t(1) << 40)}) {
        quonBsDiffWriteOffset(v, b);
        EXPECT_EQ(quonBsDiffReadOffset(b), v);
    }
}

struct PatchCase {
    const char* name;
    // Control words, diff bytes, extra bytes and target size, in that order; the control words
    // come in threes of add, copy and seek.
    BsPatchParts parts;
    quonResult result;
    const char* message;          // logged on failure
    std::vector<uint8_t> target;  // expected on success
};

// Each hand-made patch is applied whole and streamed through a small window;
// both must give the same answer.
std::vector<PatchCase> Cases() {
    // One above the allowed magnitude. The 4 GiB seek further down takes q to 1 + 2^32, which
    // would look like a valid 1 if it were cut to 32 bits.
    const uint64_t big = BsWord((int64_t(1) << 62) + 1);
    // In the first case (3, 2, 1) gives 10 + 1, 20 + 2 and 30 + 3, copies 7 and 8 and moves q to 3
    // + 1 = 4, where the next triple adds 4 and 5 to 50 and 60. In the zeros case the first triple
    // only seeks to 8; the add of 4 then meets 90, 100 and two zeros, giving 91, 101, 1, 1, and
    // the seek of -3 brings q from 12 back to 9, inside the base.
    return {
        {"add, copy and seek",
         {{BsWord(3), BsWord(2), BsWord(1), BsWord(2), BsWord(0), BsWord(0)},
          {1, 2, 3, 4, 5},
          {7, 8},
          7},
         QUON_RESULT_SUCCESS,
         "",
         {11, 22, 33, 7, 8, 54, 65}},
        {"negative zero seek",
         {{BsWord(2), BsWord(0), kNegativeZero, BsWord(2), BsWord(0), BsWord(0)},
          {0, 0, 0, 0},
          {},
          4},
         QUON_RESULT_SUCCESS,
         "",
         {10, 20, 30, 40}},
        {"backward seek",
         {{BsWord(2), BsWord(0), BsWord(-2), BsWord(2), BsWord(0), BsWord(0)}, {0, 0, 1, 1}, {}, 4},
         QUON_RESULT_SUCCESS,
         "",
         {10, 20, 11, 21}},
        {"add past the end of the base counts zeros",
         {{BsWord(0), BsWord(0), BsWord(8), BsWord(4), BsWord(0), BsWord(-3)}, {1, 1, 1, 1}, {}, 4},
         QUON_RESULT_SUCCESS,
         "",
         {91, 101, 1, 1}},
        {"empty target reads no triple", {{}, {}, {}, 0}, QUON_RESULT_SUCCESS, "", {}},
        {"add past the target",
         {{BsWord(5), BsWord(0), BsWord(0)}, {1, 2, 3, 4, 5}, {}, 4},
         QUON_RESULT_DATA_ERROR,
         "Failed to apply patch: patch file is corrupt",
         {}},
        {"copy past the target",
         {{BsWord(2), BsWord(3), BsWord(0)}, {1, 2}, {1, 2, 3}, 4},
         QUON_RESULT_DATA_ERROR,
         "Failed to apply patch: patch file is corrupt",
         {}},
        {"negative add",
         {{BsWord(-1), BsWord(2), BsWord(0)}, {}, {1, 2}, 2},
         QUON_RESULT_DATA_ERROR,
         "Failed to apply patch: patch file is corrupt",
         {}},
        {"negative copy",
         {{BsWord(2), BsWord(-1), BsWord(0)}, {1, 2}, {}, 2},
         QUON_RESULT_DATA_ERROR,
         "Failed to apply patch: patch file is corrupt",
         {}},
        {"seek before the base",
         {{BsWord(1), BsWord(0), BsWord(-2), BsWord(1), BsWord(0), BsWord(0)}, {1, 1}, {}, 2},
         QUON_RESULT_DATA_ERROR,
         "Failed to apply patch: patch file is corrupt",
         {}},
        {"seek past the base",
         {{BsWord(1), BsWord(0), BsWord(10), BsWord(1), BsWord(0), BsWord(0)}, {1, 1}, {}, 2},
         QUON_RESULT_DATA_ERROR,
         "Failed to apply patch: patch file is corrupt",
         {}},
        {"seek of 4 GiB does not wrap",
         {{BsWord(1), BsWord(0), BsWord(int64_t(1) << 32), BsWord(1), BsWord(0), BsWord(0)},
          {1, 1},
          {},
          2},
         QUON_RESULT_DATA_ERROR,
         "Failed to apply patch: patch file is corrupt",
         {}},
        {"magnitude above 2^62",
         {{BsWord(1), BsWord(0), big}, {1}, {}, 1},
         QUON_RESULT_DATA_ERROR,
         "Failed to apply patch: patch file is corrupt",
         {}},
        {"seek to exactly the end of the base",
         {{BsWord(1), BsWord(0), BsWord(9), BsWord(1), BsWord(0), BsWord(-1)}, {1, 1}, {}, 2},
         QUON_RESULT_SUCCESS,
         "",
         {11, 1}},
        {"diff stream shorter than its triples",
         {{BsWord(4), BsWord(0), BsWord(0)}, {1, 2}, {}, 4},
         QUON_RESULT_DATA_ERROR,
         "Failed to apply patch: decode of diff block failed",
         {}},
        {"extra stream shorter than its triples",
         {{BsWord(0), BsWord(4), BsWord(0)}, {}, {1, 2}, 4},
         QUON_RESULT_DATA_ERROR,
         "Failed to apply patch: decode of extra block failed",
         {}},
        {"control stream ends before the target",
         {{BsWord(2), BsWord(0), BsWord(0)}, {1, 2}, {}, 4},
         QUON_RESULT_DATA_ERROR,
         "Failed to apply patch: decode of ctrl block failed",
         {}},
        {"negative target size",
         {{}, {}, {}, -4},
         QUON_RESULT_DATA_ERROR,
         "Failed to apply patch: patch file is corrupt",
         {}},
    };
}

// Runs one patch through both forms. An expected failure is given with an empty target, since a
// failed run may leave the output partly written and its bytes are not compared.
void ExpectCase(const std::string& name, const std::vector<uint8_t>& patch, quonResult expected,
                const std::string& message, const std::vector<uint8_t>& target) {
    SCOPED_TRACE(name);
    {
        LogCapture log;
        // The 8 spare bytes matter for failures, where `target` is empty: the buffer must still
        // hold the size the patch declares, or the answer would be QUON_RESULT_BUFFER_TOO_SMALL
        // instead of the failure under test.
        std::vector<uint8_t> out(target.size() + 8, 0xEE);
        EXPECT_EQ(quonBsPatchApply(out.data(), out.size(), kBase.data(), kBase.size(), patch.data(),
                                   patch.size()),
                  expected);
        if (expected == QUON_RESULT_SUCCESS) {
            EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + target.size()), target);
        } else {
            EXPECT_TRUE(log.Contains(message)) << log.Last();
        }
    }
    // A quarter of the budget is the most one patch stream gets per read: 1 byte at 4, so triples
    // and check values arrive split at every byte, 16 at 64, and 1024 at 4096, enough for each
    // stream of these small patches in one read.
    for (uint32_t budget : {4u, 64u, 4096u}) {
        LogCapture log;
        std::vector<uint8_t> out;
        EXPECT_EQ(BsPatchStreamed(&out, kBase, patch, budget), expected) << "budget " << budget;
        if (expected == QUON_RESULT_SUCCESS) {
            EXPECT_EQ(out, target) << "budget " << budget;
        } else {
            EXPECT_TRUE(log.Contains(message)) << "budget " << budget << ": " << log.Last();
        }
    }
}

TEST(BsPatch, HandMadePatchesWholeAndStreamed) {
    for (const PatchCase& c : Cases())
        ExpectCase(c.name, BsPatch(c.parts), c.result, c.message, c.target);
}

// Control values far out of range, in each place of a triple, at a target
// position and a base position that are not zero: each is refused as a
// corrupt patch before any sum of positions and values is formed.
TEST(BsPatch, HostileControlValuesWholeAndStreamed) {
    const int64_t top = INT64_MAX;                 // 2^63 - 1
    const int64_t limit = int64_t(1) << 62;        // the largest magnitude allowed
    const uint64_t base = uint64_t(kBase.size());  // 10
    struct Hostile {
        const char* name;
        std::vector<uint64_t> triple;  // after a first triple (2, 0, 3): p = 2, q = 5
    };
    // With p = 2 in a target of 4 the room is 2, so the huge adds and copies fail on size. An add
    // of 2^63-1 with the opposite seek sums to zero, so only a test of each value by itself
    // refuses it. A seek of 2^62 is within the allowed magnitude and falls to the base bound, as
    // does the last row: 5 + 1 + 5 = 11, one past the base size of 10.
    const std::vector<Hostile> table = {
        {"add 2^62", {BsWord(limit), BsWord(0), BsWord(0)}},
        {"add 2^63-1", {BsWord(top), BsWord(0), BsWord(0)}},
        {"add 2^63-1, seek back 2^63-1", {BsWord(top), BsWord(0), BsWord(-top)}},
        {"copy 2^62", {BsWord(0), BsWord(limit), BsWord(0)}},
        {"copy 2^63-1", {BsWord(0), BsWord(top), BsWord(0)}},
        {"add and copy 2^62", {BsWord(limit), BsWord(limit), BsWord(0)}},
        {"seek 2^62", {BsWord(1), BsWord(0), BsWord(limit)}},
        {"seek 2^63-1", {BsWord(1), BsWord(0), BsWord(top)}},
        {"seek -2^62", {BsWord(1), BsWord(0), BsWord(-limit)}},
        {"seek -(2^63-1)", {BsWord(1), BsWord(0), BsWord(-top)}},
        {"add and seek 2^62", {BsWord(limit), BsWord(0), BsWord(limit)}},
        {"seek to base size + 1", {BsWord(1), BsWord(0), BsWord(int64_t(base) - 5)}},
    };
    const std::string corrupt = "Failed to apply patch: patch file is corrupt";
    for (const Hostile& h : table) {
        // The valid first triple takes 2 of the 4 target bytes and moves q to 2 + 3 = 5, so the
        // hostile one is judged against positions that have already moved.
        BsPatchParts parts{{BsWord(2), BsWord(0), BsWord(3)}, {0, 0, 0}, {}, 4};
        parts.controlWords.insert(parts.controlWords.end(), h.triple.begin(), h.triple.end());
        ExpectCase(h.name, BsPatch(parts), QUON_RESULT_DATA_ERROR, corrupt, {});
    }
}

TEST(BsPatch, MalformedHeadersAndStreams) {
    // A valid patch that the checks below shorten or alter, so each refusal comes from that one
    // change.
    const std::vector<uint8_t> good = BsPatch({{BsWord(2), BsWord(0), BsWord(0)}, {1, 1}, {}, 2});
    const std::string corrupt = "Failed to apply patch: patch file is corrupt";
    {
        // The streamed form does not even start on fewer than 32 header bytes.
        LogCapture log;
        uint8_t out[2];
        // A patch size of 31 is one byte short of the header, although the buffer behind it is
        // longer.
        EXPECT_EQ(quonBsPatchApply(out, 2, kBase.data(), kBase.size(), good.data(), 31),
                  QUON_RESULT_DATA_ERROR);
        EXPECT_TRUE(
            log.Contains("Failed to apply patch: expected at least 32 bytes, but only got 31"));
        std::vector<uint8_t> streamed;
        // Here the two forms answer with different codes, which is why this case does not go
        // through ExpectCase.
        EXPECT_EQ(BsPatchStreamed(&streamed, kBase, {good.begin(), good.begin() + 31}, 400),
                  QUON_RESULT_INVALID_PARAMETER);
    }
    for (int i = 0; i < 8; ++i) {
        std::vector<uint8_t> bad = good;
        // Flipping this bit changes the case of a letter and turns the digit into another byte, so
        // a compare that ignored case or left out a byte would be caught.
        bad[i] ^= 0x20;
        ExpectCase("magic byte " + std::to_string(i), bad, QUON_RESULT_DATA_ERROR,
                   "Failed to apply patch: invalid ZBSDIFF1 header bytes", {});
    }
    // Control and diff lengths that reach past the patch, or are negative.
    const std::vector<uint8_t> control = ZLibCompress(Words({2, 0, 0}));
    const std::vector<uint8_t> diff = ZLibCompress({1, 1});
    std::vector<uint8_t> longControl = BsPatchFromStreams(control, diff, {}, 2);
    // Offset 8 holds the control length. The full patch size is 32 more than the body can hold,
    // since the header counts in it.
    quonBsDiffWriteOffset(int64_t(longControl.size()), longControl.data() + 8);
    ExpectCase("control past the patch", longControl, QUON_RESULT_DATA_ERROR, corrupt, {});
    std::vector<uint8_t> negativeDiff = BsPatchFromStreams(control, diff, {}, 2);
    // Offset 16 holds the diff length.
    quonBsDiffWriteOffset(-1, negativeDiff.data() + 16);
    ExpectCase("negative diff length", negativeDiff, QUON_RESULT_DATA_ERROR, corrupt, {});
    // A diff region that ends one byte past the patch, and lengths at 2^63-1.
    const std::vector<uint8_t> plain = BsPatchFromStreams(control, diff, {}, 2);
    // The bytes after the header, which control and diff together may not exceed.
    const int64_t body = int64_t(plain.size()) - 32;
    // In the first row control is right and diff takes the sum to body + 1, the smallest excess.
    // In the others one length is valid and the other so large that adding the two as signed
    // numbers would overflow.
    const struct {
        const char* name;
        int64_t control, diff;
    } lengths[] = {
        {"diff past the patch", int64_t(control.size()), body - int64_t(control.size()) + 1},
        {"control length 2^63-1", INT64_MAX, int64_t(diff.size())},
        {"diff length 2^63-1", int64_t(control.size()), INT64_MAX},
    };
    for (const auto& l : lengths) {
        std::vector<uint8_t> bad = plain;
        quonBsDiffWriteOffset(l.control, bad.data() + 8);
        quonBsDiffWriteOffset(l.diff, bad.data() + 16);
        ExpectCase(l.name, bad, QUON_RESULT_DATA_ERROR, corrupt, {});
    }
    // A compressed stream cut short, and one that is not zlib at all.
    std::vector<uint8_t> cut(diff.begin(), diff.begin() + 3);
    // Three bytes are the two-byte zlib header and one byte of data, so the stream fails by
    // running out, not by a bad header. The extra region is empty, but the diff failure comes
    // before that stream is asked for its end.
    ExpectCase("cut diff stream", BsPatchFromStreams(control, cut, {}, 2), QUON_RESULT_DATA_ERROR,
               "Failed to apply patch: decode of diff block failed", {});
    // zlib wants the first two bytes, read as one number, to be a multiple of 31; 1 * 256 + 2 =
    // 258 is not, so control fails before a triple is decoded.
    ExpectCase("garbage control stream", BsPatchFromStreams({1, 2, 3, 4}, diff, {}, 2),
               QUON_RESULT_DATA_ERROR, "", {});
}

// Each of the three streams must reach its end, with a good Adler-32, by the
// end of the target, even where the triples take none of its last bytes: a
// stream cut before its check value, one with a wrong check value and one
// with bytes after its end are each refused with that stream's message.
TEST(BsPatch, EveryStreamEndsWithItsCheckValueWholeAndStreamed) {
    // One triple (2, 1, 0): the diff bytes 1 and 1 on 10 and 20 give 11 and 21, and 7 is copied
    // after them.
    const std::vector<std::vector<uint8_t>> streams = {ZLibCompress(Words({2, 1, 0})),
                                                       ZLibCompress({1, 1}), ZLibCompress({7})};
    const std::vector<uint8_t> target = {11, 21, 7};
    // In the same order as `streams`, so one index picks both the stream to damage and the message
    // to expect.
    const char* const messages[] = {"Failed to apply patch: decode of ctrl block failed",
                                    "Failed to apply patch: decode of diff block failed",
                                    "Failed to apply patch: decode of extra block failed"};
    ExpectCase("intact", BsPatchFromStreams(streams[0], streams[1], streams[2], 3),
               QUON_RESULT_SUCCESS, "", target);
    // Decoded bytes that no triple takes are read past, not refused.
    ExpectCase("diff longer than its triples",
               BsPatchFromStreams(streams[0], ZLibCompress({1, 1, 9, 9}), streams[2], 3),
               QUON_RESULT_SUCCESS, "", target);
    // Each damage leaves the compressed data itself alone: the last 4 bytes of a zlib stream are
    // its Adler-32. Every target byte can still be decoded, so a form that stopped once the target
    // was full would accept all three.
    const struct {
        const char* name;
        void (*damage)(std::vector<uint8_t>*);
    } damages[] = {
        {"cut before its check value", [](std::vector<uint8_t>* s) { s->resize(s->size() - 4); }},
        {"wrong check value", [](std::vector<uint8_t>* s) { s->back() ^= 0x01; }},
        {"a byte after its end", [](std::vector<uint8_t>* s) { s->push_back(0); }},
    };
    for (int stream = 0; stream < 3; ++stream) {
        for (const auto& d : damages) {
            // Copied afresh each time, so exactly one stream is damaged in each of the nine
            // patches.
            std::vector<std::vector<uint8_t>> bad = streams;
            d.damage(&bad[stream]);
            ExpectCase(std::string(messages[stream]) + ": " + d.name,
                       BsPatchFromStreams(bad[0], bad[1], bad[2], 3), QUON_RESULT_DATA_ERROR,
                       messages[stream], {});
        }
    }
    // An empty target reads no triple, yet its streams must still be whole.
    std::vector<uint8_t> cut = ZLibCompress({});
    // What goes is the check value of an empty stream. No triple is read for an empty target, so
    // only the closing checks can notice.
    cut.resize(cut.size() - 4);
    ExpectCase("empty target, cut control stream",
               BsPatchFromStreams(cut, ZLibCompress({}), ZLibCompress({}), 0),
               QUON_RESULT_DATA_ERROR, messages[0], {});
}

TEST(BsPatch, WholeFormTargetTooSmall) {
    const std::vector<uint8_t> patch = BsPatch({{BsWord(2), BsWord(0), BsWord(0)}, {1, 1}, {}, 2});
    // One byte for a target of two. ExpectCase gives spare room to every patch, so this refusal
    // needs a test of its own.
    uint8_t out[1];
    EXPECT_EQ(quonBsPatchApply(out, 1, kBase.data(), kBase.size(), patch.data(), patch.size()),
              QUON_RESULT_BUFFER_TOO_SMALL);
}

// With a 400-byte budget no read of the patch is longer than 100 bytes, and the result is the whole
// form's.
TEST(BsPatch, StreamedWindowStaysWithinBudget) {
    // Each triple moves the base position by 400 + 47 = 447. The last starts at 39 * 447 = 17433
    // and ends its add at 17833, so the base never runs out and no zeros come into play.
    std::vector<uint8_t> base(20000);
    // i * 7 alone repeats every 256 bytes; the shifted term adds 1 every 512, so a base span read
    // 512 bytes off would change the result.
    for (size_t i = 0; i < base.size(); ++i) base[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    BsPatchParts parts;
    std::vector<uint8_t> target;
    for (int i = 0; i < 40; ++i) {
        const int64_t x = 400, y = 50;
        parts.controlWords.insert(parts.controlWords.end(), {BsWord(x), BsWord(y), BsWord(47)});
        for (int64_t k = 0; k < x; ++k) parts.diff.push_back(static_cast<uint8_t>(k % 3));
        for (int64_t k = 0; k < y; ++k) parts.extra.push_back(static_cast<uint8_t>(i + k));
    }
    // Forty triples of 400 added and 50 copied bytes, 18000 in all.
    parts.targetSize = 40 * 450;
    const std::vector<uint8_t> patch = BsPatch(parts);
    std::vector<uint8_t> whole(parts.targetSize);
    ASSERT_EQ(quonBsPatchApply(whole.data(), whole.size(), base.data(), base.size(), patch.data(),
                               patch.size()),
              QUON_RESULT_SUCCESS);
    std::vector<uint8_t> streamed;
    uint32_t largest = 0;
    // Each stream of the patch may take a quarter of the 400 bytes, which is the limit of 100
    // tested below.
    ASSERT_EQ(BsPatchStreamed(&streamed, base, patch, 400, &largest), QUON_RESULT_SUCCESS);
    EXPECT_EQ(streamed, whole);
    EXPECT_LE(largest, 100u);
    // The first diff byte is 0 % 3 = 0, so the first target byte is the base byte itself.
    EXPECT_EQ(whole[0], uint8_t(base[0]));
    EXPECT_EQ(whole[400], uint8_t(0));  // first extra byte of triple 0
}

TEST(BsPatchStream, ExtractNeedsATripleAndBaseBytes) {
    // A single triple that adds 1 to each of the first two base bytes.
    const std::vector<uint8_t> patch = BsPatch({{BsWord(2), BsWord(0), BsWord(0)}, {1, 1}, {}, 2});
    quonBsDiffPatcher patcher;
    uint32_t allocated = 0;
    // Only the 32 header bytes are offered here; the streams follow through spans.
    ASSERT_EQ(patcher.Initialize(kBase.size(), 400, patch.data(), 32, patch.size(), &allocated),
              QUON_RESULT_SUCCESS);
    uint8_t out[4];
    uint32_t made = 9;
    // No triple is loaded yet, which is an answer of its own and not the same as waiting for
    // input.
    EXPECT_EQ(quonBsPatchStreamExtract(patcher.Stream(), out, 4, &made, nullptr),
              QUON_RESULT_NOT_AVAILABLE);
    // Control and diff in, the base not yet: nothing is produced.
    quonBsDiffSpanRequest request;
    // The test plays the reader of the files. A budget of 400 allows 100 bytes per stream, more
    // than either stream has, so one span each brings them in whole.
    for (uint8_t channel : {quonBsDiffPatcher::kControl, quonBsDiffPatcher::kDiff}) {
        ASSERT_TRUE(patcher.GetNextSpan(channel, &request));
        memcpy(request.buffer, patch.data() + request.offset, request.length);
        ASSERT_EQ(patcher.InsertData(request), QUON_RESULT_SUCCESS);
    }
    // Needs the control bytes inserted above. From here on the triple is loaded and extraction no
    // longer answers QUON_RESULT_NOT_AVAILABLE.
    ASSERT_EQ(patcher.LoadNextControl(), QUON_RESULT_SUCCESS);
    // The base window is empty and no zeros are due, so there is nothing to add to: the call
    // succeeds with 0 bytes and keeps the triple.
    EXPECT_EQ(quonBsPatchStreamExtract(patcher.Stream(), out, 4, &made, nullptr),
              QUON_RESULT_SUCCESS);
    EXPECT_EQ(made, 0u);
    // Asked for after the triple is loaded, because the span comes from it: the base position 0
    // and the add of 2.
    ASSERT_TRUE(patcher.GetNextSpan(quonBsDiffPatcher::kBase, &request));
    EXPECT_EQ(request.offset, 0u);
    EXPECT_EQ(request.length, 2u);
    memcpy(request.buffer, kBase.data(), 2);
    ASSERT_EQ(patcher.InsertData(request), QUON_RESULT_SUCCESS);
    quonBsPatchExtractStats stats{};
    // With the base bytes in, the same triple goes on: 10 + 1 and 20 + 1. The output has room for
    // 4, but the triple holds only 2.
    EXPECT_EQ(quonBsPatchStreamExtract(patcher.Stream(), out, 4, &made, &stats),
              QUON_RESULT_SUCCESS);
    EXPECT_EQ(made, 2u);
    EXPECT_EQ(out[0], 11);
    EXPECT_EQ(out[1], 21);
    EXPECT_EQ(stats.targetBytes, 2u);
    // Equal to the target count because this triple copies nothing.
    EXPECT_EQ(stats.diffBytes, 2u);
}

TEST(BsDiffPatcher, InitializeRefusesTooLittle) {
    const std::vector<uint8_t> patch = BsPatch({{}, {}, {}, 0});
    quonBsDiffPatcher patcher;
    uint32_t allocated = 0;
    // One below the smallest budget ExpectCase streams with: a quarter of 3 leaves no whole byte
    // for a patch stream.
    EXPECT_EQ(patcher.Initialize(10, 3, patch.data(), 32, patch.size(), &allocated),
              QUON_RESULT_INVALID_PARAMETER);
    // The patch size is right, but one byte of the header is not in hand yet.
    EXPECT_EQ(patcher.Initialize(10, 400, patch.data(), 31, patch.size(), &allocated),
              QUON_RESULT_INVALID_PARAMETER);
    // Starts after the two refusals above, so the message looked for belongs to the null header.
    LogCapture log;
    EXPECT_EQ(patcher.Initialize(10, 400, nullptr, 32, patch.size(), &allocated),
              QUON_RESULT_INVALID_PARAMETER);
    EXPECT_TRUE(log.Contains("Failed to parse patch stream header. Error (3)"));
}

}  // namespace
