// The BLOB map: which byte ranges of one BLOB are held by which blocklet
// numbers.
//
// A blocklet has a number (its index in the stored list, the order of
// adding) and a byte range of the BLOB; its position is its index in
// offset order. The map keeps runs of blocklets that follow each other both
// in bytes and in numbers as one range {first, last, start, offset,
// length}. A BLOB object fills it blocklet by blocklet while storing (to
// refuse overwrites and find holes), or rebuilds it from its stored list
// before reading a non-linear BLOB (to turn positions into numbers and
// offsets into blocklets).
//
// Two ways of filling:
//   - zn_blob_map_add, one new blocklet at a time: the ranges stay in
//     ascending offset order and coalesce as numbers and bytes continue
//     each other. Complete is not called after adds.
//   - zn_blob_map_add_range, whole runs as walked from a stored list, in
//     any order, then zn_blob_map_complete_start_numbers once: it sorts the
//     runs by offset, checks each against the runs before it, and numbers
//     their start positions. The runs come from disk, so an overlap is
//     error 6 there, never an assertion.
//
// A range of length 0 overlaps nothing (meta-data blocklets have no bytes
// of their own). Two byte ranges overlap when their half-open intervals
// [offset, offset + length) meet.
//
// Misuse asserts (never stored input): NULL or damaged maps ("BLOB map is
// NULL.", "BLOB map MAG1.", "BLOB map MAG2."), an overlapping add ("Overlaps
// are not supported."), completing twice, ordinal look-ups and finds before
// completing, a range index or hint out of bounds, missing outputs (texts
// below).
//
// Thread safety: none; the BLOB object that owns the map guards it with its
// own mutex.
#ifndef ZARNEL_BLOB_ZN_BLOB_MAP_H
#define ZARNEL_BLOB_ZN_BLOB_MAP_H

#include "halvex/foundation/hx_types.h"

struct zn_blob_map;

// One run of blocklets, contiguous both in numbers and in bytes.
struct zn_blob_map_range {
  u64 first;   // first blocklet number of the run
  u64 last;    // last blocklet number of the run (inclusive)
  u64 start;   // positions before the run; valid once complete
  u64 offset;  // BLOB byte offset where the run begins
  u64 length;  // bytes covered by the run
};

// ------------------------------------------------------------ the map

// An empty map, not complete. Never NULL (allocation failure is fatal, as
// for every object of the store).
zn_blob_map* zn_blob_map_create();
// Frees the map; its guard words are complemented first, so a stale
// pointer asserts.
void zn_blob_map_destroy(zn_blob_map* map);
// Asserts on NULL or damaged guard words.
void zn_blob_map_check(const zn_blob_map* map);

// Removes every range and clears the complete flag (the cursor goes to 0).
void zn_blob_map_clear(zn_blob_map* map);
// Whether the start positions are valid: complete_start_numbers succeeded
// and nothing was added since.
bool zn_blob_map_is_complete(const zn_blob_map* map);

// ------------------------------------------------------------ filling

// Records one new blocklet `number` at [offset, offset + length), keeping
// offset order: extends the range it continues in both bytes and numbers
// (and joins that range with its neighbour when the new blocklet closes
// the gap between them), else inserts a range of its own. Clears the
// complete flag. REQUIRES: a blocklet of length > 0 overlaps no range
// (asserts "Overlaps are not supported."; callers ask
// zn_blob_map_overlaps first); offset + length does not wrap.
void zn_blob_map_add(zn_blob_map* map, u64 number, u64 offset, u64 length);

// Appends the run of blocklets first..last at [offset, offset + length),
// as walked from a stored list: no ordering, no coalescing, no overlap
// test (complete_start_numbers checks them all at once). Clears the
// complete flag. REQUIRES: first <= last (asserts "Bad BLOB map range.").
void zn_blob_map_add_range(zn_blob_map* map, u64 first, u64 last, u64 offset, u64 length);

// Sorts the ranges by ascending offset (stable: equal offsets keep their
// order), gives each the count of blocklets in the ranges before it and
// sets the complete flag. Returns 0, or, when two non-empty ranges overlap
// or a range's end passes 2^64 (only stored lists that contradict
// themselves do that), an error stack of code 6 ("Overlaps are not
// supported.") with the map cleared. REQUIRES: not complete (asserts
// "Complete start numbers already called.").
u64 zn_blob_map_complete_start_numbers(zn_blob_map* map);

// ------------------------------------------------------------ questions

// The blocklet number at position `ordinal` (offset order). Looks from the
// range of the previous hit onward, wrapping, so ascending look-ups test
// one range each. REQUIRES: complete ("Complete start numbers has not been
// called."); ordinal below the blocklet count of the ranges ("The blocklet
// number is not found.").
u64 zn_blob_map_get_blocklet_number(zn_blob_map* map, u64 ordinal);

// Number of ranges.
u64 zn_blob_map_get_count(const zn_blob_map* map);
// Range `index`. REQUIRES: index < count ("Range out of bounds."), every
// output non-NULL ("NULL input parameters.").
void zn_blob_map_get_range(const zn_blob_map* map, u64 index, u64* first, u64* last, u64* offset,
                           u64* length);

// Whether a range overlaps [offset, offset + length); false for length 0.
bool zn_blob_map_overlaps(const zn_blob_map* map, u64 offset, u64 length);
// Whether a range holds the byte at `offset`.
bool zn_blob_map_contains(const zn_blob_map* map, u64 offset);

// The first uncovered gap that ends after `position`: before the first
// range when it does not start at 0, or between two ranges. *gap_offset is
// the larger of position and the gap's start, *gap_length reaches to the
// next range. The space after the last range is no gap; an empty map has
// none. Returns whether a gap was found (outputs untouched otherwise).
// REQUIRES: ranges in offset order ("Ranges are not sorted."), outputs
// non-NULL.
bool zn_blob_map_next_gap(const zn_blob_map* map, u64 position, u64* gap_offset, u64* gap_length);

// The range holding byte `position`: walks forward from *index while
// ranges begin at or before the position, taking the first whose end
// passes it; failing that, the first range of the map whose end passes the
// position (after a hole it begins past the position: the caller sees that
// in *start_offset). The answer does not depend on the hint, only the cost
// does: a walk in offset order tests about one range per call. Fills [*start_offset, *end_offset),
// *first, *last, sets *index to the range (the hint for the next call) and returns true; else sets
// *index to 0 and returns false (an empty map too). REQUIRES: complete (as above); *index < count
// ("Map index out of range."); outputs non-NULL.
bool zn_blob_map_find(zn_blob_map* map, u64 position, u64* start_offset, u64* end_offset,
                      u64* first, u64* last, u64* index);

// -1, 0 or 1 by ascending offset: the map's sort order.
int zn_blob_map_compare_offsets(const zn_blob_map_range* a, const zn_blob_map_range* b);

#endif
