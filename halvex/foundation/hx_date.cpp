/*
 * Packs a local date and time of day into one 32-bit number and offers building, checking,
 * arithmetic, comparison and text for it. Values enter through dt_make, which refuses bad fields,
 * or from the system clock; the field readers only shift and mask, so callers test validity first.
 * Adding days goes through a day number, while differences across days and weekdays go through
 * mktime and thus the local zone. A second form adds microseconds, and a monotonic clock serves
 * for measuring. No state is kept between calls.
 */
#include "halvex/foundation/hx_date.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/time.h>

#include "halvex/foundation/hx_assert.h"

namespace {

const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kShortDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};
const char kNonDate[] = "<non-date>";

// The year field has six bits, which gives 1970 + 63 = 2033 as the last year.
constexpr i32 kFirstYear = 1970;
constexpr i32 kLastYear = 2033;
// The low 17 bits hold the time of day: 5 for the hour, 6 each for minute and second.
constexpr u32 kTimeMask = 0x1FFFF;

// Month length without assertions; the packed range holds no year where the
// divisible-by-4 rule is wrong (2000 is a leap year).
u32 month_length(u32 month, i64 year) {
  static const u8 kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Months count from zero, so 1 is February.
  if (month == 1 && year % 4 == 0) return 29;
  return kDays[month];
}

