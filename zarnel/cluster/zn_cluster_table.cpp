/*
 * Keeps on/off flags for clusters in disk bitmaps, one per flag, each divided into runs of R bits.
 * A request passes from a zn_cluster_table function, which checks the guards and mostly takes the
 * mutex, to a ClusterTable method, which reaches the bits through get_run and an LRU cache shared
 * by all flags. Changes gather in the cached run and are written at a threshold, on eviction, or
 * on flush, sync and destroy; per-run counts of set bits spare many reads. Opening runs
 * open_files, build, then check_sizes, and closing flushes before free_cache, since flushing walks
 * the cache.
 */
#include "zarnel/cluster/zn_cluster_table.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "halvex/containers/hx_cache.h"
#include "halvex/disk/hx_disk_bitmap.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_bitmap.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/cluster/zn_cluster_flags.h"
#include "zarnel/pool/zn_memory_report.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

constexpr const char* kDirectory = "cluster_table/";
constexpr u32 kLockLevel = 33;

// A flag's name in messages is the cluster flag's (zn_cluster_flag_name).
struct FlagRow {
  u32 flag;
  const char* file;  // the flag file's name
  bool default_set;  // what a damaged run reads as
};

// Row i must hold the flag whose bit number is i, because flag_index turns a flag into its row by
// counting trailing zeros. Reordering the rows alone would send one flag's bits to another flag's
// file. A damaged "corrupt" run reads as set, so all its clusters are suspected, while the other
// flags then claim nothing.
const FlagRow kFlags[ZN_CLUSTER_TABLE_FLAG_COUNT] = {
    {ZN_CLUSTER_TABLE_REUSE, "reuse", false},       {ZN_CLUSTER_TABLE_COMPACT, "compact", false},
    {ZN_CLUSTER_TABLE_COMPRESS, "compress", false}, {ZN_CLUSTER_TABLE_DEDUPE, "dedupe", false},
    {ZN_CLUSTER_TABLE_CORRUPT, "corrupt", true},    {ZN_CLUSTER_TABLE_VERIFIED, "verified", false},
};

// States read at open.
constexpr u32 kStateUpgradeDeletedBytes = ZN_STATES_CLUSTER_UPGRADE_DELETED_BYTES;
constexpr u32 kStateUpgradeDeletedClusters = ZN_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS;
constexpr u32 kStateVerify = ZN_STATES_CLUSTER_TABLE_VERIFY;
constexpr u32 kStateUsageUpgrade = ZN_STATES_CLUSTER_UPGRADE_USAGE_STATS;
constexpr u32 kStateUpgradeVerify = ZN_STATES_CLUSTER_TABLE_UPGRADE_VERIFY;
// Values of the verify states.
constexpr i64 kVerifyBySettingsChange = 678713002;
constexpr i64 kUpgradeVerifySilent = 2048;
// Both upgrade values silence the too-small warning of check_sizes. Only this one also silences
// the warnings about recreated files and stale flags.
constexpr i64 kUpgradeVerifyQuiet = 3096;

void check_flags(u32 flags) {
  HX_ASSERT(flags != 0, "Flags should not be empty.");
  HX_ASSERT((flags & ~ZN_CLUSTER_TABLE_ALL) == 0, "Invalid flags.");
}

// The flag's row; asserts on anything but one valid flag.
u32 flag_index(u32 flag) {
  // flag & (flag - 1) drops the lowest set bit: 8 gives 8 & 7 = 0 and passes, while 12 gives 12 &
  // 11 = 8 and asserts.
  HX_ASSERT(flag != 0 && (flag & (flag - 1)) == 0, "Single flag expected.");
  HX_ASSERT((flag & ~ZN_CLUSTER_TABLE_ALL) == 0, "Invalid flag.");
  // The bit number is the row, so 8, with three trailing zeros, gives row 3. The test for 0 above
  // is needed because __builtin_ctz(0) is undefined.
  return static_cast<u32>(__builtin_ctz(flag));
}

std::string with_slash(const char* directory) {
  std::string s = directory;
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

// The result ends in a slash, so a flag's file name can be appended directly: "db" and "db/" both
// give "db/cluster_table/".
std::string table_directory(const char* root) { return with_slash(root) + kDirectory; }

// Creates a directory and whichever of its parents are missing; an
// existing one is no failure.
u64 create_directory_chain(zn_statistics* statistics, log_object* log, const std::string& path) {
  // Creation is tried first and the parent is looked at only when that fails, so the usual case
  // costs one call. For "a/b/cluster_table/" with "a" present and "a/b" missing, the first try
  // fails, the recursion makes "a/b", and the second try makes the directory itself. A returned
  // error stack belongs to the caller.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  u64 es = zn_wrap_dir_create(statistics, log, 0, 0, p.c_str(), FT_DIRECTORY);
  if (es == 0) return 0;
  if (es_code(es) == ZN_ERROR_EXISTS) {
    es_free(es);
    return 0;
  }
  const std::string::size_type slash = p.rfind('/');
  // No parent is left to make, so the recursion ends here and the creation error stands.
  if (slash == std::string::npos || slash == 0) return es;
  bool parent_exists = true;
  const std::string parent = p.substr(0, slash);
  const u64 exists_es = zn_wrap_dir_exists(statistics, log, 0, 0, parent.c_str(), &parent_exists);
  // When the parent cannot be examined, a missing parent is not shown to be the cause. The
  // creation error is the one returned, and this second stack has to be freed.
  if (exists_es != 0) {
    es_free(exists_es);
    return es;
  }
  if (parent_exists) return es;
  // Dropped only now that a missing parent explains it; the retry below yields an error of its own
  // if it fails.
  es_free(es);
  es = create_directory_chain(statistics, log, parent);
  if (es != 0) return es;
  es = zn_wrap_dir_create(statistics, log, 0, 0, p.c_str(), FT_DIRECTORY);
  // The directory may have been made by someone else between the two tries, so "exists" counts as
  // success here too.
  if (es != 0 && es_code(es) == ZN_ERROR_EXISTS) {
    es_free(es);
    es = 0;
  }
  return es;
}

// Both ends are inclusive, so ranges sharing one cluster touch: 10-20 and 20-30 do, 10-19 and
// 20-30 do not. An empty list touches nothing.
bool range_touches(const zn_cluster_range* ranges, u64 count, u64 first, u64 last) {
  for (u64 i = 0; i < count; ++i)
    if (ranges[i].first <= last && ranges[i].last >= first) return true;
  return false;
}

bool in_ranges(const zn_cluster_range* ranges, u64 count, u64 cluster) {
  for (u64 i = 0; i < count; ++i)
    if (ranges[i].first <= cluster && cluster <= ranges[i].last) return true;
  return false;
}

}  // namespace

namespace zn {

// One run of one flag held in memory.
struct ClusterTableRun {
  u8 flag_index;      // row of kFlags
  u32 first_cluster;  // the run's first cluster
  hx_bitmap_t* bits;  // R bits, cluster first_cluster at bit 0
  u32 count;          // set bits; always hx_bitmap_count(bits)
  // Nonzero marks the run as dirty. It counts changes, not differing bits: setting a bit and
  // clearing it again adds 2.
  u32 changes;        // changes since it was last written
  bool pinned;        // never evicted while set
};

// No method here locks; apart from open and destroy, the public functions hold mutex() around
// whatever touches the cache, the files or a field that can change. Errors come back as u64
// stacks, 0 for success, and the receiver must pass on or free any other value. A ClusterTableRun
// belongs to the cache, so a pointer to one holds only until a call that may evict or release
// runs.
class ClusterTable : public hx::Object, private hx::Uncopyable {
 public:
  ClusterTable(zn_statistics* statistics, log_object* log, u32 run_length)
      : mutex_(kLockLevel, "cluster table mutex"),
        statistics_(statistics),
        log_(log),
        run_length_(run_length) {
    // Done in the body because the field initialisers, which run earlier, put both guards to 0.
    hx_guard_set(this, ZN_CLUSTER_TABLE_MAG1, ZN_CLUSTER_TABLE_MAG2);
  }
  // Releases neither the cache nor the files: free_cache and close_files must have run before, or
  // the runs and open bitmaps leak.
  ~ClusterTable() override { hx_guard_clear(this, ZN_CLUSTER_TABLE_MAG1, ZN_CLUSTER_TABLE_MAG2); }

  // -------------------------------------------------------- open, close

