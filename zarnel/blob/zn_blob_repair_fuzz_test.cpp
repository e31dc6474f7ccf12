// The sub-tree repair over damaged heaps (bounded, seeded): the data heap
// of a filled sub-tree gets random bytes changed, or changes that know
// its structure (the heap's header, span and data-list headers, a BLOB's
// tagged header with the digests above it recomputed so the damage
// reaches the repair's own reading, a record's count), and the index is
// lost or kept; then the repair runs from start to finish. It answers
// with block-store codes only, never an assertion, a crash or a hang;
// when it succeeds, every BLOB whose heap bytes the damage left alone is
// back with its header (counts tenured) and its records. ZN_REPAIR_FUZZ_
// ROUNDS runs more rounds by hand.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_disk_heap.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_md5.h"
#include "testsupport/test_size.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/blob/zn_blob_bplus_tree.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_repair.h"
#include "zarnel/blob/zn_blob_repair_testing.h"
#include "zarnel/blob/zn_blob_store_testing.h"

namespace {
namespace zn_blob_repair_fuzz_test {

using zn_blob_repair_testing::Blobs;
using zn_blob_store_testing::Bytes;
using zn_blob_store_testing::code_of;
using zn_blob_store_testing::Handler;

// The small settings' heap geometry.
constexpr u64 kBlock = 256;
// Where a first span's data starts: span and data-list headers, then the
// block record's marker.
constexpr u64 kData = DH_DATA_LIST_HEADER_END + 4;
// A tagged header: fixed part, 16-byte tag, MD5 of both.
constexpr u64 kTagged = ZN_BLOB_HEADER_V3_SIZE + 16 + 16;

// What a repair over damage may answer besides success: damage, the
// sub-tree unavailable, a file error, a code the store does not list.
const std::set<u32> kRepairCodes = {0,
                                    ZN_ERROR_CORRUPTION,
                                    ZN_ERROR_TEMPORARILY_UNAVAILABLE,
                                    ZN_ERROR_STORE_INTERNAL,
                                    ZN_ERROR_STORE_CORRUPTION,
                                    ZN_ERROR_STORE_IO};

// One BLOB of the sound heap: its first data list and every heap byte
// range its chain holds.
struct Chain {
  u64 head = 0;
  std::vector<std::pair<u64, u64>> ranges;  // [from, to)
  std::vector<u64> lists;                   // each data list's address, head first
};

// The kinds of damage, one a round in turn.
enum class Kind { random, heap_header, span_header, blob_header, forged_blob_header, record };

class RepairFuzz : public hx_disk_test::MemoryScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    if (IsSkipped()) return;
    file_initialise();
    settings_ = zn_blob_repair_testing::repair_settings();
    blob_dir_ = dir_ + "/blobs/";
    char name[16];
    std::snprintf(name, sizeof name, "%08X/", zn_blob_store_testing::kSubTree);
    sub_tree_ = blob_dir_ + name;
    zn_blob_bplus_tree* tree = nullptr;
    Handler handler;
    ASSERT_EQ(
        code_of(zn_blob_store_testing::open_tree(blob_dir_, settings_, &handler, true, &tree)), 0u);
    ASSERT_EQ(zn_blob_repair_testing::fill(tree, settings_, 14), 0u);
    expected_ = zn_blob_repair_testing::tenured(zn_blob_repair_testing::read_blobs(tree));
    for (const auto& e : zn_blob_repair_testing::index_entries(tree))
      chains_[e.key].head = e.address;
    zn_blob_bplus_tree_close(tree, nullptr);
    ASSERT_EQ(expected_.size(), 14u);
    heap_ = hx_disk_test::read_text(sub_tree_ + "blob_data.dat");
    index_ = hx_disk_test::read_text(sub_tree_ + "blob_index.dat");
    journal_ = hx_disk_test::read_text(sub_tree_ + "blob_index_journal.dat");
    ASSERT_NO_FATAL_FAILURE(walk_chains());
  }
  void TearDown() override {
    if (settings_ != nullptr) zn_settings_destroy(settings_);
    hx_disk_test::ScratchTest::TearDown();
  }

