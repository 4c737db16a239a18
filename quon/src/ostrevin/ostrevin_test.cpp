/*
 * Checks the cipher at two levels: the raw keystream functions against fixed vectors and against
 * each other, and the object cipher and key loading built on them. The one-block path serves as
 * the reference, and the wider paths and split calls have to give its bytes and, for a whole call,
 * its final state. Zero-filled buffers are used where the keystream itself is wanted, since XOR
 * with zero leaves it bare. The key tests share a fixture that points KORVALEN_ROOT at a test
 * folder, writes key files below it and afterwards puts the variable back.
 */
#include "quon/src/ostrevin/ostrevin.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_md5.h"
#include "core/zc/zc_test_folder.h"
#include "platform/known_folders.h"
#include "quon/src/ostrevin/salsa20.h"

namespace {

// Takes two digits per byte, in either case, and drops an odd last digit. std::stoi throws on a
// pair that does not start with a number, so a mistyped vector ends the test.
std::vector<uint8_t> FromHex(const char* hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    }
    return out;
}

// The standard fixes the output of std::mt19937, so a given seed yields the same bytes in each run
// and a failing size can be reproduced.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(random());
    return out;
}

// Start-up code of another file may already encrypt: this object runs before
// the library's own start-up objects, since the test objects link first.
struct StartUpKeystream {
    // Both states start alike and 1024 bytes is a multiple of 512 and 256, so the bulk call runs
    // wholly in the widest path the processor has, with no tail for the one-block path.
    StartUpKeystream() {
        const uint8_t key[16] = {1, 2, 3};
        const uint8_t nonce[8] = {4, 5};
        std::vector<uint8_t> bulk(1024, 0x5a), scalar(1024, 0x5a);
        quonSalsa20State a, b;
        quonSalsa20Init(&a, key, nonce, 0);
        quonSalsa20Init(&b, key, nonce, 0);
        quonSalsa20Xor(&a, bulk.data(), uint32_t(bulk.size()));
        quonSalsa20XorScalar(&b, scalar.data(), uint32_t(scalar.size()));
        // The outcome is stored instead of asserted because no test is running yet during
        // start-up; WorksFromStartUpCode reads it later.
        matches = bulk == scalar;
    }
    bool matches = false;
};
const StartUpKeystream g_startUpKeystream;

TEST(Salsa20, WorksFromStartUpCode) {
    EXPECT_TRUE(g_startUpKeystream.matches);
}

// Published Salsa20/20 keystreams for 128-bit keys.
TEST(Salsa20, MatchesPublishedVectors) {
    {
        // Key 80 00 .. 00, IV 0: the first test vector of the 128-bit set.
        uint8_t key[16] = {0x80};
        uint8_t nonce[8] = {};
        quonSalsa20State state;
        quonSalsa20Init(&state, key, nonce, 0);
        // XOR into zeros leaves the keystream itself in the buffer.
        std::vector<uint8_t> stream(64, 0);
        quonSalsa20Xor(&state, stream.data(), 64);
        EXPECT_EQ(stream,
                  FromHex("4DFA5E481DA23EA09A31022050859936DA52FCEE218005164F267CB65F5CFD7F"
                          "2B4F97E0FF16924A52DF269515110A07F9E460BC65EF95DA58F740B7D1DBB0AA"));
    }
    {
        // The 16-byte-key expansion example: key 1..16, nonce 101..108,
        // counter bytes 109..116.
        uint8_t key[16], nonce[8];
        for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i + 1);
        for (int i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(101 + i);
        uint64_t counter = 0;
        // Goes from the highest byte down, so 109 ends up as the lowest byte of the counter. The
        // low counter word is then 109, 110, 111, 112 in little-endian order, as the example lays
        // them out.
        for (int i = 7; i >= 0; --i) counter = counter << 8 | uint64_t(109 + i);
        quonSalsa20State state;
        quonSalsa20Init(&state, key, nonce, counter);
        std::vector<uint8_t> stream(64, 0);
        quonSalsa20Xor(&state, stream.data(), 64);
        const std::vector<uint8_t> expected = {
            39,  173, 46,  248, 30,  200, 82,  17,  48,  67, 254, 239, 37,  18,  13,  247,
            241, 200, 61,  144, 10,  55,  50,  185, 6,   47, 246, 253, 143, 86,  187, 225,
            134, 85,  110, 246, 161, 163, 43,  235, 231, 94, 171, 51,  145, 214, 112, 29,
            14,  232, 5,   16,  151, 140, 183, 141, 171, 9,  122, 181, 104, 182, 177, 193};
        EXPECT_EQ(stream, expected);
    }
}

