// Parsing a versions table of 10,000 rows with the typed PSV reader, in rows
// per second, against a plain reference that only splits the same text into
// std::string fields (std::getline per line and per field).
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>
#include <vector>

#include "quon/src/memory.h"
#include "quon/src/psv/psv_manifest.h"

namespace {

constexpr int kRows = 10000;

const std::string& VersionsTable() {
    static const std::string text = [] {
        std::string t =
            "Region!STRING:0|BuildConfig!HEX:16|CDNConfig!HEX:16|KeyRing!HEX:16|BuildId!DEC:4|"
            "VersionsName!String:0|ProductConfig!HEX:16\n## seqn = 123456\n";
        for (int i = 0; i < kRows; ++i) {
            char key[33];
            snprintf(key, sizeof(key), "%08x%08x%08x%08x", i, i * 7, i * 13, i * 31);
            t += "region" + std::to_string(i) + "|" + key + "|" + key + "||" + std::to_string(i) +
                 "|1.2." + std::to_string(i) + "|" + key + "\n";
        }
        return t;
    }();
    return text;
}

void BM_QuonPsvVersionsReader(benchmark::State& state) {
    const std::string& text = VersionsTable();
    for (auto _ : state) {
        quonPsvVersionsReader reader(quonGetPersistentAllocator());
        bool ok = reader.Parse(text.data(), text.size());
        if (!ok || reader.Manifest().rowCount != kRows) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(reader.Manifest().rows);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_QuonPsvVersionsReader)->Unit(benchmark::kMillisecond);

void BM_ReferenceStringSplit(benchmark::State& state) {
    const std::string& text = VersionsTable();
    for (auto _ : state) {
        std::istringstream lines(text);
        std::string line;
        std::vector<std::vector<std::string>> rows;
        rows.reserve(kRows + 2);
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::vector<std::string> row;
            std::string field;
            while (std::getline(fields, field, '|')) row.push_back(field);
            rows.push_back(std::move(row));
        }
        benchmark::DoNotOptimize(rows.data());
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReferenceStringSplit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
