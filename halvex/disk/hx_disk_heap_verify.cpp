// Checks and reports of the disk heap: the start check, the region scan,
// verification of the free-list chain, the dump and the statistics text.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "halvex/disk/hx_disk_heap.h"
#include "halvex/disk/hx_disk_heap_internal.h"
#include "halvex/disk/hx_disk_log.h"
#include "halvex/disk/hx_progress.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"

using namespace dh_internal;

// ------------------------------------------------------------ verification

u64 hx_disk_heap_verify_is_start(disk_heap* h, u64 address) {
  check(h);
  HX_ASSERT(hx_disk_heap_is_readable(h), "Not readable for verify is start.");
  if (!valid_span_address(h, address) || !run_inside(h, address, 1)) {
    return es_create(DH_BAD_ADDRESS, "Invalid block span address %" PRIu64 ".", address);
  }
  u8 b[DH_DATA_LIST_HEADER_END];
  u64 got = 0;
  u64 es = hx_file_parallel_read_at(h->file, b, address, sizeof b, &got);
  if (es) return recode(es, DH_READ_ERROR);
  if (got != sizeof b) return es_create(DH_CORRUPT_HEAP, "Disk heap unexpected short read.");
  if (std::memcmp(b, SPAN_MARK, 4) != 0 || std::memcmp(b + 24, SPAN_TRAILER, 4) != 0 ||
      dh_get64(b + 4) == address) {
    return span_error(DH_BAD_ADDRESS, address, "Invalid block_span header");
  }
  if (dh_get32(b + 12) != 1) return es_create(DH_BAD_ADDRESS, "Not first block span.");
  bool initial =
      std::memcmp(b + 28, KIND_INITIAL, 4) == 0 && std::memcmp(b + 68, KIND_INITIAL_END, 4) == 0;
  bool subsequent = std::memcmp(b + 28, KIND_SUBSEQUENT, 4) == 0 &&
                    std::memcmp(b + 68, KIND_SUBSEQUENT_END, 4) == 0;
  u64 linked = dh_get64(b + 44);
  if (!(initial || subsequent) || linked == address ||
      (linked != 0 && !valid_span_address(h, linked))) {
    return span_error(DH_CORRUPT_DATA, address, "Invalid data_list header");
  }
  return 0;
}

namespace {

// Whether `b` (at least 72 bytes) opens the first span of an initial data
// list: span marker and trailer, both kind markers.
bool initial_start(const u8* b) {
  return std::memcmp(b, SPAN_MARK, 4) == 0 && std::memcmp(b + 24, SPAN_TRAILER, 4) == 0 &&
         std::memcmp(b + 28, KIND_INITIAL, 4) == 0 && std::memcmp(b + 68, KIND_INITIAL_END, 4) == 0;
}

}  // namespace

u64 hx_disk_heap_scan(disk_heap* h, u64 start, u64 blocks, std::vector<u64>* out, bool partial,
                      log_object* lg) {
  check(h);
  const u32 B = h->block_size;
  if (start < DH_HEADER_SIZE || start >= h->file_end || (start - DH_HEADER_SIZE) % B != 0) {
    return es_create(DH_BAD_ADDRESS, "Bad scan start position during disk heap scan");
  }
  if (h->file == nullptr) return es_create(DH_READ_ERROR, "Disk heap file is not open.");
  u64 want = h->file_end - start;
  if (blocks < want / B + 1 && blocks * B < want) want = blocks * B;
  if (want > 0xFFFFFFFEu) return es_create(DH_BAD_ADDRESS, "Scan region too large.");
  std::vector<u8> buf(want, 0);
  u64 got = 0;
  u64 es = recode(hx_file_parallel_read_at(h->file, buf.data(), start, want, &got), DH_READ_ERROR);
  if (es && partial && es_code(es) == DH_READ_ERROR) {
    // One bad block must not hide the data lists around it: read the
    // region again a block at a time and skip only what fails.
    es_free(es);
    hx_disk_log(lg, LOG_NOTICE, "Rescanning %" PRIu64 " region in smaller ranges.", start);
    for (u64 p = 0; p < want; p += B) {
      u64 n = std::min<u64>(B, want - p);
      u64 one = 0;
      es = recode(hx_file_parallel_read_at(h->file, buf.data(), start + p, n, &one), DH_READ_ERROR);
      if (es && es_code(es) == DH_READ_ERROR) {
        es_free(es);
        continue;
      }
      if (es) return es;
      if (one >= DH_DATA_LIST_HEADER_END && initial_start(buf.data())) out->push_back(start + p);
    }
    return 0;
  }
  if (es) return es;
  if (got < want) {
    if (!partial) {
      return es_create(DH_READ_ERROR, "Disk heap read didn't return enough data.");
    }
    hx_disk_log(lg, LOG_INFORMATION, "Continue processing partially read data.");
  }
  for (u64 p = 0; p + DH_DATA_LIST_HEADER_END <= got; p += B) {
    if (initial_start(buf.data() + p)) out->push_back(start + p);
  }
  return 0;
}

