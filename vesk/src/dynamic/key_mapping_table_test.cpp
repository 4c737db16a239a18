/*
 * Exercises two revisions of an on-disk key mapping table through real files in a temporary
 * folder. A table binds to a file, appends update records to its update section, answers lookups
 * from those records and a sorted section, and is merged into a new file that starts with no
 * updates. The typed tests run the same steps on both revisions, taking keys, spans and geometry
 * from shared helpers, and the plain tests at the end cover what holds for one revision or between
 * the two. Log lines are captured in a vector so that the reason for a refused file can be checked
 * as well as its result code.
 */
#include "vesk/src/dynamic/key_mapping_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/sinks.h"
#include "core/zc/zc_test_folder.h"
#include "vesk/src/key_mapping_table/key_mapping_table_v8.h"

namespace {

// Copies each message into a vector that it does not own, so the sink has to leave the sink list
// before that vector is destroyed.
struct LogSink : tarn::log::Sink {
    explicit LogSink(std::vector<std::string>* lines) : lines(lines) {}
    void Write(const tarn::log::Entry& entry) override { lines->push_back(entry.message); }
    std::vector<std::string>* lines;
};

// Returns the raw bytes of the file; one that cannot be opened reads as an empty string, which the
// size checks of the callers then catch.
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content of the file. The stream is a temporary, so it is flushed and closed
// at the end of the statement, before a table binds to the file.
void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Builds keys and spans for either revision, so that a typed test can be written once although the
// key length and the span fields differ.
template <class Table>
struct Kit {
    using Span = typename Table::Span;
    using Key = typename std::remove_reference_t<decltype(std::declval<Table>())>::Key;

    // Sets just the first and the last byte and leaves the others zero. Two keys with the same
    // first byte and different last bytes therefore agree in everything but the final byte,
    // whatever the key length.
    static Key K(uint8_t first, uint8_t last = 0) {
        Key k{};
        k.bytes[0] = first;
        k.bytes[sizeof k.bytes - 1] = last;
        return k;
    }
    // Zeroes the whole span first, so fields other than offset and size hold no garbage. The size
    // is narrowed to the revision's own type, so the largest value of that type passes through
    // unchanged.
    static Span S(uint64_t offset, uint64_t size) {
        Span s{};
        s.offset = offset;
        s.size = static_cast<decltype(s.size)>(size);
        return s;
    }
};

// Gives each test its own folder and log. The tables are locals of the tests, so they are gone
// before the folder is.
template <class Table>
class KeyMappingTable : public ::testing::Test {
protected:
    using Span = typename Table::Span;
    using KitT = Kit<Table>;
    static constexpr bool kV7 = std::is_same_v<Table, vskKeyMappingTable>;
    // The update section starts at byte 4096 and fills the rest of the file: 120 pages of 512
    // bytes make 61440, and with 4096 that is 65536; 124 pages of 1024 bytes make 126976, and with
    // 4096 that is 131072.
    static constexpr uint64_t kEmptySize = kV7 ? 65536 : 131072;
    static constexpr uint32_t kEmptyPages = kV7 ? 120 : 124;

    void SetUp() override { tarn::log::GetSinkList().Add(std::make_unique<LogSink>(&log)); }
    // The registered sink points at the log member, so it is removed here, while the fixture still
    // exists.
    void TearDown() override { tarn::log::GetSinkList().StopAndClear(); }

    std::string Path(const std::string& name) { return folder / name; }

    // Opens the file and binds the table to it, creating the file first unless the mode is 2. The
    // zcFile is a local and is gone on return, so whatever a test does with the table afterwards
    // relies on the table's own hold on the file.
    vskResult Bind(Table* table, const std::string& name, uint32_t mode = 0, uint32_t bucket = 3,
                   uint64_t owner = 0x1122334455ull) {
        zcFile file;
        const uint32_t openMode =
            mode == 2 ? zcFile::kReadOpenExisting : zcFile::kReadWriteOpenAlways;
        if (zcFile::Open(&file, Path(name).c_str(), openMode, 0) != 0) return vskResult_IOError;
        return table->Bind(&file, mode, bucket, owner);
    }

    // Writes the table into a new file and binds a second table to it.
    vskResult Rewrite(Table* from, Table* to, const std::string& name,
                      const std::vector<typename KitT::Key>* deletes = nullptr) {
        zcFile file;
        EXPECT_EQ(zcFile::Open(&file, Path(name).c_str(), zcFile::kReadWriteCreateAlways, 0), 0);
        // A null list selects the plain merge, while an empty list would still go through the
        // variant with deletes.
        vskResult r = deletes ? from->WriteMergedWithDeletes(&file, deletes->data(),
                                                             static_cast<uint32_t>(deletes->size()))
                              : from->WriteMerged(&file);
        // On a failed merge the second table is left unbound and the caller sees the merge's own
        // result.
        if (r != vskResult_Success) return r;
        // The writing handle is closed before the new file is opened again by name, so the second
        // table depends on nothing but what is in the file.
        file.Close();
        return Bind(to, name);
    }

    bool Logged(const std::string& line) {
        for (const auto& l : log)
            if (l == line) return true;
        return false;
    }

    zcTestFolder folder;
    std::vector<std::string> log;
};

using Revisions = ::testing::Types<vskKeyMappingTable, vskKeyMappingTableV8>;
// Instantiates each typed test below once per revision; TypeParam is the table class and kV7 picks
// the numbers that differ.
TYPED_TEST_SUITE(KeyMappingTable, Revisions);

TYPED_TEST(KeyMappingTable, AnEmptyFileBecomesAnEmptyTable) {
    TypeParam table;
    ASSERT_EQ(this->Bind(&table, "t"), vskResult_Success);
    EXPECT_EQ(table.EntryCount(), 0u);
    EXPECT_EQ(table.PageCount(), this->kEmptyPages);
    EXPECT_EQ(table.OwnerValue(), 0x1122334455ull);
    // The file is read back through a separate stream, so the table lets go of it first.
    table.Unbind();
    const std::string bytes = Read(this->Path("t"));
    ASSERT_EQ(bytes.size(), this->kEmptySize);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data());
    // The header begins with the length of its payload, 16, and a hash of that payload, which
    // occupies bytes 8 to 23. The checks that follow walk through the payload: revision at 8,
    // bucket at 10, widths from 12 and the owner value at 16.
    EXPECT_EQ(vskKmt::Load32(b), 16u);
    EXPECT_EQ(vskKmt::Load32(b + 4), vskKmt::Hash(b + 8, 16));
    EXPECT_EQ(b[8], this->kV7 ? 7 : 8);
    EXPECT_EQ(b[10], 3);
    EXPECT_EQ(b[12], this->kV7 ? 4 : 8);
    EXPECT_EQ(b[13], this->kV7 ? 5 : 8);
    EXPECT_EQ(b[14], this->kV7 ? 9 : 16);
    EXPECT_EQ(b[15], 30);
    EXPECT_EQ(vskKmt::Load64(b + 16), 0x1122334455ull);
    // From byte 32 on the file is zero: there is no sorted entry, and a zeroed update section
    // counts as free slots.
    EXPECT_EQ(bytes.find_first_not_of('\0', 32), std::string::npos);
    // The file now has content, so this bind goes down the path that checks a header instead of
    // writing one.
    ASSERT_EQ(this->Bind(&table, "t"), vskResult_Success);  // validates
    EXPECT_EQ(table.PageCount(), this->kEmptyPages);

