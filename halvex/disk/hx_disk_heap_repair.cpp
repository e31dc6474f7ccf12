#include "halvex/disk/hx_disk_heap_repair.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "halvex/disk/hx_disk_bitmap.h"
#include "halvex/disk/hx_disk_heap.h"
#include "halvex/disk/hx_disk_heap_internal.h"
#include "halvex/disk/hx_disk_log.h"
#include "halvex/disk/hx_file_parallel.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/disk/hx_progress.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_bitmap.h"
#include "halvex/foundation/hx_error.h"

using namespace dh_internal;

namespace {

enum : u32 { CREATED = 0, STARTED = 1, FINISHED = 2 };

constexpr u64 BUCKET_BOUNDS[DH_REPAIR_CHAIN_BUCKETS] = {2, 3, 4, 8, 16, 32, 64, 128, 256, 512};

// One span of a kept chain, waiting to be marked.
struct span_record {
  u64 address;
  u64 blocks;
  u64 data_bytes;
  bool list_header;
  bool initial;
};

struct segment {
  u64 start, end;
  u64 next;  // first byte not yet scanned
  u32 busy;  // steps scanning it (0 or 1)
};

}  // namespace

struct disk_heap_repair {
  u32 mag1;
  std::string name;  // "<description> repair"
  u32 callers;       // steps in progress
  u32 state;
  bool io_errors_allowed;
  disk_heap* heap;  // not owned
  u32 block_size;
  u64 last_address;  // 124 + whole blocks × B
  iostat* statistics;
  u64 recorded;  // first fatal error of any step, or 0
  dh_repair_keep_fn keep;
  void* context;
  hx_progress* progress;  // "Repairing <description>" (only with a log at start)
  std::mutex lock;        // every field below, the state and the counters
  u64 scanned;            // 124 + bytes scanned
  std::vector<segment> segments;
  u64 segment_size;
  std::string bitmap_path;
  hx_disk_bitmap* bitmap;
  hx_bitmap_t* run;  // the loaded run
  u64 loaded_run;
  std::vector<span_record> batch;
  u64 lowest;  // lowest kept data-list address (last address: none)
  u64 alloc_before;
  u64 slack;  // N × B − data bytes over kept spans
  dh_repair_totals totals;
  u64 distance_sum, distance_square_sum;
  u32 mag2;
};

