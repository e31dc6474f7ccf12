/*
 * Keeps an on-disk array of fixed-size cycles, each filing the entries of its share of the hash
 * keys, and a tree that says which cycle owns which key. Opening a created index loads the array,
 * the disk cache, the cycle cache and the tree, and rebuilds the tree when it disagrees with the
 * cycles. Callers lock the cycle of a hash, look up, add or delete under that lock, and let go
 * with zn_index_delete_stale_entries. Additions may split or sift a cycle. The cycle lock guards a
 * cycle's contents, x->mutex the tree and x->bucket_mutex the bucket slab; the cycle lock is taken
 * before either mutex.
 */
#include "zarnel/index/zn_index.h"

#include <sched.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "halvex/disk/hx_buffered_disk_array.h"
#include "halvex/disk/hx_disk_array.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_aligned.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_slab.h"
#include "zarnel/base/zn_disk_array.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_kinds.h"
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
#include "zarnel/index/zn_index_mask.h"
#include "zarnel/index/zn_index_resize.h"
#include "zarnel/index/zn_index_tree.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"

namespace {

constexpr u32 kCritical = 1;
constexpr const char* kExtension = ZN_INDEX_DATA_EXTENSION;
// Error code for a cycle count that would not fill the files of the array evenly; see
// zn_index_create_files.
constexpr u32 kUnbalanced = 10007;
// Upper bound for the cycles held in memory at once while the files are created: 16 MiB, but at
// least one cycle.
constexpr u64 kBatchBytes = 16u << 20;

i64 setting(const zn_index* x, u64 id) { return zn_settings_get_integer(x->settings, id); }

// The entry check of the functions that work under a cycle lock: the cycle of an unlocked lock
// object must not be touched, so that case ends in an assertion.
zn_cycle_cache* held_cycle(const zn_cycle_lock* lock) {
  HX_ASSERT(zn_cycle_lock_is_locked(lock), "Cycle lock object must be locked.");
  return zn_cycle_lock_get_cycle(lock);
}

// The environment belongs to the cycle cache, so x->cache must exist: valid between a successful
// load and the unload.
const zn_cycle_env* env_of(const zn_index* x) { return zn_index_cache_get_env(x->cache); }

bool is_disk_kind(u32 mode) {
  return mode == ZN_CACHE_MODE_DISK || mode == ZN_CACHE_MODE_HYBRID ||
         mode == ZN_CACHE_MODE_EXTENDED;
}

// Tells a slab bucket from one allocated on its own by address alone. The range is half open: the
// first byte past the region is outside.
bool in_region(const zn_index* x, const u8* bucket) {
  return bucket >= x->bucket_region &&
         bucket < x->bucket_region + u64{ZN_INDEX_SLAB_BUCKETS} * ZN_INDEX_BUCKET_SIZE;
}

// The bucket buffer the disk-kind cycles read into; memory and compact
// cycles need none. Past the slab's 1500 buckets (reachable with as many
// clients, since an unlock takes a second lock) the lock gets an aligned
// allocation of its own instead of ending the process.
u8* borrow_bucket(zn_index* x, zn_cycle_lock* lock) {
  // A lock keeps the bucket it borrowed until it is let go, so several operations under one lock
  // share a single buffer.
  u8* bucket = zn_cycle_lock_get_bucket(lock);
  if (bucket != nullptr || !is_disk_kind(zn_cycle_cache_get_mode(zn_cycle_lock_get_cycle(lock))))
    return bucket;
  // Clients holding different cycle locks borrow at the same time, so the slab needs a mutex of
  // its own. It is held only around the slab call, not while the buffer is allocated or cleared.
  hx_mutex_lock(x->bucket_mutex);
  bucket = static_cast<u8*>(mb_slab_allocate_frames(x->bucket_slab, 1));
  hx_mutex_unlock(x->bucket_mutex);
  if (bucket == nullptr) {
    bucket = static_cast<u8*>(mb_aligned_allocate(ZN_INDEX_BUCKET_SIZE, ZN_INDEX_BUCKET_SIZE));
    x->buckets_allocated.fetch_add(1, std::memory_order_relaxed);
  }
  // A slab frame may still hold the bucket of an earlier borrower.
  memset(bucket, 0, ZN_INDEX_BUCKET_SIZE);
  zn_cycle_lock_set_bucket(lock, bucket);
  return bucket;
}

void return_bucket(zn_index* x, u8* bucket) {
  if (bucket == nullptr) return;
  // The two kinds of bucket need different ways of freeing, and nothing records which kind this
  // is: the address decides.
  if (!in_region(x, bucket)) {
    mb_aligned_free(bucket);
    return;
  }
  hx_mutex_lock(x->bucket_mutex);
  mb_slab_free(x->bucket_slab, bucket);
  hx_mutex_unlock(x->bucket_mutex);
}

// REQUIRES: the index object mutex.
u32 cycle_count_locked(const zn_index* x) { return zn_index_tree_get_cycle_count(x->tree); }

// Asks whether one more cycle would pass the limit, not whether the index has passed it already.
// With a limit of ten cycles' bytes, nine cycles give 10 > 10, false, so a split may go ahead; ten
// give 11 > 10, true, and cycles are sifted instead. A limit of 0 means no limit.
bool at_max_size_locked(const zn_index* x) {
  const i64 max = setting(x, ZN_SETTING_IndexMaxSize);
  HX_ASSERT(max >= 0, "Index is bigger than max size.");
  if (max == 0) return false;
  return zn_cycle_size(x->settings) * (u64{cycle_count_locked(x)} + 1) > static_cast<u64>(max);
}

// Copies the cycle cache's count into the tree. The tree keeps its own counts, and decisions such
// as zn_index_tree_needs_split are asked of the tree, so this must follow whatever changed the
// cycle.
void record_count_locked(zn_index* x, log_object* log, zn_cycle_cache* cycle) {
  zn_index_tree_set_entries(x->tree, log, zn_cycle_cache_get_number(cycle),
                            zn_cycle_cache_get_entry_count(cycle));
}

u64 key_of(const u8* hash) { return zn_index_mask_key_of_hash(hash); }

// ------------------------------------------------------------ files

struct ArrayShape {
  u32 files;
  u64 per_run;
  u32 growth;
  u8 flags;
  const char* affinity;
};

// Reads the shape from the settings on each call, so creating, opening, renaming and deleting the
// array agree as long as the settings stay the same. Values out of range are clamped: at least one
// file, no negative growth. With a single file there is nothing to alternate between, so the run
// length is fixed at 1 whatever the setting says.
ArrayShape array_shape(const zn_index* x) {
  ArrayShape a;
  a.files = static_cast<u32>(std::max<i64>(1, setting(x, ZN_SETTING_IndexFileCount)));
  a.per_run =
      a.files == 1
          ? 1
          : static_cast<u64>(std::max<i64>(1, setting(x, ZN_SETTING_IndexFileCyclesPerRun)));
  a.growth = static_cast<u32>(std::max<i64>(0, setting(x, ZN_SETTING_IndexFileGrowth)));
  a.flags = setting(x, ZN_SETTING_DirectIO) == 1 ? ZN_DISK_ARRAY_DIRECT : 0;
  a.affinity = setting(x, ZN_SETTING_FileAffinities) != 0 ? "ZNIX" : nullptr;
  return a;
}

u64 array_exists(zn_index* x, log_object* log, const std::string& name, bool* exists) {
  return zn_disk_array_exists(x->statistics, log, name.c_str(), kExtension, array_shape(x).files,
                              exists);
}

// Makes the directory and its missing parents.
u64 make_directories(zn_index* x, log_object* log, const std::string& path) {
  // Tries each prefix that ends before a slash, and then the whole path. For "/a/b" that is "/a"
  // at 2 and "/a/b" at 4; the prefixes in between are passed over, as are an empty part and the
  // root. Parents come first because a directory can only be made in one that exists.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at < path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (part.empty() || part == "/") continue;
    bool exists = false;
    u64 es = zn_wrap_dir_exists(x->statistics, log, 0, kCritical, part.c_str(), &exists);
    if (es == 0 && !exists) {
      es = zn_wrap_dir_create(x->statistics, log, 0, kCritical, part.c_str(), FT_DIRECTORY);
      if (es != 0 && es_code(es) == 2) {  // made meanwhile
        es_free(es);
        es = 0;
      }
    }
    if (es != 0) return es;
  }
  return 0;
}

