// The index tree: how the blocklet index divides the space of hash keys
// among its cycles. A binary tree on the bits of the hash key, most
// significant first; its leaves are the cycles. A leaf at depth d (0 to 32)
// owns every key whose top d bits equal its mask (zn_index_mask.h: bits 63
// down are the routing bits). The bit-1 child is the "left" one: first in
// the file, first in the canonical order, and the side a split keeps the old
// number on.
//
// Per cycle the tree keeps the entry count and the split threshold. The
// threshold is a function of the cycle number alone (MT19937 seeded with
// the number plus one draws it in [E x min%, E x max%], E the capacity of a
// cycle), recomputed whenever a leaf gets a number and never stored.
//
// The file "<directory>index_tree.dat", all integers little-endian:
//   u32 cycle count n, u32 node count (2n - 1), the nodes in pre-order
//   (a branch, its bit-1 subtree, its bit-0 subtree), each 9 bytes: branch
//   0x00 and eight zeros, leaf 0xFF, u32 cycle number, u32 entry count;
//   then the MD5 of every byte before it. 24 + 9 x nodes bytes; one cycle
//   gives 33. Written through the atomic replace (zn_wrap_file_replace).
//
// The tree is a cache of what the cycle headers hold: a missing, damaged or
// lying file (wrong size, bad digest, a node type other than 0x00 and 0xFF,
// node count other than 2n - 1, leaves other than n, numbers repeated or out
// of range, paths deeper than 32, records that do not end exactly 16 bytes
// before the digest) reads as "no tree" with a Warning, and the index
// rebuilds it from the cycle headers (zn_index_tree_record_cycle, then
// zn_index_tree_rebuild). No byte of the file reaches an assertion, and the
// cycle array is sized only after the records proved n. A leaf count above
// the capacity E is clamped to E with the Warning "Index tree cycle count
// too high.".
//
// Ownership: the tree owns its nodes, cycle array and path; the settings
// and statistics are borrowed and outlive the tree. Errors are error stacks
// the caller owns (only file I/O fails); structural misuse asserts.
//
// Lookups start from a table of routes over the tree's upper levels (at
// most 2^16 of them, never more than one per cycle), so a lookup in a large
// tree costs a few cache misses, not one per level.
//
// Thread safety: none of its own; the const operations only read, so
// concurrent lookups are safe while nothing changes the tree. The index
// calls every operation under its index object mutex once other threads
// can reach it; create, read, build, rebuild and resize run before that,
// single-threaded.
#ifndef ZARNEL_INDEX_ZN_INDEX_TREE_H
#define ZARNEL_INDEX_ZN_INDEX_TREE_H

#include <vector>

#include "halvex/foundation/hx_types.h"

struct hx_queue_t;
struct log_object;
struct zn_index_statistics;
struct zn_index_tree;  // opaque
struct zn_settings;
struct zn_statistics;

// The tree file's name below the index directory.
inline constexpr const char* ZN_INDEX_TREE_FILE_NAME = "index_tree.dat";
// The deepest a leaf may lie (mask bit count).
inline constexpr u32 ZN_INDEX_TREE_MAX_DEPTH = 32;
// What the tree counts per cycle in the index memory statistic.
inline constexpr u64 ZN_INDEX_TREE_BYTES_PER_CYCLE = 64;

// One leaf in canonical order: its mask, its number now, its canonical
// number, and the split threshold of the cycle numbered `position` now
// (thresholds belong to numbers, so renumbering carries them along).
struct zn_cycle_map_record {
  u64 mask;
  u32 old_number;
  u32 position;
  u64 split_threshold;
};

// ------------------------------------------------------------ life

// A new empty tree (no cycles) for the file "<directory>index_tree.dat";
// `directory` ends with its separator. Statistics may be NULL.
zn_index_tree* zn_index_tree_create(zn_statistics* s, const zn_settings* settings,
                                    const char* directory);
