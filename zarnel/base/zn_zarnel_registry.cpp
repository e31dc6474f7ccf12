#include "zarnel/base/zn_zarnel_registry.h"

#include <atomic>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/runtime/hx_usebanks.h"
#include "zarnel/base/zn_wrap.h"

namespace {

u64 no_cycles(zn_zarnel*, u32) { return 0; }
bool releases_nothing(zn_zarnel*) { return false; }

std::atomic<zn_pool_cycle_count_fn> g_cycle_count{no_cycles};
std::atomic<zn_pool_release_memory_fn> g_release_memory{releases_nothing};

// The started registry the memory manager's callback reaches.
std::atomic<zn_zarnel_registry*> g_process_registry{nullptr};

// Set while this thread holds a registry mutex: a shortage met there (an
// array growing, a pool releasing under a reclaim) must not come back into
// the registry, which would relock the mutex this thread holds.
thread_local bool t_holds_registry = false;

void lock(zn_zarnel_registry* r) {
  hx_mutex_lock(r->mutex);
  t_holds_registry = true;
}

void unlock(zn_zarnel_registry* r) {
  t_holds_registry = false;
  hx_mutex_unlock(r->mutex);
}

// The checks of every operation but reset, start, clear and is_started.
bool check_started(const zn_zarnel_registry* r) {
  HX_ASSERT(r != nullptr, "Zarnel registry pointer is NULL.");
  if (r == nullptr) return false;
  HX_ASSERT(r->started != 0, "Zarnel registry is not started.");
  return r->started != 0;
}

zn_zarnel** pools_of(zn_zarnel_registry* r) {
  return static_cast<zn_zarnel**>(array_get_data(r->pools));
}

// Entries on the stack cover every realistic number of open pools; past
// that the reclaim tries a heap buffer and, when the heap is short too,
// asks the pools in their present order.
constexpr u64 kStackEntries = 64;

}  // namespace

void zn_zarnel_registry_set_pool_calls(zn_pool_cycle_count_fn cycle_count,
                                       zn_pool_release_memory_fn release_memory) {
  g_cycle_count.store(cycle_count != nullptr ? cycle_count : no_cycles);
  g_release_memory.store(release_memory != nullptr ? release_memory : releases_nothing);
}

bool zn_zarnel_release_memory(zn_zarnel* pool) { return g_release_memory.load()(pool); }

void zn_zarnel_registry_reclaim_order(zn_reclaim_entry* entries, u64 n) {
  // Insertion sort: stable, allocation-free, and n is a handful of pools.
  for (u64 i = 1; i < n; i++) {
    const zn_reclaim_entry e = entries[i];
    u64 j = i;
    while (j > 0 && (entries[j - 1].mode2_cycles > e.mode2_cycles ||
                     (entries[j - 1].mode2_cycles == e.mode2_cycles &&
                      entries[j - 1].mode1_cycles > e.mode1_cycles))) {
      entries[j] = entries[j - 1];
      j--;
    }
    entries[j] = e;
  }
}

void zn_zarnel_registry_reset(zn_zarnel_registry* r) {
  HX_ASSERT(r != nullptr, "Zarnel registry pointer is NULL.");
  if (r == nullptr) return;
  r->started = 0;
  r->pools = nullptr;
  r->mutex = nullptr;
}

u64 zn_zarnel_registry_start(zn_zarnel_registry* r) {
  HX_ASSERT(r != nullptr, "Zarnel registry pointer is NULL.");
  if (r == nullptr) return 0;
  HX_ASSERT(r->started == 0, "Zarnel registry is already started.");
  if (r->started != 0) return 0;
  hx_mutex* mutex = nullptr;
  const u64 es = zn_wrap_mutex_create(&mutex, ZN_REGISTRY_LOCK_LEVEL, "zarnel mutex");
  if (es != 0) return es;
  r->mutex = mutex;
  r->pools = array_create(sizeof(zn_zarnel*));
  // Outside a started library (tests of this module) there is no memory
  // budget to hand the callback to.
  if (usebanks_is_initialised()) usebanks_set_reclaim_function(zn_zarnel_registry_low_memory);
  g_process_registry.store(r);
  r->started = 1;
  return 0;
}

