/*
 * Turns a running count of finished items into rate-limited log lines and, when an observe object
 * is given, into published values. The set, add and callback calls all end in update_locked, which
 * decides whether a line is due, while start and finish log directly. Updates hold the report's
 * mutex through the logging, so lines and fields change together. Start has to come before finish,
 * because the elapsed time is measured from it.
 */
#include "halvex/disk/hx_progress.h"

#include <cstdio>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_date.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"

namespace {

// Shared by all reports and not guarded by any mutex, so change it only while no other thread uses
// a report.
hx_progress_clock_fn g_clock = nullptr;

u64 now_us() { return g_clock ? g_clock() : dt_monotonic_us(); }

void note(hx_progress* p, const char* format, ...) __attribute__((format(printf, 2, 3)));
void note(hx_progress* p, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_vprintf(p->log, LOG_NOTICE, nullptr, nullptr, 0, format, args);
  va_end(args);
}

// A product of a large total and 100 would wrap in 64 bits.
u64 percent_of(u64 done, u64 total) {
  // Tested first because the division below would otherwise divide by zero.
  if (total == 0) return 0;
  u64 d = done < total ? done : total;
  u64 pct = static_cast<u64>(static_cast<unsigned __int128>(d) * 100 / total);
  return pct > 99 ? 99 : pct;
}

// The caller holds p->lock. The count is stored even when no line is due, and percent_shown moves
// only with a logged line, so a percentage held back by the interval is still seen as new on the
// next call. With total 200, done 4 gives 2; if that comes too early, a later call with 4 logs it.
void update_locked(hx_progress* p, u64 done) {
  p->done = done;
  u64 pct = percent_of(done, p->total);
  // percent_shown starts at 0, so a report still at 0 percent logs nothing, and the clock is not
  // read when nothing changed.
  if (pct == p->percent_shown) return;
  u64 now = now_us();
  if (now < p->next_report_time) return;
  p->percent_shown = pct;
  // Counted from now and not from the old deadline, so a long silence is not followed by a burst
  // of lines.
  p->next_report_time = now + HX_PROGRESS_INTERVAL_US;
  note(p, "%s (%lu%% complete)", rope_cstr(&p->description), static_cast<unsigned long>(pct));
}

// Gives the percentage last logged, not one worked out from done, so observers and the log agree.
u64 observe_percent(void* context, char* value) {
  auto* p = static_cast<hx_progress*>(context);
  hx_mutex_lock(p->lock);
  std::snprintf(value, 128, "%lu", static_cast<unsigned long>(p->percent_shown));
  hx_mutex_unlock(p->lock);
  return 0;
}

u64 observe_total(void* context, char* value) {
  auto* p = static_cast<hx_progress*>(context);
  hx_mutex_lock(p->lock);
  std::snprintf(value, 128, "%lu", static_cast<unsigned long>(p->total));
  hx_mutex_unlock(p->lock);
  return 0;
}

}  // namespace

void hx_progress_set_clock(hx_progress_clock_fn fn) { g_clock = fn; }

hx_progress* hx_progress_create(log_object* log, const char* description, u64 total,
                                hx_observe_t* observe) {
  auto* p = static_cast<hx_progress*>(mb_allocate(sizeof(hx_progress)));
  p->mag1 = HX_PROGRESS_MAG1;
  p->log = log;
  p->observe = observe;
  p->start_time = 0;
  rope_init_cstr(&p->description, description);
  p->lock = hx_mutex_create_printf(HX_MUTEX_NO_LEVEL, "progress mutex: %s", description);
  p->done = 0;
  p->percent_shown = 0;
  p->total = total;
  p->next_report_time = 0;
  p->mag2 = HX_PROGRESS_MAG2;
  // Registration comes last because the observe functions use the lock and the counters, which
  // must be set up by then.
  if (observe) {
    hx_observe_attach(observe, p);
    u64 es = hx_observe_register(observe, observe_percent, p, "Percent Complete", 0);
    // The first failure skips the second registration. Creation still succeeds, and the error's
    // text is published in place of the description.
    if (!es) es = hx_observe_register(observe, observe_total, p, "Total Items", 0);
    if (es) {
      hx_observe_set_value(observe, "Progress Description", es_text(es, ES_LAYOUT_USER_NO_NEWLINE),
                           0);
      es_free(es);
    } else {
      hx_observe_set_value(observe, "Progress Description", description, 0);
    }
  }
  return p;
}

