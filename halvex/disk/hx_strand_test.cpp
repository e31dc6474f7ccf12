// The strand system and its strands: the files' bytes derived from the
// heap's and the index's tables, the segment edge cases of one strand of
// 10, 20 and 30 bytes, stale handles, an unfinished repair, damaged
// indexes and chains, elements that no longer name their strand, and a
// random workload against an in-memory model across reopens.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_bplustree.h"
#include "halvex/disk/hx_disk_heap.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/disk/hx_strand.h"
#include "halvex/disk/hx_strand_test_util.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"
#include "testsupport/test_size.h"

namespace {
namespace hx_strand_unit_test {

// Declarations, not a directive: they hide same-named helpers of the
// folder's other tests, which share this translation unit.
using hx_strand_test::blk;
using hx_strand_test::Bytes;
using hx_strand_test::code_of;
using hx_strand_test::create_files;
using hx_strand_test::key_of;
using hx_strand_test::kHeap;
using hx_strand_test::kKeyWidth;
using hx_strand_test::make_strand;
using hx_strand_test::open_system;
using hx_strand_test::pattern;
using hx_strand_test::read_all;
using hx_strand_test::text_of;
using hx_strand_test::user_data_of;

// Loads a whole file through the text helper and copies it to bytes, so that tests can index it
// and search it as raw data. The result is a snapshot: a later patch of the file does not show in
// it.
Bytes file_bytes(const std::string& path) {
  std::string t = hx_disk_test::read_text(path);
  return Bytes(t.begin(), t.end());
}

// Shifts n bytes in, high byte first, so the bytes 01 02 with n = 2 give 0x0102 = 258. The caller
// must keep n at 8 or less and at + n within b, because the indexing checks no bounds.
u64 get_be(const Bytes& b, u64 at, int n) {
  u64 v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | b[at + i];
  return v;
}

// Patches eight bytes of an existing file in place, high byte first. The open neither creates nor
// truncates, so the rest of the file keeps its bytes. The tests call it while the strand system is
// closed and open the system again afterwards to meet the damage. A failed ASSERT returns from
// this helper alone, and the calling test runs on.
void put_be64(const std::string& path, u64 at, u64 v) {
  u8 b[8];
  for (int i = 0; i < 8; i++) b[i] = static_cast<u8>(v >> (56 - 8 * i));
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, b, 8, static_cast<off_t>(at)), 8);
  ::close(fd);
}

// One single-block data list as the heap's tables lay it out: span header,
// data-list header of its kind, one disk-block record.
Bytes data_list_block(const Bytes& data, bool initial, u64 linked) {
  // The result holds the used part of the block and no padding. The headers take 76 bytes before
  // the data and 4 bytes follow it, so a segment of 30 bytes gives 110 bytes and fits a block of
  // 128. Callers compare just that many bytes of the heap.
  Bytes b;
  auto raw = [&](std::initializer_list<u8> v) { b.insert(b.end(), v); };
  // Appends the low n bytes of v, high byte first: be(30, 4) adds 00 00 00 1E. It is the
  // counterpart of get_be.
  auto be = [&](u64 v, int n) {
    for (int i = n - 1; i >= 0; i--) b.push_back(static_cast<u8>(v >> (8 * i)));
  };
  raw({0x6C, 0x50, 0x09, 0xA2});
  be(0, 8);            // next span: none
  be(1, 4);            // span number 1
  be(data.size(), 4);  // data bytes
  be(1, 4);            // one block
  raw({0x70, 0x1C, 0xAE, 0x0F});
  if (initial) {
    raw({0x09, 0xAB, 0x81, 0xFE});
  } else {
    raw({0xEA, 0x77, 0xC9, 0x0B});
  }
  be(kHeap.block_size, 4);
  be(1, 4);  // spans
  be(data.size(), 4);
  // The link to the next data list starts at byte 44: 24 bytes of span fields, 4 closing bytes, 4
  // for the kind, and 4 each for block size, span count and data length. Tests that follow or
  // patch a chain rely on this offset as "address + 44".
  be(linked, 8);
  u8 md5[16];
  // The digest covers the payload alone and lands at byte 52, right after the link. None of the
  // header fields goes into it.
  sf_md5_buffer(data.data(), data.size(), md5);
  b.insert(b.end(), md5, md5 + 16);
  if (initial) {
    raw({0x1F, 0x23, 0x4A, 0xB9});
  } else {
    raw({0x60, 0xB2, 0x81, 0xF5});
  }
  raw({0x3F, 0x91, 0x8E, 0x56});
  b.insert(b.end(), data.begin(), data.end());
  raw({0x70, 0x1C, 0xAE, 0x0F});
  return b;
}

// Fixture with one open strand system on a scratch directory. open_ lists the handles the fixture
// must close, because closing a system with open strands asserts. A test that closes or deletes a
// listed handle itself has to call forget first, or TearDown closes it a second time. sys_ is null
// while no system is open, so a test that closes the system must also clear it.
class StrandTest : public hx_disk_test::ScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    // A skipped base fixture leaves sys_ null, which TearDown accepts.
    if (IsSkipped()) return;
    ASSERT_EQ(create_files(dir_), 0u);
    ASSERT_EQ(open_system(dir_, &sys_, lg_.get()), 0u);
  }
  void TearDown() override {
    // Handles go first, since the system refuses to close under open strands.
    for (hx_strand* s : open_) hx_strand_close(s);
    open_.clear();
    if (sys_) {
      EXPECT_EQ(code_of(hx_strand_system_close(sys_, nullptr, nullptr)), 0u);
    }
    sys_ = nullptr;
    hx_disk_test::ScratchTest::TearDown();
  }
  // Registers a handle for closing at the end and hands it back. Null passes through unregistered,
  // so the result of a failed open can be given to it directly.
  hx_strand* keep(hx_strand* s) {
    if (s) open_.push_back(s);
    return s;
  }
  // Takes the handle off the list without closing it. It must be on the list: erasing the end
  // iterator is undefined.
  void forget(hx_strand* s) { open_.erase(std::find(open_.begin(), open_.end(), s)); }
  // Creates the strand that most segment tests start from. Its segments start at offsets 0, 10 and
  // 30, and its end is 60.
  hx_strand* strand_10_20_30(u64 key = 7) {
    u32 c = 0;
    hx_strand* s = keep(make_strand(sys_, key, {seg0_, seg1_, seg2_}, &c));
    EXPECT_EQ(c, 0u);
    return s;
  }
  // Opens a new handle on the key and reports the error code through code. On failure s is still
  // null, so the caller gets null and nothing is registered. The block kb points into k, which
  // therefore has to live until the open has returned.
  hx_strand* open_key(u64 key, u32* code) {
    Bytes k = key_of(key);
    hx_block kb = blk(k);
    hx_strand* s = nullptr;
    *code = code_of(hx_strand_open(sys_, &kb, nullptr, &s));
    return keep(s);
  }
  // The offset goes in as a position somewhere in a segment and comes back as that segment's
  // start. Without bytes the segment is located but its data is not handed out.
  u32 seek(hx_strand* s, u64* offset, Bytes* bytes = nullptr) {
    return code_of(hx_strand_seek(s, nullptr, offset, bytes));
  }
  // Takes the bytes by value so that a temporary such as pattern(5, 65) has a named copy for the
  // block to point at during the call.
  u32 write(hx_strand* s, u64 offset, Bytes bytes) {
    hx_block b = blk(bytes);
    return code_of(hx_strand_write(s, nullptr, offset, &b));
  }
  // Returns the length this handle has learned so far. It is the strand's real length only when
  // complete comes back true; a handle that was just opened gives 0 and false.
  u64 length(hx_strand* s, bool* complete) {
    u64 n = 0;
    hx_strand_get_length(s, &n, complete);
    return n;
  }
  // Closes the listed handles and then the system, and opens the same files again. Handle pointers
  // a test took earlier are dangling afterwards, so anything needed from them, such as an address,
  // has to be fetched before the call.
  void close_and_reopen() {
    for (hx_strand* s : open_) hx_strand_close(s);
    open_.clear();
    ASSERT_EQ(code_of(hx_strand_system_close(sys_, nullptr, nullptr)), 0u);
    sys_ = nullptr;
    ASSERT_EQ(open_system(dir_, &sys_, lg_.get()), 0u);
  }
  std::string heap_path() const { return p("s_data.dat"); }

  hx_disk_test::CapturedLog lg_;
  hx_strand_system* sys_ = nullptr;
  std::vector<hx_strand*> open_;
  // The three lengths differ, so a wrong segment or a wrong start offset shows up in sizes as well
  // as in contents.
  Bytes seg0_ = pattern(10, 1), seg1_ = pattern(20, 2), seg2_ = pattern(30, 3);
};

// ------------------------------------------------------------ files

