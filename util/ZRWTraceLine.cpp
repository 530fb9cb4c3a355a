// The time and the text of a trace's line: the clock with its cached zone
// offset, and the items that the print flags put before the text.
#include "internal/ZRWTraceInternal.h"

#include "ZRWString.h"

#include <ctime>

namespace zrw_trace {
namespace {

// The zone's offset is worked out at most once per second: tzset() stats the
// zone file, far too dear for every line. The cache holds the second it was
// worked out for and the offset (local minus UTC), packed in one word so that
// any thread may read and renew it.
constexpr int kZoneOffsetBits = 24;
constexpr int64_t kZoneOffsetBias = int64_t{1} << (kZoneOffsetBits - 1);
constexpr int64_t kZoneSecondLimit = int64_t{1} << (64 - kZoneOffsetBits);
constexpr int64_t kSecondsPerDay = 86'400;
std::atomic<uint64_t> g_zone{0};  // 0: nothing worked out yet

// Days since 1970-01-01 of a date on the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146'097 + dayOfEra - 719'468;
}

// YYYYMMDD of a day counted from 1970-01-01.
int32_t civilFromDays(int64_t days) {
  days += 719'468;
  const int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const int64_t dayOfEra = days - era * 146'097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t shifted = (5 * dayOfYear + 2) / 153;
  const int64_t day = dayOfYear - (153 * shifted + 2) / 5 + 1;
  const int64_t month = shifted < 10 ? shifted + 3 : shifted - 9;
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  return static_cast<int32_t>(year * 10000 + month * 100 + day);
}

// Local date (YYYYMMDD) and time of day (HHMMSS) of a time value.
void splitLocal(int64_t t, int32_t& date, int32_t& time) {
  const uint64_t cached = g_zone.load(std::memory_order_relaxed);
  int64_t offset = 0;
  if (cached != 0 && static_cast<int64_t>(cached >> kZoneOffsetBits) == t) {
    offset = static_cast<int64_t>(cached & ((uint64_t{1} << kZoneOffsetBits) - 1)) - kZoneOffsetBias;
  } else {
    const time_t tt = static_cast<time_t>(t);
    tm local{};
    tzset();  // a zone set since the last second is seen
    if (localtime_r(&tt, &local) == nullptr) {
      date = 0;
      time = 0;
      return;
    }
    const int64_t asUtc = daysFromCivil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) * kSecondsPerDay +
                          local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    offset = asUtc - t;
    if (t > 0 && t < kZoneSecondLimit && offset > -kZoneOffsetBias && offset < kZoneOffsetBias) {
      g_zone.store((static_cast<uint64_t>(t) << kZoneOffsetBits) | static_cast<uint64_t>(offset + kZoneOffsetBias),
                   std::memory_order_relaxed);
    }
  }
  const int64_t local = t + offset;
  const int64_t days = (local >= 0 ? local : local - (kSecondsPerDay - 1)) / kSecondsPerDay;
  const int64_t second = local - days * kSecondsPerDay;
  date = civilFromDays(days);
  time = static_cast<int32_t>(second / 3600 * 10000 + second / 60 % 60 * 100 + second % 60);
}

}  // namespace

// The clock of ZRWSleepClock (one reading gives every field) with the zone's
// offset from the cache.
int64_t cachedClock(int32_t* date, int32_t* time, int32_t* ms) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const auto millis = static_cast<int32_t>(ts.tv_nsec / 1'000'000);
  int32_t d = 0;
  int32_t t = 0;
  splitLocal(static_cast<int64_t>(ts.tv_sec), d, t);
  if (date != nullptr) *date = d;
  if (time != nullptr) *time = t;
  if (ms != nullptr) *ms = millis;
  return static_cast<int64_t>(ts.tv_sec) * 1000 + millis;
}

Moment clockNow() {
  ZRWTraceClockProc clock = g_clock.load(std::memory_order_acquire);
  if (clock == nullptr) clock = cachedClock;
  Moment m;
  clock(&m.date, &m.time, &m.ms);
  return m;
}

