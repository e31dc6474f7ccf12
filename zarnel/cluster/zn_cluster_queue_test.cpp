#include "zarnel/cluster/zn_cluster_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "testsupport/test_size.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_header.h"
#include "zarnel/cluster/zn_cluster_header_log.h"
#include "zarnel/cluster/zn_cluster_queue_testing.h"
#include "zarnel/pool/zn_memory_report.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_small_testing.h"
#include "zarnel/settings/zn_settings_table.h"

namespace cluster_queue_test {

// A log whose messages are kept; the queue's threads write to it too.
class SharedLog {
 public:
  SharedLog() : log_(log_create(nullptr, nullptr, nullptr)) {
    log_set_callback(log_, &record, this);
  }
  ~SharedLog() { log_destroy(log_); }
  SharedLog(const SharedLog&) = delete;
  SharedLog& operator=(const SharedLog&) = delete;
  log_object* get() const { return log_; }
  u64 count(u32 level, const std::string& part) {
    std::lock_guard<std::mutex> lock(m_);
    u64 n = 0;
    for (const auto& l : lines_)
      if (l.first == level && l.second.find(part) != std::string::npos) n++;
    return n;
  }

 private:
  static void record(void* arg, u32 level, const char*, const char*, const char*, const char*, u32,
                     const char* message) {
    auto* self = static_cast<SharedLog*>(arg);
    std::lock_guard<std::mutex> lock(self->m_);
    self->lines_.emplace_back(level, message);
  }
  log_object* log_;
  std::mutex m_;
  std::vector<std::pair<u32, std::string>> lines_;
};

// The disk below the queue: bodies and headers kept in maps, every call
// noted, failures injected per kind, body writes of gated clusters held
// until released, and an overlap check of reads and writes per cluster.
struct FakeDisk {
  std::mutex m;
  std::condition_variable cv;
  u32 entry_size = 0;
  const zn_settings* settings = nullptr;
  zn_states* states = nullptr;
  std::map<u32, std::vector<u8>> bodies;
  std::map<u32, std::vector<u8>> temporaries;  // staged safe writes
  std::map<u32, u64> headers;                  // cluster -> version (write count) appended
  std::vector<std::vector<u32>> appends;       // each append's clusters
  std::vector<std::string> events;             // "write 5", "append 5", "sync", ...
  bool hold_appends = false;                   // appends wait until this is cleared
  bool append_held = false;                    // an append waits now
  std::set<u32> gated;                         // body writes of these wait for release
  std::set<u32> at_gate;                       // writes waiting at the gate now
  int fail_append = 0;                         // failures to inject (-1: every call)
  int fail_write = 0;
  bool exists = false;         // answer of body_exists
  i64 left_after_failure = 0;  // the change a failed write leaves (0: as given)
  std::vector<i64> changes;    // the disk change each body write was given
  u64 body_reads = 0;
  u64 flushes = 0;
  u64 syncs = 0;
  std::map<u64, int> readers, writers;
  std::atomic<u64> overlaps{0};

