/*
 * Orders arrays of blocklet sort records and sizes the batches they are handled in. Each public
 * sort pairs one comparator with a shared wrapper that checks the element size before the
 * comparators cast raw elements to records.
 */
#include "zarnel/blob/zn_sort_blocklet.h"

#include <algorithm>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"

namespace {

// Compares instead of subtracting, because a u64 difference need not fit the int result.
template <class T>
int order(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

const zn_blocklet_sort_record& record(const void* p) {
  return *static_cast<const zn_blocklet_sort_record*>(p);
}

int by_cluster(const void* pa, const void* pb) {
  const auto& a = record(pa);
  const auto& b = record(pb);
  if (int c = order(a.cluster_header_position, b.cluster_header_position)) return c;
  if (int c = order(a.cluster_number, b.cluster_number)) return c;
  return order(a.partial_hash, b.partial_hash);
}

int by_position(const void* pa, const void* pb) {
  const auto& a = record(pa);
  const auto& b = record(pb);
  if (int c = order(a.cluster_header_position, b.cluster_header_position)) return c;
  return order(a.blocklet_number, b.blocklet_number);
}

int by_number(const void* pa, const void* pb) {
  return order(record(pa).blocklet_number, record(pb).blocklet_number);
}

// The swapped arguments make the order descending: for keys 5 and 9 it returns 1, so 9 goes first.
int by_group(const void* pa, const void* pb) {
  return order(record(pb).group_key, record(pa).group_key);
}

void sort(array_t* records, array_compare_fn compare) {
  HX_ASSERT(
      records != nullptr && array_get_element_size(records) == sizeof(zn_blocklet_sort_record),
      "Invalid array size.");
  array_sort(records, compare);
}

}  // namespace

void zn_sort_blocklets_by_cluster(array_t* records) { sort(records, by_cluster); }
void zn_sort_blocklets_by_position(array_t* records) { sort(records, by_position); }
void zn_sort_blocklets_by_number(array_t* records) { sort(records, by_number); }
void zn_sort_blocklets_by_group(array_t* records) { sort(records, by_group); }

// The floor of 1 keeps a tiny buffer progressing: 16 / 32 is 0, raised to 1. A count of 0 still
// gives 0.
u64 zn_sort_blocklet_batch_count(u64 count, u64 buffer_bytes) {
  return std::min(count, std::max<u64>(1, buffer_bytes / sizeof(zn_blocklet_sort_record)));
}
