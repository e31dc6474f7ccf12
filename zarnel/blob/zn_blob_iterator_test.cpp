// BLOB iterators over two sub-trees that both hold instances of one tag:
// what each mode returns, in which order, with both sub-trees available
// and with the second one corrupt; the epoch check of a fail-mode
// iterator; the journal iterator; the sub-tree scan's retry.
#include "zarnel/blob/zn_blob_iterator.h"

#include <sys/stat.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_mutex.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_space.h"
#include "zarnel/blob/zn_blob_tree_testing.h"
#include "zarnel/journal/zn_journal.h"
#include "zarnel/journal/zn_master_journal.h"

namespace {
namespace zn_blob_iterator_test {

using zn_blob_tree_testing::Bytes;
using zn_blob_tree_testing::code_of;
using zn_blob_tree_testing::Instance;
using zn_blob_tree_testing::tag_of;
using zn_blob_tree_testing::text_of;

// Tags: A has two instances in sub-tree 0 and one in sub-tree 1; B is
// being deleted (BLOB count 0) in sub-tree 1; the zero tag holds a
// cancelled BLOB in sub-tree 0; C, in sub-tree 1, is marked "Possibly
// Corrupt"; D is stored nowhere.
const Bytes kA = tag_of(10), kB = tag_of(20), kC = tag_of(30), kD = tag_of(40);

class BlobIterator : public zn_blob_tree_testing::TreeFixture {
 protected:
  void SetUp() override {
    TreeFixture::SetUp();
    if (IsSkipped()) return;
    make(2, false);
    add("A0a", 0, kA, 0, 1);
    add("A0b", 0, kA, 0, 1);
    add("A1", 1, kA, 0, 1);
    add("B1", 1, kB, 0, 0);
    add("Z0", 0, Bytes(16, 0), ZN_BLOB_FLAG_CANCELLED, 1);
    add("C1", 1, kC, ZN_BLOB_FLAG_POSSIBLY_CORRUPT, 1);
  }

  // Each instance has its own number of blocklets, so its length names it.
  void add(const std::string& name, u32 sub, const Bytes& tag, u32 flags, u32 blob_count) {
    Instance in;
    in.tag = tag;
    in.flags = flags;
    in.blob_count = blob_count;
    in.blocklets = names_.size() + 1;
    names_[4096 * in.blocklets] = name;
    put(sub, in);
  }

  // The names of what the iterator returns, then "|" and the final code;
  // BLOB objects (with the lock asked for) or headers.
  // `alone`: no other thread holds a tag meanwhile (protections are
  // then checked as gone at the end).
  std::string walk(zn_blob_iterator* it, bool objects, u32 lock = ZN_BLOB_LOCK_UNLOCKED,
                   bool alone = true) {
    std::string out;
    u32 code = 0;
    for (int guard = 0; guard < 20; guard++) {
      u64 length = 0;
      if (objects) {
        zn_blob* blob = nullptr;
        code = code_of(zn_blob_iterator_next(it, log_.get(), &blob));
        if (code != 0 || blob == nullptr) break;
        length = zn_blob_get_length(blob);
        EXPECT_EQ(zn_blob_get_lock_type(blob), lock);
        zn_blob_destroy(blob);
      } else {
        zn_blob_header* h = nullptr;
        u64 address = 0;
        code = code_of(zn_blob_iterator_next_header(it, log_.get(), &h, &address));
        if (code != 0 || h == nullptr) break;
        EXPECT_NE(address, ~0ull);
        length = zn_blob_header_get_length(h);
        zn_blob_header_destroy(h);
      }
      out += (out.empty() ? "" : " ") + names_[length];
    }
    zn_blob_iterator_destroy(it);
    if (alone) expect_nothing_referenced();
    return out + "|" + std::to_string(code);
  }

  // Every protection went with the BLOBs or the iterators.
  void expect_nothing_referenced() {
    zn_blob_space_counts counts;
    zn_blob_space_get_counts(tree_->space, &counts);
    EXPECT_EQ(counts.referenced_tags, 0u);
  }

