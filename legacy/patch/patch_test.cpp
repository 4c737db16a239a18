/*
 * Builds small patches in memory, in both the 24-byte-header format and the PTCH chunk format, and
 * checks what the patch library makes of them. Bsdiff forms the difference body, Pack can
 * run-length code it, Legacy or Chunked wraps it in a header with checksums, and Apply runs the
 * result into a buffer. The helpers take sizes and checksums from their arguments, so a failure
 * case is made by passing one odd argument or altering one byte. The last test drives the
 * run-length decoder, the chunk search and the memory reader directly.
 */
#include "legacy/patch/patch.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/debug/error_state.h"
#include "core/hash/md5.h"
#include "legacy/archive/archive_test_support.h"
#include "platform/test_root.h"

namespace {

using namespace Korvalen::Patch;
using Bytes = std::vector<uint8_t>;
using Korvalen::Tessolm::Testing::Append32;

void Put32(std::string& s, uint32_t v) {
    Append32(s, v);
}
// An 8-byte field holding a sign-and-magnitude 32-bit value.
void Put64(std::string& s, int64_t v) {
    Put32(s, v < 0 ? uint32_t(-v) | 0x80000000u : uint32_t(v));
    Put32(s, 0);
}
// The four-byte form used for control triples. The top bit is the sign and the rest the magnitude,
// so -2 becomes 0x80000002, not the two's complement 0xFFFFFFFE.
void PutSigned(std::string& s, int64_t v) {
    Put32(s, v < 0 ? uint32_t(-v) | 0x80000000u : uint32_t(v));
}

// One control step: x target bytes are made by adding diff bytes to source bytes, y bytes are then
// copied from the extra block, and z moves the source position afterwards. Signed members let the
// tests build negative counts too.
struct Triple {
    int64_t x, y, z;
};

// Lays out the 8-byte mark, three 8-byte lengths (control, diff, target) and then the blocks
// themselves, so the header takes 32 bytes and a triple 12. The extra block has no length field:
// it is what remains after the diff. targetSize is not compared with the triples, which lets a
// test state a wrong one.
std::string Bsdiff(const std::vector<Triple>& triples, const std::string& diff,
                   const std::string& extra, uint32_t targetSize) {
    std::string control;
    for (const Triple& t : triples) {
        PutSigned(control, t.x);
        PutSigned(control, t.y);
        PutSigned(control, t.z);
    }
    std::string out = "BSDIFF40";
    Put64(out, int64_t(control.size()));
    Put64(out, int64_t(diff.size()));
    Put64(out, targetSize);
    return out + control + diff + extra;
}

// The header is 24 bytes and its first byte holds that size: four single bytes, then CRC, source
// size and target size at 4 bytes each, then 8 zeros. Tests alter byte 0 for a size mismatch and
// byte 2 for a version mismatch. The CRC covers the string passed here, so another string gives a
// patch that kSource must fail.
std::string Legacy(uint8_t flag, const std::string& source, uint32_t targetSize,
                   const std::string& payload) {
    std::string out;
    out.push_back(24);
    out.push_back(0);
    out.push_back(4);
    out.push_back(char(flag));
    Put32(out,
          uint32_t(crc32(0, reinterpret_cast<const Bytef*>(source.data()), uInt(source.size()))));
    Put32(out, uint32_t(source.size()));
    Put32(out, targetSize);
    out.append(8, '\0');
    return out + payload;
}

// The first 16 bytes are followed by an MD5_ chunk of 40 bytes (tag and size, then the source
// digest and the target digest) and the XFRM chunk. A chunk's size counts its own tag and size
// field, so XFRM with its 4-byte type is 12 plus the payload.
std::string Chunked(const std::string& source, const std::string& target, const char* type,
                    const std::string& payload, bool withMd5 = true) {
    std::string out = "PTCH";
    Put32(out, 0);
    Put32(out, uint32_t(source.size()));
    Put32(out, uint32_t(target.size()));
    if (withMd5) {
        out += "MD5_";
        Put32(out, 40);
        uint8_t digest[16];
        Korvalen::Hash::MD5(digest, source.data(), source.size());
        out.append(reinterpret_cast<char*>(digest), 16);
        Korvalen::Hash::MD5(digest, target.data(), target.size());
        out.append(reinterpret_cast<char*>(digest), 16);
    }
    out += "XFRM";
    Put32(out, uint32_t(12 + payload.size()));
    out += type;
    return out + payload;
}

// Packs bytes with the run-length coder: zero runs and literal runs.
std::string Pack(const std::string& data, uint32_t adjustment) {
    // The top bit of a control byte selects the kind of run and the low seven bits hold its length
    // minus one, hence the limit of 128. Three zeros become 0x02, and "ab" becomes 0x81 'a' 'b'.
    // The leading length is the unpacked size plus the adjustment: 24 for the legacy format, 0 for
    // the chunked one.
    std::string out;
    Put32(out, uint32_t(data.size()) + adjustment);
    for (size_t i = 0; i < data.size();) {
        size_t n = 1;
        if (data[i] == 0) {
            while (i + n < data.size() && data[i + n] == 0 && n < 128) ++n;
            out.push_back(char(n - 1));
        } else {
            while (i + n < data.size() && data[i + n] != 0 && n < 128) ++n;
            out.push_back(char(0x80 + n - 1));
            out.append(data, i, n);
        }
        i += n;
    }
    return out;
}

// Fills the target with 0xEE first, so that bytes a patch leaves unwritten show up in a
// comparison. The capacity may differ from the target size named in the patch.
bool Apply(const std::string& patch, const std::string& source, std::string* target,
           uint32_t capacity) {
    target->assign(capacity, '\xEE');
    return ApplyPatch(reinterpret_cast<const uint8_t*>(patch.data()), uint32_t(patch.size()),
                      reinterpret_cast<uint8_t*>(target->data()), capacity,
                      reinterpret_cast<const uint8_t*>(source.data()), uint32_t(source.size()));
}

// The length of 26 matters to the cases below: from position 24, just 'y' and 'z' remain before
// the end of the source.
const std::string kSource = "abcdefghijklmnopqrstuvwxyz";

TEST(Patches, TransformsOfBothFormats) {
    // Target: 4 bytes of source+diff, 3 extra bytes, then back 5 in the source
    // (seek -5) for 4 more, the last two of which lie outside the source.
    std::string diff = {1, 1, 1, 1, 0, 0, 0x10, 0x20};
    // The counts must use up each block: 4 + 4 diff bytes, 3 + 1 extra bytes, and 4 + 3 + 4 + 1 =
    // 12 target bytes. Where the source position lies outside the source, the diff byte is taken
    // unchanged, hence 0x10 and 0x20 in the result.
    const std::vector<Triple> triples = {{4, 3, 20}, {4, 1, 0}};
    const std::string bsd = Bsdiff(triples, diff, "XYZ!", 12);
    // Positions: a..d +1 -> "bcde"; "XYZ"; source from 4 + 20 = 24: 'y','z' then outside.
    const std::string expected = std::string("bcde") + "XYZ" + "yz" + "\x10\x20" + "!";
    struct Case {
        const char* what;
        std::string patch;
        std::string target;
    };
    const Case cases[] = {
        {"legacy BSDP", Legacy(kLegacyBsdp, kSource, 12, bsd), expected},
        {"legacy BSD0", Legacy(kLegacyBsd0, kSource, 12, Pack(bsd, 24)), expected},
        {"legacy COPY", Legacy(kLegacyCopy, kSource, 5, "hello"), "hello"},
        {"chunked BSDP", Chunked(kSource, expected, "BSDP", bsd), expected},
        {"chunked BSD0", Chunked(kSource, expected, "BSD0", Pack(bsd, 0)), expected},
        {"chunked COPY", Chunked(kSource, kSource, "COPY", ""), kSource},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string target;
        // The capacity is exactly the target size, so success also shows that a transform needs no
        // spare room.
        ASSERT_TRUE(Apply(c.patch, kSource, &target, uint32_t(c.target.size())));
        EXPECT_EQ(target, c.target);
        // Parsed a second time without being applied, to check the source size and checksum that
        // the header carries.
        auto parsed =
            LoadPatch(reinterpret_cast<const uint8_t*>(c.patch.data()), uint32_t(c.patch.size()));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->SourceSize(), kSource.size());
        std::string message;
        EXPECT_TRUE(parsed->VerifySource(reinterpret_cast<const uint8_t*>(kSource.data()),
                                         uint32_t(kSource.size()), &message));
    }
}