  void note(const std::string& e) {
    std::lock_guard<std::mutex> lock(m);
    events.push_back(e);
    cv.notify_all();
  }
  bool take_failure(int* counter) {
    std::lock_guard<std::mutex> lock(m);
    if (*counter == 0) return false;
    if (*counter > 0) (*counter)--;
    return true;
  }
  void await_gate(u32 cluster) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return at_gate.count(cluster) != 0; });
  }
  void await_event(const std::string& e) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
  void await_held_append() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return append_held; });
  }
  void release_appends() {
    std::lock_guard<std::mutex> lock(m);
    hold_appends = false;
    cv.notify_all();
  }
  void release(u32 cluster) {
    std::lock_guard<std::mutex> lock(m);
    gated.erase(cluster);
    cv.notify_all();
  }
  std::vector<std::string> copy_events() {
    std::lock_guard<std::mutex> lock(m);
    return events;
  }
  // Overlap bookkeeping, for a cluster's header and its body apart (they
  // live in different places): a write must be alone, a read may meet only
  // other reads.
  void enter(u32 cluster, bool write, bool header = false) {
    std::lock_guard<std::mutex> lock(m);
    const u64 key = u64{cluster} * 2 + (header ? 1 : 0);
    if (writers[key] > 0 || (write && readers[key] > 0)) overlaps++;
    (write ? writers : readers)[key]++;
  }
  void leave(u32 cluster, bool write, bool header = false) {
    std::lock_guard<std::mutex> lock(m);
    (write ? writers : readers)[u64{cluster} * 2 + (header ? 1 : 0)]--;
  }

  static FakeDisk* of(void* arg) { return static_cast<FakeDisk*>(arg); }

  static u64 append(void* arg, log_object*, zn_cluster_header_log_element* elements, u64 count) {
    FakeDisk* d = of(arg);
    {
      std::unique_lock<std::mutex> lock(d->m);
      d->append_held = d->hold_appends;
      d->cv.notify_all();
      d->cv.wait(lock, [&] { return !d->hold_appends; });
      d->append_held = false;
    }
    for (u64 i = 0; i < count; i++) d->enter(elements[i].cluster, true, true);
    u64 es = 0;
    if (d->take_failure(&d->fail_append)) {
      es = es_create(10007, "Injected append failure.");
    } else {
      std::lock_guard<std::mutex> lock(d->m);
      std::vector<u32> batch;
      for (u64 i = 0; i < count; i++) {
        u64 version = 0;
        memcpy(&version, elements[i].entry + 64, sizeof(version));
        d->headers[elements[i].cluster] = version;
        batch.push_back(elements[i].cluster);
      }
      d->appends.push_back(batch);
    }
    for (u64 i = 0; i < count; i++) d->leave(elements[i].cluster, true, true);
    if (es == 0) {
      std::string text = "append";
      for (u64 i = 0; i < count; i++) text += " " + std::to_string(elements[i].cluster);
      d->note(text);
    }
    return es;
  }
  static u64 read_header(void* arg, log_object*, u32 cluster, zn_cluster** out) {
    FakeDisk* d = of(arg);
    d->enter(cluster, false, true);
    u64 version = 0;
    {
      std::lock_guard<std::mutex> lock(d->m);
      auto it = d->headers.find(cluster);
      if (it != d->headers.end()) version = it->second;
    }
    *out = zn_cluster_create(cluster, false, d->settings, d->states);
    zn_cluster_header_set_write_count(zn_cluster_get_header(*out), version);
    d->leave(cluster, false, true);
    return 0;
  }
  static zn_cluster* parse_entry(void* arg, u32 cluster, const u8* entry) {
    FakeDisk* d = of(arg);
    u64 version = 0;
    memcpy(&version, entry + 64, sizeof(version));
    zn_cluster* c = zn_cluster_create(cluster, false, d->settings, d->states);
    zn_cluster_header_set_write_count(zn_cluster_get_header(c), version);
    return c;
  }
  static u8* make_entry(void* arg, const zn_cluster* cluster) {
    u8* entry = new u8[of(arg)->entry_size]();
    const u64 version = zn_cluster_get_write_count(cluster);
    memcpy(entry + 64, &version, sizeof(version));
    return entry;
  }
  static u64 flush_log(void* arg, log_object*) {
    {
      std::lock_guard<std::mutex> lock(of(arg)->m);
      of(arg)->flushes++;
    }
    of(arg)->note("sync");
    return 0;
  }
  static u64 body_read(void* arg, log_object*, u32 cluster, zn_cluster_body* body) {
    FakeDisk* d = of(arg);
    d->enter(cluster, false);
    std::vector<u8> bytes;
    {
      std::lock_guard<std::mutex> lock(d->m);
      d->body_reads++;
      auto it = d->bodies.find(cluster);
      if (it != d->bodies.end()) bytes = it->second;
    }
    zn_cluster_body_set_size(body, bytes.size());
    if (!bytes.empty()) memcpy(zn_cluster_body_get_data(body), bytes.data(), bytes.size());
    d->leave(cluster, false);
    return 0;
  }
  static u64 body_read_range(void* arg, log_object*, u32 cluster, u64 offset, u64 length,
                             u8* buffer, u64* bytes_read) {
    FakeDisk* d = of(arg);
    d->enter(cluster, false);
    *bytes_read = 0;
    {
      std::lock_guard<std::mutex> lock(d->m);
      auto it = d->bodies.find(cluster);
      if (it != d->bodies.end() && offset < it->second.size()) {
        *bytes_read = std::min<u64>(length, it->second.size() - offset);
        memcpy(buffer, it->second.data() + offset, *bytes_read);
      }
    }
    d->leave(cluster, false);
    return 0;
  }
  static u64 body_write(void* arg, log_object*, u32 cluster, const zn_cluster_body* body,
                        bool temporary, i64* disk_change) {
    FakeDisk* d = of(arg);
    {
      std::unique_lock<std::mutex> lock(d->m);
      if (d->gated.count(cluster) != 0) {
        d->at_gate.insert(cluster);
        d->cv.notify_all();
        d->cv.wait(lock, [&] { return d->gated.count(cluster) == 0; });
        d->at_gate.erase(cluster);
      }
    }
    d->enter(cluster, true);
    u64 es = 0;
    {
      std::lock_guard<std::mutex> lock(d->m);
      d->changes.push_back(*disk_change);
    }
    if (d->take_failure(&d->fail_write)) {
      es = es_create(10007, "Injected write failure of %u.", cluster);
      std::lock_guard<std::mutex> lock(d->m);
      if (d->left_after_failure != 0) *disk_change = d->left_after_failure;
    } else {
      std::lock_guard<std::mutex> lock(d->m);
      const u8* data = zn_cluster_body_get_data(body);
      (temporary ? d->temporaries : d->bodies)[cluster].assign(
          data, data + zn_cluster_body_get_size(body));
      *disk_change = 0;
    }
    d->leave(cluster, true);
    d->note((temporary ? "stage " : "write ") + std::to_string(cluster));
    return es;
  }
  static u64 body_replace(void* arg, log_object*, u32 cluster) {
    FakeDisk* d = of(arg);
    d->enter(cluster, true);
    {
      std::lock_guard<std::mutex> lock(d->m);
      auto it = d->temporaries.find(cluster);
      if (it != d->temporaries.end()) {
        d->bodies[cluster] = it->second;
        d->temporaries.erase(it);
      }
    }
    d->leave(cluster, true);
    d->note("swap " + std::to_string(cluster));
    return 0;
  }
  static u64 body_truncate(void* arg, log_object*, u32 cluster, u64 new_length, i64) {
    FakeDisk* d = of(arg);
    d->enter(cluster, true);
    {
      std::lock_guard<std::mutex> lock(d->m);
      auto it = d->bodies.find(cluster);
      if (it != d->bodies.end() && it->second.size() > new_length) it->second.resize(new_length);
    }
    d->leave(cluster, true);
    d->note("truncate " + std::to_string(cluster));
    return 0;
  }
  static u64 body_shrink(void* arg, log_object*, u32 cluster) {
    of(arg)->enter(cluster, true);
    of(arg)->leave(cluster, true);
    of(arg)->note("shrink " + std::to_string(cluster));
    return 0;
  }
  static u64 body_commit(void* arg, log_object*, u32 cluster, u64) {
    of(arg)->enter(cluster, true);
    of(arg)->leave(cluster, true);
    of(arg)->note("commit " + std::to_string(cluster));
    return 0;
  }
  static u64 body_finish_cut(void*, log_object*, u32, u64) { return 0; }
  static u64 body_exists(void* arg, log_object*, u32, bool* exists) {
    std::lock_guard<std::mutex> lock(of(arg)->m);
    *exists = of(arg)->exists;
    return 0;
  }
  static u64 body_sync(void* arg, log_object*) {
    std::lock_guard<std::mutex> lock(of(arg)->m);
    of(arg)->syncs++;
    return 0;
  }

  zn_cluster_queue_io io() {
    return zn_cluster_queue_io{append,        read_header, parse_entry,     make_entry,
                               flush_log,     body_read,   body_read_range, body_write,
                               body_truncate, body_shrink, body_commit,     body_finish_cut,
                               body_replace,  body_exists, body_sync,       this};
  }
};

// The draining probe's clock: now is `now`; a timed wait moves it on by its
// length and times out.
struct FakeClock {
  u64 now = 0;
  u64 waits = 0;
  static u64 now_ms(void* arg) { return static_cast<FakeClock*>(arg)->now; }
  static bool wait_ms(void* arg, condition*, u64 ms) {
    static_cast<FakeClock*>(arg)->now += ms;
    static_cast<FakeClock*>(arg)->waits++;
    return false;
  }
  zn_work_queue_clock clock() { return zn_work_queue_clock{now_ms, wait_ms, this}; }
};

