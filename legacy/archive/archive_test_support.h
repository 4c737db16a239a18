/*
 * Assembles a whole archive in one string, from front to back, then reads such a file back as a
 * record. The string's length at each step is the position of the next item, so stored files come
 * first, the tables that point at them follow, and the header is written last over space kept at
 * the start. One index ties a file to its block entry, its hash slot's block index and its place
 * in the attributes. Each entry's position and size must be set before its data is enciphered,
 * because an adjusted key depends on both.
 */
#pragma once

// Builds Tessolm archives for tests straight from the format's tables: files
// stored plain or as single units compressed by the dispatcher, the special
// files, classic tables (optionally compressed), the hi-block table, version-3
// MD5s and the compact tables. Also opens such a file as an archive record.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/hash/md5.h"
#include "legacy/archive/archive.h"
#include "legacy/archive/compact_tables.h"
#include "legacy/archive/compression.h"
#include "legacy/archive/crypt.h"
#include "legacy/archive/global_context.h"
#include "legacy/archive/implode_test_support.h"
#include "legacy/archive/io_stack.h"

namespace Korvalen::Tessolm::Testing {

// One file to store and how to store it. sectors wins over compress; encrypt without compress also
// goes through the sector path, but with no offset table. implode and checksums act only together
// with sectors, and keyAdjusted only together with encrypt.
struct FixtureFile {
    std::string name;
    std::string data;
    bool compress = false;  // single unit through the dispatcher (zlib)
    uint16_t locale = 0;
    uint8_t platform = 0;
    // Joined to the entry's flags as they are; the stored bytes do not change with them.
    uint32_t extraFlags = 0;
    uint64_t fileTime = 0;
    // Sectors with an offset table: compressed through the dispatcher, or
    // with the implode writer; enciphered with the file key (optionally
    // adjusted by position and size); with a table of Adler-32 checksums.
    bool sectors = false;
    bool implode = false;
    bool encrypt = false;
    bool keyAdjusted = false;
    bool checksums = false;
    uint64_t fileSize = 0;   // when set, the entry's size in place of the data's (patch files)
    std::string md5Of = {};  // when set, the content whose MD5 the attributes give (patch files)
};

// rawChunkSize adds MD5s behind every stored file as well, whatever the version. Only
// attributeFlags and listfile add files of their own, and these count towards the block and hash
// tables.
struct FixtureOptions {
    uint16_t version = 1;
    uint16_t sectorShift = 3;  // 512 << shift bytes per sector
    uint32_t hashCount = 0;    // 0: the smallest power of two above the file count
    bool compressTables = false;
    bool hiBlockTable = false;
    uint32_t rawChunkSize = 0;   // version 3: table MD5s are checked
    bool compactTables = false;  // version 2 or 3: HET and BET written too
    bool listfile = true;
    uint32_t attributeFlags = 0x7;         // 0: no "(attributes)"
    std::vector<std::string> extraListed;  // names listed but not stored
};

// Shifting byte by byte gives little-endian order on any host: 100 becomes 64 00 00 00 in hex.
inline void Append32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char(v >> (8 * i)));
}
inline void Append64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(char(v >> (8 * i)));
}

// Compressed with candidate (2, 0), or the data itself when it does not shrink.
inline std::string CompressForArchive(const std::string& data) {
    // The buffer starts as large as the input; the length handed back by the call then cuts it to
    // the bytes in use.
    std::string out = data;
    uint32_t length = 0;
    const System_SComp::Candidate candidate{2, 0};
    // Empty data never reaches the compressor, so an empty file has a stored size of 0, though
    // Build still gives it the compression flags.
    if (data.empty()) return out;
    System_SComp::Compress(nullptr, out.data(), &length, data.data(), uint32_t(data.size()), 1,
                           &candidate);
    out.resize(length);
    return out;
}

// Set files and options, then call Build. It works on a copy of files and replaces the results
// below on each call, so one writer can build again after a change.
class ArchiveWriter {
public:
    std::vector<FixtureFile> files;
    FixtureOptions options;
    // Filled by Build: the block entries and hash slots written.
    std::vector<BlockEntry> blocks;
    std::vector<HashEntry> hashes;
    ArchiveHeader header;
    // Where the stored hash table lies (for tests that damage it).
    uint64_t hashTablePos = 0;

