// Reading blocklets of one checked-out cluster for the BLOB layer: the
// cluster header turns each body segment into the requested blocklets, with
// their hash checks and the caller's compression set.
#include "halvex/foundation/hx_assert.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_header.h"
#include "zarnel/view/zn_cluster_view.h"

namespace {

struct Segments {
  log_object* log;
  zn_cluster* cluster;
  hx_compress_set set;
  zn_cluster_context* context;
  zn_cluster_blocklet_request* requests;
};

u64 read_segment(void* context, const u8* data, u64 start, u64 length, u64 first, u64 count) {
  auto* s = static_cast<Segments*>(context);
  return zn_cluster_header_get_blocklets_data(zn_cluster_get_header(s->cluster), s->log, s->set,
                                              s->context, data, start, length, s->requests + first,
                                              static_cast<u32>(count));
}

}  // namespace

u64 zn_cluster_view_read_blocklets(zn_cluster_view* view, log_object* log, zn_cluster* cluster,
                                   hx_compress_set compression_set, zn_cluster_context* context,
                                   zn_cluster_blocklet_request* requests, u32 count) {
  zn_cluster_view_check(view);
  if (count == 0) return 0;
  if (zn_cluster_is_complete(cluster))
    return zn_cluster_get_blocklets_data(cluster, log, compression_set, context, requests, count);
  // Only the runs of the requested blocklets are read: a body is far
  // larger than the few blocklets a restore usually wants of it.
  Segments segments{log, cluster, compression_set, context, requests};
  return zn_cluster_cache_read_runs(view->cache, log, cluster, requests, count, read_segment,
                                    &segments);
}
