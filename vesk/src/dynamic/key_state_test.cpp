/*
 * Checks how a key's residency comes out of sorted entries, updates and reservations, by comparing
 * resident intervals and the gaps between them with expected lists. Two tables of cases go through
 * Build, while other tests call Apply or AddSpan directly to reach the counters, the log message
 * and the growth of the item array. The helpers read the state through its public accessors and
 * need it normalised first. The allocator argument is null throughout, so the default one serves;
 * a stats sink is passed where emitted lines are compared.
 */
#include "vesk/src/dynamic/key_state.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/log/sinks.h"

namespace {

struct Update {
    uint8_t type;
    vskSpan span;
};

using Intervals = std::vector<std::pair<uint64_t, uint64_t>>;  // [start, end)

vskSpan S(uint64_t offset, uint32_t size) {
    return vskSpan{offset, size, 0};
}

// Pairs up neighbouring items as [start, end), which is right only after Normalize: before it the
// items stand in insertion order and overlapping spans would come out as separate intervals.
template <class State>
Intervals Resident(const State& state) {
    Intervals out;
    for (uint32_t i = 0; i + 1 < state.ItemCount(); i += 2)
        out.push_back({state.Items()[i].position, state.Items()[i + 1].position});
    return out;
}

// The count may exceed the 8 slots, since the collector goes on counting when the array is full,
// so the loop is bounded by both.
Intervals NonResidentOverKey(const vskKeyState& state) {
    vskSpan out[8];
    uint32_t count = 0;
    state.CollectNonResidentSpans(state.span, out, 8, &count);
    Intervals result;
    for (uint32_t i = 0; i < count && i < 8; ++i)
        result.push_back({out[i].offset, out[i].offset + out[i].size});
    return result;
}

struct Counter {
    std::vector<std::string> lines;
};
void Count(void* userData, void*, const char* line) {
    static_cast<Counter*>(userData)->lines.push_back(line);
}

// With more than one entry the first only reserves the span and the others mark bytes resident. In
// the fourth case [100, 120) and [110, 130) give running sums 1, 2, 1, 0 at 100, 110, 120 and 130,
// hence one interval. In the fifth the -1 and +1 at 120 cancel, so touching spans merge.
TEST(VskKeyState, BuildFromSortedEntries) {
    const struct {
        std::vector<vskSpan> sorted;
        Intervals resident;
        Intervals nonResident;
        bool fully;
        bool fullyNon;
    } cases[] = {
        {{S(100, 50)}, {{100, 150}}, {}, true, false},
        {{S(100, 50), S(0, 0)}, {}, {{100, 150}}, false, true},
        {{S(100, 50), S(100, 10), S(120, 30)},
         {{100, 110}, {120, 150}},
         {{110, 120}},
         false,
         false},
        {{S(100, 50), S(100, 20), S(110, 20)}, {{100, 130}}, {{130, 150}}, false, false},
        {{S(100, 50), S(100, 20), S(120, 30)}, {{100, 150}}, {}, true, false},
        {{S(100, 0)}, {}, {{100, 100}}, false, true},
    };
    for (const auto& c : cases) {
        vskKeyState state(nullptr, nullptr);
        state.Build<Update>(c.sorted.data(), c.sorted.data() + c.sorted.size(), nullptr, nullptr,
                            nullptr, nullptr);
        EXPECT_TRUE(state.found);
        EXPECT_EQ(Resident(state), c.resident) << c.sorted.size();
        EXPECT_EQ(state.IsFullyResident(), c.fully) << c.sorted.size();
        EXPECT_EQ(state.IsFullyNonResident(), c.fullyNon) << c.sorted.size();
        if (c.sorted[0].size > 0) {
            EXPECT_EQ(NonResidentOverKey(state), c.nonResident);
        }
    }
}

TEST(VskKeyState, UpdatesApplyInOrderAndTheLastChangeWins) {
    const vskSpan key[] = {S(100, 50)};
    // Adds -2^30 at 105 and +2^30 at 115, which leaves [100, 105) and [115, 150). Because this is
    // normalised at once, the large weights are gone when a later MarkResident arrives and its +1
    // is enough to restore the range.
    const Update cut{vskKeyUpdateType_MarkNonResident, S(105, 10)};
    const Update back{vskKeyUpdateType_MarkResident, S(100, 50)};
    const Update del{vskKeyUpdateType_Delete, S(0, 0)};
    const Update reserve{vskKeyUpdateType_InsertReserved, S(500, 20)};
    // The two full marks ignore the span they carry and work on the one stored in the state, so a
    // zero span will do.
    const Update fullyNon{vskKeyUpdateType_MarkFullyNonResident, S(0, 0)};
    const Update fully{vskKeyUpdateType_MarkFullyResident, S(0, 0)};
    const Update bogus{99, S(0, 0)};
    const struct {
        std::vector<const Update*> updates;
        std::vector<Update> reservations;
        bool found;
        Intervals resident;
    } cases[] = {
        {{&cut}, {}, true, {{100, 105}, {115, 150}}},
        {{&cut, &back}, {}, true, {{100, 150}}},
        {{&del, &reserve}, {}, true, {}},
        {{&reserve, &del}, {}, false, {}},
        {{&fullyNon}, {}, true, {}},
        {{&fullyNon, &fully}, {}, true, {{100, 150}}},
        {{&bogus}, {}, true, {{100, 150}}},
        {{}, {reserve}, true, {}},
    };
    for (const auto& c : cases) {
        Counter counter;
        vskStatsCallback sink{nullptr, Count, &counter};
        vskKeyState state(nullptr, &sink);
        // Reservations are applied after the updates: in the last case one replaces the resident
        // key at 100 with a reserved, empty one at 500.
        state.Build(key, key + 1, c.updates.data(), c.updates.data() + c.updates.size(),
                    c.reservations.data(), c.reservations.data() + c.reservations.size());
        EXPECT_EQ(state.found, c.found);
        EXPECT_EQ(Resident(state), c.resident);
    }
}

TEST(VskKeyState, FullyMarksAndUnknownTypesAreReported) {
    std::vector<tarn::log::Entry> entries;
    struct Sink : tarn::log::Sink {
        explicit Sink(std::vector<tarn::log::Entry>* e) : e(e) {}
        void Write(const tarn::log::Entry& entry) override { e->push_back(entry); }
        std::vector<tarn::log::Entry>* e;
    };
    // The sink writes into a local vector, so it is stopped before the entries are read and before
    // the vector goes out of scope.
    tarn::log::GetSinkList().Add(std::make_unique<Sink>(&entries));
    Counter counter;
    vskStatsCallback sink{nullptr, Count, &counter};
    vskKeyState state(nullptr, &sink);
    state.Apply(vskKeyUpdateType_InsertReserved, S(0, 10));
    state.Apply(vskKeyUpdateType_MarkFullyResident, S(0, 0));
    state.Apply(vskKeyUpdateType_MarkFullyNonResident, S(0, 0));
    state.Apply(0, S(0, 0));
    tarn::log::GetSinkList().StopAndClear();
    EXPECT_EQ(counter.lines,
              (std::vector<std::string>{
                  "vesk.stats.dynamic_container.key_state.mark_fully_resident:1|c",
                  "vesk.stats.dynamic_container.key_state.mark_fully_nonresident:1|c",
              }));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "Unexpected key update type '0'");
    EXPECT_EQ(entries[0].level, 4);
}

