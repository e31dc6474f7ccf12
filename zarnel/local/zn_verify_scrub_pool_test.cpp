// The verify scrub on whole pools, on a fake clock: no case sleeps. The
// clock's waits block on the scrub's own condition until the test lets
// them time out, and the scrub's event hook tells the test each step a
// scheduling thread reached, so every case waits for events, never for
// time. A work queue at 0 % throttle keeps a queued job from running, so a
// job can be caught queued.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_date.h"
#include "halvex/foundation/hx_mutex.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_table.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/local/zn_zarnel_settings.h"
#include "zarnel/maint/zn_verify_scrub.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_work_queue.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_array.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {
namespace zn_verify_scrub_pool_test {

using zn_pool_testing::Bytes;
using zn_pool_testing::has;
using zn_pool_testing::random_bytes;
using zn_pool_testing::text_of;

constexpr u32 kClustersFast = 0;
constexpr u32 kBlobsFast = 1;
constexpr i64 kInterval = 600;  // ScrubInterval of every pool here, seconds
constexpr u32 kWait = 100;      // the clock's own event: a wait was asked for

// ------------------------------------------------------------ the first wait

// The zone for one case, restored after it: a POSIX rule needs no zone
// files. Only the test's thread runs while it is set.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    const char* before = std::getenv("TZ");
    had_ = before != nullptr;
    if (had_) before_ = before;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedZone() {
    if (had_)
      setenv("TZ", before_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  bool had_ = false;
  std::string before_;
};

struct WaitCase {
  const char* name;
  hx_datetime finished;
  hx_datetime now;
  u64 expected;  // seconds, with an interval of 600
};

// A finish 30 seconds before now waits the other 570 whatever boundary
// lies between them; the packed values' difference would not be 30 there.
TEST(VerifyScrubFirstWait, CountsTheSecondsBetweenFinishAndNow) {
  const ScopedZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const WaitCase cases[] = {
      {"a finish in the future", dt_make(2026, 11, 16, 10, 0, 1), dt_make(2026, 11, 16, 10, 0, 0),
       600},
      {"a finish now", dt_make(2026, 11, 16, 10, 0, 0), dt_make(2026, 11, 16, 10, 0, 0), 600},
      {"30 s before, within a minute", dt_make(2026, 11, 16, 10, 15, 10),
       dt_make(2026, 11, 16, 10, 15, 40), 570},
      {"30 s before, across a minute", dt_make(2026, 11, 16, 10, 14, 50),
       dt_make(2026, 11, 16, 10, 15, 20), 570},
      {"30 s before, across an hour", dt_make(2026, 11, 16, 10, 59, 45),
       dt_make(2026, 11, 16, 11, 0, 15), 570},
      {"30 s before, across a year", dt_make(2026, 11, 31, 23, 59, 45),
       dt_make(2027, 0, 1, 0, 0, 15), 570},
      {"30 s before, across the start of summer time", dt_make(2026, 2, 29, 1, 59, 45),
       dt_make(2026, 2, 29, 3, 0, 15), 570},
      {"a second short of an interval", dt_make(2026, 11, 16, 9, 50, 1),
       dt_make(2026, 11, 16, 10, 0, 0), 1},
      {"an interval ago", dt_make(2026, 11, 16, 9, 50, 0), dt_make(2026, 11, 16, 10, 0, 0), 0},
      {"a day ago", dt_make(2026, 11, 15, 10, 0, 0), dt_make(2026, 11, 16, 10, 0, 0), 0},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(dt_is_valid(c.finished) && dt_is_valid(c.now));
    EXPECT_EQ(zn_verify_scrub_first_wait(c.finished, c.now, kInterval), c.expected);
  }
}

// ------------------------------------------------------------ the pool rig

// A scheduling thread's step, or a wait the clock was asked for.
struct Event {
  u32 type;   // scrub type; for a wait, the one waiting type of the case
  u32 event;  // ZN_VERIFY_SCRUB_EVENT_, or kWait
  u64 value;  // the job, or the wait's milliseconds
  u32 code;   // the error code a finished job gave
};

// What the scrub reports, for a test thread to wait on.
class Events {
 public:
  void add(const Event& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(e);
    changed_.notify_all();
  }
  // Waits for the n-th event (from 1) of `type` that `match` accepts.
  Event await(u32 type, u32 event, size_t n = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    Event found{};
    changed_.wait(lock, [&] {
      size_t count = 0;
      for (const Event& e : seen_)
        if (e.type == type && e.event == event && ++count == n) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  // Waits for the first event of `type` that is one of `events`: which one
  // came shows what the thread did.
  Event await_first_of(u32 type, const std::vector<u32>& events) {
    std::unique_lock<std::mutex> lock(mutex_);
    Event found{};
    changed_.wait(lock, [&] {
      for (const Event& e : seen_)
        for (const u32 event : events)
          if (e.type == type && e.event == event) {
            found = e;
            return true;
          }
      return false;
    });
    return found;
  }
  // The next pass of `type` about to build its job stays there until
  // release().
  void hold_building(u32 type) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_type_ = type;
    holding_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  size_t count(u32 type, u32 event) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const Event& e : seen_) n += e.type == type && e.event == event ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.clear();
  }

  static void hook(void* arg, u32 type, u32 event, u64 job, u32 code) {
    auto* self = static_cast<Events*>(arg);
    self->add(Event{type, event, job, code});
    if (event != ZN_VERIFY_SCRUB_EVENT_BUILDING) return;
    std::unique_lock<std::mutex> lock(self->mutex_);
    self->changed_.wait(lock, [&] { return !self->holding_ || self->held_type_ != type; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> seen_;
  bool holding_ = false;
  u32 held_type_ = 0;
};

// The scrub's clock: now is the test's, and a wait (the scrub's mutex held)
// is recorded and lasts until the scrub wakes it or the test expires it.
// Its waits are told as events of `waiting_type`: a case lets one type
// wait at a time.
class FakeClock {
 public:
  explicit FakeClock(Events* events) : events_(events) {}

  zn_work_queue_clock seam() {
    zn_work_queue_clock c{now_ms, wait_ms, this};
    c.now_datetime = now_datetime;
    return c;
  }
  void set_now(hx_datetime now) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = now;
  }
  void set_waiting_type(u32 type) { waiting_type_ = type; }
  // Ends the wait in progress with a time-out. REQUIRES: a wait was told.
  void expire() {
    condition* c = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      c = waiting_on_;
    }
    hx_mutex_lock(c->mutex);
    expiries_++;
    condition_broadcast(c);
    hx_mutex_unlock(c->mutex);
  }

 private:
  static u64 now_ms(void*) { return 0; }
  static hx_datetime now_datetime(void* arg) {
    auto* f = static_cast<FakeClock*>(arg);
    std::lock_guard<std::mutex> lock(f->mutex_);
    return f->now_;
  }
  // The scrub's mutex is held here, and expire() takes it too: expiries_
  // is guarded by it, and no expiry falls between the test and the wait.
  static bool wait_ms(void* arg, condition* c, u64 ms) {
    auto* f = static_cast<FakeClock*>(arg);
    {
      std::lock_guard<std::mutex> lock(f->mutex_);
      f->waiting_on_ = c;
    }
    f->events_->add(Event{f->waiting_type_, kWait, ms, 0});
    condition_wait(c);
    if (f->expiries_ == 0) return true;
    f->expiries_--;
    return false;
  }

  Events* events_;
  std::mutex mutex_;
  hx_datetime now_ = DT_INVALID;
  condition* waiting_on_ = nullptr;   // the scrub's, once a wait was asked for
  u32 waiting_type_ = kClustersFast;  // set before the scrub starts
  u64 expiries_ = 0;                  // under the scrub's mutex
};

// A pool on the small profile with two work-queue threads and a few BLOBs
// stored (so it has clusters), shared by the suite's cases (a pool's
// making is most of a case's cost under the sanitizers); each case starts
// from no scrub job, ScrubTypes 0, a queue at 100 %, the scrub states
// unset, and replaces the pool's scrub by one on the fake clock.
class VerifyScrubThreads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(zn_pool_testing::start_halvex());
    scratch_ = new zn_pool_testing::ScratchRoot;
    log_ = new zn_pool_testing::Log;
    ASSERT_TRUE(scratch_->ok());
    const auto configure = [](zn_settings* s) {
      zn_settings_set_integer(s, ZN_SETTING_WorkQueueThreadCount, 2);
      zn_settings_set_integer(s, ZN_SETTING_ScrubInterval, kInterval);
    };
    std::unique_ptr<zn_pool_testing::Pool> pool;
    ASSERT_EQ(
        zn_pool_testing::create_and_open(scratch_->pool_root("p"), log_->get(), configure, &pool),
        "");
    pool_ = pool.release();
    // The open made the pool's scrub, asleep: ScrubTypes is 0.
    ASSERT_NE(pool_->get()->verify_scrub, nullptr);
    for (u64 i = 0; i < 2; i++) {
      Bytes tag;
      ASSERT_EQ(text_of(zn_pool_testing::store_blob(pool_->get(), random_bytes(64 * 1024, 7 + i),
                                                    &tag, log_->get())),
                "");
    }
  }
  static void TearDownTestSuite() {
    if (pool_ != nullptr && pool_->is_open()) {
      EXPECT_EQ(text_of(pool_->close(true, log_->get())), "");
    }
    delete pool_;
    delete log_;
    delete scratch_;
    pool_ = nullptr;
    log_ = nullptr;
    scratch_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(pool_, nullptr);
    if (!pool_->is_open()) {
      ASSERT_EQ(text_of(pool_->open(log())), "");
      // Every open makes the pool's scrub.
      ASSERT_NE(p()->verify_scrub, nullptr);
    }
    // With the scrub gone, nothing the last case queued is left.
    quiet();
    update({{ZN_SETTING_ScrubTypes, 0}, {ZN_SETTING_WorkQueueThrottlePercent, 100}});
    for (u32 id = ZN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME;
         id <= ZN_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME; id++)
      zn_states_set(p()->states, id, DT_INVALID);
    for (const u32 id :
         {ZN_STAT_VERIFY_SCRUB_CLUSTERS_FAST_COUNT, ZN_STAT_VERIFY_SCRUB_BLOBS_FAST_COUNT})
      counted_before_[id] = zn_statistics_get(p()->statistics, id);
    log_start_ = log_->text().size();
    zn_verify_scrub_set_event_hook(Events::hook, &events_);
  }
  void TearDown() override {
    if (pool_->is_open()) quiet();
    zn_verify_scrub_set_event_hook(nullptr, nullptr);
  }

  // The pool's scrub destroyed: its threads joined, its jobs ended.
  void quiet() {
    zn_verify_scrub_destroy(p()->verify_scrub);
    p()->verify_scrub = nullptr;
  }

  zn_zarnel* p() { return pool_->get(); }
  log_object* log() { return log_->get(); }
  zn_cluster_table* table() {
    return zn_cluster_cache_get_cluster_table(zn_zarnel_get_cluster_cache(p()));
  }
  // What the case added to a statistic.
  i64 counted(u32 id) { return zn_statistics_get(p()->statistics, id) - counted_before_[id]; }
  i64 state(u32 id) { return zn_states_get(p()->states, id); }

  // The pool's scrub made again on the fake clock, with ScrubTypes `types`
  // (set while no scrub runs, as the settings file of an open would).
  void restart_scrub(i64 types) {
    quiet();
    events_.clear();
    zn_settings_set_integer(p()->settings, ZN_SETTING_ScrubTypes, types);
    const zn_work_queue_clock seam = clock_.seam();
    ASSERT_EQ(text_of(zn_verify_scrub_create_with_clock(p(), log(), &seam, &p()->verify_scrub)),
              "");
  }

  // A run-time settings change, as a client's SetSettings makes it.
  void update(const std::vector<std::pair<u32, i64>>& values) {
    zn_settings_array* array = zn_settings_array_create();
    for (const auto& [id, value] : values) zn_settings_array_set_integer(array, id, value);
    EXPECT_EQ(text_of(zn_zarnel_update_settings(p(), array, log())), "");
    zn_settings_array_destroy(array);
  }

  // Every cluster flagged verified (`value`) or not; how many there are.
  u32 set_all_verified(bool value) {
    const u32 highest = zn_cluster_cache_get_highest_cluster(zn_zarnel_get_cluster_cache(p()));
    EXPECT_GT(highest, 0u);
    EXPECT_EQ(
        text_of(zn_cluster_table_set_flag_range(table(), 1, highest, ZN_CLUSTER_TABLE_VERIFIED,
                                                value, ZN_CLUSTER_TABLE_REASON_UPDATE)),
        "");
    return highest;
  }
  u32 count_verified(u32 highest) {
    u32 n = 0;
    for (u32 c = 1; c <= highest; c++) {
      bool set = false;
      EXPECT_EQ(
          text_of(zn_cluster_table_get_flag(table(), c, ZN_CLUSTER_TABLE_VERIFIED, true, &set)),
          "");
      n += set ? 1 : 0;
    }
    return n;
  }

  // The case's part of the log, read once the scrub is gone and the queue
  // idle.
  std::string case_log() {
    quiet();
    return log_->text().substr(log_start_);
  }

  static zn_pool_testing::ScratchRoot* scratch_;
  static zn_pool_testing::Log* log_;
  static zn_pool_testing::Pool* pool_;
  std::map<u32, i64> counted_before_;
  u64 log_start_ = 0;
  Events events_;
  FakeClock clock_{&events_};
};

zn_pool_testing::ScratchRoot* VerifyScrubThreads::scratch_ = nullptr;
zn_pool_testing::Log* VerifyScrubThreads::log_ = nullptr;
zn_pool_testing::Pool* VerifyScrubThreads::pool_ = nullptr;

// With ScrubTypes 0 both threads sleep and nothing is queued; a settings
// change that enables BLOBsFast runs it at once (never run before), and
// then every interval, while ClustersFast sleeps on.
TEST_F(VerifyScrubThreads, AsleepAtZeroUntilASettingEnablesAType) {
  clock_.set_waiting_type(kBlobsFast);
  restart_scrub(0);
  events_.await(kClustersFast, ZN_VERIFY_SCRUB_EVENT_ASLEEP);
  events_.await(kBlobsFast, ZN_VERIFY_SCRUB_EVENT_ASLEEP);
  EXPECT_EQ(counted(ZN_STAT_VERIFY_SCRUB_CLUSTERS_FAST_COUNT), 0);
  EXPECT_EQ(counted(ZN_STAT_VERIFY_SCRUB_BLOBS_FAST_COUNT), 0);
  EXPECT_EQ(state(ZN_STATES_VERIFY_SCRUB_BLOBS_FAST_STARTED_TIME), i64{DT_INVALID});

  update({{ZN_SETTING_ScrubTypes, 2}});
  EXPECT_EQ(events_.await(kBlobsFast, ZN_VERIFY_SCRUB_EVENT_FINISHED).code, 0u);
  // The next run waits the interval, and comes when it has passed.
  EXPECT_EQ(events_.await(kBlobsFast, kWait).value, u64{kInterval} * 1000);
  EXPECT_EQ(counted(ZN_STAT_VERIFY_SCRUB_BLOBS_FAST_COUNT), 1);
  EXPECT_NE(state(ZN_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME), i64{DT_INVALID});
  clock_.expire();
  events_.await(kBlobsFast, ZN_VERIFY_SCRUB_EVENT_FINISHED, 2);
  events_.await(kBlobsFast, kWait, 2);
  EXPECT_EQ(counted(ZN_STAT_VERIFY_SCRUB_BLOBS_FAST_COUNT), 2);
  EXPECT_EQ(counted(ZN_STAT_VERIFY_SCRUB_CLUSTERS_FAST_COUNT), 0);
  EXPECT_EQ(events_.count(kClustersFast, ZN_VERIFY_SCRUB_EVENT_ASLEEP), 1u);
  // Disabled during its wait, the type sleeps when the wait is over
  // instead of starting a run.
  update({{ZN_SETTING_ScrubTypes, 0}});
  clock_.expire();
  events_.await(kBlobsFast, ZN_VERIFY_SCRUB_EVENT_ASLEEP, 2);
  EXPECT_EQ(events_.count(kBlobsFast, ZN_VERIFY_SCRUB_EVENT_BUILDING), 2u);
  EXPECT_EQ(counted(ZN_STAT_VERIFY_SCRUB_BLOBS_FAST_COUNT), 2);

  const std::string text = case_log();
  EXPECT_TRUE(has(text, "Verify scrub type \"BLOBsFast\" has been enabled.")) << text;
  EXPECT_TRUE(has(text, "Add a new \"BLOBsFast\" verify scrubbing work item.")) << text;
  EXPECT_FALSE(has(text, "\"ClustersFast\" verify scrubbing")) << text;
}

struct FirstPassCase {
  const char* name;
  i64 started;
  i64 finished;
  hx_datetime now;
  u64 wait_ms;  // 0: queued at once
};

// The first pass after start-up waits only after a finished run, by how
// long ago it finished; a run never started, or started and not finished,
// is queued at once. States that hold no date (a damaged file) count as
// never set, and a clock that gives no date waits a whole interval.
TEST_F(VerifyScrubThreads, TheFirstPassWaitsByTheLastFinish) {
  const hx_datetime now = dt_make(2026, 11, 16, 11, 0, 15);
  const i64 earlier = dt_make(2026, 11, 16, 8, 0, 0);
  const i64 no_date = 0x0FFFFFF0;  // month 15
  const FirstPassCase cases[] = {
      {"never started", DT_INVALID, DT_INVALID, now, 0},
      {"started, never finished", earlier, DT_INVALID, now, 0},
      {"finished in the future", earlier, dt_make(2026, 11, 16, 11, 0, 16), now, kInterval * 1000},
      {"finished 30 s ago, across an hour", earlier, dt_make(2026, 11, 16, 10, 59, 45), now,
       (kInterval - 30) * 1000},
      {"finished two hours ago", earlier, dt_make(2026, 11, 16, 9, 0, 0), now, 0},
      {"states that hold no date", no_date, no_date + 1, now, 0},
      {"a clock without a date", earlier, dt_make(2026, 11, 16, 9, 0, 0), DT_INVALID,
       kInterval * 1000},
  };
  // Queued jobs stay queued: nothing runs at 0 %.
  update({{ZN_SETTING_WorkQueueThrottlePercent, 0}});
  for (const FirstPassCase& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.set_now(c.now);
    zn_states_set(p()->states, ZN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME, c.started);
    zn_states_set(p()->states, ZN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME, c.finished);
    restart_scrub(1);
    const Event first =
        events_.await_first_of(kClustersFast, {kWait, ZN_VERIFY_SCRUB_EVENT_QUEUED});
    if (c.wait_ms == 0) {
      EXPECT_EQ(first.event, ZN_VERIFY_SCRUB_EVENT_QUEUED);
    } else {
      EXPECT_EQ(first.event, kWait);
      EXPECT_EQ(first.value, c.wait_ms);
    }
  }
}

// Disabling a type cancels its queued job (its wait ends with 10017) and
// the thread sleeps; enabling it again resumes by the states: a run that
// started and never finished keeps the clusters' verified flags, a new run
// clears them first.
TEST_F(VerifyScrubThreads, DisableCancelsAndEnableResumesByTheStates) {
  update({{ZN_SETTING_WorkQueueThrottlePercent, 0}});
  restart_scrub(0);
  events_.await(kClustersFast, ZN_VERIFY_SCRUB_EVENT_ASLEEP);
  const u32 highest = set_all_verified(true);

  // Never started: a new run, the flags cleared before it is queued.
  update({{ZN_SETTING_ScrubTypes, 1}});
  const Event queued = events_.await(kClustersFast, ZN_VERIFY_SCRUB_EVENT_QUEUED);
  EXPECT_EQ(count_verified(highest), 0u);
  update({{ZN_SETTING_ScrubTypes, 0}});
  const Event ended = events_.await(kClustersFast, ZN_VERIFY_SCRUB_EVENT_FINISHED);
  EXPECT_EQ(ended.value, queued.value);
  EXPECT_EQ(ended.code, u32{ZN_ERROR_CANCELLED});
  events_.await(kClustersFast, ZN_VERIFY_SCRUB_EVENT_ASLEEP, 2);

  // A run that a restart interrupted: resumed, the flags kept. Asleep, the
  // thread reads the states only once it is enabled; past its first pass,
  // it waits an interval first.
  set_all_verified(true);
  zn_states_set(p()->states, ZN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME,
                dt_make(2026, 11, 16, 8, 0, 0));
  zn_states_set(p()->states, ZN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME, DT_INVALID);
  update({{ZN_SETTING_ScrubTypes, 1}});
  EXPECT_EQ(events_.await(kClustersFast, kWait).value, u64{kInterval} * 1000);
  clock_.expire();
  events_.await(kClustersFast, ZN_VERIFY_SCRUB_EVENT_QUEUED, 2);
  EXPECT_EQ(count_verified(highest), highest);
  EXPECT_EQ(counted(ZN_STAT_VERIFY_SCRUB_CLUSTERS_FAST_COUNT), 2);

  const std::string text = case_log();
  EXPECT_TRUE(has(text, "Verify scrub type \"ClustersFast\" has been enabled.")) << text;
  EXPECT_TRUE(has(text, "Verify scrub type \"ClustersFast\" has been disabled.")) << text;
  EXPECT_TRUE(has(text, "Failed to wait for a \"ClustersFast\" verify scrubbing work item."))
      << text;
}

// A disable that comes while the thread builds its job finds no job to
// cancel; the thread cancels the job itself once it is queued, rather than
// wait for a run nobody wants (at 0 % it would wait for ever).
TEST_F(VerifyScrubThreads, ADisableWhileTheJobIsBuiltCancelsIt) {
  update({{ZN_SETTING_WorkQueueThrottlePercent, 0}});
  restart_scrub(0);
  events_.await(kClustersFast, ZN_VERIFY_SCRUB_EVENT_ASLEEP);
  events_.hold_building(kClustersFast);
  update({{ZN_SETTING_ScrubTypes, 1}});
  events_.await(kClustersFast, ZN_VERIFY_SCRUB_EVENT_BUILDING);
  update({{ZN_SETTING_ScrubTypes, 0}});
  events_.release();
  const Event next = events_.await_first_of(
      kClustersFast, {ZN_VERIFY_SCRUB_EVENT_QUEUED, ZN_VERIFY_SCRUB_EVENT_FINISHED});
  EXPECT_EQ(next.event, ZN_VERIFY_SCRUB_EVENT_FINISHED);
  EXPECT_EQ(next.code, u32{ZN_ERROR_CANCELLED});
  events_.await(kClustersFast, ZN_VERIFY_SCRUB_EVENT_ASLEEP, 2);
  EXPECT_EQ(counted(ZN_STAT_VERIFY_SCRUB_CLUSTERS_FAST_COUNT), 1);
}

// Closing the pool while both types' jobs are queued or running destroys
// the scrub: the jobs end (cancelled, or done) and the close returns.
TEST_F(VerifyScrubThreads, CloseWithWorkRunningReturns) {
  restart_scrub(0);
  update({{ZN_SETTING_ScrubTypes, 3}});
  events_.await(kClustersFast, ZN_VERIFY_SCRUB_EVENT_QUEUED);
  events_.await(kBlobsFast, ZN_VERIFY_SCRUB_EVENT_QUEUED);
  EXPECT_EQ(text_of(pool_->close(true, log())), "");
  for (const u32 type : {kClustersFast, kBlobsFast}) {
    const u32 code = events_.await(type, ZN_VERIFY_SCRUB_EVENT_FINISHED).code;
    EXPECT_TRUE(code == 0 || code == ZN_ERROR_CANCELLED) << code;
  }
  EXPECT_EQ(p()->verify_scrub, nullptr);
}

}  // namespace zn_verify_scrub_pool_test
}  // namespace
