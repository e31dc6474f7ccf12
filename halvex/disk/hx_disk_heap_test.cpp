// Disk heap: the file format built from its tables (golden bytes), the
// free-list rules, data lists, damage in every field a reader trusts, and a
// random workload against a map with reopens and a block accounting.
#include "halvex/disk/hx_disk_heap.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_disk_heap_testing.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"

namespace dh_test {

using Bytes = std::vector<u8>;

// Big-endian writers of the expected images, kept apart from the module's.
void be32(Bytes& b, u64 at, u32 v) {
  if (b.size() < at + 4) b.resize(at + 4);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<u8>(v >> (24 - 8 * i));
}
void be64(Bytes& b, u64 at, u64 v) {
  if (b.size() < at + 8) b.resize(at + 8);
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<u8>(v >> (56 - 8 * i));
}
void raw(Bytes& b, u64 at, std::initializer_list<u8> v) {
  if (b.size() < at + v.size()) b.resize(at + v.size());
  u64 i = at;
  for (u8 x : v) b[i++] = x;
}
void md5_at(Bytes& b, u64 from, u64 length, u64 at) {
  if (b.size() < at + 16) b.resize(at + 16);
  sf_md5_buffer(b.data() + from, length, b.data() + at);
}

Bytes file_bytes(const std::string& path) {
  std::string t = hx_disk_test::read_text(path);
  return Bytes(t.begin(), t.end());
}

void poke(const std::string& path, u64 at, const Bytes& v) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, v.data(), v.size(), static_cast<off_t>(at)), static_cast<ssize_t>(v.size()));
  ::close(fd);
}
Bytes u32be(u32 v) {
  Bytes b;
  be32(b, 0, v);
  return b;
}
Bytes u64be(u64 v) {
  Bytes b;
  be64(b, 0, v);
  return b;
}

// Frees an error stack and gives its code (0 for success).
u32 code_of(u64 es) {
  u32 c = es_code_or_zero(es);
  if (es) es_free(es);
  return c;
}

Bytes pattern(u64 n, u32 seed) {
  Bytes b(n);
  std::mt19937 r(seed);
  for (auto& x : b) x = static_cast<u8>(r());
  return b;
}

class DiskHeapTest : public hx_disk_test::MemoryScratchTest {
 protected:
  void TearDown() override {
    if (h_) hx_disk_heap_close(h_);
    h_ = nullptr;
    ScratchTest::TearDown();
  }
  // Creates and opens a heap at heap.dat.
  void make(u32 block, u32 growth, u32 free_list_blocks) {
    block_ = block;
    growth_ = growth;
    fl_ = free_list_blocks;
    path_ = p("heap.dat");
    u64 end = 0;
    ASSERT_EQ(code_of(hx_disk_heap_create(path_.c_str(), block, growth, free_list_blocks, &end)),
              0u);
    reopen_fresh();
  }
  void reopen_fresh() {
    if (h_) hx_disk_heap_close(h_);
    h_ = hx_disk_heap_new("test heap", block_, growth_, fl_, path_.c_str());
  }
  u32 open_code() { return code_of(hx_disk_heap_open(h_)); }
  void reopen() {
    ASSERT_EQ(code_of(hx_disk_heap_close_file(h_)), 0u);
    ASSERT_EQ(open_code(), 0u);
  }
  u64 store(const Bytes& b, u64 linked = 0) {
    u64 a = 0;
    EXPECT_EQ(code_of(hx_disk_heap_store(h_, b.data(), static_cast<u32>(b.size()), linked, &a)),
              0u);
    return a;
  }
  u32 read_code(u64 a, Bytes* out = nullptr) {
    Bytes got;
    u32 c = code_of(hx_disk_heap_read(h_, a, &got, nullptr));
    if (out) *out = got;
    return c;
  }

  disk_heap* h_ = nullptr;
  std::string path_;
  u32 block_ = 0, growth_ = 0, fl_ = 0;
};

// ------------------------------------------------------------ format

TEST(DiskHeapGeometry, CapacitiesAndBlockCountsFollowTheRecordLayout) {
  struct Case {
    u32 block;
    bool header;
    u64 length;
    u32 blocks;
  } cases[] = {
      {84, true, 0, 1},      {84, true, 4, 1},     {84, true, 5, 2},
      {84, true, 4 + 76, 2}, {84, true, 81, 3},    {84, false, 48, 1},
      {84, false, 49, 2},    {1024, true, 944, 1}, {1024, true, 945, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hx_disk_heap_blocks_needed(c.block, c.header, c.length), c.blocks)
        << c.block << " " << c.header << " " << c.length;
  }
  EXPECT_EQ(hx_disk_heap_free_list_capacity(84, 0), 0u);
  EXPECT_EQ(hx_disk_heap_free_list_capacity(84, 1), 1u);
  EXPECT_EQ(hx_disk_heap_free_list_capacity(84, 2), 7u);
  EXPECT_EQ(hx_disk_heap_min_free_list_blocks(84), 2u);
  EXPECT_EQ(hx_disk_heap_min_free_list_blocks(92), 1u);
  EXPECT_EQ(hx_disk_heap_free_list_capacity(92, 1), 2u);
}

// B = 84 with one growth block: 84 is doubled to reach 124 bytes, and the
// growth is raised so the first free list (raised to 2 blocks, capacity 7)
// can take the block left over.
TEST_F(DiskHeapTest, CreatedHeaderAndFirstFreeListMatchTheirTables) {
  make(84, 1, 1);
  Bytes f = file_bytes(path_);
  ASSERT_EQ(f.size(), 124u + 3 * 84);

  Bytes h;
  be32(h, 0, 0xa6c7526f);
  be32(h, 4, 2);
  be32(h, 8, 84);
  be32(h, 12, 1);
  be64(h, 16, 124 + 3 * 84);  // file end
  be64(h, 24, 0);             // first data list
  be64(h, 32, 124);           // current free list
  be64(h, 40, 2);             // allocated: the free-list span
  for (u64 at = 48; at < 80; at += 8) be64(h, at, 0);
  be64(h, 80, 1);  // free lists
  be32(h, 88, 0x30eff921);
  h.resize(108, 0);
  md5_at(h, 0, 108, 108);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 124), h);

  // Free-list span at 124, 2 blocks, 2 × 76 − 28 = 124 data bytes: count 1,
  // N 2, next 0, entry {292, 1}, digest, zeros.
  Bytes rec;
  be32(rec, 0, 1);
  be32(rec, 4, 2);
  be64(rec, 8, 0);
  be64(rec, 16, 292);
  be32(rec, 24, 1);
  md5_at(rec, 0, 28, 28);
  rec.resize(124, 0);
  Bytes span;
  raw(span, 0, {0x6C, 0x50, 0x09, 0xA2});
  be64(span, 4, 0);
  be32(span, 12, 0xFFFFFFFF);
  be32(span, 16, 124);
  be32(span, 20, 2);
  raw(span, 24, {0x70, 0x1C, 0xAE, 0x0F});
  raw(span, 28, {0x3F, 0x91, 0x8E, 0x56});
  span.insert(span.end(), rec.begin(), rec.begin() + 48);
  raw(span, 80, {0x70, 0x1C, 0xAE, 0x0F});
  raw(span, 84, {0x3F, 0x91, 0x8E, 0x56});
  span.insert(span.end(), rec.begin() + 48, rec.end());
  raw(span, 164, {0x70, 0x1C, 0xAE, 0x0F});
  EXPECT_EQ(Bytes(f.begin() + 124, f.begin() + 124 + 168), span);
  EXPECT_EQ(u64(hx_disk_heap_effective_growth(h_)), 3u);
  EXPECT_EQ(hx_disk_heap_free_list_span_blocks(h_), 2u);
}

