#include "quon/src/container/container.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/zc/zc_test_folder.h"
#include "quon/src/container/dynamic_container.h"
#include "quon/src/container/memory_container.h"
#include "quon/src/container/static_container.h"
#include "quon/src/testing/container_fixtures.h"

namespace {

quonKey KeyOf(uint8_t seed) {
    quonKey key{};
    for (uint8_t i = 0; i < 16; ++i) key.bytes[i] = static_cast<uint8_t>(seed * 16 + i + 1);
    return key;
}

// A front end under test: how to make one in a fresh folder, the key of a
// test file, and how to put the file into it with some of its bytes
// resident.
struct FrontEnd {
    std::string name;
    std::function<quonContainer*(const std::string& folder)> create;
    std::function<quonKey(uint8_t seed)> key;
    std::function<void(quonContainer*, const std::string& folder, const quonKey&,
                       const std::vector<uint8_t>&, const std::vector<quonSpan>&)>
        store;
    // Residency is kept per file (a file with any resident byte is resident
    // whole), and the spans of a file and its size are not known.
    bool residentPerFile = false;
    // What reads of a key the container does not hold answer.
    quonResult absentRead = 6;
    // How far the location of a batch lookup lies before the one GetLocation
    // gives (the dynamic lookup names the stored entry, header included).
    uint64_t statesOffsetLag = 0;
};

void StoreByWrites(quonContainer* container, const std::string&, const quonKey& key,
                   const std::vector<uint8_t>& content, const std::vector<quonSpan>& resident) {
    ASSERT_EQ(container->Reserve(&key, static_cast<uint32_t>(content.size())), 0);
    for (const quonSpan& span : resident) {
        ASSERT_EQ(container->WriteSpan(&key, content.data() + span.offset, span.offset, span.size),
                  0);
    }
}

// A static key in the default layout: group `seed`, second identifier 0,
// the file at 512 x seed in its data file.
quonKey StaticKeyOf(uint8_t seed) {
    quonKey key = KeyOf(seed);
    const uint64_t bits = (uint64_t{seed} << 48) | (uint64_t{seed} * 512);
    for (int i = 15; i >= 9; --i) key.bytes[i] = static_cast<uint8_t>(bits >> (8 * (15 - i)));
    return key;
}

// Writes the file into the data file its key names (default name: the data
// file's key as 16 hexadecimal digits, least significant byte first) and
// makes its group resident when any of its bytes is to be.
void StoreInDataFile(quonContainer* container, const std::string& folder, const quonKey& key,
                     const std::vector<uint8_t>& content, const std::vector<quonSpan>& resident) {
    quonContainerLocation location;
    ASSERT_EQ(container->GetLocation(&key, &location), 0);
    char name[17];
    for (int i = 0; i < 8; ++i) {
        snprintf(name + 2 * i, 3, "%02x",
                 static_cast<unsigned>(location.values[4] >> (8 * i)) & 0xFF);
    }
    const std::string path = folder + "/" + name + ".data";
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!file.is_open()) file.open(path, std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(location.values[3]));
    file.write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
    ASSERT_TRUE(file.good());
    if (!resident.empty()) {
        ASSERT_EQ(container->AddResidentEntry(location.values[1]), 0);
    }
}

// Test names show the front end's name rather than its bytes.
void PrintTo(const FrontEnd& frontEnd, std::ostream* out) {
    *out << frontEnd.name;
}

std::vector<FrontEnd> FrontEnds() {
    return {
        {"memory",
         [](const std::string&) {
             return static_cast<quonContainer*>(quonCreateMemoryContainer());
         },
         KeyOf, StoreByWrites},
        {"static",
         [](const std::string& folder) -> quonContainer* {
             quonStaticContainerParams params;
             params.directory = folder.c_str();
             params.alignedCachedBufferCount = 2;
             quonStaticContainer* container = nullptr;
             EXPECT_EQ(quonOpenStaticContainer(nullptr, params, &container), 0);
             return container;
         },
         StaticKeyOf, StoreInDataFile, true, 7},
        {"dynamic",
         [](const std::string& folder) -> quonContainer* {
             quonDynamicContainerParams params;
             params.directory = folder.c_str();
             quonDynamicContainer* container = nullptr;
             EXPECT_EQ(quonOpenDynamicContainer(nullptr, nullptr, params, &container), 0);
             return container;
         },
         KeyOf, StoreByWrites, false, 6, 30},
    };
}