// The four-block path gives the bytes of the one-block path for every length
// class, and a stream split into 64-byte multiples equals one call.
TEST(Salsa20, FourBlockPathAndPiecesMatchOneBlockPath) {
    uint8_t key[16], nonce[8];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i * 7 + 3);
    for (int i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(i * 11);
    // The sizes hit each split between the paths. With AVX2, 768 is one eight-block and one
    // four-block pass, while 1000 is 512 + 256 + 232 bytes, the last part being three single
    // blocks and a 40-byte tail.
    for (uint32_t size :
         {1u, 63u, 64u, 255u, 256u, 257u, 511u, 512u, 768u, 1000u, 4096u, 65536u + 77u}) {
        const std::vector<uint8_t> plain = RandomBytes(size, size);
        // A counter near 2^32 checks the carry into the high word in both paths.
        for (uint64_t start : {uint64_t(0), uint64_t(0xFFFFFFFE)}) {
            // From 0xFFFFFFFE the first two blocks still have a high word of 0 and the third is
            // the first with 1, so sizes above 128 bytes use a carried counter.
            std::vector<uint8_t> fast = plain, slow = plain, pieces = plain;
            quonSalsa20State a, b, c;
            quonSalsa20Init(&a, key, nonce, start);
            quonSalsa20Init(&b, key, nonce, start);
            quonSalsa20Init(&c, key, nonce, start);
            quonSalsa20Xor(&a, fast.data(), size);
            quonSalsa20XorScalar(&b, slow.data(), size);
            ASSERT_EQ(fast, slow) << size << " from " << start;
            // The states must agree too: a path that made the right bytes but miscounted its
            // blocks would spoil the next call on the same stream.
            EXPECT_EQ(std::memcmp(a.words, b.words, sizeof(a.words)), 0);
            // Every instruction-set variant this processor has.
            for (int path = 0; path < 5; ++path) {
                std::vector<uint8_t> variant = plain;
                quonSalsa20State v;
                quonSalsa20Init(&v, key, nonce, start);
                quonSalsa20XorWithPath(&v, variant.data(), size, path);
                ASSERT_EQ(variant, slow) << size << " path " << path;
            }
            // 1000 bytes are cut into 64, 320, 128 and a last 488; 257 bytes into 64 and 193. The
            // pieces are multiples of 64 because a partial block uses up its whole counter value,
            // and the rest of that block would be lost to the next call.
            uint32_t done = 0;
            for (uint32_t piece : {64u, 320u, 128u}) {
                // Stops while at least one byte is left, so the closing call has data for every
                // size.
                if (size - done <= piece) break;
                quonSalsa20Xor(&c, pieces.data() + done, piece);
                done += piece;
            }
            quonSalsa20Xor(&c, pieces.data() + done, size - done);
            EXPECT_EQ(pieces, fast) << size;
        }
    }
}

