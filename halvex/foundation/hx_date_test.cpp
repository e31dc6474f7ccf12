/*
 * Runs the packed-date functions against literal expected values, mostly through tables of cases
 * walked by a loop, so a new case is a new row. Results are compared as text via text_of where a
 * readable mismatch helps, and as raw hx_datetime values elsewhere. Tests that depend on the zone
 * or the clock hold a ScopedZone for as long as they need it, which pins TZ and puts the previous
 * setting back afterwards. Broken preconditions are checked by the wording of the assertion they
 * raise.
 */
#include "halvex/foundation/hx_date.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "halvex/foundation/hx_assert.h"

namespace {

// Zone-dependent functions run under fixed POSIX zones.
class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    const char* old = std::getenv("TZ");
    // The old value is copied into a string before setenv runs, since the pointer from getenv may
    // no longer be usable once the environment changes.
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ; localtime_r is not required to look at the variable
    // by itself.
    tzset();
  }
  ~ScopedZone() {
    // An unset TZ and an empty one mean different things to the C library, so had_ decides between
    // setting and unsetting.
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_;
  std::string old_;
};

std::string text_of(hx_datetime dt) {
  char buf[DT_TEXT_SIZE];
  dt_text(dt, buf);
  // Builds the returned string from buf before the array goes out of scope.
  return buf;
}

// Months count from 0, so {2024, 1, 29} is 29 February of a leap year and passes, while the same
// day in 2023 fails and month 12 is out of range. The year 2000 row covers the century rule:
// divisible by 400, hence a leap year.
TEST(DateTest, MakeChecksEveryField) {
  struct Case {
    i32 year;
    u32 month;
    i32 day;
    u32 hour, minute, second;
    bool valid;
  } cases[] = {
      {2024, 1, 29, 0, 0, 0, true},  {2023, 1, 29, 0, 0, 0, false},
      {2034, 0, 1, 0, 0, 0, false},  {1969, 11, 31, 0, 0, 0, false},
      {1970, 0, 1, 0, 0, 0, true},   {2033, 11, 31, 23, 59, 59, true},
      {2021, 3, 31, 0, 0, 0, false}, {2021, 12, 1, 0, 0, 0, false},
      {2021, 0, 0, 0, 0, 0, false},  {2021, 0, 1, 24, 0, 0, false},
      {2021, 0, 1, 0, 60, 0, false}, {2021, 0, 1, 0, 0, 60, false},
      {2000, 1, 29, 12, 0, 0, true},
  };
  for (const Case& c : cases) {
    hx_datetime dt = dt_make(c.year, c.month, c.day, c.hour, c.minute, c.second);
    EXPECT_EQ(dt != DT_INVALID, c.valid) << c.year << "-" << c.month << "-" << c.day;
    // Fields are read back only from dates that should pack; DT_INVALID has no meaningful fields.
    if (c.valid) {
      EXPECT_TRUE(dt_is_valid(dt));
      EXPECT_EQ(dt_year(dt), static_cast<u32>(c.year));
      EXPECT_EQ(dt_day(dt), static_cast<u32>(c.day));
    }
  }
  EXPECT_FALSE(dt_is_valid(DT_INVALID));
  EXPECT_LT(dt_make(2021, 0, 1, 0, 0, 0), dt_make(2021, 0, 1, 0, 0, 1));  // time order
}

