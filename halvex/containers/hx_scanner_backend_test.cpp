// The four scanner back ends: same needles and haystack, same matches.
#include "halvex/containers/hx_scanner_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "halvex/containers/hx_keysearch.h"
#include "halvex/containers/hx_scanner_ahocorasick.h"
#include "halvex/containers/hx_scanner_horspool.h"
#include "halvex/containers/hx_scanner_linear.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

namespace {

using Match = std::pair<u64, u64>;  // position, needle
using Needles = std::vector<std::string>;

// One back end behind a uniform face.
struct Backend {
  // Spelled from the macro's prefix and shown in failure traces.
  const char* name;
  void* (*create)(const hx_block*, u64);
  void (*destroy)(void*);
  // The state travels as an untyped pointer; the wrappers cast it back to the back end's own type.
  bool (*find_one)(const void*, const void*, u64, u64, hx_scanner_match*);
  array_t* (*find_all)(const void*, const void*, u64, u64);
  bool (*find_last)(const void*, const void*, u64, u64, hx_scanner_match*);
  bool all_sorted;  // find_all comes by position; Horspool groups by needle
};

// Pastes the prefix onto _create, _destroy, _find_one, _find_all and _find_last. The lambdas
// capture nothing, which is what lets them convert to the plain function pointers of Backend. A
// new back end needs these five names with matching parameters.
#define HX_BACKEND(prefix, T, sorted)                                                                     \
  Backend {                                                                                               \
#prefix, [](const hx_block *n, u64 c) -> void * { return prefix##_create(n, c); },                      \
        [](void *s) { prefix##_destroy(static_cast<T *>(s)); },                                              \
        [](const void *s, const void *h, u64 l, u64 st, hx_scanner_match *m) {                               \
          return prefix##_find_one(static_cast<const T *>(s), h, l, st, m);                                  \
        },                                                                                                   \
        [](const void *s, const void *h, u64 l, u64 st) { return prefix##_find_all(static_cast<const T *>(s), h, l, st); }, \
        [](const void *s, const void *h, u64 l, u64 st, hx_scanner_match *m) {                               \
          return prefix##_find_last(static_cast<const T *>(s), h, l, st, m);                                 \
        },                                                                                                   \
        sorted \
  }

// Only the Horspool entry is marked unsorted, so its find_all results are sorted before they are
// compared.
const Backend kBackends[] = {
    HX_BACKEND(hx_scanner_linear, hx_scanner_linear, true),
    HX_BACKEND(hx_scanner_horspool, hx_scanner_horspool, false),
    HX_BACKEND(hx_scanner_ahocorasick, hx_scanner_ahocorasick, true),
    HX_BACKEND(hx_keysearch, hx_keysearch, true),
};

// Straight from the definition of a match.
struct Reference {
  Needles needles;
  // Testing p first keeps h.size() - p from wrapping, and the length test rejects a needle that
  // would run past the end.
  bool at(const std::string& h, u64 p, u64 i) const {
    const std::string& n = needles[i];
    return p <= h.size() && n.size() <= h.size() - p && h.compare(p, n.size(), n) == 0;
  }
  // Lists empty needles once, at start, and needles with bytes at each position from start on. The
  // order is the one expected from the back ends marked as sorted.
  std::vector<Match> all(const std::string& h, u64 start) const {
    std::vector<Match> out;
    for (u64 i = 0; i < needles.size(); ++i)
      if (needles[i].empty()) out.push_back({start, i});
    for (u64 p = start; p < h.size(); ++p)
      for (u64 i = 0; i < needles.size(); ++i)
        if (!needles[i].empty() && at(h, p, i)) out.push_back({p, i});
    return out;
  }
  // Taking the front of the full list makes an empty needle beat any other match, as it does in
  // the back ends.
  bool one(const std::string& h, u64 start, Match* m) const {
    std::vector<Match> a = all(h, start);
    if (a.empty()) return false;
    *m = a.front();
    return true;
  }
  // Empty needles are settled before the loop. Otherwise at() would accept them at each position,
  // and a lower-numbered needle with bytes could win at start.
  bool last(const std::string& h, u64 start, Match* m) const {
    for (u64 i = 0; i < needles.size(); ++i)
      if (needles[i].empty()) return *m = {start, i}, true;
    // Counts down to 0 inclusive without wrapping. When start equals the haystack size, at() is
    // false there because the remaining needles have at least one byte.
    for (u64 p = start + 1; p-- > 0;)
      for (u64 i = 0; i < needles.size(); ++i)
        if (at(h, p, i)) return *m = {p, i}, true;
    return false;
  }
};

// Owns one back end state from construction to the end of the scope, and turns its records into
// Match pairs that can be compared with the reference.
struct Instance {
  // Held by reference, so the Backend has to outlive the Instance; the entries of kBackends do.
  const Backend& b;
  void* state;
  Instance(const Backend& backend, const Needles& needles) : b(backend) {
    // The descriptors live only until the constructor returns, so the searches would fail if a
    // back end kept a pointer to this array.
    std::vector<hx_block> blocks;
    for (const std::string& n : needles)
      blocks.push_back(n.empty() ? hx_block{nullptr, 0}
                                 : hx_block{const_cast<char*>(n.data()), n.size()});
    state = b.create(blocks.data(), blocks.size());
  }
  ~Instance() { b.destroy(state); }
  // Leaves *m untouched when nothing is found, as last() does, so callers compare it only after a
  // hit.
  bool one(const std::string& h, u64 start, Match* m) {
    hx_scanner_match r{};
    if (!b.find_one(state, h.data(), h.size(), start, &r)) return false;
    *m = {r.position, r.needle};
    return true;
  }
  bool last(const std::string& h, u64 start, Match* m) {
    hx_scanner_match r{};
    if (!b.find_last(state, h.data(), h.size(), start, &r)) return false;
    *m = {r.position, r.needle};
    return true;
  }
  // Takes ownership of the returned array and destroys it after copying the pairs out, which the
  // block count in the fixture depends on.
  std::vector<Match> all(const std::string& h, u64 start) {
    array_t* a = b.find_all(state, h.data(), h.size(), start);
    std::vector<Match> out;
    for (u64 i = 0; i < array_get_length(a); ++i) {
      auto* m = static_cast<hx_scanner_match*>(array_get_element(a, i));
      out.push_back({m->position, m->needle});
    }
    array_destroy(a);
    // Pairs compare by position and then needle, which turns grouping by needle into the order of
    // the expected lists.
    if (!b.all_sorted) std::sort(out.begin(), out.end());
    return out;
  }
};

// Compares the number of allocated blocks before and after each test, so a back end that forgets
// to free something fails the test that used it. States and arrays made in a test body must be
// gone by its end.
class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override { blocks_ = mb_get_block_count(nullptr); }
  void TearDown() override { EXPECT_EQ(mb_get_block_count(nullptr), blocks_); }
  // Makes a failed assertion throw, so a refused creation can be caught and its message read.
  hx::ScopedAssertionHandler handler_{as_throwing_handler};

 private:
  u64 blocks_ = 0;
};

// One row of expectations. Forward searches begin at `start`, the backward one at `last_start`;
// `one` and `last` are compared only when the matching flag is true.
struct Case {
  const char* what;
  Needles needles;
  std::string haystack;
  u64 start;  // for find_one and find_all
  bool one_found;
  Match one;
  std::vector<Match> all;
  u64 last_start;
  bool last_found;
  Match last;
};

// Each row pins one rule. In "start past the match", "ab" occurs in "abab" at 0 and 2: from 1 the
// forward search gives 2 and the backward one 0. In "start equal to length" nothing lies ahead of
// 2 in "aa", yet the backward search still finds 1. In "empty needle answers at start" the
// backward search from 1 reports needle 1, although "x" also matches there.
const Case kCases[] = {
    {"overlapping needles", {"ab", "b"}, "cab", 0, true, {1, 0}, {{1, 0}, {2, 1}}, 2, true, {2, 1}},
    {"suffix needle", {"abc", "bc"}, "abc", 0, true, {0, 0}, {{0, 0}, {1, 1}}, 2, true, {1, 1}},
    {"empty needle answers at start",
     {"x", "", "y"},
     "axby",
     2,
     true,
     {2, 1},
     {{2, 1}, {3, 2}},
     1,
     true,
     {1, 1}},
    {"needle longer than haystack",
     {"abcdefgh", "cd"},
     "abcd",
     0,
     true,
     {2, 1},
     {{2, 1}},
     3,
     true,
     {2, 1}},
    {"no match", {"zz", "qq"}, "abcabc", 0, false, {}, {}, 5, false, {}},
    {"start past the match", {"ab"}, "abab", 1, true, {2, 0}, {{2, 0}}, 1, true, {0, 0}},
    {"lowest index wins at one position",
     {"abc", "ab", "a"},
     "xabc",
     0,
     true,
     {1, 0},
     {{1, 0}, {1, 1}, {1, 2}},
     3,
     true,
     {1, 0}},
    {"start equal to length", {"a"}, "aa", 2, false, {}, {}, 2, true, {1, 0}},
    {"repeated needle",
     {"aa", "aa"},
     "aaa",
     0,
     true,
     {0, 0},
     {{0, 0}, {0, 1}, {1, 0}, {1, 1}},
     2,
     true,
     {1, 0}},
};

TEST_F(ScannerTest, TableOfCasesOnEveryBackend) {
  for (const Backend& b : kBackends) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(b.name) + ": " + c.what);
      Instance s(b, c.needles);
      Match m{};
      // Fatal on a mismatch, because the comparison after it would otherwise read a match that was
      // not set.
      ASSERT_EQ(s.one(c.haystack, c.start, &m), c.one_found);
      if (c.one_found) {
        EXPECT_EQ(m, c.one);
      }
      EXPECT_EQ(s.all(c.haystack, c.start), c.all);
      ASSERT_EQ(s.last(c.haystack, c.last_start, &m), c.last_found);
      if (c.last_found) {
        EXPECT_EQ(m, c.last);
      }
    }
  }
}

