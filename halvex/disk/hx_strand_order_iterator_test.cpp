// The strand order iterator: strands listed by the address of their first
// segment whatever their keys, strands of one key told apart by address,
// deleted strands skipped, the cursor's end, marks by key and address,
// positions from four threads at once, a forged strand count that must not
// size the list, and damaged files that answer with codes.
#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_bplustree.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_strand.h"
#include "halvex/disk/hx_strand_order_iterator.h"
#include "halvex/disk/hx_strand_test_util.h"
#include "halvex/foundation/hx_md5.h"

namespace {
namespace hx_strand_order_test {

using namespace hx_strand_test;

constexpr u64 kNone = ~0ULL;

void write_whole(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(static_cast<bool>(out)) << path;
}

class StrandOrderIteratorTest : public hx_disk_test::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    if (dir_.empty()) return;
    ASSERT_EQ(create_files(dir_), 0u);
    ASSERT_EQ(open_system(dir_, &sys_), 0u);
  }
  void TearDown() override {
    if (it_) hx_strand_order_iterator_destroy(it_);
    if (sys_) {
      EXPECT_EQ(code_of(hx_strand_system_close(sys_, nullptr, nullptr)), 0u);
    }
    ScratchTest::TearDown();
  }

  // A strand of one segment whose bytes say its key; its first address.
  u64 add(u64 key, u64 length = 40) {
    u32 c = 0;
    hx_strand* s = make_strand(sys_, key, {pattern(length, static_cast<u32>(key))}, &c);
    EXPECT_EQ(c, 0u);
    if (!s) return kNone;
    u64 a = hx_strand_get_address(s);
    hx_strand_close(s);
    return a;
  }

  void list(log_object* lg = nullptr) {
    ASSERT_EQ(code_of(hx_strand_order_iterator_create(sys_, lg, &it_)), 0u);
  }

  // The listed addresses, in list order, read through next_key on a
  // second iterator so that the one under test keeps its cursor.
  std::vector<u64> addresses() {
    std::vector<u64> out;
    hx_strand_order_iterator* again = nullptr;
    EXPECT_EQ(code_of(hx_strand_order_iterator_create(sys_, nullptr, &again)), 0u);
    while (true) {
      u64 a = hx_strand_order_iterator_get_next_address(again);
      hx_block k{};
      u64 p = 0;
      if (!hx_strand_order_iterator_next_key(again, &k, &p)) break;
      out.push_back(a);
    }
    hx_strand_order_iterator_destroy(again);
    return out;
  }

  hx_strand_system* sys_ = nullptr;
  hx_strand_order_iterator* it_ = nullptr;
};

// Puts elements into the index behind the system's back: the list is made
// from the index alone, so any address can be listed.
void insert_elements(const std::string& dir, const std::vector<std::pair<u64, u64>>& key_address) {
  bplustree* t = nullptr;
  ASSERT_EQ(code_of(bplustree_open(&t, nullptr, nullptr, (dir + "/s_index").c_str(), kKeyWidth, 16,
                                   16, "raw", nullptr)),
            0u);
  for (const auto& [key, address] : key_address) {
    Bytes k = key_of(key), u = user_data_of(key);
    hx_block kb = blk(k), ub = blk(u);
    u32 serial = 0;
    EXPECT_EQ(code_of(bplustree_insert(t, &kb, &ub, address, nullptr, &serial)), 0u);
  }
  EXPECT_EQ(code_of(bplustree_close(t, nullptr, nullptr)), 0u);
}

TEST_F(StrandOrderIteratorTest, ListsByAddressWhateverTheKeys) {
  ASSERT_EQ(code_of(hx_strand_system_close(sys_, nullptr, nullptr)), 0u);
  sys_ = nullptr;
  insert_elements(dir_, {{1, 900}, {2, 124}, {3, 500}});
  ASSERT_EQ(open_system(dir_, &sys_), 0u);
  list();
  EXPECT_EQ(hx_strand_order_iterator_get_length(it_), 3u);
  struct Step {
    u64 address;  // at the cursor before the step
    u64 key;
  };
  const Step steps[] = {{124, 2}, {500, 3}, {900, 1}};
  for (u64 i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(hx_strand_order_iterator_get_next_address(it_), steps[i].address);
    hx_block k{};
    u64 p = kNone;
    ASSERT_TRUE(hx_strand_order_iterator_next_key(it_, &k, &p));
    EXPECT_EQ(p, i);
    const Bytes want = key_of(steps[i].key);
    EXPECT_EQ(Bytes(static_cast<u8*>(k.address), static_cast<u8*>(k.address) + k.length), want);
  }
  hx_block k{};
  u64 p = 0;
  EXPECT_FALSE(hx_strand_order_iterator_next_key(it_, &k, &p));
  EXPECT_EQ(k.address, nullptr);
  EXPECT_EQ(p, 3u);
  EXPECT_EQ(hx_strand_order_iterator_get_next_address(it_), kNone);
}