TEST_F(StrandTest, FilesHoldTheChainAndTheElementAsTheTablesSay) {
  // Eight different key bytes make a swapped byte order visible in the index file.
  hx_strand* s = strand_10_20_30(0x0102030405060708);
  // Fetched now because close_and_reopen closes the handle.
  const u64 a0 = hx_strand_get_address(s);
  close_and_reopen();
  ASSERT_EQ(code_of(hx_strand_system_close(sys_, nullptr, nullptr)), 0u);
  sys_ = nullptr;

  // The heap: an initial data list linked to two subsequent ones, each one
  // block of 128 at 124 + k × 128.
  const Bytes heap = file_bytes(heap_path());
  const std::vector<Bytes> segments = {seg0_, seg1_, seg2_};
  u64 at = a0;
  std::vector<u64> seen;
  // Follows the chain from the head by the links found in the file. The link just read is put into
  // the expected block as it is, so that comparison does not judge it; the next round does, by
  // requiring the expected segment at that address.
  for (size_t i = 0; i < segments.size(); i++) {
    SCOPED_TRACE(i);
    // Blocks start at 124 + k × 128, so an address of 380 passes: 380 − 124 = 256, which is two
    // blocks.
    ASSERT_EQ((at - 124) % kHeap.block_size, 0u);
    // Must hold before get_be indexes into the block, and as an ASSERT it stops the walk at a link
    // that leads out of the file.
    ASSERT_LE(at + kHeap.block_size, heap.size());
    const u64 linked = get_be(heap, at + 44, 8);
    // A zero link ends the chain, so it has to appear in the last segment and in no earlier one.
    EXPECT_EQ(linked == 0, i + 1 == segments.size());
    const Bytes want = data_list_block(segments[i], i == 0, linked);
    EXPECT_EQ(Bytes(heap.begin() + at, heap.begin() + at + want.size()), want);
    // No two segments may share a block, which also rules out a link back into the chain.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), at), 0);
    seen.push_back(at);
    at = linked;
  }

  // The index: one leaf element {key, serial 1, value a0, user data}, all
  // little-endian, somewhere in a node of the stash's data file.
  const Bytes index = file_bytes(p("s_index.dat"));
  Bytes element = key_of(0x0102030405060708);
  // The serial and the address go in low byte first: an address of 380 = 0x17C becomes 7C 01 and
  // six zero bytes. The heap's fields run the other way.
  for (int i = 0; i < 4; i++) element.push_back(static_cast<u8>(1u >> (8 * i)));
  for (int i = 0; i < 8; i++) element.push_back(static_cast<u8>(a0 >> (8 * i)));
  Bytes ud = user_data_of(0x0102030405060708);
  element.insert(element.end(), ud.begin(), ud.end());
  EXPECT_NE(std::search(index.begin(), index.end(), element.begin(), element.end()), index.end());
}

// ------------------------------------------------------------ segments

TEST_F(StrandTest, CreatedStrandKnowsItsWholeMap) {
  // The creating handle was given every segment, so its map is complete before anything is read
  // back.
  hx_strand* s = strand_10_20_30();
  bool complete = false;
  EXPECT_EQ(length(s, &complete), 60u);
  EXPECT_TRUE(complete);
  EXPECT_EQ(hx_strand_get_serial(s), 1u);
  EXPECT_EQ(hx_strand_get_user_data(s), user_data_of(7));
  u32 c = 0;
  std::vector<u64> lengths;
  Bytes all = read_all(s, &c, &lengths);
  EXPECT_EQ(c, 0u);
  EXPECT_EQ(lengths, (std::vector<u64>{10, 20, 30}));
  EXPECT_EQ(hx_strand_system_get_strand_count(sys_), 1u);
}

TEST_F(StrandTest, OpenedStrandLearnsItsMapLazily) {
  strand_10_20_30();
  u32 c = 0;
  // A second handle on the same strand. What the creating handle knows does not reach it, so it
  // starts with length 0 and an incomplete map.
  hx_strand* s = open_key(7, &c);
  ASSERT_EQ(c, 0u);
  bool complete = true;
  EXPECT_EQ(length(s, &complete), 0u);
  EXPECT_FALSE(complete);

  struct SeekCase {
    u64 offset;
    bool bytes;
    u32 code;
    u64 start;  // the offset returned
    u64 length;
  };
  // The cases run in order on one handle, and the first one starts from an empty map. Offset 35
  // lies in the third segment because 10 + 20 = 30 ≤ 35 < 60. A refused seek leaves the offset as
  // it was passed and yields no bytes. The end, 60, is a valid position as long as no data is
  // asked for.
  const SeekCase cases[] = {
      {35, true, 0, 30, 30},  // reads three segments, returns the third's start
      {9, true, 0, 0, 10},
      {10, false, 0, 10, 0},
      {59, false, 0, 30, 0},
      {60, false, 0, 60, 0},                    // the end itself, no bytes
      {60, true, STRAND_DATA_CORRUPT, 60, 0},   // past the end with bytes
      {61, false, STRAND_DATA_CORRUPT, 61, 0},  // past the end
  };
  for (const SeekCase& k : cases) {
    SCOPED_TRACE(k.offset);
    u64 o = k.offset;
    Bytes got;
    EXPECT_EQ(seek(s, &o, k.bytes ? &got : nullptr), k.code);
    EXPECT_EQ(o, k.start);
    EXPECT_EQ(got.size(), k.length);
  }
  // The seeks at and beyond the end had to find where the chain stops, so the map is now complete.
  EXPECT_EQ(length(s, &complete), 60u);
  EXPECT_TRUE(complete);
}

TEST_F(StrandTest, WritesKeepSegmentBoundaries) {
  hx_strand* s = strand_10_20_30();
  struct WriteCase {
    u64 offset;
    u64 size;
    u32 code;
    u64 length_after;
  };
  // The cases build on each other: the append at 60 moves the end to 65, which is why 66 is past
  // the end afterwards. A refused write must leave the length alone, so length_after repeats the
  // previous value.
  const WriteCase cases[] = {
      {10, 20, 0, 60},                    // overwrites segment 1
      {10, 21, STRAND_INCONSISTENT, 60},  // another length
      {11, 20, STRAND_INCONSISTENT, 60},  // not a boundary
      {60, 5, 0, 65},                     // appends a fourth segment
      {66, 5, STRAND_DATA_CORRUPT, 65},   // past the end
  };
  Bytes model;
  for (const Bytes& b : {seg0_, seg1_, seg2_}) model.insert(model.end(), b.begin(), b.end());
  for (const WriteCase& k : cases) {
    // Gives each case its own number in a failure message, for example 1021 for offset 10 and size
    // 21.
    SCOPED_TRACE(k.offset * 100 + k.size);
    Bytes data = pattern(k.size, static_cast<u32>(k.offset + k.size));
    EXPECT_EQ(write(s, k.offset, data), k.code);
    if (k.code == 0) {
      // Grows the model for an append alone: 60 + 5 = 65 exceeds 60, while the overwrite at 10
      // ends at 30 and is copied in place.
      if (k.offset + k.size > model.size()) model.resize(k.offset + k.size);
      std::copy(data.begin(), data.end(), model.begin() + k.offset);
    }
    bool complete = false;
    EXPECT_EQ(length(s, &complete), k.length_after);
  }
  // A fresh handle, learning the chain from the files, reads the same.
  u32 c = 0;
  hx_strand* t = open_key(7, &c);
  ASSERT_EQ(c, 0u);
  std::vector<u64> lengths;
  EXPECT_EQ(read_all(t, &c, &lengths), model);
  EXPECT_EQ(c, 0u);
  EXPECT_EQ(lengths, (std::vector<u64>{10, 20, 30, 5}));
  // A lazily mapped handle finds the boundary before writing.
  hx_strand* u = open_key(7, &c);
  // This handle has mapped nothing yet. It must walk the chain to learn that 30 starts a segment
  // of 30 bytes. By now 60 is the start of the appended segment of 5 bytes, so writing 6 bytes
  // there is an overwrite with another length and not an append.
  EXPECT_EQ(write(u, 30, pattern(30, 9)), 0u);
  EXPECT_EQ(write(u, 60, pattern(6, 9)), STRAND_INCONSISTENT);
}

