/*
 * Exercises the dynamic container front end against real segment files in a test folder: opening
 * in several modes, span, batch and handle writes, damaged segments, compaction, extraction and
 * LRU upkeep. Tests go through the fixture's Open, which destroys the container held so far and
 * opens another on the same directory, so what one mode stored is still there for the next unless
 * truncation is asked for. Keys and contents come from seeded generators, which lets a test
 * rebuild the expected bytes. Outcomes are read from result codes, captured log lines and the
 * statistics lines that the test instance gathers.
 */
#include "quon/src/container/dynamic_container.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_hex.h"
#include "core/zc/zc_test_folder.h"
#include "platform/test_root.h"
#include "quon/src/repair_marker.h"
#include "quon/src/testing/container_fixtures.h"
#include "quon/src/thread_record.h"
#include "vesk/src/dynamic/lru.h"
#include "vesk/src/dynamic_container.h"
#include "vesk/src/maintenance/compaction_progress.h"
#include "vesk/src/maintenance/extractor.h"

namespace {

const quonKey* KeyAt(uint8_t seed);

// Sixteen consecutive byte values starting at seed * 16 + 1: seed 1 gives 17 to 32, seed 2 gives
// 33 to 48. The sum is cut to a byte, so seed 16 repeats seed 0 and only seeds 0 to 15 give
// distinct keys.
quonKey KeyOf(uint8_t seed) {
    quonKey key{};
    for (uint8_t i = 0; i < 16; ++i) key.bytes[i] = static_cast<uint8_t>(seed * 16 + i + 1);
    return key;
}

// A lasting key for a call that takes a pointer.
const quonKey* KeyAt(uint8_t seed) {
    // One slot for each possible seed, so pointers for different seeds can be held at the same
    // time. A repeated call rewrites its slot with the same bytes.
    static quonKey keys[256];
    keys[seed] = KeyOf(seed);
    return &keys[seed];
}

// Steps by 7 modulo 251, so Pattern(100, 1) starts 1, 8, 15. As 251 is prime, the sequence repeats
// only after 251 bytes, and content read from a slightly wrong offset does not compare equal.
std::vector<uint8_t> Pattern(size_t size, int seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + seed) % 251);
    return bytes;
}

// A file that cannot be opened yields an empty string, not an error, so callers check the size
// before they index into the result.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Owns one container at a time. The pointer is raw, so it is released in TearDown, while the
// instance, the log capture and the folder, all members of the fixture, still exist.
class DynamicFrontEnd : public ::testing::Test {
protected:
    void TearDown() override { quonDestroyContainer(container); }

    quonResult Open(uint8_t mode = QUON_DYNAMIC_READ_WRITE, uint8_t reclaim = 0, uint8_t lru = 0,
                    uint64_t lruTarget = ~uint64_t{0}) {
        // The held container goes before the new one opens, so the two never share the directory,
        // and its closing work is on disk by then. Clearing the pointer keeps TearDown from
        // destroying it a second time if the open fails.
        quonDestroyContainer(container);
        container = nullptr;
        quonDynamicContainerParams params;
        params.mode = mode;
        params.useLRU = lru;
        params.lruMaintenanceTarget = lruTarget;
        params.directory = directory.c_str();
        params.reclaimFreeSpace = reclaim;
        return quonOpenDynamicContainer(&test.instance, &test.instance.statsSink, params,
                                        &container);
    }
    // Reserves the key and writes the whole of its content.
    void Store(const quonKey& key, const std::vector<uint8_t>& content) {
        // A failed ASSERT leaves only this helper: the calling test carries on with the failure
        // recorded, so later checks in it may fail as a consequence.
        ASSERT_EQ(container->Reserve(&key, static_cast<uint32_t>(content.size())), 0);
        ASSERT_EQ(
            container->WriteSpan(&key, content.data(), 0, static_cast<uint32_t>(content.size())),
            0);
    }
    bool Logged(const std::string& text) { return log.Contains(text); }

    platform::ScopedTestRoot root{"quon_dynamic_container"};
    zcTestFolder folder;
    // Built from folder, so it has to be declared after it: members are initialised in declaration
    // order.
    std::string directory = folder / "c";
    quon_testing::TestInstance test;
    tarn::log::LogCapture log;
    quonDynamicContainer* container = nullptr;
};