    std::string Build() {
        std::vector<FixtureFile> all = files;
        std::vector<std::string> names;
        for (const auto& f : files) names.push_back(f.name);
        for (const auto& extra : options.extraListed) names.push_back(extra);
        // Only the listed names are sorted; the block entries keep the order of files. The special
        // files are added later and so do not appear in the list.
        std::sort(names.begin(), names.end());
        if (options.listfile) {
            std::string text;
            // The last name needs its break too, since ParseListfile makes no name of text after
            // the last one.
            for (const auto& n : names) text += n + "\r\n";
            all.push_back({"(listfile)", text});
        }
        const bool withAttributes = options.attributeFlags != 0;
        // Added empty before its content is made, so that n and the per-file arrays already
        // include it. Its own CRC and MD5 are therefore those of empty data.
        if (withAttributes) all.push_back({"(attributes)", ""});
        const uint32_t n = uint32_t(all.size());
        if (withAttributes) all.back().data = Attributes(all, n);

        // Reserves exactly the bytes Encode will write for this version, so the first file starts
        // right behind the header and is not overwritten by it.
        std::string archive(HeaderSizeForVersion(options.version), '\0');
        blocks.assign(n, BlockEntry{});
        for (uint32_t i = 0; i < n; ++i) {
            const FixtureFile& f = all[i];
            BlockEntry& e = blocks[i];
            // Position and size go in before the branches below, as Key reads both for an adjusted
            // key.
            e.filePos = archive.size();
            e.fileSize = f.data.size();
            e.flags = kBlockExists | f.extraFlags;
            std::string stored = f.data;
            if (f.sectors || (f.encrypt && !f.compress)) {
                stored = Sectored(f, e);
            } else if (f.compress) {
                stored = CompressForArchive(f.data);
                // Set even when the data did not shrink and is stored as it was.
                e.flags |= kBlockCompressed | kBlockSingleUnit;
                if (f.encrypt) {
                    e.flags |= kBlockEncrypted | (f.keyAdjusted ? uint32_t(kBlockKeyAdjusted) : 0u);
                    stored = Encipher(stored, Key(f, e));
                }
            }
            e.storedSize = stored.size();
            if (f.fileSize) e.fileSize = f.fileSize;
            archive += stored;
            // The digests follow the stored bytes but are not part of storedSize; they only move
            // the next item further back.
            if (options.rawChunkSize) archive += ChunkMD5s(stored);
        }
        // Must be a power of two, because slots are found by masking, and at least n, or the probe
        // below would never find a free slot. The computed count is strictly above n: 4 files give
        // 8 slots, so at least one stays empty.
        uint32_t hashCount = options.hashCount;
        if (!hashCount)
            for (hashCount = 1; hashCount <= n; hashCount <<= 1) {
            }
        hashes.assign(hashCount,
                      HashEntry{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFF, 0xFF, kHashEntryEmpty});
        for (uint32_t i = 0; i < n; ++i) {
            // Linear probing from the name's home slot, wrapping at the end: with 8 slots, a name
            // whose slot 7 is taken tries 0 next. Names are not compared, so the same name in two
            // locales gets two slots.
            uint32_t slot = HashName(all[i].name.c_str(), kHashTableOffset) & (hashCount - 1);
            while (hashes[slot].blockIndex != kHashEntryEmpty) slot = (slot + 1) & (hashCount - 1);
            hashes[slot] = HashEntry{HashName(all[i].name.c_str(), kHashNameA),
                                     HashName(all[i].name.c_str(), kHashNameB),
                                     all[i].locale,
                                     all[i].platform,
                                     0,
                                     i};
        }

        ArchiveHeader h;
        h.formatVersion = options.version;
        h.sectorSizeShift = options.sectorShift;
        h.hashTableCount = hashCount;
        h.blockTableCount = n;
        h.rawChunkSize = options.rawChunkSize;
        if (options.compactTables) {
            // The block entries must be final here, as the BET is built from them and each HET
            // insertion takes the finished BET.
            BetTable bet(n, 0);
            bet.Build(blocks);
            HetTable het(n, 64);
            for (uint32_t i = 0; i < n; ++i) het.Insert(all[i].name.c_str(), i, bet);
            std::string betBytes(bet.SerializedSize(), '\0');
            bet.Serialize(reinterpret_cast<uint8_t*>(betBytes.data()), betBytes.size());
            std::string hetBytes(het.SerializedSize(), '\0');
            het.Serialize(reinterpret_cast<uint8_t*>(hetBytes.data()), hetBytes.size());
            h.hetTablePos = archive.size();
            std::string stored = CompactTable(kHetTag, hetBytes, kHashTableKey);
            h.hetTableSize = stored.size();
            // Size and MD5 cover the table as stored: its plain 12-byte prefix and the body after
            // compression and enciphering.
            Korvalen::Hash::MD5(h.hetTableMD5, stored.data(), stored.size());
            archive += stored;
            h.betTablePos = archive.size();
            stored = CompactTable(kBetTag, betBytes, kBlockTableKey);
            h.betTableSize = stored.size();
            Korvalen::Hash::MD5(h.betTableMD5, stored.data(), stored.size());
            archive += stored;
        }

        std::string hashBytes;
        for (const HashEntry& e : hashes) {
            Append32(hashBytes, e.nameA);
            Append32(hashBytes, e.nameB);
            hashBytes.push_back(char(e.locale));
            hashBytes.push_back(char(e.locale >> 8));
            hashBytes.push_back(char(e.platform));
            // The reserved byte is always written as 0, also for empty slots, whose in-memory
            // entry has 0xFF there.
            hashBytes.push_back(0);
            Append32(hashBytes, e.blockIndex);
        }
        std::string blockBytes;
        // A classic entry is four 32-bit values, 16 bytes. Time, CRC and MD5 have no place in it
        // and go into the attributes instead.
        for (const BlockEntry& e : blocks) {
            Append32(blockBytes, uint32_t(e.filePos));
            Append32(blockBytes, uint32_t(e.storedSize));
            Append32(blockBytes, uint32_t(e.fileSize));
            Append32(blockBytes, e.flags);
        }
        hashTablePos = archive.size();
        std::string stored = ClassicTable(hashBytes, kHashTableKey);
        // Only the low 32 bits are kept and the high halves stay 0, so the tables must lie below 4
        // GiB.
        h.hashTablePos = uint32_t(archive.size());
        h.hashTableSize = stored.size();
        Korvalen::Hash::MD5(h.hashTableMD5, stored.data(), stored.size());
        archive += stored;
        stored = ClassicTable(blockBytes, kBlockTableKey);
        h.blockTablePos = uint32_t(archive.size());
        h.blockTableSize = stored.size();
        Korvalen::Hash::MD5(h.blockTableMD5, stored.data(), stored.size());
        archive += stored;
        if (options.hiBlockTable) {
            h.hiBlockTablePos = archive.size();
            // Two bytes per block for the upper part of its position, all 0 for files below 4 GiB.
            // Unlike the classic tables, this one is neither compressed nor enciphered.
            std::string hi(2 * n, '\0');
            h.hiBlockTableSize = hi.size();
            Korvalen::Hash::MD5(h.hiBlockTableMD5, hi.data(), hi.size());
            archive += hi;
        }
        // The header's space has been in the string from the start, so both sizes include it.
        h.archiveSize32 = uint32_t(archive.size());
        h.archiveSize64 = archive.size();
        uint8_t image[kMaxHeaderSize];
        const size_t size = h.Encode(image);
        std::memcpy(archive.data(), image, size);
        // Encode is const and sets the header size and header MD5 only in the image, so both
        // remain 0 in this copy.
        header = h;
        return archive;
    }

private:
    // One MD5 per chunk of a stored item.
    std::string ChunkMD5s(const std::string& stored) const {
        // The last chunk may be short: 10000 stored bytes with chunks of 4096 give digests over
        // 4096, 4096 and 1808 bytes, 48 bytes in all. The chunk size must not be 0, or the loop
        // would not advance.
        std::string out;
        for (size_t at = 0; at < stored.size(); at += options.rawChunkSize) {
            uint8_t digest[16];
            Korvalen::Hash::MD5(digest, stored.data() + at,
                                std::min<size_t>(options.rawChunkSize, stored.size() - at));
            out.append(reinterpret_cast<const char*>(digest), 16);
        }
        return out;
    }