  u64 open_files(const std::string& directory, bool silent_missing) {
    // Opens one disk bitmap per flag, in row order. On a failure those already open are closed
    // again, so the caller has only the table object to delete.
    for (u32 i = 0; i < ZN_CLUSTER_TABLE_FLAG_COUNT; ++i) {
      const std::string name = directory + kFlags[i].file;
      bool created = false;
      bool truncated = false;
      u64 written = 0;
      // Runs appended for clusters the file never covered start clear for
      // every flag: a cluster is corrupt once marked so, not because its
      // run is new. The cautious default is for runs that were damaged.
      const u64 es = zn_wrap_disk_bitmap_open(statistics_, log_, name.c_str(), run_length_, false,
                                              false, &bitmaps_[i], &created, &truncated, &written);
      if (es != 0) {
        es_add(es, "Cluster table open failed for \"%s\".", kFlags[i].file);
        // No flush here: the cache is not built yet, and flush_flags would walk it.
        close_files(false);
        return es;
      }
      add_disk(static_cast<i64>(written));
      if (created && !silent_missing)
        warn("Cluster table file(s) for \"%s\" missing, recreated.", kFlags[i].file);
      if (truncated) warn("%s", "Cluster table meta data corrupt, recreating...");
    }
    return 0;
  }

  // Closes what is open; with `flush` the cached changes are written first.
  u64 close_files(bool flush) {
    // With `flush` the cache must still exist, as flush_flags collects the runs from it. Each
    // bitmap is closed even after an earlier failure, and its pointer is cleared through the
    // reference so that it cannot be closed twice.
    u64 es = flush ? flush_flags(ZN_CLUSTER_TABLE_ALL) : 0;
    for (hx_disk_bitmap*& bitmap : bitmaps_) {
      if (bitmap == nullptr) continue;
      const u64 close_es = zn_wrap_disk_bitmap_close(statistics_, log_, bitmap);
      bitmap = nullptr;
      // Keeps the first failure and frees later ones, so that a single stack goes back to the
      // caller.
      es = es == 0 ? close_es : (close_es != 0 ? (es_free(close_es), es) : es);
    }
    return es;
  }

