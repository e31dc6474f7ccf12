// The retrieve stream's asynchronous requests, over the rig's local store
// (fake clusters, index, matcher, journal): one BLOB stored through the
// session's store-stream port, then read back by requests issued to its
// retrieve stream and collected in issue order. What is pinned: the
// queue's limit (and the default that refuses every issue), tokens and
// order, next's timeout and termination, cancel, a read that fails, the
// buffer budget, a request thread that cannot start, destroy with requests
// never collected, and the local port's asynchronous calls over the
// caller's memory. The fake clusters' gate holds the request thread inside
// a read, so that "still queued" and "not yet served" are states a test
// reaches by waiting for an event, never for time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "halvex/disk/hx_io.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_local_engine_testing.h"
#include "zarnel/store/zn_local_stream_testing.h"
#include "zarnel/store/zn_retrieve_stream.h"
#include "zarnel/store/zn_retrieve_stream_request.h"
#include "zarnel/store/zn_stream_buffer.h"

namespace {
namespace zn_retrieve_stream_requests_test {

using Bytes = std::vector<u8>;
using zn_local_stream_testing::code_of;
using zn_local_stream_testing::text_kept;
using zn_session_testing::text_of;

constexpr u64 kBlobLength = 300000;
constexpr i64 kUnlimited = -1;

// What a collected request carried.
struct Outcome {
  u64 token;
  u64 offset;
  Bytes bytes;        // what landed in the buffer from its offset
  std::string error;  // "" for none
};

class RetrieveRequests : public ::testing::Test, protected zn_local_stream_testing::StreamRig {
 protected:
  void TearDown() override {
    // A test that failed while holding reads must not hang the destroy.
    if (engine_ != nullptr && engine_->opened_clusters() != nullptr) release_reads();
    zn_retrieve_stream_destroy(stream_);
    stream_ = nullptr;
    EXPECT_EQ(code_of(close_rig()), 0u);
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  // A pool with the request limit and buffer budget (kUnlimited, or
  // bytes; `limit` -1 keeps the default), the BLOB stored, and unless
  // `bare` a stream on it (a session runs one stream at a time).
  void open(i64 limit = 8, i64 budget = kUnlimited, bool bare = false) {
    zn_session_testing::start_halvex();
    ASSERT_TRUE(zn_local_stream_testing::make_root("zn_retrieve_requests_XXXXXX", &root_));
    zn_store_testing::LocalEngineOptions options;
    options.fake_clusters = true;
    options.configure = [limit, budget](zn_settings* s) {
      zn_local_stream_testing::small_blocklets(s, 1024, 2048, 8192, 4096);
      if (limit >= 0) zn_settings_set_integer(s, ZN_SETTING_RetrieveStreamRequestLimit, limit);
      zn_settings_set_integer(s, ZN_SETTING_RetrieveStreamNetworkBufferSize, budget);
    };
    ASSERT_EQ(code_of(open_rig(root_, options)), 0u);
    data_ = zn_local_stream_testing::random_bytes(kBlobLength, 7);
    zn::store_stream_port* w = nullptr;
    ASSERT_EQ(text_of(port()->create_store_stream({}, nullptr, &w)), "");
    ASSERT_EQ(text_of(w->write(data_.data(), data_.size())), "");
    tag_.assign(width_, 0);
    ASSERT_EQ(text_of(w->finish(tag_.data())), "");
    w->destroy();
    if (bare) return;
    ASSERT_EQ(text_of(zn_retrieve_stream_create(port(), log_.get(), tag_.data(), tag_.size(),
                                                ZN_RETRIEVE_STREAM_DIRECT, nullptr, &stream_)),
              "");
  }

  // A request for `length` bytes at BLOB offset `offset` into a fresh
  // plain buffer of `room` bytes (the length when 0) from the stream.
  zn_retrieve_stream_request* request(u64 offset, u64 length, u64 room = 0) {
    zn_stream_buffer* b = nullptr;
    EXPECT_EQ(text_of(zn_stream_buffer_allocate(stream_, nullptr, ZN_STREAM_BUFFER_PLAIN,
                                                room != 0 ? room : length, 0, 0, nullptr, &b)),
              "");
    zn_retrieve_stream_request* r = zn_retrieve_stream_request_create();
    zn_retrieve_stream_request_set_buffer(r, b);
    zn_retrieve_stream_request_set_offset(r, offset);
    zn_retrieve_stream_request_set_length(r, length);
    return r;
  }

  // Frees a request that was never issued or was collected.
  void free_request(zn_retrieve_stream_request* r) {
    zn_stream_buffer_release(stream_, zn_retrieve_stream_request_get_buffer(r));
    zn_retrieve_stream_request_destroy(r);
  }

  // Issues one request per {offset, length}: the error's text.
  std::string issue(std::vector<zn_retrieve_stream_request*> list) {
    return text_of(zn_retrieve_stream_issue_request(stream_, list.data(), list.size()));
  }

  // Collects the next request (waiting without a limit) and frees it.
  Outcome collect() {
    zn_retrieve_stream_request* r = nullptr;
    Outcome o{};
    const u64 es = zn_retrieve_stream_next_request(stream_, -1, &r);
    EXPECT_EQ(text_kept(es), "");
    if (es != 0) {
      es_free(es);
      return o;
    }
    o.token = zn_retrieve_stream_request_get_token(r);
    o.offset = zn_retrieve_stream_request_get_offset(r);
    zn_stream_buffer* b = zn_retrieve_stream_request_get_buffer(r);
    void* at = nullptr;
    EXPECT_EQ(code_of(zn_stream_buffer_get_data(b, &at)), 0u);
    const u8* bytes = static_cast<const u8*>(at);
    o.bytes.assign(bytes, bytes + zn_retrieve_stream_request_get_bytes(r));
    o.error = text_of(zn_retrieve_stream_request_get_error(r));
    free_request(r);
    return o;
  }

  Bytes slice(u64 offset, u64 length) const {
    const u64 start = std::min<u64>(offset, data_.size());
    const u64 end = std::min<u64>(start + length, data_.size());
    return Bytes(data_.begin() + static_cast<i64>(start), data_.begin() + static_cast<i64>(end));
  }

  // Holds every check-out of the BLOB's clusters until release_reads.
  void hold_reads() {
    for (u32 c = 1; c <= clusters().cluster_count(); c++) clusters().close_gate(c);
  }
  void release_reads() {
    for (u32 c = 1; c <= clusters().cluster_count(); c++) clusters().open_gate(c);
  }
  // Waits until the request thread's read of the BLOB's first bytes (in
  // the first cluster) waits at its gate.
  void wait_held() { clusters().wait_gated(1); }

  zn_cluster_store_testing::FakeClusterStore& clusters() { return *engine_->opened_clusters(); }

  zn_session_testing::CapturedLog log_;
  std::string root_;
  Bytes data_;
  Bytes tag_;
  zn_retrieve_stream* stream_ = nullptr;
};

// ------------------------------------------------------------------ order and limits

// Requests come back in issue order with tokens from 1, whatever their
// offsets: later ranges first, one past the end (short), one at the end
// (no bytes, no error).
TEST_F(RetrieveRequests, RequestsComeBackInIssueOrderWithTheirBytes) {
  open();
  struct Case {
    u64 offset;
    u64 length;
  };
  const std::vector<Case> cases = {
      {250000, 40000}, {100000, 65536}, {10, 5000}, {kBlobLength - 100, 4096}, {kBlobLength, 10},
  };
  std::vector<zn_retrieve_stream_request*> list;
  for (const Case& c : cases) list.push_back(request(c.offset, c.length));
  ASSERT_EQ(issue(list), "");
  for (u64 i = 0; i < cases.size(); i++) {
    SCOPED_TRACE("request " + std::to_string(i));
    const Outcome o = collect();
    EXPECT_EQ(o.token, i + 1);
    EXPECT_EQ(o.offset, cases[i].offset);
    EXPECT_EQ(o.error, "");
    EXPECT_TRUE(o.bytes == slice(cases[i].offset, cases[i].length));
  }
  // Tokens go on counting across issues.
  ASSERT_EQ(issue({request(0, 100)}), "");
  EXPECT_EQ(collect().token, cases.size() + 1);
  EXPECT_EQ(zn_stream_buffer_used(stream_), 0u);
}

// An empty issue starts nothing: cancel still finds no thread.
TEST_F(RetrieveRequests, AnEmptyIssueSucceedsAndStartsNoThread) {
  open();
  EXPECT_EQ(issue({}), "");
  EXPECT_EQ(text_of(zn_retrieve_stream_cancel_request(stream_, 1)),
            "7: Internal reference #1E7B4C09. | "
            "Retrieve requests may only be cancelled after a request has been issued.");
}

// The limit counts what is issued and not collected; the default 0 refuses
// every issue.
TEST_F(RetrieveRequests, TheQueueLimitCountsOutstandingRequests) {
  const std::string refused =
      "10009: Internal reference #3B9E6D14. | Retrieve stream queue limit reached.";
  open(4);
  ASSERT_EQ(issue({request(0, 10), request(10, 10), request(20, 10)}), "");
  zn_retrieve_stream_request* a = request(30, 10);
  zn_retrieve_stream_request* b = request(40, 10);
  EXPECT_EQ(issue({a, b}), refused);
  ASSERT_EQ(issue({a}), "");
  EXPECT_EQ(zn_retrieve_stream_outstanding_requests(stream_), 4u);
  free_request(b);
  for (u64 i = 0; i < 4; i++) EXPECT_TRUE(collect().bytes == slice(i * 10, 10));
}

TEST_F(RetrieveRequests, TheDefaultLimitRefusesEveryIssue) {
  open(-1);
  zn_retrieve_stream_request* r = request(0, 10);
  EXPECT_EQ(issue({r}),
            "10009: Internal reference #3B9E6D14. | Retrieve stream queue limit reached.");
  free_request(r);
}

// ------------------------------------------------------------------ next

// Nothing served: a timeout of 0 answers at once, also while a read is in
// service; a termination of this thread ends a wait without a limit.
TEST_F(RetrieveRequests, NextAnswersItsTimeoutAndATermination) {
  open();
  const std::string timed_out =
      "10032: Internal reference #6A0D2F83. | Timeout occurred waiting for a retrieve stream "
      "request.";
  zn_retrieve_stream_request* r = nullptr;
  EXPECT_EQ(text_of(zn_retrieve_stream_next_request(stream_, 0, &r)), timed_out);
  hold_reads();
  ASSERT_EQ(issue({request(0, 100)}), "");
  wait_held();
  EXPECT_EQ(text_of(zn_retrieve_stream_next_request(stream_, 0, &r)), timed_out);
  EXPECT_EQ(text_of(zn_retrieve_stream_next_request(stream_, 1, &r)), timed_out);
  volatile u8 terminate = 1;
  ms_set_thread_terminate_flag(&terminate);
  const u64 es = zn_retrieve_stream_next_request(stream_, -1, &r);
  ms_set_thread_terminate_flag(nullptr);
  EXPECT_EQ(es_code_or_zero(es), u32{ZN_ERROR_CANCELLED});
  EXPECT_NE(text_of(es).find("Operation has been terminated."), std::string::npos);
  EXPECT_EQ(r, nullptr);
  // Neither changed the queue.
  EXPECT_EQ(zn_retrieve_stream_outstanding_requests(stream_), 1u);
  release_reads();
  EXPECT_TRUE(collect().bytes == slice(0, 100));
}

// ------------------------------------------------------------------ cancel

// A queued request is cancelled and still collected in its place; the one
// in service and an unknown token are not.
TEST_F(RetrieveRequests, CancelMarksAQueuedRequestWhichIsStillCollected) {
  open();
  hold_reads();
  ASSERT_EQ(issue({request(0, 100), request(100, 100), request(200, 100)}), "");
  wait_held();  // the first is in service
  EXPECT_EQ(code_of(zn_retrieve_stream_cancel_request(stream_, 1)), 0u);
  EXPECT_EQ(code_of(zn_retrieve_stream_cancel_request(stream_, 2)), 0u);
  EXPECT_EQ(text_of(zn_retrieve_stream_cancel_request(stream_, 99)),
            "8: Internal reference #4F6C1B32. | Unknown retrieve stream token.");
  release_reads();
  const Outcome first = collect();
  EXPECT_EQ(first.error, "");
  EXPECT_TRUE(first.bytes == slice(0, 100));
  const Outcome second = collect();
  EXPECT_EQ(second.token, 2u);
  EXPECT_EQ(second.error,
            "10017: Internal reference #5D2A8E47. | Retrieve stream request cancelled by client.");
  EXPECT_EQ(collect().error, "");
  // Collected: no longer known.
  EXPECT_EQ(code_of(zn_retrieve_stream_cancel_request(stream_, 3)), 8u);
}

// ------------------------------------------------------------------ failures

// A failed read is that request's error and fails the stream; the thread
// serves the next. A length past the buffer is refused, nothing written.
TEST_F(RetrieveRequests, AFailedReadIsItsRequestsErrorAndServiceGoesOn) {
  open();
  for (u32 c = 1; c <= clusters().cluster_count(); c++)
    clusters().fail_check_out(c, ZN_ERROR_FILE_IO, 1000);
  ASSERT_EQ(issue({request(0, 100)}), "");
  const Outcome failed = collect();
  EXPECT_EQ(failed.bytes.size(), 0u);
  EXPECT_NE(failed.error.find("Fake check-out failure of cluster"), std::string::npos)
      << failed.error;
  EXPECT_TRUE(zn_retrieve_stream_has_failed(stream_));
  for (u32 c = 1; c <= clusters().cluster_count(); c++)
    clusters().fail_check_out(c, ZN_ERROR_FILE_IO, 0);
  ASSERT_EQ(issue({request(0, 200, 100), request(50, 100)}), "");
  EXPECT_EQ(
      collect().error,
      "8: Internal reference #7C3E5A21. | Request length 200 exceeds the buffer's 100 bytes.");
  EXPECT_TRUE(collect().bytes == slice(50, 100));
}

// An issue whose thread cannot start answers at once with the thread
// layer's texts and queues nothing; the next issue starts it.
TEST_F(RetrieveRequests, AThreadThatCannotStartFailsTheIssue) {
  open();
  zn_retrieve_stream_request* r = request(0, 100);
  hx_io_set_test_creators_fail(true);
  const std::string refused = issue({r});
  hx_io_set_test_creators_fail(false);
  EXPECT_EQ(refused,
            "10009: Internal reference #A417BACD. | Out of memory or other system resources. | "
            "Error launching thread.");
  EXPECT_EQ(zn_retrieve_stream_outstanding_requests(stream_), 0u);
  EXPECT_EQ(code_of(zn_retrieve_stream_cancel_request(stream_, 1)), 7u);
  ASSERT_EQ(issue({r}), "");
  EXPECT_TRUE(collect().bytes == slice(0, 100));
}

// Requests never collected are freed with their buffers by destroy, after
// one warning.
TEST_F(RetrieveRequests, DestroyFreesRequestsNeverCollectedAfterOneWarning) {
  open();
  ASSERT_EQ(issue({request(0, 100), request(100, 100), request(200, 100), request(300, 100)}), "");
  EXPECT_EQ(code_of(zn_retrieve_stream_destroy(stream_)), 0u);
  stream_ = nullptr;
  const std::string text = log_.text();
  const std::string warning =
      "Retrieve stream destroyed while holding at least one retrieve stream request.";
  const size_t first = text.find(warning);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(warning, first + 1), std::string::npos);
}

// ------------------------------------------------------------------ the buffer budget

TEST_F(RetrieveRequests, PlainBuffersCountAgainstTheBudgetSharedOnesNever) {
  open(8, 1 << 20);
  zn_stream_buffer* a = nullptr;
  zn_stream_buffer* b = nullptr;
  ASSERT_EQ(code_of(zn_stream_buffer_allocate(stream_, nullptr, ZN_STREAM_BUFFER_PLAIN, 600 << 10,
                                              0, 0, nullptr, &a)),
            0u);
  EXPECT_EQ(text_of(zn_stream_buffer_allocate(stream_, nullptr, ZN_STREAM_BUFFER_PLAIN, 600 << 10,
                                              0, 0, nullptr, &b)),
            "10009: Internal reference #2E8F5A63. | Request would exceed the server's retrieve "
            "stream buffer memory limit. Limit 1048576, used 614400, requested 614400.");
  EXPECT_EQ(b, nullptr);
  zn_stream_buffer* shared = nullptr;
  ASSERT_EQ(code_of(zn_stream_buffer_allocate(stream_, nullptr, ZN_STREAM_BUFFER_SHARED, 4 << 20,
                                              16, 1, "/zn_never_mapped", &shared)),
            0u);
  EXPECT_EQ(zn_stream_buffer_get_offset(shared), 16u);
  EXPECT_EQ(zn_stream_buffer_used(stream_), 600u << 10);
  zn_stream_buffer_release(stream_, shared);
  zn_stream_buffer_release(stream_, a);
  EXPECT_EQ(zn_stream_buffer_used(stream_), 0u);
  ASSERT_EQ(code_of(zn_stream_buffer_allocate(stream_, nullptr, ZN_STREAM_BUFFER_PLAIN, 600 << 10,
                                              100, 0, nullptr, &b)),
            0u);
  EXPECT_EQ(zn_stream_buffer_get_remaining(b), (600u << 10) - 100);
  zn_stream_buffer_release(stream_, b);
}

// A client's length and offset answer code 8 and make no buffer.
TEST_F(RetrieveRequests, AnEmptyBufferOrAnOffsetPastItIsRefused) {
  open();
  struct Case {
    u32 type;
    u64 length;
    u64 offset;
  };
  for (const Case& c : std::vector<Case>{{ZN_STREAM_BUFFER_PLAIN, 0, 0},
                                         {ZN_STREAM_BUFFER_PLAIN, 100, 100},
                                         {ZN_STREAM_BUFFER_PLAIN, 100, 5000},
                                         {ZN_STREAM_BUFFER_SHARED, 0, 0},
                                         {ZN_STREAM_BUFFER_SHARED, 64, 64}}) {
    SCOPED_TRACE(std::to_string(c.length) + " at " + std::to_string(c.offset));
    zn_stream_buffer* b = nullptr;
    EXPECT_EQ(code_of(zn_stream_buffer_allocate(stream_, nullptr, c.type, c.length, c.offset, 1,
                                                "/zn_never_mapped", &b)),
              u32{ZN_ERROR_INVALID_ARGUMENT});
    EXPECT_EQ(b, nullptr);
  }
  EXPECT_EQ(zn_stream_buffer_used(stream_), 0u);
}

// ------------------------------------------------------------------ the local port

// The session's port over a stream: asynchronous reads into the caller's
// memory equal synchronous reads of the same ranges.
class RetrievePort : public RetrieveRequests {
 protected:
  void open_port(i64 budget = kUnlimited) {
    open(8, budget, true);
    ASSERT_EQ(text_of(port()->create_retrieve_stream(tag_.data(), 0, nullptr, &port_)), "");
  }
  void TearDown() override {
    if (port_ != nullptr) port_->destroy();
    RetrieveRequests::TearDown();
  }

