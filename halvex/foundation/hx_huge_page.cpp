/*
 * Hands out memory as shared-memory segments of 2 MiB pages and, where the caller permits, as
 * aligned blocks instead. The allocating entries funnel through allocate, which tries
 * allocate_segment first. Freeing and the size queries tell the two sorts apart by looking the
 * address up in hp.segments, so a segment's table entry and its share of the byte counters change
 * under one hold of hp.mutex. That mutex is dropped around the system calls and the aligned
 * allocator. mb_hp_initialise has to come before any allocation, since it creates both mutex and
 * table.
 */
#include "halvex/foundation/hx_huge_page.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>

#include "halvex/foundation/hx_aligned.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_hash.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"

namespace {

// IPC_PRIVATE makes each call create a new segment instead of finding one by key.
int sys_get(u64 size, int flags) { return shmget(IPC_PRIVATE, size, flags); }
void* sys_attach(int id) { return shmat(id, nullptr, 0); }
int sys_detach(const void* address) { return shmdt(address); }
int sys_remove(int id) { return shmctl(id, IPC_RMID, nullptr); }

// Positional initialisers: the order has to follow the fields of mb_hp_shm_ops.
const mb_hp_shm_ops system_ops = {sys_get, sys_attach, sys_detach, sys_remove};

// Process-wide state. Plain data only, so that unloading the library runs no
// destructor.
struct HugePages {
  // Read without the mutex, because the mutex itself exists only while this is true.
  bool initialised;
  hx_mutex mutex;          // "mem_huge_page": guards everything below
  hash_table_t* segments;  // segment address (u64) -> requested size (u64)
  u64 limit;               // most bytes of segments at once; all ones: none
  bool limit_warned;       // the limit warning was written since set_limit
  u64 huge_bytes;          // bytes of segments held, each rounded to 2 MiB
  u64 requested_bytes;     // bytes requested, fallback blocks included
};

HugePages hp;
const mb_hp_shm_ops* ops = &system_ops;

// Messages go under the program's name once library initialisation
// provides one; until then the system log names the process.
const char* const kIdent = nullptr;

// Callers return at once on false, so an assertion handler that comes back does not let them run
// on into a missing mutex or table.
bool check_initialised() {
  if (!hp.initialised) {
    HX_FAIL("Not initialised.");
    return false;
  }
  return true;
}

// The system's text for an errno, kept on the caller's stack.
struct ErrText {
  char text[256];
  explicit ErrText(int err) {
    // This strerror_r returns a pointer that may lead to a constant string and not to the buffer,
    // so the text is copied in that case. strncpy does not terminate a text that fills its limit,
    // hence the explicit zero.
    const char* t = strerror_r(err, text, sizeof text);
    if (t != text) {
      std::strncpy(text, t, sizeof text - 1);
      text[sizeof text - 1] = 0;
    }
  }
};

// Steps 1-4 of a huge-page allocation: a segment or NULL.
void* allocate_segment(u64 size, bool may_grow_table) {
  u64 rounded = mb_hp_round_size(size);
  hx_mutex_lock(&hp.mutex);
  // The second comparison catches a sum that wraps past 64 bits and would look small. With a limit
  // of 4 MiB and 2 MiB held, a request for 3 MiB rounds to 4 and is refused, as 6 exceeds 4.
  if (hp.limit != HX_NONE64 &&
      (hp.huge_bytes + rounded > hp.limit || hp.huge_bytes + rounded < rounded)) {
    if (!hp.limit_warned) {
      hp.limit_warned = true;
      low_log_printf(LOW_LOG_DEBUG, kIdent,
                     "Huge page memory limit reached. Perhaps more huge pages are needed? "
                     "Current allocation: %luB, requested allocation: %luB.",
                     hp.huge_bytes, rounded);
    }
    hx_mutex_unlock(&hp.mutex);
    return nullptr;
  }
  // A copy for the log messages below, which are written without the mutex.
  u64 held = hp.huge_bytes;
  hx_mutex_unlock(&hp.mutex);

  int id = ops->get(rounded, MB_HP_SHM_FLAGS);
  if (id < 0) {
    ErrText e(errno);
    low_log_printf(LOW_LOG_WARNING, kIdent,
                   "Error allocating huge pages. Current allocation: %luB, requested "
                   "allocation: %luB, error: %s",
                   held, rounded, e.text);
    return nullptr;
  }
  void* address = ops->attach(id);
  // shmat reports failure as (void *)-1, not NULL.
  bool attached = address != reinterpret_cast<void*>(-1);
  if (!attached) {
    ErrText e(errno);
    low_log_printf(LOW_LOG_WARNING, kIdent,
                   "Error attaching huge pages. Current allocation: %luB, requested "
                   "allocation: %luB, error: %s",
                   held, rounded, e.text);
  }
  // Marked for removal at once: the system removes the segment when its last
  // attachment goes, so no segment outlives the process.
  if (ops->remove(id) != 0) {
    ErrText e(errno);
    low_log_printf(LOW_LOG_WARNING, kIdent,
                   "Error removing huge pages. Current allocation: %luB, requested "
                   "allocation: %luB, error: %s",
                   held, rounded, e.text);
  }
  if (!attached) return nullptr;

  hx_mutex_lock(&hp.mutex);
  u64 key = reinterpret_cast<u64>(address);
  if (hash_table_lookup(hp.segments, &key) != nullptr) {
    hx_mutex_unlock(&hp.mutex);
    HX_FAIL("Already remembered!");
    return nullptr;
  }
  // The comma expression discards the insert's answer, which tells whether the key existed and not
  // whether it was stored. The other branch is false when the table is full.
  bool recorded = may_grow_table ? (hash_table_insert(hp.segments, &key, &size), true)
                                 : hash_table_try_insert(hp.segments, &key, &size, nullptr);
  if (!recorded) {
    hx_mutex_unlock(&hp.mutex);
    // Detaching is enough to give the segment back, as it is already marked for removal.
    ops->detach(address);
    return nullptr;
  }
  // The limit is measured in whole pages, the other counter in bytes asked for: a 3 MiB request
  // adds 4 MiB here and 3 MiB below. mb_hp_free subtracts the same two amounts.
  hp.huge_bytes += rounded;
  hp.requested_bytes += size;
  hx_mutex_unlock(&hp.mutex);
  return address;
}

enum Fallback { NO_FALLBACK, FALLBACK, TRY_FALLBACK };

// A refused segment is not an error here; `fallback` decides whether NULL goes straight back or an
// aligned block is tried. Such a block is counted in requested_bytes but gets no table entry and
// is not held to the limit.
void* allocate(u64 size, Fallback fallback, bool may_grow_table) {
  if (!check_initialised()) return nullptr;
  if (size == 0) {
    HX_FAIL("Can't allocate 0 bytes.");
    return nullptr;
  }
  void* address = allocate_segment(size, may_grow_table);
  if (address != nullptr || fallback == NO_FALLBACK) return address;
  address = fallback == FALLBACK ? mb_aligned_allocate(size, MB_HP_FALLBACK_ALIGNMENT)
                                 : mb_aligned_try_allocate(size, MB_HP_FALLBACK_ALIGNMENT);
  if (address != nullptr) {
    hx_mutex_lock(&hp.mutex);
    hp.requested_bytes += size;
    hx_mutex_unlock(&hp.mutex);
  }
  return address;
}

// The requested size of a remembered segment, or HX_NONE64 for anything
// else (a fallback block). REQUIRES: the mutex is held.
u64 segment_size_locked(const void* address) {
  u64 key = reinterpret_cast<u64>(address);
  // Addresses off a 2 MiB boundary are never looked up. An installed attach function therefore has
  // to return aligned addresses, or its segments would be taken for fallback blocks.
  if (key % MB_HP_PAGE_SIZE != 0) return HX_NONE64;
  const void* value = hash_table_lookup(hp.segments, &key);
  if (value == nullptr) return HX_NONE64;
  u64 size;
  std::memcpy(&size, value, sizeof size);
  return size;
}

// Old and new block exist together until the copy is done, so both count towards the limit: with a
// limit of 2 MiB, a 2 MiB segment cannot be moved. On failure the old block and *address stay as
// they were.
bool reallocate(void** address, u64 size, bool try_only) {
  if (!check_initialised()) return false;
  bool was_huge = mb_hp_is_huge(*address);
  u64 old_size = mb_hp_get_size(*address);
  void* fresh = allocate(size, was_huge ? NO_FALLBACK : TRY_FALLBACK, true);
  if (fresh == nullptr) {
    if (!try_only) HX_FAIL("Can't re-allocate memory.");
    return false;
  }
  // Copies the smaller size: shrinking from 3 MiB to 1 MiB copies 1 MiB, growing copies the old 3
  // MiB.
  std::memcpy(fresh, *address, old_size < size ? old_size : size);
  mb_hp_free(*address);
  *address = fresh;
  return true;
}

}  // namespace

