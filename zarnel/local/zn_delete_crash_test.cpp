// A deletion of a BLOB's last reference ended by a kill at its file
// operations: after the pool is opened again the BLOB is whole (it reads
// back byte-exact and every count is as stored), or its tag is gone. A
// cancelled BLOB of what was not yet deleted is deleted as the clean-up
// of cancelled BLOBs does; what is then still referenced is the part of
// the deletion whose clusters were not written back before the kill (the
// BLOB's own change is saved first): never more than the BLOB held, and
// left to verification, as missing blocklets are.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "halvex/disk/hx_crash_testing.h"
#include "testsupport/test_size.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_iterator.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/store/zn_delete.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/view/zn_cluster_view.h"

namespace {
namespace zn_delete_crash_test {

using zn_pool_testing::Bytes;
using zn_pool_testing::cluster_references;
using zn_pool_testing::code_of;
using zn_pool_testing::text_of;

// How many kill points a run tries inside the deletion: ZN_DELETE_CRASH_POINTS,
// else 6 (3 under a sanitizer); every operation with KORVANE_CRASH_EVERY_POINT=1.
u64 points_wanted(u64 operations) {
  return test_size::CrashPoints(operations, "ZN_DELETE_CRASH_POINTS", 6, 3);
}

class DeleteCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zn_pool_testing::start_halvex());
    ASSERT_TRUE(scratch_.ok());
    crash_root_ = scratch_.path() + "crash";
    ASSERT_TRUE(std::filesystem::create_directory(crash_root_));
    pool_root_ = crash_root_ + "/pool/";
    template_ = scratch_.pool_root("template");
    // The pool the deletion starts from: one BLOB in batches of 4
    // blocklets, closed with save.
    zn_settings* s = zn_pool_testing::small_settings(
        [](zn_settings* x) { zn_settings_set_integer(x, ZN_SETTING_DeleteBufferSize_, 128); });
    ASSERT_EQ(text_of(zn_pool_testing::create_pool(template_, s, log_.get())), "");
    zn_settings_destroy(s);
    zn_pool_testing::Pool pool(template_);
    ASSERT_EQ(text_of(pool.open(log_.get())), "");
    data_ = zn_pool_testing::random_bytes(160 * 1024, 61);
    ASSERT_EQ(text_of(zn_pool_testing::store_blob(pool.get(), data_, &tag_, log_.get())), "");
    stored_references_ = cluster_references(pool.get(), log_.get());
    ASSERT_GT(stored_references_, 0u);
    ASSERT_EQ(text_of(pool.close(true, log_.get())), "");
  }

  void setup() {
    std::error_code ec;
    std::filesystem::remove_all(pool_root_, ec);
    std::filesystem::copy(template_, pool_root_, std::filesystem::copy_options::recursive, ec);
  }

  // Opens the pool, then (with `remove`) deletes the BLOB, then closes it.
  int work(bool remove, bool close) {
    zn_pool_testing::Log log;
    zn_pool_testing::Pool pool(pool_root_);
    if (code_of(pool.open(log.get())) != 0) return 1;
    if (remove) {
      zn_pool_testing::Session session(pool.get(), log.get());
      if (code_of(session.begin()) != 0) return 2;
      zn_delete_request request{tag_.data(), 1, 0, 1};
      if (code_of(zn_delete_blob(session.transaction(), log.get(), &request, nullptr)) != 0)
        return 3;
    }
    if (close && code_of(pool.close(true, log.get())) != 0) return 4;
    return 0;
  }

  u64 operations_of(bool remove, bool close) {
    setup();
    std::vector<hx_crash::Record> records;
    std::function<int()> w = [&] { return work(remove, close); };
    const hx_crash::Outcome out = hx_crash::run_once(options(), 0, w, &records);
    EXPECT_TRUE(out.completed && out.result == 0);
    return out.operations;
  }

  hx_crash::Options options() const {
    hx_crash::Options o;
    o.root = crash_root_;
    o.fault = HX_SEAM_EXIT;
    return o;
  }

  // The pool after a kill: "whole", "gone" or what was wrong.
  std::string check() {
    zn_pool_testing::Log log;
    zn_pool_testing::Pool pool(pool_root_);
    const std::string opened = text_of(pool.open(log.get()));
    if (!opened.empty()) return "open: " + opened;
    zn_zarnel* p = pool.get();
    u8 found = 0;
    u64 total = 0;
    std::string answer;
    if (code_of(zn_blob_tree_query_blob(zn_zarnel_get_blob_tree(p), tag_.data(), 0, log.get(),
                                        &found, &total, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr)) != 0)
      answer = "query failed";
    if (answer.empty() && found != 0) {
      Bytes back;
      const std::string read = text_of(zn_pool_testing::retrieve_blob(p, tag_, &back, log.get()));
      if (!read.empty() || back != data_)
        answer = "a BLOB that does not read back: " + read;
      else if (cluster_references(p, log.get()) != stored_references_)
        answer = "a whole BLOB with counts changed";
      else
        answer = "whole";
    } else if (answer.empty()) {
      // What a clean-up of cancelled BLOBs does, then nothing may be left.
      const std::string cleaned = text_of(clean_up_cancelled(p, log.get()));
      const u64 left = cluster_references(p, log.get());
      answer = !cleaned.empty()            ? "clean-up: " + cleaned
               : left > stored_references_ ? "gone with " + std::to_string(left) + " references"
               : left != 0                 ? "leaked"
                                           : "gone";
    }
    const std::string closed = text_of(pool.close(true, log.get()));
    return closed.empty() ? answer : "close: " + closed;
  }

  static u64 clean_up_cancelled(zn_zarnel* pool, log_object* log) {
    zn_pool_testing::Session session(pool, log);
    u64 es = session.begin();
    if (es != 0) return es;
    zn_transaction* t = session.transaction();
    if ((es = zn_transaction_start_operation(t, log, ZN_ACCESS_SHARED_WRITE, ZN_OPERATION_NONE,
                                             ZN_ACCESS_WAIT)) != 0)
      return es;
    zn_blob_iterator* it = zn_blob_iterator_create_cancelled(zn_zarnel_get_blob_tree(pool), 0);
    while (es == 0) {
      zn_blob* blob = nullptr;
      if ((es = zn_blob_iterator_next(it, log, &blob)) != 0 || blob == nullptr) break;
      es = zn_delete_blocklets_all(pool, zn_transaction_get_cluster_view(t),
                                   zn_transaction_get_session_journal(t), t, blob,
                                   zn_blob_get_blob_reference_count(blob),
                                   zn_blob_get_blocklet_reference_count(blob), false, false, log);
      if (es == 0) es = zn_blob_tree_delete_blob(zn_zarnel_get_blob_tree(pool), blob, log);
      zn_blob_destroy(blob);
    }
    zn_blob_iterator_destroy(it);
    zn_transaction_finish_operation(t);
    return es;
  }

  zn_pool_testing::ScratchRoot scratch_;
  zn_pool_testing::Log log_;
  std::string crash_root_;
  std::string pool_root_;
  std::string template_;
  Bytes data_;
  Bytes tag_;
  u64 stored_references_ = 0;
};