// The cases stop the parser at different stages. Cutting a chunked patch to 56 bytes keeps the
// 16-byte start and the 40-byte MD5 chunk but drops XFRM, and the five bytes of "short" cannot
// hold a 24-byte header.
TEST(Patches, ParseMessages) {
    struct Case {
        std::string patch;
        const char* message;
    };
    std::string badSize = Legacy(kLegacyCopy, kSource, 5, "hello");
    badSize[0] = 25;
    std::string badVersion = Legacy(kLegacyCopy, kSource, 5, "hello");
    badVersion[2] = 3;
    const Case cases[] = {
        {Chunked(kSource, kSource, "COPY", "", false), "New style patch - couldn't find MD5 chunk"},
        {Chunked(kSource, kSource, "COPY", "").substr(0, 56),
         "New style patch - couldn't find transform chunk"},
        {"short", "Failed to read old-style header - too short?"},
        {badSize, "Old style patch - header size mismatch"},
        {badVersion, "Old style patch - version mismatch"},
        {Legacy(8, kSource, 5, "hello"), "Old style patch - Invalid flag for transform type"},
    };
    for (const Case& c : cases) {
        PatchWindow window;
        window.data = reinterpret_cast<const uint8_t*>(c.patch.data());
        // With total and loaded equal, the whole patch counts as already in the window.
        window.total = window.loaded = uint32_t(c.patch.size());
        window.stream = &NullStream::Instance();
        std::string message;
        EXPECT_EQ(ParsePatch(window, &message), nullptr) << c.message;
        EXPECT_EQ(message, c.message);
    }
}

