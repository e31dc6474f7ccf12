// The bench the cluster cache's tests share (its seams are at the end of
// zn_cluster_cache_internal.h: creation with a clock, the queue's disk
// functions, a start failing at a chosen step).
//
// RigBase holds what every rig of the cache sets up and frees in the same
// order: a memory-backed scratch directory, settings, statistics, states,
// a quarantine store, a captured log and the cache's handle. A rig applies
// its own settings, makes the scratch and the quarantine store, creates
// its cache its own way, and closes the cache in its own destructor, so
// that the cache goes before anything it uses (the rig's own fakes too).
// Plain calls only: a forked child may use it.
//
// The bench (CacheBench, gtest): a scratch root in memory with the header
// log created, the small profile (64 KiB bodies, the header log's and
// queue's small sizes, runs of 128 in the cluster table), the cluster cache
// index off, a header cache of `header_slots` clusters and a body cache of
// `body_slots` bodies, fake calls (verification asked for the clusters in
// `verify`, counted) and a fake clock whose waits only move its time on.
//
//   zn_cluster_cache_testing::CacheBench b(4, 2);
//   zn_cluster_cache* cache = b.create();     // not started
//   zn_cluster* c = b.check_out(1, ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE);
//   b.add(c, 3);                              // three text blocklets
//   ZN_ASSERT_OK(zn_cluster_cache_check_in(cache, c, 0));
//   b.destroy();
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_CACHE_TESTING_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_CACHE_TESTING_H

#include <sys/stat.h>

#include <atomic>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_cache_internal.h"
#include "zarnel/pool/zn_work_queue.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/cluster/zn_cluster_maintenance.h"
#include "zarnel/cluster/zn_cluster_context.h"
#include "zarnel/cluster/zn_cluster_body_tree.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_header_log.h"
#include "zarnel/cluster/zn_cluster_testing.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_small_testing.h"
#include "zarnel/settings/zn_settings_table.h"

namespace zn_cluster_cache_testing {

using zn_cluster_testing::Bytes;

// The text of an error stack ("" for success); frees it.
inline std::string take_text(u64 es) {
  if (es == 0) return "";
  std::string text = std::string(es_text(es, 1)) + " (code " + std::to_string(es_code(es)) + ")";
  es_free(es);
  return text;
}
#ifndef ZN_EXPECT_OK
#define ZN_EXPECT_OK(expression) EXPECT_EQ(zn_cluster_cache_testing::take_text(expression), "")
#define ZN_ASSERT_OK(expression) ASSERT_EQ(zn_cluster_cache_testing::take_text(expression), "")
#endif

// A clock whose waits return at once, the time moved on by what was asked.
struct FakeClock {
  std::atomic<u64> now{1000000};
  std::atomic<u64> waits{0};
  std::atomic<u64> waited_ms{0};
  zn_work_queue_clock seam() {
    return zn_work_queue_clock{[](void* arg) { return static_cast<FakeClock*>(arg)->now.load(); },
                               [](void* arg, condition*, u64 ms) {
                                 auto* c = static_cast<FakeClock*>(arg);
                                 c->now += ms;
                                 c->waits++;
                                 c->waited_ms += ms;
                                 return false;
                               },
                               this};
  }
};

// What every rig of the cache holds; see the top of this file.
class RigBase {
 public:
  RigBase(const RigBase&) = delete;
  RigBase& operator=(const RigBase&) = delete;

  // The scratch and its quarantine store are there (not that a cache is).
  bool ready() const { return !root_.empty() && quarantine_ != nullptr; }
  const std::string& scratch() const { return scratch_; }
  // The store directory without and with its trailing '/'.
  const std::string& directory() const { return directory_; }
  const std::string& root() const { return root_; }
  std::string quarantine_directory() const { return scratch_ + "/quarantine"; }
  zn_settings* settings() const { return settings_; }
  zn_states* states() const { return states_; }
  zn_statistics* statistics() const { return statistics_; }
  log_object* log() const { return log_.get(); }
  zn_cluster_testing::Log& captured() { return log_; }
  hx_quarantine* quarantine() const { return quarantine_; }
  zn_cluster_cache* cache() const { return cache_; }
  i64 stat(u32 id) const { return zn_statistics_get(statistics_, id); }
  void set(u32 setting, i64 value) { zn_settings_set_integer(settings_, setting, value); }
  // A header cache of `slots` clusters at the current settings and states.
  void set_header_slots(u32 slots) {
    set(ZN_SETTING_ClusterHeaderCacheSize,
        static_cast<i64>(slots * zn_cluster_cache_get_cluster_memory(settings_, states_)));
  }
  // A body cache of `slots` bodies of the small profile.
  void set_body_slots(u32 slots) {
    set(ZN_SETTING_ClusterBodyCacheSize,
        static_cast<i64>(slots) * zn_settings_small_testing::kClusterBodySize);
  }
  // The hash of `data` with the settings' hash function.
  Bytes hash(const Bytes& data) const {
    signature* sg = sg_create(zn_settings_get_hash_function(settings_));
    Bytes out(sg_get_width(sg));
    sg_whole(sg, data.data(), data.size(), out.data());
    sg_destroy(sg);
    return out;
  }

