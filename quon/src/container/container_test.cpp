#include "quon/src/container/container.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quon/src/container/memory_container.h"

namespace {

quonKey KeyOf(uint8_t seed) {
    quonKey key{};
    for (uint8_t i = 0; i < 16; ++i) key.bytes[i] = static_cast<uint8_t>(seed * 16 + i + 1);
    return key;
}

// A front end under test and how to put a file into it with some of its
// bytes resident.
struct FrontEnd {
    std::string name;
    std::function<quonContainer*()> create;
    std::function<void(quonContainer*, const quonKey&, const std::vector<uint8_t>&,
                       const std::vector<quonSpan>&)>
        store;
};

void StoreByWrites(quonContainer* container, const quonKey& key,
                   const std::vector<uint8_t>& content, const std::vector<quonSpan>& resident) {
    ASSERT_EQ(container->Reserve(&key, static_cast<uint32_t>(content.size())), 0);
    for (const quonSpan& span : resident) {
        ASSERT_EQ(container->WriteSpan(&key, content.data() + span.offset, span.offset, span.size),
                  0);
    }
}

std::vector<FrontEnd> FrontEnds() {
    return {
        {"memory", [] { return static_cast<quonContainer*>(quonCreateMemoryContainer()); },
         StoreByWrites},
    };
}

class ContainerInterface : public ::testing::TestWithParam<FrontEnd> {
protected:
    void SetUp() override {
        container_.reset(GetParam().create());
        ASSERT_NE(container_, nullptr);
        content_.resize(24);
        for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<uint8_t>(0xA0 + i);
        // Bytes [0, 8) and [16, 24) are resident, [8, 16) is not.
        GetParam().store(container_.get(), key_, content_, {{0, 8}, {16, 8}});
    }

    struct Deleter {
        void operator()(quonContainer* c) { quonDestroyContainer(c); }
    };
    std::unique_ptr<quonContainer, Deleter> container_;
    quonKey key_ = KeyOf(1);
    quonKey absent_ = KeyOf(2);
    std::vector<uint8_t> content_;
};

// Synchronous and asynchronous reads of resident, partly resident and absent
// spans answer the same codes; only successful reads deliver bytes.
TEST_P(ContainerInterface, ReadsOfResidentAndMissingSpans) {
    const struct {
        const char* what;
        bool present;
        uint32_t offset, size;
        quonResult expected;
    } cases[] = {
        {"resident head", true, 0, 8, 0},
        {"resident tail", true, 16, 8, 0},
        {"inside the head", true, 2, 3, 0},
        {"missing middle", true, 8, 8, 7},
        {"straddles resident and missing", true, 4, 8, 7},
        {"absent key", false, 0, 8, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const quonKey& key = c.present ? key_ : absent_;
        std::vector<uint8_t> out(c.size, 0x55);
        EXPECT_EQ(container_->ReadSpan(&key, out.data(), c.offset, c.size), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(0, memcmp(out.data(), content_.data() + c.offset, c.size));
        }

        struct Probe : quonContainerRequest {
            int calls = 0;
            quonResult result = 0xFF;
            uint32_t bytes = 0;
        } probe;
        probe.completion = [](quonContainerRequest* r, quonResult result, uint32_t bytes,
                              uint32_t) {
            auto* p = static_cast<Probe*>(r);
            ++p->calls;
            p->result = result;
            p->bytes = bytes;
        };
        std::vector<uint8_t> asyncOut(c.size, 0x55);
        bool wouldBlock = true;
        const quonResult started = container_->ReadSpanAsync(&key, asyncOut.data(), c.offset,
                                                             c.size, &probe, &wouldBlock, 0);
        EXPECT_FALSE(wouldBlock);
        EXPECT_EQ(probe.container, container_.get());
        if (c.expected == 0) {
            EXPECT_EQ(started, 0);
            ASSERT_EQ(probe.calls, 1);
            EXPECT_EQ(probe.result, 0);
            EXPECT_EQ(probe.bytes, c.size);
            EXPECT_EQ(0, memcmp(asyncOut.data(), content_.data() + c.offset, c.size));
        } else {
            EXPECT_EQ(started, c.expected);
            EXPECT_EQ(probe.calls, 0);
        }
    }
}

TEST_P(ContainerInterface, ResidencyQueries) {
    EXPECT_FALSE(container_->IsFileResident(&key_));
    EXPECT_FALSE(container_->IsFileResident(&absent_));
    EXPECT_TRUE(container_->IsSpanResident(&key_, {0, 8}));
    EXPECT_TRUE(container_->IsSpanResident(&key_, {16, 8}));
    EXPECT_FALSE(container_->IsSpanResident(&key_, {4, 8}));
    EXPECT_FALSE(container_->IsSpanResident(&absent_, {0, 1}));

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
    EXPECT_EQ(states[0].residency, QUON_CONTAINER_FILE_PARTLY_RESIDENT);
    EXPECT_EQ(states[1].flags, 0x102u);
    EXPECT_EQ(states[1].residency, QUON_CONTAINER_FILE_NOT_RESIDENT);
    EXPECT_EQ(states[2].flags, 0x100u);  // an all-zero key is not looked up
    EXPECT_EQ(states[2].residency, QUON_CONTAINER_FILE_NOT_RESIDENT);
    for (const auto& s : states) {
        for (uint64_t v : s.location.values) EXPECT_NE(v, 0xEEEEEEEEEEEEEEEEull);
    }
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

    GetParam().store(container_.get(), key_, content_, {{0, 24}});
    GetParam().store(container_.get(), absent_, content_, {{0, 24}});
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
