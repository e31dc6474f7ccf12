// Progress of the block store's long operations (compaction, liberation,
// verification, index loading, defragmentation): thin wrappers over
// Halvex's progress report (halvex/disk/hx_progress.h) that add a printf
// description and a cancellation check on every update.
//
// Cancellation: zn_progress_update_check_cancel stops the operation at its
// next step when the process is terminating or the calling thread was told
// to stop, and when the report's observe object (the transaction's) holds
// the observation "Cancel Transaction" with the value exactly "TRUE". Both
// answer 10017 (ZN_ERROR_CANCELLED); the caller stops its loop, finishes the
// report with that error (so the log says "... failed after N seconds.")
// and returns it.
//
// Ownership and thread safety: as hx_progress. The report keeps the log and
// the observe object, which must outlive it; updates may come from several
// threads.
#ifndef ZARNEL_BASE_ZN_PROGRESS_H
#define ZARNEL_BASE_ZN_PROGRESS_H

#include "halvex/disk/hx_progress.h"
#include "halvex/foundation/hx_types.h"

struct hx_observe_t;
struct log_object;

// The observation a client sets on its transaction to cancel it, and the
// one value that cancels.
inline constexpr const char* ZN_PROGRESS_CANCEL_KEY = "Cancel Transaction";
inline constexpr const char* ZN_PROGRESS_CANCEL_VALUE = "TRUE";

// A report of `total` items (0: unknown) under `description`, publishing
// on `observe` when not NULL. Freed by zn_progress_destroy.
hx_progress* zn_progress_create(log_object* log, const char* description, u64 total,
                                hx_observe_t* observe);
// As zn_progress_create, the description formatted from `format`.
hx_progress* zn_progress_create_format(log_object* log, u64 total, hx_observe_t* observe,
                                       const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void zn_progress_set_total(hx_progress* progress, u64 total);
// Starts the clock and logs "<description>...".
void zn_progress_start(hx_progress* progress);
// Sets the items done; the percentage line is logged at most once a second.
void zn_progress_update(hx_progress* progress, u64 done);
// Sets the items done, then: the termination's error (10017, "Hard
// terminating, operation cancelled.", "Soft terminating, operation
// cancelled." or "Operation has been terminated.") when the process is
// terminating or this thread was told to stop; else 10017 "Transaction has
// been canceled." when the observe object's "Cancel Transaction" is exactly
// "TRUE"; else 0. `flag` and `log` are kept for the callers' shape; the
// checks use neither. The caller owns a returned stack. Every function
// here REQUIRES a live report (hx_progress_check asserts otherwise).
u64 zn_progress_update_check_cancel(hx_progress* progress, u64 done, bool flag, log_object* log);
// Logs the 100 % and "<description> completed after N seconds." lines, or
// with an error "<description> failed after N seconds.". `es` stays the
// caller's.
void zn_progress_finish(hx_progress* progress, u64 es);
// Removes the report's observations and frees it; the pointer is dead after.
void zn_progress_destroy(hx_progress* progress);
// Guard check: asserts on a damaged or freed report.
void zn_progress_check(const hx_progress* progress);

// Test seam: a step hook runs in every zn_progress_update_check_cancel on
// the updating thread, after the items are set and before the checks, with
// the items done and `context`. A test uses it to act at a known point of
// a long operation (change what the operation works on, set its thread's
// stop flag); it cannot answer for the checks. NULL removes it. Set and
// removed while no update runs.
typedef void (*zn_progress_step_hook)(u64 done, void* context);
void zn_progress_set_step_hook(zn_progress_step_hook hook, void* context);

#endif
