/*
 * Runs the asynchronous file requests of wyx against real files and pipes in a test folder, once
 * on the Ring back end and once on the Threads one. A test creates an instance, opens a file
 * through it, queues reads or writes and collects the results with wyxWait, comparing the bytes
 * with generated patterns. The fixture records log entries, so a test can also check that expected
 * outcomes stay silent. It keeps the instances and handles it made: instances are destroyed in
 * TearDown, and handles are closed later, in the destructor, when no request can still be pending.
 */
#include "wyx/src/wyx.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log/sinks.h"
#include "core/zc/zc_test_folder.h"
#include "core/zc/zc_thread.h"
#include "platform/completion_port.h"

namespace {

// Borrows the fixture's mutex and vector, so it must leave the sink list before the fixture is
// destroyed; TearDown clears the list for that reason. The lock is needed because entries may be
// written on another thread while the test reads them through Messages.
class RecordingSink : public tarn::log::Sink {
public:
    RecordingSink(std::mutex* lock, std::vector<tarn::log::Entry>* entries)
        : lock_(lock), entries_(entries) {}
    void Write(const tarn::log::Entry& entry) override {
        std::lock_guard<std::mutex> hold(*lock_);
        entries_->push_back(entry);
    }

private:
    std::mutex* lock_;
    std::vector<tarn::log::Entry>* entries_;
};

// Repeatable bytes from a linear congruential generator: the same seed gives the same bytes, and a
// shorter pattern is a prefix of a longer one. The top byte is taken because the low byte of such
// a generator repeats every 256 steps, which would make data from a wrong sector look right. Seed
// 0 starts with x = 1, steps to 0x41C67EA6 and gives 0x41 first.
std::string Pattern(size_t size, uint32_t seed) {
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

void WriteFile(const std::string& path, const std::string& data) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // data is in place before the test opens the file.
    std::ofstream(path, std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A buffer whose start is aligned to 4096 bytes plus `shift`.
struct Buffer {
    // The 8192 spare bytes cover the alignment step of at most 4095 and leave at least 4097 bytes
    // after the caller's `size`, so tests may put guard bytes there.
    explicit Buffer(size_t size, size_t shift = 0) : storage(size + shift + 8192, '\0') {
        uintptr_t p = reinterpret_cast<uintptr_t>(storage.data());
        // The outer remainder turns a step of 4096 into 0 for a start that is already aligned. A
        // start 16 bytes past a boundary moves by 4080, then by `shift`.
        data = storage.data() + ((4096 - p % 4096) % 4096) + shift;
    }
    std::string storage;
    char* data;
};

struct Param {
    platform::CompletionBackend backend;
    const char* name;
};

class Wyx : public ::testing::TestWithParam<Param> {
protected:
    // The back end must be chosen before a port is created. The probe finds out whether it works
    // here; on a skip the test body does not run, but TearDown still does and restores the
    // automatic choice.
    void SetUp() override {
        platform::SetCompletionBackend(GetParam().backend);
        std::unique_ptr<platform::CompletionPort> probe;
        if (platform::CompletionPort::Create(&probe) != 0)
            GTEST_SKIP() << "this kernel refuses io_uring; the thread back end stands in";
        tarn::log::GetSinkList().Add(std::make_unique<RecordingSink>(&logLock, &log));
    }
    void TearDown() override {
        // Instances go first, while the sink and its mutex still exist for anything logged during
        // the shutdown. A test that destroys an instance itself must empty `instances`, or it
        // would be destroyed twice.
        for (wyxInstance* i : instances) wyxDestroy(i);
        platform::SetCompletionBackend(platform::CompletionBackend::Automatic);
        tarn::log::GetSinkList().StopAndClear();
    }

    wyxInstance* Create(bool buffered) {
        wyxInstanceParams params;
        params.buffered = buffered;
        // Starts as a failure so that the check below passes only if wyxCreate itself stores
        // success.
        wyxError error = wyxError_UnknownFailure;
        wyxInstance* instance = wyxCreate(&params, &error);
        EXPECT_EQ(error, wyxError_Success);
        if (instance) instances.push_back(instance);
        return instance;
    }

    wyxFileHandle Open(wyxInstance* instance, const std::string& path, uint8_t mode) {
        wyxFileHandle file = wyxInvalidFileHandle;
        EXPECT_EQ(wyxOpenFile(instance, &file, path.c_str(), mode), wyxError_Success) << path;
        files.push_back(file);
        return file;
    }

    std::vector<std::string> Messages() {
        std::lock_guard<std::mutex> hold(logLock);
        std::vector<std::string> out;
        for (const auto& e : log) out.push_back(e.message);
        return out;
    }

    // Runs after TearDown, so requests have been cancelled and released before their files are
    // closed. Members are destroyed after this body, so `folder` still exists here.
    ~Wyx() override {
        for (wyxFileHandle f : files) wyxCloseFile(f);
    }

    zcTestFolder folder;
    std::mutex logLock;
    std::vector<tarn::log::Entry> log;
    std::vector<wyxInstance*> instances;
    std::vector<wyxFileHandle> files;
};

TEST_P(Wyx, ReadsGiveTheFileBytesBufferedAndUnbuffered) {
    const std::string content = Pattern(40000, 1);
    const std::string path = folder / "data";
    WriteFile(path, content);
    // The file has 40000 bytes. Unbuffered, {4000, 200} crosses a sector boundary and widens to
    // 0..8192, while {4096, 4096, 17} has an aligned range but an unaligned destination. {36864,
    // 3136} ends exactly at the end of the file: its widened range runs on to 40960, yet the read
    // must count as complete.
    const struct {
        uint64_t offset;
        uint32_t length;
        size_t shift;  // of the destination from a 4096 boundary
    } cases[] = {
        {0, 4096, 0},    {8192, 8192, 0},  {5000, 100, 0}, {4000, 200, 0},
        {100, 10000, 3}, {4096, 4096, 17}, {0, 1, 0},      {36864, 3136, 0},
    };
    for (bool buffered : {true, false}) {
        wyxInstance* instance = Create(buffered);
        ASSERT_TRUE(instance);
        wyxFileHandle file = Open(instance, path, wyxOpenMode_ReadOpenExisting);
        for (const auto& c : cases) {
            Buffer buffer(c.length, c.shift);
            // Guard bytes in the buffer's spare room; a nonzero value also shows up a stray write
            // of zeros.
            std::memset(buffer.data + c.length, 0x5a, 16);
            wyxRequestId id =
                wyxReadAsync(instance, &file, buffer.data, c.offset, c.length, nullptr, nullptr);
            ASSERT_NE(id, 0u);
            uint32_t bytes = 0;
            EXPECT_EQ(wyxWait(instance, id, &bytes), wyxError_Success);
            EXPECT_EQ(bytes, c.length);
            EXPECT_EQ(std::string(buffer.data, c.length), content.substr(c.offset, c.length))
                << "buffered " << buffered << " offset " << c.offset << " length " << c.length;
            // Nothing past the caller's length is written, bounce buffer or not.
            EXPECT_EQ(std::string(buffer.data + c.length, 16), std::string(16, '\x5a'));
        }
    }
}

TEST_P(Wyx, WritesChangeOnlyTheirBytesBufferedAndUnbuffered) {
    // The cases build on one another: `expected` keeps the earlier writes, so damage to
    // neighbouring bytes is seen too. The last case ends at 26000 in a file of 24000 bytes.
    const struct {
        uint64_t offset;
        uint32_t length;
        size_t shift;
    } cases[] = {
        {0, 4096, 0},     {5000, 100, 0}, {4000, 200, 5},   {8192, 8192, 0},
        {12000, 9000, 1}, {100, 3, 0},    {20000, 6000, 0},  // the last one grows the file
    };
    for (bool buffered : {true, false}) {
        const std::string path = folder / (buffered ? "buffered" : "unbuffered");
        std::string expected = Pattern(24000, 2);
        WriteFile(path, expected);
        wyxInstance* instance = Create(buffered);
        ASSERT_TRUE(instance);
        wyxFileHandle file = Open(instance, path, wyxOpenMode_ReadWriteOpenExisting);
        for (const auto& c : cases) {
            const std::string data = Pattern(c.length, static_cast<uint32_t>(c.offset) + 7);
            Buffer buffer(c.length, c.shift);
            std::memcpy(buffer.data, data.data(), c.length);
            wyxRequestId id =
                wyxWriteAsync(instance, &file, buffer.data, c.offset, c.length, nullptr, nullptr);
            ASSERT_NE(id, 0u);
            uint32_t bytes = 0;
            EXPECT_EQ(wyxWait(instance, id, &bytes), wyxError_Success);
            EXPECT_EQ(bytes, c.length);
            if (expected.size() < c.offset + c.length) expected.resize(c.offset + c.length);
            expected.replace(c.offset, c.length, data);
            // Read through a separate stream while the handle is still open: the new bytes and
            // size must be visible as soon as wyxWait returns.
            const std::string actual = ReadFile(path);
            // Catches a file left at a whole number of sectors: the last write, widened, ends at
            // 28672, but the size must be 26000.
            ASSERT_EQ(actual.size(), expected.size())
                << "buffered " << buffered << " at " << c.offset;
            EXPECT_TRUE(actual == expected) << "buffered " << buffered << " at " << c.offset;
        }
    }
}

TEST_P(Wyx, EndOfFileIsATruncatedReadWithoutALogLine) {
    const std::string path = folder / "short";
    WriteFile(path, Pattern(5050, 3));
    for (bool buffered : {true, false}) {
        wyxInstance* instance = Create(buffered);
        wyxFileHandle file = Open(instance, path, wyxOpenMode_ReadOpenExisting);
        // Counts are the caller's bytes, not those of the widened read. Unbuffered, {5050, 100}
        // covers the sector at 4096, which holds 954 bytes of the file, but none at or after 5050,
        // so the result is 0. For {5000, 51} the 904 bytes before the offset are taken off the
        // 954, leaving 50.
        const struct {
            uint64_t offset;
            uint32_t length;
            uint32_t bytes;
        } cases[] = {{5050, 100, 0},
                     {9000, 10, 0},
                     {5000, 100, 50},
                     {5000, 51, 50},  // one byte short
                     {0, 8192, 5050}};
        for (const auto& c : cases) {
            Buffer buffer(c.length);
            wyxRequestId id =
                wyxReadAsync(instance, &file, buffer.data, c.offset, c.length, nullptr, nullptr);
            // A value no case expects, so a count of 0 must really have been written.
            uint32_t bytes = 12345;
            EXPECT_EQ(wyxWait(instance, id, &bytes), wyxError_TruncatedRead) << c.offset;
            EXPECT_EQ(bytes, c.bytes) << c.offset;
        }
    }
    EXPECT_TRUE(Messages().empty());
}

TEST_P(Wyx, IdsAreReleasedOnceAndUnknownIdsAreInvalid) {
    const std::string path = folder / "f";
    WriteFile(path, "hello");
    wyxInstance* instance = Create(true);
    wyxFileHandle file = Open(instance, path, wyxOpenMode_ReadOpenExisting);
    char buffer[5], other[5];
    wyxRequestId first = wyxReadAsync(instance, &file, buffer, 0, 5, nullptr, nullptr);
    wyxRequestId second = wyxReadAsync(instance, &file, other, 0, 5, nullptr, nullptr);
    EXPECT_GT(second, first);
    uint32_t bytes = 0;
    EXPECT_EQ(wyxWait(instance, first, &bytes), wyxError_Success);
    // The first wait released the id, so the second must fail and leave this value alone.
    bytes = 77;
    EXPECT_EQ(wyxWait(instance, first, &bytes), wyxError_InvalidParam);
    EXPECT_EQ(bytes, 77u);
    // An unknown id counts as complete, so a loop that polls a released request ends.
    EXPECT_TRUE(wyxIsComplete(instance, first));
    EXPECT_EQ(wyxCancel(instance, first), wyxError_InvalidParam);
    EXPECT_EQ(wyxWait(instance, second, &bytes), wyxError_Success);
    EXPECT_TRUE(wyxIsComplete(instance, 0));
}

TEST_P(Wyx, OpenResultsAndStatusMapping) {
    wyxInstance* instance = Create(true);
    // The marker tells two failures apart: a missing file stores the invalid handle, while an
    // unknown mode leaves the variable untouched.
    wyxFileHandle file = 1234;
    EXPECT_EQ(wyxOpenFile(instance, &file, (folder / "missing").c_str(), 2), wyxError_NotFound);
    EXPECT_EQ(file, wyxInvalidFileHandle);
    EXPECT_EQ(wyxOpenFile(instance, &file, (folder / "no/such/folder").c_str(), 3),
              wyxError_NotFound);
    file = 1234;
    // 6 is the first value after the last mode, 5.
    EXPECT_EQ(wyxOpenFile(instance, &file, (folder / "x").c_str(), 6), wyxError_InvalidParam);
    EXPECT_EQ(file, 1234);
    EXPECT_TRUE(Messages().empty());

    // Mode 4 creates (and truncates); writing through a read-only handle fails
    // with a status outside the table: "unknown failure", logged.
    wyxFileHandle created = Open(instance, folder / "new", wyxOpenMode_WriteCreateAlways);
    EXPECT_NE(created, wyxInvalidFileHandle);
    wyxFileHandle readOnly = Open(instance, folder / "new", wyxOpenMode_ReadOpenExisting);
    wyxRequestId id = wyxWriteAsync(instance, &readOnly, "abc", 0, 3, nullptr, nullptr);
    uint32_t bytes = 9;
    // The refusal is reported by the wait, not when queueing: an id of 0 would have given "invalid
    // param" here.
    EXPECT_EQ(wyxWait(instance, id, &bytes), wyxError_UnknownFailure);
    EXPECT_EQ(bytes, 0u);
    auto messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Encountered an unexpected result. Error (6): The handle is invalid");

    EXPECT_STREQ(wyxErrorToString(wyxError_TruncatedRead), "truncated read");
    EXPECT_STREQ(wyxErrorToString(wyxError_SharingViolation), "sharing violation");
    EXPECT_STREQ(wyxErrorToString(42), "unknown failure");
}

// The flags start true and callbacks only clear them, so one bad call is enough to fail the test.
// They stay true if no callback runs, which is why `calls` is checked as well.
struct CallbackRecord {
    wyxInstance* instance = nullptr;
    std::atomic<int> calls{0};
    std::atomic<bool> completeInside{true};
    std::atomic<bool> onWorker{true};
    std::vector<wyxRequestId> ids;
    std::mutex lock;
};

void RecordCallback(void* userData, wyxInstance* instance, wyxRequestId id) {
    auto* record = static_cast<CallbackRecord*>(userData);
    // The waiting thread may already have released the request; wyxIsComplete is true for an
    // unknown id too, so the check holds in either order.
    if (instance != record->instance || !wyxIsComplete(instance, id))
        record->completeInside = false;
    if (std::string(zcThread::GetCurrentThreadName()) != "WYX Thread") record->onWorker = false;
    {
        std::lock_guard<std::mutex> hold(record->lock);
        record->ids.push_back(id);
    }
    record->calls++;
}

TEST_P(Wyx, CallbacksRunOnTheWorkerAfterTheEvent) {
    const std::string path = folder / "cb";
    WriteFile(path, Pattern(65536, 4));
    wyxInstance* instance = Create(true);
    wyxFileHandle file = Open(instance, path, wyxOpenMode_ReadOpenExisting);
    CallbackRecord record;
    // Set before the first read is queued, because a callback may run before wyxReadAsync returns.
    record.instance = instance;
    std::vector<std::string> buffers(16, std::string(4096, '\0'));
    std::vector<wyxRequestId> ids;
    // 16 reads of 4096 bytes cover the 65536-byte file exactly, so none is truncated.
    for (int i = 0; i < 16; ++i)
        ids.push_back(wyxReadAsync(instance, &file, buffers[i].data(), 4096u * i, 4096,
                                   RecordCallback, &record));
    // A wait can return before the callback has run, since the event is set first; the calls are
    // therefore counted only after wyxDestroy.
    for (wyxRequestId id : ids) {
        uint32_t bytes;
        EXPECT_EQ(wyxWait(instance, id, &bytes), wyxError_Success);
    }
    wyxDestroy(instance);  // the worker has made every call once it has ended
    instances.clear();
    EXPECT_EQ(record.calls.load(), 16);
    EXPECT_TRUE(record.completeInside);
    EXPECT_TRUE(record.onWorker);
    // Completions may arrive in another order than the requests were queued; `ids` is already
    // ascending because one thread drew them from a rising counter.
    std::sort(record.ids.begin(), record.ids.end());
    EXPECT_EQ(record.ids, ids);
}

// A read of an empty pipe stays pending until it is cancelled.
std::string MakeFifo(const zcTestFolder& folder, const char* name) {
    std::string path = folder / name;
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
}

TEST_P(Wyx, CancelStopsAPendingRead) {
    wyxInstance* instance = Create(true);
    // Opened for reading and writing, the pipe has a writer in this very handle, so a read waits
    // for data instead of reporting end of file.
    wyxFileHandle pipe =
        Open(instance, MakeFifo(folder, "fifo"), wyxOpenMode_ReadWriteOpenExisting);
    char buffer[16];
    wyxRequestId id = wyxReadAsync(instance, &pipe, buffer, 0, sizeof buffer, nullptr, nullptr);
    EXPECT_FALSE(wyxIsComplete(instance, id));
    // Cancelling does not release the id; only the wait does. The second cancel thus succeeds even
    // if the request has completed in between.
    EXPECT_EQ(wyxCancel(instance, id), wyxError_Success);
    EXPECT_EQ(wyxCancel(instance, id), wyxError_Success);  // a second cancel does nothing
    uint32_t bytes = 5;
    EXPECT_EQ(wyxWait(instance, id, &bytes), wyxError_Cancelled);
    EXPECT_EQ(bytes, 0u);
    EXPECT_TRUE(Messages().empty());
}

// Nothing is written to the pipe, so each wait can end only through the other thread's cancel. The
// waiter may then release the request while wyxCancel is still at work on it, and this overlap is
// what the 3000 rounds exercise.
TEST_P(Wyx, CancelAndWaitFromTwoThreadsReleaseOnce) {
    wyxInstance* instance = Create(true);
    wyxFileHandle pipe =
        Open(instance, MakeFifo(folder, "race"), wyxOpenMode_ReadWriteOpenExisting);
    std::atomic<wyxRequestId> target{0};
    std::atomic<bool> done{false};
    std::thread canceller([&] {
        wyxRequestId last = 0;
        while (!done.load()) {
            wyxRequestId id = target.load();
            // Cancels each id once. `last` and `target` both start at 0, so nothing is cancelled
            // before the first request is published.
            if (id == last) {
                std::this_thread::yield();
                continue;
            }
            last = id;
            wyxCancel(instance, id);
        }
    });
    char buffer[8];
    for (int i = 0; i < 3000; ++i) {
        wyxRequestId id = wyxReadAsync(instance, &pipe, buffer, 0, sizeof buffer, nullptr, nullptr);
        ASSERT_NE(id, 0u);
        // Published before the wait, which would otherwise never end. The next id is stored only
        // after this one was cancelled, so the canceller misses none.
        target.store(id);
        uint32_t bytes = 1;
        ASSERT_EQ(wyxWait(instance, id, &bytes), wyxError_Cancelled) << i;
        EXPECT_EQ(wyxWait(instance, id, &bytes), wyxError_InvalidParam);
    }
    done.store(true);
    canceller.join();
}

TEST_P(Wyx, DestroyCancelsAndReleasesPendingRequests) {
    wyxInstance* instance = Create(true);
    wyxFileHandle pipe =
        Open(instance, MakeFifo(folder, "pending"), wyxOpenMode_ReadWriteOpenExisting);
    CallbackRecord record;
    record.instance = instance;
    char buffers[8][4];
    // The ids are dropped because nobody waits: wyxDestroy must complete and release all eight
    // requests and run their callbacks before it returns, as `record` and `buffers` are locals.
    for (auto& b : buffers) wyxReadAsync(instance, &pipe, b, 0, sizeof b, RecordCallback, &record);
    wyxDestroy(instance);
    instances.clear();
    EXPECT_EQ(record.calls.load(), 8);
}

TEST_P(Wyx, ManyThreadsSubmitAndWait) {
    const std::string content = Pattern(1 << 20, 5);
    const std::string path = folder / "many";
    WriteFile(path, content);
    wyxInstance* instance = Create(true);
    wyxFileHandle file = Open(instance, path, wyxOpenMode_ReadOpenExisting);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // `t` is copied because the loop changes it while the thread runs; what is captured by
        // reference outlives the joins.
        threads.emplace_back([&, t] {
            std::vector<std::string> buffers(8, std::string(4000, '\0'));
            for (int round = 0; round < 60; ++round) {
                wyxRequestId ids[8];
                uint64_t offsets[8];
                for (int k = 0; k < 8; ++k) {
                    // The remainder keeps each read inside the file: the largest offset is
                    // 1044575, and 4000 bytes from there end at 1048575 of 1048576. A short count
                    // is therefore an error.
                    offsets[k] = (static_cast<uint64_t>(t) * 131071 + round * 8191 + k * 4093) %
                                 (content.size() - 4000);
                    ids[k] = wyxReadAsync(instance, &file, buffers[k].data(), offsets[k], 4000,
                                          nullptr, nullptr);
                }
                // Waits follow the order of queueing, whatever order the reads finish in. Each
                // outstanding read has its own buffer, and it is reused only in the next round,
                // after its wait.
                for (int k = 0; k < 8; ++k) {
                    uint32_t bytes = 0;
                    if (wyxWait(instance, ids[k], &bytes) != wyxError_Success || bytes != 4000 ||
                        buffers[k] != content.substr(offsets[k], 4000))
                        wrong++;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_P(Wyx, CreateRefusesBadParameters) {
    wyxError error = wyxError_Success;
    EXPECT_EQ(wyxCreate(nullptr, &error), nullptr);
    EXPECT_EQ(error, wyxError_InvalidParam);
    wyxInstanceParams params;
    // The first index above the accepted range of 0 to 7.
    params.priorityIndex = 8;
    EXPECT_EQ(wyxCreate(&params, &error), nullptr);
    EXPECT_EQ(error, wyxError_InvalidParam);
    wyxDestroy(nullptr);
}

// Runs every test of the fixture once per back end. The name becomes the suffix of the test's
// name, so it must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Backends, Wyx,
                         ::testing::Values(Param{platform::CompletionBackend::Ring, "Ring"},
                                           Param{platform::CompletionBackend::Threads, "Threads"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
