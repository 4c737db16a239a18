// The make-resident queue over a made build on the platform server: spans,
// whole files and e-headers made resident through it, at most 8 at once,
// the most urgent waiting request first, and what shutting down, draining
// and a missing loose-file storage do to the requests.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "quon/src/loose_file/loose_file_record.h"
#include "quon/src/loose_file/loose_file_storage.h"
#include "quon/src/queue/make_resident_queue.h"
#include "tests/support/cdn_build.h"

namespace {

using korvalen_testing::CdnBuild;
using korvalen_testing::CompressibleText;
using platform_server::Fault;
using platform_server::FaultKind;

// The owner: every completion in order, and the progress last reported.
struct Owner {
    struct Done {
        uint8_t eKey0;
        uint8_t type;
        bool headerOnly;
        quonResult result;
    };
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Done> done;
    uint64_t downloaded = 0, toDownload = 0;
    quonLooseMakeResidentProgress loose{};
    bool drained = false;

    static void OnProgress(void* user, const quonFileDescriptor*, uint64_t d, uint64_t t) {
        auto* self = static_cast<Owner*>(user);
        std::lock_guard<std::mutex> hold(self->lock);
        self->downloaded = d;
        self->toDownload = t;
    }
    static void OnLooseProgress(void* user, const quonFileDescriptor*,
                                const quonLooseMakeResidentProgress* progress) {
        auto* self = static_cast<Owner*>(user);
        std::lock_guard<std::mutex> hold(self->lock);
        self->loose = *progress;
    }
    static void OnDone(void* user, const quonFileDescriptor* file, uint8_t type, bool headerOnly,
                       quonResult result) {
        auto* self = static_cast<Owner*>(user);
        std::lock_guard<std::mutex> hold(self->lock);
        self->done.push_back({file->eKey[0], type, headerOnly, result});
        self->changed.notify_all();
    }
    static void OnDrained(void* user) {
        auto* self = static_cast<Owner*>(user);
        std::lock_guard<std::mutex> hold(self->lock);
        self->drained = true;
        self->changed.notify_all();
    }
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(30),
                                [&] { return done.size() >= count; });
    }
    std::vector<Done> Completions() {
        std::lock_guard<std::mutex> hold(lock);
        return done;
    }
};

class MakeResidentQueue : public ::testing::Test {
protected:
    MakeResidentQueue()
        : cdn_("make_resident_queue", CompressibleText(8 * 1024, 13), "b:{1K*=z}") {}
    void SetUp() override {
        ASSERT_TRUE(cdn_.ok);
        ASSERT_NE(cdn_.header, nullptr);
        cdn_.StartDownloads();
        cdn_.LoadIndices();
        queue_.Bind(cdn_.instance.get(), nullptr, Owner::OnProgress, nullptr, Owner::OnDone,
                    &owner_);
    }
    void TearDown() override {
        // Nothing may still run when the queue goes.
        queue_.Shutdown();
        cdn_.server->ClearFaults();
        if (!queue_.Drain(Owner::OnDrained, &owner_)) {
            std::unique_lock<std::mutex> hold(owner_.lock);
            owner_.changed.wait(hold, [&] { return owner_.drained; });
        }
    }

    quonFileDescriptor File() const {
        quonFileDescriptor d{};
        std::memcpy(d.cKey, cdn_.file.cKey.bytes, 16);
        std::memcpy(d.eKey, cdn_.file.eKey.bytes, 16);
        d.cSize = static_cast<uint32_t>(cdn_.file.cSize);
        d.eSize = cdn_.file.eSize;
        d.eSpec = cdn_.eSpec.c_str();
        return d;
    }
    // A file of the same sizes that no CDN index knows.
    quonFileDescriptor Unknown() const {
        quonFileDescriptor d = File();
        d.eKey[0] ^= 0xFF;
        return d;
    }
    void StallData() {
        Fault stall;
        stall.kind = FaultKind::Stall;
        stall.pathPattern = "*/data/*";
        cdn_.server->AddFault(stall);
    }

    tarn::log::LogCapture log_;
    CdnBuild cdn_;
    Owner owner_;
    quonMakeResidentQueue queue_;
};

// A header alone (downloaded into the instance's cache and the container),
// then spans with that header and a whole file: each completes with 0 and
// the owner sees its type, header-only flag and progress.
TEST_F(MakeResidentQueue, HeadersSpansAndWholeFiles) {
    const quonMakeResidentSpan headerOnly[] = {{File(), 0, 0, {}}};
    queue_.QueueContainerFiles(headerOnly, 1, true);
    ASSERT_TRUE(owner_.WaitFor(1));
    quonEncodingHeaderCache::EntryRef header;
    ASSERT_TRUE(cdn_.instance->encodingHeaderCache.Find(&header, cdn_.file.eKey, nullptr));
    EXPECT_EQ(header->header->blockCount, cdn_.header->blockCount);

    const quonMakeResidentSpan spans[] = {
        {File(), cdn_.ESpan(2, 3).offset, cdn_.ESpan(2, 3).size, header},
        {File(), cdn_.ESpan(5, 6).offset, 0, header},
    };
    queue_.QueueContainerFiles(spans, 2, false);
    ASSERT_TRUE(owner_.WaitFor(3));
    EXPECT_TRUE(cdn_.Resident(cdn_.ESpan(2, 3)));
    EXPECT_TRUE(cdn_.Resident(cdn_.ESpan(5, 8)));
    EXPECT_FALSE(cdn_.Resident(cdn_.ESpan(3, 5)));

    queue_.QueueFile(File(), 0, 1);
    ASSERT_TRUE(owner_.WaitFor(4));
    EXPECT_TRUE(cdn_.container->IsFileResident(&cdn_.file.eKey));
    const auto done = owner_.Completions();
    for (size_t i = 0; i < done.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(done[i].result, 0);
        EXPECT_EQ(done[i].type, 0);
        EXPECT_EQ(done[i].headerOnly, i == 0);
    }
    EXPECT_EQ(owner_.downloaded, owner_.toDownload);
    EXPECT_GT(owner_.toDownload, 0u);
}

