// The blocklet extractor over a real cluster of compressed blocklets: the
// data of every request whatever the pool's size, the size following the
// parameter while requests run, a request caught by a shrink to 0, the
// first error of a request, and the error-stack entries. Workers are held,
// where a case needs one busy, by an extraction that waits for the test.
#include "zarnel/store/zn_blocklet_extractor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "halvex/foundation/hx_array.h"
#include "halvex/containers/hx_kvparam.h"
#include "halvex/containers/hx_metrics.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_context.h"
#include "zarnel/cluster/zn_cluster_testing.h"
#include "testsupport/scratch_dir.h"

namespace {
namespace zn_blocklet_extractor_test {

using zn_cluster_testing::Bytes;

constexpr u32 kBlocklets = 24;
constexpr u32 kBlockletLength = 2000;
constexpr hx_compress_set kExpandAll = ~hx_compress_set{0};

// One cluster of compressed blocklets of text, with a copy of its body the
// test may damage, and the parameter file that sizes the extractor.
class BlockletExtractorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!hx::kvparam::is_initialised()) hx::kvparam::initialise();
    std::string pattern = test_scratch::path("zn_blocklet_extractor_test_XXXXXX");
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    cluster_ = pool_.cluster(7);
    for (u32 i = 0; i < kBlocklets; i++) {
      data_.push_back(zn_cluster_testing::text_data(kBlockletLength - i, 100 + i));
      const Bytes hash = pool_.hash(data_.back());
      ASSERT_EQ(zn_cluster_add_blocklet(cluster_, pool_.statistics(), ZN_CLUSTER_OWN_COMPRESSION,
                                        data_.back().data(), static_cast<u32>(data_.back().size()),
                                        static_cast<u32>(data_.back().size()), hash.data(), 0, 1,
                                        log_.get()),
                1u);
    }
    const u8* body = zn_cluster_body_get_data(zn_cluster_get_body(cluster_));
    body_.assign(body, body + zn_cluster_get_body_length(cluster_));
    context_ = zn_cluster_context_create(pool_.settings());
  }
  void TearDown() override {
    zn_cluster_context_destroy(context_);
    zn_cluster_destroy(cluster_);
    hx::kvparam::finalise();
    std::remove(parameters().c_str());
    rmdir(dir_.c_str());
  }

  std::string parameters() const { return dir_ + "/extra.ini"; }
  // Loads a parameter file that sets the thread count to `value`.
  void set_threads(const std::string& value) const {
    FILE* f = std::fopen(parameters().c_str(), "wb");
    std::fprintf(f, "[blocklet_extractor]\nthread_count = %s\n", value.c_str());
    std::fclose(f);
    hx::kvparam::load_file(parameters().c_str());
  }
  void set_threads(u64 n) const { set_threads(std::to_string(n)); }

  // Requests for blocklets [0, count) into buffers of their own, filled
  // with 0xEE so that an element never written shows.
  struct Request {
    std::vector<Bytes> buffers;
    std::vector<zn_cluster_blocklet_request> elements;
  };
  static Request request(u32 count) {
    Request r;
    r.buffers.assign(count, Bytes(kBlockletLength, 0xEE));
    for (u32 i = 0; i < count; i++) {
      r.elements.push_back({r.buffers[i].data(), r.buffers[i].size(), i, false, 0, 0});
    }
    return r;
  }
  // Runs the request whole; the thrown error's code, 0 on success.
  u32 extract(zn_blocklet_extractor* e, Request& r, zn_cluster_context* context = nullptr) {
    try {
      zn_blocklet_extractor_get_data(e, log_.get(), zn_cluster_get_header(cluster_), kExpandAll,
                                     context == nullptr ? context_ : context, body_.data(), 0,
                                     body_.size(), r.elements.data(), r.elements.size(), 0,
                                     r.elements.size());
    } catch (hx::ErrorStack& error) {
      return error.code();
    }
    return 0;
  }
  // Whether element i holds blocklet i's data, as long as the blocklet.
  bool delivered(const Request& r, u32 i) const {
    const zn_cluster_blocklet_request& e = r.elements[i];
    return e.length == data_[i].size() && !e.returned_compressed &&
           Bytes(r.buffers[i].begin(), r.buffers[i].begin() + e.length) == data_[i];
  }
  bool untouched(const Request& r, u32 i) const {
    return r.elements[i].length == 0 && r.buffers[i] == Bytes(kBlockletLength, 0xEE);
  }
  // Damages one byte in the middle of blocklet i's element.
  void corrupt(u32 i) {
    const zn_cluster_blocklets* t = zn_cluster_get_blocklets(cluster_);
    body_[zn_cluster_blocklets_get_offset(t, i) +
          zn_cluster_blocklets_get_serialised_length(t, i) / 2] ^= 0x5A;
  }

  zn_cluster_testing::Pool pool_;
  zn_cluster_testing::Log log_;
  zn_cluster* cluster_ = nullptr;
  zn_cluster_context* context_ = nullptr;
  std::vector<Bytes> data_;
  Bytes body_;

 private:
  std::string dir_;
};

