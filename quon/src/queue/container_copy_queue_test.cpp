#include "quon/src/queue/container_copy_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_md5.h"
#include "platform/test_root.h"
#include "quon/src/container/dynamic_container.h"
#include "quon/src/instance.h"
#include "quon/src/testing/codec_fixtures.h"
#include "wyx/src/wyx.h"

namespace fs = std::filesystem;

namespace {

// The per-file outcomes and the last progress of each file, awaited by count.
struct Outcomes {
    static void Progress(void* self, const quonFileDescriptor* file,
                         const quonBatchProgress* sizes) {
        auto* o = static_cast<Outcomes*>(self);
        std::lock_guard<std::mutex> hold(o->lock);
        o->progress[file] = *sizes;
        if (o->cancelAtFirstChunk) o->queue->SetCancelled(true);
    }
    static void Done(void* self, const quonFileDescriptor* file, quonResult result) {
        auto* o = static_cast<Outcomes*>(self);
        std::lock_guard<std::mutex> hold(o->lock);
        o->results[file] = result;
        o->changed.notify_all();
    }
    void Await(size_t n) {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return results.size() >= n; });
    }

    std::mutex lock;
    std::condition_variable changed;
    std::map<const quonFileDescriptor*, quonResult> results;
    std::map<const quonFileDescriptor*, quonBatchProgress> progress;
    quonContainerCopyQueue* queue = nullptr;
    bool cancelAtFirstChunk = false;
};

class ContainerCopy : public ::testing::Test {
protected:
    void SetUp() override {
        instance_.storageDirectory.Assign(root_.str().c_str());
        wyxInstanceParams io;
        io_ = wyxCreate(&io, nullptr);
        ASSERT_NE(io_, nullptr);
        instance_.ioContext = io_;
        ASSERT_EQ(instance_.CreateDefaultScheduler(2, 0, 0), 0);
        ASSERT_EQ(Open(&alternate_, "alternate", QUON_DYNAMIC_READ_WRITE), 0);
        ASSERT_EQ(Open(&main_, "main", QUON_DYNAMIC_READ_WRITE), 0);
        instance_.mainContainer = main_;
    }
    void TearDown() override {
        queue_.reset();
        instance_.mainContainer = nullptr;
        quonDestroyContainer(main_);
        quonDestroyContainer(alternate_);
        wyxDestroy(io_);
    }
    quonResult Open(quonDynamicContainer** out, const char* name, uint8_t mode) {
        const std::string dir = root_.str() + "/" + name;
        fs::create_directories(dir);
        quonDynamicContainerParams params;
        params.mode = mode;
        params.directory = dir.c_str();
        params.ioInstance = io_;
        return quonOpenDynamicContainer(&instance_, nullptr, params, out);
    }
    // A file stored in the alternate container only.
    quonFileDescriptor Store(const std::vector<uint8_t>& content, const char* eSpec) {
        const quon_testing::EncodedFile file = quon_testing::Encode(content, eSpec);
        EXPECT_EQ(file.result, 0);
        quonFileDescriptor d{};
        zcMD5(d.cKey, content.data(), static_cast<uint32_t>(content.size()));
        d.cSize = static_cast<uint32_t>(content.size());
        std::memcpy(d.eKey, file.eKey, 16);
        d.eSize = static_cast<uint32_t>(file.bytes.size());
        d.eSpec = eSpec;
        const quonKey& key = Key(d);
        EXPECT_EQ(alternate_->ReserveAndWrite(&key, file.bytes.data(), d.eSize), 0);
        return d;
    }
    static const quonKey& Key(const quonFileDescriptor& d) {
        return *reinterpret_cast<const quonKey*>(d.eKey);
    }
    std::vector<uint8_t> Read(quonContainer* c, const quonFileDescriptor& d) {
        std::vector<uint8_t> bytes(d.eSize);
        if (d.eSize && c->ReadSpan(&Key(d), bytes.data(), 0, d.eSize) != 0) return {};
        return bytes;
    }
    void MakeQueue(uint32_t bufferSize) {
        // The old queue may go as soon as its last completion has arrived.
        queue_ = std::make_unique<quonContainerCopyQueue>();
        outcomes_.queue = queue_.get();
        queue_->Bind(&instance_, Outcomes::Progress, Outcomes::Done, &outcomes_, alternate_);
        ASSERT_TRUE(queue_->SetBufferSize(bufferSize));
    }
    void CopyAll(const std::vector<quonFileDescriptor>& files) {
        for (const quonFileDescriptor& f : files) queue_->Submit(&f);
        outcomes_.Await(files.size());
    }

