/*
 * Keeps a vector of blocklet runs and answers from it which number sits at a position, which run
 * holds a byte and where bytes are uncovered. Adding one blocklet puts it in offset order and
 * merges neighbours; adding whole runs only appends, and completion then sorts, validates and
 * numbers them. Look-ups by position or with a hint need that completion, while the overlap and
 * gap questions need just the order. Both ways of adding clear the flag that completion sets, so
 * the numbering must be redone before such look-ups.
 */
#include "zarnel/blob/zn_blob_map.h"

#include <algorithm>
#include <new>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_kinds.h"

namespace {

constexpr u32 kMapMag1 = ZN_KIND_BLOB_MAP;  // 0x16652B60
constexpr u32 kMapMag2 = 0x8040A436;

constexpr const char* kOverlaps = "Overlaps are not supported.";
constexpr const char* kNotComplete = "Complete start numbers has not been called.";

using Ranges = std::vector<zn_blob_map_range, hx::Allocator<zn_blob_map_range>>;

}  // namespace

struct zn_blob_map {
  u32 mag1;       // kMapMag1 while usable
  // Only a starting point for the search: adds leave it alone, and the look-up falls back to 0
  // when it is past the end.
  u64 cursor;     // range of the last ordinal look-up
  bool complete;  // start positions valid
  Ranges ranges;  // ascending offsets, except between add_range and complete
  u32 mag2;       // kMapMag2 while usable
};

namespace {

u64 end_of(const zn_blob_map_range& r) { return r.offset + r.length; }

// Both ends are inclusive, so 5..7 counts 3. The byte length plays no part: a run of empty
// blocklets still takes up positions.
u64 blocklets_of(const zn_blob_map_range& r) { return r.last - r.first + 1; }

// Touching ranges do not meet: [0, 10) and [10, 15) fail the second test, as 10 < 10 is false.
bool overlaps(const zn_blob_map_range& r, u64 offset, u64 length) {
  if (r.length == 0 || length == 0) return false;
  return r.offset < offset + length && offset < end_of(r);
}

// Merges range i + 1 into range i when it continues i in bytes and in
// numbers: a blocklet that closed the gap between them made them one run.
void join_next(Ranges* ranges, u64 i) {
  if (i + 1 >= ranges->size()) return;
  zn_blob_map_range& r = (*ranges)[i];
  const zn_blob_map_range& next = (*ranges)[i + 1];
  // Both conditions matter. Number look-ups compute first plus a distance, so runs that touch in
  // bytes but jump in numbers, such as 0..0 and 5..5, must stay apart.
  if (end_of(r) != next.offset || r.last + 1 != next.first) return;
  // Both fields are taken over before the erase, because next refers to the element being removed.
  r.length += next.length;
  r.last = next.last;
  ranges->erase(ranges->begin() + static_cast<std::ptrdiff_t>(i + 1));
}

}  // namespace

// ------------------------------------------------------------ the map

zn_blob_map* zn_blob_map_create() {
  // Storage and construction are separate steps here, so destroy has to run the destructor itself,
  // which releases the vector, before mb_free returns the block.
  void* block = mb_allocate(sizeof(zn_blob_map));
  auto* map = new (block) zn_blob_map{kMapMag1, 0, false, Ranges(), kMapMag2};
  return map;
}

void zn_blob_map_check(const zn_blob_map* map) {
  HX_ASSERT(map != nullptr, "BLOB map is NULL.");
  if (map == nullptr) return;
  HX_ASSERT(map->mag1 == kMapMag1, "BLOB map MAG1.");
  HX_ASSERT(map->mag2 == kMapMag2, "BLOB map MAG2.");
}

void zn_blob_map_destroy(zn_blob_map* map) {
  zn_blob_map_check(map);
  map->mag1 = ~kMapMag1;
  map->mag2 = ~kMapMag2;
  map->~zn_blob_map();
  mb_free(map);
}

void zn_blob_map_clear(zn_blob_map* map) {
  zn_blob_map_check(map);
  map->ranges.clear();
  map->cursor = 0;
  map->complete = false;
}

bool zn_blob_map_is_complete(const zn_blob_map* map) {
  zn_blob_map_check(map);
  return map->complete;
}

// ------------------------------------------------------------ filling