TEST_F(StrandTest, RewriteHeadResizesOnlyWhenAllowed) {
  hx_strand* s = strand_10_20_30();
  const u64 old_head = hx_strand_get_address(s);
  Bytes head = pattern(12, 5), k2 = key_of(9), u2 = user_data_of(9);
  hx_block hb = blk(head), kb = blk(k2), ub = blk(u2);
  // With resizing disallowed, a head of 12 bytes cannot replace one of 10, and the unchanged
  // address shows that the old head is still in place.
  EXPECT_EQ(code_of(hx_strand_rewrite_head(s, &kb, &ub, &hb, false, nullptr)), STRAND_HEAD_SIZE);
  EXPECT_EQ(hx_strand_get_address(s), old_head);
  ASSERT_EQ(code_of(hx_strand_rewrite_head(s, &kb, &ub, &hb, true, nullptr)), 0u);
  bool complete = false;
  // 12 + 20 + 30 = 62: the head alone changed size.
  EXPECT_EQ(length(s, &complete), 62u);
  // Offset 45 lies in the third segment under the old map (30 to 59) and under the new one (32 to
  // 61), so the start that comes back tells which map the handle uses.
  u64 o = 45;
  EXPECT_EQ(seek(s, &o), 0u);
  EXPECT_EQ(o, 32u);  // the third segment moved by 2
  EXPECT_EQ(hx_strand_get_key(s), k2);
  EXPECT_EQ(hx_strand_get_user_data(s), u2);

  // The old key is gone, the new one reads the new head and the old tail;
  // the old head's blocks went back (one strand, three data lists).
  u32 c = 0;
  EXPECT_EQ(open_key(7, &c), nullptr);
  EXPECT_EQ(c, STRAND_NO_KEY);
  hx_strand* t = open_key(9, &c);
  ASSERT_EQ(c, 0u);
  Bytes want = head;
  want.insert(want.end(), seg1_.begin(), seg1_.end());
  want.insert(want.end(), seg2_.begin(), seg2_.end());
  EXPECT_EQ(read_all(t, &c), want);
  EXPECT_EQ(hx_strand_system_get_strand_count(sys_), 1u);
  // Verification has to accept both the index entry under the new key and the chain whose head was
  // replaced.
  EXPECT_EQ(code_of(hx_strand_system_verify(sys_, true, false, nullptr)), 0u);
}

TEST_F(StrandTest, UpdateReplacesUserDataAndTheFirstSegmentInPlace) {
  hx_strand* s = strand_10_20_30();
  u32 c = 0;
  // A second handle on the strand, used for the change, so that s can show what a handle opened
  // earlier sees.
  hx_strand* t = open_key(7, &c);
  Bytes u2 = user_data_of(0x33), head = pattern(10, 44), wrong = pattern(11, 44);
  hx_block ub = blk(u2), hb = blk(head), wb = blk(wrong);
  // Update works in place and refuses a head of 11 bytes over one of 10. A new head length takes
  // hx_strand_rewrite_head with resizing allowed.
  EXPECT_EQ(code_of(hx_strand_update(t, nullptr, &wb, false, nullptr)), STRAND_INCONSISTENT);
  ASSERT_EQ(code_of(hx_strand_update(t, &ub, &hb, false, nullptr)), 0u);
  EXPECT_EQ(hx_strand_get_user_data(t), u2);
  // Read through the handle opened before the update. The head kept its place in the heap, so s
  // still reaches it and gets the new bytes.
  Bytes all = read_all(s, &c);
  EXPECT_EQ(Bytes(all.begin(), all.begin() + 10), head);
  hx_strand* r = open_key(7, &c);
  EXPECT_EQ(hx_strand_get_user_data(r), u2);
}

TEST_F(StrandTest, DeleteClosesTheHandleAndFreesEverything) {
  hx_strand* s = strand_10_20_30();
  // A successful delete closes the handle, so it has to leave the fixture's list first.
  forget(s);
  bool closed = false;
  ASSERT_EQ(code_of(hx_strand_delete(s, nullptr, &closed)), 0u);
  EXPECT_TRUE(closed);
  EXPECT_EQ(hx_strand_system_get_open_strands(sys_), 0u);
  EXPECT_EQ(hx_strand_system_get_strand_count(sys_), 0u);
  // Starts at 1 so that a call which leaves the output untouched cannot pass for an empty index.
  u64 count = 1;
  EXPECT_EQ(code_of(hx_strand_system_count_elements(sys_, nullptr, &count)), 0u);
  EXPECT_EQ(count, 0u);
}

// ------------------------------------------------------------ generations

TEST_F(StrandTest, HandlesMadeBeforeAReopenAreStale) {
  hx_strand* s = strand_10_20_30();
  hx_strand_iterator* it = nullptr;
  ASSERT_EQ(code_of(hx_strand_iterator_create(&it, sys_, BPLUSTREE_ALL_ELEMENTS, BPLUSTREE_FORWARDS,
                                              nullptr, nullptr)),
            0u);
  // The iterator stands on an element here, so its being at the end after the reopen comes from
  // the reopen and not from an empty index.
  EXPECT_FALSE(hx_strand_iterator_at_end(it));
  // Unlike a close, a reopen is accepted while strands and iterators are open. They remain valid
  // objects that refuse work, and they must still be closed or destroyed.
  ASSERT_EQ(code_of(hx_strand_system_reopen(sys_, nullptr, nullptr)), 0u);
  EXPECT_TRUE(hx_strand_is_stale(s));
  EXPECT_TRUE(hx_strand_iterator_is_stale(it));
  EXPECT_TRUE(hx_strand_iterator_at_end(it));
  EXPECT_EQ(code_of(hx_strand_iterator_next(it, nullptr)), STRAND_STALE);
  hx_strand* from = nullptr;
  EXPECT_EQ(code_of(hx_strand_open_from_iterator(it, &from)), STRAND_STALE);
  hx_strand_iterator_destroy(it);

  Bytes seg = pattern(10, 1), k = key_of(7), u = user_data_of(7);
  hx_block sb = blk(seg), kb = blk(k), ub = blk(u);
  std::vector<Bytes> segments;
  u64 o = 0;
  bool closed = false;
  // The calls run while the array is being built, in the order written; the loop below merely
  // checks their codes. The seek, the write and the head size would fit a live strand, so
  // staleness is what refuses them.
  const std::pair<const char*, u64> ops[] = {
      {"read", hx_strand_read(s, nullptr, &segments)},
      {"seek", hx_strand_seek(s, nullptr, &o, nullptr)},
      {"write", hx_strand_write(s, nullptr, 0, &sb)},
      {"update", hx_strand_update(s, &ub, nullptr, false, nullptr)},
      {"rewrite head", hx_strand_rewrite_head(s, &kb, &ub, &sb, false, nullptr)},
      {"delete", hx_strand_delete(s, nullptr, &closed)},
  };
  for (const auto& op : ops) EXPECT_EQ(code_of(op.second), STRAND_STALE) << op.first;
  // A refused delete leaves the handle open, so s stays on the list for TearDown.
  EXPECT_FALSE(closed);
  // Nothing changed: a fresh handle reads the strand as created.
  u32 c = 0;
  hx_strand* t = open_key(7, &c);
  std::vector<u64> lengths;
  read_all(t, &c, &lengths);
  EXPECT_EQ(c, 0u);
  EXPECT_EQ(lengths, (std::vector<u64>{10, 20, 30}));
}

TEST_F(StrandTest, DetachedSystemRefusesAndReopens) {
  strand_10_20_30();
  // Detaching is accepted although the strand's handle is still open. The system object survives
  // it and the later reopen brings the same object back into use.
  ASSERT_EQ(code_of(hx_strand_system_detach(sys_, nullptr)), 0u);
  EXPECT_FALSE(hx_strand_system_is_open(sys_));
  u32 c = 0;
  EXPECT_EQ(open_key(7, &c), nullptr);
  EXPECT_EQ(c, STRAND_DATA_NOT_OPEN);
  ASSERT_EQ(code_of(hx_strand_system_reopen(sys_, nullptr, nullptr)), 0u);
  EXPECT_NE(open_key(7, &c), nullptr);
  EXPECT_EQ(c, 0u);
}

TEST_F(StrandTest, AnUnfinishedRepairKeepsTheIndexShut) {
  strand_10_20_30();
  close_and_reopen();
  ASSERT_EQ(code_of(hx_strand_system_close(sys_, nullptr, nullptr)), 0u);
  sys_ = nullptr;
  // An empty file under this name is enough: its presence marks the repair as unfinished, whatever
  // it contains.
  hx_disk_test::write_text(p("s_index_rec_journal.dat"), "");
  hx_strand_system* sys = nullptr;
  u64 es = hx_strand_system_open(&sys, dir_.c_str(), nullptr, "s", kKeyWidth, "test", 16, 16, kHeap,
                                 nullptr, nullptr);
  // The open reports an error and still hands back a system, which the caller has to close.
  // Queries on it answer as if there were no index: the key width is 0 and verification says the
  // index is not open.
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(es_code_or_zero(es), STRAND_INDEX_CORRUPT);
  EXPECT_NE(text_of(es).find("unfinished index repair"), std::string::npos);
  EXPECT_FALSE(hx_strand_system_is_open(sys));
  EXPECT_EQ(hx_strand_system_get_key_width(sys), 0u);
  EXPECT_EQ(code_of(hx_strand_system_verify(sys, false, false, nullptr)), STRAND_INDEX_NOT_OPEN);
  EXPECT_EQ(code_of(hx_strand_system_close(sys, nullptr, nullptr)), 0u);
  // Files of the system exist even though it could not be opened, so it does not count as absent.
  EXPECT_FALSE(hx_strand_system_is_absent(dir_.c_str(), "s"));
}

