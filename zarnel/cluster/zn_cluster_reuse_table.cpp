#include "zarnel/cluster/zn_cluster_reuse_table.h"

#include <vector>

#include "halvex/containers/hx_range_list.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/cluster/zn_cluster_table.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

// The reason of a correction: none of the header reasons, so the cluster
// table does not report the change as a stale flag (correct logs its own
// Debug line).
constexpr u32 kReasonCorrect = 0x5E7C04A1;

// The highest number a scan may pass: 0xFFFFFFFF never comes out of it, so
// c + 1 never wraps to 0.
constexpr u32 kScanEnd = 0xFFFFFFFE;

void check_guard(const zn_cluster_reuse_table* table) {
  HX_GUARD_CHECK(table, ZN_KIND_CLUSTER_REUSE_TABLE, ZN_CLUSTER_REUSE_TABLE_MAG2,
                 "Cluster reuse table is NULL.", "MAG1.", "MAG2.");
}

u64 exhausted(const char* site) {
  const u64 es = es_create(ZN_ERROR_STORE_FULL, "Internal reference: #%s.", site);
  es_add(es, "Cluster reuse table reached cluster limit.");
  es_add(es, "Zarnel is full.");
  return es;
}

// The number after c, or 0 once c reached the limit.
u32 after(const zn_cluster_reuse_table* t, u32 c) { return c >= t->limit ? 0 : c + 1; }

bool is_excluded(const hx_range_list* excluded, u32 c) {
  return excluded != nullptr && hx_range_list_contains(excluded, c, c);
}

// The last number of the excluded range holding c (REQUIRES: c excluded).
u32 excluded_end(const hx_range_list* excluded, u32 c) {
  hx_range_list_iterator it = nullptr;
  hx_range_list_iterator_start(excluded, c, &it);
  u32 first = 0;
  u32 last = 0;
  hx_range_list_iterator_next(excluded, &it, &first, &last);
  return last;
}

// 1 reusable, 0 not, ZN_CLUSTER_REUSE_UNKNOWN (cheap only) when the run is
// not cached. REQUIRES: the mutex held.
u64 is_reusable(zn_cluster_reuse_table* t, u32 c, bool cheap, u32* out) {
  *out = 0;
  if (c == 0 || c > t->limit) return 0;
  if (t->next_unused != 0 && c >= t->next_unused) {
    *out = 1;
    return 0;
  }
  if (t->table == nullptr) return 0;
  if (cheap) {
    const u32 set = zn_cluster_table_get_flag_cheap(t->table, c, ZN_CLUSTER_TABLE_REUSE, true);
    *out = set == ZN_CLUSTER_TABLE_MAYBE ? ZN_CLUSTER_REUSE_UNKNOWN : (set == 0 ? 1 : 0);
    return 0;
  }
  bool set = false;
  const u64 es = zn_cluster_table_get_flag(t->table, c, ZN_CLUSTER_TABLE_REUSE, true, &set);
  if (es != 0) return es;
  *out = set ? 0 : 1;
  return 0;
}

u32 cheap_reusable(zn_cluster_reuse_table* t, u32 c) {
  u32 r = 0;
  const u64 es = is_reusable(t, c, true, &r);
  HX_ASSERT(es == 0, "Unexpected error from get_is_reusable(cheap).");
  return r;
}

// The first number from c on that is not excluded and may be reusable (a
// number whose run is not cached counts); 0 past the limit. Excluded
// stretches are skipped whole.
u32 next_candidate(zn_cluster_reuse_table* t, const hx_range_list* excluded, u32 c) {
  while (c != 0) {
    if (is_excluded(excluded, c)) {
      const u32 last = excluded_end(excluded, c);
      if (last >= t->limit || last >= kScanEnd) return 0;
      c = last + 1;
      continue;
    }
    if (cheap_reusable(t, c) != 0) return c;
    if (c >= t->limit || c >= kScanEnd) return 0;
    c++;
  }
  return 0;
}

// Makes s the current run, pinned in the cluster table's cache. The new
// run is pinned before the old one is let go, so a failed read leaves
// run, pin and cursor as they were.
u64 switch_run(zn_cluster_reuse_table* t, const hx_range_list* excluded, u32 s) {
  if (s != t->current_run) {
    if (s != 0) {
      const u64 es = zn_cluster_table_pin_runs(t->table, s, s, ZN_CLUSTER_TABLE_REUSE, true);
      if (es != 0) return es;
    }
    if (t->current_run != 0) {
      const u64 es = zn_cluster_table_pin_runs(t->table, t->current_run, t->current_run,
                                               ZN_CLUSTER_TABLE_REUSE, false);
      if (es != 0) {
        if (s != 0) {
          const u64 undo = zn_cluster_table_pin_runs(t->table, s, s, ZN_CLUSTER_TABLE_REUSE, false);
          if (undo != 0) es_free(undo);
        }
        return es;
      }
    }
  }
  t->current_run = s;
  t->cursor = next_candidate(t, excluded, s);
  return 0;
}