    // Read-only: an empty file is damage, and stays empty.
    WriteBytes(this->Path("empty"), "");
    // In mode 2 the table may not write the header that would turn an empty file into an empty
    // table, so the result is NeedsRepair.
    EXPECT_EQ(this->Bind(&table, "empty", 2), vskResult_NeedsRepair);
    EXPECT_EQ(std::filesystem::file_size(this->Path("empty")), 0u);
}

// Walks one key through its life and checks the result code of each refused step. Key a occupies
// [1000, 1100) of the container; spans passed to the mark and query calls count from the start of
// the key.
TYPED_TEST(KeyMappingTable, UpdatesLookupsAndResidency) {
    using K = typename TestFixture::KitT;
    using Span = typename TestFixture::Span;
    TypeParam table;
    ASSERT_EQ(this->Bind(&table, "t"), vskResult_Success);
    const auto a = K::K(1), b = K::K(2);
    Span s = K::S(1000, 100), previous{};
    EXPECT_EQ(table.Update(a, vskKeyUpdateType_InsertReserved, &s, nullptr), vskResult_Success);
    Span other = K::S(5000, 10);
    // Inserting a key that is already present is refused, and the existing mapping stays in place:
    // the lookup further down still finds offset 1000 and size 100.
    EXPECT_EQ(table.Update(a, vskKeyUpdateType_InsertReserved, &other, &previous),
              vskResult_FileExists);
    EXPECT_EQ(previous.offset, 1000u);  // handed back also on failure
    EXPECT_EQ(table.Update(b, vskKeyUpdateType_MarkResident, &other, nullptr),
              vskResult_NotReserved);
    // Delete takes no span, but like the mark calls it needs a key that is present.
    EXPECT_EQ(table.Update(b, vskKeyUpdateType_Delete, nullptr, nullptr), vskResult_NotReserved);
    // An insert has no mapping to store without a span, so null is refused here although Delete
    // accepts it.
    EXPECT_EQ(table.Update(a, vskKeyUpdateType_InsertResident, nullptr, nullptr),
              vskResult_InvalidParam);
    // 4 is not an update type the table accepts.
    EXPECT_EQ(table.Update(a, 4, &s, nullptr), vskResult_UnspecifiedError);

    Span got{};
    EXPECT_EQ(table.GetKeyMapping(a, &got), vskResult_Success);
    EXPECT_EQ(got.offset, 1000u);
    EXPECT_EQ(got.size, 100u);
    // A span of no bytes needs nothing resident, so it succeeds on a key that is merely reserved,
    // while the next query for a single byte does not.
    EXPECT_EQ(table.QuerySpanResidency(a, K::S(0, 0)), vskResult_Success);  // size 0
    EXPECT_EQ(table.QuerySpanResidency(a, K::S(10, 1)), vskResult_NotResident);

    Span part = K::S(10, 20);  // relative: [1010, 1030)
    EXPECT_EQ(table.Update(a, vskKeyUpdateType_MarkResident, &part, nullptr), vskResult_Success);
    // Taken before the repeated mark and the delete, and compared at the end: the page count
    // describes the size of the update section, not how many records are in it.
    const uint32_t pagesUsed = table.PageCount();
    // Marking bytes that are already resident is no error.
    EXPECT_EQ(table.Update(a, vskKeyUpdateType_MarkResident, &part, nullptr), vskResult_Success);
    // Bytes 90 to 110 of a key that has 100, so the end is out of range although the start is not.
    Span beyond = K::S(90, 20);
    EXPECT_EQ(table.Update(a, vskKeyUpdateType_MarkResident, &beyond, nullptr),
              vskResult_InvalidSpan);
    EXPECT_EQ(table.QuerySpanResidency(a, K::S(10, 20)), vskResult_Success);
    // Offset 100 is the end of the key and still valid for an empty span; 101 lies beyond it and
    // is refused even with size 0.
    EXPECT_EQ(table.QuerySpanResidency(a, K::S(100, 0)), vskResult_Success);
    EXPECT_EQ(table.QuerySpanResidency(a, K::S(101, 0)), vskResult_InvalidSpan);
    const auto all = static_cast<decltype(Span{}.size)>(~decltype(Span{}.size){0});
    // The largest size stands for the rest of the key, here [10, 100), of which just [10, 30) is
    // resident.
    EXPECT_EQ(table.QuerySpanResidency(a, K::S(10, all)), vskResult_NotResident);

    Span spans[4];
    uint32_t count = 0;
    // With false the call lists the gaps. The resident part [10, 30) leaves [0, 10) and [30, 100),
    // so two spans come back with sizes 10 and 70.
    EXPECT_EQ(table.GetResidencySpans(a, false, spans, 4, &count, K::S(0, all)), vskResult_Success);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(spans[0].offset, 0u);  // relative to the key
    EXPECT_EQ(spans[0].size, 10u);
    EXPECT_EQ(spans[1].offset, 30u);
    EXPECT_EQ(spans[1].size, 70u);
    // With room for no spans the call still succeeds and reports how many there are, so it can be
    // used to count first.
    EXPECT_EQ(table.GetResidencySpans(a, true, spans, 0, &count, K::S(0, all)), vskResult_Success);
    EXPECT_EQ(count, 1u);

    // A second binder of the same file sees every record at once.
    TypeParam second;
    ASSERT_EQ(this->Bind(&second, "t"), vskResult_Success);
    EXPECT_EQ(second.QuerySpanResidency(a, K::S(10, 20)), vskResult_Success);
    EXPECT_EQ(second.Update(a, vskKeyUpdateType_Delete, nullptr, nullptr), vskResult_Success);
    // The delete was made through the second binding, yet the first one no longer finds the key.
    EXPECT_EQ(table.GetKeyMapping(a, &got), vskResult_NotReserved);
    EXPECT_TRUE(table.HasUpdates());
    EXPECT_EQ(pagesUsed, table.PageCount());
}