    platform::ScopedTestRoot root_{"container_copy"};
    wyxInstance* io_ = nullptr;
    quonInstance instance_;
    quonDynamicContainer* alternate_ = nullptr;
    quonDynamicContainer* main_ = nullptr;
    Outcomes outcomes_;
    std::unique_ptr<quonContainerCopyQueue> queue_;
};

TEST(ContainerCopyBuffers, ASixteenthOfTheLimitBetweenOneByteAnd16MiB) {
    const struct {
        uint64_t limit;
        uint32_t size;
    } cases[] = {{0, 1},
                 {15, 1},
                 {16, 1},
                 {17, 1},
                 {32, 2},
                 {160000, 10000},
                 {1ull << 30, 0x1000000},
                 {~0ull, 0x1000000},
                 {(1ull << 28) - 16, 0xFFFFFF}};
    for (const auto& c : cases)
        EXPECT_EQ(quonContainerCopyQueue::BufferSizeFor(c.limit), c.size) << c.limit;
}

// Twenty files (more than the 16 slots) held only by the alternate
// container, block-table and whole-stream encodings, copied
// with every chunk-size edge: one byte, a size that divides nothing, exactly
// one file's size, one byte less and one byte more. Each arrives whole and
// byte-identical, its last progress is {e-size, e-size}.
TEST_F(ContainerCopy, SixteenParallelChunkedCopiesAtEveryChunkEdge) {
    std::vector<quonFileDescriptor> small, large;
    for (uint32_t i = 0; i < 20; ++i) {
        const char* specifier = i % 2 ? "b:{32*=z}" : "n";
        small.push_back(Store(quon_testing::MixedContent(40 + i * 13, i), specifier));
        large.push_back(
            Store(quon_testing::MixedContent(3000 + i * 911, 100 + i), i % 2 ? "b:{1K*=z}" : "z"));
    }
    const uint32_t edge = large[5].eSize;
    const struct {
        uint32_t buffer;
        const std::vector<quonFileDescriptor>* files;
    } cases[] = {{97, &large}, {edge, &large}, {edge - 1, &large}, {edge + 1, &large}, {1, &small}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.buffer);
        for (const quonFileDescriptor& f : *c.files) main_->Remove(&Key(f));
        outcomes_.results.clear();
        outcomes_.progress.clear();
        MakeQueue(c.buffer);
        CopyAll(*c.files);
        for (const quonFileDescriptor& f : *c.files) {
            EXPECT_EQ(outcomes_.results[&f], 0);
            EXPECT_TRUE(main_->IsFileResident(&Key(f)));
            EXPECT_EQ(Read(main_, f), Read(alternate_, f));
            if (f.eSize) {
                EXPECT_EQ(outcomes_.progress[&f].done, f.eSize);
                EXPECT_EQ(outcomes_.progress[&f].total, f.eSize);
            }
        }
        queue_->Reset();
        EXPECT_EQ(queue_->BufferSize(), 0u);
    }
}

