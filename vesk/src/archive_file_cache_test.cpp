/*
 * Exercises both caches on real files in a temporary folder, checking eviction order, reference
 * counts, results and exact log messages. The fixture captures log lines through a sink and
 * supplies the wyxInstance for asynchronous opens. Files returned by the caches are adopted into
 * zcRefPtr, which drops the caller's reference at the end of its scope; raw calls appear where
 * null is expected. The tests use one thread, so they call Lookup without taking the lock.
 */
#include "vesk/src/archive_file_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/log/sinks.h"
#include "core/zc/zc_test_folder.h"

namespace vsk {
namespace {

// Borrows the vector, which must outlive the sink; the fixture ensures this by clearing the sinks
// in TearDown, before its members are destroyed.
struct LogSink : tarn::log::Sink {
    explicit LogSink(std::vector<std::string>* lines) : lines(lines) {}
    void Write(const tarn::log::Entry& entry) override { lines->push_back(entry.message); }
    std::vector<std::string>* lines;
};

class ArchiveCaches : public ::testing::Test {
protected:
    void SetUp() override {
        tarn::log::GetSinkList().Add(std::make_unique<LogSink>(&log));
        wyxInstanceParams params;
        async = wyxCreate(&params, nullptr);
        ASSERT_TRUE(async);
    }
    // Runs after the test body's locals are gone, so caches and held files have closed their
    // asynchronous handles before the instance is destroyed.
    void TearDown() override {
        wyxDestroy(async);
        tarn::log::GetSinkList().StopAndClear();
    }
    void MakeFile(const std::string& name, const std::string& content = "x") {
        // The temporary stream closes at the end of the statement, so the content is written
        // before a cache opens the file.
        std::ofstream(folder / name) << content;
    }