void close_arrays(zn_index* x, log_object* log, u64* es) {
  // The buffered array was created over x->data and must go before it. Clearing each pointer makes
  // a second call do nothing.
  if (x->buffered != nullptr) hx_buffered_disk_array_destroy(x->buffered);
  x->buffered = nullptr;
  if (x->data != nullptr) *es = es_merge(*es, zn_disk_array_close(x->statistics, log, x->data));
  x->data = nullptr;
}

// Closes what load_data opened; errors merged into *es.
void unload(zn_index* x, log_object* log, u64* es) {
  // Undoes the load in reverse: the cycle cache was created over the disk cache and the data
  // array, so it is destroyed while both still exist. Members that are NULL are skipped, which
  // lets this run after a load that stopped halfway.
  if (x->cache != nullptr) zn_index_cache_destroy(x->cache);
  x->cache = nullptr;
  if (x->disk_cache != nullptr) *es = es_merge(*es, zn_index_disk_cache_close(x->disk_cache, log));
  x->disk_cache = nullptr;
  close_arrays(x, log, es);
}

// Tree and data array agree on the count: compares two cycles' headers with
// the tree, as a cheap guard against a tree saved before the data changed.
bool spot_check(zn_index* x, log_object* log, u32 n, u64* es) {
  // Probes the middle and the last cycle: 5 and 9 of ten, 1 and 2 of three. With one or two cycles
  // the middle is the last one, so only that is read.
  std::vector<u32> probes;
  if (n > 2) probes.push_back(n / 2);
  if (n > 0) probes.push_back(n - 1);
  u8* cycle = zn_cycle_create(x->settings, 0, 0, 0);
  bool valid = true;
  for (u32 c : probes) {
    *es = zn_cycle_read(x->statistics, log, x->settings, x->data, cycle, c);
    // A read error leaves `valid` true; the caller must look at *es before it believes the answer.
    if (*es != 0) break;
    const u64 tree_mask = zn_index_tree_get_mask(x->tree, c);
    const u32 tree_bits = zn_index_tree_get_mask_bits(x->tree, c);
    if (tree_mask != zn_cycle_get_mask(cycle)) {
      zn_index_say(
          log, LOG_WARNING,
          "Index tree entry for cycle %u is not consistent. Index tree cycle has hash mask 0x%lx, "
          "index has 0x%lx.",
          c, static_cast<unsigned long>(tree_mask),
          static_cast<unsigned long>(zn_cycle_get_mask(cycle)));
      valid = false;
      break;
    }
    if (tree_bits != zn_cycle_get_mask_bits(cycle)) {
      zn_index_say(
          log, LOG_WARNING,
          "Index tree entry for cycle %u is not consistent. Index tree cycle has hash mask bit "
          "%lu, index has %lu.",
          c, static_cast<unsigned long>(tree_bits),
          static_cast<unsigned long>(zn_cycle_get_mask_bits(cycle)));
      valid = false;
      break;
    }
  }
  zn_cycle_destroy(cycle);
  return valid;
}

// Rebuilds the tree from every cycle's header, registering and loading each
// cycle, then gives the cycles whose place the rebuild changed the header
// the tree now says and drops the entries they no longer own.
u64 rebuild(zn_index* x, log_object* log, u32 n) {
  zn_index_say(log, LOG_WARNING, "Rebuilding index tree...");
  // Starts again from a tree of one cycle, so nothing of the tree that was read or rejected before
  // survives into the rebuilt one.
  zn_index_tree_build(x->tree, 1);
  u8* cycle = zn_cycle_create(x->settings, 0, 0, 0);
  u64 es = 0;
  zn_index_report loading(x, log, "Loading index", n, true);
  for (u32 c = 0; c < n && es == 0; ++c) {
    es = zn_cycle_read(x->statistics, log, x->settings, x->data, cycle, c);
    if (es == 0) es = loading.update(c, false);
    if (es != 0) break;
    zn_index_tree_record_cycle(x->tree, c, zn_cycle_get_mask_bits(cycle), zn_cycle_get_mask(cycle),
                               zn_cycle_count_entries(cycle));
    // The cycle just read is passed along, so the cache can load from it instead of reading the
    // array a second time. The path with a valid tree passes no buffer and leaves the cycles
    // unloaded.
    es = zn_index_cache_add_cycle(x->cache, zn_cycle_count_entries(cycle),
                                  zn_index_tree_get_split_threshold(x->tree, c), true, cycle);
  }
  zn_cycle_destroy(cycle);
  loading.finish(es);
  if (es != 0) return es;
  const std::vector<u32> changed = zn_index_tree_rebuild(x->tree, log);
  es = zn_index_tree_write(x->tree, log, false);
  const bool complete = zn_index_is_complete(x);
  zn_index_report fixing(x, log, "Fixing cycle headers", changed.size(), !changed.empty());
  u64 fixed = 0;
  for (u32 c : changed) {
    if (es != 0) break;
    // Not cancellable, so there is no result to check. The same holds for the loading report
    // above: a rebuild runs to its end or to an error.
    fixing.update(fixed++, false);
    zn_cycle_lock lock{};
    zn_index_lock_cycle(x, c, &lock);
    u8* buffer = nullptr;
    es = zn_cycle_cache_check_out(zn_cycle_lock_get_cycle(&lock), env_of(x), &buffer);
    if (es == 0) {
      zn_cycle_set_number(buffer, c);
      zn_cycle_set_mask_bits(buffer, zn_index_tree_get_mask_bits(x->tree, c));
      zn_cycle_set_mask(buffer, zn_index_tree_get_mask(x->tree, c));
      // ~0u is the largest u32, so no cluster number lies above the highest cluster given here.
      // Which clusters exist is not known at this point; zn_index_check_cycle passes a real bound.
      zn_index_tree_fix_cycle(x->tree, log, buffer, complete, ~0u);
      es = zn_cycle_cache_check_in(zn_cycle_lock_get_cycle(&lock), env_of(x), buffer);
      if (es == 0) record_count_locked(x, log, zn_cycle_lock_get_cycle(&lock));
    }
    // Called for its unlocking: without it the cycle would stay locked after this round, also when
    // the check out failed.
    zn_index_delete_stale_entries(x, log, &lock);
  }
  fixing.finish(es);
  // The loop above loaded every cycle while registering it, so waiters in zn_index_wait_loaded may
  // go on at once.
  if (es == 0) x->loaded.store(true);
  return es;
}

// ------------------------------------------------------------ sift and adjust