// Each binding finds a key's update records through an index of its own:
// the records that another binding of the file appends must show in it, keys
// whose first bytes agree share a chain of the index, and the records beyond
// what the index holds (65,536) are still found. The file is grown so that
// its update section holds more records than that.
TYPED_TEST(KeyMappingTable, LookupsSeeEveryBindingsRecords) {
    using K = typename TestFixture::KitT;
    using Key = typename K::Key;
    TypeParam a, b;
    ASSERT_EQ(this->Bind(&a, "t"), vskResult_Success);
    // The table is unbound before the file grows, so that the next bind takes in the new size. The
    // added bytes are zero and therefore free slots.
    a.Unbind();
    // The test appends 70,000 inserts and 18 further records. With 512-byte pages of 21 records, 2
    // MiB gives room for up to 4088 * 21 = 85,848. Pages of 1024 bytes hold 25 records, so 2 MiB
    // would give just 51,100 and the other revision needs 3 MiB, up to 76,700.
    std::filesystem::resize_file(this->Path("t"), this->kV7 ? 2u << 20 : 3u << 20);
    ASSERT_EQ(this->Bind(&a, "t"), vskResult_Success);
    ASSERT_EQ(this->Bind(&b, "t"), vskResult_Success);
    // The first two bytes take 512 different values and bytes 4 to 7 hold the full number, so keys
    // collide in the index but stay distinct. Keys 1 and 1537 both start with 1, 0: 1537 is 0x601,
    // whose low byte is 1 and whose bit 8 is clear.
    const auto key = [](uint32_t i) {
        Key k{};
        k.bytes[0] = static_cast<uint8_t>(i);  // 512 leading words for 70,000 keys
        k.bytes[1] = static_cast<uint8_t>(i >> 8 & 1);
        vskKmt::Store32(k.bytes + 4, i);
        return k;
    };
    constexpr uint32_t kKeys = 70000;
    // Later records of a key, made by either binding, apply in order: within
    // the index (keys 0, 512 and 1024 share a chain) and beyond it.
    const auto markUnmarkDelete = [&](uint32_t i) {
        // One binding marks and the other queries, then the roles change, so each has to pick up a
        // record it did not append. The three updates add three records for the key, the last a
        // delete.
        auto part = K::S(0, 4);
        ASSERT_EQ(a.Update(key(i), vskKeyUpdateType_MarkResident, &part, nullptr),
                  vskResult_Success);
        EXPECT_EQ(b.QuerySpanResidency(key(i), K::S(0, 4)), vskResult_Success) << i;
        ASSERT_EQ(b.Update(key(i), vskKeyUpdateType_MarkNonResident, &part, nullptr),
                  vskResult_Success);
        EXPECT_EQ(a.QuerySpanResidency(key(i), K::S(0, 1)), vskResult_NotResident) << i;
        EXPECT_EQ(b.Update(key(i), vskKeyUpdateType_Delete, nullptr, nullptr), vskResult_Success);
    };
    const uint32_t changed[] = {0, 512, 1024, 65535, 65536, kKeys - 1};
    {
        // Without the scope the loop would wait for syncs as it fills page after page. The block
        // ends before the third binding is made.
        vskKmtFlushScope flushes;  // the page-group syncs run once, at the end
        for (uint32_t i = 0; i < kKeys; ++i) {
            // The bindings take turns, b writing the even keys and a the odd ones, so the records
            // of both are interleaved in one section.
            TypeParam& writer = i % 2 ? a : b;
            TypeParam& reader = i % 2 ? b : a;
            auto span = K::S(uint64_t{i} * 10, 10);
            ASSERT_EQ(writer.Update(key(i), vskKeyUpdateType_InsertReserved, &span, nullptr),
                      vskResult_Success)
                << i;
            // By now 2001 inserts are in the file, so the nine records added here are well inside
            // the indexed range and inserts for later keys come nine slots later than their
            // number.
            if (i == 2000) {
                for (const uint32_t j : {0u, 512u, 1024u}) markUnmarkDelete(j);
            }
            // Reading back each 997th key and the last three keeps the test quick while still
            // covering records on both sides of the index limit.
            if (i % 997 != 0 && i < kKeys - 3) continue;
            typename K::Span got{};
            ASSERT_EQ(reader.GetKeyMapping(key(i), &got), vskResult_Success) << i;
            EXPECT_EQ(got.offset, uint64_t{i} * 10) << i;
        }
        // Because of the nine earlier records, the insert for key 65535 is record 65,544 counting
        // from zero. These three keys therefore have their records past the 65,536 that the index
        // holds.
        for (const uint32_t j : {65535u, 65536u, kKeys - 1}) markUnmarkDelete(j);
    }
    // A binding made now indexes every record at its first lookup.
    TypeParam c;
    ASSERT_EQ(this->Bind(&c, "t"), vskResult_Success);
    for (uint32_t i = 0; i < kKeys; ++i) {
        // The six changed keys ended with a delete and must be missing; the others checked must
        // still have the offset they were inserted with.
        const bool deleted =
            std::find(std::begin(changed), std::end(changed), i) != std::end(changed);
        if (i % 89 != 0 && !deleted) continue;
        typename K::Span got{};
        ASSERT_EQ(c.GetKeyMapping(key(i), &got),
                  deleted ? vskResult_NotReserved : vskResult_Success)
            << i;
        if (!deleted) {
            ASSERT_EQ(got.offset, uint64_t{i} * 10) << i;
        }
    }
    typename K::Span got{};
    // Key 70000 was never inserted, but 70000 % 512 is 368, so its first bytes match those of many
    // present keys. The miss has to go through a chain that is not empty and the records beyond
    // the index.
    EXPECT_EQ(c.GetKeyMapping(key(kKeys), &got), vskResult_NotReserved);
}

// A relative span may reach the key's last byte and no further, whatever
// the residency of the bytes it names.
TYPED_TEST(KeyMappingTable, RelativeSpansEndAtTheKeysEnd) {
    using K = typename TestFixture::KitT;
    TypeParam table;
    ASSERT_EQ(this->Bind(&table, "t"), vskResult_Success);
    const auto a = K::K(1);
    auto whole = K::S(1000, 100);
    ASSERT_EQ(table.Update(a, vskKeyUpdateType_InsertResident, &whole, nullptr), vskResult_Success);
    // The size type's largest value asks for everything up to the key's end. From offset 100 that
    // is nothing and succeeds; from 101 the start itself is out of range.
    const uint64_t all = static_cast<decltype(whole.size)>(~decltype(whole.size){0});
    const struct {
        uint64_t offset, size;
        vskResult expected;
    } cases[] = {
        {0, 100, vskResult_Success},   {0, 101, vskResult_InvalidSpan},
        {99, 1, vskResult_Success},    {99, 2, vskResult_InvalidSpan},
        {100, 0, vskResult_Success},   {101, 0, vskResult_InvalidSpan},
        {100, all, vskResult_Success}, {101, all, vskResult_InvalidSpan},
    };
    for (const auto& c : cases)
        EXPECT_EQ(table.QuerySpanResidency(a, K::S(c.offset, c.size)), c.expected)
            << c.offset << "+" << c.size;
}

