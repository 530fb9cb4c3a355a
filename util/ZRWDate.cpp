#include "ZRWDate.h"

#include "ZRWTime.h"

#include <cstdint>
#include <ctime>

// Day numbers are worked out on the proleptic Gregorian calendar by plain
// arithmetic. Going through a time value and one zone offset would shift a
// day across a daylight-saving boundary (a summer date seen with a winter
// offset lands on the day before); the calendar alone has no such trap and
// gives the same number for a date in every zone.

namespace {

constexpr int64_t kMinDay = INT32_MIN;
constexpr int64_t kMaxDay = INT32_MAX;

int64_t floorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }

// Days since 1970-01-01 of year-month-day, month 1-12, day 1-31.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;                             // 0..399
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;  // 0..365
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;     // 0..146096
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int32_t month;
  int32_t day;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;                                 // 0..146096
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0..399
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);         // 0..365
  const int64_t mp = (5 * doy + 2) / 153;                              // 0..11
  const auto day = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Day number of any year, month and day: a month or day out of range runs
// over into the neighbouring months and years, as the C library's mktime
// normalises it.
int64_t dayNumber(int64_t year, int64_t month, int64_t day) {
  year += floorDiv(month - 1, 12);
  month = floorMod(month - 1, 12) + 1;
  return daysFromCivil(year, month, 1) + (day - 1);
}

// Monday 0 .. Sunday 6; 1970-01-01 was a Thursday.
int32_t weekdayOf(int64_t days) { return static_cast<int32_t>(floorMod(days + 3, 7)); }

int64_t packed(const Civil& c) { return c.year * 10000 + c.month * 100 + c.day; }

bool fitsDay(int64_t days) { return days >= kMinDay && days <= kMaxDay; }

int64_t orToday(int32_t days) { return days == 0 ? ZRWDateToday() : days; }

}  // namespace

int32_t ZRWDateToday() { return ZRWDateSecondsToDays(ZRWTimeNow(), nullptr); }

int32_t ZRWDateToDays(const int32_t fields[kZRWDateFieldCount], int32_t* days) {
  int32_t result = -1;
  if (fields != nullptr) {
    const int64_t d = dayNumber(fields[0], fields[1], fields[2]);
    if (fitsDay(d)) result = static_cast<int32_t>(d);
  }
  if (days != nullptr) *days = result;
  return result;
}

int32_t ZRWDateSecondsToDays(int64_t t, int32_t* days) {
  int32_t result = -1;
  tzset();  // localtime_r alone would keep a zone read before TZ changed
  const time_t tt = static_cast<time_t>(t);
  tm local{};
  if (localtime_r(&tt, &local) != nullptr) {
    const int64_t d = dayNumber(static_cast<int64_t>(local.tm_year) + 1900, local.tm_mon + 1,
                                local.tm_mday);
    if (fitsDay(d)) result = static_cast<int32_t>(d);
  }
  if (days != nullptr) *days = result;
  return result;
}

int64_t ZRWDateDaysToSeconds(int32_t days, int64_t* t) {
  int64_t result = -1;
  const Civil c = civilFromDays(orToday(days));
  if (c.year >= INT32_MIN && c.year <= INT32_MAX) {
    const int32_t fields[kZRWTimeFieldCount] = {static_cast<int32_t>(c.year), c.month, c.day, 0, 0, 0};
    result = ZRWTimeMake(fields, nullptr);
  }
  if (t != nullptr) *t = result;
  return result;
}

int32_t ZRWDateFromDays(int32_t days, int32_t fields[kZRWDateFieldCount], int32_t* week,
                        int32_t* weekday) {
  const int64_t d = orToday(days);
  const Civil c = civilFromDays(d);  // |d| < 2^31 keeps the year well inside 32 bits
  if (fields != nullptr) {
    fields[0] = static_cast<int32_t>(c.year);
    fields[1] = c.month;
    fields[2] = c.day;
  }
  const int32_t wd = weekdayOf(d);
  if (weekday != nullptr) *weekday = wd;
  if (week != nullptr) {
    const int64_t jan1 = daysFromCivil(c.year, 1, 1);
    *week = static_cast<int32_t>((d - jan1 + weekdayOf(jan1)) / 7);
  }
  return static_cast<int32_t>(d);
}

int32_t ZRWDateDaysToYYYYMMDD(int32_t days) {
  const int64_t date = packed(civilFromDays(orToday(days)));
  return (date >= 0 && date <= INT32_MAX) ? static_cast<int32_t>(date) : -1;
}

int32_t ZRWDateYYYYMMDDToDays(int32_t date) {
  const int32_t fields[kZRWDateFieldCount] = {date / 10000, date % 10000 / 100, date % 100};
  return ZRWDateToDays(fields, nullptr);
}

int32_t ZRWDateWeekStart(int32_t days) {
  const int64_t monday = static_cast<int64_t>(days) - weekdayOf(days);
  return fitsDay(monday) ? static_cast<int32_t>(monday) : -1;
}

int32_t ZRWDateAdd(int32_t date, int32_t offset) {
  const int64_t year = ZRWTimeExpandYear(date / 10000);
  int64_t month = date % 10000 / 100;
  const int64_t day = date % 100;
  if (month < 1 || month > 12 || day < 1 || day > 31) return -1;

  // Truncating division keeps every part with the offset's sign.
  const int64_t addYears = offset / 10000;
  const int64_t addMonths = offset % 10000 / 100;
  const int64_t addDays = offset % 100;

  month += addMonths;
  const int64_t shiftedYear = year + addYears + floorDiv(month - 1, 12);
  month = floorMod(month - 1, 12) + 1;

  // Day 0 of the public functions means today; the arithmetic here works on
  // the day itself, so 19700102 - 1 is 19700101 and not today's date.
  const int64_t result = packed(civilFromDays(dayNumber(shiftedYear, month, day) + addDays));
  return (result >= 0 && result <= INT32_MAX) ? static_cast<int32_t>(result) : -1;
}
