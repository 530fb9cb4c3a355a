// Day numbers, weeks and date arithmetic on YYYYMMDD integers.
//
// A day number counts days since 1970-01-01 on the local calendar (negative
// before it). It names a calendar day, not an instant, so it does not depend
// on the time zone: 2024-07-01 has the same day number in Tokyo and Berlin.
// Date fields are three 32-bit integers: year, month, day (the first three of
// the date and time fields of ZRWTime.h, so those may be passed as well).
// Where a function says "0 today", day number 0 stands for today.
#pragma once

#include <cstdint>

constexpr int kZRWDateFieldCount = 3;

// Today's day number (local calendar).
int32_t ZRWDateToday();

// Day number of a date; a month or day out of range runs over into the next
// (or back into the previous) month or year, so 2020-02-31 is 2020-03-02.
// Also stored in *days when days is not null. -1 when the result does not
// fit in 32 bits.
int32_t ZRWDateToDays(const int32_t fields[kZRWDateFieldCount], int32_t* days);

// Day number of the local date of time value t; also stored in *days when
// not null. -1 when t cannot be split.
int32_t ZRWDateSecondsToDays(int64_t t, int32_t* days);

// The time value of local midnight of a day (0 today), daylight saving left
// to the platform (where a zone skips midnight, the C library gives the first
// local time of that day). Also stored in *t when not null. -1 when it cannot
// be converted.
int64_t ZRWDateDaysToSeconds(int32_t days, int64_t* t);

// Splits a day (0 today) into date fields (may be null), its week (may be
// null) and weekday (may be null). Weekday: Monday 0 to Sunday 6. Week:
// (day of year counted from 0 + weekday of 1 January) / 7, so weeks begin on
// Monday and week 0 holds 1 January. Returns the day number used.
int32_t ZRWDateFromDays(int32_t days, int32_t fields[kZRWDateFieldCount], int32_t* week,
                        int32_t* weekday);

// The date of a day (0 today) as YYYYMMDD; -1 when it does not fit.
int32_t ZRWDateDaysToYYYYMMDD(int32_t days);

// The day number of a date YYYYMMDD (the year is taken as it stands).
int32_t ZRWDateYYYYMMDDToDays(int32_t date);

// The day number of the Monday of the week that holds days.
int32_t ZRWDateWeekStart(int32_t days);

// Shifts a date YYYYMMDD (a two-digit year is expanded by ZRWTimeExpandYear)
// by an offset that packs years x 10000 + months x 100 + days, all with the
// offset's sign (-1 one day back, -100 one month back, -10000 one year back).
// Years and months go first; a day beyond the end of the resulting month runs
// into the next (20200131 + 100 = 20200302); then the days are added.
// Returns the shifted date, or -1 for a month outside 1-12, a day outside
// 1-31 or a result that does not fit.
int32_t ZRWDateAdd(int32_t date, int32_t offset);
