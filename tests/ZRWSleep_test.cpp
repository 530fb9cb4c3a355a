#include "ZRWSleep.h"
#include "ZRWTime.h"

#include "ScopedTz.h"

#include <ctime>
#include <gtest/gtest.h>

namespace {

constexpr int64_t kMsPerDay = 86'400'000;

TEST(ZRWSleepTick, SleepAdvancesTheTickAtLeastThatLong) {
  const uint64_t start = ZRWSleepTickCount();
  const int64_t startSeconds = ZRWSleepSecondsClock();
  EXPECT_EQ(ZRWSleepMs(30), 0);
  const uint64_t end = ZRWSleepTickCount();
  EXPECT_GE(end - start, 30u);
  EXPECT_LT(end - start, 30'000u);  // generous: only a hung sleep fails
  EXPECT_GE(ZRWSleepSecondsClock(), startSeconds);
  EXPECT_LE(static_cast<uint64_t>(startSeconds), start / 1000 + 1);

  const uint64_t before = ZRWSleepTickCount();
  EXPECT_EQ(ZRWSleepMs(0), 0);
  EXPECT_EQ(ZRWSleepMs(-5), 0);
  EXPECT_LT(ZRWSleepTickCount() - before, 30'000u);
}

// In every zone, east or west of UTC, the millisecond of the day stays within
// one day and agrees with the time value, and a stamp's date, time and
// milliseconds belong to the one reading it returns.
TEST(ZRWSleepClock, StampsComeFromOneReadingInEveryZone) {
  for (const char* zone : {"Asia/Tokyo", "UTC", "America/Los_Angeles", "Pacific/Pago_Pago",
                           "Pacific/Kiritimati", "Asia/Kolkata"}) {
    ScopedTz tz(zone);
    const int64_t t = ZRWTimeNow();
    const int32_t dayMs = ZRWSleepDayMs();
    ASSERT_GE(dayMs, 0) << zone;
    ASSERT_LT(dayMs, kMsPerDay) << zone;
    // Distance on the day's circle between the two readings.
    const int64_t diff = ((dayMs - t % 86400 * 1000) % kMsPerDay + kMsPerDay) % kMsPerDay;
    EXPECT_TRUE(diff < 60'000 || diff > kMsPerDay - 60'000) << zone << " " << diff;

    int32_t date = -1, time = -1, ms = -1;
    const int64_t stamp = ZRWSleepClock(&date, &time, &ms);
    ASSERT_GE(ms, 0);
    ASSERT_LT(ms, 1000);
    EXPECT_EQ(stamp % 1000, ms) << zone;
    EXPECT_EQ(date, ZRWTimeYYYYMMDD(stamp / 1000)) << zone;
    EXPECT_EQ(time, ZRWTimeHHMMSS(stamp / 1000)) << zone;
    EXPECT_GE(stamp / 1000, t);
    EXPECT_LT(stamp / 1000, t + 60);
  }
  EXPECT_GT(ZRWSleepClock(nullptr, nullptr, nullptr), 0);
}

TEST(ZRWSleepClock, ZoneSetWithoutTzsetIsSeen) {
  ScopedTz tz("UTC");
  ZRWSleepClock(nullptr, nullptr, nullptr);
  setenv("TZ", "Asia/Tokyo", 1);
  int32_t date = 0, time = 0;
  const int64_t stamp = ZRWSleepClock(&date, &time, nullptr);
  // Tokyo is UTC+9 all year: the fields are those of the instant nine hours on, read as UTC.
  const time_t shifted = static_cast<time_t>(stamp / 1000 + 9 * 3600);
  tm f{};
  ASSERT_NE(gmtime_r(&shifted, &f), nullptr);
  EXPECT_EQ(date, (f.tm_year + 1900) * 10000 + (f.tm_mon + 1) * 100 + f.tm_mday);
  EXPECT_EQ(time, f.tm_hour * 10000 + f.tm_min * 100 + f.tm_sec);
}

}  // namespace
