#include "vesk/src/static_container.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/log/sinks.h"
#include "core/zc/zc_sync.h"
#include "core/zc/zc_test_folder.h"
#include "vesk/src/dynamic_container.h"

namespace {

struct LogSink : tarn::log::Sink {
    explicit LogSink(std::vector<std::string>* lines) : lines(lines) {}
    void Write(const tarn::log::Entry& entry) override { lines->push_back(entry.message); }
    std::vector<std::string>* lines;
};

// A key whose bytes 8 to 15 hold the 56 bits `v` (big-endian).
std::vector<uint8_t> KeyOf(uint64_t v) {
    std::vector<uint8_t> key(16, 0xEE);  // bytes 0 to 7 are not read
    for (int i = 15; i >= 8; --i, v >>= 8) key[i] = static_cast<uint8_t>(v);
    return key;
}

// Content of an archive: byte i is (i * 7 + seed) mod 251.
std::string Pattern(size_t size, int seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + seed) % 251);
    return s;
}

struct Decoded {
    uint32_t index = 0;
    uint64_t a = 0, b = 0, offset = 0, archiveKey = 0;
};

bool Decode(const std::vector<uint8_t>& key, std::vector<vskStaticKeyLayout> layouts,
            Decoded* out) {
    std::vector<vskStaticLayoutRecord> records;
    for (const auto& l : layouts) records.push_back(vskStaticMakeLayoutRecord(l));
    auto lookup = [](void* user, uint32_t index) -> const vskStaticLayoutRecord* {
        auto* r = static_cast<std::vector<vskStaticLayoutRecord>*>(user);
        return index < r->size() ? &(*r)[index] : nullptr;
    };
    return vskStaticDecodeIndexEntry(key.data(), static_cast<uint32_t>(records.size()), &out->index,
                                     &out->a, &out->b, &out->offset, &out->archiveKey, lookup,
                                     &records);
}

TEST(StaticKeys, Decoding) {
    Decoded d;
    // The default layout: A 1, B 2, position 4096.
    ASSERT_TRUE(Decode(KeyOf(0x00010200000010ull << 8), {kVskStaticDefaultKeyLayout}, &d));
    EXPECT_EQ(d.index, 0u);
    EXPECT_EQ(d.a, 1u);
    EXPECT_EQ(d.b, 2u);
    EXPECT_EQ(d.offset, 4096u);
    EXPECT_EQ(d.archiveKey, (1ull << 48) | (2ull << 40));

    // Two index bits, three layouts of 54 bits; the unit scales C.
    const std::vector<vskStaticKeyLayout> three = {{4, 10, 40, 0}, {6, 8, 40, 16}, {0, 14, 40, 1}};
    const uint64_t layout1 = (1ull << 54) | (5ull << 48) | (9ull << 40) | 3;
    ASSERT_TRUE(Decode(KeyOf(layout1), three, &d));
    EXPECT_EQ(d.index, 1u);
    EXPECT_EQ(d.a, 5u);
    EXPECT_EQ(d.b, 9u);
    EXPECT_EQ(d.offset, 48u);
    EXPECT_EQ(d.archiveKey, layout1 & ~((1ull << 40) - 1));
    // The top byte of the 64 does not count.
    auto noisy = KeyOf(layout1);
    noisy[8] = 0xFF;
    ASSERT_TRUE(Decode(noisy, three, &d));
    EXPECT_EQ(d.archiveKey, layout1 & ~((1ull << 40) - 1));

    // Not decodable: index 3 of three layouts; no layouts; a position beyond 64 bits.
    EXPECT_FALSE(Decode(KeyOf(3ull << 54), three, &d));
    EXPECT_FALSE(Decode(KeyOf(0), {}, &d));
    EXPECT_FALSE(Decode(KeyOf(0xFFFFFFFFFFull), {{8, 8, 40, 0x02000000}}, &d));
    // Layouts that disagree on the index width.
    EXPECT_FALSE(Decode(KeyOf(1ull << 54), {{4, 10, 40, 1}, {8, 8, 40, 1}}, &d));

    // Any key of three index bits and five layouts (empty A or B among them)
    // decodes to fields within their widths that put its bits back together,
    // or is refused for an index beyond the layouts.
    const std::vector<vskStaticKeyLayout> five = {
        {0, 13, 40, 1}, {13, 0, 40, 4}, {5, 8, 40, 1}, {0, 0, 53, 1}, {20, 20, 13, 512}};
    uint64_t v = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 2000; ++i) {
        v = v * 6364136223846793005ull + 1442695040888963407ull;
        const uint64_t bits = v & ((1ull << 56) - 1);
        const bool decodable = Decode(KeyOf(bits), five, &d);
        ASSERT_EQ(decodable, (bits >> 53) < 5) << std::hex << bits;
        if (!decodable) continue;
        const vskStaticKeyLayout& l = five[d.index];
        ASSERT_LE(d.a, (1ull << l.a) - 1);
        ASSERT_LE(d.b, (1ull << l.b) - 1);
        const uint64_t c = bits & ((1ull << l.c) - 1);
        EXPECT_EQ(d.offset, c * l.unit);
        EXPECT_EQ(d.archiveKey, (uint64_t{d.index} << 53) | (d.a << (l.b + l.c)) | (d.b << l.c));
        EXPECT_EQ(d.archiveKey | c, bits);
    }
}

