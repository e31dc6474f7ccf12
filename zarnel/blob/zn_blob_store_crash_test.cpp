// The BLOB store under crashes. A child opens the sub-tree, makes one
// change (a BLOB created, a header rewritten or replaced under a new tag,
// a record appended and flushed, a BLOB deleted) and closes it, ended at
// each file operation in turn: killed there, or cut off by a power cut
// that keeps, drops or tears what was written since the last sync.
// Reopened, the sub-tree holds every BLOB of before, or of after the
// change, each reading back whole; a run that returned success shows the
// state after. The same steps failing with EIO or ENOSPC give the
// operation an error of the store's codes and leave the sub-tree usable
// or cleanly unavailable (17).
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/blob/zn_blob_store_testing.h"

namespace {
namespace zn_blob_store_crash_test {

using zn_blob_store_testing::Bytes;
using zn_blob_store_testing::code_of;
using zn_blob_store_testing::Handler;
using zn_blob_store_testing::Header;
using zn_blob_store_testing::header_of;
using zn_blob_store_testing::List;
using zn_blob_store_testing::list_of;
using zn_blob_store_testing::open_store;
using zn_blob_store_testing::open_tree;
using zn_blob_store_testing::read_all;
using zn_blob_store_testing::serialised_list;
using zn_blob_store_testing::store_failure_code;
using zn_blob_store_testing::tag_of;

// What one BLOB reads back as: its header's length and its whole list.
struct Content {
  u64 length;
  Bytes list;  // the serialised elements
  bool operator==(const Content& o) const { return length == o.length && list == o.list; }
};
using State = std::map<Bytes, Content>;  // tag → the one instance of that tag

// BLOB n's content: header_of(n)'s length (or `length`) and the records
// (first, count) of list_of.
Content content_of(u64 n, const std::vector<std::pair<u64, u64>>& records, u64 length = 0) {
  List all(zn_blob_blocklet_list_create(8, true));
  for (const auto& r : records) {
    List one(list_of(r.first, r.second));
    zn_blob_blocklet_list_append_range(all, one, 0, 0);
  }
  return {length ? length : 1000 * n + 17, serialised_list(all)};
}

// The child's answers.
enum : int {
  kDone = 0,               // the change was made and acknowledged
  kNoOpen = 1,             // the sub-tree did not open
  kFailedUsable = 2,       // the change failed with a store code; the sub-tree still serves reads
  kFailedUnavailable = 3,  // ... and the sub-tree answers 17 from then on
  kFailedOddly = 4,        // a code outside the store's, or a read failing otherwise
};

class BlobStoreCrash : public hx_disk_test::MemoryScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    if (IsSkipped()) return;
    file_initialise();
    settings_ = zn_blob_store_testing::small_settings();
    root_ = dir_ + "/root";
    blob_dir_ = root_ + "/blobs/";
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    zn_blob_bplus_tree* tree = nullptr;
    ASSERT_EQ(code_of(open_tree(blob_dir_, settings_, &handler_, true, &tree)), 0u);
    // BLOB 1: records of 3 and 5; BLOB 2: one record of 3.
    for (u64 n : {1u, 2u}) {
      Header h(header_of(settings_, n));
      List l(list_of(0, 3));
      zn_blob_store* s = nullptr;
      ASSERT_EQ(code_of(zn_blob_bplus_tree_create_blob(tree, h, l, nullptr, &s)), 0u);
      if (n == 1) {
        List five(list_of(3, 5));
        ASSERT_EQ(code_of(zn_blob_bplus_tree_write_blocklets(s, 3, five, nullptr)), 0u);
      }
      zn_blob_bplus_tree_free_blob_store(s);
    }
    ASSERT_EQ(code_of(zn_blob_bplus_tree_flush(tree, nullptr, true)), 0u);
    zn_blob_bplus_tree_close(tree, nullptr);
    base_ = hx_crash::take_snapshot(root_);
    before_ = {{tag_of(1), content_of(1, {{0, 3}, {3, 5}})}, {tag_of(2), content_of(2, {{0, 3}})}};
  }
  void TearDown() override {
    if (settings_ != nullptr) zn_settings_destroy(settings_);
    hx_disk_test::ScratchTest::TearDown();
  }