// ------------------------------------------------------------ damage

// Adds an element to the index behind the system's back.
void insert_raw(const std::string& dir, u64 key, u64 value) {
  // Opens the index as a plain tree by its file prefix and inserts the value without looking at
  // the heap. The strand system must be closed meanwhile, or it would hold its own view of the
  // same files.
  bplustree* t = nullptr;
  ASSERT_EQ(code_of(bplustree_open(&t, nullptr, nullptr, (dir + "/s_index").c_str(), kKeyWidth, 16,
                                   16, "raw", nullptr)),
            0u);
  Bytes k = key_of(key), u = user_data_of(key);
  hx_block kb = blk(k), ub = blk(u);
  u32 serial = 0;
  EXPECT_EQ(code_of(bplustree_insert(t, &kb, &ub, value, nullptr, &serial)), 0u);
  EXPECT_EQ(code_of(bplustree_close(t, nullptr, nullptr)), 0u);
}

TEST_F(StrandTest, AnIndexValueThatIsNoStrandStartIs211) {
  hx_strand* s = strand_10_20_30();
  u32 c = 0;
  // The addresses a0 and a1 come from this first build. The cases below build new files with the
  // same calls and rely on the strand landing at the same addresses.
  const u64 a0 = hx_strand_get_address(s);
  close_and_reopen();
  ASSERT_EQ(code_of(hx_strand_system_close(sys_, nullptr, nullptr)), 0u);
  sys_ = nullptr;
  const Bytes heap = file_bytes(heap_path());
  const u64 a1 = get_be(heap, a0 + 44, 8);
  struct Case {
    const char* what;
    u64 value;
    u32 read_code;
  };
  // An index value should name the first data list of a strand. a1 names a sound data list in
  // mid-chain, so reading from it succeeds and returns the 20 and 30 byte segments; of the checks
  // here, verification alone notices. The other two values name no data list, so the read fails as
  // well.
  const Case cases[] = {
      {"a subsequent data list", a1, 0},  // reads, but from the middle of a chain
      {"inside a block", a0 + 1, STRAND_INDEX_CORRUPT},
      {"past the file", 1u << 30, STRAND_INDEX_CORRUPT},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case starts from empty files, so the bad element of the previous case is gone.
    hx_disk_test::remove_tree(dir_);
    ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
    ASSERT_EQ(create_files(dir_), 0u);
    ASSERT_EQ(open_system(dir_, &sys_), 0u);
    hx_strand* made = make_strand(sys_, 7, {seg0_, seg1_, seg2_}, &c);
    hx_strand_close(made);
    ASSERT_EQ(code_of(hx_strand_system_close(sys_, nullptr, nullptr)), 0u);
    insert_raw(dir_, 8, k.value);
    ASSERT_EQ(open_system(dir_, &sys_), 0u);
    EXPECT_EQ(code_of(hx_strand_system_verify(sys_, false, true, nullptr)), 0u);  // heap only
    EXPECT_EQ(code_of(hx_strand_system_verify(sys_, false, false, nullptr)), STRAND_INDEX_CORRUPT);
    // Opening succeeds for each bad value, and a wrong address comes to light when the data is
    // read.
    hx_strand* t = open_key(8, &c);
    ASSERT_EQ(c, 0u);
    read_all(t, &c);
    EXPECT_EQ(c, k.read_code);
    forget(t);
    hx_strand_close(t);
    ASSERT_EQ(code_of(hx_strand_system_close(sys_, nullptr, nullptr)), 0u);
    sys_ = nullptr;
  }
  ASSERT_EQ(open_system(dir_, &sys_), 0u);
}

TEST_F(StrandTest, ALoopingChainIs311AndEnds) {
  hx_strand* s = strand_10_20_30();
  const u64 a0 = hx_strand_get_address(s);
  forget(s);
  hx_strand_close(s);
  ASSERT_EQ(code_of(hx_strand_system_close(sys_, nullptr, nullptr)), 0u);
  sys_ = nullptr;
  // The header's link is outside the MD5 (it covers the data): point the
  // last segment back at the second.
  const Bytes heap = file_bytes(heap_path());
  // The chain is a0, a1, a2, end. The check on the last link confirms that a2 really is the end
  // before it is patched.
  const u64 a1 = get_be(heap, a0 + 44, 8);
  const u64 a2 = get_be(heap, a1 + 44, 8);
  ASSERT_EQ(get_be(heap, a2 + 44, 8), 0u);
  put_be64(heap_path(), a2 + 44, a1);
  ASSERT_EQ(open_system(dir_, &sys_), 0u);

  u32 c = 0;
  hx_strand* t = open_key(7, &c);
  ASSERT_EQ(c, 0u);
  // A read that meets the loop returns nothing, not the three segments that were sound.
  EXPECT_TRUE(read_all(t, &c).empty());
  EXPECT_EQ(c, STRAND_DATA_CORRUPT);
  // Offset 1000 lies far beyond the 60 bytes, so seek and write have to follow the links past a2
  // and would circle for ever if the loop went unnoticed.
  u64 o = 1000;
  EXPECT_EQ(seek(t, &o), STRAND_DATA_CORRUPT);
  EXPECT_EQ(write(t, 1000, pattern(3, 1)), STRAND_DATA_CORRUPT);
  // Delete ends too (the heap zeroes each first span as it goes, so the
  // loop meets a zeroed one), reporting the damage with the strand gone.
  forget(t);
  bool closed = false;
  EXPECT_EQ(code_of(hx_strand_delete(t, nullptr, &closed)), STRAND_DATA_LIST_CORRUPT);
  EXPECT_TRUE(closed);
  if (!closed) hx_strand_close(t);
}

// A strand kept for study: the index leaf of its element first, then each
// segment that reads as one capture, and where the chain breaks (damaged
// bytes, a link back into it) one capture saying so.
TEST_F(StrandTest, AQuarantineKeepsTheLeafAndEverySegmentThatReads) {
  struct Case {
    const char* what;
    u64 key;
    u32 whole;           // segments captured whole
    const char* ending;  // the description of the capture after them, or none
  };
  // Key 9 has three whole segments because its bytes are intact and just its last link is wrong.
  // For key 8 the damage sits in the second segment, so one whole segment comes before it.
  const Case cases[] = {
      {"intact", 7, 3, nullptr},
      {"second segment damaged", 8, 1, "does not read"},
      {"last segment links back", 9, 3, "loops back into the chain."},
  };
  std::map<u64, u64> heads;
  for (const Case& c : cases) {
    hx_strand* s = strand_10_20_30(c.key);
    heads[c.key] = hx_strand_get_address(s);
    forget(s);
    hx_strand_close(s);
  }
  ASSERT_EQ(code_of(hx_strand_system_close(sys_, nullptr, nullptr)), 0u);
  sys_ = nullptr;
  {
    // Key 8: one byte of its second segment's data changed (its MD5 fails).
    const Bytes heap = file_bytes(heap_path());
    const u64 a1 = get_be(heap, heads[8] + 44, 8);
    // The three strands hold identical segments, so the search has to start at key 8's own second
    // data list to avoid hitting another strand's copy.
    const auto at = std::search(heap.begin() + a1, heap.end(), seg1_.begin(), seg1_.end());
    ASSERT_NE(at, heap.end());
    const u64 pos = static_cast<u64>(at - heap.begin());
    // Flipping the lowest bit of the eight-byte value changes one byte, the one at pos + 7.
    put_be64(heap_path(), pos, get_be(heap, pos, 8) ^ 1);
    // Key 9: its last segment linked back to its second.
    const u64 b1 = get_be(heap, heads[9] + 44, 8);
    const u64 b2 = get_be(heap, b1 + 44, 8);
    put_be64(heap_path(), b2 + 44, b1);
  }
  ASSERT_EQ(open_system(dir_, &sys_), 0u);
  hx_quarantine* q = nullptr;
  ASSERT_EQ(
      hx_quarantine_create(nullptr, 0, p("q").c_str(), 1 << 20, HX_QUARANTINE_EVENTS_UNLIMITED, &q),
      0u);
  const Bytes segments[] = {seg0_, seg1_, seg2_};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    u32 code = 0;
    hx_strand* s = open_key(c.key, &code);
    ASSERT_EQ(code, 0u);
    hx_quarantine_event* e = nullptr;
    // Damage in the chain is recorded inside the event and is not an error of the call, so the
    // code is 0 for the damaged strands too.
    EXPECT_EQ(code_of(hx_strand_quarantine(q, s, &e, nullptr)), 0u);
    ASSERT_NE(e, nullptr);
    const std::string dir = hx_quarantine_event_get_directory(e);
    EXPECT_EQ(hx_disk_test::read_text(dir + "00-attach.dat").size(), hx_strand_test::kNode);
    EXPECT_NE(hx_disk_test::read_text(dir + "00-attach.txt").find("B+ tree node containing key"),
              std::string::npos);
    u64 offset = 0;
    // Capture 00 is the index node, so segment i is in capture i + 1. The offsets named in the
    // descriptions are the segments' starts in the strand: 0, 10 and 30.
    for (u32 i = 0; i < c.whole; i++) {
      const std::string n = "0" + std::to_string(i + 1) + "-attach";
      const std::string bytes = hx_disk_test::read_text(dir + n + ".dat");
      EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), segments[i]) << n;
      EXPECT_NE(
          hx_disk_test::read_text(dir + n + ".txt").find(", offset " + std::to_string(offset)),
          std::string::npos)
          << n;
      offset += segments[i].size();
    }
    // The capture after the whole segments: 02 for key 8, 04 for key 9. For the intact strand 04
    // must not exist.
    const std::string after = "0" + std::to_string(c.whole + 1) + "-attach.txt";
    if (c.ending) {
      EXPECT_NE(hx_disk_test::read_text(dir + after).find(c.ending), std::string::npos);
    } else {
      EXPECT_FALSE(hx_disk_test::exists_nofollow(dir + after));
    }
    hx_quarantine_event_destroy(e, nullptr, nullptr);
  }
  // A stale handle makes no event.
  u32 code = 0;
  // The handle is opened before the reopen and is therefore stale when it reaches the quarantine
  // call.
  hx_strand* s = open_key(7, &code);
  ASSERT_EQ(code, 0u);
  ASSERT_EQ(code_of(hx_strand_system_reopen(sys_, nullptr, nullptr)), 0u);
  hx_quarantine_event* e = nullptr;
  EXPECT_EQ(code_of(hx_strand_quarantine(q, s, &e, nullptr)), STRAND_STALE);
  EXPECT_EQ(e, nullptr);
  hx_quarantine_destroy(q);
}