class StaticContainer : public ::testing::Test {
protected:
    void SetUp() override {
        tarn::log::GetSinkList().Add(std::make_unique<LogSink>(&log));
        params.directory = folder.Path().c_str();
        params.layouts = &kVskStaticDefaultKeyLayout;
        params.layoutCount = 1;
    }
    void TearDown() override {
        vskStaticClose(container);
        tarn::log::GetSinkList().StopAndClear();
    }
    void Write(const std::string& name, const std::string& content) {
        std::ofstream(folder / name, std::ios::binary) << content;
    }
    vskResult Open() { return vskStaticOpen(&params, &container); }
    std::string Read(uint64_t a, uint64_t b, uint64_t offset, uint32_t size,
                     vskResult* result = nullptr, uint32_t layout = 0) {
        std::string out(size, '\0');
        uint32_t bytes = 0;
        const vskResult r =
            vskStaticRead(container, a, b, out.data(), &bytes, layout, vskSpan{offset, size});
        if (result) *result = r;
        out.resize(bytes);
        return out;
    }

    zcTestFolder folder;
    std::vector<std::string> log;
    vskStaticOpenParams params;
    vskStaticContainer* container = nullptr;
};

TEST_F(StaticContainer, OpenRefusesBadParameters) {
    const vskStaticKeyLayout three[3] = {{4, 10, 40, 1}, {4, 10, 40, 1}, {4, 10, 40, 1}};
    const vskStaticKeyLayout short55[2] = {{7, 8, 40, 1}, {7, 8, 39, 1}};
    struct Case {
        uint8_t indexBits;
        const vskStaticKeyLayout* layouts;
        uint32_t count;
        uint32_t bufferCount, bufferSize;
        const char* message;
    } cases[] = {
        {0, nullptr, 1, 0, 0, "Must provide at least 1 key bit layout."},
        {0, three, 0, 0, 0, "Must provide at least 1 key bit layout."},
        {1, three, 3, 0, 0, "Key layout count (3) exceeds maximum (2)"},
        {1, short55, 2, 0, 0, "Key layout[1] total bit count (55) isn't expected bit count (56)"},
        {200, three, 1, 0, 0, "Key layout[0] total bit count (254) isn't expected bit count (56)"},
        {0, &kVskStaticDefaultKeyLayout, 1, 1, 65536,
         "Aligned cached buffer count of 1 isn't valid, it must be 2 or greater"},
        {0, &kVskStaticDefaultKeyLayout, 1, 2, 0, "Aligned cached buffer size of 0 isn't valid"},
        {0, &kVskStaticDefaultKeyLayout, 1, 2, 3000,
         "Aligned cached buffer size must be a power of 2 (3000 isn't)"},
    };
    for (const Case& c : cases) {
        log.clear();
        params.indexBits = c.indexBits;
        params.layouts = c.layouts;
        params.layoutCount = c.count;
        params.bufferCount = c.bufferCount;
        params.bufferSize = c.bufferSize;
        EXPECT_EQ(Open(), vskResult_InvalidParam) << c.message;
        EXPECT_EQ(container, nullptr);
        EXPECT_EQ(log, std::vector<std::string>{c.message});
    }
    params.layouts = three;
    params.layoutCount = 3;
    params.indexBits = 2;
    params.bufferCount = 0;
    ASSERT_EQ(Open(), vskResult_Success);
    EXPECT_EQ(Open(), vskResult_AlreadyOpened);  // the caller's slot holds one
}

