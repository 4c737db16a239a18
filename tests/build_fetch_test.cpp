// End to end through the library: a made build of several hundred files in
// several archives is fetched from the platform server into an empty
// dynamic container and every file decodes to its input; a second run over
// the same storage downloads nothing; a third into empty storage, with one
// archive's bytes damaged in the first answer for it, fetches again only
// the file that failed its check. (The benchmark
// fetches the full 500 MiB build of 5,000 files; this test keeps to about
// 20 MiB so that it stays quick under the sanitizers.)

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "quon/src/testing/log_capture.h"
#include "tests/support/build_fetch.h"
#include "tests/support/cdn_tree.h"

namespace {

using korvalen_testing::BuildFetch;
using korvalen_testing::CdnTree;
using platform_server::Fault;
using platform_server::FaultKind;

std::vector<size_t> Sizes(size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<size_t> sizes;
    for (size_t i = 0; i < count; ++i) sizes.push_back(500 + random() % 100000);
    return sizes;
}

TEST(BuildFetchEndToEnd, FetchedOnceKeptThenRepaired) {
    quon_testing::LogCapture log;
    CdnTree t("build_fetch", Sizes(400, 11), "b:{64K*=z}", 2u << 20);
    ASSERT_TRUE(t.ok);
    ASSERT_GE(t.build.archives.size(), 4u);
    ASSERT_EQ(t.UseDynamicContainer(), 0);
    t.StartDownloads();
    t.LoadIndices();
    BuildFetch fetch(t.instance.get(), t.build);
    std::string error;

    // Empty storage: everything comes, in far fewer requests than files.
    ASSERT_TRUE(fetch.Run(&error)) << error;
    EXPECT_EQ(fetch.files.size(), 400u);
    EXPECT_EQ(fetch.requested, 402u);  // the two tables and the files
    EXPECT_TRUE(fetch.failedFirstPass.empty());
    ASSERT_TRUE(fetch.Verify(t.options.input, &error)) << error;
    const auto first = t.DataRequests();
    EXPECT_FALSE(first.empty());
    EXPECT_LE(first.size(), 3 * t.build.archives.size());

    // Again over the same storage, reopened: no data request at all.
    t.server->ClearLog();
    ASSERT_EQ(t.UseDynamicContainer(), 0);
    ASSERT_TRUE(fetch.Run(&error)) << error;
    EXPECT_EQ(fetch.requested, 0u);
    EXPECT_TRUE(t.DataRequests().empty());
    ASSERT_TRUE(fetch.Verify(t.options.input, &error)) << error;

    // Empty storage again; the first answer for one archive carries damaged
    // bytes inside the first file of the manifest that lies in it.
    t.CloseContainer();
    std::filesystem::remove_all(t.Root() + "/storage/data");
    ASSERT_EQ(t.UseDynamicContainer(), 0);
    ASSERT_TRUE(fetch.Prepare(&error)) << error;
    const make_build::File* damaged = nullptr;
    for (const make_build::File& f : t.build.files)
        if (f.archive == t.build.files.back().archive && f.eSize > 0 &&
            (damaged == nullptr || f.offset < damaged->offset))
            damaged = &f;
    ASSERT_NE(damaged, nullptr);
    const std::string path = t.ArchivePath(damaged - t.build.files.data());
    Fault corrupt;
    corrupt.kind = FaultKind::Corrupt;
    corrupt.pathPattern = path;
    corrupt.offset = damaged->offset + damaged->eSize / 2;
    corrupt.length = 4;
    corrupt.firstN = 1;
    t.server->AddFault(corrupt);
    t.server->ClearLog();
    ASSERT_TRUE(fetch.FetchContent(&error)) << error;
    EXPECT_EQ(fetch.failedFirstPass, std::vector<std::string>{make_build::KeyHex(damaged->eKey)});
    ASSERT_TRUE(fetch.Verify(t.options.input, &error)) << error;
    // The repair is one request for that file alone.
    const auto third = t.DataRequests();
    std::vector<platform_server::LogEntry> ofArchive;
    for (const auto& e : third)
        if (e.path == path) ofArchive.push_back(e);
    ASSERT_GE(ofArchive.size(), 2u);
    const auto& repair = ofArchive.back();
    EXPECT_EQ(repair.range, "bytes=" + std::to_string(damaged->offset) + "-" +
                                std::to_string(uint64_t{damaged->offset} + damaged->eSize - 1));
}

}  // namespace