// Covers checksums, block counts that disagree, malformed packed data, buffers that are too small
// and transforms that are not applied. What a refused patch leaves inside the capacity is not
// checked.
TEST(Patches, EveryFailureIsRefusedWithoutWritingPastTheTarget) {
    const std::vector<Triple> one = {{4, 0, 0}};
    const std::string diff(4, '\1');
    struct Case {
        const char* what;
        std::string patch;
        uint32_t capacity;
        std::string source;
    };
    // In the later negative case the target position would go 4, 2, 4, 6 and the diff position 4,
    // 2, 4, so a check of the totals alone would pass it. The explicit lengths 9 and 7 keep the
    // zero bytes in the packed strings, and "abcd" is a literal of its own because its letters
    // would otherwise extend the hex escape before them.
    const Case cases[] = {
        {"source CRC differs", Legacy(kLegacyBsdp, "other source", 4, Bsdiff(one, diff, "", 4)), 4,
         kSource},
        {"extra byte left over", Legacy(kLegacyBsdp, kSource, 4, Bsdiff(one, diff, "!", 4)), 4,
         kSource},
        {"add past the target", Legacy(kLegacyBsdp, kSource, 3, Bsdiff(one, diff, "", 3)), 3,
         kSource},
        {"difference runs out", Legacy(kLegacyBsdp, kSource, 4, Bsdiff(one, "\1\1", "", 4)), 4,
         kSource},
        {"extra runs out", Legacy(kLegacyBsdp, kSource, 6, Bsdiff({{4, 2, 0}}, diff, "!", 6)), 6,
         kSource},
        {"control runs out", Legacy(kLegacyBsdp, kSource, 8, Bsdiff(one, diff, "", 8)), 8, kSource},
        {"negative add", Legacy(kLegacyBsdp, kSource, 4, Bsdiff({{-4, 0, 0}}, diff, "", 4)), 4,
         kSource},
        // Taken as it stands, the second triple would step back over bytes
        // already written, and the third would make every count come out.
        {"negative add in a later triple",
         Legacy(kLegacyBsdp, kSource, 6, Bsdiff({{4, 0, 0}, {-2, 2, 0}, {2, 0, 0}}, diff, "!!", 6)),
         6, kSource},
        {"target size field differs", Legacy(kLegacyBsdp, kSource, 4, Bsdiff(one, diff, "", 5)), 4,
         kSource},
        {"capacity below the target", Legacy(kLegacyBsdp, kSource, 4, Bsdiff(one, diff, "", 4)), 3,
         kSource},
        {"packed length below 24",
         Legacy(kLegacyBsd0, kSource, 4,
                std::string("\x10\0\0\0\x83"
                            "abcd",
                            9)),
         4, kSource},
        {"literal run past the end",
         Chunked(kSource, "abcd", "BSD0", std::string("\x28\0\0\0\x85xy", 7)), 4, kSource},
        {"copy into a smaller target", Chunked(kSource, kSource, "COPY", ""), 10, kSource},
        {"COUP", Chunked(kSource, kSource, "COUP", ""), 26, kSource},
        {"legacy COUP", Legacy(kLegacyCoup, kSource, 4, "abcd"), 4, kSource},
        {"not a difference", Legacy(kLegacyBsdp, kSource, 4, std::string(40, 'x')), 4, kSource},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Eight guard bytes follow the capacity; a write running past it would change them and
        // fail the comparison below.
        std::string target(c.capacity + 8, '\xEE');
        const bool ok = ApplyPatch(
            reinterpret_cast<const uint8_t*>(c.patch.data()), uint32_t(c.patch.size()),
            reinterpret_cast<uint8_t*>(target.data()), c.capacity,
            reinterpret_cast<const uint8_t*>(c.source.data()), uint32_t(c.source.size()));
        EXPECT_FALSE(ok);
        EXPECT_EQ(target.substr(c.capacity), std::string(8, '\xEE'));
    }
    // An unknown transform is recorded.
    const std::string unknown = Chunked(kSource, kSource, "CPOG", "");
    std::string target(26, 0);
    EXPECT_FALSE(Apply(unknown, kSource, &target, 26));
    EXPECT_EQ(Korvalen::Debug::GetThreadErrorState()->chain->code, 1006);
    // rfind with a start of 0 tests for a prefix and leaves the rest of the message open.
    EXPECT_EQ(std::string(Korvalen::Debug::GetThreadErrorState()->chain->message)
                  .rfind("Korvalen::Patch::ApplyTransform - apply patch error ", 0),
              0u);
    // Source checks give their messages.
    std::string message;
    const std::string other = "zz";
    const std::string l = Legacy(kLegacyCopy, kSource, 1, "x");
    auto legacy = LoadPatch(reinterpret_cast<const uint8_t*>(l.data()), uint32_t(l.size()));
    // The two bytes "zz" do not match the checksum of kSource. The message is compared by prefix,
    // up to where the hash digits begin.
    EXPECT_FALSE(legacy->VerifySource(reinterpret_cast<const uint8_t*>(other.data()), 2, &message));
    EXPECT_EQ(message.rfind("(CRC mismatch: expected 0x", 0), 0u);
    const std::string v2 = Chunked(kSource, kSource, "COPY", "");
    auto chunked = LoadPatch(reinterpret_cast<const uint8_t*>(v2.data()), uint32_t(v2.size()));
    EXPECT_FALSE(
        chunked->VerifySource(reinterpret_cast<const uint8_t*>(other.data()), 2, &message));
    EXPECT_EQ(message.rfind("(MD5 mismatch: expected 0x", 0), 0u);
}

