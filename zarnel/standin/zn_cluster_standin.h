// Stand-ins of the local store's clusters: the cluster cache, cluster
// views, the cluster table and the cluster header log. Each answers as
// zn_standin.h says. Clusters, their blocklet tables and headers are real
// (zarnel/cluster/). Each goes with the commit that lands its service.
#ifndef ZARNEL_STANDIN_ZN_CLUSTER_STANDIN_H
#define ZARNEL_STANDIN_ZN_CLUSTER_STANDIN_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/standin/zn_standin.h"

struct log_object;
struct zn_cluster;
struct zn_cluster_body_tree;
struct zn_cluster_cache;
struct zn_cluster_cache_statistics;
struct zn_cluster_header_log;
struct zn_cluster_table;
struct zn_cluster_view;
struct zn_session_handle;
struct zn_session_journal;
struct zn_settings;
struct zn_states;
struct zn_statistics;

// ------------------------------------------------------------------ cluster cache

// Flushes and frees the cache.
inline u64 zn_cluster_cache_close(zn_cluster_cache*, log_object*) { return ZN_STANDIN_ERROR(); }
// Each starts the cache on first use.
inline zn_cluster_table* zn_cluster_cache_get_cluster_table(zn_cluster_cache*) {
  return ZN_STANDIN_ASSERT(zn_cluster_table*);
}
inline zn_cluster_header_log* zn_cluster_cache_get_header_log(zn_cluster_cache*) {
  return ZN_STANDIN_ASSERT(zn_cluster_header_log*);
}
inline zn_cluster_body_tree* zn_cluster_cache_get_body_tree(zn_cluster_cache*) {
  return ZN_STANDIN_ASSERT(zn_cluster_body_tree*);
}
inline void zn_cluster_cache_drain_queue(zn_cluster_cache*) { ZN_STANDIN_ASSERT(void); }
// The low-memory probe: true when draining freed memory.
inline bool zn_cluster_cache_queue_draining(zn_cluster_cache*) { return ZN_STANDIN_ASSERT(bool); }
inline u64 zn_cluster_cache_empty(zn_cluster_cache*, log_object*) { return ZN_STANDIN_ERROR(); }
inline u64 zn_cluster_cache_flush(zn_cluster_cache*, log_object*) { return ZN_STANDIN_ERROR(); }
inline void zn_cluster_cache_get_statistics(const zn_cluster_cache*,
                                            zn_cluster_cache_statistics* /*record*/) {
  ZN_STANDIN_ASSERT(void);
}
inline void zn_cluster_cache_settings_changed(zn_cluster_cache*, const zn_settings*) {
  ZN_STANDIN_ASSERT(void);
}

// ------------------------------------------------------------------ cluster views

inline u64 zn_cluster_view_create(zn_cluster_view** out, log_object*, zn_cluster_cache*,
                                  const zn_settings*, zn_statistics*, zn_states*,
                                  zn_session_journal*) {
  if (out != nullptr) *out = nullptr;
  return ZN_STANDIN_ERROR();
}
// Writes the view's modified clusters and journals them.
inline u64 zn_cluster_view_flush(zn_cluster_view*, log_object*) { return ZN_STANDIN_ERROR(); }
inline void zn_cluster_view_destroy(zn_cluster_view*) { ZN_STANDIN_ASSERT(void); }
inline u64 zn_cluster_view_check_out(zn_cluster_view*, zn_session_handle*, u32 /*cluster_number*/,
                                     u32 /*zero*/, zn_cluster** out) {
  if (out != nullptr) *out = nullptr;
  return ZN_STANDIN_ERROR();
}
inline u64 zn_cluster_view_check_in(zn_cluster_view*, zn_cluster*, u32 /*zero*/) {
  return ZN_STANDIN_ERROR();
}

// ------------------------------------------------------------------ cluster table and header log

inline u64 zn_cluster_table_empty(zn_cluster_table*, log_object*) { return ZN_STANDIN_ERROR(); }
inline u64 zn_cluster_table_flush(zn_cluster_table*, log_object*) { return ZN_STANDIN_ERROR(); }
inline u64 zn_cluster_header_log_flush_index(zn_cluster_header_log*, log_object*) {
  return ZN_STANDIN_ERROR();
}
// Code 9 when ClusterHeaderLowSpaceThreshold or ClusterHeaderBufferSize is
// too small for the other settings.
inline u64 zn_cluster_header_log_check_settings(const zn_settings*) { return ZN_STANDIN_ERROR(); }

#endif
