// libFuzzer target for the key mapping tables: arbitrary bytes as a table
// file of revision 7 or 8 (the first input byte chooses), bound read-only;
// when it validates, lookups of keys taken from the input, residency
// queries, the key walk, the key count and a merged rewrite that must bind
// again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/zc/zc_file.h"
#include "vesk/src/dynamic/key_mapping_table.h"
#include "vesk/src/key_mapping_table/key_mapping_table_v8.h"

namespace {

// Feeds table bytes through a scratch file, since the tables bind to files and not to memory. Each
// input is written to the file, bound, queried, then merged into a second file that is bound
// again. The two paths are made once per process and shared by all inputs, so runs within one
// process must not overlap. The seed writer builds its tables through the same interface and puts
// a selector byte in front, which makes its output directly usable as input here.
std::string TempPath(const char* name) {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. The process id keeps fuzzers running side by side off each
    // other's files.
    return std::string(dir && *dir ? dir : "/tmp") + "/vesk_kmt_fuzz_" +
           std::to_string(::getpid()) + "_" + name;
}

// The two scratch tables every input reuses; they go when the process ends.
struct Scratch {
    // Runs at normal exit as part of static destruction; std::abort skips it, so both files stay
    // behind after a failed rebind.
    ~Scratch() {
        ::unlink(input.c_str());
        ::unlink(output.c_str());
    }
    const std::string input = TempPath("in"), output = TempPath("out");
};

const Scratch& ScratchFiles() {
    static const Scratch scratch;
    return scratch;
}

template <class Table>
void Exercise(uint32_t bucket, const uint8_t* data, size_t size) {
    using Span = typename Table::Span;
    const std::string& input = ScratchFiles().input;
    const std::string& output = ScratchFiles().output;
    zcFile file;
    // The same path is reused for every input, so the open has to discard the old contents;
    // otherwise a short input would be followed by the tail of a longer one.
    if (zcFile::Open(&file, input.c_str(), zcFile::kReadWriteCreateAlways, 0) != 0) return;
    uint32_t written = 0;
    if (size) file.WriteAt(data, static_cast<uint32_t>(size), 0, &written);
    Table table;
    // Bound with 2 here, where the table is only read; WriteSeed binds with 0 because it goes on
    // to call Update. Most arbitrary bytes are expected to end here.
    if (table.Bind(&file, 2, bucket, 0) != vskResult_Success) return;
    typename Table::Key key{};
    // Steps of 97 below 4096 cap the work at 43 keys (the last at 4074), and each needs a whole
    // key's bytes left in the input.
    for (size_t at = 0; at + sizeof key.bytes <= size && at < 4096; at += 97) {
        std::memcpy(key.bytes, data + at, sizeof key.bytes);
        Span span{}, spans[4];
        uint32_t count = 0;
        table.GetKeyMapping(key, &span);
        Span relative{};
        // The largest value the size field can hold, at offset 0, to stress the range arithmetic.
        // The outer cast is needed because ~ widens types narrower than int.
        relative.size = static_cast<decltype(relative.size)>(~decltype(relative.size){0});
        table.QuerySpanResidency(key, relative);
        table.GetResidencySpans(key, true, spans, 4, &count, relative);
        table.GetResidencySpans(key, false, spans, 4, &count, relative);
    }
    auto visit = [](void*, const uint8_t*, const Span*, uint32_t, const Span*, uint32_t) {
        return true;
    };
    table.ForEachKey(visit, nullptr, 30, size % 2 == 0);
    // The discarded branch is not instantiated, so the other table type need not have CountKeys.
    if constexpr (std::is_same_v<Table, vskKeyMappingTable>) table.CountKeys();
    table.HasUpdates();
    zcFile target;
    if (zcFile::Open(&target, output.c_str(), zcFile::kReadWriteCreateAlways, 0) != 0) return;
    if (table.WriteMerged(&target) == vskResult_Success) {
        Table again;
        // A failed merge is accepted, but a merged table that does not bind is a bug; aborting
        // makes libFuzzer report the input.
        if (again.Bind(&target, 2, bucket, 0) != vskResult_Success) std::abort();
    }
}

// A valid table of the revision with a few keys in both sections, written
// to `path` behind its selector byte.
template <class Table>
void WriteSeed(const std::string& path, uint8_t selector) {
    using Span = typename Table::Span;
    const std::string first = TempPath("seed1"), second = TempPath("seed2");
    zcFile a, b;
    if (zcFile::Open(&a, first.c_str(), zcFile::kReadWriteCreateAlways, 0) != 0) return;
    Table table;
    if (table.Bind(&a, 0, selector & 15, 0) != vskResult_Success) return;
    // Odd keys go in resident, even ones reserved. Key 3 gets offset 3000 and size 100, then bytes
    // 10 to 29 of that span are marked non-resident.
    for (uint8_t k = 1; k <= 4; ++k) {
        typename Table::Key key{};
        key.bytes[0] = k;
        Span span{};
        span.offset = 1000u * k;
        span.size = 100;
        table.Update(key, k % 2 ? vskKeyUpdateType_InsertResident : vskKeyUpdateType_InsertReserved,
                     &span, nullptr);
        Span part{};
        part.offset = 10;
        part.size = 20;
        table.Update(key, vskKeyUpdateType_MarkNonResident, &part, nullptr);
    }
    if (zcFile::Open(&b, second.c_str(), zcFile::kReadWriteCreateAlways, 0) != 0) return;
    if (table.WriteMerged(&b) != vskResult_Success) return;
    Table merged;
    if (merged.Bind(&b, 0, selector & 15, 0) != vskResult_Success) return;
    typename Table::Key key{};
    key.bytes[0] = 9;
    Span span{};
    span.offset = 9000;
    span.size = 50;
    // Added after the merge, so key 9 lands in the other section than keys 1 to 4.
    merged.Update(key, vskKeyUpdateType_InsertReserved, &span, nullptr);
    // Ends the binding before the file's size and bytes are read back below.
    merged.Unbind();
    std::string bytes(1, static_cast<char>(selector));
    const uint64_t size = b.GetSize();
    bytes.resize(1 + size);
    uint32_t read = 0;
    b.ReadAt(bytes.data() + 1, static_cast<uint32_t>(size), 0, &read);
    zcFile out;
    if (zcFile::Open(&out, path.c_str(), zcFile::kWriteCreateAlways, 0) != 0) return;
    uint32_t written = 0;
    out.WriteAt(bytes.data(), static_cast<uint32_t>(bytes.size()), 0, &written);
    ::unlink(first.c_str());
    ::unlink(second.c_str());
}

}  // namespace

// With KORVALEN_FUZZ_SEEDS set to a folder, writes the seed tables there.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* seeds = std::getenv("KORVALEN_FUZZ_SEEDS")) {
        std::filesystem::create_directories(seeds);
        // The selectors must agree with the entry point below: 0x03 has the top bit clear and
        // gives bucket 3, 0x85 has it set and gives bucket 5.
        WriteSeed<vskKeyMappingTable>(std::string(seeds) + "/rev7", 0x03);
        WriteSeed<vskKeyMappingTableV8>(std::string(seeds) + "/rev8", 0x85);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 0x80) {
        Exercise<vskKeyMappingTableV8>(data[0] & 15, data + 1, size - 1);
    } else {
        Exercise<vskKeyMappingTable>(data[0] & 15, data + 1, size - 1);
    }
    return 0;
}