// Fills the section to its last slot and checks that the next update is refused for a present key
// and for a new one, then that a merge makes room again.
TYPED_TEST(KeyMappingTable, AFullUpdateSectionCancelsEveryUpdate) {
    using K = typename TestFixture::KitT;
    TypeParam table;
    ASSERT_EQ(this->Bind(&table, "t"), vskResult_Success);
    // 120 pages of 21 records give 2520 slots, 124 pages of 25 give 3100.
    const uint32_t slots = table.PageCount() * (this->kV7 ? 21 : 25);
    const auto key = K::K(9);
    auto s = K::S(0, 64);
    ASSERT_EQ(table.Update(key, vskKeyUpdateType_InsertReserved, &s, nullptr), vskResult_Success);
    // Starts at 1 because the insert above used the first slot. Marks alternate, so each update
    // really changes the state of the key.
    for (uint32_t i = 1; i < slots; ++i) {
        auto piece = K::S(i % 2 ? 0 : 0, 64);
        const uint8_t type =
            i % 2 ? vskKeyUpdateType_MarkResident : vskKeyUpdateType_MarkNonResident;
        ASSERT_EQ(table.Update(key, type, &piece, nullptr), vskResult_Success) << i;
    }
    auto piece = K::S(0, 64);
    EXPECT_EQ(table.Update(key, vskKeyUpdateType_MarkResident, &piece, nullptr),
              vskResult_Canceled);
    EXPECT_EQ(table.Update(K::K(10), vskKeyUpdateType_InsertReserved, &piece, nullptr),
              vskResult_Canceled);
    // Rewritten, the key holds its last state and the section is empty again.
    TypeParam fresh;
    ASSERT_EQ(this->Rewrite(&table, &fresh, "new"), vskResult_Success);
    EXPECT_FALSE(fresh.HasUpdates());
    // The last update has the number slots - 1. Both slot counts are even, so that number is odd,
    // the final mark was MarkResident and the whole key is resident.
    EXPECT_EQ(fresh.QuerySpanResidency(key, K::S(0, 64)),
              slots % 2 ? vskResult_NotResident : vskResult_Success);
}

// Inside a flush scope the page-group flushes wait for the scope's end, also
// when the table was unbound (its mapping gone) before that: they then flush
// the file through their own descriptor and report nothing; the records are
// in the file, as a table bound to it again shows.
TYPED_TEST(KeyMappingTable, FlushesHeldBackByAScopeRunAtItsEnd) {
    using K = typename TestFixture::KitT;
    // A short-lived table reports the size of the section and is gone before the scope opens. The
    // lambda returns a value, so it uses EXPECT: the ASSERT macros return without one.
    const uint32_t slots = [&] {
        TypeParam probe;
        EXPECT_EQ(this->Bind(&probe, "t"), vskResult_Success);
        return probe.PageCount() * (this->kV7 ? 21 : 25);
    }();
    {
        vskKmtFlushScope flushes;
        EXPECT_TRUE(vskKmtFlushScope::Active());
        { vskKmtFlushScope inner; }
        // Scopes nest: the end of the inner one must not release what the outer one holds back.
        EXPECT_TRUE(vskKmtFlushScope::Active());
        TypeParam table;
        ASSERT_EQ(this->Bind(&table, "t"), vskResult_Success);
        // The first 250 updates insert keys 1 to 250, and each later round of 250 touches the same
        // keys, odd rounds marking them resident and even rounds non-resident. Together they use
        // up the section, so flushes of its page groups are pending.
        for (uint32_t i = 0; i < slots; ++i) {
            const auto key = K::K(static_cast<uint8_t>(i % 250 + 1));
            auto s = i < 250 ? K::S(100u * i, 64) : K::S(0, 64);
            const uint8_t type = i < 250              ? vskKeyUpdateType_InsertReserved
                                 : (i / 250) % 2 != 0 ? vskKeyUpdateType_MarkResident
                                                      : vskKeyUpdateType_MarkNonResident;
            ASSERT_EQ(table.Update(key, type, &s, nullptr), vskResult_Success) << i;
        }
        // Drops the mapping while the scope is still open, so the flushes held back have to work
        // without it when the block ends.
        table.Unbind();
    }
    EXPECT_FALSE(vskKmtFlushScope::Active());
    for (const std::string& line : this->log)
        EXPECT_EQ(line.find("synchronize"), std::string::npos);
    TypeParam again;
    ASSERT_EQ(this->Bind(&again, "t"), vskResult_Success);
    EXPECT_TRUE(again.HasUpdates());
    typename TestFixture::Span span{};
    ASSERT_EQ(again.GetKeyMapping(K::K(2), &span), vskResult_Success);
    // Key 2 was inserted with i = 1, so its offset is 100 * 1.
    EXPECT_EQ(span.offset, 100u);
    EXPECT_EQ(span.size, 64u);
}