  void setup() { hx_crash::write_image(root_, base_); }

  // Which of `states` the reopened sub-tree holds: 0, 1, ..., or -1 for
  // none; -2 when it opened unavailable (corrupt, 17). With
  // `heap_header_torn` a power cut may have torn the heap's header, which
  // the heap rewrites in place unsynced between syncs (its tear is below
  // a sector, which disks write whole): the sub-tree then opens
  // unavailable with a code, waiting for a repair, which is accepted.
  //
  // `torn` (empty for none) names the BLOB a power cut may have left with
  // a torn link: the heap links an appended segment to its strand by
  // rewriting the previous segment's header in place, so a tear there
  // leaves that BLOB's records unreadable (6, never a corruption code);
  // its content is then not compared. Like the heap header's, that tear is
  // inside a sector (the link's 8 bytes are 8-aligned at this block size),
  // which a disk writes whole; the harness tears at any byte.
  //
  // A BLOB is then created and every BLOB found read again: the blocks of
  // what survived must not be free.
  int state_found(const std::vector<State>& states, const std::string& what, bool heap_header_torn,
                  const Bytes& torn) {
    Handler handler;
    zn_blob_bplus_tree* tree = nullptr;
    const u64 es = open_tree(blob_dir_, settings_, &handler, false, &tree);
    const u32 code = es_code_or_zero(es);
    const std::string text = zn_blob_store_testing::text_of(es);
    int found = -1;
    bool torn_seen = false;
    if (code == ZN_ERROR_TEMPORARILY_UNAVAILABLE) {
      found = -2;
      if (!heap_header_torn || text.find("Disk heap header is damaged.") == std::string::npos) {
        ADD_FAILURE() << what << ": opens unavailable: " << text;
      }
    } else {
      EXPECT_EQ(code, 0u) << what << ": " << text;
    }
    if (code == 0) {
      State got;
      zn_blob_bplus_tree_iterator* it = nullptr;
      EXPECT_EQ(code_of(zn_blob_bplus_tree_iterator_create(tree, ZN_BLOB_ITERATE_FROM,
                                                           ZN_BLOB_FORWARD, nullptr, nullptr, &it)),
                0u);
      while (it != nullptr && !zn_blob_bplus_tree_iterator_at_end(it)) {
        const Bytes tag(zn_blob_bplus_tree_iterator_get_key(it),
                        zn_blob_bplus_tree_iterator_get_key(it) + 16);
        zn_blob_store* s = nullptr;
        EXPECT_EQ(code_of(zn_blob_bplus_tree_open_blob_store(it, nullptr, &s)), 0u) << what;
        if (s != nullptr) {
          List all(zn_blob_blocklet_list_create(8, true));
          const u64 read = read_all(s, all);
          const bool damaged = tag == torn && es_code_or_zero(read) == ZN_ERROR_CORRUPTION;
          if (!damaged) {
            EXPECT_EQ(es_code_or_zero(read), 0u)
                << what << ": " << zn_blob_store_testing::text_of(read);
          } else {
            es_free(read);
          }
          Header h(zn_blob_bplus_tree_store_get_header(s));
          EXPECT_EQ(got.count(tag), 0u) << what << ": two instances of one tag";
          got[tag] = {zn_blob_header_get_length(h), serialised_list(all)};
          if (damaged) torn_seen = true;
          zn_blob_bplus_tree_free_blob_store(s);
        }
        if (code_of(zn_blob_bplus_tree_iterator_next(it, nullptr)) != 0) break;
      }
      if (it != nullptr) zn_blob_bplus_tree_iterator_destroy(it);
      for (size_t i = 0; i < states.size() && found < 0; i++) {
        State want = states[i];
        if (torn_seen && want.count(torn) != 0) want[torn] = got[torn];
        if (got == want) found = static_cast<int>(i);
      }
      // The heap's free list must not hand out what the BLOBs found use: a
      // new BLOB, then every BLOB reads back as before.
      if (found >= 0 && !torn_seen) {
        Header h(header_of(settings_, 77));
        List l(list_of(0, 6));
        zn_blob_store* s = nullptr;
        EXPECT_EQ(code_of(zn_blob_bplus_tree_create_blob(tree, h, l, nullptr, &s)), 0u) << what;
        zn_blob_bplus_tree_free_blob_store(s);
        for (const auto& [tag, content] : got) {
          zn_blob_store* again = nullptr;
          EXPECT_EQ(code_of(open_store(tree, tag, &again)), 0u) << what;
          if (again == nullptr) continue;
          List all(zn_blob_blocklet_list_create(8, true));
          EXPECT_EQ(code_of(read_all(again, all)), 0u) << what;
          EXPECT_EQ(serialised_list(all), content.list)
              << what << ": a new BLOB took the blocks of BLOB " << int(tag[15]);
          zn_blob_bplus_tree_free_blob_store(again);
        }
      }
      EXPECT_EQ(handler.calls, 0u) << what;
    }
    if (tree != nullptr) zn_blob_bplus_tree_close(tree, nullptr);
    return found;
  }