  void build(const zn_settings* settings, bool usage_upgrade, bool quiet, u32 highest) {
    // The cache is sized in whole runs: 1,000,000 bytes with R = 32,000 makes 4,000 bytes a run
    // and a capacity of 250.
    const u64 run_bytes = run_length_ / 8;
    const u64 cache_size =
        static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_ClusterTableCacheSize_));
    const u64 capacity = cache_size / run_bytes;
    HX_ASSERT(capacity >= 2, "Cluster table cache too small.");
    const u64 percent =
        static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_ClusterTableFlushPercent_));
    // Rounds up: R = 1001 at 5 percent gives (5005 + 99) / 100 = 51. Only 0 percent comes out as
    // 0, which the assertion catches. R is widened to 64 bits so that the product does not wrap.
    const u64 threshold = (u64{run_length_} * percent + 99) / 100;
    HX_ASSERT(threshold >= 1, "Dirty flush threshold too low.");
    // An entry's value is just a pointer, so removing an entry does not free its run; uncache does
    // both.
    cache_ = hx_cache_create(capacity, kKeyBytes, sizeof(ClusterTableRun*), HX_CACHE_LRU);
    capacity_ = capacity;
    threshold_ = static_cast<u32>(std::min<u64>(threshold, 0xFFFFFFFF));
    usage_upgrade_ = usage_upgrade;
    quiet_ = quiet;
    highest_ = highest;
    reuse_checked_ = zn_settings_get_integer(settings, ZN_SETTING_ClusterTableReuseClusters_) != 0;
  }

  // Cuts or extends every file to the runs `highest_` needs.
  u64 check_sizes(bool silent) {
    // The run holding highest_ is the last one expected: with R = 100 and highest_ = 250, 249 /
    // 100 + 1 = 3 runs. Zero is handled apart because highest_ - 1 would wrap. Call this before
    // any run is cached, since cutting a file does not drop cached runs that lie beyond the cut.
    const u64 expected = highest_ == 0 ? 0 : u64{highest_ - 1} / run_length_ + 1;
    for (u32 i = 0; i < ZN_CLUSTER_TABLE_FLAG_COUNT; ++i) {
      const u64 runs = hx_disk_bitmap_get_run_count(bitmaps_[i]);
      if (runs > expected) {
        warn("Cluster table data file too large for flag \"%s\", correcting...", kFlags[i].file);
        u64 freed = 0;
        const u64 es =
            zn_wrap_disk_bitmap_truncate(statistics_, log_, bitmaps_[i], expected, &freed);
        if (es != 0) return es;
        add_disk(-static_cast<i64>(freed));
      } else if (runs < expected && (kFlags[i].flag != ZN_CLUSTER_TABLE_REUSE || reuse_checked_)) {
        if (!silent)
          warn("Cluster table data file too small for flag \"%s\", correcting...", kFlags[i].file);
        hx_bitmap_t* bits = hx_bitmap_create(run_length_);
        u64 written = 0;
        // Asking for the last expected run is what lengthens the file; the bits themselves are
        // thrown away. The call goes round the cache and load, so it has to add to the read
        // statistics itself.
        const u64 es =
            zn_wrap_disk_bitmap_read(statistics_, log_, bitmaps_[i], bits, expected - 1, &written);
        hx_bitmap_destroy(bits);
        add(ZN_STAT_CLUSTER_TABLE_DISK_READ_COUNT, 1);
        add_disk(static_cast<i64>(written));
        // A damaged last run does not stop the open. The error is logged and freed, and load deals
        // with the damage if the run is ever asked for.
        if (es != 0 && es_code(es) != ZN_ERROR_CORRUPTION) return es;
        if (es != 0) {
          if (log_ != nullptr)
            if (log_ != nullptr)
              log_printf_errstack(
                  log_, LOG_WARNING, es, __FILE__, __func__, __LINE__,
                  "Cluster table run %lu read for %s encountered corruption. Ignored.",
                  expected - 1, kFlags[i].file);
          es_free(es);
        }
      }
    }
    return 0;
  }

  // Frees every cached run; a changed one asserts unless `discard`.
  void free_cache(bool discard) {
    if (cache_ == nullptr) return;
    // Works on a list copied out of the cache, because uncache removes entries as it goes. Pinned
    // runs are freed as well. Clearing the pointer at the end makes a second call return at once.
    for (ClusterTableRun* run : cached_runs(ZN_CLUSTER_TABLE_ALL)) {
      HX_ASSERT(discard || run->changes == 0 || run->pinned, "Dirty entry being destroyed.");
      uncache(run);
    }
    hx_cache_destroy(cache_);
    cache_ = nullptr;
  }

  // -------------------------------------------------------- runs

  // The cached run of the flag holding the cluster, loaded when missing.
  u64 get_run(u32 index, u32 cluster, ClusterTableRun** out) {
    *out = nullptr;
    // Every cluster of a run leads to the same key, because the key is made from the run's first
    // cluster. The next get_run may evict the run returned here, so callers finish with one run
    // before they ask for another.
    add(ZN_STAT_CLUSTER_TABLE_READ_COUNT, 1);
    const u32 first = run_start(cluster);
    u8 key[kKeyBytes];
    make_key(index, first, key);
    if (void* data = hx_cache_lookup(cache_, key)) {
      add(ZN_STAT_CLUSTER_TABLE_HIT_COUNT, 1);
      std::memcpy(out, data, sizeof *out);
      return 0;
    }
    ClusterTableRun* run = nullptr;
    u64 es = load(index, first, &run);
    if (es != 0) return es;
    // From here cache owns the run: on failure it has already freed it, and the caller's pointer
    // stays NULL.
    es = cache(run, key);
    if (es != 0) return es;
    HX_ASSERT(run->flag_index == index && run->first_cluster == first, "Invalid entry loaded.");
    *out = run;
    return 0;
  }

  // The cached run, or NULL; not counted as a use.
  ClusterTableRun* peek_run(u32 index, u32 cluster) {
    u8 key[kKeyBytes];
    make_key(index, run_start(cluster), key);
    void* data = hx_cache_peek(cache_, key);
    if (data == nullptr) return nullptr;
    ClusterTableRun* run;
    std::memcpy(&run, data, sizeof run);
    return run;
  }

  // Set bits of the run holding the cluster as far as is known without
  // reading it: the cached count, else the file's.
  u64 known_count(u32 index, u32 cluster) {
    // The cached count goes first, because changes not yet written leave the file's count behind.
    if (ClusterTableRun* run = peek_run(index, cluster)) return run->count;
    return hx_disk_bitmap_get_run_set_count(bitmaps_[index], run_of(cluster));
  }

  u64 write_run(ClusterTableRun* run) {
    // A clean run returns at once, so callers can pass a run without checking whether it needs
    // writing.
    if (run->changes == 0) return 0;
    u64 written = 0;
    const u64 es = zn_wrap_disk_bitmap_write(statistics_, log_, bitmaps_[run->flag_index],
                                             run->bits, run_of(run->first_cluster), &written);
    // Added before the error is looked at, so bytes the call reports are counted on a failure as
    // well.
    add_disk(static_cast<i64>(written));
    if (es != 0) {
      es_add(es, "Cluster table run write failed for \"%s\".", kFlags[run->flag_index].file);
      return es;
    }
    // Only a successful write makes the run clean. After a failure the count stays, so a later
    // flush or eviction tries again.
    run->changes = 0;
    add(ZN_STAT_CLUSTER_TABLE_DISK_WRITE_COUNT, 1);
    return 0;
  }

  // Writes the changed cached runs of the flags, oldest first, going on
  // past failures, then flushes their files; the first failure returns.
  u64 flush_flags(u32 flags) {
    u64 es = 0;
    // The runs have to be written before the files are flushed, or the flush would miss them. A
    // run that fails stays dirty and does not hold up the others.
    for (ClusterTableRun* run : cached_runs(flags)) {
      const u64 write_es = write_run(run);
      es = keep_first(es, write_es);
    }
    for (u32 i = 0; i < ZN_CLUSTER_TABLE_FLAG_COUNT; ++i) {
      if ((flags & kFlags[i].flag) == 0 || bitmaps_[i] == nullptr) continue;
      const u64 flush_es = zn_wrap_disk_bitmap_flush(statistics_, log_, bitmaps_[i]);
      if (flush_es == 0) add(ZN_STAT_CLUSTER_TABLE_DISK_FLUSH_COUNT, 1);
      es = keep_first(es, flush_es);
    }
    return es;
  }

  u64 sync() {
    // The files are synced even when the flush failed, so whatever could be written still goes
    // through.
    u64 es = flush_flags(ZN_CLUSTER_TABLE_ALL);
    for (hx_disk_bitmap* bitmap : bitmaps_)
      es = keep_first(es, zn_wrap_disk_bitmap_sync(statistics_, log_, bitmap));
    return es;
  }

  void release_clean() {
    // Changed runs stay cached, so nothing is written and nothing can fail. Pinned runs stay
    // because a pin promises they are kept.
    for (ClusterTableRun* run : cached_runs(ZN_CLUSTER_TABLE_ALL))
      if (!run->pinned && run->changes == 0) uncache(run);
  }

  // -------------------------------------------------------- changes

  // Sets or clears the flags of the mask for one cluster.
  u64 change(u32 cluster, u32 flags, bool value, u32 reason) {
    // Cluster 0 must not get past this point, since cluster - 1 would wrap. The flags are handled
    // one by one up to the first failure, which leaves the earlier ones changed.
    HX_ASSERT(cluster != 0, "Invalid cluster number.");
    check_flags(flags);
    for (u32 i = 0; i < ZN_CLUSTER_TABLE_FLAG_COUNT; ++i) {
      if ((flags & kFlags[i].flag) == 0) continue;
      const u64 es = change_one(i, cluster, value, reason);
      if (es != 0) return es;
    }
    // A corruption mark reaches the disk before anything that relies on it.
    if (value && (flags & ZN_CLUSTER_TABLE_CORRUPT) != 0)
      return flush_flags(ZN_CLUSTER_TABLE_CORRUPT);
    return 0;
  }

  u64 change_one(u32 index, u32 cluster, bool value, u32 reason) {
    ClusterTableRun* run = nullptr;
    u64 es = get_run(index, cluster, &run);
    if (es != 0) return es;
    // Clusters count from 1 and bits from 0: with R = 1000, cluster 2500 is in the run starting at
    // 2001, at bit 2499 % 1000 = 499, and 2001 + 499 = 2500.
    const u64 bit = u64{cluster - 1} % run_length_;
    // Returning when the bit already has the value keeps `count` exact, avoids needless writes,
    // and limits the warning below to real disagreements.
    if (hx_bitmap_test_bit(run->bits, bit) == value) return 0;
    // Either header reason means the table differed from the header, which deserves a warning.
    // Clearing "corrupt" for the HEADER_EMPTY reason is the exception and passes silently, and
    // quiet_ silences every case.
    const bool header =
        reason == ZN_CLUSTER_TABLE_REASON_HEADER || reason == ZN_CLUSTER_TABLE_REASON_HEADER_EMPTY;
    const bool silent_clear = reason == ZN_CLUSTER_TABLE_REASON_HEADER_EMPTY && !value &&
                              kFlags[index].flag == ZN_CLUSTER_TABLE_CORRUPT;
    if (header && !quiet_ && !silent_clear) {
      warn(
          "Cluster table: cluster %u flag \"%s\" is stale (%s) with respect to the header. "
          "Correcting. Internal reference #%s.",
          cluster, zn_cluster_flag_name(kFlags[index].flag), value ? "clear" : "set", "CC8A629C");
    }
    if (value) {
      HX_ASSERT(run->count < run_length_, "Too many set bits.");
      hx_bitmap_set_bit(run->bits, bit);
      ++run->count;
    } else {
      HX_ASSERT(run->count > 0, "Too many unset bits.");
      hx_bitmap_clear_bit(run->bits, bit);
      --run->count;
    }
    return note_changes(run, 1);
  }

  u64 note_changes(ClusterTableRun* run, u32 n) {
    // With a threshold of 50, the fiftieth change writes the run and the count starts again from
    // 0. If that write fails, the error is returned but the new bits stay in the cached run, which
    // is still dirty.
    run->changes += n;
    return run->changes >= threshold_ ? write_run(run) : 0;
  }

  // The mark only grows; clear_above empties clusters without lowering it.
  void raise_highest(u32 cluster) { highest_ = std::max(highest_, cluster); }

  // Clears one flag for the clusters after `cluster`, run by run. With R = 100, three runs in the
  // file and cluster 150, the first pass clears bits 50 to 99 (clusters 151 to 200) and the second
  // clears the whole run 201 to 300.
  u64 clear_above(u32 cluster, u32 index, bool* changed) {
    const u64 runs = hx_disk_bitmap_get_run_count(bitmaps_[index]);
    if (runs == 0 || cluster == 0xFFFFFFFF) return 0;
    // Up to and including the last cluster the file covers.
    const u64 last = std::min<u64>(runs * run_length_, 0xFFFFFFFF);
    // The loop needs 64 bits: when `last` is 0xFFFFFFFF, end + 1 is 0x100000000, which in 32 bits
    // would wrap to 0 and start over.
    for (u64 first = u64{cluster} + 1; first <= last;) {
      const u32 c = static_cast<u32>(first);
      const u64 start = run_start(c);
      const u64 end = std::min<u64>(start + run_length_ - 1, last);
      // A run known to be empty has nothing to clear and is passed over without being read.
      if (known_count(index, c) != 0) {
        ClusterTableRun* run = nullptr;
        u64 es = get_run(index, c, &run);
        if (es != 0) return es;
        const u64 from = first - start;
        const u64 n = end - first + 1;
        // Counted before the clearing, because `count` must fall by the bits that were set, not by
        // the width of the range. The same number is passed on as the number of changes.
        const u64 set = hx_bitmap_count_range(run->bits, from, n);
        if (set != 0) {
          hx_bitmap_clear_range(run->bits, from, n);
          run->count -= static_cast<u32>(set);
          *changed = true;
          es = note_changes(run, static_cast<u32>(set));
          if (es != 0) return es;
        }
      }
      first = end + 1;
    }
    return 0;
  }

  // -------------------------------------------------------- questions

  // 1, 0 or ZN_CLUSTER_TABLE_MAYBE (cheap only).
  u64 test(u32 cluster, u32 flags, bool all, bool cheap, u32* out) {
    // With `all`, the first clear flag settles the answer as 0; without it, the first set flag
    // settles it as 1. A cheap test passes over uncached runs, yet a cached one can still decide:
    // with `all`, an uncached first flag and a cached, clear second flag give 0.
    // ZN_CLUSTER_TABLE_MAYBE comes back only when something was passed over and no cached run
    // settled the matter.
    HX_ASSERT(cluster != 0, "Invalid cluster number.");
    check_flags(flags);
    bool passed_over = false;
    const u64 bit = u64{cluster - 1} % run_length_;
    for (u32 i = 0; i < ZN_CLUSTER_TABLE_FLAG_COUNT; ++i) {
      if ((flags & kFlags[i].flag) == 0) continue;
      bool set = false;
      ClusterTableRun* run = peek_run(i, cluster);
      // peek_run has just found the run, so the get_run below is a hit: it does not load, evict or
      // fail. That is what keeps the cheap form away from the disk.
      if (run != nullptr) {
        // A lookup for its ageing and statistics.
        u64 es = get_run(i, cluster, &run);
        if (es != 0) return es;
        set = run->count != 0 && hx_bitmap_test_bit(run->bits, bit);
      } else if (cheap) {
        passed_over = true;
        continue;
      } else if (hx_disk_bitmap_get_run_set_count(bitmaps_[i], run_of(cluster)) != 0) {
        // Read only because the file's count says that some bit is set. With a count of 0, `set`
        // stays false and the read is saved.
        u64 es = get_run(i, cluster, &run);
        if (es != 0) return es;
        set = hx_bitmap_test_bit(run->bits, bit);
      }
      if (all && !set) {
        *out = 0;
        return 0;
      }
      if (!all && set) {
        *out = 1;
        return 0;
      }
    }
    *out = passed_over ? ZN_CLUSTER_TABLE_MAYBE : (all ? 1 : 0);
    return 0;
  }

  // Whether the run of the flag holding `cluster` may hold the value.
  bool may_hold(u32 index, u32 cluster, bool value) {
    // An empty run has no set bit and a full one no clear bit, so either can be ruled out from its
    // count, without reading it. A count in between rules out nothing.
    const u64 count = known_count(index, cluster);
    return value ? count != 0 : count != run_length_;
  }

  // Finds the lowest cluster in the range for which at least one flag of the mask has the value; 0
  // means none, as no cluster has that number. The flags form the inner loop because a run can be
  // left only after all of them were searched: if one flag first matches at bit 70 and another at
  // bit 12, bit 12 wins.
  u64 find(u32 first, u32 last, u32 flags, bool value, u32* out) {
    *out = 0;
    check_flags(flags);
    // With R = 100, first = 150 and last = 320, the passes cover 150-200, 201-300 and 301-320.
    // `start` has 64 bits so that stepping past a `last` near 0xFFFFFFFF ends the loop instead of
    // wrapping.
    for (u64 start = run_start(first); start <= last; start += run_length_) {
      const u64 lo = std::max<u64>(start, first);
      const u64 hi = std::min<u64>(start + run_length_ - 1, last);
      u64 best = HX_NONE64;
      for (u32 i = 0; i < ZN_CLUSTER_TABLE_FLAG_COUNT; ++i) {
        if ((flags & kFlags[i].flag) == 0) continue;
        const u32 c = static_cast<u32>(lo);
        if (!may_hold(i, c, value)) continue;
        ClusterTableRun* run = nullptr;
        const u64 es = get_run(i, c, &run);
        if (es != 0) return es;
        u64 bit = 0;
        // The bit found counts from the start of the run, not from `lo`, so bits of different
        // flags compare directly and start + best is the cluster.
        if (hx_bitmap_find_value_in_range(run->bits, value, lo - start, hi - lo + 1, &bit))
          best = std::min(best, bit);
      }
      if (best != HX_NONE64) {
        const u64 cluster = start + best;
        HX_ASSERT(cluster >= first && cluster <= last, "Cluster out of range.");
        *out = static_cast<u32>(cluster);
        return 0;
      }
    }
    return 0;
  }

  // Clusters of one run of one flag with the value, the excluded left out.
  u64 count_run(u32 index, u64 run_number, bool value, const zn_cluster_range* excluded,
                u64 excluded_count, u64* out) {
    // Run numbers start at 0: with R = 100, run 2 covers clusters 201 to 300. The caller must keep
    // the number within max_run, or `c` would lose its upper bits.
    const u64 start = run_number * run_length_ + 1;
    const u64 end = start + run_length_ - 1;
    const u32 c = static_cast<u32>(start);
    if (!range_touches(excluded, excluded_count, start, end)) {
      // With no exclusion in the run its count is enough and nothing is read. The clear count is
      // taken over all R bits, so clusters past the highest one seen are included as clear.
      const u64 set = known_count(index, c);
      *out = value ? set : run_length_ - set;
      return 0;
    }
    ClusterTableRun* run = nullptr;
    const u64 es = get_run(index, c, &run);
    if (es != 0) return es;
    u64 n = 0;
    // An exclusion reaches into the run, so its count no longer answers the question and each bit
    // is held against the list. The cost grows with R times the number of ranges.
    for (u64 k = 0; k < run_length_; ++k)
      if (hx_bitmap_test_bit(run->bits, k) == value &&
          !in_ranges(excluded, excluded_count, start + k))
        ++n;
    *out = n;
    return 0;
  }

  // The flags are summed one after another, so a cluster with two of them counts twice, unlike in
  // count_above. `last_run` may be as large as the caller likes, since max_run bounds the loop
  // too.
  u64 count(u64 first_run, u64 last_run, u32 flags, bool value, const zn_cluster_range* excluded,
            u64 excluded_count, u64* out) {
    *out = 0;
    check_flags(flags);
    for (u32 i = 0; i < ZN_CLUSTER_TABLE_FLAG_COUNT; ++i) {
      if ((flags & kFlags[i].flag) == 0) continue;
      for (u64 r = first_run; r <= last_run && r <= max_run(); ++r) {
        u64 n = 0;
        const u64 es = count_run(i, r, value, excluded, excluded_count, &n);
        if (es != 0) return es;
        *out += n;
      }
    }
    return 0;
  }

  u64 densest(const zn_cluster_range* excluded, u64 excluded_count, u32 index, bool value,
              u32* first_cluster, u64* out) {
    const u64 runs = hx_disk_bitmap_get_run_count(bitmaps_[index]);
    *first_cluster = 1;
    *out = 0;
    // An empty file has no set bits, so a search for clear ones is answered with a full run of R
    // at cluster 1.
    if (runs == 0) {
      *out = value ? 0 : run_length_;
      return 0;
    }
    u64 best = 0;
    u64 best_run = 0;
    for (u64 r = 0; r < runs && r <= max_run(); ++r) {
      u64 n = 0;
      const u64 es = count_run(index, r, value, excluded, excluded_count, &n);
      if (es != 0) return es;
      HX_ASSERT(n <= 0xFFFFFFFE, "Too many bits for 1 flag.");
      // Strictly greater, so the lowest run wins a tie. When no run has a match, the answer stays
      // at cluster 1 with a count of 0.
      if (n > best) {
        best = n;
        best_run = r;
      }
    }
    *first_cluster = static_cast<u32>(best_run * run_length_ + 1);
    *out = best;
    return 0;
  }

  // Clusters above `cursor` up to the highest with any flag of the set.
  u64 count_above(u32 cursor, u32 flags, u64* out) {
    *out = 0;
    // Each cluster counts once however many of the flags it has, because the flags' runs are
    // merged before counting. The cursor itself is left out: with R = 100, cursor 150 and highest_
    // 320, the passes cover 151-200, 201-300 and 301-320. This test also keeps cursor + 1 from
    // wrapping.
    if (cursor >= highest_) return 0;
    hx_bitmap_t* merged = hx_bitmap_create(run_length_);
    u64 es = 0;
    for (u64 start = run_start(cursor + 1); start <= highest_ && es == 0; start += run_length_) {
      const u64 lo = std::max<u64>(start, u64{cursor} + 1);
      const u64 hi = std::min<u64>(start + run_length_ - 1, highest_);
      const u32 c = static_cast<u32>(lo);
      bool whole = false;
      bool any = false;
      hx_bitmap_clear_all(merged);
      for (u32 i = 0; i < ZN_CLUSTER_TABLE_FLAG_COUNT && es == 0 && !whole; ++i) {
        if ((flags & kFlags[i].flag) == 0) continue;
        const u64 known = known_count(i, c);
        if (known == 0) continue;
        // One full flag settles the run, since every cluster in it then counts; the remaining
        // flags need not be read.
        if (known == run_length_) {
          whole = true;
          break;
        }
        ClusterTableRun* run = nullptr;
        es = get_run(i, c, &run);
        if (es == 0) {
          // Merged at once into the scratch bitmap, since fetching the next flag's run may evict
          // this one.
          hx_bitmap_or(merged, run->bits);
          any = true;
        }
      }
      if (es != 0) break;
      if (whole)
        *out += hi - lo + 1;
      else if (any)
        *out += hx_bitmap_count_range(merged, lo - start, hi - lo + 1);
    }
    hx_bitmap_destroy(merged);
    return es;
  }

  // -------------------------------------------------------- figures

  u64 disk_size() const {
    u64 n = 0;
    for (hx_disk_bitmap* bitmap : bitmaps_) n += hx_disk_bitmap_get_byte_size(bitmap);
    return n;
  }
  // Counts the bitmaps alone, R / 8 bytes for each cached run, without the entries around them.
  u64 memory_usage() const { return hx_cache_get_count(cache_) * (run_length_ / 8); }
  // Rounds down to the first cluster of the run: with R = 1000, cluster 2500 gives 1000 * 2 + 1 =
  // 2001. Cluster 0 must not be passed, because subtracting 1 from it wraps.
  u32 run_start(u32 cluster) const {
    return static_cast<u32>(u64{run_length_} * ((u64{cluster} - 1) / run_length_) + 1);
  }
  u64 run_of(u32 cluster) const { return (u64{cluster} - 1) / run_length_; }

  hx::Mutex& mutex() { return mutex_; }
  u32 highest() const { return highest_; }
  u32 run_length() const { return run_length_; }
  bool usage_upgrade() const { return usage_upgrade_; }
  // Ends the silence together with the upgrade mark, so stale flags can be warned about again.
  void clear_upgrade() {
    usage_upgrade_ = false;
    quiet_ = false;
  }

 private:
  static constexpr u64 kKeyBytes = 5;

  // The run holding cluster 0xFFFFFFFF: no run above it has a cluster.
  u64 max_run() const { return run_of(0xFFFFFFFF); }

  // One byte for the flag, then the first cluster with its lowest byte first: 2001 is 0x7D1 and
  // gives D1 07 00 00. The flag's value has to fit in one byte, or runs of different flags could
  // end up with the same key.
  static void make_key(u32 index, u32 first, u8* key) {
    key[0] = static_cast<u8>(kFlags[index].flag);
    key[1] = static_cast<u8>(first);
    key[2] = static_cast<u8>(first >> 8);
    key[3] = static_cast<u8>(first >> 16);
    key[4] = static_cast<u8>(first >> 24);
  }

  // Takes over both stacks and gives one back: the earlier failure survives and the later one is
  // freed. Calls can therefore be chained over a loop without a leak.
  static u64 keep_first(u64 es, u64 next) {
    if (next == 0) return es;
    if (es == 0) return next;
    es_free(next);
    return es;
  }

  void add(u32 id, i64 amount) {
    if (statistics_ != nullptr) zn_statistics_add(statistics_, log_, id, amount);
  }
  void add_disk(i64 bytes) {
    if (bytes != 0) add(ZN_STAT_DISK, bytes);
  }

  // The object itself is argument 1 of a member function, so the format is argument 2 and its
  // values start at 3.
  void warn(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (log_ == nullptr) return;
    va_list args;
    va_start(args, format);
    log_vprintf(log_, LOG_WARNING, __FILE__, __func__, __LINE__, format, args);
    va_end(args);
  }

  // Reads one run into a new entry (not cached yet).
  u64 load(u32 index, u32 first, ClusterTableRun** out) {
    const u64 run_number = run_of(first);
    hx_disk_bitmap* bitmap = bitmaps_[index];
    // Both figures are taken before the read, because the read can lengthen the file. Afterwards a
    // run just appended would look like one that had been on disk and be compared with a count it
    // never had.
    const bool on_disk = run_number < hx_disk_bitmap_get_run_count(bitmap);
    const u64 kept = hx_disk_bitmap_get_run_set_count(bitmap, run_number);
    auto* run = new ClusterTableRun{
        static_cast<u8>(index), first, hx_bitmap_create(run_length_), 0, 0, false};
    u64 written = 0;
    u64 es = zn_wrap_disk_bitmap_read(statistics_, log_, bitmap, run->bits, run_number, &written);
    add(ZN_STAT_CLUSTER_TABLE_DISK_READ_COUNT, 1);
    add_disk(static_cast<i64>(written));
    if (es != 0 && es_code(es) == ZN_ERROR_CORRUPTION) {
      // A damaged run turns into the flag's default in memory and the caller sees success.
      // `changes` stays 0, so the default is written back only if a later change makes the run
      // dirty.
      const bool set = kFlags[index].default_set;
      if (set)
        hx_bitmap_set_all(run->bits);
      else
        hx_bitmap_clear_all(run->bits);
      run->count = set ? run_length_ : 0;
      if (log_ != nullptr)
        log_printf_errstack(log_, LOG_WARNING, es, __FILE__, __func__, __LINE__,
                            "Cluster table run %lu read for %s encountered corruption. Ignored. "
                            "Cached bitmap are all default to %s.",
                            run_number, kFlags[index].file, set ? "set" : "cleared");
      es_free(es);
      *out = run;
      return 0;
    }
    if (es != 0) {
      // The run is not in the cache yet, so nothing else would free it.
      free_run(run);
      es_add(es, "Cluster table run read failed for \"%s\".", kFlags[index].file);
      return es;
    }
    const u64 recount = hx_bitmap_count(run->bits);
    run->count = static_cast<u32>(recount);
    // The counts file is rewritten apart from the runs: a stop between the
    // two leaves a count that lies, and the set and clear checks would
    // trip on it. The recount stands and the run is written again.
    if (on_disk && recount != kept) {
      warn(
          "Cluster table run %lu of %s kept a count of %lu set bits but holds %lu. Using the "
          "count of its bits.",
          run_number, kFlags[index].file, kept, recount);
      // One change is enough to make the run dirty, so the next flush or eviction writes it.
      run->changes = 1;
    }
    *out = run;
    return 0;
  }

  // Inserts a loaded run, evicting the least recently used unpinned run
  // when the cache is full. On failure the run is freed.
  u64 cache(ClusterTableRun* run, const u8* key) {
    // The first pass succeeds when there is room. If the cache is full or refuses the entry, one
    // run is evicted and the insertion gets a second pass. The new run is not in the cache during
    // the eviction, so it cannot become the victim itself.
    for (u32 attempt = 0; attempt < 2; ++attempt) {
      if (hx_cache_get_count(cache_) < capacity_ && hx_cache_try_insert(cache_, key, &run))
        return 0;
      bool all_pinned = false;
      const u64 es = evict(&all_pinned);
      if (all_pinned || es != 0) {
        free_run(run);
        if (all_pinned) {
          HX_FAIL("Cache full of pinned entries.");
          return es_create(ZN_ERROR_INTERNAL, "Cache full of pinned entries.");
        }
        return es;
      }
    }
    free_run(run);
    HX_FAIL("Failed to cache entry twice.");
    return es_create(ZN_ERROR_INTERNAL, "Failed to cache entry twice.");
  }

  // Writes (when changed) and frees the least recently used unpinned run.
  u64 evict(bool* all_pinned) {
    // A run that cannot be written is passed over and kept, so its changes are not lost, and the
    // next older-to-newer candidate is tried. A clean run needs no write and can go at once. An
    // error is returned only when no unpinned run could go, and then it is the last one met.
    u64 last_failure = 0;
    const char* failed_file = nullptr;
    bool unpinned = false;
    ClusterTableRun* victim = nullptr;
    // Writing leaves the cache as it is, so the walk may go on past it; it
    // stops at the first run that can go, usually the tail.
    hx_cache_iterator it;
    hx_cache_iterator_initialise(cache_, HX_CACHE_FROM_TAIL, &it);
    while (void* data = hx_cache_iterator_next(&it)) {
      ClusterTableRun* candidate;
      std::memcpy(&candidate, data, sizeof candidate);
      if (candidate->pinned) continue;
      unpinned = true;
      const u64 es = write_run(candidate);
      if (es != 0) {
        if (last_failure != 0) es_free(last_failure);
        last_failure = es;
        failed_file = kFlags[candidate->flag_index].file;
        continue;
      }
      victim = candidate;
      break;
    }
    hx_cache_iterator_finalise(&it);
    // The removal waits until the iterator is finalised, since it alters the cache being walked. A
    // failure met on the way is dropped: the run behind it is still cached and dirty, so its write
    // will be tried again.
    if (victim != nullptr) {
      if (last_failure != 0) es_free(last_failure);
      uncache(victim);
      return 0;
    }
    *all_pinned = !unpinned;
    if (last_failure != 0)
      es_add(last_failure, "Cluster table run read failed for \"%s\".", failed_file);
    return last_failure;
  }

  // The cached runs of the flags, least recently used first.
  std::vector<ClusterTableRun*> cached_runs(u32 flags) {
    // The list is a copy, so callers may remove entries while they go through it. The pointers are
    // good only while the runs stay cached, which means using the list under the same hold of the
    // mutex.
    std::vector<ClusterTableRun*> out;
    hx_cache_iterator it;
    hx_cache_iterator_initialise(cache_, HX_CACHE_FROM_TAIL, &it);
    while (void* data = hx_cache_iterator_next(&it)) {
      ClusterTableRun* run;
      std::memcpy(&run, data, sizeof run);
      if ((flags & kFlags[run->flag_index].flag) != 0) out.push_back(run);
    }
    hx_cache_iterator_finalise(&it);
    return out;
  }

  void uncache(ClusterTableRun* run) {
    // The key is built from the run's own fields, so the run has to be freed last. Unwritten
    // changes go with it; callers write them first or accept the loss.
    u8 key[kKeyBytes];
    make_key(run->flag_index, run->first_cluster, key);
    hx_cache_remove(cache_, key);
    free_run(run);
  }

  static void free_run(ClusterTableRun* run) {
    hx_bitmap_destroy(run->bits);
    delete run;
  }

 public:
  // Set by the constructor and cleared by the destructor together with mag2, which is declared
  // after all the other fields. zn_cluster_table_check tests the pair when a public function is
  // entered.
  u32 mag1 = 0;

 private:
  hx::Mutex mutex_;                                            // serialises every operation
  zn_statistics* statistics_;                                  // may be NULL
  log_object* log_;                                            // may be NULL
  hx_disk_bitmap* bitmaps_[ZN_CLUSTER_TABLE_FLAG_COUNT] = {};  // in flag order
  hx_cache* cache_ = nullptr;                                  // key -> ClusterTableRun*
  u64 capacity_ = 0;                                           // runs the cache holds
  u32 run_length_;                                             // R
  u32 threshold_ = 1;                                          // changes that write a run
  u32 highest_ = 0;                                            // highest cluster seen
  bool usage_upgrade_ = false;                                 // state 40 at open
  bool quiet_ = false;                                         // no stale-flag Warning
  bool reuse_checked_ = false;                                 // "reuse" joins the size check

 public:
  u32 mag2 = 0;
};

}  // namespace zn

