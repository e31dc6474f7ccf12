// A BLOB whose stored list contradicts itself under valid digests: offsets
// that decrease, gaps, overlaps, a header whose length or count is not the
// list's, and bounded mutations of a sound list. The digests cover only
// the bytes, so the BLOB object is the last line: every read, offset look-
// up and map rebuild answers error 6 or the right blocklet, never an
// assertion, a wrong blocklet or a read outside the list.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_hash.h"
#include "testsupport/test_size.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_space.h"
#include "zarnel/blob/zn_blob_store_testing.h"

namespace {
namespace zn_blob_stored_list_test {

using zn_blob_store_testing::Bytes;
using zn_blob_store_testing::code_of;
using zn_blob_store_testing::Handler;
using zn_blob_store_testing::open_store;
using zn_blob_store_testing::open_tree;
using zn_blob_store_testing::tag_of;

constexpr u8 kMeta = ZN_BLOB_BLOCKLET_FLAG_METADATA;

// One stored element: its offset, unfiltered length and flags. A meta-data
// element has unfiltered length 0 and a data length of its own.
struct Element {
  u64 offset;
  u32 length;
  u8 flags;
};

// What the test stores: the list in number order, whether it carries
// lengths, and how the header departs from the list.
struct Stored {
  Stored(std::vector<Element> l, bool carries, std::optional<u64> length = std::nullopt,
         int change = 0)
      : list(std::move(l)), carries_length(carries), header_length(length), count_change(change) {}
  std::vector<Element> list;
  bool carries_length;
  std::optional<u64> header_length;  // in place of the length the list gives
  int count_change;                  // header count: the list's + this (-1, 0 or 1)
};

// The partial hash of element n: tells blocklets apart by number.
u64 hash_of(u64 number) { return 0x5100000000000000ull + number; }

// Runs one call of the BLOB with assertions turned into failures: false
// when it asserted (the BLOB is then not touched again: its mutex may be
// held by the unwound call).
template <class F>
bool no_assertion(const std::string& what, F&& call) {
  hx::ScopedAssertionHandler scoped(as_throwing_handler);
  try {
    call();
    return true;
  } catch (const hx::AssertionError& e) {
    ADD_FAILURE() << what << ": asserted \"" << e.message() << "\"";
    return false;
  }
}

class BlobStoredList : public zn_blob_store_testing::BlobObjectTest {
 protected:
  // Stores `s` as BLOB n and opens it as a BLOB object (no lock).
  zn_blob* stored(const Stored& s, u64 n) {
    zn_blob_header* h = zn_blob_header_create(settings_);
    const Bytes tag = tag_of(n);
    zn_blob_header_set_tag(h, tag.data());
    zn_blob_header_set_flag(h, nullptr, ZN_BLOB_FLAG_SUPPORT_NON_LINEAR, s.carries_length);
    zn_blob_blocklet_list* l = zn_blob_blocklet_list_create(8, s.carries_length);
    bool filtered = false;
    const u64 counted = s.list.size() + (s.count_change < 0 ? -1 : 0);
    for (u64 i = 0; i < s.list.size(); i++) {
      const Element& e = s.list[i];
      u8 hash[8];
      for (int b = 0; b < 8; b++) hash[b] = static_cast<u8>(hash_of(i) >> (8 * b));
      const u32 data = (e.flags & kMeta) ? 40 : e.length / 2 + 1;
      zn_blob_blocklet_list_add(l, e.offset, hash, 8, static_cast<u32>(1 + i % 5), 0, data,
                                e.length, e.flags);
      if (i < counted) zn_blob_header_add_blocklet(h, e.offset, e.flags, data, e.length);
      filtered = filtered || (e.flags & kMeta) != 0;
    }
    if (s.count_change > 0) {
      const u64 end = zn_blob_header_get_length(h);
      zn_blob_header_add_blocklet(h, end, 0, 10, 20);
    }
    if (filtered) zn_blob_header_set_flag(h, nullptr, ZN_BLOB_FLAG_FILTERED, true);
    if (s.header_length) zn_blob_header_set_length(h, *s.header_length);
    zn_blob_store* first = nullptr;
    const u64 es = zn_blob_bplus_tree_create_blob(tree_, h, l, nullptr, &first);
    zn_blob_header_destroy(h);
    zn_blob_blocklet_list_destroy(l);
    zn_blob_bplus_tree_free_blob_store(first);
    EXPECT_EQ(code_of(es), 0u);
    zn_blob_store* store = nullptr;
    EXPECT_EQ(code_of(open_store(tree_, tag, &store)), 0u);
    if (store == nullptr) return nullptr;
    zn_blob_record* record = zn_blob_space_reference(space_, tag.data());
    return zn_blob_create_existing(settings_, statistics_, space_, record, ZN_BLOB_LOCK_UNLOCKED,
                                   tree_, zn_blob_bplus_tree_store_get_header(store), store);
  }