// ------------------------------------------------------------ package

void mb_hp_initialise() {
  // A repeated call changes nothing, so segments already remembered are kept.
  if (hp.initialised) return;
  hx_mutex_init(&hp.mutex, "mem_huge_page", HX_MUTEX_NO_LEVEL);
  hp.segments =
      hash_table_create(HASH_TABLE_LINEAR, MB_HP_TABLE_CAPACITY, sizeof(u64), sizeof(u64));
  hp.limit = HX_NONE64;
  hp.limit_warned = false;
  hp.huge_bytes = 0;
  hp.requested_bytes = 0;
  hp.initialised = true;
}

void mb_hp_finalise() {
  if (!check_initialised()) return;
  // Has to come first, since the report needs the flag, the mutex and the table that are taken
  // down next.
  mb_hp_leak_dump();
  hp.initialised = false;
  hash_table_destroy(hp.segments);
  hp.segments = nullptr;
  hx_mutex_finalise(&hp.mutex);
}

bool mb_hp_is_initialised() { return hp.initialised; }

u64 mb_hp_set_limit(u64 bytes) {
  if (!check_initialised()) return 0;
  hx_mutex_lock(&hp.mutex);
  // Holding exactly `bytes` is accepted; only a limit below what is held is refused.
  if (hp.huge_bytes > bytes) {
    hx_mutex_unlock(&hp.mutex);
    return es_create(ES_NO_CODE, "Huge page memory limit too low.");
  }
  hp.limit = bytes;
  hp.limit_warned = false;
  hx_mutex_unlock(&hp.mutex);
  return 0;
}

