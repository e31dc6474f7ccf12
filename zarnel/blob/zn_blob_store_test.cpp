// The BLOB store on a real sub-tree: a BLOB's bytes in its strand derived
// from the layout tables (tagged header, then one record per write, MD5 by
// OpenSSL), reads by blocklet number, the writes a store refuses, header
// rewrites and replacements, delete, and damaged records as a table of the
// codes they give, with the sub-tree still available after each.
#include <openssl/evp.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/disk/hx_strand.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/blob/zn_blob_record.h"
#include "zarnel/blob/zn_blob_store_testing.h"

namespace {
namespace zn_blob_store_test {

using zn_blob_store_testing::Bytes;
using zn_blob_store_testing::code_of;
using zn_blob_store_testing::Handler;
using zn_blob_store_testing::Header;
using zn_blob_store_testing::header_of;
using zn_blob_store_testing::kSubTree;
using zn_blob_store_testing::List;
using zn_blob_store_testing::list_of;
using zn_blob_store_testing::open_store;
using zn_blob_store_testing::open_tree;
using zn_blob_store_testing::read_all;
using zn_blob_store_testing::tag_of;
using zn_blob_store_testing::text_of;

Bytes md5_of(const Bytes& b) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), digest, &n, EVP_md5(), nullptr);
  return Bytes(digest, digest + n);
}

void be(Bytes& b, u64 v, int width) {
  for (int i = width - 1; i >= 0; i--) b.push_back(static_cast<u8>(v >> (8 * i)));
}

void le(Bytes& b, u64 v, int width) {
  for (int i = 0; i < width; i++) b.push_back(static_cast<u8>(v >> (8 * i)));
}

// The tagged header of header_of(n) (version 3, 16-byte tag) from the
// layout table: the fixed part, the tag, the MD5 of both.
Bytes tagged_header_of(u64 n) {
  Bytes b = {0xEA, 0xEB, 0xE8, 0x4E};
  be(b, 3, 4);
  be(b, 1000 * n + 17, 8);  // length
  be(b, 0, 8);              // blocklet count
  be(b, 1, 4);              // BLOB reference count
  be(b, 2, 4);              // unique clusters
  be(b, 10 + n, 4);         // lowest
  be(b, 20 + n, 4);         // highest
  be(b, 100 + n, 8);        // sequence number
  be(b, 1, 4);              // blocklet reference count
  be(b, 0, 8);              // metadata blocklets
  be(b, 0, 8);              // metadata length
  be(b, 128, 4);            // flags: "Support non-linear"
  be(b, 0, 8);              // non-linear segments
  b.resize(104, 0);
  const Bytes tag = tag_of(n);
  b.insert(b.end(), tag.begin(), tag.end());
  const Bytes digest = md5_of(b);
  b.insert(b.end(), digest.begin(), digest.end());
  return b;
}

// The record of list_of(first, count) from the element table (hash width
// 8 with lengths: 29 bytes) and the record layout.
Bytes record_of(u64 first, u64 count) {
  Bytes elements;
  for (u64 i = first; i < first + count; i++) {
    le(elements, 4096 * i, 8);                                                   // offset
    for (int b = 0; b < 8; b++) elements.push_back(static_cast<u8>(i * 8 + b));  // hash
    le(elements, 1 + i, 4);                                                      // cluster
    le(elements, 3000 + i, 4);                                                   // data length
    elements.push_back(0);                                                       // flags
    le(elements, 4096, 4);  // unfiltered length
  }
  Bytes r;
  le(r, count, 4);
  r.insert(r.end(), elements.begin(), elements.end());
  const Bytes digest = md5_of(elements);
  r.insert(r.end(), digest.begin(), digest.end());
  return r;
}

class BlobStore : public zn_blob_store_testing::SubTreeTest {
 protected:
  void TearDown() override {
    for (zn_blob_store* s : stores_) zn_blob_bplus_tree_free_blob_store(s);
    SubTreeTest::TearDown();
  }

