#include "zarnel/view/zn_cluster_view.h"

#include "halvex/foundation/hx_assert.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

u64 zn_cluster_view_read_blocklets(zn_cluster_view* view, log_object* log, zn_cluster* cluster,
                                   hx_compress_set compression_set, zn_cluster_context* context,
                                   zn_cluster_blocklet_request* requests, u32 count) {
  HX_ASSERT(false, "not yet");
  return {};
}