    zcTestFolder folder;
    std::vector<std::string> log;
    wyxInstance* async = nullptr;
};

TEST_F(ArchiveCaches, TheLeastRecentlyUsedFileIsClosedAtTheLimit) {
    for (const char* name : {"data.000", "data.001", "data.002"}) MakeFile(name);
    DynamicArchiveCache cache(nullptr, 2, true);
    vskResult result;
    // The returned pointer is usually dropped at once, leaving the cache's reference as the only
    // one.
    auto get = [&](uint32_t index) {
        return zcRefPtr<ArchiveFile>::Adopt(
            cache.GetFile(index, 0, folder.Path().c_str(), 2, &result, kArchiveFileSync, nullptr));
    };
    // Kept raw on purpose: the temporary reference ends here, and the cache alone keeps the file
    // alive for the comparison below.
    ArchiveFile* first = get(0).Get();
    get(1);
    EXPECT_EQ(get(0).Get(), first);  // found again, and now the most recent
    get(2);                          // closes archive 1, not 0
    EXPECT_EQ(cache.OpenFileCount(), 2u);
    EXPECT_NE(zcRefPtr<ArchiveFile>::Adopt(cache.Lookup(0, 0, kArchiveFileSync)).Get(), nullptr);
    // Null is expected, so there is no reference to adopt.
    EXPECT_EQ(cache.Lookup(1, 0, kArchiveFileSync), nullptr);
    EXPECT_NE(zcRefPtr<ArchiveFile>::Adopt(cache.Lookup(2, 0, kArchiveFileSync)).Get(), nullptr);
}

TEST_F(ArchiveCaches, EvictedAndReleasedFilesStayOpenForTheirUsers) {
    MakeFile("data.000", "segment");
    MakeFile("data.001");
    // Declared outside the block so that it outlives the cache.
    zcRefPtr<ArchiveFile> held;
    {
        DynamicArchiveCache cache(nullptr, 1, true);
        vskResult result;
        held = zcRefPtr<ArchiveFile>::Adopt(
            cache.GetFile(0, 0, folder.Path().c_str(), 2, &result, kArchiveFileSync, nullptr));
        EXPECT_EQ(held->RefCount(), 2);  // the caller's and the cache's
        // With a limit of 1, opening archive 1 pushes archive 0 out of the cache.
        zcRefPtr<ArchiveFile>::Adopt(
            cache.GetFile(1, 0, folder.Path().c_str(), 2, &result, kArchiveFileSync, nullptr));
        EXPECT_EQ(held->RefCount(), 1);  // evicted: only the caller holds it
        // Only archive 1 is still cached, so this does not touch the count of the held file.
        cache.ReleaseFiles();
        EXPECT_EQ(cache.OpenFileCount(), 0u);
    }
    char buffer[7];
    uint32_t read = 0;
    // The read succeeds after the cache itself is destroyed, which shows that the handle belongs
    // to the file and not to the cache.
    EXPECT_EQ(held->syncFile.ReadAt(buffer, 7, 0, &read), 0);
    EXPECT_EQ(std::string(buffer, read), "segment");
}

TEST_F(ArchiveCaches, KindsAreSeparateFilesAndOpenModesAreKept) {
    MakeFile("data.005");
    DynamicArchiveCache cache(nullptr, 8, true);
    vskResult result = vskResult_UnspecifiedError;
    auto get = [&](uint32_t index, uint32_t mode, uint8_t kind, wyxInstance* instance) {
        return zcRefPtr<ArchiveFile>::Adopt(
            cache.GetFile(index, 0, folder.Path().c_str(), mode, &result, kind, instance));
    };
    auto sync = get(5, 2, kArchiveFileSync, nullptr);
    // Same index and mode as above; the kind alone makes it a different key and a second open
    // file.
    auto asyncFile = get(5, 2, kArchiveFileAsync, async);
    ASSERT_TRUE(sync && asyncFile);
    EXPECT_NE(sync.Get(), asyncFile.Get());
    EXPECT_TRUE(sync->syncFile.IsOpen());
    EXPECT_NE(asyncFile->asyncFile, wyxInvalidFileHandle);

    // A missing segment: mode 2 gives 2 (nothing is created), mode 1 creates it.
    EXPECT_FALSE(get(7, 2, kArchiveFileSync, nullptr));
    EXPECT_EQ(result, vskResult_NotReserved);
    EXPECT_FALSE(std::filesystem::exists(folder / "data.007"));
    EXPECT_FALSE(get(7, 2, kArchiveFileAsync, async));
    // The asynchronous branch reports one result for a failed open, so a missing file is not
    // singled out as it is above.
    EXPECT_EQ(result, vskResult_IOError);
    EXPECT_FALSE(std::filesystem::exists(folder / "data.007"));
    // The failed attempts left no entry behind, so this call reaches the file system again and can
    // create the segment.
    EXPECT_TRUE(get(7, 1, kArchiveFileSync, nullptr));
    EXPECT_TRUE(std::filesystem::exists(folder / "data.007"));

    // Index 7 is cached by now, but only as a synchronous file. Index 5 would not do here: its
    // asynchronous file is cached, and a hit returns before the instance is checked.
    EXPECT_FALSE(get(7, 2, kArchiveFileAsync, nullptr));
    EXPECT_EQ(result, vskResult_InvalidParam);
    // 800 characters plus the 9 of "/data.001" make the 809 in the message expected below.
    EXPECT_FALSE(
        cache.GetFile(1, 0, std::string(800, 'd').c_str(), 2, &result, kArchiveFileSync, nullptr));
    EXPECT_EQ(result, vskResult_InvalidParam);
    const std::string dir = folder.Path();
    // The whole log is compared, so the successful opens must not have written anything to it.
    EXPECT_EQ(log,
              (std::vector<std::string>{
                  "Error opening container archive file '" + dir + "/data.007' (Error: 2)",
                  "Error opening container archive file '" + dir + "/data.007'",
                  "Cannot open an async archive '" + dir + "/data.007' without an async instance",
                  "Unsupported path length '809' requested. Max: '780'",
              }));
}

struct PathCall {
    int calls = 0;
    const void* arguments = nullptr;
};

// The result of snprintf is the length the full path needs, so a path too long for the buffer is
// reported as such and refused by the cache.
size_t CustomPath(void* userData, char* path, size_t capacity, const void* arguments) {
    auto* call = static_cast<PathCall*>(userData);
    ++call->calls;
    call->arguments = arguments;
    if (arguments == nullptr) return 0;  // take the default name
    return static_cast<size_t>(snprintf(path, capacity, "%s", static_cast<const char*>(arguments)));
}

TEST_F(ArchiveCaches, StaticArchivesAreNamedByTheirEightBytes) {
    MakeFile("0123456789abcdef.data", "static");
    MakeFile("other");
    PathCall call;
    // The two added slashes must be stripped again for Directory() to match the folder.
    StaticArchiveCache cache(nullptr, 4, true, (folder.Path() + "//").c_str(), CustomPath, &call);
    EXPECT_EQ(std::string(cache.Directory()), folder.Path());
    const uint8_t name[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    auto file =
        zcRefPtr<ArchiveFile>::Adopt(cache.GetFile(3, name, nullptr, kArchiveFileSync, nullptr));
    ASSERT_TRUE(file);
    // The bytes 01 23 45 67 read as a little-endian integer give 0x67452301.
    EXPECT_EQ(file->key.second, 0x67452301u);
    EXPECT_EQ(call.calls, 1);
    // Found again by index and the name's first half: no second path.
    auto again =
        zcRefPtr<ArchiveFile>::Adopt(cache.GetFile(3, name, nullptr, kArchiveFileSync, nullptr));
    EXPECT_EQ(again.Get(), file.Get());
    // A second miss would have called the callback again and made this 2.
    EXPECT_EQ(call.calls, 1);

    const std::string other = folder / "other";
    // The remaining seven bytes are zero. The name does not matter for the path here, since the
    // callback supplies one from the arguments.
    const uint8_t name2[8] = {9};
    EXPECT_TRUE(zcRefPtr<ArchiveFile>::Adopt(
        cache.GetFile(4, name2, other.c_str(), kArchiveFileSync, nullptr)));
    const std::string missing = folder / "missing";
    // The name is reused, so the new index 5 is what forces a miss; with index 4 the cached file
    // would be returned without trying this path.
    EXPECT_FALSE(cache.GetFile(5, name2, missing.c_str(), kArchiveFileSync, nullptr));

    // With no directory and no callback the path is the bare file name, without a leading slash,
    // as the logged message confirms.
    StaticArchiveCache bare(nullptr, 4, true, "", nullptr, nullptr);
    EXPECT_FALSE(bare.GetFile(0, name, nullptr, kArchiveFileSync, nullptr));
    EXPECT_EQ(log.back(),
              "Error opening container archive file '0123456789abcdef.data' (Error: 2)");
}

TEST(ArchiveCacheKey, HashAndEquality) {
    // Against a, b changes only second and c changes only kind.
    ArchiveCacheKey a{5, 1, 2}, b{5, 2, 2}, c{5, 1, 0};
    EXPECT_EQ(ArchiveCacheKeyTraits::Hash(a), ArchiveCacheKeyTraits::Hash(b));  // second not hashed
    EXPECT_FALSE(ArchiveCacheKeyTraits::Equal(a, b));
    EXPECT_NE(ArchiveCacheKeyTraits::Hash(a), ArchiveCacheKeyTraits::Hash(c));
    const uint32_t seed = zcHashUInt32(5);
    // Repeats the formula with the index hash as seed and the kind hash as value, which pins the
    // order of the two.
    EXPECT_EQ(ArchiveCacheKeyTraits::Hash(a),
              seed ^ (zcHashUInt32(2) + 0x9E3779B9u + (seed << 6) + (seed >> 2)));
}

}  // namespace
}  // namespace vsk