TYPED_TEST(KeyMappingTable, WriteMergedRoundTrips) {
    using K = typename TestFixture::KitT;
    TypeParam table;
    ASSERT_EQ(this->Bind(&table, "t"), vskResult_Success);
    // Odd keys start out resident and even keys reserved, each with 100 bytes at 1000 times its
    // number.
    for (uint8_t k = 1; k <= 6; ++k) {
        auto s = K::S(1000u * k, 100);
        ASSERT_EQ(
            table.Update(K::K(k),
                         k % 2 ? vskKeyUpdateType_InsertResident : vskKeyUpdateType_InsertReserved,
                         &s, nullptr),
            vskResult_Success);
    }
    auto part = K::S(20, 30);
    ASSERT_EQ(table.Update(K::K(2), vskKeyUpdateType_MarkResident, &part, nullptr),
              vskResult_Success);
    // Key 3 was resident as a whole, so this cuts a hole and leaves two resident pieces, [0, 20)
    // and [50, 100).
    ASSERT_EQ(table.Update(K::K(3), vskKeyUpdateType_MarkNonResident, &part, nullptr),
              vskResult_Success);
    ASSERT_EQ(table.Update(K::K(5), vskKeyUpdateType_Delete, nullptr, nullptr), vskResult_Success);

    TypeParam merged;
    ASSERT_EQ(this->Rewrite(&table, &merged, "merged"), vskResult_Success);
    // Keys: 1 full, 2 [20,50), 3 all but [20,50), 4 nothing, 6 nothing.
    EXPECT_EQ(merged.EntryCount(), 1u + 2 + 3 + 2 + 2);
    EXPECT_FALSE(merged.HasUpdates());
    EXPECT_EQ(merged.OwnerValue(), 0x1122334455ull);
    const struct {
        uint8_t key;
        uint64_t offset, size;
        vskResult result;
    } cases[] = {
        {1, 0, 100, vskResult_Success},    {2, 20, 30, vskResult_Success},
        {2, 19, 2, vskResult_NotResident}, {3, 0, 20, vskResult_Success},
        {3, 50, 50, vskResult_Success},    {3, 20, 1, vskResult_NotResident},
        {4, 0, 1, vskResult_NotResident},  {5, 0, 1, vskResult_NotReserved},
    };
    // The same questions go to the table that still replays its updates and to the merged one.
    // Merging may change how a state is stored but not an answer. Bytes 19 to 21 of key 2 show the
    // edge: byte 20 is resident, byte 19 is not.
    for (const auto& c : cases) {
        EXPECT_EQ(table.QuerySpanResidency(K::K(c.key), K::S(c.offset, c.size)), c.result)
            << int(c.key);
        EXPECT_EQ(merged.QuerySpanResidency(K::K(c.key), K::S(c.offset, c.size)), c.result)
            << int(c.key);
    }

    // Without updates the sorted section is reproduced byte for byte.
    TypeParam again;
    ASSERT_EQ(this->Rewrite(&merged, &again, "again"), vskResult_Success);
    // Both tables are unbound before their files are compared as plain bytes.
    merged.Unbind();
    again.Unbind();
    EXPECT_EQ(Read(this->Path("merged")), Read(this->Path("again")));

    // Deleting every key leaves an empty sorted section with hash 0.
    TypeParam fromMerged, emptied;
    ASSERT_EQ(this->Bind(&fromMerged, "merged"), vskResult_Success);
    // Key 5 is left out because it was deleted before the merge, and deleting an absent key is an
    // error.
    for (uint8_t k : {1, 2, 3, 4, 6})
        ASSERT_EQ(fromMerged.Update(K::K(k), vskKeyUpdateType_Delete, nullptr, nullptr),
                  vskResult_Success);
    ASSERT_EQ(this->Rewrite(&fromMerged, &emptied, "emptied"), vskResult_Success);
    emptied.Unbind();
    const std::string bytes = Read(this->Path("emptied"));
    // With no sorted entries left the file is as small as a newly created one.
    EXPECT_EQ(bytes.size(), this->kEmptySize);
    EXPECT_EQ(vskKmt::Load64(reinterpret_cast<const uint8_t*>(bytes.data()) + 32), 0u);

    // Bulk deletes drop exactly the listed keys, unknown ones included.
    TypeParam thinned;
    std::vector<typename K::Key> deletes = {K::K(2), K::K(4), K::K(7)};
    // The first table is merged a second time here: writing a merged file leaves the source and
    // its updates as they were. Key 5 is gone through its own delete record, 2 and 4 through the
    // list, and 7 was never there.
    ASSERT_EQ(this->Rewrite(&table, &thinned, "thinned", &deletes), vskResult_Success);
    typename TestFixture::Span got{};
    for (uint8_t k = 1; k <= 7; ++k)
        EXPECT_EQ(thinned.GetKeyMapping(K::K(k), &got) == vskResult_Success,
                  k == 1 || k == 3 || k == 6)
            << int(k);
}

// A bound table's lookups narrow their search by the first eight bytes of
// the sorted keys: here keys that share those and differ only in their last
// byte, among neighbours that differ in the first, one of them with several
// sorted entries (reserved, then partly resident).
TYPED_TEST(KeyMappingTable, KeysSharingTheirFirstEightBytesAreFoundAfterAMerge) {
    using K = typename TestFixture::KitT;
    TypeParam table;
    ASSERT_EQ(this->Bind(&table, "t"), vskResult_Success);
    const uint8_t lasts[] = {1, 3, 5, 250};
    for (uint8_t last : lasts) {
        auto s = K::S(1000u * last, 10u + last);
        ASSERT_EQ(table.Update(K::K(9, last), vskKeyUpdateType_InsertResident, &s, nullptr),
                  vskResult_Success);
    }
    // Key (9, 4) falls between (9, 3) and (9, 5) in key order, so its several entries sit in the
    // middle of the group that shares the first eight bytes.
    auto reserved = K::S(500, 40), part = K::S(10, 5);
    ASSERT_EQ(table.Update(K::K(9, 4), vskKeyUpdateType_InsertReserved, &reserved, nullptr),
              vskResult_Success);
    ASSERT_EQ(table.Update(K::K(9, 4), vskKeyUpdateType_MarkResident, &part, nullptr),
              vskResult_Success);
    for (uint8_t first : {8, 10}) {
        auto s = K::S(77u * first, 7);
        ASSERT_EQ(table.Update(K::K(first, 3), vskKeyUpdateType_InsertResident, &s, nullptr),
                  vskResult_Success);
    }
    TypeParam merged;
    ASSERT_EQ(this->Rewrite(&table, &merged, "merged"), vskResult_Success);
    typename TestFixture::Span got{};
    for (uint8_t last : lasts) {
        ASSERT_EQ(merged.GetKeyMapping(K::K(9, last), &got), vskResult_Success) << int(last);
        EXPECT_EQ(got.offset, 1000u * last);
        // Offset and size both depend on the last byte, so a lookup that lands on a neighbour of
        // the group is noticed: last byte 3 gives 3000 and 13, 5 gives 5000 and 15.
        EXPECT_EQ(got.size, 10u + last);
    }
    ASSERT_EQ(merged.GetKeyMapping(K::K(9, 4), &got), vskResult_Success);
    EXPECT_EQ(got.offset, 500u);
    EXPECT_EQ(merged.QuerySpanResidency(K::K(9, 4), K::S(10, 5)), vskResult_Success);
    // Bytes 9 and 10 of the key, of which just the second is resident.
    EXPECT_EQ(merged.QuerySpanResidency(K::K(9, 4), K::S(9, 2)), vskResult_NotResident);
    for (uint8_t first : {8, 10}) {
        ASSERT_EQ(merged.GetKeyMapping(K::K(first, 3), &got), vskResult_Success) << int(first);
        EXPECT_EQ(got.offset, 77u * first);
    }
    // Absent keys at each kind of position in the group: 0 before its first key, 2 and 6 in gaps,
    // 255 after its last. They match in the first eight bytes, so the last byte has to decide.
    for (uint8_t last : {0, 2, 6, 255})
        EXPECT_EQ(merged.GetKeyMapping(K::K(9, last), &got), vskResult_NotReserved) << int(last);
    // Sorts after the last key in the table.
    EXPECT_EQ(merged.GetKeyMapping(K::K(11, 3), &got), vskResult_NotReserved);
}

