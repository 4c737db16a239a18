// libFuzzer target for the build tables read from downloaded bytes: the
// encoding table, the download and install manifests and their tag tables.
// The first input byte chooses the table (and a tag query), the rest is the file.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quon/src/download_manifest/download_manifest.h"
#include "quon/src/encoding_table/encoding_table.h"
#include "quon/src/install_manifest/install_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t* file = data + 1;
    const size_t length = size - 1;
    static const char* const kQueries[] = {nullptr, "", "a", "a b:c", "x,y?z::", ":"};
    const char* query = kQueries[(data[0] >> 2) % 6];
    switch (data[0] & 3) {
        case 0: {
            quonEncodingTable table;
            if (table.Load(file, length) != 0) break;
            quonFileInfo info{};
            std::vector<const uint8_t*> keys;
            for (size_t at = 0; at + 16 <= length && keys.size() < 32; at += 1 + length / 31) {
                table.FindByCKey(file + at, 16, &info);
                const char* text = nullptr;
                table.FindESpecForEKey(file + at, 9, &text);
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
        default: {
            quonInstallManifest manifest(file, length);
            if (manifest.ParseHeader() != 0) break;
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
