#include "halvex/containers/hx_merge_sort.h"

#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

namespace {

void sort_run(u8 *records, u64 n, u64 size, u8 *scratch, hx_merge_sort_compare_fn compare) {
  u64 half = n / 2;
  u8 *second = records + half * size;
  if (half > 1) sort_run(records, half, size, scratch, compare);
  if (n - half > 1) sort_run(second, n - half, size, scratch, compare);
  // Taking from the first half on equality keeps equal records in order.
  u8 *a = records;
  u8 *a_end = second;
  u8 *b = second;
  u8 *b_end = records + n * size;
  u8 *out = scratch;
  while (a < a_end && b < b_end) {
    if (compare(a, b) <= 0) {
      std::memcpy(out, a, size);
      a += size;
    } else {
      std::memcpy(out, b, size);
      b += size;
    }
    out += size;
  }
  std::memcpy(out, a, a_end - a);
  out += a_end - a;
  std::memcpy(out, b, b_end - b);
  std::memcpy(records, scratch, n * size);
}

}  // namespace

void hx_merge_sort(void *records, u64 count, u64 record_size, hx_merge_sort_compare_fn compare) {
  if (count < 2) return;
  u64 bytes;
  // A wrapped product would give a scratch buffer too small for the merge.
  if (__builtin_mul_overflow(count, record_size, &bytes)) {
    HX_FAIL("Merge sort size overflow.");
    return;
  }
  auto *scratch = static_cast<u8 *>(mb_allocate(bytes));
  sort_run(static_cast<u8 *>(records), count, record_size, scratch, compare);
  mb_free(scratch);
}