  std::map<u64, std::string> names_;  // length → name
};

struct Mode {
  const char* name;
  zn_blob_iterator* (*create)(zn_blob_tree*, u32 lock);
  const char* available;  // what it returns with both sub-trees available
  const char* degraded;   // ... with sub-tree 1 corrupt
};

zn_blob_iterator* list_of_tags(zn_blob_tree* tree, u32 lock) {
  Bytes tags = kA;
  tags.insert(tags.end(), kD.begin(), kD.end());
  tags.insert(tags.end(), kC.begin(), kC.end());
  return zn_blob_iterator_create_list(tree, tags.data(), 3, lock);
}

const std::vector<Mode> kModes = {
    {"0 deletes in progress",
     [](zn_blob_tree* t, u32 l) { return zn_blob_iterator_create_skip_unavailable(t, nullptr, l); },
     "B1|0", "|17"},
    {"1 from a tag",
     [](zn_blob_tree* t, u32 l) { return zn_blob_iterator_create_from_tag(t, nullptr, l); },
     "A0a A0b A1 C1|0", "|17"},
    {"1 from tag C",
     [](zn_blob_tree* t, u32 l) { return zn_blob_iterator_create_from_tag(t, kC.data(), l); },
     "C1|0", "|17"},
    {"2 cancelled", [](zn_blob_tree* t, u32 l) { return zn_blob_iterator_create_cancelled(t, l); },
     "Z0|0", "|17"},
    {"3 forward",
     [](zn_blob_tree* t, u32 l) {
       return zn_blob_iterator_create_for_tag(t, kA.data(), l, ZN_BLOB_ITERATOR_FORWARD);
     },
     "A0a A0b A1|0", "|17"},
    {"3 reverse",
     [](zn_blob_tree* t, u32 l) {
       return zn_blob_iterator_create_for_tag(t, kA.data(), l, ZN_BLOB_ITERATOR_REVERSE);
     },
     "A0b A0a A1|0", "|17"},
    {"3 forward, skipping",
     [](zn_blob_tree* t, u32 l) {
       return zn_blob_iterator_create_for_tag_skip_unavailable(t, kA.data(), l,
                                                               ZN_BLOB_ITERATOR_FORWARD);
     },
     "A0a A0b A1|0", "A0a A0b|17"},
    {"3 reverse, skipping",
     [](zn_blob_tree* t, u32 l) {
       return zn_blob_iterator_create_for_tag_skip_unavailable(t, kA.data(), l,
                                                               ZN_BLOB_ITERATOR_REVERSE);
     },
     "A0b A0a A1|0", "A0b A0a|17"},
    {"4 each tag once",
     [](zn_blob_tree* t, u32 l) { return zn_blob_iterator_create_all(t, nullptr, l); }, "A0a C1|0",
     "|17"},
    {"5 a list of tags", list_of_tags, "A0a C1|0", "|17"},
    {"6 flagged",
     [](zn_blob_tree* t, u32 l) {
       return zn_blob_iterator_create_flagged(t, nullptr, l, ZN_BLOB_FLAG_POSSIBLY_CORRUPT, 1);
     },
     "C1|0", "|17"},
    {"6 not flagged",
     [](zn_blob_tree* t, u32 l) {
       return zn_blob_iterator_create_flagged(t, nullptr, l, ZN_BLOB_FLAG_POSSIBLY_CORRUPT, 0);
     },
     "Z0 A0a A0b A1|0", "|17"},
};

TEST_F(BlobIterator, ModesWithBothSubTreesAvailable) {
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(walk(m.create(tree_, ZN_BLOB_LOCK_READ), true, ZN_BLOB_LOCK_READ), m.available);
    EXPECT_EQ(walk(m.create(tree_, ZN_BLOB_LOCK_UNLOCKED), false), m.available);
  }
  EXPECT_TRUE(log_.has(LOG_WARNING, "BLOB tree list iterator skipped missing BLOB: 7A"));
}

TEST_F(BlobIterator, ModesWithTheSecondSubTreeCorrupt) {
  corrupt(1);
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(walk(m.create(tree_, ZN_BLOB_LOCK_READ), true, ZN_BLOB_LOCK_READ), m.degraded);
    EXPECT_EQ(walk(m.create(tree_, ZN_BLOB_LOCK_UNLOCKED), false), m.degraded);
  }
}