// Result codes appear as plain numbers here. Going by the cases below, 3 answers a refused
// argument, 5 a change to a read-only container, 6 an unknown key and 1 a closed container.
TEST_F(DynamicFrontEnd, OpenModesAndRefusals) {
    // Default params name no directory: the open answers 3, logs the reason and leaves the out
    // pointer null, here even with a null instance and statistics sink.
    quonDynamicContainerParams none;
    quonDynamicContainer* opened = nullptr;
    EXPECT_EQ(quonOpenDynamicContainer(nullptr, nullptr, none, &opened), 3);
    EXPECT_EQ(opened, nullptr);
    EXPECT_TRUE(Logged("Storage directory is required to initialize the dynamic container."));

    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(container->GetType(), QUON_CONTAINER_DYNAMIC);
    EXPECT_EQ(container->GetKeySize(), 16);
    EXPECT_TRUE(container->IsWritable());
    // Read back after the next Open, so this also shows that content survives closing without a
    // call to Flush.
    const quonKey key = KeyOf(1);
    const std::vector<uint8_t> content = Pattern(100, 1);
    Store(key, content);

    // Read-only: reclamation is switched off with a warning, changes answer 5.
    log.Clear();
    ASSERT_EQ(Open(QUON_DYNAMIC_READ_ONLY, 1), 0);
    EXPECT_TRUE(
        Logged("Attempting to enable free space reclamation on a read-only container has "
               "no effect. Disabling."));
    EXPECT_FALSE(container->IsWritable());
    std::vector<uint8_t> back(100);
    EXPECT_EQ(container->ReadSpan(&key, back.data(), 0, 100), 0);
    EXPECT_EQ(back, content);
    EXPECT_EQ(container->WriteSpan(&key, content.data(), 0, 10), 5);
    EXPECT_EQ(container->Reserve(KeyAt(2), 10), 5);
    EXPECT_EQ(container->RemoveSpan(&key, 0, 10), 5);
    EXPECT_EQ(container->ReserveAndWrite(KeyAt(2), content.data(), 10), 5);

    // Truncate starts empty.
    ASSERT_EQ(Open(QUON_DYNAMIC_TRUNCATE), 0);
    // Key 1 was still readable in the read-only reopen, so the 6 below is the work of the
    // truncating open.
    uint32_t size = 0;
    EXPECT_EQ(container->GetFileSize(&key, &size), 6);

    // A closed container answers as unopened.
    container->Close();
    EXPECT_EQ(container->ReadSpan(&key, back.data(), 0, 1), 1);
    EXPECT_FALSE(container->IsFileResident(&key));
    EXPECT_EQ(container->Flush(), 1);
    // Preset to recognisable values: the refused call has to return 1 and leave flags and
    // residency exactly as they were.
    quonContainerFileState state{0x100, 7, {}};
    EXPECT_EQ(container->GetFileStates(&key, 1, &state), 1);
    EXPECT_EQ(state.flags, 0x100u);
    EXPECT_EQ(state.residency, 7u);
}

// Lookups that simply find nothing are part of normal use and must not fill the log: 6 for an
// unknown key, 7 for one that is reserved but not written. A malformed span is logged.
TEST_F(DynamicFrontEnd, OrdinaryMissesAreQuiet) {
    ASSERT_EQ(Open(), 0);
    const quonKey key = KeyOf(1);
    ASSERT_EQ(container->Reserve(&key, 64), 0);
    // Drops whatever the open and the reservation logged, since the check below expects no line at
    // all.
    log.Clear();
    std::vector<uint8_t> back(64);
    EXPECT_EQ(container->ReadSpan(KeyAt(9), back.data(), 0, 64), 6);
    EXPECT_EQ(container->ReadSpan(&key, back.data(), 0, 64), 7);
    EXPECT_TRUE(log.Lines().empty());
    // A span that starts beyond any file is refused, not wrapped.
    EXPECT_EQ(container->ReadSpan(&key, back.data(), ~uint64_t{0} - 20, 8), 3);
    EXPECT_TRUE(Logged("Failed to read file span from dynamic container using key "));
}

