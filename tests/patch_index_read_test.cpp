// The patch-index read state against the platform server: a patch index
// that the main container lacks is downloaded, checked, parsed and stored,
// with the server faults that make it try another server.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_hex.h"
#include "platform/test_root.h"
#include "quon/src/async_state/async_patch_index_read_state.h"
#include "quon/src/container/memory_container.h"
#include "quon/src/download/cdn_key_resolver.h"
#include "quon/src/instance.h"
#include "quon/src/testing/codec_fixtures.h"
#include "quon/src/testing/patch_fixtures.h"
#include "tests/support/loopback_cdn.h"
#include "tools/platform-server/platform_server.h"

namespace {

namespace fs = std::filesystem;
using platform_server::Fault;
using platform_server::FaultKind;
using quon_testing::PatchTestKey;

// Upper bound on how long Answered waits for the server's log, so a missing request fails the test
// instead of hanging it.
constexpr auto kWait = std::chrono::seconds(30);

// A memory container whose reservations can be refused.
class RefusingContainer : public quonMemoryContainer {
public:
    // Refuses before the base class sees the call, so a refused key gets no reservation there. The
    // flag is read on each call, which lets a test switch it after the fixture has handed the
    // container to the instance.
    quonResult Reserve(const quonKey* key, uint32_t size) override {
        if (refuse) return QUON_RESULT_DISK_FULL;
        return quonMemoryContainer::Reserve(key, size);
    }
    bool refuse = false;
};

// Serves one encoded patch index through a single server with two listeners, each under its own
// URL, so the log tells which URL answered. Tests call Read, then judge it from three sides: the
// parsed index_, the container and the request log.
class PatchIndexDownload : public ::testing::Test {
protected:
    PatchIndexDownload() : root_("patch_index_read"), server_(root_.str() + "/tree") {
        // Each pair is a target and its base: Parsed looks up target 11 and expects base 110.
        const std::vector<uint8_t> content = quon_testing::PatchIndexFile({{10, 100}, {11, 110}});
        // The e-spec here must match the one put in entry_.eSpec below, where 7 is its length in
        // characters.
        file_ = quon_testing::Encode(content, "b:4K*=z");
        EXPECT_EQ(file_.result, 0);
        entry_.contentSize = static_cast<uint32_t>(content.size());
        memcpy(entry_.encodingKey.bytes, file_.eKey, 16);
        entry_.encodingSize = static_cast<uint32_t>(file_.bytes.size());
        entry_.eSpec.Assign("b:4K*=z", 7);
        // No CDN indices: the file is its own archive, at offset 0.
        char keyPath[39];
        quonFormatCdnKeyPath(keyPath, entry_.encodingKey);
        // The path is the server's root, then params_.cdnPath ("prod"), then the key path.
        // Changing one of them without the others makes the requests miss the file.
        served_ = root_.str() + "/tree/prod/data/" + keyPath;
        // An ofstream creates no directories, so the parent has to exist before Serve writes.
        fs::create_directories(fs::path(served_).parent_path());
        Serve(file_.bytes);
        for (int i = 0; i < 2; ++i) {
            listeners_[i] = server_.AddListener();
            urls_[i] = "http://node" + std::to_string(i) +
                       ".test:" + std::to_string(server_.Port(listeners_[i]));
            // These point into the strings of urls_, and params_ in turn points at this array, so
            // neither may be changed once the queue is initialized.
            pointers_[i] = urls_[i].c_str();
        }
        instance_ = std::make_unique<quonInstance>();
        EXPECT_EQ(instance_->CreateDefaultScheduler(1, ~0ull, 4), 0);
        // The fixture never frees this block; container_ is only a plain pointer for reaching the
        // container that the instance uses.
        void* block = quonGetPersistentAllocator()->Allocate(sizeof(RefusingContainer), 16);
        container_ = new (block) RefusingContainer();
        instance_->mainContainer = container_;
        params_.cdnConfigKey = PatchTestKey(200);
        params_.cdnPath = "prod";
        params_.cdnServerUrls = pointers_;
        params_.cdnServerUrlCount = 2;
        // Names under .test do not exist in public DNS, so the callback has to resolve them.
        params_.hostResolveCallback = korvalen_testing::AnswerLoopback;
        EXPECT_EQ(instance_->downloadQueue.Initialize(&params_), 0);
    }
    ~PatchIndexDownload() override {
        // Operations are cancelled first, then the instance is destroyed by hand. Left to member
        // order, index_ would go before instance_, although Read gives operations a raw pointer to
        // it.
        instance_->registry.CancelAll();
        instance_.reset();
    }
    void Serve(const std::vector<uint8_t>& bytes) {
        // The default mode truncates, so a short file fully replaces a longer one. The temporary
        // stream closes at the end of the statement, which puts the bytes on disk before a request
        // can ask for them.
        std::ofstream(served_, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    quonResult Read() {
        uint64_t op = 0;
        {
            auto state = instance_->registry.Launch<quonAsyncPatchIndexReadState>(nullptr, nullptr);
            state.object->Start(index_.get(), false, entry_);
            // Only the id leaves the inner scope: the launch result is gone before the blocking
            // wait, which finds the operation by this id.
            op = state.object->opId;
        }
        return instance_->registry.WaitForResult(nullptr, op);
    }
    bool Parsed() {
        const quonPatchRecord* r = index_->FindPatchForTarget(PatchTestKey(11).bytes);
        return r && memcmp(r->baseKey, PatchTestKey(110).bytes, 16) == 0;
    }
    // Compares the encoded bytes, since the container keeps the file as served and not its decoded
    // content.
    bool Stored() {
        std::vector<uint8_t> copy(file_.bytes.size());
        return container_->IsFileResident(&entry_.encodingKey) &&
               container_->ReadSpan(&entry_.encodingKey, copy.data(), 0,
                                    static_cast<uint32_t>(copy.size())) == 0 &&
               copy == file_.bytes;
    }
    // The listeners of the logged requests, in the order they were answered.
    std::vector<uint32_t> Answered(size_t count) {
        // The count is only the minimum to wait for. The whole log is returned, so callers check
        // the size to catch extra requests.
        EXPECT_TRUE(server_.WaitForRequests(count, kWait));
        std::vector<uint32_t> out;
        for (const auto& entry : server_.Log()) out.push_back(entry.listener);
        return out;
    }
    std::string ExpectedRange() const {
        // HTTP ranges include their last byte: a file of 200 bytes is asked for as "bytes=0-199".
        return "bytes=0-" + std::to_string(file_.bytes.size() - 1);
    }

    // Declared first, so it is destroyed last and outlives the server and the instance.
    tarn::log::LogCapture log_;
    platform::ScopedTestRoot root_;
    platform_server::Server server_;
    quon_testing::EncodedFile file_;
    quonConfigKeyEntry entry_;
    std::string served_;
    uint32_t listeners_[2] = {};
    std::string urls_[2];
    const char* pointers_[2] = {};
    quonInstanceParams params_;
    std::unique_ptr<quonInstance> instance_;
    RefusingContainer* container_ = nullptr;
    std::unique_ptr<quonPatchIndex> index_ = std::make_unique<quonPatchIndex>();
};

TEST_F(PatchIndexDownload, DownloadsParsesAndStoresThenReadsTheStoredCopy) {
    EXPECT_EQ(Read(), 0);
    EXPECT_TRUE(Parsed());
    EXPECT_TRUE(Stored());
    ASSERT_EQ(Answered(1).size(), 1u);
    EXPECT_EQ(server_.Log()[0].range, ExpectedRange());
    // Stored now: the next read needs no request.
    index_ = std::make_unique<quonPatchIndex>();
    EXPECT_EQ(Read(), 0);
    // index_ was replaced before this read, so these records cannot be left over from the first
    // one.
    EXPECT_TRUE(Parsed());
    EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(PatchIndexDownload, BadAnswersAreFetchedAgainFromTheOtherServer) {
    std::vector<uint8_t> longer = file_.bytes;
    longer.insert(longer.end(), 100, 0xAB);  // the object runs on past the file
    struct Case {
        const char* name;
        FaultKind kind;
        // Serves the file with 100 extra bytes. Without them the whole object and the requested
        // range would be the same bytes, and ignoring the range would change nothing.
        bool longerObject;
        const char* logged;
    };
    const Case cases[] = {
        {"corrupt bytes", FaultKind::Corrupt, false, "Failed to decode patch index. Error (8) : "},
        {"whole object instead of the range", FaultKind::IgnoreRange, true, nullptr},
        {"connection closed mid-body", FaultKind::CloseAfter, false,
         "Failed to download the patch index. E-Key: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        server_.ClearLog();
        server_.ClearFaults();
        // Drops the copy stored by the previous round, which would otherwise satisfy the read
        // without a request.
        container_->Remove(&entry_.encodingKey);
        Serve(c.longerObject ? longer : file_.bytes);
        // The first request fails, whichever node it goes to; the second
        // must go to the other one.
        Fault fault;
        fault.kind = c.kind;
        fault.firstN = 1;
        fault.offset = 40;
        fault.length = 1;
        fault.bytes = 30;
        server_.AddFault(fault);
        index_ = std::make_unique<quonPatchIndex>();
        EXPECT_EQ(Read(), 0);
        EXPECT_TRUE(Parsed());
        EXPECT_TRUE(Stored());
        const std::vector<uint32_t> answered = Answered(2);
        ASSERT_EQ(answered.size(), 2u);
        // Which node comes first is left open; only the change of node is checked.
        EXPECT_NE(answered[0], answered[1]);
        if (c.logged) {
            EXPECT_TRUE(log_.Contains(c.logged));
        }
        // The second request asks for the full range again, even after a connection that broke
        // partway.
        for (const auto& entry : server_.Log()) EXPECT_EQ(entry.range, ExpectedRange());
    }
}

// Both kinds of failure, a refused request and an undecodable body, must end in the same result.
TEST_F(PatchIndexDownload, NotAvailableOnceEveryServerFailed) {
    struct Case {
        const char* name;
        FaultKind kind;
        int status;
        const char* logged;
    };
    const Case cases[] = {
        {"missing everywhere", FaultKind::Status, 404,
         "Failed to download the patch index. E-Key: "},
        {"corrupt everywhere", FaultKind::Corrupt, 0, "Failed to decode patch index. Error (8) : "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        server_.ClearLog();
        server_.ClearFaults();
        Fault fault;
        fault.kind = c.kind;
        fault.status = c.status;
        fault.offset = 40;
        fault.length = 1;
        // firstN is not set here, so the fault is not limited to the first request and the second
        // server fails too.
        server_.AddFault(fault);
        index_ = std::make_unique<quonPatchIndex>();
        EXPECT_EQ(Read(), QUON_RESULT_NOT_AVAILABLE);
        EXPECT_FALSE(Parsed());
        // Since no round stores anything, the next one needs no Remove to start from an empty
        // container.
        EXPECT_FALSE(container_->IsFileResident(&entry_.encodingKey));
        EXPECT_TRUE(log_.Contains(c.logged));
        const std::vector<uint32_t> answered = Answered(2);
        ASSERT_EQ(answered.size(), 2u);  // each server once
        EXPECT_NE(answered[0], answered[1]);
    }
}

// Storing is optional for the read: the index is parsed from the downloaded bytes, so a full disk
// costs only the stored copy and a log line, and the result stays 0.
TEST_F(PatchIndexDownload, AFailedReserveStillLeavesTheIndexUsable) {
    container_->refuse = true;
    EXPECT_EQ(Read(), 0);
    EXPECT_TRUE(Parsed());
    EXPECT_FALSE(container_->IsFileResident(&entry_.encodingKey));
    EXPECT_TRUE(log_.Contains("Failed to reserve patch index with key "));
}

}  // namespace