hx_progress* hx_progress_create_va(log_object* log, u64 total, hx_observe_t* observe,
                                   const char* format, va_list args) {
  // The formatted text is needed only until hx_progress_create returns.
  rope* d = rope_create_vprintf(format, args);
  hx_progress* p = hx_progress_create(log, rope_cstr(d), total, observe);
  rope_destroy(d);
  return p;
}

hx_progress* hx_progress_create_printf(log_object* log, u64 total, hx_observe_t* observe,
                                       const char* format, ...) {
  va_list args;
  va_start(args, format);
  hx_progress* p = hx_progress_create_va(log, total, observe, format, args);
  va_end(args);
  return p;
}

void hx_progress_check(const hx_progress* p) {
  HX_GUARD_CHECK(p, HX_PROGRESS_MAG1, HX_PROGRESS_MAG2, "hx_progress_check: Progress is NULL.",
                 "hx_progress_check: Mag1.", "hx_progress_check: Mag2.");
}

// Logs nothing itself; the next update computes its percentage against the new total.
void hx_progress_set_total(hx_progress* p, u64 total) {
  hx_progress_check(p);
  hx_mutex_lock(p->lock);
  p->total = total;
  hx_mutex_unlock(p->lock);
}

void hx_progress_start(hx_progress* p) {
  hx_progress_check(p);
  hx_mutex_lock(p->lock);
  p->start_time = now_us();
  // Holds the first percentage line back for a full interval after the opening line.
  p->next_report_time = p->start_time + HX_PROGRESS_INTERVAL_US;
  note(p, "%s...", rope_cstr(&p->description));
  hx_mutex_unlock(p->lock);
}

void hx_progress_set_done(hx_progress* p, u64 done) {
  hx_progress_check(p);
  hx_mutex_lock(p->lock);
  update_locked(p, done);
  hx_mutex_unlock(p->lock);
}

u64 hx_progress_add_done(hx_progress* p, u64 delta) {
  hx_progress_check(p);
  hx_mutex_lock(p->lock);
  // The old count is read under the lock, so additions from several threads are not lost.
  update_locked(p, p->done + delta);
  hx_mutex_unlock(p->lock);
  return ms_check_termination();
}

u64 hx_progress_callback(hx_progress* p, u64 done, void*) {
  hx_progress_set_done(p, done);
  return ms_check_termination();
}

// Sets the percentage without update_locked, so neither the interval nor the cap of 99 applies.
// After a failure percent_shown keeps its last value.
void hx_progress_finish(hx_progress* p, u64 es) {
  hx_progress_check(p);
  hx_mutex_lock(p->lock);
  u64 now = now_us();
  // The times are unsigned, so a clock that went backwards would make the subtraction wrap to a
  // huge value. Otherwise the division drops the fraction: 3500000 microseconds are 3 seconds.
  bool skew = now < p->start_time;
  unsigned long seconds = skew ? 0 : static_cast<unsigned long>((now - p->start_time) / 1000000);
  const char* d = rope_cstr(&p->description);
  if (!es) {
    p->percent_shown = 100;
    note(p, "%s (%lu%% complete)", d, 100ul);
    if (skew)
      note(p, "%s completed after unknown time. Clock skew detected.", d);
    else
      note(p, "%s completed after %lu seconds.", d, seconds);
  } else if (skew) {
    log_printf_errstack(p->log, LOG_NOTICE, es, nullptr, nullptr, 0,
                        "%s failed after unknown time. Clock skew detected.", d);
  } else {
    log_printf_errstack(p->log, LOG_NOTICE, es, nullptr, nullptr, 0, "%s failed after %lu seconds.",
                        d, seconds);
  }
  hx_mutex_unlock(p->lock);
}

hx_observe_t* hx_progress_get_observe(hx_progress* p) {
  hx_progress_check(p);
  return p->observe;
}

void hx_progress_destroy(hx_progress* p) {
  hx_progress_check(p);
  // The observe functions lock p->lock, so they are withdrawn before the mutex is destroyed.
  // Errors are freed and dropped, so that teardown runs to its end.
  if (p->observe) {
    u64 es = hx_observe_remove(p->observe, "Progress Description", 0);
    if (es) es_free(es);
    es = hx_observe_deregister(p->observe, p, "Percent Complete", false, 0);
    if (es) es_free(es);
    es = hx_observe_deregister(p->observe, p, "Total Items", false, 0);
    if (es) es_free(es);
    hx_observe_detach(p->observe, p);
  }
  hx_mutex_destroy(p->lock);
  rope_finalise(&p->description);
  p->mag1 = HX_PROGRESS_MAG1_DESTROYED;
  p->mag2 = HX_PROGRESS_MAG2_DESTROYED;
  mb_free(p);
}
