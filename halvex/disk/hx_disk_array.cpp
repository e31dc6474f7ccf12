/*
 * Spreads one numbered sequence of blocks over one or more files in runs of blocks_per_run, the
 * runs going round the files in turn. Reads, writes and zeroing map each block with
 * hx_disk_array_locate_block, then batched() gathers neighbours into vector transfers per file.
 * The write methods first grow the allocation, then zero the gap up to the new block, then
 * transfer and recount. Opening creates missing files and trims or pads them all to one common end
 * before capacity and stored count are set. Those two counters are shared state under
 * growth_mutex, and the functions that take the mutex release it before returning.
 */
#include "halvex/disk/hx_disk_array.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "halvex/disk/hx_array_file.h"
#include "halvex/disk/hx_array_file_queue.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_file_query.h"
#include "halvex/disk/hx_file_tree.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_aligned.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_rope.h"

// The array owns its files, its queue and its mutex: close_files destroys the first, free_array
// the other two. The two mag fields frame the structure for hx_disk_array_check. Base, suffix,
// file count, run length and block size stay fixed after opening, so they are read without the
// mutex.
struct hx_disk_array {
  u32 mag1;                           // HX_DISK_ARRAY_MAG1
  u64 growth_increment;               // least blocks per file a growth adds; 0: as needed
  u64 capacity;                       // blocks allocated over all files
  std::vector<hx_array_file*> files;  // file i at position i
  hx_array_file_queue* queue;         // with two or more files, else NULL
  std::string base;                   // B
  std::string suffix;                 // S
  u32 file_count;                     // F
  u32 minimum_file_count;             // F in file-count mode, 0 in file-size mode
  u64 maximum_file_size;              // blocks; 0 in file-count mode
  u64 blocks_per_run;                 // R
  hx_mutex* growth_mutex;             // guards capacity, stored count, allocation changes
  u64 stored_count;                   // blocks stored over all files
  u32 block_size;                     // bytes per block
  bool direct;                        // files opened for direct I/O
  u32 mag2;                           // HX_DISK_ARRAY_MAG2
};