// An extraction that holds the call naming `held` until released, telling
// the test when it is held; every other call runs the real one. Also counts
// the requests listed for the workers.
class Gate {
 public:
  zn_blocklet_extractor_hooks hooks() { return {&Gate::extract, &Gate::queued, this}; }
  void hold(const zn_cluster_blocklet_request* element) { held_.insert(element); }
  // Waits until `n` calls of held elements wait for the release.
  void wait_until_held(u64 n = 1) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return holding_ >= n; });
  }
  void wait_until_listed(u64 n) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return listed_ >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> l(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  static u64 extract(void* arg, zn_cluster_header* header, log_object* log, hx_compress_set set,
                     zn_cluster_context* context, const u8* data, u64 data_offset, u64 data_length,
                     zn_cluster_blocklet_request* requests, u32 count) {
    auto* g = static_cast<Gate*>(arg);
    if (g->held_.count(requests) != 0) {
      std::unique_lock<std::mutex> l(g->m_);
      g->holding_++;
      g->cv_.notify_all();
      g->cv_.wait(l, [&] { return g->released_; });
    }
    return zn_cluster_header_get_blocklets_data(header, log, set, context, data, data_offset,
                                                data_length, requests, count);
  }
  static void queued(void* arg, u64) {
    auto* g = static_cast<Gate*>(arg);
    std::lock_guard<std::mutex> l(g->m_);
    g->listed_++;
    g->cv_.notify_all();
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::set<const zn_cluster_blocklet_request*> held_;  // written before the extractor exists
  u64 holding_ = 0;
  bool released_ = false;
  u64 listed_ = 0;
};

// Whatever the pool's size, a request of one element and one of every
// blocklet deliver each blocklet expanded, and the size reads back. Every
// request is timed.
TEST_F(BlockletExtractorTest, EveryPoolSizeDeliversEveryElement) {
  // The library's start (another test's) may have made the registry.
  const bool own_metrics = !hx_metrics_is_initialised();
  if (own_metrics) hx_metrics_initialise();
  hx::metrics::Metric before;
  if (!hx_metrics_get("blocklet extractor get data", &before)) before.count = 0;
  for (u64 threads : {0, 1, 4}) {
    SCOPED_TRACE(threads);
    set_threads(threads);
    zn_blocklet_extractor* e = nullptr;
    zn_blocklet_extractor_create(&e, log_.get(), pool_.settings());
    EXPECT_EQ(zn_blocklet_extractor_get_thread_count(e), threads);
    for (u32 count : {1u, kBlocklets}) {
      Request r = request(count);
      ASSERT_EQ(extract(e, r), 0u);
      for (u32 i = 0; i < count; i++) EXPECT_TRUE(delivered(r, i)) << i;
    }
    zn_blocklet_extractor_destroy(e);
  }
  hx::metrics::Metric m;
  EXPECT_TRUE(hx_metrics_get("blocklet extractor get data", &m));
  EXPECT_EQ(m.count - before.count, 6u);
  if (own_metrics) hx_metrics_finalise();
}

// Creation sizes silently; a change logs old and new; loading the same
// value again logs nothing.
TEST_F(BlockletExtractorTest, AResizeLogsItsChangeOnce) {
  set_threads(4);
  zn_blocklet_extractor* e = nullptr;
  zn_blocklet_extractor_create(&e, log_.get(), pool_.settings());
  EXPECT_FALSE(log_.has(LOG_NOTICE, "Blocklet extractor thread count changed"));
  set_threads(8);
  EXPECT_EQ(zn_blocklet_extractor_get_thread_count(e), 8u);
  EXPECT_TRUE(log_.has(LOG_NOTICE, "Blocklet extractor thread count changed from 4 to 8."));
  log_.clear();
  set_threads(8);
  EXPECT_TRUE(log_.lines().empty());
  zn_blocklet_extractor_destroy(e);
}

// No value means the hardware's thread count, quietly; a value the store
// refuses (-1, or not a number) is logged and means the same.
TEST_F(BlockletExtractorTest, AMissingOrRefusedCountMeansTheHardwareThreads) {
  const u64 hardware = std::thread::hardware_concurrency();
  zn_blocklet_extractor* e = nullptr;
  zn_blocklet_extractor_create(&e, log_.get(), pool_.settings());
  EXPECT_EQ(zn_blocklet_extractor_get_thread_count(e), hardware);
  EXPECT_FALSE(log_.has(LOG_WARNING, "Unable to determine"));
  for (const char* bad : {"-1", "many"}) {
    SCOPED_TRACE(bad);
    set_threads(2);
    log_.clear();
    set_threads(bad);
    EXPECT_EQ(zn_blocklet_extractor_get_thread_count(e), hardware);
    EXPECT_TRUE(log_.has(LOG_WARNING, "Unable to determine new blocklet extractor thread count."));
  }
  zn_blocklet_extractor_destroy(e);
}

// One worker takes the elements in order: the second is corrupt, so the
// request fails with code 6, the first is delivered and the ones after the
// failure are never handed out.
TEST_F(BlockletExtractorTest, TheFirstErrorStopsTheRequest) {
  set_threads(1);
  corrupt(1);
  zn_blocklet_extractor* e = nullptr;
  zn_blocklet_extractor_create(&e, log_.get(), pool_.settings());
  Request r = request(5);
  EXPECT_EQ(extract(e, r), ZN_ERROR_CORRUPTION);
  EXPECT_TRUE(delivered(r, 0));
  for (u32 i = 2; i < 5; i++) EXPECT_TRUE(untouched(r, i)) << i;
  zn_blocklet_extractor_destroy(e);
}

// Elements in other workers' hands when one fails still finish: three
// workers hold elements 0, 1 (corrupt) and 2; released, the request fails
// with element 1's code 6 and elements 0 and 2 are delivered.
TEST_F(BlockletExtractorTest, ElementsInFlightFinishAfterAnError) {
  set_threads(3);
  corrupt(1);
  Gate gate;
  Request r = request(kBlocklets);
  for (u32 i = 0; i < 3; i++) gate.hold(&r.elements[i]);
  const zn_blocklet_extractor_hooks hooks = gate.hooks();
  zn_blocklet_extractor* e = nullptr;
  zn_blocklet_extractor_create_with_hooks(&e, log_.get(), pool_.settings(), &hooks);
  u32 code = 99;
  std::thread caller([&] { code = extract(e, r); });
  gate.wait_until_held(3);
  gate.release();
  caller.join();
  EXPECT_EQ(code, ZN_ERROR_CORRUPTION);
  EXPECT_TRUE(delivered(r, 0));
  EXPECT_TRUE(delivered(r, 2));
  zn_blocklet_extractor_destroy(e);
}

// Failures in flight together mark the header's table from several
// workers at once: four workers hold two blocklets whose data no longer
// matches the stored hash (they expand, then fail the hash check, which
// marks them), the first of them a second time, and a sound one; released,
// the request fails with 6, both carry the placeholder flag and the sound one
// is delivered (ThreadSanitizer watches the table's writes).
TEST_F(BlockletExtractorTest, FailuresInFlightTogetherMarkTheTableSafely) {
  set_threads(4);
  const zn_cluster_blocklets* t = zn_cluster_get_blocklets(cluster_);
  for (u32 i : {1u, 2u}) {
    // The last byte: the look-up key (the first eight) stays.
    u8* hash = const_cast<u8*>(zn_cluster_blocklets_get_hash(t, i));
    hash[zn_settings_get_hash_width(pool_.settings()) - 1] ^= 0x5A;
  }
  Gate gate;
  Request r = request(4);
  r.elements[3].index = 1;
  for (u32 i = 0; i < 4; i++) gate.hold(&r.elements[i]);
  const zn_blocklet_extractor_hooks hooks = gate.hooks();
  zn_blocklet_extractor* e = nullptr;
  zn_blocklet_extractor_create_with_hooks(&e, log_.get(), pool_.settings(), &hooks);
  u32 code = 99;
  std::thread caller([&] { code = extract(e, r); });
  gate.wait_until_held(4);
  gate.release();
  caller.join();
  EXPECT_EQ(code, ZN_ERROR_CORRUPTION);
  EXPECT_TRUE(delivered(r, 0));
  EXPECT_FALSE(zn_cluster_blocklets_test_flags(t, 0, ZN_BLOCKLET_FLAG_PLACEHOLDER));
  EXPECT_TRUE(zn_cluster_blocklets_test_flags(t, 1, ZN_BLOCKLET_FLAG_PLACEHOLDER));
  EXPECT_TRUE(zn_cluster_blocklets_test_flags(t, 2, ZN_BLOCKLET_FLAG_PLACEHOLDER));
  zn_blocklet_extractor_destroy(e);
}

// With the only worker held on request A, request B waits in the list; a
// shrink to 0 lets B go, and B's caller does B itself while the worker is
// still held. Released, A completes with correct data too.
TEST_F(BlockletExtractorTest, AShrinkToZeroHandsAQueuedRequestToItsCaller) {
  set_threads(1);
  Gate gate;
  Request a = request(1);
  Request b = request(kBlocklets);
  gate.hold(&a.elements[0]);
  const zn_blocklet_extractor_hooks hooks = gate.hooks();
  zn_blocklet_extractor* e = nullptr;
  zn_blocklet_extractor_create_with_hooks(&e, log_.get(), pool_.settings(), &hooks);

  zn_cluster_context* context_a = zn_cluster_context_create(pool_.settings());
  zn_cluster_context* context_b = zn_cluster_context_create(pool_.settings());
  u32 code_a = 99;
  u32 code_b = 99;
  std::thread caller_a([&] { code_a = extract(e, a, context_a); });
  gate.wait_until_held();
  std::thread caller_b([&] { code_b = extract(e, b, context_b); });
  gate.wait_until_listed(2);
  std::thread shrink([&] { set_threads(0); });
  caller_b.join();  // done while the only worker is held: by its caller
  EXPECT_EQ(code_b, 0u);
  for (u32 i = 0; i < kBlocklets; i++) EXPECT_TRUE(delivered(b, i)) << i;
  gate.release();
  shrink.join();
  caller_a.join();
  EXPECT_EQ(code_a, 0u);
  EXPECT_TRUE(delivered(a, 0));
  EXPECT_EQ(zn_blocklet_extractor_get_thread_count(e), 0u);
  EXPECT_TRUE(log_.has(LOG_NOTICE, "Blocklet extractor thread count changed from 1 to 0."));
  zn_blocklet_extractor_destroy(e);
  zn_cluster_context_destroy(context_a);
  zn_cluster_context_destroy(context_b);
}

// Four readers run requests while the size goes 4 -> 8 -> 0 -> 4; each
// phase waits until the readers have finished more requests, and every
// request reads back right.
TEST_F(BlockletExtractorTest, ResizesUnderLoadKeepEveryRequestRight) {
  set_threads(4);
  zn_blocklet_extractor* e = nullptr;
  zn_blocklet_extractor_create(&e, log_.get(), pool_.settings());
  std::mutex m;
  std::condition_variable cv;
  u64 finished = 0;
  bool stop = false;
  std::atomic<u64> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&, t] {
      zn_cluster_context* context = zn_cluster_context_create(pool_.settings());
      for (;;) {
        {
          std::lock_guard<std::mutex> l(m);
          if (stop) break;
        }
        Request r = request(t % 2 == 0 ? kBlocklets : 1);
        if (extract(e, r, context) != 0) wrong++;
        for (u32 i = 0; i < r.elements.size(); i++)
          if (!delivered(r, i)) wrong++;
        std::lock_guard<std::mutex> l(m);
        finished++;
        cv.notify_all();
      }
      zn_cluster_context_destroy(context);
    });
  }
  auto wait_for_more = [&](u64 more) {
    std::unique_lock<std::mutex> l(m);
    const u64 target = finished + more;
    cv.wait(l, [&] { return finished >= target; });
  };
  for (u64 size : {8, 0, 4}) {
    wait_for_more(20);
    set_threads(size);
    EXPECT_EQ(zn_blocklet_extractor_get_thread_count(e), size);
  }
  wait_for_more(20);
  {
    std::lock_guard<std::mutex> l(m);
    stop = true;
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_TRUE(log_.has(LOG_NOTICE, "Blocklet extractor thread count changed from 4 to 8."));
  EXPECT_TRUE(log_.has(LOG_NOTICE, "Blocklet extractor thread count changed from 8 to 0."));
  EXPECT_TRUE(log_.has(LOG_NOTICE, "Blocklet extractor thread count changed from 0 to 4."));
  zn_blocklet_extractor_destroy(e);
}

