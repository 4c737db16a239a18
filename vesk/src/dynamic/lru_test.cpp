#include "vesk/src/dynamic/lru.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/zc/zc_md5.h"
#include "platform/test_root.h"
#include "vesk/src/dynamic/container_index.h"

namespace {

vskKey72 K(uint8_t a, uint8_t b = 0) {
    vskKey72 k{};
    k.bytes[0] = a;
    k.bytes[1] = b;
    return k;
}

// A file image: header, then (older, newer, key) entries, with its digest.
std::string Image(const std::vector<std::tuple<int32_t, int32_t, uint8_t>>& entries, int32_t newest,
                  int32_t oldest, uint8_t armed = 0, uint8_t idle = 0) {
    std::string s(28 + 20 * entries.size(), '\0');
    s[0] = 1;
    s[2] = static_cast<char>(armed);
    s[3] = static_cast<char>(idle);
    std::memcpy(&s[20], &newest, 4);
    std::memcpy(&s[24], &oldest, 4);
    for (size_t i = 0; i < entries.size(); ++i) {
        auto [older, newer, key] = entries[i];
        std::memcpy(&s[28 + 20 * i], &older, 4);
        std::memcpy(&s[32 + 20 * i], &newer, 4);
        s[36 + 20 * i] = static_cast<char>(key);
    }
    uint8_t digest[16];
    zcMD5(digest, s.data(), static_cast<uint32_t>(s.size()));
    std::memcpy(&s[4], digest, 16);
    return s;
}

bool AcceptAll(void*, const uint8_t*) {
    return true;
}

bool Loads(const std::string& image) {
    vskLRUTable t(nullptr);
    uint8_t* buffer = t.PrepareLoad(static_cast<uint32_t>(image.size()));
    std::memcpy(buffer, image.data(), image.size());
    return t.Load(static_cast<uint32_t>(image.size()), AcceptAll, nullptr);
}

TEST(LRUTable, UntrustedImagesAreCheckedLinkByLink) {
    EXPECT_TRUE(Loads(Image({}, -1, -1)));
    EXPECT_TRUE(Loads(Image({{-1, 1, 1}, {0, -1, 2}}, 1, 0)));
    std::string damaged = Image({{-1, 1, 1}, {0, -1, 2}}, 1, 0);
    damaged[40] ^= 1;  // digest no longer matches
    const struct {
        const char* what;
        std::string image;
    } bad[] = {
        {"digest", damaged},
        {"duplicate key", Image({{-1, 1, 1}, {0, -1, 1}}, 1, 0)},
        {"newest not last", Image({{-1, 1, 1}, {0, 0, 2}}, 1, 0)},
        {"newest out of range", Image({{-1, 1, 1}, {0, -1, 2}}, 0x7FFFFFFF, 0)},
        {"empty list with entries", Image({{-1, -1, 1}}, -1, -1)},
        {"self link", Image({{-1, 0, 1}, {0, -1, 2}}, 1, 0)},
        {"cycle", Image({{-1, 1, 1}, {2, 2, 2}, {1, 1, 3}, {2, -1, 4}}, 3, 0)},
        {"short", Image({}, -1, -1).substr(0, 27)},
        {"entry size", Image({{-1, -1, 1}}, 0, 0) + "x"},
    };
    for (const auto& c : bad) EXPECT_FALSE(Loads(c.image)) << c.what;
}

TEST(LRUTable, TouchOrderAndRemoval) {
    vskLRUTable t(nullptr);
    ASSERT_TRUE(t.MakeNew());
    for (uint8_t k : {1, 2, 3}) EXPECT_EQ(t.Append(K(k)), 0u);
    EXPECT_EQ(t.KeyAt(t.Oldest())[0], 1);
    EXPECT_TRUE(t.MoveToNewest(K(3)));  // the newest: nothing changes
    EXPECT_TRUE(t.MoveToNewest(K(1)));  // the oldest becomes the newest
    EXPECT_EQ(t.KeyAt(t.Newest())[0], 1);
    EXPECT_EQ(t.KeyAt(t.Oldest())[0], 2);
    t.Remove(K(2));
    EXPECT_EQ(t.Count(), 2u);
    EXPECT_EQ(t.KeyAt(t.Oldest())[0], 3);
    EXPECT_EQ(t.KeyAt(t.NewerOf(t.Oldest()))[0], 1);
    EXPECT_FALSE(t.MoveToNewest(K(2)));
    // The image is what a file holds: it loads back.
    std::string image(reinterpret_cast<char*>(t.Image()), t.ImageSize());
    uint8_t digest[16];
    std::memset(&image[4], 0, 16);
    zcMD5(digest, image.data(), static_cast<uint32_t>(image.size()));
    std::memcpy(&image[4], digest, 16);
    EXPECT_TRUE(Loads(image));
}

TEST(LRUFiles, NamesListingAndReset) {
    platform::ScopedTestRoot root("lru_files");
    const std::string dir = root.str();
    char name[21];
    vskLRUFileName(name, 10);
    EXPECT_STREQ(name, "000000000000000a.lru");
    for (const char* n :
         {"000000000000000A.lru", "old.lru", "0000000000000001.lru.bak", "0000000000000002.LRU"})
        std::ofstream(dir + "/" + n) << "";
    std::set<uint64_t> generations;
    ASSERT_EQ(vskForEachLRUFile(
                  dir.c_str(),
                  [](void* u, const char*, uint64_t g) {
                      static_cast<std::set<uint64_t>*>(u)->insert(g);
                      return vskResult_Success;
                  },
                  &generations),
              vskResult_Success);
    EXPECT_EQ(generations, (std::set<uint64_t>{2, 10}));

    const std::string image = Image({{-1, -1, 7}}, 0, 0, 1, 6);
    std::ofstream(dir + "/0000000000000003.lru", std::ios::binary) << image;
    ASSERT_EQ(vskLRUResetFileState(dir.c_str(), "0000000000000003.lru"), vskResult_Success);
    std::ifstream in(dir + "/0000000000000003.lru", std::ios::binary);
    std::string after((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(after[2], 0);
    EXPECT_EQ(after[3], 0);
    EXPECT_TRUE(Loads(after));
}

TEST(LRU, LoadsTheNewestValidFileAndCheckpointsOnShutdown) {
    platform::ScopedTestRoot root("lru");
    const std::string dir = root.str() + "/c";
    vskContainerIndex index(nullptr, nullptr);
    vskContainerIndex::BindParams p;
    p.directory = dir.c_str();
    p.maxContainerSize = 1ull << 31;
    uint32_t bound = 0;
    ASSERT_EQ(index.Bind(p, &bound), vskResult_Success);
    uint8_t present[16] = {1}, other[16] = {2};
    vskSpan span{};
    ASSERT_EQ(index.ReserveKey(present, 500, &span), vskResult_Success);
    ASSERT_EQ(index.ReserveKey(other, 300, &span), vskResult_Success);
    // Generation 3 valid (key 1, and key 9 that the index does not have);
    // generation 5 corrupt.
    std::ofstream(dir + "/0000000000000003.lru", std::ios::binary)
        << Image({{-1, 1, 1}, {0, -1, 9}}, 1, 0);
    std::string corrupt = Image({{-1, -1, 1}}, 0, 0);
    corrupt[30] ^= 1;
    std::ofstream(dir + "/0000000000000005.lru", std::ios::binary) << corrupt;
    wyxInstanceParams wp;
    wyxInstance* instance = wyxCreate(&wp, nullptr);
    {
        vskLRU lru(nullptr, dir.c_str(), instance, &index);
        ASSERT_EQ(lru.Initialize(), vskResult_Success);
        EXPECT_EQ(lru.Generation(), 3u);
        EXPECT_FALSE(std::filesystem::exists(dir + "/0000000000000005.lru"));
        EXPECT_EQ(lru.Table().Count(), 1u);  // key 9 is gone
        EXPECT_EQ(lru.TrackedBytes(), 500u);
        EXPECT_EQ(lru.NewKeyBytes(), 300u);
        lru.Touch(K(2), 300);
        EXPECT_EQ(lru.TrackedBytes(), 800u);
        EXPECT_EQ(lru.NewKeyBytes(), 0u);
        ASSERT_EQ(lru.Shutdown(), vskResult_Success);
        EXPECT_EQ(lru.Generation(), 4u);
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/0000000000000003.lru"));
    ASSERT_TRUE(std::filesystem::exists(dir + "/0000000000000004.lru"));
    {
        vskLRU lru(nullptr, dir.c_str(), instance, &index);
        ASSERT_EQ(lru.Initialize(), vskResult_Success);
        EXPECT_EQ(lru.Generation(), 4u);
        EXPECT_EQ(lru.Table().Count(), 2u);
        EXPECT_EQ(lru.Table().KeyAt(lru.Table().Newest())[0], 2);
        ASSERT_EQ(lru.Shutdown(), vskResult_Success);
    }
    // The 52429th new key grows the table and writes a generation; after
    // shutdown exactly one valid file with every key remains.
    std::filesystem::remove(dir + "/0000000000000004.lru");
    std::filesystem::remove(dir + "/0000000000000005.lru");
    {
        vskLRU lru(nullptr, dir.c_str(), instance, &index);
        ASSERT_EQ(lru.Initialize(), vskResult_Success);
        for (uint32_t n = 0; n < 52429; ++n)
            lru.Touch(K(static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)), 1);
        EXPECT_GE(lru.Generation(), 1u);
        ASSERT_EQ(lru.Shutdown(), vskResult_Success);
    }
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".lru") files.push_back(e.path().string());
    ASSERT_EQ(files.size(), 1u);
    {
        std::ifstream in(files[0], std::ios::binary);
        std::string image((std::istreambuf_iterator<char>(in)), {});
        EXPECT_TRUE(Loads(image));
    }
    // A checkpoint that cannot even start leaves nothing waiting for it.
    {
        vskLRU lru(nullptr, (dir + "/gone").c_str(), instance, &index);
        ASSERT_EQ(lru.Initialize(), vskResult_Success);
        EXPECT_EQ(lru.Shutdown(), vskResult_IOError);
    }
    wyxDestroy(instance);
}

}  // namespace