namespace {

void check_repair(const disk_heap_repair* r) {
  HX_ASSERT(r != nullptr, "NULL heap repair object.");
  HX_ASSERT(r->mag1 == DH_REPAIR_MAG1 && r->mag2 == DH_REPAIR_MAG2,
            "Disk heap repair magic numbers.");
}

// The full check, under the lock: the in-memory run lives exactly while
// the repair is started, and then the heap is still open (a heap closed
// under a running scan would have its blocks read from nothing) and both
// bitmaps agree on the run length the marks are addressed by.
void check_repair_locked(const disk_heap_repair* r) {
  check_repair(r);
  const bool started = r->state == STARTED;
  HX_ASSERT((r->run != nullptr) == started,
            "NULL bitmap object when disk heap is corrupt and need rebuild.");
  if (!started) return;
  HX_ASSERT(hx_disk_heap_is_readable(r->heap) || hx_disk_heap_is_writable(r->heap),
            "Repair started but heap is not repairable.");
  HX_ASSERT(r->bitmap != nullptr, "Must have a disk bitmap object.");
  HX_ASSERT(r->run != nullptr, "Bitmap object is NULL.");
  HX_ASSERT(hx_bitmap_get_size(r->run) == DH_REPAIR_RUN_BITS, "Bitmap bit count inconsistent.");
  HX_ASSERT(hx_disk_bitmap_get_bits_per_run(r->bitmap) == DH_REPAIR_RUN_BITS,
            "Bitmap bit count inconsistent from disk bitmap run length.");
}

bool fatal_for_scan(u64 es, bool io_allowed) {
  u32 c = es_code(es);
  return !(c == DH_CORRUPT_HEAP || c == DH_CORRUPT_DATA || c == DH_BAD_ADDRESS ||
           (c == DH_READ_ERROR && io_allowed));
}

void record_error(disk_heap_repair* r, u64 es) {
  if (r->recorded == 0) {
    r->recorded = es;
  } else {
    es_free(es);
  }
}

// Moves the in-memory run to run `to`: the loaded one is written back and
// `to` read (or cleared, past the runs the bitmap holds). Under the lock.
u64 load_run(disk_heap_repair* r, u64 to) {
  if (to == r->loaded_run) return 0;
  r->totals.bitmap_churns += 1;
  u64 written = 0;
  u64 es = hx_disk_bitmap_write_run(r->bitmap, r->run, r->loaded_run, r->statistics, &written);
  if (es) return recode(es, DH_WRITE_ERROR);
  if (to >= hx_disk_bitmap_get_run_count(r->bitmap)) {
    hx_bitmap_clear_all(r->run);
  } else {
    es = hx_disk_bitmap_read_run(r->bitmap, r->run, to, r->statistics, nullptr, &written);
    if (es) return recode(es, DH_READ_ERROR);
    r->totals.bitmap_loads += 1;
  }
  r->loaded_run = to;
  return 0;
}

// Marks the batch's spans in the bitmap, in address order so that each
// run is loaded as few times as possible. A span marked before (two chains
// sharing a tail) counts once. Under the lock.
u64 mark_batch(disk_heap_repair* r, log_object* lg) {
  if (r->batch.empty()) return 0;
  hx_disk_log(lg, LOG_DEBUG, "Handle recovered disk blocks in %zu spans in bitmap.",
              r->batch.size());
  std::sort(r->batch.begin(), r->batch.end(),
            [](const span_record& a, const span_record& b) { return a.address < b.address; });
  const u64 B = r->block_size;
  u64 previous = 0;
  for (size_t k = 0; k < r->batch.size(); ++k) {
    const span_record& s = r->batch[k];
    hx_disk_log(lg, LOG_DEBUG_1,
                "Disk heap repair recovered %" PRIu64 " disk blocks from address %" PRIu64 ".",
                s.blocks, s.address);
    if (k > 0) {
      u64 d = s.address - previous;
      r->distance_sum += d;
      r->distance_square_sum += d * d;
    }
    previous = s.address;
    u64 first = (s.address - DH_HEADER_SIZE) / B;
    bool fresh = true;
    for (u64 i = first, left = s.blocks; left > 0;) {
      u64 es = load_run(r, i / DH_REPAIR_RUN_BITS);
      if (es) return es;
      u64 at = i % DH_REPAIR_RUN_BITS;
      u64 n = std::min(left, DH_REPAIR_RUN_BITS - at);
      if (i == first) fresh = !hx_bitmap_test_bit(r->run, at);
      hx_bitmap_set_range(r->run, at, n);
      r->totals.bitmap_updates += 1;
      i += n;
      left -= n;
    }
    if (!fresh) continue;
    r->totals.spans += 1;
    if (s.list_header) {
      (s.initial ? r->totals.initial_lists : r->totals.subsequent_lists) += 1;
      r->lowest = std::min(r->lowest, s.address);
    }
    r->totals.data_bytes += s.data_bytes;
    r->totals.blocks += s.blocks;
    r->slack += s.blocks * B - s.data_bytes;
  }
  r->batch.clear();
  return 0;
}

// Reads `n` bytes at `at`; with I/O errors allowed a failed read is redone
// block by block, a block that still fails reading as zeros.
u64 read_piece(disk_heap_repair* r, u64 at, u8* buf, u64 n, log_object* lg) {
  disk_heap* h = r->heap;
  u64 es = read_at(h, at, buf, n);
  if (es == 0 || !r->io_errors_allowed || es_code(es) != DH_READ_ERROR) return es;
  log_error(lg, LOG_WARNING, es,
            "Disk heap encountered errors reading %" PRIu64 " bytes from disk address %" PRIu64 ".",
            n, at);
  es_free(es);
  const u64 B = r->block_size;
  for (u64 p = 0; p < n; p += B) {
    u64 one = std::min(B, n - p);
    es = read_at(h, at + p, buf + p, one);
    if (es == 0) continue;
    if (es_code(es) != DH_READ_ERROR) return es;
    log_error(lg, LOG_WARNING, es,
              "Disk heap repair encountered an error reading the block at disk address %" PRIu64
              " (%" PRIu64 " bytes).",
              at + p, one);
    es_free(es);
    std::memset(buf + p, 0, one);
  }
  return 0;
}

// Reads the chain from the initial data list at `p`: its first list's
// bytes, its linked address and a record of every span of every list in
// it. A chain that links back into itself is 122.
u64 read_chain(disk_heap_repair* r, u64 p, std::vector<u8>* first, u64* linked,
               std::vector<span_record>* records) {
  std::vector<u8> bytes;
  std::vector<dh_span> spans;
  // Every span seen, so a link into the chain's own past is found at once
  // however long the chain (a list of records would make it quadratic).
  std::unordered_set<u64> seen;
  for (u64 x = p; x != 0;) {
    if (seen.count(x)) {
      return es_create(DH_CORRUPT_DATA, "Linked data list address %" PRIu64 " is already in use.",
                       x);
    }
    u64 next = 0;
    spans.clear();
    u64 es = hx_disk_heap_read_data_list(r->heap, x, false, &bytes, &next, &spans);
    if (es) return es;
    if (x == p) {
      *first = std::move(bytes);
      *linked = next;
    }
    for (const dh_span& s : spans) {
      records->push_back({s.address, s.blocks, s.data.size(), s.has_list_header, s.initial});
      seen.insert(s.address);
    }
    x = next;
  }
  return 0;
}

// Deletes a bitmap an earlier repair left, also one it left half made
// (either file alone); a file already gone is no error.
u64 remove_bitmap(disk_heap_repair* r) {
  const std::string runs = r->bitmap_path + ".dat";
  const std::string counts = r->bitmap_path + "_counts.dat";
  if (hx_disk_heap_missing(runs.c_str()) && hx_disk_heap_missing(counts.c_str())) return 0;
  u64 es = hx_disk_bitmap_delete(r->bitmap_path.c_str());
  if (es && hx_disk_heap_missing(runs.c_str()) && hx_disk_heap_missing(counts.c_str())) {
    es_free(es);
    es = 0;
  }
  return recode(es, DH_WRITE_ERROR);
}

u32 bucket_of(u64 spans) {
  u32 k = 0;
  for (u32 i = 0; i < DH_REPAIR_CHAIN_BUCKETS; ++i) {
    if (spans >= BUCKET_BOUNDS[i]) k = i;
  }
  return k;
}

}  // namespace

