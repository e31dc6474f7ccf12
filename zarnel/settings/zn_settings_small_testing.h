// The small profile the local store's tests run on: a cycle of 15 buckets
// (630 entries), write caches of a few dozen entries, a 1 KiB run bitmap and
// 8 index mutexes, so splits, sifts, write-backs and probe wrap-around happen
// within a few hundred entries; clusters of 64 KiB bodies with blocklets of
// 64 to 8192 bytes (mean 4096), so a blocklet table holds 40 entries (with
// compression) of 26 bytes in a 2048-byte header record, and a table fills,
// compacts and overflows within a few dozen blocklets. Header-only; tests
// include it.
//
// The values of apply lie below the settings rules' minimums on purpose:
// zn_settings_verify_all would refuse them. A test that creates and opens a
// pool through the rules uses apply_valid instead (below).
#ifndef ZARNEL_SETTINGS_ZN_SETTINGS_SMALL_TESTING_H
#define ZARNEL_SETTINGS_ZN_SETTINGS_SMALL_TESTING_H

#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_profile.h"

namespace zn_settings_small_testing {

inline constexpr i64 kIndexCycleSize = 8192;            // 512-byte header + 15 buckets
inline constexpr i64 kIndexCycleWriteCacheSize = 1024;  // capacities 56-112
inline constexpr i64 kBitmapSize = 1024;
inline constexpr i64 kIndexMutexCount = 8;
inline constexpr i64 kClusterBodySize = ZN_SMALL_PROFILE_CLUSTER_BODY_SIZE;
inline constexpr i64 kMinimumBlockletLength = ZN_SMALL_PROFILE_MINIMUM_BLOCKLET_LENGTH;
inline constexpr i64 kMeanBlockletLength = ZN_SMALL_PROFILE_MEAN_BLOCKLET_LENGTH;
inline constexpr i64 kMaximumBlockletLength = ZN_SMALL_PROFILE_MAXIMUM_BLOCKLET_LENGTH;
inline constexpr i64 kOptimumBlockTransferSize = ZN_SMALL_PROFILE_OPTIMUM_BLOCK_TRANSFER_SIZE;

// Puts the small profile over whatever `settings` holds (defaults first).
inline void apply(zn_settings* settings) {
  zn_settings_set_defaults(settings);
  zn_settings_set_integer(settings, ZN_SETTING_IndexCycleSize_, kIndexCycleSize);
  zn_settings_set_integer(settings, ZN_SETTING_IndexCycleWriteCacheSize_,
                          kIndexCycleWriteCacheSize);
  zn_settings_set_integer(settings, ZN_SETTING_BitmapSize_, kBitmapSize);
  zn_settings_set_integer(settings, ZN_SETTING_IndexMutexCount_, kIndexMutexCount);
  zn_settings_set_integer(settings, ZN_SETTING_ClusterBodySize, kClusterBodySize);
  zn_settings_set_integer(settings, ZN_SETTING_MinimumBlockletLength, kMinimumBlockletLength);
  zn_settings_set_integer(settings, ZN_SETTING_MeanBlockletLength, kMeanBlockletLength);
  zn_settings_set_integer(settings, ZN_SETTING_MaximumBlockletLength, kMaximumBlockletLength);
  zn_settings_set_integer(settings, ZN_SETTING_OptimumBlockTransferSize, kOptimumBlockTransferSize);
}

// The cluster header log and queue on the small profile: with 2 KiB
// entries the log wraps, and reaches low and critical space, within one
// test. The sizes keep the relations the log relies on (critical below
// low, an entry within the buffer, the buffer within the critical space,
// the critical space below the minimum capacity): 32 entries critical, 128
// low, at least 64 + 128 capacity, a 32-entry ring, reads of at least 4.
inline constexpr i64 kClusterHeaderCriticalSpaceThreshold = 65536;
inline constexpr i64 kClusterHeaderBufferSize = 65536;
inline constexpr i64 kClusterHeaderLowSpaceThreshold = 262144;
inline constexpr i64 kClusterHeaderMinimumCapacity = 131072;
inline constexpr i64 kClusterHeaderMinReadSize = 8192;
inline constexpr i64 kRetrieveMaxGapSize = 8192;
inline constexpr i64 kClusterHeaderIndexBufferSize = 8192;
inline constexpr i64 kClusterQueueSize = 262144;
inline constexpr i64 kClusterQueueMaxHeaderAppendBatch = 8;

// Puts the header log's and the queue's small sizes over `settings` (call
// after apply).
inline void apply_cluster_header_log(zn_settings* settings) {
  zn_settings_set_integer(settings, ZN_SETTING_ClusterHeaderCriticalSpaceThreshold,
                          kClusterHeaderCriticalSpaceThreshold);
  zn_settings_set_integer(settings, ZN_SETTING_ClusterHeaderBufferSize, kClusterHeaderBufferSize);
  zn_settings_set_integer(settings, ZN_SETTING_ClusterHeaderLowSpaceThreshold,
                          kClusterHeaderLowSpaceThreshold);
  zn_settings_set_integer(settings, ZN_SETTING_ClusterHeaderMinimumCapacity,
                          kClusterHeaderMinimumCapacity);
  zn_settings_set_integer(settings, ZN_SETTING_ClusterHeaderMinReadSize_,
                          kClusterHeaderMinReadSize);
  zn_settings_set_integer(settings, ZN_SETTING_RetrieveMaxGapSize, kRetrieveMaxGapSize);
  zn_settings_set_integer(settings, ZN_SETTING_ClusterHeaderIndexBufferSize,
                          kClusterHeaderIndexBufferSize);
  zn_settings_set_integer(settings, ZN_SETTING_ClusterQueueSize, kClusterQueueSize);
  zn_settings_set_integer(settings, ZN_SETTING_ClusterQueueMaxHeaderAppendBatch,
                          kClusterQueueMaxHeaderAppendBatch);
}

// The rule-abiding small profile, which lives in the library
// (zn_settings_profile.h: programs create pools with it too); the names the
// rigs and tests read it by.
inline constexpr i64 kValidIndexCycleSize = ZN_SMALL_PROFILE_INDEX_CYCLE_SIZE;
inline constexpr i64 kValidIndexMinSize = ZN_SMALL_PROFILE_INDEX_MIN_SIZE;
inline constexpr i64 kValidClusterHeaderCacheSize = ZN_SMALL_PROFILE_CLUSTER_HEADER_CACHE_SIZE;
inline constexpr i64 kValidClusterBodyCacheSize = ZN_SMALL_PROFILE_CLUSTER_BODY_CACHE_SIZE;
inline constexpr i64 kValidClusterQueueSize = ZN_SMALL_PROFILE_CLUSTER_QUEUE_SIZE;
inline constexpr i64 kValidClusterTableCacheSize = ZN_SMALL_PROFILE_CLUSTER_TABLE_CACHE_SIZE;
inline constexpr i64 kValidClusterHeaderCriticalSpaceThreshold =
    ZN_SMALL_PROFILE_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD;
inline constexpr i64 kValidClusterHeaderBufferSize = ZN_SMALL_PROFILE_CLUSTER_HEADER_BUFFER_SIZE;
inline constexpr i64 kValidClusterHeaderLowSpaceThreshold =
    ZN_SMALL_PROFILE_CLUSTER_HEADER_LOW_SPACE_THRESHOLD;
inline constexpr i64 kValidClusterHeaderMinimumCapacity =
    ZN_SMALL_PROFILE_CLUSTER_HEADER_MINIMUM_CAPACITY;
inline constexpr i64 kValidBufferSize = ZN_SMALL_PROFILE_BUFFER_SIZE;
inline constexpr i64 kValidReplicateSourceBufferSize =
    ZN_SMALL_PROFILE_REPLICATE_SOURCE_BUFFER_SIZE;
inline constexpr i64 kValidReplicateTargetBufferSize =
    ZN_SMALL_PROFILE_REPLICATE_TARGET_BUFFER_SIZE;
inline constexpr i64 kValidReferenceCountVerifyCacheSize =
    ZN_SMALL_PROFILE_REFERENCE_COUNT_VERIFY_CACHE_SIZE;

// Puts the rule-abiding small profile over whatever `settings` holds
// (defaults first). zn_settings_verify_all and the header log's consistency
// check both accept the result.
inline void apply_valid(zn_settings* settings) { zn_settings_apply_small_profile(settings); }

// A settings object with the small profile, destroyed at the end of its scope.
struct SmallSettings {
  zn_settings* s = zn_settings_create();
  SmallSettings() { apply(s); }
  SmallSettings(const SmallSettings&) = delete;
  SmallSettings& operator=(const SmallSettings&) = delete;
  ~SmallSettings() { zn_settings_destroy(s); }
  operator zn_settings*() const { return s; }
};

}  // namespace zn_settings_small_testing

#endif
