/*
 * Maps each BLOB tag in use to a record that carries the tag's reference count and its lock, so
 * that threads working on one tag meet at the same record. A caller takes a reference, locks
 * through the record it gets, unlocks, and then drops the reference; the last drop sends the
 * record to a free list, ready for another tag. One space mutex guards the table, the free list
 * and the reference counts, while Read and Write locks wait on the record's own shared mutex
 * without holding it. A Delete lock first waits until the references left are no more than the
 * Delete requests, which is why unlocks and releases signal a condition.
 */
#include "zarnel/blob/zn_blob_space.h"

#include <cinttypes>
#include <cstring>

#include "halvex/foundation/hx_hash.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_mutex_shared.h"
#include "halvex/foundation/hx_object_pool.h"
#include "halvex/foundation/hx_stream.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/client/zn_blob_tag.h"

namespace {

constexpr u32 kSpaceMag1 = ZN_KIND_BLOB_SPACE;  // 0xFCC0D7AE
constexpr u32 kSpaceMag2 = 0xA922DC40;
constexpr u32 kRecordMag1 = ZN_KIND_BLOB_RECORD;  // 0xCE33B766
constexpr u32 kRecordMag2 = 0x80F03EEA;

// The two count-up helpers assert when a count reaches this value, long before 32 bits could wrap
// to 0 and make a busy record look idle.
constexpr u32 kCounterLimit = 0x7FFFFFFF;

}  // namespace

// The three counters are atomics because they also change outside the space mutex: a lock is
// counted before any mutex is taken, and an unlock lowers its counts without one. Records are
// pooled, so one record serves different tags over its life.
struct zn_blob_record {
  u32 mag1;                     // kRecordMag1 while usable
  u32 references;               // references on the tag; under the space mutex
  condition drained;            // on the space mutex: wakes Delete requests
  hx_atomic32 delete_requests;  // Delete locks asked for and not released
  hx_atomic32 lock_count;       // locks held or being taken, any type
  hx_atomic32 change;           // bumped by each write of a BLOB of the tag
  mutex_shared tag_lock;        // the BLOB lock itself
  u32 mag2;                     // kRecordMag2 while usable
};

// Under the mutex, the table's entries and the free list together add up to `records`, because a
// record made is kept until the whole space is freed.
struct zn_blob_space {
  u32 mag1;                   // kSpaceMag1 while usable
  hx_mutex mutex;             // guards everything below and every record's references
  u64 tag_width;              // key bytes of the table, 1 to 32
  hash_table_t* referenced;   // tag -> zn_blob_record*, the tags with references
  object_pool* free_records;  // records without references
  u64 take_requests;          // references taken since creation
  u64 drop_requests;          // references dropped since creation
  u64 records;                // records made since creation
  u64 delete_tries;           // exclusive tries of blocking Delete locks
  u64 delete_waits;           // sleeps of blocking Delete locks
  u64 delete_sleepers;        // blocking Delete locks asleep now
  u32 mag2;                   // kSpaceMag2 while usable
};

