/*
 * Gathers a store's figures into a report object, choosing what to collect by report kind.
 * zn_report_generate rejects kinds it cannot build, stamps the times, counts the run and hands
 * over to fill_kind, which calls the fill helpers that kind needs. The helpers share no state
 * beyond the report: they write numbered slots of its fields array, its statistics and its states,
 * and a slot whose source is absent is left untouched. Plain figures are read straight from the
 * store's objects, while the index, BLOB and blocklet figures come from walks that can fail or be
 * terminated, leaving a partly filled report beside the error.
 */
#include "zarnel/maint/zn_report.h"

#include <cctype>
#include <string>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_date.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_huge_page.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_iterator.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/engine/zn_access_mode.h"
#include "zarnel/engine/zn_report.h"
#include "zarnel/index/zn_cycle.h"
#include "zarnel/index/zn_cycle_lock.h"
#include "zarnel/index/zn_index.h"
#include "zarnel/pool/zn_memory_report.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_array.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_blocklet_extractor.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/view/zn_cluster_iterator.h"
#include "zarnel/view/zn_cluster_view.h"

namespace {

// Where the figures this module fixes land, beside those the report
// object's readers take by number.
enum : u32 {
  // The values are positions in the report's fields array, so a number is part of the contract
  // with readers and must not be shifted to close a gap. The two distributions occupy runs of
  // slots rather than one: the blocklet run starts at 27 and the BLOB run at 38, which leaves
  // eleven slots (27 to 37) before the first would reach the second, and again eleven (38 to 48)
  // before F_BANK_ALLOCATED.
  F_SETTINGS_VERSION = 0,
  F_LOADED_VERSION = 1,
  F_REVISION = 2,
  F_CREATED_VERSION = 3,
  F_CREATED_BUILD_DATE = 4,
  F_PROGRAM_VERSION = 5,
  F_PROGRAM_BUILD_DATE = 6,
  F_PROGRAM_BUILD_REVISION = 7,
  F_BUCKETS_PER_CYCLE = 8,
  F_BUCKET_ENTRIES = 9,
  F_CLUSTER_MAX_BLOCKLETS = 11,
  F_CLUSTER_RECORD_SIZE = 12,
  F_CLUSTER_ENTRY_SIZE = 14,
  F_CLUSTER_RECORDS_SIZE = 15,
  F_BUCKET_SIZE = 16,
  F_TAG_WIDTH = 17,
  F_CREATED_CLUSTERS = 21,
  F_INDEX_CYCLES = 23,
  F_INDEX_CAPACITY = 24,
  F_FULL_BUCKETS = 25,
  F_USED_ENTRIES = 26,
  F_BLOCKLET_DISTRIBUTION = 27,
  F_BLOB_DISTRIBUTION = 38,
  F_BANK_ALLOCATED = 49,
  F_BANK_PEAK = 50,
  F_BANK_MAPPED_COUNT = 51,
  F_BANK_MAPPED_BYTES = 52,
  F_INDEX_DISK_BYTES = 53,
  F_BANK_MAPPED_PEAK = 54,
  F_BANK_OVER_MAX = 55,
  F_MEMORY_LIMIT = 56,
  F_BASELINE_MEMORY = 57,
  F_INDEX_CACHE_MODE = 59,
  F_MODE_CYCLES_0 = 60,  // modes 0 to 2; 3 and 4 at 71 and 72
  F_HUGE_BYTES = 69,
  F_HUGE_REQUESTED = 70,
  F_MODE_CYCLES_3 = 71,
  F_ERROR_STACK_BYTES = 73,
  F_BLOB_COUNT = 75,
  F_BLOB_TREE_DISK_BYTES = 76,
  F_SUB_TREES = 77,
  F_BLOB_INDEX_DEPTH = 78,
  F_BLOB_LEAF_HITS = 79,
  F_BLOB_LEAF_MISSES = 80,
  F_REPOSITORY_ID = 82,
  F_CLUSTER_SPACE = 85,
  F_CREATED_SPACE = 86,
  F_CLUSTER_BODY_SIZE = 87,
  F_UPGRADED_VERSION = 88,
  F_UPGRADED_BUILD_DATE = 89,
  F_PREVIOUS_VERSION = 90,
  F_UPGRADE_DATE = 91,
  F_CACHED_CLUSTERS = 92,
  F_CLUSTER_OBJECTS = 93,
  F_CACHE_MEMORY = 95,
  F_CACHE_INDEX_FULL = 96,
  F_HIGHEST_CLUSTER = 97,
  F_SIXTY_FOUR = 100,
  F_CACHE_INDEX_COUNT = 101,
  F_BLOB_LEAF_CHURN = 107,
  F_BLOB_INTERNAL_HITS = 108,
  F_BLOB_INTERNAL_MISSES = 109,
  F_BLOB_INTERNAL_CHURN = 110,
  F_BLOB_MODIFIED_NODES = 111,
  F_BLOB_TREE_OPEN = 112,
  F_BLOB_EPOCH = 113,
  F_EXISTING_SUB_TREES = 114,
  F_VALID_SUB_TREES = 115,
  F_COMPLETE_SUB_TREES = 116,
  F_ALL_COMPLETE = 117,
  F_EXTRACTOR_THREADS = 121,
};

std::string lower(const char* text) {
  std::string out(text);
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char above 127 can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Fills the root directory, the settings array and the fixed layout figures. It reads no cluster,
// cycle or BLOB, so it cannot fail and serves as the whole of a Settings report.
void fill_settings_figures(zn_report* r, zn_zarnel* store) {
  const zn_settings* s = zn_zarnel_get_settings(store);
  u64* f = r->fields;
  rope* root = rope_create("");
  zn_zarnel_get_root_dir(store, root);
  r->root_directory = rope_cstr(root);
  rope_destroy(root);
  // The report already owns an array, so the old one is released before its replacement is made;
  // filling the same report again therefore starts from an empty array.
  zn_settings_array_destroy(r->settings);
  r->settings = zn_settings_array_create();
  zn_settings_array_fill(r->settings, s);

  f[F_SETTINGS_VERSION] = zn_settings_get_version(s);
  f[F_LOADED_VERSION] = zn_settings_get_loaded_version(s);
  f[F_REVISION] = zn_settings_get_revision(s);
  f[F_CREATED_VERSION] = zn_settings_get_created_version(s);
  f[F_CREATED_BUILD_DATE] = zn_settings_get_created_build_date(s);
  // These three describe the program now running, while the created, upgraded and previous
  // versions around them come from the store's settings, so the two groups can differ.
  const zn_program_record program = zn_settings_running_program();
  f[F_PROGRAM_VERSION] = program.version;
  f[F_PROGRAM_BUILD_DATE] = program.build_date;
  f[F_PROGRAM_BUILD_REVISION] = program.build_revision;
  f[F_BUCKETS_PER_CYCLE] = zn_cycle_bucket_count(s);
  f[F_BUCKET_ENTRIES] = ZN_BUCKET_SLOTS;
  zn_states* states = zn_zarnel_get_states(store);
  const u64 max_blocklets = zn_cluster_blocklets_get_maximum_count(s, states);
  const u64 record_size = zn_cluster_blocklets_get_record_size(s, states);
  f[F_CLUSTER_MAX_BLOCKLETS] = max_blocklets;
  f[F_CLUSTER_RECORD_SIZE] = record_size;
  f[F_CLUSTER_ENTRY_SIZE] = zn_cluster_blocklets_get_entry_size(s);
  // Bytes taken by the records of a cluster holding its maximum number of blocklets: with 1000
  // blocklets and a 40-byte record this would be 40000.
  f[F_CLUSTER_RECORDS_SIZE] = max_blocklets * record_size;
  f[F_BUCKET_SIZE] = ZN_BUCKET_SIZE;
  f[F_TAG_WIDTH] = zn_zarnel_get_tag_width(store);
  f[F_REPOSITORY_ID] = zn_settings_get_repository_id(s);
  f[F_UPGRADED_VERSION] = zn_settings_get_upgraded_version(s);
  f[F_UPGRADED_BUILD_DATE] = zn_settings_get_upgraded_build_date(s);
  f[F_PREVIOUS_VERSION] = zn_settings_get_previous_version(s);
  f[F_UPGRADE_DATE] = zn_settings_get_upgrade_date(s);
}

// Derives cluster space from counts and the configured body size, without opening any cluster. A
// Full report calls it twice, and the later call simply overwrites the slots.
void fill_cluster_figures(zn_report* r, zn_zarnel* store, zn_cluster_view* view) {
  u64* f = r->fields;
  const u64 body_size = static_cast<u64>(zn_zarnel_get_setting(store, ZN_SETTING_ClusterBodySize));
  const u64 created = zn_cluster_view_get_created_count(view);
  const u64 highest = zn_cluster_view_get_highest_cluster_number(view);
  f[F_CREATED_CLUSTERS] = created;
  // Space by highest number includes numbers that no longer have a cluster, while the next figure
  // counts created clusters only. With a highest number of 10, 7 created and a body size of 4 MiB,
  // the two are 40 MiB and 28 MiB.
  f[F_CLUSTER_SPACE] = highest * body_size;
  f[F_CREATED_SPACE] = created * body_size;
  f[F_CLUSTER_BODY_SIZE] = body_size;
  zn_memory_report memory{};
  zn_cluster_view_get_memory_usage(view, &memory);
  // Cache memory expressed in whole cluster bodies, rounded down: 10 MiB in use with 4 MiB bodies
  // gives 2. The test keeps a body size of 0 from dividing by zero.
  f[F_CACHE_MEMORY] = body_size != 0 ? memory.total / body_size : 0;
  f[F_HIGHEST_CLUSTER] = highest;
  f[F_SIXTY_FOUR] = 64;
}

void fill_blob_tree_figures(zn_report* r, zn_zarnel* store) {
  zn_blob_tree* tree = zn_zarnel_get_blob_tree(store);
  u64* f = r->fields;
  // Without a BLOB tree the slots keep what they held, which is zero in a new report.
  if (tree == nullptr) return;
  f[F_BLOB_COUNT] = zn_blob_tree_get_blob_count(tree);
  u64 disk = 0;
  // A sub-tree that cannot answer only leaves its bytes out of a figure.
  if (u64 es = zn_blob_tree_get_disk_size(tree, &disk)) es_free(es);
  f[F_BLOB_TREE_DISK_BYTES] = disk;
  zn_blob_tree_info info{};
  zn_blob_tree_get_info(tree, &info);
  f[F_SUB_TREES] = info.sub_trees;
  f[F_BLOB_INDEX_DEPTH] = info.index_depth;
  f[F_BLOB_LEAF_HITS] = info.leaf_hits;
  f[F_BLOB_LEAF_MISSES] = info.leaf_misses;
  f[F_BLOB_LEAF_CHURN] = info.leaf_churn;
  f[F_BLOB_INTERNAL_HITS] = info.internal_hits;
  f[F_BLOB_INTERNAL_MISSES] = info.internal_misses;
  f[F_BLOB_INTERNAL_CHURN] = info.internal_churn;
  f[F_BLOB_MODIFIED_NODES] = info.modified_nodes;
  f[F_BLOB_TREE_OPEN] = info.open;
  f[F_BLOB_EPOCH] = info.epoch;
  f[F_EXISTING_SUB_TREES] = info.existing_sub_trees;
  f[F_VALID_SUB_TREES] = info.valid;
  f[F_COMPLETE_SUB_TREES] = info.complete;
  f[F_ALL_COMPLETE] = info.all_complete;
}

// Collects process-wide memory figures together with the index's cache modes, and ends with the
// BLOB tree figures, so each kind that calls this gets those too.
void fill_system_figures(zn_report* r, zn_zarnel* store) {
  u64* f = r->fields;
  const mb_bank* bank = mb_get_default_bank();
  f[F_BANK_ALLOCATED] = mb_get_allocated_bytes(bank);
  f[F_BANK_PEAK] = mb_get_peak_bytes(bank);
  f[F_BANK_MAPPED_COUNT] = mb_get_mapped_count(bank);
  f[F_BANK_MAPPED_BYTES] = mb_get_mapped_bytes(bank);
  f[F_BANK_MAPPED_PEAK] = mb_get_mapped_peak(bank);
  f[F_BANK_OVER_MAX] = mb_get_over_max_count(bank);
  f[F_MEMORY_LIMIT] = mb_get_memory_limit();
  f[F_BASELINE_MEMORY] = store->baseline_memory;
  f[F_ERROR_STACK_BYTES] = es_memory_used();
  zn_index* index = zn_zarnel_get_index(store);
  if (index != nullptr) {
    f[F_INDEX_CACHE_MODE] = zn_index_get_cache_mode(index);
    for (u32 mode = 0; mode < 5; ++mode) {
      // The slots for the five modes are not contiguous: modes 0, 1 and 2 go to 60, 61 and 62,
      // then modes 3 and 4 go to 71 and 72. Adding the mode to 60 throughout would put mode 3 in
      // slot 63.
      const u32 at = mode < 3 ? F_MODE_CYCLES_0 + mode : F_MODE_CYCLES_3 + (mode - 3);
      f[at] = zn_index_get_mode_cycle_count(index, mode);
    }
  }
  // The huge page counters are read only once that allocator has been initialised; otherwise both
  // slots stay as they were.
  if (mb_hp_is_initialised()) {
    f[F_HUGE_BYTES] = mb_hp_get_huge_bytes();
    f[F_HUGE_REQUESTED] = mb_hp_get_requested_bytes();
  }
  fill_blob_tree_figures(r, store);
}

void fill_statistics(zn_report* r, zn_zarnel* store, bool clip) {
  const zn_statistics* s = zn_zarnel_get_statistics(store);
  for (u32 id = 0; id < ZN_REPORT_STATISTIC_COUNT; ++id) {
    const i64 value = zn_statistics_get(s, id);
    // The condition groups as (clip && value < 0). Without clipping, a negative value is kept as
    // its 64-bit pattern, so -1 is stored as 18446744073709551615 and a reader has to convert back
    // to i64 to see the sign.
    r->statistics[id] = clip && value < 0 ? 0 : static_cast<u64>(value);
  }
}

// States are copied without clipping, so a negative one is stored as its unsigned 64-bit pattern.
void fill_states(zn_report* r, zn_zarnel* store) {
  zn_states* states = zn_zarnel_get_states(store);
  for (u32 id = 0; id < ZN_REPORT_STATE_COUNT; ++id)
    r->states[id] = static_cast<u64>(zn_states_get(states, id));
}

// Combines the figures that need no walk over cycles, BLOBs or clusters. It returns 0 on every
// path; the result type lets fill_kind treat it like the walks.
u64 fill_summary(zn_report* r, zn_zarnel* store, zn_cluster_view* view) {
  fill_settings_figures(r, store);
  u64* f = r->fields;
  u64 objects = 0;
  bool index_full = false;
  // One call supplies three figures: the cached cluster count is the result, while the object
  // count and the full flag come back through the pointers.
  f[F_CACHED_CLUSTERS] = zn_cluster_view_get_counts(view, &objects, &index_full);
  f[F_CLUSTER_OBJECTS] = objects;
  f[F_CACHE_INDEX_FULL] = index_full ? 1 : 0;
  f[F_CACHE_INDEX_COUNT] = zn_cluster_view_get_index_count(view);
  fill_cluster_figures(r, store, view);
  fill_statistics(r, store, true);
  fill_states(r, store);
  fill_system_figures(r, store);
  zn_index* index = zn_zarnel_get_index(store);
  if (index != nullptr) f[F_INDEX_DISK_BYTES] = zn_index_get_disk_usage(index);
  zn_blocklet_extractor* extractor = zn_zarnel_get_blocklet_extractor(store);
  if (extractor != nullptr)
    f[F_EXTRACTOR_THREADS] = zn_blocklet_extractor_get_thread_count(extractor);
  return 0;
}

// Fields 23 and 24 come first so that a walk cut short still tells the
// index's shape.
u64 fill_index_figures(zn_report* r, zn_zarnel* store, log_object* log) {
  zn_index* index = zn_zarnel_get_index(store);
  u64* f = r->fields;
  const u32 cycles = zn_index_get_cycle_count(index);
  f[F_INDEX_CYCLES] = cycles;
  // Capacity is counted in buckets, not entries, which makes it comparable with the full bucket
  // count below: 4 cycles of 1024 buckets give 4096. Widening first keeps the product from
  // wrapping at 32 bits.
  f[F_INDEX_CAPACITY] =
      static_cast<u64>(cycles) * zn_cycle_bucket_count(zn_zarnel_get_settings(store));
  u64 full = 0;
  u64 used = 0;
  u64 es = 0;
  for (u32 c = 0; es == 0 && c < cycles; ++c) {
    // Tested before the cycle is locked, so a termination leaves the loop with no cycle locked or
    // checked out.
    es = zn_error_check_termination();
    if (es != 0) break;
    zn_cycle_lock lock{};
    zn_index_lock_cycle(index, c, &lock);
    u8* cycle = nullptr;
    es = zn_index_check_out_cycle(index, log, &lock, &cycle);
    // A cycle is counted and checked in only if its check-out succeeded; on failure there is
    // nothing to give back.
    if (es == 0) {
      const u32 buckets = zn_cycle_get_bucket_count(cycle);
      for (u32 b = 0; b < buckets; ++b) {
        u8* bucket = zn_cycle_get_bucket(cycle, b);
        // The slots past a bucket's count are zero, and a slot's key may
        // be anything, 0 included: the count is what says a slot is used.
        const u32 n = zn_bucket_get_count(bucket);
        used += n;
        if (n == ZN_BUCKET_SLOTS) ++full;
      }
      es = zn_index_check_in_cycle(index, log, &lock, cycle);
    }
    // Stands outside the check-out test on purpose: it runs under the same lock for every cycle
    // that was locked, including one whose check-out or check-in failed.
    zn_index_delete_stale_entries(index, log, &lock);
  }
  // Written even when the walk stopped early, so after an error both figures cover only the cycles
  // counted up to then.
  f[F_FULL_BUCKETS] = full;
  f[F_USED_ENTRIES] = used;
  return es;
}

// Visits the BLOB headers and files each one under its reference count. Headers are enough here,
// so the blocklet lists are not asked for.
u64 fill_blob_distribution(zn_report* r, zn_zarnel* store, log_object* log) {
  zn_blob_iterator* it =
      zn_blob_iterator_create_from_tag(zn_zarnel_get_blob_tree(store), nullptr, 0);
  u64 es = 0;
  for (;;) {
    es = zn_error_check_termination();
    if (es != 0) break;
    zn_blob_header* header = nullptr;
    es = zn_blob_iterator_next_header(it, log, &header, nullptr);
    // A null header without an error is the normal end of the walk, and es is then 0.
    if (es != 0 || header == nullptr) break;
    zn_report_add_to_distribution(r, F_BLOB_DISTRIBUTION,
                                  zn_blob_header_get_blob_reference_count(header));
    // Each header handed out belongs to this loop and must be released before the next is fetched.
    zn_blob_header_destroy(header);
  }
  zn_blob_iterator_destroy(it);
  return es;
}

// Opens the clusters one at a time and files each blocklet that is not a duplicate under its
// reference count, so at most one cluster is checked out at any moment.
u64 fill_blocklet_distribution(zn_report* r, zn_cluster_view* view, log_object* log) {
  zn_cluster_iterator* it = nullptr;
  u64 es = zn_cluster_iterator_create(view, &it);
  while (es == 0) {
    u32 number = 0;
    es = zn_cluster_iterator_next(it, &number);
    // Cluster number 0 marks the end of the iteration, not a cluster.
    if (es != 0 || number == 0) break;
    zn_cluster* cluster = nullptr;
    // A peek: a report must not reorder what the cache keeps.
    es = zn_cluster_view_check_out(view, log, number, ZN_CLUSTER_CACHE_CHECK_OUT_PEEK, &cluster);
    if (es != 0) break;
    const zn_cluster_blocklets* table = zn_cluster_get_blocklets(cluster);
    const u32 n = zn_cluster_get_blocklet_count(cluster);
    for (u32 i = 0; i < n; ++i) {
      // A copy stored beside its original would count the same data twice.
      if (zn_cluster_blocklets_test_flags(table, i, ZN_BLOCKLET_FLAG_DUPLICATE)) continue;
      zn_report_add_to_distribution(r, F_BLOCKLET_DISTRIBUTION,
                                    zn_cluster_blocklets_get_reference_count(table, i));
    }
    // The table pointer belongs to the checked-out cluster and must not be used after this.
    // Termination is tested only once the cluster is back, so stopping early never leaves one
    // checked out.
    es = zn_cluster_view_check_in(view, cluster, 0);
    if (es == 0) es = zn_error_check_termination();
  }
  zn_cluster_iterator_destroy(it);
  return es;
}

// Maps a kind to its helpers. In the Full case each step runs only if the one before it succeeded,
// so the first error ends the sequence and keeps the figures gathered so far.
u64 fill_kind(zn_report* r, log_object* log, zn_zarnel* store, zn_cluster_view* view, u32 kind) {
  switch (kind) {
    case ZN_REPORT_KIND_SUMMARY:
    case ZN_REPORT_KIND_QUICK:
      return fill_summary(r, store, view);
    case ZN_REPORT_KIND_SETTINGS:
      fill_settings_figures(r, store);
      return 0;
    case ZN_REPORT_KIND_STATS:
      fill_statistics(r, store, false);
      return 0;
    case ZN_REPORT_KIND_INDEX:
      // Statistics are clipped here but not in the Stats case above, so the same negative counter
      // reads 0 in one report and keeps its sign bits in the other.
      fill_statistics(r, store, true);
      fill_settings_figures(r, store);
      fill_system_figures(r, store);
      return fill_index_figures(r, store, log);
    case ZN_REPORT_KIND_FULL: {
      u64 es = fill_summary(r, store, view);
      if (es == 0) es = fill_blob_distribution(r, store, log);
      // fill_summary already took these figures through fill_system_figures; reading them again
      // replaces them with values from after the BLOB walk.
      if (es == 0) fill_blob_tree_figures(r, store);
      if (es == 0) es = fill_index_figures(r, store, log);
      if (es == 0) es = fill_blocklet_distribution(r, view, log);
      // Likewise a second reading, which replaces the cluster counts and cache memory with those
      // found after the blocklet walk.
      if (es == 0) fill_cluster_figures(r, store, view);
      return es;
    }
    default:
      return es_create(ZN_ERROR_NOT_SUPPORTED, "Unknown report type.");
  }
}

}  // namespace

u64 zn_report_generate(zn_report* report, log_object* log, zn_zarnel* store, zn_cluster_view* view,
                       u32 kind) {
  zn_report_check(report);
  // BLOBs has a display name but no generation: it is the BLOB report's.
  const char* name = zn_report_kind_name(kind);
  // Refused before anything in the report or the store's statistics changes. The null test must
  // also come before lower(), since a std::string cannot be built from a null pointer.
  if (name == nullptr || kind == ZN_REPORT_KIND_BLOBS)
    return es_create(ZN_ERROR_NOT_SUPPORTED, "Unknown report type.");
  const zn_settings* settings = zn_zarnel_get_settings(store);
  report->times[ZN_REPORT_TIME_REPORT] = dt_now();
  report->times[ZN_REPORT_TIME_CREATED] = zn_settings_get_creation_date(settings);
  report->times[ZN_REPORT_TIME_UPGRADED] = zn_settings_get_upgrade_date(settings);
  report->times[ZN_REPORT_TIME_OPENED] = zn_zarnel_get_open_time(store);
  // Counted before the figures are gathered, so a report includes its own run: a counter at 4 is
  // already 5 when fill_statistics reads it. A generation that fails later stays counted.
  zn_statistics_add(zn_zarnel_get_statistics(store), log, ZN_STAT_OP_REPORT_COUNT, 1);
  const std::string lower_name = lower(name);
  if (zn_zarnel_get_operation_logging(store))
    log_optional(log, LOG_DEBUG, "Generating %s report.", lower_name.c_str());
  u64 es = fill_kind(report, log, store, view, kind);
  if (es != 0) es_add(es, "Error generating %s report.", lower_name.c_str());
  return es;
}

u64 zn_report_generate_for_transaction(zn_report* report, log_object* log, zn_transaction* t,
                                       u32 kind) {
  // Waits for the shared grant instead of giving up at once, so a report can block while another
  // operation holds the store exclusively.
  u64 es = zn_transaction_start_operation(t, log, ZN_ACCESS_SHARED_READ, ZN_OPERATION_NONE,
                                          ZN_ACCESS_WAIT);
  // No operation was obtained, so there is none to finish on this path.
  if (es != 0) return es;
  es = zn_report_generate(report, log, zn_transaction_get_zarnel(t),
                          zn_transaction_get_cluster_view(t), kind);
  // Reached whether or not the generation succeeded, so the grant is always given back before the
  // error is returned.
  zn_transaction_finish_operation(t);
  return es;
}
