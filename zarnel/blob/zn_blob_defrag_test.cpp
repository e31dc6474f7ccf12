// Defragmentation of one sub-tree: the copy holds every BLOB as it is on
// the live sub-tree when the swap is made (strand bytes and index entries
// equal), laid out in the heap order of the old one; header writes,
// replaces and deletes made while it runs reach the swapped sub-tree;
// a failure or a cancel leaves the live sub-tree as it was and no copy.
//
// Changes "during the copy" are made deterministically from the worker's
// progress step (the step hook of the real cancel check), which runs after
// an entry is claimed and before it is copied: with one worker, entries
// before it are copied, it is claimed, those after it are not reached.
#include "zarnel/blob/zn_blob_defrag.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_strand.h"
#include "halvex/disk/hx_strand_order_iterator.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_progress_testing.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_blob_bplus_tree.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_record.h"
#include "zarnel/blob/zn_blob_space.h"
#include "zarnel/blob/zn_blob_store.h"
#include "zarnel/blob/zn_blob_store_testing.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {
namespace zn_blob_defrag_test {

using zn_blob_store_testing::Bytes;
using zn_blob_store_testing::code_of;
using zn_blob_store_testing::Handler;
using zn_blob_store_testing::Header;
using zn_blob_store_testing::kSubTree;
using zn_blob_store_testing::kTagWidth;
using zn_blob_store_testing::List;

// One strand as the index and the heap hold it.
struct Strand {
  Bytes user_data;
  std::vector<Bytes> segments;
  u64 address = 0;
  bool operator==(const Strand& o) const {
    return user_data == o.user_data && segments == o.segments;
  }
};
using Snapshot = std::map<Bytes, Strand>;

// A failed comparison names the strand's size, not its bytes.
void PrintTo(const Strand& s, std::ostream* os) {
  *os << "{user data " << s.user_data.size() << " bytes, " << s.segments.size() << " segments, at "
      << s.address << "}";
}

Snapshot snapshot(hx_strand_system* sys) {
  Snapshot out;
  hx_strand_iterator* it = nullptr;
  EXPECT_EQ(code_of(hx_strand_iterator_create(&it, sys, 1, 0, nullptr, nullptr)), 0u);
  while (it != nullptr && !hx_strand_iterator_at_end(it)) {
    hx_strand* s = nullptr;
    EXPECT_EQ(code_of(hx_strand_open_from_iterator(it, &s)), 0u);
    Strand one;
    EXPECT_EQ(code_of(hx_strand_read(s, nullptr, &one.segments)), 0u);
    one.user_data = hx_strand_get_user_data(s);
    one.address = hx_strand_get_address(s);
    out[hx_strand_get_key(s)] = one;
    hx_strand_close(s);
    if (code_of(hx_strand_iterator_next(it, nullptr)) != 0) break;
  }
  if (it != nullptr) hx_strand_iterator_destroy(it);
  return out;
}

// The keys in the order the defragmentation copies them.
std::vector<Bytes> heap_order(hx_strand_system* sys) {
  std::vector<Bytes> keys;
  hx_strand_order_iterator* order = nullptr;
  EXPECT_EQ(code_of(hx_strand_order_iterator_create(sys, nullptr, &order)), 0u);
  hx_block key{nullptr, 0};
  u64 position = 0;
  while (order != nullptr && hx_strand_order_iterator_next_key(order, &key, &position)) {
    const u8* b = static_cast<const u8*>(key.address);
    keys.emplace_back(b, b + key.length);
  }
  if (order != nullptr) hx_strand_order_iterator_destroy(order);
  return keys;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::atomic<u32> copies_left{0};
u64 failing_copy(hx_strand_system* copy, const hx_block* key, const hx_block* user_data,
                 const std::vector<hx_block>& segments, log_object* log, hx_strand** out) {
  if (copies_left.fetch_sub(1) == 0) return es_create(ZN_ERROR_STORE_IO, "Injected copy failure.");
  return hx_strand_create_no_flush(copy, key, user_data, segments, log, out);
}

// A sub-tree with the BLOB space a defragmentation needs.
class BlobDefrag : public hx_disk_test::MemoryScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    if (IsSkipped()) return;
    file_initialise();
    settings_ = zn_blob_store_testing::small_settings();
    blob_dir_ = dir_ + "/blobs/";
    space_ = zn_blob_space_create(16, kTagWidth, nullptr);
    statistics_ = zn_statistics_create();
  }
  void TearDown() override {
    zn_blob_defrag_set_copy_function(nullptr);
    if (tree_ != nullptr) zn_blob_bplus_tree_close(tree_, nullptr);
    if (space_ != nullptr) zn_blob_space_destroy(space_);
    if (statistics_ != nullptr) zn_statistics_destroy(statistics_);
    if (settings_ != nullptr) zn_settings_destroy(settings_);
    hx_disk_test::ScratchTest::TearDown();
  }

