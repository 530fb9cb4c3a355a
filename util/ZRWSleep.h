// Sleeps, the millisecond tick, the millisecond of the day and one consistent
// reading of date, time and milliseconds.
//
// The tick and the seconds clock run on the monotonic clock in 64 bits: they
// never wrap and never jump with the wall clock, so deadlines are "tick +
// time-out" and comparisons are plain differences.
#pragma once

#include <cstdint>

// Sleeps the calling thread for ms milliseconds (a negative value sleeps not
// at all). A signal does not cut the sleep short. Returns 0.
int32_t ZRWSleepMs(int32_t ms);

// Milliseconds of the monotonic clock (since the system started). 64 bits:
// no wrap.
uint64_t ZRWSleepTickCount();

// The seconds clock of the timers: ZRWSleepTickCount() / 1000.
int64_t ZRWSleepSecondsClock();

// Milliseconds of the current day on the clock of time values, that is the
// UTC time of day: 0 to 86,399,999. Equal to the local time of day in
// milliseconds plus ZRWTimeZoneOffset() x 1000, brought into one day.
int32_t ZRWSleepDayMs();

// Reads the wall clock once and gives the local date (YYYYMMDD), the local
// time of day (HHMMSS) and the milliseconds of that one reading; each out
// pointer may be null. Returns time value x 1000 + milliseconds, so that
// result / 1000 is the time value whose date and time were given.
int64_t ZRWSleepClock(int32_t* date, int32_t* time, int32_t* ms);
