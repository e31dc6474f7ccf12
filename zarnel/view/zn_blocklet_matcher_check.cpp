#include "zarnel/view/zn_blocklet_matcher_check.h"

#include <cstring>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_maintenance.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/view/zn_cluster_view.h"

namespace {

// The bytes of the blocklet key: a hash whose first eight bytes agree with
// a stored one but whose rest does not points at a damaged table or key map.
constexpr u64 kKeyBytes = 8;

const char* const kLengthCollision = "Blocklet hash collision detected by blocklet length check.";
const char* const kDataCollision =
    "Blocklet hash collision detected by blocklet length check or data comparison.";

const zn_cluster_blocklets* table_of(const zn_cluster* cluster) {
  return zn_cluster_get_blocklets(cluster);
}

u32 flags_of(const zn_cluster* cluster, u32 index) {
  return zn_cluster_blocklets_get_flags(table_of(cluster), index);
}

// Compares the stored hash of blocklet `index` with `hash`; a mismatch
// behind an equal key counts as a header fault.
bool same_hash(zn_statistics* statistics, log_object* log, const zn_cluster* cluster, u32 index,
               const u8* hash, u64 width) {
  const u8* stored = zn_cluster_blocklets_get_hash(table_of(cluster), index);
  if (std::memcmp(stored, hash, width) == 0) return true;
  if (width >= kKeyBytes && std::memcmp(stored, hash, kKeyBytes) == 0) {
    zn_statistics_add(statistics, log, ZN_STAT_CLUSTER_HEADER_FAULT_COUNT, 1);
  }
  return false;
}

// Marks blocklet `index` as one of two different blocklets sharing a hash,
// so that every later match of the hash compares data.
void mark_collision(zn_statistics* statistics, log_object* log, zn_cluster* cluster, u32 index,
                    const char* warning, bool* collision) {
  log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__, "%s", warning);
  zn_cluster_set_blocklet_flags(cluster, index, ZN_MATCH_COLLISION_FLAG, true);
  zn_statistics_add(statistics, log, ZN_STAT_BLOCKLET_HASH_COLLISION_COUNT, 1);
  *collision = true;
}

// Reads the body (when it is not in memory) and finds the blocklet again by
// its full hash: a read may rebuild the header from the body, so the index
// held before may no longer name it. Answers the read's error; *index is
// ZN_MATCH_BLOCKLET_GONE when the blocklet is no longer there.
u64 read_body_and_find(zn_cluster_view* view, log_object* log, zn_cluster* cluster, u32* index,
                       const zn_parsed_blocklet* blocklet) {
  const u64 es = zn_cluster_view_read_body(view, log, cluster);
  const i64 found = zn_cluster_find_blocklet(cluster, blocklet->hash.bytes);
  *index = found < 0 ? ZN_MATCH_BLOCKLET_GONE : static_cast<u32>(found);
  return es;
}

