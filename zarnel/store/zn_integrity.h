// Integrity tracking: which clusters may hold half-finished work after an
// unclean stop and must be verified before use.
//
// Each run that starts checking takes a new integrity tag (the state
// ZN_STATES_INTEGRITY_TAG, incremented). A verified cluster gets the tag
// in its header (zn_integrity_mark_checked), so a cluster whose header
// tag differs from the current one has not been verified in this run.
// Which clusters are suspect:
//   - the master journal is incomplete (a journal file was corrupt or
//     missing): every cluster ("check all");
//   - the journal lists clusters, or the pool stopped uncleanly: the
//     journal's cluster numbers (a sorted list);
//   - otherwise none: checking is off.
// The cluster cache asks zn_integrity_cluster_needs_check at check-out and
// calls zn_integrity_mark_checked after verifying; both have the signatures
// of the cache's call table (cluster/zn_cluster_cache_calls.h), so the
// opening code puts them there directly. Once every listed cluster is
// verified, zn_integrity_complete empties the journal and ends checking.
//
// Ownership: the object borrows the master journal, the states and the
// statistics given at creation; they outlive it.
//
// Errors: error stacks the caller owns (0 is success). Misuse and broken
// invariants are fatal assertions (zn_integrity_check).
//
// Thread safety: every function may be called from any thread. The
// "integrity mutex" (lock level 40, taken alone, inside a check-out) is
// shared for the check decision and exclusive while the list is dropped;
// the checking flags are read without it. complete and destroy are not
// called beside check-outs.
#ifndef ZARNEL_STORE_ZN_INTEGRITY_H
#define ZARNEL_STORE_ZN_INTEGRITY_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct zn_cluster;
struct zn_integrity;
struct zn_master_journal;
struct zn_states;
struct zn_statistics;

inline constexpr u32 ZN_INTEGRITY_MAG2 = 0xE1D8B320;
inline constexpr u32 ZN_INTEGRITY_MUTEX_LEVEL = 40;

// Makes the object. With `unclean_shutdown` (the last process never
// closed the pool): ZN_STAT_UNCLEAN_SHUTDOWN_COUNT + 1, the state
// ZN_STATES_UNCLEAN_SHUTDOWN set and the Warning "The Zarnel was uncleanly
// shut down."; otherwise a set ZN_STATES_UNCLEAN_SHUTDOWN (an earlier
// unclean stop whose checks never completed) gives the Warning "The
// Zarnel has been shut down uncleanly in the past and verify has not
// yet\ncompleted.". Either makes the journal's clusters suspect even when
// it lists none. When checking, the tag is incremented in the states,
// not saved. REQUIRES of the caller: when checking, the states are saved
// before the first cluster is checked out. Otherwise a crash before the
// first save lets the next run take the same tag again, and a cluster this
// run stamped and then changed would pass as verified. The only error is
// the mutex's creation (*out NULL, nothing changed).
u64 zn_integrity_create(zn_master_journal* journal, log_object* log, zn_statistics* statistics,
                        zn_states* states, bool unclean_shutdown, zn_integrity** out);
// Asserts "zn_integrity_check: Integrity is NULL.", "zn_integrity_check:
// Integrity MAG1.", "zn_integrity_check: Integrity MAG2.", and, above
// HX_CHECK_LIGHT, "Can not check all clusters without enabling checking."
// and "Cluster array must be NULL if checking all clusters.".
void zn_integrity_check(const zn_integrity* integrity, u32 strength);
// Whether clusters must still be checked.
bool zn_integrity_is_checking(const zn_integrity* integrity);
// Whether the cluster (its header loaded) must be verified: never when not
// checking; when checking all, when its header's tag is not the current
// one; else when it is listed and its tag is not the current one.
bool zn_integrity_cluster_needs_check(zn_integrity* integrity, zn_cluster* cluster);
// Writes the current tag into the cluster's header (the caller holds the
// cluster checked out).
void zn_integrity_mark_checked(zn_integrity* integrity, zn_cluster* cluster);
// Frees the cluster list and ends "check all"; checking itself stays, so
// no cluster needs a check until the object is made again.
void zn_integrity_drop_list(zn_integrity* integrity);
// The checks are done: empties the master journal (zn_master_journal_clear)
// first; its error is returned and nothing else changes. Then clears
// ZN_STATES_UNCLEAN_SHUTDOWN, drops the list and ends checking.
u64 zn_integrity_complete(zn_integrity* integrity, log_object* log);
// Frees the mutex, the list and the object. NULL does nothing.
void zn_integrity_destroy(zn_integrity* integrity);

#endif