  void open(bool create) {
    if (create) {
      ASSERT_EQ(code_of(zn_blob_bplus_tree_create_empty(blob_dir_.c_str(), kSubTree, settings_,
                                                        nullptr, nullptr)),
                0u);
    }
    ASSERT_EQ(code_of(zn_blob_bplus_tree_create(&tree_, nullptr, kSubTree, blob_dir_.c_str(),
                                                settings_, nullptr, statistics_, space_, 0,
                                                &Handler::call, &handler_)),
              0u);
    ASSERT_EQ(code_of(zn_blob_bplus_tree_open(tree_, nullptr)), 0u);
  }

  // `n` BLOBs with 1 to 4 records each, the records appended in rotation
  // so that each BLOB's strand is spread over the heap.
  void populate(u64 n) {
    std::vector<zn_blob_store*> stores(n, nullptr);
    for (u64 i = 0; i < n; i++) {
      Header h(zn_blob_store_testing::header_of(settings_, i));
      List first(zn_blob_store_testing::list_of(0, 2, static_cast<u8>(i)));
      ASSERT_EQ(code_of(zn_blob_bplus_tree_create_blob(tree_, h, first, nullptr, &stores[i])), 0u);
    }
    for (u64 round = 1; round < 4; round++) {
      for (u64 i = 0; i < n; i++) {
        if (i % 4 < round) continue;
        List more(zn_blob_store_testing::list_of(2 * round, 2, static_cast<u8>(i)));
        ASSERT_EQ(code_of(zn_blob_bplus_tree_write_blocklets(stores[i], 2 * round, more, nullptr)),
                  0u);
      }
    }
    for (zn_blob_store* s : stores) zn_blob_bplus_tree_free_blob_store(s);
    ASSERT_EQ(code_of(zn_blob_bplus_tree_flush(tree_, nullptr, true)), 0u);
  }

  u64 run_and_finish(log_object* log) {
    u64 es = zn_blob_bplus_tree_defrag_prepare(tree_, log);
    if (es) return es;
    es = zn_blob_bplus_tree_defrag_run(tree_, log);
    before_finish_ = snapshot(tree_->strands);
    return zn_blob_bplus_tree_defrag_finish(tree_, es, log);
  }

  void set_threads(u64 n) {
    zn_settings_set_integer(settings_, ZN_SETTING_BlobTreeDefragThreadCount, static_cast<i64>(n));
  }

  // Sets BLOB `tag`'s reference counts through its store.
  void write_counts(const Bytes& tag, u32 blob_count, log_object* log = nullptr) {
    zn_blob_store* store = nullptr;
    ASSERT_EQ(code_of(zn_blob_store_testing::open_store(tree_, tag, &store)), 0u);
    Header h(zn_blob_bplus_tree_store_get_header(store));
    zn_blob_header_set_reference_counts(h, blob_count,
                                        zn_blob_header_get_blocklet_reference_count(h));
    EXPECT_EQ(code_of(zn_blob_bplus_tree_write_header(store, h, false, log)), 0u);
    zn_blob_bplus_tree_free_blob_store(store);
  }