TEST_F(StrandTest, AHandleWhoseElementIsGoneTouchesNoOtherStrand) {
  // Two strands share key 7 (serials 1 and 2). A handle on the second
  // outlives its element; its delete and rewrite must not reach the first.
  u32 c = 0;
  hx_strand* first = keep(make_strand(sys_, 7, {seg0_}, &c));
  hx_strand* second = keep(make_strand(sys_, 7, {seg1_, seg2_}, &c));
  ASSERT_EQ(hx_strand_get_serial(second), 2u);
  hx_strand_iterator* it = nullptr;
  Bytes k = key_of(7);
  hx_block kb = blk(k);
  // The iterator covers the elements of key 7 alone. It starts on serial 1, and one step takes it
  // to serial 2.
  ASSERT_EQ(code_of(hx_strand_iterator_create(&it, sys_, BPLUSTREE_SINGLE_KEY, BPLUSTREE_FORWARDS,
                                              &kb, nullptr)),
            0u);
  ASSERT_EQ(code_of(hx_strand_iterator_next(it, nullptr)), 0u);
  // Another handle on the second strand's element. It stays usable after the iterator is
  // destroyed, and it is the one left behind when that element is deleted.
  hx_strand* twin = nullptr;
  ASSERT_EQ(code_of(hx_strand_open_from_iterator(it, &twin)), 0u);
  keep(twin);
  hx_strand_iterator_destroy(it);
  EXPECT_EQ(hx_strand_get_serial(twin), 2u);

  forget(second);
  bool closed = false;
  ASSERT_EQ(code_of(hx_strand_delete(second, nullptr, &closed)), 0u);
  ASSERT_TRUE(closed);

  // 20 bytes, as long as the second strand's head, so the rewrite cannot be refused for its size.
  Bytes head = pattern(20, 8), u = user_data_of(1);
  hx_block hb = blk(head), ub = blk(u);
  // closed is still true from the delete before, so the check below also shows that a refused
  // delete sets it to false.
  EXPECT_EQ(code_of(hx_strand_delete(twin, nullptr, &closed)), STRAND_INCONSISTENT);
  EXPECT_FALSE(closed);
  EXPECT_EQ(code_of(hx_strand_rewrite_head(twin, &kb, &ub, &hb, false, nullptr)),
            STRAND_INCONSISTENT);
  // Update reports the tree's own code for a missing element, while delete and rewrite report an
  // inconsistency.
  EXPECT_EQ(code_of(hx_strand_update(twin, &ub, nullptr, false, nullptr)), BPLUSTREE_NOT_FOUND);

  hx_strand* again = open_key(7, &c);
  ASSERT_EQ(c, 0u);
  EXPECT_EQ(hx_strand_get_serial(again), 1u);
  EXPECT_EQ(read_all(again, &c), seg0_);
  EXPECT_EQ(hx_strand_get_user_data(again), user_data_of(7));
  EXPECT_EQ(hx_strand_system_get_strand_count(sys_), 1u);
  (void)first;
}

// ------------------------------------------------------------ model

TEST_F(StrandTest, RandomWorkloadMatchesAModelAcrossReopens) {
  struct Entry {
    std::vector<Bytes> segments;
    Bytes user_data;
  };
  std::map<u64, Entry> model;  // one strand per key
  // The fixed seed repeats the same sequence of operations on every run, so a step number in a
  // failure message can be reproduced. Adding or removing a draw changes every step after it.
  std::mt19937 r(4242);
  auto joined = [](const Entry& e) {
    Bytes all;
    for (const Bytes& b : e.segments) all.insert(all.end(), b.begin(), b.end());
    return all;
  };
  // Between 1 and most segments of 1 to 300 bytes each. None is empty, so a strand's total is at
  // least 1.
  auto random_segments = [&](int most) {
    std::vector<Bytes> out(1 + r() % most);
    for (Bytes& b : out) b = pattern(1 + r() % 300, r());
    return out;
  };
  // Used by the reopen case alone. Both of its branches empty the list again, so no handle in it
  // survives a step.
  std::vector<hx_strand*> old_handles;
  for (int step = 0; step < test_size::Rounds(600); step++) {
    const u64 key = r() % 24;
    const int op = static_cast<int>(r() % 9);
    auto it = model.find(key);
    u32 c = 0;
    // A key without a strand gets one, whichever operation was drawn, except that a delete has
    // nothing to do.
    if (it == model.end()) {
      if (op == 8) continue;
      Entry e{random_segments(4), user_data_of(key)};
      hx_strand* s = make_strand(sys_, key, e.segments, &c, r() % 2 == 0);
      ASSERT_EQ(c, 0u) << step;
      model[key] = e;
      hx_strand_close(s);
      continue;
    }
    Entry& e = it->second;
    hx_strand* s = open_key(key, &c);
    ASSERT_EQ(c, 0u) << step;
    switch (op) {
      case 0: {  // read
        EXPECT_EQ(read_all(s, &c), joined(e)) << step;
        EXPECT_EQ(c, 0u);
        break;
      }
      case 1: {  // seek to a random offset and compare the segment
        const u64 total = joined(e).size();
        // total is at least 1, so the remainder is defined and o lies inside the strand. The seek
        // then replaces o with a segment's start, which the loop looks up in the model.
        u64 o = r() % total;
        Bytes got;
        ASSERT_EQ(seek(s, &o, &got), 0u) << step;
        u64 start = 0;
        for (const Bytes& b : e.segments) {
          if (o == start) {
            EXPECT_EQ(got, b) << step;
            break;
          }
          start += b.size();
        }
        break;
      }
      case 2: {  // overwrite a random segment
        const size_t i = r() % e.segments.size();
        // The start of segment i is the sum of the lengths before it. The new bytes keep that
        // segment's length, since a write may not resize it.
        u64 o = 0;
        for (size_t j = 0; j < i; j++) o += e.segments[j].size();
        Bytes b = pattern(e.segments[i].size(), r());
        ASSERT_EQ(write(s, o, b), 0u) << step;
        e.segments[i] = b;
        break;
      }
      case 3: {  // append
        Bytes b = pattern(1 + r() % 200, r());
        // Writing exactly at the end adds a segment.
        ASSERT_EQ(write(s, joined(e).size(), b), 0u) << step;
        e.segments.push_back(b);
        break;
      }
      case 4: {  // update user data and head
        Bytes u = user_data_of(r()), head = pattern(e.segments[0].size(), r());
        hx_block ub = blk(u), hb = blk(head);
        ASSERT_EQ(code_of(hx_strand_update(s, &ub, &hb, r() % 2 == 0, nullptr)), 0u) << step;
        e.user_data = u;
        e.segments[0] = head;
        break;
      }
      case 5: {  // rewrite head, maybe under another key
        // Drawn keys are 0 to 23, so key ^ 32 adds 32: key 5 moves to 37. Key 5 is then free and
        // may be created again; its next rewrite finds 37 taken and stays at 5. That keeps one
        // strand per key. Moved strands are not drawn again, so they must survive untouched until
        // the final comparison.
        const u64 to = model.count(key ^ 32) ? key : key ^ 32;
        Bytes k2 = key_of(to), u = user_data_of(r()), head = pattern(1 + r() % 250, r());
        hx_block kb = blk(k2), ub = blk(u), hb = blk(head);
        ASSERT_EQ(code_of(hx_strand_rewrite_head(s, &kb, &ub, &hb, true, nullptr)), 0u) << step;
        // Copied before the erase because e refers into the map entry that is about to go.
        Entry moved = e;
        moved.segments[0] = head;
        moved.user_data = u;
        model.erase(key);
        model[to] = moved;
        break;
      }
      case 6: {  // verify
        ASSERT_EQ(code_of(hx_strand_system_verify(sys_, true, false, nullptr)), 0u) << step;
        break;
      }
      case 7: {  // reopen, or close and open again; old handles go stale
        // The handle leaves the fixture's list and s becomes null, so the closing step after the
        // switch passes it by.
        forget(s);
        old_handles.push_back(s);
        s = nullptr;
        if (r() % 2) {
          ASSERT_EQ(code_of(hx_strand_system_flush(sys_, r() % 2 == 0, nullptr, nullptr)), 0u);
          ASSERT_EQ(code_of(hx_strand_system_reopen(sys_, nullptr, nullptr)), 0u);
          // After a reopen in place the old handles are still open objects: they must answer as
          // stale and still need closing.
          for (hx_strand* h : old_handles) {
            u64 o = 0;
            EXPECT_EQ(seek(h, &o), STRAND_STALE);
            hx_strand_close(h);
          }
          old_handles.clear();
        } else {
          // The other branch closes the whole system, which asserts on open strands, so the old
          // handles go first.
          for (hx_strand* h : old_handles) hx_strand_close(h);
          old_handles.clear();
          close_and_reopen();
        }
        break;
      }
      case 8: {  // delete
        forget(s);
        bool closed = false;
        ASSERT_EQ(code_of(hx_strand_delete(s, nullptr, &closed)), 0u) << step;
        ASSERT_TRUE(closed);
        s = nullptr;
        model.erase(key);
        break;
      }
    }
    // Null means that the step already disposed of the handle, by a delete or in the reopen case.
    if (s != nullptr) {
      forget(s);
      hx_strand_close(s);
    }
  }
  // The comparison with the model runs on newly opened files, so it checks what reached the disk
  // and not what the system held in memory.
  close_and_reopen();
  ASSERT_EQ(code_of(hx_strand_system_verify(sys_, true, false, nullptr)), 0u);
  u64 count = 0;
  ASSERT_EQ(code_of(hx_strand_system_count_elements(sys_, nullptr, &count)), 0u);
  EXPECT_EQ(count, model.size());
  EXPECT_EQ(hx_strand_system_get_strand_count(sys_), model.size());
  for (const auto& [key, e] : model) {
    u32 c = 0;
    hx_strand* s = open_key(key, &c);
    ASSERT_EQ(c, 0u);
    EXPECT_EQ(read_all(s, &c), joined(e)) << key;
    EXPECT_EQ(hx_strand_get_user_data(s), e.user_data) << key;
  }
}

