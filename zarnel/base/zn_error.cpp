/*
 * Turns error codes and stacks into log lines, report lines and new stacks, and writes the version
 * line, banner and end-of-run reports. The 9999 boundary in zn_error_is_severe decides both the
 * log level and the report prefix, so the two outputs agree on a stack's class. Both version
 * functions end in one formatter and differ in where their values come from. The run report needs
 * a timer filled earlier by zn_run_timer_start, with the same pair of clocks installed at both
 * readings. Shared state is the quiet level and the two clock pointers, none of them locked here.
 */
#include "zarnel/base/zn_error.h"

#include <cstdio>
#include <cstring>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_param.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/foundation/hx_string.h"
#include "halvex/foundation/hx_version.h"
#include "halvex/runtime/hx_usebanks.h"

i64 zn_quiet = 0;

namespace {

// Never null: both start at the system clocks, and zn_run_timer_set_clocks puts those back for a
// NULL argument, so callers need no check.
zn_wall_clock_fn g_wall_clock = dt_tv_now;
zn_monotonic_clock_fn g_monotonic_clock = dt_monotonic_us;

// The class prefix of a report line and the counter it adds to.
const char* class_prefix(u32 code, zn_report_counts* counts) {
  if (zn_error_is_severe(code)) {
    if (counts != nullptr) counts->severe++;
    return "S: ";
  }
  if (counts != nullptr) counts->errors++;
  return "E: ";
}

// The shared layout of both version lines. The word and the date may come
// from a peer or a stored record, so neither may stop the process: they are
// written as Halvex's banner writes an unusable identity.
void format_version(u32 version_word, u32 release_date, const char* revision, char* buffer) {
  // The fallback text stays in place unless the word passes the validity test, so the formatter
  // sees only valid words. The date below works the same way.
  char version[HX_VERSION_TEXT_SIZE] = "V?";
  if (hx_version_is_valid(version_word)) hx_version_format(version_word, version);
  char date[DT_TEXT_SIZE] = "no date";
  if (dt_is_valid(release_date)) dt_date_text(release_date, date);
  if (revision != nullptr && revision[0] != '\0')
    std::snprintf(buffer, ZN_VERSION_TEXT_SIZE, "%s (%s) r%s", version, date, revision);
  else
    std::snprintf(buffer, ZN_VERSION_TEXT_SIZE, "%s (%s)", version, date);
}

}  // namespace

// ------------------------------------------------------------------ class tests

bool zn_error_is_severe(u32 code) { return code > 9999; }

bool zn_error_needs_rollback(u32 code) {
  // The range takes in 10013 to 10017. Severity alone does not ask for a rollback: 10001 and 10018
  // are severe yet give false, while 6, 11 and 16 are not severe and give true.
  return code == ZN_ERROR_CORRUPTION || code == ZN_ERROR_FILE_IO ||
         code == ZN_ERROR_SHARED_BUFFER_CHANGED ||
         (code >= ZN_ERROR_DISK_LIMIT && code <= ZN_ERROR_CANCELLED);
}

bool zn_error_is_network_error(u32 code) { return code == ZN_ERROR_NETWORK; }

// ------------------------------------------------------------------ writers

void zn_error_log_stack(log_object* log, u64 es) {
  if (es == 0) {
    HX_FAIL("zn_error_log_stack: NULL error stack passed.");
    return;
  }
  const u32 level = zn_error_is_severe(es_code(es)) ? LOG_SEVERE : LOG_ERROR;
  // The file, function and line logged are those of this call, not of the code that reported the
  // error.
  log_errstack(log, level, __FILE__, "zn_error_log_stack", __LINE__, es);
}

void zn_error_write_stack(o_stream* stream, zn_report_counts* counts, u64 es) {
  if (es == 0) {
    HX_FAIL("zn_error_write_stack: NULL error stack passed.");
    return;
  }
  // Layout 4 is layout 1 without its final newline: the line ends here, once.
  os_put_string(stream, class_prefix(es_code(es), counts));
  os_put_line(stream, es_text(es, ES_LAYOUT_USER_NO_NEWLINE));
}