// The offset is a byte position in the object, so a reader may decrypt pieces in separate calls
// that start inside a block.
TEST(CdnCipher, PiecesAtAnyOffsetEqualOneCall) {
    quonCdnCipherKey key;
    for (int i = 0; i < 16; ++i) key.bytes[i] = static_cast<uint8_t>(0xA0 + i);
    uint8_t cdnKey[16];
    for (int i = 0; i < 16; ++i) cdnKey[i] = static_cast<uint8_t>(i);
    const std::vector<uint8_t> plain = RandomBytes(200, 1);
    std::vector<uint8_t> whole = plain, pieces = plain;
    quonCdnCipherXor(whole.data(), 200, 0, key, cdnKey);
    // Without this a cipher that changed nothing would pass the comparisons of pieces and whole.
    EXPECT_NE(whole, plain);
    // The pieces join without gap or overlap: 0 to 10, 10 to 74, 74 to 130, 130 to 200. The last
    // three start inside a block, at bytes 10, 10 and 2 of blocks 0, 1 and 2.
    const uint32_t offsets[] = {0, 10, 74, 130}, sizes[] = {10, 64, 56, 70};
    for (int i = 0; i < 4; ++i) {
        quonCdnCipherXor(pieces.data() + offsets[i], sizes[i], offsets[i], key, cdnKey);
    }
    EXPECT_EQ(pieces, whole);

    // 5 bytes at offset 62: two bytes of keystream block 0, three of block 1.
    std::vector<uint8_t> five(5, 0);
    quonCdnCipherXor(five.data(), 5, 62, key, cdnKey);
    std::vector<uint8_t> stream(128, 0);
    quonSalsa20State state;
    // Pins down the mapping: the last eight bytes of the CDN key are the nonce, and block 0 is the
    // start of the object.
    quonSalsa20Init(&state, key.bytes, cdnKey + 8, 0);
    quonSalsa20Xor(&state, stream.data(), 128);
    EXPECT_EQ(five, std::vector<uint8_t>(stream.begin() + 62, stream.begin() + 67));

    // Decrypting is the same operation.
    quonCdnCipherXor(whole.data(), 200, 0, key, cdnKey);
    EXPECT_EQ(whole, plain);
}

