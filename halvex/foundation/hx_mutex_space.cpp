/*
 * Locks byte-string names by mapping each to a record that holds a mutex and a reference count. A
 * lock call finds or inserts the record under the main lock, adds a reference, drops the main lock
 * and only then waits for the record's mutex. Unlock looks the record up again, releases the mutex
 * and then drops two references. Counts rise only under the main lock but may fall without it, so
 * a sweep that holds it exclusive and reads 0 can move the record to the free pool for another
 * name.
 */
#include "halvex/foundation/hx_mutex_space.h"

#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_hash.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_object_pool.h"
#include "halvex/foundation/hx_rope.h"

namespace {

// The complement of MUTEX_SPACE_RECORD_MAGIC, written just before a record is freed so that it no
// longer passes the magic test in table_lookup.
constexpr u32 kRecordMagicDestroyed = 0xAFA3C7D0;
// Passed as the main lock's level, an argument mutex_shared_init ignores.
constexpr u32 kNoLevel = 0x7FFFFFFF;
// Records made ahead of the expected names.
constexpr u64 kSpareRecords = 100;

struct space_record {
  u32 magic;          // MUTEX_SPACE_RECORD_MAGIC
  hx_atomic32 count;  // holders and waiters of the name, plus lookups in progress
  void* mutex;        // hx_mutex (kind 0) or mutex_shared (kind 1)
};

}  // namespace

struct mutex_space {
  u32 mag1;                    // MUTEX_SPACE_MAG1
  mutex_shared main_lock;      // guards the table and the free records
  u64 lockname_size;           // bytes of every lock name, at least 4
  u32 level;                   // given to the records' mutexes
  rope* main_name;             // "%s main mutex"
  rope* record_name;           // "%s mutex space shared mutex": every record's mutex
  hash_table_t* table;         // lock name -> space_record*
  hx_atomic32 unlock_counter;  // unlocks since the last sweep
  u32 sweep_interval;          // MUTEX_SPACE_SWEEP_INTERVAL
  object_pool* free_records;   // records not in the table, count 0
  u8 shared;                   // kind 1
  u32 mag2;                    // MUTEX_SPACE_MAG2
};