// Gives the class the global name that the public functions use. It adds no members and inherits
// the constructor.
struct zn_cluster_table final : public zn::ClusterTable {
  using zn::ClusterTable::ClusterTable;
};

// A cursor over the live table, not a snapshot: each step searches afresh from cursor + 1, so
// changes above the cursor are seen and those at or below it are not. The table must outlive the
// stepping and counting. There is no lock of its own; both functions touch `cursor` and `returned`
// under the table's mutex.
struct zn_cluster_table_iterator : public hx::Object, private hx::Uncopyable {
  u32 mag1 = ZN_CLUSTER_TABLE_ITERATOR_MAG1;
  zn_cluster_table* table;  // borrowed
  u32 flags;                // the set asked for
  u32 cursor = 0;           // the last cluster returned
  u64 returned = 0;         // clusters returned so far
  u32 mag2 = ZN_CLUSTER_TABLE_ITERATOR_MAG2;

  zn_cluster_table_iterator(zn_cluster_table* t, u32 f) : table(t), flags(f) {}
  ~zn_cluster_table_iterator() override {
    hx_guard_clear(this, ZN_CLUSTER_TABLE_ITERATOR_MAG1, ZN_CLUSTER_TABLE_ITERATOR_MAG2);
  }
};

namespace {

void check_iterator(const zn_cluster_table_iterator* iterator) {
  HX_GUARD_CHECK(iterator, ZN_CLUSTER_TABLE_ITERATOR_MAG1, ZN_CLUSTER_TABLE_ITERATOR_MAG2, "NULL.",
                 "Cluster table iterator magic1.", "Cluster table iterator magic2.");
}

u64 invalid_range(u32 first, u32 last) {
  return es_create(ZN_ERROR_INVALID_ARGUMENT, "Invalid cluster range %u-%u.", first, last);
}

}  // namespace

