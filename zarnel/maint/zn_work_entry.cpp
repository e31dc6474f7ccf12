/*
 * Fans one error stack out to the callers waiting on a job. A waiter array holds pointers to the
 * callers' own variables, so an error is delivered by writing a separate copy through each
 * pointer. Creating and merging build the array, reporting fills the slots, and the wait call
 * empties the caller's slot once the job is gone. A slot must be 0 when an error arrives.
 */
#include "zarnel/maint/zn_work_entry.h"

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/pool/zn_work_queue.h"

namespace {

#define WE_LOG(log, level, ...) log_printf((log), (level), __FILE__, "", __LINE__, __VA_ARGS__)

u64* slot_at(const array_t* waiters, u64 i) {
  return *static_cast<u64**>(array_get_element(waiters, i));
}

// Gives slots first.. of the array a copy of es each.
void copy_to_slots(const array_t* waiters, u64 first, u64 es) {
  for (u64 i = first; i < array_get_length(waiters); i++) {
    u64* slot = slot_at(waiters, i);
    HX_ASSERT(*slot == 0, "!NULL error stack.");
    // Reached only if the assert lets execution go on; freeing the old stack keeps the overwrite
    // from leaking it.
    if (*slot != 0) es_free(*slot);
    *slot = es_copy(es);
  }
}

}  // namespace

array_t* zn_work_entry_create_waiters(u64* slot) {
  if (slot == nullptr) return nullptr;
  *slot = 0;
  array_t* waiters = array_create(sizeof(u64*));
  array_append(waiters, &slot);
  return waiters;
}

void zn_work_entry_destroy_waiters(array_t* waiters) {
  if (waiters != nullptr) array_destroy(waiters);
}

void zn_work_entry_report_error(array_t* waiters, u64 es, log_object* log) {
  if (waiters == nullptr) {
    WE_LOG(log, LOG_WARNING, "%s", es_text(es, ES_LAYOUT_LINE));
    return;
  }
  HX_ASSERT(array_get_length(waiters) > 0, "Empty array.");
  copy_to_slots(waiters, 0, es);
}

void zn_work_entry_log_error(u64 es, log_object* log) {
  WE_LOG(log, LOG_WARNING, "%s", es_text(es, ES_LAYOUT_LINE));
  es_free(es);
}

void zn_work_entry_merge_waiters(const array_t* added, hx_mutex* mutex, const u64* error,
                                 array_t** waiters) {
  if (added == nullptr || array_get_length(added) == 0) return;
  // One lock covers the append and the read of *error, so a failure stored under the same mutex
  // cannot fall between them and miss the new slots. With two queued slots and one added, first is
  // 2 and only slot 2 gets a copy; slots 0 and 1 would trip the assert if written again.
  hx_mutex_lock(mutex);
  u64 first = 0;
  if (*waiters == nullptr) {
    *waiters = array_duplicate(added);
  } else {
    first = array_get_length(*waiters);
    array_append_array(added, *waiters);
  }
  // The queued job already ended in an error: the new waiters would
  // otherwise never hear of it.
  if (*error != 0) copy_to_slots(*waiters, first, *error);
  hx_mutex_unlock(mutex);
}

void zn_work_entry_report_unfinished(array_t* waiters, log_object* log) {
  if (waiters == nullptr || array_get_length(waiters) == 0) return;
  const u64 es = es_create(ZN_ERROR_CANCELLED, "The job ended before its work was done.");
  zn_work_entry_report_error(waiters, es, log);
  es_free(es);
}

u64 zn_work_entry_wait(zn_work_queue* queue, u64 job_number, u64* slot, log_object* log) {
  if (job_number == 0) return 0;
  // The slot is read only after the wait, since the job may write to it until then.
  zn_work_queue_wait(queue, job_number, log);
  const u64 es = *slot;
  *slot = 0;
  return es;
}