u64 mb_hp_get_limit() {
  if (!check_initialised()) return 0;
  hx_mutex_lock(&hp.mutex);
  u64 limit = hp.limit;
  hx_mutex_unlock(&hp.mutex);
  return limit;
}

u64 mb_hp_round_size(u64 size) {
  // One byte gives 2 MiB, exactly 2 MiB stays as it is, and one byte more gives 4 MiB.
  return (size + MB_HP_PAGE_SIZE - 1) / MB_HP_PAGE_SIZE * MB_HP_PAGE_SIZE;
}

// ------------------------------------------------------------ allocate, free

void* mb_hp_allocate(u64 size) {
  void* address = allocate(size, NO_FALLBACK, true);
  // allocate has already asserted for a missing initialisation or a size of 0, so these two are
  // left out here to avoid a second assertion.
  if (address == nullptr && hp.initialised && size != 0)
    HX_FAIL("Can't allocate huge page memory of size %lu.", size);
  return address;
}

void* mb_hp_try_allocate(u64 size) { return allocate(size, NO_FALLBACK, true); }
void* mb_hp_allocate_or_fallback(u64 size) { return allocate(size, FALLBACK, true); }
void* mb_hp_try_allocate_or_fallback(u64 size) { return allocate(size, TRY_FALLBACK, true); }
void* mb_hp_allocate_region(u64 size) { return allocate(size, NO_FALLBACK, false); }

