// I/O statistics: each adder's counters, the zero-byte rule, NULL objects,
// sums, and eight threads counting into one object.
#include "halvex/disk/hx_iostat.h"

#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/foundation/hx_assert.h"

namespace {

// Field order is the order of every expected row in the cases below. All fields are i64, so a
// swapped pair would still compile.
struct Counters {
  i64 open, seek, read_count, read_bytes, write_count, write_bytes, extend_count, extend_bytes,
      alloc_bytes, alloc_new, alloc_existing, unalloc_bytes, unalloc_count, unused;
  // Comparing the whole set makes a case fail when an adder also touches a counter it should leave
  // alone.
  bool operator==(const Counters&) const = default;
};

// Takes a snapshot through the public getters. The calls have to stay in the field order of
// Counters, since the braces fill it by position.
Counters counters(const iostat* s) {
  return {iostat_get_open_count(s),           iostat_get_seek_count(s),
          iostat_get_read_count(s),           iostat_get_read_bytes(s),
          iostat_get_write_count(s),          iostat_get_write_bytes(s),
          iostat_get_extend_count(s),         iostat_get_extend_bytes(s),
          iostat_get_alloc_bytes(s),          iostat_get_alloc_new_count(s),
          iostat_get_alloc_existing_count(s), iostat_get_unalloc_bytes(s),
          iostat_get_unalloc_count(s),        iostat_get_unused_alloc_bytes(s)};
}

// Runs one adder per case on a fresh object. The alloc new case adds 5 bytes, so alloc_bytes
// becomes 5 and alloc_new 1. A write of 0 bytes still counts as a write, while an extend or alloc
// of 0 bytes leaves even its count at 0.
TEST(IoStat, EachAdderAndTheZeroByteRule) {
  struct Case {
    const char* what;
    std::function<void(iostat*)> add;
    Counters expect;
  } cases[] = {
      {"open",
       [](iostat* s) { iostat_add_open(s, 2); },
       {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"seek",
       [](iostat* s) { iostat_add_seek(s, 1); },
       {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"read",
       [](iostat* s) { iostat_add_read(s, 1, 10); },
       {0, 0, 1, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"write of 0 bytes counts",
       [](iostat* s) { iostat_add_write(s, 1, 0); },
       {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"extend",
       [](iostat* s) { iostat_add_extend(s, 1, 7); },
       {0, 0, 0, 0, 0, 0, 1, 7, 0, 0, 0, 0, 0, 0}},
      {"extend of 0 bytes counts nothing",
       [](iostat* s) { iostat_add_extend(s, 1, 0); },
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"alloc new",
       [](iostat* s) { iostat_add_alloc_new(s, 1, 5); },
       {0, 0, 0, 0, 0, 0, 0, 0, 5, 1, 0, 0, 0, 0}},
      {"alloc existing",
       [](iostat* s) { iostat_add_alloc_existing(s, 1, 6); },
       {0, 0, 0, 0, 0, 0, 0, 0, 6, 0, 1, 0, 0, 0}},
      {"alloc of 0 counts nothing",
       [](iostat* s) { iostat_add_alloc_new(s, 1, 0); },
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"unalloc",
       [](iostat* s) { iostat_add_unalloc(s, 1, 4); },
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 1, 0}},
      {"unused may go negative",
       [](iostat* s) { iostat_add_unused_alloc(s, -3); },
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -3}},
  };
  for (const Case& c : cases) {
    // A new object for each case keeps counts from carrying over, and the comparison relies on it
    // starting at zero.
    iostat* s = iostat_create();
    c.add(s);
    EXPECT_EQ(counters(s), c.expect) << c.what;
    c.add(nullptr);  // NULL: nothing, no assertion
    iostat_destroy(s);
  }
}

// Covers adding one object into another, resetting, NULL arguments and use after finalising.
TEST(IoStat, AddResetAndNull) {
  iostat a, b;
  iostat_initialise(&a);
  iostat_initialise(&b);
  iostat_add_read(&b, 1, 100);
  iostat_add_unused_alloc(&b, -2);
  iostat_add(&a, &b);
  // The second add shows that sums accumulate: 2 x 100 bytes read gives 200, and 2 x -2 unused
  // gives -4, while b keeps its 100.
  iostat_add(&a, &b);
  EXPECT_EQ(iostat_get_read_bytes(&a), 200);
  EXPECT_EQ(iostat_get_unused_alloc_bytes(&a), -4);
  EXPECT_EQ(iostat_get_read_bytes(&b), 100);
  iostat_reset(&a);
  EXPECT_EQ(iostat_get_read_count(&a), 0);
  iostat_add(nullptr, &b);
  iostat_add(&a, nullptr);
  iostat_reset(nullptr);
  iostat_initialise(nullptr);
  iostat_finalise(nullptr);
  // Finalising replaces both guard values, so the next adder on this object raises the MAG1
  // assertion, whose text is captured below.
  iostat_finalise(&a);
  EXPECT_EQ(a.mag1, 0x11263DCDu);
  EXPECT_EQ(a.mag2, 0x15981665u);
  EXPECT_EQ(hx::assertion_message([&] { iostat_add_open(&a, 1); }), "iostat_check: MAG1");
  iostat_finalise(&b);
}

// Each of 8 threads adds 10000 writes of 3 bytes, so 80000 writes and 240000 bytes are expected.
// One lost update would make a total too low.
TEST(IoStat, EightThreadsCountIntoOneObject) {
  iostat* s = iostat_create();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([s] {
      for (int i = 0; i < 10000; i++) {
        iostat_add_write(s, 1, 3);
        iostat_add_seek(s, 1);
      }
    });
  // The totals are read only after all threads have been joined.
  for (auto& t : threads) t.join();
  EXPECT_EQ(iostat_get_write_count(s), 80000);
  EXPECT_EQ(iostat_get_write_bytes(s), 240000);
  EXPECT_EQ(iostat_get_seek_count(s), 80000);
  iostat_destroy(s);
}

}  // namespace
