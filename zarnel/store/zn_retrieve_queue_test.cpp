// The retrieve queue's scheduling over a fetch of the test's own: how a
// batch splits by cluster, numbers, the first error of a job and the
// groups it leaves unfetched, the order one thread serves, readers side by
// side, and a destroy while a fetch runs and a reader waits. A fetch that
// must stay busy is held until the test releases it, never timed.
#include "zarnel/store/zn_retrieve_queue.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "halvex/containers/hx_metrics.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/cluster/zn_cluster_store_testing.h"
#include "zarnel/cluster/zn_cluster_testing.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/engine/zn_engine_testing.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/store/zn_local_engine_testing.h"
#include "zarnel/store/zn_retrieve_blocklet.h"
#include "testsupport/scratch_dir.h"

namespace {
namespace zn_retrieve_queue_test {

using Group = std::pair<u32, u64>;  // cluster, jobs in the group

// What a job's destination holds once fetched: derived from its cluster
// and key, so a misplaced group shows.
u32 pattern_of(u32 cluster, u64 key) { return cluster * 0x10001u + static_cast<u32>(key); }
// A pattern job holds its own pattern, a data job its cluster's and key's.
u32 expected(const zn_retrieve_job& job) {
  return job.cluster == 0 ? job.pattern : pattern_of(job.cluster, job.partial_hash);
}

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
  void hold(u32 cluster) { held_.insert(cluster); }
  // Waits until `n` fetches of held clusters wait for the release.
  void wait_until_held(u64 n = 1) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return holding_ >= n; });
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
      if (f->held_.count(cluster) != 0) {
        f->holding_++;
        f->cv_.notify_all();
        f->cv_.wait(l, [&] { return f->released_; });
      }
    }
    for (u64 i = 0; i < count; i++) {
      EXPECT_EQ(jobs[i].cluster, cluster);
      zn_retrieve_fill_pattern(jobs[i].destination, jobs[i].length, expected(jobs[i]));
    }
    if (f->held_.count(cluster) != 0) f->held_finished_ = true;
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
  std::set<u32> held_;     // likewise
  std::mutex m_;
  std::condition_variable cv_;
  u64 holding_ = 0;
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
        zn_retrieve_fill_pattern(want.data(), 8, expected(j));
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

