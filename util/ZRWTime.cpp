/*
 * Converts between second counts and local calendar fields, packed integers and text, using the C
 * library's localtime_r and mktime. Reading a time value goes through orNow and then splitLocal,
 * which refuses years too large to pack; callers turn a refusal into zeros, -1 or an empty text.
 * The way back runs through ZRWTimeMake, which the packed form also uses.
 */
#include "ZRWTime.h"

#include <climits>
#include <cstdio>
#include <ctime>

namespace {

static_assert(sizeof(time_t) >= 8, "time values need a 64-bit time_t");

// Largest year whose YYYYMMDD still fits in 32 bits.
constexpr int64_t kMaxPackedYear = 214'747;

int64_t nowSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

// Local fields of a time value, the zone looked up afresh. False when the
// value lies outside what the calendar (or a packed date) can hold.
bool splitLocal(int64_t t, tm& out) {
  tzset();  // localtime_r alone would keep a zone read before TZ changed
  const time_t tt = static_cast<time_t>(t);
  if (localtime_r(&tt, &out) == nullptr) return false;
  // Widened before 1900 is added, since tm_year can lie close to the limit of int.
  const int64_t year = static_cast<int64_t>(out.tm_year) + 1900;
  return year >= -kMaxPackedYear && year <= kMaxPackedYear;
}

// Relies on the year bound in splitLocal to stay within 32 bits: 31 December 214747 packs to
// 2,147,471,231.
int32_t packDate(const tm& f) { return (f.tm_year + 1900) * 10000 + (f.tm_mon + 1) * 100 + f.tm_mday; }
int32_t packTime(const tm& f) { return f.tm_hour * 10000 + f.tm_min * 100 + f.tm_sec; }

int64_t orNow(int64_t t) { return t == 0 ? nowSeconds() : t; }

}  // namespace

int64_t ZRWTimeNow() { return nowSeconds(); }

int32_t ZRWTimeZoneOffset() {
  tm local{};
  if (!splitLocal(nowSeconds(), local)) return 0;
  // tm_gmtoff counts seconds east of UTC, daylight saving included, so the sign is turned: +32,400
  // becomes -32,400.
  return static_cast<int32_t>(-local.tm_gmtoff);
}

int64_t ZRWTimeSplit(int64_t t, int32_t fields[kZRWTimeFieldCount]) {
  t = orNow(t);
  tm local{};
  const bool ok = splitLocal(t, local);
  if (fields != nullptr) {
    fields[kZRWTimeYear] = ok ? local.tm_year + 1900 : 0;
    fields[kZRWTimeMonth] = ok ? local.tm_mon + 1 : 0;
    fields[kZRWTimeDay] = ok ? local.tm_mday : 0;
    fields[kZRWTimeHour] = ok ? local.tm_hour : 0;
    fields[kZRWTimeMinute] = ok ? local.tm_min : 0;
    fields[kZRWTimeSecond] = ok ? local.tm_sec : 0;
  }
  // A time value of -1 returns -1 on success too. The fields tell the cases apart, as a real date
  // has no month or day 0.
  return ok ? t : -1;
}

int32_t ZRWTimeHHMMSS(int64_t t) {
  tm local{};
  // Midnight also packs to 0, so the result alone does not show a failure.
  return splitLocal(orNow(t), local) ? packTime(local) : 0;
}

int32_t ZRWTimeYYYYMMDD(int64_t t) {
  tm local{};
  return splitLocal(orNow(t), local) ? packDate(local) : 0;
}

int64_t ZRWTimeMake(const int32_t fields[kZRWTimeFieldCount], int64_t* out) {
  int64_t result = -1;
  if (fields != nullptr) {
    const int64_t year = static_cast<int64_t>(fields[kZRWTimeYear]) - 1900;
    // The subtraction is done in 64 bits and checked here, because tm_year is an int and a very
    // low year would not fit.
    if (year >= INT_MIN && year <= INT_MAX) {
      tm local{};
      local.tm_year = static_cast<int>(year);
      local.tm_mon = fields[kZRWTimeMonth] - 1;
      local.tm_mday = fields[kZRWTimeDay];
      local.tm_hour = fields[kZRWTimeHour];
      local.tm_min = fields[kZRWTimeMinute];
      local.tm_sec = fields[kZRWTimeSecond];
      local.tm_isdst = -1;  // the platform decides whether daylight saving applies
      // mktime refreshes the zone itself, as tzset does, and brings out-of-range fields into
      // range.
      result = static_cast<int64_t>(mktime(&local));
    }
  }
  if (out != nullptr) *out = result;
  return result;
}

int64_t ZRWTimeFromDateTime(int32_t yyyymmdd, int32_t hhmmss) {
  // 20200423 splits into 2020, 4 and 23, and 104305 into 10, 43 and 5. Nothing is checked here;
  // odd values go on to be normalised.
  const int32_t fields[kZRWTimeFieldCount] = {
      yyyymmdd / 10000, yyyymmdd % 10000 / 100, yyyymmdd % 100,
      hhmmss / 10000,   hhmmss % 10000 / 100,   hhmmss % 100,
  };
  return ZRWTimeMake(fields, nullptr);
}

int32_t ZRWTimeExpandYear(int32_t year) {
  if (year < 0) return ZRWTimeYYYYMMDD(0) / 10000;
  if (year < 70) return year + 2000;
  if (year < 100) return year + 1900;
  return year;
}

int32_t ZRWTimeExpandDate(int32_t date) {
  // 200423 has year part 20 and becomes 20200423; 991231 becomes 19991231. A date of 0 does not
  // stay 0: its year part expands to 2000, giving 20000000.
  return ZRWTimeExpandYear(date / 10000) * 10000 + date % 10000;
}

char* ZRWTimeFormat(int32_t style, int64_t t, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return buffer;
  // Terminated first, so a time that cannot be split or an unknown style leaves an empty text.
  // Longer results are cut by snprintf to fit size.
  buffer[0] = '\0';
  tm local{};
  if (!splitLocal(orNow(t), local)) return buffer;
  const int y = local.tm_year + 1900, mo = local.tm_mon + 1, d = local.tm_mday;
  const int h = local.tm_hour, mi = local.tm_min, s = local.tm_sec;
  switch (style) {
    case kZRWTimeStyleDateTime:
      std::snprintf(buffer, size, "%04d.%02d.%02d %02d:%02d'%02d", y, mo, d, h, mi, s);
      break;
    case kZRWTimeStyleShortDateTime:
      std::snprintf(buffer, size, "%02d.%02d.%02d %02d:%02d'%02d", y % 100, mo, d, h, mi, s);
      break;
    case kZRWTimeStyleDate:
      std::snprintf(buffer, size, "%04d.%02d.%02d", y, mo, d);
      break;
    case kZRWTimeStyleShortDate:
      std::snprintf(buffer, size, "%02d.%02d.%02d", y % 100, mo, d);
      break;
    case kZRWTimeStyleTime:
      std::snprintf(buffer, size, "%02d:%02d'%02d", h, mi, s);
      break;
    case kZRWTimeStyleHourMinute:
      std::snprintf(buffer, size, "%02d:%02d", h, mi);
      break;
    default:
      break;
  }
  return buffer;
}