namespace {

// With one file, the base and suffix together name that file. With more, the base is a directory
// and the files in it are numbered, so base "d", suffix ".x" and i = 7 give "d/0007.x". The number
// has at least four digits and takes more when i needs them.
std::string file_path(const std::string& base, const std::string& suffix, u32 file_count, u32 i) {
  if (file_count == 1) return base + suffix;
  char number[16];
  snprintf(number, sizeof number, "%04u", i);
  return base + "/" + number + suffix;
}

// The 8-byte affinity of file i: prefix, NUL padding to 4 bytes, "%04u".
void make_affinity(const char* prefix, u32 i, char out[8], log_object* log) {
  u64 n = prefix != nullptr ? strlen(prefix) : 0;
  HX_ASSERT(n >= 1 && n <= 4, "Invalid arguments.");
  if (i > 9999) {
    log_printf(log, LOG_INFORMATION, __FILE__, __func__, __LINE__,
               "Affinity with prefix %s for file number %u wrapped around.", prefix, i);
  }
  char digits[8];
  // The remainder keeps the number at four digits, so file 10003 gets the digits of file 3, and
  // the copy below can take a fixed 4 bytes.
  snprintf(digits, sizeof digits, "%04u", i % 10000);
  memset(out, 0, 8);
  memcpy(out, prefix, std::min<u64>(n, 4));
  memcpy(out + 4, digits, 4);
}

// Sets *created only when it makes the directory and otherwise leaves it alone, so the caller must
// have initialised it.
u64 make_directory_if_missing(const std::string& base, bool* created) {
  bool exists = false;
  u64 es = file_directory_exists(base.c_str(), &exists);
  if (es != 0 || exists) return es;
  std::string dir = base + "/";
  es = file_create_object(dir.c_str(), dir.size(), FT_DIRECTORY);
  if (es != 0) return es;
  *created = true;
  // The files created in it next sync it; its own entry needs its parent.
  return file_sync_parent_directory(base.c_str());
}

// One block transfer of a batch: the block inside its file and where its
// bytes live in the caller's buffer.
struct block_io {
  u32 file;
  u64 block;
  u8* address;
};

enum class batch_op { read, write, zero };

// Reads one merged run of a file. Blocks past the file's allocation lie past
// the stored count: they read as zeros without I/O, as blocks past its
// length do.
u64 read_run(hx_array_file* af, iostat* st, u64 first, std::vector<hx_array_file_vector>& entries,
             u32 block_size, bool short_allowed, bool* any_short) {
  const u64 allocated = hx_array_file_get_allocated_blocks(af);
  u64 block = first;
  u64 keep = 0;  // entries that start inside the allocation
  // Trims the entries to the allocation before any I/O. With 6 blocks allocated, first = 4 and one
  // entry of 4 blocks, inside is 2: the last two blocks of the buffer are zeroed here and the
  // entry shrinks to 2 blocks.
  for (hx_array_file_vector& e : entries) {
    if (block >= allocated) {
      memset(e.buffer, 0, e.block_count * block_size);
    } else if (block + e.block_count > allocated) {
      u64 inside = allocated - block;
      memset(static_cast<u8*>(e.buffer) + inside * block_size, 0,
             (e.block_count - inside) * block_size);
      e.block_count = inside;
      keep++;
    } else {
      keep++;
    }
    // This adds the trimmed count, so after a cut entry block equals allocated and every later
    // entry takes the zeroing branch.
    block += e.block_count;
  }
  // A run wholly past the allocation is already zeroed. It is not reported as short.
  if (keep == 0) return 0;
  // The flag goes in as permission to be short and comes back as the result, so each run needs its
  // own copy; otherwise one full read would withdraw the permission from the next.
  bool s = short_allowed;
  u64 es = hx_array_file_read_blocks_vector(af, st, first, entries.data(), keep, &s);
  // The vector read stops at the first short entry and zeros its rest.
  if (es == 0 && s) *any_short = true;
  return es;
}

// Runs `count` blocks from `first` in batches of HX_DISK_ARRAY_BATCH_BLOCKS:
// each batch is sorted by file and block and every run of neighbouring
// blocks of one file goes out as one vector transfer, neighbouring buffers
// joined into one entry.
u64 batched(hx_disk_array* da, iostat* st, batch_op op, u64 first, u64 count, u8* buffer,
            bool extend, bool* short_flag) {
  // The caller's flag is read once as permission and written only after all batches succeed, so on
  // an error it still holds what the caller put in.
  const bool short_allowed = short_flag != nullptr && *short_flag;
  bool any_short = false;
  std::vector<block_io> ios;
  std::vector<hx_array_file_vector> entries;
  ios.reserve(HX_DISK_ARRAY_BATCH_BLOCKS);
  for (u64 done = 0; done < count;) {
    u64 n = std::min<u64>(HX_DISK_ARRAY_BATCH_BLOCKS, count - done);
    ios.clear();
    for (u64 i = 0; i < n; i++) {
      u64 offset = 0;
      // The buffer follows array order while the files hold interleaved runs, so each block keeps
      // its own address. With 3 files and runs of 4, blocks 0-3 and 12-15 are blocks 0-7 of file
      // 0. If they share a batch they go out as one transfer with two buffer entries of 4 blocks.
      u32 f = hx_disk_array_locate_block(da, first + done + i, &offset);
      ios.push_back({f, offset / da->block_size,
                     buffer != nullptr ? buffer + (done + i) * da->block_size : nullptr});
    }
    // Array order alternates between files. Sorting brings the blocks of one file together, so
    // that the scan below can find runs by comparing neighbours only.
    std::sort(ios.begin(), ios.end(), [](const block_io& a, const block_io& b) {
      return a.file != b.file ? a.file < b.file : a.block < b.block;
    });
    for (u64 i = 0; i < n;) {
      u64 j = i + 1;
      while (j < n && ios[j].file == ios[i].file && ios[j].block == ios[j - 1].block + 1) j++;
      // Different array blocks map to different places, so two equal neighbours would mean that
      // the mapping is broken.
      HX_ASSERT(j == n || ios[j].file != ios[i].file || ios[j].block != ios[j - 1].block,
                "2 same IOs!");
      hx_array_file* af = da->files[ios[i].file];
      u64 es = 0;
      if (op == batch_op::zero) {
        es = hx_array_file_zero_blocks(af, st, ios[i].block, j - i, extend);
      } else {
        entries.clear();
        for (u64 k = i; k < j; k++) {
          // Joins a block to the previous entry when its bytes directly follow that entry's bytes
          // in memory. With a single file this makes one entry of a whole batch.
          if (!entries.empty() && static_cast<u8*>(entries.back().buffer) +
                                          entries.back().block_count * da->block_size ==
                                      ios[k].address) {
            entries.back().block_count++;
          } else {
            entries.push_back({ios[k].address, 1});
          }
        }
        if (op == batch_op::write) {
          es = hx_array_file_write_blocks_vector(af, st, ios[i].block, entries.data(),
                                                 entries.size());
        } else {
          es = read_run(af, st, ios[i].block, entries, da->block_size, short_allowed, &any_short);
        }
      }
      // The first error ends the operation. Transfers already made, in this batch or earlier ones,
      // stand.
      if (es != 0) return es;
      i = j;
    }
    done += n;
  }
  if (short_flag != nullptr) *short_flag = any_short;
  return 0;
}

// The files' allocations can differ, for instance after a truncation, so growth starts from the
// largest one.
u64 allocated_max(const hx_disk_array* da) {
  u64 m = 0;
  for (hx_array_file* af : da->files) m = std::max(m, hx_array_file_get_allocated_blocks(af));
  return m;
}

// The sum equals the end of the array only while no file has a hole before that end. reconcile()
// and fill_gap() keep it so.
u64 sum_stored(const hx_disk_array* da) {
  u64 n = 0;
  for (hx_array_file* af : da->files) n += hx_array_file_get_stored_blocks(af);
  return n;
}

// The files must have been closed first, since deleting the array drops only the pointers to them.
// The queue is NULL for a single file and when opening failed before it was made.
void free_array(hx_disk_array* da) {
  if (da->queue != nullptr) hx_array_file_queue_destroy(da->queue);
  hx_mutex_destroy(da->growth_mutex);
  hx_guard_clear(da, HX_DISK_ARRAY_MAG1, HX_DISK_ARRAY_MAG2);
  delete da;
}

// Goes on after a failure so that every file is destroyed, and merges the errors into one.
u64 close_files(hx_disk_array* da, iostat* st, log_object* log) {
  u64 result = 0;
  for (hx_array_file* af : da->files) result = es_merge(result, hx_array_file_destroy(af, st, log));
  da->files.clear();
  return result;
}

// Finds the end of the array and cuts or pads every file to it.
u64 reconcile(hx_disk_array* da, iostat* st, bool* created) {
  const u64 R = da->blocks_per_run;
  const u32 F = da->file_count;
  const bool use_fs = da->growth_increment != 0;
  u64 best_runs = 0, best_in_use = 0;
  u32 best = 0;
  bool best_whole = true;
  std::vector<u64> stored(F);
  std::vector<bool> whole(F);
  for (u32 j = 0; j < F; j++) {
    hx_array_file* af = da->files[j];
    u64 s = 0;
    bool w = true;
    u64 es = hx_array_file_refresh_length(af, &s, &w);
    if (es != 0) return es;
    // A length that ends inside a block leaves a torn block after the s whole ones. The allocation
    // must cover it before the search below and the later read can reach it.
    if (!w && hx_array_file_get_allocated_blocks(af) <= s) {
      es = hx_array_file_resize_by(af, st, 1, use_fs);
      if (es != 0) return es;
    }
    stored[j] = s;
    whole[j] = w;
    // The torn block takes part in the search, so its bytes can mark the end of the array.
    u64 blocks = s + (w ? 0 : 1);
    u64 in_use = 0;
    if (blocks > 0) {
      u64 last = ~0ull;
      es = hx_array_file_find_last_nonzero_block(af, st, static_cast<i64>(blocks - 1), &last);
      if (es != 0) return es;
      if (last != ~0ull) in_use = last + 1;
    }
    // Rounds up, because a partly filled run counts as started: 5 blocks in runs of 4 are 2 runs.
    u64 runs = (in_use + R - 1) / R;
    // Equal counts go to the later file, because within one round over the files the
    // higher-numbered file holds the later blocks.
    if (runs >= best_runs) {
      best_runs = runs;
      best = j;
      best_whole = w;
      best_in_use = in_use;
    }
  }
  // Allocated only after the first pass, whose error returns therefore have nothing to free. The
  // alignment suits files opened for direct I/O.
  void* block = mb_aligned_allocate(da->block_size, 512);
  u64 es = 0;
  for (u32 j = 0; j < F && es == 0; j++) {
    hx_array_file* af = da->files[j];
    // Files before the end file have finished the last round, so they hold best_runs full runs.
    // Files after it have not started that round and hold one run less.
    u64 target = j < best ? best_runs * R : j == best ? best_in_use : (best_runs - 1) * R;
    if (best_runs == 0) target = 0;
    // The second case drops a torn tail: the whole blocks already match the target, but the file's
    // length runs past them.
    if (stored[j] > target || (stored[j] == target && !whole[j])) {
      es = hx_array_file_truncate(af, st, target);
      continue;
    }
    if (stored[j] == target) continue;
    // A torn last block of the file that holds the end keeps its bytes,
    // zeros after them; every other gap block is zero.
    bool keep_partial = j == best && !best_whole;
    // Cleared for each file, since the buffer may still hold the torn block of the file handled
    // before.
    memset(block, 0, da->block_size);
    if (keep_partial) {
      bool short_ok = true;
      es = hx_array_file_read_in_block(af, st, stored[j], 0, &short_ok, block, da->block_size);
      if (es != 0) break;
    }
    u64 allocated = hx_array_file_get_allocated_blocks(af);
    if (target > allocated) {
      es = hx_array_file_resize_by(af, st, static_cast<i64>(target - allocated), true);
      if (es != 0) break;
    }
    // The first gap block is written from the buffer because it may carry the torn bytes. The
    // blocks after it, if there are any, are zeroed in one call.
    es = hx_array_file_write_blocks(af, st, stored[j], 1, block);
    if (es == 0 && target > stored[j] + 1)
      es = hx_array_file_zero_blocks(af, st, stored[j] + 1, target - stored[j] - 1, true);
    *created = true;
  }
  mb_aligned_free(block);
  return es;
}

}  // namespace

