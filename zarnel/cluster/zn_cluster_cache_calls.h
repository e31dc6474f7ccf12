// The calls the cluster cache makes into the block store above it: the
// blocklet extractor, the blocklet filter and the integrity object live
// there, so the cache reaches them through this one table instead of
// including them. The pool's opening code fills it; tests fill it with
// fakes. An empty entry means nothing is due (no verification, no filter,
// no extraction).
//
// Thread safety: the entries are called from any thread, with the checked-out
// cluster's lock held and the cache mutex not held.
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_CACHE_CALLS_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_CACHE_CALLS_H

#include "halvex/datapath/hx_compress.h"
#include "halvex/foundation/hx_types.h"

struct array_t;
struct log_object;
struct zn_blocklet_extractor;
struct zn_blocklet_filter;
struct zn_cluster;
struct zn_cluster_context;
struct zn_cluster_header;
struct zn_integrity;
struct zn_statistics;

struct zn_cluster_cache_calls {
  // The extractor's get-data behind its error-stack wrapper: requests is an
  // array of zn_cluster_blocklet_request; data covers body bytes
  // [data_offset, data_offset + data_length).
  u64 (*get_data)(zn_blocklet_extractor* extractor, log_object* log, zn_cluster_header* header,
                  hx_compress_set set, zn_cluster_context* context, const u8* data, u64 data_offset,
                  u64 data_length, array_t* requests, u64 first, u64 count);
  // The blocklet filter's update of a cluster: rewrites its reference counts
  // (marking it modified).
  void (*filter_apply)(zn_blocklet_filter* filter, zn_cluster* cluster, log_object* log,
                       zn_statistics* statistics);
  // Whether the integrity object wants the cluster verified at check-out,
  // and its stamp once verified.
  bool (*needs_check)(zn_integrity* integrity, zn_cluster* cluster);
  void (*mark_checked)(zn_integrity* integrity, zn_cluster* cluster);
};

#endif