  // Every question a reader asks of the BLOB, each answered with 0 and the
  // right blocklet or with 6. Returns how many answered 6; -1 when one
  // asserted (the BLOB is then leaked, not destroyed).
  int probe(zn_blob* blob, const Stored& s, const std::string& what) {
    int sixes = 0;
    bool odd = false;
    // 0 or 6; anything else is a failure.
    auto answered = [&](u64 es, const std::string& call) {
      const u32 code = es_code_or_zero(es);
      const std::string text = zn_blob_store_testing::text_of(es);
      if (code == ZN_ERROR_CORRUPTION) sixes++;
      if (code != 0 && code != ZN_ERROR_CORRUPTION) {
        ADD_FAILURE() << what << ": " << call << " answered " << code << ": " << text;
        odd = true;
      }
      return code == 0;
    };
    u64 count = 0, length = 0;
    bool non_linear = false;
    if (!no_assertion(what + " header", [&] {
          count = zn_blob_get_blocklet_count(blob);
          length = zn_blob_get_length(blob);
          non_linear = zn_blob_test_flag(blob, ZN_BLOB_FLAG_NON_LINEAR);
        }))
      return -1;

    // Positions to numbers, and the blocklets they give.
    std::vector<std::optional<u64>> number(count);
    for (u64 p = 0; p < count; p++) {
      u64 n = 0;
      bool ok = false;
      const std::string call = "number of position " + std::to_string(p);
      if (!no_assertion(what + " " + call, [&] {
            ok = answered(zn_blob_get_blocklet_number(blob, p, nullptr, &n), call);
          }))
        return -1;
      if (!ok) continue;
      // A linear BLOB's position is its number, read or not.
      if (!non_linear) {
        EXPECT_EQ(n, p) << what << ": " << call;
      } else {
        EXPECT_LT(n, s.list.size()) << what << ": " << call;
      }
      if (n < s.list.size()) number[p] = n;
    }
    // Positions follow offsets. An empty blocklet inside another one's
    // bytes keeps its run's place (the map holds runs, and no run can hold
    // it where its offset falls), so only blocklets with bytes are ordered.
    std::optional<u64> previous;  // offset of the last position with bytes
    for (u64 p = 0; p < count; p++) {
      if (!number[p] || s.list[*number[p]].length == 0) continue;
      const u64 offset = s.list[*number[p]].offset;
      if (previous) {
        EXPECT_LE(*previous, offset) << what << ": position " << p << " out of offset order";
      }
      previous = offset;
    }
    zn_blob_blocklet* b = nullptr;
    if (!no_assertion(what + " create blocklet", [&] { b = zn_blob_create_blocklet(blob); }))
      return -1;
    for (u64 p = 0; p < count; p++) {
      bool ok = false;
      const std::string call = "blocklet at position " + std::to_string(p);
      if (!no_assertion(what + " " + call,
                        [&] { ok = answered(zn_blob_get_blocklet(blob, p, nullptr, b), call); }))
        return -1;
      if (!ok || !number[p]) continue;
      EXPECT_EQ(zn_blob_blocklet_get_partial_hash(b), hash_of(*number[p])) << what << ": " << call;
      EXPECT_EQ(zn_blob_blocklet_get_offset(b), s.list[*number[p]].offset) << what << ": " << call;
    }

    // Offsets: every element's edges, the BLOB's length, points between.
    std::vector<u64> offsets = {0, length};
    for (const Element& e : s.list) {
      for (u64 o : {e.offset, e.offset + 1, e.offset + e.length / 2, e.offset + e.length})
        if (o <= length) offsets.push_back(o);
    }
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    for (u64 o : offsets) {
      u64 p = 0, within = 0;
      bool ok = false;
      const std::string call = "find offset " + std::to_string(o);
      if (!no_assertion(what + " " + call, [&] {
            ok = answered(zn_blob_find_offset(blob, o, nullptr, &p, &within), call);
          }))
        return -1;
      if (!ok) continue;
      if (p > count) {
        ADD_FAILURE() << what << ": " << call << " answered position " << p;
        continue;
      }
      if (p == count) {
        EXPECT_EQ(within, 0u) << what << ": " << call;
        EXPECT_EQ(o, length) << what << ": " << call << " answered the end before the length";
        continue;
      }
      if (!number[p]) continue;
      const Element& e = s.list[*number[p]];
      EXPECT_EQ(e.offset + within, o) << what << ": " << call;
      u64 unfiltered = 0;
      if (!no_assertion(what + " " + call, [&] {
            ok = answered(zn_blob_get_unfiltered_length(blob, p, nullptr, &unfiltered), call);
          }))
        return -1;
      if (ok) {
        EXPECT_TRUE(within < unfiltered || within == 0) << what << ": " << call;
      }
    }
    if (s.carries_length) {
      for (u64 o : offsets) {
        // No blocklet starts at the length: asking there is the caller's
        // mistake, not the list's.
        if (o >= length) continue;
        for (u64 k = 1; k <= count; k++) {
          bool more = false, ok = false;
          const std::string call = "blocklet " + std::to_string(k) + " at " + std::to_string(o);
          if (!no_assertion(what + " " + call, [&] {
                ok = answered(zn_blob_find_blocklet_at_offset(blob, o, k, nullptr, &more, b), call);
              }))
            return -1;
          if (!ok) break;
          const u64 at = zn_blob_blocklet_get_offset(b);
          const u64 len = zn_blob_blocklet_get_length(b);
          EXPECT_TRUE(at == o || (at < o && o < at + len))
              << what << ": " << call << " gave the blocklet at " << at << " of " << len;
          if (!more) break;
        }
      }
    }
    for (u64 o : offsets) {
      const std::string call = "hole and cover at " + std::to_string(o);
      if (!no_assertion(what + " " + call, [&] {
            u64 start = 0, size = 0;
            if (zn_blob_find_hole(blob, o, &start, &size)) {
              EXPECT_GE(start + size, o) << call;
            }
            zn_blob_covers_offset(blob, o);
          }))
        return -1;
    }

    // Whole-list reads.
    for (u64 p = 0; p < count; p++) {
      u64 first = 0, run = 0;
      const std::string call = "meta-data run below " + std::to_string(p);
      if (!no_assertion(what + " " + call, [&] {
            answered(zn_blob_find_meta_data_blocklets(blob, p, nullptr, &first, &run), call);
          }))
        return -1;
    }
    if (!no_assertion(what + " whole list", [&] {
          zn_blob_blocklet_list* all = nullptr;
          if (answered(zn_blob_get_blocklet_list(blob, nullptr, &all), "whole list")) {
            EXPECT_EQ(zn_blob_blocklet_list_get_count(all), count) << what;
            for (u64 p = 0; p < count && p < zn_blob_blocklet_list_get_count(all); p++) {
              if (number[p]) {
                EXPECT_EQ(zn_blob_blocklet_list_get_partial_hash(all, p), hash_of(*number[p]))
                    << what << ": whole list at " << p;
              }
            }
          }
          if (all != nullptr) zn_blob_blocklet_list_destroy(all);
          // Runs from every position to the end, in windows as a retrieve
          // reads them.
          for (u64 first = 0; first < count; first += 5) {
            zn_blob_blocklet_list* run = zn_blob_create_blocklet_list(blob);
            const u64 n = count - first;
            const std::string call = "blocklets from " + std::to_string(first);
            if (answered(zn_blob_get_blocklets(blob, first, n, nullptr, run), call)) {
              EXPECT_EQ(zn_blob_blocklet_list_get_count(run), n) << what << ": " << call;
              for (u64 i = 0; i < n && i < zn_blob_blocklet_list_get_count(run); i++) {
                if (number[first + i]) {
                  EXPECT_EQ(zn_blob_blocklet_list_get_partial_hash(run, i),
                            hash_of(*number[first + i]))
                      << what << ": " << call << " at " << first + i;
                }
              }
            }
            zn_blob_blocklet_list_destroy(run);
          }
          u64 fresh = 0;
          answered(zn_blob_count_new_blocklets(blob, nullptr, &fresh), "count new");
          hash_table_t* clusters = hash_table_create(HASH_TABLE_LINEAR, 16, sizeof(u32), 0);
          u32 lowest = 0, highest = 0;
          answered(zn_blob_scan_clusters(blob, nullptr, &lowest, &highest, clusters), "clusters");
          hash_table_destroy(clusters);
        }))
      return -1;
    zn_blob_blocklet_destroy(b);
    return odd ? -1 : sixes;
  }