constexpr u64 kKiB = 1024;

// A queue of the small profile (256 KiB of room, 64 KiB bodies, batches of
// 8) over the fake disk.
class Fixture {
 public:
  explicit Fixture(i64 threads, i64 queue_size = 0, i64 batch = 0) {
    zn_settings_small_testing::apply(settings_);
    zn_settings_small_testing::apply_cluster_header_log(settings_);
    zn_settings_set_integer(settings_, ZN_SETTING_ClusterQueueThreadCount, threads);
    if (queue_size != 0)
      zn_settings_set_integer(settings_, ZN_SETTING_ClusterQueueSize, queue_size);
    if (batch != 0)
      zn_settings_set_integer(settings_, ZN_SETTING_ClusterQueueMaxHeaderAppendBatch, batch);
    disk.settings = settings_;
    disk.states = states_;
    header_size = zn_cluster_blocklets_get_record_size(settings_, states_);
    disk.entry_size = static_cast<u32>(64 + header_size);
    const zn_cluster_queue_io io = disk.io();
    const zn_work_queue_clock c = clock.clock();
    EXPECT_EQ(zn_cluster_queue_create_with(&q, log.get(), nullptr, nullptr, statistics_, settings_,
                                           states_, &io, &c),
              0u);
  }
  ~Fixture() {
    if (q != nullptr) {
      EXPECT_EQ(zn_cluster_queue_destroy(q, log.get()), 0u);
    }
    for (zn_cluster* c : clusters_) zn_cluster_destroy(c);
    zn_states_destroy(states_);
    zn_statistics_destroy(statistics_);
    zn_settings_destroy(settings_);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  i64 stat(u32 id) const { return zn_statistics_get(statistics_, id); }

  // A cluster (owned by the fixture) whose body is `length` bytes long.
  zn_cluster* cluster(u32 number, u64 length = 0, u64 version = 0) {
    zn_cluster* c = zn_cluster_create(number, false, settings_, states_);
    c->body_length = length;  // the queue reads only the length
    zn_cluster_header_set_write_count(zn_cluster_get_header(c), version);
    std::lock_guard<std::mutex> lock(clusters_mutex_);
    clusters_.push_back(c);
    return c;
  }
  // A body of `length` bytes, each `fill`.
  static zn_cluster_body* body(u64 length, u8 fill) {
    zn_cluster_body* b = zn_cluster_body_create();
    zn_cluster_body_set_size(b, length);
    if (length > 0) memset(zn_cluster_body_get_data(b), fill, length);
    return b;
  }
  u64 write_body(u32 number, u64 length, u8 fill, bool blocking = true) {
    zn_cluster_body* b = body(length, fill);
    const u64 es = zn_cluster_queue_write_body(q, log.get(), cluster(number, length), b, false,
                                               false, blocking);
    if (es != 0) zn_cluster_body_destroy(b);
    return es;
  }
  u64 write_header(u32 number, u64 version, bool blocking = true) {
    return zn_cluster_queue_write_header(q, cluster(number, 0, version), blocking, log.get());
  }
  // Holds the only thread in a write of `number` (call with one thread).
  void occupy(u32 number) {
    {
      std::lock_guard<std::mutex> lock(disk.m);
      disk.gated.insert(number);
    }
    ASSERT_EQ(write_body(number, 64 * kKiB, 0x11), 0u);
    disk.await_gate(number);
  }
  // Lets every write fail once more and settle in the error list (a flush
  // waits for that), then makes the disk succeed: no attempt that already
  // decided to fail is still running.
  void recover() {
    const u64 es = zn_cluster_queue_flush(q);
    if (es != 0) es_free(es);
    std::lock_guard<std::mutex> lock(disk.m);
    disk.fail_append = 0;
    disk.fail_write = 0;
  }
  zn_cluster_queue_counts counts(bool header) { return zn_cluster_queue_get_counts(q, header); }

  SharedLog log;
  FakeDisk disk;
  FakeClock clock;
  zn_cluster_queue* q = nullptr;
  u64 header_size = 0;

 private:
  zn_settings* settings_ = zn_settings_create();
  zn_states* states_ = zn_states_create();
  zn_statistics* statistics_ = zn_statistics_create();
  std::mutex clusters_mutex_;
  std::vector<zn_cluster*> clusters_;
};

std::string text_of(u64 es) { return es != 0 ? es_text(es, ES_LAYOUT_LINE) : std::string(); }

// ------------------------------------------------------------ names

TEST(ClusterQueueNames, TypesAndStatesHaveTheirTexts) {
  const char* const types[] = {"body read",         "header read",     "body random",
                               "body truncate",     "header write",    "body write",
                               "body shrink alloc", "temp body delete"};
  for (u32 t = 0; t < 8; t++) EXPECT_STREQ(zn_cluster_queue_type_name(t), types[t]);
  const char* const states[] = {"initial", "read active", "read complete", "write pending",
                                "write active"};
  for (u32 s = 0; s < 5; s++) EXPECT_STREQ(zn_cluster_queue_state_name(s), states[s]);
  EXPECT_EQ(hx::assertion_message([] { zn_cluster_queue_type_name(8); }), "Bad entry type 8.");
  EXPECT_EQ(hx::assertion_message([] { zn_cluster_queue_state_name(5); }), "Bad entry state 5.");
}

// ------------------------------------------------------------ merging (one thread)

TEST(ClusterQueueMerge, ReadsOfAPendingWriteAreAnsweredFromIt) {
  Fixture f(1);
  f.occupy(1);
  ASSERT_EQ(f.write_body(5, 4 * kKiB, 0x55), 0u);
  ASSERT_EQ(f.write_header(6, 3), 0u);

  zn_cluster_body* read = zn_cluster_body_create();
  ASSERT_EQ(zn_cluster_queue_read_body(f.q, f.log.get(), f.cluster(5, 4 * kKiB), read), 0u);
  ASSERT_EQ(zn_cluster_body_get_size(read), 4 * kKiB);
  EXPECT_EQ(zn_cluster_body_get_data(read)[100], 0x55);
  zn_cluster_body_destroy(read);

  // A range past the waiting body's end reads as padding.
  std::vector<u8> buffer(1024, 0);
  u64 got = 0;
  ASSERT_EQ(
      zn_cluster_queue_read_random(f.q, f.log.get(), 5, 4 * kKiB - 512, 1024, buffer.data(), &got),
      0u);
  EXPECT_EQ(got, 512u);
  EXPECT_EQ(buffer[511], 0x55);
  EXPECT_EQ(buffer[512], 0xFE);

  zn_cluster* header = nullptr;
  ASSERT_EQ(zn_cluster_queue_read_header(f.q, f.log.get(), 6, &header), 0u);
  EXPECT_EQ(zn_cluster_get_write_count(header), 3u);
  zn_cluster_destroy(header);

  EXPECT_EQ(f.stat(ZN_STAT_CLUSTER_Q_READ_BODY_PIGGYBACK), 1);
  EXPECT_EQ(f.stat(ZN_STAT_CLUSTER_Q_READ_RANDOM_PIGGYBACK), 1);
  EXPECT_EQ(f.stat(ZN_STAT_CLUSTER_Q_READ_HEADERS_PIGGYBACK), 1);
  EXPECT_EQ(f.disk.body_reads, 0u);
  f.disk.release(1);
  EXPECT_EQ(zn_cluster_queue_flush(f.q), 0u);
}

TEST(ClusterQueueMerge, ASecondHeaderWriteReplacesTheBufferOfItsBatch) {
  Fixture f(1);
  f.occupy(1);
  ASSERT_EQ(f.write_header(3, 1), 0u);
  ASSERT_EQ(f.write_header(4, 1), 0u);
  const u64 bytes = f.counts(true).bytes;
  ASSERT_EQ(f.write_header(3, 2), 0u);
  EXPECT_EQ(zn_cluster_queue_get_header_batches(f.q), std::vector<u32>{2});
  EXPECT_EQ(f.counts(true).bytes, bytes);
  EXPECT_EQ(bytes, 2 * f.header_size);
  EXPECT_EQ(f.stat(ZN_STAT_CLUSTER_Q_WRITE_HEADER_PIGGYBACK), 1);
  f.disk.release(1);
  ASSERT_EQ(zn_cluster_queue_flush(f.q), 0u);
  EXPECT_EQ(f.disk.headers[3], 2u);
  ASSERT_EQ(f.disk.appends.size(), 1u);
  EXPECT_EQ(f.disk.appends[0], (std::vector<u32>{3, 4}));
  EXPECT_EQ(f.counts(true).bytes, 0u);
}

TEST(ClusterQueueMerge, HeadersOfMoreClustersThanABatchMakeTwoEntries) {
  Fixture f(1, 8 * 1024 * kKiB, 1920);
  f.occupy(1);
  for (u32 c = 10; c < 10 + 1921; c++) ASSERT_EQ(f.write_header(c, 1), 0u);
  EXPECT_EQ(zn_cluster_queue_get_header_batches(f.q), (std::vector<u32>{1920, 1}));
  EXPECT_EQ(f.counts(true).bytes, 1921 * f.header_size);
  zn_memory_report report{};
  zn_cluster_queue_get_memory_usage(f.q, &report);
  EXPECT_GT(report.cluster_queue, 1921 * f.header_size + 2 * 1920 * 24);
  f.disk.release(1);
  ASSERT_EQ(zn_cluster_queue_flush(f.q), 0u);
  ASSERT_EQ(f.disk.appends.size(), 2u);
  EXPECT_EQ(f.disk.appends[0].size(), 1920u);
  EXPECT_EQ(f.disk.appends[1], std::vector<u32>{10 + 1920});
}

TEST(ClusterQueueMerge, ATruncationShortensTheWaitingWrite) {
  Fixture f(1);
  f.occupy(1);
  zn_cluster* c = f.cluster(5, 8 * kKiB);
  zn_cluster_body* b = Fixture::body(8 * kKiB, 0x55);
  ASSERT_EQ(zn_cluster_queue_write_body(f.q, f.log.get(), c, b, false, false, true), 0u);
  c->body_length = 2 * kKiB;
  ASSERT_EQ(zn_cluster_queue_truncate_body(f.q, f.log.get(), c), 0u);
  EXPECT_EQ(zn_cluster_get_stored_body_length(c), 2 * kKiB);
  EXPECT_EQ(f.counts(false).write_pending, 1u);
  EXPECT_EQ(f.counts(false).bytes, 64 * kKiB + 2 * kKiB);
  EXPECT_EQ(f.stat(ZN_STAT_CLUSTER_Q_TRUNCATE_BODY_PIGGYBACK), 1);

  // Growing a waiting body by truncation is a caller's fault.
  c->body_length = 4 * kKiB;
  EXPECT_EQ(hx::assertion_message([&] {
              u64 es = zn_cluster_queue_truncate_body(f.q, f.log.get(), c);
              es_free(es);
            }),
            "Attempt to truncate a cluster body to a larger size. New size 4096, old size 2048.");

  f.disk.release(1);
  ASSERT_EQ(zn_cluster_queue_flush(f.q), 0u);
  EXPECT_EQ(f.disk.bodies[5].size(), 2 * kKiB);
  for (const auto& e : f.disk.copy_events()) EXPECT_NE(e, "truncate 5");
}

// ------------------------------------------------------------ admission (one thread)

// Cluster 1's write holds the thread; 2 waits as a body write, 3 as a
// header write; bodies are 64 KiB, so the queue (256 KiB) has room for one
// more body.
struct AdmissionCase {
  const char* name;
  bool header;  // a header write, else a 64 KiB body write
  u32 cluster;
  u64 expected_code;  // 0 or 17
  u32 statistic;      // the statistic that must have moved by one
  u64 body_entries;   // body writes queued or running afterwards
};

TEST(ClusterQueueAdmission, NonBlockingRequestsMergeQueueOrFailAtOnce) {
  const AdmissionCase cases[] = {
      {"body merged into its waiting write", false, 2, 0, ZN_STAT_CLUSTER_Q_WRITE_BODY_PIGGYBACK,
       2},
      {"header merged into its batch", true, 3, 0, ZN_STAT_CLUSTER_Q_WRITE_HEADER_PIGGYBACK, 2},
      {"body of a running write conflicts", false, 1, 17, ZN_STAT_CLUSTER_QUEUE_CONFLICT_COUNT, 2},
      {"new body with room queued", false, 9, 0, ZN_STAT_CLUSTER_QUEUE_NON_BLOCKING_BODY_QUEUED, 3},
      {"new header joins the batch", true, 8, 0, ZN_STAT_CLUSTER_QUEUE_NON_BLOCKING_HEADER_QUEUED,
       2},
  };
  for (const AdmissionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(1);
    f.occupy(1);
    ASSERT_EQ(f.write_body(2, 64 * kKiB, 0x22), 0u);
    ASSERT_EQ(f.write_header(3, 1), 0u);
    const i64 before = f.stat(c.statistic);
    const u64 es = c.header ? f.write_header(c.cluster, 2, false)
                            : f.write_body(c.cluster, 64 * kKiB, 0x33, false);
    EXPECT_EQ(es_code_or_zero(es), c.expected_code) << text_of(es);
    if (c.expected_code != 0) {
      EXPECT_EQ(text_of(es),
                std::string("Entry type: ") + (c.header ? "header" : "body") + " write block.");
      es_free(es);
    }
    EXPECT_EQ(f.stat(c.statistic), before + 1);
    EXPECT_EQ(f.counts(false).total, c.body_entries);
    EXPECT_EQ(zn_cluster_queue_get_header_batches(f.q).at(0), c.cluster == 8 ? 2u : 1u);
    f.disk.release(1);
    EXPECT_EQ(zn_cluster_queue_flush(f.q), 0u);
  }
}

TEST(ClusterQueueAdmission, ANonBlockingBodyWriteIntoAFullQueueFails) {
  Fixture f(1);
  f.occupy(1);
  for (u32 c = 2; c <= 4; c++) ASSERT_EQ(f.write_body(c, 64 * kKiB, 0x22), 0u);
  zn_cluster_body* mine = Fixture::body(64 * kKiB, 0x99);
  const u64 es = zn_cluster_queue_write_body(f.q, f.log.get(), f.cluster(9, 64 * kKiB), mine, false,
                                             false, false);
  EXPECT_EQ(es_code_or_zero(es), 17u);
  EXPECT_EQ(text_of(es), "Entry type: body write block.");
  es_free(es);
  EXPECT_EQ(f.stat(ZN_STAT_CLUSTER_QUEUE_FULL_COUNT), 1);
  EXPECT_EQ(f.stat(ZN_STAT_CLUSTER_QUEUE_NON_BLOCKING_BODY_NOT_QUEUED), 1);
  EXPECT_EQ(zn_cluster_body_get_data(mine)[0], 0x99);  // still the caller's
  zn_cluster_body_destroy(mine);
  f.disk.release(1);
  EXPECT_EQ(zn_cluster_queue_flush(f.q), 0u);
}

TEST(ClusterQueueAdmission, SpaceWaitersAreServedInOrderWithNewcomersBehind) {
  // Room for four bodies and two headers: a header would fit, but must
  // queue behind the bodies that wait.
  Fixture f(1, 256 * kKiB + 4 * kKiB);
  f.occupy(1);
  for (u32 c = 2; c <= 4; c++) ASSERT_EQ(f.write_body(c, 64 * kKiB, 0x22), 0u);
  std::thread w1([&] { EXPECT_EQ(f.write_body(11, 64 * kKiB, 0x11), 0u); });
  zn_cluster_queue_await_waiters(f.q, 1);
  std::thread w2([&] { EXPECT_EQ(f.write_body(12, 64 * kKiB, 0x12), 0u); });
  zn_cluster_queue_await_waiters(f.q, 2);
  std::thread newcomer([&] { EXPECT_EQ(f.write_header(13, 1), 0u); });
  zn_cluster_queue_await_waiters(f.q, 3);
  EXPECT_EQ(zn_cluster_queue_get_space_waiters(f.q),
            (std::vector<u64>{64 * kKiB, 64 * kKiB, f.header_size}));
  EXPECT_EQ(f.stat(ZN_STAT_CLUSTER_QUEUE_WAITERS), 3);

  // Cluster 1's 64 KiB go to the first waiter only.
  {
    std::lock_guard<std::mutex> lock(f.disk.m);
    f.disk.gated.insert(2);
  }
  f.disk.release(1);
  f.disk.await_gate(2);
  w1.join();
  EXPECT_EQ(zn_cluster_queue_get_space_waiters(f.q), (std::vector<u64>{64 * kKiB, f.header_size}));
  f.disk.release(2);
  w2.join();
  newcomer.join();
  EXPECT_EQ(zn_cluster_queue_flush(f.q), 0u);
  EXPECT_EQ(f.stat(ZN_STAT_CLUSTER_QUEUE_WAITERS), 0);
}

TEST(ClusterQueueAdmission, ARequestThatMustWaitFailsWhenEveryWriteFailed) {
  Fixture f(1);
  f.disk.fail_write = -1;
  for (u32 c = 2; c <= 5; c++) ASSERT_EQ(f.write_body(c, 64 * kKiB, 0x22), 0u);
  const u64 es = f.write_body(9, 64 * kKiB, 0x99);
  ASSERT_NE(es, 0u);
  const std::string text = text_of(es);
  EXPECT_NE(text.find("Cluster queue is full with all entries in error."), std::string::npos);
  // The first failed entry's error; which one is first depends on when
  // the first retry caught them.
  EXPECT_NE(text.find("Injected write failure of "), std::string::npos) << text;
  es_free(es);
  EXPECT_EQ(f.stat(ZN_STAT_CLUSTER_QUEUE_FULL_COUNT), 1);
  f.disk.fail_write = 0;
  EXPECT_EQ(zn_cluster_queue_flush(f.q), 0u);
}

TEST(ClusterQueueAdmission, ShrinkAndDeleteWaitForThePendingWrite) {
  for (const bool shrink : {true, false}) {
    SCOPED_TRACE(shrink ? "shrink" : "delete temporary");
    Fixture f(1);
    f.occupy(1);
    ASSERT_EQ(f.write_body(5, 4 * kKiB, 0x55), 0u);
    std::thread t([&] {
      EXPECT_EQ(shrink ? zn_cluster_queue_shrink_allocate(f.q, f.log.get(), 5)
                       : zn_cluster_queue_delete_temporary(f.q, f.log.get(), 5, 4 * kKiB),
                0u);
    });
    zn_cluster_queue_await_waiters(f.q, 1);
    EXPECT_EQ(f.stat(ZN_STAT_CLUSTER_QUEUE_CONFLICT_COUNT), 1);
    EXPECT_TRUE(zn_cluster_queue_has_pending_write(f.q, 5));
    f.disk.release(1);
    t.join();
    ASSERT_EQ(zn_cluster_queue_flush(f.q), 0u);
    EXPECT_FALSE(zn_cluster_queue_has_pending_write(f.q, 5));
    const std::vector<std::string> expected{"write 1", "write 5", shrink ? "shrink 5" : "commit 5",
                                            "sync"};
    EXPECT_EQ(f.disk.copy_events(), expected);
  }
}

// ------------------------------------------------------------ ordered body changes

// Where an event is in the disk's log (the events' size when absent).
size_t position(const std::vector<std::string>& events, const std::string& event) {
  size_t i = 0;
  while (i < events.size() && events[i] != event) i++;
  return i;
}

// Cluster 5 holds 8 KiB on disk; its header (version 2) is queued, then a
// change that cuts or replaces stored bytes (a safe write stages its body
// under the temporary name before the header). Two threads: while the
// header's append is held, the other thread is free and must leave the
// change alone. Afterwards the change comes after the append and a sync of
// the log.
struct OrderCase {
  const char* name;
  bool truncate;        // a truncation to 2 KiB, else a safe write of 4 KiB
  int then;             // 0; 1: a plain write of 4 KiB, not blocking, is refused for now
  bool header_on_disk;  // the header is appended (not synced) before the change is queued
  const char* change;   // the change's event
  u64 length;           // the body on disk at the end
};

TEST(ClusterQueueOrder, ABodyChangeThatCutsStoredBytesFollowsItsSyncedHeader) {
  const OrderCase cases[] = {
      {"truncation", true, 0, false, "truncate 5", 2 * kKiB},
      {"safe write", false, 0, false, "swap 5", 4 * kKiB},
      {"safe write, a plain write refused meanwhile", false, 1, false, "swap 5", 4 * kKiB},
      {"truncation after the header's append", true, 0, true, "truncate 5", 2 * kKiB},
      {"safe write after the header's append", false, 0, true, "swap 5", 4 * kKiB},
  };
  for (const OrderCase& t : cases) {
    SCOPED_TRACE(t.name);
    Fixture f(2);
    f.disk.bodies[5] = std::vector<u8>(8 * kKiB, 0x11);
    zn_cluster* c = f.cluster(5, 8 * kKiB);
    zn_cluster_set_stored_body_length(c, 8 * kKiB);
    zn_cluster_body* staged = nullptr;
    if (!t.truncate) {
      c->body_length = 4 * kKiB;
      staged = Fixture::body(4 * kKiB, 0x22);
      ASSERT_EQ(zn_cluster_queue_stage_body(f.q, f.log.get(), c, staged, true), 0u);
      EXPECT_EQ(f.disk.bodies[5].size(), 8 * kKiB);
    }
    if (t.header_on_disk) {
      ASSERT_EQ(f.write_header(5, 2), 0u);
      f.disk.await_event("append 5");
    } else {
      f.disk.hold_appends = true;
      ASSERT_EQ(f.write_header(5, 2), 0u);
      f.disk.await_held_append();
    }
    if (t.truncate) {
      c->body_length = 2 * kKiB;
      ASSERT_EQ(zn_cluster_queue_truncate_body(f.q, f.log.get(), c), 0u);
    } else {
      ASSERT_EQ(zn_cluster_queue_write_body(f.q, f.log.get(), c, staged, false, true, true), 0u);
    }
    if (t.then == 1) {
      c->body_length = 4 * kKiB;
      zn_cluster_body* b = Fixture::body(4 * kKiB, 0x33);
      // The staged body is the one its header names: no later body may
      // take its place before the swap.
      const u64 es = zn_cluster_queue_write_body(f.q, f.log.get(), c, b, false, false, false);
      EXPECT_EQ(es_code(es), 17u);
      es_free(es);
      zn_cluster_body_destroy(b);
    }
    if (!t.header_on_disk) {
      // Every request was merged or queued while the header was held.
      EXPECT_EQ(f.disk.copy_events(),
                t.truncate ? std::vector<std::string>{} : std::vector<std::string>{"stage 5"});
      EXPECT_EQ(f.counts(false).write_pending, 1u);
      f.disk.release_appends();
    }
    ASSERT_EQ(zn_cluster_queue_flush(f.q), 0u);
    const std::vector<std::string> events = f.disk.copy_events();
    const size_t append = position(events, "append 5");
    const size_t sync = position(events, "sync");
    const size_t change = position(events, t.change);
    EXPECT_LT(append, sync);
    EXPECT_LT(sync, change);
    EXPECT_LT(change, events.size());
    if (!t.truncate) {
      EXPECT_LT(position(events, "stage 5"), append);
    }
    EXPECT_EQ(f.disk.bodies[5].size(), t.length);
  }
}

// A header write that fails holds its cluster's ordered change back: the
// flush answers the header's error, the body stays whole, and the change
// goes once a retry of the header succeeds.
TEST(ClusterQueueOrder, AFailedHeaderWriteHoldsTheCutBack) {
  Fixture f(2);
  f.disk.bodies[5] = std::vector<u8>(8 * kKiB, 0x11);
  f.disk.fail_append = -1;
  ASSERT_EQ(f.write_header(5, 2), 0u);
  zn_cluster* c = f.cluster(5, 2 * kKiB);
  zn_cluster_set_stored_body_length(c, 8 * kKiB);
  ASSERT_EQ(zn_cluster_queue_truncate_body(f.q, f.log.get(), c), 0u);
  for (int round = 0; round < 2; round++) {
    u64 es = zn_cluster_queue_flush(f.q);
    EXPECT_EQ(text_of(es).find("Injected append failure."), 0u) << text_of(es);
    es_free(es);
    es = zn_cluster_queue_flush_cluster(f.q, 5);
    EXPECT_EQ(text_of(es).find("Injected append failure."), 0u) << text_of(es);
    es_free(es);
  }
  EXPECT_EQ(f.disk.bodies[5].size(), 8 * kKiB);
  EXPECT_TRUE(zn_cluster_queue_has_pending_write(f.q, 5));
  EXPECT_EQ(f.counts(false).write_pending, 1u);
  // A read of the cluster waits for the cut, so it answers the error too.
  u8 buffer[16];
  u64 got = 0;
  const u64 es = zn_cluster_queue_read_random(f.q, f.log.get(), 5, 0, sizeof(buffer), buffer, &got);
  EXPECT_EQ(text_of(es).find("Injected append failure."), 0u) << text_of(es);
  es_free(es);

  f.recover();
  ASSERT_EQ(zn_cluster_queue_flush(f.q), 0u);
  EXPECT_EQ(f.disk.bodies[5].size(), 2 * kKiB);
  const std::vector<std::string> events = f.disk.copy_events();
  EXPECT_LT(position(events, "append 5"), position(events, "sync"));
  EXPECT_LT(position(events, "sync"), position(events, "truncate 5"));
}

// Shut down with the header still failing: the held change is dropped like
// a failed write, and never reaches the disk.
TEST(ClusterQueueOrder, DestroyDropsAChangeHeldBehindAFailedHeader) {
  auto f = std::make_unique<Fixture>(1);
  f->disk.bodies[5] = std::vector<u8>(8 * kKiB, 0x11);
  f->disk.fail_append = -1;
  ASSERT_EQ(f->write_header(5, 2), 0u);
  zn_cluster* c = f->cluster(5, 2 * kKiB);
  zn_cluster_set_stored_body_length(c, 8 * kKiB);
  ASSERT_EQ(zn_cluster_queue_truncate_body(f->q, f->log.get(), c), 0u);
  es_free(zn_cluster_queue_flush(f->q));
  ASSERT_EQ(zn_cluster_queue_destroy(f->q, f->log.get()), 0u);
  f->q = nullptr;
  EXPECT_EQ(f->log.count(LOG_WARNING,
                         "Destroying an entry (in the error state) of type \"body "
                         "truncate\" for 1 clusters in range [5, 5] at shutdown."),
            1u);
  EXPECT_EQ(f->disk.bodies[5].size(), 8 * kKiB);
}

// ------------------------------------------------------------ reads

TEST(ClusterQueueRead, AnEmptyClusterWithoutABodyReadsEmpty) {
  for (const bool exists : {false, true}) {
    Fixture f(1);
    f.disk.exists = exists;
    f.disk.bodies[5] = std::vector<u8>(512, 0x55);
    zn_cluster_body* body = zn_cluster_body_create();
    ASSERT_EQ(zn_cluster_queue_read_body(f.q, f.log.get(), f.cluster(5), body), 0u);
    EXPECT_EQ(zn_cluster_body_get_size(body), exists ? 512u : 0u);
    EXPECT_EQ(f.disk.body_reads, exists ? 1u : 0u);
    zn_cluster_body_destroy(body);
    EXPECT_EQ(f.counts(false).total, 0u);
  }
}

// ------------------------------------------------------------ failures and flushes

class ClusterQueueFailures : public ::testing::TestWithParam<i64> {};

TEST_P(ClusterQueueFailures, FlushRetriesAndReturnsACopyOfTheError) {
  Fixture f(GetParam());
  f.disk.fail_append = -1;
  f.disk.fail_write = -1;
  ASSERT_EQ(f.write_header(3, 1), 0u);
  ASSERT_EQ(f.write_body(5, 4 * kKiB, 0x55), 0u);
  // The header's failure comes first. The stack returned is a copy: the
  // entry keeps its own, which the next flush copies again.
  for (int round = 0; round < 2; round++) {
    const u64 es = zn_cluster_queue_flush(f.q);
    EXPECT_EQ(text_of(es).find("Injected append failure."), 0u) << text_of(es);
    es_free(es);
    EXPECT_EQ(f.counts(true).write_error, 1u);
    EXPECT_EQ(f.counts(false).write_error, 1u);
    EXPECT_TRUE(zn_cluster_queue_has_pending_write(f.q, 5));
  }
  EXPECT_GE(f.log.count(LOG_WARNING,
                        "Retrying a write entry of type \"header write\" for 1 "
                        "clusters in range [3, 3] due to queue flush."),
            1u);
  EXPECT_GE(f.log.count(LOG_WARNING,
                        "Retrying a write entry of type \"body write\" for 1 "
                        "clusters in range [5, 5] due to queue flush."),
            1u);
  EXPECT_EQ(f.disk.flushes, 0u);
  EXPECT_EQ(f.stat(ZN_STAT_CLUSTER_QUEUE_BYTES), static_cast<i64>(f.header_size + 4 * kKiB));

  // A new body for the failed write merges into it and retries it.
  ASSERT_EQ(f.write_body(5, 4 * kKiB, 0x56), 0u);
  EXPECT_EQ(f.log.count(LOG_WARNING,
                        "Retrying a write entry of type \"body write\" for 1 "
                        "clusters in range [5, 5] due to piggyback."),
            1u);
  EXPECT_EQ(f.stat(ZN_STAT_CLUSTER_Q_WRITE_BODY_PIGGYBACK), 1);

  // Once the disk recovers, the log is flushed, then the bodies synced.
  f.recover();
  EXPECT_EQ(zn_cluster_queue_flush(f.q), 0u);
  EXPECT_EQ(f.disk.headers[3], 1u);
  EXPECT_EQ(f.disk.bodies[5], std::vector<u8>(4 * kKiB, 0x56));
  EXPECT_EQ(f.disk.flushes, 1u);
  EXPECT_EQ(f.disk.syncs, 1u);
  EXPECT_EQ(f.counts(true).total + f.counts(false).total, 0u);
  EXPECT_EQ(f.stat(ZN_STAT_CLUSTER_QUEUE_BYTES), 0);
}

TEST_P(ClusterQueueFailures, AClusterFlushStopsAtItsError) {
  Fixture f(GetParam());
  f.disk.fail_write = -1;
  ASSERT_EQ(f.write_body(5, 4 * kKiB, 0x55), 0u);
  ASSERT_EQ(f.write_body(6, 4 * kKiB, 0x66), 0u);
  array_t* clusters = array_create(sizeof(u32));
  for (u32 c : {6u, 5u}) array_append(clusters, &c);
  // Cluster 6 comes first and its retry fails again: the flush stops there
  // and syncs nothing.
  u64 es = zn_cluster_queue_flush_clusters(f.q, clusters);
  EXPECT_EQ(text_of(es).find("Injected write failure of 6."), 0u) << text_of(es);
  es_free(es);
  EXPECT_EQ(f.disk.flushes, 0u);
  f.recover();
  EXPECT_EQ(zn_cluster_queue_flush_clusters(f.q, clusters), 0u);
  EXPECT_EQ(f.disk.flushes, 1u);
  EXPECT_EQ(zn_cluster_queue_flush_cluster(f.q, 99), 0u);
  array_destroy(clusters);
  array_t* wrong = array_create(sizeof(u64));
  EXPECT_EQ(hx::assertion_message([&] { es_free(zn_cluster_queue_flush_clusters(f.q, wrong)); }),
            "Array is not an array of cluster numbers.");
  array_destroy(wrong);
}

TEST_P(ClusterQueueFailures, DestroyDropsFailedWritesWithAWarningEach) {
  auto f = std::make_unique<Fixture>(GetParam());
  f->disk.fail_append = -1;
  f->disk.fail_write = -1;
  ASSERT_EQ(f->write_header(3, 1), 0u);
  ASSERT_EQ(f->write_body(7, 4 * kKiB, 0x77), 0u);
  es_free(zn_cluster_queue_flush(f->q));
  ASSERT_EQ(zn_cluster_queue_destroy(f->q, f->log.get()), 0u);
  f->q = nullptr;
  EXPECT_EQ(f->log.count(LOG_WARNING,
                         "Destroying an entry (in the error state) of type \"body "
                         "write\" for 1 clusters in range [7, 7] at shutdown."),
            1u);
  EXPECT_EQ(f->log.count(LOG_WARNING,
                         "Destroying an entry (in the error state) of type \"header "
                         "write\" for 1 clusters in range [3, 3] at shutdown."),
            1u);
  EXPECT_EQ(f->log.count(LOG_WARNING, "should be 0 when the cluster queue is destroyed"), 0u);
}

// A failed write has counted part of its disk change already (what it
// wrote); the body tree hands back what is left, and a retry must count only
// that, or the disk usage statistic drifts with every retry.
TEST_P(ClusterQueueFailures, ARetryCountsOnlyTheChangeTheFailedAttemptLeft) {
  Fixture f(GetParam());
  f.disk.fail_write = -1;
  f.disk.left_after_failure = 1000;
  ASSERT_EQ(f.write_body(5, 4 * kKiB, 0x55), 0u);
  f.recover();
  ASSERT_EQ(zn_cluster_queue_flush(f.q), 0u);
  const std::vector<i64> changes = f.disk.changes;
  ASSERT_GE(changes.size(), 2u);
  EXPECT_EQ(changes.front(), static_cast<i64>(4 * kKiB));
  for (u64 i = 1; i < changes.size(); i++) EXPECT_EQ(changes[i], 1000) << i;
}

INSTANTIATE_TEST_SUITE_P(Threads, ClusterQueueFailures, ::testing::Values(1, 4));

// ------------------------------------------------------------ the draining probe

TEST(ClusterQueueProbe, AnIdleQueueIsNotDrainingAndAStuckOneIsNotEither) {
  Fixture f(1);
  EXPECT_FALSE(zn_cluster_queue_is_draining(f.q));
  EXPECT_EQ(f.clock.waits, 0u);

  f.occupy(1);
  ASSERT_EQ(f.write_body(2, 4 * kKiB, 0x22), 0u);
  EXPECT_FALSE(zn_cluster_queue_is_draining(f.q));
  EXPECT_EQ(f.clock.now, 10000u);
  f.disk.release(1);
  EXPECT_EQ(zn_cluster_queue_flush(f.q), 0u);
}

// ------------------------------------------------------------ threads

// Callers each own a set of clusters (as the cache's per-cluster locks
// make them) and write, read, truncate, shrink and flush them at random
// while the queue's threads write them back. The fake disk counts any read
// and write of one cluster that overlap; every read must see the body last
// written.
TEST(ClusterQueueThreads, ReadsAndWritesOfAClusterNeverOverlap) {
  const i64 threads = test_size::Pick(8, 4);
  Fixture f(threads, 512 * kKiB, 4);
  f.disk.exists = true;
  constexpr u32 kCallers = 4;
  constexpr u32 kClustersEach = 6;
  const u32 rounds = static_cast<u32>(test_size::Pick(300, 100));
  std::vector<std::thread> callers;
  std::atomic<u64> mismatches{0};
  for (u32 t = 0; t < kCallers; t++) {
    callers.emplace_back([&, t] {
      std::mt19937 rng(t + 1);
      std::map<u32, u8> last;  // the fill of the body last written
      for (u32 i = 0; i < rounds; i++) {
        const u32 c = 1 + t * kClustersEach + rng() % kClustersEach;
        switch (rng() % 6) {
          case 0:
          case 1: {
            const u8 fill = static_cast<u8>(1 + rng() % 200);
            const u64 length = (1 + rng() % 16) * 512;
            if (f.write_body(c, length, fill) == 0) last[c] = fill;
            break;
          }
          case 2: {
            zn_cluster_body* body = zn_cluster_body_create();
            zn_cluster* cluster = zn_cluster_create(c, false, f.disk.settings, f.disk.states);
            EXPECT_EQ(zn_cluster_queue_read_body(f.q, f.log.get(), cluster, body), 0u);
            if (last.count(c) != 0 && (zn_cluster_body_get_size(body) == 0 ||
                                       zn_cluster_body_get_data(body)[0] != last[c]))
              mismatches++;
            zn_cluster_body_destroy(body);
            zn_cluster_destroy(cluster);
            break;
          }
          case 3: {
            u8 byte = 0;
            u64 got = 0;
            EXPECT_EQ(zn_cluster_queue_read_random(f.q, f.log.get(), c, 0, 1, &byte, &got), 0u);
            if (last.count(c) != 0 && byte != last[c]) mismatches++;
            break;
          }
          case 4:
            EXPECT_EQ(f.write_header(c, i), 0u);
            break;
          default:
            if (rng() % 2 == 0) {
              EXPECT_EQ(zn_cluster_queue_shrink_allocate(f.q, f.log.get(), c), 0u);
            } else {
              EXPECT_EQ(zn_cluster_queue_flush_cluster(f.q, c), 0u);
            }
            break;
        }
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(zn_cluster_queue_flush(f.q), 0u);
  EXPECT_EQ(f.disk.overlaps.load(), 0u);
  EXPECT_EQ(mismatches.load(), 0u);
  EXPECT_EQ(f.stat(ZN_STAT_CLUSTER_QUEUE_BYTES), 0);
}

}  // namespace cluster_queue_test