// One 1-byte data list: headers, then a record whose trailer stands at
// offset 5 and the rest of the block left as it was (zeros).
TEST_F(DiskHeapTest, OneByteDataListMatchesItsTables) {
  make(84, 1, 1);
  ASSERT_EQ(open_code(), 0u);
  Bytes one = {0x5A};
  u64 a = store(one);
  ASSERT_EQ(a, 292u);
  Bytes want;
  raw(want, 0, {0x6C, 0x50, 0x09, 0xA2});
  be64(want, 4, 0);
  be32(want, 12, 1);
  be32(want, 16, 1);
  be32(want, 20, 1);
  raw(want, 24, {0x70, 0x1C, 0xAE, 0x0F});
  raw(want, 28, {0x09, 0xAB, 0x81, 0xFE});
  be32(want, 32, 84);
  be32(want, 36, 1);
  be32(want, 40, 1);
  be64(want, 44, 0);
  sf_md5_buffer(one.data(), 1, (want.resize(68), want.data() + 52));
  raw(want, 68, {0x1F, 0x23, 0x4A, 0xB9});
  raw(want, 72, {0x3F, 0x91, 0x8E, 0x56, 0x5A, 0x70, 0x1C, 0xAE, 0x0F});
  want.resize(84, 0);
  Bytes f = file_bytes(path_);
  EXPECT_EQ(Bytes(f.begin() + 292, f.begin() + 376), want);
}

// A partial grant splits a data list: 10 bytes need 2 blocks, the lowest
// run has 1, so 4 bytes go to a first span there and 6 to a later span.
TEST_F(DiskHeapTest, TwoSpanDataListMatchesItsTables) {
  make(84, 8, 1);
  ASSERT_EQ(open_code(), 0u);
  u64 first = store({1});
  u64 second = store({2});
  ASSERT_EQ(first, 292u);
  ASSERT_EQ(second, 376u);
  ASSERT_EQ(code_of(hx_disk_heap_delete(h_, first)), 0u);
  Bytes ten = pattern(10, 7);
  u64 a = store(ten);
  ASSERT_EQ(a, 292u);

  Bytes head;
  raw(head, 0, {0x6C, 0x50, 0x09, 0xA2});
  be64(head, 4, 460);
  be32(head, 12, 1);
  be32(head, 16, 4);
  be32(head, 20, 1);
  raw(head, 24, {0x70, 0x1C, 0xAE, 0x0F});
  raw(head, 28, {0x09, 0xAB, 0x81, 0xFE});
  be32(head, 32, 84);
  be32(head, 36, 2);
  be32(head, 40, 10);
  be64(head, 44, 0);
  head.resize(52);
  md5_at(ten, 0, 10, 10);
  head.insert(head.end(), ten.begin() + 10, ten.begin() + 26);
  ten.resize(10);
  raw(head, 68, {0x1F, 0x23, 0x4A, 0xB9});
  raw(head, 72, {0x3F, 0x91, 0x8E, 0x56, ten[0], ten[1], ten[2], ten[3], 0x70, 0x1C, 0xAE, 0x0F});
  Bytes later;
  raw(later, 0, {0x6C, 0x50, 0x09, 0xA2});
  be64(later, 4, 0);
  be32(later, 12, 2);
  be32(later, 16, 6);
  be32(later, 20, 1);
  raw(later, 24, {0x70, 0x1C, 0xAE, 0x0F, 0x3F, 0x91, 0x8E, 0x56});
  later.insert(later.end(), ten.begin() + 4, ten.end());
  raw(later, 38, {0x70, 0x1C, 0xAE, 0x0F});
  Bytes f = file_bytes(path_);
  EXPECT_EQ(Bytes(f.begin() + 292, f.begin() + 292 + 84), head);
  EXPECT_EQ(Bytes(f.begin() + 460, f.begin() + 460 + 42), later);
  Bytes got;
  EXPECT_EQ(read_code(a, &got), 0u);
  EXPECT_EQ(got, ten);
}

// A free list written in one block of 84 bytes (capacity 1) has the layout
// of the tables, and is refused on reading: it could never take a run.
TEST_F(DiskHeapTest, OneBlockFreeListIsWrittenByTheTableAndRefusedOnReading) {
  make(84, 8, 1);
  ASSERT_EQ(open_code(), 0u);
  u64 a = store({1});
  dh_free_list small;
  small.address = a;
  small.blocks = 1;
  small.capacity = hx_disk_heap_free_list_capacity(84, 1);
  ASSERT_EQ(code_of(hx_disk_heap_write_free_list(h_, small)), 0u);
  Bytes rec;
  be32(rec, 0, 0);
  be32(rec, 4, 1);
  be64(rec, 8, 0);
  md5_at(rec, 0, 16, 16);
  rec.resize(48, 0);
  Bytes f = file_bytes(path_);
  EXPECT_EQ(Bytes(f.begin() + a + 32, f.begin() + a + 80), rec);
  dh_free_list back;
  EXPECT_EQ(code_of(hx_disk_heap_read_free_list(h_, &back, a)), 121u);
}

// ------------------------------------------------------------ corruption

