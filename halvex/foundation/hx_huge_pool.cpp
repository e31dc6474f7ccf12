#include "halvex/foundation/hx_huge_pool.h"

#include "halvex/foundation/hx_aligned.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_huge_page.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_slab.h"

namespace {

// One per process; plain data, so that unloading runs no destructor.
struct HugePool {
  u32 mag1;          // HUGE_POOL_MAG1 while initialised
  hx_mutex mutex;    // "Huge Pool Mutex": guards everything below
  mb_slab* slab;     // 2 MiB frames over the region, or NULL before the first use
  u64 limit;         // the region's size; 0 disables the pool
  bool size_warned;  // the too-large warning was written
  u32 mag2;          // HUGE_POOL_MAG2 while initialised
};

HugePool pool;

// Messages go under the program's name once library initialisation
// provides one; until then the system log names the process.
const char* const kIdent = nullptr;

bool check() {
  return HX_GUARD_CHECK(&pool, HUGE_POOL_MAG1, HUGE_POOL_MAG2, "Huge pool is NULL.",
                        "Huge pool magic1.", "Huge pool magic2.");
}

// Frames for `size`, or NULL when the caller must fall back.
void* pool_alloc(u64 size) {
  if (!check()) return nullptr;
  hx_mutex_lock(&pool.mutex);
  void* address = nullptr;
  if (pool.limit == 0) {
    // disabled
  } else if (size > pool.limit) {
    if (!pool.size_warned) {
      pool.size_warned = true;
      low_log_printf(LOW_LOG_DEBUG, kIdent,
                     "Attempt to allocate size larger than huge page memory pool. Perhaps "
                     "more huge pages are needed? Current allocation: %luB, Requested "
                     "allocation: %luB.",
                     pool.limit, size);
    }
  } else {
    if (pool.slab == nullptr) {
      void* region = mb_hp_allocate_region(pool.limit);
      if (region != nullptr) pool.slab = mb_slab_create(region, pool.limit, HUGE_POOL_FRAME_SIZE);
      if (pool.slab == nullptr) {
        if (region != nullptr) mb_hp_free(region);
        pool.limit = 0;
      }
    }
    if (pool.slab != nullptr) {
      u64 frames = (size + HUGE_POOL_FRAME_SIZE - 1) / HUGE_POOL_FRAME_SIZE;
      address = mb_slab_allocate_frames(pool.slab, frames == 0 ? 1 : frames);
    }
  }
  hx_mutex_unlock(&pool.mutex);
  return address;
}

// The slab if `address` lies in its region. REQUIRES: the mutex is held.
bool in_region_locked(const void* address) {
  return pool.slab != nullptr && mb_slab_contains(pool.slab, address);
}

u64 slab_figure(u64 (*figure)(const mb_slab*)) {
  if (!check()) return 0;
  hx_mutex_lock(&pool.mutex);
  u64 value = pool.slab != nullptr ? figure(pool.slab) : 0;
  hx_mutex_unlock(&pool.mutex);
  return value;
}

}  // namespace

bool huge_pool_initialise() {
  hx_mutex_init(&pool.mutex, "Huge Pool Mutex", HX_MUTEX_NO_LEVEL);
  pool.slab = nullptr;
  pool.limit = 0;
  pool.size_warned = false;
  hx_guard_set(&pool, HUGE_POOL_MAG1, HUGE_POOL_MAG2);
  return true;
}

void huge_pool_finalise() {
  if (!check()) return;
  if (pool.slab != nullptr) {
    hx_block region = {nullptr, 0};
    mb_slab_destroy(pool.slab, &region);
    pool.slab = nullptr;
    if (region.address != nullptr) mb_hp_free(region.address);
  }
  hx_mutex_finalise(&pool.mutex);
  pool.mag1 = HUGE_POOL_MAG1_FINALISED;
  pool.mag2 = HUGE_POOL_MAG2_FINALISED;
}

u64 huge_pool_set_limit(u64 bytes) {
  if (!check()) return 0;
  hx_mutex_lock(&pool.mutex);
  pool.limit = bytes;
  hx_mutex_unlock(&pool.mutex);
  return mb_hp_set_limit(bytes);
}

void* huge_pool_alloc(u64 size) {
  void* address = pool_alloc(size);
  return address != nullptr ? address : mb_aligned_allocate(size, MB_HP_FALLBACK_ALIGNMENT);
}

void* huge_pool_try_alloc(u64 size) {
  void* address = pool_alloc(size);
  return address != nullptr ? address : mb_aligned_try_allocate(size, MB_HP_FALLBACK_ALIGNMENT);
}

void huge_pool_free(void* address) {
  if (!check()) return;
  hx_mutex_lock(&pool.mutex);
  if (in_region_locked(address)) {
    mb_slab_free(pool.slab, address);
    hx_mutex_unlock(&pool.mutex);
    return;
  }
  hx_mutex_unlock(&pool.mutex);
  mb_aligned_free(address);
}

bool huge_pool_is_huge(const void* address) {
  if (!check()) return false;
  hx_mutex_lock(&pool.mutex);
  bool in_region = in_region_locked(address);
  hx_mutex_unlock(&pool.mutex);
  return in_region || mb_hp_is_huge(address);
}

u64 huge_pool_get_size(const void* address) {
  if (!check()) return 0;
  hx_mutex_lock(&pool.mutex);
  if (in_region_locked(address)) {
    u64 size = mb_slab_get_allocation_size(pool.slab, address);
    hx_mutex_unlock(&pool.mutex);
    return size;
  }
  hx_mutex_unlock(&pool.mutex);
  return mb_hp_get_size(address);
}

u64 huge_pool_get_frame_count() { return slab_figure(mb_slab_get_frame_count); }
u64 huge_pool_get_allocated_frames() { return slab_figure(mb_slab_get_allocated_frames); }
u64 huge_pool_get_free_frames() { return slab_figure(mb_slab_get_free_frames); }