TEST_F(StrandOrderIteratorTest, NextOpensStrandsInHeapOrderAndEndsOnce) {
  // Keys run against the order the heap gives their strands.
  std::vector<u64> heads;
  for (u64 key : {30, 20, 10}) heads.push_back(add(key, 40 + key));
  std::vector<u64> sorted = heads;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(addresses(), sorted);
  list();
  const u64 want_keys[] = {30, 20, 10};
  for (u64 i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    hx_strand* s = nullptr;
    u64 p = kNone;
    ASSERT_EQ(code_of(hx_strand_order_iterator_next(it_, nullptr, &s, &p)), 0u);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(p, i);
    EXPECT_EQ(hx_strand_get_address(s), sorted[i]);
    u32 c = 0;
    const u64 key = std::find(heads.begin(), heads.end(), sorted[i]) - heads.begin();
    EXPECT_EQ(read_all(s, &c), pattern(40 + want_keys[key], static_cast<u32>(want_keys[key])));
    EXPECT_EQ(c, 0u);
    hx_strand_close(s);
  }
  // The fourth call finds the end: no strand, the length as its position,
  // and the cursor gives back the step it took.
  hx_strand* s = nullptr;
  u64 p = 0;
  EXPECT_EQ(code_of(hx_strand_order_iterator_next(it_, nullptr, &s, &p)), 0u);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(p, 3u);
  EXPECT_EQ(hx_strand_order_iterator_get_taken(it_), 3u);
  EXPECT_EQ(hx_strand_order_iterator_get_next_address(it_), kNone);
  EXPECT_EQ(code_of(hx_strand_order_iterator_next(it_, nullptr, &s, nullptr)), 0u);
  EXPECT_EQ(hx_strand_order_iterator_get_taken(it_), 3u);
}

TEST_F(StrandOrderIteratorTest, ADeletedStrandIsReportedAndSkipped) {
  for (u64 key : {1, 2, 3}) add(key);
  list();
  // Delete the strand listed at position 1.
  hx_strand* doomed = nullptr;
  ASSERT_EQ(code_of(hx_strand_order_iterator_open_at(it_, 1, nullptr, &doomed)), 0u);
  ASSERT_NE(doomed, nullptr);
  bool closed = false;
  ASSERT_EQ(code_of(hx_strand_delete(doomed, nullptr, &closed)), 0u);
  ASSERT_TRUE(closed);

  hx_disk_test::CapturedLog lg;
  hx_strand* s = nullptr;
  EXPECT_EQ(code_of(hx_strand_order_iterator_open_at(it_, 1, lg.get(), &s)), 0u);
  EXPECT_EQ(s, nullptr);
  EXPECT_TRUE(lg.has(LOG_INFORMATION, "Strand at 1 has been deleted."));

  std::vector<u64> positions;
  while (true) {
    u64 p = 0;
    ASSERT_EQ(code_of(hx_strand_order_iterator_next(it_, nullptr, &s, &p)), 0u);
    if (!s) {
      EXPECT_EQ(p, 3u);
      break;
    }
    positions.push_back(p);
    hx_strand_close(s);
  }
  EXPECT_EQ(positions, (std::vector<u64>{0, 2}));
  EXPECT_EQ(hx_strand_order_iterator_get_taken(it_), 3u);
}

TEST_F(StrandOrderIteratorTest, StrandsOfOneKeyAreToldApartByAddress) {
  const u64 first = add(7, 50);
  const u64 second = add(7, 90);
  list();
  ASSERT_EQ(hx_strand_order_iterator_get_length(it_), 2u);
  for (u64 position = 0; position < 2; position++) {
    SCOPED_TRACE(position);
    hx_strand* s = nullptr;
    ASSERT_EQ(code_of(hx_strand_order_iterator_open_at(it_, position, nullptr, &s)), 0u);
    ASSERT_NE(s, nullptr);
    const u64 want = position == 0 ? std::min(first, second) : std::max(first, second);
    EXPECT_EQ(hx_strand_get_address(s), want);
    u32 c = 0;
    EXPECT_EQ(read_all(s, &c).size(), want == first ? 50u : 90u);
    hx_strand_close(s);
  }
}

