// libFuzzer targets of the legacy archive library, chosen at build time by
// LEGACY_FUZZ_TARGET: 1 table loading (a header and its tables, then every
// block entry and the special files), 2 the compression dispatcher's
// Decompress (every type), 3 the implode decoder, 4 the zero-run decoder,
// 5 a damaged archive opened and every file in it read (whole and in pieces),
// 6 arbitrary patch bytes applied to a fixed source. With KORVALEN_FUZZ_SEEDS
// naming a folder, each target first writes its seed inputs there.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/file/file_system.h"
#include "legacy/archive/archive_test_support.h"
#include "legacy/archive/compression.h"
#include "legacy/archive/explode.h"
#include "legacy/archive/implode_test_support.h"
#include "legacy/archive/tables.h"
#include "legacy/patch/patch.h"

using namespace Korvalen::Tessolm;

namespace {

// Seed inputs of the target, written by the library's own test writers.
void WriteSeeds(int target, const std::string& folder) {
    std::filesystem::create_directories(folder);
    int n = 0;
    auto put = [&](const std::string& bytes) {
        Testing::WriteFile(folder + "/seed" + std::to_string(n++), bytes);
    };
    const std::string text = "a line of text for the seeds, with 00000 zeros\n";
    std::string body;
    for (int i = 0; i < 40; ++i) body += text + std::string(i % 7 * 3, '\0');
    if (target == 6) {
        // A chunked copy, a legacy copy and a chunked difference of the source.
        const std::string source = "the fixed source of the patch target, with some words in it";
        auto put32 = [](std::string& s, uint32_t v) { Testing::Append32(s, v); };
        std::string chunked = "PTCH";
        put32(chunked, 0);
        put32(chunked, uint32_t(source.size()));
        put32(chunked, uint32_t(source.size()));
        chunked += "MD5_";
        put32(chunked, 40);
        chunked.append(32, '\x11');
        std::string bsd = "BSDIFF40";
        std::string control;
        put32(control, 10);
        put32(control, 2);
        put32(control, 0);
        for (uint32_t v : {uint32_t(12), 0u, 12u, 0u, 10u, 0u}) put32(bsd, v);
        bsd += control + std::string(10, '\1') + "XY";
        put(chunked + "XFRM" + std::string("\x18\0\0\0", 4) + "COPY");
        std::string withDiff = chunked + "XFRM";
        put32(withDiff, uint32_t(12 + bsd.size()));
        put(withDiff + "BSDP" + bsd);
        std::string legacy = std::string("\x18\0\x04\x02", 4);
        legacy.append(20, '\0');
        put(legacy + bsd);
    } else if (target == 5) {
        Testing::ArchiveWriter writer;
        writer.options.sectorShift = 0;
        const std::string text = body.substr(0, 1500);
        writer.files = {{"plain.txt", text}, {"single.bin", text, true}};
        Testing::FixtureFile sectors{"dir/sectors.bin", body};
        sectors.sectors = sectors.checksums = true;
        Testing::FixtureFile imploded{"imploded.bin", text};
        imploded.sectors = imploded.implode = true;
        Testing::FixtureFile cipher{"enc/cipher.bin", body};
        cipher.sectors = cipher.encrypt = cipher.keyAdjusted = true;
        Testing::FixtureFile rawCipher{"enc/raw.bin", text};
        rawCipher.encrypt = true;
        writer.files.push_back(sectors);
        writer.files.push_back(imploded);
        writer.files.push_back(cipher);
        writer.files.push_back(rawCipher);
        put(writer.Build());
        writer.options.compressTables = true;
        put(writer.Build());
    } else if (target == 1) {
        for (uint16_t version = 0; version <= 3; ++version) {
            for (bool compact : {false, true}) {
                Testing::ArchiveWriter writer;
                writer.files = {{"a/one.txt", body}, {"two.bin", body.substr(100), true}};
                writer.options.version = version;
                writer.options.compressTables = compact;
                writer.options.compactTables = compact && version >= 2;
                writer.options.hiBlockTable = version >= 1 && !compact;
                writer.options.rawChunkSize = version == 3 ? 512 : 0;
                std::string bytes = writer.Build();
                bytes.push_back(compact ? 1 : 0);  // the flag byte of the target
                put(bytes);
            }
        }
    } else {
        const System_SComp::Candidate candidates[] = {{2, 0}, {32, 0}, {34, 0}};
        for (const auto& candidate : candidates) {
            std::string out(body.size(), '\0');
            uint32_t length = 0;
            System_SComp::Compress(nullptr, out.data(), &length, body.data(), uint32_t(body.size()),
                                   1, &candidate);
            out.resize(length);
            if (target == 2) put(out);
            if (target == 4 && candidate.type == 32) put(out.substr(1));
        }
        for (int dictionary = 4; dictionary <= 6; ++dictionary) {
            const std::string coded = System_SComp::Testing::ImplodeWriter::Encode(
                body.substr(0, 600), dictionary == 5, dictionary);
            if (target == 3) put(coded);
            if (target == 2) put(std::string(1, '\x08') + coded);
        }
    }
}

#if LEGACY_FUZZ_TARGET == 1 || LEGACY_FUZZ_TARGET == 5
// The path of an archive file holding the input. The file lives in memory (a
// memfd, opened again by its /proc path as any archive is): rewriting a file
// on disk for every input costs more than the rest of the target, since
// ext4 writes back a file that was truncated and rewritten when it closes.
const std::string& ArchiveOf(const uint8_t* data, size_t size) {
    static const int fd = ::memfd_create("legacy_archive_fuzz", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != ssize_t(size)) {
        std::perror("legacy_archive_fuzz: the input's memfd");
        std::abort();
    }
    return path;
}
#endif

#if LEGACY_FUZZ_TARGET == 6
int FuzzPatch(const uint8_t* data, size_t size) {
    static const std::string source = "the fixed source of the patch target, with some words in it";
    std::vector<uint8_t> target(4096);
    const uint32_t capacity = size ? uint32_t(data[size - 1]) * 16 : 0;
    Korvalen::Patch::ApplyPatch(
        data, uint32_t(size), target.data(), std::min<uint32_t>(capacity, 4096),
        reinterpret_cast<const uint8_t*>(source.data()), uint32_t(source.size()));
    Korvalen::Patch::ApplyPatch(data, uint32_t(size), target.data(), uint32_t(source.size()),
                                reinterpret_cast<const uint8_t*>(source.data()),
                                uint32_t(source.size()));
    return 0;
}
#endif

#if LEGACY_FUZZ_TARGET == 5
int FuzzFiles(const uint8_t* data, size_t size) {
    if (size < 32) return 0;
    const std::string& path = ArchiveOf(data, size);
    Archive* archive = Testing::OpenFixture(path, 0);
    if (!archive) return 0;
    if (InitializeTables(archive)) {
        // Every block entry, under every name the listfile gives and a few
        // fixed ones (the file key depends on the name).
        std::vector<std::string> names = {"plain.txt", "dir/sectors.bin", "enc/cipher.bin"};
        std::vector<uint8_t> listfile;
        if (ReadArchiveFile(archive, "(listfile)", &listfile, 1 << 20) == kReadFound) {
            std::string text(listfile.begin(), listfile.end());
            size_t start = 0;
            for (size_t i = 0; i <= text.size(); ++i)
                if (i == text.size() || text[i] == '\r' || text[i] == '\n') {
                    if (i > start) names.push_back(text.substr(start, i - start));
                    start = i + 1;
                }
        }
        const uint32_t count = uint32_t(archive->blockEntries.size());
        std::vector<uint8_t> buffer(1 << 16);
        for (uint32_t i = 0; i < count && i < 64; ++i) {
            BlockEntry entry;
            if (!GetBlockEntry(archive, i, &entry) || !EntryIsOpenable(entry)) continue;
            const std::string& name = names[i % names.size()];
            System_Tessolm::FileRef file =
                System_Tessolm::OpenInArchive(name.c_str(), archive, 0, entry, int32_t(i), 0);
            if (!file) continue;
            const uint64_t fileSize = file.GetSize();
            uint32_t read = 0;
            const uint64_t step = std::max<uint64_t>(700, fileSize / 32);
            for (uint64_t at = 0; at < fileSize && at < (1u << 20); at += step)
                file.ReadAt(buffer.data(), at, 700, &read);
            file.ReadAt(buffer.data(), 0, uint32_t(std::min<uint64_t>(fileSize, buffer.size())),
                        &read);
            uint64_t offset = 0;
            uint32_t length = 1000;
            file.GetPhysicalSpan(&offset, &length, false);
        }
    }
    ReleaseArchive(archive);
    return 0;
}
#endif

#if LEGACY_FUZZ_TARGET == 1
int FuzzTables(const uint8_t* data, size_t size) {
    if (size < 33) return 0;
    // The last byte chooses the archive flags; the rest is the archive.
    const uint8_t choice = data[size - 1];
    --size;
    const std::string& path = ArchiveOf(data, size);
    uint32_t flags = 0;
    if (choice & 1) flags |= kArchiveCompactTables;
    if (choice & 2)
        flags |= kArchiveKeepCRC | kArchiveKeepMD5 | kArchiveKeepTime | kArchiveKeepDelta;
    if (choice & 4) flags |= kArchiveRuntimeMark;
    Archive* archive = Testing::OpenFixture(path, flags);
    if (!archive) return 0;
    if (InitializeTables(archive)) {
        const uint32_t count = archive->betTable ? archive->betTable->entryCount
                                                 : uint32_t(archive->blockEntries.size());
        BlockEntry entry;
        for (uint32_t i = 0; i < count; ++i) GetBlockEntry(archive, i, &entry);
        std::vector<uint8_t> bytes;
        if (ReadArchiveFile(archive, "(listfile)", &bytes) == kReadFound) {
            bytes.push_back(0);
            ListfileRecord record;
            ParseListfile(reinterpret_cast<char*>(bytes.data()), bytes.size() - 1, &record);
            std::vector<uint8_t> file;
            for (const char* name : record.names) ReadArchiveFile(archive, name, &file, 1 << 24);
        }
        ReadArchiveFile(archive, "a/one.txt", &bytes, 1 << 24);
    }
    ReleaseArchive(archive);
    return 0;
}
#endif

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* seeds = std::getenv("KORVALEN_FUZZ_SEEDS"))
        WriteSeeds(LEGACY_FUZZ_TARGET, seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#if LEGACY_FUZZ_TARGET == 1
    return FuzzTables(data, size);
#elif LEGACY_FUZZ_TARGET == 5
    return FuzzFiles(data, size);
#elif LEGACY_FUZZ_TARGET == 6
    return FuzzPatch(data, size);
#else
    // The destination's size comes from the data's length, so that short and
    // long outputs are both tried; guard space behind it is never written.
    const uint32_t capacity = uint32_t(size * 4 + 64);
    std::vector<uint8_t> out(capacity);
    uint32_t length = capacity;
#if LEGACY_FUZZ_TARGET == 2
    if (size) System_SComp::Decompress(out.data(), &length, data, uint32_t(size));
#elif LEGACY_FUZZ_TARGET == 3
    System_SComp::Explode(data, uint32_t(size), out.data(), capacity, &length);
#elif LEGACY_FUZZ_TARGET == 4
    System_SComp::ZeroRunDecode(data, uint32_t(size), out.data(), capacity, &length);
#endif
    return 0;
#endif
}
