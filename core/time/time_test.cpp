/*
 * Checks the FILETIME and calendar conversions on fixed values, then on pseudo-random times over
 * the whole 64-bit span, and the clocks against each other and the system time. Each conversion is
 * also run backwards, so an error in one direction shows unless the other repeats it; gmtime_r
 * gives an independent answer for the calendar. The generators have fixed seeds, so a failure can
 * be repeated.
 */
#include "core/time/time.h"

#include <chrono>
#include <ctime>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace Korvalen::Time {
namespace {

constexpr int64_t kSecond = 1000000000;

TEST(FileTime, ConvertsAroundTheAnchorAndSaturatesOutsideTheSpan) {
    EXPECT_EQ(FromFileTime(125911584000000000ull), 0);
    EXPECT_EQ(ToFileTime(0), 125911584000000000ull);
    EXPECT_EQ(ToFileTime(-1), 125911583999999999ull);  // rounds toward minus infinity
    EXPECT_EQ(ToFileTime(-100), 125911583999999999ull);
    // -101 / 100 is -1.01, which floors to 2 units before the anchor, while -100 is exactly 1 unit
    // before it.
    EXPECT_EQ(ToFileTime(-101), 125911583999999998ull);
    EXPECT_EQ(ToFileTime(199), 125911584000000001ull);

    EXPECT_EQ(FromFileTime(0), kEarliest);  // 1601
    EXPECT_EQ(FromFileTime(0x0077A5D6AA8BF851ull), kEarliest);
    // The first FILETIME that converts: one unit earlier would be -9223372036854775900, which is
    // below the int64_t minimum.
    EXPECT_EQ(FromFileTime(0x0077A5D6AA8BF852ull), -9223372036854775800);
    EXPECT_EQ(FromFileTime(0x030701FFA04E87AEull), 9223372036854775800);
    EXPECT_EQ(FromFileTime(0x030701FFA04E87AFull), kLatest);
    EXPECT_EQ(FromFileTime(0x7FFFFFFFFFFFFFFFull), kLatest);
    // With the top bit set the value would be negative as a signed number; it still has to count
    // as late.
    EXPECT_EQ(FromFileTime(0xFFFFFFFFFFFFFFFFull), kLatest);

    // The ends of the span map onto the last FILETIMEs that still convert.
    EXPECT_EQ(ToFileTime(kEarliest), 0x0077A5D6AA8BF851ull);
    EXPECT_EQ(ToFileTime(kLatest), 0x030701FFA04E87AEull);
}

TEST(FileTime, RoundTripsAcrossTheWholeSpan) {
    std::mt19937_64 random(1135);
    for (int i = 0; i < 200000; ++i) {
        const auto time = static_cast<int64_t>(random());
        const uint64_t file_time = ToFileTime(time);
        // Adding 100 makes the remainder non-negative: for -1 it is 99, so `whole` is -100.
        const int64_t whole = time - ((time % 100) + 100) % 100;  // floor to 100 ns
        if (file_time > 0x0077A5D6AA8BF851ull) {
            ASSERT_EQ(FromFileTime(file_time), whole) << time;
        } else {
            // Only the 8 lowest time values, from kEarliest up, fall in this unit, whose start is
            // not representable.
            ASSERT_EQ(FromFileTime(file_time), kEarliest) << time;
        }
        ASSERT_EQ(ToFileTime(FromFileTime(file_time)), file_time) << time;
    }
}

struct CalendarCase {
    int64_t time;
    CalendarTime expected;
};

TEST(Calendar, SplitsKnownTimes) {
    // For -1 the remainder becomes 999999999 and the second and the day both floor to -1, which
    // gives 1999-12-31 23:59:59. The 2100 case starts from int64_t because 36584 * 86400 =
    // 3160857600 exceeds a 32-bit int.
    const CalendarCase cases[] = {
        {0, {2000, 1, 1, 0, 0, 0, 0, 6, 0}},
        {-1, {1999, 12, 31, 23, 59, 59, 999999999, 5, 364}},
        {(31 + 29) * 86400 * kSecond, {2000, 3, 1, 0, 0, 0, 0, 3, 60}},  // 2000 is a leap year
        {int64_t{36525 + 31 + 28} * 86400 * kSecond,
         {2100, 3, 1, 0, 0, 0, 0, 1, 59}},                                   // 2100 is not
        {int64_t{547} * 86400 * kSecond, {2001, 7, 1, 0, 0, 0, 0, 0, 181}},  // 181 days before July
        {kEarliest, {1707, 9, 22, 0, 12, 43, 145224192, 4, 264}},
        {kLatest, {2292, 4, 10, 23, 47, 16, 854775807, 0, 100}},
    };
    for (const auto& c : cases) {
        CalendarTime got;
        ToCalendar(c.time, got);
        const CalendarTime& e = c.expected;
        EXPECT_EQ(std::vector<int32_t>({got.year, got.month, got.day, got.hour, got.minute,
                                        got.second, got.nanoseconds, got.dayOfWeek, got.dayOfYear}),
                  std::vector<int32_t>({e.year, e.month, e.day, e.hour, e.minute, e.second,
                                        e.nanoseconds, e.dayOfWeek, e.dayOfYear}))
            << "time " << c.time;
        // kEarliest needs ToTime's 128-bit sum: its whole seconds, -9223372037, make
        // -9223372037000000000 ns, which is below the int64_t minimum until the 145224192 ns are
        // added.
        EXPECT_EQ(got.ToTime(), c.time) << "time " << c.time;
    }
}

// Every field against the C library's own UTC split, for times spread over
// the whole span, and the way back.
TEST(Calendar, AgreesWithTheCLibraryAndRoundTripsAcrossTheWholeSpan) {
    std::mt19937_64 random(2265);
    std::vector<int64_t> times = {kEarliest, kEarliest + 1, kLatest, kLatest - 1, 0, -1, 1};
    for (int i = 0; i < 200000; ++i) times.push_back(static_cast<int64_t>(random()));
    for (int64_t time : times) {
        CalendarTime got;
        ToCalendar(time, got);
        // Division truncates toward zero, so a negative remainder takes one second off: -1 ns lies
        // in second -1, not 0.
        const int64_t seconds = time / kSecond - (time % kSecond < 0 ? 1 : 0);
        // 946684800 is 10957 days of 86400 seconds, the distance from 1970 to 2000.
        const time_t unix_seconds = static_cast<time_t>(seconds + 946684800);
        std::tm tm{};
        ASSERT_NE(gmtime_r(&unix_seconds, &tm), nullptr);
        ASSERT_EQ(got.year, tm.tm_year + 1900) << time;
        ASSERT_EQ(got.month, tm.tm_mon + 1) << time;
        ASSERT_EQ(got.day, tm.tm_mday) << time;
        ASSERT_EQ(got.hour, tm.tm_hour) << time;
        ASSERT_EQ(got.minute, tm.tm_min) << time;
        ASSERT_EQ(got.second, tm.tm_sec) << time;
        ASSERT_EQ(got.dayOfWeek, tm.tm_wday) << time;
        ASSERT_EQ(got.dayOfYear, tm.tm_yday) << time;
        ASSERT_EQ(got.nanoseconds, ((time % kSecond) + kSecond) % kSecond) << time;
        ASSERT_EQ(got.ToTime(), time) << time;
    }
}

TEST(Calendar, RecordsThatAreNoDateGiveTheEarliestAndFarDatesSaturate) {
    // 1900 is divisible by 100 but not by 400, so it has no February 29; 1600 and 30828 lie just
    // outside the accepted years.
    const CalendarTime invalid[] = {
        {2000, 13, 1, 0, 0, 0, 0, 0, 0},  {2000, 0, 1, 0, 0, 0, 0, 0, 0},
        {2000, 1, 0, 0, 0, 0, 0, 0, 0},   {2001, 2, 29, 0, 0, 0, 0, 0, 0},
        {1900, 2, 29, 0, 0, 0, 0, 0, 0},  {2000, 4, 31, 0, 0, 0, 0, 0, 0},
        {2000, 1, 1, 24, 0, 0, 0, 0, 0},  {2000, 1, 1, 0, 60, 0, 0, 0, 0},
        {2000, 1, 1, 0, 0, 60, 0, 0, 0},  {2000, 1, 1, -1, 0, 0, 0, 0, 0},
        {1600, 12, 31, 0, 0, 0, 0, 0, 0}, {30828, 1, 1, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& record : invalid) {
        EXPECT_EQ(record.ToTime(), kEarliest)
            << record.year << "-" << record.month << "-" << record.day << " " << record.hour << ":"
            << record.minute << ":" << record.second;
    }
    EXPECT_EQ((CalendarTime{2000, 2, 29, 12, 0, 0, 5, 0, 0}.ToTime()),
              (59 * 86400 + 12 * 3600) * kSecond + 5);
    // From here on the dates are valid but outside the span. An early one gives kEarliest, the
    // same answer as an invalid record.
    EXPECT_EQ((CalendarTime{1601, 1, 1, 0, 0, 0, 0, 0, 0}.ToTime()), kEarliest);
    EXPECT_EQ((CalendarTime{1707, 9, 22, 0, 12, 42, 999999999, 0, 0}.ToTime()), kEarliest);
    EXPECT_EQ((CalendarTime{2292, 4, 10, 23, 47, 17, 0, 0, 0}.ToTime()), kLatest);
    EXPECT_EQ((CalendarTime{30827, 12, 31, 23, 59, 59, 0, 0, 0}.ToTime()), kLatest);
}

TEST(Clocks, UnitsAgreeAndTheWallClockFollowsTheMonotonicClock) {
    InitClock();
    const int64_t offset = Now() - static_cast<int64_t>(MonotonicNanoseconds());
    const uint64_t ms_before = MonotonicMilliseconds();
    const uint64_t tick_before = GetTickCount64();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint64_t ms_after = MonotonicMilliseconds();
    // Read before ns, so that us / 1000 cannot exceed ns / 1000000.
    const uint64_t us = MonotonicMicroseconds();
    const uint64_t ns = MonotonicNanoseconds();
    const int64_t now = Now();
    EXPECT_GE(ms_after - ms_before, 100u);
    // The loose upper bound leaves room for a busy machine but catches a wrong unit: 100 ms
    // counted in microseconds would be 100000.
    EXPECT_LT(ms_after - ms_before, 5000u);
    EXPECT_GE(GetTickCount64() - tick_before, 100u);
    EXPECT_LE(us / 1000, ns / 1000000);
    EXPECT_LE(MonotonicSeconds(), ns / kSecond + 1);
    // The wall clock is the monotonic clock plus the offset fixed at start-up,
    // whatever happens to the system clock meanwhile.
    const int64_t drift = now - static_cast<int64_t>(ns) - offset;
    EXPECT_GE(drift, 0);
    EXPECT_LT(drift, 1000000);

    // And it was anchored on the system's UTC time.
    const int64_t unix_now = static_cast<int64_t>(std::time(nullptr));
    EXPECT_LE(std::llabs(now / kSecond + 946684800 - unix_now), 2);
}

}  // namespace
}  // namespace Korvalen::Time