void mb_hp_free(void* address) {
  if (address == nullptr || !check_initialised()) return;
  hx_mutex_lock(&hp.mutex);
  u64 size = segment_size_locked(address);
  if (size == HX_NONE64) {
    hx_mutex_unlock(&hp.mutex);
    // Read before the block is freed, while its size can still be asked for.
    u64 fallback_size = mb_aligned_get_size(address);
    mb_aligned_free(address);
    hx_mutex_lock(&hp.mutex);
    hp.requested_bytes -= fallback_size;
    hx_mutex_unlock(&hp.mutex);
    return;
  }
  hx_mutex_unlock(&hp.mutex);

  if (ops->detach(address) != 0) {
    // Saved at once, because formatting and logging may change errno before the test below.
    int err = errno;
    ErrText e(err);
    low_log_printf(LOW_LOG_WARNING, kIdent, "Error unmapping huge pages: %s", e.text);
    if (err == EINVAL) HX_FAIL("Freeing normal allocation as huge allocation (errno=%d).", err);
  }

  hx_mutex_lock(&hp.mutex);
  u64 key = reinterpret_cast<u64>(address);
  if (!hash_table_remove(hp.segments, &key)) {
    hx_mutex_unlock(&hp.mutex);
    HX_FAIL("Not remembered!");
    return;
  }
  hp.huge_bytes -= mb_hp_round_size(size);
  hp.requested_bytes -= size;
  hx_mutex_unlock(&hp.mutex);
}

void mb_hp_reallocate(void** address, u64 size) { reallocate(address, size, false); }
bool mb_hp_try_reallocate(void** address, u64 size) { return reallocate(address, size, true); }

// ------------------------------------------------------------ queries

u64 mb_hp_get_size(const void* address) {
  if (!check_initialised()) return 0;
  hx_mutex_lock(&hp.mutex);
  u64 size = segment_size_locked(address);
  hx_mutex_unlock(&hp.mutex);
  return size != HX_NONE64 ? size : mb_aligned_get_size(address);
}

bool mb_hp_is_huge(const void* address) {
  if (!check_initialised()) return false;
  hx_mutex_lock(&hp.mutex);
  bool huge = segment_size_locked(address) != HX_NONE64;
  hx_mutex_unlock(&hp.mutex);
  return huge;
}

u64 mb_hp_get_huge_bytes() {
  if (!check_initialised()) return 0;
  hx_mutex_lock(&hp.mutex);
  u64 bytes = hp.huge_bytes;
  hx_mutex_unlock(&hp.mutex);
  return bytes;
}

u64 mb_hp_get_requested_bytes() {
  if (!check_initialised()) return 0;
  hx_mutex_lock(&hp.mutex);
  u64 bytes = hp.requested_bytes;
  hx_mutex_unlock(&hp.mutex);
  return bytes;
}

bool mb_hp_leak_dump() {
  if (!check_initialised()) return false;
  // Held for the whole walk, so no segment enters or leaves the table meanwhile. Fallback blocks
  // are not in the table and do not appear in the report.
  hx_mutex_lock(&hp.mutex);
  bool any = false;
  u64 index;
  void* value;
  hash_table_iterate_start(hp.segments, &index);
  while (const void* key = hash_table_iterate_next(hp.segments, &index, &value)) {
    any = true;
    u64 address, size;
    std::memcpy(&address, key, sizeof address);
    std::memcpy(&size, value, sizeof size);
    low_log_printf(LOW_LOG_WARNING, kIdent,
                   "A HUGE PAGE LEAK HAS OCCURRED\n=============================\n"
                   "mb_hp_leak_dump: %p length %lu\n",
                   reinterpret_cast<void*>(address), size);
  }
  hx_mutex_unlock(&hp.mutex);
  return any;
}

// ------------------------------------------------------------ seam

void mb_hp_set_shm_ops(const mb_hp_shm_ops* new_ops) {
  // Segments are detached through whichever operations are installed at that time, so those
  // attached through one set should be freed before another is installed.
  ops = new_ops != nullptr ? new_ops : &system_ops;
}