// ------------------------------------------------------------ create

disk_heap_repair* hx_disk_heap_repair_create(disk_heap* heap, dh_repair_keep_fn keep, void* context,
                                             iostat* statistics, log_object*) {
  check(heap);
  auto* r = new disk_heap_repair();
  r->mag1 = DH_REPAIR_MAG1;
  r->mag2 = DH_REPAIR_MAG2;
  r->name = heap->description + " repair";
  r->callers = 0;
  r->state = CREATED;
  r->io_errors_allowed = false;
  r->heap = heap;
  r->block_size = heap->block_size;
  r->last_address = 0;
  r->statistics = statistics;
  r->recorded = 0;
  r->keep = keep;
  r->context = context;
  r->progress = nullptr;
  r->scanned = 0;
  r->segment_size = 0;
  r->bitmap_path = heap->path + "_bitmap";
  r->bitmap = nullptr;
  r->run = nullptr;
  r->loaded_run = 0;
  r->lowest = 0;
  r->alloc_before = 0;
  r->slack = 0;
  r->totals = {};
  r->distance_sum = r->distance_square_sum = 0;
  return r;
}

// ------------------------------------------------------------ start

u64 hx_disk_heap_repair_start(disk_heap_repair* r, bool io_errors_allowed, log_object* lg) {
  check_repair(r);
  std::lock_guard<std::mutex> guard(r->lock);
  HX_ASSERT(r->state == CREATED, "Disk heap repair already started.");
  HX_ASSERT(r->callers == 0, "Disk heap repair shall start with 0 callers.");
  disk_heap* h = r->heap;
  u64 es = hx_disk_heap_open(h);
  if (es) {
    // A damaged header or free list is what a repair is for.
    if (!hx_disk_heap_is_readable(h)) return es;
    es_free(es);
  }
  const u64 B = r->block_size;
  r->io_errors_allowed = io_errors_allowed;
  r->scanned = DH_HEADER_SIZE;
  r->totals = {};
  r->distance_sum = r->distance_square_sum = 0;
  r->slack = 0;
  u64 blocks = h->file_end > DH_HEADER_SIZE ? (h->file_end - DH_HEADER_SIZE) / B : 0;
  hx_disk_log(lg, LOG_DEBUG, "Rebuilding disk heap with %" PRIu64 " disk blocks.", blocks);
  if (h->file_end < DH_HEADER_SIZE) {
    hx_disk_log(lg, LOG_WARNING,
                "%s is too small to contain a file header. No data can be recovered.",
                h->description.c_str());
  }
  r->last_address = DH_HEADER_SIZE + blocks * B;
  // The bitmap first: failing to make it leaves the heap untouched.
  es = remove_bitmap(r);
  if (es) return es;
  u64 written = 0;
  es = hx_disk_bitmap_create(r->bitmap_path.c_str(), r->statistics, lg, &written);
  if (es) return recode(es, DH_WRITE_ERROR);
  bool created = false, truncated = false;
  es = hx_disk_bitmap_open(r->bitmap_path.c_str(), DH_REPAIR_RUN_BITS, false, false, r->statistics,
                           lg, &r->bitmap, &created, &truncated, &written);
  if (es) return recode(es, DH_READ_ERROR);
  if (created || truncated) {
    u64 ce = hx_disk_bitmap_close(r->bitmap, r->statistics, lg);
    if (ce) es_free(ce);
    r->bitmap = nullptr;
    ce = remove_bitmap(r);
    if (ce) es_free(ce);
    return es_create(DH_READ_ERROR, "Disk bitmap file missing or corrupt.");
  }
  // From here until the finish, an open fails its header check: a repair
  // that stops anywhere shows at the next open and simply runs again.
  reset_defaults(h, h->file_end);
  if (h->growth == 0) h->growth = 10 * (0xFFFFF / h->block_size + 1);
  set_effective_growth(h);
  // Synced before anything else is written, so no power cut can pair the
  // old header with the new free lists.
  u8 zeros[DH_HEADER_SIZE] = {};
  es = write_at(h, 0, zeros, sizeof zeros);
  if (es == 0) es = recode(hx_file_parallel_sync(h->file), DH_WRITE_ERROR);
  if (es) {
    h->state = STATE_READABLE;
    u64 ce = hx_disk_bitmap_close(r->bitmap, r->statistics, lg);
    if (ce) es_free(ce);
    r->bitmap = nullptr;
    ce = remove_bitmap(r);
    if (ce) es_free(ce);
    return es;
  }
  h->header_held = true;
  h->state = STATE_READABLE;

  r->run = hx_bitmap_create(DH_REPAIR_RUN_BITS);
  r->loaded_run = 0;
  r->lowest = r->last_address;
  r->batch.clear();

  // The old free lists are garbage now: the finish builds new ones from
  // the blocks no kept chain holds.
  h->free_lists = 0;
  h->current_free_list = 0;
  h->current = std::make_unique<dh_free_list>();
  h->current->blocks = hx_disk_heap_min_free_list_blocks(h->block_size);
  h->current->capacity = hx_disk_heap_free_list_capacity(h->block_size, h->current->blocks);

  r->segment_size = B * h->effective_growth;
  r->segments.clear();
  for (u64 at = DH_HEADER_SIZE; at < r->last_address; at += r->segment_size) {
    u64 end = std::min(at + r->segment_size, r->last_address);
    r->segments.push_back({at, end, at, 0});
  }
  r->totals.segments = r->segments.size();
  if (lg != nullptr) {
    r->progress = hx_progress_create_printf(lg, r->last_address, nullptr, "Repairing %s",
                                            h->description.c_str());
    hx_progress_start(r->progress);
  }
  r->state = STARTED;
  return 0;
}

