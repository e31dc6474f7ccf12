// Dates and times.
//
// hx_datetime packs a local calendar time into 32 bits so that it can be
// stored, sent and compared as a plain unsigned integer (later is larger):
//
//   bits 26-31 year - 1970 (1970-2033)   bits 12-16 hour   (0-23)
//   bits 22-25 month       (0 = January)  bits  6-11 minute (0-59)
//   bits 17-21 day of month (1-31)        bits  0-5  second (0-59)
//
// DT_INVALID is every constructor's failure value; DT_ANY stands for "any
// date" where a date pattern accepts "*". The packed form ends with 2033: it
// is kept where it is stored or sent, while the wall-clock text
// (dt_clock_text) and the monotonic clock read the system clocks directly
// and keep working after that year.
//
// Thread safety: no shared state; every function may run on any thread (the
// re-entrant localtime_r/gmtime_r are used throughout).
//
// Errors: constructors answer DT_INVALID, parsers return NULL on success or
// a fixed English sentence; operations that require a valid date assert.
// Text buffers passed to the text functions hold DT_TEXT_SIZE bytes.
#ifndef HALVEX_FOUNDATION_HX_DATE_H
#define HALVEX_FOUNDATION_HX_DATE_H

#include <ctime>

#include "halvex/foundation/hx_types.h"

typedef u32 hx_datetime;

inline constexpr hx_datetime DT_INVALID = 0xFFFFFFFFu;
inline constexpr hx_datetime DT_ANY = 0xFFFFFFFEu;
inline constexpr u64 DT_TEXT_SIZE = 40;

// A time stamp with microseconds.
struct hx_datetime_tv {
  hx_datetime date;  // packed local time
  u32 usec;          // 0-999999
};

// ---------------------------------------------------------------- building

// Packs; DT_INVALID when a field is out of range (year 1970-2033, month
// 0-11, hour 0-23, minute and second 0-59) or the day passes the month.
hx_datetime dt_make(i32 year, u32 month, i32 day, u32 hour, u32 minute, u32 second);
// Current local time; DT_INVALID when the clock or the local-time
// conversion fails or the year lies outside 1970-2033.
hx_datetime dt_now();
// dt_now() with the time of day cleared (DT_INVALID stays DT_INVALID).
hx_datetime dt_today();

// ---------------------------------------------------------------- fields

u32 dt_year(hx_datetime dt);   // 1970-2033
u32 dt_month(hx_datetime dt);  // 0-11
u32 dt_day(hx_datetime dt);    // 1-31
u32 dt_hour(hx_datetime dt);
u32 dt_minute(hx_datetime dt);
u32 dt_second(hx_datetime dt);

bool dt_is_valid(hx_datetime dt);
// Only hour, minute and second are tested.
bool dt_time_is_valid(hx_datetime dt);
// 28-31. Asserts "Bad month." (month > 11), "Year too small." (< 1970),
// "Year too big." (> 2033).
u32 dt_days_in_month(u32 month, u32 year);
// "Jan" ... "Dec"; asserts "Bad month number." otherwise.
const char* dt_month_name(u32 month);
// "Sun" ... "Sat" or "Sunday" ... "Saturday" (0 = Sunday); asserts
// "Bad argument." above 6.
const char* dt_weekday_name(u32 day, bool short_name);
// Fills a broken-down time: fields of the date, tm_isdst 0, the rest 0.
void dt_to_tm(hx_datetime dt, struct tm* out);

// ---------------------------------------------------------------- arithmetic

// Clears the time of day; an invalid date asserts "Argument date is
// illegal." (the time is cleared all the same).
void dt_clear_time(hx_datetime* dt);
// Adds a signed span; DT_INVALID when the result leaves 1970-2033. An
// invalid start asserts "Argument date is illegal.".
hx_datetime dt_add(hx_datetime dt, i32 days, i32 hours, i32 minutes, i32 seconds);
// Adds years and months, keeping day and time. The day must be 1-28
// ("Bad day." otherwise); a year outside 1970-2033 gives DT_INVALID.
hx_datetime dt_add_months(hx_datetime dt, i32 years, i32 months);
// a - b in seconds of wall-clock time. Both must be valid ("dt1 is
// illegal.", "dt2 is illegal.").
i64 dt_difference(hx_datetime a, hx_datetime b);
// Day of the week, 0 = Sunday.
i64 dt_weekday(hx_datetime dt);
// Compares times of day only; lo > hi is a range across midnight.
bool dt_time_in_range(hx_datetime lo, hx_datetime hi, hx_datetime v);

// ---------------------------------------------------------------- text

// "dd-Mmm-yyyy"; an invalid date asserts "Illegal date.".
void dt_date_text(hx_datetime dt, char* buf);
// "hh:mm:ss"; an invalid time asserts "Illegal date.".
void dt_time_text(hx_datetime dt, char* buf);
// Date text, a blank, time text; "<non-date>" for an invalid value.
void dt_text(hx_datetime dt, char* buf);
// The local offset from UTC now, as a sign and hhmm ("+0130", "-0500");
// "+????" when it cannot be determined. Returns buf.
char* dt_utc_offset_text(char* buf);
// dt_text, a blank and the offset text; returns a pointer to the offset part.
// An invalid date asserts "Illegal date.".
char* dt_text_with_zone(hx_datetime dt, char* buf);
// Parses exactly "dd-Mmm-yyyy" (month names case-sensitive) as that date at
// 00:00:00. *out is DT_INVALID unless it succeeds. Returns NULL or one of
// "Date format is dd-Mmm-yyyy.", "Unknown month. Use Jan, Feb, etc.",
// "Year must be in the range [1970,2033].", "Non-existent date.".
const char* dt_parse_date(const char* text, hx_datetime* out);
// "*" alone gives DT_ANY; otherwise dt_parse_date.
const char* dt_parse_date_or_any(const char* text, hx_datetime* out);

// ---------------------------------------------------------------- with microseconds

// Current local time with microseconds. out NULL asserts "NULL input!"; a
// clock failure asserts "gettimeofday() failed! (errno=%d)". The date is
// DT_INVALID after 2033.
void dt_tv_now(hx_datetime_tv* out);
// "yyyymmdd hh:mm:ss.mmm"; "<non-date>" for an invalid date.
void dt_tv_text(const hx_datetime_tv* tv, char* buf);
// a - b in seconds, with microseconds.
double dt_tv_difference(const hx_datetime_tv* a, const hx_datetime_tv* b);
// Now minus then, in seconds.
double dt_tv_elapsed(const hx_datetime_tv* then);

// The current local wall-clock time as "yyyymmdd hh:mm:ss.mmm", read from
// the clock directly (no packed date, so it works in every year); the time
// stamp of log lines. Returns buf.
char* dt_clock_text(char* buf);

// ---------------------------------------------------------------- monotonic clock

// CLOCK_MONOTONIC in nanoseconds; a failure asserts "Error getting time
// (errno=%d).".
u64 dt_monotonic_ns();
// Rounded to the nearest unit: (ns + 500) / 1000 and (ns + 500000) / 1000000.
u64 dt_monotonic_us();
u64 dt_monotonic_ms();
inline constexpr u64 dt_ns_to_us(u64 ns) { return (ns + 500) / 1000; }
inline constexpr u64 dt_ns_to_ms(u64 ns) { return (ns + 500000) / 1000000; }

#endif
