// The BLOB map: adds as tables of steps with the ranges they leave, the
// rebuild of stored runs and what it refuses, gaps and finds, and a model
// of the same BLOB kept as a std::map of intervals under random add orders.
#include "zarnel/blob/zn_blob_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"

namespace {
namespace zn_blob_map_test {

// One call of zn_blob_map_add, its fields in the order of that call's arguments: {2, 250, 50} is
// blocklet number 2 over bytes 250 to 299.
struct Blocklet {
  u64 number;
  u64 offset;
  u64 length;
};

// {first, last, offset, length}: a range as the tests compare it.
struct Span {
  // Numbers are inclusive at both ends and bytes are half-open, so {0, 2, 0, 300} is blocklets 0,
  // 1 and 2 over bytes 0 to 299.
  u64 first, last, offset, length;
  bool operator==(const Span& o) const {
    return first == o.first && last == o.last && offset == o.offset && length == o.length;
  }
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of Span.
// A failed comparison then prints {0..2 @0+300} and not raw bytes.
void PrintTo(const Span& r, std::ostream* os) {
  *os << "{" << r.first << ".." << r.last << " @" << r.offset << "+" << r.length << "}";
}

// Reads the ranges by index, in the map's own order. Comparing the result with a vector therefore
// checks the order of the ranges as well as their contents.
std::vector<Span> runs(const zn_blob_map* map) {
  std::vector<Span> out;
  for (u64 i = 0; i < zn_blob_map_get_count(map); i++) {
    Span r{};
    zn_blob_map_get_range(map, i, &r.first, &r.last, &r.offset, &r.length);
    out.push_back(r);
  }
  return out;
}

// Owns one map for a test.
class Map {
 public:
  Map() : map_(zn_blob_map_create()) {}
  ~Map() { zn_blob_map_destroy(map_); }
  // A copy would destroy the same map a second time.
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;
  zn_blob_map* get() const { return map_; }