// Fills blocklet *index (a placeholder, or data found damaged) from the
// parsed blocklet, compacting the cluster when only compaction makes room.
// True when repaired; a repair that cannot be done is logged, not an error.
bool repair(zn_cluster_view* view, log_object* log, zn_cluster* cluster, u32* index,
            const zn_parsed_blocklet* blocklet) {
  HX_ASSERT(blocklet->data != nullptr, "Parsed blocklet has no data.");
  const u32 number = zn_cluster_get_number(cluster);
  const u32 length = static_cast<u32>(blocklet->length);
  const u32 room = zn_cluster_check_room(cluster, *index, length);
  if (room == ZN_CLUSTER_ROOM_NONE) {
    log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__,
               "Failed to repair blocklet in cluster %u. Cluster body does not have enough space. "
               "Internal reference #%s.",
               number, "E4944460");
    return false;
  }
  if (room == ZN_CLUSTER_ROOM_AFTER_COMPACTION) {
    if (const u64 es = zn_cluster_view_compact(view, log, cluster, nullptr, nullptr)) {
      log_printf_errstack(log, LOG_INFORMATION, es, __FILE__, __func__, __LINE__,
                          "Failed to compact cluster %u.", number);
      es_free(es);
      return false;
    }
    // Compaction moves entries: the placeholder is found again by its key,
    // and an unreferenced one is gone.
    const i64 found =
        zn_cluster_find_blocklet_key(cluster, zn_parsed_blocklet_get_partial_hash(blocklet));
    if (found < 0) {
      log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__,
                 "Failed to repair blocklet in cluster %u. The corrupt blocklet went missing after "
                 "compaction. Internal reference #%s.",
                 number, "3CD1084F");
      *index = ZN_MATCH_BLOCKLET_GONE;
      return false;
    }
    *index = static_cast<u32>(found);
  }
  const u32 repaired =
      (blocklet->flags & ZN_BLOCKLET_COMPRESSED) != 0
          ? zn_cluster_repair_compressed_blocklet(cluster, log, index, blocklet->data,
                                                  static_cast<u32>(blocklet->compressed_length),
                                                  length)
          : zn_cluster_repair_blocklet(cluster, log, index, blocklet->data, length);
  return repaired == 1;
}

// What a data comparison found.
enum class Comparison {
  kEqual,      // the same bytes (or damaged ones repaired from the parsed data)
  kDifferent,  // other bytes or another length: a collision
  kDamaged,    // the stored data is damaged and could not be repaired
};

// Compares the stored data of blocklet *index with the parsed blocklet's.
// Lengths that differ are different without a read. Stored data found
// damaged (code 6) is repaired from the parsed data, and the repair
// decides; one that fails is damage, not a collision: the blocklet is a
// placeholder now and marking it would make every later match of the
// hash compare data and report a collision that is none.
u64 compare_data(zn_cluster_view* view, log_object* log, zn_cluster* cluster, u32* index,
                 const zn_parsed_blocklet* blocklet, Comparison* result) {
  *result = Comparison::kDifferent;
  const u32 length = zn_cluster_blocklets_get_length(table_of(cluster), *index);
  if (u64{length} != blocklet->length) return 0;
  std::vector<u8> stored(length == 0 ? 1 : length);
  u64 es = zn_cluster_get_blocklet_data(cluster, log, nullptr, *index, stored.data(), length);
  if (es != 0) {
    if (es_code(es) != ZN_ERROR_CORRUPTION) return es;
    es_free(es);
    *result =
        repair(view, log, cluster, index, blocklet) ? Comparison::kEqual : Comparison::kDamaged;
    return 0;
  }
  bool equal = false;
  if ((blocklet->flags & ZN_BLOCKLET_COMPRESSED) != 0) {
    es = zn_parsed_blocklet_decompress(blocklet, stored.data(), &equal);
    if (es != 0) return es;
  } else {
    equal = std::memcmp(stored.data(), blocklet->data, length) == 0;
  }
  *result = equal ? Comparison::kEqual : Comparison::kDifferent;
  return 0;
}

}  // namespace

bool zn_blocklet_matcher_check_candidate(log_object* log, zn_statistics* statistics,
                                         const zn_cluster* cluster, u32 index, const u8* hash,
                                         u64 length, u64 hash_width, u32 copy_mode,
                                         bool accept_placeholder, bool* collision) {
  HX_ASSERT(collision != nullptr, "Collision pointer is NULL.");
  HX_ASSERT(index < zn_cluster_get_blocklet_count(cluster), "Blocklet index out of range.");
  *collision = false;
  if (!same_hash(statistics, log, cluster, index, hash, hash_width)) return false;
  if (length != 0 && length != zn_cluster_blocklets_get_length(table_of(cluster), index)) {
    log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__, "%s", kLengthCollision);
    zn_statistics_add(statistics, log, ZN_STAT_BLOCKLET_HASH_COLLISION_COUNT, 1);
    *collision = true;
    return false;
  }
  const u32 flags = flags_of(cluster, index);
  *collision = (flags & ZN_MATCH_COLLISION_FLAG) != 0;
  if ((flags & ZN_BLOCKLET_FLAG_PLACEHOLDER) != 0 && !accept_placeholder) return false;
  const bool duplicate = (flags & ZN_BLOCKLET_FLAG_DUPLICATE) != 0;
  switch (copy_mode) {
    case ZN_MATCH_COPY_PLAIN:
      return !duplicate;
    case ZN_MATCH_COPY_ANY:
      return true;
    case ZN_MATCH_COPY_DUPLICATE:
      return duplicate;
    default:
      HX_ASSERT(false, "Unknown match blocklet copy flag.");
      return false;
  }
}