    uint32_t SectorSize() const { return 512u << options.sectorShift; }

    static std::string Encipher(std::string bytes, uint32_t key) {
        EncryptBlock(bytes.data(), bytes.size(), key);
        return bytes;
    }

    // The file key; the entry's position and size must be set already.
    static uint32_t Key(const FixtureFile& f, const BlockEntry& e) {
        // Only the part after the last slash or backslash makes the key, so a file has the same
        // unadjusted key in any folder.
        std::string bare = f.name;
        const size_t cut = bare.find_last_of("/\\");
        if (cut != std::string::npos) bare = bare.substr(cut + 1);
        uint32_t key = HashName(bare.c_str(), kHashFileKey);
        // Wraps at 32 bits. A key of 0x1000 at position 0x20 with size 0x64 becomes 0x1020 ^ 0x64
        // = 0x1044.
        if (f.keyAdjusted) key = (key + uint32_t(e.filePos)) ^ uint32_t(e.fileSize);
        return key;
    }

    // Returns the stored bytes and adds the matching flags to the entry. With sectors set, the
    // layout is offset table, sectors, then the checksum table if asked for.
    std::string Sectored(const FixtureFile& f, BlockEntry& e) const {
        const uint32_t size = SectorSize();
        // Rounds up: with sectors of 4096 bytes, 4096 bytes make one sector and 4097 make two.
        // Empty data is handled apart because its size minus 1 would wrap.
        const uint32_t n = f.data.empty() ? 0 : uint32_t((f.data.size() - 1) / size + 1);
        if (f.encrypt)
            e.flags |= kBlockEncrypted | (f.keyAdjusted ? uint32_t(kBlockKeyAdjusted) : 0u);
        const uint32_t key = f.encrypt ? Key(f, e) : 0;
        if (!f.sectors) {
            // Enciphered but not compressed: the sectors lie back to back.
            std::string out;
            for (uint32_t i = 0; i < n; ++i) {
                std::string piece = f.data.substr(size_t(i) * size, size);
                out += Encipher(piece, key + i);
            }
            return out;
        }
        e.flags |= f.implode ? kBlockImploded : kBlockCompressed;
        if (f.checksums) e.flags |= kBlockSectorChecksums;
        std::vector<std::string> pieces;
        std::vector<uint32_t> sums;
        for (uint32_t i = 0; i < n; ++i) {
            const std::string plain = f.data.substr(size_t(i) * size, size);
            std::string piece;
            if (f.implode) {
                piece = System_SComp::Testing::ImplodeWriter::Encode(plain, true, 6);
                // A sector that does not get shorter is stored plain, as CompressForArchive does
                // for the other method.
                if (piece.size() >= plain.size()) piece = plain;
            } else {
                piece = CompressForArchive(plain);
            }
            // Taken over the packed sector before enciphering, so it matches the bytes a reader
            // has after deciphering and before expanding.
            uint32_t sum =
                uint32_t(adler32(adler32(0, nullptr, 0),
                                 reinterpret_cast<const Bytef*>(piece.data()), uInt(piece.size())));
            // A sum of 0 is stored as all ones, so no entry of the table is 0.
            sums.push_back(sum == 0 ? 0xFFFFFFFFu : sum);
            // Each sector has its own key, the file key plus its index, and can be deciphered
            // without the others.
            if (f.encrypt) piece = Encipher(piece, key + i);
            pieces.push_back(piece);
        }
        // One offset per sector, one for the end of the last, and one more for the end of the
        // checksum table. Offsets count from the start of the stored data, table included: two
        // sectors of 100 and 80 bytes give 12, 112, 192, or with checksums 16, 116, 196 and 196
        // plus the table's size.
        const uint32_t entries = n + 1 + (f.checksums ? 1 : 0);
        std::vector<uint32_t> offsets(entries);
        offsets[0] = entries * 4;
        for (uint32_t i = 0; i < n; ++i) offsets[i + 1] = offsets[i] + uint32_t(pieces[i].size());
        std::string checksumTable;
        if (f.checksums) {
            std::string raw;
            for (uint32_t v : sums) Append32(raw, v);
            std::string packed = raw;
            uint32_t length = 0;
            const System_SComp::Candidate zeroRun{32, 0};
            System_SComp::Compress(nullptr, packed.data(), &length, raw.data(),
                                   uint32_t(raw.size()), 1, &zeroRun);
            packed.resize(length);
            checksumTable = packed;
            offsets[n + 1] = offsets[n] + uint32_t(checksumTable.size());
        }
        std::string table;
        for (uint32_t v : offsets) Append32(table, v);
        // The offset table takes the key just before that of sector 0, wrapping if the file key is
        // 0. The checksum table stays unenciphered even in an encrypted file.
        if (f.encrypt) table = Encipher(table, key - 1);
        std::string out = table;
        for (const auto& piece : pieces) out += piece;
        return out + checksumTable;
    }