TEST_F(DynamicFrontEnd, ShortReadMarksTheUnreadRestMissing) {
    ASSERT_EQ(Open(), 0);
    const quonKey key = KeyOf(1);
    Store(key, Pattern(1000, 3));
    // values[3] is used as the position of the first content byte in the segment file, so cutting
    // the file at values[3] + 500 leaves exactly bytes 0 to 499 of the content.
    quonContainerLocation location;
    ASSERT_EQ(container->GetLocation(&key, &location), 0);
    // The cut comes after this reopen: the open still sees a whole segment, and the loss only
    // comes to light in the read.
    ASSERT_EQ(Open(), 0);
    // The segment file lost the second half of the file's bytes.
    ASSERT_EQ(
        truncate((directory + "/data.000").c_str(), static_cast<off_t>(location.values[3] + 500)),
        0);
    std::vector<uint8_t> back(1000);
    EXPECT_EQ(container->ReadSpan(&key, back.data(), 0, 1000), 7);
    // Sixteen key bytes make 32 hex digits and a terminator, hence the 33 characters.
    EXPECT_TRUE(Logged("Detected truncated read for key " + [&] {
        char hex[33];
        zcKeyToHexString(hex, key.bytes);
        return std::string(hex);
    }() + ". Marking file non resident"));
    // Half of the request came back, so the read as a whole answers 7, but the bytes that did
    // arrive stay resident. Spans are offset and size: {500, 500} is the lost second half.
    EXPECT_TRUE(container->IsSpanResident(&key, {0, 500}));
    EXPECT_FALSE(container->IsSpanResident(&key, {500, 500}));
    // The counter is one text line among others in the statistics, so the whole list is searched.
    bool counted = false;
    for (const std::string& line : test.stats)
        counted |= line.find("dynamic_container.read_truncated.count:1|c") != std::string::npos;
    EXPECT_TRUE(counted);
}

TEST_F(DynamicFrontEnd, MissingSegmentDeletesTheKey) {
    ASSERT_EQ(Open(), 0);
    const quonKey key = KeyOf(1);
    Store(key, Pattern(300, 4));
    // Closed before the removal: on POSIX an unlinked file stays readable through a descriptor
    // that is still open, which would hide the loss.
    container->Close();
    std::filesystem::remove(directory + "/data.000");
    // A missing segment does not fail the open. After the read the key itself is gone: the answers
    // are 6, not the 7 of a key that is still known but has no data.
    ASSERT_EQ(Open(), 0);
    std::vector<uint8_t> back(300);
    EXPECT_EQ(container->ReadSpan(&key, back.data(), 0, 300), 6);
    uint32_t size = 0;
    EXPECT_EQ(container->GetFileSize(&key, &size), 6);
}

// Reserving again at the same size is silent and keeps the content; another size gives up the old
// allocation with its data, and is both logged and counted.
TEST_F(DynamicFrontEnd, ReserveWithAnotherSizeReallocates) {
    ASSERT_EQ(Open(), 0);
    const quonKey key = KeyOf(1);
    Store(key, Pattern(200, 5));
    log.Clear();
    EXPECT_EQ(container->Reserve(&key, 200), 0);
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_TRUE(container->IsFileResident(&key));

    EXPECT_EQ(container->Reserve(&key, 300), 0);
    EXPECT_TRUE(Logged("Reallocating already reserved file due to size mismatch using key "));
    EXPECT_TRUE(Logged("New size is 300 bytes."));
    uint32_t size = 0;
    ASSERT_EQ(container->GetFileSize(&key, &size), 0);
    EXPECT_EQ(size, 300u);
    EXPECT_FALSE(container->IsSpanResident(&key, {0, 1}));  // the old data is gone
    bool counted = false;
    for (const std::string& line : test.stats)
        counted |=
            line.find("dynamic_container.reserve.file_already_exists:1|c") != std::string::npos;
    EXPECT_TRUE(counted);

    // ReserveAndWrite: a new key, then the same key with another size.
    const std::vector<uint8_t> first = Pattern(50, 6), second = Pattern(80, 7);
    const quonKey other = KeyOf(2);
    ASSERT_EQ(container->ReserveAndWrite(&other, first.data(), 50), 0);
    // Sized for the larger of the two contents, which is why the 50-byte comparisons take only the
    // front of it.
    std::vector<uint8_t> back(80);
    ASSERT_EQ(container->ReadSpan(&other, back.data(), 0, 50), 0);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 50), first);
    ASSERT_EQ(container->ReserveAndWrite(&other, second.data(), 80), 0);
    ASSERT_EQ(container->ReadSpan(&other, back.data(), 0, 80), 0);
    EXPECT_EQ(back, second);
    // A key already reserved at the size takes the content as it is.
    const quonKey reserved = KeyOf(3);
    ASSERT_EQ(container->Reserve(&reserved, 50), 0);
    // The key exists at the right size but holds nothing yet. ReserveAndWrite must therefore not
    // take a matching reservation as a sign that its work is done.
    EXPECT_FALSE(container->IsSpanResident(&reserved, {0, 1}));
    ASSERT_EQ(container->ReserveAndWrite(&reserved, first.data(), 50), 0);
    EXPECT_TRUE(container->IsFileResident(&reserved));
    ASSERT_EQ(container->ReadSpan(&reserved, back.data(), 0, 50), 0);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 50), first);
}

