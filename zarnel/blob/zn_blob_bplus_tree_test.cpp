/*
 * Exercises a BLOB sub-tree, an index plus a data heap on a real disk, through its open, store,
 * iterate, verify and flush calls. The fixture gives a test its scratch directory, small settings,
 * statistics and a recording corruption handler; tests then build files, store strands with put
 * and read them back with walk or read_at. Strand access follows one order: lock, run the strand
 * call through classify, then finish, which releases the lock and yields the final error. Damage
 * tests alter closed files or insert into the index directly, then compare three things: the
 * returned code, the sub-tree's corruption_code and the number of handler calls. Error values own
 * memory, so each ends in code_of, text_of or es_free.
 */
#include "zarnel/blob/zn_blob_bplus_tree.h"

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_bplustree.h"
#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_strand.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace zn_blob_bplus_tree_test {

using Bytes = std::vector<u8>;

// Consumes the error: the value must not be used afterwards. A test that wants both number and
// text reads es_code first, which leaves the error alive, and then lets text_of free it.
u32 code_of(u64 es) {
  u32 c = es_code_or_zero(es);
  if (es) es_free(es);
  return c;
}

// Copies the text into a string before freeing the error, and consumes it just as code_of does.
// Success (0) gives an empty string, so a search for an expected message then fails instead of
// touching a null error.
std::string text_of(u64 es) {
  if (es == 0) return "";
  std::string t = es_text(es, ES_LAYOUT_LINE);
  es_free(es);
  return t;
}

// The smallest parameters the settings rules accept: index nodes of 1024
// bytes and heap blocks of 256, growth 16, free-list preference 4, so a
// few dozen BLOBs split nodes and grow the heap.
void apply_small(zn_settings* s) {
  zn_settings_set_integer(s, ZN_SETTING_BLOBIndexBplusNodeSize_, 1024);
  zn_settings_set_integer(s, ZN_SETTING_BLOBIndexDataBlockSize_, 256);
  zn_settings_set_integer(s, ZN_SETTING_BLOBIndexDataGrowthBlocks_, 16);
  zn_settings_set_integer(s, ZN_SETTING_BLOBIndexDataFreeListPrefBlocks_, 4);
}

// What the corruption handler saw. The defaults are chosen to differ from what a damage test
// expects: no sub-tree there has the number 0xFFFFFFFF, and report_complete starts at 1 because
// the looping-strand test expects 0. With tree null the handler only counts and notes the number.
struct Handler {
  int calls = 0;
  u32 sub_tree = 0xFFFFFFFF;
  u32 code_seen = 0;
  u32 report_complete = 1;
  zn_blob_bplus_tree* tree = nullptr;
};

void on_corruption(void* context, u32 sub_tree, log_object*) {
  auto* h = static_cast<Handler*>(context);
  h->calls++;
  h->sub_tree = sub_tree;
  // Called with the mutex released: the handler may use the sub-tree (the
  // report takes the mutex exclusively; held, it would never return).
  if (h->tree != nullptr) {
    // Read inside the callback, so a test can tell that the code was already stored when the
    // handler ran, not merely by the time the failing call returned.
    h->code_seen = h->tree->corruption_code.load();
    zn_blob_bplus_tree_report report;
    zn_blob_bplus_tree_get_report(h->tree, nullptr, &report);
    h->report_complete = report.complete;
  }
}

// Owns the scratch directory, settings, statistics and the sub-tree in tree_. Tests that keep a
// sub-tree in a local variable close it themselves.
class BlobTreeTest : public ::testing::Test {
 protected:
  // A skip here leaves the test body unrun, but TearDown still runs, with the pointers null and
  // root_ empty; that is why it checks each of them. blobs_ is only a name at this point, and the
  // directory is made later.
  void SetUp() override {
    root_ = hx_disk_test::make_scratch();
    if (root_.empty()) GTEST_SKIP() << "no real disk under /var/tmp";
    file_initialise();
    blobs_ = root_ + "/blob/";
    settings_ = zn_settings_create();
    apply_small(settings_);
    statistics_ = zn_statistics_create();
  }
  // Order matters: the sub-tree goes first because it was created with these settings and
  // statistics, and the directory goes last, after its files have been closed.
  void TearDown() override {
    if (tree_ != nullptr) zn_blob_bplus_tree_close(tree_, nullptr);
    if (settings_ != nullptr) zn_settings_destroy(settings_);
    if (statistics_ != nullptr) zn_statistics_destroy(statistics_);
    if (!root_.empty()) hx_disk_test::remove_tree(root_);
  }

  // A sub-tree object over blobs_ (no files touched).
  zn_blob_bplus_tree* make(u32 sub_tree) {
    // Uses EXPECT because an ASSERT macro needs a function returning void. If creation fails, the
    // caller gets null.
    zn_blob_bplus_tree* t = nullptr;
    EXPECT_EQ(
        code_of(zn_blob_bplus_tree_create(&t, nullptr, sub_tree, blobs_.c_str(), settings_, nullptr,
                                          statistics_, nullptr, 0, on_corruption, &handler_)),
        0u);
    // The handler asks the newest object for its report. A test that resets handler_ must
    // therefore do so before calling make, or this pointer is lost.
    handler_.tree = t;
    return t;
  }

  // The files are created first, then the object, then the open. Settings that shape the files,
  // such as the tag width, must be changed before this call.
  void create_and_open(u32 sub_tree) {
    ASSERT_EQ(code_of(zn_blob_bplus_tree_create_empty(blobs_.c_str(), sub_tree, settings_, nullptr,
                                                      statistics_)),
              0u);
    tree_ = make(sub_tree);
    ASSERT_EQ(code_of(zn_blob_bplus_tree_open(tree_, nullptr)), 0u);
  }

  // Builds a key of the tree's tag width with n big-endian in its last four bytes, so keys
  // compared byte by byte sort by n. With 16-byte tags, tag(20) is fifteen bytes of fill and then
  // 0x14. tree_ must exist, since the width comes from it.
  Bytes tag(u32 n, u8 fill = 0) const {
    Bytes t(tree_->tag_width, fill);
    for (int i = 0; i < 4; ++i) t[t.size() - 4 + i] = static_cast<u8>(n >> (24 - 8 * i));
    return t;
  }

  // Stores one strand under `key` through the locking pattern: the fixed
  // part as user data, the given segments as data.
  u32 put(const Bytes& key, const std::vector<Bytes>& segments, u64* address = nullptr,
          Bytes fixed = Bytes(ZN_BLOB_HEADER_V3_SIZE, 0x5A)) {
    // The blocks only point at key, fixed and the segments, so these must stay alive until the
    // strand has been created. The const_cast is there because hx_block takes a mutable pointer.
    hx_block kb{const_cast<u8*>(key.data()), key.size()};
    hx_block ub{fixed.data(), fixed.size()};
    std::vector<hx_block> parts;
    for (const Bytes& s : segments) parts.push_back(hx_block{const_cast<u8*>(s.data()), s.size()});
    u64 es = zn_blob_bplus_tree_lock(tree_, ZN_BLOB_TREE_EXCLUSIVE, nullptr);
    // After a failed lock there is nothing to finish: finish is called only when the lock was
    // obtained, here and in read_at.
    if (es) return code_of(es);
    hx_strand* created = nullptr;
    // The raw error of the strand call passes through classify while the lock is held. It turns
    // the number into the sub-tree's own and may set the corruption code, which the later steps
    // rely on.
    es = zn_blob_bplus_tree_classify(
        tree_, hx_strand_create_no_flush(tree_->strands, &kb, &ub, parts, nullptr, &created),
        ZN_BLOB_TREE_IN_USE, nullptr);
    // A flush is asked for only if the strand was created. finish receives the address of
    // `created` because a failing flush makes it delete the strand again and set the pointer to
    // null.
    es = zn_blob_bplus_tree_finish(tree_, ZN_BLOB_TREE_EXCLUSIVE,
                                   es ? ZN_BLOB_TREE_NO_FLUSH : ZN_BLOB_TREE_FLUSH, &created, es,
                                   nullptr);
    // Tested after finish, not before: null here means that creation failed or that the new strand
    // was withdrawn, and then no address is reported.
    if (created != nullptr) {
      if (address != nullptr) *address = hx_strand_get_address(created);
      hx_strand_close(created);
    }
    return code_of(es);
  }