// Each row carries a span over a field boundary. Taking 31 seconds from 1 March 2024 00:00:30
// lands on 29 February 23:59:59, and 90 minutes plus 3600 seconds make 02:30. The last two rows
// step one second past either end of the packed range, which text_of shows as "<non-date>".
TEST(DateTest, AddCarriesAcrossFields) {
  struct Case {
    hx_datetime start;
    i32 days, hours, minutes, seconds;
    const char* result;
  } cases[] = {
      {dt_make(2020, 11, 31, 23, 0, 0), 1, 0, 0, 0, "01-Jan-2021 23:00:00"},
      {dt_make(2020, 11, 31, 23, 0, 0), 0, 2, 0, 0, "01-Jan-2021 01:00:00"},
      {dt_make(2021, 2, 1, 0, 0, 0), -1, 0, 0, 0, "28-Feb-2021 00:00:00"},
      {dt_make(2024, 2, 1, 0, 0, 30), 0, 0, 0, -31, "29-Feb-2024 23:59:59"},
      {dt_make(2021, 0, 1, 0, 0, 0), 365, 0, 0, 0, "01-Jan-2022 00:00:00"},
      {dt_make(2021, 0, 1, 0, 0, 0), 0, 0, 90, 3600, "01-Jan-2021 02:30:00"},
      {dt_make(1970, 0, 1, 0, 0, 0), 0, 0, 0, -1, "<non-date>"},
      {dt_make(2033, 11, 31, 23, 59, 59), 0, 0, 0, 1, "<non-date>"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text_of(dt_add(c.start, c.days, c.hours, c.minutes, c.seconds)), c.result)
        << text_of(c.start);
  EXPECT_EQ(hx::assertion_message([] { dt_add(DT_INVALID, 1, 0, 0, 0); }),
            "Argument date is illegal.");
}

TEST(DateTest, AddMonths) {
  // November is 10, and 10 + 3 = 13 wraps to month 1 of the next year.
  EXPECT_EQ(text_of(dt_add_months(dt_make(2021, 10, 15, 8, 0, 0), 0, 3)), "15-Feb-2022 08:00:00");
  // February is 1, and 1 - 2 = -1 wraps to December with a further year borrowed: 2021 - 1 - 1 =
  // 2019.
  EXPECT_EQ(text_of(dt_add_months(dt_make(2021, 1, 15, 8, 0, 0), -1, -2)), "15-Dec-2019 08:00:00");
  EXPECT_EQ(dt_add_months(dt_make(2033, 0, 1, 0, 0, 0), 1, 0), DT_INVALID);
  EXPECT_EQ(dt_add_months(dt_make(1970, 0, 1, 0, 0, 0), 0, -1), DT_INVALID);
  // Day 30 exists in January but not in February, which is why days above 28 are refused whatever
  // the target month.
  EXPECT_EQ(hx::assertion_message([] { dt_add_months(dt_make(2021, 0, 30, 0, 0, 0), 0, 1); }),
            "Bad day.");
}

TEST(DateTest, DifferenceAndWeekday) {
  // UTC has no daylight-saving changes, so the expected seconds hold on any host.
  ScopedZone zone("UTC");
  EXPECT_EQ(dt_difference(dt_make(2021, 0, 1, 10, 0, 5), dt_make(2021, 0, 1, 9, 0, 0)), 3605);
  // One hour to midnight plus the whole of 1 January.
  EXPECT_EQ(dt_difference(dt_make(2021, 0, 2, 0, 0, 0), dt_make(2020, 11, 31, 23, 0, 0)),
            3600 + 86400);
  EXPECT_EQ(dt_weekday(dt_make(2021, 2, 5, 0, 0, 0)), 5);  // a Friday
  EXPECT_EQ(hx::assertion_message([] { dt_difference(DT_INVALID, dt_make(2021, 0, 1, 0, 0, 0)); }),
            "dt1 is illegal.");
  hx_datetime_tv a{dt_make(2021, 0, 1, 0, 0, 1), 250000};
  hx_datetime_tv b{dt_make(2021, 0, 1, 0, 0, 0), 500000};
  // The microsecond part alone is negative (250000 - 500000), so it has to be taken off the whole
  // second: 1 - 0.25 = 0.75.
  EXPECT_DOUBLE_EQ(dt_tv_difference(&a, &b), 0.75);
}

TEST(DateTest, TimeInRange) {
  auto t = [](u32 h, u32 m) { return dt_make(2021, 0, 1, h, m, 0); };
  struct Case {
    hx_datetime lo, hi, v;
    bool in;
  } cases[] = {
      {t(22, 0), t(2, 0), t(1, 0), true},   {t(22, 0), t(2, 0), t(12, 0), false},
      {t(9, 0), t(17, 0), t(12, 0), true},  {t(9, 0), t(17, 0), t(17, 0), true},
      {t(9, 0), t(17, 0), t(17, 1), false}, {t(22, 0), t(2, 0), t(22, 0), true},
  };
  // Both ends belong to the range: 17:00 is inside 9:00-17:00 and 17:01 is not. With 22:00-2:00
  // the range wraps, so 1:00 is inside and 12:00 outside.
  for (const Case& c : cases) EXPECT_EQ(dt_time_in_range(c.lo, c.hi, c.v), c.in);
}

TEST(DateTest, Texts) {
  char buf[DT_TEXT_SIZE];
  const hx_datetime dt = dt_make(2021, 2, 5, 7, 8, 9);
  dt_date_text(dt, buf);
  EXPECT_STREQ(buf, "05-Mar-2021");
  dt_time_text(dt, buf);
  EXPECT_STREQ(buf, "07:08:09");
  EXPECT_EQ(text_of(dt), "05-Mar-2021 07:08:09");
  EXPECT_EQ(text_of(DT_INVALID), "<non-date>");
  // 123999 microseconds must print as .123: the milliseconds are cut off, not rounded to .124.
  hx_datetime_tv tv{dt, 123999};
  dt_tv_text(&tv, buf);
  EXPECT_STREQ(buf, "20210305 07:08:09.123");
  EXPECT_EQ(hx::assertion_message([&] { dt_date_text(DT_INVALID, buf); }), "Illegal date.");
  EXPECT_STREQ(dt_month_name(11), "Dec");
  EXPECT_STREQ(dt_weekday_name(0, true), "Sun");
  EXPECT_STREQ(dt_weekday_name(6, false), "Saturday");
  EXPECT_EQ(hx::assertion_message([] { dt_month_name(12); }), "Bad month number.");
  EXPECT_EQ(hx::assertion_message([] { dt_weekday_name(7, true); }), "Bad argument.");
  EXPECT_EQ(dt_days_in_month(1, 2024), 29u);
  EXPECT_EQ(dt_days_in_month(1, 2023), 28u);
  // Month 0 is valid, so the year check is the one that fires.
  EXPECT_EQ(hx::assertion_message([] { dt_days_in_month(0, 2034); }), "Year too big.");
}

TEST(DateTest, UtcOffsetFollowsTheZone) {
  struct Case {
    const char* tz;
    const char* offset;
  } cases[] = {{"UTC", "+0000"}, {"XYZ-1:30", "+0130"}, {"XYZ5", "-0500"}, {"XYZ-14", "+1400"}};
  // POSIX zone strings count hours west of UTC as positive, so "XYZ-1:30" lies east and reads
  // "+0130", while "XYZ5" reads "-0500". The zone object lives for one iteration, restoring TZ
  // before the next case sets its own.
  for (const Case& c : cases) {
    ScopedZone zone(c.tz);
    char buf[DT_TEXT_SIZE];
    EXPECT_STREQ(dt_utc_offset_text(buf), c.offset) << c.tz;
    char* offset = dt_text_with_zone(dt_make(2021, 2, 5, 7, 8, 9), buf);
    // offset points into buf, just past the date, time and blank, so both checks read the same
    // buffer.
    EXPECT_STREQ(offset, c.offset);
    EXPECT_EQ(std::string(buf), std::string("05-Mar-2021 07:08:09 ") + c.offset);
  }
}

TEST(DateTest, ParseDate) {
  struct Case {
    const char* text;
    const char* error;
    hx_datetime result;
  } cases[] = {
      {"05-Mar-2021", nullptr, dt_make(2021, 2, 5, 0, 0, 0)},
      {"05-MAR-2021", "Unknown month. Use Jan, Feb, etc.", DT_INVALID},
      {"5-Mar-2021", "Date format is dd-Mmm-yyyy.", DT_INVALID},
      {"05-Mar-2021 ", "Date format is dd-Mmm-yyyy.", DT_INVALID},
      {"05-Mar-2034", "Year must be in the range [1970,2033].", DT_INVALID},
      {"30-Feb-2021", "Non-existent date.", DT_INVALID},
      {"00-Feb-2021", "Non-existent date.", DT_INVALID},
  };
  for (const Case& c : cases) {
    // Starts at a value other than DT_INVALID, so a failing parse that left the output untouched
    // would be noticed.
    hx_datetime out = 0;
    const char* error = dt_parse_date(c.text, &out);
    if (c.error)
      EXPECT_STREQ(error, c.error) << c.text;
    else
      EXPECT_EQ(error, nullptr) << c.text;
    EXPECT_EQ(out, c.result) << c.text;
  }
  hx_datetime any = 0;
  EXPECT_EQ(dt_parse_date_or_any("*", &any), nullptr);
  EXPECT_EQ(any, DT_ANY);
}

TEST(DateTest, ClockReadings) {
  ScopedZone zone("UTC");
  const time_t before = time(nullptr);
  const hx_datetime now = dt_now();
  struct tm t;
  // With the zone pinned to UTC, gmtime_r gives the same calendar fields that the local-time
  // functions should report.
  gmtime_r(&before, &t);
  ASSERT_TRUE(dt_is_valid(now));
  EXPECT_EQ(dt_year(now), static_cast<u32>(t.tm_year + 1900));
  // The low 17 bits hold hour, minute and second, which dt_today must have cleared.
  EXPECT_EQ(dt_today() & 0x1FFFF, 0u);

  char buf[DT_TEXT_SIZE];
  dt_clock_text(buf);
  EXPECT_EQ(std::strlen(buf), 21u);  // yyyymmdd hh:mm:ss.mmm
  EXPECT_EQ(std::string(buf, 4), std::to_string(t.tm_year + 1900));

  const u64 a = dt_monotonic_ns();
  // Equal readings are accepted, since two calls may fall within one clock tick.
  EXPECT_LE(a, dt_monotonic_ns());
  // Both sides of the rounding point: 1499999 + 500000 falls one short of 2000000 and gives 1,
  // while 1500000 reaches it and gives 2.
  EXPECT_EQ(dt_ns_to_ms(1499999), 1u);
  EXPECT_EQ(dt_ns_to_ms(1500000), 2u);
  EXPECT_EQ(dt_ns_to_us(1499), 1u);
  EXPECT_EQ(dt_ns_to_us(1500), 2u);
}

}  // namespace
