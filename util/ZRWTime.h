// Time values and their local date and time fields, the time-zone offset and
// formatting.
//
// A time value is the count of seconds since 1970-01-01 00:00:00 UTC in 64
// bits (no 2038 limit). Where a function says "0 now", a time value of 0
// stands for the current time.
//
// Date and time fields are six 32-bit integers in this order: year (four
// digits), month 1-12, day 1-31, hour, minute, second, on the local calendar.
// Packed forms: a date as YYYYMMDD, a time of day as HHMMSS.
//
// The local zone is looked up on every call, so a changed TZ (setenv + the
// next call) and a daylight-saving change are both followed.
#pragma once

#include <cstddef>
#include <cstdint>

// Number of date and time fields, and their indexes.
constexpr int kZRWTimeFieldCount = 6;
constexpr int kZRWTimeYear = 0;
constexpr int kZRWTimeMonth = 1;
constexpr int kZRWTimeDay = 2;
constexpr int kZRWTimeHour = 3;
constexpr int kZRWTimeMinute = 4;
constexpr int kZRWTimeSecond = 5;

// Styles of ZRWTimeFormat.
constexpr int32_t kZRWTimeStyleDateTime = 0;       // "2020.04.23 10:43'05"
constexpr int32_t kZRWTimeStyleShortDateTime = 1;  // "20.04.23 10:43'05"
constexpr int32_t kZRWTimeStyleDate = 2;           // "2020.04.23"
constexpr int32_t kZRWTimeStyleShortDate = 3;      // "20.04.23"
constexpr int32_t kZRWTimeStyleTime = 4;           // "10:43'05"
constexpr int32_t kZRWTimeStyleHourMinute = 5;     // "10:43"

// The current time value.
int64_t ZRWTimeNow();

// Time-zone offset now, in seconds: what to add to a local clock reading,
// taken as if it were UTC, to get the time value (Japan: -32,400; Berlin in
// summer: -7,200).
int32_t ZRWTimeZoneOffset();

// Fills the six local fields of time value t (0 now) when fields is not null.
// Returns the time value used, or -1 (fields all 0) when t lies beyond what
// the local calendar can hold.
int64_t ZRWTimeSplit(int64_t t, int32_t fields[kZRWTimeFieldCount]);

// Local time of day of t (0 now) as HHMMSS; 0 when t cannot be split.
int32_t ZRWTimeHHMMSS(int64_t t);

// Local date of t (0 now) as YYYYMMDD; 0 when t cannot be split.
int32_t ZRWTimeYYYYMMDD(int64_t t);

// The time value of six local fields, daylight saving left to the platform;
// fields out of range are normalised (31 February is 2 or 3 March). Also
// stored in *out when out is not null. -1 when the fields cannot be
// converted (or when they name 1969-12-31 23:59:59 UTC).
int64_t ZRWTimeMake(const int32_t fields[kZRWTimeFieldCount], int64_t* out);

// The time value of a local date YYYYMMDD and time of day HHMMSS.
int64_t ZRWTimeFromDateTime(int32_t yyyymmdd, int32_t hhmmss);

// A negative year gives the current year; 0-69 gives 2000-2069; 70-99 gives
// 1970-1999; 100 and above stay.
int32_t ZRWTimeExpandYear(int32_t year);

// date with its year part (date / 10000) expanded by ZRWTimeExpandYear.
int32_t ZRWTimeExpandDate(int32_t date);

// Writes the local date and time of t (0 now) in a style (kZRWTimeStyle...;
// any other style gives an empty text) into buffer, at most size bytes with
// the terminating NUL. Returns buffer.
char* ZRWTimeFormat(int32_t style, int64_t t, char* buffer, size_t size);