  // Follows every BLOB's chain in a copy of the sound heap, span by span
  // and data list by data list, and checks that its head holds the tagged
  // header where the structure-aware damage expects it.
  void walk_chains() {
    const std::string copy = dir_ + "/walk.dat";
    hx_disk_test::write_text(copy, heap_);
    disk_heap* h = hx_disk_heap_new("walk", kBlock, 16, 4, copy.c_str());
    ASSERT_EQ(code_of(hx_disk_heap_open(h)), 0u);
    for (auto& c : chains_) {
      u64 list = c.second.head;
      while (list != 0) {
        c.second.lists.push_back(list);
        u64 linked = 0;
        for (u64 span = list; span != 0;) {
          dh_span s;
          ASSERT_EQ(code_of(hx_disk_heap_read_span(h, &s, span, true, DH_MODE_DATA)), 0u);
          if (s.has_list_header) linked = s.linked;
          c.second.ranges.push_back({span, span + u64{s.blocks} * kBlock});
          span = s.next;
        }
        list = linked;
      }
      const u64 a = c.second.head;
      ASSERT_EQ(Bytes(heap_.begin() + a + kData, heap_.begin() + a + kData + 4),
                Bytes(ZN_BLOB_HEADER_MAGIC, ZN_BLOB_HEADER_MAGIC + 4));
      ASSERT_EQ(Bytes(heap_.begin() + a + kData + ZN_BLOB_HEADER_V3_SIZE,
                      heap_.begin() + a + kData + ZN_BLOB_HEADER_V3_SIZE + 16),
                c.first);
    }
    hx_disk_heap_close(h);
  }

  // The sound heap with one kind of damage.
  std::string damaged(Kind kind, std::mt19937& rng) {
    std::vector<u8> img(heap_.begin(), heap_.end());
    auto chain = [&]() -> const Chain& {
      auto it = chains_.begin();
      std::advance(it, rng() % chains_.size());
      return it->second;
    };
    switch (kind) {
      case Kind::random: {
        const int flips = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < flips; i++)
          img[DH_HEADER_SIZE + rng() % (img.size() - DH_HEADER_SIZE)] ^= 1 + rng() % 255;
        break;
      }
      case Kind::heap_header: {
        img[rng() % 108] ^= 1 + rng() % 255;
        if (rng() % 2) hx_crash::mutate_field(img, 0, 1, 0, hx_crash::Edit::flip, {{0, 108, 108}});
        break;
      }
      case Kind::span_header: {
        // A span or data-list header field of some BLOB's list.
        const Chain& c = chain();
        const u64 list = c.lists[rng() % c.lists.size()];
        img[list + rng() % DH_DATA_LIST_HEADER_END] ^= 1 + rng() % 255;
        break;
      }
      case Kind::blob_header:
      case Kind::forged_blob_header: {
        // A byte of the fixed part or tag; the data list's MD5 made to
        // match again, so the heap hands the bytes on and the BLOB
        // header's own digest (or, forged, its parser) meets them.
        const u64 a = chain().head;
        const u64 at = a + kData + rng() % (ZN_BLOB_HEADER_V3_SIZE + 16);
        img[at] ^= 1 + rng() % 255;
        if (kind == Kind::forged_blob_header) {
          hx_crash::mutate_field(img, at, 1, 0, hx_crash::Edit::flip,
                                 {{a + kData, kTagged - 16, a + kData + kTagged - 16}});
        }
        hx_crash::mutate_field(img, at, 1, 0, hx_crash::Edit::flip, {{a + kData, kTagged, a + 52}});
        break;
      }
      case Kind::record: {
        // The element count of a BLOB's first record, the list's MD5
        // recomputed when the record lies in one block.
        std::vector<const Chain*> with;
        for (const auto& c : chains_)
          if (c.second.lists.size() > 1) with.push_back(&c.second);
        const u64 list = with[rng() % with.size()]->lists[1];
        const u64 length = (u64{img[list + 40]} << 24) | (u64{img[list + 41]} << 16) |
                           (u64{img[list + 42]} << 8) | img[list + 43];
        img[list + kData + rng() % 4] ^= 1 + rng() % 255;
        if (kData + length + 4 <= kBlock)
          hx_crash::mutate_field(img, list + kData, 1, 0, hx_crash::Edit::flip,
                                 {{list + kData, length, list + 52}});
        break;
      }
    }
    return std::string(img.begin(), img.end());
  }

  // The BLOBs none of whose heap bytes differ from the sound heap's.
  std::vector<Bytes> intact(const std::string& img) const {
    std::vector<Bytes> out;
    for (const auto& c : chains_) {
      bool same = true;
      for (const auto& r : c.second.ranges)
        if (img.compare(r.first, r.second - r.first, heap_, r.first, r.second - r.first) != 0)
          same = false;
      if (same) out.push_back(c.first);
    }
    return out;
  }

  // The sub-tree's directory with the sound index (or none) and `img` as
  // its heap.
  void lay_out(const std::string& img, bool keep_index) {
    hx_disk_test::remove_tree(sub_tree_);
    ASSERT_EQ(mkdir(sub_tree_.c_str(), 0755), 0);
    hx_disk_test::write_text(sub_tree_ + "blob_data.dat", img);
    if (keep_index) {
      hx_disk_test::write_text(sub_tree_ + "blob_index.dat", index_);
      hx_disk_test::write_text(sub_tree_ + "blob_index_journal.dat", journal_);
    }
  }

  zn_settings* settings_ = nullptr;
  std::string blob_dir_, sub_tree_;
  std::string heap_, index_, journal_;  // the sound files
  Blobs expected_;
  std::map<Bytes, Chain> chains_;
};