// ------------------------------------------------------------ step

bool hx_disk_heap_repair_step(disk_heap_repair* r, u64 blocks, log_object* lg, bool* too_many) {
  check_repair(r);
  HX_ASSERT(blocks > 0, "Can't repair no blocks.");
  HX_ASSERT(too_many != nullptr, "NULL p_too_many.");
  *too_many = false;
  segment* seg = nullptr;
  u64 at = 0, n = 0;
  {
    std::lock_guard<std::mutex> guard(r->lock);
    HX_ASSERT(r->state == STARTED, "Repair is not started. Current state %u", r->state);
    check_repair_locked(r);
    if (r->recorded != 0 || r->scanned == r->last_address) return true;
    for (segment& s : r->segments) {
      if (s.next < s.end && s.busy == 0) {
        seg = &s;
        break;
      }
    }
    if (seg == nullptr) {
      *too_many = true;
      return false;
    }
    if (r->progress) hx_progress_set_done(r->progress, r->scanned);
    u64 stop = ms_check_termination();
    if (stop) {
      es_set_code(stop, DH_CANCELLED);
      record_error(r, stop);
      return true;
    }
    seg->busy += 1;
    r->callers += 1;
    at = seg->next;
    n = seg->end - at;
    if (blocks < n / r->block_size) n = blocks * r->block_size;
  }

  const u64 B = r->block_size;
  u64 fatal = 0;
  std::vector<u8> piece(n);
  fatal = read_piece(r, at, piece.data(), n, lg);
  std::vector<u8> first;
  std::vector<span_record> chain;
  for (u64 p = 0; fatal == 0 && p + DH_DATA_LIST_HEADER_END <= n; p += B) {
    const u8* b = piece.data() + p;
    if (std::memcmp(b, SPAN_MARK, 4) != 0 || std::memcmp(b + 24, SPAN_TRAILER, 4) != 0 ||
        std::memcmp(b + 28, KIND_INITIAL, 4) != 0 ||
        std::memcmp(b + 68, KIND_INITIAL_END, 4) != 0) {
      continue;
    }
    const u64 address = at + p;
    u64 linked = 0;
    chain.clear();
    u64 es = read_chain(r, address, &first, &linked, &chain);
    if (es) {
      if (fatal_for_scan(es, r->io_errors_allowed)) {
        fatal = es;
        break;
      }
      // Damaged, not absent: say so where an operator looks, since its
      // blocks are about to be freed.
      log_error(lg, LOG_WARNING, es,
                "Disk heap encountered a stream at address %" PRIu64 " that it could not recover.",
                address);
      es_free(es);
      std::lock_guard<std::mutex> guard(r->lock);
      r->totals.dropped_chains += 1;
      continue;
    }
    bool keep = true;
    if (r->keep) {
      es = r->keep(r->context, &keep, first.data(), static_cast<u32>(first.size()), address, linked,
                   r->heap, lg);
      if (es) {
        fatal = es;
        break;
      }
    }
    std::lock_guard<std::mutex> guard(r->lock);
    if (!keep) {
      r->totals.dropped_chains += 1;
      continue;
    }
    r->totals.chain_buckets[bucket_of(chain.size())] += 1;
    r->batch.insert(r->batch.end(), chain.begin(), chain.end());
    if (r->batch.size() >= DH_REPAIR_BATCH) fatal = mark_batch(r, lg);
  }

  std::lock_guard<std::mutex> guard(r->lock);
  seg->busy -= 1;
  r->callers -= 1;
  if (fatal) {
    record_error(r, fatal);
    return true;
  }
  seg->next += n;
  r->scanned += n;
  HX_ASSERT(r->scanned <= r->last_address,
            "Repair scanned more data %" PRIu64 " than file size %" PRIu64 ".", r->scanned,
            r->last_address);
  return r->scanned == r->last_address;
}

