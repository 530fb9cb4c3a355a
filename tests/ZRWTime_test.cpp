/*
 * Checks the conversions between time values, in seconds since 1970, and local dates, clock times,
 * field arrays and text. Where an expected result depends on the zone, a ScopedTz sets it before
 * the first conversion. Dates and times of day travel as packed decimal numbers, so 20200423 with
 * 104305 is 10:43:05 on 23 April 2020. A time value of 0 stands for the present moment in the
 * split and packed-date calls, and values that cannot be converted are expected to give -1, 0 or
 * an empty string, depending on the call.
 */
#include "ZRWTime.h"

#include "ScopedTz.h"

#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <string>

namespace {

constexpr const char* kZones[] = {"Asia/Tokyo", "UTC", "Europe/Berlin", "America/Los_Angeles"};

TEST(ZRWTimeFormat, StylesOfOneLocalTimeInEveryZone) {
  struct Case { int32_t style; const char* want; };
  const Case cases[] = {
      {0, "2020.04.23 10:43'05"}, {1, "20.04.23 10:43'05"}, {2, "2020.04.23"},
      {3, "20.04.23"},            {4, "10:43'05"},          {5, "10:43"},
      {6, ""},                    {-1, ""},
  };
  for (const char* zone : kZones) {
    ScopedTz tz(zone);
    // The fields are read in the zone just set, so t differs between zones (Tokyo's is 32400 less
    // than UTC's) while the text must stay the same.
    const int64_t t = ZRWTimeFromDateTime(20200423, 104305);
    ASSERT_GT(t, 0) << zone;
    for (const Case& c : cases) {
      char buf[64];
      // The filler proves that the call writes its own terminator, also for the unknown styles 6
      // and -1, where the result is empty.
      std::memset(buf, 'x', sizeof buf);
      EXPECT_EQ(ZRWTimeFormat(c.style, t, buf, sizeof buf), buf);
      EXPECT_STREQ(buf, c.want) << zone << " style " << c.style;
    }
  }
}

TEST(ZRWTimeFormat, OutputIsBoundedBySize) {
  ScopedTz tz("UTC");
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  // A size of 5 leaves room for four characters and the terminator, so buf[5] is the first byte
  // that must stay untouched.
  ZRWTimeFormat(0, 1587638585, buf, 5);  // 2020-04-23 10:43:05 UTC
  EXPECT_STREQ(buf, "2020");
  EXPECT_EQ(buf[5], 'x');
  ZRWTimeFormat(0, 1587638585, buf, 0);  // nothing written at all
  EXPECT_STREQ(buf, "2020");
  EXPECT_EQ(ZRWTimeFormat(0, 0, nullptr, 10), nullptr);
}

TEST(ZRWTimeExpand, TwoDigitYearsAndTheCurrentYear) {
  struct Case { int32_t year, want; };
  // The century turns between 69 and 70: 0 to 69 belong to the 2000s, 70 to 99 to the 1900s, and
  // from 100 on a year is taken as it stands.
  const Case cases[] = {{0, 2000}, {69, 2069}, {70, 1970}, {99, 1999}, {100, 100}, {2024, 2024}};
  for (const Case& c : cases) EXPECT_EQ(ZRWTimeExpandYear(c.year), c.want) << c.year;

  // The year is read on both sides of the call, so that a New Year falling in between cannot fail
  // the test.
  const int32_t before = ZRWTimeYYYYMMDD(0) / 10000;
  const int32_t now = ZRWTimeExpandYear(-1);
  const int32_t after = ZRWTimeYYYYMMDD(0) / 10000;
  EXPECT_TRUE(now == before || now == after) << now;

  EXPECT_EQ(ZRWTimeExpandDate(200423), 20200423);
  EXPECT_EQ(ZRWTimeExpandDate(991231), 19991231);
  EXPECT_EQ(ZRWTimeExpandDate(20200423), 20200423);
}

// The offset and every local conversion follow TZ as it is at the call, not
// as it was at the first call.
TEST(ZRWTimeZone, OffsetAndFieldsFollowAChangedZone) {
  constexpr int64_t kT = 1587638585;  // 2020-04-23 10:43:05 UTC
  // Packed times have no leading zeros, which would make the literals octal: 34305 is 03:43:05 and
  // 4305 is 00:43:05.
  struct Case { const char* zone; int32_t hhmmss; int32_t date; };
  const Case cases[] = {
      {"Asia/Tokyo", 194305, 20200423},
      {"UTC", 104305, 20200423},
      {"Europe/Berlin", 124305, 20200423},
      {"America/Los_Angeles", 34305, 20200423},
      {"Pacific/Kiritimati", 4305, 20200424},
      {"Pacific/Pago_Pago", 234305, 20200422},
  };
  for (const Case& c : cases) {
    ScopedTz tz(c.zone);
    EXPECT_EQ(ZRWTimeHHMMSS(kT), c.hhmmss) << c.zone;
    EXPECT_EQ(ZRWTimeYYYYMMDD(kT), c.date) << c.zone;
  }
  {
    ScopedTz tz("Asia/Tokyo");
    // The offset is what must be added to local time to reach UTC, so zones east of Greenwich are
    // negative: nine hours ahead gives -9 * 3600 = -32400.
    EXPECT_EQ(ZRWTimeZoneOffset(), -32400);
  }
  {
    ScopedTz tz("UTC");
    EXPECT_EQ(ZRWTimeZoneOffset(), 0);
  }
  {
    ScopedTz tz("Pacific/Pago_Pago");
    EXPECT_EQ(ZRWTimeZoneOffset(), 39600);
  }
  {
    // Berlin's offset depends on today's date: compare with the definition,
    // the time value minus the local fields read as UTC.
    ScopedTz tz("Europe/Berlin");
    const int32_t offset = ZRWTimeZoneOffset();
    int32_t f[kZRWTimeFieldCount];
    const int64_t t = ZRWTimeSplit(0, f);
    tm asUtc{};
    // A tm counts years from 1900 and months from 0, while the split fields hold the calendar
    // numbers.
    asUtc.tm_year = f[kZRWTimeYear] - 1900;
    asUtc.tm_mon = f[kZRWTimeMonth] - 1;
    asUtc.tm_mday = f[kZRWTimeDay];
    asUtc.tm_hour = f[kZRWTimeHour];
    asUtc.tm_min = f[kZRWTimeMinute];
    asUtc.tm_sec = f[kZRWTimeSecond];
    EXPECT_TRUE(offset == -3600 || offset == -7200) << offset;
    // In summer the local fields read as UTC lie two hours past t, so the difference is -7200; in
    // winter it is -3600.
    EXPECT_EQ(t - timegm(&asUtc), offset);
  }
}

// A program that only sets TZ (without calling tzset itself) is followed too.
TEST(ZRWTimeZone, ZoneSetWithoutTzsetIsSeen) {
  constexpr int64_t kT = 1587638585;  // 2020-04-23 10:43:05 UTC
  ScopedTz tz("UTC");
  EXPECT_EQ(ZRWTimeZoneOffset(), 0);
  EXPECT_EQ(ZRWTimeHHMMSS(kT), 104305);
  setenv("TZ", "Asia/Tokyo", 1);
  EXPECT_EQ(ZRWTimeZoneOffset(), -32400);
  EXPECT_EQ(ZRWTimeHHMMSS(kT), 194305);
  setenv("TZ", "America/Los_Angeles", 1);
  // No offset call comes first this time, so the date conversion has to notice the new zone by
  // itself.
  EXPECT_EQ(ZRWTimeYYYYMMDD(kT), 20200423);
  EXPECT_EQ(ZRWTimeHHMMSS(kT), 34305);
  char buf[32];
  EXPECT_STREQ(ZRWTimeFormat(4, kT, buf, sizeof buf), "03:43'05");
}

TEST(ZRWTimeMake, LocalFieldsToTimeValues) {
  struct Case { const char* zone; int32_t fields[kZRWTimeFieldCount]; int64_t want; };
  const Case cases[] = {
      {"UTC", {2020, 4, 23, 10, 43, 5}, 1587638585},
      {"Asia/Tokyo", {2020, 4, 23, 19, 43, 5}, 1587638585},
      {"Europe/Berlin", {2024, 7, 1, 12, 0, 0}, 1719828000},   // summer time
      {"Europe/Berlin", {2024, 1, 1, 12, 0, 0}, 1704106800},   // winter time
      {"UTC", {2020, 2, 31, 0, 0, 0}, 1583107200},             // runs over to 2 March
      {"UTC", {2038, 1, 19, 3, 14, 8}, 2147483648LL},          // one past 32 bits
      {"UTC", {2106, 2, 7, 6, 28, 16}, 4294967296LL},          // one past unsigned 32 bits
      {"Asia/Tokyo", {1960, 1, 1, 9, 0, 0}, -315619200},       // before 1970
  };
  for (const Case& c : cases) {
    ScopedTz tz(c.zone);
    int64_t out = 0;
    EXPECT_EQ(ZRWTimeMake(c.fields, &out), c.want) << c.zone << " " << c.fields[0];
    EXPECT_EQ(out, c.want);
    int32_t back[kZRWTimeFieldCount] = {};
    EXPECT_EQ(ZRWTimeSplit(c.want, back), c.want);
    // The 31 February row is left out: 2020 has 29 days in February, so it splits into 2 March and
    // cannot give its own fields back.
    if (c.fields[kZRWTimeDay] <= 28) {
      for (int i = 0; i < kZRWTimeFieldCount; ++i) EXPECT_EQ(back[i], c.fields[i]) << c.zone << " " << i;
    }
  }
  ScopedTz tz("UTC");
  EXPECT_EQ(ZRWTimeFromDateTime(20380119, 31408), 2147483648LL);
  // Cut to 32 bits this value would become 0 and yield today's date instead of 2106.
  EXPECT_EQ(ZRWTimeYYYYMMDD(4294967296LL), 21060207);
  EXPECT_EQ(ZRWTimeHHMMSS(4294967296LL), 62816);
  EXPECT_EQ(ZRWTimeMake(nullptr, nullptr), -1);
}

TEST(ZRWTimeSplit, ZeroMeansNowAndUnsplittableValuesFail) {
  const int64_t before = ZRWTimeNow();
  int32_t f[kZRWTimeFieldCount] = {};
  const int64_t used = ZRWTimeSplit(0, f);
  const int64_t after = ZRWTimeNow();
  // The clock moves during the test, so the time used is only bounded by readings taken before and
  // after.
  EXPECT_GE(used, before);
  EXPECT_LE(used, after);
  EXPECT_GE(f[kZRWTimeYear], 2024);

  // A value whose year does not fit in a packed date is refused, not wrapped.
  constexpr int64_t kFarFuture = 1'000'000'000'000'000LL;
  // Filled with 7 so that the zeros found afterwards must come from the failing call. The value
  // lies some 31 million years ahead, and that year times 10000 is far beyond an int32_t.
  for (int i = 0; i < kZRWTimeFieldCount; ++i) f[i] = 7;
  EXPECT_EQ(ZRWTimeSplit(kFarFuture, f), -1);
  for (int i = 0; i < kZRWTimeFieldCount; ++i) EXPECT_EQ(f[i], 0);
  EXPECT_EQ(ZRWTimeYYYYMMDD(kFarFuture), 0);
  // Starts with text, so the empty result shows that a failed format still terminates the buffer.
  char buf[32] = "unchanged";
  EXPECT_STREQ(ZRWTimeFormat(0, kFarFuture, buf, sizeof buf), "");
}

}  // namespace