// Random needles over a small alphabet (many partial matches, many
// repeats) against the definition, every start position.
TEST_F(ScannerTest, RandomNeedlesAgreeWithTheDefinition) {
  // The fixed seed repeats the same rounds on each run, so a failing round number can be
  // reproduced.
  std::mt19937_64 rng(4108);
  for (int round = 0; round < 120; ++round) {
    // The last letter in use: every third round draws from a and b, the others from a to d.
    const char alphabet = round % 3 == 0 ? 'b' : 'd';
    // Draws a length from 0 to max inclusive, so both needles and haystacks can come out empty.
    auto word = [&](u64 max) {
      std::string s(rng() % (max + 1), 'a');
      for (char& ch : s) ch = static_cast<char>('a' + rng() % (alphabet - 'a' + 1));
      return s;
    };
    Reference ref;
    // Every tenth round may go up to 64 needles, the most a trie accepts; the others stay between
    // 1 and 6.
    const u64 count = 1 + rng() % (round % 10 == 0 ? 64 : 6);
    for (u64 i = 0; i < count; ++i) {
      std::string n = word(7);
      if (n.empty() && round % 7 != 0) n = "a";  // empty needles now and then
      ref.needles.push_back(n);
    }
    const std::string h = word(80);
    for (const Backend& b : kBackends) {
      SCOPED_TRACE(std::string(b.name) + " round " + std::to_string(round));
      Instance s(b, ref.needles);
      // Includes start == h.size(), where only empty needles can match forward. An empty haystack
      // still gets one pass.
      for (u64 start = 0; start <= h.size(); ++start) {
        Match want{}, got{};
        const bool found = ref.one(h, start, &want);
        ASSERT_EQ(s.one(h, start, &got), found) << start;
        if (found) {
          ASSERT_EQ(got, want) << start;
        }
        const bool lfound = ref.last(h, start, &want);
        ASSERT_EQ(s.last(h, start, &got), lfound) << start;
        if (lfound) {
          ASSERT_EQ(got, want) << start;
        }
        std::vector<Match> all = ref.all(h, start);
        // The reference puts empty needles first, which is not pair order. For "x" and "" on "ax"
        // from 1 it lists {1, 1} before {1, 0}, so it needs the same sort that Instance::all
        // applies.
        if (!b.all_sorted) std::sort(all.begin(), all.end());
        ASSERT_EQ(s.all(h, start), all) << start;
      }
    }
  }
}