// Eight stalled requests fill every run slot: loose requests (this queue
// has no loose-file storage) and a request of urgency 2 wait. When one
// running request ends, the urgent one starts first, then the loose ones,
// which fail with 3. After a drain request new requests complete with 5;
// shutting down cancels what still runs.
TEST_F(MakeResidentQueue, SlotsUrgencyDrainAndShutdown) {
    StallData();
    for (int i = 0; i < 8; ++i) queue_.QueueFile(File(), 0, 1);
    ASSERT_EQ(queue_.RunningOps().size(), 8u);
    std::vector<quonLooseFileRecord> loose(5);
    std::vector<quonLooseFileRecord*> records;
    for (quonLooseFileRecord& r : loose) {
        std::memcpy(r.info.cKey, cdn_.file.cKey.bytes, 16);
        std::memcpy(r.info.eKey, cdn_.file.eKey.bytes, 16);
        r.info.contentSize = static_cast<uint32_t>(cdn_.file.cSize);
        r.info.encodedSize = cdn_.file.eSize;
        r.info.eSpec = cdn_.eSpec.c_str();
        r.info.eKeyLength = 16;
        records.push_back(&r);
    }
    queue_.QueueLooseFiles(records.data(), 5, false);
    queue_.QueueFile(Unknown(), 0, 2);
    EXPECT_TRUE(owner_.Completions().empty());

    quonCancelAsyncOp(cdn_.instance.get(), queue_.RunningOps()[0]);
    ASSERT_TRUE(owner_.WaitFor(7));
    std::vector<quonResult> results;
    for (const auto& d : owner_.Completions()) results.push_back(d.result);
    EXPECT_EQ(results, (std::vector<quonResult>{2, 7, 3, 3, 3, 3, 3}));
    EXPECT_EQ(queue_.RunningOps().size(), 7u);

    EXPECT_FALSE(queue_.Drain(Owner::OnDrained, &owner_));
    queue_.QueueFile(File(), 0, 1);
    ASSERT_TRUE(owner_.WaitFor(8));
    EXPECT_EQ(owner_.Completions()[7].result, QUON_RESULT_NOT_SUPPORTED);

    queue_.Shutdown();
    ASSERT_TRUE(owner_.WaitFor(15));
    for (size_t i = 8; i < 15; ++i) EXPECT_EQ(owner_.Completions()[i].result, 2);
    std::unique_lock<std::mutex> hold(owner_.lock);
    EXPECT_TRUE(
        owner_.changed.wait_for(hold, std::chrono::seconds(30), [&] { return owner_.drained; }));
    EXPECT_TRUE(queue_.RunningOps().empty());
}

// With a loose-file storage, a loose file's e-header goes into the
// storage's e-header cache and the whole file is written beneath the install
// folder, with the loose progress forwarded.
TEST_F(MakeResidentQueue, LooseFilesWithAStorage) {
    const std::string install = cdn_.Root() + "/install";
    quonLooseFileStorage storage;
    ASSERT_EQ(storage.Initialize(cdn_.instance.get(), "prod", nullptr, install.c_str(),
                                 QUON_LOOSE_CONTAINERLESS, nullptr, nullptr),
              0);
    ASSERT_NE(storage.eHeaderCache, nullptr);
    quonMakeResidentQueue queue;
    queue.Bind(cdn_.instance.get(), &storage, nullptr, Owner::OnLooseProgress, Owner::OnDone,
               &owner_);
    quonLooseFileRecord record;
    std::memcpy(record.info.cKey, cdn_.file.cKey.bytes, 16);
    std::memcpy(record.info.eKey, cdn_.file.eKey.bytes, 16);
    record.info.contentSize = static_cast<uint32_t>(cdn_.file.cSize);
    record.info.encodedSize = cdn_.file.eSize;
    record.info.eSpec = cdn_.eSpec.c_str();
    record.info.eKeyLength = 16;
    record.eHeaderSize = cdn_.headerSize;
    record.storageKey = cdn_.file.cKey;
    record.path = "data/file.bin";
    quonLooseFileRecord* records[] = {&record};

    queue.QueueLooseFiles(records, 1, true);
    ASSERT_TRUE(owner_.WaitFor(1));
    EXPECT_TRUE(storage.eHeaderCache->IsFileResident(&cdn_.file.eKey));
    queue.QueueLooseFiles(records, 1, false);
    ASSERT_TRUE(owner_.WaitFor(2));
    const auto done = owner_.Completions();
    EXPECT_EQ(done[0].result, 0);
    EXPECT_TRUE(done[0].headerOnly);
    EXPECT_EQ(done[1].result, 0);
    EXPECT_FALSE(done[1].headerOnly);
    std::ifstream in(install + "/data/file.bin", std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    EXPECT_EQ(written, cdn_.content);
    EXPECT_EQ(owner_.loose.done, cdn_.file.cSize);
    EXPECT_EQ(owner_.loose.total, cdn_.file.cSize);
    EXPECT_EQ(owner_.loose.downloaded, owner_.loose.toDownload);
    // The slot frees just after the owner hears of its request.
    if (!queue.Drain(Owner::OnDrained, &owner_)) {
        std::unique_lock<std::mutex> hold(owner_.lock);
        EXPECT_TRUE(owner_.changed.wait_for(hold, std::chrono::seconds(30),
                                            [&] { return owner_.drained; }));
    }
    storage.Close();
}

}  // namespace