TEST_F(DynamicFrontEnd, ContingentWritesBecomeResidentWhenCompleted) {
    ASSERT_EQ(Open(), 0);
    const quonKey key = KeyOf(1);
    const std::vector<uint8_t> content = Pattern(100, 8);
    ASSERT_EQ(container->Reserve(&key, 100), 0);
    ASSERT_EQ(container->StageContingentWrite(&key, content.data(), 0, 100), 0);
    // Staging has taken the bytes, yet the span does not count as resident before the completion
    // call below.
    EXPECT_FALSE(container->IsSpanResident(&key, {0, 100}));
    ASSERT_EQ(container->CompleteContingentWrites(&key, 0, 100), 0);
    std::vector<uint8_t> back(100);
    ASSERT_EQ(container->ReadSpan(&key, back.data(), 0, 100), 0);
    EXPECT_EQ(back, content);
    // Unlike a read of an unknown key, completing writes for one is logged: a caller that
    // completes something is expected to have reserved it.
    EXPECT_EQ(container->CompleteContingentWrites(KeyAt(9), 0, 10), 6);
    EXPECT_TRUE(Logged("Failed to complete contingent writes to dynamic container using key "));
}

// Reservations of a batch give handles whose writes become resident only as
// they are completed, within the handle's allocation.
TEST_F(DynamicFrontEnd, BatchReservationAndHandleWrites) {
    ASSERT_EQ(Open(), 0);
    // Both callbacks are plain function pointers and cannot capture, so the keys to hand out and
    // the results coming back travel through the one user pointer.
    struct Batch {
        std::vector<quonKey> keys{KeyOf(1), KeyOf(2)};
        size_t next = 0;
        std::vector<vskBatchResult> results;
    } batch;
    ASSERT_EQ(container->ReserveBatch(
                  2,
                  [](void* user, quonKey* key, uint32_t* size) {
                      auto* b = static_cast<Batch*>(user);
                      // False tells the container that no key is left, and keeps a further call
                      // from reading past the end of the list.
                      if (b->next == b->keys.size()) return false;
                      *key = b->keys[b->next++];
                      *size = 400;
                      return true;
                  },
                  [](void* user, const quonKey*, const vskBatchResult* outcome) {
                      // Copied, because the results are examined after ReserveBatch has returned.
                      static_cast<Batch*>(user)->results.push_back(*outcome);
                  },
                  &batch),
              0);
    ASSERT_EQ(batch.results.size(), 2u);
    // A handle is put together by hand from the key and span of a batch result; the later calls
    // need no lookup key beside it.
    vskDynamicHandle handle;
    memcpy(handle.key, batch.results[0].key, 16);
    handle.span = batch.results[0].span;
    // The span covers the whole allocation: 400 content bytes and 30 more.
    ASSERT_EQ(handle.span.size, 430u);

    const std::vector<uint8_t> content = Pattern(400, 9);
    // The back part is written before the front on purpose: handle writes may come in any order,
    // and neither makes a byte resident.
    ASSERT_EQ(container->WriteHandle(&handle, content.data() + 100, 100, 300), 0);
    ASSERT_EQ(container->WriteHandle(&handle, content.data(), 0, 100), 0);
    EXPECT_FALSE(container->IsSpanResident(&batch.keys[0], {0, 1}));

    // Completions up to the allocation's end, and one byte beyond it.
    EXPECT_EQ(container->CompleteHandleWrites(&handle, 100, 301), 3);
    EXPECT_TRUE(Logged("Failed to complete handle writes to dynamic container. Error (10)"));
    ASSERT_EQ(container->CompleteHandleWrites(&handle, 100, 300), 0);
    EXPECT_TRUE(container->IsSpanResident(&batch.keys[0], {100, 300}));
    // Completion covers exactly the range it names, so the front part stays missing although its
    // bytes were written.
    EXPECT_FALSE(container->IsSpanResident(&batch.keys[0], {0, 100}));
    ASSERT_EQ(container->CompleteHandleWrites(&handle, 0, 100), 0);
    std::vector<uint8_t> back(400);
    ASSERT_EQ(container->ReadSpan(&batch.keys[0], back.data(), 0, 400), 0);
    EXPECT_EQ(back, content);

    // A handle without an allocation is refused even for an empty range.
    vskDynamicHandle empty;
    EXPECT_EQ(container->CompleteHandleWrites(&empty, 0, 0), 3);
}