TEST_F(StrandOrderIteratorTest, MarksAreFoundByAddressAndKeyTogether) {
  const u64 a = add(1), b = add(2);
  list();
  Bytes k1 = key_of(1), k2 = key_of(2), k9 = key_of(9), short_key(3, 0);
  hx_block b1 = blk(k1), b2 = blk(k2), b9 = blk(k9), bs = blk(short_key);
  u64 p = 0;
  EXPECT_EQ(hx_strand_order_iterator_get_mark(it_, &b1, a, &p), kNone);  // unset
  EXPECT_EQ(p, a < b ? 0u : 1u);
  EXPECT_TRUE(hx_strand_order_iterator_set_mark(it_, &b1, a, 11));
  hx_strand_order_iterator_set_mark_at(it_, a < b ? 1 : 0, 22);
  struct Case {
    const char* what;
    hx_block* key;
    u64 address;
    u64 mark;
  };
  const Case cases[] = {
      {"set by key", &b1, a, 11},
      {"set by position", &b2, b, 22},
      {"right address, other key", &b2, a, kNone},
      {"unknown key", &b9, b, kNone},
      {"key of another length", &bs, a, kNone},
      {"unknown address", &b1, a + 1, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    u64 position = 0;
    EXPECT_EQ(hx_strand_order_iterator_get_mark(it_, c.key, c.address, &position), c.mark);
    if (c.mark == kNone) {
      EXPECT_EQ(position, kNone);
      EXPECT_FALSE(hx_strand_order_iterator_set_mark(it_, c.key, c.address, 5));
    }
  }
}

TEST_F(StrandOrderIteratorTest, AnEmptySystemListsNothing) {
  list();
  EXPECT_EQ(hx_strand_order_iterator_get_length(it_), 0u);
  hx_strand* s = nullptr;
  u64 p = kNone;
  EXPECT_EQ(code_of(hx_strand_order_iterator_next(it_, nullptr, &s, &p)), 0u);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(p, 0u);
  EXPECT_EQ(hx_strand_order_iterator_get_taken(it_), 0u);
}

TEST_F(StrandOrderIteratorTest, ASystemWithoutItsIndexCannotBeListed) {
  ASSERT_EQ(code_of(hx_strand_system_detach(sys_, nullptr)), 0u);
  EXPECT_EQ(code_of(hx_strand_order_iterator_create(sys_, nullptr, &it_)), STRAND_DATA_NOT_OPEN);
  EXPECT_EQ(it_, nullptr);
}

TEST_F(StrandOrderIteratorTest, TheListOutlivesAReopen) {
  add(1);
  list();
  ASSERT_EQ(code_of(hx_strand_system_reopen(sys_, nullptr, nullptr)), 0u);
  // Each open walks the index afresh, so the system's new generation
  // does not touch the list.
  hx_strand* s = nullptr;
  EXPECT_EQ(code_of(hx_strand_order_iterator_open_at(it_, 0, nullptr, &s)), 0u);
  ASSERT_NE(s, nullptr);
  hx_strand_close(s);
}

// A heap header whose strand count says 2^60 (its digest recomputed so the
// heap opens): the list must be sized by what is there, not by the count.
TEST_F(StrandOrderIteratorTest, AForgedStrandCountDoesNotSizeTheList) {
  add(1);
  add(2);
  ASSERT_EQ(code_of(hx_strand_system_close(sys_, nullptr, nullptr)), 0u);
  sys_ = nullptr;
  const std::string heap = dir_ + "/s_data.dat";
  std::string text = hx_disk_test::read_text(heap);
  Bytes b(text.begin(), text.end());
  ASSERT_GE(b.size(), 124u);
  const u64 forged = 1ULL << 60;
  for (int i = 0; i < 8; i++) b[48 + i] = static_cast<u8>(forged >> (56 - 8 * i));
  sf_md5_buffer(b.data(), 108, b.data() + 108);
  write_whole(heap, std::string(b.begin(), b.end()));
  ASSERT_EQ(open_system(dir_, &sys_), 0u);
  ASSERT_EQ(hx_strand_system_get_strand_count(sys_), forged);
  list();
  EXPECT_EQ(hx_strand_order_iterator_get_length(it_), 2u);
}

TEST_F(StrandOrderIteratorTest, FourThreadsTakeDistinctPositions) {
  constexpr u64 kStrands = 64;
  for (u64 key = 0; key < kStrands; key++) add(key % 16, 20);  // keys repeat
  list();
  ASSERT_EQ(hx_strand_order_iterator_get_length(it_), kStrands);
  std::vector<std::vector<u64>> got(4);
  std::vector<u32> failures(4, 0);
  std::vector<std::thread> threads;
  for (u32 t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      while (true) {
        hx_strand* s = nullptr;
        u64 p = 0;
        const bool by_key = t % 2 == 1;  // two threads take keys only
        if (by_key) {
          hx_block k{};
          if (!hx_strand_order_iterator_next_key(it_, &k, &p)) break;
        } else {
          if (code_of(hx_strand_order_iterator_next(it_, nullptr, &s, &p))) failures[t]++;
          if (!s) break;
          // The strand opened is the one listed at the position taken.
          hx_block k{const_cast<u8*>(hx_strand_get_key(s).data()), hx_strand_get_key(s).size()};
          u64 listed = kNone;
          hx_strand_order_iterator_get_mark(it_, &k, hx_strand_get_address(s), &listed);
          if (listed != p) failures[t]++;
          hx_strand_close(s);
        }
        got[t].push_back(p);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<u64> all;
  for (u32 t = 0; t < 4; t++) {
    EXPECT_EQ(failures[t], 0u) << t;
    all.insert(all.end(), got[t].begin(), got[t].end());
  }
  std::sort(all.begin(), all.end());
  std::vector<u64> every(kStrands);
  for (u64 i = 0; i < kStrands; i++) every[i] = i;
  EXPECT_EQ(all, every);
  EXPECT_EQ(hx_strand_order_iterator_get_taken(it_), kStrands);
  EXPECT_EQ(hx_strand_order_iterator_get_next_address(it_), kNone);
}

// Bounded fuzz: systems whose heap or index has random bytes changed are
// listed and every listed strand opened and read. Every answer must be a
// code of the strand system's; under the address sanitizer an overread or
// a wild allocation fails the run.
TEST_F(StrandOrderIteratorTest, DamagedFilesAnswerWithCodes) {
  const std::set<u32> kCodes = {0,   201, 202, 203, 211, 212, 213, 214, 221, 222, 223,
                                224, 231, 301, 303, 311, 312, 321, 351, 371, 391};
  for (u64 key = 0; key < 12; key++) add(key % 5, 30 + 17 * key);
  ASSERT_EQ(code_of(hx_strand_system_close(sys_, nullptr, nullptr)), 0u);
  sys_ = nullptr;
  const std::string files[] = {dir_ + "/s_data.dat", dir_ + "/s_index.dat"};
  std::string originals[2];
  for (int f = 0; f < 2; f++) originals[f] = hx_disk_test::read_text(files[f]);
  std::mt19937 rng(4913);
  for (u32 round = 0; round < 40; round++) {
    SCOPED_TRACE(round);
    const int f = static_cast<int>(rng() % 2);
    std::string bytes = originals[f];
    const u32 flips = 1 + rng() % 8;
    for (u32 i = 0; i < flips; i++)
      bytes[rng() % bytes.size()] ^= static_cast<char>(1 + rng() % 255);
    write_whole(files[f], bytes);
    hx_strand_system* sys = nullptr;
    u32 open = open_system(dir_, &sys);
    EXPECT_TRUE(kCodes.count(open)) << open;
    hx_strand_order_iterator* it = nullptr;
    u32 made = code_of(hx_strand_order_iterator_create(sys, nullptr, &it));
    EXPECT_TRUE(kCodes.count(made)) << made;
    if (it) {
      EXPECT_LE(hx_strand_order_iterator_get_length(it), 12u);
      while (true) {
        hx_strand* s = nullptr;
        u64 p = 0;
        u32 c = code_of(hx_strand_order_iterator_next(it, nullptr, &s, &p));
        EXPECT_TRUE(kCodes.count(c)) << c;
        if (c == 0 && !s) break;
        if (s) {
          u32 r = 0;
          read_all(s, &r);
          EXPECT_TRUE(kCodes.count(r)) << r;
          hx_strand_close(s);
        }
      }
      hx_strand_order_iterator_destroy(it);
    }
    if (sys) code_of(hx_strand_system_close(sys, nullptr, nullptr));
    write_whole(files[f], originals[f]);
  }
}

}  // namespace hx_strand_order_test
}  // namespace