  // A store kept until the end of the test.
  zn_blob_store* keep(zn_blob_store* s) {
    if (s != nullptr) stores_.push_back(s);
    return s;
  }
  void forget(zn_blob_store* s) { stores_.erase(std::find(stores_.begin(), stores_.end(), s)); }

  // Writes a strand straight into the sub-tree (key `tag`, index data
  // `fixed`, `segments` as its data): stored forms the store itself never
  // writes. The code of the create.
  u32 plant(Bytes tag, Bytes fixed, std::vector<Bytes> segments) {
    std::vector<hx_block> blocks;
    for (Bytes& b : segments) blocks.push_back({b.data(), b.size()});
    hx_block k{tag.data(), tag.size()}, u{fixed.data(), fixed.size()};
    hx_strand* raw = nullptr;
    const u32 code = code_of(hx_strand_create(tree_->strands, &k, &u, blocks, nullptr, &raw));
    if (raw != nullptr) hx_strand_close(raw);
    return code;
  }

  // Creates BLOB n with a first record of `count` blocklets (none for 0).
  zn_blob_store* create(u64 n, u64 count) {
    Header h(header_of(settings_, n));
    List l(list_of(0, count));
    zn_blob_store* s = nullptr;
    EXPECT_EQ(code_of(zn_blob_bplus_tree_create_blob(tree_, h, count ? l.l : nullptr, nullptr, &s)),
              0u);
    return keep(s);
  }

  zn_blob_store* reopen(u64 n) {
    zn_blob_store* s = nullptr;
    EXPECT_EQ(code_of(open_store(tree_, tag_of(n), &s)), 0u);
    return keep(s);
  }

  // The strand's segments of BLOB n, read below the store.
  std::vector<Bytes> segments_of(u64 n) { return segments_of_tag(tag_of(n)); }

  void reopen_tree() {
    for (zn_blob_store* s : stores_) zn_blob_bplus_tree_free_blob_store(s);
    stores_.clear();
    zn_blob_bplus_tree_close(tree_, nullptr);
    tree_ = nullptr;
    ASSERT_EQ(code_of(open_tree(blob_dir_, settings_, &handler_, false, &tree_)), 0u);
  }

  std::vector<zn_blob_store*> stores_;
};

// ------------------------------------------------------------ layout

TEST_F(BlobStore, ABlobWrittenAsRecordsOfThreeAndFiveIsHeaderRecordRecord) {
  zn_blob_store* s = create(9, 3);
  ASSERT_NE(s, nullptr);
  List five(list_of(3, 5));
  ASSERT_EQ(code_of(zn_blob_bplus_tree_write_blocklets(s, 3, five, nullptr)), 0u);
  ASSERT_EQ(code_of(zn_blob_bplus_tree_flush(tree_, nullptr, true)), 0u);
  reopen_tree();

  const Bytes header = tagged_header_of(9), three = record_of(0, 3), last = record_of(3, 5);
  ASSERT_EQ(header.size(), 136u);
  ASSERT_EQ(three.size(), 20u + 3 * 29);
  const std::vector<Bytes> got = segments_of(9);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], header);
  EXPECT_EQ(got[1], three);
  EXPECT_EQ(got[2], last);
  // The index carries the fixed part: the header's first 104 bytes.
  zn_blob_store* r = reopen(9);
  ASSERT_NE(r, nullptr);
  Header back(zn_blob_bplus_tree_store_get_header(r));
  EXPECT_EQ(zn_blob_header_get_length(back), 9017u);
  EXPECT_EQ(zn_blob_header_get_sequence_number(back), 109u);
  EXPECT_EQ(zn_blob_header_get_serial_number(back), 1u);
  EXPECT_EQ(zn_blob_bplus_tree_store_get_hash_width(r), 8u);
}