void zn_blob_map_add(zn_blob_map* map, u64 number, u64 offset, u64 length) {
  zn_blob_map_check(map);
  map->complete = false;
  Ranges& ranges = map->ranges;
  // The start stays 0 because adds do not maintain positions; only completion fills it in.
  const zn_blob_map_range fresh{number, number, 0, offset, length};
  const u64 end = offset + length;
  for (u64 i = 0; i < ranges.size(); i++) {
    zn_blob_map_range& r = ranges[i];
    // The new blocklet continues r at its end. With 0..0 at [0, 10) and 2..2 at [20, 30), adding
    // number 1 at [10, 20) makes 0..1 at [0, 20), and join_next then yields 0..2 at [0, 30).
    if (end_of(r) == offset && number == r.last + 1) {
      r.length += length;
      r.last = number;
      join_next(&ranges, i);
      return;
    }
    // The new blocklet ends where r begins. It is prepended to r only if its number comes just
    // before r.first; otherwise it becomes a range of its own in front of r.
    if (r.offset == end) {
      if (number + 1 != r.first) {
        ranges.insert(ranges.begin() + static_cast<std::ptrdiff_t>(i), fresh);
        return;
      }
      r.offset = offset;
      r.length += length;
      r.first = number;
      if (i > 0) join_next(&ranges, i - 1);
      return;
    }
    // The first range beginning at or after the new end marks the insertion point; inserting here
    // is what keeps the offsets ascending.
    if (end <= r.offset) {
      ranges.insert(ranges.begin() + static_cast<std::ptrdiff_t>(i), fresh);
      return;
    }
    // A range that gets this far must lie wholly before the new blocklet, and the scan moves on to
    // the next one.
    HX_ASSERT(!overlaps(r, offset, length), "%s", kOverlaps);
  }
  ranges.push_back(fresh);
}

void zn_blob_map_add_range(zn_blob_map* map, u64 first, u64 last, u64 offset, u64 length) {
  zn_blob_map_check(map);
  HX_ASSERT(first <= last, "Bad BLOB map range.");
  map->complete = false;
  map->ranges.push_back(zn_blob_map_range{first, last, 0, offset, length});
}

u64 zn_blob_map_complete_start_numbers(zn_blob_map* map) {
  zn_blob_map_check(map);
  HX_ASSERT(!map->complete, "Complete start numbers already called.");
  Ranges& ranges = map->ranges;
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const zn_blob_map_range& a, const zn_blob_map_range& b) {
                     return zn_blob_map_compare_offsets(&a, &b) < 0;
                   });
  // Sorted by offset, a non-empty range overlaps an earlier one exactly
  // when it begins before the furthest end reached so far; empty ranges
  // cover nothing and move no end.
  u64 reached = 0;
  u64 start = 0;
  for (zn_blob_map_range& r : ranges) {
    if (r.length > 0) {
      // The first test catches an end that wraps past 2^64, which would otherwise look small and
      // let later overlaps through.
      if (r.offset + r.length < r.offset || r.offset < reached) {
        // Copied because clearing the map destroys the element r refers to, and the error text
        // still needs its values.
        const zn_blob_map_range bad = r;
        zn_blob_map_clear(map);
        return es_create(
            ZN_ERROR_CORRUPTION, "%s Blocklets %llu to %llu at offset %llu, length %llu.",
            kOverlaps, static_cast<unsigned long long>(bad.first),
            static_cast<unsigned long long>(bad.last), static_cast<unsigned long long>(bad.offset),
            static_cast<unsigned long long>(bad.length));
      }
      reached = end_of(r);
    }
    // Positions follow offset order, not numbers: runs 5..7 at offset 0 and 0..1 at offset 300 get
    // starts 0 and 3, so position 1 is blocklet 6 and position 3 is blocklet 0.
    r.start = start;
    start += blocklets_of(r);
  }
  map->cursor = 0;
  map->complete = true;
  return 0;
}

// ------------------------------------------------------------ questions

u64 zn_blob_map_get_blocklet_number(zn_blob_map* map, u64 ordinal) {
  zn_blob_map_check(map);
  HX_ASSERT(map->complete, "%s", kNotComplete);
  const Ranges& ranges = map->ranges;
  const u64 n = ranges.size();
  u64 i = map->cursor < n ? map->cursor : 0;
  for (u64 tested = 0; tested < n; tested++) {
    const zn_blob_map_range& r = ranges[i];
    // Comparing distances from the start avoids computing an end position, and the first test
    // keeps the subtraction from wrapping.
    if (r.start <= ordinal && ordinal - r.start <= r.last - r.first) {
      map->cursor = i;
      return r.first + (ordinal - r.start);
    }
    i = i + 1 == n ? 0 : i + 1;
  }
  HX_FAIL("The blocklet number is not found.");
  return 0;
}

u64 zn_blob_map_get_count(const zn_blob_map* map) {
  zn_blob_map_check(map);
  return map->ranges.size();
}

