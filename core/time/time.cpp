#include "core/time/time.h"

#include "core/module/module_registry.h"
#include "platform/clock.h"

namespace Korvalen::Time {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;
// Days from 1970-01-01 to 2000-01-01.
constexpr int64_t kDaysFrom1970To2000 = 10957;
// The last FILETIMEs before and after the span of time values.
constexpr uint64_t kLastFileTimeTooEarly = 0x0077A5D6AA8BF851ull;
constexpr uint64_t kLastFileTimeInSpan = 0x030701FFA04E87AEull;

constexpr int32_t kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

int64_t FloorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b < 0) ? q - 1 : q;
}

bool IsLeapYear(int64_t year) {
    return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
}

int32_t DaysInMonth(int64_t year, int32_t month) {
    static constexpr int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (the era-based
// method: 400-year eras of 146097 days, years counted from March).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = FloorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int32_t& m, int32_t& d) {
    z += 719468;
    const int64_t era = FloorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
    y = yoe + era * 400 + (m <= 2);
}

struct ClockRecord {
    uint64_t counter_at_creation;
    int64_t wall_at_creation;
};

const ClockRecord& Clock() {
    // Built once, thread-safe; kept in static storage so that a clock read at
    // any point of the process's end still finds it.
    static const ClockRecord record = [] {
        ClockRecord r;
        r.counter_at_creation = platform::BootNanoseconds();
        r.wall_at_creation = platform::WallNanosecondsSinceUnixEpoch() -
                             kDaysFrom1970To2000 * kSecondsPerDay * kNanosPerSecond;
        return r;
    }();
    return record;
}

// Registered so that the modules that depend on time (the legacy log) shut
// down before it. The clock record lives in static storage, so there is
// nothing to free at shut-down and a late clock read stays safe.
Using::ModuleUse g_module_use("Korvalen::Time");

}  // namespace

uint64_t ToFileTime(int64_t time) {
    // floor(time / 100) is at least -92233720368547759, so the sum is positive.
    return static_cast<uint64_t>(FloorDiv(time, 100) + static_cast<int64_t>(kFileTimeOf2000));
}

int64_t FromFileTime(uint64_t file_time) {
    if (file_time <= kLastFileTimeTooEarly) return kEarliest;
    if (file_time > kLastFileTimeInSpan) return kLatest;
    return (static_cast<int64_t>(file_time) - static_cast<int64_t>(kFileTimeOf2000)) * 100;
}

void ToCalendar(int64_t time, CalendarTime& out) {
    // A negative remainder belongs to the second before: times before 2000
    // get a non-negative sub-second part too.
    const int64_t remainder = time % kNanosPerSecond;
    out.nanoseconds = static_cast<int32_t>(remainder < 0 ? remainder + kNanosPerSecond : remainder);
    const int64_t seconds = FloorDiv(time, kNanosPerSecond);
    const int64_t days = FloorDiv(seconds, kSecondsPerDay);
    const int64_t second_of_day = seconds - days * kSecondsPerDay;
    out.hour = static_cast<int32_t>(second_of_day / 3600);
    out.minute = static_cast<int32_t>(second_of_day / 60 % 60);
    out.second = static_cast<int32_t>(second_of_day % 60);
    int64_t year;
    CivilFromDays(days + kDaysFrom1970To2000, year, out.month, out.day);
    out.year = static_cast<int32_t>(year);
    // 2000-01-01 was a Saturday.
    out.dayOfWeek = static_cast<int32_t>((days % 7 + 7 + 6) % 7);
    out.dayOfYear =
        kDaysBeforeMonth[out.month - 1] + out.day - 1 + (out.month > 2 && IsLeapYear(year) ? 1 : 0);
}

int64_t CalendarTime::ToTime() const {
    // The limits of the system's own calendar conversion.
    if (year < 1601 || year > 30827 || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(year, month) || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59) {
        return kEarliest;
    }
    const int64_t days = DaysFromCivil(year, month, day) - kDaysFrom1970To2000;
    const int64_t seconds = days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
    const __int128 exact = static_cast<__int128>(seconds) * kNanosPerSecond + nanoseconds;
    if (exact < kEarliest) return kEarliest;
    if (exact > kLatest) return kLatest;
    return static_cast<int64_t>(exact);
}

void InitClock() {
    (void)Clock();
}

int64_t Now() {
    const ClockRecord& clock = Clock();
    return clock.wall_at_creation +
           static_cast<int64_t>(platform::BootNanoseconds() - clock.counter_at_creation);
}

uint64_t MonotonicNanoseconds() {
    return platform::MonotonicNanoseconds();
}
uint64_t MonotonicMicroseconds() {
    return platform::MonotonicNanoseconds() / 1000u;
}
uint64_t MonotonicMilliseconds() {
    return platform::MonotonicNanoseconds() / 1000000u;
}
uint64_t MonotonicSeconds() {
    return platform::MonotonicNanoseconds() / 1000000000u;
}

uint64_t GetTickCount64() {
    return MonotonicMilliseconds();
}

}  // namespace Korvalen::Time
