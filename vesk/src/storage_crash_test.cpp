// Crash safety of reservations and writes: a child reserves keys, writes
// their reconstruction headers and data and marks them resident, and is
// killed (SIGKILL) at a random point; afterwards no key may be mapped as
// resident over bytes that were not written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/test_root.h"
#include "vesk/src/segment_headers.h"

namespace {

constexpr uint64_t G = uint64_t{1} << 30;

struct Container {
    // Opens storage and index over the same directory. The index writes its segment headers
    // through the storage, which is why the storage is created first. The outcome of Bind is kept
    // in result, for the caller to check before using the index.
    Container(const std::string& dir) {
        vsk::DynamicStorage::Params p;
        p.dataDirectory = dir.c_str();
        storage = vsk::DynamicStorage::Create(p);
        index = std::make_unique<vskContainerIndex>(nullptr, nullptr);
        vskContainerIndex::BindParams b;
        b.directory = dir.c_str();
        b.maxContainerSize = 2 * G;
        b.segmentWriter = vskWriteSegmentHeaderToStorage;
        b.segmentWriterData = storage;
        uint32_t bound = 0;
        result = index->Bind(b, &bound);
    }
    ~Container() {
        // The index holds the storage as its segment writer's data, so it goes first; left to the
        // member destructors it would outlive the storage.
        index.reset();
        vsk::DynamicStorage::Destroy(storage);
    }
    vsk::DynamicStorage* storage;
    std::unique_ptr<vskContainerIndex> index;
    vskResult result;
};

// The first four bytes are n scattered by a wrapping multiplication, the next four are n itself,
// so different n never share a key. For n = 0 the first number is 7.
void KeyOf(uint32_t n, uint8_t* key) {
    std::memset(key, 0, 16);
    const uint32_t h = n * 2654435761u + 7;
    std::memcpy(key, &h, 4);
    std::memcpy(key + 4, &n, 4);
}

// The expected data follows from the key alone, so the check at the end needs no record of what a
// child wrote. Values wrap at 256.
uint8_t ByteOf(const uint8_t* key, uint32_t i) {
    return static_cast<uint8_t>(key[0] + key[4] + i * 13);
}

TEST(StorageCrashSafety, ResidentKeysAlwaysHoldTheirBytes) {
    platform::ScopedTestRoot root("storage_crash");
    const std::string dir = root.str() + "/c";
    std::mt19937 random(4242);
    uint32_t next = 0;
    for (int round = 0; round < 100; ++round) {
        int reports[2];
        ASSERT_EQ(::pipe(reports), 0);
        const uint32_t first = next;
        pid_t child = ::fork();
        if (child == 0) {
            ::close(reports[0]);
            // Neither _exit nor SIGKILL runs this object's destructor, so each round reopens the
            // directory as an interrupted process left it.
            Container c(dir);
            if (c.result != vskResult_Success) ::_exit(3);
            std::vector<uint8_t> data;
            for (uint32_t n = first;; ++n) {
                uint8_t key[16];
                KeyOf(n, key);
                // Sizes run from 100 to 3099: n = 1 gives 100 + 1919 = 2019, and 2049 bytes are
                // reserved with the 30 of the header.
                const uint32_t size = 100 + (n * 7919) % 3000;
                vskSpan span{};
                vskResult r = c.index->ReserveKey(key, size + 30, &span);
                // An earlier child may have reserved this key and been killed before it reported
                // it; the number is then passed over.
                if (r == vskResult_FileExists) continue;
                if (r != vskResult_Success) ::_exit(4);
                data.resize(size + 30);
                vskWriteReconstructionHeader(data.data(), key, span.offset, span.size, 0);
                for (uint32_t i = 0; i < size; ++i) data[30 + i] = ByteOf(key, i);
                if (c.storage->Write(data.data(), span.offset, span.size) != vskResult_Success)
                    ::_exit(5);
                // Marked resident only after the write has succeeded. In the other order a kill
                // between the two steps would leave a resident key without its bytes. The span
                // counts from the start of the key, not of the storage.
                if (c.index->UpdateResidency(key, vskSpan{0, span.size, 0}, true) !=
                    vskResult_Success)
                    ::_exit(6);
                if (::write(reports[1], &n, sizeof n) != sizeof n) ::_exit(7);
            }
        }
        ::close(reports[1]);
        const uint32_t wanted = 1 + random() % 40;
        uint32_t got = 0, last = 0;
        // The parent has closed its own write end, so a child that exits early ends the loop with
        // a read of 0 instead of blocking it. The child goes on working during the reads, so the
        // kill can land in any of its steps.
        while (got < wanted && ::read(reports[0], &last, sizeof last) == sizeof last) {
            ++got;
            next = last + 1;
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(reports[0]);
        // A child that gave up by itself ended with a code from 3 to 7, which tells the step that
        // failed.
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " exit " << WEXITSTATUS(status);
    }
    next += 2;  // the last child may have placed keys it never reported

    Container c(dir);
    ASSERT_EQ(c.result, vskResult_Success);
    EXPECT_EQ(vskValidateSegmentHeaders(c.storage, c.index.get()), vskResult_Success);
    EXPECT_EQ(c.index->ValidateSpans(true), vskResult_Success);
    uint32_t resident = 0;
    std::vector<uint8_t> bytes;
    for (uint32_t n = 0; n < next + 50; ++n) {
        uint8_t key[16];
        KeyOf(n, key);
        vskSpan span{};
        if (c.index->GetKeyMapping(key, 0, &span) != vskResult_Success) continue;
        // A key that is mapped but not resident is a permitted result of a kill between
        // reservation and residency.
        if (c.index->QuerySpanResidency(key, vskSpan{0, span.size, 0}) != vskResult_Success)
            continue;
        ++resident;
        bytes.resize(span.size);
        uint32_t read = 0;
        ASSERT_EQ(c.storage->Read(bytes.data(), span.offset, span.size, &read), vskResult_Success);
        ASSERT_EQ(read, span.size) << n;
        vskReconstructionHeader h{};
        ASSERT_TRUE(vskReadReconstructionHeader(bytes.data(), span.offset, &h)) << n;
        EXPECT_EQ(std::memcmp(h.key, key, 16), 0) << n;
        // Adding 30 on the left keeps the unsigned comparison from wrapping for a span shorter
        // than the header.
        for (uint32_t i = 0; i + 30 < span.size; ++i) ASSERT_EQ(bytes[30 + i], ByteOf(key, i)) << n;
    }
    // Each of the 100 rounds saw at least one report, sent after its key became resident, and the
    // reported keys are all different.
    EXPECT_GE(resident, 100u);
}

}  // namespace
