#include "halvex/containers/hx_merge_sort.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <sys/mman.h>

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

// Either p or q, by a mask of all ones (q) or zeros (p): a select, not a
// branch, so the compiler keeps it one.
inline const u8* pick(const u8* p, const u8* q, u64 mask) {
  const auto x = reinterpret_cast<uintptr_t>(p);
  const auto y = reinterpret_cast<uintptr_t>(q);
  return reinterpret_cast<const u8*>(x ^ ((x ^ y) & mask));
}

// Merges the sorted runs [a, b) and [b, end) into `out`; the first run is
// no longer than the second and at most one record shorter. On unordered
// input a compare's outcome cannot be predicted, so each step selects
// rather than branches; and two merges run at once, one from the fronts
// (taking the first run's record on a tie) and one from the backs (taking
// the second run's record on a tie), so their compares overlap. Each runs
// as many steps as the first run has records: neither can run off its
// runs, and between them they place every record but, for an odd total,
// one, which is the record left at the front of one of the runs.
template <class Copy>
void merge(const u8* a, const u8* b, const u8* end, u8* out, Copy copy,
           hx_merge_sort_compare_fn compare) {
  const u64 size = copy.size();
  const u64 steps = u64(b - a) / size;
  const u8* fa = a;  // front merge
  const u8* fb = b;
  u8* fo = out;
  const u8* ba = b - size;  // back merge
  const u8* bb = end - size;
  u8* bo = out + u64(end - a) - size;
  for (u64 i = 0; i < steps; ++i) {
    const u64 front_b = 0 - u64(compare(fa, fb) > 0);
    const u64 back_a = 0 - u64(compare(ba, bb) > 0);
    copy(fo, pick(fa, fb, front_b));
    copy(bo, pick(bb, ba, back_a));
    fa += size & ~front_b;
    fb += size & front_b;
    fo += size;
    ba -= size & back_a;
    bb -= size & ~back_a;
    bo -= size;
  }
  if (fo == bo) copy(fo, fa <= ba ? fa : fb);
}

// Sorts the n records of `to` (which `from` holds too) into `to`, using
// `from` as the other buffer: the halves are sorted into `from`, then
// merged back, so each level copies every record once. A record of the
// first half is taken whenever it compares equal: equal records keep their
// input order.
template <class Copy>
void sort_run(u8* from, u8* to, u64 n, Copy copy, hx_merge_sort_compare_fn compare) {
  const u64 size = copy.size();
  if (n < 2) return;  // records too large for the insertion sort reach 1
  if (n <= SMALL_RUN && size <= SMALL_RECORD) {
    insertion_sort(to, n, copy, compare);
    return;
  }
  u64 half = n / 2;
  sort_run(to, from, half, copy, compare);
  sort_run(to + half * size, from + half * size, n - half, copy, compare);
  merge(from, from + half * size, from + n * size, to, copy, compare);
}

template <class Copy>
void sort_all(u8* records, u8* scratch, u64 count, Copy copy, hx_merge_sort_compare_fn compare) {
  std::memcpy(scratch, records, count * copy.size());
  sort_run(scratch, records, count, copy, compare);
}

// A large scratch buffer is touched end to end at once: asking for huge
// pages turns thousands of page faults into a few. Only a hint; where
// refused, nothing changes.
void advise_huge_pages(u8* buffer, u64 bytes) {
  constexpr u64 HUGE = u64{2} << 20;
  if (bytes < 2 * HUGE) return;
  const auto start = (reinterpret_cast<uintptr_t>(buffer) + HUGE - 1) & ~uintptr_t{HUGE - 1};
  const auto end = (reinterpret_cast<uintptr_t>(buffer) + bytes) & ~uintptr_t{HUGE - 1};
  if (end <= start) return;
  const int saved = errno;
  madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  errno = saved;
}

}  // namespace

void hx_merge_sort(void* records, u64 count, u64 record_size, hx_merge_sort_compare_fn compare) {
  if (count < 2 || record_size == 0) return;  // nothing to move
  u64 bytes;
  // A wrapped product would give a scratch buffer too small for the merge.
  if (__builtin_mul_overflow(count, record_size, &bytes)) {
    HX_FAIL("Merge sort size overflow.");
    return;
  }
  auto* scratch = static_cast<u8*>(mb_allocate(bytes));
  advise_huge_pages(scratch, bytes);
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
    case 32:
      sort_all(r, scratch, count, FixedCopy<32>{}, compare);
      break;
    default:
      sort_all(r, scratch, count, AnyCopy{record_size}, compare);
      break;
  }
  mb_free(scratch);
}
