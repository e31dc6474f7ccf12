// The cycle lock: the caller's token of one locked index cycle. The index
// fills it when it locks a cycle (zn_cycle_lock_init) and empties it when it
// unlocks (zn_cycle_lock_release); in between the holder looks entries up,
// adds and removes them through it. The token is not a mutex: exclusion is
// the per-cycle mutex the index cache takes before it initialises the lock.
//
// Besides the cycle it carries what belongs to one locking: the match
// context of the last lookup (two words the cycle kinds read and write),
// the stale entries found while locked (which the index deletes at unlock),
// and a bucket buffer borrowed from the index (set at most once).
//
// Ownership: the record is the caller's, typically a local variable; this
// module never allocates or frees it. The stale list is allocated on its
// first addition and freed by release.
//
// States: locked exactly when both guard words hold and the cycle is set;
// any other content (a fresh local, all zeros, a released record, whose
// guard words are the complements) is unlocked. Release returns it to
// unlocked and the record may be locked again.
//
// Misuse is fatal through the library assertion: every accessor but
// zn_cycle_lock_is_locked first checks the guard words ("Cycle lock is
// NULL.", "Cycle lock mag1.", "Cycle lock mag2."). Nothing returns an
// error stack.
//
// Thread safety: none of its own; only the thread holding the per-cycle
// mutex behind it touches it.
//
// The cycle's number is the cycle object's to tell: the cycle cache module
// answers it from zn_cycle_lock_get_cycle, so this floor does not include
// the cycle kinds that include it.
#ifndef ZARNEL_INDEX_ZN_CYCLE_LOCK_H
#define ZARNEL_INDEX_ZN_CYCLE_LOCK_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/index/zn_cycle.h"

struct zn_cycle_cache;

inline constexpr u32 ZN_CYCLE_LOCK_MAG2 = 0xE2CA258B;

struct zn_cycle_lock {
  u32 mag1;               // ZN_KIND_CYCLE_LOCK while locked
  zn_cycle_cache* cycle;  // the locked cycle; NULL: not locked
  u64 context[2];         // word 0: key of the last lookup; word 1: the cycle kind's
  zn_cycle_entry* stale;  // stale entries, NULL until the first is added
  u32 stale_count;        // entries in stale
  u32 stale_capacity;     // room in stale
  u8* bucket;             // bucket buffer borrowed from the index, NULL when none
  u32 mag2;               // ZN_CYCLE_LOCK_MAG2 while locked
};

// Locks the record onto `cycle`: guard words, cycle, zero context, no stale
// list, no bucket. REQUIRES: cycle not NULL ("Cycle cache must not be
// NULL."). The record's earlier content is ignored (a stale list of a
// record never released would leak: release first).
void zn_cycle_lock_init(zn_cycle_lock* lock, zn_cycle_cache* cycle);
void zn_cycle_lock_check(const zn_cycle_lock* lock);
// True for a locked record; false for NULL or any other content. Never
// asserts.
bool zn_cycle_lock_is_locked(const zn_cycle_lock* lock);
// Puts the guard words' complements and frees the stale list. REQUIRES:
// locked ("Cycle lock object must be locked.").
void zn_cycle_lock_release(zn_cycle_lock* lock);

zn_cycle_cache* zn_cycle_lock_get_cycle(const zn_cycle_lock* lock);
// The two match-context words, valid while the record is.
u64* zn_cycle_lock_get_context(zn_cycle_lock* lock);

// Stale entries, keyed by the hash's key (its first 8 bytes, little-endian).
// Appends {key, cluster}, also a pair already listed.
void zn_cycle_lock_add_stale_entry(zn_cycle_lock* lock, const u8* hash, u32 cluster);
// False when nothing was ever added (no list is made).
bool zn_cycle_lock_has_stale_entry(const zn_cycle_lock* lock, const u8* hash, u32 cluster);
// Removes every copy of the pair. REQUIRES: a list ("Cycle lock contains no
// stale entries.") holding the pair ("Cycle lock does not contain stale
// entry.").
void zn_cycle_lock_remove_stale_entry(zn_cycle_lock* lock, const u8* hash, u32 cluster);
// The list and its length (*count); NULL when nothing was added. Valid until
// the next addition, removal or release.
const zn_cycle_entry* zn_cycle_lock_get_stale_entries(const zn_cycle_lock* lock, u32* count);

// The borrowed bucket, NULL when none.
u8* zn_cycle_lock_get_bucket(const zn_cycle_lock* lock);
// REQUIRES: none set yet ("Cycle lock bucket can only be set once.").
void zn_cycle_lock_set_bucket(zn_cycle_lock* lock, u8* bucket);

#endif