// Entered and left with the index object mutex held; releases it while it
// sifts.
u64 sift_cycle(zn_index* x, log_object* log, zn_cycle_lock* lock, u8* buffer) {
  zn_cycle_cache* cycle = zn_cycle_lock_get_cycle(lock);
  const u64 threshold = zn_cycle_cache_get_split_threshold(cycle);
  // Sifting and writing the cycle can take long, and holding the index mutex would stop every tree
  // look-up meanwhile. The cycle itself stays protected by its own lock, which the caller holds
  // throughout.
  hx_mutex_unlock(x->mutex);
  bool sifted = false;
  // Sifts round by round until the count is at or below the split threshold. A round that returns
  // 0 ends the loop even above the threshold, as repeating it might never finish.
  while (zn_cycle_count_entries(buffer) > threshold) {
    bool method = false;
    if (zn_cycle_sift(buffer, log, x->settings, &x->random, &method) == 0) break;
    sifted = sifted || method;
  }
  // Set once, on the first sift that reports its method: from then on zn_index_is_complete answers
  // false and the notice is not logged again. Creating the data array anew in zn_index_open clears
  // the state.
  if (sifted && zn_states_get(x->states, ZN_STATES_HAS_SIFTED_INDEX) == 0) {
    zn_states_set(x->states, ZN_STATES_HAS_SIFTED_INDEX, 1);
    zn_index_say(log, LOG_NOTICE, "Maximum index size reached. Index cycles will now be sifted.");
  }
  u64 es = zn_cycle_cache_check_in(cycle, env_of(x), buffer);
  // Flushes without the disk cache, so changes a cache mode would keep in memory after the check
  // in go to the cycle on disk.
  if (es == 0) es = zn_cycle_cache_flush(cycle, env_of(x), false);
  // Taken again after an error too: the caller's MutexLocker unlocks the mutex on return and needs
  // it held.
  hx_mutex_lock(x->mutex);
  record_count_locked(x, log, cycle);
  return es;
}

// After an addition: a cycle over its split threshold splits, or is sifted
// when the index may not grow or the cycle may not deepen.
u64 adjust_cycle(zn_index* x, log_object* log, zn_cycle_lock* lock) {
  zn_cycle_cache* cycle = zn_cycle_lock_get_cycle(lock);
  const u32 number = zn_cycle_cache_get_number(cycle);
  const bool hybrid = zn_cycle_cache_get_mode(cycle) == ZN_CACHE_MODE_HYBRID;
  hx::MutexLocker held(x->mutex);
  // The new count must reach the tree first, since the next question is answered from the tree.
  record_count_locked(x, log, cycle);
  if (!zn_index_tree_needs_split(x->tree, number)) return 0;
  // Checking out a hybrid cycle reads it from disk and folds in the write cache. Until the write
  // cache is full or nearly empty the split is put off, so a hybrid cycle may stay over its
  // threshold for a number of additions.
  if (hybrid && !zn_cycle_cache_should_write_back(cycle)) return 0;
  u8* buffer = nullptr;
  u64 es = zn_cycle_cache_check_out(cycle, env_of(x), &buffer);
  if (es != 0) return es;
  const bool complete = zn_states_get(x->states, ZN_STATES_HAS_SIFTED_INDEX) == 0 &&
                        zn_states_get(x->states, ZN_STATES_MAX_INDEX_FREQUENCY) == 1;
  if (!complete && hybrid) {
    // A hybrid cycle's running count is reckoned from pending changes; the buffer now gives the
    // real one. If that is no longer over the threshold, the cycle goes back as it was, which
    // spares an incomplete index a needless split or the loss of entries by a sift.
    zn_index_tree_set_entries(x->tree, log, number, zn_cycle_count_entries(buffer));
    if (!zn_index_tree_needs_split(x->tree, number)) {
      zn_index_say(log, LOG_DEBUG,
                   "Aborted attempt to sift/split cycle. Loaded index cycle needlessly.");
      return zn_cycle_cache_check_in(cycle, env_of(x), buffer);
    }
  }
  // The size limit is asked before the depth, so an index at its limit sifts without the warning
  // about a cycle too deep.
  if (at_max_size_locked(x)) return sift_cycle(x, log, lock, buffer);
  if (!zn_index_tree_can_split(x->tree, number, x->frequency_mask)) {
    zn_index_say(log, LOG_WARNING,
                 "Index cycle too deep. Index is either unbalanced or nearly full.");
    return sift_cycle(x, log, lock, buffer);
  }
  // Called with the index mutex still held, which the split needs: tree, new cycle and counts must
  // change as one step for those who look up an owner.
  return zn_index_split_cycle(x, log, lock, buffer);
}

void check_unlocked(const zn_cycle_lock* lock) {
  HX_ASSERT(!zn_cycle_lock_is_locked(lock), "Cycle lock object must not be locked.");
}

}  // namespace

// ------------------------------------------------------------ the object

u64 zn_index_create(log_object* log, zn_statistics* statistics, zn_states* states,
                    const char* directory, const zn_settings* settings, u32 mode, zn_index** out) {
  HX_ASSERT(directory != nullptr && directory[0] != '\0', "Directory is empty.");
  HX_ASSERT(mode <= ZN_CACHE_MODE_EXTENDED, "Unknown mode.");
  *out = nullptr;
  // The frequency must be a power of two because frequency - 1 serves as a bit mask: 16 gives 15,
  // binary 1111. The upper bound of 256 gives 255, the most the u8 frequency_mask can hold.
  const i64 frequency = zn_settings_get_integer(settings, ZN_SETTING_BlockletIndexFrequency);
  HX_ASSERT(frequency >= 1 && frequency <= 256 && (frequency & (frequency - 1)) == 0,
            "Index frequency must be a power of 2.");
  auto* x = new zn_index();
  x->mag1 = ZN_KIND_INDEX;
  x->mag2 = ZN_INDEX_MAG2;
  x->log = log;
  x->statistics = statistics;
  x->states = states;
  x->settings = settings;
  x->directory = directory;
  x->mode = mode;
  x->tree = zn_index_tree_create(statistics, settings, directory);
  // One aligned region for the whole slab: its buckets are then aligned to their own size, and
  // in_region can recognise them by address.
  x->bucket_region = static_cast<u8*>(
      mb_aligned_allocate(u64{ZN_INDEX_SLAB_BUCKETS} * ZN_INDEX_BUCKET_SIZE, ZN_INDEX_BUCKET_SIZE));
  x->bucket_slab = mb_slab_create(
      x->bucket_region, u64{ZN_INDEX_SLAB_BUCKETS} * ZN_INDEX_BUCKET_SIZE, ZN_INDEX_BUCKET_SIZE);
  hx_random_init(&x->random, 42);
  // The states keep the widest range of frequencies used so far, with 0 for none yet. With 4
  // recorded for both, a start at frequency 1 lowers the minimum to 1 but leaves the maximum at 4,
  // so the index still counts as incomplete: entries skipped earlier are not brought back by the
  // new setting.
  const i64 highest = zn_states_get(states, ZN_STATES_MAX_INDEX_FREQUENCY);
  if (highest == 0 || frequency > highest)
    zn_states_set(states, ZN_STATES_MAX_INDEX_FREQUENCY, frequency);
  const i64 lowest = zn_states_get(states, ZN_STATES_MIN_INDEX_FREQUENCY);
  if (lowest == 0 || frequency < lowest)
    zn_states_set(states, ZN_STATES_MIN_INDEX_FREQUENCY, frequency);
  x->frequency_mask = static_cast<u8>(frequency - 1);
  u64 es = zn_wrap_mutex_create(&x->mutex, HX_MUTEX_NO_LEVEL, "index object mutex");
  if (es == 0)
    es = zn_wrap_mutex_create(&x->bucket_mutex, HX_MUTEX_NO_LEVEL, "index object bucket mutex");
  // zn_index_close copes with an index whose mutexes were not both made: it skips the save, as no
  // data is open, and frees only the members that are set.
  if (es != 0) {
    zn_index_close(x, log);
    return es;
  }
  *out = x;
  return 0;
}

void zn_index_check(const zn_index* x) {
  HX_ASSERT(x != nullptr, "Index is null.");
  HX_ASSERT(x->mag1 == ZN_KIND_INDEX, "Index mag1.");
  HX_ASSERT(x->mag2 == ZN_INDEX_MAG2, "Index mag2.");
}

// The name is appended without a separator, so the directory must end in a slash: "/v/index/"
// gives "/v/index/index_data", while "/v/index" would give "/v/indexindex_data".
std::string zn_index_data_name(const zn_index* x) { return x->directory + "index_data"; }
std::string zn_index_reorder_name(const zn_index* x) { return zn_index_data_name(x) + "_reorder"; }

