#include "ZRWSleep.h"

#include <cerrno>
#include <ctime>

namespace {

constexpr int64_t kMsPerDay = 86'400'000;
constexpr int64_t kNsPerMs = 1'000'000;
constexpr int64_t kMsPerSecond = 1'000;

static_assert(sizeof(time_t) >= 8, "time values need a 64-bit time_t");

timespec readClock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return ts;
}

int64_t floorMod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return r < 0 ? r + b : r;
}

}  // namespace

int32_t ZRWSleepMs(int32_t ms) {
  if (ms <= 0) return 0;
  // An absolute deadline on the monotonic clock: a signal that interrupts the
  // sleep restarts it for the rest of the time only, and a wall-clock change
  // does not stretch or shorten it.
  timespec deadline = readClock(CLOCK_MONOTONIC);
  deadline.tv_sec += ms / kMsPerSecond;
  deadline.tv_nsec += static_cast<long>((ms % kMsPerSecond) * kNsPerMs);
  if (deadline.tv_nsec >= 1'000'000'000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1'000'000'000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
  return 0;
}

uint64_t ZRWSleepTickCount() {
  const timespec ts = readClock(CLOCK_MONOTONIC);
  return static_cast<uint64_t>(ts.tv_sec) * kMsPerSecond +
         static_cast<uint64_t>(ts.tv_nsec / kNsPerMs);
}

int64_t ZRWSleepSecondsClock() { return static_cast<int64_t>(ZRWSleepTickCount() / kMsPerSecond); }

int32_t ZRWSleepDayMs() {
  // Local time of day plus the zone offset is the UTC time of day; taking it
  // straight from the clock avoids a second reading and a stale offset.
  const timespec ts = readClock(CLOCK_REALTIME);
  const int64_t ms = static_cast<int64_t>(ts.tv_sec) * kMsPerSecond + ts.tv_nsec / kNsPerMs;
  return static_cast<int32_t>(floorMod(ms, kMsPerDay));
}

int64_t ZRWSleepClock(int32_t* date, int32_t* time, int32_t* ms) {
  // One reading gives every field, so a stamp never mixes the seconds of one
  // instant with the milliseconds (or the date) of another.
  const timespec ts = readClock(CLOCK_REALTIME);
  const auto millis = static_cast<int32_t>(ts.tv_nsec / kNsPerMs);
  const time_t t = ts.tv_sec;
  tm local{};
  tzset();  // localtime_r alone would keep a zone read before TZ changed
  if (localtime_r(&t, &local) != nullptr) {
    if (date != nullptr) *date = (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
    if (time != nullptr) *time = local.tm_hour * 10000 + local.tm_min * 100 + local.tm_sec;
  } else {
    if (date != nullptr) *date = 0;
    if (time != nullptr) *time = 0;
  }
  if (ms != nullptr) *ms = millis;
  return static_cast<int64_t>(t) * kMsPerSecond + millis;
}
