// The retrieve queue's scheduling over a fetch of the test's own: how a
// batch splits by cluster, numbers, the first error of a job and the
// groups it leaves unfetched, the order one thread serves, readers side by
// side, and a destroy while a fetch runs and a reader waits. A fetch that
// must stay busy is held until the test releases it, never timed.
#include "zarnel/store/zn_retrieve_queue.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_retrieve_blocklet.h"

namespace {
namespace zn_retrieve_queue_test {

using Group = std::pair<u32, u64>;  // cluster, jobs in the group

// What a job's destination holds once fetched: derived from its cluster
// and key, so a misplaced group shows.
u32 pattern_of(u32 cluster, u64 key) { return cluster * 0x10001u + static_cast<u32>(key); }

// A log that keeps its lines and lets a test wait for one.
class WaitableLog {
 public:
  WaitableLog() : log_(log_create(nullptr, nullptr, nullptr)) {
    log_set_callback(log_, &record, this);
  }
  ~WaitableLog() { log_destroy(log_); }
  WaitableLog(const WaitableLog&) = delete;
  WaitableLog& operator=(const WaitableLog&) = delete;
  log_object* get() const { return log_; }
  void wait_for(const std::string& part) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return has_locked(part); });
  }
  bool has(const std::string& part) {
    std::lock_guard<std::mutex> l(m_);
    return has_locked(part);
  }

 private:
  static void record(void* arg, u32, const char*, const char*, const char*, const char*, u32,
                     const char* message) {
    auto* self = static_cast<WaitableLog*>(arg);
    std::lock_guard<std::mutex> l(self->m_);
    self->lines_.emplace_back(message);
    self->cv_.notify_all();
  }
  bool has_locked(const std::string& part) const {
    for (const auto& line : lines_)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  log_object* log_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The fetch: fills each job with its pattern and records the group; a
// cluster in `failing` answers code 6 instead; the cluster `held` waits
// until released. Also counts the sleeps of waiting readers.
class Fetch {
 public:
  zn_retrieve_queue_hooks hooks() { return {&Fetch::fetch, &Fetch::waiting, this}; }
  void fail(u32 cluster) { failing_.insert(cluster); }
  void hold(u32 cluster) { held_ = cluster; }
  void wait_until_held() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return holding_; });
  }
  void wait_until_waiting(u64 sleeps) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return sleeps_ >= sleeps; });
  }
  void release() {
    std::lock_guard<std::mutex> l(m_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<Group> groups() {
    std::lock_guard<std::mutex> l(m_);
    return groups_;
  }
  bool held_fetch_finished() const { return held_finished_.load(); }

 private:
  static u64 fetch(void* arg, zn_session_handle*, u32 cluster, hx_compress_set,
                   zn_cluster_context* context, zn_retrieve_job* jobs, u64 count, log_object*) {
    auto* f = static_cast<Fetch*>(arg);
    EXPECT_NE(context, nullptr);
    {
      std::unique_lock<std::mutex> l(f->m_);
      f->groups_.emplace_back(cluster, count);
      if (cluster == f->held_) {
        f->holding_ = true;
        f->cv_.notify_all();
        f->cv_.wait(l, [&] { return f->released_; });
      }
    }
    for (u64 i = 0; i < count; i++) {
      EXPECT_EQ(jobs[i].cluster, cluster);
      zn_retrieve_fill_pattern(jobs[i].destination, jobs[i].length,
                               pattern_of(cluster, jobs[i].partial_hash));
    }
    if (cluster == f->held_) f->held_finished_ = true;
    if (f->failing_.count(cluster) != 0)
      return es_create(ZN_ERROR_CORRUPTION, "Cluster %u is missing.", cluster);
    return 0;
  }
  static void waiting(void* arg, u64) {
    auto* f = static_cast<Fetch*>(arg);
    std::lock_guard<std::mutex> l(f->m_);
    f->sleeps_++;
    f->cv_.notify_all();
  }

  std::set<u32> failing_;  // set before the queue exists
  u32 held_ = 0xFFFFFFFF;  // likewise
  std::mutex m_;
  std::condition_variable cv_;
  bool holding_ = false;
  bool released_ = false;
  u64 sleeps_ = 0;
  std::vector<Group> groups_;
  std::atomic<bool> held_finished_{false};
};

// A batch: jobs of (cluster, key) with 8-byte destinations of their own.
struct Batch {
  explicit Batch(const std::vector<std::pair<u32, u64>>& keys) : bytes(keys.size()) {
    for (u64 i = 0; i < keys.size(); i++) {
      bytes[i].fill(0xEE);
      zn_retrieve_job job;
      const bool pattern = keys[i].first == 0;
      zn_retrieve_job_init(&job, nullptr, bytes[i].data(), pattern ? 0 : keys[i].second,
                           keys[i].first, pattern ? pattern_of(0, keys[i].second) : 0, 8, nullptr);
      jobs.push_back(job);
    }
  }
  // Every job of `cluster` holds its pattern (or, filled false, is
  // untouched).
  bool filled(u32 cluster, bool filled = true) const {
    for (const zn_retrieve_job& j : jobs) {
      if (j.cluster != cluster) continue;
      std::array<u8, 8> want;
      if (filled) {
        zn_retrieve_fill_pattern(want.data(), 8, pattern_of(cluster, j.partial_hash));
      } else {
        want.fill(0xEE);
      }
      if (std::memcmp(j.destination, want.data(), 8) != 0) return false;
    }
    return true;
  }
  std::vector<std::array<u8, 8>> bytes;
  std::vector<zn_retrieve_job> jobs;
};

class RetrieveQueueTest : public ::testing::Test {
 protected:
  ~RetrieveQueueTest() override {
    zn_retrieve_queue_destroy(queue_);
    zn_settings_destroy(settings_);
  }
  void start(i64 threads) {
    zn_settings_set_integer(settings_, ZN_SETTING_RetrieveQueueThreadCount, threads);
    const zn_retrieve_queue_hooks hooks = fetch_.hooks();
    ASSERT_EQ(zn_retrieve_queue_create_with_hooks(settings_, log_.get(), &hooks, &queue_), 0u);
  }
  u64 add(Batch& b) {
    return zn_retrieve_queue_add(queue_, nullptr, ~hx_compress_set{0}, b.jobs.data(),
                                 b.jobs.size());
  }
  // The wait's error code (its stack freed), 0 on success.
  u32 wait(u64 job) {
    const u64 es = zn_retrieve_queue_wait(queue_, job);
    const u32 code = es == 0 ? 0 : es_code(es);
    if (es != 0) es_free(es);
    return code;
  }

  zn_settings* settings_ = zn_settings_create();
  WaitableLog log_;
  Fetch fetch_;
  zn_retrieve_queue* queue_ = nullptr;
};

// How a batch splits: one group per cluster, every group fetched before the
// wait returns; patterns (cluster 0) are one group like any other; an empty
// batch gets a number of its own and waits for nothing.
TEST_F(RetrieveQueueTest, ABatchSplitsIntoOneGroupPerCluster) {
  start(4);
  struct Case {
    const char* name;
    std::vector<std::pair<u32, u64>> keys;
    std::multiset<Group> groups;
  };
  const std::vector<Case> cases = {
      {"clusters 5, 2, 5", {{5, 9}, {2, 4}, {5, 1}}, {{2, 1}, {5, 2}}},
      {"only patterns", {{0, 1}, {0, 2}, {0, 3}}, {{0, 3}}},
      {"empty", {}, {}},
  };
  std::set<u64> numbers;
  u64 seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Batch b(c.keys);
    const u64 job = add(b);
    EXPECT_NE(job, 0u);
    EXPECT_TRUE(numbers.insert(job).second);
    EXPECT_EQ(wait(job), 0u);
    const std::vector<Group> all = fetch_.groups();
    EXPECT_EQ(std::multiset<Group>(all.begin() + static_cast<long>(seen), all.end()), c.groups);
    seen = all.size();
    for (const auto& k : c.keys) EXPECT_TRUE(b.filled(k.first)) << k.first;
  }
}