// Tells how many of the first n array blocks lie in file i. For n = 17, runs of 4 and 3 files
// there are 4 full runs, so q = 1 and p = 1: file 0 gets 8, file 1 gets 4 plus the remainder 1,
// and file 2 gets 4. The shares always add up to n.
u64 hx_disk_array_file_share(u64 n, u64 blocks_per_run, u32 file_count, u32 i) {
  HX_ASSERT(i < file_count, "Supplied file index exceeds the number of files.");
  u64 runs = n / blocks_per_run;
  u64 q = runs / file_count, p = runs % file_count;
  if (i < p) return q * blocks_per_run + blocks_per_run;
  if (i == p) return q * blocks_per_run + n % blocks_per_run;
  return q * blocks_per_run;
}

// Makes the files without opening an array. An error stops at the file concerned and leaves those
// made before it in place.
u64 hx_disk_array_create(const char* affinity, const char* base, const char* suffix,
                         iostat* statistics, u32 file_count, u64 blocks_per_run, u32 block_size,
                         u64 total_blocks, bool* created, log_object* log) {
  HX_ASSERT(file_count >= 1, "Not enough files.");
  *created = false;
  std::string b(base), s(suffix != nullptr ? suffix : "");
  if (file_count >= 2) {
    u64 es = make_directory_if_missing(b, created);
    if (es != 0) return es;
  }
  // Striping has no meaning with one file, so its run length is taken as 1, and a run length of 0
  // is also read as 1.
  u64 R = file_count == 1 ? 1 : std::max<u64>(blocks_per_run, 1);
  // Divides the total over the files rounding up, then rounds up to whole runs: 17 blocks over 3
  // files are 6 each, which runs of 4 raise to 8.
  u64 per_file = (total_blocks + file_count - 1) / file_count;
  per_file = (per_file + R - 1) / R * R;
  for (u32 i = 0; i < file_count; i++) {
    char aff[8];
    if (affinity != nullptr) make_affinity(affinity, i, aff, log);
    std::string path = file_path(b, s, file_count, i);
    u64 es = hx_array_file_create_file(statistics, path.c_str(), block_size, per_file,
                                       affinity != nullptr ? aff : nullptr, log);
    if (es != 0) return es;
  }
  return 0;
}