void hx_disk_heap_repair_progress(disk_heap_repair* r, u64* scanned, u64* remaining) {
  check_repair(r);
  std::lock_guard<std::mutex> guard(r->lock);
  check_repair_locked(r);
  if (r->state == CREATED) {
    *scanned = 0;
    *remaining = 1;
    return;
  }
  *scanned = r->scanned;
  *remaining = r->last_address - r->scanned;
}

void hx_disk_heap_repair_totals(disk_heap_repair* r, dh_repair_totals* out) {
  check_repair(r);
  std::lock_guard<std::mutex> guard(r->lock);
  *out = r->totals;
}

// ------------------------------------------------------------ finish

namespace {

// Gives the spanless first list a span of its own once its entries hold
// enough blocks; a grant too small to hold a list goes back.
u64 place_first_list(disk_heap_repair* r, log_object* lg) {
  disk_heap* h = r->heap;
  dh_free_list* cur = h->current.get();
  if (cur->address != 0) return 0;
  u64 held = 0;
  for (const dh_run& e : cur->entries) held += e.blocks;
  if (held < cur->blocks) return 0;
  u64 a = 0;
  u32 g = 0;
  u64 es = hx_disk_heap_allocate(h, false, cur->blocks, true, &a, &g);
  if (es) return es;
  const u32 B = h->block_size;
  if (hx_disk_heap_free_list_capacity(B, g) < 2) {
    bool inserted = false;
    es = hx_disk_heap_free_list_insert(cur, B, a, g, &inserted);
    if (es) return es;
    HX_ASSERT(inserted, "Unable to return a free-list grant.");
    h->allocated -= g;
    return 0;
  }
  hx_disk_log(lg, LOG_INFORMATION,
              "Disk heap repair allocated %u disk blocks from address %" PRIu64
              " to store free list.",
              g, a);
  cur->address = a;
  cur->blocks = g;
  cur->capacity = hx_disk_heap_free_list_capacity(B, g);
  h->current_free_list = a;
  h->free_lists += 1;
  return 0;
}

// Gives the spanless first list a span in new space at the end of the
// file, keeping the entries it holds.
u64 place_first_list_at_end(disk_heap* h) {
  const u32 B = h->block_size;
  u64 e0 = h->file_end;
  u64 es = grow(h, false);
  if (es) return es;
  u64 m = (h->file_end - e0) / B;
  dh_free_list* cur = h->current.get();
  u32 nb = static_cast<u32>(std::min<u64>(m, h->free_list_blocks));
  cur->address = e0;
  cur->blocks = nb;
  cur->capacity = hx_disk_heap_free_list_capacity(B, nb);
  h->current_free_list = e0;
  h->free_lists += 1;
  h->allocated += nb;
  if (nb != m) {
    es = hx_disk_heap_free_run(h, e0 + u64{nb} * B, static_cast<u32>(m - nb));
    if (es) return es;
  }
  return 0;
}

u64 free_range(disk_heap_repair* r, u64 first, u64 n, log_object* lg) {
  disk_heap* h = r->heap;
  const u64 B = r->block_size;
  HX_ASSERT(n <= 0xFFFFFFFEu, "Too many blocks to free.");
  u64 address = DH_HEADER_SIZE + first * B;
  hx_disk_log(lg, LOG_INFORMATION, "Freeing %" PRIu64 " disk blocks from address %" PRIu64 ".", n,
              address);
  r->totals.freed_blocks += n;
  dh_free_list* cur = h->current.get();
  if (cur->address == 0 && cur->entries.size() + 1 >= cur->capacity) {
    // A list without a span cannot start a successor: it needs one first,
    // and the free runs so far were too small to give it one.
    u64 es = place_first_list_at_end(h);
    if (es) return es;
  }
  u64 es = hx_disk_heap_free_run(h, address, static_cast<u32>(n), lg);
  if (es) return es;
  return place_first_list(r, lg);
}

// Returns every block no kept chain marked to the free lists, run by run.
u64 free_unmarked(disk_heap_repair* r, log_object* lg) {
  const u64 blocks = (r->last_address - DH_HEADER_SIZE) / r->block_size;
  const u64 runs = hx_disk_bitmap_get_run_count(r->bitmap);
  for (u64 run = 0; run * DH_REPAIR_RUN_BITS < blocks; ++run) {
    const u64 base = run * DH_REPAIR_RUN_BITS;
    const u64 k = std::min(DH_REPAIR_RUN_BITS, blocks - base);
    const u64 set = run < runs ? hx_disk_bitmap_get_run_set_count(r->bitmap, run) : 0;
    if (set == DH_REPAIR_RUN_BITS) continue;
    if (set == 0) {
      u64 es = free_range(r, base, k, lg);
      if (es) return es;
      continue;
    }
    u64 es = load_run(r, run);
    if (es) return es;
    u64 from = 0;
    while (from < k) {
      u64 clear = 0;
      if (!hx_bitmap_find_value_in_range(r->run, false, from, k - from, &clear)) break;
      u64 used = k;
      if (!hx_bitmap_find_value_in_range(r->run, true, clear, k - clear, &used)) used = k;
      es = free_range(r, base + clear, used - clear, lg);
      if (es) return es;
      from = used + 1;
    }
  }
  return 0;
}

void log_statistics(disk_heap_repair* r, log_object* lg) {
  if (lg == nullptr) return;
  const dh_repair_totals& t = r->totals;
  HX_ASSERT(t.spans >= t.initial_lists,
            "There are less block spans %" PRIu64 " than initial data lists %" PRIu64 ".", t.spans,
            t.initial_lists);
  u64 divisor = t.spans - t.initial_lists;
  u64 mean = divisor ? r->distance_sum / divisor : 0;
  u64 root = divisor ? static_cast<u64>(std::sqrt(static_cast<double>(r->distance_square_sum) /
                                                  static_cast<double>(divisor)))
                     : 0;
  hx_disk_log(lg, LOG_INFORMATION, "%s statistics (thread %lu):", r->name.c_str(),
              static_cast<unsigned long>(syscall(SYS_gettid)) % 65536);
  auto line = [&](const char* label, u64 v) {
    hx_disk_log(lg, LOG_INFORMATION, "%6s %-39s: %" PRIu64, "", label, v);
  };
  line("Total scan size (Bytes)", r->last_address - DH_HEADER_SIZE);
  line("Total scanned size (Bytes)", r->scanned - DH_HEADER_SIZE);
  line("Bitmap run length (Bits)", DH_REPAIR_RUN_BITS);
  line("Maximum segment size (Bytes)", r->segment_size);
  line("Number of segments", t.segments);
  line("Total BLOBs recovered", t.initial_lists);
  line("Total subsequent data lists", t.subsequent_lists);
  line("Total recovered block spans", t.spans);
  line("Mean distance of linked address", mean);
  line("Square root distance of linked address", root);
  for (u32 k = 0; k < DH_REPAIR_CHAIN_BUCKETS; ++k) {
    if (k < 2) {
      hx_disk_log(lg, LOG_INFORMATION, "%6s Bucket %2u : %16" PRIu64 ": %" PRIu64, "", k,
                  BUCKET_BOUNDS[k], t.chain_buckets[k]);
    } else if (k + 1 < DH_REPAIR_CHAIN_BUCKETS) {
      hx_disk_log(lg, LOG_INFORMATION, "%6s Bucket %2u : %8" PRIu64 " -> %4" PRIu64 ": %" PRIu64,
                  "", k, BUCKET_BOUNDS[k], BUCKET_BOUNDS[k + 1] - 1, t.chain_buckets[k]);
    } else {
      hx_disk_log(lg, LOG_INFORMATION, "%6s Bucket %2u : %8" PRIu64 " -> %4s: %" PRIu64, "", k,
                  BUCKET_BOUNDS[k], "MAX", t.chain_buckets[k]);
    }
  }
  hx_disk_log(lg, LOG_INFORMATION, "%6s Total bitmap update count   : %" PRIu64, "",
              t.bitmap_updates);
  hx_disk_log(lg, LOG_INFORMATION, "%6s Total bitmap churns         : %" PRIu64, "",
              t.bitmap_churns);
  hx_disk_log(lg, LOG_INFORMATION, "%6s Total bitmap load count     : %" PRIu64, "",
              t.bitmap_loads);
}

// Frees unmarked blocks and writes the new free lists and header. The
// heap is writable while its allocator runs; the header stays zeroed on
// disk until the very end, so a finish stopped anywhere leaves a heap the
// next open refuses and a new repair mends.
u64 rebuild(disk_heap_repair* r, log_object* lg) {
  disk_heap* h = r->heap;
  u64 es = mark_batch(r, lg);
  if (es) return es;
  u64 written = 0;
  es = hx_disk_bitmap_write_run(r->bitmap, r->run, r->loaded_run, r->statistics, &written);
  if (es) return recode(es, DH_WRITE_ERROR);
  if (h->file_end != r->last_address) {
    // A partial last block holds nothing: cut it before any growth.
    es = hx_file_parallel_set_length(h->file, r->last_address);
    if (es) return recode(es, DH_WRITE_ERROR);
    h->file_end = r->last_address;
  }
  r->alloc_before = h->allocated;
  h->state = STATE_WRITABLE;
  es = free_unmarked(r, lg);
  if (es) return es;
  if (h->current->address == 0) {
    es = place_first_list_at_end(h);
    if (es) return es;
  }
  es = hx_disk_heap_write_free_list(h, *h->current);
  if (es) return es;
  HX_ASSERT(h->allocated >= r->alloc_before, "Disk heap allocated blocks shall not shrink.");
  h->stored = r->totals.data_bytes;
  h->slack = r->slack;
  h->initial_lists = r->totals.initial_lists;
  h->subsequent_lists = r->totals.subsequent_lists;
  h->first_data_list = r->lowest == r->last_address ? 0 : r->lowest;
  h->allocated = (h->allocated - r->alloc_before) + r->totals.blocks;
  h->header_held = false;
  es = hx_disk_heap_write_header(h);
  if (es) return es;
  return hx_disk_heap_flush(h, false);
}

}  // namespace