Moment fromTimeValue(int64_t t, int32_t ms) {
  Moment m;
  splitLocal(t, m.date, m.time);
  m.ms = ms;
  return m;
}

Moment takeMoment(TraceHandle& h, bool& fromClock) {
  fromClock = false;
  if (t_fill.trace == &h) return t_fill.moment;
  const int64_t t = std::atomic_ref<int64_t>(h.stampTime).exchange(0, std::memory_order_acq_rel);
  if (t != 0) return fromTimeValue(t, load(h.stampMs));
  fromClock = true;
  return clockNow();
}

char separatorOf(int32_t flags) {
  switch (flags & kZRWTraceSepMask) {
    case kZRWTraceSepPlus: return '+';
    case kZRWTraceSepMinus: return '-';
    default: return ':';
  }
}

namespace {

// Writes n digits of value (0 <= value < 10^n) at out.
void putDigits(char* out, int64_t value, int n) {
  for (int i = n - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// Appends n digits of value (0 <= value < 10^n).
void appendDigits(LineBuffer& out, int64_t value, int n) {
  char digits[20];
  putDigits(digits, value, n);
  for (int i = 0; i < n; ++i) out.AppendChar(digits[i]);
}

}  // namespace

bool fixedWidth(const Moment& m) {
  const int64_t yymmdd = m.date % 1'000'000;
  return yymmdd >= 0 && m.time >= 0 && m.time < 240'000;
}

constexpr std::size_t kStampLength = 13;        // YYMMDD.HHMMSS
constexpr std::size_t kStampMillisLength = 4;   // .mmm

void restampLine(char* line, const Moment& m, bool millis) {
  putDigits(line, m.date % 1'000'000, 6);
  putDigits(line + 7, m.time, 6);
  if (millis) putDigits(line + kStampLength + 1, (m.ms % 1000 + 1000) % 1000, 3);
}

void composeLine(LineBuffer& out, const TraceHandle& h, int32_t printFlags, const Moment& m, char separator,
                 const LineSource& src, int32_t level) {
  if ((printFlags & (kZRWTracePrintDateTime | kZRWTracePrintMillis)) != 0) {
    const int64_t yymmdd = m.date % 1'000'000;
    if (yymmdd >= 0 && m.time >= 0 && m.time < 240'000) {
      appendDigits(out, yymmdd, 6);
      out.AppendChar('.');
      appendDigits(out, m.time, 6);
    } else {
      out.Append("%06ld.%02d%02d%02d", static_cast<long>(yymmdd), m.time / 10000, m.time / 100 % 100,
                 m.time % 100);
    }
  }
  if ((printFlags & kZRWTracePrintMillis) != 0) {
    out.AppendChar('.');
    appendDigits(out, (m.ms % 1000 + 1000) % 1000, 3);
  }
  out.AppendChar(separator);

  // The items, each as "%5d", "%2d", "%-16.16s", "%04d", "%s" and "%-2.2s"
  // would give it, separated and closed by ':'.
  out.AppendOut([&](ZRWTextOut& o) {
    int items = 0;
    const auto next = [&]() -> ZRWTextOut& { return items++ > 0 ? o.Char(':') : o; };
    if ((printFlags & kZRWTracePrintId) != 0) next().Dec(load(h.id), 5);
    if ((printFlags & kZRWTracePrintLevel) != 0) next().Dec(level, 2);
    if ((printFlags & kZRWTracePrintSource) != 0) {
      next().Str(src.source != nullptr ? ZRWStringFileName(src.source) : "unknown", 16, true, 16);
    }
    if ((printFlags & kZRWTracePrintLine) != 0 && src.line > 0) next().Dec(src.line, 4, true);
    if ((printFlags & kZRWTracePrintIdText) != 0 && src.idText != nullptr && src.idText[0] != '\0') {
      next().Str(src.idText);
    }
    if ((printFlags & kZRWTracePrintTag) != 0) next().Str(src.tag != nullptr ? src.tag : "", 2, true, 2);
    if (items > 0) o.Char(':');
  });
}

}  // namespace zrw_trace