// Picks the run with the most reusable numbers outside the exclusions (and
// outside the unused numbers, which need no run). One below the threshold
// is taken only when no unused numbers are left; otherwise allocation goes
// on into the run of the next unused number.
u64 choose_run(zn_cluster_reuse_table* t, const hx_range_list* excluded) {
  std::vector<zn_cluster_range> ranges;
  if (excluded != nullptr) {
    hx_range_list_iterator it = nullptr;
    hx_range_list_iterator_start(excluded, 0, &it);
    u32 first = 0;
    u32 last = 0;
    while (hx_range_list_iterator_next(excluded, &it, &first, &last)) {
      if (t->next_unused != 0 && first >= t->next_unused) break;
      ranges.push_back({first, last});
    }
  }
  if (t->next_unused != 0) {
    if (!ranges.empty() && u64{ranges.back().last} + 1 >= t->next_unused) {
      ranges.back().last = 0xFFFFFFFF;
    } else {
      ranges.push_back({t->next_unused, 0xFFFFFFFF});
    }
  }
  u32 best = 0;
  u64 count = 0;
  const u64 es = zn_cluster_table_find_densest_run(t->table, ranges.data(), ranges.size(),
                                                   ZN_CLUSTER_TABLE_REUSE, false, &best, &count);
  if (es != 0) return es;
  u32 chosen = best;
  if (count < t->threshold) {
    if (t->next_unused != 0) {
      chosen = zn_cluster_table_get_run_start(t->table, t->next_unused);
    } else if (count == 0) {
      return exhausted("EE0315DF");
    }
  }
  if (chosen == t->current_run) {
    t->cursor = next_candidate(t, excluded, t->cursor);
    return 0;
  }
  return switch_run(t, excluded, chosen);
}

// The allocation over a cluster table: within the current run by the
// cheap query, stretches of numbers in use skipped by a table search up to
// the next unused number, a new run when the current one has nothing left.
u64 allocate_from_table(zn_cluster_reuse_table* t, const hx_range_list* excluded, u32* out) {
  if (t->current_run == 0) {
    const u64 es = choose_run(t, excluded);
    if (es != 0) return es;
  }
  u32 c = t->cursor;
  bool searched = false;
  for (;;) {
    if (c != 0 && !is_excluded(excluded, c)) {
      if (searched) break;
      const u32 r = cheap_reusable(t, c);
      if (r == 1) break;
      if (r == ZN_CLUSTER_REUSE_UNKNOWN) goto new_run;
      if (c == t->cursor) t->cursor = after(t, c);
    }
    // Advance.
    if (c == 0 || c >= t->limit || c >= kScanEnd) goto new_run;
    c++;
    searched = false;
    if (t->next_unused == 0) continue;
    if (c >= t->next_unused) goto new_run;
    {
      u32 found = 0;
      const u64 es =
          zn_cluster_table_find(t->table, c, t->next_unused, ZN_CLUSTER_TABLE_REUSE, false, &found);
      if (es != 0) return es;
      if (found == 0 || found >= t->next_unused) goto new_run;
      c = found;
      searched = true;
    }
  }
  *out = c;
  return 0;

new_run : {
  const u64 es = choose_run(t, excluded);
  if (es != 0) return es;
  *out = next_candidate(t, excluded, t->cursor);
  return 0;
}
}

// Records c reusable or not and keeps cursor and next unused in step with
// it. REQUIRES: the mutex held.
u64 set_reusable_locked(zn_cluster_reuse_table* t, u32 c, bool reusable, u32 reason) {
  u64 es = 0;
  if (t->table != nullptr) {
    es = zn_cluster_table_set_flag(t->table, c, ZN_CLUSTER_TABLE_REUSE, !reusable, reason);
    if (es == 0 && reusable && t->current_run != 0 && t->current_run <= c && c < t->cursor)
      t->cursor = c;
  }
  // Even after a failed write: a number someone records is in use or about
  // to be, and must not come out as unused.
  if (t->next_unused != 0 && c >= t->next_unused) t->next_unused = after(t, c);
  return es;
}

}  // namespace