TEST(VskKeyState, GrowsTheBoundaryArrayOncePastSixteenItems) {
    Counter counter;
    vskStatsCallback sink{nullptr, Count, &counter};
    vskKeyState64 state(nullptr, &sink);
    state.Apply(vskKeyUpdateType_InsertReserved, vskSpan64{0, 1000});
    // Each span takes two items, so eight spans fill the 16 inline slots exactly and the ninth
    // moves them to an array of 32. Resident spans are not normalised on entry, hence the explicit
    // call before the items are counted.
    for (uint64_t i = 0; i < 9; ++i) state.AddSpan(vskSpan64{i * 100, 10}, true);
    EXPECT_EQ(counter.lines.size(), 1u);
    EXPECT_EQ(counter.lines[0], "vesk.stats.dynamic_container.key_state.grew_update_buffer:1|c");
    EXPECT_EQ(state.Capacity(), 32u);
    state.Normalize();
    EXPECT_EQ(state.ItemCount(), 18u);
    EXPECT_TRUE(state.IsSpanResident(vskSpan64{800, 10}));
    // The last interval ends at 810 and this query runs to 811.
    EXPECT_FALSE(state.IsSpanResident(vskSpan64{800, 11}));
}

TEST(VskKeyState, SpanQueriesAndCollectionClipToTheQuery) {
    const vskSpan sorted[] = {S(100, 100), S(100, 20), S(140, 20), S(180, 20)};
    vskKeyState state(nullptr, nullptr);
    // Leaves [100, 120), [140, 160) and [180, 200) resident in a key that ends at 200.
    state.Build<Update>(sorted, sorted + 4, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(state.IsSpanResident(S(140, 20)));
    EXPECT_FALSE(state.IsSpanResident(S(150, 20)));
    EXPECT_TRUE(state.IsSpanInState(S(120, 20), false));
    EXPECT_FALSE(state.IsSpanInState(S(110, 20), false));
    EXPECT_TRUE(state.IsSpanInState(S(200, 50), false));  // past the last boundary
    EXPECT_FALSE(state.IsSpanInState(S(200, 50), true));

    vskSpan out[2];
    uint32_t count = 0;
    // The query [110, 190) cuts the first interval to [110, 120) and the third to [180, 190).
    state.CollectResidentSpans(S(110, 80), out, 2, &count);
    EXPECT_EQ(count, 3u);  // more than the capacity: only two written
    EXPECT_EQ(out[0].offset, 110u);
    EXPECT_EQ(out[0].size, 10u);
    EXPECT_EQ(out[1].offset, 140u);
    EXPECT_EQ(out[1].size, 20u);
    // Only the gap [160, 180) meets [150, 190); the one before it ends at 140.
    state.CollectNonResidentSpans(S(150, 40), out, 2, &count);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(out[0].offset, 160u);
    EXPECT_EQ(out[0].size, 20u);

    vskKeyState empty(nullptr, nullptr);
    empty.Apply(vskKeyUpdateType_InsertReserved, S(100, 50));
    // Without items the whole query comes back as one gap.
    empty.CollectNonResidentSpans(S(110, 5), out, 2, &count);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(out[0].offset, 110u);
    EXPECT_EQ(out[0].size, 5u);
}

}  // namespace