// ------------------------------------------------------------ open, destroy

u64 zn_cluster_table_open(zn_cluster_table** out, zn_statistics* statistics, log_object* log,
                          const char* root_directory, const zn_settings* settings,
                          zn_states* states, bool size_check, u32 highest_cluster) {
  HX_ASSERT(out != nullptr, "pp_table should not be NULL!");
  HX_ASSERT(root_directory != nullptr, "p_directory should not be NULL!");
  *out = nullptr;

  const i64 upgrade_verify = zn_states_get(states, kStateUpgradeVerify);
  const bool upgrade = upgrade_verify != 0 ||
                       zn_states_get(states, kStateUpgradeDeletedClusters) == 1 ||
                       zn_states_get(states, kStateUpgradeDeletedBytes) == 1 ||
                       zn_states_get(states, kStateUsageUpgrade) == 1;
  const i64 verify = zn_states_get(states, kStateVerify);
  // Without an upgrade the verify is due while state 30 says it has not
  // finished, which the state itself tells; only an upgrade's is announced.
  if (upgrade && log != nullptr) {
    log_printf(log, LOG_INFORMATION, __FILE__, __func__, __LINE__,
               "An automatic background cluster table verify will be run. Internal reference #%s.",
               "C4BE8879");
  }
  const bool silent =
      upgrade_verify == kUpgradeVerifySilent || upgrade_verify == kUpgradeVerifyQuiet;
  const bool quiet = verify == kVerifyBySettingsChange || upgrade_verify == kUpgradeVerifyQuiet;
  const bool usage_upgrade = zn_states_get(states, kStateUsageUpgrade) != 0;

  const u64 block_size =
      static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_ClusterTableBlockSize));
  const u64 run_length = hx_disk_bitmap_bits_per_run(static_cast<u32>(block_size));
  if (run_length == 0)
    return es_create(ZN_ERROR_BAD_SETTINGS, "ZN_SETTINGS_CLUSTER_TABLE_BLOCK_SIZE too small.");
  // Keeping R at or below 0xFFFFFFFE means a per-run count fits the u32 fields; densest asserts
  // the same bound.
  HX_ASSERT(run_length <= 4294967294u, "Bitmap run length too short, or too long.");

  const std::string directory = table_directory(root_directory);
  u64 es = create_directory_chain(statistics, log, directory);
  if (es != 0) {
    // Whatever the cause was, the caller sees the internal error code; the texts added below say
    // where it happened.
    es_set_code(es, ZN_ERROR_INTERNAL);
    es_add(es, "Internal reference #69790B0B.");
    es_add(es, "Error creating cluster table directory \"%s\".", directory.c_str());
    return es;
  }

  auto* table = new zn_cluster_table(statistics, log, static_cast<u32>(run_length));
  es = table->open_files(directory, silent && upgrade_verify == kUpgradeVerifyQuiet);
  if (es != 0) {
    // open_files has closed its bitmaps and no cache exists yet, so the object is all that is left
    // to release.
    delete table;
    return es;
  }
  table->build(settings, usage_upgrade, quiet, highest_cluster);
  // Has to follow build, which sets highest_ and reuse_checked_.
  if (size_check) es = table->check_sizes(silent);
  if (es != 0) {
    // The open is undone by hand because the destructor releases neither the cache nor the files.
    // An error from closing is freed, so the one that stopped the open is returned.
    table->free_cache(true);
    const u64 close_es = table->close_files(false);
    if (close_es != 0) es_free(close_es);
    delete table;
    es_add(es, "Error creating cluster table.");
    return es;
  }
  *out = table;
  return 0;
}