// ------------------------------------------------------------ reports

TEST_F(StrandTest, ReportsNameBothParts) {
  strand_10_20_30();
  hx_strand_system_info info{};
  hx_strand_system_get_info(sys_, &info);
  EXPECT_GE(info.depth, 1u);
  std::string text;
  ASSERT_EQ(code_of(hx_strand_system_dump(sys_, &text)), 0u);
  // rfind with position 0 can match at the start alone, so this tests that the dump begins with
  // the heap's heading.
  EXPECT_EQ(text.rfind("STRAND SYSTEM DATA HEAP\n", 0), 0u);
  ASSERT_EQ(code_of(hx_strand_system_print_statistics(sys_, &text)), 0u);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(hx_strand_system_get_key_width(sys_), kKeyWidth);
  EXPECT_EQ(hx_strand_system_get_user_data_length(sys_), hx_strand_test::kUserData);
  u64 size = 0;
  ASSERT_EQ(code_of(hx_strand_system_flush(sys_, true, nullptr, &size)), 0u);
  EXPECT_GT(size, 0u);
  // With the files detached, the info and the strand count fall back to 0, while a flush reports
  // that the index is not open.
  ASSERT_EQ(code_of(hx_strand_system_detach(sys_, nullptr)), 0u);
  hx_strand_system_get_info(sys_, &info);
  EXPECT_EQ(info.depth, 0u);
  EXPECT_EQ(hx_strand_system_get_strand_count(sys_), 0u);
  EXPECT_EQ(code_of(hx_strand_system_flush(sys_, true, nullptr, nullptr)), STRAND_INDEX_NOT_OPEN);
  // Brings the system back so that TearDown closes it from an open state.
  ASSERT_EQ(code_of(hx_strand_system_reopen(sys_, nullptr, nullptr)), 0u);
}

// ------------------------------------------------------------ misuse

using StrandDeathTest = StrandTest;

// GoogleTest runs each EXPECT_DEATH statement in a child process, so sys_ and s stay usable in
// this one after each death.
TEST_F(StrandDeathTest, MisuseAsserts) {
  hx_strand* s = strand_10_20_30();
  EXPECT_DEATH(hx_strand_system_close(sys_, nullptr, nullptr),
               "Attempting to close strand system with open strands\\.");
  // The new length equals the current one, and an upgrade demands a longer one.
  EXPECT_DEATH(
      hx_strand_system_upgrade_user_data(sys_, nullptr, nullptr, hx_strand_test::kNode,
                                         hx_strand_test::kUserData, nullptr, nullptr, nullptr),
      "User data length must grow\\.");
  // One element is enough to break the rule, although that element is itself empty: the output
  // array must have no entries.
  std::vector<std::vector<u8>> full(1);
  EXPECT_DEATH(hx_strand_read(s, nullptr, &full), "None empty data array\\.");
}

// ------------------------------------------------------------ files by name

TEST_F(StrandTest, FilesByNameAndAMissingHeap) {
  u64 size = 0;
  ASSERT_EQ(code_of(hx_strand_system_get_size_by_name(dir_.c_str(), "s", &size)), 0u);
  EXPECT_GT(size, 0u);
  EXPECT_TRUE(hx_strand_system_is_absent(dir_.c_str(), "other"));
  ASSERT_EQ(code_of(hx_strand_system_close(sys_, nullptr, nullptr)), 0u);
  sys_ = nullptr;
  // Removes the heap while the index files stay, which is the state the recreate call has to deal
  // with.
  unlink(heap_path().c_str());
  bool recreated = false;
  hx_disk_test::CapturedLog lg;
  ASSERT_EQ(code_of(hx_strand_system_recreate_data(dir_.c_str(), "s", kHeap, lg.get(), &recreated)),
            0u);
  EXPECT_TRUE(recreated);
  EXPECT_TRUE(lg.has(LOG_WARNING, "was missing, recreated."));
  // Starts true so that the false must come from the call. Recreating the heap leaves no index
  // behind, whose values would have been addresses in the lost heap.
  bool exists = true;
  ASSERT_EQ(code_of(hx_strand_system_index_exists(dir_.c_str(), "s", &exists)), 0u);
  EXPECT_FALSE(exists);
}

}  // namespace hx_strand_unit_test
}  // namespace

namespace {
namespace hx_strand_upgrade_test {

using hx_strand_test::blk;
using hx_strand_test::Bytes;
using hx_strand_test::code_of;
using hx_strand_test::create_files;
using hx_strand_test::key_of;
using hx_strand_test::kHeap;
using hx_strand_test::kKeyWidth;
using hx_strand_test::kNode;
using hx_strand_test::make_strand;
using hx_strand_test::open_system;
using hx_strand_test::pattern;
using hx_strand_test::read_all;
using hx_strand_test::user_data_of;

// Conversion callback that fills just the added bytes with the key's last byte. The bytes before
// old_length are left alone, because the upgrade has already put the old user data there.
// Returning 0 accepts the element.
u64 mark_key(const u8* key, const u8*, u32 old_length, u8* out, u32 new_length, void*) {
  for (u32 i = old_length; i < new_length; i++) out[i] = key[kKeyWidth - 1];
  return 0;
}

// Conversion callback that refuses one of the five keys, so the upgrade fails on an index that
// also holds elements it accepts.
u64 refuse_key_3(const u8* key, const u8*, u32, u8*, u32, void*) {
  return key[kKeyWidth - 1] == 3 ? es_create(50003, "No conversion for key 3.") : 0;
}

// Fixture with five strands under the keys 1 to 5, each one segment of 20 + key bytes, so 21 to
// 25. The handles are closed at once, so neither the upgrade nor the system close meets an open
// strand.
class StrandUpgrade : public hx_disk_test::ScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(create_files(dir_), 0u);
    ASSERT_EQ(open_system(dir_, &sys_), 0u);
    for (u64 key = 1; key <= 5; key++) {
      u32 c = 0;
      hx_strand_close(make_strand(sys_, key, {pattern(20 + key, static_cast<u32>(key))}, &c));
      ASSERT_EQ(c, 0u);
    }
  }
  void TearDown() override {
    if (sys_) {
      EXPECT_EQ(code_of(hx_strand_system_close(sys_, nullptr, nullptr)), 0u);
    }
    hx_disk_test::ScratchTest::TearDown();
  }
  hx_strand_system* sys_ = nullptr;
};

