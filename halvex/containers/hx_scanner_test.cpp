// Scanner front end: the automatic choice as a table, and every type against
// a brute-force search on random haystacks, with the caller's needle array
// gone after creation.
#include "halvex/containers/hx_scanner.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

namespace {

// The blocks point into the strings passed in, so these must outlive the result and stay
// unmodified. An empty string becomes a null address with length 0.
std::vector<hx_block> blocks(std::vector<std::string>& needles) {
  std::vector<hx_block> out;
  for (std::string& n : needles) out.push_back({n.empty() ? nullptr : n.data(), n.size()});
  return out;
}

// Needles are built from 'n' alone, so the cases differ just in how many needles there are and how
// long they are. Each case checks both the bare choice and the type of a scanner created from the
// same needles.
TEST(Scanner, AutomaticChoice) {
  std::vector<u64> forty_eights(40, 8);
  std::vector<u64> forty_with_empty(40, 8);
  // A single empty needle among the forty is enough to turn the expected choice from key search to
  // trie.
  forty_with_empty[7] = 0;
  struct Case {
    const char* what;
    std::vector<u64> lengths;
    u32 type;
  } cases[] = {
      {"one needle of 6", {6}, HX_SCANNER_HORSPOOL},
      {"one needle of 1", {1}, HX_SCANNER_LINEAR},
      {"4 and 8: 1/4 below S = 0.375", {4, 8}, HX_SCANNER_KEYSEARCH},
      {"forty of 8", forty_eights, HX_SCANNER_KEYSEARCH},
      {"forty with an empty one", forty_with_empty, HX_SCANNER_TRIE},
      {"three of 1", {1, 1, 1}, HX_SCANNER_TRIE},
      {"1 and 10", {1, 10}, HX_SCANNER_TRIE},
      {"two of 1", {1, 1}, HX_SCANNER_TRIE},
      {"two of 2", {2, 2}, HX_SCANNER_KEYSEARCH},
  };
  for (const Case& c : cases) {
    std::vector<std::string> needles;
    for (u64 l : c.lengths) needles.push_back(std::string(l, 'n'));
    std::vector<hx_block> b = blocks(needles);
    EXPECT_EQ(hx_scanner_choose_type(b.data(), b.size()), c.type) << c.what;
    hx_scanner* sc = hx_scanner_create(b.data(), b.size());
    EXPECT_EQ(hx_scanner_get_type(sc), c.type) << c.what;
    hx_scanner_destroy(sc);
  }
}

// Brute force over non-empty needles.
struct Brute {
  const std::vector<std::string>& needles;
  const std::string& hay;
  bool at(u64 p, u64 i) const {
    // The size test rejects needles that would run past the end, and it also keeps compare from
    // being called with p beyond the string.
    return p + needles[i].size() <= hay.size() &&
           hay.compare(p, needles[i].size(), needles[i]) == 0;
  }
  // Lists matches by position, then needle index, which is the order find_all is held to.
  // Duplicate needles are listed separately, once per index.
  std::vector<std::pair<u64, u64>> all(u64 start) const {
    std::vector<std::pair<u64, u64>> out;
    for (u64 p = start; p < hay.size(); p++)
      for (u64 i = 0; i < needles.size(); i++)
        if (at(p, i)) out.emplace_back(p, i);
    return out;
  }
  bool last(u64 start, std::pair<u64, u64>* out) const {
    // Walks from start down to 0; the first hit has the largest position and, there, the lowest
    // index. When nothing matches, out is left as it was.
    for (u64 p = start + 1; p-- > 0;)
      for (u64 i = 0; i < needles.size(); i++)
        if (at(p, i)) {
          *out = {p, i};
          return true;
        }
    return false;
  }
};

TEST(Scanner, EveryTypeAgreesWithBruteForce) {
  // The fixed seed gives the same sequence of cases on each run, so a failing round can be
  // repeated.
  std::mt19937 rng(143);
  const u64 blocks_before = mb_get_block_count(nullptr);
  for (int round = 0; round < 200; round++) {
    // One to five needles of one to four letters, over an alphabet of three, make overlaps,
    // duplicates and needles inside other needles common.
    std::vector<std::string> needles(1 + rng() % 5);
    for (std::string& n : needles)
      for (u64 k = 1 + rng() % 4; k > 0; k--) n.push_back(static_cast<char>('a' + rng() % 3));
    std::string hay;
    for (u64 k = rng() % 200; k > 0; k--) hay.push_back(static_cast<char>('a' + rng() % 3));
    const Brute brute{needles, hay};
    const u8* h = reinterpret_cast<const u8*>(hay.data());
    for (u32 type = 1; type <= 4; type++) {
      // The front end keeps no pointer to the array it was given.
      auto* array = new std::vector<hx_block>(blocks(needles));
      hx_scanner* sc = hx_scanner_create_typed(type, array->data(), array->size());
      // Only the array of blocks goes away here; the strings it pointed to live until the end of
      // the round.
      delete array;
      // The range includes the haystack's size, so a start at the very end is covered too. It is
      // drawn anew for each type, which is why the expected list is computed inside this loop.
      const u64 start = hay.empty() ? 0 : rng() % (hay.size() + 1);
      const auto expected = brute.all(start);
      array_t* all = hx_scanner_find_all(sc, h, hay.size(), start);
      std::vector<std::pair<u64, u64>> got;
      for (u64 i = 0; i < array_get_length(all); i++) {
        const auto* m = static_cast<const hx_scanner_match*>(array_get_element(all, i));
        got.emplace_back(m->position, m->needle);
      }
      array_destroy(all);
      // Comparing the whole lists checks the order as well as the matches.
      EXPECT_EQ(got, expected) << "type " << type << " round " << round;
      hx_scanner_match m{};
      const bool one = hx_scanner_find_one(sc, h, hay.size(), start, &m);
      EXPECT_EQ(one, !expected.empty()) << "type " << type;
      // Testing both sides keeps expected[0] from being read when the list is empty and the
      // scanner disagrees.
      if (one && !expected.empty()) {
        EXPECT_EQ(m.position, expected[0].first) << "type " << type;
        EXPECT_EQ(m.needle, expected[0].second) << "type " << type;
      }
      std::pair<u64, u64> last_expected;
      const bool has_last = brute.last(start, &last_expected);
      const bool last = hx_scanner_find_last(sc, h, hay.size(), start, &m);
      EXPECT_EQ(last, has_last) << "type " << type;
      if (last && has_last) {
        EXPECT_EQ(std::make_pair(m.position, m.needle), last_expected) << "type " << type;
      }
      // find_here: only a match that starts within the longest needle's reach.
      const bool here = hx_scanner_find_here(sc, h, hay.size(), start, &m);
      u64 longest = 0;
      for (const auto& n : needles) longest = std::max<u64>(longest, n.size());
      bool here_expected = false;
      // A match counts if it ends no later than start plus the longest needle. With needles of 2
      // and 4 bytes and start 10 the limit is 14: the short one counts at 12 but not at 13. Only
      // the yes or no is compared, not the match itself.
      for (const auto& e : expected)
        if (e.first + needles[e.second].size() <= std::min<u64>(hay.size(), start + longest)) {
          here_expected = true;
          break;
        }
      EXPECT_EQ(here, here_expected) << "type " << type;
      hx_scanner_destroy(sc);
    }
  }
  // An unchanged block count shows that the scanners and result arrays of all rounds were given
  // back.
  EXPECT_EQ(mb_get_block_count(nullptr), blocks_before);
}

TEST(Scanner, StartAtAndBeyondTheEnd) {
  std::vector<std::string> needles = {"ab"};
  std::vector<hx_block> b = blocks(needles);
  hx_scanner* sc = hx_scanner_create(b.data(), b.size());
  const u8* h = reinterpret_cast<const u8*>("xxab");
  hx_scanner_match m{};
  // A start equal to the length is valid and finds nothing; one byte further, in the next check,
  // is an assertion.
  EXPECT_FALSE(hx_scanner_find_one(sc, h, 4, 4, &m));
  EXPECT_EQ(hx::assertion_message([&] { hx_scanner_find_one(sc, h, 4, 5, &m); }),
            "hx_scanner_find_one: not enough bytes to search.");
  EXPECT_EQ(hx::assertion_message([&] { hx_scanner_find_here(sc, h, 4, 5, &m); }),
            "hx_scanner_find_here: not enough bytes to search.");
  EXPECT_EQ(hx::assertion_message([&] { hx_scanner_create(b.data(), 0); }),
            "hx_scanner_create: No needles specified.");
  // Types 1 to 4 are exercised above, so 5 is the first number past them.
  EXPECT_EQ(hx::assertion_message([&] { hx_scanner_create_typed(5, b.data(), 1); }),
            "Unknown scanner type for creation.");
  hx_scanner_destroy(sc);
}

}  // namespace