// Takes no lock, since the mutex goes away with the table: the caller must have ended all other
// use of it. The table is gone even when an error comes back, so the call cannot be repeated.
u64 zn_cluster_table_destroy(zn_cluster_table* table) {
  zn_cluster_table_check(table);
  u64 es = table->close_files(true);
  // What could not be written is lost with the table; the headers bring it back.
  table->free_cache(true);
  delete table;
  if (es != 0) es_add(es, "Error destroying cluster table.");
  return es;
}

void zn_cluster_table_check(const zn_cluster_table* table) {
  HX_GUARD_CHECK(table, ZN_CLUSTER_TABLE_MAG1, ZN_CLUSTER_TABLE_MAG2, "NULL.",
                 "Cluster table magic1.", "Cluster table magic2.");
}

// ------------------------------------------------------------ flush

u64 zn_cluster_table_flush(zn_cluster_table* table) {
  zn_cluster_table_check(table);
  hx::MutexLocker lock(table->mutex().get());
  const u64 es = table->flush_flags(ZN_CLUSTER_TABLE_ALL);
  if (es != 0) es_add(es, "Error flushing cluster table.");
  return es;
}

u64 zn_cluster_table_sync(zn_cluster_table* table) {
  zn_cluster_table_check(table);
  hx::MutexLocker lock(table->mutex().get());
  const u64 es = table->sync();
  if (es != 0) es_add(es, "Error syncing cluster table.");
  return es;
}