u64 hx_disk_array_open(hx_disk_array** out, const char* affinity, const char* base,
                       const char* suffix, u32 max_file_count, u64 max_file_size,
                       u64 blocks_per_run, u32 block_size, u32 growth_increment, bool direct,
                       iostat* statistics, bool* created, log_object* log) {
  *out = nullptr;
  HX_ASSERT(max_file_count <= 256, "Maximum files greater than allowed.");
  HX_ASSERT(max_file_count != 1 || blocks_per_run == 1,
            "blocks_per_run can't be set if max_file_count is 1");
  // The two modes exclude each other. In file-size mode the file count must be 256 and the run
  // length 1. In file-count mode 256 is refused, which leaves 1 to 255 files.
  if (max_file_size != 0) {
    HX_ASSERT(max_file_count == 256, "max_file_count can't be limited if max_file_size is.");
    HX_ASSERT(blocks_per_run == 1, "blocks_per_run not ignored when it ought.");
  } else {
    HX_ASSERT(max_file_count != 256, "max_file_count can't be unlimited if max_file_size is not.");
  }
  HX_ASSERT(max_file_count >= 1 && blocks_per_run >= 1, "Invalid arguments.");
  *created = false;

  // The braces zero every plain field, so the queue is NULL and the counters are 0 if a failure
  // below sends the array to free_array.
  auto* da = new hx_disk_array{};
  hx_guard_set(da, HX_DISK_ARRAY_MAG1, HX_DISK_ARRAY_MAG2);
  da->growth_increment = growth_increment;
  da->base = base;
  da->suffix = suffix != nullptr ? suffix : "";
  da->file_count = max_file_count;
  da->minimum_file_count = max_file_size == 0 ? max_file_count : 0;
  da->maximum_file_size = max_file_size;
  // In file-size mode a run is as long as the largest file, so the ordinary mapping fills file 0
  // completely before it moves on to file 1.
  da->blocks_per_run = max_file_size != 0 ? max_file_size : blocks_per_run;
  da->block_size = block_size;
  da->direct = direct;
  da->growth_mutex =
      hx_mutex_create_printf(HX_MUTEX_NO_LEVEL, "%s (%s)", "Disk Array Growth Mutex", base);
  da->files.reserve(max_file_count);

  u64 es = 0;
  if (max_file_count >= 2) es = make_directory_if_missing(da->base, created);
  // Opens every file up front, which in file-size mode means all 256. Missing ones are created
  // with no blocks.
  for (u32 i = 0; i < da->file_count && es == 0; i++) {
    std::string path = file_path(da->base, da->suffix, da->file_count, i);
    hx_array_file* af = nullptr;
    es = hx_array_file_create(path.c_str(), block_size, direct, false, statistics, &af);
    if (es != 0) break;
    bool exists = false;
    es = hx_array_file_exists(af, statistics, &exists);
    if (es == 0 && !exists) {
      char aff[8];
      if (affinity != nullptr) make_affinity(affinity, i, aff, log);
      es = hx_array_file_create_file(statistics, path.c_str(), block_size, 0,
                                     affinity != nullptr ? aff : nullptr, log);
      if (es == 0) *created = true;
    }
    if (es == 0) es = hx_array_file_open(af, statistics, direct);
    if (es != 0) {
      // This file is not in the array's list yet, so close_files would miss it and it has to be
      // destroyed here.
      es = es_merge(es, hx_array_file_destroy(af, statistics, log));
      break;
    }
    da->files.push_back(af);
  }
  // Must precede the capacity computation, because it can change the allocation of any file.
  if (es == 0) es = reconcile(da, statistics, created);
  if (es == 0) {
    hx_mutex_lock(da->growth_mutex);
    const u64 R = da->blocks_per_run;
    u64 k = allocated_max(da) / R * R;
    for (hx_array_file* af : da->files) {
      es = hx_array_file_set_allocation(af, statistics, k);
      if (es != 0) break;
    }
    if (es == 0) da->capacity = k * da->file_count;
    hx_mutex_unlock(da->growth_mutex);
    // Called after the unlock, since it takes the same mutex itself.
    hx_disk_array_refresh_block_count(da);
  }
  if (es == 0 && max_file_count >= 2)
    es = hx_array_file_queue_create(log, max_file_count - 1, base, &da->queue);
  if (es != 0) {
    // The list holds just the files that were opened, so a failure at any stage closes those and
    // no others.
    es = es_merge(es, close_files(da, statistics, log));
    free_array(da);
    return es;
  }
  hx_disk_array_check(da, HX_CHECK_FULL);
  *out = da;
  return 0;
}

