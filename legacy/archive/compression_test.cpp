/*
 * Tests the compression dispatcher, the zero-run coder and the implode decoder with round trips,
 * hand-built byte strings and damaged input. Small generators make repeatable data with chosen
 * traits, and two helpers wrap the dispatcher: one returns just the bytes kept, the other decodes
 * them into a guarded buffer of a given capacity. That capacity matters in each decode, since a
 * source exactly as long as its destination counts as stored data and is copied, not decoded. The
 * error tests read the calling thread's newest record right after a failed call.
 */
#include "legacy/archive/compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/debug/error_state.h"
#include "legacy/archive/explode.h"
#include "legacy/archive/implode_test_support.h"

namespace {

using namespace System_SComp;
using Bytes = std::vector<uint8_t>;

// The head of the chain is the newest record: after types 18 and 77 are refused in turn, it shows
// 77. Read it before another failing call adds its own.
const Korvalen::Debug::ErrorRecord* LastError() {
    return Korvalen::Debug::GetThreadErrorState()->chain;
}

// Repeats one line and cuts it at n bytes, so the text may end in mid-line. It holds no zero byte,
// which leaves the zero-run coder nothing to shrink.
Bytes Text(size_t n) {
    Bytes out;
    const std::string line = "the quick brown fox jumps over the lazy dog 0123456789\n";
    while (out.size() < n) out.insert(out.end(), line.begin(), line.end());
    out.resize(n);
    return out;
}

// A fixed seed gives the same bytes on each run, because the C++ standard fixes the sequence of
// std::mt19937.
Bytes Random(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes out(n);
    for (auto& b : out) b = uint8_t(random());
    return out;
}

// Literal stretches, short zero runs that stay literal, and long zero runs
// of every length class of the zero-run coder.
Bytes Runs(size_t n) {
    Bytes out;
    std::mt19937 random(3);
    // A run code stands for its value plus 3 zeros, so one code covers 3 to 130. 131 and 132 leave
    // one or two zeros, too few for a second code; 133 = 130 + 3 just fills two, and 263 = 2 * 130
    // + 3 fills three.
    const size_t runs[] = {1, 2, 3, 4, 129, 130, 131, 132, 133, 134, 263, 500};
    for (size_t i = 0; out.size() < n; ++i) {
        // A literal code holds at most 128 bytes, so every fifth stretch, at 129, is the shortest
        // that needs a second one.
        const size_t literal = i % 5 == 0 ? 129 : 1 + random() % 140;
        // Literals are 1 to 255, never 0; a stray zero would lengthen the run beside it and miss
        // the length meant.
        for (size_t k = 0; k < literal; ++k) out.push_back(uint8_t(1 + random() % 255));
        out.insert(out.end(), runs[i % 12], 0);
    }
    out.resize(n);
    return out;
}

// Text lines between zero runs: both steps of type 34 shrink it.
Bytes TextRuns(size_t n) {
    Bytes out;
    const Bytes line = Text(70);
    for (size_t i = 0; out.size() < n; ++i) {
        out.insert(out.end(), line.begin(), line.end());
        // Runs start at 40 zeros and grow by one each round; past 130 they take more than one run
        // code.
        out.insert(out.end(), 40 + i % 300, 0);
    }
    out.resize(n);
    return out;
}

// Returns the bytes Compress kept. A result as long as the data is the data itself, without a type
// byte, so callers compare sizes before they look at byte 0.
Bytes CompressWith(const Bytes& data, std::initializer_list<Candidate> candidates,
                   uint8_t* needChecksum = nullptr) {
    Bytes out(data.size());
    uint32_t length = 0;
    // Neither 0 nor 1, so a flag that Compress left unset would show in the callers' checks.
    uint8_t flag = 9;
    EXPECT_TRUE(Compress(&flag, out.data(), &length, data.data(), uint32_t(data.size()),
                         int(candidates.size()), candidates.begin()));
    if (needChecksum) *needChecksum = flag;
    out.resize(length);
    return out;
}

// Returns the verdict of Decompress. The capacity doubles as the destination length, so passing
// the stored size by chance would turn a decode into a plain copy.
bool DecompressTo(const Bytes& stored, uint32_t capacity, Bytes* out) {
    // Guard bytes behind the destination catch a write past its end.
    Bytes buffer(capacity + 16, 0xAB);
    uint32_t length = capacity;
    const bool ok = Decompress(buffer.data(), &length, stored.data(), uint32_t(stored.size()));
    for (size_t i = capacity; i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i], 0xAB) << "overrun at " << i;
    // Trims the guard bytes too; after a failure the output is empty, whatever was partly written.
    buffer.resize(ok ? length : 0);
    *out = buffer;
    return ok;
}