// Fields run from the year at the top to the second at the bottom, so later dates are larger
// numbers. 2 March 1971 04:05:06 is (1 << 26) | (2 << 22) | (2 << 17) | (4 << 12) | (5 << 6) | 6 =
// 75776326. Nothing is checked here; an oversized field would spill into its neighbour.
hx_datetime pack(u32 year, u32 month, u32 day, u32 hour, u32 minute, u32 second) {
  return ((year - kFirstYear) << 26) | (month << 22) | (day << 17) | (hour << 12) | (minute << 6) |
         second;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
i64 days_from_civil(i64 y, i64 m, i64 d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the end.
  y -= m <= 2;
  // Floor division into blocks of 400 years; the correction is needed because C++ division rounds
  // towards zero.
  const i64 era = (y >= 0 ? y : y - 399) / 400;
  const i64 yoe = y - era * 400;
  const i64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const i64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 moves the origin to 1970. For 1970-01-01 the counted
  // year is 1969, so era is 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil, with the same years that begin in March; the month comes out as
// 1 to 12.
void civil_from_days(i64 z, i64* y, i64* m, i64* d) {
  z += 719468;
  const i64 era = (z >= 0 ? z : z - 146096) / 146097;
  const i64 doe = z - era * 146097;
  // Takes out the leap days before dividing by 365; without that, days late in the block would
  // land in the following year.
  const i64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const i64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const i64 mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yoe + era * 400 + (*m <= 2);
}

// A broken-down time may carry a leap second as 60, which dt_make would refuse, so it is held at
// 59. A year outside the packed range gives DT_INVALID.
hx_datetime from_tm(const struct tm& t) {
  return dt_make(t.tm_year + 1900, static_cast<u32>(t.tm_mon), t.tm_mday,
                 static_cast<u32>(t.tm_hour), static_cast<u32>(t.tm_min),
                 static_cast<u32>(t.tm_sec > 59 ? 59 : t.tm_sec));
}

// Local-time conversion with daylight saving off, as the packed dates carry
// no zone; -1 on failure.
time_t to_time(hx_datetime dt) {
  struct tm t;
  dt_to_tm(dt, &t);
  return mktime(&t);
}

}  // namespace

// ---------------------------------------------------------------- building

hx_datetime dt_make(i32 year, u32 month, i32 day, u32 hour, u32 minute, u32 second) {
  // The month and the sign of the day are tested first, as month_length indexes a table by month
  // and the next line casts the day to unsigned.
  if (year < kFirstYear || year > kLastYear || month > 11 || day < 1 || hour > 23 || minute > 59 ||
      second > 59)
    return DT_INVALID;
  if (static_cast<u32>(day) > month_length(month, year)) return DT_INVALID;
  return pack(static_cast<u32>(year), month, static_cast<u32>(day), hour, minute, second);
}

hx_datetime dt_now() {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return DT_INVALID;
  struct tm t;
  if (localtime_r(&ts.tv_sec, &t) == nullptr) return DT_INVALID;
  return from_tm(t);
}

hx_datetime dt_today() {
  hx_datetime now = dt_now();
  // The failure value is passed on unmasked, since clearing its low bits could turn it into
  // something callers no longer recognise.
  return now == DT_INVALID ? now : (now & ~kTimeMask);
}

// ---------------------------------------------------------------- fields

u32 dt_year(hx_datetime dt) { return (dt >> 26) + kFirstYear; }
u32 dt_month(hx_datetime dt) { return (dt >> 22) & 0xF; }
u32 dt_day(hx_datetime dt) { return (dt >> 17) & 0x1F; }
u32 dt_hour(hx_datetime dt) { return (dt >> 12) & 0x1F; }
u32 dt_minute(hx_datetime dt) { return (dt >> 6) & 0x3F; }
u32 dt_second(hx_datetime dt) { return dt & 0x3F; }

// Needed because the bit fields are wider than the ranges: five bits can hold hour 31 and six bits
// minute 63.
bool dt_time_is_valid(hx_datetime dt) {
  return dt_hour(dt) <= 23 && dt_minute(dt) <= 59 && dt_second(dt) <= 59;
}

// The year needs no test, as six bits cannot leave 1970 to 2033. The month must pass before its
// length is looked up.
bool dt_is_valid(hx_datetime dt) {
  const u32 month = dt_month(dt);
  if (month > 11) return false;
  const u32 day = dt_day(dt);
  if (day < 1 || day > month_length(month, dt_year(dt))) return false;
  return dt_time_is_valid(dt);
}

u32 dt_days_in_month(u32 month, u32 year) {
  if (month > 11) {
    HX_FAIL("Bad month.");
    return 0;
  }
  HX_ASSERT(year >= 1970, "Year too small.");
  HX_ASSERT(year <= 2033, "Year too big.");
  return month_length(month, year);
}

const char* dt_month_name(u32 month) {
  if (month > 11) {
    HX_FAIL("Bad month number.");
    return "???";
  }
  return kMonthNames[month];
}

const char* dt_weekday_name(u32 day, bool short_name) {
  if (day > 6) {
    HX_FAIL("Bad argument.");
    return "???";
  }
  return short_name ? kShortDays[day] : kLongDays[day];
}

void dt_to_tm(hx_datetime dt, struct tm* out) {
  // Also zeroes the weekday and day of the year, which mktime works out itself.
  std::memset(out, 0, sizeof *out);
  out->tm_year = static_cast<int>(dt_year(dt)) - 1900;
  out->tm_mon = static_cast<int>(dt_month(dt));
  out->tm_mday = static_cast<int>(dt_day(dt));
  out->tm_hour = static_cast<int>(dt_hour(dt));
  out->tm_min = static_cast<int>(dt_minute(dt));
  out->tm_sec = static_cast<int>(dt_second(dt));
  // Zero states that daylight saving is off; a negative value would let mktime decide.
  out->tm_isdst = 0;
}

// ---------------------------------------------------------------- arithmetic

void dt_clear_time(hx_datetime* dt) {
  HX_ASSERT(dt_is_valid(*dt), "Argument date is illegal.");
  *dt &= ~kTimeMask;
}

hx_datetime dt_add(hx_datetime dt, i32 days, i32 hours, i32 minutes, i32 seconds) {
  if (!dt_is_valid(dt)) {
    HX_FAIL("Argument date is illegal.");
    return DT_INVALID;
  }
  // Carry through the fields with floor division, so a negative sum borrows.
  auto carry = [](i64* value, i64 unit) {
    i64 q = *value / unit;
    i64 r = *value % unit;
    if (r < 0) {
      r += unit;
      --q;
    }
    *value = r;
    return q;
  };
  // Widened to 64 bits first, so large i32 arguments cannot overflow the sums. The order matters,
  // because each field takes the carry of the one below: 23:59:59 plus 2 seconds gives second 1,
  // minute 0, hour 0 and one more day.
  i64 second = static_cast<i64>(dt_second(dt)) + seconds;
  i64 minute = static_cast<i64>(dt_minute(dt)) + minutes + carry(&second, 60);
  i64 hour = static_cast<i64>(dt_hour(dt)) + hours + carry(&minute, 60);
  i64 day_shift = static_cast<i64>(days) + carry(&hour, 24);

  // Moving one day at a time across month and year ends is exactly a shift
  // of the day number.
  const i64 day_number =
      days_from_civil(dt_year(dt), static_cast<i64>(dt_month(dt)) + 1, dt_day(dt)) + day_shift;
  i64 y, m, d;
  civil_from_days(day_number, &y, &m, &d);
  // Tested while still 64 bits wide, before the cast for dt_make.
  if (y < kFirstYear || y > kLastYear) return DT_INVALID;
  return dt_make(static_cast<i32>(y), static_cast<u32>(m - 1), static_cast<i32>(d),
                 static_cast<u32>(hour), static_cast<u32>(minute), static_cast<u32>(second));
}

hx_datetime dt_add_months(hx_datetime dt, i32 years, i32 months) {
  if (!dt_is_valid(dt)) {
    HX_FAIL("Argument date is illegal.");
    return DT_INVALID;
  }
  // Days up to 28 exist in every month, so the day can be kept as it is and never needs
  // shortening.
  if (dt_day(dt) < 1 || dt_day(dt) > 28) {
    HX_FAIL("Bad day.");
    return DT_INVALID;
  }
  // Months since January 1970. November 1999 plus 3 is 29 * 12 + 10 + 3 = 361, which splits into
  // year 30 and month 1, February 2000.
  i64 month_index = static_cast<i64>(dt_year(dt) - kFirstYear) * 12 + dt_month(dt) +
                    static_cast<i64>(years) * 12 + months;
  // Must come before the division, which would round a small negative index up to year 0.
  if (month_index < 0) return DT_INVALID;
  const i64 year = month_index / 12;
  if (year > 63) return DT_INVALID;
  // The low 22 bits, day and time, are carried over unchanged.
  hx_datetime result =
      static_cast<hx_datetime>((year << 26) | ((month_index % 12) << 22)) | (dt & 0x3FFFFF);
  HX_ASSERT(dt_is_valid(result), "result date is illegal.");
  return result;
}

i64 dt_difference(hx_datetime a, hx_datetime b) {
  if (!dt_is_valid(a)) {
    HX_FAIL("dt1 is illegal.");
    return 0;
  }
  if (!dt_is_valid(b)) {
    HX_FAIL("dt2 is illegal.");
    return 0;
  }
  // Within one day the seconds are subtracted directly, which needs no zone and no mktime.
  if ((a & ~kTimeMask) == (b & ~kTimeMask)) {
    auto tod = [](hx_datetime v) {
      return static_cast<i64>(dt_hour(v) * 3600 + dt_minute(v) * 60 + dt_second(v));
    };
    return tod(a) - tod(b);
  }
  const time_t ta = to_time(a);
  if (ta == static_cast<time_t>(-1)) {
    HX_FAIL("Tm1 didn't convert properly.");
    return 0;
  }
  const time_t tb = to_time(b);
  if (tb == static_cast<time_t>(-1)) {
    HX_FAIL("Tm2 didn't convert properly.");
    return 0;
  }
  // Positive when the first argument is the later one.
  return static_cast<i64>(ta) - static_cast<i64>(tb);
}

i64 dt_weekday(hx_datetime dt) {
  struct tm t;
  dt_to_tm(dt, &t);
  // Called for its side effect: it fills in tm_wday, where 0 is Sunday as in the name tables
  // above.
  if (mktime(&t) == static_cast<time_t>(-1)) {
    HX_FAIL("Bad datetime.");
    return 0;
  }
  HX_ASSERT(t.tm_wday >= 0 && t.tm_wday <= 6, "Bad result.");
  return t.tm_wday;
}

bool dt_time_in_range(hx_datetime lo, hx_datetime hi, hx_datetime v) {
  HX_ASSERT(dt_time_is_valid(lo), "arg_lo.");
  HX_ASSERT(dt_time_is_valid(hi), "Bad time: arg_hi.");
  HX_ASSERT(dt_time_is_valid(v), "Bad time: arg_v.");
  // Dates are dropped, and the packed time bits compare in clock order.
  const u32 l = lo & kTimeMask, h = hi & kTimeMask, t = v & kTimeMask;
  if (l <= h) return l <= t && t <= h;
  // A lower bound after the upper one means a range across midnight: 22:00 to 06:00 takes in 23:00
  // and 05:00 but not noon.
  return t >= l || t <= h;
}

// ---------------------------------------------------------------- text

void dt_date_text(hx_datetime dt, char* buf) {
  if (!dt_is_valid(dt)) {
    HX_FAIL("Illegal date.");
    std::snprintf(buf, DT_TEXT_SIZE, "%s", kNonDate);
    return;
  }
  std::snprintf(buf, DT_TEXT_SIZE, "%02u-%s-%04u", dt_day(dt), kMonthNames[dt_month(dt)],
                dt_year(dt));
}

void dt_time_text(hx_datetime dt, char* buf) {
  // Looks at the time bits alone, so a value whose date part is not valid can still have its time
  // printed.
  if (!dt_time_is_valid(dt)) {
    HX_FAIL("Illegal date.");
    std::snprintf(buf, DT_TEXT_SIZE, "%s", kNonDate);
    return;
  }
  std::snprintf(buf, DT_TEXT_SIZE, "%02u:%02u:%02u", dt_hour(dt), dt_minute(dt), dt_second(dt));
}

// Unlike the two functions above, this one treats an illegal date as ordinary input and writes the
// placeholder without raising a failure.
void dt_text(hx_datetime dt, char* buf) {
  if (!dt_is_valid(dt)) {
    std::snprintf(buf, DT_TEXT_SIZE, "%s", kNonDate);
    return;
  }
  std::snprintf(buf, DT_TEXT_SIZE, "%02u-%s-%04u %02u:%02u:%02u", dt_day(dt),
                kMonthNames[dt_month(dt)], dt_year(dt), dt_hour(dt), dt_minute(dt), dt_second(dt));
}

char* dt_utc_offset_text(char* buf) {
  // The offset comes straight from the local-time conversion of the clock,
  // so it stays right after the packed format's last year.
  std::snprintf(buf, 6, "+????");
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return buf;
  struct tm local;
  if (localtime_r(&ts.tv_sec, &local) == nullptr) return buf;
  // tm_gmtoff is in seconds east of UTC. An offset of -12600 gives -210 minutes and the text
  // "-0330".
  const long offset_minutes = local.tm_gmtoff / 60;  // towards zero
  const unsigned long magnitude =
      static_cast<unsigned long>(offset_minutes < 0 ? -offset_minutes : offset_minutes);
  const unsigned long hours = magnitude / 60, minutes = magnitude % 60;
  if (hours >= 25) return buf;
  char text[16];
  const int n = std::snprintf(text, sizeof text, "%c%02lu%02lu", offset_minutes < 0 ? '-' : '+',
                              hours, minutes);
  if (n != 5) {
    HX_FAIL("Result.");
    return buf;
  }
  // Five characters and the terminator; until here the buffer keeps its placeholder, which the
  // early returns rely on.
  std::memcpy(buf, text, 6);
  return buf;
}

// Returns the start of the offset text within the buffer, or the end of the placeholder for an
// illegal date. A full text takes 20 characters, a space, 5 for the offset and the terminator, 27
// bytes in all.
char* dt_text_with_zone(hx_datetime dt, char* buf) {
  if (!dt_is_valid(dt)) {
    HX_FAIL("Illegal date.");
    std::snprintf(buf, DT_TEXT_SIZE, "%s", kNonDate);
    return buf + std::strlen(buf);
  }
  dt_text(dt, buf);
  size_t n = std::strlen(buf);
  buf[n++] = ' ';
  dt_utc_offset_text(buf + n);
  return buf + n;
}

const char* dt_parse_date(const char* text, hx_datetime* out) {
  *out = DT_INVALID;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // Null and the length are tested first, so the fixed positions that follow are within the text.
  if (text == nullptr || std::strlen(text) != 11 || !digit(text[0]) || !digit(text[1]) ||
      text[2] != '-' || !letter(text[3]) || !letter(text[4]) || !letter(text[5]) ||
      text[6] != '-' || !digit(text[7]) || !digit(text[8]) || !digit(text[9]) || !digit(text[10]))
    return "Date format is dd-Mmm-yyyy.";
  // 12 stands for no match. The comparison respects case, so "JAN" passes the letter test but is
  // an unknown month.
  u32 month = 12;
  for (u32 m = 0; m < 12; ++m)
    if (std::strncmp(text + 3, kMonthNames[m], 3) == 0) month = m;
  if (month == 12) return "Unknown month. Use Jan, Feb, etc.";
  const i32 year =
      (text[7] - '0') * 1000 + (text[8] - '0') * 100 + (text[9] - '0') * 10 + (text[10] - '0');
  // Tested apart from dt_make to give its own message; what dt_make still refuses is a day the
  // month lacks, such as 31-Feb.
  if (year < kFirstYear || year > kLastYear) return "Year must be in the range [1970,2033].";
  const i32 day = (text[0] - '0') * 10 + (text[1] - '0');
  const hx_datetime dt = dt_make(year, month, day, 0, 0, 0);
  if (dt == DT_INVALID) return "Non-existent date.";
  *out = dt;
  return nullptr;
}

const char* dt_parse_date_or_any(const char* text, hx_datetime* out) {
  if (text != nullptr && std::strcmp(text, "*") == 0) {
    *out = DT_ANY;
    return nullptr;
  }
  return dt_parse_date(text, out);
}

// ---------------------------------------------------------------- with microseconds

void dt_tv_now(hx_datetime_tv* out) {
  if (out == nullptr) {
    HX_FAIL("NULL input!");
    return;
  }
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) {
    HX_FAIL("gettimeofday() failed! (errno=%d)", errno);
    out->date = DT_INVALID;
    out->usec = 0;
    return;
  }
  struct tm t;
  out->date = localtime_r(&tv.tv_sec, &t) == nullptr ? DT_INVALID : from_tm(t);
  // Stored even when the local-time conversion failed, so readers must check the date first.
  out->usec = static_cast<u32>(tv.tv_usec);
}