void zn_cluster_table_release_clean(zn_cluster_table* table) {
  zn_cluster_table_check(table);
  hx::MutexLocker lock(table->mutex().get());
  table->release_clean();
}

// ------------------------------------------------------------ files by root

u64 zn_cluster_table_create_files(zn_statistics* statistics, log_object* log,
                                  const char* root_directory) {
  // Works on the files alone, with no open table. It stops at the first failure and leaves the
  // files made so far in place.
  const std::string directory = table_directory(root_directory);
  u64 es = create_directory_chain(statistics, log, directory);
  if (es != 0) {
    es_add(es, "Error creating cluster table file \"%s\".", directory.c_str());
    return es;
  }
  for (const FlagRow& row : kFlags) {
    const std::string name = directory + row.file;
    u64 written = 0;
    es = zn_wrap_disk_bitmap_create_files(statistics, log, name.c_str(), &written);
    if (es != 0) {
      es_add(es, "Error creating cluster table file \"%s\".", name.c_str());
      return es;
    }
    if (statistics != nullptr && written != 0)
      zn_statistics_add(statistics, log, ZN_STAT_DISK, static_cast<i64>(written));
  }
  return 0;
}

u64 zn_cluster_table_delete_files(const char* root_directory) {
  const std::string directory = table_directory(root_directory);
  // One file that cannot be deleted does not keep the others from being tried; the first failure
  // is the one returned. The directory itself stays.
  u64 result = 0;
  for (const FlagRow& row : kFlags) {
    const std::string name = directory + row.file;
    const u64 es = zn_wrap_disk_bitmap_delete_files(nullptr, nullptr, name.c_str());
    if (es == 0) continue;
    es_add(es, "Error deleting cluster table file \"%s\".", name.c_str());
    if (result == 0)
      result = es;
    else
      es_free(es);
  }
  return result;
}

// Looks for the ".dat" file of any flag, and one is enough. A missing root, a root that is no
// directory, or a missing table directory is a plain "no" and not an error.
u64 zn_cluster_table_exists(const char* root_directory, bool* exists) {
  *exists = false;
  // Trailing slashes are cut before the path is tested as a file, but a lone "/" is kept.
  std::string root = root_directory;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  bool root_exists = false;
  u64 es = zn_wrap_file_exists(nullptr, nullptr, 0, 0, root.c_str(), &root_exists);
  if (es == 0 && !root_exists) return 0;
  u8 type = 0;
  if (es == 0) es = zn_wrap_file_get_type(nullptr, nullptr, 0, 0, root.c_str(), true, &type);
  if (es != 0) {
    es_add(es, "Could not determine the type of \"%s\".", root_directory);
    es_add(es, "Error determining the existence of a cluster table at \"%s\".", root_directory);
    return es;
  }
  if (type != FT_DIRECTORY) return 0;
  const std::string directory = table_directory(root_directory);
  bool directory_exists = false;
  es = zn_wrap_dir_exists(nullptr, nullptr, 0, 0, directory.c_str(), &directory_exists);
  for (u32 i = 0; es == 0 && directory_exists && !*exists && i < ZN_CLUSTER_TABLE_FLAG_COUNT; ++i) {
    const std::string name = directory + kFlags[i].file + ".dat";
    es = zn_wrap_file_exists(nullptr, nullptr, 0, 0, name.c_str(), exists);
  }
  if (es != 0) {
    *exists = false;
    es_add(es, "Error determining the existence of a cluster table at \"%s\".", root_directory);
  }
  return es;
}

// ------------------------------------------------------------ figures

u64 zn_cluster_table_get_disk_size(zn_cluster_table* table) {
  zn_cluster_table_check(table);
  hx::MutexLocker lock(table->mutex().get());
  // This u64 is a size in bytes, not an error stack as in most functions here.
  return table->disk_size();
}

void zn_cluster_table_get_memory_usage(zn_cluster_table* table, zn_memory_report* report) {
  zn_cluster_table_check(table);
  hx::MutexLocker lock(table->mutex().get());
  // Added to the figure already in the report, not stored over it, so the caller decides where the
  // sum starts.
  report->cluster_table += table->memory_usage();
}

u32 zn_cluster_table_get_highest_cluster(zn_cluster_table* table) {
  zn_cluster_table_check(table);
  hx::MutexLocker lock(table->mutex().get());
  return table->highest();
}

u32 zn_cluster_table_get_run_length(zn_cluster_table* table) {
  zn_cluster_table_check(table);
  // Needs no lock, because the run length is fixed by the constructor.
  return table->run_length();
}

u32 zn_cluster_table_get_run_start(zn_cluster_table* table, u32 cluster) {
  zn_cluster_table_check(table);
  HX_ASSERT(cluster != 0, "Invalid cluster number.");
  return table->run_start(cluster);
}

bool zn_cluster_table_get_usage_upgrade(zn_cluster_table* table) {
  zn_cluster_table_check(table);
  hx::MutexLocker lock(table->mutex().get());
  return table->usage_upgrade();
}

void zn_cluster_table_clear_upgrade(zn_cluster_table* table) {
  zn_cluster_table_check(table);
  hx::MutexLocker lock(table->mutex().get());
  table->clear_upgrade();
}

// ------------------------------------------------------------ changes

u64 zn_cluster_table_set_flag(zn_cluster_table* table, u32 cluster, u32 flags, bool value,
                              u32 reason) {
  zn_cluster_table_check(table);
  hx::MutexLocker lock(table->mutex().get());
  const u64 es = table->change(cluster, flags, value, reason);
  // Raised for clears as well as sets, and even when the change failed: the mark tells which
  // clusters were seen, not which have flags.
  table->raise_highest(cluster);
  return es;
}

u64 zn_cluster_table_set_flag_range(zn_cluster_table* table, u32 first, u32 last, u32 flags,
                                    bool value, u32 reason) {
  zn_cluster_table_check(table);
  check_flags(flags);
  hx::MutexLocker lock(table->mutex().get());
  // Resolved under the mutex, so the highest cluster cannot move in between. The maximum keeps the
  // range valid when `first` lies above the mark: highest 50 and first 80 give the range 80-80.
  if (last == ZN_CLUSTER_TABLE_TO_HIGHEST && first != 0) last = std::max(table->highest(), first);
  if (first == 0 || first > last) return invalid_range(first, last);
  // Raised ahead of the loop, so the mark covers the whole range even if a change fails part of
  // the way; clusters already done keep their new flags. The 64-bit counter below lets the loop
  // end when `last` is 0xFFFFFFFF.
  table->raise_highest(last);
  // One flush of "corrupt" at the end, not one per cluster.
  for (u64 c = first; c <= last; ++c) {
    for (u32 i = 0; i < ZN_CLUSTER_TABLE_FLAG_COUNT; ++i) {
      if ((flags & kFlags[i].flag) == 0) continue;
      const u64 es = table->change_one(i, static_cast<u32>(c), value, reason);
      if (es != 0) return es;
    }
  }
  if (value && (flags & ZN_CLUSTER_TABLE_CORRUPT) != 0)
    return table->flush_flags(ZN_CLUSTER_TABLE_CORRUPT);
  return 0;
}