namespace {

space_record* record_create(mutex_space* space) {
  void* mutex;
  if (space->shared) {
    mutex = mutex_shared_create(rope_cstr(space->record_name), space->level);
  } else {
    mutex = hx_mutex_create(rope_cstr(space->record_name), false, space->level);
  }
  // The mutex is made before the record is allocated, so a refusal leaves nothing to free.
  if (mutex == nullptr) return nullptr;
  space_record* r = static_cast<space_record*>(mb_allocate(sizeof(space_record)));
  r->magic = MUTEX_SPACE_RECORD_MAGIC;
  hx_atomic_init_32(&r->count, 0);
  r->mutex = mutex;
  return r;
}

void record_destroy(mutex_space* space, space_record* r) {
  if (space->shared)
    mutex_shared_destroy(static_cast<mutex_shared*>(r->mutex));
  else
    hx_mutex_destroy(static_cast<hx_mutex*>(r->mutex));
  r->magic = kRecordMagicDestroyed;
  mb_free(r);
}

// Makes n records into the free records, then room for n more names.
// REQUIRES: the main lock is held exclusive, or the space is not yet shared.
bool precreate(mutex_space* space, u64 n) {
  for (u64 i = 0; i < n; ++i) {
    space_record* r = record_create(space);
    // Records made before the failure stay in the free pool, where they can be used or are
    // destroyed with the space.
    if (r == nullptr) return false;
    object_pool_put_object(space->free_records, r);
  }
  // Adds to the table's current maximum, so repeated calls accumulate: two calls with 50 ask for
  // room for 100 more names.
  hash_table_reserve(space->table, hash_table_get_maximum(space->table) + n);
  return true;
}

// The table's value is the record pointer itself, copied out by bytes. Callers hold the main lock
// in either mode, since an insertion or sweep could otherwise change the table during the lookup.
space_record* table_lookup(mutex_space* space, const void* lockname) {
  void* value = hash_table_lookup(space->table, lockname);
  if (value == nullptr) return nullptr;
  space_record* r;
  std::memcpy(&r, value, sizeof r);
  if (r->magic != MUTEX_SPACE_RECORD_MAGIC) HX_FAIL("Mutex space record mag1.");
  return r;
}

// The name's record with one more reference (the caller's lookup).
space_record* find_record(mutex_space* space, const void* lockname) {
  mutex_shared_lock(&space->main_lock, MUTEX_SHARED_LOCK_SHARED);
  space_record* r = table_lookup(space, lockname);
  if (r != nullptr) {
    // The reference must be added before the main lock is released. A sweep needs that lock
    // exclusive, so it cannot see the count at 0 and recycle the record between the lookup and
    // this step.
    hx_atomic_add_32(&r->count, 1);
    mutex_shared_unlock(&space->main_lock, MUTEX_SHARED_LOCK_SHARED);
    return r;
  }
  mutex_shared_unlock(&space->main_lock, MUTEX_SHARED_LOCK_SHARED);

  mutex_shared_lock(&space->main_lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
  // Look again, because the main lock was free for a moment between the two modes and another
  // thread may have inserted the same name. Without this second lookup, the add below would meet a
  // name that is already present.
  r = table_lookup(space, lockname);
  if (r != nullptr) {
    hx_atomic_add_32(&r->count, 1);
  } else {
    if (object_pool_get_count(space->free_records) > 0) {
      void* o;
      object_pool_get_object(space->free_records, &o);
      r = static_cast<space_record*>(o);
      // A free record came from precreate or from a sweep that saw it idle, so its count must be 0
      // before it serves a new name.
      if (hx_atomic_get_32(&r->count) != 0) HX_FAIL("Mutex from pool has non-zero refcount.");
    } else {
      r = record_create(space);
      if (r == nullptr) HX_FAIL("Could not create mutex record.");
    }
    // Set before the main lock is released, so the new entry is not seen as idle by the next
    // sweep.
    hx_atomic_set_32(&r->count, 1);
    if (!hash_table_add(space->table, lockname, &r)) HX_FAIL("Mutex already present.");
  }
  mutex_shared_unlock(&space->main_lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
  return r;
}

// Returns every idle record to the free records.
void sweep(mutex_space* space) {
  // Exclusive mode keeps find_record out for the whole pass, so a count read as 0 cannot rise
  // before the record has left the table.
  mutex_shared_lock(&space->main_lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
  u8* key = static_cast<u8*>(mb_allocate(space->lockname_size));
  u64 index;
  void* value;
  hash_table_iterate_start(space->table, &index);
  while (const void* k = hash_table_iterate_next(space->table, &index, &value)) {
    if (value == nullptr) {
      HX_FAIL("Value not found.");
      break;
    }
    space_record* r;
    std::memcpy(&r, value, sizeof r);
    // A nonzero count means a holder, a waiter or a lookup still relies on this record, so the
    // name keeps it until a later sweep.
    if (hx_atomic_get_32(&r->count) != 0) continue;
    // Removal may move entries, the returned key among them.
    std::memcpy(key, k, space->lockname_size);
    object_pool_put_object(space->free_records, r);
    // The iteration position is handed over as well, because the loop goes on from it after the
    // removal.
    if (!hash_table_remove_iterating(space->table, key, &index)) HX_FAIL("Key not removed.");
  }
  mb_free(key);
  // Reset while the main lock is still held, which also discards unlocks counted since this sweep
  // was triggered.
  hx_atomic_set_32(&space->unlock_counter, 0);
  mutex_shared_unlock(&space->main_lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
}

// Runs without the main lock, since it can block for as long as another thread holds the name. A
// plain space ignores the type, so there even two shared requests exclude each other.
void lock_record(mutex_space* space, space_record* r, u32 type) {
  if (space->shared)
    mutex_shared_lock(static_cast<mutex_shared*>(r->mutex), type);
  else
    hx_mutex_lock(static_cast<hx_mutex*>(r->mutex));
}

}  // namespace

// ------------------------------------------------------------ create

mutex_space* mutex_space_create(const char* name, u64 lockname_size, u64 expected_names, u32 level,
                                u32 kind) {
  if (kind > MUTEX_SPACE_SHARED) {
    HX_FAIL("Unknown mutex space kind.");
    return nullptr;
  }
  if (lockname_size < 4) {
    HX_FAIL("Lockname_size must be at least 4.");
    return nullptr;
  }
  mutex_space* space = static_cast<mutex_space*>(mb_allocate(sizeof(mutex_space)));
  space->mag1 = MUTEX_SPACE_MAG1;
  space->level = level;
  space->shared = kind == MUTEX_SPACE_SHARED;
  space->lockname_size = lockname_size;
  // The shared mutexes keep a pointer to their name and do not copy it, so both ropes must live
  // until the main lock and the records are gone. The destroy path frees them after those.
  space->main_name = rope_create_printf("%s main mutex", name != nullptr ? name : "(null)");
  space->record_name =
      rope_create_printf("%s mutex space shared mutex", name != nullptr ? name : "(null)");
  // The result is tested only after the table and the free pool exist, so the failure branch can
  // release them all without asking which were made.
  bool main_ok = mutex_shared_init(&space->main_lock, rope_cstr(space->main_name), kNoLevel);
  hx_atomic_init_32(&space->unlock_counter, 0);
  space->sweep_interval = MUTEX_SPACE_SWEEP_INTERVAL;
  space->table =
      hash_table_create(HASH_TABLE_LINEAR, expected_names, lockname_size, sizeof(space_record*));
  space->free_records = object_pool_create(expected_names + kSpareRecords);
  space->mag2 = MUTEX_SPACE_MAG2;
  if (!main_ok) {
    // Nothing to finalise of the main lock: tear down by hand.
    hash_table_destroy(space->table);
    object_pool_destroy(space->free_records);
    rope_destroy(space->main_name);
    rope_destroy(space->record_name);
    hx_guard_clear(space, MUTEX_SPACE_MAG1, MUTEX_SPACE_MAG2);
    mb_free(space);
    return nullptr;
  }
  mutex_space_check(space);
  // With 20 expected names this makes 120 records. From here on the space is complete, so a
  // failure can go through the ordinary destroy.
  if (!precreate(space, expected_names + kSpareRecords)) {
    mutex_space_destroy(space);
    return nullptr;
  }
  return space;
}

// ------------------------------------------------------------ check

bool mutex_space_check(const mutex_space* space) {
  return HX_GUARD_CHECK(space, MUTEX_SPACE_MAG1, MUTEX_SPACE_MAG2, "NULL.", "Magic1.", "Magic2.");
}

// ------------------------------------------------------------ destroy

void mutex_space_destroy(mutex_space* space) {
  if (!mutex_space_check(space)) return;
  // The guard words go first, so a later call on the space fails its check while the parts are
  // being taken down.
  hx_guard_clear(space, MUTEX_SPACE_MAG1, MUTEX_SPACE_MAG2);
  mutex_shared_finalise(&space->main_lock);
  u64 index;
  void* value;
  hash_table_iterate_start(space->table, &index);
  while (hash_table_iterate_next(space->table, &index, &value) != nullptr) {
    space_record* r;
    std::memcpy(&r, value, sizeof r);
    record_destroy(space, r);
  }
  hash_table_destroy(space->table);
  // Records are either in the table or in the free pool, so this second loop reaches those that
  // the first did not.
  while (object_pool_get_count(space->free_records) > 0) {
    void* o;
    object_pool_get_object(space->free_records, &o);
    space_record* r = static_cast<space_record*>(o);
    if (hx_atomic_get_32(&r->count) != 0) HX_FAIL("Mutex from pool has non-zero refcount.");
    record_destroy(space, r);
  }
  object_pool_destroy(space->free_records);
  rope_destroy(space->main_name);
  rope_destroy(space->record_name);
  mb_free(space);
}

// ------------------------------------------------------------ lock, unlock

void mutex_space_lock(mutex_space* space, u32 type, const void* lockname) {
  if (!mutex_space_check(space)) return;
  // The main lock is free again when this returns, so waiting for one busy name does not hold up
  // callers of other names.
  space_record* r = find_record(space, lockname);
  // The lookup's reference stays while the name is held.
  lock_record(space, r, type);
}

bool mutex_space_trylock(mutex_space* space, u32 type, const void* lockname) {
  if (!mutex_space_check(space)) return false;
  space_record* r = find_record(space, lockname);
  bool taken = space->shared ? mutex_shared_trylock(static_cast<mutex_shared*>(r->mutex), type)
                             : hx_mutex_trylock(static_cast<hx_mutex*>(r->mutex));
  // Drops the lookup's reference only. A successful try keeps it as the hold's reference, just as
  // mutex_space_lock does.
  if (!taken) hx_atomic_add_32(&r->count, -1);
  return taken;
}

void mutex_space_unlock(mutex_space* space, u32 type, const void* lockname) {
  if (!mutex_space_check(space)) return;
  // The hold's own reference keeps the record in the table, so this finds the same record that was
  // locked and not a fresh one.
  space_record* r = find_record(space, lockname);
  // The mutex is released before the references are dropped. In the other order the count could
  // reach 0 with the mutex still locked, and a sweep could pass the record to another name. For a
  // name with one holder and one waiter, the count goes from 2 to 3 in the lookup and ends at 1
  // for the waiter.
  if (space->shared)
    mutex_shared_unlock(static_cast<mutex_shared*>(r->mutex), type);
  else
    hx_mutex_unlock(static_cast<hx_mutex*>(r->mutex));
  hx_atomic_add_32(&r->count, -2);  // this lookup's reference and the hold's
  // Only the unlock that brings the counter to exactly the interval sweeps. Those that make it 101
  // or 102 before the reset return at once, so a single thread does the work. This unlock's
  // references are already dropped, so its own name can be swept too.
  if (hx_atomic_add_fetch_32(&space->unlock_counter, 1) != space->sweep_interval) return;
  sweep(space);
}

bool mutex_space_reserve(mutex_space* space, u64 n) {
  if (!mutex_space_check(space)) return false;
  mutex_shared_lock(&space->main_lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
  // The lock is held while all n records are made, so lookups of every name wait until this is
  // done.
  bool ok = precreate(space, n);
  mutex_shared_unlock(&space->main_lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
  return ok;
}

// ------------------------------------------------------------ figures

u64 mutex_space_get_name_count(mutex_space* space) {
  if (!mutex_space_check(space)) return 0;
  mutex_shared_lock(&space->main_lock, MUTEX_SHARED_LOCK_SHARED);
  u64 n = hash_table_get_count(space->table);
  mutex_shared_unlock(&space->main_lock, MUTEX_SHARED_LOCK_SHARED);
  return n;
}

u64 mutex_space_get_free_count(mutex_space* space) {
  if (!mutex_space_check(space)) return 0;
  mutex_shared_lock(&space->main_lock, MUTEX_SHARED_LOCK_SHARED);
  u64 n = object_pool_get_count(space->free_records);
  mutex_shared_unlock(&space->main_lock, MUTEX_SHARED_LOCK_SHARED);
  return n;
}

u32 mutex_space_get_reference_count(mutex_space* space, const void* lockname) {
  if (!mutex_space_check(space)) return HX_NONE32;
  mutex_shared_lock(&space->main_lock, MUTEX_SHARED_LOCK_SHARED);
  space_record* r = table_lookup(space, lockname);
  // HX_NONE32 keeps a missing name apart from an idle one, whose count is 0. The lookup adds no
  // reference of its own, so a name with one holder and nothing else in progress reads 1.
  u32 n = r != nullptr ? hx_atomic_get_32(&r->count) : HX_NONE32;
  mutex_shared_unlock(&space->main_lock, MUTEX_SHARED_LOCK_SHARED);
  return n;
}
