// The cluster context: the working set of one thread that reads blocklet
// data out of cluster bodies: a hash object for the pool's blocklet hash and
// room for one expanded element (the length word and MaximumBlockletLength
// data bytes). A thread creates one and reuses it for every read, so that
// reads allocate nothing.
//
// Also here: the switch that tells the cluster cache whether it keeps a
// cluster cache index beside its clusters.
//
// Ownership: zn_cluster_context_create returns a context the caller destroys
// with zn_cluster_context_destroy. The hash object and the buffer belong to
// the context and live as long as it does.
//
// Misuse is an assertion: a NULL or destroyed context ("Cluster context is
// NULL.", "Cluster context MAG1.", "Cluster context MAG2.").
//
// Thread safety: none; a context belongs to one thread at a time.
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_CONTEXT_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_CONTEXT_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct signature;
struct zn_settings;

inline constexpr u32 ZN_CLUSTER_CONTEXT_MAG2 = 0xE7C1970F;

struct zn_cluster_context {
  u32 mag1;            // ZN_KIND_CLUSTER_CONTEXT while alive
  signature* hash;     // for the pool's hash function (HashFunction)
  u8* buffer;          // buffer_size bytes, not zeroed
  u32 buffer_size;     // MaximumBlockletLength + 4
  bool analysis_pool;  // PoolType_ is 1 ("Analysis")
  u32 mag2;            // ZN_CLUSTER_CONTEXT_MAG2 while alive
};

zn_cluster_context* zn_cluster_context_create(const zn_settings* settings);
void zn_cluster_context_check(const zn_cluster_context* context);
// Frees hash object and buffer, spoils the guard words, frees the context.
// NULL is ignored.
void zn_cluster_context_destroy(zn_cluster_context* context);

signature* zn_cluster_context_get_hash_object(const zn_cluster_context* context);
u8* zn_cluster_context_get_buffer(const zn_cluster_context* context);
u32 zn_cluster_context_get_buffer_size(const zn_cluster_context* context);
bool zn_cluster_context_is_analysis_pool(const zn_cluster_context* context);

// True when ClusterCacheIndexMode is 1 and either IndexCacheMode is 0 or 1
// (the index cycles that read the disk) or BlockletIndexFrequency is above
// 1 (the index misses blocklets): then the cluster cache keeps a cluster
// cache index and counts its memory.
bool zn_cluster_cache_index_is_enabled(const zn_settings* settings);

#endif