  // Reads the strand of the iterator's entry through the pattern, as a
  // reader does.
  u64 read_at(zn_blob_bplus_tree_iterator* it, std::vector<Bytes>* segments) {
    // The strand is opened before the lock is taken. If that fails there is nothing to close; from
    // then on the strand is closed on both paths, also when the lock is refused. The error goes
    // back unfreed, so that the caller can check its text.
    hx_strand* s = nullptr;
    u64 es = zn_blob_bplus_tree_iterator_open_strand(it, nullptr, &s);
    if (es) return es;
    es = zn_blob_bplus_tree_lock(tree_, ZN_BLOB_TREE_SHARED, nullptr);
    if (!es) {
      es = zn_blob_bplus_tree_classify(tree_, hx_strand_read(s, nullptr, segments),
                                       ZN_BLOB_TREE_IN_USE, nullptr);
      es = zn_blob_bplus_tree_finish(tree_, ZN_BLOB_TREE_SHARED, ZN_BLOB_TREE_NO_FLUSH, nullptr, es,
                                     nullptr);
    }
    hx_strand_close(s);
    return es;
  }

  // The keys (last four bytes as a number) and serials an iterator walks.
  std::vector<std::pair<u32, u32>> walk(u32 mode, u32 direction, const Bytes* start) {
    // Collects (key number, serial) pairs in the order the iterator gives them. A failed creation
    // leaves `it` null and yields an empty list along with a test failure.
    std::vector<std::pair<u32, u32>> seen;
    zn_blob_bplus_tree_iterator* it = nullptr;
    u64 es = zn_blob_bplus_tree_iterator_create(tree_, mode, direction,
                                                start ? start->data() : nullptr, nullptr, &it);
    EXPECT_EQ(code_of(es), 0u);
    if (it == nullptr) return seen;
    while (!zn_blob_bplus_tree_iterator_at_end(it)) {
      const u8* k = zn_blob_bplus_tree_iterator_get_key(it);
      const u32 w = tree_->tag_width;
      // Reverses tag(): the last four key bytes, highest first. A key ending in 0, 0, 0, 0x14
      // gives 20.
      const u32 n = static_cast<u32>(k[w - 4]) << 24 | k[w - 3] << 16 | k[w - 2] << 8 | k[w - 1];
      seen.emplace_back(n, zn_blob_bplus_tree_iterator_get_serial(it));
      // A failing step ends the walk, so it shows up in the caller's comparison as a list that is
      // too short.
      if (code_of(zn_blob_bplus_tree_iterator_next(it, nullptr)) != 0) break;
    }
    zn_blob_bplus_tree_iterator_destroy(it);
    return seen;
  }

  void open_with_a_looping_strand(u32 sub_tree);
  void make_old_index(u32 sub_tree, const Bytes& first);
  void insert_raw(const Bytes& key, u64 value);

  // blobs_ ends in a slash, and sub-tree names are appended to it directly, as in blobs_ +
  // "0000002A/".
  std::string root_, blobs_;
  zn_settings* settings_ = nullptr;
  zn_statistics* statistics_ = nullptr;
  // put, read_at, walk and tag work on this sub-tree, so it must be set before they are called.
  zn_blob_bplus_tree* tree_ = nullptr;
  // Its address is handed to the sub-trees as callback context. Tests reset it by assigning a new
  // value in place, which keeps that address valid.
  Handler handler_;
};

// ------------------------------------------------------------ translation

TEST(BlobTreeTranslation, EveryNumberOfTheTable) {
  // Translation depends on the number and a flag alone, so this is a plain TEST without the
  // fixture: it needs no disk and is not skipped where the scratch directory cannot be made.
  struct Row {
    u32 from, to;
  };
  // Rows are grouped by result, and the mapping is many to one: 201, 302 and 333, for example,
  // fall together on 10007. Numbers the table does not know, such as 999 and 50007, become 10000.
  const Row rows[] = {
      {201, 10007},
      {202, 10007},
      {221, 10007},
      {222, 10007},
      {301, 10007},
      {302, 10007},
      {321, 10007},
      {322, 10007},
      {331, 10007},
      {332, 10007},
      {333, 10007},
      {203, 6},
      {211, 6},
      {303, 6},
      {311, 6},
      {312, 6},
      {341, 6},
      {351, 6},
      {371, 6},
      {391, 6},
      {212, 10004},
      {213, 10005},
      {214, 10000},
      {399, 10000},
      {223, 10014},
      {224, 10009},
      {231, 5},
      {232, 9},
      {241, 1},
      {361, 1},
      {251, 10017},
      {999, 10000},
      {50007, 10000},
      // Block-store numbers are translated already.
      {6, 6},
      {17, 17},
      {10007, 10007},
      {10014, 10014},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.from);
    EXPECT_EQ(zn_blob_bplus_tree_translate_code(r.from, false), r.to);
  }
  // While recovering directories, what the table does not list follows the
  // file-error rule for a store-critical file.
  const Row file_rows[] = {{50007, 10014}, {50010, 10009}, {50014, 6},
                           {50005, 10007}, {231, 5},       {999, 10007}};
  for (const Row& r : file_rows) {
    SCOPED_TRACE(r.from);
    EXPECT_EQ(zn_blob_bplus_tree_translate_code(r.from, true), r.to);
  }
}

// Each number classified on a fresh sub-tree in both regimes: the result
// and the corruption code left behind.
TEST_F(BlobTreeTest, ClassificationOfEveryNumberInBothRegimes) {
  // For one number from below: the resulting error and the corruption code left behind, first
  // while opening, then in use. A code of 0 means the sub-tree was not marked.
  struct Row {
    u32 from;
    u32 opening, opening_code;
    u32 in_use, in_use_code;
  };
  // The regime can turn a result round. 201 at open gives 17 and marks 211, but in use it is a
  // plain 10007. 203 is the reverse: 6 without a mark at open, 17 with mark 203 in use. 371 is the
  // one row where use gives 17 and leaves no code, the answer for stale strands.
  const Row rows[] = {
      {201, 17, 211, 10007, 0},  {202, 10007, 0, 10007, 0}, {203, 6, 0, 17, 203},
      {211, 17, 211, 17, 211},   {212, 17, 211, 17, 211},   {213, 17, 211, 17, 211},
      {214, 10000, 0, 10000, 0}, {221, 17, 211, 10007, 0},  {222, 17, 211, 10007, 0},
      {223, 10014, 0, 10014, 0}, {224, 10009, 0, 10009, 0}, {231, 5, 0, 5, 0},
      {232, 9, 0, 9, 0},         {241, 1, 0, 1, 0},         {251, 10017, 0, 10017, 0},
      {301, 17, 311, 10007, 0},  {302, 10007, 0, 10007, 0}, {303, 6, 0, 6, 0},
      {311, 17, 311, 17, 311},   {312, 6, 0, 6, 0},         {321, 17, 311, 10007, 0},
      {322, 17, 311, 10007, 0},  {331, 17, 331, 17, 331},   {332, 17, 332, 17, 332},
      {333, 17, 333, 17, 333},   {341, 6, 0, 17, 311},      {351, 6, 0, 17, 351},
      {361, 1, 0, 1, 0},         {371, 6, 0, 17, 0},        {391, 6, 0, 6, 0},
      {399, 10000, 0, 10000, 0}, {999, 10000, 0, 10000, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.from);
    for (u32 regime : {ZN_BLOB_TREE_OPENING, ZN_BLOB_TREE_IN_USE}) {
      // A new object for each case, because a corruption code stays set and would spill into the
      // next row. No files are needed, since classification works on the object alone.
      zn_blob_bplus_tree* t = make(1);
      // Set by hand, so that the check below can see classification clear the flag.
      t->index_verified = t->data_verified = true;
      const u64 es =
          zn_blob_bplus_tree_classify(t, es_create(r.from, "from below"), regime, nullptr);
      const bool opening = regime == ZN_BLOB_TREE_OPENING;
      EXPECT_EQ(es_code(es), opening ? r.opening : r.in_use) << "regime " << regime;
      const u32 code = opening ? r.opening_code : r.in_use_code;
      EXPECT_EQ(t->corruption_code.load(), code) << "regime " << regime;
      // A code set makes earlier verification worthless.
      EXPECT_EQ(t->index_verified.load(), code == 0);
      es_free(es);
      zn_blob_bplus_tree_close(t, nullptr);
    }
  }
  EXPECT_EQ(handler_.calls, 0);  // classification alone never calls the handler
}

