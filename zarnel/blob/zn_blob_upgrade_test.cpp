// The index upgrade of a BLOB sub-tree, on a strand system written the way
// an older release wrote it: fixed parts of 41 (version 1) or 81 bytes
// (version 2), with and without the magic, built here from the layout
// tables. After the upgrade every entry holds 104 bytes: the old part, the
// magic and its version in the first eight bytes, zeros after it; the
// headers read back with their values and the strands' data is untouched.
// An entry that is no header fails the upgrade and leaves the old index.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_strand.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"
#include "zarnel/blob/zn_blob_bplus_tree.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_record.h"
#include "zarnel/blob/zn_blob_store.h"
#include "zarnel/blob/zn_blob_store_testing.h"
#include "zarnel/blob/zn_blob_upgrade.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {
namespace zn_blob_upgrade_test {

using Bytes = std::vector<u8>;

constexpr u32 kTagWidth = 16;
constexpr hx_strand_heap_params kHeapParams{256, 16, 4};

void put_be(Bytes& b, u64 value, int width) {
  for (int i = width - 1; i >= 0; i--) b.push_back(static_cast<u8>(value >> (8 * i)));
}

// The fields every old version holds, distinct per BLOB.
struct OldFields {
  u64 length, blocklets;
  u32 references;
  u8 flags;
  u32 unique, lowest, highest;
  u64 sequence;  // version 2 only
};

OldFields fields_of(u32 i) {
  return {0x1000 + i, 0x20 + i,  3 + i,     static_cast<u8>(0x80 | i),
          7 + i,      0x100 + i, 0x200 + i, 0x9000 + i};
}

// A version 1 or 2 fixed part from the layout table; `magic` false gives
// the form written before the magic existed (eight zero bytes).
Bytes old_fixed(u32 version, bool magic, const OldFields& f) {
  Bytes b;
  if (magic) {
    b = {0xEA, 0xEB, 0xE8, 0x4E};
    put_be(b, version, 4);
  } else {
    b.assign(8, 0);
  }
  put_be(b, f.length, 8);
  put_be(b, f.blocklets, 8);
  put_be(b, f.references, 4);
  b.push_back(f.flags);
  put_be(b, f.unique, 4);
  put_be(b, f.lowest, 4);
  put_be(b, f.highest, 4);
  if (version == 2) {
    put_be(b, f.sequence, 8);
    b.resize(81, 0);
  }
  return b;
}

Bytes tag_of(u32 i) {
  Bytes t(kTagWidth, 0);
  t[0] = 0x5A;
  t[kTagWidth - 1] = static_cast<u8>(i);
  return t;
}

u32 code_of(u64 es) {
  const u32 c = es_code_or_zero(es);
  if (es) es_free(es);
  return c;
}

struct Entry {
  Bytes tag, fixed, data;
};

class BlobUpgrade : public hx_disk_test::MemoryScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    if (IsSkipped()) return;
    file_initialise();  // the zero buffer the heap's growth writes from
    settings_ = zn_settings_create();
    zn_settings_set_defaults(settings_);
    zn_settings_set_integer(settings_, ZN_SETTING_BLOBTag, 2);  // 16-byte tags
  }
  void TearDown() override {
    if (sys_ != nullptr) hx_strand_system_close(sys_, nullptr, nullptr);
    if (settings_ != nullptr) zn_settings_destroy(settings_);
    hx_disk_test::ScratchTest::TearDown();
  }

  // A system whose index holds `width` bytes of user data, with `entries`.
  void make_old(u32 width, const std::vector<Entry>& entries) {
    u64 size = 0;
    ASSERT_EQ(code_of(hx_strand_system_create(dir_.c_str(), nullptr, nullptr, "blob", kTagWidth,
                                              width, 1024, kHeapParams, nullptr, nullptr, &size)),
              0u);
    open();
    for (Entry e : entries) {
      hx_block k{e.tag.data(), e.tag.size()}, u{e.fixed.data(), e.fixed.size()};
      hx_strand* s = nullptr;
      ASSERT_EQ(code_of(hx_strand_create(sys_, &k, &u, {hx_block{e.data.data(), e.data.size()}},
                                         nullptr, &s)),
                0u);
      hx_strand_close(s);
    }
    ASSERT_EQ(code_of(hx_strand_system_flush(sys_, true, nullptr, nullptr)), 0u);
  }

  void open() {
    if (sys_ != nullptr) {
      ASSERT_EQ(code_of(hx_strand_system_close(sys_, nullptr, nullptr)), 0u);
    }
    sys_ = nullptr;
    ASSERT_EQ(code_of(hx_strand_system_open(&sys_, dir_.c_str(), nullptr, "blob", kTagWidth,
                                            "upgrade", 16, 16, kHeapParams, nullptr, nullptr)),
              0u);
  }

  // Every entry in key order: tag, user data, data.
  std::vector<Entry> entries() {
    std::vector<Entry> out;
    hx_strand_iterator* it = nullptr;
    EXPECT_EQ(code_of(hx_strand_iterator_create(&it, sys_, 1, 0, nullptr, nullptr)), 0u);
    while (it != nullptr && !hx_strand_iterator_at_end(it)) {
      hx_strand* s = nullptr;
      EXPECT_EQ(code_of(hx_strand_open_from_iterator(it, &s)), 0u);
      std::vector<std::vector<u8>> segments;
      EXPECT_EQ(code_of(hx_strand_read(s, nullptr, &segments)), 0u);
      out.push_back({hx_strand_get_key(s), hx_strand_get_user_data(s),
                     segments.empty() ? Bytes() : segments[0]});
      hx_strand_close(s);
      if (code_of(hx_strand_iterator_next(it, nullptr)) != 0) break;
    }
    if (it != nullptr) hx_strand_iterator_destroy(it);
    return out;
  }

  zn_settings* settings_ = nullptr;
  hx_strand_system* sys_ = nullptr;
};