// Each result is decoded with the original size as capacity, which is what lets data that did not
// shrink come back as a copy. The one-byte case can't shrink, as the type byte alone would fill
// it.
TEST(SComp, EveryTypeRoundTripsEveryKindOfData) {
    struct Case {
        const char* name;
        Bytes data;
    };
    const Case cases[] = {{"zeros", Bytes(5000, 0)},
                          {"text", Text(4096)},
                          {"runs", Runs(20000)},
                          {"one", Bytes(1, 7)},
                          {"tail", {9, 9, 9, 9, 0, 0, 0, 0, 1, 0, 0}}};
    const uint8_t types[] = {kTypeZlib, kTypeZeroRun, kTypeZeroRunZlib};
    for (const Case& c : cases) {
        for (uint8_t type : types) {
            for (uint8_t level : {0, 1, 2}) {
                const Bytes stored = CompressWith(c.data, {{type, level}});
                ASSERT_LE(stored.size(), c.data.size()) << c.name;
                if (stored.size() < c.data.size()) {
                    EXPECT_EQ(stored[0], type) << c.name;
                }
                Bytes back;
                ASSERT_TRUE(DecompressTo(stored, uint32_t(c.data.size()), &back))
                    << c.name << " type " << int(type);
                EXPECT_EQ(back, c.data) << c.name << " type " << int(type);
            }
        }
    }
}

// Source and destination are the same buffer, so the second candidate must still find the input
// intact after the first was tried, and decoding must not overwrite coded bytes it has yet to
// read. The null first argument shows that the checksum flag is optional.
TEST(SComp, InPlaceCompressAndDecompress) {
    const Bytes data = Runs(8192);
    Bytes buffer = data;
    uint32_t length = 0;
    const Candidate candidates[] = {{32, 0}, {2, 0}};
    ASSERT_TRUE(Compress(nullptr, buffer.data(), &length, buffer.data(), uint32_t(buffer.size()), 2,
                         candidates));
    ASSERT_LT(length, data.size());
    uint32_t out = uint32_t(data.size());
    ASSERT_TRUE(Decompress(buffer.data(), &out, buffer.data(), length));
    EXPECT_EQ(out, data.size());
    EXPECT_EQ(buffer, data);
}

TEST(SComp, ZeroRunCoderLayout) {
    uint8_t flag = 0;
    const Bytes zeros = CompressWith(Bytes(1000, 0), {{32, 0}}, &flag);
    // Type 32, then the length 1000 as big-endian 0x000003E8. Seven codes 0x7F give 7 * 130 = 910
    // zeros, and 0x57 (87 + 3) gives the last 90.
    EXPECT_EQ(zeros, (Bytes{32, 0, 0, 0x03, 0xE8, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x57}));
    EXPECT_EQ(flag, 1);

    // Five zeros, then 01 00 00: the last three bytes go out as one literal
    // code asking for 128 bytes, cut short by the original length.
    uint32_t n = 0;
    Bytes coded(32);
    const Bytes data{0, 0, 0, 0, 0, 1, 0, 0};
    ASSERT_TRUE(ZeroRunEncode(data.data(), 8, coded.data(), 32, &n));
    coded.resize(n);
    EXPECT_EQ(coded, (Bytes{0, 0, 0, 8, 0x02, 0xFF, 1, 0, 0}));
    Bytes back;
    ASSERT_TRUE(DecompressTo(Bytes{32, 0, 0, 0, 8, 0x02, 0xFF, 1, 0, 0}, 20, &back));
    EXPECT_EQ(back, data);

    // The coder fails rather than reach its capacity.
    EXPECT_FALSE(ZeroRunEncode(data.data(), 8, coded.data(), 9, &n));
    // The coding takes 9 bytes, so 10 is the smallest capacity that works.
    EXPECT_TRUE(ZeroRunEncode(data.data(), 8, coded.data(), 10, &n));
}

TEST(SComp, ChoosesTheSmallestAndKeepsDataNothingShrinks) {
    // Random bytes: nothing is smaller, the data stays as it is.
    const Bytes random = Random(4096, 1);
    uint8_t flag = 0;
    EXPECT_EQ(CompressWith(random, {{2, 0}}, &flag), random);
    EXPECT_EQ(CompressWith(random, {}), random);

    // Zero runs with a little text: the zero-run coder beats zlib on few
    // bytes; on long text zlib wins.
    const Bytes sparse = Runs(600);
    const Bytes a = CompressWith(sparse, {{32, 0}});
    const Bytes b = CompressWith(sparse, {{2, 1}});
    const Bytes best = CompressWith(sparse, {{32, 0}, {2, 1}});
    // The smaller one wins; a tie goes to the later candidate.
    EXPECT_EQ(best, b.size() <= a.size() ? b : a);
    // The two codings differ, so the check above really tells which candidate won.
    EXPECT_NE(a, b);
    const Bytes text = Text(8192);
    // Without zero bytes the run step only adds its length and literal codes, so type 34 gives
    // zlib more to carry than type 2 does.
    const Bytes chosen = CompressWith(text, {{32, 0}, {2, 1}, {34, 1}}, &flag);
    EXPECT_EQ(chosen[0], kTypeZlib);
    EXPECT_EQ(flag, 0);  // zlib sectors need no checksum of their own
    // Type 8 is offered but never chosen; 16 and 48 have no method.
    EXPECT_EQ(CompressWith(text, {{8, 0}, {16, 0}, {48, 0}}), text);
}