void zn_error_write_stack_destroy(o_stream* stream, zn_report_counts* counts, u64* es) {
  if (es == nullptr || *es == 0) {
    HX_FAIL("zn_error_write_stack_destroy: NULL error stack passed.");
    return;
  }
  // The text must be written before the free, since the stack is read here. Zeroing the handle
  // afterwards makes a second call with it assert rather than free twice.
  zn_error_write_stack(stream, counts, *es);
  es_free(*es);
  *es = 0;
}

// ------------------------------------------------------------------ constructors

u64 zn_error_create_not_supported(const char* reference, const char* text) {
  const u64 es =
      es_create(ZN_ERROR_NOT_SUPPORTED, "Internal reference #%s.", reference ? reference : "NULL");
  // The caller's text goes through "%s", so a percent sign in it is printed and not taken as a
  // format.
  if (text != nullptr) es_add(es, "%s", text);
  es_add(es, "This operation is not supported.");
  return es;
}

u64 zn_error_create_out_of_memory(const char* reference, bool failure_point, u64 requested) {
  const u64 es =
      es_create(ZN_ERROR_OUT_OF_MEMORY, "Internal reference #%s.", reference ? reference : "NULL");
  // The allocated and available figures are read while the report is built, so they may differ
  // from those at the moment the request failed.
  es_add(es, "Requested %lu Allocated %lu Available %lu (bytes).",
         static_cast<unsigned long>(requested),
         static_cast<unsigned long>(mb_thin_get_allocated_bytes(mb_thin_get_default_bank())),
         static_cast<unsigned long>(ms_get_available_memory()));
  if (failure_point) {
    es_add(es, "Failure point triggered.");
  } else {
    // The budget asserts when it was never started (a tool or test without
    // library initialisation): an out-of-memory report must not stop there.
    const char* reason = usebanks_is_initialised() ? usebanks_oom_reason_text() : nullptr;
    if (reason != nullptr) es_add(es, "%s", reason);
  }
  es_add(es, "Out of memory.");
  return es;
}

u64 zn_error_check_termination() {
  const u64 es = ms_check_termination();
  // The new code makes zn_error_needs_rollback true for a terminated operation; the messages stay
  // as they were.
  if (es != 0) es_set_code(es, ZN_ERROR_CANCELLED);
  return es;
}

u64 zn_check_block_size(i64 value) {
  // Both tests are needed: 0 is a multiple of 512 but below the minimum, and 1000 is in range but
  // leaves 488.
  if (value >= ZN_BLOCK_SIZE_MIN && value <= ZN_BLOCK_SIZE_MAX &&
      value % ZN_BLOCK_SIZE_MULTIPLE == 0)
    return 0;
  char max[30];
  misc_usize_to_text(static_cast<u64>(ZN_BLOCK_SIZE_MAX), max);
  return es_create(ZN_ERROR_INVALID_ARGUMENT,
                   "The value %ld is not a multiple of %d between %lu and %s.",
                   static_cast<long>(value), static_cast<int>(ZN_BLOCK_SIZE_MULTIPLE),
                   static_cast<unsigned long>(ZN_BLOCK_SIZE_MIN), max);
}

// ------------------------------------------------------------------ version and banner

char* zn_version_text(char* buffer) {
  if (zn_quiet != 0) {
    std::strcpy(buffer, " ");
    return buffer;
  }
  format_version(hx_identity_version(), hx_identity_release_date(), hx_identity_revision(), buffer);
  return buffer;
}

char* zn_version_text_of(u32 version_word, u32 release_date, u32 revision_number, char* buffer) {
  char revision[16] = "";
  // A zero version word drops the revision as well. The largest u32 has 10 digits, so 16 bytes are
  // enough.
  if (version_word != 0 && revision_number != 0)
    std::snprintf(revision, sizeof revision, "%u", revision_number);
  format_version(version_word, release_date, revision, buffer);
  return buffer;
}