void zn_zarnel_registry_stop(zn_zarnel_registry* r) {
  if (!check_started(r)) return;
  r->started = 0;
  if (usebanks_is_initialised()) usebanks_set_reclaim_function(nullptr);
  zn_zarnel_registry* self = r;
  g_process_registry.compare_exchange_strong(self, nullptr);
  hx_mutex_destroy(r->mutex);
  r->mutex = nullptr;
  array_destroy(r->pools);
  r->pools = nullptr;
}

void zn_zarnel_registry_clear(zn_zarnel_registry* r) {
  HX_ASSERT(r != nullptr, "Zarnel registry pointer is NULL.");
  if (r == nullptr) return;
  if (r->started != 0) zn_zarnel_registry_stop(r);
  zn_zarnel_registry_reset(r);
}

bool zn_zarnel_registry_is_started(const zn_zarnel_registry* r) {
  HX_ASSERT(r != nullptr, "Zarnel registry pointer is NULL.");
  return r != nullptr && r->started != 0;
}

void zn_zarnel_registry_check(const zn_zarnel_registry* r) {
  if (!check_started(r)) return;
  HX_ASSERT(r->pools != nullptr, "Zarnel registry array is NULL.");
  HX_ASSERT(r->mutex != nullptr, "Zarnel registry mutex is NULL.");
}

void zn_zarnel_registry_add(zn_zarnel_registry* r, zn_zarnel* pool) {
  if (!check_started(r)) return;
  HX_ASSERT(pool != nullptr, "Zarnel pointer is NULL.");
  if (pool == nullptr) return;
  for (;;) {
    lock(r);
    const bool appended = array_try_append(r->pools, &pool);
    unlock(r);
    if (appended) return;
    // The pool shrinks its caches with the registry unlocked: its release
    // may allocate, and a reclaim of the whole registry may run meanwhile.
    if (!zn_zarnel_release_memory(pool)) {
      HX_FAIL("Out of memory.");
      return;
    }
  }
}

void zn_zarnel_registry_remove(zn_zarnel_registry* r, zn_zarnel* pool) {
  if (!check_started(r)) return;
  lock(r);
  const u64 n = array_get_length(r->pools);
  zn_zarnel** pools = pools_of(r);
  u64 i = 0;
  while (i < n && pools[i] != pool) i++;
  if (i < n) array_delete(r->pools, i);
  unlock(r);
  HX_ASSERT(i < n, "Zarnel not found.");
}

bool zn_zarnel_registry_contains(zn_zarnel_registry* r, zn_zarnel* pool) {
  if (!check_started(r)) return false;
  lock(r);
  const u64 n = array_get_length(r->pools);
  zn_zarnel** pools = pools_of(r);
  bool found = false;
  for (u64 i = 0; i < n && !found; i++) found = pools[i] == pool;
  unlock(r);
  return found;
}

bool zn_zarnel_registry_reclaim(zn_zarnel_registry* r) {
  if (!check_started(r)) return false;
  lock(r);
  const u64 n = array_get_length(r->pools);
  zn_zarnel** pools = pools_of(r);
  zn_reclaim_entry on_stack[kStackEntries];
  zn_reclaim_entry* entries = on_stack;
  if (n > kStackEntries) {
    entries = static_cast<zn_reclaim_entry*>(mb_try_allocate(n * sizeof(zn_reclaim_entry)));
  }
  if (entries != nullptr) {
    const zn_pool_cycle_count_fn count = g_cycle_count.load();
    for (u64 i = 0; i < n; i++) {
      entries[i] = zn_reclaim_entry{pools[i], count(pools[i], 2), count(pools[i], 1)};
    }
    zn_zarnel_registry_reclaim_order(entries, n);
    for (u64 i = 0; i < n; i++) pools[i] = entries[i].pool;
    if (entries != on_stack) mb_free(entries);
  }
  bool released = false;
  for (u64 i = n; i > 0 && !released; i--) released = zn_zarnel_release_memory(pools[i - 1]);
  unlock(r);
  return released;
}

bool zn_zarnel_registry_low_memory() {
  if (t_holds_registry) return false;
  zn_zarnel_registry* r = g_process_registry.load();
  if (r == nullptr || r->started == 0) return false;
  return zn_zarnel_registry_reclaim(r);
}