// The array's block is one whole cycle, which makes a block number a cycle number throughout the
// index.
u64 zn_index_create_array(zn_index* x, log_object* log, const char* name, u64 cycles) {
  const ArrayShape a = array_shape(x);
  u64 grown = 0;
  return zn_disk_array_create(x->statistics, log, a.affinity, name, kExtension, a.files, a.per_run,
                              static_cast<u32>(zn_cycle_size(x->settings)), cycles, &grown);
}

// Opening may itself create the array when it is missing or damaged. That is only logged here;
// zn_index_load_data then deals with an array of no blocks or one that does not match the tree.
u64 zn_index_open_array(zn_index* x, log_object* log, const char* name, hx_disk_array** out) {
  const ArrayShape a = array_shape(x);
  bool created = false;
  u64 es =
      zn_disk_array_open(x->statistics, log, out, a.affinity, name, kExtension, a.files, a.per_run,
                         static_cast<u32>(zn_cycle_size(x->settings)), a.growth, a.flags, &created);
  if (es == 0 && created)
    zn_index_say(log, LOG_WARNING, "The index data array is missing or damaged. Recreating...");
  return es;
}

u64 zn_index_open(zn_index* x, log_object* log, u64 initial_size, bool* created,
                  hx_progress* parent) {
  zn_index_check(x);
  *created = false;
  // Kept before any work starts, because the reports created further down take their observer from
  // it.
  x->progress_parent = parent;
  bool exists = false;
  u64 es = zn_wrap_dir_exists(x->statistics, log, 0, kCritical, x->directory.c_str(), &exists);
  if (es == 0 && !exists) {
    zn_index_say(log, LOG_WARNING, "Index directory is missing. Recreating...");
    es = make_directories(x, log, x->directory);
    if (es != 0) es_add(es, "Error creating directory \"%s\".", x->directory.c_str());
  }
  if (es != 0) return es;

  const std::string data = zn_index_data_name(x);
  const std::string reorder = zn_index_reorder_name(x);
  bool have_data = false, have_reorder = false;
  es = array_exists(x, log, data, &have_data);
  if (es == 0) es = array_exists(x, log, reorder, &have_reorder);
  // Four cases. Only the reorder array: it takes the place of the data array. Neither: the index
  // is created anew below. Both: the data array counts and the reorder array is deleted. Only the
  // data array: nothing to do.
  if (es == 0 && !have_data && have_reorder) {
    zn_index_say(log, LOG_NOTICE, "Moving reordered index disk array into place.");
    es = zn_disk_array_rename(reorder.c_str(), data.c_str(), kExtension, array_shape(x).files);
    have_data = es == 0;
  } else if (es == 0 && !have_data) {
    zn_index_say(log, LOG_WARNING, "Index data file(s) are missing.");
  } else if (es == 0 && have_reorder) {
    zn_index_say(log, LOG_NOTICE,
                 "Removing temporary disk array left by a previous index reorder operation.");
    es =
        zn_disk_array_delete(x->statistics, log, reorder.c_str(), kExtension, array_shape(x).files);
  }
  if (es != 0) return es;
  if (!have_data) {
    zn_index_say(log, LOG_WARNING, "Recreating index data array...");
    // The state speaks of entries sifted out of the old index; the new, empty one has not been
    // sifted.
    zn_states_set(x->states, ZN_STATES_HAS_SIFTED_INDEX, 0);
    es = zn_index_create_files(x, log, initial_size);
    if (es == 0) es = zn_index_load_data(x, log);
    // Set only once the new files have also loaded, so a caller never sees *created together with
    // an error from creating or loading them.
    if (es == 0) *created = true;
  } else {
    es = zn_index_load_data(x, log);
  }
  if (es != 0) return es;

  const i64 min = setting(x, ZN_SETTING_IndexMinSize);
  const i64 max = setting(x, ZN_SETTING_IndexMaxSize);
  HX_ASSERT(min >= 0 && max >= 0, "Index setting sizes negative.");
  HX_ASSERT(max == 0 || min <= max, "Maximum index size is less than minimum size.");
  const u64 size = zn_index_get_size(x);
  // Brings the loaded index within its limits. At most one of the two resizes runs, as the
  // assertion above keeps the minimum from exceeding the maximum. A minimum of 0 never triggers
  // one, since an unsigned size is not below 0.
  if (size < static_cast<u64>(min)) {
    es = zn_index_resize(x, log, static_cast<u64>(min));
  } else if (max != 0 && size > static_cast<u64>(max)) {
    es = zn_index_resize(x, log, static_cast<u64>(max));
  }
  // Leaves nothing loaded after a failed resize, so a failed open can be followed by
  // zn_index_close without saving anything.
  if (es != 0) zn_index_unload_data(x, log);
  return es;
}

u64 zn_index_create_files(zn_index* x, log_object* log, u64 size) {
  const u64 q = zn_cycle_size(x->settings);
  HX_ASSERT(size % q == 0, "Index size is not a multiple of cycle size.");
  // A size of 0 still gives one cycle: the tree and the look-ups need an owner for every key.
  const u32 n = static_cast<u32>(std::max<u64>(1, size / q));
  const ArrayShape a = array_shape(x);
  // Each file must end up with the same number of whole runs. Two files with runs of 4 cycles take
  // multiples of 8: 16 cycles pass, 12 are refused before anything is written.
  if (n % (u64{a.files} * a.per_run) != 0)
    return es_create(kUnbalanced, "Can not create an unbalanced index.");
  if (n > 1) {
    char text[64];
    zn_index_say(log, LOG_NOTICE, "Creating an index of size %s...",
                 misc_size_to_approx_text(u64{n} * q, text));
  }
  zn_index_report building(x, log, "Building index", n, n > 1);
  // A tree of its own, not x->tree: it is written to disk at the end, and zn_index_load_data reads
  // it from there into x->tree.
  zn_index_tree* tree = zn_index_tree_create(x->statistics, x->settings, x->directory.c_str());
  zn_index_tree_build(tree, n);
  const std::string name = zn_index_data_name(x);
  hx_disk_array* array = nullptr;
  u64 es = zn_index_create_array(x, log, name.c_str(), n);
  if (es == 0) es = zn_index_open_array(x, log, name.c_str(), &array);
  hx_buffered_disk_array* buffered = es == 0 ? hx_buffered_disk_array_create(array, 0, 0) : nullptr;
  // With cycles of 1 MiB a batch holds 16. The buffer is no larger than the index needs, so five
  // cycles get five slots.
  const u32 per_batch = static_cast<u32>(std::max<u64>(1, kBatchBytes / q));
  zn_cycle_buffer* batch = nullptr;
  if (es == 0) es = zn_cycle_buffer_create("2B5C1E90", x->settings, std::min(per_batch, n), &batch);
  u32 first = 0, held = 0;
  for (u32 c = 0; c < n && es == 0; ++c) {
    u8* cycle = zn_cycle_buffer_get_cycle(batch, held);
    zn_cycle_reset(cycle, x->settings, c, 0, 0);
    zn_index_tree_init_cycle_header(tree, cycle, c);
    // Writes when the batch is full or the last cycle was added. Forty cycles with 16 slots go out
    // as 16, 16 and 8, starting at cycles 0, 16 and 32; without the second condition the last 8
    // would be lost.
    if (++held == batch->slot_count || c + 1 == n) {
      es = zn_cycle_write_many(x->statistics, log, buffered, batch, first, held);
      if (es == 0) es = building.update(u64{c} + 1, true);
      first += held;
      held = 0;
    }
  }
  if (batch != nullptr) zn_cycle_buffer_destroy(batch);
  if (buffered != nullptr) hx_buffered_disk_array_destroy(buffered);
  // The cycles are synced and the array closed before the tree is written, so the tree does not
  // get to disk ahead of the cycles it describes. The close also runs after an error, with its own
  // error merged in.
  if (es == 0 && array != nullptr) es = hx_disk_array_sync(array);
  if (array != nullptr) es = es_merge(es, zn_disk_array_close(x->statistics, log, array));
  if (es == 0) es = zn_index_tree_write(tree, log, true);
  zn_index_tree_destroy(tree);
  building.finish(es);
  return es;
}