  static zn::retrieve_request make(Bytes* memory, u32 end, u32 offset, u64 blob_offset,
                                   u32 length) {
    memory->assign(end, 0xEE);
    zn::retrieve_request r;
    r.blob_offset = blob_offset;
    r.length = length;
    r.buffer = {memory->data(), end, offset};
    return r;
  }

  zn::retrieve_stream_port* port_ = nullptr;
};

TEST_F(RetrievePort, AsynchronousReadsEqualSynchronousReadsOfTheSameRanges) {
  open_port();
  struct Case {
    u32 end;
    u32 offset;
    u64 blob_offset;
    u32 length;
  };
  const std::vector<Case> cases = {
      {65536, 0, 200000, 65536},      {5000, 1000, 3, 4000}, {4096, 96, kBlobLength - 50, 4000},
      {100, 0, kBlobLength + 1, 100}, {70000, 4, 0, 69996},
  };
  std::vector<Bytes> memory(cases.size());
  std::vector<zn::retrieve_request> requests;
  for (u64 i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    requests.push_back(make(&memory[i], c.end, c.offset, c.blob_offset, c.length));
  }
  std::vector<zn::retrieve_request*> list;
  for (auto& r : requests) list.push_back(&r);
  ASSERT_EQ(text_of(port_->issue(list.data(), list.size())), "");
  for (u64 i = 0; i < cases.size(); i++) {
    SCOPED_TRACE("request " + std::to_string(i));
    EXPECT_EQ(requests[i].token, i + 1);
    zn::retrieve_request* back = nullptr;
    ASSERT_EQ(text_of(port_->next(1000 * 60, &back)), "");
    ASSERT_EQ(back, &requests[i]);
    EXPECT_EQ(back->error, 0u);
    const Case& c = cases[i];
    Bytes sync(c.length);
    u64 got = 0;
    if (c.blob_offset < kBlobLength) {
      ASSERT_EQ(text_of(port_->seek(c.blob_offset)), "");
      ASSERT_EQ(text_of(port_->read(sync.data(), sync.size(), &got)), "");
    }
    ASSERT_EQ(back->data_length, got);
    EXPECT_TRUE(std::equal(sync.begin(), sync.begin() + static_cast<i64>(got),
                           memory[i].begin() + c.offset));
    // Nothing before the offset or past the bytes delivered was touched.
    EXPECT_TRUE(std::all_of(memory[i].begin(), memory[i].begin() + c.offset,
                            [](u8 x) { return x == 0xEE; }));
    EXPECT_TRUE(std::all_of(memory[i].begin() + c.offset + static_cast<i64>(got), memory[i].end(),
                            [](u8 x) { return x == 0xEE; }));
  }
}

// Nothing outstanding: 8 at once, whatever the timeout. Bad buffers are 8
// and nothing of their batch is issued; the stream goes on.
TEST_F(RetrievePort, NextWithNothingOutstandingAndBadBuffersAnswerEight) {
  open_port();
  zn::retrieve_request* back = nullptr;
  EXPECT_EQ(text_of(port_->next(~u32{0}, &back)), "8: No asynchronous request is outstanding.");
  Bytes m1, m2;
  struct Case {
    u32 end;
    u32 offset;
    u32 length;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {0, 0, 0, "8: Zero buffer length."},
           {100, 100, 0, "8: Offset exceeds length."},
           {100, 10, 91, "8: Invalid asynchronous retrieve buffer: end 100, offset 10, length 91."},
       }) {
    SCOPED_TRACE(c.text);
    zn::retrieve_request good = make(&m1, 100, 0, 0, 100);
    zn::retrieve_request bad = make(&m2, c.end, c.offset, 0, c.length);
    zn::retrieve_request* list[] = {&good, &bad};
    const std::string text = text_of(port_->issue(list, 2));
    EXPECT_NE(text.find(c.text.substr(3)), std::string::npos) << text;
    EXPECT_EQ(text.substr(0, 2), c.text.substr(0, 2));
    EXPECT_EQ(good.token, 0u);
  }
  EXPECT_EQ(code_of(port_->next(0, &back)), u32{ZN_ERROR_INVALID_ARGUMENT});
  zn::retrieve_request good = make(&m1, 100, 0, 5, 100);
  zn::retrieve_request* list[] = {&good};
  ASSERT_EQ(text_of(port_->issue(list, 1)), "");
  ASSERT_EQ(text_of(port_->next(~u32{0}, &back)), "");
  EXPECT_EQ(back->data_length, 100u);
  EXPECT_TRUE(std::equal(m1.begin(), m1.end(), data_.begin() + 5));
}

// The caller's buffers count against the budget until next hands them
// back; cancel reaches the service.
TEST_F(RetrievePort, TheBudgetRefusesUntilNextHandsBuffersBack) {
  open_port(100000);
  Bytes m1, m2;
  zn::retrieve_request a = make(&m1, 60000, 0, 0, 60000);
  zn::retrieve_request b = make(&m2, 60000, 0, 60000, 60000);
  zn::retrieve_request* first[] = {&a};
  zn::retrieve_request* second[] = {&b};
  ASSERT_EQ(text_of(port_->issue(first, 1)), "");
  EXPECT_EQ(text_of(port_->issue(second, 1)),
            "10009: Internal reference #2E8F5A63. | Request would exceed the server's retrieve "
            "stream buffer memory limit. Limit 100000, used 60000, requested 60000.");
  EXPECT_EQ(b.token, 0u);
  EXPECT_EQ(text_of(port_->cancel(7)),
            "8: Internal reference #4F6C1B32. | Unknown retrieve stream token.");
  zn::retrieve_request* back = nullptr;
  ASSERT_EQ(text_of(port_->next(~u32{0}, &back)), "");
  ASSERT_EQ(text_of(port_->issue(second, 1)), "");
  ASSERT_EQ(text_of(port_->next(~u32{0}, &back)), "");
  EXPECT_EQ(back, &b);
  EXPECT_TRUE(std::equal(m2.begin(), m2.end(), data_.begin() + 60000));
}

}  // namespace zn_retrieve_stream_requests_test
}  // namespace
