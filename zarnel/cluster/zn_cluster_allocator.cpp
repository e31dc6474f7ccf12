/*
 * Hands out and takes back u32 cluster numbers under one mutex. Allocation pops the stack first
 * and turns to the reuse table only when the stack is empty; a release either pushes the number or
 * removes it from the handed_out set. That set is the shared record: a stacked number stays in it,
 * and the reuse table is passed it with each request. The fill list grows in release_unused, and a
 * later allocation takes one entry off it. Callers must give back what they hold before destroy,
 * which asserts that the set ends up empty.
 */
#include "zarnel/cluster/zn_cluster_allocator.h"

#include <cstring>

#include "halvex/containers/hx_range_list.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/cluster/zn_cluster_reuse_table.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

constexpr u64 kFillCapacity = 1024;

void check_guard(const zn_cluster_allocator* allocator) {
  HX_GUARD_CHECK(allocator, ZN_KIND_CLUSTER_ALLOCATOR, ZN_CLUSTER_ALLOCATOR_MAG2,
                 "Cluster allocator is NULL.", "Magic1.", "Magic2.");
}

u32 number_at(const array_t* numbers, u64 i) {
  u32 c = 0;
  std::memcpy(&c, array_get_element(numbers, i), sizeof c);
  return c;
}

// REQUIRES: the mutex held.
void release_locked(zn_cluster_allocator* a, u32 cluster, bool keep) {
  if (!keep || a->stack_count == ZN_CLUSTER_ALLOCATOR_STACK_SIZE) {
    hx_range_list_remove(a->handed_out, cluster, cluster);
    return;
  }
  a->stack[a->stack_count++] = cluster;
}

// The fill list entry to go on with: the highest one not above the first
// number handed out now (so filling moves towards the new numbers), the
// list's first entry when none is. REQUIRES: the mutex held, a non-empty
// fill list.
u64 pick_fill(const zn_cluster_allocator* a, u32 first) {
  const u64 n = array_get_length(a->fill);
  u64 best = 0;
  // Entry 0 is the starting choice, so a list of one entry answers 0 without a comparison.
  for (u64 i = 1; i < n; ++i) {
    const u32 x = number_at(a->fill, i);
    const u32 b = number_at(a->fill, best);
    if (b == 0 || (x > b && x <= first)) best = i;
  }
  return best;
}

}  // namespace

u64 zn_cluster_allocator_create(zn_cluster_allocator** out, zn_cluster_table* table,
                                log_object* log, const zn_settings* settings) {
  HX_ASSERT(out != nullptr, "Out pointer is NULL.");
  *out = nullptr;
  auto* a = static_cast<zn_cluster_allocator*>(mb_allocate(sizeof(zn_cluster_allocator)));
  *a = zn_cluster_allocator{};
  u64 es =
      zn_wrap_mutex_create(&a->mutex, ZN_CLUSTER_ALLOCATOR_MUTEX_LEVEL, "cluster allocator mutex");
  // Runs only when the mutex was made, so the cleanup below has at most the mutex to undo.
  if (es == 0) es = zn_cluster_reuse_table_create(&a->reuse, table, log, settings);
  if (es != 0) {
    // The struct was zeroed above, so a null mutex here means that none was stored.
    if (a->mutex != nullptr) hx_mutex_destroy(a->mutex);
    mb_free(a);
    return es;
  }
  // Set only after both steps that can fail, so a failed creation frees an object that was never
  // marked alive.
  hx_guard_set(a, ZN_KIND_CLUSTER_ALLOCATOR, ZN_CLUSTER_ALLOCATOR_MAG2);
  a->limit = static_cast<u32>(zn_settings_get_integer(settings, ZN_SETTING_MaxClusterCount));
  a->handed_out = hx_range_list_create(0);
  // The numbers above the limit count as handed out for good, so neither
  // the stack nor a fill cluster can ever bring one back.
  if (a->limit < 0xFFFFFFFF) hx_range_list_add(a->handed_out, a->limit + 1, 0xFFFFFFFF);
  a->fill = array_create_with_capacity(sizeof(u32), kFillCapacity);
  a->stack = static_cast<u32*>(mb_allocate(sizeof(u32) * ZN_CLUSTER_ALLOCATOR_STACK_SIZE));
  *out = a;
  return 0;
}

void zn_cluster_allocator_destroy(zn_cluster_allocator* allocator) {
  if (allocator == nullptr) return;
  zn_cluster_allocator_check(allocator);
  {
    // The inner block releases the lock before the mutex itself is destroyed further down.
    hx::MutexLocker lock(allocator->mutex);
    for (u32 i = 0; i < allocator->stack_count; ++i)
      hx_range_list_remove(allocator->handed_out, allocator->stack[i], allocator->stack[i]);
    allocator->stack_count = 0;
    // The same test as in create: with a limit of 0xFFFFFFFF, limit + 1 would wrap to 0 and the
    // range would cover every number.
    if (allocator->limit < 0xFFFFFFFF)
      hx_range_list_remove(allocator->handed_out, allocator->limit + 1, 0xFFFFFFFF);
    HX_ASSERT(hx_range_list_count_values(allocator->handed_out) == 0,
              "Clusters are still allocated.");
  }
  const u64 es = zn_cluster_reuse_table_destroy(allocator->reuse);
  if (es != 0) es_free(es);  // nothing left to tell it to
  hx_guard_clear(allocator, ZN_KIND_CLUSTER_ALLOCATOR, ZN_CLUSTER_ALLOCATOR_MAG2);
  hx_range_list_destroy(allocator->handed_out);
  array_destroy(allocator->fill);
  mb_free(allocator->stack);
  hx_mutex_destroy(allocator->mutex);
  mb_free(allocator);
}

