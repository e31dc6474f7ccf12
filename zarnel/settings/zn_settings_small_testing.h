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

namespace zn_settings_small_testing {

inline constexpr i64 kIndexCycleSize = 8192;            // 512-byte header + 15 buckets
inline constexpr i64 kIndexCycleWriteCacheSize = 1024;  // capacities 56-112
inline constexpr i64 kBitmapSize = 1024;
inline constexpr i64 kIndexMutexCount = 8;
inline constexpr i64 kClusterBodySize = 65536;
inline constexpr i64 kMinimumBlockletLength = 64;
inline constexpr i64 kMeanBlockletLength = 4096;
inline constexpr i64 kMaximumBlockletLength = 8192;
inline constexpr i64 kOptimumBlockTransferSize = 512;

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

// The rule-abiding small profile: the smallest values the validity rules
// accept for the sizes that dominate a pool's memory and disk (index,
// cluster bodies and headers, caches, header log, queue, BLOB tree), so a
// test can create, open and close real pools by the dozen. The blocklet
// lengths and body size are apply's (64 / 4096 / 8192 over 64 KiB bodies;
// 2048-byte header records); the index keeps its only legal cycle size,
// 512 KiB, with the smallest write cache and run bitmap. The header log
// sits at the rules' 1 MiB floors: critical space and buffer 1 MiB, low
// space and minimum capacity 2 MiB (each above the critical space, and a
// whole entry apart for the log's own consistency check). The buffers take
// the rules' minimum for these blocklet lengths (102400 + 512).
inline constexpr i64 kValidIndexCycleSize = 524288;
inline constexpr i64 kValidIndexMinSize = 524288;
inline constexpr i64 kValidClusterHeaderCacheSize = 1048576;
inline constexpr i64 kValidClusterBodyCacheSize = 2 * kClusterBodySize;
inline constexpr i64 kValidClusterQueueSize = 2 * kClusterBodySize;
inline constexpr i64 kValidClusterTableCacheSize = 1024;
inline constexpr i64 kValidClusterHeaderCriticalSpaceThreshold = 1048576;
inline constexpr i64 kValidClusterHeaderBufferSize = 1048576;
inline constexpr i64 kValidClusterHeaderLowSpaceThreshold = 2097152;
inline constexpr i64 kValidClusterHeaderMinimumCapacity = 2097152;
inline constexpr i64 kValidBufferSize = 102400 + kOptimumBlockTransferSize;
inline constexpr i64 kValidReplicateSourceBufferSize = kValidBufferSize + 10485760;
inline constexpr i64 kValidReplicateTargetBufferSize = 10485760;
inline constexpr i64 kValidReferenceCountVerifyCacheSize = 1048576;

// Puts the rule-abiding small profile over whatever `settings` holds
// (defaults first). zn_settings_verify_all and the header log's consistency
// check both accept the result.
inline void apply_valid(zn_settings* settings) {
  zn_settings_set_defaults(settings);
  const struct {
    u64 id;
    i64 value;
  } values[] = {
      // Blocklets and clusters, as apply.
      {ZN_SETTING_MinimumBlockletLength, kMinimumBlockletLength},
      {ZN_SETTING_MeanBlockletLength, kMeanBlockletLength},
      {ZN_SETTING_MaximumBlockletLength, kMaximumBlockletLength},
      {ZN_SETTING_ClusterBodySize, kClusterBodySize},
      {ZN_SETTING_OptimumBlockTransferSize, kOptimumBlockTransferSize},
      // The filter may not look at blocklets longer than the longest.
      {ZN_SETTING_MinimumFilterBlockletLength, kMaximumBlockletLength},
      // Index.
      {ZN_SETTING_IndexCycleSize_, kValidIndexCycleSize},
      {ZN_SETTING_IndexMinSize, kValidIndexMinSize},
      {ZN_SETTING_IndexCycleWriteCacheSize_, kIndexCycleWriteCacheSize},
      {ZN_SETTING_BitmapSize_, kBitmapSize},
      {ZN_SETTING_IndexMutexCount_, kIndexMutexCount},
      // Caches and queue.
      {ZN_SETTING_ClusterHeaderCacheSize, kValidClusterHeaderCacheSize},
      {ZN_SETTING_ClusterBodyCacheSize, kValidClusterBodyCacheSize},
      {ZN_SETTING_ClusterQueueSize, kValidClusterQueueSize},
      {ZN_SETTING_ClusterQueueMaxHeaderAppendBatch, kClusterQueueMaxHeaderAppendBatch},
      {ZN_SETTING_ClusterTableCacheSize_, kValidClusterTableCacheSize},
      {ZN_SETTING_ReferenceCountVerifyCacheSize, kValidReferenceCountVerifyCacheSize},
      // Header log and its index.
      {ZN_SETTING_ClusterHeaderCriticalSpaceThreshold, kValidClusterHeaderCriticalSpaceThreshold},
      {ZN_SETTING_ClusterHeaderBufferSize, kValidClusterHeaderBufferSize},
      {ZN_SETTING_ClusterHeaderLowSpaceThreshold, kValidClusterHeaderLowSpaceThreshold},
      {ZN_SETTING_ClusterHeaderMinimumCapacity, kValidClusterHeaderMinimumCapacity},
      {ZN_SETTING_ClusterHeaderMinReadSize_, kClusterHeaderMinReadSize},
      {ZN_SETTING_RetrieveMaxGapSize, kRetrieveMaxGapSize},
      {ZN_SETTING_ClusterHeaderIndexBufferSize, kClusterHeaderIndexBufferSize},
      // Buffers.
      {ZN_SETTING_StoreBufferSize, kValidBufferSize},
      {ZN_SETTING_RetrieveBufferSize, kValidBufferSize},
      {ZN_SETTING_RetrieveStreamBufferSize, kValidBufferSize},
      {ZN_SETTING_ReplicateSourceBufferSize, kValidReplicateSourceBufferSize},
      {ZN_SETTING_ReplicateTargetBufferSize, kValidReplicateTargetBufferSize},
      // BLOB tree: the BLOB code's own small tree.
      {ZN_SETTING_BLOBIndexBplusNodeSize_, 1024},
      {ZN_SETTING_BLOBIndexDataBlockSize_, 256},
      {ZN_SETTING_BLOBIndexDataGrowthBlocks_, 16},
      {ZN_SETTING_BLOBIndexDataFreeListPrefBlocks_, 4},
      {ZN_SETTING_BLOBIndexBplusLeafCacheSize_, 16},
      {ZN_SETTING_BLOBIndexBplusInternalCacheSize_, 16},
  };
  for (const auto& v : values) zn_settings_set_integer(settings, v.id, v.value);
}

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