// Each case damages one field of a closed heap holding a two-span data
// list D (first span F at 292, later span L at 460) and names the call that
// must refuse it, with its code; no refusal writes a byte.
TEST_F(DiskHeapTest, DamagedFieldsAnswerWithTheirCodeAndWriteNothing) {
  enum Call { OPEN, READ, VERIFY };
  struct Case {
    const char* name;
    u64 at;              // offset of the field (F and L are added by `base`)
    int base;            // 0 file, 1 F, 2 L, 3 free list
    Bytes value;         // bytes written there
    bool header_digest;  // recompute the header's MD5
    bool list_digest;    // recompute the free list's MD5 (entry count in the value's first word)
    Call call;
    u32 code;
  };
  const std::vector<Case> cases = {
      {"header digest", 40, 0, u64be(99), false, false, OPEN, 121},
      {"first magic", 0, 0, u32be(0xa6c7526e), true, false, OPEN, 121},
      {"second magic", 88, 0, u32be(0), true, false, OPEN, 121},
      {"block size", 8, 0, u32be(88), true, false, OPEN, 133},
      {"recorded file end", 16, 0, u64be(124 + 84 * 9), true, false, OPEN, 121},
      {"another version", 4, 0, u32be(7), true, false, OPEN, 0},
      {"free lists counted twice", 80, 0, u64be(2), true, false, VERIFY, 121},
      {"free-list entry count = capacity", 28 + 4, 3, u32be(7), false, true, OPEN, 121},
      {"free-list entry past the end", 28 + 4 + 16, 3, u64be(124 + 84 * 40), false, true, OPEN,
       121},
      {"free-list entry inside the header", 28 + 4 + 16, 3, u64be(40), false, true, OPEN, 121},
      {"free-list digest", 28 + 4 + 20, 3, u32be(5), false, false, OPEN, 121},
      {"span first marker", 0, 1, u32be(0x6C5009A3), false, false, READ, 122},
      {"span last marker", 24, 1, u32be(0), false, false, READ, 122},
      {"span next is itself", 4, 1, u64be(292), false, false, READ, 122},
      {"span next unaligned", 4, 1, u64be(461), false, false, READ, 122},
      {"block count against data", 20, 1, u32be(2), false, false, READ, 122},
      {"block count past the end", 20, 2, u32be(0x7FFFFFFF), false, false, READ, 122},
      {"later span of no data", 16, 2, u32be(0), false, false, READ, 122},
      {"data-list kind", 28, 1, u32be(0xEA77C90B), false, false, READ, 122},
      {"data-list kind trailer", 68, 1, u32be(0), false, false, READ, 122},
      {"linked address unaligned", 44, 1, u64be(300), false, false, READ, 122},
      {"linked address past the end", 44, 1, u64be(1ull << 60), false, false, READ, 122},
      {"block record marker", 72, 1, u32be(0), false, false, READ, 122},
      {"block record trailer", 80, 1, u32be(0), false, false, READ, 122},
      {"data bytes shorter", 16, 2, u32be(5), false, false, READ, 122},
      {"data length 0xFFFFFFFF", 40, 1, u32be(0xFFFFFFFF), false, false, READ, 122},
      {"data byte", 72 + 4, 1, {0xEE}, false, false, READ, 122},
  };
  make(84, 8, 1);
  ASSERT_EQ(open_code(), 0u);
  u64 keep = store({1});
  ASSERT_EQ(store({2}), 376u);
  ASSERT_EQ(code_of(hx_disk_heap_delete(h_, keep)), 0u);
  Bytes ten = pattern(10, 3);
  u64 d = store(ten);
  ASSERT_EQ(d, 292u);
  // Give the free list two entries so entry damage has something to hit.
  u64 extra = store({3});
  u64 extra2 = store({4});
  ASSERT_EQ(code_of(hx_disk_heap_delete(h_, extra)), 0u);
  (void)extra2;
  ASSERT_EQ(code_of(hx_disk_heap_close_file(h_)), 0u);
  const Bytes sound = file_bytes(path_);
  const u64 bases[] = {0, 292, 460, 124};

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hx_disk_test::write_text(path_, std::string(sound.begin(), sound.end()));
    Bytes img = sound;
    u64 at = bases[c.base] + c.at;
    std::copy(c.value.begin(), c.value.end(), img.begin() + at);
    if (c.header_digest) md5_at(img, 0, 108, 108);
    if (c.list_digest) {
      // Record data starts at 124 + 32; the digest follows the entries.
      u64 rec = 124 + 32;
      u32 count = (u32{img[rec]} << 24) | (u32{img[rec + 1]} << 16) | (u32{img[rec + 2]} << 8) |
                  img[rec + 3];
      u64 dig = 16 + 12 * u64{count};
      if (dig + 16 <= 48) {
        md5_at(img, rec, dig, rec + dig);
      } else {
        // The record crosses into the second block (record at 124 + 84 + 4).
        Bytes flat(img.begin() + rec, img.begin() + rec + 48);
        flat.insert(flat.end(), img.begin() + 124 + 88, img.begin() + 124 + 88 + 76);
        md5_at(flat, 0, dig, dig);
        for (u64 i = 0; i < 16; ++i) {
          u64 k = dig + i;
          img[k < 48 ? rec + k : 124 + 88 + (k - 48)] = flat[k];
        }
      }
    }
    hx_disk_test::write_text(path_, std::string(img.begin(), img.end()));
    reopen_fresh();
    u32 got = open_code();
    if (c.call == OPEN) {
      EXPECT_EQ(got, c.code);
    } else {
      ASSERT_EQ(got, 0u);
      if (c.call == READ) {
        Bytes out;
        EXPECT_EQ(read_code(d, &out), c.code);
        EXPECT_TRUE(out.empty());
      } else {
        EXPECT_EQ(code_of(hx_disk_heap_verify(h_)), c.code);
      }
    }
    // Nothing a refusal does reaches the file (the close of a heap left
    // writable writes its header and list, so compare before it).
    EXPECT_EQ(file_bytes(path_), img);
    hx_disk_heap_close(h_);
    h_ = nullptr;
  }
}

// ------------------------------------------------------------ free lists

TEST(DiskHeapFreeList, InsertMergesKeepsOrderAndRefusesOverlaps) {
  const u32 B = 100;
  auto at = [](u64 k) { return 124 + k * B; };
  struct Step {
    u64 block;
    u32 blocks;
    u32 code;
    bool inserted;
    std::vector<std::pair<u64, u32>> after;  // (first block, blocks)
  };
  // Capacity 4: at most three separate entries.
  const std::vector<Step> steps = {
      {10, 2, 0, true, {{10, 2}}},
      {20, 1, 0, true, {{10, 2}, {20, 1}}},
      {2, 3, 0, true, {{2, 3}, {10, 2}, {20, 1}}},
      {30, 1, 0, false, {{2, 3}, {10, 2}, {20, 1}}},  // no room for a fourth
      {12, 8, 0, true, {{2, 3}, {10, 11}}},           // touches both sides: one entry
      {0, 2, 0, true, {{0, 5}, {10, 11}}},            // ends where an entry starts
      {4, 2, 121, false, {{0, 5}, {10, 11}}},         // overlaps the first
      {9, 2, 121, false, {{0, 5}, {10, 11}}},         // overlaps the second's start
      {21, 1, 0, true, {{0, 5}, {10, 12}}},           // appended to the last
      {7, 1, 0, true, {{0, 5}, {7, 1}, {10, 12}}},
  };
  dh_free_list list;
  list.address = at(100);
  list.blocks = 1;
  list.capacity = 4;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Step& s = steps[i];
    bool inserted = false;
    EXPECT_EQ(code_of(hx_disk_heap_free_list_insert(&list, B, at(s.block), s.blocks, &inserted)),
              s.code);
    EXPECT_EQ(inserted, s.inserted);
    std::vector<std::pair<u64, u32>> now;
    for (const dh_run& r : list.entries) now.push_back({(r.address - 124) / B, r.blocks});
    EXPECT_EQ(now, s.after);
  }
}

