// A build update into an install folder cancelled while its loose batch
// requests hang half-way on a stalled server, then a second update on the
// same storage and install folder without faults: it ends with 0 and every
// install file holds the build's bytes. No install path holds part of a new
// file after the cancel: those wait beside their paths until they are whole.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "quon/src/download/cdn_key_resolver.h"
#include "tests/support/build_install.h"

namespace {

namespace fs = std::filesystem;
using korvalen_testing::BuildInstall;
using korvalen_testing::InstallTree;

// What the downloader received and the progress rows that came, awaited.
struct Watch {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t bytes = 0;
    size_t rows = 0;
    static void Tick(void* user, quonInstance*, uint32_t, uint32_t, uint64_t bytes) {
        auto* w = static_cast<Watch*>(user);
        std::lock_guard<std::mutex> hold(w->mutex);
        w->bytes += bytes;
        w->changed.notify_all();
    }
    static void Rows(void* user, quonInstance*, const quonProgressRow*, uint32_t count) {
        auto* w = static_cast<Watch*>(user);
        std::lock_guard<std::mutex> hold(w->mutex);
        w->rows += count;
        w->changed.notify_all();
    }
};

// One round: a fresh storage and install folder, an update whose requests
// stall (file n after a share between `firstShare` and `lastShare` of its
// bytes), cancelled once what comes before the stalls has arrived; then a
// new instance updates the same folders without faults.
void CancelThenUpdate(BuildInstall& install, const make_build::Build& build,
                      const InstallTree::Files& files, const std::vector<std::string>& archivePaths,
                      Watch& watch, double firstShare, double lastShare, uint32_t connections,
                      uint32_t flags) {
    install.DestroyInstance();
    fs::remove_all(install.StorageFolder());
    fs::remove_all(install.InstallFolder());
    install.maxConcurrentDownloadRequests = connections;
    ASSERT_EQ(install.NewInstance(build, true), 0);

    std::vector<uint32_t> faults;
    uint64_t heldBytes = 0;  // what the requests in flight receive before their stalls
    const size_t inFlight = std::min<size_t>(build.files.size(), connections);
    for (size_t n = 0; n < build.files.size(); ++n) {
        const double share = firstShare + (lastShare - firstShare) * n / (build.files.size() - 1);
        platform_server::Fault stall;
        stall.kind = platform_server::FaultKind::Stall;
        stall.pathPattern = archivePaths[n];
        const uint32_t eSize = build.files[n].eSize;
        stall.bytes = std::min<uint64_t>(eSize - 1, static_cast<uint64_t>(eSize * share));
        if (n < inFlight) heldBytes += stall.bytes;
        faults.push_back(install.server->AddFault(stall));
    }
    {
        std::lock_guard<std::mutex> hold(watch.mutex);
        watch.bytes = 0;
        watch.rows = 0;
    }
    const size_t before = install.server->RequestCount();
    quonBuildUpdateParams p = install.UpdateParams(quonKey{}, flags);
    p.progressCallback = Watch::Rows;
    p.progressUserData = &watch;
    const uint64_t op = quonStartBuildUpdate(install.instance, &p);
    ASSERT_TRUE(install.server->WaitForArrivals(before + inFlight, std::chrono::seconds(30)));
    {
        std::unique_lock<std::mutex> hold(watch.mutex);
        ASSERT_TRUE(watch.changed.wait_for(hold, std::chrono::seconds(30), [&] {
            return watch.bytes >= heldBytes && watch.rows > 0;
        }));
    }
    quonCancelAsyncOp(install.instance, op);
    EXPECT_EQ(quonGetAsyncOpResult(install.instance, nullptr, op), QUON_RESULT_CANCELLED);
    for (uint32_t f : faults) install.server->RemoveFault(f);
    // The cancel left new files part-written beside their paths under their
    // temporary names, never at the paths: each path holds its whole file
    // or nothing.
    size_t partWritten = 0;
    std::string want;
    for (const auto& [path, entry] : files) {
        const fs::path at = install.InstallFolder() + "/" + path;
        if (fs::exists(at)) {
            InstallTree::Content(entry, &want);
            std::ifstream in(at, std::ios::binary);
            EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == want) << path;
        }
        const fs::path temporary = at.parent_path() / ("." + at.filename().string() + ".0." +
                                                       std::to_string(getpid()) + ".temp");
        std::error_code ec;
        const uintmax_t size = fs::file_size(temporary, ec);
        if (!ec && size > 0 && size < entry.size) ++partWritten;
    }
    EXPECT_GT(partWritten, 0u);

    // A new instance over the same storage and install folder.
    ASSERT_EQ(install.NewInstance(build, true), 0);
    EXPECT_EQ(install.Install(quonKey{}, flags), 0);
    EXPECT_EQ(BuildInstall::CompareFolder(install.InstallFolder(), files), "");
}

// Cancelled once the stalled requests have delivered what comes before
// their stalls (a share of each file; the files in flight then lie
// part-written in place), with and without trusting the disk, for files
// written a block at a time and byte by byte as they arrive.
TEST(CancelResume, AnUpdateAfterAHalfWayCancelInstallsEveryFileWhole) {
    BuildInstall install("cancel_resume");
    // Files that do not shrink, each in an archive of its own: one loose
    // batch request per file.
    InstallTree::Files files;
    for (uint32_t i = 0; i < 6; ++i) files["d/f" + std::to_string(i)] = {1 << 20, 100 + i, false};
    install.archiveSizeCap = 1;
    Watch watch;
    install.downloaderTickCallback = Watch::Tick;
    install.downloaderTickUserData = &watch;

    struct Encoding {
        const char* eSpec;
        uint32_t buildId;
    };
    const Encoding encodings[] = {
        {BuildInstall::kESpec, 1},  // 256 KiB blocks: whole blocks reach the file
        {"z", 2},                   // one plain frame: every byte as it comes
    };
    struct Case {
        const char* name;
        double firstShare;  // share of the first file's bytes sent before its stall
        double lastShare;   // of the last file's; the others' lie evenly between
        uint32_t connections;
        uint32_t flags;
    };
    const Case cases[] = {
        {"half-way", 0.5, 0.5, 32, 0},
        {"half-way, disk trusted", 0.5, 0.5, 32, 0x80},
        {"at 90%", 0.9, 0.9, 32, 0},
        {"at 90%, disk trusted", 0.9, 0.9, 32, 0x80},
        {"one byte short", 1.0, 1.0, 32, 0},
        {"one byte short, disk trusted", 1.0, 1.0, 32, 0x80},
        {"staggered", 0.05, 1.0, 32, 0},
        {"staggered, disk trusted", 0.05, 1.0, 32, 0x80},
        {"one request at a time, disk trusted", 0.9, 0.9, 1, 0x80},
    };
    for (const Encoding& e : encodings) {
        SCOPED_TRACE(e.eSpec);
        install.eSpec = e.eSpec;
        make_build::Build build;
        std::string error;
        ASSERT_TRUE(install.Make(files, "input", e.buildId, &build, &error)) << error;
        std::vector<std::string> archivePaths;  // the request path of each file's archive
        for (const make_build::File& f : build.files) {
            char path[39];
            quonFormatCdnKeyPath(path, build.archives[f.archive]);
            archivePaths.push_back("/prod/data/" + std::string(path));
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            CancelThenUpdate(install, build, files, archivePaths, watch, c.firstShare, c.lastShare,
                             c.connections, c.flags);
        }
    }
}

}  // namespace