namespace {

void check_record(const zn_blob_record* r) {
  HX_ASSERT(r != nullptr, "NULL BLOB record object.");
  if (r == nullptr) return;
  HX_ASSERT(r->mag1 == kRecordMag1, "BLOB record magic 1.");
  HX_ASSERT(r->mag2 == kRecordMag2, "BLOB record magic 2.");
}

void check_tag(const u8* tag) { HX_ASSERT(tag != nullptr, "NULL BLOB tag."); }

// A record with its lock and condition, or NULL when the system refuses
// the lock. The space mutex must outlive it.
zn_blob_record* record_make(zn_blob_space* space) {
  auto* r = static_cast<zn_blob_record*>(mb_allocate(sizeof(zn_blob_record)));
  // The lock is the one step that can be refused, so it comes first: on failure there is just the
  // memory to give back, and `records` has not counted it.
  if (!mutex_shared_init(&r->tag_lock, "BLOB tag shared mutex", HX_MUTEX_NO_LEVEL)) {
    mb_free(r);
    return nullptr;
  }
  r->mag1 = kRecordMag1;
  r->references = 0;
  // Tied to the space mutex, so a waiting deleter gives that mutex up while it sleeps and has it
  // again when it compares the counts.
  condition_init(&r->drained, &space->mutex);
  hx_atomic_init_32(&r->delete_requests, 0);
  hx_atomic_init_32(&r->lock_count, 0);
  hx_atomic_init_32(&r->change, 0);
  r->mag2 = kRecordMag2;
  space->records++;
  return r;
}

// Nobody may hold or wait on the record any more. The magics are inverted so that the old contents
// no longer pass check_record.
void record_free(zn_blob_record* r) {
  condition_finalise(&r->drained);
  mutex_shared_finalise(&r->tag_lock);
  r->mag1 = ~kRecordMag1;
  r->mag2 = ~kRecordMag2;
  mb_free(r);
}

// Frees every record on the free list, the list, the table and the mutex.
void space_free(zn_blob_space* space) {
  // Records still in the table are not reached from here, so the table must be empty: destroy
  // checks that, and a failed create has not inserted any. The records go before the mutex because
  // their conditions are tied to it.
  while (object_pool_get_count(space->free_records) > 0) {
    void* r = nullptr;
    object_pool_get_object(space->free_records, &r);
    record_free(static_cast<zn_blob_record*>(r));
  }
  object_pool_destroy(space->free_records);
  hash_table_destroy(space->referenced);
  hx_mutex_finalise(&space->mutex);
  space->mag1 = ~kSpaceMag1;
  space->mag2 = ~kSpaceMag2;
  mb_free(space);
}

// Call under the space mutex. The table's value is the bytes of a record pointer, copied out here;
// NULL means that the tag has no references.
zn_blob_record* lookup(zn_blob_space* space, const u8* tag) {
  void* value = hash_table_lookup(space->referenced, tag);
  if (value == nullptr) return nullptr;
  zn_blob_record* r = nullptr;
  std::memcpy(&r, value, sizeof r);
  return r;
}

// Counts one lock held or being taken.
void lock_count_up(zn_blob_record* r) {
  const u32 now = hx_atomic_add_fetch_32(&r->lock_count, 1);
  HX_ASSERT(now != kCounterLimit, "Too many locks on blob tag.");
}

void lock_count_down(zn_blob_record* r) {
  // Adding 1 to the result gives back the count before the drop. From 1 the result is 0 and
  // `before` is 1; from 0 the result wraps to 0xFFFFFFFF and `before` to 0, which trips the
  // assertion.
  const u32 before = hx_atomic_add_fetch_32(&r->lock_count, -1) + 1;
  HX_ASSERT(before != 0, "BLOB tag lock count under run.");
}

// A request stands for the reference its own thread holds on the tag. It has to be counted before
// references and requests are compared, or the deleter would wait for itself.
void delete_request_up(zn_blob_record* r) {
  const u32 now = hx_atomic_add_fetch_32(&r->delete_requests, 1);
  HX_ASSERT(now != kCounterLimit, "Too many delete requests.");
}

void delete_request_down(zn_blob_record* r) {
  const u32 before = hx_atomic_add_fetch_32(&r->delete_requests, -1) + 1;
  HX_ASSERT(before != 0, "Delete reference becomes negative.");
}

// Under the space mutex: wakes one Delete request of the record when every
// reference left belongs to one. A signal, not a broadcast: the lock goes
// to one deleter at a time, and each unlock and release wakes the next.
void wake_deleter_locked(zn_blob_record* r) {
  const u32 requests = hx_atomic_get_32(&r->delete_requests);
  // With 3 references and 2 requests somebody else still uses the tag, so there is no signal; once
  // that reference goes, 2 <= 2 holds and one deleter wakes.
  if (requests > 0 && r->references <= requests) condition_signal(&r->drained);
}

// Taking the mutex keeps the signal from falling between a deleter's failed test and its sleep,
// where it would be lost.
void wake_deleter(zn_blob_space* space, zn_blob_record* r) {
  hx_mutex_lock(&space->mutex);
  wake_deleter_locked(r);
  hx_mutex_unlock(&space->mutex);
}

// Under the space mutex: one sleep of a Delete request on its condition.
void sleep_deleter_locked(zn_blob_space* space, zn_blob_record* r) {
  space->delete_waits++;
  space->delete_sleepers++;
  // The wait releases the space mutex, so other threads can drop references and read the raised
  // sleeper count meanwhile.
  condition_wait(&r->drained);
  space->delete_sleepers--;
}

// Returns holding the tag lock exclusively, with the request still counted until the unlock. The
// caller needs one reference of its own on the tag; a second one would count as somebody else's
// and keep it waiting.
void lock_delete(zn_blob_space* space, zn_blob_record* r) {
  delete_request_up(r);
  hx_mutex_lock(&space->mutex);
  // After each sleep both conditions are tested afresh. Say two deleters hold one reference each:
  // 2 <= 2 lets both reach the try, and one wins. Its unlock leaves 1 request against 2
  // references, so the other has to wait until the winner's release makes it 1 against 1.
  for (;;) {
    while (r->references > hx_atomic_get_32(&r->delete_requests)) sleep_deleter_locked(space, r);
    space->delete_tries++;
    // A try, not a blocking lock, because the space mutex is held here: blocking would stall
    // references and releases of all the other tags too.
    if (mutex_shared_trylock(&r->tag_lock, MUTEX_SHARED_LOCK_EXCLUSIVE)) break;
    // Only another deleter of the tag can hold it now (every other holder
    // has a reference of its own, and we would still be waiting for it).
    // Its unlock or its release signals: sleep until then rather than try
    // again at once, which would spin for as long as it holds the lock.
    sleep_deleter_locked(space, r);
  }
  hx_mutex_unlock(&space->mutex);
}

// `type` must be the type the lock was taken with, since it picks the unlock mode and whether a
// Delete request is withdrawn. Waking deleters is left to the caller.
void unlock_only(zn_blob_record* r, u32 type) {
  switch (type) {
    case ZN_BLOB_LOCK_READ:
      mutex_shared_unlock(&r->tag_lock, MUTEX_SHARED_LOCK_SHARED);
      break;
    case ZN_BLOB_LOCK_WRITE:
      mutex_shared_unlock(&r->tag_lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
      break;
    case ZN_BLOB_LOCK_DELETE:
      mutex_shared_unlock(&r->tag_lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
      delete_request_down(r);
      break;
    default:
      HX_FAIL("Can not unlock %d.", static_cast<int>(type));
      return;
  }
  // Lowered after the tag lock is let go, so the count is not 0 while the lock is still held.
  lock_count_down(r);
}

}  // namespace

// ------------------------------------------------------------ the space

zn_blob_space* zn_blob_space_create(u64 record_count, u64 tag_width, log_object* log) {
  // `record_count` sizes the table and the free list and is made in advance; it is no upper limit,
  // as zn_blob_space_reference makes further records when the list runs empty.
  HX_ASSERT(tag_width <= ZN_BLOB_TAG_MAX_WIDTH, "BLOB tag width is too long.");
  HX_ASSERT(tag_width > 0, "BLOB tag width is zero.");
  if (record_count == 0) record_count = 1;
  auto* space = static_cast<zn_blob_space*>(mb_allocate(sizeof(zn_blob_space)));
  space->mag1 = kSpaceMag1;
  // Must come before the first record_make, which ties each record's condition to this mutex.
  hx_mutex_init(&space->mutex, "BLOB space mutex", HX_MUTEX_NO_LEVEL);
  space->tag_width = tag_width;
  space->referenced =
      hash_table_create(HASH_TABLE_LINEAR, record_count, tag_width, sizeof(zn_blob_record*));
  space->free_records = object_pool_create(record_count);
  space->take_requests = 0;
  space->drop_requests = 0;
  space->records = 0;
  space->delete_tries = 0;
  space->delete_waits = 0;
  space->delete_sleepers = 0;
  space->mag2 = kSpaceMag2;
  for (u64 i = 0; i < record_count; ++i) {
    zn_blob_record* r = record_make(space);
    if (r == nullptr) {
      if (log != nullptr)
        log_printf(log, LOG_ERROR, __FILE__, __func__, __LINE__,
                   "Cannot initialise the tag lock of BLOB record %" PRIu64 " of %" PRIu64 ".",
                   i + 1, record_count);
      // Works on a half-filled space: the records made so far are all on the free list, and the
      // refused one has already freed itself.
      space_free(space);
      return nullptr;
    }
    object_pool_put_object(space->free_records, r);
  }
  return space;
}

void zn_blob_space_check(const zn_blob_space* space) {
  HX_ASSERT(space != nullptr, "NULL BLOB space object.");
  if (space == nullptr) return;
  HX_ASSERT(space->mag1 == kSpaceMag1, "BLOB space magic 1.");
  HX_ASSERT(space->mag2 == kSpaceMag2, "BLOB space magic 2.");
}

void zn_blob_space_destroy(zn_blob_space* space) {
  zn_blob_space_check(space);
  const u64 referenced = hash_table_get_count(space->referenced);
  HX_ASSERT(referenced == 0, "Destroying BLOB space with %" PRIu64 " referenced records.",
            referenced);
  // If the assertion returns, the space stays whole, because holders of references still point at
  // its records.
  if (referenced != 0) return;
  space_free(space);
}

// Read without the mutex, as the width is set at creation and not changed afterwards.
u64 zn_blob_space_get_tag_width(const zn_blob_space* space) {
  zn_blob_space_check(space);
  return space->tag_width;
}

// ------------------------------------------------------------ references

zn_blob_record* zn_blob_space_reference(zn_blob_space* space, const u8* tag) {
  // The first reference on a tag moves a record from the free list to the table; later ones raise
  // its count. Lookup and insertion share one hold of the mutex, so two threads cannot give the
  // same tag two records.
  zn_blob_space_check(space);
  check_tag(tag);
  hx_mutex_lock(&space->mutex);
  zn_blob_record* r = lookup(space, tag);
  if (r != nullptr) {
    // Tested before the increment, since 0xFFFFFFFF + 1 would wrap to 0 and the tag would look
    // unused while it has holders.
    if (r->references == 0xFFFFFFFF) {
      char hex[ZN_BLOB_TAG_HEX_SIZE];
      zn_blob_tag_bytes_to_hex(tag, space->tag_width, hex);
      hx_mutex_unlock(&space->mutex);
      HX_FAIL("Too many references on BLOB tag %s.", hex);
      return r;
    }
    r->references++;
  } else {
    if (object_pool_get_count(space->free_records) > 0) {
      void* taken = nullptr;
      object_pool_get_object(space->free_records, &taken);
      r = static_cast<zn_blob_record*>(taken);
    } else {
      // More tags in use at once than the tree sized the space for: one
      // more record, kept afterwards, rather than stopping the process.
      r = record_make(space);
      if (r == nullptr) {
        hx_mutex_unlock(&space->mutex);
        HX_FAIL("Cannot initialise the tag lock of a new BLOB record.");
        return nullptr;
      }
    }
    r->references = 1;
    // A pooled record may have served another tag, so its counters start over. Change numbers can
    // therefore be compared only while a reference is held throughout.
    hx_atomic_set_32(&r->delete_requests, 0);
    hx_atomic_set_32(&r->lock_count, 0);
    hx_atomic_set_32(&r->change, 0);
    hash_table_insert(space->referenced, tag, &r);
  }
  space->take_requests++;
  hx_mutex_unlock(&space->mutex);
  return r;
}

// The caller must have unlocked first, and must pass the tag it took the reference with, as that
// is the key removed from the table. Afterwards the record may belong to another tag.
void zn_blob_space_release(zn_blob_space* space, zn_blob_record* record, const u8* tag) {
  zn_blob_space_check(space);
  check_record(record);
  check_tag(tag);
  hx_mutex_lock(&space->mutex);
  const u32 requests = hx_atomic_get_32(&record->delete_requests);
  if (record->references == 0) {
    hx_mutex_unlock(&space->mutex);
    HX_FAIL("Referenced tag has 0 volatile reference count.");
    return;
  }
  record->references--;
  if (record->references == 0) {
    const u32 locks = hx_atomic_get_32(&record->lock_count);
    if (locks > 0 || requests > 0) {
      // The reference is put back and the drop not counted, so the record stays in the table. On
      // the free list it could be given to another tag while threads still use its lock.
      record->references++;
      hx_mutex_unlock(&space->mutex);
      HX_ASSERT(locks == 0, "BLOB tag became unreferenced, but still has locked/locking threads.");
      HX_ASSERT(requests == 0,
                "BLOB tag became unreferenced, with thread performing delete operation.");
      return;
    }
    hash_table_remove(space->referenced, tag);
    object_pool_put_object(space->free_records, record);
  }
  // The same test as wake_deleter_locked, on the request count read above. When the last reference
  // has just gone that count is 0, so a pooled record gets no signal.
  if (requests > 0 && record->references <= requests) condition_signal(&record->drained);
  space->drop_requests++;
  hx_mutex_unlock(&space->mutex);
}

// Takes no reference. Unless the caller holds one already, the record can be released and reused
// for another tag as soon as the mutex is let go.
zn_blob_record* zn_blob_space_find(zn_blob_space* space, const u8* tag) {
  zn_blob_space_check(space);
  check_tag(tag);
  hx_mutex_lock(&space->mutex);
  zn_blob_record* r = lookup(space, tag);
  hx_mutex_unlock(&space->mutex);
  return r;
}

// ------------------------------------------------------------ locks

void zn_blob_space_lock(zn_blob_space* space, zn_blob_record* record, const u8* tag, u32 type) {
  zn_blob_space_check(space);
  check_record(record);
  check_tag(tag);
  // Counted before the wait, so that releasing the last reference notices threads still waiting
  // for the lock as well as those holding it.
  lock_count_up(record);
  switch (type) {
    case ZN_BLOB_LOCK_READ:
      mutex_shared_lock(&record->tag_lock, MUTEX_SHARED_LOCK_SHARED);
      break;
    case ZN_BLOB_LOCK_WRITE:
      mutex_shared_lock(&record->tag_lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
      break;
    case ZN_BLOB_LOCK_DELETE:
      lock_delete(space, record);
      break;
    default:
      lock_count_down(record);
      HX_FAIL("Invalid lock type %d.", static_cast<int>(type));
      break;
  }
}

bool zn_blob_space_try_lock(zn_blob_space* space, zn_blob_record* record, const u8* tag, u32 type) {
  zn_blob_space_check(space);
  check_record(record);
  check_tag(tag);
  lock_count_up(record);
  bool locked = false;
  switch (type) {
    case ZN_BLOB_LOCK_READ:
      locked = mutex_shared_trylock(&record->tag_lock, MUTEX_SHARED_LOCK_SHARED);
      break;
    case ZN_BLOB_LOCK_WRITE:
      locked = mutex_shared_trylock(&record->tag_lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
      break;
    case ZN_BLOB_LOCK_DELETE:
      hx_mutex_lock(&space->mutex);
      // Raised before the comparison to cover the caller's own reference: a sole user has 1
      // reference, and 1 <= 1 passes where 1 <= 0 would not.
      delete_request_up(record);
      if (record->references <= hx_atomic_get_32(&record->delete_requests))
        locked = mutex_shared_trylock(&record->tag_lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
      // Withdrawn under the same mutex hold, so a blocking deleter, which compares under that
      // mutex, cannot count a request that was merely tried.
      if (!locked) delete_request_down(record);
      hx_mutex_unlock(&space->mutex);
      break;
    default:
      HX_FAIL("Invalid lock type %d.", static_cast<int>(type));
      break;
  }
  if (!locked) lock_count_down(record);
  return locked;
}

void zn_blob_space_unlock(zn_blob_space* space, zn_blob_record* record, const u8* tag, u32 type) {
  zn_blob_space_check(space);
  check_record(record);
  check_tag(tag);
  // The record is used again after this, so the caller's reference has to last beyond the unlock.
  // The wake then serves a deleter that failed its try on the tag lock.
  unlock_only(record, type);
  wake_deleter(space, record);
}

void zn_blob_space_move_lock(zn_blob_space* space, zn_blob_record* old_record, const u8* old_tag,
                             zn_blob_record* new_record, const u8* new_tag, u32 type) {
  zn_blob_space_check(space);
  HX_ASSERT(old_tag != nullptr, "NULL old BLOB tag.");
  HX_ASSERT(new_tag != nullptr, "NULL new BLOB tag.");
  check_record(old_record);
  check_record(new_record);
  // The old lock goes before the new one is waited for, so two threads moving between the same
  // tags in opposite directions do not block each other. In between neither lock is held, and
  // anything learnt under the old one may have changed.
  unlock_only(old_record, type);
  zn_blob_space_lock(space, new_record, new_tag, type);
  wake_deleter(space, old_record);
}

void zn_blob_space_assert_locked(zn_blob_space*, const u8*, u32) {}

// ------------------------------------------------------------ change counts

u32 zn_blob_record_next_change(zn_blob_record* record) {
  // Returns the count after the bump, so the first write after the record is taken for a tag gives
  // 1. Being atomic, it needs no space mutex.
  check_record(record);
  return hx_atomic_add_fetch_32(&record->change, 1);
}

u32 zn_blob_record_get_change(const zn_blob_record* record) {
  check_record(record);
  return hx_atomic_get_32(&record->change);
}

// ------------------------------------------------------------ reports

void zn_blob_space_get_counts(zn_blob_space* space, zn_blob_space_counts* out) {
  zn_blob_space_check(space);
  // One hold of the mutex makes the figures agree: takes minus drops is the sum of the references
  // held now. Two takes and one drop of a tag leave 1.
  hx_mutex_lock(&space->mutex);
  out->take_requests = space->take_requests;
  out->drop_requests = space->drop_requests;
  out->referenced_tags = hash_table_get_count(space->referenced);
  out->free_records = object_pool_get_count(space->free_records);
  out->records = space->records;
  out->delete_tries = space->delete_tries;
  out->delete_waits = space->delete_waits;
  out->delete_sleepers = space->delete_sleepers;
  hx_mutex_unlock(&space->mutex);
}

void zn_blob_space_get_record_counts(zn_blob_space* space, const zn_blob_record* record,
                                     zn_blob_record_counts* out) {
  zn_blob_space_check(space);
  check_record(record);
  // The mutex pins `references` alone; the three atomics can move between the reads, as lockers
  // change them without it.
  hx_mutex_lock(&space->mutex);
  out->references = record->references;
  out->delete_requests = hx_atomic_get_32(&record->delete_requests);
  out->lock_count = hx_atomic_get_32(&record->lock_count);
  out->change = hx_atomic_get_32(&record->change);
  hx_mutex_unlock(&space->mutex);
}

void zn_blob_space_dump(zn_blob_space* space, o_stream* out) {
  zn_blob_space_check(space);
  // Held for the whole report so that the table cannot change during the iteration; a slow stream
  // therefore delays references and releases.
  hx_mutex_lock(&space->mutex);
  os_printf(out,
            "Total Volatile Reference Take Requests:  %" PRIu64
            "\nTotal Volatile Referenced Drop Requests: %" PRIu64
            "\nCurrent Number of Referenced Tags:       %" PRIu64
            "\nCurrent Number of Free Records:          %" PRIu64 "\n",
            space->take_requests, space->drop_requests, hash_table_get_count(space->referenced),
            object_pool_get_count(space->free_records));
  os_printf(out, "\nBLOB Space Referenced Tags: \n");
  u64 index = 0;
  hash_table_iterate_start(space->referenced, &index);
  void* value = nullptr;
  char hex[ZN_BLOB_TAG_HEX_SIZE];
  for (const void* key = hash_table_iterate_next(space->referenced, &index, &value); key != nullptr;
       key = hash_table_iterate_next(space->referenced, &index, &value)) {
    zn_blob_record* r = nullptr;
    std::memcpy(&r, value, sizeof r);
    zn_blob_tag_bytes_to_hex(static_cast<const u8*>(key), space->tag_width, hex);
    os_printf(out, "Tag %s Volatile Reference Count: %10u\n", hex, r->references);
  }
  os_printf(out, "\n");
  hx_mutex_unlock(&space->mutex);
}