  void remove(const Bytes& tag, log_object* log = nullptr) {
    zn_blob_store* store = nullptr;
    ASSERT_EQ(code_of(zn_blob_store_testing::open_store(tree_, tag, &store)), 0u);
    bool deleted = false;
    EXPECT_EQ(code_of(zn_blob_bplus_tree_delete_blob(store, log, &deleted)), 0u);
    EXPECT_TRUE(deleted);
  }

  // The header of BLOB `tag` as a store reads it (version, BLOB count).
  std::pair<u32, u32> version_and_count(const Bytes& tag) {
    zn_blob_store* store = nullptr;
    EXPECT_EQ(code_of(zn_blob_store_testing::open_store(tree_, tag, &store)), 0u);
    if (store == nullptr) return {0, 0};
    Header h(zn_blob_bplus_tree_store_get_header(store));
    zn_blob_bplus_tree_free_blob_store(store);
    return {zn_blob_header_get_version(h), zn_blob_header_get_blob_reference_count(h)};
  }

  zn_settings* settings_ = nullptr;
  std::string blob_dir_;
  Handler handler_;
  zn_blob_space* space_ = nullptr;
  zn_statistics* statistics_ = nullptr;
  zn_blob_bplus_tree* tree_ = nullptr;
  Snapshot before_finish_;              // the live sub-tree when the run ended
  zn_progress_testing::StepHook step_;  // the worker's progress step
  hx_disk_test::CapturedLog quiet_;     // for the runs whose lines no test reads
};

// Every BLOB comes back with the same bytes and index entry; with one
// worker the copy lies in the old heap order; nothing is left beside D.
TEST_F(BlobDefrag, TheCopyHoldsEveryBlobInHeapOrder) {
  for (u64 threads : {1u, 2u, 4u}) {
    SCOPED_TRACE(threads);
    if (tree_ != nullptr) zn_blob_bplus_tree_close(tree_, nullptr);
    tree_ = nullptr;
    hx_disk_test::remove_tree(blob_dir_);
    open(true);
    populate(60);
    u64 old_size = 0;
    ASSERT_EQ(code_of(hx_strand_system_get_size(tree_->strands, &old_size)), 0u);
    const i64 disk_before = zn_statistics_get(statistics_, ZN_STAT_DISK);
    const Snapshot before = snapshot(tree_->strands);
    const std::vector<Bytes> order = heap_order(tree_->strands);
    set_threads(threads);
    hx_disk_test::CapturedLog log;
    ASSERT_EQ(code_of(run_and_finish(log.get())), 0u);
    EXPECT_TRUE(log.has(LOG_NOTICE, "Defragging BLOB sub-tree 0x00000005 (with " +
                                        std::to_string(threads) + " threads)"));

    const Snapshot after = snapshot(tree_->strands);
    EXPECT_EQ(after, before);
    if (threads == 1) {
      u64 last = 0;
      for (const Bytes& key : order) {
        EXPECT_GT(after.at(key).address, last);
        last = after.at(key).address;
      }
    }
    EXPECT_FALSE(is_directory(dir_ + "/blobs/00000005_defrag"));
    EXPECT_FALSE(is_directory(dir_ + "/blobs/00000005_temp"));
    EXPECT_TRUE(zn_blob_bplus_tree_is_available(tree_));
    EXPECT_FALSE(zn_blob_bplus_tree_defrag_is_active(tree_));
    // The disk statistic counts the new files instead of the old.
    u64 size = 0;
    ASSERT_EQ(code_of(hx_strand_system_get_size(tree_->strands, &size)), 0u);
    EXPECT_EQ(zn_statistics_get(statistics_, ZN_STAT_DISK) - disk_before,
              static_cast<i64>(size) - static_cast<i64>(old_size));
  }
  EXPECT_EQ(handler_.calls, 0u);
}

