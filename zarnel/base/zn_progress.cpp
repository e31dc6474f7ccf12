/*
 * Passes progress calls on to Halvex's hx_progress functions and adds a way to stop a long
 * operation from inside its own loop. A caller creates and starts a report, then updates it at
 * each step. The checking update returns an error stack when the step should be the last, and the
 * caller hands that error to finish before it destroys the report. The only state kept here is the
 * test step hook and its context, shared by all reports.
 */
#include "zarnel/base/zn_progress.h"

#include <atomic>
#include <cstdarg>
#include <cstring>

#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"

namespace {

std::atomic<zn_progress_step_hook> g_step_hook{nullptr};
std::atomic<void*> g_step_context{nullptr};

}  // namespace

hx_progress* zn_progress_create(log_object* log, const char* description, u64 total,
                                hx_observe_t* observe) {
  return hx_progress_create(log, description, total, observe);
}

hx_progress* zn_progress_create_format(log_object* log, u64 total, hx_observe_t* observe,
                                       const char* format, ...) {
  va_list args;
  va_start(args, format);
  hx_progress* progress = hx_progress_create_va(log, total, observe, format, args);
  va_end(args);
  return progress;
}

void zn_progress_set_total(hx_progress* progress, u64 total) {
  hx_progress_set_total(progress, total);
}

void zn_progress_start(hx_progress* progress) { hx_progress_start(progress); }

void zn_progress_update(hx_progress* progress, u64 done) { hx_progress_set_done(progress, done); }

// The items are stored before the checks, so the report shows the step reached even when this
// update cancels.
u64 zn_progress_update_check_cancel(hx_progress* progress, u64 done, bool, log_object*) {
  hx_progress_set_done(progress, done);
  if (zn_progress_step_hook hook = g_step_hook.load(std::memory_order_acquire))
    hook(done, g_step_context.load(std::memory_order_acquire));
  // A stopping server outranks a client's cancel: its texts tell the log
  // why every operation ended at once.
  u64 es = zn_error_check_termination();
  if (es != 0) return es;
  hx_observe_t* observe = hx_progress_get_observe(progress);
  // With no observe object there is no client to ask, and only a termination can stop the
  // operation.
  if (observe == nullptr) return 0;
  hx_observe_pair pair;
  hx_observe_get(observe, ZN_PROGRESS_CANCEL_KEY, 0, &pair);
  // Exactly the one value: a client that wants to cancel sends "TRUE", and
  // anything looser could stop a long repair on a stray value.
  if (std::strcmp(pair.value, ZN_PROGRESS_CANCEL_VALUE) != 0) return 0;
  return es_create(ZN_ERROR_CANCELLED, "Transaction has been canceled.");
}

void zn_progress_finish(hx_progress* progress, u64 es) { hx_progress_finish(progress, es); }

void zn_progress_destroy(hx_progress* progress) { hx_progress_destroy(progress); }

void zn_progress_check(const hx_progress* progress) { hx_progress_check(progress); }

// The context is stored first, so an update that sees the new hook also sees the context that
// belongs to it.
void zn_progress_set_step_hook(zn_progress_step_hook hook, void* context) {
  g_step_context.store(context, std::memory_order_release);
  g_step_hook.store(hook, std::memory_order_release);
}