TEST_F(BlobUpgrade, OldFixedPartsWidenTo104BytesAndReadBack) {
  // One system per width: versions 1 and 2 never share an index.
  for (u32 version : {1u, 2u}) {
    SCOPED_TRACE(version);
    hx_disk_test::remove_tree(dir_);
    ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
    if (sys_ != nullptr) {
      hx_strand_system_close(sys_, nullptr, nullptr);
      sys_ = nullptr;
    }
    const u32 width = version == 1 ? 41 : 81;
    std::vector<Entry> before;
    for (u32 i = 0; i < 40; i++) {  // enough for several leaves of 1024 bytes
      before.push_back({tag_of(i), old_fixed(version, i % 2 == 0, fields_of(i)),
                        Bytes(20 + i, static_cast<u8>(i))});
    }
    make_old(width, before);
    zn_settings_set_integer(settings_, ZN_SETTING_BLOBIndexBplusNodeSize_, 1024);
    hx_disk_test::CapturedLog lg;
    ASSERT_EQ(code_of(zn_blob_upgrade_index(sys_, 5, nullptr, nullptr, settings_, lg.get())), 0u);
    EXPECT_TRUE(lg.has(LOG_NOTICE, "Upgrading BLOB sub-tree 0x00000005 index"));
    EXPECT_EQ(hx_strand_system_get_user_data_length(sys_), 104u);
    const i64 node = zn_settings_get_integer(settings_, ZN_SETTING_BLOBIndexBplusNodeSize_);
    // As many entries per node as the old 1024-byte nodes held (14 of 16 +
    // 41 + 12 bytes, or 9 of 16 + 81 + 12), now of 16 + 104 + 12: 14 x 132
    // - 40 and 9 x 132 - 40 both round up to 2048.
    EXPECT_EQ(node, 2048);
    open();  // the upgraded index is what opens next
    EXPECT_EQ(hx_strand_system_get_user_data_length(sys_), 104u);

    const std::vector<Entry> after = entries();
    ASSERT_EQ(after.size(), before.size());
    for (u32 i = 0; i < after.size(); i++) {
      SCOPED_TRACE(i);
      Bytes want = before[i].fixed;
      want.resize(104, 0);
      const u8 magic[8] = {0xEA, 0xEB, 0xE8, 0x4E, 0, 0, 0, static_cast<u8>(version)};
      std::copy(magic, magic + 8, want.begin());
      EXPECT_EQ(after[i].tag, before[i].tag);
      EXPECT_EQ(after[i].fixed, want);
      EXPECT_EQ(after[i].data, before[i].data);

      zn_blob_header* h = nullptr;
      ASSERT_EQ(code_of(zn_blob_header_read(settings_, after[i].fixed.data(), 104,
                                            after[i].tag.data(), 1, nullptr, &h)),
                0u);
      const OldFields f = fields_of(i);
      EXPECT_EQ(zn_blob_header_get_version(h), version);
      EXPECT_EQ(zn_blob_header_get_length(h), f.length);
      EXPECT_EQ(zn_blob_header_get_blocklet_count(h), f.blocklets);
      EXPECT_EQ(zn_blob_header_get_blob_reference_count(h), f.references);
      EXPECT_EQ(zn_blob_header_get_blocklet_reference_count(h), f.references);
      EXPECT_EQ(zn_blob_header_get_flags(h), f.flags);
      EXPECT_EQ(zn_blob_header_get_unique_cluster_count(h), f.unique);
      EXPECT_EQ(zn_blob_header_get_lowest_cluster(h), f.lowest);
      EXPECT_EQ(zn_blob_header_get_highest_cluster(h), f.highest);
      EXPECT_EQ(zn_blob_header_get_sequence_number(h), version == 2 ? f.sequence : 0u);
      zn_blob_header_destroy(h);
    }
  }
}

