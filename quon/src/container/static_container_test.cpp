#include "quon/src/container/static_container.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_test_folder.h"
#include "quon/src/codec/encoding_layout.h"
#include "quon/src/instance.h"
#include "quon/src/testing/codec_fixtures.h"
#include "quon/src/testing/container_fixtures.h"
#include "quon/src/thread_record.h"
#include "vesk/src/static_container.h"

namespace {

// A key whose bytes 8 to 15 hold the 56 bits `v`; bytes 0 to 8 are filler
// that no location depends on.
quonKey KeyOf(uint64_t v, uint8_t filler = 0xC5) {
    quonKey key;
    memset(key.bytes, filler, sizeof(key.bytes));
    for (int i = 15; i >= 9; --i, v >>= 8) key.bytes[i] = static_cast<uint8_t>(v);
    return key;
}

// Default layout: group A in the top 8 of the 56 bits, B in the next 8, the
// byte position in the low 40.
quonKey DefaultKey(uint64_t a, uint64_t b, uint64_t position) {
    return KeyOf((a << 48) | (b << 40) | position);
}

std::string Pattern(size_t size, int seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + seed) % 251);
    return s;
}

// The default name of a data file: its key as 16 hexadecimal digits, least
// significant byte first.
std::string DataFileName(uint64_t archiveKey) {
    char name[17];
    for (int i = 0; i < 8; ++i) {
        snprintf(name + 2 * i, 3, "%02x", static_cast<unsigned>(archiveKey >> (8 * i)) & 0xFF);
    }
    return std::string(name) + ".data";
}

using Completion = quon_testing::RecordedRequest;
using Tally = quon_testing::CompletionTally;

class StaticFrontEnd : public ::testing::Test {
protected:
    void TearDown() override { quonDestroyContainer(container); }

    quonResult Open() {
        params.directory = folder.Path().c_str();
        return quonOpenStaticContainer(&test.instance, params, &container);
    }
    void WriteDataFile(uint64_t archiveKey, const std::string& content) {
        std::ofstream(folder / DataFileName(archiveKey), std::ios::binary) << content;
    }

    zcTestFolder folder;
    quon_testing::TestInstance test;
    tarn::log::LogCapture log;
    quonStaticContainerParams params;
    quonStaticContainer* container = nullptr;
};

