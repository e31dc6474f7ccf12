/*
 * Decides whether two stored blocklets match by copying the bytes or the full hash of each out of
 * its cluster and comparing the copies. The helper checks a cluster out, copies and checks it in
 * again, so one comparison holds at most one cluster at a time. Identical cluster and partial hash
 * pairs are settled without the view, and the first error skips what is left.
 */
#include "zarnel/blob/zn_compare_blocklets.h"

#include <vector>

#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/view/zn_cluster_view.h"

namespace {

// The checked-out cluster's blocklet of a partial hash, as its data
// (`data`) or its full hash. The cluster goes back in whatever happened.
u64 fetch(zn_cluster_view* view, log_object* log, bool data, u32 signature_id, u32 cluster_number,
          u64 partial_hash, std::vector<u8>* out) {
  out->clear();
  zn_cluster* cluster = nullptr;
  u64 es = zn_cluster_view_check_out(view, log, cluster_number, data ? 1 : 0, &cluster);
  if (es != 0) return es;
  const i64 index = zn_cluster_find_blocklet_key(cluster, partial_hash);
  if (index < 0) {
    es = es_create(ZN_ERROR_CORRUPTION,
                   "Internal reference #CB1. Cluster %u does not contain blocklet with partial "
                   "hash %lx.",
                   cluster_number, partial_hash);
    es_add(es, "BLOB or blocklet data is missing or corrupt.");
  } else {
    zn_cluster_blocklet_entry entry;
    zn_cluster_get_blocklet_entry(cluster, static_cast<u32>(index), &entry);
    if (data) {
      out->resize(entry.length);
      es = zn_cluster_get_blocklet_data(cluster, log, nullptr, static_cast<u32>(index), out->data(),
                                        entry.length);
    } else {
      const u64 width = sg_width_of(signature_id);
      const u8* hash = zn_blocklet_hash_get_hash(&entry.hash);
      out->assign(hash, hash + width);
    }
    // The pointer copied from above was obtained from entry.hash, so the copy has to come first.
    zn_blocklet_hash_finalise(&entry.hash);
  }
  // Reached after a miss or a failed read too; a check-in error is merged with es, not put in its
  // place.
  return es_merge(es, zn_cluster_view_check_in(view, cluster, 0));
}

}  // namespace

u64 compare_blocklet_data(u32 signature_id, zn_cluster_view* view, log_object* log, bool data,
                          u32 cluster_a, u64 partial_hash_a, u32 cluster_b, u64 partial_hash_b,
                          bool* equal) {
  *equal = false;
  if (cluster_a == cluster_b && partial_hash_a == partial_hash_b) {
    *equal = true;
    return 0;
  }
  std::vector<u8> a, b;
  u64 es = fetch(view, log, data, signature_id, cluster_a, partial_hash_a, &a);
  // The first cluster is back in by now, so two blocklets of one cluster do not wait on each
  // other.
  if (es == 0) es = fetch(view, log, data, signature_id, cluster_b, partial_hash_b, &b);
  if (es != 0) return es;
  // With data, a zero-length blocklet is corruption, so two empty ones under different keys give
  // an error, not equality.
  if (data && (a.empty() || b.empty())) {
    return es_create(ZN_ERROR_CORRUPTION,
                     "zn_compare_blocklets.compare_blocklet_data: Missing blocklets.");
  }
  *equal = a == b;
  return 0;
}
