// Stores on a whole pool ended by a kill or a power cut at their file
// operations. A child opens a pool holding one BLOB and stores two streams
// in one session (the first spans several batches of clusters, so the
// store's clusters are written and flushed batch by batch while it runs;
// the second repeats much of the first and adds new bytes), noting each
// finish that returned success in a file outside the pool. Reopened, the
// pool reads the BLOB it held and every acknowledged stream byte for byte;
// an unacknowledged stream is absent or whole, and no other BLOB is left
// (a partial one is dropped by the recovery). A store made after the
// recovery, which matches what survived, reads back whole: no index entry
// names data that a cluster lost.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "halvex/disk/hx_crash_testing.h"
#include "halvex/foundation/hx_error.h"
#include "testsupport/test_size.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {
namespace zn_store_crash_test {

using zn_pool_testing::Bytes;
using zn_pool_testing::text_of;

// How many points a run arms inside the child's work: ZN_STORE_CRASH_POINTS,
// else 8 (4 under a sanitizer); every operation with
// KORVANE_CRASH_EVERY_POINT=1.
u64 points_wanted(u64 operations) {
  return test_size::CrashPoints(operations, "ZN_STORE_CRASH_POINTS", 8, 4);
}

// Two clusters a batch: the first stream closes several batches.
void configure(zn_settings* s) {
  zn_settings_set_integer(s, ZN_SETTING_ClusterAllocateBatchCount_, 2);
}

class StoreCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zn_pool_testing::start_halvex());
    ASSERT_TRUE(scratch_.ok());
    crash_root_ = scratch_.path() + "crash";
    ASSERT_TRUE(std::filesystem::create_directory(crash_root_));
    pool_root_ = crash_root_ + "/pool/";
    acknowledged_ = scratch_.path() + "acknowledged";
    template_ = scratch_.pool_root("template");
    held_ = zn_pool_testing::random_bytes(64 * 1024, 81);
    const Bytes fresh = zn_pool_testing::random_bytes(384 * 1024, 82);
    Bytes again(fresh.begin(), fresh.begin() + 128 * 1024);
    const Bytes more = zn_pool_testing::random_bytes(64 * 1024, 83);
    again.insert(again.end(), more.begin(), more.end());
    streams_ = {fresh, again};
    zn_settings* s = zn_pool_testing::small_settings(configure);
    ASSERT_EQ(text_of(zn_pool_testing::create_pool(template_, s, log_.get())), "");
    zn_settings_destroy(s);
    zn_pool_testing::Pool pool(template_);
    ASSERT_EQ(text_of(pool.open(log_.get())), "");
    ASSERT_EQ(text_of(zn_pool_testing::store_blob(pool.get(), held_, &held_tag_, log_.get())), "");
    ASSERT_EQ(text_of(pool.close(true, log_.get())), "");
    // The streams' tags, from an undisturbed run (a tag depends on the
    // bytes alone).
    setup();
    ASSERT_EQ(work(true), 0);
    zn_pool_testing::Pool done(pool_root_);
    ASSERT_EQ(text_of(done.open(log_.get())), "");
    for (const Bytes& data : streams_) {
      Bytes tag;
      ASSERT_EQ(text_of(zn_pool_testing::store_blob(done.get(), data, &tag, log_.get())), "");
      stream_tags_.push_back(tag);
    }
    ASSERT_EQ(text_of(done.close(true, log_.get())), "");
  }

  void setup() {
    std::error_code ec;
    std::filesystem::remove_all(pool_root_, ec);
    std::filesystem::copy(template_, pool_root_, std::filesystem::copy_options::recursive, ec);
    std::filesystem::remove(acknowledged_, ec);
    close(::open(acknowledged_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  }

  // The child: open, (with `store`) store each stream to its finish in one
  // session, close. 0 when every step succeeded.
  int work(bool store) {
    zn_pool_testing::Log log;
    zn_pool_testing::Pool pool(pool_root_);
    if (const u64 es = pool.open(log.get())) {
      es_free(es);
      return 1;
    }
    if (store) {
      zn_pool_testing::Session session(pool.get(), log.get());
      if (const u64 es = session.begin()) {
        es_free(es);
        return 2;
      }
      for (const Bytes& data : streams_) {
        Bytes tag;
        if (const u64 es = session.store(data, &tag)) {
          es_free(es);
          return 3;
        }
        // Told outside the seam's view, so a kill right after counts.
        const int fd = ::open(acknowledged_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const bool noted = fd >= 0 && ::write(fd, "+", 1) == 1;
        if (fd >= 0) ::close(fd);
        if (!noted) return 4;
      }
      if (const u64 es = session.end()) {
        es_free(es);
        return 5;
      }
    }
    if (const u64 es = pool.close(true, log.get())) {
      es_free(es);
      return 6;
    }
    return 0;
  }

  u64 acknowledged() const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(acknowledged_, ec);
    return ec ? 0 : static_cast<u64>(size);
  }

  // The reopened pool against what the child was told: "" when it holds.
  std::string check() {
    zn_pool_testing::Log log;
    zn_pool_testing::Pool pool(pool_root_);
    const std::string opened = text_of(pool.open(log.get()));
    if (!opened.empty()) return "open: " + opened;
    zn_zarnel* p = pool.get();
    std::string wrong;
    Bytes back;
    std::string read = text_of(zn_pool_testing::retrieve_blob(p, held_tag_, &back, log.get()));
    if (!read.empty() || back != held_) wrong = "the held BLOB: " + read;
    std::vector<Bytes> tags;
    if (wrong.empty() && zn_pool_testing::list_blobs(p, log.get(), &tags) != 0) wrong = "list";
    const u64 told = acknowledged();
    for (const Bytes& tag : tags) {
      if (!wrong.empty()) break;
      const auto at = std::find(stream_tags_.begin(), stream_tags_.end(), tag);
      if (tag == held_tag_) continue;
      if (at == stream_tags_.end()) {
        wrong = "a BLOB that was never finished";
        continue;
      }
      // Finished or not, a stream the tree holds reads back whole.
      const size_t i = static_cast<size_t>(at - stream_tags_.begin());
      read = text_of(zn_pool_testing::retrieve_blob(p, tag, &back, log.get()));
      if (!read.empty() || back != streams_[i])
        wrong = "stream " + std::to_string(i) + " does not read back: " + read;
    }
    for (u64 i = 0; wrong.empty() && i < told; i++)
      if (std::find(tags.begin(), tags.end(), stream_tags_[i]) == tags.end())
        wrong = "acknowledged stream " + std::to_string(i) + " is gone";
    // Stored again, the first stream matches what survived of it.
    Bytes tag;
    if (wrong.empty()) {
      read = text_of(zn_pool_testing::store_blob(p, streams_[0], &tag, log.get()));
      if (read.empty())
        read = text_of(zn_pool_testing::retrieve_blob(p, stream_tags_[0], &back, log.get()));
      if (!read.empty() || back != streams_[0]) wrong = "stored again: " + read;
    }
    const std::string closed = text_of(pool.close(true, log.get()));
    if (wrong.empty() && !closed.empty()) wrong = "close: " + closed;
    return wrong;
  }

  u64 operations_of(bool store) {
    setup();
    std::vector<hx_crash::Record> records;
    std::function<int()> w = [&] { return work(store); };
    const hx_crash::Outcome out = hx_crash::run_once(options(HX_SEAM_EXIT), 0, w, &records);
    EXPECT_TRUE(out.completed && out.result == 0);
    return out.operations;
  }

  hx_crash::Options options(hx_seam_fault fault) const {
    hx_crash::Options o;
    o.root = crash_root_;
    o.fault = fault;
    o.seeds = {1, 2};
    return o;
  }

  // Ends the child at points spread over its stores, each checked.
  void run(hx_seam_fault fault) {
    const u64 opened = operations_of(false);
    const u64 all = operations_of(true);
    ASSERT_GT(all, 2 * opened);
    const u64 first = opened + 1;
    const u64 last = all - opened;  // the close takes about what the open took
    const u64 n = points_wanted(last - first + 1);
    std::vector<u64> points;
    for (u64 i = 0; i < n; i++)
      points.push_back(first + (last - first) * i / std::max<u64>(1, n - 1));
    points.erase(std::unique(points.begin(), points.end()), points.end());
    std::function<int()> w = [&] { return work(true); };
    hx_crash::Options o = options(fault);
    u64 before_any = 0;
    u64 after_first = 0;
    for (u64 k : points) {
      setup();
      const hx_crash::Snapshot image = hx_crash::take_snapshot(crash_root_);
      std::vector<hx_crash::Record> records;
      const hx_crash::Outcome out = hx_crash::run_once(o, k, w, &records);
      EXPECT_TRUE(out.fired) << k;
      const u64 told = acknowledged();
      (told == 0 ? before_any : after_first)++;
      const std::vector<u64> seeds = fault == HX_SEAM_POWER_CUT ? o.seeds : std::vector<u64>{0};
      for (u64 seed : seeds) {
        SCOPED_TRACE("ended at " + std::to_string(k) + " of " + std::to_string(all) + ", seed " +
                     std::to_string(seed) + ", " + std::to_string(told) + " acknowledged");
        if (fault == HX_SEAM_POWER_CUT)
          hx_crash::build_power_cut_image(crash_root_, image, records, seed);
        EXPECT_EQ(check(), "");
      }
    }
    // Points fell before the first acknowledgement and after it.
    if (points.size() >= 4) {
      EXPECT_GT(before_any, 1u);
      EXPECT_GT(after_first, 0u);
    }
  }

  zn_pool_testing::ScratchRoot scratch_;
  zn_pool_testing::Log log_;
  std::string crash_root_;
  std::string pool_root_;
  std::string acknowledged_;  // one '+' a finish that returned success, outside the root
  std::string template_;
  Bytes held_, held_tag_;
  std::vector<Bytes> streams_, stream_tags_;
};

TEST_F(StoreCrash, AKilledStoreKeepsEveryAcknowledgedBlobAndDropsThePartialOne) {
  run(HX_SEAM_EXIT);
}

TEST_F(StoreCrash, APowerCutKeepsEveryAcknowledgedBlobAndDropsThePartialOne) {
  run(HX_SEAM_POWER_CUT);
}

}  // namespace zn_store_crash_test
}  // namespace