TEST_F(StaticFrontEnd, OpenRefusesBadLayoutsAndCacheSettings) {
    const quonKeyLayout two[2] = {{8, 8, 40, 1}, {8, 8, 40, 1}};
    const quonKeyLayout short55[1] = {{8, 8, 39, 1}};
    const quonKeyLayout secondShort[2] = {{8, 8, 39, 1}, {8, 8, 38, 1}};
    const struct {
        const char* what;
        uint8_t indexBits;
        const quonKeyLayout* layouts;
        uint32_t count;
        uint32_t bufferCount, bufferSize;
        const char* storageLine;
    } cases[] = {
        {"two layouts, no index bits", 0, two, 2, 16, 0,
         "Key layout count (2) exceeds maximum (1)"},
        {"widths add to 55", 0, short55, 1, 16, 0,
         "Key layout[0] total bit count (55) isn't expected bit count (56)"},
        {"second layout short", 1, secondShort, 2, 16, 0,
         "Key layout[1] total bit count (55) isn't expected bit count (56)"},
        {"one cached buffer", 0, nullptr, 0, 1, 0,
         "Aligned cached buffer count of 1 isn't valid, it must be 2 or greater"},
        {"buffer size not a power of two", 0, nullptr, 0, 16, 65535,
         "Aligned cached buffer size must be a power of 2 (65535 isn't)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.Clear();
        params.keyLayoutIndexBits = c.indexBits;
        params.keyLayouts = c.layouts;
        params.keyLayoutCount = c.count;
        params.alignedCachedBufferCount = c.bufferCount;
        params.alignedCachedBufferSize = c.bufferSize;
        container = reinterpret_cast<quonStaticContainer*>(1);
        EXPECT_EQ(Open(), QUON_RESULT_INVALID_PARAMETER);
        EXPECT_EQ(container, nullptr);
        EXPECT_TRUE(log.Contains(c.storageLine));
        EXPECT_EQ(log.Last(), "Failed to open static container at '" + folder.Path() +
                                  "'. Error (10): InvalidParam");
    }
}

TEST_F(StaticFrontEnd, AnswersOfAReadOnlyContainer) {
    ASSERT_EQ(Open(), 0);
    const quonKey key = DefaultKey(0, 0, 0);
    uint8_t byte = 1;
    uint32_t size = 7;
    EXPECT_EQ(container->GetType(), QUON_CONTAINER_STATIC);
    EXPECT_EQ(container->GetKeySize(), 9);
    EXPECT_FALSE(container->IsWritable());
    EXPECT_EQ(container->GetFileSize(&key, &size), QUON_RESULT_NOT_SUPPORTED);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(container->GetResidentSpans(&key, nullptr, 0, {0, 8}), 0u);
    EXPECT_EQ(container->GetMissingSpans(&key, nullptr, 0, {0, 8}), 0u);
    EXPECT_EQ(container->CheckReadResult(8, &key, 0, 4), 8);
    EXPECT_EQ(container->CheckReadResult(0, &key, 4, 4), 0);
    EXPECT_EQ(container->CheckWriteResult(7, &key), 7);
    EXPECT_EQ(container->WriteSpan(&key, &byte, 0, 1), QUON_RESULT_NOT_SUPPORTED);
    EXPECT_EQ(container->Reserve(&key, 1), QUON_RESULT_NOT_SUPPORTED);
    EXPECT_EQ(container->ReserveAndWrite(&key, &byte, 1), QUON_RESULT_NOT_SUPPORTED);
    EXPECT_EQ(container->StageContingentWrite(&key, &byte, 0, 1), QUON_RESULT_NOT_SUPPORTED);
    EXPECT_EQ(container->Remove(&key), QUON_RESULT_NOT_SUPPORTED);
    EXPECT_EQ(container->RemoveSpan(&key, 0, 1), QUON_RESULT_NOT_SUPPORTED);
    EXPECT_EQ(container->Flush(), QUON_RESULT_NOT_SUPPORTED);
    EXPECT_EQ(container->ForEachFile(nullptr, nullptr), QUON_RESULT_NOT_SUPPORTED);
    EXPECT_FALSE(container->IsLRUEnabled());

    // Opening an open container leaves it as it is.
    vskStaticContainer* handle = container->Handle();
    EXPECT_EQ(container->Open(params), vskResult_AlreadyOpened);
    EXPECT_EQ(container->Handle(), handle);
}

TEST_F(StaticFrontEnd, ReadsFollowTheResidentSet) {
    ASSERT_EQ(Open(), 0);
    const std::string content = Pattern(8192, 3);
    // Group 1, second identifier 2, the file at 4096: data file key
    // (1 << 48) | (2 << 40), named "0000000000020100.data".
    WriteDataFile((1ull << 48) | (2ull << 40), content);
    const quonKey key = DefaultKey(1, 2, 4096);

    quonContainerLocation location;
    ASSERT_EQ(container->GetLocation(&key, &location), 0);
    const uint64_t expected[5] = {0, 1, 2, 4096, (1ull << 48) | (2ull << 40)};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(location.values[i], expected[i]) << i;

    // Not resident yet: an ordinary miss, not logged.
    std::string out(100, '\0');
    EXPECT_FALSE(container->IsFileResident(&key));
    EXPECT_FALSE(container->HasResidentEntry(1));
    EXPECT_EQ(container->ReadSpan(&key, out.data(), 10, 100), QUON_RESULT_NOT_AVAILABLE);
    EXPECT_TRUE(log.Lines().empty());

    ASSERT_EQ(container->AddResidentEntry(1), 0);
    EXPECT_TRUE(container->HasResidentEntry(1));
    ASSERT_EQ(container->ReadSpan(&key, out.data(), 10, 100), 0);
    EXPECT_EQ(out, content.substr(4096 + 10, 100));

    // Residency is the group's: every span, and every key whose location
    // differs only after the group (the second identifier, the position).
    for (quonSpan span : {quonSpan{0, 1}, quonSpan{0, 0}, quonSpan{1u << 30, 1u << 30}}) {
        EXPECT_TRUE(container->IsSpanResident(&key, span));
    }
    const quonKey sameGroup = DefaultKey(1, 9, 77), otherGroup = DefaultKey(3, 2, 4096),
                  groupZero = DefaultKey(0, 0, 0);
    EXPECT_TRUE(container->IsFileResident(&sameGroup));
    EXPECT_FALSE(container->IsFileResident(&otherGroup));
    // Group 0 is resident from the open.
    EXPECT_TRUE(container->IsFileResident(&groupZero));

    // The data file ends before the span: a short read.
    EXPECT_EQ(container->ReadSpan(&key, out.data(), 4000, 100), QUON_RESULT_UNKNOWN_FAILURE);
    EXPECT_EQ(log.Last(),
              "Failed to read file span from static container using key "
              "c5c5c5c5c5c5c5c5c501020000001000. Requested 100 bytes at offset 4000 "
              "but only got 96.");
    // A resident group whose data file is missing.
    ASSERT_EQ(container->AddResidentEntry(5), 0);
    const quonKey noDataFile = DefaultKey(5, 0, 0);
    EXPECT_EQ(container->ReadSpan(&noDataFile, out.data(), 0, 1), QUON_RESULT_UNKNOWN_FAILURE);
    EXPECT_NE(log.Last().find("Error (8): IOError"), std::string::npos) << log.Last();
}

// Three layouts under two index bits: each key reads from the data file its
// own layout names, at its position times the layout's unit.
TEST_F(StaticFrontEnd, KeysDecodeThroughTheBuildLayouts) {
    const quonKeyLayout layouts[3] = {{4, 10, 40, 1}, {6, 8, 40, 16}, {0, 14, 40, 1}};
    params.keyLayoutIndexBits = 2;
    params.keyLayouts = layouts;
    params.keyLayoutCount = 3;
    ASSERT_EQ(Open(), 0);

    const uint64_t layout1 = (1ull << 54) | (5ull << 48) | (9ull << 40) | 3;  // position 48
    const std::string content = Pattern(256, 11);
    WriteDataFile(layout1 & ~((1ull << 40) - 1), content);
    const quonKey key = KeyOf(layout1);
    ASSERT_EQ(container->AddResidentEntry(5), 0);
    std::string out(16, '\0');
    ASSERT_EQ(container->ReadSpan(&key, out.data(), 2, 16), 0);
    EXPECT_EQ(out, content.substr(48 + 2, 16));

    // Index 3 is beyond the three layouts: the key does not decode.
    const quonKey bad = KeyOf(3ull << 54);
    EXPECT_FALSE(container->IsFileResident(&bad));
    quonContainerLocation location;
    EXPECT_EQ(container->GetLocation(&bad, &location), QUON_RESULT_NOT_FOUND);
    log.Clear();
    EXPECT_EQ(container->ReadSpan(&bad, out.data(), 0, 1), QUON_RESULT_INVALID_PARAMETER);
    EXPECT_EQ(log.Last(),
              "Failed to read file span from static container using key "
              "c5c5c5c5c5c5c5c5c5c0000000000000. Error (10): InvalidParam");
    quonContainerFileState state{0, 9, {}};
    ASSERT_EQ(container->GetFileStates(&bad, 1, &state), 0);
    EXPECT_EQ(state.flags, 0u);
    EXPECT_EQ(state.residency, QUON_CONTAINER_FILE_NOT_RESIDENT);
    ASSERT_FALSE(log.Lines().empty());
    EXPECT_EQ(log.Lines().back().severity, 3u);
    EXPECT_EQ(log.Last(),
              "Invalid key c5c5c5c5c5c5c5c5c5c0000000000000 detected during container state "
              "lookup.");
    Completion request;
    bool wouldBlock = true;
    EXPECT_EQ(container->ReadSpanAsync(&bad, out.data(), 0, 1, &request, &wouldBlock, 0),
              QUON_RESULT_INVALID_PARAMETER);
    EXPECT_FALSE(wouldBlock);
    EXPECT_EQ(request.calls, 0);
}

TEST_F(StaticFrontEnd, AsynchronousReads) {
    ASSERT_EQ(Open(), 0);
    const std::string content = Pattern(200000, 5);
    WriteDataFile(0, content);
    const quonKey key = DefaultKey(0, 0, 1000);
    const struct {
        const char* what;
        uint32_t offset, size;
        uint8_t option;
    } cases[] = {
        {"through the read cache", 7, 100, 0},
        {"past the read cache", 7, 100, 1},
        {"across cache blocks", 65000, 70000, 0},
        {"empty span, completed in place", 5, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out(c.size, '\0');
        Completion request;
        bool wouldBlock = true;
        ASSERT_EQ(container->ReadSpanAsync(&key, out.data(), c.offset, c.size, &request,
                                           &wouldBlock, c.option),
                  0);
        EXPECT_FALSE(wouldBlock);
        request.Await();
        EXPECT_EQ(request.got, 0);
        EXPECT_EQ(request.gotBytes, c.size);
        EXPECT_EQ(out, content.substr(1000 + c.offset, c.size));
    }

    // A span that runs past the data file's end comes back short, which the
    // read's check turns into a failure.
    std::string out(100, '\0');
    Completion request;
    bool wouldBlock = true;
    ASSERT_EQ(container->ReadSpanAsync(&key, out.data(), 200000 - 1000 - 40, 100, &request,
                                       &wouldBlock, 0),
              0);
    request.Await();
    EXPECT_EQ(request.got, 0);
    EXPECT_EQ(request.gotBytes, 40u);
    EXPECT_EQ(container->CheckReadResult(request.got, &key, request.gotBytes, 100),
              QUON_RESULT_UNKNOWN_FAILURE);

    // A group that is not resident starts nothing.
    Completion missing;
    const quonKey notResident = DefaultKey(4, 0, 0);
    EXPECT_EQ(container->ReadSpanAsync(&notResident, out.data(), 0, 10, &missing, &wouldBlock, 0),
              QUON_RESULT_NOT_AVAILABLE);
    EXPECT_EQ(missing.calls, 0);
}

// A completion that arrives while its thread is inside a static read is
// handed to the instance's scheduler with its values; otherwise it runs at
// once. The storage's accessor holds the finished reads.
TEST_F(StaticFrontEnd, CompletionsInsideAStaticReadArePosted) {
    ASSERT_EQ(Open(), 0);
    vskStaticContainer* handle = container->Handle();
    ASSERT_NE(handle, nullptr);
    const struct {
        const char* what;
        bool insideRead;
        vskResult stored;
        uint32_t bytes;
        quonResult expected;
    } cases[] = {
        {"in place", false, vskResult_Success, 10, 0},
        {"in place, failed", false, vskResult_IOError, 0, QUON_RESULT_UNKNOWN_FAILURE},
        {"posted", true, vskResult_Success, 10, 0},
        {"posted, cancelled", true, vskResult_Canceled, 3, QUON_RESULT_CANCELLED},
    };
    uint64_t id = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Completion request;
        request.container = container;
        handle->accessor.RecordCompleted(c.stored, c.bytes, nullptr, nullptr, ++id);
        quonGetThreadRecord().inStaticRead = c.insideRead;
        quonStaticContainer::OnReadComplete(&request, handle, id);
        quonGetThreadRecord().inStaticRead = 0;
        EXPECT_EQ(request.calls, c.insideRead ? 0 : 1);
        EXPECT_EQ(test.RunTasks(), c.insideRead ? 1 : 0);
        EXPECT_EQ(request.calls, 1);
        EXPECT_EQ(request.got, c.expected);
        EXPECT_EQ(request.gotBytes, c.bytes);
    }
}

// With both read-cache buffers loading, a read that needs a third block is
// refused with would-block instead of waiting, and its completion never runs.
TEST_F(StaticFrontEnd, ReadsThatWouldWaitForABufferWouldBlock) {
    params.alignedCachedBufferCount = 2;
    ASSERT_EQ(Open(), 0);
    // Group 0's data file 0 is a pipe: block loads from it stay pending until
    // the test writes. Holding it open for both directions lets the storage
    // open it for reading without waiting for a writer.
    const std::string pipe = folder / DataFileName(0);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const int pipeFd = ::open(pipe.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(pipeFd, 0);
    WriteDataFile(1ull << 40, Pattern(100, 1));

    char first[10], second[10], third[10];
    Tally loads;
    Completion a(&loads), b(&loads), c;
    const quonKey firstBlock = DefaultKey(0, 0, 5), secondBlock = DefaultKey(0, 0, 65536 + 5),
                  otherFile = DefaultKey(0, 1, 5);
    bool wouldBlock = true;
    ASSERT_EQ(container->ReadSpanAsync(&firstBlock, first, 0, 10, &a, &wouldBlock, 0), 0);
    ASSERT_EQ(container->ReadSpanAsync(&secondBlock, second, 0, 10, &b, &wouldBlock, 0), 0);
    EXPECT_EQ(container->ReadSpanAsync(&otherFile, third, 0, 10, &c, &wouldBlock, 0),
              QUON_RESULT_WOULD_BLOCK);
    EXPECT_TRUE(wouldBlock);

    // Each write ends one pending block load (it takes what the pipe holds).
    const std::string fill = Pattern(1024, 9);
    for (int done = 1; done <= 2; ++done) {
        ASSERT_EQ(::write(pipeFd, fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
        loads.AwaitCount(done);
    }
    ::close(pipeFd);
    EXPECT_EQ(c.calls, 0);
}

// The read path over a static main container: the read queue reads the
// encoded bytes, verifies them against the first 9 key bytes (the rest of a
// static key is its location) and decodes them.
TEST(StaticFrontEndReadPath, TheReadQueueVerifiesAndDecodesStoredFiles) {
    zcTestFolder folder;
    quonInstance instance;
    // Decoding runs on the thread that posts it.
    instance.taskScheduler = quonCreateUserTaskScheduler(
        [](void*, quonTaskFunction task, void* data, uint32_t) { task(data); }, nullptr, nullptr,
        nullptr);
    quonStaticContainerParams params;
    params.directory = folder.Path().c_str();
    quonStaticContainer* container = nullptr;
    ASSERT_EQ(quonOpenStaticContainer(&instance, params, &container), 0);
    instance.mainContainer = container;  // destroyed with the instance

    const auto content = quon_testing::MixedContent(3000, 8);
    const struct {
        const char* what;
        const char* eSpec;
        bool damaged;
        quonResult expected;
    } cases[] = {
        {"block table", "b:1K*=z", false, 0},
        {"plain", "n", false, 0},
        {"damaged block", "b:1K*=z", true, QUON_RESULT_DATA_ERROR},
    };
    uint64_t position = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto file = quon_testing::Encode(content, c.eSpec);
        ASSERT_EQ(file.result, 0);
        if (c.damaged) file.bytes[file.bytes.size() - 10] ^= 0x40;
        // Group 0 (resident from the open), data file 0, at `position`.
        quonKey key = DefaultKey(0, 0, position);
        memcpy(key.bytes, file.eKey, 9);
        std::ofstream(folder / DataFileName(0), std::ios::binary | std::ios::app)
            .write(reinterpret_cast<const char*>(file.bytes.data()),
                   static_cast<std::streamsize>(file.bytes.size()));
        position += file.bytes.size();

        struct Done {
            std::mutex lock;
            std::condition_variable signal;
            bool done = false;
            quonResult result = 0xFF;
        } done;
        std::vector<uint8_t> out(content.size());
        const quonEncodingKind kind = quonESpecGetEncodingKind(c.eSpec, c.eSpec + strlen(c.eSpec));
        instance.readQueue.QueueRead(
            &key, 16, c.eSpec, kind, nullptr, {0, static_cast<uint32_t>(file.bytes.size())},
            {0, static_cast<uint32_t>(content.size())}, out.data(), 0, 1, 0,
            [](void* user, quonResult result) {
                auto* d = static_cast<Done*>(user);
                std::lock_guard<std::mutex> hold(d->lock);
                d->done = true;
                d->result = result;
                d->signal.notify_all();
            },
            &done, nullptr, nullptr);
        std::unique_lock<std::mutex> hold(done.lock);
        done.signal.wait(hold, [&] { return done.done; });
        EXPECT_EQ(done.result, c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(out, content);
        }
    }
}

TEST_F(StaticFrontEnd, ClosedContainerAnswersAsUnopened) {
    ASSERT_EQ(Open(), 0);
    container->Close();
    EXPECT_EQ(container->Handle(), nullptr);
    const quonKey key = DefaultKey(0, 0, 0);
    char out[4];
    quonContainerLocation location;
    EXPECT_FALSE(container->IsFileResident(&key));
    EXPECT_FALSE(container->HasResidentEntry(0));
    EXPECT_EQ(container->AddResidentEntry(0), QUON_RESULT_UNKNOWN_FAILURE);
    EXPECT_EQ(container->GetLocation(&key, &location), QUON_RESULT_NOT_FOUND);
    EXPECT_EQ(container->ReadSpan(&key, out, 0, 4), QUON_RESULT_UNKNOWN_FAILURE);
    EXPECT_NE(log.Last().find("Error (6): NotOpened"), std::string::npos) << log.Last();
    Completion request;
    bool wouldBlock = true;
    EXPECT_EQ(container->ReadSpanAsync(&key, out, 0, 4, &request, &wouldBlock, 0),
              QUON_RESULT_UNKNOWN_FAILURE);
    EXPECT_EQ(request.calls, 0);
    container->Close();  // a second close does nothing
}

}  // namespace