u64 hx_disk_array_close(hx_disk_array* array, iostat* statistics, log_object* log) {
  hx_disk_array_check(array, HX_CHECK_FULL);
  u64 es = close_files(array, statistics, log);
  free_array(array);
  return es;
}

// Light checks only the guards, the next strength adds the file list and the mutex, and full also
// compares the files with the stored count, taking the growth mutex to read it. An empty file list
// is accepted, and so is a stored count of 0.
void hx_disk_array_check(const hx_disk_array* array, hx_check_strength strength) {
  HX_GUARD_CHECK(array, HX_DISK_ARRAY_MAG1, HX_DISK_ARRAY_MAG2, "Disk array is NULL.",
                 "Disk array MAG1.", "Disk array MAG2.");
  if (strength == HX_CHECK_LIGHT) return;
  HX_ASSERT(array->files.empty() || (array->files.size() == array->file_count &&
                                     array->file_count >= array->minimum_file_count),
            "p_files bad size.");
  HX_ASSERT(array->growth_mutex != nullptr, "Growth mutex is NULL.");
  if (strength != HX_CHECK_FULL) return;
  u64 n = 0;
  for (hx_array_file* af : array->files) {
    HX_ASSERT(hx_array_file_get_block_size(af) == array->block_size, "Block size wrong.");
    n += hx_array_file_get_stored_blocks(af);
  }
  hx_mutex_lock(array->growth_mutex);
  u64 stored = array->stored_count;
  hx_mutex_unlock(array->growth_mutex);
  HX_ASSERT(stored == 0 || stored == n,
            "Block count wrong. Calculated block count = %lu, Stored block count = %lu.\n",
            static_cast<unsigned long>(n), static_cast<unsigned long>(stored));
}

u64 hx_disk_array_read_blocks(hx_disk_array* array, iostat* statistics, u64 first, u64 count,
                              bool* short_flag, void* buffer, u64* bytes) {
  hx_disk_array_check(array, HX_CHECK_LIGHT);
  u64 es = batched(array, statistics, batch_op::read, first, count, static_cast<u8*>(buffer), false,
                   short_flag);
  // On success this is the size of the whole request, blocks that were filled with zeros included.
  // After an error it is 0.
  if (bytes != nullptr) *bytes = es == 0 ? count * array->block_size : 0;
  return es;
}

u64 hx_disk_array_read_in_block(hx_disk_array* array, iostat* statistics, u64 block, u32 offset,
                                bool* short_flag, void* buffer, u64 length) {
  hx_disk_array_check(array, HX_CHECK_LIGHT);
  HX_ASSERT(offset + length <= array->block_size, "Attempt to read outside block.");
  u64 at = 0;
  u32 f = hx_disk_array_locate_block(array, block, &at);
  bool no_short = false;
  // The single-block counterpart of the rule in read_run: a block beyond the file's allocation
  // reads as zeros without I/O and is not called short.
  if (at / array->block_size >= hx_array_file_get_allocated_blocks(array->files[f])) {
    memset(buffer, 0, length);  // past the stored count
    if (short_flag != nullptr) *short_flag = false;
    return 0;
  }
  // A caller that passes no flag does not allow a short read, so a local false stands in for it.
  return hx_array_file_read_in_block(array->files[f], statistics, at / array->block_size, offset,
                                     short_flag != nullptr ? short_flag : &no_short, buffer,
                                     length);
}

u64 hx_disk_array_zero_blocks(hx_disk_array* array, iostat* statistics, u64 first, u64 count,
                              bool extend) {
  hx_disk_array_check(array, HX_CHECK_LIGHT);
  // With nothing to do, first + count - 1 would name the block before the range, and for first = 0
  // it would wrap to the largest u64 and ask for an enormous growth.
  if (count == 0) return 0;
  u64 es = hx_disk_array_grow(array, statistics, first + count - 1);
  if (es != 0) return es;
  return batched(array, statistics, batch_op::zero, first, count, nullptr, extend, nullptr);
}

u64 hx_disk_array_clear_blocks(hx_disk_array* array, iostat* statistics, u64 first, u64 count,
                               bool extend) {
  return hx_disk_array_zero_blocks(array, statistics, first, count, extend);
}

namespace {

// Zeros the gap between the stored count and `first`, so that no file is
// written past a hole of another.
u64 fill_gap(hx_disk_array* da, iostat* st, u64 first) {
  u64 stored = hx_disk_array_get_block_count(da);
  if (first <= stored) return 0;
  return batched(da, st, batch_op::zero, stored, first - stored, nullptr, true, nullptr);
}

}  // namespace