// Frees the nodes, the cycle array and the path. NULL is accepted.
void zn_index_tree_destroy(zn_index_tree* t);
// Depth 0: the guard words; 1: and the counts (no cycles means no root,
// cycles <= nodes, the cycle array as long as the count); 2: and a full walk
// (every slot set, every leaf's mask and bit count those of its path, each
// slot pointing back to its leaf, node shapes, each lookup route leading to
// its node). Asserts on failure.
void zn_index_tree_check(const zn_index_tree* t, u32 depth);

// ------------------------------------------------------------ lookups
// Each runs the count check first. `cycle` must be below the cycle count.

u32 zn_index_tree_get_cycle_count(const zn_index_tree* t);
// The cycle owning the key. REQUIRES: at least one cycle.
u32 zn_index_tree_get_cycle_of_hash(const zn_index_tree* t, u64 key);
bool zn_index_tree_owns_hash(const zn_index_tree* t, u32 cycle, u64 key);
u64 zn_index_tree_get_mask(const zn_index_tree* t, u32 cycle);
u32 zn_index_tree_get_mask_bits(const zn_index_tree* t, u32 cycle);
// The entry count; never above E (set_entries and read clamp).
u64 zn_index_tree_get_entries(const zn_index_tree* t, u32 cycle);
// Stores the count; above E stores E with the Warning "Index tree cycle
// count too high." (log may be NULL).
void zn_index_tree_set_entries(zn_index_tree* t, log_object* log, u32 cycle, u64 count);
u64 zn_index_tree_get_total_entries(const zn_index_tree* t);
// The cycle's split threshold; also for a cycle recorded during a rebuild
// that has no place yet (thresholds belong to numbers).
u64 zn_index_tree_get_split_threshold(const zn_index_tree* t, u32 cycle);
// Entries above the split threshold.
bool zn_index_tree_needs_split(const zn_index_tree* t, u32 cycle);
// The leaf's depth counted in nodes (a root leaf is 1) lies below 32 minus
// the set bits of `frequency_mask` (BlockletIndexFrequency - 1), so the
// routing bits never reach the sample bits.
bool zn_index_tree_can_split(const zn_index_tree* t, u32 cycle, u32 frequency_mask);
// Whether the leaf lies at the tree's greatest depth (cached, recomputed
// when the leaf disagrees with it).
bool zn_index_tree_is_deepest(zn_index_tree* t, u32 cycle);
// The other child of the leaf's parent when that child is a leaf; ~0u when
// it is a branch or the leaf is the root.
u32 zn_index_tree_get_sibling(const zn_index_tree* t, u32 cycle);
// Bytes of the tree file as last read or written, or as estimated by a
// rebuild.
u64 zn_index_tree_get_file_size(const zn_index_tree* t);
// Re-formats a cycle buffer (zn_cycle_reset) with the number, mask bit count
// and mask the tree gives `number`. Asserts "Cycle is NULL!".
void zn_index_tree_init_cycle_header(const zn_index_tree* t, u8* cycle, u32 number);
// Adds 64 bytes per cycle to record->index_memory.
void zn_index_tree_add_statistics(const zn_index_tree* t, zn_index_statistics* record);
// Pushes every leaf's cycle number (u32 elements), breadth first, bit-1
// side first. REQUIRES: a non-empty tree.
void zn_index_tree_queue_leaves(const zn_index_tree* t, hx_queue_t* queue);

// ------------------------------------------------------------ changes of shape

