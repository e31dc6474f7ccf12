// A pool's settings while it exists: the memory estimate, the rules a
// change must pass, the run-time update (a client's SetSettings: applied at
// once), the local update (written for the next open), the extra
// parameters file, and the accessors that ask the index or the cluster
// cache (which the pool's own floor cannot reach).
//
// Errors: error stacks the caller frees. The texts of a failed update are
// added in order, so "Error updating settings." is the newest message.
//
// The pending settings are the settings file's image: the opening code
// copies the loaded settings into both objects, and every update builds
// on the pending ones and copies them only once the file holds the result.
// So updates between two opens keep one another (a local update's values
// wait in the file and in the pending settings until the next open), and a
// failed update changes neither the current nor the pending settings.
//
// Thread safety: both updates take the pool's settings_update_mutex first
// and alone, so updates of one pool run one at a time (the server runs
// SetSettings from several connections). The run-time update changes the
// current settings in place while the pool is in use (the settings object
// has no lock): it writes only the run-time integers that change, each one
// aligned 64-bit store, so a reader of any other setting sees no write; the
// members that cache a value are told afterwards.
#ifndef ZARNEL_LOCAL_ZN_ZARNEL_SETTINGS_H
#define ZARNEL_LOCAL_ZN_ZARNEL_SETTINGS_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct zn_cluster_body_tree;
struct zn_memory_report;
struct zn_settings;
struct zn_settings_array;
struct zn_zarnel;

// The value ClusterFatBlockletPercent_'s change leaves in
// ZN_STATES_CLUSTER_TABLE_VERIFY: the next open verifies the cluster table.
inline constexpr i64 ZN_ZARNEL_CLUSTER_TABLE_VERIFY_TRIGGERED = 0x287456AA;

// Clears the record, lets the index and the cluster cache fill their
// fields (an unstarted cache is not started for it and adds nothing), and
// sets `total`: the baseline memory, the index figure, the cluster header
// and body caches, the queue, and the largest of the store, retrieve,
// retrieve-stream and delete buffers (each with the blocklet buffer where
// it uses one), from the current settings. Always 0.
u64 zn_zarnel_get_memory_estimate(zn_zarnel* pool, zn_memory_report* record);

// The rules `next` must pass against the current settings, in order:
//   1. create-time settings equal: code 9 "Create-time settings are fixed
//      and cannot be modified: %s is different." (the first that differs);
//   2. next verifies (zn_settings_verify_all's error);
//   3. BlockletTenureThreshold_ and BLOBTenureThreshold_ not raised: code 9
//      "Blocklet tenure threshold cannot be increased (from %ld to %ld)."
//      and "BLOB tenure threshold cannot be increased (from %ld to %ld).",
//      both in one stack when both grow;
//   4. the cluster header log's consistency check (code 9);
//   5. no setting lowered that may not be (BLOBTreeMaximumSubTrees);
//   6. two Warnings that stop nothing, when compression is turned on in a
//      pool created without it, or off in one created with it.
// REQUIRES: the pool's states (rules 4 and 6 read them).
u64 zn_zarnel_validate_settings(zn_zarnel* pool, log_object* log, const zn_settings* next);

// The run-time update: the pending settings with `source` applied must
// pass the rules against the current ones (else "The settings provided are
// invalid.", code 9) and change run-time settings only (else code 7 "%s
// can only be changed locally.", INIFilePath counting as a restart setting
// here: it names a file on the server's machine); then the settings file
// is rewritten, the changes logged, the changed values made current, the
// extra parameters loaded and the members told: the work queue's throttle
// and the cluster cache's run-time settings (told even when loading the
// extra parameters failed: the values are current by then). Every failure
// adds "Error updating settings.". REQUIRES: the pool's settings, pending
// settings, statistics and states; the work queue and cluster cache when
// the pool has them.
u64 zn_zarnel_update_settings(zn_zarnel* pool, const zn_settings_array* source, log_object* log);

// The local update: the pending settings with `source` applied pass the
// rules as above (any setting may change), then the settings file is
// rewritten and the changes logged. The current settings stay as they are:
// the new values take effect at the next open. A ClusterFatBlockletPercent_
// that differs from the current one sets ZN_STATES_CLUSTER_TABLE_VERIFY to
// ZN_ZARNEL_CLUSTER_TABLE_VERIFY_TRIGGERED and saves the states file
// before the settings file is written (a failed save fails the update and
// leaves the settings file alone), and once the settings file is written
// logs at Notice "Setting %s has changed. An automatic cluster table
// verify has been triggered.". Any failure leaves the state in memory as it
// was. REQUIRES (besides the above): the pool's states file path.
// `validate` must be true: skipping the rules asserts "Attempting to skip
// settings validation checks in non-debug build.".
u64 zn_zarnel_update_settings_locally(zn_zarnel* pool, const zn_settings_array* source,
                                      log_object* log, bool validate);

// Loads the key=value file INIFilePath names (relative: below the root
// directory, which ends with '/') into Halvex's parameter store; nothing
// when the setting is empty. Logs at Notice "Loaded extra parameters from
// %s." (the setting's text). A missing file is logged at Warning and counts
// as success; other errors are returned. REQUIRES: the parameter store is
// initialised (the library's start-up does it).
u64 zn_zarnel_load_extra_parameters(log_object* log, const char* root_directory,
                                    const zn_settings* settings);

// The index's cache mode. REQUIRES: the pool has an index (no check).
u32 zn_zarnel_get_index_cache_mode(const zn_zarnel* pool);
// The cycles the index holds in cache mode `mode` (0 without an index):
// the registry's pool call.
u64 zn_zarnel_get_index_mode_cycle_count(zn_zarnel* pool, u32 mode);
// The cluster cache's body tree, starting the cache; NULL without a cache
// or when the start failed.
zn_cluster_body_tree* zn_zarnel_get_cluster_body_tree(zn_zarnel* pool);

#endif