class ContainerInterface : public ::testing::TestWithParam<FrontEnd> {
protected:
    void SetUp() override {
        container_.reset(GetParam().create(folder_.Path()));
        ASSERT_NE(container_, nullptr);
        key_ = GetParam().key(1);
        absent_ = GetParam().key(2);
        content_.resize(24);
        for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<uint8_t>(0xA0 + i);
        // Bytes [0, 8) and [16, 24) are resident, [8, 16) is not.
        GetParam().store(container_.get(), folder_.Path(), key_, content_, {{0, 8}, {16, 8}});
    }

    // What a read of bytes of the test file (or of the absent key) answers.
    quonResult Expected(bool present, bool bytesResident) const {
        if (!present) return GetParam().absentRead;
        return bytesResident || GetParam().residentPerFile ? 0 : 7;
    }

    struct Deleter {
        void operator()(quonContainer* c) { quonDestroyContainer(c); }
    };
    zcTestFolder folder_;
    std::unique_ptr<quonContainer, Deleter> container_;
    quonKey key_;
    quonKey absent_;
    std::vector<uint8_t> content_;
};

using Probe = quon_testing::RecordedRequest;

// Synchronous and asynchronous reads of resident, partly resident and absent
// spans answer the same codes; only successful reads deliver bytes.
TEST_P(ContainerInterface, ReadsOfResidentAndMissingSpans) {
    const struct {
        const char* what;
        bool present;
        uint32_t offset, size;
        bool bytesResident;
    } cases[] = {
        {"resident head", true, 0, 8, true},
        {"resident tail", true, 16, 8, true},
        {"inside the head", true, 2, 3, true},
        {"missing middle", true, 8, 8, false},
        {"straddles resident and missing", true, 4, 8, false},
        {"absent key", false, 0, 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const quonResult expected = Expected(c.present, c.bytesResident);
        const quonKey& key = c.present ? key_ : absent_;
        std::vector<uint8_t> out(c.size, 0x55);
        EXPECT_EQ(container_->ReadSpan(&key, out.data(), c.offset, c.size), expected);
        if (expected == 0) {
            EXPECT_EQ(0, memcmp(out.data(), content_.data() + c.offset, c.size));
        }

        Probe probe;
        std::vector<uint8_t> asyncOut(c.size, 0x55);
        bool wouldBlock = true;
        const quonResult started = container_->ReadSpanAsync(&key, asyncOut.data(), c.offset,
                                                             c.size, &probe, &wouldBlock, 0);
        EXPECT_FALSE(wouldBlock);
        EXPECT_EQ(probe.container, container_.get());
        EXPECT_EQ(started, expected);
        if (expected == 0) {
            probe.Await();
            EXPECT_EQ(probe.calls, 1);
            EXPECT_EQ(probe.got, 0);
            EXPECT_EQ(probe.gotBytes, c.size);
            EXPECT_EQ(container_->CheckReadResult(probe.got, &key, probe.gotBytes, c.size), 0);
            EXPECT_EQ(0, memcmp(asyncOut.data(), content_.data() + c.offset, c.size));
        } else {
            EXPECT_EQ(probe.calls, 0);
        }
    }
}

TEST_P(ContainerInterface, ResidencyQueries) {
    const bool whole = GetParam().residentPerFile;
    EXPECT_EQ(container_->IsFileResident(&key_), whole);
    EXPECT_FALSE(container_->IsFileResident(&absent_));
    EXPECT_TRUE(container_->IsSpanResident(&key_, {0, 8}));
    EXPECT_TRUE(container_->IsSpanResident(&key_, {16, 8}));
    EXPECT_EQ(container_->IsSpanResident(&key_, {4, 8}), whole);
    EXPECT_FALSE(container_->IsSpanResident(&absent_, {0, 1}));

    const quonKey zero{};
    const quonKey keys[3] = {key_, absent_, zero};
    quonContainerFileState states[3];
    for (auto& s : states) {
        s.flags = 0x100;
        s.residency = 0xEE;
        memset(&s.location, 0xEE, sizeof(s.location));
    }
    ASSERT_EQ(container_->GetFileStates(keys, 3, states), 0);
    EXPECT_EQ(states[0].flags, 0x102u);
    EXPECT_EQ(states[0].residency,
              whole ? QUON_CONTAINER_FILE_RESIDENT : QUON_CONTAINER_FILE_PARTLY_RESIDENT);
    EXPECT_EQ(states[1].flags, 0x102u);
    EXPECT_EQ(states[1].residency, QUON_CONTAINER_FILE_NOT_RESIDENT);
    EXPECT_EQ(states[2].flags, 0x100u);  // an all-zero key is not looked up
    EXPECT_EQ(states[2].residency, QUON_CONTAINER_FILE_NOT_RESIDENT);
    for (const auto& s : states) {
        for (uint64_t v : s.location.values) EXPECT_NE(v, 0xEEEEEEEEEEEEEEEEull);
    }
    quonContainerLocation location;
    ASSERT_EQ(container_->GetLocation(&key_, &location), 0);
    location.values[3] -= GetParam().statesOffsetLag;
    EXPECT_EQ(0, memcmp(&location, &states[0].location, sizeof(location)));
}

TEST_P(ContainerInterface, SpanListsAndSizes) {
    if (GetParam().residentPerFile) GTEST_SKIP() << "spans and sizes are not kept";
    quonSpan spans[4] = {};
    ASSERT_EQ(container_->GetResidentSpans(&key_, spans, 4, {0, 24}), 2u);
    EXPECT_EQ(spans[0].offset, 0u);
    EXPECT_EQ(spans[0].size, 8u);
    EXPECT_EQ(spans[1].offset, 16u);
    EXPECT_EQ(spans[1].size, 8u);
    // The count is answered even when the spans do not fit.
    EXPECT_EQ(container_->GetResidentSpans(&key_, spans, 1, {0, 24}), 2u);
    ASSERT_EQ(container_->GetMissingSpans(&key_, spans, 4, {4, 16}), 1u);
    EXPECT_EQ(spans[0].offset, 8u);
    EXPECT_EQ(spans[0].size, 8u);
    ASSERT_EQ(container_->GetMissingSpans(&absent_, spans, 4, {5, 6}), 1u);
    EXPECT_EQ(spans[0].offset, 5u);
    EXPECT_EQ(spans[0].size, 6u);
    EXPECT_EQ(container_->GetMissingSpans(&absent_, nullptr, 0, {5, 6}), 1u);
    EXPECT_EQ(container_->GetResidentSpans(&absent_, spans, 4, {0, 24}), 0u);

    uint32_t size = 0;
    EXPECT_EQ(container_->GetFileSize(&key_, &size), 0);
    EXPECT_EQ(size, 24u);
    EXPECT_EQ(container_->GetFileSize(&absent_, &size), 6);
}

TEST_P(ContainerInterface, RemovalDropsFilesAndSpans) {
    if (!container_->IsWritable()) GTEST_SKIP() << "read-only front end";
    EXPECT_EQ(container_->RemoveSpan(&key_, 0, 4), 0);
    EXPECT_FALSE(container_->IsSpanResident(&key_, {0, 4}));
    EXPECT_TRUE(container_->IsSpanResident(&key_, {4, 4}));
    EXPECT_EQ(container_->RemoveSpan(&absent_, 0, 4), 0);

    EXPECT_EQ(container_->Remove(&key_), 0);
    uint32_t size = 0;
    EXPECT_EQ(container_->GetFileSize(&key_, &size), 6);
    std::vector<uint8_t> out(8);
    EXPECT_EQ(container_->ReadSpan(&key_, out.data(), 16, 8), 6);

    GetParam().store(container_.get(), folder_.Path(), key_, content_, {{0, 24}});
    GetParam().store(container_.get(), folder_.Path(), absent_, content_, {{0, 24}});
    const quonKey both[2] = {key_, absent_};
    EXPECT_EQ(container_->RemoveFiles(both, 2), 0);
    EXPECT_EQ(container_->GetFileSize(&key_, &size), 6);
    EXPECT_EQ(container_->GetFileSize(&absent_, &size), 6);
}

TEST_P(ContainerInterface, CheckWriteResultPassesItsResultThrough) {
    for (quonResult r : {0, 2, 7, 10}) {
        EXPECT_EQ(container_->CheckWriteResult(static_cast<quonResult>(r), &key_), r);
    }
}

INSTANTIATE_TEST_SUITE_P(FrontEnds, ContainerInterface, ::testing::ValuesIn(FrontEnds()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