// A refusal throws out of the create call, so the fixture's block count also shows that nothing
// was allocated beforehand and left behind.
TEST_F(ScannerTest, CreationRefusals) {
  const char* bytes = "a";
  // One more needle than a trie takes. They all share a single byte, since equal needles are
  // allowed and still count separately.
  std::vector<hx_block> many(65, hx_block{const_cast<char*>(bytes), 1});
  // The array is valid here, so the count of 0 alone causes the refusal.
  EXPECT_EQ(hx::assertion_message([&] { hx_scanner_linear_create(many.data(), 0); }),
            "hx_scanner_linear_create: No needles specified.");
  EXPECT_EQ(hx::assertion_message([&] { hx_scanner_linear_create(nullptr, 2); }),
            "hx_scanner_linear_create: NULL needles specified.");
  EXPECT_EQ(hx::assertion_message([&] { hx_scanner_ahocorasick_create(many.data(), 65); }),
            "Maximum support needle count exceed.");
  EXPECT_EQ(hx::assertion_message([&] { hx_keysearch_create(many.data(), 65); }),
            "Maximum support needle count exceed.");
  // 64 is the most a trie takes.
  hx_keysearch_destroy(hx_keysearch_create(many.data(), 64));
}

// Checks the tables for "abcad", where a occurs twice and therefore shows which occurrence each
// direction uses.
TEST_F(ScannerTest, ShiftTables) {
  u64 f[256], r[256];
  const u8 needle[] = {'a', 'b', 'c', 'a', 'd'};
  hx_scanner_shift_forward_reset(f, 5);
  hx_scanner_shift_forward_add(f, needle, 5);
  EXPECT_EQ(f['a'], 1u);  // last occurrence before the end is at 3
  // b is at index 1, so the shift is 5 - 1 - 1 = 3.
  EXPECT_EQ(f['b'], 3u);
  EXPECT_EQ(f['c'], 2u);
  EXPECT_EQ(f['d'], 1u);  // the final byte
  EXPECT_EQ(f['z'], 5u);
  hx_scanner_shift_reverse_reset(r, 5);
  hx_scanner_shift_reverse_add(r, needle, 5);
  EXPECT_EQ(r['a'], 1u);  // first occurrence at 0, but at least 1
  EXPECT_EQ(r['b'], 1u);
  EXPECT_EQ(r['c'], 2u);
  EXPECT_EQ(r['d'], 4u);
  EXPECT_EQ(r['z'], 5u);
  // Resetting for length 0 must give 1 and not 0, or a search using the table could not advance.
  hx_scanner_shift_forward_reset(f, 0);
  EXPECT_EQ(f['q'], 1u);
}

}  // namespace

// This folder's tests compile together in unity batches: the macro ends here.
#undef HX_BACKEND