// Many keys with several updates each, interleaved and out of key order:
// merging sorts the update records by key and must keep each key's records
// in the order they were made.
TYPED_TEST(KeyMappingTable, ManyInterleavedUpdatesMergeInOrder) {
    using K = typename TestFixture::KitT;
    TypeParam table;
    ASSERT_EQ(this->Bind(&table, "t"), vskResult_Success);
    constexpr uint8_t kKeys = 60;
    // Inserts run from the highest key down, so the records are in the reverse of key order and
    // the merge has to sort them.
    for (uint8_t k = kKeys; k >= 1; --k) {
        auto s = K::S(1000u * k, 100);
        ASSERT_EQ(table.Update(K::K(k), vskKeyUpdateType_InsertReserved, &s, nullptr),
                  vskResult_Success);
    }
    auto half = K::S(0, 50);
    for (uint8_t k = 1; k <= kKeys; ++k)
        ASSERT_EQ(table.Update(K::K(k), vskKeyUpdateType_MarkResident, &half, nullptr),
                  vskResult_Success);
    for (uint8_t k = kKeys; k >= 1; --k) {
        if (k % 3 != 0) continue;
        ASSERT_EQ(table.Update(K::K(k), vskKeyUpdateType_Delete, nullptr, nullptr),
                  vskResult_Success);
    }
    // Multiples of 6 come back after their delete at a new place. Key 6 has four records: reserve
    // at 6000, mark [0, 50), delete, insert at 106000. If the delete were applied after the
    // insert, the key would be lost.
    for (uint8_t k = 1; k <= kKeys; ++k) {
        if (k % 6 != 0) continue;
        auto s = K::S(100000u + 1000u * k, 200);
        ASSERT_EQ(table.Update(K::K(k), vskKeyUpdateType_InsertResident, &s, nullptr),
                  vskResult_Success);
    }
    TypeParam merged;
    ASSERT_EQ(this->Rewrite(&table, &merged, "merged"), vskResult_Success);
    for (uint8_t k = 1; k <= kKeys; ++k) {
        typename TestFixture::Span got{};
        const vskResult r = merged.GetKeyMapping(K::K(k), &got);
        // Tested before the multiples of 3, since each multiple of 6 is one too. Key 3 stays
        // deleted, key 6 is at its second place, and key 1 keeps its first place with half of it
        // resident.
        if (k % 6 == 0) {
            ASSERT_EQ(r, vskResult_Success) << int(k);
            EXPECT_EQ(got.offset, 100000u + 1000u * k) << int(k);
            EXPECT_EQ(merged.QuerySpanResidency(K::K(k), K::S(0, 200)), vskResult_Success);
        } else if (k % 3 == 0) {
            EXPECT_EQ(r, vskResult_NotReserved) << int(k);
        } else {
            ASSERT_EQ(r, vskResult_Success) << int(k);
            EXPECT_EQ(got.offset, 1000u * k) << int(k);
            EXPECT_EQ(merged.QuerySpanResidency(K::K(k), K::S(0, 50)), vskResult_Success);
            EXPECT_EQ(merged.QuerySpanResidency(K::K(k), K::S(50, 1)), vskResult_NotResident);
        }
    }
}

// Damages one byte or cuts the end of a good file and checks the result, the logged reason and
// whether the table is bound afterwards.
TYPED_TEST(KeyMappingTable, DamagedFilesAreRefused) {
    using K = typename TestFixture::KitT;
    {
        // Prepares a file with key 1 in the sorted section and key 2 as a single update record, so
        // that both sections hold something for their hashes to protect.
        TypeParam table;
        ASSERT_EQ(this->Bind(&table, "good"), vskResult_Success);
        auto s = K::S(100, 50);
        ASSERT_EQ(table.Update(K::K(1), vskKeyUpdateType_InsertResident, &s, nullptr),
                  vskResult_Success);
        TypeParam merged;
        ASSERT_EQ(this->Rewrite(&table, &merged, "base"), vskResult_Success);
        ASSERT_EQ(merged.Update(K::K(2), vskKeyUpdateType_InsertResident, &s, nullptr),
                  vskResult_Success);
    }
    const std::string good = Read(this->Path("base"));
    // Size of a sorted entry, equal to the sum of the three width bytes in the header from byte 12
    // on: 4 + 5 + 9 = 18 and 8 + 8 + 16 = 32. Entries start at byte 40.
    const uint32_t entry = this->kV7 ? 18 : 32;
    auto withByte = [&](size_t at, char value) {
        std::string b = good;
        b[at] = value;
        return b;
    };
    // The payload hash is checked before the fields it covers, so a changed field with the old
    // hash would just be reported as a bad hash. Recomputing it over the 16 bytes from 8 lets the
    // check of the field itself be reached.
    auto rehashed = [&](size_t at, char value) {  // a header change with a valid hash
        std::string b = withByte(at, value);
        vskKmt::Store32(reinterpret_cast<uint8_t*>(b.data()) + 4,
                        vskKmt::Hash(reinterpret_cast<const uint8_t*>(b.data()) + 8, 16));
        return b;
    };
    const struct {
        const char* what;
        std::string bytes;
        vskResult result;
        const char* line;
    } cases[] = {
        {"short", good.substr(0, 7), vskResult_NeedsRepair, "Truncated KMT file detected."},
        {"header hash", withByte(20, 9), vskResult_NeedsRepair,
         "Corruption detected in KMT file. (invalid hash)"},
        {"bucket", rehashed(10, 4), vskResult_NeedsRepair,
         "Corruption detected in KMT file. (invalid bucket index)"},
        {"revision", rehashed(8, 6), vskResult_Unsupported,
         "Unsupported KMT revision '6' detected."},
        {"widths", rehashed(13, 6), vskResult_Unsupported, "Unable to support KMT revision '"},
        {"sorted hash", withByte(40 + entry - 1, 1), vskResult_NeedsRepair,
         "Corruption detected in KMT file. (invalid sorted hash)"},
        {"update section", good.substr(0, 4096 + 30720 - 512), vskResult_NeedsRepair,
         "Truncated KMT update section detected."},
        {"update hash", withByte(4096 + 6, 1), vskResult_NeedsRepair,
         "Corruption detected in KMT file. (invalid update hash)"},
        {"flags", rehashed(11, 1), vskResult_Success, "Unknown KMT flags '1', ignoring."},
    };
    for (const auto& c : cases) {
        // The same file is rewritten for each case; the table of the previous case went out of
        // scope at the end of its iteration.
        WriteBytes(this->Path("bad"), c.bytes);
        this->log.clear();
        TypeParam table;
        EXPECT_EQ(this->Bind(&table, "bad"), c.result) << c.what;
        EXPECT_EQ(table.IsBound(), c.result == vskResult_Success) << c.what;
        ASSERT_FALSE(this->log.empty()) << c.what;
        // Matches the start of the last message, since the text for unsupported widths goes on
        // with the revision number. Unknown flags log a line too, but the bind succeeds.
        EXPECT_EQ(this->log.back().rfind(c.line, 0), 0u) << c.what << ": " << this->log.back();
    }
    // A record after the first free slot is never read.
    std::string b = good;
    const uint32_t recordSize = this->kV7 ? 24 : 40;
    // The file's one update record is in slot 0, so scanning stops before slot 3 and its bytes are
    // not checked against a hash.
    b[4096 + 3 * recordSize] = 0x55;  // slot 2 is free; slot 3 is garbage
    WriteBytes(this->Path("bad"), b);
    TypeParam table;
    EXPECT_EQ(this->Bind(&table, "bad"), vskResult_Success);
}

