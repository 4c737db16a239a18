// End to end through the library's build update entry point against the
// platform server: a made build of thousands of files (nested folders,
// large and incompressible files, empty files, files repeating another
// file's content) installed into an empty install folder, byte for byte;
// a second run over the same storage and folder requests no data; then an
// update to a build that changes a tenth of the files, adds some and drops
// some fetches exactly the new objects and leaves the folder as the new
// build, the dropped files gone. Beside it, a fresh install of a quarter of
// that size that fails (every data answer cut short) and ends on the next
// run.
//
// KORVALEN_INSTALL_E2E_MIB sets the size of the first build in MiB (default
// 500: about a minute and a half under the sanitizers, most of it making
// the two builds; about 1.3 GiB under TMPDIR while it runs).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "tests/support/build_install.h"
#include "tests/support/install_tree.h"

namespace {

namespace fs = std::filesystem;
using korvalen_testing::BuildInstall;
using korvalen_testing::InstallTree;

// The warnings and errors the library logged, for a failure's message.
std::string Warnings(tarn::log::LogCapture& log) {
    std::string text;
    for (const tarn::log::CapturedLine& line : log.Lines())
        if (line.severity >= 3) text += line.text + "\n";
    return text;
}

std::set<std::string> ObjectKeys(const make_build::Build& build) {
    std::set<std::string> keys;
    for (const make_build::File& f : build.files)
        if (f.eSize != 0) keys.insert(make_build::KeyHex(f.eKey));
    return keys;
}

TEST(BuildInstallEndToEnd, FreshInstallThenNothingThenOnlyWhatChanged) {
    const uint64_t mib = InstallTree::MiBFromEnvironment("KORVALEN_INSTALL_E2E_MIB", 500);
    tarn::log::LogCapture log;
    BuildInstall run("build_install");
    run.archiveSizeCap = std::max<uint64_t>(1, mib / 6) << 20;  // several archives
    const InstallTree::Files filesA = InstallTree::BuildA(mib << 20);
    std::vector<std::string> changed, added, removed;
    const InstallTree::Files filesB = InstallTree::BuildB(filesA, &changed, &added, &removed);
    make_build::Build a, b;
    std::string error;
    ASSERT_TRUE(run.Make(filesA, "input_a", 1, &a, &error)) << error;
    ASSERT_GE(a.files.size(), 2000u);
    ASSERT_GT(a.archives.size(), 1u);

    // Fresh: an empty storage and install folder. The instance fetches the
    // build's manifests; the update fetches every object once, whole.
    ASSERT_EQ(run.NewInstance(a, true), 0) << Warnings(log);
    run.ClearLog();
    ASSERT_EQ(run.Install(), 0) << Warnings(log);
    EXPECT_EQ(BuildInstall::CompareFolder(run.InstallFolder(), filesA), "");
    EXPECT_EQ(BuildInstall::CompareRequests(run.DataRequests(), a, ObjectKeys(a)), "");

    // Again, as a new process would: no request at all (configurations and
    // indices are stored), the folder stays.
    run.ClearLog();
    ASSERT_EQ(run.NewInstance(a, true), 0) << Warnings(log);
    ASSERT_EQ(run.Install(), 0) << Warnings(log);
    const auto second = run.Requests();
    EXPECT_TRUE(second.empty()) << second.size() << " requests, the first for "
                                << second.front().path;
    EXPECT_EQ(BuildInstall::CompareFolder(run.InstallFolder(), filesA), "");

    // Build B over A's install: only objects that A has not are fetched.
    ASSERT_TRUE(run.Make(filesB, "input_b", 2, &b, &error)) << error;
    ASSERT_FALSE(changed.empty());
    ASSERT_FALSE(added.empty());
    ASSERT_FALSE(removed.empty());
    ASSERT_EQ(run.NewInstance(b, true), 0);
    run.ClearLog();
    ASSERT_EQ(run.Install(a.buildConfigKey), 0) << Warnings(log);
    EXPECT_EQ(BuildInstall::CompareFolder(run.InstallFolder(), filesB), "");
    std::set<std::string> fresh;
    const std::set<std::string> old = ObjectKeys(a);
    for (const std::string& key : ObjectKeys(b))
        if (old.count(key) == 0) fresh.insert(key);
    EXPECT_FALSE(fresh.empty());
    EXPECT_EQ(BuildInstall::CompareRequests(run.DataRequests(), b, fresh), "");
    for (const std::string& path : removed)
        EXPECT_FALSE(fs::exists(run.InstallFolder() + "/" + path)) << path;
}

// A fresh install whose every data answer is cut short after 16 KiB: the
// files that fit are fetched once more on their own and written, the larger
// ones fail twice, and the update fails. The next run, as a new process,
// keeps what is whole, fetches the rest, and ends with the build's files and
// nothing else.
TEST(BuildInstallEndToEnd, AFailedInstallEndsOnTheNextRun) {
    const uint64_t mib =
        std::max<uint64_t>(8, InstallTree::MiBFromEnvironment("KORVALEN_INSTALL_E2E_MIB", 500) / 4);
    tarn::log::LogCapture log;
    BuildInstall run("build_install_cut");
    run.archiveSizeCap = std::max<uint64_t>(1, mib / 6) << 20;
    const InstallTree::Files files = InstallTree::BuildA(mib << 20);
    make_build::Build a;
    std::string error;
    ASSERT_TRUE(run.Make(files, "input", 1, &a, &error)) << error;
    constexpr uint64_t kCut = 16 << 10;
    uint64_t all = 0;
    bool larger = false;
    std::set<std::string> counted;
    for (const make_build::File& f : a.files) {
        if (f.eSize == 0 || !counted.insert(make_build::KeyHex(f.eKey)).second) continue;
        all += f.eSize;
        larger = larger || f.eSize > kCut;
    }
    ASSERT_TRUE(larger);
    ASSERT_EQ(run.NewInstance(a, true), 0) << Warnings(log);

    platform_server::Fault cut;
    cut.kind = platform_server::FaultKind::CloseAfter;
    cut.pathPattern = "*/data/*";
    cut.bytes = kCut;
    const uint32_t fault = run.server->AddFault(cut);
    const quonResult first = run.Install();
    EXPECT_NE(first, QUON_RESULT_SUCCESS);
    EXPECT_NE(first, QUON_RESULT_CANCELLED);
    run.server->RemoveFault(fault);

    ASSERT_EQ(run.NewInstance(a, true), 0) << Warnings(log);
    run.ClearLog();
    ASSERT_EQ(run.Install(), 0) << Warnings(log);
    EXPECT_EQ(BuildInstall::CompareFolder(run.InstallFolder(), files), "");
    uint64_t fetched = 0;
    for (const auto& r : run.DataRequests()) fetched += r.bytesSent;
    EXPECT_GT(fetched, 0u);
    EXPECT_LT(fetched, all);
}

}  // namespace
