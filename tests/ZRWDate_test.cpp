#include "ZRWDate.h"
#include "ZRWTime.h"

#include "ScopedTz.h"

#include <climits>
#include <gtest/gtest.h>

namespace {

// Zones east of, at and west of UTC; Berlin and Los Angeles change offset
// during the year.
constexpr const char* kZones[] = {"Asia/Tokyo", "UTC", "Europe/Berlin", "America/Los_Angeles"};

int32_t daysOf(int32_t y, int32_t m, int32_t d) {
  const int32_t f[kZRWDateFieldCount] = {y, m, d};
  return ZRWDateToDays(f, nullptr);
}

TEST(ZRWDateAdd, ShiftsYearsMonthsThenDays) {
  struct Case { int32_t date, offset, want; };
  const Case cases[] = {
      {20200131, 100, 20200302},     // 31 February runs over into March
      {20200301, -1, 20200229},      // leap day
      {20201215, 100, 20210115},     // month past December
      {20200115, -100, 20191215},    // month before January
      {20200331, -100, 20200302},    // 31 February again, going back
      {20200229, 10000, 20210301},   // 29 February in a common year
      {20200229, -10000, 20190301},
      {20200101, -1, 20191231},
      {20241231, 1, 20250101},
      {20200115, 10101, 20210216},   // a year, a month and a day at once
      {20200115, -10101, 20181214},
      {20200115, 0, 20200115},
      {200131, 100, 20200302},       // two-digit year 20 is 2020
      {991231, 1, 20000101},         // two-digit year 99 is 1999
      {19700102, -1, 19700101},      // day number 0 is a real day here, not "today"
      {20200015, 1, -1},             // month 00
      {20201315, 1, -1},             // month 13
      {20200100, 1, -1},             // day 00
      {20200132, 1, -1},             // day 32
      {-20200101, 1, -1},
  };
  for (const char* zone : kZones) {
    ScopedTz tz(zone);
    for (const Case& c : cases)
      EXPECT_EQ(ZRWDateAdd(c.date, c.offset), c.want) << zone << " " << c.date << " " << c.offset;
  }
}

TEST(ZRWDateAdd, ResultThatDoesNotFitIsAnError) {
  EXPECT_EQ(ZRWDateAdd(20200101, 2147480000), -1);  // year beyond a packed date
  EXPECT_EQ(ZRWDateAdd(20200101, -2147480000), -1); // year below 0
}

// Every day of 2024, walked with an independent month-length table, in zones
// with and without daylight saving: the day number goes back to the same
// date, local midnight of the day lies on that date, and every second of the
// day maps back to the same day number.
TEST(ZRWDateDays, EveryDayOf2024RoundTripsInEveryZone) {
  constexpr int32_t kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (const char* zone : kZones) {
    ScopedTz tz(zone);
    int32_t expectDays = daysOf(2024, 1, 1);
    ASSERT_EQ(expectDays, 19723) << zone;
    for (int32_t m = 1; m <= 12; ++m) {
      for (int32_t d = 1; d <= kMonthDays[m - 1]; ++d, ++expectDays) {
        const int32_t in[kZRWDateFieldCount] = {2024, m, d};
        int32_t days = 0;
        ASSERT_EQ(ZRWDateToDays(in, &days), expectDays) << zone << " " << m << "/" << d;
        ASSERT_EQ(days, expectDays);

        int32_t out[kZRWDateFieldCount] = {};
        ASSERT_EQ(ZRWDateFromDays(days, out, nullptr, nullptr), days);
        ASSERT_EQ(out[0], 2024) << zone << " " << m << "/" << d;
        ASSERT_EQ(out[1], m) << zone << " " << m << "/" << d;
        ASSERT_EQ(out[2], d) << zone << " " << m << "/" << d;
        ASSERT_EQ(ZRWDateDaysToYYYYMMDD(days), 20240000 + m * 100 + d);
        ASSERT_EQ(ZRWDateYYYYMMDDToDays(20240000 + m * 100 + d), days);

        int64_t midnight = 0;
        ASSERT_EQ(ZRWDateDaysToSeconds(days, &midnight), midnight);
        int32_t f[kZRWTimeFieldCount] = {};
        ZRWTimeSplit(midnight, f);
        ASSERT_EQ(f[kZRWTimeYear] * 10000 + f[kZRWTimeMonth] * 100 + f[kZRWTimeDay],
                  20240000 + m * 100 + d) << zone;
        ASSERT_EQ(f[kZRWTimeHour] * 10000 + f[kZRWTimeMinute] * 100 + f[kZRWTimeSecond], 0) << zone;
        ASSERT_EQ(ZRWDateSecondsToDays(midnight, nullptr), days) << zone << " " << m << "/" << d;
        ASSERT_EQ(ZRWDateSecondsToDays(midnight - 1, nullptr), days - 1) << zone << " " << m << "/" << d;
      }
    }
  }
}

TEST(ZRWDateDays, DayNumbersAroundTheEpochAndOverflowingFields) {
  ScopedTz tz("America/Los_Angeles");
  EXPECT_EQ(daysOf(1970, 1, 1), 0);
  EXPECT_EQ(daysOf(1969, 12, 31), -1);
  EXPECT_EQ(daysOf(2000, 3, 1), 11017);
  EXPECT_EQ(daysOf(2020, 2, 31), daysOf(2020, 3, 2));
  EXPECT_EQ(daysOf(2020, 13, 1), daysOf(2021, 1, 1));
  EXPECT_EQ(daysOf(2020, 0, 1), daysOf(2019, 12, 1));
  EXPECT_EQ(daysOf(2020, 3, 0), daysOf(2020, 2, 29));
  EXPECT_EQ(daysOf(2038, 1, 20), 24856);  // beyond the 32-bit seconds limit
  EXPECT_EQ(daysOf(2100, 3, 1), 47541);   // 2100 is not a leap year
  EXPECT_EQ(daysOf(2100, 2, 29), 47541);
  EXPECT_EQ(daysOf(INT32_MAX, 12, 31), -1);  // does not fit in 32 bits

  // The epoch second is 1969-12-31 in Los Angeles, not "now".
  EXPECT_EQ(ZRWDateSecondsToDays(0, nullptr), -1);
  EXPECT_EQ(ZRWDateDaysToYYYYMMDD(INT32_MAX), -1);
  EXPECT_EQ(ZRWDateDaysToYYYYMMDD(-1), 19691231);
}

TEST(ZRWDateDays, SecondsToDaysFollowsAZoneSetWithoutTzset) {
  constexpr int64_t kT = 1587675600;  // 2020-04-23 21:00 UTC, 2020-04-24 in Tokyo
  ScopedTz tz("UTC");
  EXPECT_EQ(ZRWDateSecondsToDays(kT, nullptr), daysOf(2020, 4, 23));
  setenv("TZ", "Asia/Tokyo", 1);
  EXPECT_EQ(ZRWDateSecondsToDays(kT, nullptr), daysOf(2020, 4, 24));
}

TEST(ZRWDateDays, WeeksBeginOnMondayAndWeekZeroHoldsFirstJanuary) {
  struct Case { int32_t y, m, d, week, weekday; };
  const Case cases[] = {
      {2020, 1, 1, 0, 2},    // a Wednesday
      {2020, 1, 5, 0, 6},    // the Sunday after it
      {2020, 1, 6, 1, 0},    // the next Monday starts week 1
      {2024, 1, 1, 0, 0},    // a Monday
      {2024, 1, 7, 0, 6},
      {2024, 1, 8, 1, 0},
      {2024, 12, 31, 52, 1},
      {2023, 1, 1, 0, 6},    // a Sunday is week 0 alone
      {2023, 1, 2, 1, 0},
      {1969, 12, 31, 52, 2}, // before the epoch
  };
  for (const Case& c : cases) {
    int32_t week = -1, weekday = -1;
    const int32_t days = daysOf(c.y, c.m, c.d);
    EXPECT_EQ(ZRWDateFromDays(days, nullptr, &week, &weekday), days);
    EXPECT_EQ(week, c.week) << c.y << "-" << c.m << "-" << c.d;
    EXPECT_EQ(weekday, c.weekday) << c.y << "-" << c.m << "-" << c.d;
    EXPECT_EQ(ZRWDateWeekStart(days), days - c.weekday);
  }
  EXPECT_EQ(ZRWDateWeekStart(daysOf(2020, 1, 1)), daysOf(2019, 12, 30));
  EXPECT_EQ(ZRWDateWeekStart(0), -3);  // 1970-01-01 was a Thursday
}

TEST(ZRWDateDays, DayZeroMeansToday) {
  // Read the date on both sides so that a midnight in between cannot fail it.
  const int32_t before = ZRWTimeYYYYMMDD(0);
  const int32_t today = ZRWDateDaysToYYYYMMDD(0);
  const int32_t days = ZRWDateToday();
  int32_t fields[kZRWDateFieldCount] = {};
  const int32_t split = ZRWDateFromDays(0, fields, nullptr, nullptr);
  const int32_t after = ZRWTimeYYYYMMDD(0);
  EXPECT_TRUE(today == before || today == after) << today;
  EXPECT_TRUE(ZRWDateYYYYMMDDToDays(before) == days || ZRWDateYYYYMMDDToDays(after) == days);
  EXPECT_TRUE(split == days || split == days + 1);
  EXPECT_EQ(ZRWDateDaysToYYYYMMDD(split), fields[0] * 10000 + fields[1] * 100 + fields[2]);
}

}  // namespace