TEST_F(DeleteCrash, AKilledDeletionLeavesTheBlobWholeOrGone) {
  // The deletion's operations lie between the open's and the close's.
  const u64 opened = operations_of(false, false);
  const u64 all = operations_of(true, true);
  const u64 closing = operations_of(false, true) - opened;
  ASSERT_GT(all, opened + closing);
  const u64 first = opened + 1;
  const u64 last = all - closing;
  const u64 n = points_wanted(last - first + 1);
  std::vector<u64> points;
  for (u64 i = 0; i < n; i++)
    points.push_back(first + (last - first) * i / std::max<u64>(1, n - 1));
  points.erase(std::unique(points.begin(), points.end()), points.end());
  u64 whole = 0;
  u64 gone = 0;
  u64 leaked = 0;
  std::function<int()> w = [&] { return work(true, true); };
  std::vector<hx_crash::Record> records;
  for (u64 k : points) {
    SCOPED_TRACE("killed at " + std::to_string(k) + " of " + std::to_string(all));
    setup();
    const hx_crash::Outcome out = hx_crash::run_once(options(), k, w, &records);
    EXPECT_TRUE(out.fired);
    const std::string found = check();
    if (found == "whole") {
      whole++;
    } else if (found == "gone") {
      gone++;
    } else if (found == "leaked") {
      leaked++;
    } else {
      ADD_FAILURE() << found;
    }
  }
  // The last point comes after the deletion was flushed: nothing is left.
  EXPECT_GT(gone, 0u);
  EXPECT_EQ(whole + gone + leaked, points.size());
}

}  // namespace zn_delete_crash_test
}  // namespace