TEST_F(StaticContainer, ReadsByArchiveAndResidency) {
    // Archives of the default layout are named by the 8 bytes of (A << 48 | B << 40),
    // least significant first; their lower four bytes are all zero.
    const std::string first = Pattern(10000, 1), second = Pattern(10000, 2);
    Write("0000000000020100.data", first);   // A 1, B 2
    Write("0000000000030100.data", second);  // A 1, B 3
    Write("0000000000000000.data", "group zero");
    ASSERT_EQ(Open(), vskResult_Success);

    vskResult r;
    EXPECT_EQ(Read(0, 0, 6, 4, &r), "zero");  // group 0 is resident from the open
    EXPECT_EQ(r, vskResult_Success);
    EXPECT_EQ(Read(1, 2, 4096, 100, &r), "");
    EXPECT_EQ(r, vskResult_NotResident);
    ASSERT_TRUE(container->MarkResident(1));
    EXPECT_EQ(Read(1, 2, 4096, 100, &r), first.substr(4096, 100));
    EXPECT_EQ(Read(1, 3, 4096, 100, &r), second.substr(4096, 100));  // another file
    EXPECT_EQ(Read(1, 2, 9990, 100, &r), first.substr(9990));        // the end: fewer bytes
    EXPECT_EQ(r, vskResult_Success);

    // Size 0 opens nothing, even for an archive that does not exist.
    EXPECT_EQ(Read(1, 9, 0, 0, &r), "");
    EXPECT_EQ(r, vskResult_Success);
    EXPECT_EQ(Read(1, 9, 0, 1, &r), "");
    EXPECT_EQ(r, vskResult_IOError);

    ASSERT_TRUE(container->MarkResident(256));
    struct Bad {
        uint64_t a, b, offset;
        uint32_t layout;
        vskResult expected;
    } bad[] = {
        {7, 2, 0, 0, vskResult_NotResident},           // never inserted
        {1, 2, 0, 1, vskResult_InvalidParam},          // no layout 1
        {1, 256, 0, 0, vskResult_InvalidParam},        // B above its 8 bits
        {256, 2, 0, 0, vskResult_InvalidParam},        // A above its 8 bits
        {1, 2, ~0ull - 3, 0, vskResult_InvalidParam},  // a span beyond any file offset
    };
    for (const Bad& c : bad) {
        Read(c.a, c.b, c.offset, 10, &r, c.layout);
        EXPECT_EQ(r, c.expected) << c.a << " " << c.b << " " << c.offset;
    }
    uint32_t bytes = 7;
    EXPECT_EQ(vskStaticRead(nullptr, 0, 0, &bytes, &bytes, 0, vskSpan{0, 1}), vskResult_NotOpened);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(vskStaticRead(container, 0, 0, nullptr, &bytes, 0, vskSpan{0, 1}),
              vskResult_InvalidParam);
}

TEST_F(StaticContainer, ThroughTheReadCacheAnyDestinationReadsTheSameBytes) {
    const std::string content = Pattern(5 * 65536 + 123, 3);
    Write("0000000000000000.data", content);
    params.bufferCount = 4;
    params.bufferSize = 65536;
    ASSERT_EQ(Open(), vskResult_Success);
    struct Case {
        uint64_t offset;
        uint32_t size;
    } cases[] = {
        {0, 65536},                // passes the cache whole
        {65536, 3 * 65536},        // the same, several blocks
        {65500, 100},              // head and tail blocks
        {100, 2 * 65536},          // head, middle and tail
        {4 * 65536 + 100, 65536},  // head and tail again
        {5 * 65536, 200},          // beyond the end: fewer bytes
    };
    std::vector<char> memory(4 * 65536 + 4096 + 1);
    for (size_t misalign : {size_t{0}, size_t{1}}) {
        // An aligned start and one a byte past it.
        char* aligned = reinterpret_cast<char*>(
            (reinterpret_cast<uintptr_t>(memory.data()) + 4095) & ~uintptr_t{4095});
        char* destination = aligned + misalign;
        for (const Case& c : cases) {
            uint32_t bytes = 0;
            ASSERT_EQ(
                vskStaticRead(container, 0, 0, destination, &bytes, 0, vskSpan{c.offset, c.size}),
                vskResult_Success)
                << c.offset << " +" << misalign;
            EXPECT_EQ(std::string(destination, bytes), content.substr(c.offset, c.size))
                << c.offset << " +" << misalign;
        }
    }
}

struct PathCalls {
    std::vector<std::string> seen;
    std::string answer;  // empty: the default name
};