TEST_F(RepairFuzz, DamagedHeapsAnswerWithCodesAndIntactBlobsComeBack) {
  const int rounds = getenv("ZN_REPAIR_FUZZ_ROUNDS") ? atoi(getenv("ZN_REPAIR_FUZZ_ROUNDS"))
                                                     : test_size::Rounds(60);
  const Kind kinds[] = {Kind::random,      Kind::heap_header,        Kind::span_header,
                        Kind::blob_header, Kind::forged_blob_header, Kind::record};
  std::mt19937 rng(23);
  std::map<Kind, int> repaired;
  for (int round = 0; round < rounds; round++) {
    const Kind kind = kinds[round % 6];
    const bool keep_index = (round / 6) % 2 == 0;
    const std::string what = "round " + std::to_string(round) + " kind " +
                             std::to_string(static_cast<int>(kind)) +
                             (keep_index ? " index kept" : " index lost");
    const std::string img = damaged(kind, rng);
    ASSERT_NO_FATAL_FAILURE(lay_out(img, keep_index));

    Handler handler;
    zn_blob_bplus_tree* tree = nullptr;
    u64 es = zn_blob_store_testing::open_tree(blob_dir_, settings_, &handler, false, &tree);
    if (es) es_free(es);
    ASSERT_NE(tree, nullptr) << what;
    // Damage the open did not meet is met by a read later: that read's
    // classification asks for the repair.
    if (!zn_blob_bplus_tree_is_corrupt(tree)) {
      es_free(zn_blob_bplus_tree_classify(
          tree, es_create(ZN_BLOB_CORRUPTION_DATA, "Strand data damaged."), ZN_BLOB_TREE_IN_USE,
          nullptr));
    }
    const char* stage = "";
    const u32 c = zn_blob_repair_testing::run_repair(tree, nullptr, &stage);
    EXPECT_EQ(kRepairCodes.count(c), 1u) << what << ": " << stage << " answered " << c;
    if (c == 0) {
      repaired[kind]++;
      EXPECT_TRUE(zn_blob_bplus_tree_is_available(tree)) << what;
      const Blobs got = zn_blob_repair_testing::read_blobs(tree, false);
      for (const Bytes& tag : intact(img)) {
        auto it = got.find(tag);
        if (it == got.end()) {
          ADD_FAILURE() << what << ": an intact BLOB is missing";
        } else {
          EXPECT_TRUE(it->second == expected_.at(tag)) << what << ": an intact BLOB differs";
        }
      }
    }
    zn_blob_bplus_tree_close(tree, nullptr);
    if (HasFatalFailure()) return;
  }
  // Damage to one BLOB's bytes never stops the repair of the others. (A
  // heap header whose digest was forged over another block size may
  // rightly stop it: that kind is left out.)
  for (Kind k : {Kind::random, Kind::span_header, Kind::blob_header, Kind::forged_blob_header,
                 Kind::record}) {
    EXPECT_EQ(repaired[k], (rounds + 5 - static_cast<int>(k)) / 6) << static_cast<int>(k);
  }
}

}  // namespace zn_blob_repair_fuzz_test
}  // namespace