TEST_F(DynamicFrontEnd, AsynchronousWriteThenListing) {
    ASSERT_EQ(Open(), 0);
    const quonKey keys[2] = {KeyOf(1), KeyOf(2)};
    const std::vector<uint8_t> content = Pattern(4096, 10);
    // Both keys are reserved but only the first is written. The listing below still finds both, as
    // it goes by reservation and not by residency.
    for (const quonKey& key : keys) ASSERT_EQ(container->Reserve(&key, 4096), 0);
    quon_testing::RecordedRequest write;
    ASSERT_EQ(container->WriteSpanAsync(&keys[0], content.data(), 0, 4096, &write), 0);
    // The request and the content live in this function, so the write has to finish before either
    // leaves scope, and the results are read only after the wait.
    write.Await();
    EXPECT_EQ(write.got, 0);
    EXPECT_EQ(write.gotBytes, 4096u);
    EXPECT_TRUE(container->IsFileResident(&keys[0]));
    EXPECT_FALSE(container->IsFileResident(&keys[1]));
    EXPECT_EQ(container->Flush(), 0);

    struct Seen {
        std::vector<std::pair<quonKey, uint32_t>> files;
    } seen;
    ASSERT_EQ(container->ForEachFile(
                  [](void* user, const quonKey* key, uint32_t size) {
                      static_cast<Seen*>(user)->files.push_back({*key, size});
                  },
                  &seen),
              0);
    ASSERT_EQ(seen.files.size(), 2u);  // the segment header's keys are left out
    for (const auto& file : seen.files) EXPECT_EQ(file.second, 4096u);
    EXPECT_EQ(container->RemoveFiles(keys, 2), 0);
    seen.files.clear();
    ASSERT_EQ(container->ForEachFile(
                  [](void* user, const quonKey* key, uint32_t size) {
                      static_cast<Seen*>(user)->files.push_back({*key, size});
                  },
                  &seen),
              0);
    EXPECT_TRUE(seen.files.empty());
}

// A completion that arrives on a thread inside a dynamic read is posted to
// the instance's scheduler instead of running inside that read.
TEST_F(DynamicFrontEnd, CompletionInsideAReadIsDeferred) {
    ASSERT_EQ(Open(), 0);
    quon_testing::RecordedRequest request;
    // Filled in by hand, since no read was started through the container and OnReadComplete is a
    // static function that gets only the request and a handle.
    request.container = container;
    // Raised by hand to imitate a thread in the middle of a dynamic read. It is lowered right
    // after the call, so that the posted task and the teardown run as on an ordinary thread.
    quonGetThreadRecord().inDynamicRead = 1;
    quonDynamicContainer::OnReadComplete(&request, container->Handle(), 12345);
    quonGetThreadRecord().inDynamicRead = 0;
    // Nothing may have run yet; the single task then taken from the scheduler delivers the
    // completion exactly once, with the result kept in the request.
    EXPECT_EQ(request.calls, 0);
    EXPECT_EQ(test.RunTasks(), 1);
    EXPECT_EQ(request.calls, 1);
    EXPECT_EQ(request.got, request.result);
}