TEST(DiskHeapFreeList, PickPrefersAnExactFitThenTheLargestOrTheFirst) {
  struct Case {
    std::vector<u32> runs;
    u32 want;
    bool largest;
    u32 index;
  } cases[] = {
      {{3, 5}, 5, false, 1}, {{3, 4}, 5, false, 0}, {{3, 4, 9, 9}, 5, true, 2},
      {{3, 4}, 3, true, 0},  {{7}, 1, false, 0},
  };
  for (const Case& c : cases) {
    dh_free_list list;
    list.capacity = 10;
    u64 a = 124;
    for (u32 n : c.runs) {
      list.entries.push_back({a, n});
      a += u64{n + 1} * 100;
    }
    EXPECT_EQ(hx_disk_heap_free_list_pick(list, c.want, c.largest), c.index);
  }
}

// A request on an empty list with no next list grows the file; a freed
// run that finds no room starts a new free list chained to the old one.
TEST_F(DiskHeapTest, GrowthAndNewFreeListsKeepTheChainCounted) {
  make(96, 4, 1);  // 1-block lists: capacity 2, one separate entry each
  ASSERT_EQ(open_code(), 0u);
  u64 end0 = hx_disk_heap_get_file_size(h_);
  std::vector<u64> lists;
  for (int i = 0; i < 12; ++i) lists.push_back(store({static_cast<u8>(i)}));
  EXPECT_GT(hx_disk_heap_get_file_size(h_), end0);
  for (int i = 0; i < 12; i += 2) ASSERT_EQ(code_of(hx_disk_heap_delete(h_, lists[i])), 0u);
  EXPECT_GT(hx_disk_heap_header(h_).free_lists, 1u);
  EXPECT_EQ(code_of(hx_disk_heap_verify(h_)), 0u);
  reopen();
  EXPECT_EQ(code_of(hx_disk_heap_verify(h_)), 0u);
  for (int i = 1; i < 12; i += 2) {
    Bytes got;
    EXPECT_EQ(read_code(lists[i], &got), 0u);
    EXPECT_EQ(got, Bytes{static_cast<u8>(i)});
  }
  // A chain that loops back (each list sound, digests and all) stops
  // verification and the dump after as many lists as the header counts.
  dh_free_list last;
  u64 at = hx_disk_heap_header(h_).current_free_list;
  for (;;) {
    ASSERT_EQ(code_of(hx_disk_heap_read_free_list(h_, &last, at)), 0u);
    if (last.next == 0) break;
    at = last.next;
  }
  last.next = hx_disk_heap_header(h_).current_free_list;
  ASSERT_NE(last.next, last.address);
  ASSERT_EQ(code_of(hx_disk_heap_write_free_list(h_, last)), 0u);
  EXPECT_EQ(code_of(hx_disk_heap_verify(h_)), 121u);
  std::string dump;
  EXPECT_EQ(code_of(hx_disk_heap_dump(h_, &dump)), 121u);
  EXPECT_EQ(code_of(hx_disk_heap_dump_free_lists(h_, &dump)), 121u);
}

// At B = 84 a list in one block could never take a run. When a freed run
// finds the current list full and the largest free run is one block, that
// grant goes back and the freed run stays out of the lists until a repair,
// rather than a list being started that asserts on its first insert.
TEST_F(DiskHeapTest, AOneBlockGrantForANewFreeListGoesBack) {
  make(84, 4, 2);
  ASSERT_EQ(open_code(), 0u);
  std::vector<u64> lists;
  for (int i = 0; i < 18; ++i) lists.push_back(store({static_cast<u8>(i)}));
  // Lists 0, 2, ... 10 fill the list (capacity 7: six separate runs).
  for (int i = 0; i <= 10; i += 2) ASSERT_EQ(code_of(hx_disk_heap_delete(h_, lists[i])), 0u);
  ASSERT_EQ(hx_disk_heap_current_free_list(h_)->entries.size(), 6u);
  ASSERT_EQ(hx_disk_heap_leaked_blocks(h_), 0u);
  hx_disk_test::CapturedLog log;
  ASSERT_EQ(code_of(hx_disk_heap_delete(h_, lists[12], log.get())), 0u);
  EXPECT_EQ(hx_disk_heap_leaked_blocks(h_), 1u);
  EXPECT_TRUE(log.has(LOG_WARNING, "left 1 blocks at " + std::to_string(lists[12])));
  EXPECT_EQ(hx_disk_heap_header(h_).free_lists, 1u);
  EXPECT_EQ(hx_disk_heap_current_free_list(h_)->entries.size(), 6u);
  reopen();
  EXPECT_EQ(code_of(hx_disk_heap_verify(h_)), 0u);
  for (int i = 13; i < 18; ++i) {
    Bytes got;
    EXPECT_EQ(read_code(lists[i], &got), 0u);
    EXPECT_EQ(got, Bytes{static_cast<u8>(i)});
  }
}

// ------------------------------------------------------------ data lists

TEST_F(DiskHeapTest, DataListEdgeCases) {
  make(128, 64, 2);
  ASSERT_EQ(open_code(), 0u);
  struct Case {
    u64 length;
    u32 blocks;
  } sizes[] = {{0, 1}, {48, 1}, {49, 2}, {48 + 120, 2}, {1000, 9}};
  for (const Case& c : sizes) {
    Bytes b = pattern(c.length, static_cast<u32>(c.length));
    u64 before = hx_disk_heap_header(h_).allocated_blocks;
    u64 a = store(b);
    EXPECT_EQ(hx_disk_heap_header(h_).allocated_blocks - before, c.blocks) << c.length;
    Bytes got;
    EXPECT_EQ(read_code(a, &got), 0u);
    EXPECT_EQ(got, b);
  }
}