// Header writes and deletes made while the copy runs, before, at and after
// the entry being copied, are in the swapped sub-tree: it equals the live
// one as the run left it. Both ways of writing a count: the heap's header
// rewritten, or (counts not kept in the heap) the index entry alone.
TEST_F(BlobDefrag, ChangesDuringTheCopyAreInTheSwappedSubTree) {
  for (i64 in_heap : {1, 0}) {
    SCOPED_TRACE(in_heap);
    if (tree_ != nullptr) zn_blob_bplus_tree_close(tree_, nullptr);
    tree_ = nullptr;
    hx_disk_test::remove_tree(blob_dir_);
    zn_settings_set_integer(settings_, ZN_SETTING_StoreBlobReferenceCountsInHeap, in_heap);
    open(true);
    populate(24);
    const std::vector<Bytes> order = heap_order(tree_->strands);
    constexpr u64 k = 12;
    set_threads(1);
    hx_disk_test::CapturedLog log;
    step_.at = [&](u64 position) {
      if (position == k) {
        write_counts(order[2], 5);  // copied: mirrored, twice
        write_counts(order[2], 6);
        write_counts(order[k], 7);   // claimed, not copied: the worker copies it
        write_counts(order[20], 8);  // not reached
        remove(order[1]);            // copied: the copy is deleted
        remove(order[21]);           // not reached: skipped
      }
      if (position == k + 2) remove(order[k + 2], log.get());  // claimed: skipped
    };
    ASSERT_EQ(code_of(run_and_finish(log.get())), 0u);
    step_.at = nullptr;

    EXPECT_EQ(snapshot(tree_->strands), before_finish_);
    EXPECT_EQ(before_finish_.size(), 21u);
    EXPECT_EQ(version_and_count(order[2]).second, 6u);
    EXPECT_EQ(version_and_count(order[k]).second, 7u);
    EXPECT_EQ(version_and_count(order[20]).second, 8u);
    for (u64 gone : {u64{1}, u64{21}, k + 2}) EXPECT_EQ(before_finish_.count(order[gone]), 0u);
    EXPECT_TRUE(log.has(LOG_INFORMATION, "A copy of strand "));
    EXPECT_TRUE(
        log.has(LOG_INFORMATION, "Strand at " + std::to_string(k + 2) + " has been deleted."));
    EXPECT_TRUE(log.has(LOG_INFORMATION, "Strand at 21 has been deleted."));
  }
  EXPECT_EQ(handler_.calls, 0u);
}

// Version 1 and 2 BLOBs of an old sub-tree: a header write takes the
// replace path, which must reach the copy like a write, else the swap
// brings back the old header and its counts.
void put_be(Bytes& b, u64 value, int width) {
  for (int i = width - 1; i >= 0; i--) b.push_back(static_cast<u8>(value >> (8 * i)));
}

// A version 1 (41 bytes) or 2 (81 bytes) fixed part from the layout
// table, BLOB count `references`, one blocklet reference.
Bytes old_fixed(u32 version, u64 length, u64 blocklets, u32 references) {
  Bytes b = {0xEA, 0xEB, 0xE8, 0x4E};
  put_be(b, version, 4);
  put_be(b, length, 8);
  put_be(b, blocklets, 8);
  put_be(b, references, 4);
  b.push_back(0x80);  // "Support non-linear"
  put_be(b, 1, 4);    // unique clusters
  put_be(b, 1, 4);    // lowest
  put_be(b, 1, 4);    // highest
  if (version == 2) {
    put_be(b, 77, 8);
    b.resize(81, 0);
  }
  return b;
}

