// The cluster cache's services: partial body reads, compaction,
// verification, corruption forensics, liberation, the statistics upgrade and
// the quarantine of a header entry. (Trivial definitions until they are
// built.)
#include "halvex/foundation/hx_assert.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_cache_internal.h"

u64 zn_cluster_cache_get_blocklets(zn_cluster_cache* /*cache*/, log_object* /*log*/,
                                   zn_cluster* /*cluster*/, hx_compress_set /*set*/,
                                   zn_cluster_context* /*context*/, array_t* /*requests*/) {
  HX_FAIL("zn_cluster_cache_get_blocklets: not built yet.");
  return 0;
}

u64 zn_cluster_cache_compact(zn_cluster_cache* /*cache*/, log_object* /*log*/,
                             zn_cluster* /*cluster*/, u64* /*bytes*/, bool* /*done*/) {
  HX_FAIL("zn_cluster_cache_compact: not built yet.");
  return 0;
}

u64 zn_cluster_cache_verify_cluster(zn_cluster_cache* /*cache*/, log_object* /*log*/,
                                    zn_cluster_context* /*context*/, zn_cluster* /*cluster*/,
                                    u32 /*check_flag*/, bool* /*corrupt*/) {
  HX_FAIL("zn_cluster_cache_verify_cluster: not built yet.");
  return 0;
}

u64 zn_cluster_cache_liberate_cluster(zn_cluster_cache* /*cache*/, zn_blocklet_filter* /*filter*/,
                                      log_object* /*log*/, u32 /*cluster*/,
                                      zn_statistics* /*statistics*/, bool /*keep*/,
                                      bool* /*modified*/, bool* /*compaction_candidate*/) {
  HX_FAIL("zn_cluster_cache_liberate_cluster: not built yet.");
  return 0;
}

void zn_cluster_cache_finish_deleted_bytes_upgrade(zn_cluster_cache* /*cache*/) {
  HX_FAIL("zn_cluster_cache_finish_deleted_bytes_upgrade: not built yet.");
}

void zn_cluster_cache_finish_deleted_clusters_upgrade(zn_cluster_cache* /*cache*/) {
  HX_FAIL("zn_cluster_cache_finish_deleted_clusters_upgrade: not built yet.");
}

void zn_cluster_cache_finish_usage_upgrade(zn_cluster_cache* /*cache*/) {
  HX_FAIL("zn_cluster_cache_finish_usage_upgrade: not built yet.");
}

u64 zn_cluster_cache_quarantine_header_entry(zn_cluster_cache* /*cache*/,
                                             hx_quarantine_event* /*event*/, u32 /*cluster*/,
                                             log_object* /*log*/) {
  HX_FAIL("zn_cluster_cache_quarantine_header_entry: not built yet.");
  return 0;
}

u64 zn_cluster_cache_upgrade_prepare(zn_cluster_cache* /*cache*/) {
  HX_FAIL("zn_cluster_cache_upgrade_prepare: not built yet.");
  return 0;
}

void zn_cluster_cache_upgrade_apply(zn_cluster_cache* /*cache*/, zn_cluster* /*cluster*/) {
  HX_FAIL("zn_cluster_cache_upgrade_apply: not built yet.");
}

void zn_cluster_cache_upgrade_destroy(zn_cluster_cache* /*cache*/) {
  HX_FAIL("zn_cluster_cache_upgrade_destroy: not built yet.");
}

void zn_cluster_cache_forensics(zn_cluster_cache* /*cache*/, log_object* /*log*/,
                                zn_cluster* /*cluster*/,
                                const zn_cluster_cache_record& /*record*/) {
  HX_FAIL("zn_cluster_cache_forensics: not built yet.");
}
