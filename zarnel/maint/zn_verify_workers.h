// The verify workers: the check of one cluster (its body scanned or its
// placeholders trusted, the damage repaired from copies in other clusters,
// its statistics counted, its cluster-table flags corrected) and the
// cluster tree verify, which checks every cluster an iterator yields on a
// pool of "verify_cluster" threads.
//
//   es = zn_verify_cluster_tree_run(pool, log, view, it, computed, false, false, true, observe);
//   if (es == 0) zn_verify_after_cluster_tree(pool);   // a whole tree was verified
//
// Modes of a check (zn_verify_cluster_body):
//   recovery    the blocklet table's placeholder flags are trusted, the
//               body is not read;
//   table_only  only the cluster-table flags are brought in line with the
//               header (no body read, no repair, no statistics);
//   full        every blocklet's data is checked (not full: the fast scan
//               of the body's structure);
//   check_out_flag  the cluster is checked out with the cache's reload
//               flag (written back, evicted and read again from disk)
//               instead of as cached.
// A cluster whose verified flag is set (checked since its last change) is
// trusted as in recovery once its body is in memory.
//
// Threads: VerifyThreadCount (1..32 by the rules) "verify_cluster" threads
// share the pool and the view; each has its own cluster context and takes
// one cluster at a time, handed over through its state variable ("verify
// thread awake variable": 1 idle, 0 working) while the shared
// "active verify thread count variable" counts the working ones, so that
// the dispatcher that waits for the count to fall below the thread count
// always finds an idle thread. A thread keeps the first error of its
// clusters until a poll of it idle, its wait or its destroy takes it.
//
// Progress and cancel: the run reports on `observe` ("Verifying cluster
// table", "Verifying cluster tree" or "Verifying cluster tree (fast)",
// the clusters handed out as items). A client's "Cancel Transaction" or a
// termination stops the hand-out with 10017; the clusters in hand finish
// first.
//
// The online reference verification's last phase: a successful run that
// found ZN_STATES_RCVOL_PHASE at "Verifying cluster table" when it started
// ends it (Idle, the Notice "RCVOL has been completed by a cluster table
// verify.", the states flushed to disk).
//
// Errors: error stacks the caller owns (0 is success). Code 6 of a check
// means damage, never a failure of the run. Misuse asserts: "Attempt to
// verify when thread is busy.", "Unknown state.", "All threads are busy!",
// "No idle thread found.", "RCVOL should still be in verifying phase.", and
// the guard check's "Thread is NULL.", "Mag1.", "Mag2.".
//
// Thread safety: one coordinating thread runs a tree verify and calls the
// zn_verify_thread_* functions; the pool, the view and the computed
// statistics are shared with the threads and must outlive them. The
// statistics object takes concurrent additions.
#ifndef ZARNEL_MAINT_ZN_VERIFY_WORKERS_H
#define ZARNEL_MAINT_ZN_VERIFY_WORKERS_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct hx_observe_t;
struct log_object;
struct mutex_variable;
struct zn_cluster;
struct zn_cluster_context;
struct zn_cluster_iterator;
struct zn_cluster_view;
struct zn_settings;
struct zn_states;
struct zn_statistics;
struct zn_verify_thread;
struct zn_zarnel;

inline constexpr u32 ZN_VERIFY_THREAD_MAG1 = ZN_KIND_VERIFY_THREAD;
inline constexpr u32 ZN_VERIFY_THREAD_MAG2 = 0xD74040A0;

// The state variable's values.
inline constexpr u64 ZN_VERIFY_THREAD_WORKING = 0;
inline constexpr u64 ZN_VERIFY_THREAD_IDLE = 1;

// ------------------------------------------------------------ one cluster