// One thread serves groups in the order they were added, each batch by
// cluster: held on batch 1, it then takes batch 2's clusters 2 and 3 and
// batch 3's cluster 1.
TEST_F(RetrieveQueueTest, OneThreadServesGroupsInTheOrderAdded) {
  fetch_.hold(9);
  start(1);
  Batch first({{9, 1}});
  Batch second({{3, 1}, {2, 1}, {3, 2}});
  Batch third({{1, 1}});
  const u64 a = add(first);
  fetch_.wait_until_held();
  const u64 b = add(second);
  const u64 c = add(third);
  fetch_.release();
  EXPECT_EQ(wait(a), 0u);
  EXPECT_EQ(wait(b), 0u);
  EXPECT_EQ(wait(c), 0u);
  EXPECT_EQ(fetch_.groups(), (std::vector<Group>{{9, 1}, {2, 1}, {3, 2}, {1, 1}}));
}

// A failed group ends its job: the wait answers its error, and the groups
// not yet started are never fetched, their destinations untouched.
TEST_F(RetrieveQueueTest, AFailedGroupStopsItsJob) {
  fetch_.fail(2);
  start(1);
  Batch b({{3, 7}, {1, 5}, {2, 6}});
  const u64 es = zn_retrieve_queue_wait(queue_, add(b));
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_CORRUPTION);
  EXPECT_STREQ(es_message(es, 0), "Cluster 2 is missing.");
  es_free(es);
  EXPECT_EQ(fetch_.groups(), (std::vector<Group>{{1, 1}, {2, 1}}));
  EXPECT_TRUE(b.filled(1));
  EXPECT_TRUE(b.filled(3, false));
}