// Setting the root before asking for the key folder keeps the key files these tests write inside
// the test folder.
class OstrevinKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = getenv("KORVALEN_ROOT");
        // Copied into a string at once, because the setenv below may invalidate the pointer getenv
        // returned.
        saved_ = old ? old : "";
        // Tells an unset variable from one set to an empty string, which saved_ alone cannot do.
        hadRoot_ = old != nullptr;
        setenv("KORVALEN_ROOT", root_.Path().c_str(), 1);
        char folder[kQuonOstrevinPathSize];
        // A failure here skips the test body, but TearDown still runs and restores the variable.
        ASSERT_EQ(quonCdnCipherGetKeyFolder(folder), QUON_RESULT_SUCCESS);
        folder_ = folder;
        // std::ofstream creates no folders, so WriteKeyFile needs this one in place.
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override {
        if (hadRoot_) {
            setenv("KORVALEN_ROOT", saved_.c_str(), 1);
        } else {
            unsetenv("KORVALEN_ROOT");
        }
    }
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // test loads it. Writing a name again replaces the old content.
    void WriteKeyFile(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::ofstream(folder_ + "/" + name + ".osk", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // A key file is 16 key bytes followed by the first four bytes of their MD5 digest. The key
    // runs from 0x30 to 0x3F, so its start printed in hexadecimal would read 303132, the text
    // KeyFiles looks for in the log.
    static std::vector<uint8_t> GoodKeyFile() {
        std::vector<uint8_t> file(20);
        for (int i = 0; i < 16; ++i) file[i] = static_cast<uint8_t>(0x30 + i);
        uint8_t digest[16];
        zcMD5(digest, file.data(), 16);
        std::memcpy(file.data() + 16, digest, 4);
        return file;
    }

    zcTestFolder root_;
    std::string folder_, saved_;
    bool hadRoot_ = false;
};

TEST_F(OstrevinKeyTest, FolderIsUnderRoamingAppData) {
    const std::string roaming = platform::KnownFolderPath(platform::KnownFolder::RoamingAppData);
    EXPECT_EQ(folder_, roaming + "/Tarnwick/Ostrevin");
    char path[kQuonOstrevinPathSize];
    ASSERT_EQ(quonCdnCipherGetKeyPath(path, "live"), QUON_RESULT_SUCCESS);
    EXPECT_EQ(std::string(path), folder_ + "/live.osk");
}

TEST_F(OstrevinKeyTest, HexNameIsTheKeyItself) {
    tarn::log::LogCapture log;
    uint8_t key[16];
    ASSERT_EQ(quonCdnCipherLoadKey("00112233445566778899AABBccddeeff", key), QUON_RESULT_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(key, key + 16), FromHex("00112233445566778899aabbccddeeff"));
    // Stops the test here if nothing was logged, since back() on an empty list is undefined.
    ASSERT_FALSE(log.Lines().empty());
    EXPECT_EQ(log.Lines().back().severity, 2u);
    EXPECT_EQ(log.Last(), "Treating ostrevin key name as key instead of file.");

    // One non-hexadecimal character makes it a file name; the file is missing.
    EXPECT_EQ(quonCdnCipherLoadKey("00112233445566778899aabbccddeefg", key),
              QUON_RESULT_BAD_OSTREVIN_KEY);
    // Error 2 is ENOENT, which shows that the name went on to a file lookup and was not refused as
    // a name.
    EXPECT_TRUE(log.Contains("Failed to open ostrevin key file. Error (2): "));
}

TEST_F(OstrevinKeyTest, KeyFiles) {
    tarn::log::LogCapture log;
    uint8_t key[16];
    const std::vector<uint8_t> good = GoodKeyFile();
    WriteKeyFile("good", good);
    ASSERT_EQ(quonCdnCipherLoadKey("good", key), QUON_RESULT_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(key, key + 16),
              std::vector<uint8_t>(good.begin(), good.begin() + 16));

    // One byte to each side of the right length: 19 cuts off the last checksum byte, 21 appends a
    // zero.
    for (size_t length : {19u, 21u}) {
        std::vector<uint8_t> bad = good;
        bad.resize(length, 0);
        WriteKeyFile("short", bad);
        EXPECT_EQ(quonCdnCipherLoadKey("short", key), QUON_RESULT_BAD_OSTREVIN_KEY);
        EXPECT_EQ(log.Last(), "Unsupported ostrevin key file. Length was " +
                                  std::to_string(length) + ", but expected 20.");
        // The good key loaded above was still in the array before the first bad file, so zeros
        // prove that a failed load leaves no old key behind.
        EXPECT_EQ(std::vector<uint8_t>(key, key + 16), std::vector<uint8_t>(16, 0));
    }
    std::vector<uint8_t> crc = good;
    // Flips one bit of the stored checksum and leaves length and key alone, so the hash comparison
    // is the check that has to fail.
    crc[19] ^= 1;
    WriteKeyFile("crc", crc);
    EXPECT_EQ(quonCdnCipherLoadKey("crc", key), QUON_RESULT_BAD_OSTREVIN_KEY);
    EXPECT_EQ(log.Last(), "Invalid ostrevin key file. Key hash did not match CRC.");
    // No log line shows the key bytes.
    for (const auto& line : log.Lines()) EXPECT_EQ(line.text.find("303132"), std::string::npos);
}

TEST_F(OstrevinKeyTest, NamesThatAreNotPlainFileNamesAreRefused) {
    tarn::log::LogCapture log;
    uint8_t key[16];
    // With this file present, "../Ostrevin/good" would lead to a valid key if it were used as a
    // path, so the refusal must come from the name.
    WriteKeyFile("good", GoodKeyFile());
    EXPECT_EQ(quonCdnCipherLoadKey("", key), QUON_RESULT_INVALID_PARAMETER);
    EXPECT_EQ(quonCdnCipherLoadKey(nullptr, key), QUON_RESULT_INVALID_PARAMETER);
    for (const char* name : {"../Ostrevin/good", "sub/good", "..", "a\\b"}) {
        EXPECT_EQ(quonCdnCipherLoadKey(name, key), QUON_RESULT_INVALID_PARAMETER) << name;
    }
    char path[kQuonOstrevinPathSize];
    // 800 characters exceed the 780-byte buffer by themselves, however short the key folder's path
    // is.
    EXPECT_EQ(quonCdnCipherGetKeyPath(path, std::string(800, 'a').c_str()),
              QUON_RESULT_UNKNOWN_FAILURE);
    EXPECT_EQ(log.Last(), "Path to ostrevin key name is too long. It exceeds 780 characters.");
}

}  // namespace
