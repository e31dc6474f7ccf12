#include "zarnel/maint/zn_verify_references.h"

#include <cstring>

#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"

u64 zn_verify_references_for_clusters(zn_zarnel* pool, log_object* log, zn_cluster_view* view,
                                      bool skip_compact, hx_observe_t* observer, array_t* clusters,
                                      zn_verify_references_counters* out) {
  (void)clusters;
  return zn_verify_references_run(pool, log, view, nullptr, skip_compact, observer, out);
}

u64 zn_verify_references_run(zn_zarnel* pool, log_object* log, zn_cluster_view* view,
                             zn_cluster_iterator* iterator, bool skip_compact,
                             hx_observe_t* observer, zn_verify_references_counters* out) {
  (void)pool;
  (void)log;
  (void)view;
  (void)iterator;
  (void)skip_compact;
  (void)observer;
  if (out != nullptr) std::memset(out, 0, sizeof *out);
  return es_create(ZN_ERROR_NOT_SUPPORTED, "Reference recount is not built yet.");
}

u64 zn_verify_references_clusters_per_batch(u64 cache_size, u64 maximum_blocklets) {
  const u64 k = cache_size / (12 * maximum_blocklets + 161);
  if (k < 1) return 1;
  return k > 0xFFFFFFFFull ? 0xFFFFFFFFull : k;
}

int zn_verify_references_compare_keys(const void* a, const void* b) {
  u64 x = 0;
  u64 y = 0;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return x < y ? -1 : (x > y ? 1 : 0);
}

void zn_verify_references_add_counts(zn_verify_references_counters* total,
                                     const zn_verify_references_counters* add) {
  total->orphans += add->orphans;
  total->high += add->high;
  total->low += add->low;
  total->tenure += add->tenure;
  total->missing += add->missing;
}
