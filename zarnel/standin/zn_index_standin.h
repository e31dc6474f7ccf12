// Stand-in of what the blocklet index's users still miss: the cluster
// iterator (the blocklet matcher, in zn_matcher_standin.h, comes with this
// header). Each answers as zn_standin.h says. The index itself is real:
// zarnel/index/zn_index.h.
#ifndef ZARNEL_STANDIN_ZN_INDEX_STANDIN_H
#define ZARNEL_STANDIN_ZN_INDEX_STANDIN_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/standin/zn_matcher_standin.h"
#include "zarnel/standin/zn_standin.h"

struct zn_cluster_iterator;
struct zn_zarnel;

inline zn_cluster_iterator* zn_cluster_iterator_create_unfiltered(zn_zarnel*) {
  return ZN_STANDIN_ASSERT(zn_cluster_iterator*);
}
inline u64 zn_cluster_iterator_count(const zn_cluster_iterator*) { return ZN_STANDIN_ASSERT(u64); }
// The next cluster number, 0 at the end.
inline u32 zn_cluster_iterator_next(zn_cluster_iterator*) { return ZN_STANDIN_ASSERT(u32); }
inline void zn_cluster_iterator_destroy(zn_cluster_iterator*) { ZN_STANDIN_ASSERT(void); }

#endif