TEST_F(BlobIterator, AnEmptyTreeEndsAtOnceInBothModes) {
  TearDown();
  TreeFixture::SetUp();
  make(2, false);
  EXPECT_EQ(walk(zn_blob_iterator_create_from_tag(tree_, nullptr, 1), true, 1), "|0");
  EXPECT_EQ(walk(zn_blob_iterator_create_skip_unavailable(tree_, nullptr, 1), true, 1), "|0");
}

// A sub-tree lost and given back between two steps: what came before may
// have missed BLOBs, so a fail-mode iterator says so.
TEST_F(BlobIterator, AnEpochChangeFailsTheNextStep) {
  zn_blob_iterator* it = zn_blob_iterator_create_from_tag(tree_, nullptr, ZN_BLOB_LOCK_READ);
  zn_blob* blob = nullptr;
  ASSERT_EQ(code_of(zn_blob_iterator_next(it, nullptr, &blob)), 0u);
  ASSERT_NE(blob, nullptr);
  zn_blob_destroy(blob);
  hx_mutex_lock(tree_->mutex);
  tree_->epoch++;
  hx_mutex_unlock(tree_->mutex);
  const u64 es = zn_blob_iterator_next(it, nullptr, &blob);
  EXPECT_EQ(es_code_or_zero(es), ZN_ERROR_TEMPORARILY_UNAVAILABLE);
  EXPECT_NE(text_of(es).find("BLOB tree is temporarily unavailable."), std::string::npos);
  EXPECT_EQ(blob, nullptr);
  zn_blob_iterator_destroy(it);
}

// A sub-tree added while an iterator runs is covered from its current tag.
TEST_F(BlobIterator, ASubTreeAddedMeanwhileIsCovered) {
  zn_blob_iterator* it = zn_blob_iterator_create_from_tag(tree_, nullptr, 0);
  zn_blob_header* h = nullptr;
  ASSERT_EQ(code_of(zn_blob_iterator_next_header(it, nullptr, &h, nullptr)), 0u);
  zn_blob_header_destroy(h);
  ASSERT_EQ(code_of(zn_blob_tree_grow(tree_, nullptr, 3)), 0u);
  add("D2", 2, kD, 0, 1);
  u64 seen = 1;
  for (;;) {
    ASSERT_EQ(code_of(zn_blob_iterator_next_header(it, nullptr, &h, nullptr)), 0u);
    if (h == nullptr) break;
    seen++;
    zn_blob_header_destroy(h);
  }
  EXPECT_EQ(seen, 5u);  // A0a A0b A1 C1 D2
  EXPECT_EQ(zn_blob_iterator_get_count(it), 5u);
  zn_blob_iterator_destroy(it);
}

// An iterator that waited for a tag's lock while a writer deleted the
// entry it stood on reads the tag's entries again: it returns what is
// there after the writer, never the deleted instance.
TEST_F(BlobIterator, AnEntryDeletedWhileTheLockWaitedIsNotReturned) {
  zn_blob_record* writer = zn_blob_tree_protect_tag(tree_, kA.data(), ZN_BLOB_LOCK_WRITE);
  std::string got;
  std::thread reader([&] {
    got = walk(zn_blob_iterator_create_from_tag(tree_, nullptr, ZN_BLOB_LOCK_READ), true,
               ZN_BLOB_LOCK_READ, false);
  });
  // The reader's lock request is counted on the tag's record while it waits.
  for (;;) {
    zn_blob_record_counts c;
    zn_blob_space_get_record_counts(tree_->space, writer, &c);
    if (c.lock_count == 2) break;
    std::this_thread::yield();
  }
  zn_blob_bplus_tree_iterator* at = nullptr;
  ASSERT_EQ(code_of(zn_blob_bplus_tree_iterator_create(tree_->sub_trees[0], ZN_BLOB_ITERATE_TAG,
                                                       ZN_BLOB_FORWARD, kA.data(), nullptr, &at)),
            0u);
  zn_blob_store* first = nullptr;
  ASSERT_EQ(code_of(zn_blob_bplus_tree_open_blob_store(at, nullptr, &first)), 0u);
  zn_blob_bplus_tree_iterator_destroy(at);
  bool deleted = false;
  ASSERT_EQ(code_of(zn_blob_bplus_tree_delete_blob(first, nullptr, &deleted)), 0u);
  EXPECT_TRUE(deleted);
  zn_blob_tree_unprotect_tag(tree_, writer, kA.data(), ZN_BLOB_LOCK_WRITE);
  reader.join();
  EXPECT_EQ(got, "A0b A1 C1|0");
  expect_nothing_referenced();
}

