// End to end through the library's build update entry point against the
// platform server: a made build of thousands of files (nested folders,
// large and incompressible files, empty files, files repeating another
// file's content) installed into an empty install folder, byte for byte;
// a second run over the same storage and folder requests no data; then an
// update to a build that changes a tenth of the files, adds some and drops
// some fetches exactly the new objects and leaves the folder as the new
// build, the dropped files gone.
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

#include "quon/src/testing/log_capture.h"
#include "tests/support/build_install.h"
#include "tests/support/install_tree.h"

namespace {

namespace fs = std::filesystem;
using korvalen_testing::BuildInstall;
using korvalen_testing::InstallTree;

// The warnings and errors the library logged, for a failure's message.
std::string Warnings(quon_testing::LogCapture& log) {
    std::string text;
    for (const quon_testing::CapturedLine& line : log.Lines())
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
    quon_testing::LogCapture log;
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

}  // namespace