// ------------------------------------------------------------ names and tags

TEST_F(BlobTreeTest, DirectoryNamesOfASubTree) {
  // Directory names carry the number as eight upper-case hex digits: 0x2A shows the padding with
  // zeros, 0xABCDEF01 the full width. The defrag and temp directories are siblings of the live
  // one, not children.
  zn_blob_bplus_tree* t = make(0x2A);
  EXPECT_EQ(t->name, "BLOB sub-tree 0x0000002A");
  EXPECT_EQ(t->directory, blobs_ + "0000002A/");
  EXPECT_EQ(t->defrag_directory, blobs_ + "0000002A_defrag/");
  EXPECT_EQ(t->temp_directory, blobs_ + "0000002A_temp/");
  zn_blob_bplus_tree_close(t, nullptr);
  t = make(0xABCDEF01);
  EXPECT_EQ(t->directory, blobs_ + "ABCDEF01/");
  zn_blob_bplus_tree_close(t, nullptr);
}

TEST_F(BlobTreeTest, SequenceTagsOfSubTreeFiveCountOnAcrossAReopen) {
  // Set before the files exist, so that creation and both opens run with the same kind of tag.
  zn_settings_set_integer(settings_, ZN_SETTING_BLOBTag, 2);
  create_and_open(5);
  ASSERT_EQ(tree_->tag_width, 16u);
  u8 first[16];
  zn_blob_bplus_tree_next_sequence_tag(tree_, first);
  // Two big-endian halves of eight bytes: the sub-tree number 5, then a counter that starts at 1.
  const u8 golden[16] = {0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(std::memcmp(first, golden, 16), 0);
  // Two issued, one stored: the next open continues after the stored one.
  u8 second[16];
  zn_blob_bplus_tree_next_sequence_tag(tree_, second);
  EXPECT_EQ(second[15], 2);
  ASSERT_EQ(put(Bytes(second, second + 16), {Bytes(40, 1)}), 0u);
  zn_blob_bplus_tree_close(tree_, nullptr);
  tree_ = make(5);
  ASSERT_EQ(code_of(zn_blob_bplus_tree_open(tree_, nullptr)), 0u);
  u8 third[16];
  zn_blob_bplus_tree_next_sequence_tag(tree_, third);
  // The stored tag ended in 2, so the counter goes on at 3. Had it started afresh at open, this
  // tag would end in 1.
  const u8 golden3[16] = {0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 3};
  EXPECT_EQ(std::memcmp(third, golden3, 16), 0);
}

// ------------------------------------------------------------ files

TEST_F(BlobTreeTest, PresenceMaskInCheckOrder) {
  ASSERT_EQ(
      code_of(zn_blob_bplus_tree_create_empty(blobs_.c_str(), 3, settings_, nullptr, statistics_)),
      0u);
  const std::string d = zn_blob_subtree_dirs_name(blobs_.c_str(), 3).live;
  // Starts at a value that is no valid mask, so a call that fails to set it is noticed.
  u32 mask = 99;
  EXPECT_EQ(code_of(zn_blob_bplus_tree_check_presence(statistics_, nullptr, 3, d.c_str(), &mask)),
            0u);
  // The steps below show the bits: index 4, data heap 2, index journal 1. All three files present
  // make 7.
  EXPECT_EQ(mask, 7u);
  EXPECT_FALSE(zn_blob_bplus_tree_files_absent(d.c_str()));
  ASSERT_EQ(unlink((d + "blob_index.dat").c_str()), 0);
  EXPECT_EQ(code_of(zn_blob_bplus_tree_check_presence(statistics_, nullptr, 3, d.c_str(), &mask)),
            331u);
  EXPECT_EQ(mask, 3u);
  ASSERT_EQ(unlink((d + "blob_data.dat").c_str()), 0);
  // With both index and data heap gone the answer is 332, not the 331 given for the index alone;
  // the mask tells that only the journal is left.
  EXPECT_EQ(code_of(zn_blob_bplus_tree_check_presence(statistics_, nullptr, 3, d.c_str(), &mask)),
            332u);
  EXPECT_EQ(mask, 1u);
  ASSERT_EQ(unlink((d + "blob_index_journal.dat").c_str()), 0);
  // The directory itself still exists here: the question is only whether the files are gone. A
  // missing directory is the separate case that follows, with code 333.
  EXPECT_TRUE(zn_blob_bplus_tree_files_absent(d.c_str()));
  ASSERT_EQ(rmdir(d.c_str()), 0);
  u64 es = zn_blob_bplus_tree_check_presence(statistics_, nullptr, 3, d.c_str(), &mask);
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(es_code(es), 333u);
  EXPECT_NE(text_of(es).find("BLOB sub-tree 0x00000003 directory " + d + " is missing."),
            std::string::npos);
}

TEST_F(BlobTreeTest, CreateEmptyMakesTheBlobDirectoryAndRefusesAnExistingSubTree) {
  ASSERT_EQ(
      code_of(zn_blob_bplus_tree_create_empty(blobs_.c_str(), 9, settings_, nullptr, statistics_)),
      0u);
  // SetUp did not make the blob directory, so finding the data file shows that creation made the
  // parent as well as the sub-tree's own directory.
  struct stat st;
  EXPECT_EQ(stat((blobs_ + "00000009/blob_data.dat").c_str(), &st), 0);
  const u64 es =
      zn_blob_bplus_tree_create_empty(blobs_.c_str(), 9, settings_, nullptr, statistics_);
  EXPECT_EQ(es_code(es), ZN_ERROR_EXISTS);
  EXPECT_NE(text_of(es).find("00000009/ already exists."), std::string::npos);
}

// The directory recovery runs first: a sub-tree whose directory is gone
// opens empty, one whose directories are in a state nobody knows does not
// open and is not marked corrupt.
TEST_F(BlobTreeTest, OpenRecoversDirectoriesFirst) {
  // Sub-tree 14 is 0000000E in the directory names used below. No create call comes first: the
  // open itself has to supply the empty sub-tree.
  tree_ = make(14);
  ASSERT_EQ(code_of(zn_blob_bplus_tree_open(tree_, nullptr)), 0u);
  EXPECT_EQ(zn_blob_bplus_tree_get_blob_count(tree_, nullptr), 0u);
  EXPECT_TRUE(zn_blob_bplus_tree_is_available(tree_));
  zn_blob_bplus_tree_close(tree_, nullptr);

  // A defrag and a temp directory side by side, put there by hand, is the state the recovery
  // refuses to interpret.
  ASSERT_EQ(mkdir((blobs_ + "0000000E_defrag").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((blobs_ + "0000000E_temp").c_str(), 0755), 0);
  tree_ = make(14);
  // An internal error, not 17: 17 goes with a sub-tree that waits for repair, and here no code is
  // set and no handler is called.
  EXPECT_EQ(code_of(zn_blob_bplus_tree_open(tree_, nullptr)), ZN_ERROR_STORE_INTERNAL);
  EXPECT_FALSE(zn_blob_bplus_tree_is_open(tree_));
  EXPECT_FALSE(zn_blob_bplus_tree_is_corrupt(tree_));
  EXPECT_EQ(handler_.calls, 0);
}

// Files damaged or missing at open: each case leaves its corruption code,
// answers 17 and reports once; opening again is refused without a second
// report.
TEST_F(BlobTreeTest, DamagedFilesAtOpenLeaveTheirCorruptionCode) {
  // The damage function runs on files that have been created but are not open. It gets the live
  // directory's name with its closing slash. Lambdas without captures convert to the plain
  // function pointer.
  struct Case {
    const char* what;
    void (*damage)(const std::string& d);
    u32 code;
  };
  const Case cases[] = {
      {"index missing",
       [](const std::string& d) {
         ASSERT_EQ(unlink((d + "blob_index.dat").c_str()), 0);
         ASSERT_EQ(unlink((d + "blob_index_journal.dat").c_str()), 0);
       },
       331},
      {"data heap missing",
       [](const std::string& d) { ASSERT_EQ(unlink((d + "blob_data.dat").c_str()), 0); }, 332},
      {"a repair's rebuilt index left behind",
       [](const std::string& d) {
         // The live files stay sound here. The mere presence of a second index file beside them is
         // enough for 211.
         hx_disk_test::write_text(d + "blob_index_rec.dat",
                                  hx_disk_test::read_text(d + "blob_index.dat"));
       },
       211},
      {"heap header zeroed",
       [](const std::string& d) {
         std::string heap = hx_disk_test::read_text(d + "blob_data.dat");
         // As many bytes go in as come out, so the heap keeps its length and only the content of
         // its header is wrong.
         heap.replace(0, 124, std::string(124, '\0'));
         hx_disk_test::write_text(d + "blob_data.dat", heap);
       },
       311},
  };
  // Each case gets its own number, 0x20 to 0x23, and so its own directory, untouched by the damage
  // of the cases before it.
  u32 n = 0x20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the count of the previous case. It must precede make, which stores the new object in
    // handler_.tree.
    handler_ = Handler{};
    ASSERT_EQ(code_of(zn_blob_bplus_tree_create_empty(blobs_.c_str(), n, settings_, nullptr,
                                                      statistics_)),
              0u);
    c.damage(zn_blob_subtree_dirs_name(blobs_.c_str(), n).live);
    zn_blob_bplus_tree* t = make(n);
    const u64 es = zn_blob_bplus_tree_open(t, nullptr);
    EXPECT_EQ(es_code(es), ZN_ERROR_TEMPORARILY_UNAVAILABLE);
    char opening[64];
    std::snprintf(opening, sizeof opening, "Error opening BLOB sub-tree 0x%08X.", n);
    EXPECT_NE(text_of(es).find(opening), std::string::npos);
    EXPECT_EQ(t->corruption_code.load(), c.code);
    EXPECT_EQ(handler_.calls, 1);
    EXPECT_EQ(handler_.sub_tree, n);
    EXPECT_FALSE(zn_blob_bplus_tree_is_available(t));
    // The code kept from the first open decides this one, which is why the handler count stays at
    // 1.
    EXPECT_EQ(code_of(zn_blob_bplus_tree_open(t, nullptr)), ZN_ERROR_TEMPORARILY_UNAVAILABLE);
    EXPECT_EQ(handler_.calls, 1);
    zn_blob_bplus_tree_close(t, nullptr);
    ++n;
  }
}

// A failure that is no damage (an index of another key width than the
// settings give) fails the open, closes the files again and leaves no
// code: nothing waits for a repair.
TEST_F(BlobTreeTest, AnIndexOfAnotherKeyWidthIsNoCorruption) {
  ASSERT_EQ(
      code_of(zn_blob_bplus_tree_create_empty(blobs_.c_str(), 5, settings_, nullptr, statistics_)),
      0u);
  // Changed between creating the files and making the object: the index on disk keeps the earlier
  // key width while the object expects 20 bytes.
  zn_settings_set_integer(settings_, ZN_SETTING_HashFunction, 1);  // 20-byte tags
  tree_ = make(5);
  ASSERT_EQ(tree_->tag_width, 20u);
  const u64 es = zn_blob_bplus_tree_open(tree_, nullptr);
  EXPECT_EQ(es_code(es), ZN_ERROR_STORE_INTERNAL);
  EXPECT_NE(text_of(es).find("Error opening BLOB sub-tree 0x00000005."), std::string::npos);
  EXPECT_FALSE(zn_blob_bplus_tree_is_open(tree_));
  EXPECT_FALSE(zn_blob_bplus_tree_is_corrupt(tree_));
  EXPECT_EQ(handler_.calls, 0);
}

// ------------------------------------------------------------ use

TEST_F(BlobTreeTest, IteratorModesAndDirections) {
  create_and_open(1);
  // Keys 10, 20 (twice), 30.
  for (u32 k : {10u, 20u, 20u, 30u}) ASSERT_EQ(put(tag(k), {Bytes(50, static_cast<u8>(k))}), 0u);
  using Seen = std::vector<std::pair<u32, u32>>;
  // 15 lies between stored keys but is not stored itself. It separates the modes: FROM and AFTER
  // go on to 20, while TAG finds nothing.
  const Bytes t20 = tag(20), t15 = tag(15);
  EXPECT_EQ(walk(ZN_BLOB_ITERATE_FROM, ZN_BLOB_FORWARD, nullptr),
            (Seen{{10, 1}, {20, 1}, {20, 2}, {30, 1}}));
  EXPECT_EQ(walk(ZN_BLOB_ITERATE_FROM, ZN_BLOB_FORWARD, &t15), (Seen{{20, 1}, {20, 2}, {30, 1}}));
  EXPECT_EQ(walk(ZN_BLOB_ITERATE_TAG, ZN_BLOB_FORWARD, &t20), (Seen{{20, 1}, {20, 2}}));
  EXPECT_EQ(walk(ZN_BLOB_ITERATE_TAG, ZN_BLOB_REVERSE, &t20), (Seen{{20, 2}, {20, 1}}));
  EXPECT_EQ(walk(ZN_BLOB_ITERATE_TAG, ZN_BLOB_FORWARD, &t15), Seen{});
  // AFTER skips all entries of the start key, both serials of 20, not just the first one.
  EXPECT_EQ(walk(ZN_BLOB_ITERATE_AFTER, ZN_BLOB_FORWARD, &t20), (Seen{{30, 1}}));
  EXPECT_EQ(walk(ZN_BLOB_ITERATE_AFTER, ZN_BLOB_FORWARD, &t15), (Seen{{20, 1}, {20, 2}, {30, 1}}));
  // A scan covers the whole index: the start key given here has no effect.
  EXPECT_EQ(walk(ZN_BLOB_ITERATE_SCAN, ZN_BLOB_FORWARD, &t20),
            (Seen{{10, 1}, {20, 1}, {20, 2}, {30, 1}}));

  // A scan counts while it lives.
  zn_blob_bplus_tree_iterator* scan = nullptr;
  ASSERT_EQ(code_of(zn_blob_bplus_tree_iterator_create(tree_, ZN_BLOB_ITERATE_SCAN, ZN_BLOB_FORWARD,
                                                       nullptr, nullptr, &scan)),
            0u);
  EXPECT_TRUE(zn_blob_bplus_tree_has_scan_iterators(tree_));
  zn_blob_bplus_tree_iterator_destroy(scan);
  EXPECT_FALSE(zn_blob_bplus_tree_has_scan_iterators(tree_));

  // The index cannot walk all keys backwards: refused, not asserted.
  zn_blob_bplus_tree_iterator* it = nullptr;
  // Reverse is allowed within one tag, as shown above, but not across keys. The refusal leaves the
  // iterator pointer null, so there is nothing to destroy.
  EXPECT_EQ(code_of(zn_blob_bplus_tree_iterator_create(tree_, ZN_BLOB_ITERATE_FROM, ZN_BLOB_REVERSE,
                                                       nullptr, nullptr, &it)),
            ZN_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(it, nullptr);
}

TEST_F(BlobTreeTest, WholeTreeCallsAndTheirAccounts) {
  create_and_open(2);
  for (u32 k = 1; k <= 40; ++k) ASSERT_EQ(put(tag(k), {Bytes(300, 7), Bytes(900, 8)}), 0u);
  EXPECT_EQ(zn_blob_bplus_tree_get_blob_count(tree_, nullptr), 40u);
  u64 size = 0;
  ASSERT_EQ(code_of(zn_blob_bplus_tree_get_disk_size(tree_, nullptr, &size)), 0u);
  // 40 BLOBs of 300 + 900 bytes hold 48000 bytes of data, and the files must be larger than that,
  // as they also hold the index and the heap's own structures.
  EXPECT_GT(size, 40u * 1200);
  // ZN_STAT_DISK follows the files from the open on.
  EXPECT_EQ(static_cast<u64>(tree_->statistics->counters[ZN_STAT_DISK].load()), size);
  EXPECT_GT(tree_->statistics->counters[ZN_STAT_BLOB_TREE_DISK_HEAP_WRITES].load(), 0);

  // The flag limits the check to the index, so only index_verified is set. The full check that
  // follows sets data_verified too.
  ASSERT_EQ(code_of(zn_blob_bplus_tree_verify(tree_, true, nullptr)), 0u);
  EXPECT_TRUE(tree_->index_verified.load());
  EXPECT_FALSE(tree_->data_verified.load());
  ASSERT_EQ(code_of(zn_blob_bplus_tree_verify(tree_, false, nullptr)), 0u);
  EXPECT_TRUE(tree_->data_verified.load());
  ASSERT_EQ(code_of(zn_blob_bplus_tree_flush(tree_, nullptr, true)), 0u);
  EXPECT_FALSE(tree_->data_verified.load());  // a change-path lock clears both
  ASSERT_EQ(code_of(zn_blob_bplus_tree_empty_caches(tree_, nullptr)), 0u);

  zn_blob_bplus_tree_report report;
  zn_blob_bplus_tree_get_report(tree_, nullptr, &report);
  EXPECT_EQ(report.valid, 1u);
  EXPECT_EQ(report.complete, 1u);
  EXPECT_GE(report.info.depth, 2u);  // 40 entries of 104 bytes split 1024-byte nodes

  std::string text;
  EXPECT_EQ(code_of(zn_blob_bplus_tree_dump(tree_, nullptr, &text)), 0u);
  EXPECT_FALSE(text.empty());

  // Closing gives the size back to nobody: the files stay, so does the count.
  zn_blob_bplus_tree_close(tree_, nullptr);
  tree_ = make(2);
  ASSERT_EQ(code_of(zn_blob_bplus_tree_open(tree_, nullptr)), 0u);
  // The count comes from the reopened files, since the object that stored the BLOBs is gone.
  EXPECT_EQ(zn_blob_bplus_tree_get_blob_count(tree_, nullptr), 40u);
  EXPECT_EQ(code_of(zn_blob_bplus_tree_open(tree_, nullptr)), 0u);  // already open: harmless
}

TEST_F(BlobTreeTest, ClosedFilesAnswer17WithTheirText) {
  // Made but not opened. 17 here says only that the files are closed: no corruption code is
  // involved, and the handler stays silent. The count and the report return no error, so they
  // answer 0 and "not valid" instead.
  tree_ = make(6);
  const u64 es = zn_blob_bplus_tree_flush(tree_, nullptr, false);
  EXPECT_EQ(es_code(es), ZN_ERROR_TEMPORARILY_UNAVAILABLE);
  EXPECT_NE(text_of(es).find("BLOB sub-tree 0x00000006 files not open."), std::string::npos);
  EXPECT_EQ(zn_blob_bplus_tree_get_blob_count(tree_, nullptr), 0u);
  zn_blob_bplus_tree_report report;
  zn_blob_bplus_tree_get_report(tree_, nullptr, &report);
  EXPECT_EQ(report.valid, 0u);
  EXPECT_EQ(report.complete, 0u);
  EXPECT_EQ(handler_.calls, 0);
}

// The iterator builds headers from the index alone; a damaged fixed part
// is that BLOB's code 6 and leaves the sub-tree available.
TEST_F(BlobTreeTest, HeadersFromTheIndexAndADamagedFixedPart) {
  create_and_open(3);
  zn_blob_header* h = zn_blob_header_create(settings_);
  // Only the length is set in this header. The serial number and the tag checked further down must
  // therefore come from the index entry's key, not from the stored fixed part.
  zn_blob_header_set_length(h, 123456);
  Bytes fixed(ZN_BLOB_HEADER_V3_SIZE);
  zn_blob_header_serialise_fixed(h, fixed.data(), fixed.size());
  zn_blob_header_destroy(h);
  ASSERT_EQ(put(tag(1), {Bytes(30, 1)}, nullptr, fixed), 0u);
  ASSERT_EQ(put(tag(2), {Bytes(30, 2)}), 0u);  // 0x5A throughout: no magic

  zn_blob_bplus_tree_iterator* it = nullptr;
  ASSERT_EQ(code_of(zn_blob_bplus_tree_iterator_create(tree_, ZN_BLOB_ITERATE_FROM, ZN_BLOB_FORWARD,
                                                       nullptr, nullptr, &it)),
            0u);
  zn_blob_header* read = nullptr;
  ASSERT_EQ(code_of(zn_blob_bplus_tree_iterator_read_header(it, nullptr, &read)), 0u);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(zn_blob_header_get_length(read), 123456u);
  EXPECT_EQ(zn_blob_header_get_serial_number(read), 1u);
  EXPECT_EQ(std::memcmp(zn_blob_header_get_tag(read), tag(1).data(), tree_->tag_width), 0);
  zn_blob_header_destroy(read);

  ASSERT_EQ(code_of(zn_blob_bplus_tree_iterator_next(it, nullptr)), 0u);
  // `read` still holds the address of the header destroyed above, so the later check for null
  // shows that a failing call clears the pointer.
  const u64 es = zn_blob_bplus_tree_iterator_read_header(it, nullptr, &read);
  EXPECT_EQ(es_code(es), ZN_ERROR_CORRUPTION);
  EXPECT_NE(text_of(es).find("BLOB header magic number mismatch."), std::string::npos);
  EXPECT_EQ(read, nullptr);
  // The bad header concerns one BLOB only: neither the sub-tree nor the iterator becomes
  // unavailable, in contrast to damage in a strand or in the index.
  EXPECT_TRUE(zn_blob_bplus_tree_is_available(tree_));
  EXPECT_FALSE(zn_blob_bplus_tree_iterator_is_unavailable(it));
  zn_blob_bplus_tree_iterator_destroy(it);
  EXPECT_EQ(handler_.calls, 0);
}

// An index of an older release, 41-byte fixed parts, as a sub-tree's
// directory holds it; `first` is the first entry's fixed part.
void BlobTreeTest::make_old_index(u32 sub_tree, const Bytes& first) {
  // Works on the strand system directly, because it needs a fixed part of 41 bytes instead of the
  // present size. Both directories are made here and must not exist yet, so one test can call this
  // only once.
  const std::string d = zn_blob_subtree_dirs_name(blobs_.c_str(), sub_tree).live;
  ASSERT_EQ(mkdir(blobs_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  u64 size = 0;
  // The same block size, growth and preference as apply_small, with the 1024-byte nodes passed
  // below, so that the sub-tree later opens the files with matching settings.
  const hx_strand_heap_params heap{256, 16, 4};
  ASSERT_EQ(code_of(hx_strand_system_create(d.c_str(), nullptr, nullptr, "blob", 16, 41, 1024, heap,
                                            nullptr, nullptr, &size)),
            0u);
  hx_strand_system* sys = nullptr;
  ASSERT_EQ(code_of(hx_strand_system_open(&sys, d.c_str(), nullptr, "blob", 16, "old", 16, 16, heap,
                                          nullptr, nullptr)),
            0u);
  Bytes key(16, 0), data(50, 9);
  // Two entries, with keys ending in 1 and 2. The first carries the caller's fixed part, the
  // second 41 zero bytes.
  for (u8 i : {1, 2}) {
    key[15] = i;
    Bytes fixed = i == 1 ? first : Bytes(41, 0);
    hx_block k{key.data(), key.size()}, u{fixed.data(), fixed.size()};
    hx_strand* s = nullptr;
    ASSERT_EQ(
        code_of(hx_strand_create(sys, &k, &u, {hx_block{data.data(), data.size()}}, nullptr, &s)),
        0u);
    hx_strand_close(s);
  }
  // Closed before returning, because the test then opens the same files through a sub-tree object.
  ASSERT_EQ(code_of(hx_strand_system_close(sys, nullptr, nullptr)), 0u);
}

// The length field of a version 1 fixed part, big-endian after the eight
// bytes that stood where the magic is now.
Bytes v1_fixed(u64 length) {
  // 777 is 0x0309, so bytes 14 and 15 become 3 and 9 and the rest stay zero. The zeros in the
  // first eight bytes are what makes this a header without a magic.
  Bytes b(41, 0);
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<u8>(length >> (56 - 8 * i));
  return b;
}

TEST_F(BlobTreeTest, OpenWidensAnOldIndexAndItsHeadersReadBack) {
  make_old_index(12, v1_fixed(777));
  tree_ = make(12);
  ASSERT_EQ(code_of(zn_blob_bplus_tree_open(tree_, nullptr)), 0u);
  // The stored fixed parts have grown from 41 bytes to the present size during the open.
  EXPECT_EQ(hx_strand_system_get_user_data_length(tree_->strands), ZN_BLOB_HEADER_V3_SIZE);
  zn_blob_bplus_tree_iterator* it = nullptr;
  ASSERT_EQ(code_of(zn_blob_bplus_tree_iterator_create(tree_, ZN_BLOB_ITERATE_FROM, ZN_BLOB_FORWARD,
                                                       nullptr, nullptr, &it)),
            0u);
  zn_blob_header* h = nullptr;
  ASSERT_EQ(code_of(zn_blob_bplus_tree_iterator_read_header(it, nullptr, &h)), 0u);
  // Widening does not turn the entry into a newer version: it still reads as version 1, with its
  // length intact. The count of 2 below shows that the second entry came through as well.
  EXPECT_EQ(zn_blob_header_get_version(h), 1u);
  EXPECT_EQ(zn_blob_header_get_length(h), 777u);
  zn_blob_header_destroy(h);
  zn_blob_bplus_tree_iterator_destroy(it);
  EXPECT_EQ(zn_blob_bplus_tree_get_blob_count(tree_, nullptr), 2u);
}

// A fixed part that is no header (the magic with version 9) fails the
// upgrade: the index cannot be trusted (211), the handler runs, and the
// old index stays for a repair.
TEST_F(BlobTreeTest, AnOldIndexThatFailsItsUpgradeIsCorrupt211) {
  Bytes foreign = v1_fixed(1);
  const u8 magic9[8] = {0xEA, 0xEB, 0xE8, 0x4E, 0, 0, 0, 9};
  // Overwrites only the first eight bytes; the length behind them stays. Placed in the first
  // entry, this makes the upgrade fail, while the zeroed second entry is of the kind the previous
  // test widens without trouble.
  std::memcpy(foreign.data(), magic9, 8);
  make_old_index(13, foreign);
  tree_ = make(13);
  EXPECT_EQ(code_of(zn_blob_bplus_tree_open(tree_, nullptr)), ZN_ERROR_TEMPORARILY_UNAVAILABLE);
  EXPECT_EQ(tree_->corruption_code.load(), 211u);
  EXPECT_EQ(handler_.calls, 1);
  ASSERT_NE(tree_->strands, nullptr);  // kept open for the repair
  // Still the old width: a failed upgrade leaves the index as it was, not partly widened.
  EXPECT_EQ(hx_strand_system_get_user_data_length(tree_->strands), 41u);
}

// ------------------------------------------------------------ damage

// Bytes of a file, and one big-endian u64 written into it.
Bytes file_bytes(const std::string& path) {
  std::string s = hx_disk_test::read_text(path);
  return Bytes(s.begin(), s.end());
}

void put_be64(const std::string& path, u64 at, u64 v) {
  u8 b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<u8>(v >> (56 - 8 * i));
  // "r+b" changes bytes in place; "wb" would empty the file first. The sub-tree must be closed
  // before this is used, so that no open object works on the file at the same time.
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fseek(f, static_cast<long>(at), SEEK_SET), 0);
  ASSERT_EQ(std::fwrite(b, 1, 8, f), 8u);
  std::fclose(f);
}

u64 get_be64(const Bytes& b, u64 at) {
  u64 v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | b.at(at + i);
  // at() throws beyond the end of the file's bytes, so a wrong offset ends the test instead of
  // reading foreign memory.
  return v;
}

// A heap link (44 bytes into a data list, outside the data's digest) that
// turns the strand's chain into a loop: its last segment leads back to the
// second.
void BlobTreeTest::open_with_a_looping_strand(u32 sub_tree) {
  create_and_open(sub_tree);
  u64 a0 = 0;
  // Three segments give the chain a0, a1, a2, so that the last one can lead back to the second and
  // not to the strand's start.
  ASSERT_EQ(put(tag(1), {Bytes(100, 1), Bytes(100, 2), Bytes(100, 3)}, &a0), 0u);
  ASSERT_EQ(put(tag(2), {Bytes(100, 3)}), 0u);
  zn_blob_bplus_tree_close(tree_, nullptr);
  const std::string heap =
      zn_blob_subtree_dirs_name(blobs_.c_str(), sub_tree).live + "blob_data.dat";
  // Follows the links from the address put returned: a0 + 44 holds a1, a1 + 44 holds a2, and a2 +
  // 44 must hold 0, the end of the chain. Writing a1 there makes the chain a0, a1, a2, a1 and so
  // on without end.
  const u64 a1 = get_be64(file_bytes(heap), a0 + 44);
  const u64 a2 = get_be64(file_bytes(heap), a1 + 44);
  ASSERT_EQ(get_be64(file_bytes(heap), a2 + 44), 0u);
  put_be64(heap, a2 + 44, a1);
  tree_ = make(sub_tree);
  // The open succeeds: it does not follow the strands' chains, so the loop is met only when the
  // strand is read.
  ASSERT_EQ(code_of(zn_blob_bplus_tree_open(tree_, nullptr)), 0u);
}

TEST_F(BlobTreeTest, StrandDamageMakesTheSubTreeCorrupt311AndCallsTheHandlerOnce) {
  open_with_a_looping_strand(7);

  zn_blob_bplus_tree_iterator* it = nullptr;
  ASSERT_EQ(code_of(zn_blob_bplus_tree_iterator_create(tree_, ZN_BLOB_ITERATE_FROM, ZN_BLOB_FORWARD,
                                                       nullptr, nullptr, &it)),
            0u);
  std::vector<Bytes> segments;
  // The iterator stands on key 1, the looping strand. This read finds the loop, sets the code and
  // leads to the handler's one call.
  const u64 es = read_at(it, &segments);
  EXPECT_EQ(es_code(es), ZN_ERROR_TEMPORARILY_UNAVAILABLE);
  EXPECT_NE(text_of(es).find("BLOB sub-tree 0x00000007 reported corruption."), std::string::npos);
  EXPECT_EQ(tree_->corruption_code.load(), 311u);
  EXPECT_EQ(handler_.calls, 1);
  // Both values were taken inside the handler: the code was already set, and a report on a corrupt
  // sub-tree is marked as incomplete.
  EXPECT_EQ(handler_.code_seen, 311u);
  EXPECT_EQ(handler_.report_complete, 0u);

  // Every later operation: 17 with the corruption text; no second report.
  const u64 again = zn_blob_bplus_tree_iterator_next(it, nullptr);
  EXPECT_EQ(es_code(again), ZN_ERROR_TEMPORARILY_UNAVAILABLE);
  EXPECT_NE(text_of(again).find("is temporarily unavailable due to corruption."),
            std::string::npos);
  EXPECT_TRUE(zn_blob_bplus_tree_iterator_is_unavailable(it));
  EXPECT_TRUE(zn_blob_bplus_tree_iterator_tree_is_corrupt(it));
  zn_blob_bplus_tree_iterator_destroy(it);
  // Flush, verify, store and open each take their own path into the sub-tree, and each must be
  // stopped by the stored code without calling the handler again.
  EXPECT_EQ(code_of(zn_blob_bplus_tree_flush(tree_, nullptr, false)), 17u);
  EXPECT_EQ(code_of(zn_blob_bplus_tree_verify(tree_, false, nullptr)), 17u);
  EXPECT_EQ(put(tag(3), {Bytes(10, 3)}), 17u);
  EXPECT_EQ(code_of(zn_blob_bplus_tree_open(tree_, nullptr)), 17u);
  EXPECT_EQ(handler_.calls, 1);
}

// Readers meeting the damage at once: one code, one call of the handler.
TEST_F(BlobTreeTest, ConcurrentReadersReportDamageOnce) {
  open_with_a_looping_strand(11);
  // Sized before the threads start, so the vector does not move. Each reader writes only its own
  // element and therefore needs no lock.
  std::vector<u32> codes(4, 0);
  std::vector<std::thread> readers;
  for (u32 i = 0; i < codes.size(); ++i) {
    readers.emplace_back([this, i, &codes] {
      zn_blob_bplus_tree_iterator* it = nullptr;
      u64 es = zn_blob_bplus_tree_iterator_create(tree_, ZN_BLOB_ITERATE_FROM, ZN_BLOB_FORWARD,
                                                  nullptr, nullptr, &it);
      // A reader that comes after another has set the code may be refused while creating its
      // iterator. It gets 17 as well, so the result does not depend on timing.
      if (!es) {
        std::vector<Bytes> segments;
        es = read_at(it, &segments);
        zn_blob_bplus_tree_iterator_destroy(it);
      }
      codes[i] = code_of(es);
    });
  }
  // handler_ is written on a reader's thread without a lock of its own, so it may be checked only
  // after the joins.
  for (std::thread& t : readers) t.join();
  for (u32 c : codes) EXPECT_EQ(c, ZN_ERROR_TEMPORARILY_UNAVAILABLE);
  EXPECT_EQ(tree_->corruption_code.load(), 311u);
  EXPECT_EQ(handler_.calls, 1);
}

// Adds an index element behind the sub-tree's back.
struct RawElement {
  Bytes key;
  u64 value;
};

// Callback for hx_strand_system_with_lock. It writes only to the index, with a zeroed fixed part;
// no strand is created in the heap, so `value` is whatever address the test chose.
u64 insert_element(hx_strand_system* sys, void* context) {
  auto* r = static_cast<RawElement*>(context);
  Bytes fixed(ZN_BLOB_HEADER_V3_SIZE, 0);
  hx_block kb{r->key.data(), r->key.size()}, ub{fixed.data(), fixed.size()};
  u32 serial = 0;
  return bplustree_insert(hx_strand_system_index(sys), &kb, &ub, r->value, nullptr, &serial);
}

void BlobTreeTest::insert_raw(const Bytes& key, u64 value) {
  // `raw` lives on this stack frame, which is enough because the callback has run by the time the
  // call returns.
  RawElement raw{key, value};
  ASSERT_EQ(code_of(hx_strand_system_with_lock(tree_->strands, true, insert_element, &raw)), 0u);
}

// An index element whose address is no strand's start: the index is not
// to be trusted (211).
TEST_F(BlobTreeTest, AnIndexNamingNoStrandMakesTheSubTreeCorrupt211) {
  create_and_open(8);
  u64 address = 0;
  ASSERT_EQ(put(tag(1), {Bytes(100, 1)}, &address), 0u);
  // One byte past the start of the first strand: an address inside the heap's data at which no
  // strand begins.
  insert_raw(tag(2), address + 1);
  // The flush succeeds and the sub-tree stays unmarked: the false address goes unnoticed until
  // something follows it.
  ASSERT_EQ(code_of(zn_blob_bplus_tree_flush(tree_, nullptr, false)), 0u);

  const Bytes t2 = tag(2);
  zn_blob_bplus_tree_iterator* it = nullptr;
  // TAG mode goes straight to the false entry. Creating the iterator still works, since it needs
  // the index only.
  ASSERT_EQ(code_of(zn_blob_bplus_tree_iterator_create(tree_, ZN_BLOB_ITERATE_TAG, ZN_BLOB_FORWARD,
                                                       t2.data(), nullptr, &it)),
            0u);
  std::vector<Bytes> segments;
  const u64 es = read_at(it, &segments);
  EXPECT_EQ(es_code(es), ZN_ERROR_TEMPORARILY_UNAVAILABLE);
  EXPECT_NE(text_of(es).find("BLOB sub-tree 0x00000008 index reported corruption."),
            std::string::npos);
  zn_blob_bplus_tree_iterator_destroy(it);
  EXPECT_EQ(tree_->corruption_code.load(), 211u);
  EXPECT_EQ(handler_.calls, 1);
}

// Verification finds such an element without any reader: the index on
// its own is sound, the full check marks the sub-tree.
TEST_F(BlobTreeTest, AFullVerifyFindsAnIndexNamingNoStrand) {
  create_and_open(15);
  u64 address = 0;
  ASSERT_EQ(put(tag(1), {Bytes(100, 1)}, &address), 0u);
  insert_raw(tag(2), address + 1);
  // Passes, because the entry is well formed as far as the index goes. Only the full check
  // compares the address with the heap.
  EXPECT_EQ(code_of(zn_blob_bplus_tree_verify(tree_, true, nullptr)), 0u);
  const u64 es = zn_blob_bplus_tree_verify(tree_, false, nullptr);
  EXPECT_EQ(es_code(es), ZN_ERROR_TEMPORARILY_UNAVAILABLE);
  // The text speaks of the data, since that phase found the fault, but the code set is 211, as it
  // is the index that names a wrong place.
  EXPECT_NE(text_of(es).find("Error verifying BLOB sub-tree 0x0000000F data."), std::string::npos);
  EXPECT_EQ(tree_->corruption_code.load(), 211u);
  EXPECT_FALSE(tree_->index_verified.load());
  EXPECT_EQ(handler_.calls, 1);
}

// A reopen of the strand system makes earlier strands and iterators
// stale: 17 without a code, and a refresh finds the place again.
TEST_F(BlobTreeTest, StaleStrandsGive17WithoutCorruption) {
  create_and_open(9);
  for (u32 k : {1u, 2u, 3u}) ASSERT_EQ(put(tag(k), {Bytes(60, static_cast<u8>(k))}), 0u);
  zn_blob_bplus_tree_iterator* it = nullptr;
  ASSERT_EQ(code_of(zn_blob_bplus_tree_iterator_create(tree_, ZN_BLOB_ITERATE_FROM, ZN_BLOB_FORWARD,
                                                       nullptr, nullptr, &it)),
            0u);
  ASSERT_EQ(code_of(zn_blob_bplus_tree_iterator_next(it, nullptr)), 0u);  // on key 2
  hx_strand* s = nullptr;
  // Opened before the reopen, so that both the strand and the iterator belong to the earlier state
  // of the system.
  ASSERT_EQ(code_of(zn_blob_bplus_tree_iterator_open_strand(it, nullptr, &s)), 0u);
  ASSERT_EQ(code_of(hx_strand_system_reopen(tree_->strands, nullptr, nullptr)), 0u);

  // The pattern is written out here because read_at would open a new strand after the reopen, and
  // that one would not be stale.
  ASSERT_EQ(code_of(zn_blob_bplus_tree_lock(tree_, ZN_BLOB_TREE_SHARED, nullptr)), 0u);
  std::vector<Bytes> segments;
  u64 es = zn_blob_bplus_tree_classify(tree_, hx_strand_read(s, nullptr, &segments),
                                       ZN_BLOB_TREE_IN_USE, nullptr);
  es = zn_blob_bplus_tree_finish(tree_, ZN_BLOB_TREE_SHARED, ZN_BLOB_TREE_NO_FLUSH, nullptr, es,
                                 nullptr);
  hx_strand_close(s);
  EXPECT_EQ(code_of(es), ZN_ERROR_TEMPORARILY_UNAVAILABLE);
  EXPECT_EQ(code_of(zn_blob_bplus_tree_iterator_next(it, nullptr)),
            ZN_ERROR_TEMPORARILY_UNAVAILABLE);
  EXPECT_TRUE(zn_blob_bplus_tree_iterator_is_unavailable(it));
  EXPECT_EQ(tree_->corruption_code.load(), 0u);
  EXPECT_EQ(handler_.calls, 0);
  EXPECT_TRUE(zn_blob_bplus_tree_is_available(tree_));

  // Starts as true, so a refresh that does not set it fails the check below.
  bool at_end = true;
  ASSERT_EQ(code_of(zn_blob_bplus_tree_iterator_refresh(it, nullptr, &at_end)), 0u);
  ASSERT_FALSE(at_end);
  EXPECT_FALSE(zn_blob_bplus_tree_iterator_is_unavailable(it));
  // The refresh returns to key 2, where the iterator stood before, and the next step goes on to 3,
  // so no entry is lost or repeated.
  EXPECT_EQ(zn_blob_bplus_tree_iterator_get_key(it)[tree_->tag_width - 1], 2);
  ASSERT_EQ(code_of(zn_blob_bplus_tree_iterator_next(it, nullptr)), 0u);
  EXPECT_EQ(zn_blob_bplus_tree_iterator_get_key(it)[tree_->tag_width - 1], 3);
  zn_blob_bplus_tree_iterator_destroy(it);
}

// The flush that would make a new BLOB durable fails at its first file
// operation: the new strand is deleted again and the caller gets the
// flush's error.
TEST_F(BlobTreeTest, ACreateWhoseFlushFailsIsDeletedAgain) {
  create_and_open(10);
  ASSERT_EQ(put(tag(1), {Bytes(80, 1)}), 0u);
  // Repeats the steps of put by hand, because the failure must be armed between the creation and
  // finish.
  Bytes key = tag(2), fixed(ZN_BLOB_HEADER_V3_SIZE, 0x5A), data(80, 2);
  hx_block kb{key.data(), key.size()}, ub{fixed.data(), fixed.size()};
  ASSERT_EQ(code_of(zn_blob_bplus_tree_lock(tree_, ZN_BLOB_TREE_EXCLUSIVE, nullptr)), 0u);
  hx_strand* created = nullptr;
  ASSERT_EQ(code_of(hx_strand_create_no_flush(
                tree_->strands, &kb, &ub, {hx_block{data.data(), data.size()}}, nullptr, &created)),
            0u);
  const hx_seam_plan plan{1, HX_SEAM_FAIL_EIO, -1};
  // Armed only now, so that the creation itself does not use up the failure meant for the flush.
  hx_crash_seam_arm(&plan);
  const u64 es = zn_blob_bplus_tree_finish(tree_, ZN_BLOB_TREE_EXCLUSIVE, ZN_BLOB_TREE_FLUSH,
                                           &created, 0, nullptr);
  const bool fired = hx_crash_seam_fired();
  // Disarmed before any check that could leave the test, since otherwise the closing of the
  // sub-tree in TearDown might run with the failure still armed. Whether it fired is read first.
  hx_crash_seam_disarm();
  ASSERT_TRUE(fired);
  // A write failure of the heap: an I/O error of a store file, not damage.
  EXPECT_EQ(es_code_or_zero(es), ZN_ERROR_STORE_IO);
  // finish has already disposed of the strand, so the test must not close it.
  EXPECT_EQ(created, nullptr);
  EXPECT_NE(text_of(es).find("Input/output error"), std::string::npos);
  ASSERT_TRUE(zn_blob_bplus_tree_is_available(tree_));
  // Key 2 is gone from the index in memory too, not just absent after a reopen.
  EXPECT_EQ(walk(ZN_BLOB_ITERATE_FROM, ZN_BLOB_FORWARD, nullptr),
            (std::vector<std::pair<u32, u32>>{{1, 1}}));
  // Whatever the flush left, the next open shows only the first BLOB.
  zn_blob_bplus_tree_close(tree_, nullptr);
  tree_ = make(10);
  ASSERT_EQ(code_of(zn_blob_bplus_tree_open(tree_, nullptr)), 0u);
  EXPECT_EQ(walk(ZN_BLOB_ITERATE_FROM, ZN_BLOB_FORWARD, nullptr),
            (std::vector<std::pair<u32, u32>>{{1, 1}}));
}

// Affinity tags are a placement wish: where the file system cannot place
// files they are dropped, and the sub-tree works all the same.
TEST_F(BlobTreeTest, AffinityTagsNeverStopASubTree) {
  // Set before creation, so that both making the files and opening them again run with the setting
  // on.
  zn_settings_set_integer(settings_, ZN_SETTING_FileAffinities, 1);
  create_and_open(0x0001A2B3);
  ASSERT_EQ(put(tag(1), {Bytes(70, 1)}), 0u);
  zn_blob_bplus_tree_close(tree_, nullptr);
  tree_ = make(0x0001A2B3);
  ASSERT_EQ(code_of(zn_blob_bplus_tree_open(tree_, nullptr)), 0u);
  EXPECT_EQ(zn_blob_bplus_tree_get_blob_count(tree_, nullptr), 1u);
}

// ------------------------------------------------------------ defaults

TEST_F(BlobTreeTest, SmokeAtTheDefaults) {
  // Replaces the small sizes from SetUp, so this is the one test here that runs at the default
  // node and block sizes. It also uses 0 as a sub-tree number.
  zn_settings_set_defaults(settings_);
  create_and_open(0);
  EXPECT_EQ(tree_->tag_width, zn_settings_get_tag_width(settings_));
  ASSERT_EQ(put(tag(1), {Bytes(2000, 1), Bytes(24 * 1024, 2)}), 0u);
  EXPECT_EQ(zn_blob_bplus_tree_get_blob_count(tree_, nullptr), 1u);
  zn_blob_bplus_tree_iterator* it = nullptr;
  ASSERT_EQ(code_of(zn_blob_bplus_tree_iterator_create(tree_, ZN_BLOB_ITERATE_FROM, ZN_BLOB_FORWARD,
                                                       nullptr, nullptr, &it)),
            0u);
  std::vector<Bytes> segments;
  ASSERT_EQ(code_of(read_at(it, &segments)), 0u);
  zn_blob_bplus_tree_iterator_destroy(it);
  // Segment borders survive: the 2000 and 24576 bytes come back as two segments, not as one run of
  // 26576.
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[1], Bytes(24 * 1024, 2));
  ASSERT_EQ(code_of(zn_blob_bplus_tree_verify(tree_, false, nullptr)), 0u);
}

}  // namespace zn_blob_bplus_tree_test