u64 hx_disk_array_write_blocks(hx_disk_array* array, iostat* statistics, u64 first, u64 count,
                               const void* buffer) {
  hx_disk_array_check(array, HX_CHECK_LIGHT);
  if (count == 0) return 0;
  // Allocation comes first, because both the gap fill and the write need the blocks to be there.
  u64 es = hx_disk_array_grow(array, statistics, first + count - 1);
  if (es != 0) return es;
  es = fill_gap(array, statistics, first);
  if (es == 0)
    es = batched(array, statistics, batch_op::write, first, count,
                 static_cast<u8*>(const_cast<void*>(buffer)), false, nullptr);
  // Recounted after an error too, since some of the transfers may already have lengthened files.
  hx_disk_array_refresh_block_count(array);
  return es;
}

u64 hx_disk_array_write_in_block(hx_disk_array* array, iostat* statistics, u64 block, u32 offset,
                                 const void* buffer, u64 length) {
  hx_disk_array_check(array, HX_CHECK_LIGHT);
  HX_ASSERT(offset + length <= array->block_size, "Attempt to write outside single block.");
  u64 es = hx_disk_array_grow(array, statistics, block);
  // A block written in part past the end is zeroed whole first, so that it
  // counts now as it will after a reopen.
  if (es == 0) es = fill_gap(array, statistics, block + 1);
  if (es == 0) {
    u64 at = 0;
    u32 f = hx_disk_array_locate_block(array, block, &at);
    // Only blocks past the stored count were zeroed above, so a partial write into a stored block
    // keeps the bytes around it.
    es = hx_array_file_write_in_block(array->files[f], statistics, at / array->block_size, offset,
                                      buffer, length);
  }
  hx_disk_array_refresh_block_count(array);
  return es;
}

// Makes block `highest` fit and does nothing when it already does. The mutex is held throughout,
// so a second caller finds the new capacity and does not grow again.
u64 hx_disk_array_grow(hx_disk_array* array, iostat* statistics, u64 highest) {
  hx_mutex_lock(array->growth_mutex);
  u64 es = 0;
  if (array->capacity <= highest) {
    const u64 F = array->file_count, R = array->blocks_per_run;
    u64 cur = allocated_max(array);
    // With 3 files, runs of 4, nothing allocated and highest = 17, each file needs 6 blocks,
    // rounded up to a target of 8, and the capacity becomes 24. With a growth increment of 10 the
    // need of 6 rises to 10 and the target to 12.
    u64 wanted = (highest + 1 + F - 1) / F;
    u64 need = wanted > cur ? wanted - cur : 0;
    u64 inc = array->growth_increment;
    if (inc != 0 && need < inc) need = (need + inc - 1) / inc * inc;
    u64 target = (cur + need + R - 1) / R * R;
    // Each file is brought to the same target by its own difference, which also levels files that
    // a truncation left unequal.
    for (hx_array_file* af : array->files) {
      i64 delta =
          static_cast<i64>(target) - static_cast<i64>(hx_array_file_get_allocated_blocks(af));
      if (delta == 0) continue;
      es = hx_array_file_resize_by(af, statistics, delta, inc != 0);
      if (es != 0) break;
    }
    // After an error the old capacity stays, so a later call tries again and passes over the files
    // already at the target.
    if (es == 0) array->capacity = target * F;
  }
  hx_mutex_unlock(array->growth_mutex);
  return es;
}

void hx_disk_array_refresh_block_count(hx_disk_array* array) {
  hx_mutex_lock(array->growth_mutex);
  array->stored_count = sum_stored(array);
  hx_mutex_unlock(array->growth_mutex);
}

// Cuts the array to `count` blocks and reports how many stored blocks went. The mutex is held from
// start to end, so no growth can come in between.
u64 hx_disk_array_truncate(hx_disk_array* array, iostat* statistics, u64 count, u64* removed) {
  hx_disk_array_check(array, HX_CHECK_NORMAL);
  *removed = 0;
  hx_mutex_lock(array->growth_mutex);
  u64 es = 0;
  if (array->capacity > count) {
    const bool use_fs = array->growth_increment != 0;
    u64 capacity = 0;
    for (u32 k = array->file_count; k-- > 0;) {
      hx_array_file* af = array->files[k];
      u64 share = hx_disk_array_file_share(count, array->blocks_per_run, array->file_count, k);
      // At or above the stored count only spare allocation is given back and no data goes. Below
      // it the files themselves are cut: going from 17 to 10 blocks with 3 files and runs of 4
      // takes 8, 5 and 4 down to 4, 4 and 2, so 7 are removed.
      if (count >= array->stored_count) {
        u64 allocated = hx_array_file_get_allocated_blocks(af);
        if (share < allocated)
          es =
              hx_array_file_resize_by(af, statistics, -static_cast<i64>(allocated - share), use_fs);
      } else {
        u64 before = hx_array_file_get_stored_blocks(af);
        es = hx_array_file_truncate(af, statistics, share);
        if (es == 0 && before > share) *removed += before - share;
      }
      if (es != 0) break;
      // Summed per file, since the shares can differ and need not be whole runs.
      capacity += hx_array_file_get_allocated_blocks(af);
    }
    if (es == 0) {
      array->capacity = capacity;
    } else {
      // The files not reached keep their allocation.
      array->capacity = 0;
      for (hx_array_file* af : array->files)
        array->capacity += hx_array_file_get_allocated_blocks(af);
    }
    // The minimum keeps the unsigned count from wrapping below zero.
    array->stored_count -= std::min(array->stored_count, *removed);
  }
  hx_mutex_unlock(array->growth_mutex);
  return es;
}