TEST_F(DiskHeapTest, IncrementalStoresChainAndChainDeleteTakesThemAll) {
  make(128, 16, 2);
  ASSERT_EQ(open_code(), 0u);
  u64 head = store({1, 2, 3});
  u64 tail = head;
  ASSERT_EQ(code_of(hx_disk_heap_store_incremental(h_, &tail, Bytes{4}.data(), 1)), 0u);
  u64 second = tail;
  ASSERT_EQ(code_of(hx_disk_heap_store_incremental(h_, &tail, Bytes{5}.data(), 1)), 0u);
  // Only the tail may be appended to.
  u64 not_tail = head;
  u64 allocated = hx_disk_heap_header(h_).allocated_blocks;
  EXPECT_EQ(code_of(hx_disk_heap_store_incremental(h_, &not_tail, Bytes{6}.data(), 1)), 161u);
  EXPECT_EQ(not_tail, head);
  EXPECT_EQ(hx_disk_heap_header(h_).allocated_blocks, allocated);
  u64 linked = 0;
  Bytes got;
  ASSERT_EQ(code_of(hx_disk_heap_read(h_, head, &got, &linked)), 0u);
  EXPECT_EQ(linked, second);
  EXPECT_EQ(hx_disk_heap_header(h_).subsequent_lists, 2u);
  // A chain delete must start at an initial data list.
  bool gone = false;
  EXPECT_EQ(code_of(hx_disk_heap_delete_incremental(h_, second, &gone)), 161u);
  EXPECT_FALSE(gone);
  EXPECT_EQ(code_of(hx_disk_heap_delete_incremental(h_, head, &gone)), 0u);
  EXPECT_TRUE(gone);
  auto hdr = hx_disk_heap_header(h_);
  EXPECT_EQ(hdr.initial_lists + hdr.subsequent_lists + hdr.stored_bytes, 0u);
  EXPECT_EQ(read_code(tail), 122u);  // its first block was zeroed
}

TEST_F(DiskHeapTest, OverwriteInPlace) {
  make(128, 16, 2);
  ASSERT_EQ(open_code(), 0u);
  // A two-span list: a one-block hole below a larger run.
  u64 hole = store({9});
  u64 keep = store({8});
  ASSERT_EQ(code_of(hx_disk_heap_delete(h_, hole)), 0u);
  Bytes two = pattern(200, 1);
  u64 a = store(two);
  ASSERT_EQ(a, hole);
  std::vector<dh_span> spans;
  Bytes got;
  ASSERT_EQ(code_of(hx_disk_heap_read_data_list(h_, a, true, &got, nullptr, &spans)), 0u);
  ASSERT_EQ(spans.size(), 2u);
  u64 allocated = hx_disk_heap_header(h_).allocated_blocks;

  // Shorter than a first span of two blocks can hold: refused, nothing
  // changes.
  Bytes wide = pattern(150, 6);
  u64 w = store(wide);
  Bytes small = pattern(48, 2);
  const Bytes before = file_bytes(path_);
  EXPECT_EQ(code_of(hx_disk_heap_overwrite(h_, w, small.data(), 48, true)), 161u);
  EXPECT_EQ(file_bytes(path_), before);
  EXPECT_EQ(read_code(w, &got), 0u);
  EXPECT_EQ(got, wide);
  ASSERT_EQ(code_of(hx_disk_heap_delete(h_, w)), 0u);

  // Exactly the first span: the later span is freed.
  Bytes exact = pattern(48, 3);
  EXPECT_EQ(code_of(hx_disk_heap_overwrite(h_, a, exact.data(), 48, true)), 0u);
  EXPECT_EQ(read_code(a, &got), 0u);
  EXPECT_EQ(got, exact);
  EXPECT_EQ(hx_disk_heap_header(h_).allocated_blocks, allocated - spans[1].blocks);

  // Longer again: new spans are granted.
  Bytes longer = pattern(700, 4);
  EXPECT_EQ(code_of(hx_disk_heap_overwrite(h_, a, longer.data(), 700, true)), 0u);
  reopen();
  EXPECT_EQ(read_code(a, &got), 0u);
  EXPECT_EQ(got, longer);
  EXPECT_EQ(read_code(keep, &got), 0u);
  EXPECT_EQ(hx_disk_heap_header(h_).stored_bytes, 700u + 1);
}

TEST_F(DiskHeapTest, DeletingTheFirstDataListClearsItsAddress) {
  make(128, 16, 2);
  ASSERT_EQ(open_code(), 0u);
  u64 a = store({1, 2});
  store({3});
  Bytes got;
  EXPECT_EQ(code_of(hx_disk_heap_read_first(h_, &got)), 0u);
  EXPECT_EQ(got, (Bytes{1, 2}));
  ASSERT_EQ(code_of(hx_disk_heap_delete(h_, a)), 0u);
  EXPECT_EQ(hx_disk_heap_header(h_).first_data_list, 0u);
  EXPECT_EQ(code_of(hx_disk_heap_read_first(h_, &got)), 161u);
  EXPECT_EQ(code_of(hx_disk_heap_delete(h_, a)), 122u);  // not a data list any more
}

TEST_F(DiskHeapTest, CallerAddressesThatHoldNoDataListAre161) {
  make(128, 16, 2);
  ASSERT_EQ(open_code(), 0u);
  u64 a = store(pattern(300, 5));
  u64 end = hx_disk_heap_get_file_size(h_);
  for (u64 bad : {u64{0}, u64{100}, a + 1, end, end + 128, ~u64{0} - 127}) {
    EXPECT_EQ(read_code(bad), 161u) << bad;
  }
  std::vector<dh_span> spans;
  Bytes got;
  ASSERT_EQ(code_of(hx_disk_heap_read_data_list(h_, a, true, &got, nullptr, &spans)), 0u);
  ASSERT_GE(spans.size(), 1u);
  EXPECT_EQ(code_of(hx_disk_heap_verify_is_start(h_, a)), 0u);
  if (spans.size() > 1) {
    EXPECT_EQ(read_code(spans[1].address), 161u);
    EXPECT_EQ(code_of(hx_disk_heap_verify_is_start(h_, spans[1].address)), 161u);
  }
}

TEST_F(DiskHeapTest, StatisticsCountListsOfTenBlocksOrMore) {
  make(128, 64, 2);
  ASSERT_EQ(open_code(), 0u);
  store(pattern(1008, 1));  // 9 blocks
  const dh_stats* s = hx_disk_heap_stats(h_);
  EXPECT_EQ(hx_disk_heap_counter(s, DHC_LISTS_RECORDED), 0u);
  std::string text = hx_disk_heap_statistics_text(h_);
  EXPECT_NE(text.find("Average number of disk blocks needed per data list"), std::string::npos);
  store(pattern(1009, 2));  // 10 blocks, one span
  EXPECT_EQ(hx_disk_heap_counter(s, DHC_LISTS_RECORDED), 1u);
  EXPECT_EQ(hx_disk_heap_counter(s, DHC_LIST_BLOCKS), 10u);
  EXPECT_EQ(hx_disk_heap_counter(s, DHC_MIN_SPANS), 1u);
  EXPECT_EQ(s->bucket[0].load(), 1u);
  std::string dump;
  EXPECT_EQ(code_of(hx_disk_heap_dump(h_, &dump)), 0u);
  EXPECT_NE(dump.find("Number of Free Lists:           1"), std::string::npos);
  EXPECT_NE(dump.find("FREE_LIST at address 124: {"), std::string::npos);
  std::string lists;
  EXPECT_EQ(code_of(hx_disk_heap_dump_free_lists(h_, &lists)), 0u);
  EXPECT_EQ(lists.rfind("FREE_LIST at address 124: {\n", 0), 0u);
  EXPECT_NE(dump.find(lists), std::string::npos);
}