namespace {

// Visits the free-list chain from the current list until a visit fails;
// more lists than the header counts means a loop (or a count gone wrong):
// 121 either way.
template <class Visit>
u64 walk_free_lists(disk_heap* h, const char* mismatch, Visit visit) {
  u64 address = h->current_free_list;
  u64 seen = 0;
  while (address != 0) {
    if (++seen > h->free_lists) break;
    dh_free_list list;
    u64 es = hx_disk_heap_read_free_list(h, &list, address);
    if (es) return es;
    es = visit(list, seen);
    if (es) return es;
    address = list.next;
  }
  if (seen != h->free_lists) return es_create(DH_CORRUPT_HEAP, "%s", mismatch);
  return 0;
}

}  // namespace

u64 hx_disk_heap_verify(disk_heap* h, bool io_errors_as_corruption, log_object* lg) {
  check(h);
  HX_ASSERT(h->state == STATE_WRITABLE, "Not writable for verify.");
  // An owner that repairs what it cannot read asks for read failures as
  // damage: both lead it to the same repair.
  auto as_damage = [&](u64 es) {
    if (es && io_errors_as_corruption && es_code(es) == DH_READ_ERROR) {
      es_set_code(es, DH_CORRUPT_HEAP);
    }
    return es;
  };
  u64 length = 0;
  u64 es = hx_file_parallel_get_length(h->file, &length);
  if (es) return as_damage(recode(es, DH_READ_ERROR));
  if (length != h->file_end) {
    h->file_end = length;
    hx_disk_log(lg, LOG_WARNING, "Corrected %s length error.", h->description.c_str());
  }
  hx_progress* progress = nullptr;
  if (lg != nullptr) {
    progress = hx_progress_create_printf(lg, h->free_lists, nullptr, "Verifying %s free lists",
                                         h->description.c_str());
    hx_progress_start(progress);
  }
  es = walk_free_lists(h, "Free list found does not equal free_list counter",
                       [&](const dh_free_list&, u64 seen) -> u64 {
                         if (progress && hx_progress_callback(progress, seen, nullptr) != 0) {
                           return es_create(DH_CANCELLED, "Verification has been cancelled.");
                         }
                         return 0;
                       });
  es = as_damage(es);
  if (progress) {
    hx_progress_finish(progress, es);
    hx_progress_destroy(progress);
  }
  return es;
}

namespace {

u64 dump_free_lists(disk_heap* h, std::string* out) {
  char line[128];
  return walk_free_lists(
      h, "Freelists found does not equal free_list counter",
      [&](const dh_free_list& list, u64) -> u64 {
        std::snprintf(line, sizeof line, "FREE_LIST at address %" PRIu64 ": {\n", list.address);
        *out += line;
        for (const dh_run& r : list.entries) {
          std::snprintf(line, sizeof line, "[da %" PRIu64 " ln %u]\n", r.address, r.blocks);
          *out += line;
        }
        *out += "}\n\n";
        return 0;
      });
}

}  // namespace