u32 zn_revision_number() {
  u32 n = 0;
  // A failed extraction gives 0, so callers cannot tell it from a revision that is really 0.
  if (!hx_string_extract_u32(hx_identity_revision(), &n)) return 0;
  return n;
}

void zn_report_banner(o_stream* stream, bool underline) {
  if (zn_quiet != 0) return;
  char version[ZN_VERSION_TEXT_SIZE];
  zn_version_text(version);
  const char* program = hx_identity_program_name();
  const char* edition = hx_identity_release_type();
  os_printf(stream, "%s %s %s", program, edition, version);
  if (!underline) return;
  // The 2 counts the blanks between the three parts: lengths 4, 3 and 12 give 21 dashes. Without
  // underline no newline is written, so the line is left open for the caller.
  const u64 n = std::strlen(program) + std::strlen(edition) + std::strlen(version) + 2;
  os_put_string(stream, "\n");
  for (u64 i = 0; i < n; i++) os_put_bytes(stream, "-", 1);
  os_put_string(stream, "\n");
}

// ------------------------------------------------------------------ run timer and reports

void zn_run_timer_set_clocks(zn_wall_clock_fn wall, zn_monotonic_clock_fn monotonic_us) {
  g_wall_clock = wall != nullptr ? wall : dt_tv_now;
  g_monotonic_clock = monotonic_us != nullptr ? monotonic_us : dt_monotonic_us;
}

void zn_run_timer_start(zn_run_timer* timer) {
  // Wall clock first, then monotonic, the same order as in zn_report_run_time, so the small delay
  // between the readings falls alike on both intervals.
  g_wall_clock(&timer->start_wall);
  timer->start_us = g_monotonic_clock();
}

void zn_report_run_time(o_stream* stream, zn_report_counts* counts, const zn_run_timer* timer) {
  if (zn_quiet != 0) return;
  hx_datetime_tv end_wall;
  g_wall_clock(&end_wall);
  const u64 end_us = g_monotonic_clock();

  // Tested before subtracting because the values are unsigned: a smaller end would wrap to a huge
  // running time. Normally 5000000 to 7500000 gives 2.5 seconds.
  const bool backwards = end_us < timer->start_us;
  const double running = backwards ? 0.0 : static_cast<double>(end_us - timer->start_us) / 1e6;
  bool skew = backwards;
  // dt_tv_difference asserts on a reading that is no date (the packed date
  // ends with 2033): such a run is compared on the monotonic clock only.
  if (dt_is_valid(timer->start_wall.date) && dt_is_valid(end_wall.date)) {
    const double wall = dt_tv_difference(&end_wall, &timer->start_wall);
    // Checked in both directions, as the wall clock may be set forward or back during a run. A
    // wall difference of 3.5 against 2.0 running is skew; a gap of exactly 1.0 is not.
    if (wall - running > 1.0 || running - wall > 1.0) skew = true;
  }

  char start_text[DT_TEXT_SIZE];
  char end_text[DT_TEXT_SIZE];
  dt_text(timer->start_wall.date, start_text);
  dt_text(end_wall.date, end_text);
  // Microseconds are cut to milliseconds, not rounded: 987654 prints as 987, and 5000 as 005.
  os_printf(stream, "\nStarted at %s.%03u\nEnded   at %s.%03u\nRunning time was %.2f seconds.\n",
            start_text, timer->start_wall.usec / 1000, end_text, end_wall.usec / 1000, running);
  if (skew) {
    os_put_string(stream, "W: Clock skew detected.\n");
    if (counts != nullptr) counts->warnings++;
  }
}

void zn_report_memory(o_stream* stream) {
  if (zn_quiet != 0) return;
  // The figure is the bank's peak, not a sum over all allocations, and the division drops the
  // remainder: 2047 bytes print as 1K.
  os_printf(stream, "Total memory malloced was %luK.\n",
            static_cast<unsigned long>(mb_thin_get_peak_bytes(mb_thin_get_default_bank()) / 1024));
}
