/*
 * Checks the e-spec parsers against tables of short texts, covering the encoding kind, zlib,
 * gdeflate, BCn and encryption arguments, block layouts, header sizes and equivalence. Most tests
 * walk a local case table, call one parser per row, and compare the result code, the parsed fields
 * and the last captured log line. The log capture is shared by the rows of a test, so it is
 * cleared before each row that checks a message. A block layout that parsed is copied out for
 * comparison and then freed.
 */
#include "quon/src/codec/encoding_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"

namespace {

// Owns a copy of one parsed block entry. The defaulted comparison lets gtest compare whole
// vectors, so a wrong size, count or specifier text in one entry fails the row.
struct Entry {
    uint32_t size, count;
    std::string eSpec;
    bool operator==(const Entry&) const = default;
};

// Flattens a parsed layout into comparable values. The specifier is a begin/end range rather than
// a terminated string, so both pointers are needed to build the text.
std::vector<Entry> Entries(const quonBlockESpec& b) {
    std::vector<Entry> out;
    for (uint32_t i = 0; i < b.entryCount; ++i) {
        out.push_back({b.entries[i].blockSize, b.entries[i].blockCount,
                       std::string(b.entries[i].eSpecBegin, b.entries[i].eSpecEnd)});
    }
    return out;
}

// Finding the kind ignores case and surrounding blanks but does not check argument ranges:
// "z:{99}" is still zlib, although ZLibArguments shows level 10 refused. Letters must stand alone
// ("nz" is invalid), and arguments need the colon, so "b{256K*=z}" is invalid too.
TEST(ESpec, Kinds) {
    const struct {
        const char* text;
        quonEncodingKind kind;
    } cases[] = {
        {"n", QUON_ENCODING_KIND_NONE},
        {" N ", QUON_ENCODING_KIND_NONE},
        {"z", QUON_ENCODING_KIND_ZLIB},
        {"z:{9,lz4hc}", QUON_ENCODING_KIND_LZ4HC},
        {"z:{,lz4hc}", QUON_ENCODING_KIND_LZ4HC},
        {"z:{99}", QUON_ENCODING_KIND_ZLIB},
        {"c:2", QUON_ENCODING_KIND_BCPACK},
        {"e:{00,,n}", QUON_ENCODING_KIND_ENCRYPTION},
        {"B:{256K*=Z}", QUON_ENCODING_KIND_BLOCK_TABLE},
        {"b{256K*=z}", QUON_ENCODING_KIND_INVALID},
        {"g", QUON_ENCODING_KIND_GDEFLATE},
        {"x", QUON_ENCODING_KIND_INVALID},
        {"nz", QUON_ENCODING_KIND_INVALID},
        {"", QUON_ENCODING_KIND_INVALID},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quonESpecGetEncodingKind(c.text, nullptr), c.kind) << c.text;
    // This check is stricter than the kind lookup. "N" has kind none above yet fails here, and so
    // does a colon with nothing after it; only the blanks around a lowercase n are tolerated.
    EXPECT_EQ(quonESpecIsNone(" n\t", nullptr), QUON_RESULT_SUCCESS);
    EXPECT_EQ(quonESpecIsNone("N", nullptr), QUON_RESULT_INVALID_PARAMETER);
    EXPECT_EQ(quonESpecIsNone("n:", nullptr), QUON_RESULT_INVALID_PARAMETER);
}

// Without arguments the level is 9 and the window 15 bits. An empty first argument keeps the
// default level, as in "z:{,lz4hc}", but a variant name cannot take its place, so "z:{zlib}"
// fails.
TEST(ESpec, ZLibArguments) {
    tarn::log::LogCapture log;
    // Rows with a nonzero result carry filler in the four value columns, which are not compared.
    // In "z:{09}" the number ends after the leading zero, which is why the message quotes '0' and
    // not '09'.
    const struct {
        const char* text;
        quonResult result;
        int level, window;
        // Compared with sizeDerivedWindow. The rvk argument sets that flag and leaves windowBits
        // at 15.
        uint8_t rvk;
        uint32_t variant;
        const char* message;  // the last line, or null for none
    } cases[] = {
        {"z", 0, 9, 15, 0, 0, nullptr},
        {"z:6", 0, 6, 15, 0, 0, nullptr},
        {"z:{6,rvk}", 0, 6, 15, 1, 0, nullptr},
        {"z:{9,zlib,15}", 0, 9, 15, 0, 0, nullptr},
        {"z:{9,12}", 0, 9, 12, 0, 0, nullptr},
        {"z:{ 6 , 15 }", 0, 6, 15, 0, 0, nullptr},
        {"z:{,lz4hc}", 0, 9, 15, 0, 1, nullptr},
        {"z:{9,15,15}", 0, 9, 15, 0, 0, "Zlib window bit count was specified multiple times."},
        {"z:{9,14,15}", 3, 9, 14, 0, 0,
         "Invalid encoding specifier: zlib window bit counts do not match"},
        {"z:{10}", 3, 9, 15, 0, 0,
         "Invalid encoding specifier: invalid z-compression level '10'. The valid range is [1, 9]"},
        {"z:{09}", 3, 9, 15, 0, 0,
         "Invalid encoding specifier: invalid z-compression level '0'. The valid range is [1, 9]"},
        {"z:{9,16}", 3, 9, 15, 0, 0,
         "Invalid encoding specifier: invalid zlib window bit count '16'. The valid range is [8, "
         "15]"},
        {"z:{9,fast}", 3, 9, 15, 0, 0,
         "Invalid encoding specifier: unknown encoding variant 'fast}'"},
        {"z:{zlib}", 3, 9, 15, 0, 0, nullptr},
        {"z:{9", 3, 9, 15, 0, 0, nullptr},
        {"z:9}", 3, 9, 15, 0, 0, nullptr},
        {"z:9 x", 3, 9, 15, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        // Without this, a row that expects silence would see the message of the row before it.
        log.Clear();
        quonZLibParams p;
        EXPECT_EQ(quonESpecParseZLib(c.text, nullptr, &p), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(p.level, c.level) << c.text;
            EXPECT_EQ(p.windowBits, c.window) << c.text;
            EXPECT_EQ(p.sizeDerivedWindow, c.rvk) << c.text;
            EXPECT_EQ(p.variant, c.variant) << c.text;
        }
        // An empty last line stands for no message, which covers both successful rows and syntax
        // errors that are refused silently.
        EXPECT_EQ(log.Last(), c.message ? c.message : "") << c.text;
    }
    // The multiple-times warning comes before the mismatch error.
    log.Clear();
    quonZLibParams p;
    quonESpecParseZLib("z:{9,14,15}", nullptr, &p);
    // Has to be an ASSERT: it leaves the test when the count is wrong, before the next line
    // indexes the list.
    ASSERT_EQ(log.Lines().size(), 2u);
    // Severity 3 marks the warning. It also appears for "z:{9,15,15}", where the repeated values
    // agree and parsing still succeeds.
    EXPECT_EQ(log.Lines()[0].severity, 3u);
}

// Both parsers take a single number, braced or bare: 1 to 12 for g and 1 to 7 for c. A lone "c"
// gives 1, and a second argument as in "c:1,2" is refused.
TEST(ESpec, GDeflateAndBCPack) {
    tarn::log::LogCapture log;
    int32_t level = 0;
    EXPECT_EQ(quonESpecParseGDeflate("g:{12}", nullptr, &level), QUON_RESULT_SUCCESS);
    EXPECT_EQ(level, 12);
    EXPECT_EQ(quonESpecParseGDeflate("g:13", nullptr, &level), QUON_RESULT_INVALID_PARAMETER);
    EXPECT_EQ(
        log.Last(),
        "Invalid encoding specifier: invalid g-compression level '13'. The valid range is [1, 12]");
    uint32_t bcn = 0;
    EXPECT_EQ(quonESpecParseBCPack("c", nullptr, &bcn), QUON_RESULT_SUCCESS);
    EXPECT_EQ(bcn, 1u);
    EXPECT_EQ(quonESpecParseBCPack("c:7", nullptr, &bcn), QUON_RESULT_SUCCESS);
    EXPECT_EQ(bcn, 7u);
    EXPECT_EQ(quonESpecParseBCPack("c:8", nullptr, &bcn), QUON_RESULT_INVALID_PARAMETER);
    EXPECT_EQ(log.Last(), "Invalid encoding specifier: invalid BCn '8'. The valid range is [1, 7]");
    EXPECT_EQ(quonESpecParseBCPack("c:1,2", nullptr, &bcn), QUON_RESULT_INVALID_PARAMETER);
}

TEST(ESpec, Encryption) {
    tarn::log::LogCapture log;
    quonEncryptionParams p;
    // Sixteen hex digits become eight key ID bytes in the order they are written, so the first
    // byte is 0x00 and the last 0x77.
    ASSERT_EQ(quonESpecParseEncryption("e:{0011223344556677,A1B2,z}", nullptr, &p), 0);
    EXPECT_EQ(p.keyId[0], 0x00);
    EXPECT_EQ(p.keyId[7], 0x77);
    EXPECT_EQ(p.ivLength, 2u);
    // Only two IV bytes are given. Comparing all eight also checks that the parser fills the rest
    // with zeros.
    const uint8_t iv[8] = {0xA1, 0xB2};
    EXPECT_EQ(std::memcmp(p.iv, iv, 8), 0);
    EXPECT_EQ(std::string(p.nestedBegin, p.nestedEnd), "z");

    // An empty IV is valid and has length 0. The nested specifier runs up to the brace that closes
    // the encryption arguments, so its own commas and braces stay part of it.
    ASSERT_EQ(quonESpecParseEncryption("e:{0011223344556677,,b:{1K*=z:{6,15}}}", nullptr, &p), 0);
    EXPECT_EQ(p.ivLength, 0u);
    EXPECT_EQ(std::string(p.nestedBegin, p.nestedEnd), "b:{1K*=z:{6,15}}");

    // The key ID must have exactly 16 digits, and the message depends on how it misses: 14 digits
    // are reported as 7 bytes, while 15 or 18 digits count as bad hex. The IV may have at most 8
    // bytes, so 18 digits fail there as well.
    const struct {
        const char* text;
        const char* message;
    } errors[] = {
        {"e",
         "Invalid encoding specifier: encryption requires key ID, IV, and nested eSpec "
         "arguments"},
        {"e:{00112233445566,00,z}",
         "Invalid encoding specifier: truncated encryption key ID in '"
         "e:{00112233445566,00,z}'. Expected 8 bytes, but got 7"},
        {"e:{001122334455667,00,z}",
         "Invalid encoding specifier: invalid encryption key ID in '"
         "e:{001122334455667,00,z}'. Expected hex encoded bytes"},
        {"e:{001122334455667788,00,z}",
         "Invalid encoding specifier: invalid encryption key ID in '"
         "e:{001122334455667788,00,z}'. Expected hex encoded bytes"},
        {"e:{0011223344556677}",
         "Invalid encoding specifier: missing encryption IV and nested "
         "eSpec in 'e:{0011223344556677}'"},
        {"e:{0011223344556677,001122334455667788,z}",
         "Invalid encoding specifier: invalid encryption IV in "
         "'e:{0011223344556677,001122334455667788,z}'. Expected hex encoded bytes"},
        {"e:{0011223344556677,00}",
         "Invalid encoding specifier: missing nested eSpec for "
         "encryption in 'e:{0011223344556677,00}'"},
        {"e:{0011223344556677,00,z:{9",
         "Invalid encoding specifier: invalid encryption sub "
         "e-spec in 'e:{0011223344556677,00,z:{9'"},
    };
    for (const auto& e : errors) {
        log.Clear();
        EXPECT_EQ(quonESpecParseEncryption(e.text, nullptr, &p), QUON_RESULT_INVALID_PARAMETER)
            << e.text;
        EXPECT_EQ(log.Last(), e.message);
    }
    // An unclosed argument brace is refused without a message.
    log.Clear();
    EXPECT_EQ(quonESpecParseEncryption("e:{0011223344556677,00,z", nullptr, &p), 3);
    EXPECT_EQ(log.Last(), "");
}

// A star after a size repeats the block and puts what is left in a last entry: 1000000 is 3 *
// 262144 + 213568. That entry is present even when nothing is left, so 2048 bytes in 1K blocks end
// with {0, 1}. A lone star takes the remainder as one block, here 3000 - 2 * 1024 = 952.
TEST(ESpec, BlockLayouts) {
    const struct {
        const char* text;
        uint64_t rawSize;
        std::vector<Entry> entries;
        uint8_t ich;
    } cases[] = {
        {"b:256K*=z", 1000000, {{262144, 3, "z"}, {213568, 1, "z"}}, 0},
        {"B:{256K*=Z}", 1000000, {{262144, 3, "Z"}, {213568, 1, "Z"}}, 0},
        {"b:1K=n,1K=z", 2048, {{1024, 1, "n"}, {1024, 1, "z"}}, 0},
        {"b:1K*=z", 2560, {{1024, 2, "z"}, {512, 1, "z"}}, 0},
        {"b:1K*=z", 2048, {{1024, 2, "z"}, {0, 1, "z"}}, 0},
        {"b:*=z", 0, {{0, 1, "z"}}, 0},
        {"b:{ich, 1K * 2 = z:{6,15}, *=n}", 3000, {{1024, 2, "z:{6,15}"}, {952, 1, "n"}}, 1},
        {"b:{1M*2=e:{0011223344556677,00,z},10=n}",
         2 * 1048576 + 10,
         {{1048576, 2, "e:{0011223344556677,00,z}"}, {10, 1, "n"}},
         0},
        {"b:100=n,", 100, {{100, 1, "n"}}, 0},
    };
    for (const auto& c : cases) {
        quonBlockESpec b;
        // The layout is read only after a successful parse, and each successful parse is paired
        // with a free.
        ASSERT_EQ(quonESpecParseBlocks(c.rawSize, c.text, nullptr, &b), QUON_RESULT_SUCCESS)
            << c.text;
        EXPECT_EQ(Entries(b), c.entries) << c.text;
        EXPECT_EQ(b.contentHashes, c.ich) << c.text;
        EXPECT_EQ(b.dynamic, 0u);
        quonBlockESpecFree(&b);
    }
    quonBlockESpec b;
    // Two stars select dynamic sizing. The raw size is not matched against anything, and the
    // single entry has size and count 0 because only the specifier and the average size, 64 *
    // 1024, are known.
    ASSERT_EQ(quonESpecParseBlocks(123, "b:64K**=z", nullptr, &b), QUON_RESULT_SUCCESS);
    EXPECT_EQ(b.dynamic, 1u);
    EXPECT_EQ(b.averageBlockSize, 65536u);
    EXPECT_EQ(Entries(b), (std::vector<Entry>{{0, 0, "z"}}));
    quonBlockESpecFree(&b);
    // The average may be left out when parsing, which gives 0. The file encoder refuses such a
    // layout in its own validation.
    ASSERT_EQ(quonESpecParseBlocks(5, "b:{ich,**=n}", nullptr, &b), QUON_RESULT_SUCCESS);
    EXPECT_EQ(b.averageBlockSize, 0u);
    EXPECT_EQ(b.contentHashes, 1);
    quonBlockESpecFree(&b);
}

// Fixed blocks must add up to the raw size exactly, and at most one variable or dynamic
// instruction is allowed. Syntax errors, and a size too large to represent, fail without a
// message.
TEST(ESpec, BlockErrors) {
    tarn::log::LogCapture log;
    const struct {
        const char* text;
        uint64_t rawSize;
        const char* message;
    } cases[] = {
        {"b:1K=n,1K=z", 2049,
         "Invalid encoding specifier: block encoding doesn't match raw size for e-spec "
         "'b:1K=n,1K=z'"},
        {"b:2K=n,*=z", 2047,
         "Invalid encoding specifier: variable block encoding doesn't match raw size for e-spec "
         "'b:2K=n,*=z'"},
        {"b:1K=n,64K**=z", 1,
         "Invalid encoding specifier: multiple instructions detected while using dynamic sizing "
         "in e-spec 'b:1K=n,64K**=z'"},
        {"b:64K**=z,1K=n", 1,
         "Invalid encoding specifier: multiple instructions detected while using dynamic sizing "
         "in e-spec 'b:64K**=z,1K=n'"},
        {"b:1K*=z,*=n", 5000,
         "Invalid encoding specifier: multiple variable blocks detected in e-spec "
         "'b:1K*=z,*=n'"},
        {"b:0=n", 0, "Invalid encoding specifier: block size must not be zero"},
        {"b:1*0=n", 0, "Invalid encoding specifier: block count must not be zero"},
        {"b{256K*=z}", 1, ""},
        {"b:{1=n", 1, ""},
        {"b:1=n}", 1, ""},
        {"b:1=z:{9", 1, ""},
        {"b:1n", 1, ""},
        {"b:99999999999M=n", 1, ""},
    };
    for (const auto& c : cases) {
        log.Clear();
        quonBlockESpec b;
        EXPECT_EQ(quonESpecParseBlocks(c.rawSize, c.text, nullptr, &b),
                  QUON_RESULT_INVALID_PARAMETER)
            << c.text;
        // A failed parse leaves an empty layout, so these rows have nothing to free.
        EXPECT_EQ(b.entries, nullptr);
        EXPECT_EQ(b.entryCount, 0u);
        EXPECT_EQ(log.Last(), c.message) << c.text;
    }
}

// The header takes 12 bytes plus 24 per block, or 40 per block with ich, which adds a 16-byte
// hash. 1000000 bytes in 256K blocks make 4 blocks, so 108 or 172 bytes. The empty trailing entry
// of an even split is not counted: 2048 bytes in 1K blocks need 60. Dynamic layouts fail because
// their block count is not known from the size alone.
TEST(ESpec, HeaderSizes) {
    const struct {
        const char* text;
        uint64_t rawSize;
        quonResult result;
        uint32_t size;
    } cases[] = {
        {"b:256K*=z", 1000000, 0, 12 + 4 * 24},
        {"b:{ich,256K*=z}", 1000000, 0, 12 + 4 * 40},
        {"b:1K*=z", 2048, 0, 12 + 2 * 24},
        {"b:*=z", 0, 0, 12 + 24},  // one empty block
        {"b:64K**=z", 1 << 20, 7, 0},
        {"b:1*=n", 0x1000000, 3, 0},
        {"z", 10, 3, 0},
        {"b:1K=n", 10, 3, 0},
    };
    for (const auto& c : cases) {
        uint32_t size = 0;
        EXPECT_EQ(quonESpecGetEncodingHeaderSize(c.text, c.rawSize, &size), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(size, c.size) << c.text;
        }
    }
}

// Equivalent here means that the first specifier is the encrypted form of the second. Two equal
// plain specifiers are therefore not equivalent, and the raw sizes must match. Case and blanks in
// the nested specifier do not matter.
TEST(ESpec, Equivalence) {
    const char* enc = "e:{0011223344556677,00,z}";
    EXPECT_TRUE(quonESpecIsEquivalent(enc, nullptr, 100, "Z", nullptr, 100));
    EXPECT_TRUE(quonESpecIsEquivalent("e:{0011223344556677,,z:{6, 15}}", nullptr, 100, "Z:{6,15}",
                                      nullptr, 100));
    EXPECT_FALSE(quonESpecIsEquivalent(enc, nullptr, 100, "Z", nullptr, 101));
    EXPECT_FALSE(quonESpecIsEquivalent("z", nullptr, 100, "z", nullptr, 100));
    EXPECT_FALSE(quonESpecIsEquivalent(enc, nullptr, 100, "n", nullptr, 100));
    // Block layouts are compared block by block: the sizes have to line up, and each encrypted
    // block must wrap the specifier of its plain counterpart.
    EXPECT_TRUE(
        quonESpecIsEquivalent("b:{1K*2=e:{0011223344556677,01,z},*=e:{0011223344556677,"
                              "01,n}}",
                              nullptr, 3000, "b:{1K*2=z,*=n}", nullptr, 3000));
    EXPECT_FALSE(quonESpecIsEquivalent("b:{1K*=e:{0011223344556677,01,z}}", nullptr, 3000,
                                       "b:{1K*=n}", nullptr, 3000));
    EXPECT_FALSE(quonESpecIsEquivalent("b:{1K*=z}", nullptr, 3000, "b:{1K*=z}", nullptr, 3000));
    EXPECT_FALSE(quonESpecIsEquivalent("b:{2K*=e:{0011223344556677,01,z}}", nullptr, 3000,
                                       "b:{1K*=z}", nullptr, 3000));
}

}  // namespace