// Every file is synced even when an earlier one fails, and the errors are merged.
u64 hx_disk_array_sync(hx_disk_array* array) {
  hx_disk_array_check(array, HX_CHECK_LIGHT);
  u64 es = 0;
  for (hx_array_file* af : array->files) es = es_merge(es, hx_array_file_sync(af));
  return es;
}

// Stops at the first file that fails or reports nothing reconstructed, so on success the flag is
// true only if every file was reconstructed.
u64 hx_disk_array_reconstruct(hx_disk_array* array, iostat* statistics, bool* reconstructed) {
  hx_disk_array_check(array, HX_CHECK_LIGHT);
  *reconstructed = false;
  for (hx_array_file* af : array->files) {
    u64 es = hx_array_file_reconstruct(af, statistics, reconstructed);
    if (es != 0 || !*reconstructed) return es;
  }
  return 0;
}

namespace {

// A rename or delete of the array's entry survives a power cut only once
// the directories holding the names are synced.
u64 sync_parents(u64 es, const std::string& a, const std::string& b) {
  if (es != 0) return es;
  es = file_sync_parent_directory(a.c_str());
  if (es == 0 && !b.empty() && b.substr(0, b.rfind('/')) != a.substr(0, a.rfind('/')))
    es = file_sync_parent_directory(b.c_str());
  return es;
}

}  // namespace

u64 hx_disk_array_delete(const char* base, const char* suffix, u32 file_count, iostat* statistics,
                         log_object* log) {
  (void)statistics;
  std::string b(base), s(suffix != nullptr ? suffix : "");
  if (file_count == 1) {
    std::string path = b + s;
    bool exists = false;
    u64 es = file_exists(path.c_str(), &exists);
    // A file that is not there counts as deleted.
    if (es != 0 || !exists) return es;
    return sync_parents(file_delete_object(path.c_str(), path.size(), FT_FILE), path, "");
  }
  rope* dir = rope_create(base);
  // A path that ends in '/' resolves through a symbolic link, so the link test below needs the
  // bare name.
  file_strip_trailing_slashes(dir);
  std::string path = rope_cstr(dir);
  rope_destroy(dir);
  bool is_link = false;
  u64 es = file_is_symlink(path.c_str(), &is_link);
  if (es != 0) {
    // A missing directory is no error.
    if (es_code(es) == ES_NOT_FOUND) {
      // The error is dropped here and not passed on, so it has to be freed.
      es_free(es);
      return 0;
    }
    return es;
  }
  if (is_link) {
    log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__,
               "Deleting symbolic link rather than the directory: %s.", path.c_str());
    return sync_parents(file_delete_object(path.c_str(), path.size(), FT_FILE), path, "");
  }
  bool exists = false;
  es = file_directory_exists(path.c_str(), &exists);
  if (es != 0 || !exists) return es;
  return sync_parents(file_delete_object(path.c_str(), path.size(), FT_DIRECTORY), path, "");
}

// With several files the answer is true only if the directory and every numbered file exist. The
// loop ends at the first one missing, which leaves the flag false.
u64 hx_disk_array_exists(const char* base, const char* suffix, u32 file_count, iostat* statistics,
                         bool* exists) {
  (void)statistics;
  *exists = false;
  std::string b(base), s(suffix != nullptr ? suffix : "");
  if (file_count == 1) return file_exists((b + s).c_str(), exists);
  u64 es = file_directory_exists(b.c_str(), exists);
  for (u32 i = 0; i < file_count && es == 0 && *exists; i++)
    es = file_exists(file_path(b, s, file_count, i).c_str(), exists);
  return es;
}

u64 hx_disk_array_rename(const char* old_base, const char* new_base, const char* suffix,
                         u32 file_count) {
  std::string s(suffix != nullptr ? suffix : "");
  if (file_count == 1) {
    std::string from = std::string(old_base) + s, to = std::string(new_base) + s;
    return sync_parents(file_rename(from.c_str(), from.size(), to.c_str(), to.size(), FT_FILE), to,
                        from);
  }
  // The file names inside the directory do not depend on the base, so renaming the directory moves
  // the whole array and the suffix plays no part.
  return sync_parents(
      file_rename(old_base, strlen(old_base), new_base, strlen(new_base), FT_DIRECTORY), new_base,
      old_base);
}

u64 hx_disk_array_get_capacity(hx_disk_array* array) {
  hx_disk_array_check(array, HX_CHECK_LIGHT);
  hx_mutex_lock(array->growth_mutex);
  u64 n = array->capacity;
  hx_mutex_unlock(array->growth_mutex);
  return n;
}

u64 hx_disk_array_get_block_count(hx_disk_array* array) {
  hx_disk_array_check(array, HX_CHECK_LIGHT);
  hx_mutex_lock(array->growth_mutex);
  u64 n = array->stored_count;
  hx_mutex_unlock(array->growth_mutex);
  return n;
}

u64 hx_disk_array_get_byte_size(hx_disk_array* array) {
  return hx_disk_array_get_block_count(array) * array->block_size;
}