u64 zn_index_load_data(zn_index* x, log_object* log) {
  const std::string name = zn_index_data_name(x);
  // Stays false after a load with a valid tree, which only registers the cycles;
  // zn_index_set_loaded raises it later. A rebuild raises it itself.
  x->loaded.store(false);
  u64 es = zn_index_open_array(x, log, name.c_str(), &x->data);
  if (es != 0) return es;
  x->buffered = hx_buffered_disk_array_create(x->data, 0, 0);
  u64 blocks = hx_disk_array_get_block_count(x->data);
  // Cycle numbers are u32 throughout, so blocks past that range could not be addressed; they are
  // left alone.
  if (blocks > 0xFFFFFFFFu) {
    zn_index_say(log, LOG_WARNING, "Too many cycles found in the index.");
    blocks = 0xFFFFFFFFu;
  }
  // An empty array gets one blank cycle, number 0, to own every key. The tree on disk then has to
  // agree on a count of 1, or it is rebuilt.
  if (blocks == 0) {
    u8* cycle = zn_cycle_create(x->settings, 0, 0, 0);
    es = zn_cycle_write(x->statistics, log, x->data, cycle);
    zn_cycle_destroy(cycle);
    blocks = 1;
  }
  const u32 n = static_cast<u32>(blocks);
  if (es == 0)
    es = zn_index_disk_cache_open(x->settings, x->statistics, log, x->directory.c_str(),
                                  &x->disk_cache);
  if (es == 0)
    es = zn_index_cache_create(log, x->settings, x->disk_cache, x->data, x->statistics, x->mode,
                               &x->cache);
  bool valid = false;
  if (es == 0) {
    const u64 read = zn_index_tree_read(x->tree, log, &valid);
    if (read != 0) {
      // An unreadable tree is rebuilt from the cycles, as a damaged one is.
      zn_error_log_stack(log, read);
      es_free(read);
      valid = false;
    }
  }
  if (es == 0 && valid) {
    // The counts differ, for example, when the process was killed after a split had written its
    // new cycle but before the tree was saved.
    const u32 in_tree = zn_index_tree_get_cycle_count(x->tree);
    if (in_tree != n) {
      zn_index_say(log, LOG_WARNING,
                   "Index data array (%u cycles) and index tree (%u cycles) are out of sync.", n,
                   in_tree);
      valid = false;
    } else {
      // An error from the spot check lands in es and then skips both ways of registering cycles
      // below, so a failing disk does not start a rebuild.
      valid = spot_check(x, log, n, &es);
    }
  }
  if (es == 0 && valid) {
    for (u32 c = 0; c < n && es == 0; ++c)
      es = zn_index_cache_add_cycle(x->cache, zn_index_tree_get_entries(x->tree, c),
                                    zn_index_tree_get_split_threshold(x->tree, c), false, nullptr);
  } else if (es == 0) {
    es = rebuild(x, log, n);
  }
  // A load either succeeds as a whole or leaves nothing open; errors from closing are merged into
  // the one returned.
  if (es != 0) unload(x, log, &es);
  return es;
}

void zn_index_unload_data(zn_index* x, log_object* log) {
  u64 es = 0;
  unload(x, log, &es);
  // The caller gets no error from here, so what closing reports is logged and its stack freed.
  if (es != 0) {
    zn_error_log_stack(log, es);
    es_free(es);
  }
}

u64 zn_index_save(zn_index* x, log_object* log, zn_index_disk_cache* disk_cache, bool cancellable) {
  zn_index_check(x);
  if (x->cache == nullptr) return 0;
  u32 n = 0;
  u64 on_disk = 0;
  {
    hx::MutexLocker held(x->mutex);
    n = cycle_count_locked(x);
    // Disk and extended cycles hold no changes in memory. When all cycles are of these kinds the
    // scan below is skipped, and saving goes on without a report.
    on_disk = zn_index_cache_get_mode_cycle_count(x->cache, ZN_CACHE_MODE_DISK) +
              zn_index_cache_get_mode_cycle_count(x->cache, ZN_CACHE_MODE_EXTENDED);
  }
  // A report only when some cycle holds something to write.
  bool any_loaded = false;
  // Stops at the first loaded cycle, since one is enough to want the report. Each round takes and
  // lets go of one lock, so other clients are held up by one cycle at a time.
  for (u32 c = 0; on_disk != n && c < n && !any_loaded; ++c) {
    zn_cycle_lock lock{};
    zn_index_lock_cycle(x, c, &lock);
    any_loaded = zn_cycle_cache_is_loaded(zn_cycle_lock_get_cycle(&lock));
    zn_index_delete_stale_entries(x, log, &lock);
  }
  zn_index_report saving(x, log, "Saving index", n, any_loaded);
  // A copy, so that putting in another disk cache affects this save alone and not the environment
  // the cycle cache shares with other clients.
  zn_cycle_env env = *env_of(x);
  if (disk_cache != nullptr) env.disk_cache = disk_cache;
  u64 es = 0;
  for (u32 c = 0; c < n && es == 0; ++c) {
    zn_cycle_lock lock{};
    zn_index_lock_cycle(x, c, &lock);
    es = zn_cycle_cache_flush(zn_cycle_lock_get_cycle(&lock), &env, disk_cache != nullptr);
    // Runs after a failed flush too, as it is what unlocks the cycle. Cancellation is checked
    // after it, so a cancelled save leaves no lock behind.
    zn_index_delete_stale_entries(x, log, &lock);
    if (es == 0) es = saving.update(u64{c} + 1, cancellable);
  }
  if (es == 0) es = hx_disk_array_sync(x->data);
  // The tree goes last: a tree newer than the cycles it describes could pass
  // the spot check with entries filed under the wrong cycle.
  if (es == 0) {
    hx::MutexLocker held(x->mutex);
    es = zn_index_tree_write(x->tree, log, true);
  }
  saving.finish(es);
  return es;
}

u64 zn_index_flush(zn_index* x, log_object* log) { return zn_index_save(x, log, nullptr, true); }

u64 zn_index_close(zn_index* x, log_object* log) {
  if (x == nullptr) return 0;
  zn_index_check(x);
  u64 es = 0;
  // Saves only an index that finished loading its parts; one from a failed create or open goes
  // straight to the teardown.
  if (x->data != nullptr && x->cache != nullptr && x->mutex != nullptr) {
    u32 n = 0;
    u64 hybrid = 0;
    {
      hx::MutexLocker held(x->mutex);
      n = cycle_count_locked(x);
      hybrid = zn_index_cache_get_mode_cycle_count(x->cache, ZN_CACHE_MODE_HYBRID);
    }
    // The disk cache is used when at least half the cycles are hybrid: of ten, five suffice (10 >=
    // 10) and four do not (8 < 10). Otherwise pending changes are written to the cycles
    // themselves.
    const bool to_disk_cache =
        hybrid * 2 >= n && setting(x, ZN_SETTING_IndexDiskCache) == 1 && x->disk_cache != nullptr;
    // Not cancellable: the pending changes exist only in memory, which is freed next. An error
    // does not stop the teardown either; it is returned at the end, and the index is gone whatever
    // the result.
    es = zn_index_save(x, log, to_disk_cache ? x->disk_cache : nullptr, false);
  }
  unload(x, log, &es);
  if (x->mutex != nullptr) hx_mutex_destroy(x->mutex);
  if (x->bucket_mutex != nullptr) hx_mutex_destroy(x->bucket_mutex);
  if (x->bucket_slab != nullptr) mb_slab_destroy(x->bucket_slab, nullptr);
  if (x->bucket_region != nullptr) mb_aligned_free(x->bucket_region);
  if (x->tree != nullptr) zn_index_tree_destroy(x->tree);
  hx_random_finalise(&x->random);
  // Inverting both marks makes zn_index_check fail on a pointer kept past the close, as long as
  // the memory has not been reused.
  x->mag1 = ~x->mag1;
  x->mag2 = ~x->mag2;
  delete x;
  return es;
}

