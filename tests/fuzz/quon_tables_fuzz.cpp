// libFuzzer target for the build tables read from downloaded bytes: the
// encoding table, the download and install manifests and their tag tables,
// the patch manifest, the patch index and file manifests. The first input
// byte chooses the table (and a tag query), the rest is the file.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/zc/zc_md5.h"
#include "quon/src/download_manifest/download_manifest.h"
#include "quon/src/encoding_table/encoding_table.h"
#include "quon/src/file_manifest/file_manifest_reader.h"
#include "quon/src/install_manifest/install_manifest.h"
#include "quon/src/patch/patch_index.h"
#include "quon/src/patch/patch_manifest.h"

#include <cstring>

namespace {

// The patch manifest is keyed by the MD5 of its header: compute it the way
// the reader sizes the header, so that the fuzzer gets past the hash check.
void FuzzPatchManifest(const uint8_t* d, size_t size) {
    std::vector<uint8_t> data(d, d + size);
    quonKey key{};
    if (size >= 10) {
        // The count at d[7..8] is big-endian, and each block entry takes the key size d[3] plus 20
        // bytes. With d[3] = 16 and a count of 2 the header is 10 + 2 * 36 = 82 bytes.
        uint64_t header = 10 + static_cast<uint64_t>(d[7] << 8 | d[8]) * (d[3] + 20u);
        const uint64_t fixed = d[3] + d[4] + 19ull;
        // With this flag set the header also holds the rest of the fixed part and as many bytes as
        // its last byte says. For d[3] = d[4] = 16, fixed is 51, so 41 + d[50] is added. The size
        // check comes first because d[fixed - 1] may lie past the input.
        if ((d[9] & 2) && size >= fixed) header += fixed - 10 + d[fixed - 1];
        // A header longer than the input is not hashed, as that would read beyond d; the key then
        // keeps its initial value.
        if (header <= size) zcMD5(key.bytes, d, static_cast<uint32_t>(header));
    }
    quonPatchManifest manifest;
    if (manifest.SetData(data, key) != 0) return;
    quonPatchRecord records[16];
    quonPatchManifestScanner* scanner = manifest.OpenScanner();
    // The step grows with the input, so at most 16 keys are tried whatever its size: 160 bytes
    // give a step of 11 and 14 keys. Inputs under 16 bytes give none.
    for (size_t at = 0; at + 16 <= size; at += 1 + size / 16) {
        manifest.FindRecords(records, 16, d + at);
        uint32_t count = 0;
        // One scanner serves all the probes, and keys cut from the input come in no sorted order,
        // so a target may be lower than the one before it.
        manifest.ScanTo(scanner, d + at, 16, records, 16, &count);
    }
    manifest.CloseScanner(&scanner);
}

void FuzzPatchIndex(const uint8_t* d, size_t size, bool filter) {
    quonPatchIndex index;
    if (index.Parse(d, size, filter) != 0) return;
    for (size_t at = 0; at + 16 <= size; at += 1 + size / 16) {
        index.FindPatchByKey(d + at);
        index.FindPatchForTarget(d + at);
        index.FindEntryByKey(d + at);
    }
}

void FuzzFileManifest(const uint8_t* d, size_t size) {
    uint8_t* area = nullptr;
    quonFileManifestReader* reader =
        quonFileManifestReader::Create(static_cast<uint32_t>(size), &area);
    if (reader == nullptr) return;
    // The reader parses the area in place, so it must be filled before ParseHeader. An empty input
    // skips the copy, since memcpy requires valid pointers even for zero bytes.
    if (size) memcpy(area, d, size);
    if (reader->ParseHeader(area, size)) {
        reader->ForEachFile(
            [](void* r, const quonFileInfo& f) {
                quonPatchRecord records[8];
                static_cast<quonFileManifestReader*>(r)->GetPatchRecords(records, 8, f.patches);
                if (f.eSpec) (void)__builtin_strlen(f.eSpec);
                return true;
            },
            reader);
        quonPatchRecord records[8];
        // Unlike the key loops, this one runs up to the last bytes: for 160 bytes the last offset
        // is 154, with six bytes left. The call passes no length, so the reader has to find the
        // end itself.
        for (size_t at = 0; at < size; at += 1 + size / 16)
            reader->GetPatchRecords(records, 8, area + at);
    }
    // Reached whether or not the header parsed; it comes last because the lookups above still read
    // the area.
    reader->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t* file = data + 1;
    const size_t length = size - 1;
    static const char* const kQueries[] = {nullptr, "", "a", "a b:c", "x,y?z::", ":"};
    // The low three bits choose the table and the upper five the query, so they vary
    // independently. For 0x19, 25 & 7 = 1 takes the download manifest and 25 / 8 = 3 the query "a
    // b:c".
    const char* query = kQueries[(data[0] / 8) % 6];
    switch (data[0] & 7) {
        case 0: {
            quonEncodingTable table;
            if (table.Load(file, length) != 0) break;
            quonFileInfo info{};
            std::vector<const uint8_t*> keys;
            for (size_t at = 0; at + 16 <= length && keys.size() < 32; at += 1 + length / 31) {
                table.FindByCKey(file + at, 16, &info);
                const char* text = nullptr;
                table.FindESpecForEKey(file + at, 9, &text);
                // The list holds pointers into the input, not copies; the input outlives the batch
                // lookup below.
                keys.push_back(file + at);
            }
            std::vector<quonFileInfo> infos(keys.size());
            std::vector<uint8_t> results(keys.size());
            table.FindByCKeys(keys.data(), static_cast<uint32_t>(keys.size()), infos.data(),
                              results.data());
            break;
        }
        case 1: {
            quonDownloadManifest manifest(file, length);
            if (manifest.ParseHeader() != 0) break;
            uint64_t total = 0;
            manifest.ForEachSelectedEntry(
                query,
                [](void* t, const quonDownloadManifest::Record& r) {
                    *static_cast<uint64_t*>(t) += r.size;
                    return true;
                },
                &total);
            break;
        }
        case 3:
            FuzzPatchManifest(file, length);
            break;
        case 4:
        case 5:
            // Selector 4 parses with the filter off, 5 with it on.
            FuzzPatchIndex(file, length, data[0] & 1);
            break;
        case 6:
            FuzzFileManifest(file, length);
            break;
        default: {
            quonInstallManifest manifest(file, length);
            if (manifest.ParseHeader() != 0) break;
            // The walk below takes no query, so the selection must be made on the tags first; the
            // download manifest gets its query in the walk itself.
            manifest.Tags().SelectEntries(query);
            size_t names = 0;
            manifest.ForEachSelectedEntry(
                [](void* n, const quonInstallManifest::Record& r) {
                    *static_cast<size_t*>(n) += __builtin_strlen(r.path);
                    return true;
                },
                &names);
            break;
        }
    }
    return 0;
}