    std::string ClassicTable(std::string bytes, uint32_t key) const {
        // Compression comes first, so a reader has to decipher before it expands. The caller takes
        // size and MD5 from the result.
        if (options.compressTables) bytes = CompressForArchive(bytes);
        EncryptBlock(bytes.data(), bytes.size(), key);
        return bytes;
    }

    std::string CompactTable(uint32_t tag, const std::string& data, uint32_t key) const {
        std::string body = options.compressTables ? CompressForArchive(data) : data;
        EncryptBlock(body.data(), body.size(), key);
        std::string out;
        Append32(out, tag);
        Append32(out, 1);
        // The length before compression, left readable in the prefix along with the tag, as only
        // the body is enciphered.
        Append32(out, uint32_t(data.size()));
        return out + body;
    }

    // Two leading words, then one array per flag set, in this order and with entries in block
    // order. Three files with flags 7 take 8 + 12 + 24 + 48 = 92 bytes.
    std::string Attributes(const std::vector<FixtureFile>& all, uint32_t n) const {
        std::string out;
        Append32(out, 100);
        Append32(out, options.attributeFlags);
        if (options.attributeFlags & 1)
            for (const auto& f : all)
                Append32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(f.data.data()),
                                             uInt(f.data.size()))));
        if (options.attributeFlags & 2)
            for (const auto& f : all) Append64(out, f.fileTime);
        if (options.attributeFlags & 4)
            for (const auto& f : all) {
                uint8_t digest[16];
                const std::string& content = f.md5Of.empty() ? f.data : f.md5Of;
                Korvalen::Hash::MD5(digest, content.data(), content.size());
                out.append(reinterpret_cast<const char*>(digest), 16);
            }
        if (options.attributeFlags & 8) {
            // One bit per file except the last, which is the attributes file itself: n = 9 needs 1
            // byte and n = 10 needs 2. Files with an even index are marked, highest bit first, so
            // eight files give 0xAA.
            std::string bits((n + 6) / 8, '\0');
            for (uint32_t i = 0; i + 1 < n; ++i)
                if (i % 2 == 0) bits[i / 8] = char(bits[i / 8] | (0x80 >> (i % 8)));
            out += bits;
        }
        (void)n;
        return out;
    }
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so the file can be opened as
    // soon as the function returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// An archive record over the file, registered in a slot (the caller releases