size_t RecordPath(void* userData, char* path, size_t capacity, uint64_t a, uint64_t b,
                  uint32_t layoutIndex) {
    auto* calls = static_cast<PathCalls*>(userData);
    calls->seen.push_back(std::to_string(layoutIndex) + ":" + std::to_string(a) + ":" +
                          std::to_string(b));
    if (calls->answer.empty()) return 0;
    std::snprintf(path, capacity, "%s", calls->answer.c_str());
    return calls->answer.size();
}

TEST_F(StaticContainer, PathsComeFromTheCallbackOrTheDefaultName) {
    const vskStaticKeyLayout two[2] = {{4, 10, 41, 1}, {6, 8, 41, 1}};
    params.indexBits = 1;
    params.layouts = two;
    params.layoutCount = 2;
    PathCalls calls;
    params.pathCallback = RecordPath;
    params.pathUserData = &calls;
    ASSERT_EQ(Open(), vskResult_Success);
    ASSERT_TRUE(container->MarkResident(5));

    // Layout 1, A 5, B 9: archive key 1 << 55 | 5 << 49 | 9 << 41.
    Write("0000000000128a00.data", "by default name");
    vskResult r;
    EXPECT_EQ(Read(5, 9, 3, 7, &r, 1), "default");
    EXPECT_EQ(calls.seen, std::vector<std::string>{"1:5:9"});
    EXPECT_EQ(Read(5, 9, 0, 2, &r, 1), "by");  // the open file again: no second call
    EXPECT_EQ(calls.seen.size(), 1u);

    Write("chosen", "by the callback");
    calls.answer = folder / "chosen";
    EXPECT_EQ(Read(5, 1023, 7, 8, &r, 0), "callback");
    EXPECT_EQ(calls.seen.back(), "0:5:1023");

    calls.answer = std::string(780, 'p');  // too long for the path buffer
    EXPECT_EQ(Read(5, 1, 0, 1, &r, 0), "");
    EXPECT_EQ(r, vskResult_IOError);
    EXPECT_EQ(log.back(), "Unsupported path length '780' requested. Max: '780'");
}

struct Completion {
    zcSyncEvent done;
    void* owner = nullptr;
    uint64_t id = 0;
    Completion() { zcSyncEvent::Create(&done, true); }
    static void Call(void* userData, void* owner, uint64_t id) {
        auto* c = static_cast<Completion*>(userData);
        c->owner = owner;
        c->id = id;
        c->done.Set();
    }
};

TEST_F(StaticContainer, AsynchronousReadsCompleteThroughTheAccessor) {
    const std::string content = Pattern(200000, 4);
    Write("0000000000000000.data", content);
    wyxInstanceParams wyxParams;
    wyxInstance* instance = wyxCreate(&wyxParams, nullptr);
    ASSERT_TRUE(instance);
    params.instance = instance;
    params.bufferCount = 2;
    for (uint32_t flags : {0u, uint32_t{vsk::kArchiveReadNoCache}}) {
        ASSERT_EQ(Open(), vskResult_Success);
        std::string out(70000, '\0');
        uint64_t id = 0;
        Completion completion;
        ASSERT_EQ(vskStaticReadAsync(container, vskSpan{1000, 70000}, 0, 0, out.data(), &id,
                                     Completion::Call, &completion, 0, flags),
                  vskResult_Success);
        ASSERT_NE(id, 0u);
        EXPECT_EQ(id >> 56, 0u);  // a read id
        EXPECT_FALSE(vskIsWriteRequestId(id));
        completion.done.Wait();
        EXPECT_EQ(completion.owner, container);
        EXPECT_EQ(completion.id, id);
        uint32_t bytes = 0;
        EXPECT_EQ(container->accessor.Wait(&bytes, nullptr, id), vskResult_Success);
        EXPECT_EQ(bytes, 70000u);
        EXPECT_EQ(out, content.substr(1000, 70000));

        // Size 0 completes at once; a group not inserted is not resident.
        EXPECT_EQ(vskStaticReadAsync(container, vskSpan{0, 0}, 0, 0, out.data(), &id, nullptr,
                                     nullptr, 0, flags),
                  vskResult_Success);
        EXPECT_EQ(id, 0u);
        EXPECT_EQ(vskStaticReadAsync(container, vskSpan{0, 1}, 3, 0, out.data(), &id, nullptr,
                                     nullptr, 0, flags),
                  vskResult_NotResident);
        vskStaticClose(container);
        container = nullptr;
    }
    wyxDestroy(instance);
}

}  // namespace