TEST(SComp, TypeThirtyFourIsInflatedFirstThenRunDecoded) {
    const Bytes data = TextRuns(30000);
    const Bytes stored = CompressWith(data, {{34, 0}});
    ASSERT_EQ(stored[0], kTypeZeroRunZlib);
    // By hand: the body inflates to the zero-run coding of the data.
    Bytes runs(data.size());
    // In: the room in the buffer; out: the length of the run coding, which the run decoder then
    // needs.
    uLongf runLength = uLongf(runs.size());
    ASSERT_EQ(uncompress(runs.data(), &runLength, stored.data() + 1, uLong(stored.size() - 1)),
              Z_OK);
    uint32_t decoded = 0;
    Bytes back(data.size());
    ASSERT_TRUE(ZeroRunDecode(runs.data(), uint32_t(runLength), back.data(), uint32_t(back.size()),
                              &decoded));
    EXPECT_EQ(back, data);
    ASSERT_TRUE(DecompressTo(stored, uint32_t(data.size()), &back));
    EXPECT_EQ(back, data);
}

// The dispatcher reports a refused type as the record's code. Types 16 and 48 are passed over as
// candidates when compressing, but as the type byte of stored data they are errors.
TEST(SComp, RefusalsAndUnknownTypesPushTheirRecords) {
    const Bytes text = Text(1000);
    Bytes out(text.size());
    uint32_t length = 0;
    const Candidate lzma{18, 0};
    EXPECT_FALSE(
        Compress(nullptr, out.data(), &length, text.data(), uint32_t(text.size()), 1, &lzma));
    EXPECT_EQ(LastError()->code, 18);
    EXPECT_STREQ(LastError()->message, "System_SComp::Compress - Lzma compression isn't enabled");
    const Candidate unknown{77, 0};
    EXPECT_FALSE(
        Compress(nullptr, out.data(), &length, text.data(), uint32_t(text.size()), 1, &unknown));
    EXPECT_EQ(LastError()->code, 77);
    EXPECT_STREQ(LastError()->message, "System_SComp::Compress - Unrecognized Compression Type");

    Bytes back;
    for (uint8_t type : {uint8_t(16), uint8_t(18), uint8_t(48), uint8_t(99)}) {
        EXPECT_FALSE(DecompressTo(Bytes{type, 1, 2, 3}, 100, &back));
        EXPECT_EQ(LastError()->code, type);
        EXPECT_STREQ(LastError()->message,
                     "System_SComp::Decompress - Unrecognized Compression Type");
    }
    EXPECT_FALSE(DecompressTo(Bytes(10, 1), 9, &back));
    EXPECT_EQ(LastError()->code, 87);
    // rfind with position 0 tests for a prefix: destination size 9, then source size 10. The rest
    // of the message is left open.
    EXPECT_EQ(
        std::string(LastError()->message).rfind("System_SComp::Decompress - size error 9 10 ", 0),
        0u);
    EXPECT_FALSE(DecompressTo(Bytes{}, 9, &back));
    EXPECT_EQ(LastError()->code, 87);
}

TEST(SComp, StoredDataOfTheDestinationLengthIsCopiedUnread) {
    Bytes back;
    // The first byte would name zlib, but the length says the data is stored.
    const Bytes stored{2, 0xFF, 0xFE, 0xFD};
    ASSERT_TRUE(DecompressTo(stored, 4, &back));
    EXPECT_EQ(back, stored);
}

