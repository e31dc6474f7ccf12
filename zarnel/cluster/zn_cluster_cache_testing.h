// Test seams of the cluster cache: creation with a clock (the header cache's
// wait for room before it over-commits a slot, and body room's waits), a
// start that fails at a chosen step, and a look inside.
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_CACHE_TESTING_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_CACHE_TESTING_H

#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_cache_internal.h"
#include "zarnel/pool/zn_work_queue.h"

// zn_cluster_cache_create with a clock; NULL is the monotonic clock and
// condition_timed_wait. The clock must outlive the cache.
u64 zn_cluster_cache_create_with(zn_cluster_cache** out, log_object* log, zn_statistics* statistics,
                                 zn_states* states, const char* root_directory,
                                 const zn_settings* settings, zn_integrity* integrity,
                                 hx_quarantine* quarantine, zn_blocklet_extractor* extractor,
                                 const zn_cluster_cache_calls* calls, bool start_now,
                                 const zn_work_queue_clock* clock);

// The start fails at its step `step` (1 to 11, 0: never) with code 8
// "Injected start failure at step %u." after that step's work is done, so
// the undo has everything made so far to take apart. Process-wide; set while
// no cache is starting.
void zn_cluster_cache_fail_start_at(u32 step);

#endif