// Reads by blocklet number: the record holding it and its first number;
// past the last record an empty list without error, also on a store whose
// records were all learned already.
TEST_F(BlobStore, ReadsFindTheRecordHoldingABlocklet) {
  zn_blob_store* s = create(1, 3);
  List five(list_of(3, 5)), two(list_of(8, 2));
  ASSERT_EQ(code_of(zn_blob_bplus_tree_write_blocklets(s, 3, five, nullptr)), 0u);
  ASSERT_EQ(code_of(zn_blob_bplus_tree_write_blocklets(s, 8, two, nullptr)), 0u);
  struct Step {
    u64 number;
    u64 first, count;  // of the record read; count 0: none
  };
  const std::vector<Step> steps = {{4, 3, 5}, {0, 0, 3}, {9, 8, 2},   {10, 10, 0}, {7, 3, 5},
                                   {2, 0, 3}, {8, 8, 2}, {10, 10, 0}, {400, 10, 0}};
  for (zn_blob_store* store : {s, reopen(1)}) {  // writer's store, then a fresh one
    for (const Step& step : steps) {
      SCOPED_TRACE(step.number);
      List got(zn_blob_blocklet_list_create(8, true));
      u64 first = 99;
      ASSERT_EQ(
          code_of(zn_blob_bplus_tree_read_blocklets(store, step.number, &first, nullptr, got)), 0u);
      ASSERT_EQ(zn_blob_blocklet_list_get_count(got), step.count);
      if (step.count == 0) continue;
      EXPECT_EQ(first, step.first);
      List want(list_of(step.first, step.count));
      EXPECT_TRUE(zn_blob_blocklet_list_equal(got, want));
    }
  }
  EXPECT_EQ(handler_.calls, 0u);
}

TEST_F(BlobStore, ABlobWithoutRecordsReadsEmpty) {
  zn_blob_store* s = create(2, 0);
  for (zn_blob_store* store : {s, reopen(2)}) {
    List got(zn_blob_blocklet_list_create(8, true));
    u64 first = 99;
    ASSERT_EQ(code_of(zn_blob_bplus_tree_read_blocklets(store, 0, &first, nullptr, got)), 0u);
    EXPECT_EQ(zn_blob_blocklet_list_get_count(got), 0u);
  }
  EXPECT_EQ(segments_of(2).size(), 1u);
}

// A write starts at a record boundary: the end (append) or the start of a
// record of the same count (overwrite); anywhere else 10007 with the
// store's text, nothing written.
TEST_F(BlobStore, WritesStartAtARecordBoundary) {
  zn_blob_store* s = create(3, 3);
  List five(list_of(3, 5));
  ASSERT_EQ(code_of(zn_blob_bplus_tree_write_blocklets(s, 3, five, nullptr)), 0u);
  for (zn_blob_store* store : {s, reopen(3)}) {
    for (u64 first : {1u, 4u, 7u, 9u, 20u}) {
      SCOPED_TRACE(first);
      List one(list_of(first, 1));
      const u64 es = zn_blob_bplus_tree_write_blocklets(store, first, one, nullptr);
      ASSERT_NE(es, 0u);
      EXPECT_EQ(es_code(es), ZN_ERROR_STORE_IO);
      EXPECT_NE(text_of(es).find("Unsupported partial blocklet list write."), std::string::npos);
    }
  }
  // Over the second record, from a store that had not read it yet.
  zn_blob_store* fresh = reopen(3);
  List again(list_of(3, 5, 0x40));
  ASSERT_EQ(code_of(zn_blob_bplus_tree_write_blocklets(fresh, 3, again, nullptr)), 0u);
  List all(zn_blob_blocklet_list_create(8, true));
  ASSERT_EQ(code_of(read_all(reopen(3), all)), 0u);
  List want(list_of(0, 3));
  zn_blob_blocklet_list_append_range(want, again, 0, 0);
  EXPECT_TRUE(zn_blob_blocklet_list_equal(all, want));
  EXPECT_EQ(segments_of(3).size(), 3u);
}

// ------------------------------------------------------------ headers