u32 hx_disk_array_get_block_size(const hx_disk_array* array) {
  hx_disk_array_check(array, HX_CHECK_LIGHT);
  return array->block_size;
}

u32 hx_disk_array_get_file_count(const hx_disk_array* array) {
  hx_disk_array_check(array, HX_CHECK_LIGHT);
  return array->file_count;
}

u64 hx_disk_array_get_blocks_per_run(const hx_disk_array* array) {
  hx_disk_array_check(array, HX_CHECK_LIGHT);
  return array->blocks_per_run;
}

// The text belongs to the array and is valid until the array is closed. The same holds for the
// suffix below.
const char* hx_disk_array_get_name(const hx_disk_array* array) {
  hx_disk_array_check(array, HX_CHECK_LIGHT);
  return array->base.c_str();
}

const char* hx_disk_array_get_suffix(const hx_disk_array* array) {
  hx_disk_array_check(array, HX_CHECK_LIGHT);
  return array->suffix.c_str();
}

// With 3 files and runs of 4, block 17 is in run 4, so in file 4 % 3 = 1. One full round of 12
// blocks lies before it, which puts it at block 1 * 4 + 1 = 5 of that file. The block is not
// checked against the capacity, so blocks not yet allocated can be located too.
u32 hx_disk_array_locate_block(const hx_disk_array* array, u64 block, u64* byte_offset) {
  const u64 R = array->blocks_per_run, F = array->file_count;
  u64 run = block / R;
  u64 inner = block / (R * F) * R + block % R;
  *byte_offset = inner * array->block_size;
  return static_cast<u32>(run % F);
}

// The path is a fresh copy that the caller has to free.
char* hx_disk_array_get_block_path(const hx_disk_array* array, u64 block, u64* byte_offset) {
  hx_disk_array_check(array, HX_CHECK_LIGHT);
  u32 f = hx_disk_array_locate_block(array, block, byte_offset);
  return mb_strdup(file_path(array->base, array->suffix, array->file_count, f).c_str());
}

char* hx_disk_array_get_block_location(const hx_disk_array* array, u64 block, u64* byte_offset) {
  return hx_disk_array_get_block_path(array, block, byte_offset);
}

// Attaches the run around the block, with one neighbour block on each side where stored, to the
// event. The text gives the command that cuts the block out again.
u64 hx_disk_array_quarantine_block(hx_disk_array* array, hx_quarantine_event* event, u64 block,
                                   const char* description, log_object* log) {
  hx_disk_array_check(array, HX_CHECK_LIGHT);
  const u64 R = array->blocks_per_run;
  u64 at = 0;
  u32 f = hx_disk_array_locate_block(array, block, &at);
  hx_array_file* af = array->files[f];
  u64 k = at / array->block_size;
  u64 stored = hx_array_file_get_stored_blocks(af);
  // A block the file does not hold has no slice: the range would run
  // backwards (or, with nothing stored, wrap to an enormous read).
  if (k >= stored)
    return es_create(ES_INVALID_ARGUMENT, "Block %lu is not stored.",
                     static_cast<unsigned long>(block));
  // For block 5 of a file with 20 stored blocks and runs of 4, the run starts at 4, so blocks 3 to
  // 8 are read and the block is found at skip = 2. With 7 stored the range ends at 6. In file-size
  // mode a run is as long as the largest file, so the buffer can be as big as all the file stores.
  u64 s = k / R * R;
  u64 first = s == 0 ? 0 : s - 1;
  u64 last = s + R < stored ? s + R : stored - 1;
  u64 n = last - first + 1;
  void* buffer = mb_aligned_allocate(n * array->block_size, 512);
  // Every block in the range is stored, so a short read is not allowed.
  bool short_ok = false;
  u64 es = hx_array_file_read_blocks(af, nullptr, first, n, &short_ok, buffer);
  if (es == 0) {
    std::string path = file_path(array->base, array->suffix, array->file_count, f);
    rope* text = rope_create_printf(
        "%s\nBlocks %lu through %lu of size %u from file %s\n"
        "Command to extract original block:\n  dd if=XX-attach.dat of=entry.dat bs=%u count=1 "
        "skip=%lu",
        description != nullptr ? description : "", static_cast<unsigned long>(first),
        static_cast<unsigned long>(last), array->block_size, path.c_str(), array->block_size,
        static_cast<unsigned long>(k - first));
    es = hx_quarantine_event_attach(event, log, 0, rope_cstr(text), buffer, n * array->block_size);
    rope_destroy(text);
  }
  mb_aligned_free(buffer);
  return es;
}

u64 hx_disk_array_quarantine_slice(hx_disk_array* array, hx_quarantine_event* event, u64 block,
                                   const char* description, log_object* log) {
  return hx_disk_array_quarantine_block(array, event, block, description, log);
}

// The file stays owned by the array and must not be destroyed by the caller.
hx_array_file* hx_disk_array_get_file(hx_disk_array* array, u32 i) {
  HX_ASSERT(i < array->files.size(), "Requested array file out of bounds.");
  return array->files[i];
}

// NULL for an array of one file.
hx_array_file_queue* hx_disk_array_get_queue(hx_disk_array* array) { return array->queue; }