// Replaces the tree by a balanced one of n >= 1 cycles (a subtree of k
// cycles puts floor(k / 2) on its bit-1 side), numbered canonically, every
// count 0. A fresh index and the start of a rebuild.
void zn_index_tree_build(zn_index_tree* t, u32 n);
// Splits the leaf of the cycle whose buffer is given (its header names it):
// the old number stays on the bit-1 side, the new number n (the old count)
// takes the bit-0 side; both start with 0 entries; the buffer's header gets
// the old cycle's new bit count and mask. Returns n. REQUIRES: can_split.
u32 zn_index_tree_split(zn_index_tree* t, u8* cycle);
// After a split: moves each entry of old_cycle to the cycle now owning it
// (old_cycle rebuilt in place, new_cycle initialised by the caller); an
// entry neither owns is dropped with one Warning "Cycle %u body corrupt.
// Fixed.". *old_count and *new_count get the entries placed in each.
void zn_index_tree_split_entries(zn_index_tree* t, log_object* log, u8* old_cycle, u8* new_cycle,
                                 u64* old_count, u64* new_count);
// Folds the last cycle into its sibling: `survivor` is the buffer of the
// bit-1 leaf whose sibling is the leaf of the last cycle, `last` that
// cycle's buffer (its entries are the caller's to move). The parent becomes
// the survivor's leaf with the survivor buffer's entry count; its header
// gets the new bit count and mask. Returns the survivor's number. Asserts
// "Not a left leaf node." and "Not the last cycle number.".
u32 zn_index_tree_merge(zn_index_tree* t, u8* survivor, u8* last);
// The leaves in canonical order (breadth first; a branch taken from the
// queue records the end of its bit-1 spine), *ordered true when every
// number already equals its position. Repeated level-by-level splitting in
// number order yields a canonical tree, which shrinking relies on.
std::vector<zn_cycle_map_record> zn_index_tree_get_order(const zn_index_tree* t, bool* ordered);
// Renumbers: the leaf with each record's mask takes its position and
// threshold. Asserts "Already seen cycle number %u." and "Didn't count each
// cycle once and only once.", then runs the full check.
void zn_index_tree_apply_order(zn_index_tree* t, const std::vector<zn_cycle_map_record>& order);

// ------------------------------------------------------------ rebuild

// Records one cycle header during a rebuild (after zn_index_tree_build(t,
// 1), asserting "Call zn_index_tree_build() first." otherwise): the leaf at
// the header's mask takes the cycle; a cycle whose place is taken by a
// deeper one loses its place. mask_bits above 32 are clamped and the mask
// is cut to them; the count grows to cycle + 1.
void zn_index_tree_record_cycle(zn_index_tree* t, u32 cycle, u32 mask_bits, u64 mask, u64 entries);
// Completes a recorded tree: every cycle without a place gets one (a
// missing child first, then by splitting the first leaf breadth first),
// branches of one child collapse. Logs "Index tree rebuilt." (Warning, with
// "Unfortunately %lu out of %u cycles were lost." when any changed).
// Returns the cycles whose headers and bodies the index must fix, ascending.
std::vector<u32> zn_index_tree_rebuild(zn_index_tree* t, log_object* log);
// Fixes a cycle buffer against the tree: its header's bit count and mask;
// then each bucket's slots, dropping entries past `highest_cluster` (~0u:
// no limit), not owned by the mask, or repeated; a damaged body is rehashed.
// Stores the count in the tree (Debug "Cycle %u had unexpected entry count.
// Fixed." when `report_counts` and it differed). Warnings "Cycle %u header
// corrupt. Fixed." and "Cycle %u body corrupt. Fixed.". True when the
// header, body or count changed.
bool zn_index_tree_fix_cycle(zn_index_tree* t, log_object* log, u8* cycle, bool report_counts,
                             u32 highest_cluster);

// ------------------------------------------------------------ the file

// Writes the file through the atomic replace (full check first). With
// `count_size` the change of length goes to ZN_STAT_DISK. On failure the
// old file is whole and the recorded size unchanged.
u64 zn_index_tree_write(zn_index_tree* t, log_object* log, bool count_size);
// Reads the file. A missing or invalid file is no error: *valid false, a
// Warning, and the tree left empty (no cycles), ready for a rebuild. Any
// other read failure is returned (*valid false, the tree empty).
u64 zn_index_tree_read(zn_index_tree* t, log_object* log, bool* valid);

#endif
