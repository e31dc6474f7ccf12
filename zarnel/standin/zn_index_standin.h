// Stand-ins of the local store's blocklet index and cycles: the blocklet
// matcher, the cluster iterator and the index object. Each answers as
// zn_standin.h says. Deleted by the commit that lands the index.
#ifndef ZARNEL_STANDIN_ZN_INDEX_STANDIN_H
#define ZARNEL_STANDIN_ZN_INDEX_STANDIN_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/standin/zn_standin.h"

struct array_t;
struct log_object;
struct zn_blob_budget;
struct zn_cluster;
struct zn_cluster_iterator;
struct zn_cluster_view;
struct zn_index;
struct zn_index_statistics;
struct zn_session_handle;
struct zn_zarnel;

// Looks a blocklet up in the cluster cache and the index (mode 15, then
// 1). A match always comes with a checked-out *cluster and the blocklet's
// *position in it; *collision when a stored blocklet with the hash differs;
// *unchecked when the budget did not allow the lookup or no candidate
// cluster was available.
inline u64 zn_blocklet_matcher_match(zn_zarnel*, zn_cluster_view*, zn_session_handle*,
                                     zn_blob_budget*, array_t* /*cluster_list*/, const u8* /*hash*/,
                                     u64 /*blocklet_length*/, u32 /*mode*/, u32 /*one*/,
                                     zn_cluster** /*cluster*/, u64* /*position*/, bool* /*matched*/,
                                     bool* /*collision*/, bool* /*unchecked*/) {
  return ZN_STANDIN_ERROR();
}

inline zn_cluster_iterator* zn_cluster_iterator_create_unfiltered(zn_zarnel*) {
  return ZN_STANDIN_ASSERT(zn_cluster_iterator*);
}
inline u64 zn_cluster_iterator_count(const zn_cluster_iterator*) { return ZN_STANDIN_ASSERT(u64); }
// The next cluster number, 0 at the end.
inline u32 zn_cluster_iterator_next(zn_cluster_iterator*) { return ZN_STANDIN_ASSERT(u32); }
inline void zn_cluster_iterator_destroy(zn_cluster_iterator*) { ZN_STANDIN_ASSERT(void); }

// Saves and frees the index.
inline u64 zn_index_close(zn_index*, log_object*) { return ZN_STANDIN_ERROR(); }
inline u64 zn_index_flush(zn_index*, log_object*) { return ZN_STANDIN_ERROR(); }
inline u32 zn_index_get_cache_mode(const zn_index*) { return ZN_STANDIN_ASSERT(u32); }
inline u64 zn_index_get_mode_cycle_count(const zn_index*, u32 /*mode*/) {
  return ZN_STANDIN_ASSERT(u64);
}
inline void zn_index_get_statistics(const zn_index*, zn_index_statistics* /*record*/) {
  ZN_STANDIN_ASSERT(void);
}
// Releases cached cycles; true when something was released.
inline bool zn_index_release_memory(zn_index*) { return ZN_STANDIN_ASSERT(bool); }

#endif