// it with ReleaseArchive); null when the header does not decode.
inline Archive* OpenFixture(const std::string& path, uint32_t flags = 0) {
    System_Tessolm::FileRef file = System_Tessolm::OpenOnDisk(path.c_str(), 0);
    if (!file) return nullptr;
    uint8_t image[kMaxHeaderSize] = {};
    uint32_t count = 0;
    // A file shorter than the largest header gives a smaller count, and Decode judges by that
    // count whether the header is complete.
    file.ReadAt(image, 0, sizeof(image), &count);
    auto* archive = new Archive();
    if (!ArchiveHeader::Decode(image, count, &archive->header)) {
        delete archive;
        return nullptr;
    }
    archive->archiveFile = file.get();
    // The record gives one reference back when it is destroyed, so it needs its own beside the
    // local one. This also holds for the delete after a failed registration.
    archive->archiveFile->Retain();
    archive->archiveEnd = file.GetSize();
    archive->flags = flags;
    archive->sectorSize = archive->header.SectorSize();
    archive->searchEnableCount = 1;
    // The array starts zeroed and its last byte is never written, so the path stays terminated; a
    // longer one is cut to 259 characters.
    std::strncpy(archive->path, path.c_str(), sizeof(archive->path) - 1);
    if (!RegisterArchive(archive)) {
        delete archive;
        return nullptr;
    }
    return archive;
}

}  // namespace Korvalen::Tessolm::Testing
