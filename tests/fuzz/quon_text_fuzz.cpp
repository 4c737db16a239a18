// libFuzzer target for the content-transfer text readers: the PSV tables of
// the version service and the four configuration file readers. The first
// input byte chooses the reader, the rest is the text.
#include <cstddef>
#include <cstdint>

#include "quon/src/config/build_config.h"
#include "quon/src/config/cdn_config.h"
#include "quon/src/config/keyring_config.h"
#include "quon/src/config/patch_config.h"
#include "quon/src/key_getter.h"
#include "quon/src/memory.h"
#include "quon/src/psv/psv_manifest.h"
#include "quon/src/version.h"

// Runs one text reader per input and, where the result can be walked, touches what it produced:
// the strings of each row, a row lookup, the loaded keys or a version check. The selector byte is
// taken off first and the remaining bytes go to the reader with their length. Reader, target and
// result are local to their case, so no parsed state passes from one input to the next. Rejected
// text is a normal outcome and the function returns 0 for it too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The text has no terminator, so the readers must keep to the length. A one-byte input gives
    // length 0.
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    // The remainder runs from 0 to 6, and 6 falls to the version range: a first byte of 13 gives
    // 13 % 7 = 6.
    switch (data[0] % 7) {
        case 0: {
            quonPsvVersionsReader reader(quonGetPersistentAllocator());
            if (reader.Parse(text, length)) {
                const auto& manifest = reader.Manifest();
                size_t total = 0;
                for (uint32_t i = 0; i < manifest.rowCount; ++i) {
                    total += __builtin_strlen(manifest.rows[i].region);
                    total += __builtin_strlen(manifest.rows[i].versionsName);
                }
                for (uint32_t i = 0; i < manifest.metadataCount; ++i) {
                    total += __builtin_strlen(manifest.metadata[i].key);
                }
                // Looks up a region known to be in the table; the count check keeps rows[0] from
                // being read in an empty one.
                if (manifest.rowCount) manifest.FindByRegion(manifest.rows[0].region);
                (void)total;
            }
            break;
        }
        case 1: {
            quonPsvCdnsReader reader(quonGetPersistentAllocator());
            if (reader.Parse(text, length)) {
                const auto& manifest = reader.Manifest();
                size_t total = 0;
                for (uint32_t i = 0; i < manifest.rowCount; ++i) {
                    const quonPsvCdnsEntry& row = manifest.rows[i];
                    // A row's name may be null, which strlen does not accept.
                    if (row.name) total += __builtin_strlen(row.name);
                    for (uint32_t h = 0; h < row.hostCount; ++h)
                        total += __builtin_strlen(row.hosts[h]);
                    for (uint32_t s = 0; s < row.serverCount; ++s) {
                        total += __builtin_strlen(row.servers[s]);
                    }
                }
                (void)total;
            }
            break;
        }
        case 2: {
            quonBuildConfig config;
            // The reader fills the object it is given by pointer, so the configuration is declared
            // first and destroyed after it.
            quonBuildConfigReader reader(&config);
            reader.ParseLines(text, length);
            break;
        }
        case 3: {
            quonCdnConfig config;
            quonCdnConfigReader reader(&config);
            reader.ParseLines(text, length);
            break;
        }
        case 4: {
            quonPatchConfig config;
            quonPatchConfigReader reader(&config);
            reader.ParseLines(text, length);
            break;
        }
        case 5: {
            zcArray<quonKeyringEntry> entries(quonGetPersistentAllocator());
            quonKeyringConfigReader reader(&entries);
            // Only entries from a successful parse reach the key getter, which lives in the inner
            // scope and is gone before the array.
            if (reader.ParseLines(text, length)) {
                quonKeyGetter getter;
                quonKeyGetter::Load(&getter, &entries);
            }
            break;
        }
        default: {
            // The range goes to Contains without a check, so the test also covers whatever Parse
            // returns for text that is not a range.
            quonVersionRange range = quonVersionRange::Parse(text, length);
            quonVersionRange::Contains(range, quonVersion{3, 0, 0});
            break;
        }
    }
    return 0;
}
