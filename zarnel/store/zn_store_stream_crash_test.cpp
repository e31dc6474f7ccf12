// Store streams under crashes. A pool holds two finished BLOBs; a child
// opens it, stores two more streams through the local store-stream port to
// finish (the first repeating much of what the pool holds, the second new
// bytes with a zero run) and closes it, with the fake clusters mirrored to
// files. The child is ended at each file operation in turn: killed there,
// or cut off by a power cut that keeps, drops or tears what was written
// since the last sync; then the same operations fail with EIO or ENOSPC.
//
// Reopened, the pool reads every BLOB it held before byte for byte, and
// every stream whose finish returned success (the child notes each in a
// file the seam does not see, so a kill or a power cut after it counts
// too); the stream that was cut off is absent or, when its insert reached
// the disk before the end, reads back byte for byte: never other bytes
// under its tag; ended so, it is named by the reopened master journal
// (unless that knows itself incomplete). A failed operation
// answers a code of the store's, and a store that fails with a code that
// asks for it is rolled back (its references taken back once).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/blob/zn_blob_bplus_tree.h"
#include "zarnel/blob/zn_blob_store_testing.h"
#include "zarnel/blob/zn_matcher_testing.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_delete_seam_testing.h"
#include "zarnel/journal/zn_master_journal.h"
#include "zarnel/store/zn_local_engine_testing.h"
#include "zarnel/store/zn_local_stream_testing.h"
#include "zarnel/store/zn_tag_calculator.h"

namespace {
namespace zn_store_stream_crash_test {

using Bytes = std::vector<u8>;

using zn_local_stream_testing::code_of;
using zn_local_stream_testing::random_bytes;
using zn_local_stream_testing::text_of;

// The codes a store may answer when its files fail: I/O and disk full on
// a store file or another, resources, corruption found, unavailable.
bool store_failure_code(u32 code) {
  return code == ZN_ERROR_STORE_IO || code == ZN_ERROR_FILE_IO ||
         code == ZN_ERROR_STORE_DISK_FULL || code == ZN_ERROR_FILE_DISK_FULL ||
         code == ZN_ERROR_OUT_OF_SYSTEM_RESOURCES || code == ZN_ERROR_CORRUPTION ||
         code == ZN_ERROR_TEMPORARILY_UNAVAILABLE;
}

// The codes after which a store takes its references back.
bool rolls_back(u32 code) {
  return code == ZN_ERROR_CORRUPTION || code == ZN_ERROR_FILE_IO ||
         (code >= ZN_ERROR_DISK_LIMIT && code <= ZN_ERROR_CANCELLED);
}

// The pool's settings: hash-of-hashes tags, small blocklets, small
// clusters and a small BLOB index.
void configure(zn_settings* s) {
  zn_settings_set_integer(s, ZN_SETTING_BLOBTag, ZN_TAG_ALGORITHM_HASH_OF_HASHES);
  zn_settings_set_integer(s, ZN_SETTING_BLOBStoresFullHash, 1);
  zn_local_stream_testing::small_blocklets(s, 1024, 2048, 4096, 4096);
  // Small clusters and a small BLOB index: the streams fill clusters,
  // and every run copies the pool's files twice.
  zn_settings_set_integer(s, ZN_SETTING_ClusterBodySize, 65536);
  zn_settings_set_integer(s, ZN_SETTING_OptimumBlockTransferSize, 512);
  zn_settings_set_integer(s, ZN_SETTING_BLOBIndexBplusNodeSize_, 1024);
  zn_settings_set_integer(s, ZN_SETTING_BLOBIndexDataBlockSize_, 256);
  zn_settings_set_integer(s, ZN_SETTING_BLOBIndexDataGrowthBlocks_, 16);
  zn_settings_set_integer(s, ZN_SETTING_BLOBIndexDataFreeListPrefBlocks_, 4);
}

// A local pool on `root` (absolute, ending with '/') with the fakes a store
// stream runs on, clusters mirrored to files: opened by the constructor
// (opened() tells), closed by close() or the destructor.
class Pool : private zn_local_stream_testing::StreamRig {
 public:
  explicit Pool(const std::string& root) {
    zn_store_testing::LocalEngineOptions options;
    options.fake_clusters = true;
    options.configure = configure;
    open_code_ = code_of(open_rig(root, options));
  }