TEST_F(BlobStore, AHeaderWriteReachesTheIndexAndTheHeap) {
  zn_blob_store* s = create(4, 3);
  Header h(zn_blob_bplus_tree_store_get_header(s));
  zn_blob_header_set_length(h, 777777);
  zn_blob_header_set_reference_counts(h, 4, 6);
  ASSERT_EQ(code_of(zn_blob_bplus_tree_write_header(s, h, false, nullptr)), 0u);
  EXPECT_FALSE(zn_blob_header_is_modified(h));
  reopen_tree();
  zn_blob_store* r = reopen(4);
  Header back(zn_blob_bplus_tree_store_get_header(r));
  EXPECT_EQ(zn_blob_header_get_length(back), 777777u);
  EXPECT_EQ(zn_blob_header_get_blob_reference_count(back), 4u);
  EXPECT_EQ(zn_blob_header_get_blocklet_reference_count(back), 6u);
  // The heap's copy says the same.
  const Bytes head = segments_of(4)[0];
  const u8* cursor = head.data();
  zn_blob_header* heap = nullptr;
  ASSERT_EQ(code_of(zn_blob_header_deserialise(settings_, nullptr, &cursor, head.size(), 1, &heap)),
            0u);
  EXPECT_EQ(zn_blob_header_get_length(heap), 777777u);
  zn_blob_header_destroy(heap);
}

// With StoreBlobReferenceCountsInHeap 0 a change of the BLOB reference
// count alone goes to the index only; any other change, or the setting at
// its default, rewrites the heap's copy as well.
TEST_F(BlobStore, ReferenceCountsAloneStayInTheIndexWhenAsked) {
  struct Case {
    i64 in_heap;
    bool length_too;
    bool heap_changes;
  };
  const std::vector<Case> cases = {{0, false, false}, {0, true, true}, {1, false, true}};
  u64 n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    zn_settings_set_integer(settings_, ZN_SETTING_StoreBlobReferenceCountsInHeap, c.in_heap);
    zn_blob_store* s = create(n, 1);
    const Bytes before = segments_of(n)[0];
    Header h(zn_blob_bplus_tree_store_get_header(s));
    zn_blob_header_set_reference_counts(h, 9, 1);
    if (c.length_too) zn_blob_header_set_length(h, 5);
    ASSERT_EQ(code_of(zn_blob_bplus_tree_write_header(s, h, false, nullptr)), 0u);
    EXPECT_EQ(segments_of(n)[0] != before, c.heap_changes);
    Header back(zn_blob_bplus_tree_store_get_header(reopen(n)));
    EXPECT_EQ(zn_blob_header_get_blob_reference_count(back), 9u);
    n++;
  }
}

// Replacing the header moves the BLOB to its new tag (a store's first tag
// is all zeros until it finishes); the records stay readable.
TEST_F(BlobStore, AReplacedHeaderCarriesTheNewTag) {
  Header h(header_of(settings_, 0));
  zn_blob_header_set_flag(h, nullptr, ZN_BLOB_FLAG_PARTIAL, true);  // zeroes the tag
  List three(list_of(0, 3));
  zn_blob_store* s = nullptr;
  ASSERT_EQ(code_of(zn_blob_bplus_tree_create_blob(tree_, h, three, nullptr, &s)), 0u);
  keep(s);
  const Bytes real = tag_of(55);
  zn_blob_header_set_flag(h, nullptr, ZN_BLOB_FLAG_PARTIAL, false);
  zn_blob_header_set_tag(h, real.data());
  ASSERT_EQ(code_of(zn_blob_bplus_tree_replace_header(s, h, nullptr)), 0u);
  List five(list_of(3, 5));
  ASSERT_EQ(code_of(zn_blob_bplus_tree_write_blocklets(s, 3, five, nullptr)), 0u);
  reopen_tree();
  zn_blob_store* r = nullptr;
  EXPECT_EQ(code_of(open_store(tree_, Bytes(16, 0), &r)), 5u);  // the zero tag is gone
  List all(zn_blob_blocklet_list_create(8, true));
  ASSERT_EQ(code_of(read_all(reopen(55), all)), 0u);
  List want(list_of(0, 8));
  EXPECT_TRUE(zn_blob_blocklet_list_equal(all, want));
}