  // Reads every BLOB of the sub-tree whole: the first code met, 0 for none.
  static u32 read_every_blob(zn_blob_bplus_tree* tree) {
    zn_blob_bplus_tree_iterator* it = nullptr;
    u32 code = code_of(zn_blob_bplus_tree_iterator_create(tree, ZN_BLOB_ITERATE_FROM,
                                                          ZN_BLOB_FORWARD, nullptr, nullptr, &it));
    while (code == 0 && !zn_blob_bplus_tree_iterator_at_end(it)) {
      zn_blob_store* s = nullptr;
      code = code_of(zn_blob_bplus_tree_open_blob_store(it, nullptr, &s));
      if (code == 0) {
        List all(zn_blob_blocklet_list_create(8, true));
        code = code_of(read_all(s, all));
        zn_blob_bplus_tree_free_blob_store(s);
      }
      if (code == 0) code = code_of(zn_blob_bplus_tree_iterator_next(it, nullptr));
    }
    if (it != nullptr) zn_blob_bplus_tree_iterator_destroy(it);
    return code;
  }

  // The child: open, change, close. A failed change is followed by
  // reading every BLOB, to tell a usable sub-tree from an unavailable one.
  int in_child(const std::function<u64(zn_blob_bplus_tree*)>& change) {
    Handler handler;
    zn_blob_bplus_tree* tree = nullptr;
    u64 es = open_tree(blob_dir_, settings_, &handler, false, &tree);
    if (es) {
      es_free(es);
      if (tree != nullptr) zn_blob_bplus_tree_close(tree, nullptr);
      return kNoOpen;
    }
    const u32 changed = code_of(change(tree));
    int result = kDone;
    if (changed != 0) {
      result = kFailedOddly;
      if (store_failure_code(changed)) {
        const u32 read = read_every_blob(tree);
        if (read == 0) result = kFailedUsable;
        if (read == ZN_ERROR_TEMPORARILY_UNAVAILABLE) result = kFailedUnavailable;
      }
    }
    zn_blob_bplus_tree_close(tree, nullptr);
    return result;
  }

  // Every fault at every operation of the change; `torn` as state_found's,
  // for the power cuts of a run that was not acknowledged.
  void run(const std::function<u64(zn_blob_bplus_tree*)>& change, const State& after,
           const Bytes& torn = Bytes()) {
    for (hx_seam_fault fault :
         {HX_SEAM_EXIT, HX_SEAM_POWER_CUT, HX_SEAM_FAIL_EIO, HX_SEAM_FAIL_ENOSPC}) {
      hx_crash::Options o;
      o.root = root_;
      o.fault = fault;
      // Eight images per point: a tear of the header's in-place rewrite
      // showed at the seventh.
      o.seeds = {1, 2, 3, 4, 5, 6, 7, 8};
      const u64 ops = hx_crash::run_each_operation(
          o, [&] { setup(); }, [&] { return in_child(change); },
          [&](const hx_crash::Outcome& out) {
            const std::string what = "fault " + std::to_string(fault) + " at " +
                                     std::to_string(out.k) + " seed " + std::to_string(out.seed) +
                                     " result " + std::to_string(out.result);
            if (out.completed) {
              EXPECT_TRUE(out.result == kDone || out.result == kFailedUsable ||
                          out.result == kFailedUnavailable)
                  << what;
            }
            const bool cut = fault == HX_SEAM_POWER_CUT;
            const bool acknowledged = out.completed && out.result == kDone;
            const int found =
                state_found({before_, after}, what, cut, cut && !acknowledged ? torn : Bytes());
            EXPECT_TRUE(found == 0 || found == 1 || found == -2) << what << ": found " << found;
            if (out.completed && out.result == kDone) {
              EXPECT_EQ(found, 1) << what << ": an acknowledged change is missing";
            }
          });
      EXPECT_NE(ops, HX_NONE64);
    }
  }