 private:
  zn_blob_map* map_;  // the map under test
};

// Two neighbours join only when both their numbers and their bytes continue. Ranges are listed by
// offset and not by number, which is why the row with the hole expects number 1 at offset 0 ahead
// of number 0 at offset 500.
TEST(ZnBlobMap, AddsCoalesceRunsOfNumbersAndBytes) {
  const struct {
    const char* what;
    std::vector<Blocklet> adds;
    std::vector<Span> ranges;
  } cases[] = {
      {"written front to back", {{0, 0, 100}, {1, 100, 150}, {2, 250, 50}}, {{0, 2, 0, 300}}},
      {"numbers not consecutive",
       {{0, 0, 100}, {1, 100, 150}, {2, 250, 50}, {5, 300, 40}},
       {{0, 2, 0, 300}, {5, 5, 300, 40}}},
      {"the gap filled last joins all three",
       {{0, 0, 100}, {2, 200, 100}, {1, 100, 100}},
       {{0, 2, 0, 300}}},
      {"extended at its front", {{1, 100, 100}, {0, 0, 100}}, {{0, 1, 0, 200}}},
      {"bytes continue, numbers do not",
       {{3, 100, 100}, {0, 0, 100}},
       {{0, 0, 0, 100}, {3, 3, 100, 100}}},
      {"inserted before, with a hole",
       {{0, 500, 10}, {1, 0, 10}},
       {{1, 1, 0, 10}, {0, 0, 500, 10}}},
      {"inserted between",
       {{0, 0, 10}, {1, 500, 10}, {2, 100, 10}},
       {{0, 0, 0, 10}, {2, 2, 100, 10}, {1, 1, 500, 10}}},
      {"meta-data then its data", {{0, 4096, 0}, {1, 4096, 100}}, {{0, 1, 4096, 100}}},
      {"meta-data inside a run stays apart",
       {{0, 0, 8192}, {1, 4096, 0}, {2, 8192, 8}},
       {{0, 0, 0, 8192}, {1, 1, 4096, 0}, {2, 2, 8192, 8}}},
  };
  for (const auto& c : cases) {
    Map m;
    // The order of the adds is what a row tests. In the row that fills a gap, number 1 arrives
    // last, begins at 100 where number 0 ends and ends at 200 where number 2 begins, so three
    // blocklets become one range.
    for (const Blocklet& b : c.adds) zn_blob_map_add(m.get(), b.number, b.offset, b.length);
    EXPECT_EQ(runs(m.get()), c.ranges) << c.what;
    // Adds alone do not complete a map, even when they leave a single range.
    EXPECT_FALSE(zn_blob_map_is_complete(m.get())) << c.what;
  }
}

TEST(ZnBlobMap, OverlappingAddsAreRefused) {
  const struct {
    const char* what;
    Blocklet add;
  } cases[] = {
      {"same bytes", {9, 100, 100}},
      {"ends inside", {9, 50, 60}},
      {"starts inside", {9, 199, 10}},
      {"covers it", {9, 0, 1000}},
  };
  for (const auto& c : cases) {
    Map m;
    // Each row meets one range over bytes 100 to 199, in a fresh map so that no refused add can
    // influence the next row.
    zn_blob_map_add(m.get(), 0, 100, 100);
    // The query and the add must agree: what the query reports as an overlap, the add refuses.
    EXPECT_TRUE(zn_blob_map_overlaps(m.get(), c.add.offset, c.add.length)) << c.what;
    EXPECT_EQ(hx::assertion_message(
                  [&] { zn_blob_map_add(m.get(), c.add.number, c.add.offset, c.add.length); }),
              "Overlaps are not supported.")
        << c.what;
  }
  Map m;
  zn_blob_map_add(m.get(), 0, 100, 100);
  zn_blob_map_add(m.get(), 1, 150, 0);  // an empty blocklet overlaps nothing
  EXPECT_FALSE(zn_blob_map_overlaps(m.get(), 150, 0));
  // The ends are half-open: [0, 100) stops where the range begins, and [200, 205) below starts
  // where it ends, so neither touches it.
  EXPECT_FALSE(zn_blob_map_overlaps(m.get(), 0, 100));
  EXPECT_FALSE(zn_blob_map_overlaps(m.get(), 200, 5));
}

TEST(ZnBlobMap, RebuiltRunsAreSortedAndNumbered) {
  Map m;
  // Runs in number order, as a walk of a stored list finds them.
  zn_blob_map_add_range(m.get(), 0, 1, 300, 200);
  // This later run lies at a lower offset than the one before it, so completing has to sort: 2..4
  // at 0 ends up ahead of 0..1 at 300.
  zn_blob_map_add_range(m.get(), 2, 4, 0, 300);
  zn_blob_map_add_range(m.get(), 5, 5, 500, 0);
  // Shares offset 500 with the empty run above, which must sort first. The two continue each other
  // in numbers and bytes, yet the rebuild keeps them as separate ranges.
  zn_blob_map_add_range(m.get(), 6, 6, 500, 10);
  ASSERT_EQ(zn_blob_map_complete_start_numbers(m.get()), 0u);
  EXPECT_TRUE(zn_blob_map_is_complete(m.get()));
  EXPECT_EQ(runs(m.get()),
            (std::vector<Span>{{2, 4, 0, 300}, {0, 1, 300, 200}, {5, 5, 500, 0}, {6, 6, 500, 10}}));
  // The blocklet number at each position, positions counting blocklets in offset order. The run
  // 2..4 fills positions 0 to 2, so position 3 is number 0.
  const u64 numbers[] = {2, 3, 4, 0, 1, 5, 6};
  for (u64 p = 0; p < 7; p++) EXPECT_EQ(zn_blob_map_get_blocklet_number(m.get(), p), numbers[p]);
  // Backwards too: the cursor wraps.
  for (u64 p = 7; p-- > 0;) EXPECT_EQ(zn_blob_map_get_blocklet_number(m.get(), p), numbers[p]);
  // Seven blocklets take positions 0 to 6, so 7 is the first one out of range.
  EXPECT_EQ(hx::assertion_message([&] { zn_blob_map_get_blocklet_number(m.get(), 7); }),
            "The blocklet number is not found.");
  // An add reopens the map: positions are no longer known.
  zn_blob_map_add(m.get(), 7, 510, 5);
  EXPECT_FALSE(zn_blob_map_is_complete(m.get()));
}

// Runs a stored list that contradicts itself can give: each is error 6,
// never an assertion, and leaves the map empty and not complete.
TEST(ZnBlobMap, ContradictoryRunsAreErrorSix) {
  // The largest u64. A run at kTop - 10 of length 100 ends at 89 after wrapping, so comparing ends
  // alone would not notice it.
  const u64 kTop = ~0ull;
  const struct {
    const char* what;
    // In the row with the long run, the empty run at 100 sits between 0..999 and the run at 900.
    // Comparing each run only with its direct neighbour would see an end of 100 and accept 900, so
    // the furthest end so far has to count.
    std::vector<Span> runs;
  } cases[] = {
      {"neighbours overlap", {{0, 0, 0, 100}, {1, 1, 50, 100}}},
      {"same offset twice", {{0, 0, 0, 100}, {1, 1, 0, 100}}},
      {"inside a long earlier run", {{0, 0, 0, 1000}, {1, 1, 100, 0}, {2, 2, 900, 50}}},
      {"out of order, overlapping", {{0, 0, 500, 100}, {1, 1, 0, 10}, {2, 2, 550, 10}}},
      {"end past the last offset", {{0, 0, kTop - 10, 100}}},
  };
  for (const auto& c : cases) {
    Map m;
    for (const Span& r : c.runs)
      zn_blob_map_add_range(m.get(), r.first, r.last, r.offset, r.length);
    // Adding the runs raises nothing; the contradiction is reported here, when the map is
    // completed.
    const u64 es = zn_blob_map_complete_start_numbers(m.get());
    ASSERT_NE(es, 0u) << c.what;
    EXPECT_EQ(es_code(es), ZN_ERROR_CORRUPTION) << c.what;
    // rfind from position 0 is a test for a prefix, so the message may carry details after this
    // text.
    EXPECT_EQ(std::string(es_message(es, 0)).rfind("Overlaps are not supported.", 0), 0u) << c.what;
    // Freed only after the code and the message have been read from it.
    es_free(es);
    EXPECT_FALSE(zn_blob_map_is_complete(m.get())) << c.what;
    EXPECT_EQ(zn_blob_map_get_count(m.get()), 0u) << c.what;
  }
}

TEST(ZnBlobMap, MisuseAsserts) {
  // Outputs shared by the rows. The row with the bad hint leaves index at 1, which does no harm
  // only because the row after it does not read index.
  u64 a = 0, b = 0, c = 0, d = 0, index = 0;
  const struct {
    const char* what;
    // A plain function pointer: the lambdas capture nothing and so receive the outputs as
    // arguments.
    void (*act)(zn_blob_map*, u64*, u64*, u64*, u64*, u64*);
    const char* message;
  } cases[] = {
      {"ordinal before completing",
       [](zn_blob_map* m, u64*, u64*, u64*, u64*, u64*) { zn_blob_map_get_blocklet_number(m, 0); },
       "Complete start numbers has not been called."},
      {"find before completing",
       [](zn_blob_map* m, u64* a, u64* b, u64* c, u64* d, u64* i) {
         zn_blob_map_find(m, 0, a, b, c, d, i);
       },
       "Complete start numbers has not been called."},
      {"completing twice",
       [](zn_blob_map* m, u64*, u64*, u64*, u64*, u64*) {
         // The first completion has to succeed, or the row would not be testing the second one.
         EXPECT_EQ(zn_blob_map_complete_start_numbers(m), 0u);
         zn_blob_map_complete_start_numbers(m);
       },
       "Complete start numbers already called."},
      {"range past the count",
       [](zn_blob_map* m, u64* a, u64* b, u64* c, u64* d, u64*) {
         // The map holds one range, at index 0, so index 1 is the first one past the count.
         zn_blob_map_get_range(m, 1, a, b, c, d);
       },
       "Range out of bounds."},
      {"missing output",
       [](zn_blob_map* m, u64* a, u64* b, u64* c, u64*, u64*) {
         zn_blob_map_get_range(m, 0, a, b, c, nullptr);
       },
       "NULL input parameters."},
      {"hint past the count",
       [](zn_blob_map* m, u64* a, u64* b, u64* c, u64* d, u64* i) {
         EXPECT_EQ(zn_blob_map_complete_start_numbers(m), 0u);
         *i = 1;
         zn_blob_map_find(m, 0, a, b, c, d, i);
       },
       "Map index out of range."},
      {"run ending before it begins",
       [](zn_blob_map* m, u64*, u64*, u64*, u64*, u64*) { zn_blob_map_add_range(m, 3, 2, 0, 1); },
       "Bad BLOB map range."},
  };
  for (const auto& k : cases) {
    Map m;
    // Each row starts from one range, number 0 over bytes 0 to 99, in a map that is not completed.
    zn_blob_map_add(m.get(), 0, 0, 100);
    EXPECT_EQ(hx::assertion_message([&] { k.act(m.get(), &a, &b, &c, &d, &index); }), k.message)
        << k.what;
  }
  EXPECT_EQ(hx::assertion_message([] { zn_blob_map_check(nullptr); }), "BLOB map is NULL.");
}

TEST(ZnBlobMap, NextGap) {
  const struct {
    const char* what;
    std::vector<Blocklet> adds;
    // Where the search starts. A gap that began earlier is cut to this point: from 150 in the hole
    // 100 to 199 the answer is offset 150, length 50.
    u64 position;
    bool found;
    // In the row with the empty range, its end at 4096 must not be taken for the end of the
    // covered bytes. The run around it reaches 8192, and 9000 - 8192 leaves a gap of 808.
    u64 gap_offset, gap_length;
  } cases[] = {
      {"before a first range at 512", {{0, 512, 100}}, 0, true, 0, 512},
      {"from the start of the first hole", {{0, 0, 100}, {1, 200, 100}}, 0, true, 100, 100},
      {"from inside a hole", {{0, 0, 100}, {1, 200, 100}}, 150, true, 150, 50},
      {"none after the last range", {{0, 0, 100}, {1, 200, 100}}, 200, false, 0, 0},
      {"none past the end", {{0, 0, 100}}, 5000, false, 0, 0},
      {"an empty map has none", {}, 0, false, 0, 0},
      {"an empty range inside a run covers up to the run's end",
       {{0, 0, 8192}, {1, 4096, 0}, {2, 9000, 10}},
       0,
       true,
       8192,
       808},
  };
  for (const auto& c : cases) {
    Map m;
    for (const Blocklet& b : c.adds) zn_blob_map_add(m.get(), b.number, b.offset, b.length);
    // Start at 0, the value that rows without a gap expect to find here afterwards.
    u64 offset = 0, length = 0;
    EXPECT_EQ(zn_blob_map_next_gap(m.get(), c.position, &offset, &length), c.found) << c.what;
    EXPECT_EQ(offset, c.gap_offset) << c.what;
    EXPECT_EQ(length, c.gap_length) << c.what;
  }
}

// The hint may change how the range is looked up but not which one is answered. The map has bytes
// 0 to 99, 200 to 299 and 400 to 499, and a position in a hole gives the range behind it, as 300
// gives index 2.
TEST(ZnBlobMap, FindTakesAnyHint) {
  Map m;
  zn_blob_map_add_range(m.get(), 0, 0, 0, 100);
  zn_blob_map_add_range(m.get(), 1, 4, 200, 100);
  zn_blob_map_add_range(m.get(), 5, 5, 400, 100);
  ASSERT_EQ(zn_blob_map_complete_start_numbers(m.get()), 0u);
  const struct {
    u64 position;
    bool found;
    u64 index;  // range answered
  } cases[] = {
      {0, true, 0},   {99, true, 0},  {100, true, 1},  // in the hole: the range after it
      {250, true, 1}, {300, true, 2}, {499, true, 2}, {500, false, 0},
  };
  for (const auto& c : cases) {
    for (u64 hint = 0; hint < 3; hint++) {
      u64 start = 0, end = 0, first = 0, last = 0, index = hint;
      EXPECT_EQ(zn_blob_map_find(m.get(), c.position, &start, &end, &first, &last, &index), c.found)
          << c.position << " hint " << hint;
      // Checked before the rows without a range are skipped: a failed find sets the index to 0
      // whatever the hint was.
      EXPECT_EQ(index, c.index) << c.position << " hint " << hint;
      if (!c.found) continue;
      u64 offset = 0, length = 0, f = 0, l = 0;
      zn_blob_map_get_range(m.get(), c.index, &f, &l, &offset, &length);
      EXPECT_EQ(start, offset);
      EXPECT_EQ(end, offset + length);
      EXPECT_EQ(first, f);
      EXPECT_EQ(last, l);
    }
  }
  Map empty;
  // Completing a map without ranges succeeds. The find below accepts hint 0 although there is no
  // range 0, and answers false.
  ASSERT_EQ(zn_blob_map_complete_start_numbers(empty.get()), 0u);
  u64 start = 0, end = 0, first = 0, last = 0, index = 0;
  EXPECT_FALSE(zn_blob_map_find(empty.get(), 0, &start, &end, &first, &last, &index));
}

// The model: offset -> {length, number} of every blocklet added so far.
using Model = std::map<u64, std::pair<u64, u64>>;

// Blocklets do not overlap, so only the last one beginning at or before the offset can hold it.
// With blocklets at 0 and 200 of length 100, offset 150 steps back to 0, whose end at 100 is too
// early.
bool model_covers(const Model& model, u64 offset) {
  auto it = model.upper_bound(offset);
  if (it == model.begin()) return false;
  --it;
  return offset < it->first + it->second.first;
}

bool model_overlaps(const Model& model, u64 offset, u64 length) {
  // Without this, an empty range at 150 would pass the test below against a blocklet over 100 to
  // 199.
  if (length == 0) return false;
  for (const auto& [o, v] : model)
    if (o < offset + length && offset < o + v.first) return true;
  return false;
}

// The maximal runs, contiguous in numbers and bytes, in offset order.
std::vector<Span> model_runs(const Model& model) {
  std::vector<Span> out;
  for (const auto& [o, v] : model) {
    // Both conditions are needed: the blocklet begins where the run's bytes end, and its number
    // follows the run's last.
    if (!out.empty() && out.back().offset + out.back().length == o &&
        out.back().last + 1 == v.second) {
      out.back().length += v.first;
      out.back().last = v.second;
    } else {
      out.push_back(Span{v.second, v.second, o, v.first});
    }
  }
  return out;
}

// A BLOB of blocklets with holes between some of them, added in an order
// that keeps some runs (so ranges coalesce) and breaks others.
TEST(ZnBlobMap, AgreesWithAModelOfIntervals) {
  // The seed fixes the layout, the add order and the queries, so the seed printed with a failure
  // reproduces it.
  for (u32 seed = 1; seed <= 40; seed++) {
    std::mt19937_64 rng(seed);
    // Gives 0 to n - 1; n must not be 0.
    auto draw = [&](u64 n) { return static_cast<u64>(rng() % n); };
    const u64 count = 1 + draw(80);
    std::vector<std::pair<u64, u64>> layout;  // offset, length in offset order
    // A non-zero start leaves a gap before the first blocklet.
    u64 at = draw(2) == 0 ? 0 : 1 + draw(50);
    for (u64 i = 0; i < count; i++) {
      // At least 1, since the model is keyed by offset and an empty blocklet would share its key
      // with the next one.
      const u64 length = 1 + draw(100);
      layout.emplace_back(at, length);
      at += length + (draw(4) == 0 ? 1 + draw(30) : 0);
    }
    // Leaves room behind the last blocklet, so that queries also fall where nothing follows.
    const u64 blob_end = at + 64;
    // Shuffle chunks, keeping each chunk's blocklets in order.
    std::vector<std::vector<u64>> chunks;
    for (u64 i = 0; i < count;) {
      const u64 n = std::min(count - i, 1 + draw(6));
      chunks.emplace_back();
      for (u64 k = 0; k < n; k++) chunks.back().push_back(i + k);
      i += n;
    }
    std::shuffle(chunks.begin(), chunks.end(), rng);
    // A store numbers blocklets in the order of adding; numbering them in
    // offset order instead, under a random add order, is what makes runs
    // grow at their fronts and join across a filled gap.
    const bool numbered_by_offset = seed % 2 == 0;

    Map m;
    Model model;
    // Either way of numbering uses each of 0 to count - 1 once, so the vector ends up filled
    // without holes.
    std::vector<std::pair<u64, u64>> by_number(count);  // offset, length of each number
    u64 added = 0;
    for (const auto& chunk : chunks) {
      for (u64 slot : chunk) {
        const auto [offset, length] = layout[slot];
        // If slots 3, 4 and 0 are added first, they become numbers 3, 4 and 0 under an even seed
        // and 0, 1 and 2 under an odd one.
        const u64 number = numbered_by_offset ? slot : added;
        added++;
        ASSERT_FALSE(zn_blob_map_overlaps(m.get(), offset, length)) << seed;
        zn_blob_map_add(m.get(), number, offset, length);
        model[offset] = {length, number};
        by_number[number] = {offset, length};
      }
      ASSERT_EQ(runs(m.get()), model_runs(model)) << "seed " << seed;
      for (int q = 0; q < 20; q++) {
        const u64 offset = draw(blob_end);
        const u64 length = draw(120);
        EXPECT_EQ(zn_blob_map_contains(m.get(), offset), model_covers(model, offset))
            << "seed " << seed << " offset " << offset;
        EXPECT_EQ(zn_blob_map_overlaps(m.get(), offset, length),
                  model_overlaps(model, offset, length))
            << "seed " << seed << " [" << offset << ", +" << length << ")";
        u64 gap = 0, gap_length = 0;
        const bool found = zn_blob_map_next_gap(m.get(), offset, &gap, &gap_length);
        // The model's answer: the first uncovered byte at or after the
        // offset that still has a blocklet after it.
        u64 p = offset;
        while (model_covers(model, p)) p++;
        // p is not covered, so the next blocklet to begin is also where the gap ends. Without one
        // there is no gap to report, only the open end of the BLOB.
        auto next = model.upper_bound(p);
        ASSERT_EQ(found, next != model.end()) << "seed " << seed << " position " << offset;
        if (found) {
          EXPECT_EQ(gap, p) << "seed " << seed;
          EXPECT_EQ(gap + gap_length, next->first) << "seed " << seed;
        }
      }
    }

    // The rebuild: runs walked in number order, then completed once.
    Map rebuilt;
    // The first number of the run still being collected.
    u64 first = 0;
    for (u64 n = 1; n <= count; n++) {
      const auto [o, l] = by_number[n - 1];
      // The run goes on while the next number begins where this one ends; the bound comes first
      // because by_number[count] does not exist. With blocklets {0, 10}, {10, 5} and {40, 5}, n =
      // 1 continues, n = 2 stores 0..1 at 0 with length 15, and n = 3 stores 2..2 at 40.
      if (n < count && by_number[n].first == o + l) continue;
      const u64 run_offset = by_number[first].first;
      zn_blob_map_add_range(rebuilt.get(), first, n - 1, run_offset, o + l - run_offset);
      first = n;
    }
    ASSERT_EQ(zn_blob_map_complete_start_numbers(rebuilt.get()), 0u) << seed;
    EXPECT_EQ(runs(rebuilt.get()), model_runs(model)) << "seed " << seed;
    std::vector<u64> numbers;  // by position
    // The model iterates by offset, so the index in this vector is the position.
    for (const auto& [o, v] : model) numbers.push_back(v.second);
    for (u64 p = 0; p < count; p++)
      EXPECT_EQ(zn_blob_map_get_blocklet_number(rebuilt.get(), p), numbers[p]) << seed;
    // Positions in random order, after the walk from front to back above, must give the same
    // numbers wherever the map's cursor stands.
    for (int q = 0; q < 40; q++) {
      const u64 p = draw(count);
      EXPECT_EQ(zn_blob_map_get_blocklet_number(rebuilt.get(), p), numbers[p]) << seed;
      const u64 offset = draw(blob_end);
      // Any index below the count is a legal hint; count is at least 1, so there is a range to
      // draw.
      u64 start = 0, end = 0, f = 0, l = 0, index = draw(zn_blob_map_get_count(rebuilt.get()));
      const bool found = zn_blob_map_find(rebuilt.get(), offset, &start, &end, &f, &l, &index);
      auto after = model.upper_bound(offset);  // first blocklet beginning after the offset
      if (model_covers(model, offset)) {
        ASSERT_TRUE(found) << seed;
        EXPECT_LE(start, offset);
        EXPECT_GT(end, offset);
      } else if (after != model.end()) {
        ASSERT_TRUE(found) << seed;  // the range after the hole
        // The offset is uncovered, so the range behind it cannot have begun earlier than this
        // blocklet.
        EXPECT_EQ(start, after->first) << seed;
      } else {
        EXPECT_FALSE(found) << seed;
        continue;
      }
      // A byte inside the answered range: the offset itself when it is covered, else the range's
      // start. The blocklet holding that byte must have a number within f to l.
      const auto holder = model.upper_bound(std::max(offset, start));
      const u64 number = std::prev(holder)->second.second;
      EXPECT_LE(f, number) << seed;
      EXPECT_GE(l, number) << seed;
    }
  }
}

}  // namespace zn_blob_map_test
}  // namespace