  u32 open_code() const { return open_code_; }

  // Whether the master journal, as the pool opened it, lists `tag` as in
  // flight at the last stop; *incomplete: it knows it may miss some.
  bool journaled(const Bytes& tag, bool* incomplete) {
    zn_master_journal* master = engine_->opened_master_journal();
    *incomplete = zn_master_journal_is_incomplete(master);
    array_t* tags = zn_master_journal_get_blob_tags(master);
    bool found = false;
    for (u64 i = 0; i < array_get_length(tags); i++)
      found = found || std::equal(tag.begin(), tag.end(),
                                  static_cast<const u8*>(array_get_element(tags, i)));
    array_destroy(tags);
    return found;
  }
  bool opened() const { return session_ != nullptr; }
  u64 deletions() const { return deletion_.calls().size(); }

  // Closes (saving) what is open: the first code met, 0 for none.
  u32 close() { return code_of(close_rig()); }

  // Stores `data` in writes of a few sizes and finishes: 0 and *tag set,
  // or the first code met (the stream cancelled by its destroy).
  u32 store(const Bytes& data, Bytes* tag) {
    zn::store_stream_port* s = nullptr;
    u32 code = code_of(port()->create_store_stream({}, nullptr, &s));
    if (code != 0) return code;
    static const u64 kSplits[] = {7001, 30000, 1, 12288};
    u64 at = 0;
    for (u64 i = 0; code == 0 && at < data.size(); i++) {
      const u64 n = std::min<u64>(data.size() - at, kSplits[i % 4]);
      code = code_of(s->write(data.data() + at, n));
      at += n;
    }
    tag->assign(width_, 0);
    if (code == 0) code = code_of(s->finish(tag->data()));
    s->destroy();
    return code;
  }

  // What the BLOB of `tag` reads back as: "" and *out set, "absent", or the
  // error's text.
  std::string read(const Bytes& tag, Bytes* out) {
    out->clear();
    bool exists = false;
    u64 length = 0;
    if (u64 es = port()->query_blob_length(tag.data(), &exists, &length)) return text_of(es);
    if (!exists) return "absent";
    zn::retrieve_stream_port* r = nullptr;
    if (u64 es = port()->create_retrieve_stream(tag.data(), 0, nullptr, &r)) return text_of(es);
    std::string error;
    while (error.empty() && !r->at_end()) {
      Bytes chunk(50000);
      u64 got = 0;
      error = text_of(r->read(chunk.data(), chunk.size(), &got));
      if (error.empty() && got == 0) error = "no bytes before the end";
      out->insert(out->end(), chunk.begin(), chunk.begin() + static_cast<i64>(got));
    }
    r->destroy();
    return error;
  }

 private:
  u32 open_code_ = 0;
};

// The child's answer: the streams whose finish returned success, plus one
// of these.
enum : int {
  kClean = 0,        // every step returned success
  kFailed = 10,      // a step failed with a store code that keeps references
  kOddCode = 20,     // a step failed with a code outside the store's
  kNoRollback = 30,  // a store failed with a rollback code and took nothing back
  kRolledBack = 40   // a store failed with a rollback code and took its references back
};

class StoreStreamCrash : public hx_disk_test::ScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    if (IsSkipped()) return;
    zn_session_testing::start_halvex();
    root_ = dir_ + "/pool";
    acknowledged_ = dir_ + "/acknowledged";
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    // Before: a random stream and a text-like one with a repeated block.
    Bytes block = random_bytes(9000, 3);
    Bytes text;
    for (int i = 0; i < 5; i++) text.insert(text.end(), block.begin(), block.end());
    before_ = {random_bytes(60000, 1), text};
    // The child's streams: the first repeats most of the pool's first BLOB
    // and adds new bytes; the second is new, with a zero run.
    Bytes repeat(before_[0].begin() + 5000, before_[0].end());
    const Bytes fresh = random_bytes(20000, 4);
    repeat.insert(repeat.end(), fresh.begin(), fresh.end());
    Bytes zeros = random_bytes(50000, 5);
    std::fill(zeros.begin() + 12000, zeros.begin() + 30000, 0);
    streams_ = {repeat, zeros};
    {
      Pool pool(pool_root());
      ASSERT_TRUE(pool.opened()) << pool.open_code();
      for (const Bytes& data : before_) {
        Bytes tag;
        ASSERT_EQ(pool.store(data, &tag), 0u);
        before_tags_.push_back(tag);
      }
      ASSERT_EQ(pool.close(), 0u);
    }
    base_ = hx_crash::take_snapshot(root_);
    // The streams' tags, from an undisturbed run (the tag depends on the
    // bytes alone), then the pool as it was.
    {
      Pool pool(pool_root());
      ASSERT_TRUE(pool.opened());
      for (const Bytes& data : streams_) {
        Bytes tag;
        ASSERT_EQ(pool.store(data, &tag), 0u);
        stream_tags_.push_back(tag);
      }
      ASSERT_EQ(pool.close(), 0u);
    }
    hx_crash::write_image(root_, base_);
  }