u64 hx_disk_heap_repair_finish(disk_heap_repair* r, log_object* lg) {
  check_repair(r);
  std::lock_guard<std::mutex> guard(r->lock);
  HX_ASSERT(r->state == STARTED, "Repair not started.");
  HX_ASSERT(r->callers == 0, "Finalising disk heap repair with %u outstanding callers.",
            r->callers);
  check_repair_locked(r);
  disk_heap* h = r->heap;
  u64 es = r->recorded;
  r->recorded = 0;
  if (es == 0 && r->scanned != r->last_address) {
    es = es_create(DH_CANCELLED, "Repair has been cancelled.");
  }
  if (es == 0) {
    hx_disk_log(lg, LOG_DEBUG, "%s is finalising recovered disk blocks.", r->name.c_str());
    es = rebuild(r, lg);
  }
  hx_bitmap_destroy(r->run);
  r->run = nullptr;
  r->batch.clear();
  u64 ce = hx_disk_bitmap_close(r->bitmap, r->statistics, lg);
  if (ce) es_free(ce);
  r->bitmap = nullptr;
  ce = remove_bitmap(r);
  if (ce) es_free(ce);
  if (es) {
    // The zeroed header stays: the heap waits, readable, for another repair.
    h->header_held = false;
    h->state = STATE_READABLE;
  }
  r->state = FINISHED;
  if (r->progress) {
    hx_progress_finish(r->progress, es);
    hx_progress_destroy(r->progress);
    r->progress = nullptr;
  }
  log_statistics(r, lg);
  r->segments.clear();
  return es;
}

void hx_disk_heap_repair_destroy(disk_heap_repair* r) {
  if (r == nullptr) return;
  check_repair(r);
  HX_ASSERT(r->state != STARTED, "Attempt to destroy in-progress disk heap repair.");
  HX_ASSERT(r->recorded == 0, "Error stack remains in disk heap repair.");
  if (r->run) hx_bitmap_destroy(r->run);
  if (r->bitmap) {
    u64 ce = hx_disk_bitmap_close(r->bitmap, r->statistics, nullptr);
    if (ce) es_free(ce);
  }
  if (r->progress) hx_progress_destroy(r->progress);
  r->mag1 = ~DH_REPAIR_MAG1;
  r->mag2 = ~DH_REPAIR_MAG2;
  delete r;
}