// Checks how the walk over the keys rates each key and the part of it behind a header of a given
// size. The level is 3 when a span is fully resident, 2 when it is partly so and 1 when it is not
// at all.
TYPED_TEST(KeyMappingTable, ForEachKeyLevels) {
    using K = typename TestFixture::KitT;
    using Span = typename TestFixture::Span;
    TypeParam table;
    ASSERT_EQ(this->Bind(&table, "t"), vskResult_Success);
    auto s = K::S(0, 100);
    auto tiny = K::S(1000, 20);
    ASSERT_EQ(table.Update(K::K(1), vskKeyUpdateType_InsertResident, &s, nullptr), 0u);
    ASSERT_EQ(table.Update(K::K(2), vskKeyUpdateType_InsertReserved, &s, nullptr), 0u);
    ASSERT_EQ(table.Update(K::K(3), vskKeyUpdateType_InsertReserved, &s, nullptr), 0u);
    // Just the first 30 bytes of key 3 are resident, the same length that is later passed as the
    // header size.
    auto header = K::S(0, 30);
    ASSERT_EQ(table.Update(K::K(3), vskKeyUpdateType_MarkResident, &header, nullptr), 0u);
    ASSERT_EQ(table.Update(K::K(4), vskKeyUpdateType_InsertReserved, &tiny, nullptr), 0u);
    struct Seen {
        uint8_t key;
        uint32_t keyLevel, dataLevel;
        uint64_t dataOffset, dataSize;
    };
    std::vector<Seen> seen;
    // The lambda captures nothing, so it can be passed as a plain function pointer; the vector
    // travels through the user pointer. Returning true asks for the next key.
    auto collect = [](void* user, const uint8_t* key, const Span*, uint32_t kl, const Span* data,
                      uint32_t dl) {
        static_cast<std::vector<Seen>*>(user)->push_back(
            {key[0], kl, dl, data->offset, static_cast<uint64_t>(data->size)});
        return true;
    };
    ASSERT_EQ(table.ForEachKey(collect, &seen, 30, true), vskResult_Success);
    ASSERT_EQ(seen.size(), 3u);  // key 4 is no bigger than the header: skipped
    EXPECT_EQ(seen[0].keyLevel, 3u);
    // The data span is the key's span without its first 30 bytes: 0 + 30 and 100 - 30.
    EXPECT_EQ(seen[0].dataOffset, 30u);
    EXPECT_EQ(seen[0].dataSize, 70u);
    EXPECT_EQ(seen[1].keyLevel, 1u);
    EXPECT_EQ(seen[2].keyLevel, 2u);
    EXPECT_EQ(seen[2].dataLevel, 1u);  // only the header is resident
    seen.clear();
    ASSERT_EQ(table.ForEachKey(collect, &seen, 30, false), vskResult_Success);
    ASSERT_EQ(seen.size(), 4u);
    // Without skipping, a header longer than the key is cut to the key's 20 bytes. The data span
    // then starts at 1000 + 20 and is empty, and its offset is absolute, not relative to the key.
    EXPECT_EQ(seen[3].dataOffset, 1020u);
    EXPECT_EQ(seen[3].dataSize, 0u);
    EXPECT_EQ(table.ForEachKey(nullptr, nullptr, 0, false), vskResult_InvalidParam);
    auto stop = [](void*, const uint8_t*, const Span*, uint32_t, const Span*, uint32_t) {
        return false;
    };
    // A callback that returns false ends the walk, which the caller can tell from a completed one
    // by the result.
    EXPECT_EQ(table.ForEachKey(stop, nullptr, 0, false), vskResult_Canceled);
}

TEST(KeyMappingTableRevisions, EachRefusesTheOther) {
    zcTestFolder folder;
    std::vector<std::string> log;
    // There is no fixture here, so the sink is registered by hand and has to be removed before the
    // local log goes away.
    tarn::log::GetSinkList().Add(std::make_unique<LogSink>(&log));
    zcFile seven, eight;
    ASSERT_EQ(zcFile::Open(&seven, (folder / "7").c_str(), zcFile::kReadWriteOpenAlways, 0), 0);
    ASSERT_EQ(zcFile::Open(&eight, (folder / "8").c_str(), zcFile::kReadWriteOpenAlways, 0), 0);
    vskKeyMappingTable v7;
    vskKeyMappingTableV8 v8;
    // Binding an empty file writes a header of the table's own revision, which gives each class a
    // file that the other must refuse.
    ASSERT_EQ(v7.Bind(&seven, 0, 0, 0), vskResult_Success);
    ASSERT_EQ(v8.Bind(&eight, 0, 0, ~0ull), vskResult_Success);
    EXPECT_EQ(v8.Bind(&seven, 0, 0, 0), vskResult_Unsupported);
    EXPECT_EQ(log.back(), "Unsupported KMT revision '7' detected.");
    EXPECT_EQ(v7.Bind(&eight, 0, 0, 0), vskResult_Unsupported);
    // The older table words this differently from the refusal above: it is the same message as for
    // a file with unknown widths.
    EXPECT_EQ(log.back(), "Unable to support KMT revision '8'.");
    tarn::log::GetSinkList().StopAndClear();
}