// ------------------------------------------------------------ queries

u32 zn_index_get_cache_mode(const zn_index* x) {
  // Before the load and after the unload there is no cache to ask, and the mode given at creation
  // stands in.
  return x->cache != nullptr ? zn_index_cache_get_mode(x->cache) : x->mode;
}

u32 zn_index_get_cycle_count(const zn_index* x) {
  hx::MutexLocker held(x->mutex);
  return cycle_count_locked(x);
}

u64 zn_index_get_capacity(const zn_index* x) {
  return u64{zn_index_get_cycle_count(x)} * zn_cycle_bucket_count(x->settings);
}

u64 zn_index_get_entry_count(const zn_index* x) {
  hx::MutexLocker held(x->mutex);
  return zn_index_tree_get_total_entries(x->tree);
}

u64 zn_index_get_size(const zn_index* x) {
  return u64{zn_index_get_cycle_count(x)} * zn_cycle_size(x->settings);
}

u64 zn_index_get_disk_usage(const zn_index* x) {
  // Counts what the files take up, the tree's and the disk cache's included, whereas
  // zn_index_get_size is the cycle count times the cycle size. Parts that are not open count as 0.
  u64 bytes = x->data != nullptr ? hx_disk_array_get_byte_size(x->data) : 0;
  if (x->disk_cache != nullptr) bytes += zn_index_disk_cache_get_size(x->disk_cache);
  hx::MutexLocker held(x->mutex);
  return bytes + zn_index_tree_get_file_size(x->tree);
}

u64 zn_index_get_mode_cycle_count(const zn_index* x, u32 mode) {
  return x->cache != nullptr ? zn_index_cache_get_mode_cycle_count(x->cache, mode) : 0;
}

bool zn_index_is_at_max_size(const zn_index* x) {
  hx::MutexLocker held(x->mutex);
  return at_max_size_locked(x);
}

// False as soon as entries were sifted out or any start used a frequency above 1, which leaves
// some hashes out of the index. A hash missing from such an index may still have been stored.
bool zn_index_is_complete(const zn_index* x) {
  return zn_states_get(x->states, ZN_STATES_HAS_SIFTED_INDEX) == 0 &&
         zn_states_get(x->states, ZN_STATES_MAX_INDEX_FREQUENCY) == 1;
}

bool zn_index_is_loaded(const zn_index* x) { return x->loaded.load(); }

void zn_index_set_loaded(zn_index* x) {
  hx::MutexLocker held(x->mutex);
  x->loaded.store(true);
}