TEST_F(DynamicFrontEnd, CheckReadResult) {
    ASSERT_EQ(Open(), 0);
    // Not reserved in this test, so the short-read case also has to cope with a key that the index
    // lacks.
    const quonKey key = KeyOf(1);
    // A success with too few bytes becomes 7 (99 of 100), a full count stays 0, and a failure
    // passes through unchanged (2 stays 2). The last case needs a 64-bit comparison: 2^32 cut to
    // 32 bits would be 0 and look like a short read.
    const struct {
        quonResult result;
        uint64_t read, asked;
        quonResult expected;
    } cases[] = {{0, 99, 100, 7}, {0, 100, 100, 0}, {2, 0, 100, 2}, {0, 1ull << 32, 1, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(container->CheckReadResult(c.result, &key, c.read, c.asked), c.expected);
}

TEST_F(DynamicFrontEnd, RepairMarkersAppend) {
    ASSERT_EQ(Open(), 0);
    const quonKey key = KeyOf(1);
    // Each call appends one line: "0|" with an empty key field for the container, "1|" and the
    // key's hex digits for a file.
    container->MarkContainerForRepair();
    container->MarkFileForRepair(&key);
    char hex[33];
    zcKeyToHexString(hex, key.bytes);
    EXPECT_EQ(ReadText(directory + "/RepairMarker.psv"), std::string("0|\n1|") + hex + "\n");
    // The marker writer does not create the folder it is given.
    EXPECT_EQ(quonWriteRepairMarker((folder / "missing").c_str(), quonRepairMarkerRecord{}), 6);
}

TEST_F(DynamicFrontEnd, CompactionAndMaintenanceRefusals) {
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(container->StartCompaction(nullptr, nullptr, nullptr), 3);
    EXPECT_TRUE(
        Logged("Container to compact was not opened with vskDynamicOpenMode::ReadWriteExclusive."));
    vskCompactionProgress progress;
    // Preset to success, so that the 10 below must come from finishing a compaction that never
    // started.
    progress.result = 0;
    container->FinishCompaction(&progress);
    EXPECT_EQ(progress.result, 10u);
    uint64_t budget = 0;
    EXPECT_EQ(container->RunLRUMaintenance(&budget, nullptr, nullptr), 3);  // no LRU manager
    EXPECT_FALSE(container->IsLRUEnabled());
    // A recognisable non-null value that is never dereferenced: it shows that the refused call
    // clears the out pointer.
    vskExtractor* extractor = reinterpret_cast<vskExtractor*>(1);
    EXPECT_EQ(container->CreateExtractor(&extractor), 5);
    EXPECT_EQ(extractor, nullptr);
    EXPECT_TRUE(Logged("Cannot create extractor for non-exclusive container."));
    EXPECT_EQ(container->AddResidentEntry(1), 5);
    EXPECT_FALSE(container->HasResidentEntry(1));

    // An exclusive container runs a compaction to its end.
    ASSERT_EQ(Open(QUON_DYNAMIC_READ_WRITE_EXCLUSIVE), 0);
    Store(KeyOf(1), Pattern(1000, 11));
    ASSERT_EQ(container->StartCompaction(nullptr, nullptr, nullptr), 0);
    // progress still holds the 10 from above, so the 0 is the outcome of this compaction.
    container->FinishCompaction(&progress);
    EXPECT_EQ(progress.result, 0u);
    std::vector<uint8_t> back(1000);
    ASSERT_EQ(container->ReadSpan(KeyAt(1), back.data(), 0, 1000), 0);
    EXPECT_EQ(back, Pattern(1000, 11));
}

// An exclusive container makes an extractor that moves a key out and
// compacts the archive behind it; the backup file of an interrupted
// extraction is reported while it exists.
TEST_F(DynamicFrontEnd, ExtractorOfAnExclusiveContainer) {
    ASSERT_EQ(Open(), 0);
    Store(KeyOf(1), Pattern(5000, 1));
    Store(KeyOf(2), Pattern(3000, 2));
    ASSERT_EQ(Open(QUON_DYNAMIC_READ_WRITE_EXCLUSIVE), 0);
    EXPECT_FALSE(container->HasExtractorBackup());
    {
        // A hand-made stand-alone backup file. The stream is a temporary and closes at the end of
        // its statement, so the file is complete when the container looks for it.
        std::vector<char> empty(4101, 0);
        empty[0] = 1;
        std::ofstream(directory + "/.extract_bu", std::ios::binary).write(empty.data(), 4101);
    }
    EXPECT_TRUE(container->HasExtractorBackup());
    vskExtractor* extractor = nullptr;
    ASSERT_EQ(container->CreateExtractor(&extractor), 0);
    ASSERT_NE(extractor, nullptr);
    // The callback may come from another thread, so the count is changed and read only under the
    // lock.
    struct Wake {
        std::mutex lock;
        std::condition_variable changed;
        int calls = 0;
    } wake;
    const vskExtractorCallback done = [](void* user) {
        auto* w = static_cast<Wake*>(user);
        std::lock_guard<std::mutex> hold(w->lock);
        ++w->calls;
        w->changed.notify_all();
    };
    // The cast views the 16 bytes of one key as a list of keys with a single element. The callback
    // and wake are in use until the extraction has ended, so both outlive it.
    ASSERT_EQ(extractor->Start(reinterpret_cast<const uint8_t(*)[16]>(KeyAt(1)->bytes), 1, 1,
                               256u << 20, done, &wake),
              vskResult_Success);
    uint8_t key[16];
    ASSERT_EQ(extractor->NextKey(key), vskExtractor::Next::Key);
    EXPECT_EQ(std::memcmp(key, KeyAt(1)->bytes, 16), 0);
    // Key 2 slides down behind the segment header: a compaction follows.
    ASSERT_TRUE(extractor->ExtractKey(key, 0));
    {
        std::unique_lock<std::mutex> hold(wake.lock);
        // The predicate covers a callback that came before this wait began; waiting for the
        // notification alone could then last for ever.
        wake.changed.wait(hold, [&] { return wake.calls > 0; });
    }
    EXPECT_EQ(extractor->NextKey(key), vskExtractor::Next::Finished);
    EXPECT_EQ(extractor->Finish(false), vskResult_Success);
    // The extractor goes back to the container that made it, and before that container is
    // destroyed. After it the planted backup file no longer counts either.
    container->DestroyExtractor(extractor);
    EXPECT_FALSE(container->HasExtractorBackup());
    std::vector<uint8_t> back(3000);
    ASSERT_EQ(container->ReadSpan(KeyAt(2), back.data(), 0, 3000), 0);
    EXPECT_EQ(back, Pattern(3000, 2));
    // Key 1 has been moved out, so the test only asks that reading it fails, whatever the code.
    EXPECT_NE(container->ReadSpan(KeyAt(1), back.data(), 0, 100), 0);
}

// A maintenance pass evicts the least recently used files down to the
// container's target and reports what it did.
TEST_F(DynamicFrontEnd, LRUMaintenanceEvictsDownToTheTarget) {
    constexpr uint32_t kSize = 1000;
    // Each file takes 1000 + 30 bytes, so the target of 3090 has room for three and the six stored
    // below need 6180. The pass therefore has to evict exactly three.
    ASSERT_EQ(Open(QUON_DYNAMIC_READ_WRITE, 0, 1, 3 * (kSize + 30)), 0);
    EXPECT_TRUE(container->IsLRUEnabled());
    for (uint8_t n = 1; n <= 6; ++n) Store(KeyOf(n), Pattern(kSize, n));
    std::vector<uint8_t> back(kSize);
    // Reading renews a file's place: from oldest to newest the order is now 2, 3, 4, 5, 6, 1, so
    // 2, 3 and 4 are the ones to go.
    ASSERT_EQ(container->ReadSpan(KeyAt(1), back.data(), 0, kSize), 0);  // the newest now

    struct Calls {
        int count = 0;
    } calls;
    quonLRUMaintenanceOptions options;
    // Returning true lets the pass carry on.
    options.progress = [](void* user, int64_t*, int64_t*) {
        ++static_cast<Calls*>(user)->count;
        return true;
    };
    options.progressUser = &calls;
    uint64_t budget = uint64_t{10} * 1000 * 1000 * 1000;
    quonLRUMaintenanceProgress progress;
    // Preset to a failure value, so the 0 checked below must have been written by the pass.
    progress.result = 0xFF;
    ASSERT_EQ(container->RunLRUMaintenance(&budget, &options, &progress), 0);
    EXPECT_EQ(progress.result, 0);
    EXPECT_EQ(progress.keysEvicted, 3u);
    EXPECT_GT(progress.passNs, 0u);
    uint32_t size = 0;
    // int{n} makes a failure message show the number; a uint8_t would print as a character.
    for (uint8_t n : {2, 3, 4}) EXPECT_EQ(container->GetFileSize(KeyAt(n), &size), 6) << int{n};
    for (uint8_t n : {1, 5, 6}) {
        ASSERT_EQ(container->ReadSpan(KeyAt(n), back.data(), 0, kSize), 0) << int{n};
        EXPECT_EQ(back, Pattern(kSize, n));
    }
    container->CancelLRUMaintenance();  // nothing running: no effect
}

// Maintenance passes leave their eviction state (armed, idle passes) in the
// ".lru" file that the close writes. ResetLRUFiles clears it whether or not
// the container runs its LRU now, and the file still validates; a file of
// that name that cannot be opened fails the reset.
TEST_F(DynamicFrontEnd, ResetLRUFilesClearsTheStoredEvictionState) {
    // Found by extension, since the container picks the name of the file.
    auto lruFiles = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(directory))
            if (e.path().extension() == ".lru") names.push_back(e.path().string());
        return names;
    };
    // Six passes arm eviction; the close saves the table with that state.
    auto armedFile = [&] {
        // The lambda returns a value, so it cannot use ASSERT, which needs a void function; hence
        // the checks for an empty list or a short image further down. With the default target, the
        // largest 64-bit value, there is nothing to evict and the passes stay idle.
        EXPECT_EQ(Open(QUON_DYNAMIC_READ_WRITE, 0, 1), 0);
        Store(KeyOf(1), Pattern(1000, 1));
        for (int pass = 0; pass < 6; ++pass) {
            uint64_t budget = uint64_t{10} * 1000 * 1000 * 1000;
            EXPECT_EQ(container->RunLRUMaintenance(&budget, nullptr, nullptr), 0) << pass;
        }
        container->Close();
        const std::vector<std::string> names = lruFiles();
        EXPECT_EQ(names.size(), 1u);
        const std::string image = names.empty() ? "" : ReadText(names[0]);
        EXPECT_GE(image.size(), kVskLRUHeaderSize);
        // Byte 2 is the armed state and byte 3 the number of idle passes, 6 after the loop above.
        EXPECT_EQ(image.size() > 3 ? image[2] : 0, 1);
        EXPECT_EQ(image.size() > 3 ? image[3] : 0, 6);
        return names.empty() ? std::string() : names[0];
    };
    for (uint8_t lru : {0, 1}) {
        const std::string path = armedFile();
        ASSERT_FALSE(path.empty());
        ASSERT_EQ(Open(QUON_DYNAMIC_READ_WRITE, 0, lru), 0) << int{lru};
        EXPECT_EQ(container->IsLRUEnabled(), lru != 0);
        ASSERT_EQ(container->ResetLRUFiles(), 0) << int{lru};
        // Read while the container is still open: the reset itself has to reach the disk, without
        // help from the close.
        std::string image = ReadText(path);
        ASSERT_GE(image.size(), kVskLRUHeaderSize);
        EXPECT_EQ(image[2], 0) << int{lru};
        EXPECT_EQ(image[3], 0) << int{lru};
        EXPECT_TRUE(vskLRUTable::Validate(reinterpret_cast<uint8_t*>(image.data()),
                                          static_cast<uint32_t>(image.size())));
        container->Close();
    }

    // No LRU file at all, and a dangling link under an LRU file's name.
    for (const std::string& name : lruFiles()) std::filesystem::remove(name);
    // With nothing to clear, the reset counts as done.
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(container->ResetLRUFiles(), 0);
    // The link is listed in the directory like any LRU file, but its target does not exist, so
    // opening it fails with error 2, the "no such file" code on Linux.
    std::filesystem::create_symlink(directory + "/gone", directory + "/0000000000000009.lru");
    log.Clear();
    EXPECT_EQ(container->ResetLRUFiles(), QUON_RESULT_UNKNOWN_FAILURE);
    EXPECT_TRUE(Logged("Failed to open LRU Table file. Error (2)"));
}

}  // namespace