u64 hx_disk_heap_dump_free_lists(disk_heap* h, std::string* out) {
  check(h);
  HX_ASSERT(h->state == STATE_WRITABLE, "Not writable for dump free list.");
  return dump_free_lists(h, out);
}

u64 hx_disk_heap_dump(disk_heap* h, std::string* out) {
  check(h);
  HX_ASSERT(h->state == STATE_WRITABLE, "Not writable for dump.");
  u64 length = 0;
  u64 es = hx_file_parallel_get_length(h->file, &length);
  if (es) return recode(es, DH_READ_ERROR);
  char line[512];
  std::snprintf(line, sizeof line,
                "Version:                        %u\nPath:                           %s\n"
                "Description:                    %s\nBlock Size:                     %u\n"
                "Growth Blocks:                  %u\nExpected File Size:             %" PRIu64
                "\n"
                "Actual File Size:               %" PRIu64 "\n",
                h->version, h->path.c_str(), h->description.c_str(), h->block_size, h->growth,
                h->file_end, length);
  *out += line;
  std::snprintf(
      line, sizeof line,
      "First Data List Address:        %" PRIu64 "\nInitial Data Lists:             %" PRIu64
      "\nSubsequent Data Lists:          %" PRIu64 "\nAllocated Blocks:               %" PRIu64
      "\nCurrent Free List Disk Address: %" PRIu64 "\nNumber of Free Lists:           %" PRIu64
      "\n\n",
      h->first_data_list, h->initial_lists, h->subsequent_lists, h->allocated, h->current_free_list,
      h->free_lists);
  *out += line;
  es = dump_free_lists(h, out);
  if (es) return es;
  *out += hx_disk_heap_statistics_text(h);
  *out += "\n";
  return 0;
}

std::string hx_disk_heap_statistics_text(const disk_heap* h) {
  check(h);
  static const char* const AVG_BLOCKS = "Average number of disk blocks needed per data list";
  static const char* const AVG_SPANS = "Average number of block spans used per data list";
  int width = 0;
  for (const char* name : COUNTER_NAMES) width = std::max<int>(width, std::strlen(name));
  width = std::max<int>(width, std::strlen(AVG_BLOCKS));
  width = std::max<int>(width, std::strlen(AVG_SPANS));
  std::string out = "DISK HEAP STATISTICS\n--------------------\n";
  char line[256];
  for (u32 i = 0; i < DH_COUNTERS; ++i) {
    std::snprintf(line, sizeof line, "%-*s = %" PRId64 "\n", width, COUNTER_NAMES[i],
                  static_cast<i64>(hx_disk_heap_counter(&h->stats, i)));
    out += line;
  }
  u64 lists = hx_disk_heap_counter(&h->stats, DHC_LISTS_RECORDED);
  auto avg = [&](u32 index) -> i64 {
    if (lists < 1) return 0;
    return static_cast<i64>((hx_disk_heap_counter(&h->stats, index) + lists - 1) / lists);
  };
  std::snprintf(line, sizeof line, "%-*s = %" PRId64 "\n", width, AVG_BLOCKS, avg(DHC_LIST_BLOCKS));
  out += line;
  std::snprintf(line, sizeof line, "%-*s = %" PRId64 "\n", width, AVG_SPANS, avg(DHC_LIST_SPANS));
  out += line;
  out +=
      "\nDISK HEAP DATA LIST ALLOCATION DISTRIBUTION\n"
      "-------------------------------------------\n\n";
  std::snprintf(line, sizeof line, "%12s %18s\n", "Block Spans", "Data list count");
  out += line;
  out += "-------------------------------\n";
  for (u32 k = 0; k < DH_BUCKETS; ++k) {
    char label[32];
    if (k < DH_BUCKETS - 1) {
      std::snprintf(label, sizeof label, "%4u to %3u", 1u << k, (2u << k) - 1);
    } else {
      std::snprintf(label, sizeof label, "%4u to %3s", 1u << k, "-");
    }
    std::snprintf(line, sizeof line, "%12s %18u\n", label,
                  h->stats.bucket[k].load(std::memory_order_relaxed));
    out += line;
  }
  out += "\n";
  return out;
}