TEST(KeyMappingTableRevision8, WideSpansAndWholeKeys) {
    zcTestFolder folder;
    zcFile file, target;
    ASSERT_EQ(zcFile::Open(&file, (folder / "t").c_str(), zcFile::kReadWriteOpenAlways, 0), 0);
    vskKeyMappingTableV8 table;
    ASSERT_EQ(table.Bind(&file, 0, 0, ~0ull), vskResult_Success);
    vskKey128 a{}, b{};
    a.bytes[15] = 1;
    b.bytes[15] = 2;  // equal in the first nine bytes
    // Both values need more than 32 bits, so a field cut short while merging or looking up would
    // change what is read back.
    vskSpan64 big{1ull << 40, 5ull << 32};
    vskSpan64 small{0, 10};
    ASSERT_EQ(table.Update(a, vskKeyUpdateType_InsertResident, &big, nullptr), vskResult_Success);
    ASSERT_EQ(table.Update(b, vskKeyUpdateType_InsertReserved, &small, nullptr), vskResult_Success);
    ASSERT_EQ(zcFile::Open(&target, (folder / "u").c_str(), zcFile::kReadWriteCreateAlways, 0), 0);
    ASSERT_EQ(table.WriteMerged(&target), vskResult_Success);
    vskKeyMappingTableV8 merged;
    ASSERT_EQ(merged.Bind(&target, 0, 0, 0), vskResult_Success);
    vskSpan64 got{};
    ASSERT_EQ(merged.GetKeyMapping(a, &got), vskResult_Success);
    EXPECT_EQ(got.offset, 1ull << 40);
    EXPECT_EQ(got.size, 5ull << 32);
    // The start, 8 GiB, is inside the 20 GiB key and the largest size means the rest of it. The
    // next query starts one byte past the end and is refused although it is empty.
    EXPECT_EQ(merged.QuerySpanResidency(a, vskSpan64{1ull << 33, ~0ull}), vskResult_Success);
    EXPECT_EQ(merged.QuerySpanResidency(a, vskSpan64{(5ull << 32) + 1, 0}), vskResult_InvalidSpan);
    EXPECT_EQ(merged.QuerySpanResidency(b, vskSpan64{0, 1}), vskResult_NotResident);
    // The merged file was bound with 0 as owner value. The value reported is the one in its
    // header, which the merge carried over from the source table.
    EXPECT_EQ(merged.OwnerValue(), ~0ull);
}

TEST(KeyMappingTableRevision7, CountKeysCountsRecords) {
    zcTestFolder folder;
    zcFile file;
    ASSERT_EQ(zcFile::Open(&file, (folder / "t").c_str(), zcFile::kReadWriteOpenAlways, 0), 0);
    vskKeyMappingTable table;
    ASSERT_EQ(table.Bind(&file, 0, 0, 0), vskResult_Success);
    vskKey72 a{{1}}, b{{2}};
    vskSpan s{0, 10, 0};
    ASSERT_EQ(table.Update(a, vskKeyUpdateType_InsertReserved, &s, nullptr), vskResult_Success);
    ASSERT_EQ(table.Update(a, vskKeyUpdateType_Delete, nullptr, nullptr), vskResult_Success);
    // The deleted key no longer counts, although both of its records are still in the update
    // section.
    EXPECT_EQ(table.CountKeys(), 0u);
    ASSERT_EQ(table.Update(b, vskKeyUpdateType_InsertResident, &s, nullptr), vskResult_Success);
    EXPECT_EQ(table.CountKeys(), 1u);
    // An offset beyond 40 bits cannot be stored and is refused.
    vskSpan far{1ull << 40, 1, 0};
    EXPECT_EQ(table.Update(vskKey72{{3}}, vskKeyUpdateType_InsertReserved, &far, nullptr),
              vskResult_InvalidSpan);

    // Reservations merge as reserved keys.
    zcFile target;
    ASSERT_EQ(zcFile::Open(&target, (folder / "u").c_str(), zcFile::kReadWriteCreateAlways, 0), 0);
    vskKmtReservation reservations[2] = {};
    // The reservations are given with key 9 before key 4, and both are found afterwards, so the
    // caller need not sort them.
    reservations[0].key[0] = 9;
    reservations[0].span = {500, 40, 0};
    reservations[1].key[0] = 4;
    reservations[1].span = {700, 40, 0};
    ASSERT_EQ(table.WriteMergedWithReservations(&target, reservations, 2), vskResult_Success);
    vskKeyMappingTable merged;
    ASSERT_EQ(merged.Bind(&target, 0, 0, 0), vskResult_Success);
    // Key 2 and the two reservations; key 1 was deleted and key 3 was refused.
    EXPECT_EQ(merged.CountKeys(), 3u);
    // NotResident and not NotReserved: the key is present, without any bytes.
    EXPECT_EQ(merged.QuerySpanResidency(vskKey72{{9}}, vskSpan{0, 1, 0}), vskResult_NotResident);
    vskSpan got{};
    EXPECT_EQ(merged.GetKeyMapping(vskKey72{{4}}, &got), vskResult_Success);
    EXPECT_EQ(got.offset, 700u);
}

}  // namespace

namespace {

// Shrinks the file while the table has it mapped. Touching a mapped page that has no file behind
// it raises a fault, and the lookup has to turn that into a result code and one counter line.
TEST(KeyMappingTableInPage, ATableTruncatedUnderItsMappingAnswersInPageError) {
    zcTestFolder folder;
    zcFile file;
    ASSERT_EQ(zcFile::Open(&file, (folder / "t").c_str(), zcFile::kReadWriteOpenAlways, 0), 0);
    std::vector<std::string> lines;
    vskStatsCallback sink{nullptr,
                          [](void* user, void*, const char* line) {
                              static_cast<std::vector<std::string>*>(user)->push_back(line);
                          },
                          &lines};
    vskKeyMappingTable table;
    // The callback is attached before the bind, so it is in place for whatever the table reports
    // from then on.
    table.stats = &sink;
    ASSERT_EQ(table.Bind(&file, 0, 0, 0), vskResult_Success);
    vskKey72 key{{1}};
    vskSpan span{0, 10, 0};
    ASSERT_EQ(table.Update(key, vskKeyUpdateType_InsertResident, &span, nullptr),
              vskResult_Success);
    // The update section starts at 4096, so the header stays readable while the key's record,
    // which was never merged into the sorted section, is cut off.
    ASSERT_EQ(file.SetSize(4096), 0);  // the update section can no longer be paged in
    vskSpan got{};
    EXPECT_EQ(table.GetKeyMapping(key, &got), vskResult_InPageError);
    // The complete list is compared, so reporting the failure twice or sending another counter
    // would fail the test too.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "vesk.stats.dynamic_container.structured_exception.in_page_error."
                         "retries_failed:1|c"}));
}

}  // namespace
