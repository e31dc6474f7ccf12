// The BLOB space: the pool-wide table of the BLOB tags in use at the moment.
//
// Several BLOB objects, iterators and tree operations may work on one tag at
// once, on different threads. Each tag in use has a BLOB record: it counts
// the references taken on the tag, carries the tag's lock and the tag's
// change count (bumped by each BLOB object of the tag that writes it, so
// the others learn that their copy is old). A tag is in the table exactly
// while references are taken on it; its record then returns to a free list
// and its change count starts again from 0 when it is next taken.
//
// Records: the space is created with `record_count` records, the number
// the BLOB tree expects to be in use at once. When more distinct tags are
// referenced at once, a new record (with its tag lock and condition) is
// made on demand and kept for reuse: the count is a starting size, not a
// limit.
//
// Locks (zn_blob_lock.h): Read is shared, Write exclusive, Delete exclusive
// and granted only once every reference on the tag belongs to a Delete
// request. A blocked Delete request sleeps on the record's condition until
// a release or an unlock lets it try again; two deleters of one tag take
// the lock in turn, neither spinning while the other holds it.
//
// Tags are byte strings of the space's tag width (at most 32). A record is
// valid from the reference that returned it until the matching release;
// lock and unlock take the record and the tag together.
//
// Misuse asserts (never input): NULL objects and damaged guard words
// ("NULL BLOB space object.", "BLOB space magic 1.", "BLOB space magic 2.",
// "NULL BLOB record object.", "BLOB record magic 1.", "BLOB record magic
// 2."), a NULL tag ("NULL BLOB tag."), a tag width above 32 ("BLOB tag
// width is too long."), releasing an unreferenced tag, unlocking a type not
// held, a tag left unreferenced while locked, a space destroyed while tags
// are referenced, and counters at their limits (texts in the source).
//
// Lock order: the tag lock (a shared mutex "BLOB tag shared mutex") is
// outside every sub-tree mutex; the space mutex ("BLOB space mutex") is
// innermost and held only briefly. A BLOB object's own mutex is taken
// before the space mutex, and is never held across zn_blob_space_lock.
//
// Thread safety: every function but create and destroy may be called from
// any thread at once.
#ifndef ZARNEL_BLOB_ZN_BLOB_SPACE_H
#define ZARNEL_BLOB_ZN_BLOB_SPACE_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct o_stream;
struct zn_blob_record;
struct zn_blob_space;

// ------------------------------------------------------------ the space

// A space for tags of `tag_width` bytes (1 to 32) with `record_count`
// records made at once (0 is taken as 1). NULL, with nothing left made
// and a line in the log, when the system refuses a lock.
zn_blob_space* zn_blob_space_create(u64 record_count, u64 tag_width, log_object* log);
// Asserts on NULL or damaged guard words.
void zn_blob_space_check(const zn_blob_space* space);
// Frees the space and every record. REQUIRES: no tag referenced (asserts
// "Destroying BLOB space with %lu referenced records.").
void zn_blob_space_destroy(zn_blob_space* space);

u64 zn_blob_space_get_tag_width(const zn_blob_space* space);

// ------------------------------------------------------------ references

// Takes one reference on the tag and returns its record (a free record,
// or a new one, for a tag not referenced yet). Asserts "Too many
// references on BLOB tag %s." at 0xFFFFFFFF references.
zn_blob_record* zn_blob_space_reference(zn_blob_space* space, const u8* tag);
// Drops one reference; the last one returns the record to the free list.
// REQUIRES: the reference was taken; no lock held or being taken on the
// tag by anyone once the last reference goes.
void zn_blob_space_release(zn_blob_space* space, zn_blob_record* record, const u8* tag);
// The tag's record, or NULL when the tag is not referenced; takes no
// reference (the record may go with the last release).
zn_blob_record* zn_blob_space_find(zn_blob_space* space, const u8* tag);

// ------------------------------------------------------------ locks

// Blocks until the tag is locked in `type` (Read, Write or Delete).
// REQUIRES: the caller holds a reference on the tag and no lock on it
// yet (not even Read: a second Read queued behind a waiting writer would
// wait for the caller's own first one); no space mutex held.
void zn_blob_space_lock(zn_blob_space* space, zn_blob_record* record, const u8* tag, u32 type);
// Locks in `type` at once or returns false, changing nothing; never waits.
// A Delete try fails while a reference other than a Delete request's is
// taken on the tag.
bool zn_blob_space_try_lock(zn_blob_space* space, zn_blob_record* record, const u8* tag, u32 type);
// Releases a lock of `type` taken by this thread, and wakes one Delete
// request of the tag when the references left all belong to Delete
// requests.
void zn_blob_space_unlock(zn_blob_space* space, zn_blob_record* record, const u8* tag, u32 type);
// Unlocks the old tag, locks the new one in `type` (blocking), then wakes
// the old tag's Delete requests if they may proceed. Asserts "NULL old
// BLOB tag." and "NULL new BLOB tag.".
void zn_blob_space_move_lock(zn_blob_space* space, zn_blob_record* old_record, const u8* old_tag,
                             zn_blob_record* new_record, const u8* new_tag, u32 type);
// States that the tag is locked in `type`; checks nothing (the tree calls
// it after locking, where a reader of the code looks for it).
void zn_blob_space_assert_locked(zn_blob_space* space, const u8* tag, u32 type);

// ------------------------------------------------------------ change counts

// Adds 1 to the record's change count and returns the new value (atomic).
u32 zn_blob_record_next_change(zn_blob_record* record);
u32 zn_blob_record_get_change(const zn_blob_record* record);

// ------------------------------------------------------------ reports

// Figures of a space, read under its mutex (one consistent snapshot).
struct zn_blob_space_counts {
  u64 take_requests;    // references taken since creation
  u64 drop_requests;    // references dropped since creation
  u64 referenced_tags;  // tags in the table now
  u64 free_records;     // records on the free list now
  u64 records;          // records made since creation (the starting ones included)
  u64 delete_tries;     // exclusive tries of blocking Delete locks
  u64 delete_waits;     // times a blocking Delete lock slept on its condition
  u64 delete_sleepers;  // Delete locks asleep on their condition now
};
void zn_blob_space_get_counts(zn_blob_space* space, zn_blob_space_counts* out);

// One record's counters, the references read under the space mutex.
struct zn_blob_record_counts {
  u32 references;       // references taken on the tag
  u32 delete_requests;  // Delete locks asked for and not yet released
  u32 lock_count;       // locks held or being taken, of any type
  u32 change;           // the change count
};
void zn_blob_space_get_record_counts(zn_blob_space* space, const zn_blob_record* record,
                                     zn_blob_record_counts* out);

// Under the space mutex, writes the totals, then each referenced tag in
// hexadecimal with its reference count:
//   "Total Volatile Reference Take Requests:  %lu\n"
//   "Total Volatile Referenced Drop Requests: %lu\n"
//   "Current Number of Referenced Tags:       %lu\n"
//   "Current Number of Free Records:          %lu\n"
//   "\nBLOB Space Referenced Tags: \n"
//   "Tag %s Volatile Reference Count: %10u\n" per tag, then "\n".
void zn_blob_space_dump(zn_blob_space* space, o_stream* out);

#endif