// A header stored by an older release (a version 1 fixed part, upgraded
// into the index's 104 bytes, and its 73-byte tagged header) is written
// back as version 3 by its next header write; the head grows and the
// records behind it stay readable.
TEST_F(BlobStore, AnOldHeaderIsWrittenBackAsVersionThree) {
  // What an older release stored: the version 1 forms of header_of(6).
  Bytes v1;
  be(v1, 0, 8);  // before the magic existed
  be(v1, 6017, 8);
  be(v1, 3, 8);
  be(v1, 1, 4);
  v1.push_back(128);
  be(v1, 2, 4);
  be(v1, 16, 4);
  be(v1, 26, 4);
  Bytes head = v1;
  const Bytes tag = tag_of(6);
  head.insert(head.end(), tag.begin(), tag.end());
  const Bytes digest = md5_of(head);
  head.insert(head.end(), digest.begin(), digest.end());
  Bytes in_index(104, 0);
  ASSERT_EQ(
      code_of(zn_blob_header_reserialise(v1.data(), v1.size(), in_index.data(), 104, nullptr)), 0u);
  const Bytes record = record_of(0, 3);
  ASSERT_EQ(plant(tag, in_index, {head, record}), 0u);

  zn_blob_store* s = reopen(6);
  Header h(zn_blob_bplus_tree_store_get_header(s));
  EXPECT_EQ(zn_blob_header_get_version(h), 1u);
  List got(zn_blob_blocklet_list_create(8, true));
  u64 first = 0;
  ASSERT_EQ(code_of(zn_blob_bplus_tree_read_blocklets(s, 0, &first, nullptr, got)), 0u);
  EXPECT_EQ(zn_blob_blocklet_list_get_count(got), 3u);
  zn_blob_header_set_length(h, 6018);
  ASSERT_EQ(code_of(zn_blob_bplus_tree_write_header(s, h, false, nullptr)), 0u);
  List five(list_of(3, 5));
  ASSERT_EQ(code_of(zn_blob_bplus_tree_write_blocklets(s, 3, five, nullptr)), 0u);

  reopen_tree();
  const std::vector<Bytes> segments = segments_of(6);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].size(), 136u);
  EXPECT_EQ(segments[1], record);
  zn_blob_store* r = reopen(6);
  Header back(zn_blob_bplus_tree_store_get_header(r));
  EXPECT_EQ(zn_blob_header_get_version(back), 3u);
  EXPECT_EQ(zn_blob_header_get_length(back), 6018u);
  List all(zn_blob_blocklet_list_create(8, true));
  ASSERT_EQ(code_of(read_all(r, all)), 0u);
  List want(list_of(0, 8));
  EXPECT_TRUE(zn_blob_blocklet_list_equal(all, want));
}

// ------------------------------------------------------------ delete

TEST_F(BlobStore, DeleteRemovesTheInstanceAndFreesTheStore) {
  zn_blob_store* s = create(7, 3);
  create(8, 2);
  forget(s);
  bool deleted = false;
  ASSERT_EQ(code_of(zn_blob_bplus_tree_delete_blob(s, nullptr, &deleted)), 0u);
  EXPECT_TRUE(deleted);
  EXPECT_EQ(zn_blob_bplus_tree_get_blob_count(tree_, nullptr), 1u);
  reopen_tree();
  zn_blob_store* gone = nullptr;
  EXPECT_EQ(code_of(open_store(tree_, tag_of(7), &gone)), 5u);
  EXPECT_NE(reopen(8), nullptr);
}