u64 zn_blocklet_matcher_check_parsed(zn_cluster_view* view, log_object* log,
                                     zn_statistics* statistics, zn_cluster* cluster, u32* index,
                                     const zn_parsed_blocklet* blocklet, bool check_data,
                                     bool* found, bool* collision) {
  const bool compressed = (blocklet->flags & ZN_BLOCKLET_COMPRESSED) != 0;
  HX_ASSERT(!(compressed && check_data),
            "Checking compressed blocklet data is not currently supported.");
  HX_ASSERT(blocklet->data != nullptr, "Parsed blocklet contains no blocklet data.");
  HX_ASSERT(*index < zn_cluster_get_blocklet_count(cluster), "Blocklet index out of range.");
  *found = false;
  *collision = false;
  const u8* hash = blocklet->hash.bytes;
  if (!same_hash(statistics, log, cluster, *index, hash,
                 zn_parsed_blocklet_get_hash_width(blocklet))) {
    return 0;
  }

  // A placeholder waits for its data: this blocklet brings it.
  if ((flags_of(cluster, *index) & ZN_BLOCKLET_FLAG_PLACEHOLDER) != 0) {
    const u64 es = read_body_and_find(view, log, cluster, index, blocklet);
    if (es != 0 || *index == ZN_MATCH_BLOCKLET_GONE) return es;
    if (zn_cluster_blocklets_get_length(table_of(cluster), *index) == blocklet->length) {
      repair(view, log, cluster, index, blocklet);
      if (*index == ZN_MATCH_BLOCKLET_GONE) return 0;
    }
  }
  const u32 flags = flags_of(cluster, *index);
  if ((flags & (ZN_BLOCKLET_FLAG_PLACEHOLDER | ZN_BLOCKLET_FLAG_DUPLICATE)) != 0) return 0;

  // A known collision: only the data tells which of the two this is.
  if ((flags & ZN_MATCH_COLLISION_FLAG) != 0) {
    const u64 es = read_body_and_find(view, log, cluster, index, blocklet);
    if (*index == ZN_MATCH_BLOCKLET_GONE) return es;
    *collision = true;
    if (es != 0) return es;
    Comparison result = Comparison::kDifferent;
    const u64 compared = compare_data(view, log, cluster, index, blocklet, &result);
    *found = compared == 0 && result == Comparison::kEqual;
    return compared;
  }

  if (!check_data) {
    if (zn_cluster_blocklets_get_length(table_of(cluster), *index) != blocklet->length) {
      mark_collision(statistics, log, cluster, *index, kLengthCollision, collision);
      return 0;
    }
    *found = true;
    return 0;
  }

  u64 es = read_body_and_find(view, log, cluster, index, blocklet);
  if (es != 0 || *index == ZN_MATCH_BLOCKLET_GONE) return es;
  Comparison result = Comparison::kDifferent;
  es = compare_data(view, log, cluster, index, blocklet, &result);
  if (es != 0) return es;
  if (result == Comparison::kEqual) {
    *found = true;
  } else if (result == Comparison::kDifferent) {
    mark_collision(statistics, log, cluster, *index, kDataCollision, collision);
  }
  return 0;
}
