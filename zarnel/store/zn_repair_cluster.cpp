#include "zarnel/store/zn_repair_cluster.h"

#include <cstring>
#include <string>
#include <vector>

#include "halvex/datapath/hx_signature.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_header.h"
#include "zarnel/cluster/zn_cluster_maintenance.h"
#include "zarnel/index/zn_cycle_lock.h"
#include "zarnel/index/zn_index.h"
#include "zarnel/parse/zn_blocklet_hash.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/view/zn_blocklet_matcher.h"
#include "zarnel/view/zn_cluster_view.h"
#include "zarnel/base/zn_util.h"

#define REPAIR_WARN(log, ...) \
  log_printf((log), LOG_WARNING, __FILE__, __func__, __LINE__, __VA_ARGS__)

namespace {

bool is_missing_referenced(const zn_cluster* cluster, u32 index) {
  return (zn_cluster_blocklets_get_flags(zn_cluster_get_blocklets(cluster), index) &
          ZN_BLOCKLET_FLAG_PLACEHOLDER) != 0 &&
         zn_cluster_header_is_referenced(zn_cluster_get_header(cluster), index);
}

zn_blocklet_hash hash_of(const zn_cluster* cluster, u32 index, u64 width) {
  zn_blocklet_hash hash;
  zn_blocklet_hash_initialise(
      &hash, zn_cluster_blocklets_get_hash(zn_cluster_get_blocklets(cluster), index), width);
  return hash;
}

// The lower-case hex text of a hash, for log lines.
// The first pass: the full hashes of the placeholders that still count as
// referenced. With `include`, each loses its excluded flag on the way
// (the second pass, which puts them back in the index).
u64 collect_missing(zn_zarnel* pool, zn_cluster_view* view, log_object* log, u32 number,
                    bool include, std::vector<zn_blocklet_hash>* hashes, u64* check_in_error) {
  zn_cluster* cluster = nullptr;
  if (const u64 es = zn_cluster_view_check_out(view, log, number, 0, &cluster)) return es;
  const u64 width = zn_zarnel_get_hash_width(pool);
  const u32 count = zn_cluster_get_blocklet_count(cluster);
  for (u32 i = 0; i < count; ++i) {
    if (!is_missing_referenced(cluster, i)) continue;
    hashes->push_back(hash_of(cluster, i, width));
    if (include) zn_cluster_set_blocklet_flags(cluster, i, ZN_BLOCKLET_FLAG_EXCLUDED, false);
  }
  *check_in_error = zn_cluster_view_check_in(view, cluster, 0);
  return 0;
}

// Puts {hash, cluster} back in the index unless it is there, under the
// hash's cycle lock. A hash the index does not sample gets no entry, as
// the store path gives it none.
u64 index_again(zn_zarnel* pool, zn_cluster_view* view, log_object* log, u32 number,
                const zn_blocklet_hash* hash) {
  zn_index* index = zn_zarnel_get_index(pool);
  if (zn_index_skips_hash(index, hash->bytes)) return 0;
  zn_cycle_lock lock{};
  zn_index_lock_cycle_of_hash(index, log, hash->bytes, &lock);
  zn_cluster* current = nullptr;
  bool found = false;
  u64 es = zn_blocklet_matcher_index_has_entry(pool, view, log, number, hash->bytes, &current,
                                               &lock, &found);
  if (es == 0 && !found)
    es = zn_index_add_entry_after_lookup(index, log, &lock, number, hash->bytes);
  zn_index_delete_stale_entries(index, log, &lock);
  return es;
}

// Whether `data` is the blocklet `hash` names: the length its copy's entry
// gives and the full hash, taken afresh with the pool's hash function.
bool is_the_blocklet(zn_zarnel* pool, const zn_blocklet_hash* hash, const std::vector<u8>& data,
                     u32 expected_length) {
  if (data.size() != expected_length) return false;
  signature* sg = sg_create(zn_settings_get_hash_function(zn_zarnel_get_settings(pool)));
  u8 digest[ZN_BLOCKLET_HASH_MAX_WIDTH] = {};
  const u64 width = sg_get_width(sg);
  sg_whole(sg, data.data(), data.size(), digest);
  sg_destroy(sg);
  return width >= hash->width && std::memcmp(digest, hash->bytes, hash->width) == 0;
}

}  // namespace

u64 zn_repair_cluster_blocklets(zn_zarnel* pool, zn_cluster_view* view, u32 cluster, u32* status,
                                log_object* log) {
  *status = ZN_REPAIR_NONE;
  std::vector<zn_blocklet_hash> missing;
  u64 es = 0;
  u64 check_in = 0;
  if ((es = collect_missing(pool, view, log, cluster, false, &missing, &check_in)) != 0) return es;
  if (check_in != 0) return check_in;

  u64 repaired = 0;
  for (const zn_blocklet_hash& hash : missing) {
    bool done = false;
    const u64 one = zn_repair_cluster_blocklet(pool, view, cluster, &hash, &done, log);
    if (one != 0 && es_code(one) == ZN_ERROR_CORRUPTION) {
      // The copy itself is damaged: this blocklet stays missing, the
      // others may still have good copies.
      log_printf_errstack(log, LOG_WARNING, one, __FILE__, __func__, __LINE__,
                          "Failed to repair a blocklet of cluster %u from its copy.", cluster);
      es_free(one);
      continue;
    }
    if (one != 0) {
      es = one;
      break;
    }
    if (done) ++repaired;
  }
  if (es != 0) return es;
  if (repaired != 0 && repaired == missing.size()) {
    *status = ZN_REPAIR_ALL;
    REPAIR_WARN(log, "Repaired all referenced blocklets in cluster %u.", cluster);
  } else if (repaired != 0) {
    *status = ZN_REPAIR_SOME;
    REPAIR_WARN(log, "Repaired some blocklets in cluster %u.", cluster);
  }

  // What stays missing goes back into the index, so that a store of the
  // same data finds the placeholder and fills it. An error here answers
  // status 2, whatever the first pass wrote: a caller reading the status
  // beside the error never takes the cluster for repaired.
  std::vector<zn_blocklet_hash> still;
  es = collect_missing(pool, view, log, cluster, true, &still, &check_in);
  for (size_t i = 0; es == 0 && i < still.size(); ++i)
    es = index_again(pool, view, log, cluster, &still[i]);
  es = es_merge(es, check_in);
  if (es != 0) *status = ZN_REPAIR_NONE;
  return es;
}