  std::string pool_root() const { return root_ + "/"; }

  // The child: open, store each stream to finish, close.
  int in_child() {
    Pool pool(pool_root());
    if (!pool.opened()) return store_failure_code(pool.open_code()) ? kFailed : kOddCode;
    int finished = 0;
    for (const Bytes& data : streams_) {
      const u64 deletions = pool.deletions();
      Bytes tag;
      const u32 code = pool.store(data, &tag);
      if (code != 0) {
        if (!store_failure_code(code)) return finished + kOddCode;
        // The stream's destroy cancels a store that did not end, so one
        // deletion at most either way; a rollback code must have made it.
        const bool rolled_back = pool.deletions() == deletions + 1;
        if (rolls_back(code) && !rolled_back) return finished + kNoRollback;
        pool.close();
        return finished + (rolls_back(code) ? kRolledBack : kFailed);
      }
      finished++;
      // Told outside the seam's view: the check learns of a finish that
      // returned success before the child was ended.
      const int fd = ::open(acknowledged_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      const bool noted = fd >= 0 && ::write(fd, "+", 1) == 1;
      if (fd >= 0) ::close(fd);
      if (!noted) return finished + kOddCode;
    }
    const u32 closed = pool.close();
    if (closed != 0) return finished + (store_failure_code(closed) ? kFailed : kOddCode);
    return finished + kClean;
  }

  // The reopened pool against what the child was told.
  void check(const hx_crash::Outcome& out) {
    const std::string what = "fault " + std::to_string(out.fault) + " at " + std::to_string(out.k) +
                             " seed " + std::to_string(out.seed) + " result " +
                             std::to_string(out.result);
    const int finished = static_cast<int>(hx_disk_test::read_text(acknowledged_).size());
    if (out.completed) {
      EXPECT_NE(out.result / 10 * 10, kOddCode) << what << ": a code outside the store's";
      EXPECT_EQ(out.result % 10, finished) << what;
      EXPECT_NE(out.result / 10 * 10, kNoRollback)
          << what << ": a failed store kept its references";
      if (out.result / 10 * 10 == kRolledBack) rolled_back_++;
    }
    Pool pool(pool_root());
    ASSERT_TRUE(pool.opened()) << what << ": the pool does not open: " << pool.open_code();
    Bytes got;
    const std::string first = pool.read(before_tags_[0], &got);
    if (first.find("temporarily unavailable") != std::string::npos) {
      // The BLOB heap grows its file before its header records the new
      // end, and rewrites the header in place between syncs: ended between
      // the two, or with the header torn by a power cut, the sub-tree opens
      // unavailable (17) and waits for a repair, its data still in place.
      // That, and only that, is accepted here.
      pool.close();
      const std::string reason = sub_tree_text();
      const bool accepted = reason.find("Disk heap size mismatch") != std::string::npos ||
                            (out.fault == HX_SEAM_POWER_CUT &&
                             reason.find("Disk heap header is damaged.") != std::string::npos);
      EXPECT_TRUE(accepted) << what << ": " << first << " / " << reason;
      return;
    }
    for (size_t i = 0; i < before_.size(); i++) {
      EXPECT_EQ(pool.read(before_tags_[i], &got), "") << what << ": BLOB " << i << " of before";
      EXPECT_TRUE(got == before_[i]) << what << ": BLOB " << i << " of before reads otherwise";
    }
    for (size_t i = 0; i < streams_.size(); i++) {
      const std::string read = pool.read(stream_tags_[i], &got);
      if (static_cast<int>(i) < finished) {
        EXPECT_EQ(read, "") << what << ": finished stream " << i;
      } else if (read == "absent") {
        continue;
      } else {
        EXPECT_EQ(read, "") << what << ": stream " << i << " is there but does not read";
        // Its BLOB reached the tree but its finish was never acknowledged:
        // the child was ended in the middle, and the journal, written
        // durably before the insert, must name it for the recovery.
        bool incomplete = false;
        if (!out.completed) {
          in_flight_++;
          EXPECT_TRUE(pool.journaled(stream_tags_[i], &incomplete) || incomplete)
              << what << ": stream " << i << " was in flight but is not journaled";
        }
      }
      EXPECT_TRUE(got == streams_[i]) << what << ": stream " << i << " reads other bytes";
    }
    EXPECT_EQ(pool.close(), 0u) << what;
  }

  // Why the pool's BLOB sub-tree does not open, "" when it does.
  std::string sub_tree_text() {
    zn_settings* settings = zn_settings_create();
    zn_settings_set_defaults(settings);
    configure(settings);
    zn_blob_store_testing::Handler handler;
    zn_blob_bplus_tree* tree = nullptr;
    u64 es = zn_blob_bplus_tree_create(&tree, nullptr, 0, (root_ + "/blob/").c_str(), settings,
                                       nullptr, nullptr, nullptr, 0,
                                       &zn_blob_store_testing::Handler::call, &handler);
    if (es == 0) es = zn_blob_bplus_tree_open(tree, nullptr);
    if (tree != nullptr) zn_blob_bplus_tree_close(tree, nullptr);
    zn_settings_destroy(settings);
    return text_of(es);
  }

  void run(hx_seam_fault fault) {
    hx_crash::Options o;
    o.root = root_;
    o.fault = fault;
    o.seeds = {1, 2};
    const u64 ops = hx_crash::run_each_operation(
        o,
        [&] {
          hx_crash::write_image(root_, base_);
          hx_disk_test::write_text(acknowledged_, "");
        },
        [&] { return in_child(); }, [&](const hx_crash::Outcome& out) { check(out); });
    EXPECT_NE(ops, HX_NONE64);
    // Some ends fall between a BLOB's insert and its acknowledgement: sure
    // only where every operation was armed (a strided run may miss them).
    if ((fault == HX_SEAM_EXIT || fault == HX_SEAM_POWER_CUT) && hx_crash::stride_of(o) == 1) {
      EXPECT_GT(in_flight_, 0u);
    }
  }

  u64 rolled_back_ = 0;  // runs in which a failed store took its references back
  u64 in_flight_ = 0;    // runs ended with a stream in the tree but unacknowledged

  std::string root_;
  std::string acknowledged_;  // one '+' a finish that returned success, outside root
  hx_crash::Snapshot base_;
  std::vector<Bytes> before_, before_tags_;
  std::vector<Bytes> streams_, stream_tags_;
};

TEST_F(StoreStreamCrash, KilledAtEachOperation) { run(HX_SEAM_EXIT); }
TEST_F(StoreStreamCrash, PowerCutAtEachOperation) { run(HX_SEAM_POWER_CUT); }
TEST_F(StoreStreamCrash, EioAtEachOperation) { run(HX_SEAM_FAIL_EIO); }
// A full disk is a rollback code: while clusters flush and while the BLOB
// tree takes the finished BLOB, the store gives its references back.
TEST_F(StoreStreamCrash, EnospcAtEachOperation) {
  run(HX_SEAM_FAIL_ENOSPC);
  EXPECT_GT(rolled_back_, 0u);
}

}  // namespace zn_store_stream_crash_test
}  // namespace
