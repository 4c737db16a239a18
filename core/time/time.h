#pragma once

#include <cstdint>
#include <limits>

// The core library's one time scale and its clocks. A time value is a signed
// 64-bit count of nanoseconds since 2000-01-01 00:00:00 UTC; it spans
// 1707-09-22 to 2292-04-10. The smallest value stands for "earlier than
// representable", the largest for "later than representable".
namespace Korvalen::Time {

constexpr int64_t kEarliest = std::numeric_limits<int64_t>::min();
constexpr int64_t kLatest = std::numeric_limits<int64_t>::max();

// 2000-01-01 00:00:00 UTC as a FILETIME (100-ns units since 1601-01-01).
constexpr uint64_t kFileTimeOf2000 = 125911584000000000ull;

// FILETIME of a time value: floor(time / 100) + kFileTimeOf2000 (rounded
// toward minus infinity, so -1 gives kFileTimeOf2000 - 1).
uint64_t ToFileTime(int64_t time);

// Time value of a FILETIME, saturated: FILETIMEs before the representable span
// give kEarliest, after it kLatest.
int64_t FromFileTime(uint64_t file_time);

// A broken-down UTC time.
struct CalendarTime {
    int32_t year;
    int32_t month;        // 1-12
    int32_t day;          // day of month, 1-31
    int32_t hour;         // 0-23
    int32_t minute;       // 0-59
    int32_t second;       // 0-59
    int32_t nanoseconds;  // within the second, 0-999,999,999
    int32_t dayOfWeek;    // 0 = Sunday
    int32_t dayOfYear;    // 0-based: January 1 is 0

    // The time value of year, month, day, hour, minute, second and
    // nanoseconds (day of week and day of year are ignored). A record that is
    // no valid date and time of the years 1601 to 30827 gives kEarliest;
    // dates outside the representable span saturate.
    int64_t ToTime() const;
};

// Splits a time value (any, kEarliest and kLatest included) into its UTC
// calendar fields.
void ToCalendar(int64_t time, CalendarTime& out);

// Anchors the wall clock on first use; every clock below calls it.
void InitClock();

// Wall-clock time: the system time read once at the first clock call,
// advanced since by a counter that goes on while the machine is suspended
// (so log times do not fall behind after a suspend); later changes of the
// system clock are not seen.
int64_t Now();

// The monotonic clock in whole units (truncated). Its origin is arbitrary:
// only differences are meaningful.
uint64_t MonotonicNanoseconds();
uint64_t MonotonicMicroseconds();
uint64_t MonotonicMilliseconds();
uint64_t MonotonicSeconds();

// A 64-bit millisecond count of the monotonic clock that never wraps.
uint64_t GetTickCount64();

}  // namespace Korvalen::Time