TEST_F(DiskHeapTest, ScanFindsOnlyFirstSpansOfInitialDataLists) {
  make(128, 16, 2);
  ASSERT_EQ(open_code(), 0u);
  u64 a = store({1});
  u64 sub = a;
  ASSERT_EQ(code_of(hx_disk_heap_store_incremental(h_, &sub, Bytes{2}.data(), 1)), 0u);
  u64 b = store(pattern(500, 1));
  std::vector<u64> hits;
  u64 blocks = (hx_disk_heap_get_file_size(h_) - 124) / 128;
  ASSERT_EQ(code_of(hx_disk_heap_scan(h_, 124, blocks, &hits)), 0u);
  EXPECT_EQ(hits, (std::vector<u64>{a, b}));
  EXPECT_EQ(code_of(hx_disk_heap_scan(h_, 0, blocks, &hits)), 161u);
}

// The scan's partial mode: a read that fails is retried block by block,
// skipping only the block that cannot be read; a short read (the file cut
// under the heap) scans what came. Without it both are 132.
TEST_F(DiskHeapTest, PartialScanSkipsUnreadableBlocksAndScansAShortRead) {
  make(128, 16, 2);
  ASSERT_EQ(open_code(), 0u);
  u64 a = store({1}), b = store({2}), c = store({3});
  ASSERT_EQ(b, a + 128);
  ASSERT_EQ(c, b + 128);
  const u64 blocks = (hx_disk_heap_get_file_size(h_) - 124) / 128;
  struct Case {
    const char* name;
    bool fault;  // reads touching b fail, else the file is cut after b
    bool partial;
    u32 code;
    std::vector<u64> hits;
    u32 level;
    const char* logged;
  } cases[] = {
      {"failed read", true, false, 132, {}, 0, nullptr},
      {"failed read, partial", true, true, 0, {a, c}, LOG_NOTICE, "in smaller ranges"},
      {"short read", false, false, 132, {}, 0, nullptr},
      {"short read, partial", false, true, 0, {a, b}, LOG_INFORMATION, "partially read"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    hx_disk_test::CapturedLog log;
    std::vector<u64> hits;
    u32 code = 0;
    if (k.fault) {
      dh_testing::ReadFault fault(path_, b, b + 128);
      code = code_of(hx_disk_heap_scan(h_, 124, blocks, &hits, k.partial, log.get()));
      EXPECT_GT(fault.failed(), 0u);
    } else {
      ASSERT_EQ(truncate(path_.c_str(), static_cast<off_t>(c)), 0);
      code = code_of(hx_disk_heap_scan(h_, 124, blocks, &hits, k.partial, log.get()));
    }
    EXPECT_EQ(code, k.code);
    if (code == 0) {
      EXPECT_EQ(hits, k.hits);
    }
    if (k.logged) {
      EXPECT_TRUE(log.has(k.level, k.logged));
    }
  }
}

// Verification corrects a file end that grew outside the heap (Warning),
// and reports a free list it cannot read as 132, or as 121 for an owner
// that repairs what it cannot read.
TEST_F(DiskHeapTest, VerifyWarnsOfACorrectedLengthAndCanReportReadFailuresAsDamage) {
  make(128, 16, 2);
  ASSERT_EQ(open_code(), 0u);
  store({1});
  u64 end = hx_disk_heap_get_file_size(h_);
  poke(path_, end, Bytes(128, 0));
  hx_disk_test::CapturedLog log;
  EXPECT_EQ(code_of(hx_disk_heap_verify(h_, false, log.get())), 0u);
  EXPECT_TRUE(log.has(LOG_WARNING, "Corrected test heap length error."));
  EXPECT_EQ(hx_disk_heap_get_file_size(h_), end + 128);
  u64 list = hx_disk_heap_header(h_).current_free_list;
  dh_testing::ReadFault fault(path_, list, list + 128);
  EXPECT_EQ(code_of(hx_disk_heap_verify(h_)), 132u);
  EXPECT_EQ(code_of(hx_disk_heap_verify(h_, true)), 121u);
}

// A free list whose next address is not a span address is refused, and
// still handed back with its entries, so a walk shows what it held.
TEST_F(DiskHeapTest, AFreeListWithABadNextAddressComesBackWithItsError) {
  make(128, 16, 2);
  ASSERT_EQ(open_code(), 0u);
  u64 a = store({1});
  store({2});
  ASSERT_EQ(code_of(hx_disk_heap_delete(h_, a)), 0u);
  dh_free_list list = *hx_disk_heap_current_free_list(h_);
  for (u64 next : {list.address, u64{125}, u64{1} << 62}) {
    SCOPED_TRACE(next);
    list.next = next;
    ASSERT_EQ(code_of(hx_disk_heap_write_free_list(h_, list)), 0u);
    dh_free_list back;
    EXPECT_EQ(code_of(hx_disk_heap_read_free_list(h_, &back, list.address)), 121u);
    EXPECT_EQ(back.address, list.address);
    ASSERT_EQ(back.entries.size(), list.entries.size());
    EXPECT_EQ(back.entries[0].address, a);
  }
}

TEST_F(DiskHeapTest, OpenStatesAndAFileThatGrewOutside) {
  make(128, 16, 2);
  EXPECT_FALSE(hx_disk_heap_is_readable(h_));
  ASSERT_EQ(open_code(), 0u);
  EXPECT_TRUE(hx_disk_heap_is_writable(h_));
  EXPECT_EQ(open_code(), 0u);  // writable: nothing to do
  u64 a = store({7});
  ASSERT_EQ(code_of(hx_disk_heap_flush(h_, true)), 0u);
  ASSERT_EQ(code_of(hx_disk_heap_close_file(h_)), 0u);
  u64 end = file_bytes(path_).size();
  poke(path_, end, Bytes(128, 0));
  EXPECT_EQ(open_code(), 121u);  // size mismatch: readable, reads still work
  EXPECT_TRUE(hx_disk_heap_is_readable(h_));
  EXPECT_FALSE(hx_disk_heap_is_writable(h_));
  EXPECT_EQ(hx_disk_heap_get_file_size(h_), end + 128);
  EXPECT_EQ(read_code(a), 0u);
  ASSERT_EQ(code_of(hx_disk_heap_close_file(h_)), 0u);
  EXPECT_TRUE(hx_disk_heap_missing(p("none.dat").c_str()));
  EXPECT_FALSE(hx_disk_heap_missing(path_.c_str()));
  u64 e = 0;
  EXPECT_EQ(code_of(hx_disk_heap_create(path_.c_str(), 128, 16, 2, &e)), 141u);
  disk_heap* none = hx_disk_heap_new("missing", 128, 16, 2, p("none.dat").c_str());
  EXPECT_EQ(code_of(hx_disk_heap_open(none)), 121u);
  hx_disk_heap_close(none);
}

// A heap file removed from its directory while open comes back at its
// path with the next flush, holding what the open file held.
TEST_F(DiskHeapTest, FlushRecreatesAFileThatVanishedWhileOpen) {
  make(128, 16, 2);
  ASSERT_EQ(open_code(), 0u);
  Bytes b = pattern(333, 4);
  u64 a = store(b);
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  ASSERT_TRUE(hx_disk_heap_missing(path_.c_str()));
  ASSERT_EQ(code_of(hx_disk_heap_flush(h_, true)), 0u);
  EXPECT_FALSE(hx_disk_heap_missing(path_.c_str()));
  u64 c = 0;
  Bytes more = pattern(40, 5);
  ASSERT_EQ(code_of(hx_disk_heap_store(h_, more.data(), 40, 0, &c)), 0u);
  reopen();
  Bytes got;
  EXPECT_EQ(read_code(a, &got), 0u);
  EXPECT_EQ(got, b);
  EXPECT_EQ(read_code(c, &got), 0u);
  EXPECT_EQ(got, more);
}

TEST_F(DiskHeapTest, SmokeAtOneKibiByteBlocksAndDefaultGrowth) {
  make(1024, 0, 0);
  ASSERT_EQ(open_code(), 0u);
  EXPECT_EQ(hx_disk_heap_get_file_size(h_), 124u + 1024u * 10 * 1024);
  Bytes big = pattern(1 << 20, 9);
  u64 a = store(big);
  reopen();
  Bytes got;
  EXPECT_EQ(read_code(a, &got), 0u);
  EXPECT_EQ(got, big);
}

// ------------------------------------------------------------ buffers

// A registered buffer serves the reads that start inside it (shown by
// changing its memory behind the heap's back: the MD5 then fails) and is
// kept current by the writes that overlap it.
TEST_F(DiskHeapTest, RegisteredBuffersServeReadsStartingInsideAndFollowWrites) {
  make(128, 16, 2);
  ASSERT_EQ(open_code(), 0u);
  Bytes one = pattern(40, 1), two = pattern(40, 2);
  u64 a = store(one);
  u64 b = store(two);
  ASSERT_EQ(b, a + 128);
  struct Case {
    const char* name;
    i64 from;  // buffer start relative to a
    u64 length;
    bool serves_a;
  } cases[] = {
      {"holds the whole first block", 0, 128, true}, {"holds its front only", 0, 64, true},
      {"starts before and runs in", -8, 64, true},   {"starts one byte after", 1, 127, false},
      {"ends where it starts", -64, 64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes mem(c.length);
    u64 from = static_cast<u64>(static_cast<i64>(a) + c.from);
    ASSERT_EQ(code_of(hx_disk_heap_buffer_add(h_, from, c.length, mem.data())), 0u);
    EXPECT_EQ(read_code(a), 0u);
    u64 hits = 0, served = 0;
    ASSERT_EQ(code_of(hx_disk_heap_buffer_remove(h_, mem.data(), &hits, &served)), 0u);
    EXPECT_EQ(hits, c.serves_a ? 1u : 0u);
    if (c.serves_a) {
      EXPECT_EQ(served, std::min<u64>(c.length - (a - from), 128));
    }
  }
  // Damage the copy: the read that uses it fails, the file is untouched.
  Bytes mem(256);
  ASSERT_EQ(code_of(hx_disk_heap_buffer_add(h_, a, 256, mem.data())), 0u);
  mem[72 + 4] ^= 1;
  EXPECT_EQ(read_code(a), 122u);
  // An overwrite of the first list writes through the copy; the second
  // list's half of it is left as it was.
  Bytes second_half(mem.begin() + 128, mem.end());
  Bytes three = pattern(40, 3);
  ASSERT_EQ(code_of(hx_disk_heap_overwrite(h_, a, three.data(), 40, true)), 0u);
  Bytes got;
  EXPECT_EQ(read_code(a, &got), 0u);
  EXPECT_EQ(got, three);
  EXPECT_EQ(Bytes(mem.begin() + 128, mem.end()), second_half);
  EXPECT_EQ(read_code(b, &got), 0u);
  EXPECT_EQ(got, two);
  ASSERT_EQ(code_of(hx_disk_heap_buffer_remove(h_, mem.data(), nullptr, nullptr)), 0u);
  EXPECT_EQ(code_of(hx_disk_heap_buffer_remove(h_, mem.data(), nullptr, nullptr)), 50003u);
}

// Readers of data lists run beside buffers being registered and removed
// over the same ranges, and beside a reader of the counters.
TEST_F(DiskHeapTest, ReadersRunBesideBufferRegistrationAndCounterReaders) {
  make(128, 64, 2);
  ASSERT_EQ(open_code(), 0u);
  std::vector<std::pair<u64, Bytes>> lists;
  for (u32 i = 0; i < 8; ++i) {
    Bytes b = pattern(50 + 150 * i, i);
    lists.push_back({store(b), b});
  }
  std::atomic<bool> stop{false};
  std::atomic<u64> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const auto& [a, want] = lists[(i + t) % lists.size()];
        Bytes got;
        u64 es = hx_disk_heap_read(h_, a, &got, nullptr);
        if (es || got != want) failures.fetch_add(1);
        if (es) es_free(es);
      }
    });
  }
  std::thread registrar([&] {
    for (int i = 0; !stop.load(); ++i) {
      Bytes mem(384);
      u64 at = lists[i % lists.size()].first;
      u64 es = hx_disk_heap_buffer_add(h_, at, mem.size(), mem.data());
      if (es) {
        es_free(es);
        failures.fetch_add(1);
        continue;
      }
      es = hx_disk_heap_buffer_remove(h_, mem.data(), nullptr, nullptr);
      if (es) {
        es_free(es);
        failures.fetch_add(1);
      }
    }
  });
  std::thread counters([&] {
    while (!stop.load()) {
      if (hx_disk_heap_statistics_text(h_).empty()) failures.fetch_add(1);
    }
  });
  for (auto& r : readers) r.join();
  stop.store(true);
  registrar.join();
  counters.join();
  EXPECT_EQ(failures.load(), 0u);
}