u64 zn_cluster_allocator_allocate(zn_cluster_allocator* allocator, u32 n, u32* fill,
                                  array_t* numbers) {
  zn_cluster_allocator_check(allocator);
  HX_ASSERT(numbers != nullptr, "Cluster number array is NULL.");
  HX_ASSERT(array_get_element_size(numbers) == sizeof(u32),
            "Cluster number array elements are wrong type.");
  HX_ASSERT(n != 0, "Asked to allocate 0 clusters.");
  *fill = 0;
  // Held for the whole call, so no other thread sees a half-made allocation or its undoing.
  hx::MutexLocker lock(allocator->mutex);
  // Entries the caller already had in the array lie below this index and are left alone on
  // failure.
  const u64 before = array_get_length(numbers);
  for (u32 i = 0; i < n; ++i) {
    u32 c = 0;
    if (allocator->stack_count != 0) {
      c = allocator->stack[--allocator->stack_count];
    } else {
      const u64 es = zn_cluster_reuse_table_allocate(allocator->reuse, allocator->handed_out, &c);
      if (es != 0) {
        // All or nothing: what this call handed out is free again (numbers
        // taken from the stack included: the reuse table finds them anew).
        for (u64 j = before; j < array_get_length(numbers); ++j) {
          const u32 x = number_at(numbers, j);
          hx_range_list_remove(allocator->handed_out, x, x);
        }
        // With 2 entries on arrival and n = 3, a failure on the third number frees entries 2 and 3
        // and cuts the length back to 2.
        array_set_length(numbers, before);
        return es;
      }
      // Added at once, so the next turn passes the reuse table a set that already holds this
      // number. Popped numbers skip this step because they never left the set.
      hx_range_list_add(allocator->handed_out, c, c);
    }
    array_append(numbers, &c);
  }
  // Reached only when all n numbers were obtained, so a failed call leaves the fill list untouched
  // and *fill at 0.
  if (array_get_length(allocator->fill) != 0) {
    const u64 picked = pick_fill(allocator, number_at(numbers, 0));
    const u32 f = number_at(allocator->fill, picked);
    // Taken off before the test below, so one entry is tried per call and it returns to the list
    // only through release_unused.
    array_delete(allocator->fill, picked);
    // A fill cluster someone holds again (handed out since it was listed)
    // is dropped from the list without being given.
    if (f != 0 && !hx_range_list_contains(allocator->handed_out, f, f)) {
      hx_range_list_add(allocator->handed_out, f, f);
      *fill = f;
    }
  }
  return 0;
}

void zn_cluster_allocator_release(zn_cluster_allocator* allocator, u32 cluster, bool keep) {
  zn_cluster_allocator_check(allocator);
  hx::MutexLocker lock(allocator->mutex);
  release_locked(allocator, cluster, keep);
}

void zn_cluster_allocator_release_unused(zn_cluster_allocator* allocator, u32 fill,
                                         array_t* numbers, bool keep) {
  zn_cluster_allocator_check(allocator);
  HX_ASSERT(numbers != nullptr && array_get_element_size(numbers) == sizeof(u32),
            "Array is not an array of cluster numbers.");
  hx::MutexLocker lock(allocator->mutex);
  // Going backwards leaves the first number on top: 7, 8, 9 are pushed as 9, 8, 7, and 7 is popped
  // first if nothing is stacked after them.
  for (u64 i = array_get_length(numbers); i-- > 0;) {
    const u32 c = number_at(numbers, i);
    // The fill cluster is skipped because it is released once below, whether or not it is in the
    // array.
    if (c != fill) release_locked(allocator, c, keep);
  }
  if (fill != 0) {
    release_locked(allocator, fill, true);
    array_append(allocator->fill, &fill);
  }
}

u64 zn_cluster_allocator_set_reusable(zn_cluster_allocator* allocator, u32 cluster, bool reusable,
                                      u32 reason) {
  zn_cluster_allocator_check(allocator);
  // Keeps this change from falling in the middle of an allocation, which uses the same reuse
  // table.
  hx::MutexLocker lock(allocator->mutex);
  return zn_cluster_reuse_table_set_reusable(allocator->reuse, cluster, reusable, reason);
}

u64 zn_cluster_allocator_correct(zn_cluster_allocator* allocator, u32 cluster, bool reusable) {
  zn_cluster_allocator_check(allocator);
  hx::MutexLocker lock(allocator->mutex);
  return zn_cluster_reuse_table_correct(allocator->reuse, cluster, reusable);
}

// Takes no lock, so the other functions can call it before they read the mutex pointer from the
// object.
void zn_cluster_allocator_check(const zn_cluster_allocator* allocator) { check_guard(allocator); }