TEST_F(BlobUpgrade, ACurrentIndexIsLeftAlone) {
  zn_blob_header* h = zn_blob_header_create(settings_);
  Bytes fixed(104);
  zn_blob_header_serialise_fixed(h, fixed.data(), fixed.size());
  zn_blob_header_destroy(h);
  make_old(104, {{tag_of(1), fixed, Bytes(30, 1)}});
  const u32 generation = hx_strand_system_get_generation(sys_);
  hx_disk_test::CapturedLog lg;
  ASSERT_EQ(code_of(zn_blob_upgrade_index(sys_, 5, nullptr, nullptr, settings_, lg.get())), 0u);
  EXPECT_TRUE(lg.lines().empty());
  EXPECT_EQ(hx_strand_system_get_generation(sys_), generation);
  EXPECT_EQ(zn_settings_get_integer(settings_, ZN_SETTING_BLOBIndexBplusNodeSize_), 8192);
}

// A fixed part that is no header (neither magic nor the zero words, or the
// magic with a version the release never wrote) fails the upgrade with
// 211, naming the BLOB; the old index and its entries stay, the node size
// setting too.
TEST_F(BlobUpgrade, AnEntryThatIsNoHeaderFailsItAndKeepsTheOldIndex) {
  struct Case {
    const char* what;
    Bytes first_eight;
  };
  const std::vector<Case> cases = {
      {"foreign words", {0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 1}},
      {"version 4", {0xEA, 0xEB, 0xE8, 0x4E, 0, 0, 0, 4}},
      {"version 0 after the magic", {0xEA, 0xEB, 0xE8, 0x4E, 0, 0, 0, 0}},
      {"zero magic, version word 1", {0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hx_disk_test::remove_tree(dir_);
    ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
    if (sys_ != nullptr) {
      hx_strand_system_close(sys_, nullptr, nullptr);
      sys_ = nullptr;
    }
    std::vector<Entry> before;
    for (u32 i = 0; i < 12; i++)
      before.push_back({tag_of(i), old_fixed(1, true, fields_of(i)), {}});
    std::copy(c.first_eight.begin(), c.first_eight.end(), before[7].fixed.begin());
    for (Entry& e : before) e.data = Bytes(25, 0x33);
    make_old(41, before);
    const u64 es = zn_blob_upgrade_index(sys_, 5, nullptr, nullptr, settings_, nullptr);
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), 211u);
    const std::string text = es_text(es, 3);
    EXPECT_NE(text.find("5a0000000000000000000000000000"), std::string::npos) << text;
    EXPECT_NE(text.find("Upgrading BLOB sub-tree 0x00000005 index failed."), std::string::npos);
    es_free(es);
    EXPECT_EQ(zn_settings_get_integer(settings_, ZN_SETTING_BLOBIndexBplusNodeSize_), 8192);
    open();
    EXPECT_EQ(hx_strand_system_get_user_data_length(sys_), 41u);
    const std::vector<Entry> after = entries();
    ASSERT_EQ(after.size(), before.size());
    for (u32 i = 0; i < after.size(); i++) EXPECT_EQ(after[i].fixed, before[i].fixed) << i;
  }
}