// ------------------------------------------------------------ model

using dh_testing::expect_accounting;

TEST_F(DiskHeapTest, RandomWorkloadMatchesAMapAcrossReopens) {
  for (u32 block : {96u, 128u}) {
    SCOPED_TRACE(block);
    if (h_) hx_disk_heap_close(h_);
    h_ = nullptr;
    ::unlink(p("heap.dat").c_str());
    make(block, 4, 1);
    ASSERT_EQ(open_code(), 0u);
    std::mt19937 rng(block);
    std::map<u64, Bytes> model;             // every live data list by address
    std::map<u64, u64> tail_of;             // initial list -> current tail of its chain
    std::map<u64, std::vector<u64>> chain;  // initial list -> its lists in order
    u64 most_lists = 0;
    auto any = [&](auto& m) {
      auto it = m.begin();
      std::advance(it, rng() % m.size());
      return it;
    };
    for (int step = 0; step < 600; ++step) {
      u32 op = rng() % 10;
      most_lists = std::max(most_lists, hx_disk_heap_header(h_).free_lists);
      Bytes b = pattern(rng() % 3 == 0 ? rng() % 2000 : rng() % 200, rng());
      if (op < 4 || model.empty()) {
        u64 a = store(b);
        model[a] = b;
        tail_of[a] = a;
        chain[a] = {a};
      } else if (op == 4) {
        auto it = any(tail_of);
        u64 t = it->second;
        ASSERT_EQ(
            code_of(hx_disk_heap_store_incremental(h_, &t, b.data(), static_cast<u32>(b.size()))),
            0u);
        model[t] = b;
        it->second = t;
        chain[it->first].push_back(t);
      } else if (op == 5) {
        auto it = any(model);
        u64 a = it->first;
        // An overwrite must fill the first span: only as long or longer.
        if (b.size() < it->second.size()) b.resize(it->second.size());
        ASSERT_EQ(
            code_of(hx_disk_heap_overwrite(h_, a, b.data(), static_cast<u32>(b.size()), true)), 0u);
        it->second = b;
      } else if (op == 6) {
        auto it = any(model);
        Bytes got;
        ASSERT_EQ(read_code(it->first, &got), 0u);
        EXPECT_EQ(got, it->second);
      } else if (op == 7) {
        auto it = any(chain);
        bool gone = false;
        ASSERT_EQ(code_of(hx_disk_heap_delete_incremental(h_, it->first, &gone)), 0u);
        for (u64 a : it->second) model.erase(a);
        tail_of.erase(it->first);
        chain.erase(it);
      } else if (op == 8 && rng() % 2) {
        std::vector<Bytes> strings(1 + rng() % 4);
        std::vector<dh_bytes> in;
        for (Bytes& x : strings) {
          x = pattern(rng() % 400, rng());
          in.push_back({x.data(), static_cast<u32>(x.size())});
        }
        std::vector<u64> at;
        ASSERT_EQ(code_of(hx_disk_heap_store_array(h_, in, &at)), 0u);
        for (size_t i = 0; i < at.size(); ++i) model[at[i]] = strings[i];
        tail_of[at[0]] = at.back();
        chain[at[0]] = at;
      } else if (op == 8) {
        // Delete a chain of one list alone.
        for (auto& [head, lists] : chain) {
          if (lists.size() == 1) {
            ASSERT_EQ(code_of(hx_disk_heap_delete(h_, head)), 0u);
            model.erase(head);
            tail_of.erase(head);
            chain.erase(head);
            break;
          }
        }
      } else {
        reopen();
        expect_accounting(h_, model);
        if (HasFatalFailure() || HasNonfatalFailure()) return;
      }
    }
    EXPECT_EQ(hx_disk_heap_leaked_blocks(h_), 0u);
    // The small parameters did their work: lists were started, and some
    // grants were partial.
    EXPECT_GT(most_lists, 1u);
    const dh_stats* st = hx_disk_heap_stats(h_);
    EXPECT_LT(hx_disk_heap_counter(st, DHC_ALLOC_FULL),
              hx_disk_heap_counter(st, DHC_ALLOC_REQUESTS));
    reopen();
    expect_accounting(h_, model);
    EXPECT_EQ(code_of(hx_disk_heap_verify(h_)), 0u);
  }
}