// Sub-tree kSubTree below `blobs` as an older release wrote it: `n` BLOBs,
// each its old head (fixed part, tag, MD5) and one record of three
// blocklets with lengths.
void write_old_subtree(const std::string& blobs, u32 version, u32 n) {
  const std::string sub = blobs + "00000005";
  ASSERT_EQ(mkdir(blobs.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  const hx_strand_heap_params heap{256, 16, 4};
  const u32 width = version == 1 ? 41 : 81;
  u64 size = 0;
  ASSERT_EQ(code_of(hx_strand_system_create(sub.c_str(), nullptr, nullptr, "blob", kTagWidth, width,
                                            1024, heap, nullptr, nullptr, &size)),
            0u);
  hx_strand_system* old = nullptr;
  ASSERT_EQ(code_of(hx_strand_system_open(&old, sub.c_str(), nullptr, "blob", kTagWidth, "old", 16,
                                          16, heap, nullptr, nullptr)),
            0u);
  for (u32 i = 0; i < n; i++) {
    const Bytes tag = zn_blob_store_testing::tag_of(i);
    const Bytes fixed = old_fixed(version, 3 * 4096, 3, 1);
    Bytes head = fixed;
    head.insert(head.end(), tag.begin(), tag.end());
    head.resize(head.size() + 16);
    sf_md5_buffer(head.data(), head.size() - 16, head.data() + head.size() - 16);
    List three(zn_blob_store_testing::list_of(0, 3, static_cast<u8>(i)));
    Bytes elements(zn_blob_blocklet_list_serialised_size(three));
    u8* cursor = elements.data();
    zn_blob_blocklet_list_serialise(three, &cursor);
    Bytes record;
    zn_blob_record_encode(elements.data(), 3, 29, &record);
    hx_block k{const_cast<u8*>(tag.data()), tag.size()};
    hx_block u{const_cast<u8*>(fixed.data()), fixed.size()};
    hx_strand* s = nullptr;
    ASSERT_EQ(code_of(hx_strand_create(
                  old, &k, &u,
                  {hx_block{head.data(), head.size()}, hx_block{record.data(), record.size()}},
                  nullptr, &s)),
              0u);
    hx_strand_close(s);
  }
  ASSERT_EQ(code_of(hx_strand_system_close(old, nullptr, nullptr)), 0u);
}

TEST_F(BlobDefrag, OldVersionWritesDuringTheCopyAreInTheSwappedSubTree) {
  for (u32 version : {1u, 2u}) {
    SCOPED_TRACE(version);
    if (tree_ != nullptr) zn_blob_bplus_tree_close(tree_, nullptr);
    tree_ = nullptr;
    hx_disk_test::remove_tree(blob_dir_);
    zn_settings_set_integer(settings_, ZN_SETTING_BLOBIndexBplusNodeSize_, 1024);
    write_old_subtree(blob_dir_, version, 8);
    open(false);
    const std::vector<Bytes> order = heap_order(tree_->strands);
    set_threads(1);
    step_.at = [&](u64 position) {
      if (position == 4) {
        write_counts(order[1], 9);   // copied: replaced on the copy too
        write_counts(order[6], 10);  // not reached
        remove(order[2]);
      }
    };
    ASSERT_EQ(code_of(run_and_finish(quiet_.get())), 0u);
    step_.at = nullptr;

    EXPECT_EQ(snapshot(tree_->strands), before_finish_);
    EXPECT_EQ(version_and_count(order[1]), std::make_pair(3u, 9u));
    EXPECT_EQ(version_and_count(order[6]), std::make_pair(3u, 10u));
    EXPECT_EQ(version_and_count(order[0]), std::make_pair(version, 1u));
    EXPECT_EQ(before_finish_.count(order[2]), 0u);
    // The records still follow the replaced head.
    zn_blob_store* store = nullptr;
    ASSERT_EQ(code_of(zn_blob_store_testing::open_store(tree_, order[1], &store)), 0u);
    List all(zn_blob_blocklet_list_create(8, true));
    EXPECT_EQ(code_of(zn_blob_store_testing::read_all(store, all)), 0u);
    EXPECT_EQ(zn_blob_blocklet_list_get_count(all), 3u);
    zn_blob_bplus_tree_free_blob_store(store);
  }
}

// A copy that fails midway, or a cancel: the error comes back, the live
// sub-tree is as it was and open, and the copy is gone.
TEST_F(BlobDefrag, AFailureLeavesTheLiveSubTreeAsItWas) {
  struct Case {
    const char* name;
    bool fail_copy;  // else cancelled at the progress step
    u32 code;
    const char* text;  // in the error's text
  };
  const Case cases[] = {{"copy fails", true, ZN_ERROR_STORE_IO, "Injected copy failure."},
                        {"cancelled", false, ZN_ERROR_CANCELLED, "Operation has been terminated."}};
  open(true);
  populate(30);
  const Snapshot before = snapshot(tree_->strands);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_threads(2);
    copies_left = 10;
    if (c.fail_copy) zn_blob_defrag_set_copy_function(failing_copy);
    // The workers are stopped as a stopping server stops them: their
    // own flags, seen by the real cancel check of the next step.
    step_.at = [&](u64 position) {
      if (!c.fail_copy && position >= 7) zn_progress_testing::stop_here();
    };
    hx_disk_test::CapturedLog log;
    const u64 es = run_and_finish(log.get());
    EXPECT_EQ(code_of(es_copy(es)), c.code);
    EXPECT_NE(zn_blob_store_testing::text_of(es).find(c.text), std::string::npos);
    zn_blob_defrag_set_copy_function(nullptr);
    step_.at = nullptr;

    EXPECT_EQ(snapshot(tree_->strands), before);
    EXPECT_TRUE(zn_blob_bplus_tree_is_available(tree_));
    EXPECT_FALSE(zn_blob_bplus_tree_defrag_is_active(tree_));
    EXPECT_FALSE(is_directory(dir_ + "/blobs/00000005_defrag"));
    EXPECT_FALSE(is_directory(dir_ + "/blobs/00000005_temp"));
  }
  // And the next one goes through.
  EXPECT_EQ(code_of(run_and_finish(quiet_.get())), 0u);
  EXPECT_EQ(snapshot(tree_->strands), before);
  EXPECT_EQ(handler_.calls, 0u);
}

// Damage found between the copy and the swap: no swap (17), the copy
// goes, the corrupt sub-tree is left for its repair.
TEST_F(BlobDefrag, ASubTreeCorruptBeforeTheSwapIsNotSwapped) {
  open(true);
  populate(12);
  const Snapshot before = snapshot(tree_->strands);
  ASSERT_EQ(code_of(zn_blob_bplus_tree_defrag_prepare(tree_, quiet_.get())), 0u);
  const u64 es = zn_blob_bplus_tree_defrag_run(tree_, quiet_.get());
  ASSERT_EQ(code_of(zn_blob_bplus_tree_lock(tree_, ZN_BLOB_TREE_EXCLUSIVE, nullptr)), 0u);
  const u64 damage = zn_blob_bplus_tree_classify(
      tree_, es_create(ZN_BLOB_CORRUPTION_DATA, "damage planted by the test"), ZN_BLOB_TREE_IN_USE,
      nullptr);
  code_of(zn_blob_bplus_tree_finish(tree_, ZN_BLOB_TREE_EXCLUSIVE, ZN_BLOB_TREE_NO_FLUSH, nullptr,
                                    damage, nullptr));
  EXPECT_EQ(code_of(zn_blob_bplus_tree_defrag_finish(tree_, es, quiet_.get())),
            ZN_ERROR_TEMPORARILY_UNAVAILABLE);
  EXPECT_EQ(snapshot(tree_->strands), before);
  EXPECT_EQ(tree_->corruption_code.load(), ZN_BLOB_CORRUPTION_DATA);
  EXPECT_EQ(handler_.calls, 1u);
  EXPECT_FALSE(zn_blob_bplus_tree_defrag_is_active(tree_));
  EXPECT_FALSE(is_directory(dir_ + "/blobs/00000005_defrag"));
}

// Writers and deleters on their own thread while four workers copy: the
// swapped sub-tree is the live one as they left it, whatever the order.
TEST_F(BlobDefrag, WritersOnAnotherThreadReachTheCopy) {
  open(true);
  populate(80);
  const std::vector<Bytes> order = heap_order(tree_->strands);
  set_threads(4);
  ASSERT_EQ(code_of(zn_blob_bplus_tree_defrag_prepare(tree_, quiet_.get())), 0u);
  std::thread writer([&] {
    for (u64 i = 0; i < order.size(); i += 3) {
      const u8* tag = order[i].data();
      zn_blob_record* r = zn_blob_space_reference(space_, tag);
      zn_blob_space_lock(space_, r, tag, ZN_BLOB_LOCK_WRITE);
      if (i % 2 == 0) {
        write_counts(order[i], static_cast<u32>(100 + i));
      } else {
        remove(order[i]);
      }
      zn_blob_space_unlock(space_, r, tag, ZN_BLOB_LOCK_WRITE);
      zn_blob_space_release(space_, r, tag);
    }
  });
  u64 es = zn_blob_bplus_tree_defrag_run(tree_, quiet_.get());
  writer.join();
  before_finish_ = snapshot(tree_->strands);
  ASSERT_EQ(code_of(zn_blob_bplus_tree_defrag_finish(tree_, es, quiet_.get())), 0u);
  EXPECT_EQ(snapshot(tree_->strands), before_finish_);
  for (u64 i = 0; i < order.size(); i += 6) {
    EXPECT_EQ(version_and_count(order[i]).second, 100 + i);
  }
  EXPECT_EQ(handler_.calls, 0u);
}

// What prepare's mark and exclusive access keep away is asserted: a new
// BLOB or new records would be missing from the copy, and a sub-tree
// closed under a defragmentation would leave its copy open.
class BlobDefragDeathTest : public BlobDefrag {};

TEST_F(BlobDefragDeathTest, ChangesTheCopyWouldMissAssert) {
  open(true);
  populate(4);
  zn_blob_store* store = nullptr;
  ASSERT_EQ(
      code_of(zn_blob_store_testing::open_store(tree_, zn_blob_store_testing::tag_of(1), &store)),
      0u);
  ASSERT_EQ(code_of(zn_blob_bplus_tree_defrag_prepare(tree_, quiet_.get())), 0u);
  Header h(zn_blob_store_testing::header_of(settings_, 99));
  zn_blob_store* created = nullptr;
  EXPECT_DEATH(zn_blob_bplus_tree_create_blob(tree_, h, nullptr, nullptr, &created),
               "BLOB created in a sub-tree under defragmentation\\.");
  List more(zn_blob_store_testing::list_of(8, 2));
  EXPECT_DEATH(zn_blob_bplus_tree_write_blocklets(store, 8, more, nullptr),
               "BLOB data written to a sub-tree under defragmentation\\.");
  zn_blob_bplus_tree_free_blob_store(store);
  EXPECT_DEATH(zn_blob_bplus_tree_close(tree_, nullptr),
               "outstanding defragmentation operation\\.");
  EXPECT_EQ(code_of(zn_blob_bplus_tree_defrag_finish(
                tree_, es_create(ZN_ERROR_CANCELLED, "Stopped by the test."), quiet_.get())),
            ZN_ERROR_CANCELLED);
}

TEST_F(BlobDefrag, WithoutABlobSpaceNothingIsDone) {
  ASSERT_EQ(code_of(zn_blob_bplus_tree_create_empty(blob_dir_.c_str(), kSubTree, settings_, nullptr,
                                                    nullptr)),
            0u);
  ASSERT_EQ(
      code_of(zn_blob_bplus_tree_create(&tree_, nullptr, kSubTree, blob_dir_.c_str(), settings_,
                                        nullptr, nullptr, nullptr, 0, &Handler::call, &handler_)),
      0u);
  ASSERT_EQ(code_of(zn_blob_bplus_tree_open(tree_, nullptr)), 0u);
  u64 es = zn_blob_bplus_tree_defrag_prepare(tree_, nullptr);
  EXPECT_EQ(zn_blob_store_testing::text_of(es_copy(es)),
            "Can not run defragmentation: no BLOB space object.");
  EXPECT_EQ(code_of(es), ZN_ERROR_NOT_SUPPORTED);
  EXPECT_FALSE(zn_blob_bplus_tree_defrag_is_active(tree_));
}

}  // namespace zn_blob_defrag_test
}  // namespace