// A copy whose bytes do not match the key, whether in a block (found in the
// middle of the file) or in a whole-stream file (found at its end), and one
// whose alternate copy is shorter than its e-size: each fails, is logged, and
// leaves nothing of itself in the main container; the others arrive.
TEST_F(ContainerCopy, FilesThatDoNotMatchTheirKeyNeverCountAsPresent) {
    tarn::log::LogCapture log;
    const quonFileDescriptor good = Store(quon_testing::MixedContent(9000, 1), "b:{1K*=z}");
    quonFileDescriptor badBlock = Store(quon_testing::MixedContent(9000, 2), "b:{1K*=z}");
    quonFileDescriptor badWhole = Store(quon_testing::MixedContent(9000, 3), "z");
    quonFileDescriptor shorter = Store(quon_testing::MixedContent(9000, 4), "z");
    for (quonFileDescriptor* f : {&badBlock, &badWhole}) {
        std::vector<uint8_t> bytes = Read(alternate_, *f);
        bytes[bytes.size() * 2 / 3] ^= 0x5A;
        ASSERT_EQ(alternate_->WriteSpan(&Key(*f), bytes.data(), 0, f->eSize), 0);
    }
    // The alternate holds fewer bytes than the descriptor says.
    const std::vector<uint8_t> shortBytes = Read(alternate_, shorter);
    ASSERT_EQ(alternate_->Remove(&Key(shorter)), 0);
    ASSERT_EQ(alternate_->ReserveAndWrite(&Key(shorter), shortBytes.data(), shorter.eSize - 100),
              0);

    MakeQueue(1500);
    const std::vector<quonFileDescriptor> files{good, badBlock, badWhole, shorter};
    CopyAll(files);
    EXPECT_EQ(outcomes_.results[&files[0]], 0);
    EXPECT_EQ(outcomes_.results[&files[1]], QUON_RESULT_DATA_ERROR);
    EXPECT_EQ(outcomes_.results[&files[2]], QUON_RESULT_DATA_ERROR);
    EXPECT_NE(outcomes_.results[&files[3]], 0);
    EXPECT_TRUE(main_->IsFileResident(&Key(good)));
    for (const quonFileDescriptor* f : {&badBlock, &badWhole, &shorter}) {
        EXPECT_FALSE(main_->IsFileResident(&Key(*f)));
        EXPECT_EQ(main_->GetResidentSpans(&Key(*f), nullptr, 0, quonSpan{0, f->eSize}), 0u);
    }
    EXPECT_TRUE(log.Contains("Failed to transfer alternate source file ["));
}

// A main container that cannot reserve logs the reservation and the
// transfer, and ends the copy with the reservation's result.
TEST_F(ContainerCopy, AReservationFailureLogsTwoLines) {
    tarn::log::LogCapture log;
    const quonFileDescriptor f = Store(quon_testing::MixedContent(500, 1), "z");
    quonDestroyContainer(main_);
    ASSERT_EQ(Open(&main_, "main", QUON_DYNAMIC_READ_ONLY), 0);
    instance_.mainContainer = main_;
    MakeQueue(64);
    const std::vector<quonFileDescriptor> files{f};
    CopyAll(files);
    const quonResult r = outcomes_.results.begin()->second;
    EXPECT_NE(r, 0);
    EXPECT_TRUE(log.Contains("Failed to reserve alternate source file ["));
    EXPECT_TRUE(log.Contains("Failed to transfer alternate source file ["));
}

// Cancelling during a copy lets the chunk being written finish, then every
// copy (running or waiting) ends with 2 without a failure line; what was
// partly copied is not left in the main container.
TEST_F(ContainerCopy, CancellingEndsCopiesWithTwoQuietly) {
    tarn::log::LogCapture log;
    std::vector<quonFileDescriptor> files;
    for (uint32_t i = 0; i < 20; ++i)
        files.push_back(Store(quon_testing::MixedContent(4000, i), "b:{512*=z}"));
    MakeQueue(256);
    outcomes_.cancelAtFirstChunk = true;
    CopyAll(files);
    for (const auto& [file, result] : outcomes_.results) {
        EXPECT_EQ(result, QUON_RESULT_CANCELLED);
        EXPECT_FALSE(main_->IsFileResident(&Key(*file)));
    }
    EXPECT_FALSE(log.Contains("Failed to transfer alternate source file"));
    // The next list starts with the flag cleared.
    EXPECT_TRUE(queue_->ClearCancelled());
    EXPECT_FALSE(queue_->ClearCancelled());
    outcomes_.cancelAtFirstChunk = false;
    MakeQueue(256);
    outcomes_.results.clear();
    CopyAll(files);
    for (const auto& [file, result] : outcomes_.results) EXPECT_EQ(result, 0);
}

}  // namespace