void zn_blob_map_get_range(const zn_blob_map* map, u64 index, u64* first, u64* last, u64* offset,
                           u64* length) {
  zn_blob_map_check(map);
  HX_ASSERT(index < map->ranges.size(), "Range out of bounds.");
  HX_ASSERT(first != nullptr && last != nullptr && offset != nullptr && length != nullptr,
            "NULL input parameters.");
  if (index >= map->ranges.size()) return;
  const zn_blob_map_range& r = map->ranges[index];
  *first = r.first;
  *last = r.last;
  *offset = r.offset;
  *length = r.length;
}

bool zn_blob_map_overlaps(const zn_blob_map* map, u64 offset, u64 length) {
  zn_blob_map_check(map);
  if (length == 0) return false;
  for (const zn_blob_map_range& r : map->ranges) {
    // Relies on ascending offsets: once a range begins at or after the end asked about, later ones
    // do too. Runs appended but not yet completed may break that order.
    if (offset + length <= r.offset) return false;
    if (overlaps(r, offset, length)) return true;
  }
  return false;
}

bool zn_blob_map_contains(const zn_blob_map* map, u64 offset) {
  zn_blob_map_check(map);
  for (const zn_blob_map_range& r : map->ranges) {
    // An empty range never passes both tests, so it holds no byte. The scan visits ranges until a
    // hit and does not depend on their order.
    if (r.offset <= offset && offset < end_of(r)) return true;
  }
  return false;
}

bool zn_blob_map_next_gap(const zn_blob_map* map, u64 position, u64* gap_offset, u64* gap_length) {
  zn_blob_map_check(map);
  HX_ASSERT(gap_offset != nullptr && gap_length != nullptr, "NULL input parameters.");
  const Ranges& ranges = map->ranges;
  // The covered prefix grows by every range that begins inside it or at or
  // before the position; an empty range inside a longer one must not pull
  // its end back, so the prefix keeps the furthest end seen.
  u64 covered = 0;
  u64 i = 0;
  for (; i < ranges.size(); i++) {
    const zn_blob_map_range& r = ranges[i];
    // Stops at the first range with a hole before it that reaches past the position. For [0, 100)
    // and [150, 200), position 20 gives a gap at 100 of length 50, position 120 one at 120 of
    // length 30, and position 150 none.
    if (r.offset > covered && r.offset > position) break;
    HX_ASSERT(i == 0 || ranges[i - 1].offset <= r.offset, "Ranges are not sorted.");
    covered = std::max(covered, end_of(r));
  }
  if (i == ranges.size()) return false;
  const u64 begin = std::max(position, covered);
  *gap_offset = begin;
  *gap_length = ranges[i].offset - begin;
  return true;
}

bool zn_blob_map_find(zn_blob_map* map, u64 position, u64* start_offset, u64* end_offset,
                      u64* first, u64* last, u64* index) {
  zn_blob_map_check(map);
  HX_ASSERT(map->complete, "%s", kNotComplete);
  HX_ASSERT(start_offset != nullptr && end_offset != nullptr && first != nullptr &&
                last != nullptr && index != nullptr,
            "NULL input parameters.");
  const Ranges& ranges = map->ranges;
  const u64 n = ranges.size();
  // Tested before the hint, since no index could be below a count of 0.
  if (n == 0) {
    *index = 0;
    return false;
  }
  HX_ASSERT(*index < n, "Map index out of range.");
  u64 found = n;
  for (u64 i = *index; i < n && ranges[i].offset <= position; i++) {
    if (end_of(ranges[i]) > position) {
      found = i;
      break;
    }
  }
  // Behind the hint, or in a hole: the first range that ends past the
  // position, searched over the whole map so the answer never depends on
  // where the previous call stopped.
  for (u64 i = 0; found == n && i < n; i++) {
    // With [0, 100) and [200, 250), position 120 lies in the hole: the walk above finds nothing,
    // and this one picks the second range, whose start of 200 tells the caller about the hole.
    if (end_of(ranges[i]) > position) found = i;
  }
  if (found == n) {
    *index = 0;
    return false;
  }
  const zn_blob_map_range& r = ranges[found];
  *start_offset = r.offset;
  *end_offset = end_of(r);
  *first = r.first;
  *last = r.last;
  *index = found;
  return true;
}

// Compares rather than subtracts, because a difference of two u64 offsets need not fit an int.
int zn_blob_map_compare_offsets(const zn_blob_map_range* a, const zn_blob_map_range* b) {
  if (a->offset < b->offset) return -1;
  return a->offset > b->offset ? 1 : 0;
}