// The error-stack entries hand back what the class throws; misuse of the
// request array is an assertion.
TEST_F(BlockletExtractorTest, TheWrappedEntriesReturnTheErrorStack) {
  set_threads(2);
  corrupt(3);
  zn_blocklet_extractor* e = nullptr;
  ASSERT_EQ(zn_wrap_blocklet_extractor_create(&e, log_.get(), pool_.settings()), 0u);
  EXPECT_EQ(zn_wrap_blocklet_extractor_get_thread_count(e), 2u);
  Request r = request(kBlocklets);
  array_t* requests = array_create(sizeof(zn_cluster_blocklet_request));
  array_append_elements(requests, r.elements.data(), r.elements.size());
  zn_cluster_header* header = zn_cluster_get_header(cluster_);
  auto get = [&](array_t* a, u64 first, u64 count) {
    return zn_wrap_blocklet_extractor_get_data(e, log_.get(), header, kExpandAll, context_,
                                               body_.data(), 0, body_.size(), a, first, count);
  };
  EXPECT_EQ(get(requests, 0, 3), 0u);
  const u64 es = get(requests, 2, 4);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_CORRUPTION);
  es_free(es);
  EXPECT_EQ(hx::assertion_message([&] { get(requests, 20, 5); }),
            "Expect at least 20 + 5 copy blocklets, have 24.");
  array_t* other = array_create(16);
  EXPECT_EQ(hx::assertion_message([&] { get(other, 0, 0); }), "Element size mismatch.");
  array_destroy(other);
  array_destroy(requests);
  zn_wrap_blocklet_extractor_destroy(e);
  zn_wrap_blocklet_extractor_destroy(nullptr);
}

// The parameter's documentation is listed with the store's, line by line.
TEST_F(BlockletExtractorTest, TheParameterIsDocumented) {
  rope* text = rope_create("");
  o_stream* out = os_create();
  os_attach_rope(out, text);
  hx_kvparam_print_documentation(out);
  os_destroy(out);
  EXPECT_NE(std::string(rope_cstr(text))
                .find("Blocklet Extractor Configuration (blocklet_extractor section)\n"
                      "-------------------------------------------------------------\n"
                      "thread_count\n"
                      "  The number of threads to use when extracting blocklet data from cluster\n"
                      "  body data after disk read I/O has taken place. By default, this is the\n"
                      "  number of concurrently executing CPU threads supported on this system.\n"
                      "  Pass zero to disable threads.\n"),
            std::string::npos);
  rope_destroy(text);
}

}  // namespace zn_blocklet_extractor_test
}  // namespace