// The master journal of a store root beside the tree: a journal file the
// previous run left with A, D and C lists them; with its directory gone
// the journal is incomplete and every BLOB is iterated.
TEST_F(BlobIterator, JournalIteratorFindsItsTagsOrEverything) {
  const std::string root = dir_ + "/store/";
  const std::string journals = root + "journal/";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(journals.c_str(), 0755), 0);
  zn_journal* left = nullptr;
  ASSERT_EQ(code_of(zn_journal_open((journals + "0000.dat").c_str(), nullptr, settings_,
                                    statistics_, false, &left)),
            0u);
  for (const Bytes& tag : {kA, kD, kC})
    ASSERT_EQ(code_of(zn_journal_add_blob(left, nullptr, tag.data())), 0u);
  ASSERT_EQ(code_of(zn_journal_close(left, nullptr, false)), 0u);
  hx_quarantine* quarantine = nullptr;
  ASSERT_EQ(code_of(hx_quarantine_create(nullptr, 0, (dir_ + "/quarantine").c_str(), 1 << 20,
                                         HX_QUARANTINE_EVENTS_UNLIMITED, &quarantine)),
            0u);
  const std::string states_file = root + "states.dat";
  auto open_master = [&](zn_master_journal** out) {
    return zn_master_journal_create(nullptr, root.c_str(), settings_, statistics_, states_,
                                    states_file.c_str(), quarantine, out);
  };

  zn_master_journal* master = nullptr;
  ASSERT_EQ(code_of(open_master(&master)), 0u);
  zn_blob_iterator* it = nullptr;
  ASSERT_EQ(code_of(zn_blob_iterator_create_journal(tree_, master, nullptr, 0, nullptr, &it)), 0u);
  EXPECT_EQ(zn_blob_iterator_get_mode(it), 5u);
  EXPECT_EQ(zn_blob_iterator_get_total(it), 3u);
  ASSERT_EQ(code_of(zn_master_journal_destroy(master, nullptr)), 0u);
  EXPECT_EQ(walk(it, true), "A0a C1|0") << "the list outlives the journal";

  hx_disk_test::remove_tree(journals);
  ASSERT_EQ(code_of(open_master(&master)), 0u);
  ASSERT_EQ(code_of(zn_blob_iterator_create_journal(tree_, master, nullptr, 0, nullptr, &it)), 0u);
  EXPECT_EQ(zn_blob_iterator_get_mode(it), 4u);
  EXPECT_EQ(walk(it, true), "A0a C1|0");
  ASSERT_EQ(code_of(zn_master_journal_destroy(master, nullptr)), 0u);
  hx_quarantine_destroy(quarantine);
}

TEST_F(BlobIterator, ScanOfASubTree) {
  zn_blob_bplus_tree_iterator* scan = nullptr;
  ASSERT_EQ(code_of(zn_blob_tree_scan_sub_tree(tree_, nullptr, 1, &scan)), 0u);
  ASSERT_NE(scan, nullptr);
  EXPECT_TRUE(zn_blob_bplus_tree_has_scan_iterators(tree_->sub_trees[1]));
  zn_blob_bplus_tree_iterator_destroy(scan);
  u64 es = zn_blob_tree_scan_sub_tree(tree_, nullptr, 2, &scan);
  EXPECT_EQ(es_code_or_zero(es), ZN_ERROR_INTERNAL);
  EXPECT_NE(text_of(es).find("Missing BLOB sub-tree."), std::string::npos);
  // A corrupt sub-tree is asked again until the operation is cancelled.
  corrupt(1);
  volatile u8 terminate = 1;
  ms_set_thread_terminate_flag(&terminate);
  es = zn_blob_tree_scan_sub_tree(tree_, nullptr, 1, &scan);
  ms_set_thread_terminate_flag(nullptr);
  EXPECT_EQ(es_code_or_zero(es), ZN_ERROR_CANCELLED);
  es_free(es);
  EXPECT_EQ(scan, nullptr);
}

}  // namespace zn_blob_iterator_test
}  // namespace