TEST_F(StrandUpgrade, LongerUserDataKeepsEveryStrandAndConverts) {
  // Taken before the upgrade, which must move the system to a new generation.
  const u32 old_generation = hx_strand_system_get_generation(sys_);
  ASSERT_EQ(code_of(hx_strand_system_upgrade_user_data(sys_, nullptr, nullptr, kNode, 10, nullptr,
                                                       mark_key, nullptr)),
            0u);
  EXPECT_NE(hx_strand_system_get_generation(sys_), old_generation);
  EXPECT_EQ(hx_strand_system_get_user_data_length(sys_), 10u);
  EXPECT_FALSE(hx_disk_test::exists_nofollow(p("s_index_user_data_upgrade.dat")));
  // Closing and opening again shows that the longer user data is in the files and not just in the
  // running system.
  ASSERT_EQ(code_of(hx_strand_system_close(sys_, nullptr, nullptr)), 0u);
  sys_ = nullptr;
  ASSERT_EQ(code_of(hx_strand_system_open(&sys_, dir_.c_str(), nullptr, "s", kKeyWidth, "test", 16,
                                          16, kHeap, nullptr, nullptr)),
            0u);
  for (u64 key = 1; key <= 5; key++) {
    Bytes k = key_of(key);
    hx_block kb = blk(k);
    hx_strand* s = nullptr;
    ASSERT_EQ(code_of(hx_strand_open(sys_, &kb, nullptr, &s)), 0u);
    Bytes want = user_data_of(key);
    // The old bytes followed by the key's value up to length 10, which is what mark_key adds.
    want.resize(10, static_cast<u8>(key));
    EXPECT_EQ(hx_strand_get_user_data(s), want);
    u32 c = 0;
    EXPECT_EQ(read_all(s, &c), pattern(20 + key, static_cast<u32>(key)));
    hx_strand_close(s);
  }
  EXPECT_EQ(code_of(hx_strand_system_verify(sys_, true, false, nullptr)), 0u);
}

TEST_F(StrandUpgrade, AFailedConversionKeepsTheIndexAndLeavesNoTemporaryFiles) {
  // The callback's own error code comes back from the upgrade unchanged.
  EXPECT_EQ(code_of(hx_strand_system_upgrade_user_data(sys_, nullptr, nullptr, kNode, 10, nullptr,
                                                       refuse_key_3, nullptr)),
            50003u);
  EXPECT_EQ(hx_strand_system_get_user_data_length(sys_), hx_strand_test::kUserData);
  EXPECT_FALSE(hx_disk_test::exists_nofollow(p("s_index_user_data_upgrade.dat")));
  EXPECT_FALSE(hx_disk_test::exists_nofollow(p("s_index_user_data_upgrade_journal.dat")));
  u64 count = 0;
  ASSERT_EQ(code_of(hx_strand_system_count_elements(sys_, nullptr, &count)), 0u);
  EXPECT_EQ(count, 5u);
}

}  // namespace hx_strand_upgrade_test
}  // namespace

namespace {
namespace hx_strand_repair_hooks_test {

using hx_strand_test::blk;
using hx_strand_test::Bytes;
using hx_strand_test::code_of;
using hx_strand_test::key_of;
using hx_strand_test::kKeyWidth;
using hx_strand_test::kNode;
using hx_strand_test::make_strand;
using hx_strand_test::open_system;
using hx_strand_test::pattern;
using hx_strand_test::read_all;
using hx_strand_test::user_data_of;

// Fixture with two strands of one 30 byte segment each, under the keys 1 and 2. address_ is
// indexed by key, so slot 0 stays unused; rebuilt() needs address_[1] to name an existing chain
// from a new tree.
class StrandRepairHooks : public hx_disk_test::ScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(hx_strand_test::create_files(dir_), 0u);
    ASSERT_EQ(open_system(dir_, &sys_), 0u);
    for (u64 key = 1; key <= 2; key++) {
      u32 c = 0;
      hx_strand* s = make_strand(sys_, key, {pattern(30, static_cast<u32>(key))}, &c);
      ASSERT_EQ(c, 0u);
      address_[key] = hx_strand_get_address(s);
      hx_strand_close(s);
    }
  }
  void TearDown() override {
    if (sys_) {
      // A test that stopped in mid-repair is cleaned up first by abandoning the repair, then the
      // system is closed.
      if (hx_strand_system_is_repairing(sys_)) {
        EXPECT_EQ(code_of(hx_strand_system_repair_end(sys_, false, nullptr, nullptr)), 0u);
      }
      EXPECT_EQ(code_of(hx_strand_system_close(sys_, nullptr, nullptr)), 0u);
    }
    hx_disk_test::ScratchTest::TearDown();
  }
  // A rebuilt tree naming strand 1's chain under key 9.
  bplustree* rebuilt() {
    // Builds the tree under the name the system uses for a repair, so its files are the ones the
    // tests later expect to be gone. The open tree is handed to hx_strand_system_repair_begin, and
    // the tests do not close it themselves.
    const std::string prefix = p("s_index_rec");
    u64 header = 0;
    EXPECT_EQ(code_of(bplustree_create(nullptr, nullptr, prefix.c_str(), kNode, kKeyWidth,
                                       hx_strand_test::kUserData, nullptr, nullptr, &header)),
              0u);
    bplustree* t = nullptr;
    EXPECT_EQ(code_of(bplustree_open(&t, nullptr, nullptr, prefix.c_str(), kKeyWidth, 16, 16, "rec",
                                     nullptr)),
              0u);
    Bytes k = key_of(9), u = user_data_of(9);
    hx_block kb = blk(k), ub = blk(u);
    u32 serial = 0;
    EXPECT_EQ(code_of(bplustree_insert(t, &kb, &ub, address_[1], nullptr, &serial)), 0u);
    return t;
  }
  // Returns the keys in the order the iterator meets them and reads each strand on the way. Key 9
  // must yield the bytes of strand 1, because it names the same chain.
  std::vector<u64> walk() {
    std::vector<u64> keys;
    hx_strand_iterator* it = nullptr;
    EXPECT_EQ(code_of(hx_strand_iterator_create(&it, sys_, 1, 0, nullptr, nullptr)), 0u);
    while (it && !hx_strand_iterator_at_end(it)) {
      u64 key = 0;
      for (u32 i = 0; i < kKeyWidth; i++) key = key << 8 | hx_strand_iterator_get_key(it)[i];
      keys.push_back(key);
      hx_strand* s = nullptr;
      EXPECT_EQ(code_of(hx_strand_open_from_iterator(it, &s)), 0u);
      u32 c = 0;
      EXPECT_EQ(read_all(s, &c), pattern(30, key == 9 ? 1 : static_cast<u32>(key)));
      hx_strand_close(s);
      // A failed step ends the walk, so an iterator that cannot advance does not keep the loop
      // running.
      if (code_of(hx_strand_iterator_next(it, nullptr)) != 0) break;
    }
    if (it) hx_strand_iterator_destroy(it);
    return keys;
  }
  hx_strand_system* sys_ = nullptr;
  u64 address_[3] = {};
};

TEST_F(StrandRepairHooks, IteratorsWalkTheRebuiltThenThePreviousIndex) {
  ASSERT_EQ(code_of(hx_strand_system_repair_begin(sys_, rebuilt(), nullptr)), 0u);
  EXPECT_TRUE(hx_strand_system_is_repairing(sys_));
  // A second repair cannot begin while one is under way.
  EXPECT_EQ(code_of(hx_strand_system_repair_begin(sys_, nullptr, nullptr)), 211u);
  // Nor may the partial rebuild be upgraded over the index's files.
  EXPECT_EQ(code_of(hx_strand_system_upgrade_user_data(sys_, nullptr, nullptr, kNode, 10, nullptr,
                                                       nullptr, nullptr)),
            211u);
  // The rebuilt tree comes first and the previous index after it, so 9 stands before 1 and 2
  // despite the order of the keys.
  EXPECT_EQ(walk(), (std::vector<u64>{9, 1, 2}));
  // Abandoned: the previous index is live again, the rebuilt files gone.
  ASSERT_EQ(code_of(hx_strand_system_repair_end(sys_, false, nullptr, nullptr)), 0u);
  EXPECT_EQ(walk(), (std::vector<u64>{1, 2}));
  EXPECT_TRUE(hx_strand_system_is_absent(dir_.c_str(), "nothing"));
  EXPECT_FALSE(hx_disk_test::exists_nofollow(p("s_index_rec.dat")));
}

