// Named profiles of a new pool's settings: sets of values put over the
// defaults when a pool is created.
//
// The small profile: the smallest values the validity rules accept for the
// sizes that dominate a pool's memory and disk (index, cluster bodies and
// headers, caches, header log, queue, BLOB tree), so that a program can
// create, open and close real pools by the dozen (the simulator's test
// runs, the local store's tests). Blocklets of 64 to 8192 bytes (mean
// 4096) over 64 KiB cluster bodies, so 2048-byte header records; the index
// keeps its only legal cycle size, 512 KiB, with the smallest write cache
// and run bitmap; the header log sits at the rules' 1 MiB floors (critical
// space and buffer 1 MiB, low space and minimum capacity 2 MiB, each a
// whole entry apart for the log's own consistency check); the buffers take
// the rules' minimum for these blocklet lengths (102400 + 512). Every value
// is a create-time or run-time setting like any other: a pool made with the
// profile keeps it, and the rules and the header log's consistency check
// both accept it.
//
// Thread safety: writes the object only; whoever shares it guards it.
#ifndef ZARNEL_SETTINGS_ZN_SETTINGS_PROFILE_H
#define ZARNEL_SETTINGS_ZN_SETTINGS_PROFILE_H

#include "halvex/foundation/hx_types.h"

struct zn_settings;

// The profile's values (the test rigs name them).
inline constexpr i64 ZN_SMALL_PROFILE_CLUSTER_BODY_SIZE = 65536;
inline constexpr i64 ZN_SMALL_PROFILE_MINIMUM_BLOCKLET_LENGTH = 64;
inline constexpr i64 ZN_SMALL_PROFILE_MEAN_BLOCKLET_LENGTH = 4096;
inline constexpr i64 ZN_SMALL_PROFILE_MAXIMUM_BLOCKLET_LENGTH = 8192;
inline constexpr i64 ZN_SMALL_PROFILE_OPTIMUM_BLOCK_TRANSFER_SIZE = 512;
inline constexpr i64 ZN_SMALL_PROFILE_INDEX_CYCLE_SIZE = 524288;
inline constexpr i64 ZN_SMALL_PROFILE_INDEX_MIN_SIZE = 524288;
inline constexpr i64 ZN_SMALL_PROFILE_INDEX_CYCLE_WRITE_CACHE_SIZE = 1024;
inline constexpr i64 ZN_SMALL_PROFILE_BITMAP_SIZE = 1024;
inline constexpr i64 ZN_SMALL_PROFILE_INDEX_MUTEX_COUNT = 8;
inline constexpr i64 ZN_SMALL_PROFILE_CLUSTER_HEADER_CACHE_SIZE = 1048576;
inline constexpr i64 ZN_SMALL_PROFILE_CLUSTER_BODY_CACHE_SIZE =
    2 * ZN_SMALL_PROFILE_CLUSTER_BODY_SIZE;
inline constexpr i64 ZN_SMALL_PROFILE_CLUSTER_QUEUE_SIZE = 2 * ZN_SMALL_PROFILE_CLUSTER_BODY_SIZE;
inline constexpr i64 ZN_SMALL_PROFILE_CLUSTER_QUEUE_MAX_HEADER_APPEND_BATCH = 8;
inline constexpr i64 ZN_SMALL_PROFILE_CLUSTER_TABLE_CACHE_SIZE = 1024;
inline constexpr i64 ZN_SMALL_PROFILE_REFERENCE_COUNT_VERIFY_CACHE_SIZE = 1048576;
inline constexpr i64 ZN_SMALL_PROFILE_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD = 1048576;
inline constexpr i64 ZN_SMALL_PROFILE_CLUSTER_HEADER_BUFFER_SIZE = 1048576;
inline constexpr i64 ZN_SMALL_PROFILE_CLUSTER_HEADER_LOW_SPACE_THRESHOLD = 2097152;
inline constexpr i64 ZN_SMALL_PROFILE_CLUSTER_HEADER_MINIMUM_CAPACITY = 2097152;
inline constexpr i64 ZN_SMALL_PROFILE_CLUSTER_HEADER_MIN_READ_SIZE = 8192;
inline constexpr i64 ZN_SMALL_PROFILE_RETRIEVE_MAX_GAP_SIZE = 8192;
inline constexpr i64 ZN_SMALL_PROFILE_CLUSTER_HEADER_INDEX_BUFFER_SIZE = 8192;
inline constexpr i64 ZN_SMALL_PROFILE_BUFFER_SIZE =
    102400 + ZN_SMALL_PROFILE_OPTIMUM_BLOCK_TRANSFER_SIZE;
inline constexpr i64 ZN_SMALL_PROFILE_REPLICATE_SOURCE_BUFFER_SIZE =
    ZN_SMALL_PROFILE_BUFFER_SIZE + 10485760;
inline constexpr i64 ZN_SMALL_PROFILE_REPLICATE_TARGET_BUFFER_SIZE = 10485760;

// Puts the defaults, then the small profile, into `settings`. Always
// succeeds: the values are the table's own ids and kinds.
void zn_settings_apply_small_profile(zn_settings* settings);

// The profile of a name: "default" (the defaults alone) or "small". False
// for any other name, `settings` untouched.
bool zn_settings_apply_profile(zn_settings* settings, const char* name);

#endif