// Readers side by side get numbers of their own, and each wait answers
// only its own job's error: reader 0's batches always meet a failing
// cluster, the others' never.
TEST_F(RetrieveQueueTest, ReadersSideBySideGetTheirOwnErrors) {
  fetch_.fail(101);
  start(4);
  std::atomic<u64> wrong{0};
  std::vector<std::thread> readers;
  for (u32 r = 0; r < 4; r++) {
    readers.emplace_back([&, r] {
      for (int round = 0; round < 50; round++) {
        const u32 base = 100 * (r + 1);
        Batch b({{base + 3, 1}, {base + 1, 2}, {base + 2, 3}, {base + 1, 4}});
        const u32 code = wait(add(b));
        if (code != (r == 0 ? ZN_ERROR_CORRUPTION : 0)) wrong++;
        if (r != 0 && !(b.filled(base + 1) && b.filled(base + 2) && b.filled(base + 3))) wrong++;
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0u);
}

// A destroy while a fetch runs and a reader waits: the group no thread has
// taken ends with 10017, the running fetch finishes before destroy
// returns, and the reader leaves its wait with that error before the queue
// goes (it used to leave with the group still pending, assert "Job is
// still active." and read entries destroy freed).
TEST_F(RetrieveQueueTest, DestroyLetsAWaitingReaderOut) {
  fetch_.hold(1);
  start(1);
  Batch b({{1, 1}, {2, 1}});
  const u64 job = add(b);
  fetch_.wait_until_held();
  u32 code = 99;
  std::thread reader([&] { code = wait(job); });
  fetch_.wait_until_waiting(1);
  bool finished_when_destroyed = false;
  std::thread destroyer([&] {
    zn_retrieve_queue_destroy(queue_);
    finished_when_destroyed = fetch_.held_fetch_finished();
  });
  log_.wait_for("Retrieve queue stopped with 1 entries pending.");
  fetch_.release();
  reader.join();
  destroyer.join();
  queue_ = nullptr;
  EXPECT_EQ(code, ZN_ERROR_CANCELLED);
  EXPECT_TRUE(finished_when_destroyed);
  EXPECT_EQ(fetch_.groups(), (std::vector<Group>{{1, 1}}));
  EXPECT_TRUE(b.filled(1));
  EXPECT_TRUE(b.filled(2, false));
}

// When a mutex, condition or thread cannot be made, creation answers 10009
// with nothing left behind.
TEST_F(RetrieveQueueTest, CreationFailsWithOutOfResources) {
  zn_wrap_set_test_creators_fail(true);
  const zn_retrieve_queue_hooks hooks = fetch_.hooks();
  const u64 es = zn_retrieve_queue_create_with_hooks(settings_, log_.get(), &hooks, &queue_);
  zn_wrap_set_test_creators_fail(false);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_OUT_OF_SYSTEM_RESOURCES);
  es_free(es);
  EXPECT_EQ(queue_, nullptr);
}

TEST_F(RetrieveQueueTest, MisuseIsAnAssertion) {
  start(1);
  EXPECT_EQ(hx::assertion_message([&] { zn_retrieve_queue_wait(queue_, 0); }),
            "Invalid job number.");
  EXPECT_EQ(hx::assertion_message([&] { zn_retrieve_queue_check(nullptr); }),
            "Retrieve queue is NULL.");
}

}  // namespace zn_retrieve_queue_test
}  // namespace
