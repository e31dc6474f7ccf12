#include "zarnel/index/zn_index_resize.h"

#include <cstdarg>
#include <cstdio>

#include <algorithm>
#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include "halvex/containers/hx_queue.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_file_query.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"
#include "zarnel/base/zn_disk_array.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_progress.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/index/zn_cycle.h"
#include "zarnel/index/zn_cycle_buffer.h"
#include "zarnel/index/zn_cycle_cache.h"
#include "zarnel/index/zn_cycle_io.h"
#include "zarnel/index/zn_cycle_lock.h"
#include "zarnel/index/zn_index_cache.h"
#include "zarnel/index/zn_index_disk_cache.h"
#include "zarnel/index/zn_index_internal.h"
#include "zarnel/index/zn_index_load.h"
#include "zarnel/index/zn_index_tree.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"

namespace {

// Cycles per bulk read and write of the disk-cache merge and the reorder.
constexpr u32 kBatchCycles = 2048;
// Cycles a shrink pass removes at most, before rounding to the file count.
constexpr u32 kShrinkRun = 1024;
// The shrink's "not balanced enough" code: it ends the shrink, not the open.
constexpr u32 kNotOrdered = ZN_ERROR_NOT_SUPPORTED;
// The data arrays' file extension, as the index object opens them.
constexpr const char* kArrayExtension = ZN_INDEX_DATA_EXTENSION;

std::atomic<zn_index_free_space_fn> free_space_seam{nullptr};

// A clean-up step whose failure must not hide the error that caused it.
void drop(u64 es) {
  if (es != 0) es_free(es);
}

u64 free_space(const char* directory, u64* bytes) {
  const zn_index_free_space_fn fn = free_space_seam.load();
  return fn != nullptr ? fn(directory, bytes) : file_get_free_space(directory, bytes);
}

u64 cycle_size(const zn_index* x) {
  return static_cast<u64>(zn_settings_get_integer(x->settings, ZN_SETTING_IndexCycleSize_));
}

u32 file_count(const zn_index* x) {
  return static_cast<u32>(zn_settings_get_integer(x->settings, ZN_SETTING_IndexFileCount));
}

// Every cycle flushed into the data array (never into the disk cache) and
// dropped from memory, so the array is the one place the entries live.
u64 unload_cycles(zn_index* x, log_object* log) {
  const zn_cycle_env* env = zn_index_cache_get_env(x->cache);
  const u32 n = zn_index_get_cycle_count(x);
  for (u32 c = 0; c < n; c++) {
    zn_cycle_lock lock{};
    zn_index_lock_cycle(x, c, &lock);
    zn_cycle_cache* cycle = zn_cycle_lock_get_cycle(&lock);
    const u64 es = zn_cycle_cache_flush(cycle, env, false);
    if (es == 0) zn_cycle_cache_unload(cycle);
    zn_index_delete_stale_entries(x, log, &lock);
    if (es != 0) return es;
  }
  return 0;
}

// The cycle caches keep the entry counts they were registered with, and a
// Disk cycle counts on from there: after the array's cycles changed behind
// them the index cache is registered afresh from the tree, written first so
// the reopened data array agrees with it.
u64 register_afresh(zn_index* x, log_object* log) {
  u64 es = zn_index_tree_write(x->tree, log, true);
  if (es == 0) {
    zn_index_unload_data(x, log);
    es = zn_index_load_data(x, log);
  }
  return es;
}

// The disk cache's pending changes written into the cycles they belong to,
// in runs of whole cycles. A run's records are read and kept, applied, the
// cycles written and synced, and only then consumed (one batch read): a
// kill between leaves the records present, and applying them again changes
// nothing (an addition the cycle holds and a removal it lacks are no-ops).
// Consumed first, a kill before the write would lose them.
u64 merge_disk_cache(zn_index* x, log_object* log) {
  if (x->disk_cache == nullptr || zn_index_disk_cache_is_empty(x->disk_cache)) return 0;
  const u32 n = zn_index_get_cycle_count(x);
  const u32 k = std::min(n, kBatchCycles);
  zn_cycle_buffer* cycles = nullptr;
  u64 es = zn_cycle_buffer_create("index disk cache merge", x->settings, k, &cycles);
  if (es != 0) return es;
  zn_index_disk_cache_buffer* records = zn_index_disk_cache_buffer_create(x->settings, k);
  zn_index_report progress(x, log, "Merging disk cache into index", n, true);
  for (u32 first = 0; first < n && es == 0;) {
    const u32 count = std::min(k, n - first);
    es = zn_cycle_read_many(x->statistics, log, x->settings, x->buffered, cycles, first, count);
    for (u32 i = 0; i < count && es == 0; i++) {
      zn_disk_cache_cycle image;
      es = zn_index_disk_cache_read_cycle(x->disk_cache, log, first + i, true, &image);
      u8* cycle = zn_cycle_buffer_get_cycle(cycles, i);
      if (es == 0 && zn_disk_cache_cycle_apply_to_cycle(&image, log, cycle)) {
        zn_index_tree_set_entries(x->tree, log, first + i, zn_cycle_count_entries(cycle));
      }
      zn_disk_cache_cycle_finalise(&image);
    }
    if (es == 0) es = zn_cycle_write_many(x->statistics, log, x->buffered, cycles, first, count);
    if (es == 0) es = zn_disk_array_sync(x->data);
    if (es == 0) es = zn_index_disk_cache_buffer_fill(x->disk_cache, log, first, count, records);
    first += count;
    if (es == 0) es = progress.update(first, true);
  }
  progress.finish(es);
  zn_index_disk_cache_buffer_destroy(records);
  zn_cycle_buffer_destroy(cycles);
  if (es == 0) es = register_afresh(x, log);
  return es;
}

// The tree file gone, durably: from here on the data array may change in
// ways the saved tree does not describe, and an open must rebuild.
u64 delete_tree_file(zn_index* x, log_object* log) {
  const std::string path = x->directory + ZN_INDEX_TREE_FILE_NAME;
  bool exists = false;
  u64 es = zn_wrap_file_exists(x->statistics, log, 0, 1, path.c_str(), &exists);
  if (es == 0 && exists) {
    es = zn_wrap_file_delete(x->statistics, log, 0, 1, path.c_str(), FT_FILE, false);
  }
  if (es == 0) es = zn_wrap_dir_sync(x->statistics, log, 0, 1, x->directory.c_str());
  return es;
}

// Copies the array into "index_data_reorder" with every cycle at its
// canonical number, then puts the copy in the data array's place.
u64 reorder(zn_index* x, log_object* log, std::vector<zn_cycle_map_record> order) {
  const u64 needed = zn_disk_array_get_size(x->data);
  u64 available = 0;
  u64 es = free_space(x->directory.c_str(), &available);
  if (es != 0) return es;
  if (available < needed) {
    return es_create(ZN_ERROR_STORE_IO,
                     "Only %lu bytes are available at %s, but reordering the index requires at "
                     "least %lu bytes.",
                     available, x->directory.c_str(), needed);
  }
  const u32 n = zn_index_get_cycle_count(x);
  const std::string data_name = zn_index_data_name(x);
  const std::string reorder_name = zn_index_reorder_name(x);
  es = zn_index_create_array(x, log, reorder_name.c_str(), n);
  hx_disk_array* fresh = nullptr;
  if (es == 0) es = zn_index_open_array(x, log, reorder_name.c_str(), &fresh);
  if (es != 0) return es;

  std::sort(order.begin(), order.end(),
            [](const zn_cycle_map_record& a, const zn_cycle_map_record& b) {
              return a.old_number < b.old_number;
            });
  zn_cycle_buffer* cycles = nullptr;
  es = zn_cycle_buffer_create("index reorder", x->settings, std::min(n, kBatchCycles), &cycles);
  zn_index_report progress(x, log, "Writing ordered index", n, true);
  for (u32 first = 0; first < n && es == 0;) {
    const u32 count = std::min(kBatchCycles, n - first);
    es = zn_cycle_read_many(x->statistics, log, x->settings, x->buffered, cycles, first, count);
    if (es != 0) break;
    for (u32 i = 0; i < count; i++) {
      const zn_cycle_map_record& record = order[first + i];
      HX_ASSERT(record.old_number == first + i, "Don't have correct cycle map record.");
      zn_cycle_set_number(zn_cycle_buffer_get_cycle(cycles, i), record.position);
    }
    es = zn_cycle_write_buffer_in_order(x->statistics, log, fresh, cycles, count);
    first += count;
    if (es == 0) es = progress.update(first, true);
  }
  progress.finish(es);
  if (cycles != nullptr) zn_cycle_buffer_destroy(cycles);
  // The copy is whole on disk before anything of the old array goes: a
  // kill after the old one is deleted leaves the copy alone, moved into
  // place by the next open.
  if (es == 0) es = zn_disk_array_sync(fresh);
  es = es_merge(es, zn_disk_array_close(x->statistics, log, fresh));
  if (es != 0) {
    // Left behind, it would be deleted by the next open; gone now, it holds
    // no space the caller may need.
    drop(zn_disk_array_delete(x->statistics, log, reorder_name.c_str(), kArrayExtension,
                              file_count(x)));
    return es;
  }

  zn_index_unload_data(x, log);
  es = delete_tree_file(x, log);
  if (es == 0) {
    es =
        zn_disk_array_delete(x->statistics, log, data_name.c_str(), kArrayExtension, file_count(x));
  }
  if (es == 0) {
    es = zn_disk_array_rename(reorder_name.c_str(), data_name.c_str(), kArrayExtension,
                              file_count(x));
  }
  if (es == 0) es = zn_wrap_dir_sync(x->statistics, log, 0, 1, x->directory.c_str());
  if (es != 0) return es;
  zn_index_tree_apply_order(x->tree, order);
  es = zn_index_tree_write(x->tree, log, false);
  if (es == 0) es = zn_index_load_data(x, log);
  return es;
}

// A cycle fit to be folded: its header is what the tree says of its
// number. Else the shrink must stop (code 7).
u64 check_against_tree(zn_index* x, u32 number, const u8* cycle) {
  if (zn_cycle_get_number(cycle) != number ||
      zn_cycle_get_mask_bits(cycle) != zn_index_tree_get_mask_bits(x->tree, number) ||
      zn_cycle_get_mask(cycle) != zn_index_tree_get_mask(x->tree, number)) {
    return es_create(kNotOrdered, "Index tree cycle is out-of-sync with index cycle.");
  }
  return 0;
}

// One pass: folds up to k of the last cycles into their siblings, then
// writes the changed survivors, syncs, and only then cuts the array.
u64 shrink_pass(zn_index* x, log_object* log, u32 k, zn_cycle_buffer* removed,
                zn_cycle_buffer* siblings, u32* folded, bool* sifted) {
  const u32 n = zn_index_get_cycle_count(x);
  HX_ASSERT(k < n, "Invalid run size.");
  const u32 first = n - k;
  u64 es = zn_cycle_read_many(x->statistics, log, x->settings, x->buffered, removed, first, k);
  if (es != 0) return es;

  std::unordered_map<u32, u32> slot_of;  // sibling number -> slot in `siblings`
  std::vector<u32> changed;              // survivors' numbers, as first changed
  auto buffer_of = [&](u32 number) -> u8* {
    if (number >= first) return zn_cycle_buffer_get_cycle(removed, number - first);
    auto it = slot_of.find(number);
    return it == slot_of.end() ? nullptr : zn_cycle_buffer_get_cycle(siblings, it->second);
  };

  u32 done = 0;
  for (u32 c = n - 1; done < k; c--) {
    u8* last = zn_cycle_buffer_get_cycle(removed, c - first);
    if (!zn_index_tree_is_deepest(x->tree, c)) {
      es = es_create(kNotOrdered, "The last cycle in the index is not the deepest.");
      break;
    }
    es = check_against_tree(x, c, last);
    if (es != 0) break;
    const u32 s = zn_index_tree_get_sibling(x->tree, c);
    if (s == ~0u) {
      es = es_create(kNotOrdered, "The last cycle in the index is not the deepest.");
      break;
    }
    HX_ASSERT(s < c, "Invalid sibling cycle number.");
    u8* survivor = buffer_of(s);
    if (survivor == nullptr) {
      const u32 slot = static_cast<u32>(slot_of.size());
      survivor = zn_cycle_buffer_get_cycle(siblings, slot);
      es = zn_cycle_read(x->statistics, log, x->settings, x->data, survivor, s);
      if (es != 0) break;
      HX_ASSERT(slot_of.emplace(s, slot).second,
                "The entry is in the hash table, but it shouldn't be.");
    }
    es = check_against_tree(x, s, survivor);
    if (es != 0) break;
    const u64 threshold = zn_index_tree_get_split_threshold(x->tree, s);
    HX_ASSERT(threshold <= 0xFFFFFFFFu, "Split threshold is too large.");
    bool dropped = false;
    zn_cycle_merge(survivor, last, log, x->settings, &x->random, threshold, &dropped);
    if (dropped) *sifted = true;
    const u32 merged = zn_index_tree_merge(x->tree, survivor, last);
    HX_ASSERT(merged == s, "Cycle numbers do not match!");
    if (std::find(changed.begin(), changed.end(), s) == changed.end()) changed.push_back(s);
    done++;
  }
  // What was folded stays folded, also when the pass stopped early: the
  // tree already says so, and the array is brought to agree with it.
  const u32 keep = n - done;
  u64 pass_es = es;
  es = 0;
  if (done > 0) {
    std::sort(changed.begin(), changed.end());
    for (u32 number : changed) {
      if (number >= keep) continue;  // folded away itself later in the pass
      es = zn_cycle_write(x->statistics, log, x->data, buffer_of(number));
      if (es != 0) break;
    }
    if (es == 0) es = zn_disk_array_sync(x->data);
    u64 lost = 0;
    if (es == 0) es = zn_disk_array_truncate(x->statistics, log, x->data, keep, &lost);
    if (es == 0) {
      zn_statistics_subtract(x->statistics, log, ZN_STAT_DISK,
                             static_cast<i64>(lost * cycle_size(x)));
      for (u32 i = 0; i < done; i++) zn_index_cache_remove_last_cycle(x->cache);
    }
  }
  *folded = done;
  if (es != 0) {
    drop(pass_es);
    return es;
  }
  return pass_es;
}

u64 shrink(zn_index* x, log_object* log, u64 current, u64 target) {
  HX_ASSERT(target < current, "Can't shrink to a bigger size.");
  bool ordered = false;
  std::vector<zn_cycle_map_record> order = zn_index_tree_get_order(x->tree, &ordered);
  u64 es = 0;
  if (ordered) {
    zn_index_say(log, LOG_NOTICE, "The index is already ordered.");
  } else {
    es = reorder(x, log, std::move(order));
    if (es != 0) {
      es_add(es, "Error reordering index cycles.");
      return es;
    }
  }

  const u64 q = cycle_size(x);
  const u64 remove = (current - target + q - 1) / q;
  char from[32];
  char to[32];
  zn_index_say(log, LOG_NOTICE, "Shrinking index from %s to %s.",
               misc_size_to_text(static_cast<i64>(current), from),
               misc_size_to_text(static_cast<i64>(target), to));
  const u32 files = file_count(x);
  const u32 run = kShrinkRun / files * files;
  zn_cycle_buffer* removed = nullptr;
  zn_cycle_buffer* siblings = nullptr;
  const u64 slots = std::min<u64>(run, remove);
  es = zn_cycle_buffer_create("index shrink", x->settings, slots, &removed);
  if (es == 0) es = zn_cycle_buffer_create("index shrink siblings", x->settings, slots, &siblings);
  if (es == 0) es = delete_tree_file(x, log);
  zn_index_report progress(x, log, "Shrinking index", remove, true);
  u64 shrunk = 0;
  bool sifted = false;
  while (es == 0 && shrunk < remove) {
    const u32 k = static_cast<u32>(std::min<u64>(remove - shrunk, run));
    u32 folded = 0;
    es = shrink_pass(x, log, k, removed, siblings, &folded, &sifted);
    shrunk += folded;
    HX_ASSERT(shrunk <= remove, "Invalid round count.");
    if (es == 0) es = progress.update(shrunk, true);
  }
  if (sifted) zn_states_set(x->states, ZN_STATES_HAS_SIFTED_INDEX, 1);
  if (es != 0 && es_code(es) == kNotOrdered) {
    if (log != nullptr)
      log_printf_errstack(log, LOG_WARNING, es, __FILE__, __func__, __LINE__,
                          "Index is not yet ordered properly. Shrinking aborted.");
    es_free(es);
    es = 0;
  }
  progress.finish(es);
  if (siblings != nullptr) zn_cycle_buffer_destroy(siblings);
  if (removed != nullptr) zn_cycle_buffer_destroy(removed);
  zn_index_say(log, LOG_DEBUG, "Shrunk %lu cycles.", shrunk);
  if (es == 0 && shrunk > 0) es = register_afresh(x, log);
  return es;
}

// Splits leaves breadth first: each round queues the leaves there are, so
// every leaf is split once before any leaf a split made.
u64 grow(zn_index* x, log_object* log, u64 current, u64 target) {
  const u64 q = cycle_size(x);
  const u64 splits = (target - current + q - 1) / q;
  char from[32];
  char to[32];
  zn_index_say(log, LOG_NOTICE, "Growing index from %s to %s.",
               misc_size_to_text(static_cast<i64>(current), from),
               misc_size_to_text(static_cast<i64>(target), to));
  zn_index_report progress(x, log, "Growing index", splits, true);
  hx_queue_t* queue = hx_queue_create(sizeof(u32));
  u64 done = 0;
  bool split_this_round = true;
  u64 es = 0;
  while (done < splits && es == 0) {
    if (hx_queue_get_count(queue) == 0) {
      // A round that split nothing would repeat forever: every leaf lies
      // at the deepest level the sample bits allow.
      if (!split_this_round) break;
      split_this_round = false;
      zn_index_tree_queue_leaves(x->tree, queue);
    }
    u32 c = 0;
    hx_queue_pop(queue, &c);
    zn_cycle_lock lock{};
    zn_index_lock_cycle(x, c, &lock);
    hx_mutex_lock(x->mutex);
    const bool can = zn_index_tree_can_split(x->tree, c, x->frequency_mask);
    hx_mutex_unlock(x->mutex);
    if (can) {
      u8* cycle = nullptr;
      es = zn_index_check_out_cycle(x, log, &lock, &cycle);
      if (es == 0) {
        hx_mutex_lock(x->mutex);
        es = zn_index_split_cycle(x, log, &lock, cycle);
        hx_mutex_unlock(x->mutex);
      }
    }
    zn_index_delete_stale_entries(x, log, &lock);
    if (es != 0 || !can) continue;
    done++;
    split_this_round = true;
    es = progress.update(done, true);
  }
  hx_queue_destroy(queue);
  progress.finish(es);
  zn_index_say(log, LOG_DEBUG, "Grew %lu cycles.", done);
  return es;
}

}  // namespace

u64 zn_index_resize(zn_index* x, log_object* log, u64 target_size) {
  zn_index_check(x);
  HX_ASSERT(target_size != 0, "Can't resize the index to an unlimited size.");
  const u64 current = zn_index_get_size(x);
  const bool was_loaded = x->loaded.load();
  u64 es = unload_cycles(x, log);
  x->loaded.store(false);
  if (es == 0) es = merge_disk_cache(x, log);
  if (es == 0)
    es = current >= target_size ? shrink(x, log, current, target_size)
                                : grow(x, log, current, target_size);
  if (es != 0 && es_code(es) != ZN_ERROR_CANCELLED) {
    es_add(es, "Error resizing index.");
    return es;
  }
  es = es_merge(es, zn_index_tree_write(x->tree, log, true));
  if (es != 0) {
    es_add(es, "Error resizing index.");
    return es;
  }
  if (was_loaded) return zn_index_load_parallel(x, log, x->progress_parent, x->settings);
  return 0;
}

void zn_index_resize_set_free_space(zn_index_free_space_fn fn) { free_space_seam.store(fn); }