void dt_tv_text(const hx_datetime_tv* tv, char* buf) {
  if (!dt_is_valid(tv->date)) {
    std::snprintf(buf, DT_TEXT_SIZE, "%s", kNonDate);
    return;
  }
  const hx_datetime dt = tv->date;
  // The month is shifted to 1 to 12 for print, and microseconds are cut to milliseconds: 1999
  // prints as 001.
  std::snprintf(buf, DT_TEXT_SIZE, "%04u%02u%02u %02u:%02u:%02u.%03u", dt_year(dt),
                dt_month(dt) + 1, dt_day(dt), dt_hour(dt), dt_minute(dt), dt_second(dt),
                tv->usec / 1000);
}

double dt_tv_difference(const hx_datetime_tv* a, const hx_datetime_tv* b) {
  if (a == nullptr) {
    HX_FAIL("p_dt_tv1 is NULL!");
    return 0;
  }
  if (b == nullptr) {
    HX_FAIL("p_dt_tv2 is NULL!");
    return 0;
  }
  if (!dt_is_valid(a->date)) {
    HX_FAIL("dt1 is illegal.");
    return 0;
  }
  if (!dt_is_valid(b->date)) {
    HX_FAIL("dt2 is illegal.");
    return 0;
  }
  // Both dates go through mktime even within one day, unlike in dt_difference.
  const time_t ta = to_time(a->date);
  if (ta == static_cast<time_t>(-1)) {
    HX_FAIL("tm1 didn't convert properly.");
    return 0;
  }
  const time_t tb = to_time(b->date);
  if (tb == static_cast<time_t>(-1)) {
    HX_FAIL("tm2 didn't convert properly.");
    return 0;
  }
  return (static_cast<double>(ta) + a->usec / 1000000.0) -
         (static_cast<double>(tb) + b->usec / 1000000.0);
}