  zn_settings* settings_ = nullptr;
  Handler handler_;
  std::string root_, blob_dir_;
  hx_crash::Snapshot base_;
  State before_;
};

TEST_F(BlobStoreCrash, CreateABlob) {
  State after = before_;
  after[tag_of(3)] = content_of(3, {{0, 4}});
  run(
      [&](zn_blob_bplus_tree* tree) {
        Header h(header_of(settings_, 3));
        List l(list_of(0, 4));
        zn_blob_store* s = nullptr;
        const u64 es = zn_blob_bplus_tree_create_blob(tree, h, l, nullptr, &s);
        zn_blob_bplus_tree_free_blob_store(s);
        return es;
      },
      after);
}

TEST_F(BlobStoreCrash, RewriteAHeader) {
  State after = before_;
  after[tag_of(1)].length = 424242;
  run(
      [&](zn_blob_bplus_tree* tree) {
        zn_blob_store* s = nullptr;
        u64 es = open_store(tree, tag_of(1), &s);
        if (es) return es;
        Header h(zn_blob_bplus_tree_store_get_header(s));
        zn_blob_header_set_length(h, 424242);
        es = zn_blob_bplus_tree_write_header(s, h, false, nullptr);
        zn_blob_bplus_tree_free_blob_store(s);
        return es;
      },
      after);
}

// A store's first tag is all zeros until it finishes; the replace moves
// the BLOB to its real tag in one strand operation.
TEST_F(BlobStoreCrash, ReplaceAHeaderWithANewTag) {
  State after = before_;
  after.erase(tag_of(2));
  after[tag_of(9)] = content_of(2, {{0, 3}}, 9999);
  run(
      [&](zn_blob_bplus_tree* tree) {
        zn_blob_store* s = nullptr;
        u64 es = open_store(tree, tag_of(2), &s);
        if (es) return es;
        Header h(zn_blob_bplus_tree_store_get_header(s));
        const Bytes tag = tag_of(9);
        zn_blob_header_set_tag(h, tag.data());
        zn_blob_header_set_length(h, 9999);
        es = zn_blob_bplus_tree_replace_header(s, h, nullptr);
        zn_blob_bplus_tree_free_blob_store(s);
        return es;
      },
      after);
}

u64 append_two(zn_blob_bplus_tree* tree) {
  zn_blob_store* s = nullptr;
  u64 es = open_store(tree, tag_of(2), &s);
  if (es) return es;
  List two(list_of(3, 2));
  es = zn_blob_bplus_tree_write_blocklets(s, 3, two, nullptr);
  zn_blob_bplus_tree_free_blob_store(s);
  if (es == 0) es = zn_blob_bplus_tree_flush(tree, nullptr, true);
  return es;
}

// An append links its new segment from the previous one in place. A power
// cut that kept the link but not the heap's allocation would leave the
// appended record readable while its blocks counted as free, and the next
// BLOB created would take them: the allocation probe reads every BLOB
// again after creating one.
TEST_F(BlobStoreCrash, AnAppendCutOffKeepsItsBlocksAllocated) {
  State after = before_;
  after[tag_of(2)] = content_of(2, {{0, 3}, {3, 2}});
  run(append_two, after, tag_of(2));
}

TEST_F(BlobStoreCrash, DeleteABlob) {
  State after = before_;
  after.erase(tag_of(1));
  run(
      [&](zn_blob_bplus_tree* tree) {
        zn_blob_store* s = nullptr;
        u64 es = open_store(tree, tag_of(1), &s);
        if (es) return es;
        bool deleted = false;
        return zn_blob_bplus_tree_delete_blob(s, nullptr, &deleted);
      },
      after);
}

}  // namespace zn_blob_store_crash_test
}  // namespace
