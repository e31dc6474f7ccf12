// Named profiles of a new pool's settings. See zn_settings_profile.h.
#include "zarnel/settings/zn_settings_profile.h"

#include <string.h>

#include "zarnel/settings/zn_settings.h"

// Overwrites whatever the object held, including values set by the caller, so a caller's own
// choices must be put in after this call. The table holds only integer settings; strings are left
// as the defaults make them.
void zn_settings_apply_small_profile(zn_settings* settings) {
  // Must come before the table. The rows name just part of the settings, and resetting afterwards
  // would wipe them out.
  zn_settings_set_defaults(settings);
  // Some rows move together because their constants are derived. With a cluster body of 65536
  // bytes, the body cache and the queue are both 131072. The three plain buffers are 102400 + 512
  // = 102912 bytes, and the replicate source buffer adds 10485760 to that, giving 10588672.
  // Changing the transfer size or the body size therefore shifts several rows, and the combination
  // has to satisfy the validity rules again.
  const struct {
    u64 id;
    i64 value;
  } values[] = {
      // Blocklets and clusters.
      {ZN_SETTING_MinimumBlockletLength, ZN_SMALL_PROFILE_MINIMUM_BLOCKLET_LENGTH},
      {ZN_SETTING_MeanBlockletLength, ZN_SMALL_PROFILE_MEAN_BLOCKLET_LENGTH},
      {ZN_SETTING_MaximumBlockletLength, ZN_SMALL_PROFILE_MAXIMUM_BLOCKLET_LENGTH},
      {ZN_SETTING_ClusterBodySize, ZN_SMALL_PROFILE_CLUSTER_BODY_SIZE},
      {ZN_SETTING_OptimumBlockTransferSize, ZN_SMALL_PROFILE_OPTIMUM_BLOCK_TRANSFER_SIZE},
      // The filter may not look at blocklets longer than the longest.
      {ZN_SETTING_MinimumFilterBlockletLength, ZN_SMALL_PROFILE_MAXIMUM_BLOCKLET_LENGTH},
      // Index.
      {ZN_SETTING_IndexCycleSize_, ZN_SMALL_PROFILE_INDEX_CYCLE_SIZE},
      {ZN_SETTING_IndexMinSize, ZN_SMALL_PROFILE_INDEX_MIN_SIZE},
      {ZN_SETTING_IndexCycleWriteCacheSize_, ZN_SMALL_PROFILE_INDEX_CYCLE_WRITE_CACHE_SIZE},
      {ZN_SETTING_BitmapSize_, ZN_SMALL_PROFILE_BITMAP_SIZE},
      {ZN_SETTING_IndexMutexCount_, ZN_SMALL_PROFILE_INDEX_MUTEX_COUNT},
      // Caches and queue.
      {ZN_SETTING_ClusterHeaderCacheSize, ZN_SMALL_PROFILE_CLUSTER_HEADER_CACHE_SIZE},
      {ZN_SETTING_ClusterBodyCacheSize, ZN_SMALL_PROFILE_CLUSTER_BODY_CACHE_SIZE},
      {ZN_SETTING_ClusterQueueSize, ZN_SMALL_PROFILE_CLUSTER_QUEUE_SIZE},
      {ZN_SETTING_ClusterQueueMaxHeaderAppendBatch,
       ZN_SMALL_PROFILE_CLUSTER_QUEUE_MAX_HEADER_APPEND_BATCH},
      {ZN_SETTING_ClusterTableCacheSize_, ZN_SMALL_PROFILE_CLUSTER_TABLE_CACHE_SIZE},
      {ZN_SETTING_ReferenceCountVerifyCacheSize,
       ZN_SMALL_PROFILE_REFERENCE_COUNT_VERIFY_CACHE_SIZE},
      // Header log and its index.
      {ZN_SETTING_ClusterHeaderCriticalSpaceThreshold,
       ZN_SMALL_PROFILE_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD},
      {ZN_SETTING_ClusterHeaderBufferSize, ZN_SMALL_PROFILE_CLUSTER_HEADER_BUFFER_SIZE},
      {ZN_SETTING_ClusterHeaderLowSpaceThreshold,
       ZN_SMALL_PROFILE_CLUSTER_HEADER_LOW_SPACE_THRESHOLD},
      {ZN_SETTING_ClusterHeaderMinimumCapacity, ZN_SMALL_PROFILE_CLUSTER_HEADER_MINIMUM_CAPACITY},
      {ZN_SETTING_ClusterHeaderMinReadSize_, ZN_SMALL_PROFILE_CLUSTER_HEADER_MIN_READ_SIZE},
      {ZN_SETTING_RetrieveMaxGapSize, ZN_SMALL_PROFILE_RETRIEVE_MAX_GAP_SIZE},
      {ZN_SETTING_ClusterHeaderIndexBufferSize, ZN_SMALL_PROFILE_CLUSTER_HEADER_INDEX_BUFFER_SIZE},
      // Buffers.
      {ZN_SETTING_StoreBufferSize, ZN_SMALL_PROFILE_BUFFER_SIZE},
      {ZN_SETTING_RetrieveBufferSize, ZN_SMALL_PROFILE_BUFFER_SIZE},
      {ZN_SETTING_RetrieveStreamBufferSize, ZN_SMALL_PROFILE_BUFFER_SIZE},
      {ZN_SETTING_ReplicateSourceBufferSize, ZN_SMALL_PROFILE_REPLICATE_SOURCE_BUFFER_SIZE},
      {ZN_SETTING_ReplicateTargetBufferSize, ZN_SMALL_PROFILE_REPLICATE_TARGET_BUFFER_SIZE},
      // BLOB tree: small nodes and caches.
      {ZN_SETTING_BLOBIndexBplusNodeSize_, 1024},
      {ZN_SETTING_BLOBIndexDataBlockSize_, 256},
      {ZN_SETTING_BLOBIndexDataGrowthBlocks_, 16},
      {ZN_SETTING_BLOBIndexDataFreeListPrefBlocks_, 4},
      {ZN_SETTING_BLOBIndexBplusLeafCacheSize_, 16},
      {ZN_SETTING_BLOBIndexBplusInternalCacheSize_, 16},
  };
  // Each id appears once in the table, so no row replaces another. Nothing is checked here, so a
  // new row must name an integer setting.
  for (const auto& v : values) zn_settings_set_integer(settings, v.id, v.value);
}

// Names are matched exactly and with case, so "Small" and an empty name both give false. The name
// must not be null, as strcmp reads it at once.
bool zn_settings_apply_profile(zn_settings* settings, const char* name) {
  if (strcmp(name, "default") == 0) {
    zn_settings_set_defaults(settings);
    return true;
  }
  if (strcmp(name, "small") == 0) {
    zn_settings_apply_small_profile(settings);
    return true;
  }
  // Reached before anything has been written, so the caller can report the unknown name and go on
  // using the object.
  return false;
}