u64 zn_repair_cluster_blocklet(zn_zarnel* pool, zn_cluster_view* view, u32 cluster,
                               const zn_blocklet_hash* hash, bool* repaired, log_object* log) {
  *repaired = false;
  zn_index* index = zn_zarnel_get_index(pool);
  zn_cycle_lock lock{};
  zn_index_lock_cycle_of_hash(index, log, hash->bytes, &lock);
  zn_cluster* copy = nullptr;
  u32 at = ZN_MATCH_NO_BLOCKLET;
  bool collision = false;
  u64 es = zn_blocklet_matcher_find_other_copy(pool, view, log, nullptr, cluster, hash->bytes,
                                               &lock, &copy, &at, &collision);
  zn_index_delete_stale_entries(index, log, &lock);

  std::vector<u8> data;
  bool obtained = false;
  u32 expected = 0;
  if (es == 0 && at != ZN_MATCH_NO_BLOCKLET) {
    HX_ASSERT(zn_cluster_get_number(copy) != cluster, "It can't be in same cluster!");
    es = zn_cluster_view_read_body(view, log, copy);
    // The read may rebuild the copy's header: its blocklet is found again,
    // by the full hash, so that a blocklet sharing only the key is never
    // taken.
    const i64 found = es == 0 ? zn_cluster_find_blocklet(copy, hash->bytes) : -1;
    if (found >= 0) {
      zn_cluster_blocklet_entry entry;
      zn_cluster_get_blocklet_entry(copy, static_cast<u32>(found), &entry);
      expected = entry.length;
      data.resize(entry.length);
      zn_cluster_blocklet_request request{};
      request.buffer = data.data();
      request.buffer_size = data.size();
      request.index = static_cast<u32>(found);
      es = zn_cluster_get_blocklets_data(copy, log, ~hx_compress_set{0}, nullptr, &request, 1);
      if (es == 0) {
        data.resize(request.length);
        obtained = true;
      }
    }
  }
  if (copy != nullptr) es = es_merge(es, zn_cluster_view_check_in(view, copy, 0));
  if (es != 0 || !obtained) return es;

  // The copy's own entry vouches for nothing the bytes do not show: only
  // data of the blocklet's length and full hash may fill the placeholder.
  if (!is_the_blocklet(pool, hash, data, expected)) {
    REPAIR_WARN(log,
                "The copy of blocklet %s does not match its hash or length. It is not used to "
                "repair cluster %u.",
                zn_hex_text(hash->bytes, hash->width).c_str(), cluster);
    return 0;
  }
  return zn_repair_cluster_write_blocklet(view, cluster, hash, data.data(), data.size(), repaired,
                                          log);
}

u64 zn_repair_cluster_write_blocklet(zn_cluster_view* view, u32 cluster,
                                     const zn_blocklet_hash* hash, const u8* data, u64 length,
                                     bool* repaired, log_object* log) {
  *repaired = false;
  zn_cluster* held = nullptr;
  if (const u64 es =
          zn_cluster_view_check_out(view, log, cluster, ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE, &held))
    return es;
  u64 es = 0;
  bool no_room = true;
  const i64 found = zn_cluster_find_blocklet(held, hash->bytes);
  if (found >= 0) {
    const u32 index = static_cast<u32>(found);
    const u32 stored_length =
        zn_cluster_blocklets_get_length(zn_cluster_get_blocklets(held), index);
    if (stored_length != length) {
      // The same hash with another length: the table is not to be
      // trusted, and the cluster's repair would assert on it.
      no_room = false;
      REPAIR_WARN(log,
                  "Failed to repair blocklet in cluster %u. The blocklet has length %u, its "
                  "copy %llu.",
                  cluster, stored_length, static_cast<unsigned long long>(length));
    } else {
      const u32 room = zn_cluster_check_room(held, index, static_cast<u32>(length));
      if (room == ZN_CLUSTER_ROOM_AFTER_COMPACTION)
        es = zn_cluster_view_compact(view, log, held, nullptr, nullptr);
      if (es == 0 && room != ZN_CLUSTER_ROOM_NONE) {
        no_room = false;
        i64 at = -1;
        // Finds the blocklet again (compaction moves entries) and logs one
        // that went missing with it.
        zn_cluster_repair_blocklet_by_hash(held, log, &at, hash->bytes, data,
                                           static_cast<u32>(length), repaired);
      }
    }
  }
  if (no_room && es == 0)
    REPAIR_WARN(log,
                "Failed to repair blocklet in cluster %u. Cluster body does not have enough space. "
                "Internal reference #%s.",
                cluster, "16CFAF7A");
  return es_merge(es, zn_cluster_view_check_in(view, held, 0));
}

#undef REPAIR_WARN