// Measured on the wall clock, so setting the clock in between changes the result.
double dt_tv_elapsed(const hx_datetime_tv* then) {
  hx_datetime_tv now;
  dt_tv_now(&now);
  return dt_tv_difference(&now, then);
}

// Works on the broken-down time directly and so is not bound to the packed years.
char* dt_clock_text(char* buf) {
  struct timespec ts;
  struct tm t;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || localtime_r(&ts.tv_sec, &t) == nullptr) {
    std::snprintf(buf, DT_TEXT_SIZE, "%s", kNonDate);
    return buf;
  }
  // Bounded fields of a broken-down time; the wider scratch buffer only
  // keeps the compiler's worst-case estimate happy.
  char text[96] = {};
  std::snprintf(text, sizeof text, "%04d%02d%02d %02d:%02d:%02d.%03d", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                static_cast<int>(ts.tv_nsec / 1000000));
  // Copies a fixed length; the zero-filled scratch buffer makes the bytes after the text defined.
  std::memcpy(buf, text, DT_TEXT_SIZE - 1);
  buf[DT_TEXT_SIZE - 1] = '\0';
  return buf;
}

// ---------------------------------------------------------------- monotonic clock

u64 dt_monotonic_ns() {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    HX_FAIL("Error getting time (errno=%d).", errno);
    return 0;
  }
  // The seconds are widened before the multiplication, so the product is formed in 64 bits.
  return static_cast<u64>(ts.tv_sec) * 1000000000u + static_cast<u64>(ts.tv_nsec);
}

// Derived from the nanosecond reading, so a failed clock gives 0 here as well.
u64 dt_monotonic_us() { return dt_ns_to_us(dt_monotonic_ns()); }
u64 dt_monotonic_ms() { return dt_ns_to_ms(dt_monotonic_ns()); }