  // Stores, probes and destroys one BLOB; the number of 6 answers.
  int check(const Stored& s, const std::string& what) {
    zn_blob* blob = stored(s, ++blobs_);
    if (blob == nullptr) return -1;
    const int sixes = probe(blob, s, what);
    if (sixes >= 0) zn_blob_destroy(blob);
    return sixes;
  }

  // Setting up asserting is a failure of the test, not an abort.
  hx::ScopedAssertionHandler throwing_{as_throwing_handler};
  u64 blobs_ = 0;  // BLOBs stored so far; the next one's number
};

// A sound list of 12 blocklets at 0..1200, with two meta-data blocklets
// before the data blocklet at 400.
std::vector<Element> sound() {
  std::vector<Element> l;
  for (u64 i = 0; i < 10; i++) {
    if (i == 4) {
      l.push_back({400, 0, kMeta});
      l.push_back({400, 0, kMeta});
    }
    l.push_back({100 * i, static_cast<u32>(i == 9 ? 300 : 100), 0});
  }
  return l;
}

// The same, stored out of offset order: the blocklets from 600 on first.
std::vector<Element> sound_non_linear() {
  std::vector<Element> l = sound();
  std::rotate(l.begin(), l.begin() + 8, l.end());
  return l;
}

TEST_F(BlobStoredList, SoundListsAnswerEverything) {
  const struct {
    const char* what;
    Stored s;
  } cases[] = {
      {"in order, with lengths", {sound(), true}},
      {"in order, lengths from offsets", {sound(), false}},
      {"out of order", {sound_non_linear(), true}},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.s, c.what), 0) << c.what;
}

TEST_F(BlobStoredList, ContradictionsAnswerSix) {
  auto with = [](std::vector<Element> l, u64 i, Element e) {
    l[i] = e;
    return l;
  };
  const std::vector<Element> base = sound();
  const std::vector<Element> moved = sound_non_linear();
  // must: a reader can tell (some question answers 6); otherwise the list
  // is only unusual, and any answer given must still be right.
  const struct {
    const char* what;
    Stored s;
    bool must;
  } cases[] = {
      {"offsets decrease, lengths from offsets", {with(base, 6, {150, 100, 0}), false}, true},
      {"offsets decrease, with lengths", {with(base, 6, {150, 100, 0}), true}, true},
      {"a gap, with lengths", {with(base, 7, {520, 80, 0}), true}, true},
      {"a gap, lengths from offsets", {with(base, 7, {520, 100, 0}), false}, false},
      {"a gap out of order", {with(moved, 2, {820, 80, 0}), true}, true},
      {"two blocklets over the same bytes", {with(moved, 4, {600, 100, 0}), true}, true},
      {"a blocklet over two others", {with(moved, 0, {550, 200, 0}), true}, true},
      {"a length past 2^32 between offsets",
       {with(base, 11, {0x100001000ull, 300, 0}), false},
       true},
      {"an offset near 2^64", {with(moved, 1, {~0ull - 50, 100, 0}), true}, true},
      {"header longer than the list", {base, true, 1500}, true},
      {"header longer, out of order", {moved, true, 1500}, true},
      {"header shorter than the list", {base, true, 1000}, false},
      {"header shorter, out of order", {moved, true, 1000}, false},
      {"header longer, lengths from offsets", {base, false, 1500}, false},
      {"header shorter, lengths from offsets", {base, false, 1000}, false},
      {"header counts one more", {base, true, std::nullopt, 1}, true},
      {"header counts one more, out of order", {moved, true, std::nullopt, 1}, true},
      {"header counts one less", {base, true, std::nullopt, -1}, false},
  };
  for (const auto& c : cases) {
    const int sixes = check(c.s, c.what);
    if (c.must) {
      EXPECT_GT(sixes, 0) << c.what;
    } else {
      EXPECT_GE(sixes, 0) << c.what;
    }
  }
}

// Bounded mutations of sound lists: one or two fields moved by a little or
// to another element's value, or the header's length moved.
TEST_F(BlobStoredList, MutationsAnswerSixOrTheRightBlocklet) {
  const int rounds = test_size::Rounds(48);
  for (int round = 0; round < rounds; round++) {
    std::mt19937_64 rng(static_cast<u64>(round) + 1);
    auto draw = [&](u64 n) { return static_cast<u64>(rng() % n); };
    Stored s{draw(2) ? sound() : sound_non_linear(), draw(3) != 0};
    std::string what = "round " + std::to_string(round) + (s.carries_length ? " lengths" : "");
    const u64 changes = 1 + draw(2);
    for (u64 c = 0; c < changes; c++) {
      Element& e = s.list[draw(s.list.size())];
      const Element& other = s.list[draw(s.list.size())];
      const i64 nudge =
          static_cast<i64>(draw(3)) - 1 + (draw(2) ? 0 : static_cast<i64>(draw(200)) - 100);
      switch (draw(5)) {
        case 0:
          e.offset = other.offset;
          what += " offset=other";
          break;
        case 1:
          e.offset = static_cast<u64>(std::max<i64>(0, static_cast<i64>(e.offset) + nudge));
          what += " offset" + std::to_string(nudge);
          break;
        case 2:
          e.length = static_cast<u32>(std::max<i64>(0, static_cast<i64>(e.length) + nudge));
          what += " length" + std::to_string(nudge);
          break;
        case 3:
          std::swap(e, s.list[draw(s.list.size())]);
          what += " swap";
          break;
        default:
          s.header_length = 1200 + static_cast<u64>(std::max<i64>(-1200, nudge));
          what += " header length";
          break;
      }
    }
    EXPECT_GE(check(s, what), 0) << what;
  }
}

}  // namespace zn_blob_stored_list_test
}  // namespace