// An old sub-tree (41-byte fixed parts) with BLOB 3: its version 1 head
// (fixed part, tag, MD5) and one record of three blocklets with lengths.
void write_old_subtree(const std::string& blobs, const Bytes& fixed) {
  const std::string sub = blobs + "00000005";
  ASSERT_EQ(mkdir(blobs.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  const Bytes tag = tag_of(3);
  Bytes head = fixed;
  head.insert(head.end(), tag.begin(), tag.end());
  head.resize(head.size() + 16);
  sf_md5_buffer(head.data(), head.size() - 16, head.data() + head.size() - 16);
  zn_blob_store_testing::List three(zn_blob_store_testing::list_of(0, 3));
  Bytes elements(zn_blob_blocklet_list_serialised_size(three));
  u8* cursor = elements.data();
  zn_blob_blocklet_list_serialise(three, &cursor);
  Bytes record;
  zn_blob_record_encode(elements.data(), 3, 29, &record);
  u64 size = 0;
  ASSERT_EQ(code_of(hx_strand_system_create(sub.c_str(), nullptr, nullptr, "blob", kTagWidth, 41,
                                            1024, kHeapParams, nullptr, nullptr, &size)),
            0u);
  hx_strand_system* old = nullptr;
  ASSERT_EQ(code_of(hx_strand_system_open(&old, sub.c_str(), nullptr, "blob", kTagWidth, "old", 16,
                                          16, kHeapParams, nullptr, nullptr)),
            0u);
  hx_block k{const_cast<u8*>(tag.data()), tag.size()};
  hx_block u{const_cast<u8*>(fixed.data()), fixed.size()};
  hx_strand* s = nullptr;
  ASSERT_EQ(
      code_of(hx_strand_create(
          old, &k, &u, {hx_block{head.data(), head.size()}, hx_block{record.data(), record.size()}},
          nullptr, &s)),
      0u);
  hx_strand_close(s);
  ASSERT_EQ(code_of(hx_strand_system_close(old, nullptr, nullptr)), 0u);
}

// The same through the sub-tree: an old sub-tree opens upgraded; its BLOB
// reads as version 1 with its records, and its next header write stores
// version 3.
TEST_F(BlobUpgrade, AnOldSubTreeIsUpgradedWhenItOpens) {
  zn_settings* small = zn_blob_store_testing::small_settings();
  const std::string blobs = dir_ + "/blobs/";
  write_old_subtree(blobs, old_fixed(1, true, fields_of(3)));
  const Bytes tag = tag_of(3);
  zn_blob_store_testing::Handler handler;
  zn_blob_bplus_tree* tree = nullptr;
  ASSERT_EQ(code_of(zn_blob_store_testing::open_tree(blobs, small, &handler, false, &tree)), 0u);
  EXPECT_EQ(hx_strand_system_get_user_data_length(tree->strands), 104u);
  EXPECT_EQ(zn_settings_get_integer(small, ZN_SETTING_BLOBIndexBplusNodeSize_), 2048);
  zn_blob_store* store = nullptr;
  ASSERT_EQ(code_of(zn_blob_store_testing::open_store(tree, tag, &store)), 0u);
  zn_blob_header* h = zn_blob_bplus_tree_store_get_header(store);
  EXPECT_EQ(zn_blob_header_get_version(h), 1u);
  EXPECT_EQ(zn_blob_header_get_length(h), fields_of(3).length);
  zn_blob_store_testing::List all(zn_blob_blocklet_list_create(8, true));
  ASSERT_EQ(code_of(zn_blob_store_testing::read_all(store, all)), 0u);
  EXPECT_EQ(zn_blob_blocklet_list_get_count(all), 3u);
  zn_blob_header_set_length(h, 1);
  ASSERT_EQ(code_of(zn_blob_bplus_tree_write_header(store, h, false, nullptr)), 0u);
  zn_blob_header_destroy(h);
  zn_blob_bplus_tree_free_blob_store(store);
  zn_blob_bplus_tree_close(tree, nullptr);

  ASSERT_EQ(code_of(zn_blob_store_testing::open_tree(blobs, small, &handler, false, &tree)), 0u);
  ASSERT_EQ(code_of(zn_blob_store_testing::open_store(tree, tag, &store)), 0u);
  h = zn_blob_bplus_tree_store_get_header(store);
  EXPECT_EQ(zn_blob_header_get_version(h), 3u);
  EXPECT_EQ(zn_blob_header_get_length(h), 1u);
  zn_blob_blocklet_list_set_count(all, 0);
  ASSERT_EQ(code_of(zn_blob_store_testing::read_all(store, all)), 0u);
  zn_blob_store_testing::List three(zn_blob_store_testing::list_of(0, 3));
  EXPECT_TRUE(zn_blob_blocklet_list_equal(all, three));
  EXPECT_EQ(handler.calls, 0u);
  zn_blob_header_destroy(h);
  zn_blob_bplus_tree_free_blob_store(store);
  zn_blob_bplus_tree_close(tree, nullptr);
  zn_settings_destroy(small);
}

// An old sub-tree whose entry is no header opens corrupt (17, the index
// code, the handler once); its old index is left for a repair.
TEST_F(BlobUpgrade, AnOldSubTreeWhoseUpgradeFailsOpensCorrupt) {
  zn_settings* small = zn_blob_store_testing::small_settings();
  const std::string blobs = dir_ + "/blobs/";
  Bytes fixed = old_fixed(1, true, fields_of(3));
  fixed[7] = 9;  // a version the release never wrote
  write_old_subtree(blobs, fixed);
  zn_blob_store_testing::Handler handler;
  zn_blob_bplus_tree* tree = nullptr;
  EXPECT_EQ(code_of(zn_blob_store_testing::open_tree(blobs, small, &handler, false, &tree)),
            ZN_ERROR_TEMPORARILY_UNAVAILABLE);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->corruption_code.load(), ZN_BLOB_CORRUPTION_INDEX);
  EXPECT_EQ(handler.calls, 1u);
  zn_blob_bplus_tree_close(tree, nullptr);
  EXPECT_EQ(zn_settings_get_integer(small, ZN_SETTING_BLOBIndexBplusNodeSize_), 1024);
  hx_strand_system* old = nullptr;  // the old index, as it was
  ASSERT_EQ(code_of(hx_strand_system_open(&old, (blobs + "00000005").c_str(), nullptr, "blob",
                                          kTagWidth, "old", 16, 16, kHeapParams, nullptr, nullptr)),
            0u);
  EXPECT_EQ(hx_strand_system_get_user_data_length(old), 41u);
  EXPECT_EQ(code_of(hx_strand_system_close(old, nullptr, nullptr)), 0u);
  zn_settings_destroy(small);
}

}  // namespace zn_blob_upgrade_test
}  // namespace