 protected:
  RigBase() { file_initialise(); }
  // The rig has closed its cache (close_cache) by now.
  ~RigBase() {
    if (quarantine_ != nullptr) hx_quarantine_destroy(quarantine_);
    zn_states_destroy(states_);
    zn_statistics_destroy(statistics_);
    zn_settings_destroy(settings_);
    if (!scratch_.empty()) hx_disk_test::remove_tree(scratch_);
  }

  // The small profile with the header log's and queue's small sizes, runs
  // of 128 in the cluster table (32-byte blocks), the cluster cache index
  // off.
  void apply_small_profile() {
    zn_settings_small_testing::apply(settings_);
    zn_settings_small_testing::apply_cluster_header_log(settings_);
    set(ZN_SETTING_ClusterTableBlockSize, 32);
    set(ZN_SETTING_ClusterCacheIndexMode, 0);
  }
  // A memory-backed scratch directory with the store directory "store" in
  // it; false when none could be made.
  bool make_scratch() {
    scratch_ = hx_disk_test::make_memory_scratch();
    if (scratch_.empty()) return false;
    directory_ = scratch_ + "/store";
    root_ = directory_ + "/";
    mkdir(directory_.c_str(), 0755);
    return true;
  }
  // The quarantine store in the scratch (`events`: its event limit).
  u64 make_quarantine(i64 events = HX_QUARANTINE_EVENTS_UNLIMITED) {
    return hx_quarantine_create(nullptr, 0, quarantine_directory().c_str(), 1 << 30, events,
                                &quarantine_);
  }
  // Fresh states, as a store made anew has.
  void renew_states() {
    zn_states_destroy(states_);
    states_ = zn_states_create();
  }
  // Destroys the cache if there is one, writing everything back.
  u64 close_cache() {
    if (cache_ == nullptr) return 0;
    const u64 es = zn_cluster_cache_destroy(cache_, log());
    cache_ = nullptr;
    return es;
  }

  zn_cluster_cache* cache_ = nullptr;  // the rig's cache, created by the rig

 private:
  zn_settings* settings_ = zn_settings_create();
  zn_states* states_ = zn_states_create();
  zn_statistics* statistics_ = zn_statistics_create();
  zn_cluster_testing::Log log_;
  hx_quarantine* quarantine_ = nullptr;
  std::string scratch_, directory_, root_;
};

class CacheBench : public RigBase {
 public:
  CacheBench(u32 header_slots, u32 body_slots) {
    apply_small_profile();
    set_header_slots(header_slots);
    set_body_slots(body_slots);
    if (!make_scratch()) return;
    u64 es = make_quarantine();
    if (es == 0) {
      es = zn_cluster_header_log_create(statistics(), settings(), states(), log(), root().c_str());
    }
    EXPECT_EQ(take_text(es), "");
    calls_.needs_check = [](zn_integrity* integrity, zn_cluster* cluster) {
      auto* b = reinterpret_cast<CacheBench*>(integrity);
      if (b->verify_.count(zn_cluster_get_number(cluster)) == 0) return false;
      b->verify_asked_++;
      return true;
    };
    calls_.mark_checked = [](zn_integrity* integrity, zn_cluster*) {
      reinterpret_cast<CacheBench*>(integrity)->verified_++;
    };
  }
  ~CacheBench() { destroy(); }

  FakeClock& clock() { return clock_; }
  // Clusters whose check-out asks for verification; asks and stamps seen.
  std::set<u32>& verify() { return verify_; }
  u32 verify_asked() const { return verify_asked_; }
  u32 verified() const { return verified_; }

  // A cache over the bench (started when asked); the bench destroys it.
  // With integrity_later the cache gets no integrity object at creation:
  // the case hands the bench over with zn_cluster_cache_set_integrity.
  zn_cluster_cache* create(bool start_now = false, const zn_cluster_queue_io* io = nullptr,
                           bool integrity_later = false) {
    destroy();
    const zn_work_queue_clock seam = clock_.seam();
    clock_seam_ = seam;
    EXPECT_EQ(take_text(zn_cluster_cache_create_with(
                  &cache_, log(), statistics(), states(), root().c_str(), settings(),
                  integrity_later ? nullptr : reinterpret_cast<zn_integrity*>(this), quarantine(),
                  nullptr, &calls_, false, &clock_seam_)),
              "");
    if (cache_ != nullptr && io != nullptr) zn_cluster_cache_set_queue_io(cache_, io);
    if (cache_ != nullptr && start_now) zn_cluster_cache_ensure_started(cache_);
    return cache_;
  }
  void destroy() { EXPECT_EQ(take_text(close_cache()), ""); }