// A delete whose flush fails after the strand is gone still succeeds, with
// the line that says so: the caller must not keep a BLOB that no longer
// exists. Each file operation of a delete fails in turn (EIO); every
// answer is either deleted and success, or not deleted and the error.
TEST_F(BlobStore, ADeleteThatFailsAfterTheStrandIsGoneSucceeds) {
  create(7, 3);
  reopen_tree();
  zn_blob_bplus_tree_close(tree_, nullptr);
  tree_ = nullptr;
  const std::string root = dir_ + "/blobs";
  const hx_crash::Snapshot base = hx_crash::take_snapshot(root);
  u32 logged = 0;
  for (u64 k = 1;; k++) {
    SCOPED_TRACE(k);
    hx_crash::write_image(root, base);
    ASSERT_EQ(code_of(open_tree(blob_dir_, settings_, &handler_, false, &tree_)), 0u);
    zn_blob_store* s = nullptr;
    ASSERT_EQ(code_of(open_store(tree_, tag_of(7), &s)), 0u);
    hx_disk_test::CapturedLog lg;
    const hx_seam_plan plan{k, HX_SEAM_FAIL_EIO, -1};
    hx_crash_seam_arm(&plan);
    bool deleted = false;
    const u64 es = zn_blob_bplus_tree_delete_blob(s, lg.get(), &deleted);
    const bool fired = hx_crash_seam_fired();
    hx_crash_seam_disarm();
    EXPECT_EQ(es == 0, deleted) << text_of(es);
    if (es) es_free(es);
    if (lg.has(LOG_WARNING, "the BLOB was deleted. Error was:")) {
      EXPECT_TRUE(deleted);
      logged++;
    }
    zn_blob_bplus_tree_close(tree_, nullptr);
    tree_ = nullptr;
    if (!fired) break;
  }
  EXPECT_GT(logged, 0u);
  ASSERT_EQ(code_of(open_tree(blob_dir_, settings_, &handler_, false, &tree_)), 0u);
}

// ------------------------------------------------------------ dump

// The dump attaches the index entry's header and the heap's copy; a heap
// copy that fails its digest is logged and returned, the index's still
// attached.
TEST_F(BlobStore, TheDumpAttachesBothCopiesOfTheHeader) {
  hx_quarantine* q = nullptr;
  ASSERT_EQ(
      code_of(hx_quarantine_create(nullptr, 0, (dir_ + "/quarantine").c_str(), 1 << 20, 100, &q)),
      0u);
  auto descriptions = [](hx_quarantine_event* e) {
    std::string all;
    for (int n = 0; n < 4; n++) {
      char name[64];
      snprintf(name, sizeof name, "%02d-attach.txt", n);
      all += hx_disk_test::read_text(std::string(hx_quarantine_event_get_directory(e)) + name);
    }
    return all;
  };
  zn_blob_store* s = create(1, 3);
  hx_quarantine_event* e = nullptr;
  ASSERT_EQ(code_of(hx_quarantine_event_create(q, nullptr, 0, "blob", &e)), 0u);
  hx_disk_test::CapturedLog lg;
  EXPECT_EQ(code_of(zn_blob_bplus_tree_store_dump(e, s, lg.get())), 0u);
  std::string text = descriptions(e);
  EXPECT_NE(text.find("BLOB header from index."), std::string::npos) << text;
  EXPECT_NE(text.find("BLOB header from data."), std::string::npos) << text;
  hx_quarantine_event_destroy(e, nullptr, nullptr);

  // A head whose digest does not match, below the store.
  Bytes head = tagged_header_of(2);
  Bytes fixed(head.begin(), head.begin() + 104);
  head.back() ^= 1;
  ASSERT_EQ(plant(tag_of(2), fixed, {head, record_of(0, 3)}), 0u);
  ASSERT_EQ(code_of(hx_quarantine_event_create(q, nullptr, 0, "blob", &e)), 0u);
  EXPECT_EQ(code_of(zn_blob_bplus_tree_store_dump(e, reopen(2), lg.get())), ZN_ERROR_CORRUPTION);
  EXPECT_TRUE(lg.has(LOG_WARNING, "BLOB store failed to attach data header."));
  text = descriptions(e);
  EXPECT_NE(text.find("BLOB header from index."), std::string::npos) << text;
  EXPECT_EQ(text.find("BLOB header from data."), std::string::npos) << text;
  hx_quarantine_event_destroy(e, nullptr, nullptr);
  hx_quarantine_destroy(q);
  EXPECT_TRUE(zn_blob_bplus_tree_is_available(tree_));
}

