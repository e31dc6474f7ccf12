// A cluster cache with a view over it, for the tests of what reaches
// clusters through a view without the index (the matcher's candidate
// checks, the cluster iterator): the cluster cache's bench
// (cluster/zn_cluster_cache_testing.h: a scratch root in memory, the small
// profile, a captured log), a master journal in the same root and a
// session journal over it. Clusters are checked out and in through the
// view; reopen writes everything back and makes the cache anew over the
// same root, so that the next check-out reads its header from disk.
// Header-only; tests include it.
#ifndef ZARNEL_VIEW_ZN_VIEW_BENCH_TESTING_H
#define ZARNEL_VIEW_ZN_VIEW_BENCH_TESTING_H

#include <gtest/gtest.h>

#include <string>

#include "halvex/datapath/hx_compress.h"
#include "halvex/disk/hx_file.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_cache_testing.h"
#include "zarnel/journal/zn_master_journal.h"
#include "zarnel/journal/zn_session_journal.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/view/zn_cluster_view.h"

namespace zn_view_bench_testing {

using zn_cluster_cache_testing::take_text;
using zn_cluster_testing::Bytes;

// See the top of this file. `compression` is the pool's
// CompressionFunction; without `start` the cache starts at its first use
// (after a reopen it always starts at once).
class ViewBench {
 public:
  explicit ViewBench(i64 compression = COMPRESS_NONE, bool start = true) : bench_(8, 4) {
    bench_.set(ZN_SETTING_CompressionFunction, compression);
    open(start);
  }
  ~ViewBench() { close(); }
  ViewBench(const ViewBench&) = delete;
  ViewBench& operator=(const ViewBench&) = delete;

  zn_cluster_view* view() const { return view_; }
  zn_cluster_cache* cache() const { return bench_.cache(); }
  zn_cluster_cache_testing::CacheBench& bench() { return bench_; }
  zn_statistics* statistics() const { return bench_.statistics(); }
  zn_states* states() const { return bench_.states(); }
  log_object* log() const { return bench_.log(); }
  zn_cluster_testing::Log& captured() { return bench_.captured(); }
  i64 stat(u32 id) const { return bench_.stat(id); }
  Bytes hash(const Bytes& data) const { return bench_.hash(data); }
  u64 hash_width() const { return zn_settings_get_hash_width(bench_.settings()); }

  // Cluster `number` checked out: complete (a new one is empty), or only
  // its header.
  zn_cluster* check_out(u32 number, bool complete = true) {
    zn_cluster* c = nullptr;
    EXPECT_EQ(take_text(zn_cluster_view_check_out(
                  view_, log(), number, complete ? ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE : 0, &c)),
              "");
    return c;
  }
  void check_in(zn_cluster* c) { EXPECT_EQ(take_text(zn_cluster_view_check_in(view_, c, 0)), ""); }
  // Everything written back and the cache made anew over the same root, so
  // that the next check-out reads the header from disk and no body.
  void reopen() {
    close();
    open();
  }

 private:
  void open(bool start = true) {
    zn_cluster_cache* cache = bench_.create(start);
    const std::string states_file = bench_.root() + "states.dat";
    EXPECT_EQ(take_text(zn_master_journal_create(log(), bench_.root().c_str(), bench_.settings(),
                                                 statistics(), states(), states_file.c_str(),
                                                 bench_.quarantine(), &master_)),
              "");
    EXPECT_EQ(
        take_text(zn_session_journal_create(bench_.settings(), log(), cache, master_, &session_)),
        "");
    EXPECT_EQ(take_text(zn_cluster_view_create(&view_, log(), cache, bench_.settings(),
                                               statistics(), states(), session_)),
              "");
  }
  void close() {
    if (view_ != nullptr) {
      EXPECT_EQ(take_text(zn_cluster_view_flush(view_, log())), "");
    }
    zn_cluster_view_destroy(view_);
    view_ = nullptr;
    EXPECT_EQ(take_text(zn_session_journal_destroy(session_, log())), "");
    session_ = nullptr;
    EXPECT_EQ(take_text(zn_master_journal_destroy(master_, log())), "");
    master_ = nullptr;
    bench_.destroy();
  }

  zn_cluster_cache_testing::CacheBench bench_;
  zn_master_journal* master_ = nullptr;
  zn_session_journal* session_ = nullptr;
  zn_cluster_view* view_ = nullptr;
};

}  // namespace zn_view_bench_testing

#endif