  // Checks out without a budget, expecting success; NULL otherwise.
  zn_cluster* check_out(u32 cluster, u32 flags = ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE) {
    zn_cluster* out = nullptr;
    EXPECT_EQ(take_text(zn_cluster_cache_check_out_unlimited(cache_, log(), cluster, flags, &out)),
              "");
    return out;
  }
  // Adds `count` text blocklets of 3000 bytes (seeded by cluster and
  // `seed`) to a complete cluster.
  void add(zn_cluster* cluster, u32 count, u32 seed = 0) {
    for (u32 i = 0; i < count; i++) {
      const Bytes data =
          zn_cluster_testing::text_data(3000, zn_cluster_get_number(cluster) * 1000 + seed + i);
      const Bytes h = hash(data);
      EXPECT_EQ(zn_cluster_add_blocklet(cluster, statistics(), ZN_CLUSTER_OWN_COMPRESSION,
                                        data.data(), static_cast<u32>(data.size()),
                                        static_cast<u32>(data.size()), h.data(), 0, 1, log()),
                1u);
    }
  }
  // The cache's record of a cached cluster (a copy), or one with a NULL
  // cluster.
  zn_cluster_cache_record record(u32 cluster) {
    hx::MutexLocker lock(cache_->mutex);
    zn_cluster_cache_record* r = zn_cluster_cache_peek_record(cache_, cluster);
    return r != nullptr ? *r : zn_cluster_cache_record{};
  }

 private:
  FakeClock clock_;
  zn_work_queue_clock clock_seam_{};
  zn_cluster_cache_calls calls_{};
  std::set<u32> verify_;
  u32 verify_asked_ = 0, verified_ = 0;
};

// What the store's integrity code does, after an unclean stop, with a
// cluster that may have been in flight: cluster n is checked out header
// only, its stored body read and checked against the header; one that
// disagrees (code 6, anything else fails the case) gets its header rebuilt
// from the body, both written back. *rebuilt says it disagreed, *why with
// what text; a number never written (a new cluster) is left alone. The
// crash campaigns over the cache and over the whole store path check this
// way that what disagrees is only what a journal lists in flight.
inline void examine_in_flight_cluster(zn_cluster_cache* cache, log_object* log,
                                      const zn_settings* settings, zn_statistics* statistics, u32 n,
                                      bool* rebuilt, std::string* why) {
  *rebuilt = false;
  why->clear();
  zn_cluster* c = nullptr;
  ASSERT_EQ(take_text(zn_cluster_cache_check_out_unlimited(cache, log, n, 0, &c)), "");
  ASSERT_NE(c, nullptr);
  if (zn_cluster_is_complete(c)) {  // a number never written: a new cluster
    ASSERT_EQ(take_text(zn_cluster_cache_check_in(cache, c, 0)), "");
    return;
  }
  zn_cluster_body_tree* tree = nullptr;
  ASSERT_EQ(take_text(zn_cluster_cache_get_body_tree(cache, &tree)), "");
  zn_cluster_body* body = zn_cluster_body_create();
  u64 es = zn_cluster_body_tree_read(tree, log, n, body);
  if (es == 0) es = zn_cluster_complete(c, log, statistics, body, false, nullptr);
  if (es == 0) es = zn_cluster_verify(c, log, nullptr, true);
  if (es != 0) {
    const u32 code = es_code(es);
    *why = take_text(es);
    EXPECT_EQ(code, static_cast<u32>(ZN_ERROR_CORRUPTION)) << *why;
    if (!zn_cluster_is_complete(c)) {
      es = zn_cluster_complete(c, log, statistics, body, true, nullptr);
    } else {
      zn_cluster_context* context = zn_cluster_context_create(settings);
      es = zn_cluster_verify_body(c, log, statistics, context, nullptr, true, true);
      zn_cluster_context_destroy(context);
    }
    if (es != 0 && es_code(es) == ZN_ERROR_CORRUPTION) {
      es_free(es);
      es = 0;
    }
    EXPECT_EQ(take_text(es), "") << "the rebuild";
    if (zn_cluster_is_complete(c)) {
      zn_cluster_pad_body(c);
      i64 change = 0;
      EXPECT_EQ(take_text(zn_cluster_body_tree_write(tree, log, n, zn_cluster_get_body(c), false,
                                                     &change)),
                "");
    }
    *rebuilt = true;
  }
  if (zn_cluster_is_complete(c)) {
    zn_cluster_body_destroy(zn_cluster_detach_body(c));
  } else {
    zn_cluster_body_destroy(body);
  }
  ASSERT_EQ(take_text(zn_cluster_cache_check_in(cache, c,
                                                *rebuilt ? ZN_CLUSTER_CACHE_CHECK_IN_WRITE : 0)),
            "");
}

}  // namespace zn_cluster_cache_testing

#endif