// ------------------------------------------------------------ damage

// Strands whose records are damaged, made below the store (each a valid
// strand, so the strand system reads them back as written): each read
// gives the record's code and text, sets no corruption code, calls no
// handler, and the sub-tree serves the next BLOB.
TEST_F(BlobStore, DamagedRecordsGiveTheirCodesAndLeaveTheSubTreeAvailable) {
  const Bytes good = record_of(0, 3);
  auto with = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  struct Case {
    const char* what;
    Bytes head;                  // the first segment
    std::vector<Bytes> records;  // the segments after it
    u64 number;                  // the blocklet read
    const char* text;
  };
  const Bytes head = tagged_header_of(0);
  Bytes long_head = head;
  long_head.push_back(0);
  const std::vector<Case> cases = {
      {"wrong digest",
       head,
       {with([](Bytes& b) { b.back() ^= 1; })},
       0,
       "BLOB blocklet list checksum failed."},
      {"bit in an element",
       head,
       {with([](Bytes& b) { b[30] ^= 0x10; })},
       0,
       "BLOB blocklet list checksum failed."},
      {"count against length",
       head,
       {with([](Bytes& b) { b[0] = 4; })},
       0,
       "BLOB blocklet list checksum failed."},
      {"short", head, {Bytes(good.begin(), good.begin() + 12)}, 0, "BLOB blocklet list too small."},
      {"misaligned", long_head, {good}, 0, "Blocklet records not aligned."},
      {"second record damaged",
       head,
       {good, with([](Bytes& b) { b[50] ^= 0x01; })},
       3,
       "BLOB blocklet list checksum failed."},
  };
  u64 n = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> segments = {c.head};
    segments.insert(segments.end(), c.records.begin(), c.records.end());
    ASSERT_EQ(plant(tag_of(n), Bytes(head.begin(), head.begin() + 104), segments), 0u);

    zn_blob_store* s = reopen(n);
    ASSERT_NE(s, nullptr);
    List got(zn_blob_blocklet_list_create(8, true));
    u64 first = 0;
    if (c.number != 0) {
      ASSERT_EQ(code_of(zn_blob_bplus_tree_read_blocklets(s, 0, &first, nullptr, got)), 0u);
    }
    const u64 es = zn_blob_bplus_tree_read_blocklets(s, c.number, &first, nullptr, got);
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), ZN_ERROR_CORRUPTION);
    const std::string text = text_of(es);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_NE(text.find("Error reading BLOB from BLOB sub-tree 0x00000005."), std::string::npos);
    EXPECT_EQ(zn_blob_blocklet_list_get_count(got), 0u);
    EXPECT_TRUE(zn_blob_bplus_tree_is_available(tree_));
    EXPECT_EQ(handler_.calls, 0u);
    n++;
  }
  List all(zn_blob_blocklet_list_create(8, true));
  create(1, 3);
  EXPECT_EQ(code_of(read_all(reopen(1), all)), 0u);
}