u64 zn_index_wait_loaded(zn_index* x, const zn_index_cache_clock* clock) {
  // Polls once a second and checks for termination before each pause, so a shutdown is noticed
  // within about one pause. An index that is already loaded returns 0 without that check. The
  // clock, when given, replaces the real sleep.
  while (!x->loaded.load()) {
    const u64 es = zn_error_check_termination();
    if (es != 0) return es;
    if (clock != nullptr && clock->pause_ms != nullptr)
      clock->pause_ms(clock->arg, 1000);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
  return 0;
}

bool zn_index_skips_hash(const zn_index* x, const u8* hash) {
  return zn_index_mask_skips_key(x->frequency_mask, key_of(hash));
}

zn_index_tree* zn_index_get_tree(zn_index* x) { return x->tree; }

void zn_index_get_statistics(const zn_index* x, zn_index_statistics* record) {
  // Cleared first because the contributions below are added up. Without a loaded cache only the
  // tree's share remains.
  record->index_memory = 0;
  record->mean_per_cycle = 0;
  record->overhead = 0;
  record->write_cache = 0;
  record->bitmap = 0;
  record->cycle_data = 0;
  if (x->cache != nullptr) zn_index_cache_get_statistics(x->cache, record);
  u32 n = 0;
  {
    hx::MutexLocker held(x->mutex);
    zn_index_tree_add_statistics(x->tree, record);
    n = cycle_count_locked(x);
  }
  // Spreads the index memory over the cycles, in whole bytes, on top of any mean already in the
  // record. It comes last since index_memory must be final, and with no cycles there is nothing to
  // divide by.
  if (n != 0) record->mean_per_cycle += record->index_memory / n;
}

bool zn_index_roll_over(zn_index* x) {
  return x->cache != nullptr && zn_index_cache_roll_over(x->cache);
}

u64 zn_index_get_bucket_allocations(const zn_index* x) {
  return x->buckets_allocated.load(std::memory_order_relaxed);
}

// ------------------------------------------------------------ cycle locks

void zn_index_lock_cycle(zn_index* x, u32 cycle, zn_cycle_lock* lock) {
  // May block, so it must not be called with x->mutex held: adjust_cycle takes that mutex while
  // holding a cycle lock, and the opposite order could deadlock. The lock is given back with
  // zn_index_delete_stale_entries.
  check_unlocked(lock);
  zn_cycle_lock_init(lock, zn_index_cache_lock_cycle(x->cache, cycle));
}

bool zn_index_try_lock_cycle(zn_index* x, u32 cycle, zn_cycle_lock* lock) {
  check_unlocked(lock);
  zn_cycle_cache* c = zn_index_cache_try_lock_cycle(x->cache, cycle);
  if (c == nullptr) return false;
  zn_cycle_lock_init(lock, c);
  return true;
}

// A cycle's keys change only while its own lock is held (a split), so once
// the owner is locked it stays the owner; the loop only outlasts splits
// between the look-up and the lock. It never settles for a non-owner:
// adds and finds on the wrong cycle would file or miss entries.
bool zn_index_lock_cycle_of_hash(zn_index* x, log_object* log, const u8* hash,
                                 zn_cycle_lock* lock) {
  check_unlocked(lock);
  const u64 key = key_of(hash);
  for (u64 attempt = 1;; ++attempt) {
    // The mutex is let go between the look-up and the cycle lock, to keep the order cycle lock
    // first. A split may move the key in that gap, hence the second question to the tree once the
    // cycle is locked.
    u32 cycle = 0;
    {
      hx::MutexLocker held(x->mutex);
      cycle = zn_index_tree_get_cycle_of_hash(x->tree, key);
    }
    zn_index_lock_cycle(x, cycle, lock);
    bool owns = false;
    {
      hx::MutexLocker held(x->mutex);
      owns = zn_index_tree_owns_hash(x->tree, cycle, key);
    }
    if (owns) return true;
    // Unlocks the cycle that turned out not to own the key and resets the lock object, which the
    // next attempt requires.
    zn_index_delete_stale_entries(x, log, lock);
    // The first attempts follow each other directly; from ZN_INDEX_LOCK_ATTEMPTS on, each failed
    // one gives up the processor so that the thread splitting the cycle can get on. The message is
    // logged once per call, at exactly that attempt.
    if (attempt >= ZN_INDEX_LOCK_ATTEMPTS) {
      if (attempt == ZN_INDEX_LOCK_ATTEMPTS)
        zn_index_say(log, LOG_DEBUG, "The index tree cycle map is causing problems.");
      x->lock_yields.fetch_add(1, std::memory_order_relaxed);
      sched_yield();
    }
  }
}

bool zn_index_try_lock_cycle_of_hash(zn_index* x, const u8* hash, zn_cycle_lock* lock) {
  check_unlocked(lock);
  // Takes the cycle lock while holding the index mutex, against the usual order; that is possible
  // because neither attempt blocks. Holding the mutex across both steps also keeps a split from
  // coming between, so no second ownership check is needed. False means either one was busy.
  if (!hx_mutex_trylock(x->mutex)) return false;
  const u32 cycle = zn_index_tree_get_cycle_of_hash(x->tree, key_of(hash));
  zn_cycle_cache* c = zn_index_cache_try_lock_cycle(x->cache, cycle);
  hx_mutex_unlock(x->mutex);
  if (c == nullptr) return false;
  zn_cycle_lock_init(lock, c);
  return true;
}

bool zn_index_lock_holds_hash(zn_index* x, const zn_cycle_lock* lock, const u8* hash) {
  const u32 cycle = zn_cycle_cache_get_number(held_cycle(lock));
  // The answer stays true after the mutex is released, because the key can only leave this cycle
  // under the cycle lock the caller holds.
  hx::MutexLocker held(x->mutex);
  return zn_index_tree_owns_hash(x->tree, cycle, key_of(hash));
}

void zn_index_delete_stale_entries(zn_index* x, log_object* log, zn_cycle_lock* lock) {
  zn_cycle_cache* cycle = held_cycle(lock);
  HX_ASSERT(!zn_cycle_cache_is_checked_out(cycle), "Cycle is still checked out.");
  // Unlocked first: the stale entries are kept in the lock object, not in the cycle, and deleting
  // them takes the lock of their owner, which may be this same cycle.
  zn_index_cache_unlock_cycle(x->cache, cycle);
  u32 count = 0;
  const zn_cycle_entry* stale = zn_cycle_lock_get_stale_entries(lock, &count);
  u64 deleted = 0;
  for (u32 i = 0; i < count; ++i) {
    u8 hash[32] = {};
    // Spells the key out as hash bytes, lowest first: key 0x0102 gives bytes 02, 01 and then
    // zeros. The calls below use nothing of the hash but its key, so the other 24 bytes may stay
    // 0.
    for (u32 b = 0; b < 8; ++b) hash[b] = static_cast<u8>(stale[i].key >> (8 * b));
    zn_cycle_lock other{};
    // A busy owner is skipped rather than waited for. This clean-up may be put off: the entry
    // stays in the index and can be found stale again by a later lookup.
    if (!zn_index_try_lock_cycle_of_hash(x, hash, &other)) continue;
    const u64 es = zn_index_delete_entry(x, log, &other, hash, stale[i].cluster);
    if (es == 0)
      ++deleted;
    else
      es_free(es);
    // Lets go of the second lock. No lookup ran under it here, so the recursion has no stale
    // entries of its own to go through.
    zn_index_delete_stale_entries(x, log, &other);
  }
  if (deleted > 0)
    zn_index_say(log, LOG_DEBUG, "Deleted %lu stale index entries referencing cluster %u et. al.",
                 static_cast<unsigned long>(deleted), stale[0].cluster);
  // Returned only after the loop, so a client may hold two buckets for a while: its own and the
  // one borrowed for a deletion.
  return_bucket(x, zn_cycle_lock_get_bucket(lock));
  zn_cycle_lock_release(lock);
}

// ------------------------------------------------------------ work on a locked cycle

u64 zn_index_add_entry(zn_index* x, log_object* log, zn_cycle_lock* lock, u32 cluster,
                       const u8* hash) {
  zn_cycle_cache* cycle = held_cycle(lock);
  u8* bucket = borrow_bucket(x, lock);
  const u64 es = zn_cycle_cache_add_entry(cycle, env_of(x), cluster, key_of(hash), bucket);
  // An error here means no split or sift is tried. An error from adjust_cycle, in contrast, comes
  // after the entry has been added.
  if (es != 0) return es;
  return adjust_cycle(x, log, lock);
}

u64 zn_index_add_entry_after_lookup(zn_index* x, log_object* log, zn_cycle_lock* lock, u32 cluster,
                                    const u8* hash) {
  zn_cycle_cache* cycle = held_cycle(lock);
  // The lookup listed this very entry as stale, yet it is still in the cycle. Taking it off the
  // list keeps it; adding it would file it twice, and the unlock would then delete one. The count
  // does not change, so there is nothing to adjust.
  if (zn_cycle_lock_has_stale_entry(lock, hash, cluster)) {
    zn_cycle_lock_remove_stale_entry(lock, hash, cluster);
    return 0;
  }
  u8* bucket = borrow_bucket(x, lock);
  // The lock's context still holds the key and what the lookup noted, so the lookup must have run
  // under this same lock and for this hash.
  const u64 es = zn_cycle_cache_add_after_lookup(cycle, env_of(x), zn_cycle_lock_get_context(lock),
                                                 cluster, key_of(hash), bucket);
  if (es != 0) return es;
  return adjust_cycle(x, log, lock);
}

u64 zn_index_delete_entry(zn_index* x, log_object* log, zn_cycle_lock* lock, const u8* hash,
                          u32 cluster) {
  zn_cycle_cache* cycle = held_cycle(lock);
  u8* bucket = borrow_bucket(x, lock);
  const u64 es =
      zn_cycle_cache_remove_entry(cycle, env_of(x), cluster, key_of(hash), bucket, false);
  // The count is recorded after a failed removal as well, so the tree keeps in step with the cycle
  // cache whatever happened in it.
  hx::MutexLocker held(x->mutex);
  record_count_locked(x, log, cycle);
  return es;
}

namespace {

// What the three finds start with: the key in the lock's match context,
// where an add after the lookup looks for it, and a bucket lent for reads.
struct Lookup {
  zn_cycle_cache* cycle;
  u64 key;
  // Points into the lock object, so what a lookup writes here outlives the call and is there for
  // an add after it.
  u64* state;
  u8* bucket;
};

Lookup begin_lookup(zn_index* x, zn_cycle_lock* lock, const u8* hash, zn_index_match_fn match) {
  HX_ASSERT(match != nullptr, "Missing match function.");
  Lookup l{held_cycle(lock), key_of(hash), zn_cycle_lock_get_context(lock), nullptr};
  l.state[ZN_LOOKUP_KEY] = l.key;
  // NULL for the kinds of cycle that need no bucket; it is passed on as it is.
  l.bucket = borrow_bucket(x, lock);
  return l;
}

}  // namespace

u64 zn_index_find_entry(zn_index* x, log_object* log, zn_blob_budget* budget, zn_cycle_lock* lock,
                        const u8* hash, zn_index_match_fn match, void* match_context, u8* found,
                        u32* cluster) {
  (void)log;
  const Lookup l = begin_lookup(x, lock, hash, match);
  *found = 0;
  *cluster = 0;
  bool hit = false;
  // The finds need only the cycle lock, not the index mutex. A hybrid cycle may update its own
  // count during a lookup; the tree learns of it with the next change recorded for the cycle.
  const u64 es = zn_cycle_cache_find(l.cycle, env_of(x), budget, hash, l.key, match, match_context,
                                     &hit, cluster, l.state, l.bucket);
  *found = hit ? 1 : 0;
  return es;
}

u64 zn_index_find_cached_entry(zn_index* x, log_object* log, zn_cycle_lock* lock, const u8* hash,
                               zn_index_match_fn match, void* match_context, u32* state_out,
                               u32* cluster) {
  (void)log;
  // The memory half. ZN_CYCLE_UNKNOWN is preset, so after an error that wrote no result the state
  // does not claim the entry is absent. On UNKNOWN the caller goes on to zn_index_find_disk_entry
  // with the same lock.
  const Lookup l = begin_lookup(x, lock, hash, match);
  *state_out = ZN_CYCLE_UNKNOWN;
  *cluster = 0;
  return zn_cycle_cache_find_cached(l.cycle, env_of(x), hash, l.key, match, match_context,
                                    state_out, cluster, l.state, l.bucket);
}

u64 zn_index_find_disk_entry(zn_index* x, log_object* log, zn_blob_budget* budget,
                             zn_cycle_lock* lock, const u8* hash, zn_index_match_fn match,
                             void* match_context, u8* found, u32* cluster) {
  (void)log;
  const Lookup l = begin_lookup(x, lock, hash, match);
  *found = 0;
  *cluster = 0;
  bool hit = false;
  const u64 es = zn_cycle_cache_find_on_disk(l.cycle, env_of(x), budget, hash, l.key, match,
                                             match_context, &hit, cluster, l.state, l.bucket);
  *found = hit ? 1 : 0;
  return es;
}

u64 zn_index_check_out_cycle(zn_index* x, log_object* log, zn_cycle_lock* lock, u8** out) {
  zn_cycle_cache* cycle = held_cycle(lock);
  HX_ASSERT(!zn_cycle_cache_is_checked_out(cycle), "Cycle is already checked out.");
  const u64 es = zn_cycle_cache_check_out(cycle, env_of(x), out);
  // A hybrid cycle's count is only reckoned until its pending changes are folded in, so the tree
  // takes the count of the buffer just checked out.
  if (es == 0 && zn_cycle_cache_get_mode(cycle) == ZN_CACHE_MODE_HYBRID) {
    hx::MutexLocker held(x->mutex);
    zn_index_tree_set_entries(x->tree, log, zn_cycle_cache_get_number(cycle),
                              zn_cycle_count_entries(*out));
  }
  return es;
}

u64 zn_index_check_in_cycle(zn_index* x, log_object* log, zn_cycle_lock* lock, u8* buffer) {
  (void)log;
  zn_cycle_cache* cycle = held_cycle(lock);
  // The tree's count is not touched here. A caller that changed the entries records it separately,
  // as zn_index_recount_cycle does from the buffer or zn_index_check_cycle after its check in.
  HX_ASSERT(zn_cycle_cache_is_checked_out(cycle), "Cycle is not checked out.");
  return zn_cycle_cache_check_in(cycle, env_of(x), buffer);
}

u64 zn_index_load_cycle(zn_index* x, log_object* log, zn_cycle_lock* lock) {
  (void)log;
  zn_cycle_cache* cycle = held_cycle(lock);
  HX_ASSERT(!zn_cycle_cache_is_checked_out(cycle), "Cycle is checked out.");
  return zn_cycle_cache_load(cycle, env_of(x), nullptr);
}

u64 zn_index_check_cycle(zn_index* x, log_object* log, zn_cycle_lock* lock, u32 highest_cluster,
                         bool* fixed) {
  zn_cycle_cache* cycle = held_cycle(lock);
  *fixed = false;
  u8* buffer = nullptr;
  u64 es = zn_index_check_out_cycle(x, log, lock, &buffer);
  if (es != 0) return es;
  {
    // The mutex covers only the work that reads the tree. It is let go before the check in, which
    // may write to disk, and taken again for the count.
    hx::MutexLocker held(x->mutex);
    *fixed =
        zn_index_tree_fix_cycle(x->tree, log, buffer, zn_index_is_complete(x), highest_cluster);
  }
  es = zn_cycle_cache_check_in(cycle, env_of(x), buffer);
  if (es == 0) {
    hx::MutexLocker held(x->mutex);
    record_count_locked(x, log, cycle);
  }
  return es;
}

void zn_index_recount_cycle(zn_index* x, log_object* log, zn_cycle_lock* lock, u8* buffer) {
  zn_cycle_cache* cycle = held_cycle(lock);
  // The buffer must be the one checked out under this lock; otherwise one cycle's count would be
  // recorded for another.
  HX_ASSERT(zn_cycle_get_number(buffer) == zn_cycle_cache_get_number(cycle),
            "Lock/cycle mismatch.");
  // Rehashing works on the caller's buffer alone, so it is done before the mutex is taken.
  const u64 count = zn_cycle_rehash(buffer, log, x->settings);
  hx::MutexLocker held(x->mutex);
  zn_index_tree_set_entries(x->tree, log, zn_cycle_cache_get_number(cycle), count);
}

// The new cycle goes to disk before the old one is checked in: a kill
// between then leaves the moved entries in both cycles (the array outgrows
// the saved tree, open rebuilds it and drops what a cycle does not own)
// instead of in neither.
u64 zn_index_split_cycle(zn_index* x, log_object* log, zn_cycle_lock* lock, u8* buffer) {
  // The caller holds both the cycle lock and x->mutex. The tree hands out the new number first,
  // then the entries are divided between the two buffers, and only then does anything reach the
  // disk.
  zn_cycle_cache* cycle = zn_cycle_lock_get_cycle(lock);
  const u32 old_number = zn_cycle_cache_get_number(cycle);
  u8* fresh = zn_cycle_create(x->settings, 0, 0, 0);
  const u32 number = zn_index_tree_split(x->tree, buffer);
  zn_index_tree_init_cycle_header(x->tree, fresh, number);
  u64 old_count = 0, new_count = 0;
  zn_index_tree_split_entries(x->tree, log, buffer, fresh, &old_count, &new_count);
  zn_index_tree_set_entries(x->tree, log, old_number, old_count);
  zn_index_tree_set_entries(x->tree, log, number, new_count);
  u64 es = zn_cycle_write(x->statistics, log, x->data, fresh);
  if (es == 0)
    es = zn_index_cache_add_cycle(x->cache, new_count,
                                  zn_index_tree_get_split_threshold(x->tree, number), true, fresh);
  if (es != 0) {
    // The tree already hands the new cycle its keys, and the cache cannot
    // serve it: take the split back and keep every entry in the old cycle.
    zn_index_tree_merge(x->tree, buffer, fresh);
    // Should the new cycle have been written before the cache refused it, the array holds one
    // cycle more than the tree. If that is still so at the next load, the differing counts lead to
    // a rebuild.
    zn_cycle_merge(buffer, fresh, log, x->settings, &x->random, zn_cycle_capacity(x->settings) - 1,
                   nullptr);
  }
  zn_cycle_destroy(fresh);
  // Done after a failed split too: the buffer has to be given back and the cycle must not stay
  // checked out, or the unlock would trip its assertion.
  const u64 in = zn_cycle_cache_check_in(cycle, env_of(x), buffer);
  record_count_locked(x, log, cycle);
  return es_merge(es, in);
}

void zn_index_say(log_object* log, u32 level, const char* format, ...) {
  if (log == nullptr) return;
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The finished text goes through "%s", so a percent sign in it, from a path for instance, is not
  // read as a format. Text beyond 511 characters is cut off.
  log_printf(log, level, __FILE__, __func__, __LINE__, "%s", text);
}

zn_index_report::zn_index_report(const zn_index* x, log_object* log, const char* what, u64 total,
                                 bool on)
    : log_(log) {
  // Without a log, or when switched off, p_ stays NULL and the other methods fall back to doing
  // little or nothing, so callers need no checks of their own.
  if (!on || log == nullptr) return;
  hx_observe_t* observe =
      x->progress_parent != nullptr ? hx_progress_get_observe(x->progress_parent) : nullptr;
  p_ = zn_progress_create(log, what, total, observe);
  zn_progress_start(p_);
}

// Ends the report on paths that return early. After an explicit finish p_ is NULL and this does
// nothing, so the first result given stands.
zn_index_report::~zn_index_report() { finish(0); }

u64 zn_index_report::update(u64 done, bool cancellable) {
  // Termination is checked even without a report, so a quiet operation can be cancelled just like
  // one that shows progress.
  if (p_ == nullptr) return cancellable ? zn_error_check_termination() : 0;
  if (cancellable) return zn_progress_update_check_cancel(p_, done, false, log_);
  zn_progress_update(p_, done);
  return 0;
}

void zn_index_report::finish(u64 es) {
  if (p_ == nullptr) return;
  zn_progress_finish(p_, es);
  zn_progress_destroy(p_);
  p_ = nullptr;
}