TEST(SComp, DamagedDataFailsWithoutWritingPastTheDestination) {
    const Bytes data = TextRuns(10000);
    const Bytes zlibStored = CompressWith(data, {{2, 0}});
    const Bytes runStored = CompressWith(data, {{32, 0}});
    const Bytes bothStored = CompressWith(data, {{34, 0}});
    Bytes back;
    for (const Bytes* stored : {&zlibStored, &runStored, &bothStored}) {
        // Data that had not shrunk would be stored without a type byte, and the cases below would
        // then test no decoder.
        ASSERT_LT(stored->size(), data.size());
        // Cut short, or decoded into too small a destination.
        EXPECT_FALSE(
            DecompressTo(Bytes(stored->begin(), stored->end() - 3), uint32_t(data.size()), &back));
        // One byte short of the original length is already too small; a partial result does not
        // count as success.
        EXPECT_FALSE(DecompressTo(*stored, uint32_t(data.size() - 1), &back));
    }
    // A zero-run header that claims more than its codes give.
    EXPECT_FALSE(DecompressTo(Bytes{32, 0, 0, 0, 50, 0x05, 0x05}, 50, &back));
    // 0x85 announces six literals (5 + 1), but two follow.
    EXPECT_FALSE(DecompressTo(Bytes{32, 0, 0, 0, 60, 0x85, 1, 2}, 100, &back));
    // The announced length 0x100 = 256 exceeds the capacity of 200.
    EXPECT_FALSE(DecompressTo(Bytes{32, 0, 0, 1, 0, 0x7F}, 200, &back));
    // The length field needs four bytes after the type; here there are three.
    EXPECT_FALSE(DecompressTo(Bytes{32, 0, 0, 0}, 200, &back));
}

TEST(SComp, ImplodedDataDecodes) {
    // The published example: "AIAIAIAIAIAIA".
    Bytes back;
    const Bytes sample{8, 0x00, 0x04, 0x82, 0x24, 0x25, 0x8F, 0x80, 0x7F};
    ASSERT_TRUE(DecompressTo(sample, 100, &back));
    EXPECT_EQ(std::string(back.begin(), back.end()), "AIAIAIAIAIAIA");

    struct Case {
        bool coded;
        int dictionary;
        Bytes data;
    };
    // Together the cases cover raw and coded literals and the three dictionary sizes 4, 5 and 6.
    const Case cases[] = {{false, 4, Text(1500)},
                          {true, 5, Text(2000)},
                          {true, 6, Runs(3000)},
                          {false, 6, Random(700, 2)},
                          {true, 4, Bytes{1, 1}}};
    for (const Case& c : cases) {
        const std::string coded = Testing::ImplodeWriter::Encode(
            std::string(c.data.begin(), c.data.end()), c.coded, c.dictionary);
        // The writer produces a bare imploded stream; the dispatcher wants the type byte in front,
        // while Explode below takes the stream without it.
        Bytes stored{kTypeImplode};
        stored.insert(stored.end(), coded.begin(), coded.end());
        // Imploded data can come out longer than its source. One more than the larger size keeps
        // the capacity different from the stored length, so the data is decoded and not copied.
        const uint32_t capacity = uint32_t(std::max(c.data.size(), stored.size()) + 1);
        ASSERT_TRUE(DecompressTo(stored, capacity, &back)) << c.dictionary;
        EXPECT_EQ(back, c.data) << c.dictionary;
        // Too small a destination, and data cut before its end code.
        uint32_t produced = 0;
        Bytes small(c.data.size() - 1 + 1);
        EXPECT_FALSE(Explode(reinterpret_cast<const uint8_t*>(coded.data()), uint32_t(coded.size()),
                             small.data(), uint32_t(c.data.size() - 1), &produced));
        EXPECT_FALSE(Explode(reinterpret_cast<const uint8_t*>(coded.data()),
                             uint32_t(coded.size() - 1), small.data(), uint32_t(small.size()),
                             &produced));
    }
    uint32_t produced = 0;
    uint8_t out[16];
    // Bad headers, and a copy from before the start of the output.
    const uint8_t badMode[] = {2, 4, 0};
    // 7 lies outside the dictionary sizes 4 to 6.
    const uint8_t badDictionary[] = {0, 7, 0};
    // The low bit of 0x01 starts a copy while the output is still empty, so whatever its distance,
    // it reaches too far back.
    const uint8_t earlyCopy[] = {0, 4, 0x01, 0x00, 0x00};
    EXPECT_FALSE(Explode(badMode, 3, out, 16, &produced));
    EXPECT_FALSE(Explode(badDictionary, 3, out, 16, &produced));
    EXPECT_FALSE(Explode(earlyCopy, 5, out, 16, &produced));
}

TEST(SComp, ZlibWorksInTheCallingThreadsOwnArena) {
    const Bytes text = Text(20000);
    CompressWith(text, {{2, 0}});
    // Read at once, because the next zlib call on this thread replaces the figure.
    const size_t used = ArenaBytesInUse();
    EXPECT_GT(used, 0u);
    EXPECT_LE(used, kArenaSize);
    // Small inputs get a small window, so their state takes less of the arena.
    CompressWith(Text(200), {{2, 0}});
    EXPECT_LT(ArenaBytesInUse(), used);
    size_t other = 1;
    // A new thread has made no zlib call, so it must see 0; a shared arena would show the main
    // thread's use. Starting at 1 proves the value was written.
    std::thread([&] { other = ArenaBytesInUse(); }).join();
    EXPECT_EQ(other, 0u);
}

}  // namespace