// Groups in flight when one fails still finish, and the wait answers the
// first error in the order the groups were added: clusters 1 and 3 fail
// while 2 is fetched beside them.
TEST_F(RetrieveQueueTest, TheFirstErrorIsCollectedAndTheGroupsInFlightFinish) {
  for (u32 c : {1, 2, 3}) fetch_.hold(c);
  fetch_.fail(1);
  fetch_.fail(3);
  start(3);
  Batch b({{3, 1}, {2, 2}, {1, 3}});
  const u64 job = add(b);
  fetch_.wait_until_held(3);
  fetch_.release();
  const u64 es = zn_retrieve_queue_wait(queue_, job);
  ASSERT_NE(es, 0u);
  EXPECT_STREQ(es_message(es, 0), "Cluster 1 is missing.");
  es_free(es);
  EXPECT_TRUE(b.filled(1));
  EXPECT_TRUE(b.filled(2));
  EXPECT_TRUE(b.filled(3));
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
        if (code != (r == 0 ? u32{ZN_ERROR_CORRUPTION} : u32{0})) wrong++;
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

// Adding and waiting are timed: every add, and each sweep of a wait, busy
// or not.
TEST_F(RetrieveQueueTest, AddAndWaitAreTimed) {
  // The library's start (another test's) may have made the registry.
  const bool own_metrics = !hx_metrics_is_initialised();
  if (own_metrics) hx_metrics_initialise();
  const char* const names[] = {"retrieve queue add", "retrieve queue job active sweep (true)",
                               "retrieve queue job active sweep (false)"};
  auto count_of = [](const char* name) {
    hx::metrics::Metric m;
    return hx_metrics_get(name, &m) ? m.count : 0;
  };
  std::vector<u64> before;
  for (const char* name : names) before.push_back(count_of(name));
  fetch_.hold(4);
  start(1);
  Batch b({{4, 1}});
  const u64 job = add(b);
  fetch_.wait_until_held();
  std::thread reader([&] { EXPECT_EQ(wait(job), 0u); });
  fetch_.wait_until_waiting(1);
  fetch_.release();
  reader.join();
  for (u64 i = 0; i < 3; i++) EXPECT_GE(count_of(names[i]), before[i] + 1) << names[i];
  if (own_metrics) hx_metrics_finalise();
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

// ------------------------------------------------------------ over a local session

// A local store of the rig with its own fake cluster store, opened through
// a local handle, and one session on it.
class LocalStore {
 public:
  LocalStore() {
    zn_session_testing::start_halvex();
    std::string name = test_scratch::path("zn_retrieve_queue_XXXXXX");
    EXPECT_NE(mkdtemp(name.data()), nullptr);
    root_ = std::string(name) + "/";
    EXPECT_EQ(zn_store_testing::open_local_handle(root_, &handle_), 0u);
    EXPECT_EQ(zn_session_handle_create(handle_, nullptr, &session_), 0u);
  }
  ~LocalStore() {
    EXPECT_EQ(zn_session_handle_destroy(session_, nullptr), 0u);
    EXPECT_EQ(zn_store_testing::close_local_handle(handle_), 0u);
    std::filesystem::remove_all(root_);
  }
  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;

  zn_session_handle* session() const { return session_; }
  zn_settings* settings() const { return zn_zarnel_get_settings(engine_.opened_pool()); }
  zn_cluster_store_testing::FakeClusterStore& clusters() const {
    return *engine_.opened_clusters();
  }

 private:
  static zn_store_testing::LocalEngineOptions with_fake_clusters() {
    zn_store_testing::LocalEngineOptions options;
    options.fake_clusters = true;
    return options;
  }
  zn_store_testing::LocalStoreEngine engine_{with_fake_clusters()};
  zn::scoped_store_engine registered_{&engine_};
  std::string root_;
  zn_handle* handle_ = nullptr;
  zn_session_handle* session_ = nullptr;
};

// Blocklets in three clusters, and jobs asking for all of them in a mixed
// order, each into a buffer of its own.
struct StoredBatch {
  StoredBatch(zn_cluster_store_testing::FakeClusterStore& store, u32 clusters, u32 per_cluster) {
    for (u32 c = 0; c < clusters; c++) {
      const u32 number = store.add_cluster();
      for (u32 i = 0; i < per_cluster; i++)
        stored.push_back(store.add_blocklet(
            number, zn_cluster_testing::text_data(3000 + 17 * i, 31 * number + i)));
    }
    buffers.resize(stored.size());
    for (u64 k = 0; k < stored.size(); k++) {
      const u64 i = (k * 7) % stored.size();  // not in cluster order
      buffers[i].assign(stored[i].data.size(), 0xEE);
      zn_retrieve_job job;
      zn_retrieve_job_init(&job, nullptr, buffers[i].data(), stored[i].key, stored[i].cluster, 0,
                           stored[i].data.size(), nullptr);
      jobs.push_back(job);
    }
  }
  // Whether every blocklet of `cluster` (0: all) was read back whole.
  bool read_back(u32 cluster = 0) const {
    for (u64 i = 0; i < stored.size(); i++)
      if ((cluster == 0 || stored[i].cluster == cluster) && buffers[i] != stored[i].data)
        return false;
    return true;
  }
  bool untouched(u32 cluster) const {
    for (u64 i = 0; i < stored.size(); i++)
      if (stored[i].cluster == cluster &&
          buffers[i] != zn_cluster_store_testing::Bytes(stored[i].data.size(), 0xEE))
        return false;
    return true;
  }
  std::vector<zn_cluster_store_testing::StoredBlocklet> stored;
  std::vector<zn_cluster_store_testing::Bytes> buffers;
  std::vector<zn_retrieve_job> jobs;
};

u32 code_of(u64 es) {
  const u32 code = es == 0 ? 0 : es_code(es);
  if (es != 0) es_free(es);
  return code;
}

// The queue's own fetch reads through the session's pool and view: every
// blocklet comes back; a corrupt one is repaired from its second copy and
// read again; a cluster that cannot be checked out fails the batch with the
// view's code; patterns read no cluster.
TEST(RetrieveQueueLocal, ABatchReadsThroughItsLocalSession) {
  LocalStore store;
  zn_retrieve_queue* queue = nullptr;
  ASSERT_EQ(zn_retrieve_queue_create(store.settings(), nullptr, &queue), 0u);
  StoredBatch batch(store.clusters(), 3, 4);
  auto run = [&] {
    return code_of(zn_retrieve_queue_wait(
        queue, zn_retrieve_queue_add(queue, store.session(), ~hx_compress_set{0}, batch.jobs.data(),
                                     batch.jobs.size())));
  };
  EXPECT_EQ(run(), 0u);
  EXPECT_TRUE(batch.read_back());

  StoredBatch again(store.clusters(), 1, 2);
  store.clusters().corrupt_bytes(again.stored[1].cluster, again.stored[1].index);
  batch = std::move(again);
  EXPECT_EQ(run(), 0u);
  EXPECT_TRUE(batch.read_back());
  EXPECT_GE(store.clusters().counts().blocklets_repaired, 1u);

  store.clusters().fail_check_out(batch.stored[0].cluster, ZN_ERROR_STORE_IO);
  EXPECT_EQ(run(), ZN_ERROR_STORE_IO);

  // Patterns alone are one group that reads no cluster.
  const u64 check_outs = store.clusters().counts().check_outs;
  Batch patterns({{0, 0x11223344}, {0, 0}});
  EXPECT_EQ(code_of(zn_retrieve_queue_wait(
                queue, zn_retrieve_queue_add(queue, store.session(), ~hx_compress_set{0},
                                             patterns.jobs.data(), patterns.jobs.size()))),
            0u);
  EXPECT_TRUE(patterns.filled(0));
  EXPECT_EQ(store.clusters().counts().check_outs, check_outs);
  zn_retrieve_queue_destroy(queue);
}

// A destroy while the real fetch waits for its cluster and a reader waits
// for the batch: the other cluster's group ends with 10017, the held fetch
// completes its group, and the reader leaves before the queue goes.
TEST(RetrieveQueueLocal, DestroyDuringAFetchWithAReaderWaiting) {
  LocalStore store;
  StoredBatch batch(store.clusters(), 2, 3);
  const u32 first = batch.stored.front().cluster;
  const u32 second = batch.stored.back().cluster;
  Fetch seen;  // only its waiting seam: the fetch is the queue's own
  zn_retrieve_queue_hooks hooks = seen.hooks();
  hooks.fetch = nullptr;
  WaitableLog log;
  zn_settings_set_integer(store.settings(), ZN_SETTING_RetrieveQueueThreadCount, 1);
  zn_retrieve_queue* queue = nullptr;
  ASSERT_EQ(zn_retrieve_queue_create_with_hooks(store.settings(), log.get(), &hooks, &queue), 0u);
  store.clusters().close_gate(first);
  const u64 job = zn_retrieve_queue_add(queue, store.session(), ~hx_compress_set{0},
                                        batch.jobs.data(), batch.jobs.size());
  store.clusters().wait_gated(first);
  u32 code = 99;
  std::thread reader([&] { code = code_of(zn_retrieve_queue_wait(queue, job)); });
  seen.wait_until_waiting(1);
  std::thread destroyer([&] { zn_retrieve_queue_destroy(queue); });
  log.wait_for("Retrieve queue stopped with 1 entries pending.");
  store.clusters().open_gate(first);
  reader.join();
  destroyer.join();
  EXPECT_EQ(code, ZN_ERROR_CANCELLED);
  EXPECT_TRUE(batch.read_back(first));
  EXPECT_TRUE(batch.untouched(second));
}

// Another engine's session has no local transaction: its group answers
// the accessor's code 7.
TEST(RetrieveQueueLocal, AnotherEnginesSessionAnswersNotSupported) {
  zn_session_testing::start_halvex();
  zn::fake_store_engine engine;
  zn::scoped_store_engine registered(&engine);
  zn_connect_info* info = zn_connect_info_create();
  zn_connect_info_set_local(info, "/stores/fake/");
  zn_handle* handle = zn_handle_create(ZN_HANDLE_TYPE_LOCAL, nullptr, nullptr, nullptr);
  ASSERT_EQ(zn_handle_connect(handle, info), 0u);
  ASSERT_EQ(zn_handle_open(handle, ZN_RECOVER_FOREGROUND, 0, nullptr), 0u);
  zn_connect_info_destroy(info);
  zn_session_handle* session = nullptr;
  ASSERT_EQ(zn_session_handle_create(handle, nullptr, &session), 0u);
  zn_settings* settings = zn_settings_create();
  zn_retrieve_queue* queue = nullptr;
  ASSERT_EQ(zn_retrieve_queue_create(settings, nullptr, &queue), 0u);
  u8 buffer[16];
  zn_retrieve_job job;
  zn_retrieve_job_init(&job, nullptr, buffer, 0x1234, 1, 0, sizeof buffer, nullptr);
  EXPECT_EQ(code_of(zn_retrieve_queue_wait(
                queue, zn_retrieve_queue_add(queue, session, ~hx_compress_set{0}, &job, 1))),
            ZN_ERROR_NOT_SUPPORTED);
  zn_retrieve_queue_destroy(queue);
  zn_settings_destroy(settings);
  EXPECT_EQ(zn_session_handle_destroy(session, nullptr), 0u);
  EXPECT_EQ(zn_handle_close(handle, true, true, nullptr), 0u);
  zn_handle_destroy(handle);
}

}  // namespace zn_retrieve_queue_test
}  // namespace