// Records fuzzed in a strand (counts, lengths and bytes mutated, the
// record's digest recomputed half the time, or random bytes): every read
// answers 0 or 6 and never leaves the sub-tree unavailable.
TEST_F(BlobStore, FuzzedRecordsInAStrandGiveOnlyCodes) {
  std::mt19937_64 rng(0x51);
  const Bytes head = tagged_header_of(0);
  Bytes fixed(head.begin(), head.begin() + 104);
  u32 accepted = 0;
  for (u64 n = 300; n < 500; n++) {
    Bytes record = record_of(0, 1 + rng() % 4);
    switch (rng() % 4) {
      case 0:
        record[rng() % 4] = static_cast<u8>(rng());
        break;
      case 1:
        record.resize(1 + rng() % record.size());
        break;
      case 2:
        record[rng() % record.size()] ^= static_cast<u8>(1u << (rng() % 8));
        break;
      default:
        record.resize(1 + rng() % 200);
        for (u8& b : record) b = static_cast<u8>(rng());
        break;
    }
    if (record.size() >= 20 && rng() % 2 == 0) {
      const Bytes inner(record.begin() + 4, record.end() - 16);
      const Bytes digest = md5_of(inner);
      std::copy(digest.begin(), digest.end(), record.end() - 16);
    }
    ASSERT_EQ(plant(tag_of(n), fixed, {head, record}), 0u);
    List all(zn_blob_blocklet_list_create(8, true));
    const u32 code = code_of(read_all(reopen(n), all));
    EXPECT_TRUE(code == 0 || code == ZN_ERROR_CORRUPTION) << n << ": " << code;
    if (code == 0) accepted++;
    ASSERT_TRUE(zn_blob_bplus_tree_is_available(tree_));
  }
  EXPECT_GT(accepted, 0u);
  EXPECT_EQ(handler_.calls, 0u);
}

// A fixed part in the index that is no header (a bit flipped in its magic
// or a count invariant broken) fails opening the store with 6; the
// sub-tree stays available.
TEST_F(BlobStore, ADamagedFixedPartFailsTheStoreOnly) {
  struct Case {
    const char* what;
    u32 at;
    u8 value;
  };
  const std::vector<Case> cases = {
      {"magic", 1, 0xEA ^ 0x40},
      {"version", 7, 9},
      {"blocklet references 0 with BLOB references", 51, 0},
  };
  u64 n = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes head = tagged_header_of(n);
    Bytes fixed(head.begin(), head.begin() + 104);
    fixed[c.at] = c.value;
    ASSERT_EQ(plant(tag_of(n), fixed, {head, record_of(0, 3)}), 0u);
    zn_blob_store* s = nullptr;
    EXPECT_EQ(code_of(open_store(tree_, tag_of(n), &s)), ZN_ERROR_CORRUPTION);
    EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(zn_blob_bplus_tree_is_available(tree_));
    n++;
  }
  EXPECT_EQ(handler_.calls, 0u);
}

// Heap bytes under a record that no longer match the heap's own digest:
// the heap refuses them (the record's digest is never reached), the read
// answers 6 for that BLOB and the sub-tree stays available.
TEST_F(BlobStore, AHeapSegmentThatFailsItsDigestFailsTheRead) {
  create(1, 3);
  zn_blob_store* s = reopen(1);
  ASSERT_EQ(code_of(zn_blob_bplus_tree_flush(tree_, nullptr, true)), 0u);
  const std::string heap = tree_->directory + "blob_data.dat";
  std::string file = hx_disk_test::read_text(heap);
  const Bytes record = record_of(0, 3);
  const std::string needle(record.begin() + 4, record.begin() + 40);
  const size_t at = file.find(needle);
  ASSERT_NE(at, std::string::npos);
  file[at + 10] = static_cast<char>(file[at + 10] ^ 0xFF);
  hx_disk_test::write_text(heap, file);

  List got(zn_blob_blocklet_list_create(8, true));
  u64 first = 0;
  const u64 es = zn_blob_bplus_tree_read_blocklets(s, 0, &first, nullptr, got);
  EXPECT_EQ(es_code_or_zero(es), ZN_ERROR_CORRUPTION);
  EXPECT_NE(text_of(es).find("incorrect checksum"), std::string::npos);
  EXPECT_TRUE(zn_blob_bplus_tree_is_available(tree_));
  EXPECT_EQ(handler_.calls, 0u);
  create(2, 3);
}

}  // namespace zn_blob_store_test
}  // namespace
