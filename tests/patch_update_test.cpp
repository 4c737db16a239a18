// A build update from one made build to the next through patches, against
// the platform server: build B patches three of build A's files (ZBSDIFF1
// patches in patch archives, found through the patch manifest), adds one
// and keeps the rest. The update against base A ends with the container
// holding exactly what a fresh install of B holds, and fetches fewer bytes
// than B's changed files weigh; a patch the server corrupts falls back to a
// download of its target.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_md5.h"
#include "platform/test_root.h"
#include "quon/src/instance.h"
#include "quon/src/loose_file/loose_file_storage.h"
#include "quon/src/update/async_build_update_state.h"
#include "tests/support/loopback_cdn.h"
#include "tools/make-build/make_build.h"
#include "tools/platform-server/platform_server.h"
#include "wyx/src/wyx.h"

namespace {

namespace fs = std::filesystem;

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteWhole(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Text-like content that compresses, different per seed.
std::string Content(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    static const char* const kWords[] = {"alpha ", "beta ", "gamma ", "delta ", "eps ", "zeta "};
    std::string s;
    while (s.size() < size) s += kWords[random() % 6];
    s.resize(size);
    return s;
}

struct Events {
    std::mutex mutex;
    std::vector<std::string> lines;
    static void Add(void* user, quonInstance*, const char* text) {
        auto* e = static_cast<Events*>(user);
        std::lock_guard<std::mutex> hold(e->mutex);
        e->lines.push_back(text);
    }
    std::string Summary() {
        std::lock_guard<std::mutex> hold(mutex);
        for (const std::string& l : lines)
            if (l.rfind("build_update|", 0) == 0) return l;
        return {};
    }
};

class PatchUpdate : public ::testing::Test {
protected:
    PatchUpdate() : root_("patch_update") {
        a_.input = root_.str() + "/input_a";
        a_.output = root_.str() + "/cdn";
        a_.cdnPath = "prod";
        a_.eSpec = "b:{16K*=z}";
        for (int i = 0; i < 6; ++i)
            WriteWhole(a_.input + "/d" + std::to_string(i % 2) + "/f" + std::to_string(i),
                       Content(60000 + 7000 * i, i + 1));
        std::string error;
        EXPECT_TRUE(make_build::MakeBuild(a_, &buildA_, &error)) << error;
        fs::copy_file(a_.output + "/summary.json", root_.str() + "/summary_a.json");

        // Build B: three files edited in a few places, one added.
        b_ = a_;
        b_.input = root_.str() + "/input_b";
        b_.buildId = 2;
        b_.patchBaseInput = a_.input;
        b_.patchBaseSummary = root_.str() + "/summary_a.json";
        fs::copy(a_.input, b_.input, fs::copy_options::recursive);
        for (const char* path : {"d0/f0", "d1/f3", "d0/f4"}) {
            std::string bytes = ReadWhole(b_.input + "/" + path);
            bytes.replace(1000, 5, "EDIT1");
            bytes.replace(bytes.size() / 2, 4, "MID!");
            bytes.insert(bytes.size() - 100, "inserted near the end ");
            WriteWhole(b_.input + "/" + path, bytes);
            changed_.push_back(path);
        }
        WriteWhole(b_.input + "/d1/added", Content(5000, 99));
        EXPECT_TRUE(make_build::MakeBuild(b_, &buildB_, &error)) << error;

        server_ = std::make_unique<platform_server::Server>(a_.output);
        const uint32_t l = server_->AddListener();
        url_ = "http://node" + std::to_string(l) + ".test:" + std::to_string(server_->Port(l));
        urlPointer_ = url_.c_str();
        wyxInstanceParams io;
        wyx_ = wyxCreate(&io, nullptr);
    }
    ~PatchUpdate() override {
        if (instance_) quonDestroyInstance(instance_);
        if (wyx_) wyxDestroy(wyx_);
    }

    quonResult Create(const make_build::Build& build) {
        if (instance_) quonDestroyInstance(instance_);
        instance_ = nullptr;
        storage_ = root_.str() + "/storage" + storageSuffix_;
        quonInstanceParams params;
        params.storageDirectory = storage_.c_str();
        params.buildConfigKey = build.buildConfigKey;
        korvalen_testing::UseLoopbackCdn(&params, build.cdnConfigKey, &urlPointer_, 1);
        params.ioContext = wyx_;
        params.taskThreadCount = 2;
        params.eventLineCallback = Events::Add;
        params.eventLineUserData = &events_;
        const uint64_t op = quonCreateInstance(&instance_, &params);
        return quonGetAsyncOpResult(instance_, nullptr, op);
    }
    quonResult Update(const quonKey* base, uint32_t flags = 0, const char* install = nullptr) {
        quonBuildUpdateParams p;
        p.updateFlags = flags;
        if (install) {
            p.installDirectory = install;
            p.name = "bts";
        }
        p.threadCount = 2;
        p.targetTagQuery = "";
        if (base) {
            p.baseBuildKey = *base;
            p.updateFlags |= QUON_UPDATE_OPEN_LRU_TABLES;  // reads the base download manifest
        }
        return quonGetAsyncOpResult(instance_, nullptr, quonStartBuildUpdate(instance_, &p));
    }
    // Build A installed, then an instance of build B.
    void InstallAThenOpenB() {
        ASSERT_EQ(Create(buildA_), 0);
        ASSERT_EQ(Update(nullptr), 0);
        ASSERT_EQ(Create(buildB_), 0);
        server_->WaitForRequests(server_->RequestCount(), std::chrono::seconds(30));
        server_->ClearLog();
        events_.lines.clear();
    }
    // Every file of B is stored exactly as B's CDN object: what a fresh
    // install of B stores.
    void ExpectLikeAFreshInstallOfB() {
        for (const make_build::File& f : buildB_.files) {
            SCOPED_TRACE(f.path);
            if (f.eSize == 0) continue;
            ASSERT_TRUE(instance_->mainContainer->IsFileResident(&f.eKey));
            std::vector<uint8_t> stored(f.eSize);
            ASSERT_EQ(instance_->mainContainer->ReadSpan(&f.eKey, stored.data(), 0, f.eSize), 0);
            const std::string object =
                ReadWhole(make_build::CdnFilePath(b_, "data", buildB_.archives[f.archive]))
                    .substr(f.offset, f.eSize);
            EXPECT_TRUE(std::string(stored.begin(), stored.end()) == object);
        }
    }
    uint64_t ChangedBytes() const {
        uint64_t total = 0;
        for (const make_build::File& f : buildB_.files)
            for (const std::string& c : changed_)
                if (f.path == c) total += f.eSize;
        return total;
    }
    const make_build::Patch& PatchOf(const std::string& path) const {
        for (const make_build::Patch& p : buildB_.patches)
            if (p.path == path) return p;
        static const make_build::Patch none;
        ADD_FAILURE() << path;
        return none;
    }
    // The bytes the server sent for files and patches since the log was cleared.
    uint64_t ContentBytesSent(uint32_t* patchRequests) {
        server_->WaitForRequests(server_->RequestCount(), std::chrono::seconds(30));
        uint64_t sent = 0;
        *patchRequests = 0;
        for (const platform_server::LogEntry& e : server_->Log()) {
            const bool patch = e.path.find("/prod/patch/") == 0;
            if (patch && e.path.find(".index") == std::string::npos) ++*patchRequests;
            if ((patch || e.path.find("/prod/data/") == 0) &&
                e.path.find(".index") == std::string::npos)
                sent += e.bytesSent;
        }
        return sent;
    }

    platform::ScopedTestRoot root_;
    make_build::Options a_, b_;
    make_build::Build buildA_, buildB_;
    std::vector<std::string> changed_;
    std::unique_ptr<platform_server::Server> server_;
    std::string url_;
    const char* urlPointer_ = nullptr;
    wyxInstance* wyx_ = nullptr;
    std::string storage_, storageSuffix_;
    quonInstance* instance_ = nullptr;
    Events events_;
};

TEST_F(PatchUpdate, FromAToBThroughPatchesLikeAFreshInstallWithFewerBytes) {
    ASSERT_EQ(buildB_.patches.size(), 3u);
    InstallAThenOpenB();
    tarn::log::LogCapture log;
    ASSERT_EQ(Update(&buildA_.buildConfigKey), 0);
    ExpectLikeAFreshInstallOfB();

    uint32_t patchRequests = 0;
    const uint64_t sent = ContentBytesSent(&patchRequests);
    EXPECT_GE(patchRequests, 1u);  // the patch files came from the patch archives
    // The added file and three patches weigh less than the three changed files.
    EXPECT_LT(sent, ChangedBytes());
    EXPECT_TRUE(
        log.Contains("Priority[0] Patch Results | Type: 0 - [3/3] | Type: 1 - [0/0] | "
                     "Type: 2 - [0/0]"));
    const std::string summary = events_.Summary();
    EXPECT_NE(summary.find("|patchable=3|patch_applied=3|patch_failed=0|"), std::string::npos)
        << summary;
}

// With reference tracking (flag 0x40) the bases that served their last
// patch and the downloaded patch files leave the container.
TEST_F(PatchUpdate, WithTrackingTheBasesAndPatchFilesGo) {
    InstallAThenOpenB();
    ASSERT_EQ(Update(&buildA_.buildConfigKey, QUON_UPDATE_NO_PRE_RESERVE), 0);
    ExpectLikeAFreshInstallOfB();
    for (const make_build::Patch& p : buildB_.patches) {
        SCOPED_TRACE(p.path);
        EXPECT_FALSE(instance_->mainContainer->IsFileResident(&p.baseEKey));
        EXPECT_FALSE(instance_->mainContainer->IsFileResident(&p.patchKey));
    }
}

TEST_F(PatchUpdate, ACorruptPatchOnTheServerFallsBackToADownload) {
    const make_build::Patch& bad = PatchOf("d1/f3");
    platform_server::Fault corrupt;
    corrupt.kind = platform_server::FaultKind::Corrupt;
    corrupt.pathPattern = "/prod/patch/*/" + make_build::KeyHex(buildB_.patchArchives[bad.archive]);
    corrupt.offset = bad.offset + bad.patchSize / 2;
    corrupt.length = 8;
    InstallAThenOpenB();
    server_->AddFault(corrupt);
    ASSERT_EQ(Update(&buildA_.buildConfigKey), 0);
    ExpectLikeAFreshInstallOfB();
    // The target of the bad patch was fetched whole from the data archives.
    const make_build::File* target = nullptr;
    for (const make_build::File& f : buildB_.files)
        if (f.path == "d1/f3") target = &f;
    ASSERT_NE(target, nullptr);
    const std::string archive = make_build::KeyHex(buildB_.archives[target->archive]);
    bool fetched = false;
    for (const platform_server::LogEntry& e : server_->Log())
        fetched |= e.path.size() >= archive.size() &&
                   e.path.compare(e.path.size() - archive.size(), archive.size(), archive) == 0 &&
                   e.path.find("/prod/data/") == 0;
    EXPECT_TRUE(fetched);
    const std::string summary = events_.Summary();
    EXPECT_NE(summary.find("|download_pkey_fail=1|patchable=3|patch_applied=2|patch_failed=1|"),
              std::string::npos)
        << summary;
}

// With a patch index the changed files are rebuilt from block-diff patches
// (chosen before bsdiff ones): only the edited blocks come with the patches.
TEST_F(PatchUpdate, ThroughBlockDiffPatchesOfThePatchIndex) {
    b_.patchIndex = true;
    std::string error;
    ASSERT_TRUE(make_build::MakeBuild(b_, &buildB_, &error)) << error;
    InstallAThenOpenB();
    tarn::log::LogCapture log;
    ASSERT_EQ(Update(&buildA_.buildConfigKey), 0);
    ExpectLikeAFreshInstallOfB();
    uint32_t patchRequests = 0;
    EXPECT_LT(ContentBytesSent(&patchRequests), ChangedBytes());
    EXPECT_GE(patchRequests, 1u);
    EXPECT_TRUE(
        log.Contains("Priority[0] Patch Results | Type: 0 - [0/0] | Type: 1 - [3/3] | "
                     "Type: 2 - [0/0]"));
}

// A build that stores the same content under another e-spec: the kept files
// are re-encoded from the base's objects, nothing of them is fetched.
TEST_F(PatchUpdate, KeptFilesUnderAnotherESpecAreReEncoded) {
    b_.patchIndex = true;
    b_.eSpec = "b:{16K*=z:{1,15}}";
    std::string error;
    ASSERT_TRUE(make_build::MakeBuild(b_, &buildB_, &error)) << error;
    InstallAThenOpenB();
    tarn::log::LogCapture log;
    ASSERT_EQ(Update(&buildA_.buildConfigKey), 0);
    ExpectLikeAFreshInstallOfB();
    EXPECT_TRUE(
        log.Contains("Priority[0] Patch Results | Type: 0 - [0/0] | Type: 1 - [3/3] | "
                     "Type: 2 - [3/3]"));
}

// Into an install directory: build A installed as loose files, then the
// update to B against base A, trusting what it finds on disk (without that
// every file is identified by its hash, and a file holding the base is
// downloaded), patches the changed files from the files at their own paths,
// and the folder ends as B's input; with one patch corrupt on the server its
// file is downloaded instead.
TEST_F(PatchUpdate, LooseFilesArePatchedFromTheFilesAtTheirPaths) {
    for (const bool corrupt : {false, true}) {
        SCOPED_TRACE(corrupt);
        storageSuffix_ = corrupt ? "_corrupt" : "";
        const std::string install = root_.str() + "/install" + storageSuffix_;
        ASSERT_EQ(Create(buildA_), 0);
        ASSERT_EQ(Update(nullptr, 0, install.c_str()), 0);
        if (corrupt) {
            const make_build::Patch& bad = PatchOf("d1/f3");
            platform_server::Fault fault;
            fault.kind = platform_server::FaultKind::Corrupt;
            fault.pathPattern =
                "/prod/patch/*/" + make_build::KeyHex(buildB_.patchArchives[bad.archive]);
            fault.offset = bad.offset + bad.patchSize / 2;
            fault.length = 8;
            server_->AddFault(fault);
        }
        ASSERT_EQ(Create(buildB_), 0);
        server_->WaitForRequests(server_->RequestCount(), std::chrono::seconds(30));
        server_->ClearLog();
        events_.lines.clear();
        ASSERT_EQ(Update(&buildA_.buildConfigKey, QUON_UPDATE_TRUST_DISK, install.c_str()), 0);
        for (const make_build::File& f : buildB_.files)
            EXPECT_EQ(ReadWhole(install + "/" + f.path), ReadWhole(b_.input + "/" + f.path))
                << f.path;
        uint32_t patchRequests = 0;
        const uint64_t sent = ContentBytesSent(&patchRequests);
        EXPECT_GE(patchRequests, 1u);
        if (!corrupt) {
            EXPECT_LT(sent, ChangedBytes());
        }
        EXPECT_NE(events_.Summary().find(corrupt ? "|patch_applied=2|patch_failed=1|"
                                                 : "|patch_applied=3|patch_failed=0|"),
                  std::string::npos)
            << events_.Summary();
    }
}

// Into an install directory, with a file of B shorter than its base in A and
// faults on the way: whatever fails, every file the update calls installed
// holds exactly B's bytes (no stale tail of A behind a shorter B). The
// faults: the shrinking file's patch corrupt on every answer (the patch file
// never arrives whole and its target falls back to a download over the base
// at its path), its patch archive missing, its patch archive cut short, and
// the data archive of the file corrupt on its first answers.
TEST_F(PatchUpdate, LooseFilesAreExactlyBsAfterEachFault) {
    const std::string shrunk = "d1/f5";
    std::string bytes = ReadWhole(b_.input + "/" + shrunk);
    bytes.replace(2000, 6, "SHRUNK");
    bytes.resize(bytes.size() - 9000);
    WriteWhole(b_.input + "/" + shrunk, bytes);
    std::string error;
    ASSERT_TRUE(make_build::MakeBuild(b_, &buildB_, &error)) << error;
    const make_build::Patch& patch = PatchOf(shrunk);
    const std::string patchArchive =
        "/prod/patch/*/" + make_build::KeyHex(buildB_.patchArchives[patch.archive]);
    const make_build::File* target = nullptr;
    for (const make_build::File& f : buildB_.files)
        if (f.path == shrunk) target = &f;
    ASSERT_NE(target, nullptr);
    const std::string dataArchive =
        "/prod/data/*/" + make_build::KeyHex(buildB_.archives[target->archive]);

    using platform_server::FaultKind;
    const auto fault = [](FaultKind kind, const std::string& path, uint64_t offset = 0,
                          uint64_t length = 0) {
        platform_server::Fault f;
        f.kind = kind;
        f.pathPattern = path;
        f.offset = offset;
        f.length = length;
        f.status = 404;
        f.bytes = 100;
        return f;
    };
    const uint64_t patchMiddle = patch.offset + patch.patchSize / 2;
    platform_server::Fault dataOnce =
        fault(FaultKind::Corrupt, dataArchive, target->offset + target->eSize / 2, 8);
    dataOnce.firstN = 1;
    const struct {
        const char* name;
        std::vector<platform_server::Fault> faults;
    } cases[] = {
        {"patch corrupt on every answer",
         {fault(FaultKind::Corrupt, patchArchive, patchMiddle, 8)}},
        {"patch archive missing", {fault(FaultKind::Status, patchArchive)}},
        {"patch archive cut short", {fault(FaultKind::ShortBody, patchArchive)}},
        {"patch corrupt, data corrupt at first",
         {fault(FaultKind::Corrupt, patchArchive, patchMiddle, 8), dataOnce}},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->ClearFaults();
        storageSuffix_ = "_fault" + std::to_string(round++);
        const std::string install = root_.str() + "/install" + storageSuffix_;
        ASSERT_EQ(Create(buildA_), 0);
        ASSERT_EQ(Update(nullptr, 0, install.c_str()), 0);
        for (const platform_server::Fault& f : c.faults) server_->AddFault(f);
        ASSERT_EQ(Create(buildB_), 0);
        EXPECT_EQ(Update(&buildA_.buildConfigKey, QUON_UPDATE_TRUST_DISK, install.c_str()), 0);
        for (const make_build::File& f : buildB_.files) {
            const std::string installed = ReadWhole(install + "/" + f.path);
            uint8_t digest[16];
            zcMD5(digest, installed.data(), installed.size());
            EXPECT_EQ(installed.size(), f.cSize) << f.path;
            EXPECT_EQ(memcmp(digest, f.cKey.bytes, 16), 0) << f.path;
        }
    }
}

// A background download applies no patch: it fetches the patch files and
// leaves the patched files for the next update, which then patches them
// without fetching anything of them.
TEST_F(PatchUpdate, ABackgroundDownloadFetchesThePatchesTheNextUpdateApplies) {
    InstallAThenOpenB();
    ASSERT_EQ(Update(&buildA_.buildConfigKey, QUON_UPDATE_BACKGROUND_DOWNLOAD), 0);
    uint32_t patchRequests = 0;
    ContentBytesSent(&patchRequests);
    EXPECT_GE(patchRequests, 1u);
    for (const make_build::File& f : buildB_.files)
        for (const std::string& c : changed_)
            if (f.path == c) {
                EXPECT_FALSE(instance_->mainContainer->IsFileResident(&f.eKey)) << c;
            }
    EXPECT_NE(events_.Summary().find("|patch_applied=0|patch_failed=0|"), std::string::npos)
        << events_.Summary();

    server_->ClearLog();
    events_.lines.clear();
    ASSERT_EQ(Update(&buildA_.buildConfigKey), 0);
    ExpectLikeAFreshInstallOfB();
    EXPECT_EQ(ContentBytesSent(&patchRequests), 0u);
    EXPECT_NE(events_.Summary().find("|patch_applied=3|patch_failed=0|"), std::string::npos)
        << events_.Summary();
}

}  // namespace