// An array becomes one chain s0 -> s1 -> ..., s0 initial, whatever the
// free lists grant; a single string changes neither array counter.
TEST_F(DiskHeapTest, ArrayStoresMakeOneChainInOrder) {
  struct Case {
    const char* name;
    u32 growth;
    std::vector<u32> lengths;
    bool fragment;  // leave one-block holes first, so grants come in pieces
  } cases[] = {
      {"one string", 64, {300}, false},
      {"three strings, room", 64, {10, 500, 90}, false},
      {"five strings in pieces", 4, {200, 48, 0, 700, 130}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (h_) hx_disk_heap_close(h_);
    h_ = nullptr;
    ::unlink(p("heap.dat").c_str());
    make(128, c.growth, 2);
    ASSERT_EQ(open_code(), 0u);
    std::map<u64, Bytes> model;
    if (c.fragment) {
      std::vector<u64> keep;
      for (int i = 0; i < 10; ++i) keep.push_back(store({static_cast<u8>(i)}));
      for (int i = 0; i < 10; i += 2) ASSERT_EQ(code_of(hx_disk_heap_delete(h_, keep[i])), 0u);
      for (int i = 1; i < 10; i += 2) model[keep[i]] = Bytes{static_cast<u8>(i)};
    }
    std::vector<Bytes> strings;
    std::vector<dh_bytes> in;
    for (u32 n : c.lengths) strings.push_back(pattern(n, n + 1));
    for (const Bytes& b : strings) in.push_back({b.data(), static_cast<u32>(b.size())});
    std::vector<u64> at;
    ASSERT_EQ(code_of(hx_disk_heap_store_array(h_, in, &at)), 0u);
    ASSERT_EQ(at.size(), strings.size());
    for (size_t i = 0; i < at.size(); ++i) {
      Bytes got;
      u64 linked = 0;
      ASSERT_EQ(code_of(hx_disk_heap_read(h_, at[i], &got, &linked)), 0u);
      EXPECT_EQ(got, strings[i]);
      EXPECT_EQ(linked, i + 1 < at.size() ? at[i + 1] : 0u);
      model[at[i]] = strings[i];
    }
    const dh_stats* st = hx_disk_heap_stats(h_);
    EXPECT_EQ(hx_disk_heap_counter(st, DHC_ARRAY_STORES), at.size() >= 2 ? 1u : 0u);
    if (at.size() < 2) {
      EXPECT_EQ(hx_disk_heap_counter(st, DHC_ARRAY_GAP_BYTES), 0u);
    }
    EXPECT_EQ(hx_disk_heap_header(h_).initial_lists, model.size() - at.size() + 1);
    reopen();
    expect_accounting(h_, model);
  }
}

}  // namespace dh_test