TEST(Patches, RunLengthCodesAndChunkWalks) {
    std::vector<uint8_t> out;
    // Announces 7 bytes: 0x02 gives three zeros, 0x81 two literals, and 0x7F asks for 128 zeros
    // where 2 remain. An adjustment of 8 would make the size 7 - 8.
    const uint8_t packed[] = {7, 0, 0, 0, 0x02, 0x81, 'a', 'b', 0x7F};
    ASSERT_TRUE(UnpackRunLength(packed, sizeof(packed), 0, &out));
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0, 'a', 'b', 0, 0}));  // the last run is clamped
    EXPECT_FALSE(UnpackRunLength(packed, sizeof(packed), 8, &out));   // underflow
    // Announces 0x7FFFFFFF bytes with a single control byte behind them, which can yield 128 at
    // most.
    const uint8_t huge[] = {0xFF, 0xFF, 0xFF, 0x7F, 0x7F};
    EXPECT_FALSE(UnpackRunLength(huge, sizeof(huge), 0, &out));  // beyond 128 per control byte

    // The MD5 chunk found in a file through its read operation.
    platform::ScopedTestRoot root("legacy_patch");
    const std::string path = root.str() + "/p.bin";
    const std::string chunked = Chunked(kSource, kSource, "COPY", "");
    Korvalen::Tessolm::Testing::WriteFile(path, chunked);
    System_Tessolm::FileRef file = System_Tessolm::OpenOnDisk(path.c_str(), 0);
    uint32_t position = 0;
    ChunkHeader header;
    ASSERT_TRUE(FindMd5ChunkInFile(file, &position, &header));
    // The position is that of the MD5_ tag itself, right after the 16-byte start.
    EXPECT_EQ(position, 16u);
    EXPECT_EQ(header.size, 40u);
    MemoryReader reader{reinterpret_cast<const uint8_t*>(chunked.data()), uint32_t(chunked.size())};
    char tag[4];
    EXPECT_TRUE(reader.Read(16, tag, 4));
    // The patch is 16 + 40 + 12 = 68 bytes long, so 4 bytes at 66 cross the end; the read must
    // fail as a whole.
    EXPECT_FALSE(reader.Read(uint32_t(chunked.size()) - 2, tag, 4));
}

}  // namespace