u64 zn_cluster_table_set_flags(zn_cluster_table* table, u32 cluster, u32 wanted, u32 mask,
                               u32 reason) {
  zn_cluster_table_check(table);
  check_flags(mask);
  hx::MutexLocker lock(table->mutex().get());
  u64 es = 0;
  // Bits of `wanted` outside the mask are ignored. With wanted 0101 and mask 0110 in binary, 0100
  // is set and 0010 is cleared. Clearing is not tried when setting failed.
  if ((wanted & mask) != 0) es = table->change(cluster, wanted & mask, true, reason);
  if (es == 0 && (mask & ~wanted) != 0) es = table->change(cluster, mask & ~wanted, false, reason);
  table->raise_highest(cluster);
  return es;
}

u64 zn_cluster_table_update_flag(zn_cluster_table* table, u32 cluster, u32 flag, bool value,
                                 bool* changed) {
  zn_cluster_table_check(table);
  // Called for its assertions alone; the index is not needed here.
  flag_index(flag);
  *changed = false;
  hx::MutexLocker lock(table->mutex().get());
  u32 now = 0;
  // The mutex is held across the test and the change, so no other thread can alter the flag
  // between the two.
  u64 es = table->test(cluster, flag, true, false, &now);
  if (es != 0) return es;
  HX_ASSERT(now != ZN_CLUSTER_TABLE_MAYBE, "Unexpected 'maybe' result returned.");
  if ((now == 1) == value) return 0;
  es = table->change(cluster, flag, value, ZN_CLUSTER_TABLE_REASON_UPDATE);
  if (es == 0) *changed = true;
  return es;
}

u64 zn_cluster_table_clear_flag_above(zn_cluster_table* table, u32 cluster, u32 flag,
                                      bool* changed) {
  zn_cluster_table_check(table);
  const u32 index = flag_index(flag);
  *changed = false;
  hx::MutexLocker lock(table->mutex().get());
  // `changed` may be true together with an error, when an earlier run was cleared before a later
  // one failed.
  return table->clear_above(cluster, index, changed);
}

u64 zn_cluster_table_pin_runs(zn_cluster_table* table, u32 first, u32 last, u32 flag, bool pinned) {
  zn_cluster_table_check(table);
  const u32 index = flag_index(flag);
  if (first == 0 || first > last) return invalid_range(first, last);
  hx::MutexLocker lock(table->mutex().get());
  const u32 length = table->run_length();
  // Each run the range touches is marked as a whole: with R = 100, the range 150-320 marks the
  // runs starting at 101, 201 and 301. Runs are loaded for this if need be, even to unpin them.
  // Pinned runs use up the cache, and once it holds nothing else, loading another run fails.
  for (u64 c = table->run_start(first); c <= last; c += length) {
    zn::ClusterTableRun* run = nullptr;
    const u64 es = table->get_run(index, static_cast<u32>(c), &run);
    if (es != 0) return es;
    // A plain flag and not a counter, so one unpin undoes any number of pins. If a later run fails
    // to load, the earlier ones keep the new state.
    run->pinned = pinned;
  }
  return 0;
}

// ------------------------------------------------------------ questions

u64 zn_cluster_table_get_flag(zn_cluster_table* table, u32 cluster, u32 flags, bool all,
                              bool* out) {
  zn_cluster_table_check(table);
  *out = false;
  hx::MutexLocker lock(table->mutex().get());
  u32 answer = 0;
  const u64 es = table->test(cluster, flags, all, false, &answer);
  if (es != 0) return es;
  HX_ASSERT(answer != ZN_CLUSTER_TABLE_MAYBE, "Unexpected non-Boolean result returned.");
  *out = answer == 1;
  return 0;
}

u32 zn_cluster_table_get_flag_cheap(zn_cluster_table* table, u32 cluster, u32 flags, bool all) {
  zn_cluster_table_check(table);
  hx::MutexLocker lock(table->mutex().get());
  u32 answer = 0;
  const u64 es = table->test(cluster, flags, all, true, &answer);
  HX_ASSERT(es == 0, "Unexpected error stack.");
  return answer;
}

u64 zn_cluster_table_get_flags(zn_cluster_table* table, u32 cluster, u32* flags) {
  zn_cluster_table_check(table);
  *flags = 0;
  // One hold of the mutex covers all the flags, so the result describes a single moment.
  hx::MutexLocker lock(table->mutex().get());
  for (const FlagRow& row : kFlags) {
    u32 answer = 0;
    const u64 es = table->test(cluster, row.flag, true, false, &answer);
    if (es != 0) return es;
    if (answer == 1) *flags |= row.flag;
  }
  return 0;
}

u64 zn_cluster_table_find(zn_cluster_table* table, u32 first, u32 last, u32 flags, bool value,
                          u32* cluster) {
  zn_cluster_table_check(table);
  *cluster = 0;
  if (first == 0 || first > last) return invalid_range(first, last);
  hx::MutexLocker lock(table->mutex().get());
  return table->find(first, last, flags, value, cluster);
}

u64 zn_cluster_table_count(zn_cluster_table* table, u64 first_run, u64 last_run, u32 flags,
                           bool value, const zn_cluster_range* excluded, u64 excluded_count,
                           u64* count) {
  zn_cluster_table_check(table);
  hx::MutexLocker lock(table->mutex().get());
  return table->count(first_run, last_run, flags, value, excluded, excluded_count, count);
}

u64 zn_cluster_table_find_densest_run(zn_cluster_table* table, const zn_cluster_range* excluded,
                                      u64 excluded_count, u32 flag, bool value, u32* first_cluster,
                                      u64* count) {
  zn_cluster_table_check(table);
  const u32 index = flag_index(flag);
  hx::MutexLocker lock(table->mutex().get());
  return table->densest(excluded, excluded_count, index, value, first_cluster, count);
}

std::string zn_cluster_table_dump_title(const array_t* clusters) {
  if (clusters == nullptr) return "Dumping cluster table flags for each cluster.";
  const u64 n = array_get_length(clusters);
  // Clusters 3 and 7 give "Dumping cluster table flags for clusters 3, 7."; the last number gets a
  // full stop, the others a comma. The array's elements are read as u32.
  std::string out = "Dumping cluster table flags for cluster";
  if (n >= 2) out += 's';
  for (u64 i = 0; i < n; ++i) {
    u32 cluster;
    std::memcpy(&cluster, array_get_element(clusters, i), sizeof cluster);
    out += ' ' + std::to_string(cluster) + (i + 1 == n ? '.' : ',');
  }
  return out;
}

// ------------------------------------------------------------ iterator

zn_cluster_table_iterator* zn_cluster_table_iterator_create(zn_cluster_table* table, u32 flags) {
  zn_cluster_table_check(table);
  check_flags(flags);
  return new zn_cluster_table_iterator(table, flags);
}

u64 zn_cluster_table_iterator_next(zn_cluster_table_iterator* iterator, u32* cluster) {
  check_iterator(iterator);
  *cluster = 0;
  zn_cluster_table* table = iterator->table;
  zn_cluster_table_check(table);
  hx::MutexLocker lock(table->mutex().get());
  // Keeps cursor + 1 from wrapping and the range from being empty, neither of which find checks
  // itself.
  if (iterator->cursor >= table->highest()) return 0;
  const u64 es =
      table->find(iterator->cursor + 1, table->highest(), iterator->flags, true, cluster);
  // At the end `cluster` is 0 and the cursor stays where it was, so a later call can still pick up
  // clusters flagged above it in the meantime.
  if (es != 0 || *cluster == 0) return es;
  iterator->cursor = *cluster;
  ++iterator->returned;
  return 0;
}

u64 zn_cluster_table_iterator_count(zn_cluster_table_iterator* iterator, u64* count) {
  check_iterator(iterator);
  HX_ASSERT(count != nullptr, "Count pointer is NULL");
  *count = 0;
  zn_cluster_table* table = iterator->table;
  zn_cluster_table_check(table);
  hx::MutexLocker lock(table->mutex().get());
  u64 above = 0;
  // The total is what was returned plus what lies ahead: 3 clusters returned and 5 above the
  // cursor make 8. Counting does not move the cursor, and the figure may change as the table does.
  const u64 es = table->count_above(iterator->cursor, iterator->flags, &above);
  if (es != 0) {
    es_add(es, "Error counting clusters.");
    return es;
  }
  *count = iterator->returned + above;
  return 0;
}

void zn_cluster_table_iterator_destroy(zn_cluster_table_iterator* iterator) {
  check_iterator(iterator);
  delete iterator;
}