u64 zn_cluster_reuse_table_create(zn_cluster_reuse_table** out, zn_cluster_table* table,
                                  log_object* log, const zn_settings* settings) {
  HX_ASSERT(out != nullptr, "pp_table should not be NULL!");
  *out = nullptr;
  auto* t = static_cast<zn_cluster_reuse_table*>(mb_allocate(sizeof(zn_cluster_reuse_table)));
  *t = zn_cluster_reuse_table{};
  hx_guard_set(t, ZN_KIND_CLUSTER_REUSE_TABLE, ZN_CLUSTER_REUSE_TABLE_MAG2);
  const u64 es = zn_wrap_mutex_create(&t->mutex, ZN_CLUSTER_REUSE_TABLE_MUTEX_LEVEL,
                                      "cluster reuse table mutex");
  if (es != 0) {
    hx_guard_clear(t, ZN_KIND_CLUSTER_REUSE_TABLE, ZN_CLUSTER_REUSE_TABLE_MAG2);
    mb_free(t);
    return es;
  }
  t->limit = static_cast<u32>(zn_settings_get_integer(settings, ZN_SETTING_MaxClusterCount));
  const u32 highest = table != nullptr ? zn_cluster_table_get_highest_cluster(table) : 0;
  t->next_unused = highest < t->limit ? highest + 1 : 0;
  t->threshold =
      static_cast<u32>(zn_settings_get_integer(settings, ZN_SETTING_ClusterTableReuseThreshold_));
  if (zn_settings_get_integer(settings, ZN_SETTING_ClusterTableReuseClusters_) != 0) {
    HX_ASSERT(table != nullptr, "Reuse needs a cluster table.");
    t->table = table;
  }
  t->log = log;
  *out = t;
  return 0;
}

u64 zn_cluster_reuse_table_destroy(zn_cluster_reuse_table* table) {
  if (table == nullptr) return 0;
  zn_cluster_reuse_table_check(table);
  u64 es = 0;
  if (table->current_run != 0)
    es = zn_cluster_table_pin_runs(table->table, table->current_run, table->current_run,
                                   ZN_CLUSTER_TABLE_REUSE, false);
  hx_guard_clear(table, ZN_KIND_CLUSTER_REUSE_TABLE, ZN_CLUSTER_REUSE_TABLE_MAG2);
  hx_mutex_destroy(table->mutex);
  mb_free(table);
  return es;
}

u64 zn_cluster_reuse_table_allocate(zn_cluster_reuse_table* table, const hx_range_list* excluded,
                                    u32* out) {
  zn_cluster_reuse_table_check(table);
  *out = 0;
  u32 c = 0;
  {
    hx::MutexLocker lock(table->mutex);
    if (table->table == nullptr) {
      c = table->next_unused;
      if (c != 0) {
        table->next_unused = after(table, c);
        HX_ASSERT(!is_excluded(excluded, c), "Next unused cluster is excluded.");
      }
    } else {
      const u64 es = allocate_from_table(table, excluded, &c);
      if (es != 0) return es;
    }
    if (c != 0 && table->next_unused != 0 && c >= table->next_unused)
      table->next_unused = after(table, c);
  }
  if (c == 0) return exhausted("E857EFF4");
  *out = c;
  return 0;
}

u64 zn_cluster_reuse_table_set_reusable(zn_cluster_reuse_table* table, u32 cluster, bool reusable,
                                        u32 reason) {
  zn_cluster_reuse_table_check(table);
  hx::MutexLocker lock(table->mutex);
  return set_reusable_locked(table, cluster, reusable, reason);
}

u64 zn_cluster_reuse_table_correct(zn_cluster_reuse_table* table, u32 cluster, bool reusable) {
  zn_cluster_reuse_table_check(table);
  hx::MutexLocker lock(table->mutex);
  u64 es = 0;
  if (table->table != nullptr) {
    u32 recorded = 0;
    es = is_reusable(table, cluster, false, &recorded);
    if (es == 0) {
      HX_ASSERT(recorded != ZN_CLUSTER_REUSE_UNKNOWN, "Invalid result.");
      if ((recorded == 1) != reusable) {
        HX_ASSERT(recorded <= 1, "Invalid reusable result.");
        log_optional(table->log, LOG_DEBUG,
                     recorded == 1 ? "Cluster reuse table cluster %lu, incorrectly recorded as "
                                     "reusable, correcting..."
                                   : "Cluster reuse table cluster %lu, incorrectly recorded as "
                                     "not reusable, correcting...",
                     static_cast<unsigned long>(cluster));
        return set_reusable_locked(table, cluster, reusable, kReasonCorrect);
      }
    }
  }
  if (table->next_unused != 0 && cluster >= table->next_unused)
    table->next_unused = after(table, cluster);
  return es;
}

u64 zn_cluster_reuse_table_get_is_reusable(zn_cluster_reuse_table* table, u32 cluster, bool cheap,
                                           u32* out) {
  zn_cluster_reuse_table_check(table);
  hx::MutexLocker lock(table->mutex);
  const u64 es = is_reusable(table, cluster, cheap, out);
  HX_ASSERT(!cheap || es == 0, "Unexpected error from get_is_reusable(cheap).");
  return es;
}

void zn_cluster_reuse_table_check(const zn_cluster_reuse_table* table) { check_guard(table); }