// Checks cluster `cluster` in the modes above. *still_corrupt is set when
// damage was found and, after the repair, a blocklet that counts as
// referenced is still a placeholder, or the body could not be read at all
// and the repair did not restore it (either way the cluster keeps its
// "corrupt" cluster-table bit); damage to unreferenced blocklets alone is
// not. A body cut short or gone is read as far as it goes
// (zn_cluster_cache_salvage_body): the blocklets it no longer holds become
// placeholders, repaired from copies where there are copies, and the
// cluster is rewritten whole. With `computed` (may
// be NULL) the cluster's figures are added to it
// (zn_verify_add_cluster_statistics). `context` may be NULL (a temporary
// one per scan). Every check but table_only marks the cluster modified
// (header), which clears its verified flag; the caller's flush writes it.
// The cluster is checked in on every path.
u64 zn_verify_cluster_body(zn_zarnel* pool, zn_cluster_view* view, zn_statistics* computed,
                           bool recovery, bool table_only, bool full, zn_cluster_context* context,
                           u32 cluster, bool check_out_flag, bool* still_corrupt, log_object* log);

// Adds the figures one cluster contributes to the pool's statistics (data,
// tenure, filtered, duplicate, deleted, budget-limited, compression,
// serialised and disk bytes, the three usage histograms) to `s` in one
// list. BlockletTenureThreshold_ comes from `settings`. REQUIRES: the
// cluster is checked out.
void zn_verify_add_cluster_statistics(zn_cluster* cluster, log_object* log,
                                      const zn_settings* settings, zn_statistics* s);

// ------------------------------------------------------------ the tree

// Checks every cluster `it` yields on VerifyThreadCount threads (see the
// top). VerifyThreadCount 0 with a cluster to check is code 10009. The
// iterator is consumed; the caller destroys it. `observe` may be NULL.
u64 zn_verify_cluster_tree_run(zn_zarnel* pool, log_object* log, zn_cluster_view* view,
                               zn_cluster_iterator* it, zn_statistics* computed, bool recovery,
                               bool table_only, bool full, hx_observe_t* observe);

// What a completed verify of every cluster settles in the pool's states:
// the store-compact state reset, the cluster cache's pending statistics
// upgrades ended (their states 0), the cluster-table verify state back to
// its verified value, the table-upgrade verify state 0. The caller flushes
// the states.
void zn_verify_after_cluster_tree(zn_zarnel* pool);
// ZN_STATES_STORE_COMPACT_CLUSTERS := 1 when StoreCompactClusters is 1,
// else 0.
void zn_verify_reset_store_compact_state(const zn_settings* settings, zn_states* states);

// ------------------------------------------------------------ verify threads

// Makes an idle thread and launches it ("verify_cluster") with its own
// cluster context. Everything passed is borrowed. On failure nothing is
// left and *out is NULL.
u64 zn_verify_thread_create(zn_verify_thread** out, zn_zarnel* pool, zn_cluster_view* view,
                            zn_statistics* computed, bool recovery, bool table_only, bool full,
                            mutex_variable* active, log_object* log);
// Hands the idle thread `cluster` (REQUIRES: idle, "Attempt to verify when
// thread is busy."); the active count is incremented first.
void zn_verify_thread_start(zn_verify_thread* thread, u32 cluster);
// *idle = whether the thread is idle; when it is, returns (and clears) its
// kept error. Working: 0.
u64 zn_verify_thread_poll(zn_verify_thread* thread, bool* idle);
// Waits until the thread is idle and returns (and clears) its kept error.
u64 zn_verify_thread_wait(zn_verify_thread* thread);
// Stops and joins the thread (after a cluster in hand), frees it and
// returns the error it still kept. NULL returns 0.
u64 zn_verify_thread_destroy(zn_verify_thread* thread);
// Destroys threads[0..count) (NULL entries skipped), setting them NULL;
// their errors merged in order.
u64 zn_verify_threads_destroy_all(zn_verify_thread** threads, u32 count);
// Guard check: "Thread is NULL.", "Mag1.", "Mag2.".
void zn_verify_thread_check(const zn_verify_thread* thread);

#endif
