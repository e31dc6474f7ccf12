#include "halvex/containers/hx_merge_sort.h"

#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

namespace {

// Record copies of the common sizes compile to plain moves.
template <u64 SIZE>
struct FixedCopy {
  u64 size() const { return SIZE; }
  void operator()(u8* to, const u8* from) const { std::memcpy(to, from, SIZE); }
};

struct AnyCopy {
  u64 bytes;
  u64 size() const { return bytes; }
  void operator()(u8* to, const u8* from) const { std::memcpy(to, from, bytes); }
};

constexpr u64 SMALL_RUN = 8;      // runs this short are insertion-sorted
constexpr u64 SMALL_RECORD = 64;  // ... when a record fits the stack buffer

// Stable insertion sort of n records in place.
template <class Copy>
void insertion_sort(u8* a, u64 n, Copy copy, hx_merge_sort_compare_fn compare) {
  const u64 size = copy.size();
  u8 held[SMALL_RECORD];
  for (u64 i = 1; i < n; ++i) {
    u8* x = a + i * size;
    if (compare(x - size, x) <= 0) continue;
    copy(held, x);
    u64 j = i;
    do {
      copy(a + j * size, a + (j - 1) * size);
      --j;
    } while (j > 0 && compare(a + (j - 1) * size, held) > 0);
    copy(a + j * size, held);
  }
}

// Sorts the n records of `to` (which `from` holds too) into `to`, using
// `from` as the other buffer: the halves are sorted into `from`, then
// merged back, so each level copies every record once. A record of the
// first half is taken whenever it compares equal: equal records keep their
// input order.
template <class Copy>
void sort_run(u8* from, u8* to, u64 n, Copy copy, hx_merge_sort_compare_fn compare) {
  const u64 size = copy.size();
  if (n <= SMALL_RUN && size <= SMALL_RECORD) {
    insertion_sort(to, n, copy, compare);
    return;
  }
  u64 half = n / 2;
  sort_run(to, from, half, copy, compare);
  sort_run(to + half * size, from + half * size, n - half, copy, compare);
  const u8* a = from;
  const u8* a_end = from + half * size;
  const u8* b = a_end;
  const u8* b_end = from + n * size;
  u8* out = to;
  while (a < a_end && b < b_end) {
    if (compare(a, b) <= 0) {
      copy(out, a);
      a += size;
    } else {
      copy(out, b);
      b += size;
    }
    out += size;
  }
  std::memcpy(out, a, a_end - a);
  out += a_end - a;
  std::memcpy(out, b, b_end - b);
}

template <class Copy>
void sort_all(u8* records, u8* scratch, u64 count, Copy copy, hx_merge_sort_compare_fn compare) {
  std::memcpy(scratch, records, count * copy.size());
  sort_run(scratch, records, count, copy, compare);
}

}  // namespace

void hx_merge_sort(void* records, u64 count, u64 record_size, hx_merge_sort_compare_fn compare) {
  if (count < 2) return;
  u64 bytes;
  // A wrapped product would give a scratch buffer too small for the merge.
  if (__builtin_mul_overflow(count, record_size, &bytes)) {
    HX_FAIL("Merge sort size overflow.");
    return;
  }
  auto* scratch = static_cast<u8*>(mb_allocate(bytes));
  auto* r = static_cast<u8*>(records);
  switch (record_size) {
    case 4:
      sort_all(r, scratch, count, FixedCopy<4>{}, compare);
      break;
    case 8:
      sort_all(r, scratch, count, FixedCopy<8>{}, compare);
      break;
    case 16:
      sort_all(r, scratch, count, FixedCopy<16>{}, compare);
      break;
    default:
      sort_all(r, scratch, count, AnyCopy{record_size}, compare);
      break;
  }
  mb_free(scratch);
}
