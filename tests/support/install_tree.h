#pragma once

// The input folders of two builds of a game-like install, for the
// end-to-end install test and its benchmark (no test framework here).
// Build A: thousands of files under nested folders, mostly compressible
// data of a few KiB to a few hundred KiB, a few large files, some that do
// not compress, some empty, and some that repeat another file's content
// under another path. Build B: A with a tenth of the files changed (half
// keep their size), some added and some removed. Both are made from seeds,
// so the same sizes give the same bytes.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace korvalen_testing {

class InstallTree {
public:
    struct Entry {
        uint64_t size = 0;
        uint32_t seed = 0;       // content seed; equal seeds and sizes give equal bytes
        bool compresses = true;  // false: bytes that do not shrink
    };
    using Files = std::map<std::string, Entry>;  // by relative path

    // The size in MiB from the environment variable `name` (a whole number
    // above 0), else `fallback`.
    static uint64_t MiBFromEnvironment(const char* name, uint64_t fallback) {
        const char* text = std::getenv(name);
        if (text == nullptr || *text == '\0') return fallback;
        char* end = nullptr;
        const unsigned long long v = std::strtoull(text, &end, 10);
        return (*end == '\0' && v > 0) ? v : fallback;
    }

    // Build A's files: about `totalBytes` over max(2000, total / 100 KiB) files.
    static Files BuildA(uint64_t totalBytes) {
        const uint32_t count =
            static_cast<uint32_t>(std::max<uint64_t>(2000, totalBytes / (100u << 10)));
        Random random(17);
        std::vector<uint64_t> weights(count);
        uint64_t sum = 0;
        for (uint32_t i = 0; i < count; ++i) {
            uint64_t w = 4096 + random.Next() % (200u << 10);
            if (i % 211 == 5) w *= 40;  // a few large files, several blocks each
            if (IsEmpty(i) || IsDuplicate(i)) w = 0;
            weights[i] = w;
            sum += w;
        }
        Files files;
        std::vector<std::string> paths(count);
        for (uint32_t i = 0; i < count; ++i) {
            paths[i] = PathOf(i);
            Entry e;
            e.seed = 1000 + i;
            e.compresses = i % 41 != 9;
            if (IsDuplicate(i)) {
                e = files[paths[i - 13]];  // an earlier file's content, elsewhere
            } else if (!IsEmpty(i)) {
                e.size = std::max<uint64_t>(1, weights[i] * totalBytes / sum);
            }
            files[paths[i]] = e;
        }
        return files;
    }

    // A build of `count` small files of 4 to 64 KiB, compressible, under
    // nested folders (build A's paths).
    static Files BuildSmall(uint32_t count) {
        Random random(29);
        Files files;
        for (uint32_t i = 0; i < count; ++i) {
            Entry e;
            e.seed = 2000000 + i;
            e.size = (4u << 10) + random.Next() % ((60u << 10) + 1);
            files[PathOf(i)] = e;
        }
        return files;
    }

    // Build B from A; `changed`, `added` and `removed` receive the paths.
    static Files BuildB(const Files& a, std::vector<std::string>* changed,
                        std::vector<std::string>* added, std::vector<std::string>* removed) {
        Files b;
        Random random(23);
        uint32_t i = 0;
        for (const auto& [path, entry] : a) {
            Entry e = entry;
            if (i % 50 == 11) {
                removed->push_back(path);
                ++i;
                continue;
            }
            if (i % 10 == 3) {
                e.seed = 500000 + i;
                // Half keep their size (only hashing tells them apart); an
                // empty file gets content.
                if (i % 20 != 3 || e.size == 0) e.size = e.size + 1 + random.Next() % 30000;
                changed->push_back(path);
            }
            b[path] = e;
            ++i;
        }
        const size_t adding = std::max<size_t>(4, a.size() / 50);
        for (size_t k = 0; k < adding; ++k) {
            char path[48];
            if (k % 2)
                std::snprintf(path, sizeof(path), "added/n%04zu.bin", k);
            else
                std::snprintf(path, sizeof(path), "d%02zu/added%04zu.pak", k % 30, k);
            Entry e;
            e.seed = 900000 + static_cast<uint32_t>(k);
            e.size = k == 0 ? 0 : 2048 + random.Next() % (120u << 10);
            b[path] = e;
            added->push_back(path);
        }
        return b;
    }

    // Writes the files under `folder` (emptied first).
    static void Write(const std::string& folder, const Files& files) {
        namespace fs = std::filesystem;
        fs::remove_all(folder);
        fs::create_directories(folder);
        std::string bytes;
        for (const auto& [path, entry] : files) {
            const fs::path target = fs::path(folder) / path;
            fs::create_directories(target.parent_path());
            Content(entry, &bytes);
            std::ofstream(target, std::ios::binary).write(bytes.data(), bytes.size());
        }
    }

    static uint64_t TotalBytes(const Files& files) {
        uint64_t total = 0;
        for (const auto& [path, entry] : files) total += entry.size;
        return total;
    }

    // The bytes of one file.
    static void Content(const Entry& e, std::string* out) {
        out->resize(e.size);
        Random random(e.seed);
        char* p = out->data();
        size_t i = 0;
        if (!e.compresses) {
            for (; i + 8 <= e.size; i += 8) {
                const uint64_t v = random.Next();
                std::memcpy(p + i, &v, 8);
            }
            for (; i < e.size; ++i) p[i] = static_cast<char>(random.Next());
            return;
        }
        // Runs of letters from a small alphabet, as the build fetch benchmark's.
        while (i < e.size) {
            const uint64_t v = random.Next();
            const char c = static_cast<char>('a' + v % 20);
            size_t run = 1 + (v >> 8) % 6;
            if (run > e.size - i) run = e.size - i;
            std::memset(p + i, c, run);
            i += run;
        }
    }

private:
    struct Random {
        explicit Random(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
        uint64_t Next() {  // xorshift64*
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            return state * 0x2545F4914F6CDD1Dull;
        }
        uint64_t state;
    };
    static bool IsEmpty(uint32_t i) { return i % 97 == 40; }
    static bool IsDuplicate(uint32_t i) { return i % 25 == 19; }
    static std::string PathOf(uint32_t i) {
        char path[64];
        if (i % 3 == 0)
            std::snprintf(path, sizeof(path), "d%02u/s%u/f%05u.dat", i % 30, i % 4, i);
        else
            std::snprintf(path, sizeof(path), "d%02u/f%05u.bin", i % 30, i);
        return path;
    }
};

}  // namespace korvalen_testing