TEST_F(StrandRepairHooks, InstallingMakesTheRebuiltTreeTheIndex) {
  ASSERT_EQ(code_of(hx_strand_system_repair_begin(sys_, rebuilt(), nullptr)), 0u);
  const u32 generation = hx_strand_system_get_generation(sys_);
  ASSERT_EQ(code_of(hx_strand_system_repair_end(sys_, true, nullptr, nullptr)), 0u);
  EXPECT_NE(hx_strand_system_get_generation(sys_), generation);
  EXPECT_FALSE(hx_strand_system_is_repairing(sys_));
  // Installing replaces the previous index and does not merge with it, so the keys 1 and 2 are no
  // longer found.
  EXPECT_EQ(walk(), (std::vector<u64>{9}));
  EXPECT_FALSE(hx_disk_test::exists_nofollow(p("s_index_rec.dat")));
  EXPECT_FALSE(hx_disk_test::exists_nofollow(p("s_index_rec_journal.dat")));
  // The installed tree has to be found under the index's usual name by a new open.
  ASSERT_EQ(code_of(hx_strand_system_close(sys_, nullptr, nullptr)), 0u);
  sys_ = nullptr;
  ASSERT_EQ(open_system(dir_, &sys_), 0u);
  EXPECT_EQ(walk(), (std::vector<u64>{9}));
}

// During a repair the previous index is only read: a strand met there may
// be read, but a change through it would be lost at the install (or free
// blocks the rebuilt index names), so it is refused as stale and nothing
// changes; the same strand opened again from the rebuilt index changes.
TEST_F(StrandRepairHooks, AStrandOfThePreviousIndexIsOnlyRead) {
  ASSERT_EQ(code_of(hx_strand_system_repair_begin(sys_, rebuilt(), nullptr)), 0u);
  hx_strand_iterator* it = nullptr;
  ASSERT_EQ(code_of(hx_strand_iterator_create(&it, sys_, 1, 0, nullptr, nullptr)), 0u);
  ASSERT_EQ(code_of(hx_strand_iterator_next(it, nullptr)), 0u);  // past 9: key 1, previous
  ASSERT_EQ(hx_strand_iterator_get_key(it)[kKeyWidth - 1], 1u);
  hx_strand* s = nullptr;
  ASSERT_EQ(code_of(hx_strand_open_from_iterator(it, &s)), 0u);
  hx_strand_iterator_destroy(it);
  u32 c = 0;
  EXPECT_EQ(read_all(s, &c), pattern(30, 1));
  EXPECT_EQ(c, 0u);
  Bytes u = user_data_of(5), head = pattern(30, 5), k = key_of(5);
  hx_block ub = blk(u), hb = blk(head), kb = blk(k);
  EXPECT_EQ(code_of(hx_strand_update(s, &ub, nullptr, false, nullptr)), STRAND_STALE);
  EXPECT_EQ(code_of(hx_strand_rewrite_head(s, &kb, &ub, &hb, false, nullptr)), STRAND_STALE);
  // Starts true, so the refused delete must set it to false itself.
  bool closed = true;
  EXPECT_EQ(code_of(hx_strand_delete(s, nullptr, &closed)), STRAND_STALE);
  EXPECT_FALSE(closed);
  EXPECT_EQ(read_all(s, &c), pattern(30, 1));
  hx_strand_close(s);
  // Key 9 of the rebuilt index names the same chain and takes the change.
  Bytes k9 = key_of(9);
  hx_block k9b = blk(k9);
  ASSERT_EQ(code_of(hx_strand_open(sys_, &k9b, nullptr, &s)), 0u);
  // Changes the user data alone, so the final walk still reads strand 1's original bytes under key
  // 9.
  EXPECT_EQ(code_of(hx_strand_update(s, &ub, nullptr, false, nullptr)), 0u);
  hx_strand_close(s);
  ASSERT_EQ(code_of(hx_strand_system_repair_end(sys_, true, nullptr, nullptr)), 0u);
  EXPECT_EQ(walk(), (std::vector<u64>{9}));
}

// The usual reason for a repair: the open found no index it could use.
// The rebuilt tree is then the only index; abandoning it leaves none.
TEST_F(StrandRepairHooks, ARepairBeginsOnASystemWithoutAnIndex) {
  ASSERT_EQ(code_of(hx_strand_system_close(sys_, nullptr, nullptr)), 0u);
  sys_ = nullptr;
  bplustree_delete_files(p("s_index").c_str());
  // The open fails for lack of an index but still provides the system on which the repair can
  // begin.
  EXPECT_NE(open_system(dir_, &sys_), 0u);
  ASSERT_NE(sys_, nullptr);
  ASSERT_EQ(code_of(hx_strand_system_repair_begin(sys_, rebuilt(), nullptr)), 0u);
  EXPECT_EQ(hx_strand_system_previous_index(sys_), nullptr);
  EXPECT_EQ(walk(), (std::vector<u64>{9}));
  ASSERT_EQ(code_of(hx_strand_system_repair_end(sys_, false, nullptr, nullptr)), 0u);
  u64 count = 0;
  EXPECT_EQ(code_of(hx_strand_system_count_elements(sys_, nullptr, &count)), STRAND_INDEX_NOT_OPEN);
}

}  // namespace hx_strand_repair_hooks_test
}  // namespace

namespace {
namespace hx_strand_smoke_test {

using hx_strand_test::code_of;
using hx_strand_test::pattern;

class StrandSmoke : public hx_disk_test::ScratchTest {};

// The block store's shape: 16-byte tags, 104 bytes of user data, 4 KiB
// first segments, 1 KiB heap blocks grown by the heap's default, 4 KiB
// index nodes.
TEST_F(StrandSmoke, BlockStoreShapeAcrossAReopen) {
  const hx_strand_heap_params heap{1024, 0, 0};
  u64 size = 0;
  ASSERT_EQ(code_of(hx_strand_system_create(dir_.c_str(), nullptr, nullptr, "blob", 16, 104, 4096,
                                            heap, nullptr, nullptr, &size)),
            0u);
  // Used before and after the close, so both opens pass exactly the same parameters.
  auto open = [&](hx_strand_system** sys) {
    return code_of(hx_strand_system_open(sys, dir_.c_str(), nullptr, "blob", 16, "blob", 64, 64,
                                         heap, nullptr, nullptr));
  };
  hx_strand_system* sys = nullptr;
  ASSERT_EQ(open(&sys), 0u);
  // Puts i into the last four bytes of the tag, high byte first: 200 gives twelve zero bytes, then
  // 0, 0, 0, 200.
  auto tag = [](u32 i) {
    std::vector<u8> t(16, 0);
    for (int b = 0; b < 4; b++) t[12 + b] = static_cast<u8>(i >> (24 - 8 * b));
    return t;
  };
  for (u32 i = 0; i < 200; i++) {
    // The tail is seeded with ~i and the head with i, so mixing up the two segments would show in
    // the bytes too.
    std::vector<u8> k = tag(i), u = pattern(104, i), head = pattern(4096, i),
                    tail = pattern(700, ~i);
    hx_block kb{k.data(), k.size()}, ub{u.data(), u.size()};
    hx_strand* s = nullptr;
    ASSERT_EQ(
        code_of(hx_strand_create_no_flush(
            sys, &kb, &ub, {{head.data(), head.size()}, {tail.data(), tail.size()}}, nullptr, &s)),
        0u);
    hx_strand_close(s);
  }
  // The strands were created without a flush each; this one call covers all 200.
  ASSERT_EQ(code_of(hx_strand_system_flush(sys, true, nullptr, nullptr)), 0u);
  ASSERT_EQ(code_of(hx_strand_system_close(sys, nullptr, nullptr)), 0u);
  ASSERT_EQ(open(&sys), 0u);
  EXPECT_EQ(code_of(hx_strand_system_verify(sys, true, false, nullptr)), 0u);
  EXPECT_EQ(hx_strand_system_get_strand_count(sys), 200u);
  // Samples the keys 0, 7, 14 and so on up to 196, which makes 29 strands.
  for (u32 i = 0; i < 200; i += 7) {
    std::vector<u8> k = tag(i);
    hx_block kb{k.data(), k.size()};
    hx_strand* s = nullptr;
    ASSERT_EQ(code_of(hx_strand_open(sys, &kb, nullptr, &s)), 0u);
    EXPECT_EQ(hx_strand_get_user_data(s), pattern(104, i));
    // The head covers the offsets 0 to 4095, so 4096 is the first byte of the tail. The handle is
    // new and has to get past the head to find it.
    u64 o = 4096;
    std::vector<u8> segment;
    EXPECT_EQ(code_of(hx_strand_seek(s, nullptr, &o, &segment)), 0u);
    EXPECT_EQ(segment, pattern(700, ~i));
    hx_strand_close(s);
  }
  EXPECT_EQ(code_of(hx_strand_system_close(sys, nullptr, nullptr)), 0u);
}

}  // namespace hx_strand_smoke_test
}  // namespace
