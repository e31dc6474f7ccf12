// Asynchronous retrieve end to end on one machine: a scripted StreamBLOB
// client over a loopback connection, the stream server's half, the local
// session's retrieve-stream port and the retrieve stream's request thread,
// over the rig's local store (the real cluster cache, view, index,
// matcher and journals).
// What is pinned: requests collected through the server carry the bytes a
// synchronous read of the same range gives; next with nothing outstanding
// is code 8; a buffer of end 0 or an offset at its end is code 8 and the
// server goes on serving; the buffer budget refuses with 10009 until next
// hands a buffer back.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "halvex/datapath/hx_compress.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/net/hx_transact.h"
#include "halvex/net/hx_transact_test_support.h"
#include "halvex/runtime/hx_lib.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/server/zn_server_access.h"
#include "zarnel/server/zn_trans_stream_server.h"
#include "zarnel/server/zn_trans_stream_testing.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_local_engine_testing.h"
#include "zarnel/store/zn_local_stream_testing.h"
#include "zarnel/view/zn_store_rig_testing.h"

namespace {
namespace blockstore_async_retrieve_test {

using Bytes = std::vector<u8>;
using zn_session_testing::text_of;
using zn_stream_testing::command;
using zn_stream_testing::get_u64;
using zn_stream_testing::put_u32;
using zn_stream_testing::put_u64;

constexpr u64 kBlobLength = 400000;
constexpr u32 kWaitMs = 60000;  // a next that is expected to find its request served

u64 be(const u8* p, int width) {
  u64 v = 0;
  for (int i = 0; i < width; i++) v = v << 8 | p[i];
  return v;
}

// What the client got back from one next.
struct Collected {
  std::string error;  // of the command ("" for none)
  u64 token = 0;
  u64 blob_offset = 0;
  std::string request_error;  // the request's own
  Bytes data;
};

class AsyncRetrieveRoad : public ::testing::Test, protected zn_local_stream_testing::StreamRig {
 protected:
  void TearDown() override {
    if (access_ != nullptr) zn_server_access_destroy(access_);
    EXPECT_EQ(zn_local_stream_testing::code_of(close_rig()), 0u);
    if (!root_.empty()) std::filesystem::remove_all(root_);
    log_.reset();
    // The API's tests of this program initialise Halvex themselves and
    // refuse a library someone else left initialised.
    if (owns_halvex_) {
      EXPECT_TRUE(hxlib_finalise());
    }
  }

  // A pool with a request limit of 8 and the budget (-1: none), the BLOB
  // stored through the session's store-stream port.
  void open(i64 budget) {
    if (!hxlib_is_initialised()) {
      ASSERT_TRUE(hxlib_initialise());
      owns_halvex_ = true;
    }
    log_ = std::make_unique<zn_session_testing::CapturedLog>();
    root_ = zn_view_testing::make_scratch_root();  // in memory where there is a tmpfs
    ASSERT_FALSE(root_.empty());
    root_ += "/";
    zn_store_testing::LocalEngineOptions options;
    options.configure = [budget](zn_settings* s) {
      zn_local_stream_testing::small_blocklets(s, 1024, 2048, 8192, 4096);
      zn_settings_set_integer(s, ZN_SETTING_RetrieveStreamRequestLimit, 8);
      zn_settings_set_integer(s, ZN_SETTING_RetrieveStreamNetworkBufferSize, budget);
    };
    ASSERT_EQ(zn_local_stream_testing::code_of(open_rig(root_, options, true, false)), 0u);
    data_ = zn_local_stream_testing::random_bytes(kBlobLength, 11);
    zn::store_stream_port* w = nullptr;
    ASSERT_EQ(text_of(port()->create_store_stream({}, nullptr, &w)), "");
    ASSERT_EQ(text_of(w->write(data_.data(), data_.size())), "");
    tag_.assign(width_, '\0');
    ASSERT_EQ(text_of(w->finish(reinterpret_cast<u8*>(tag_.data()))), "");
    w->destroy();
    access_ = zn_server_access_create(log_->get());
  }

  // Serves StreamBLOB transactions on one loopback connection while
  // `client` runs; the half's results in order.
  std::vector<int> run(const std::function<void(transact_t*)>& client) {
    hx_test::CsPair pair;
    return zn_session_testing::serve_words(
        pair,
        [&](transact_t* t, const std::string&) {
          return zn_trans_stream_server(t, log_->get(), port(), access_, COMPRESS_NONE, nullptr);
        },
        client);
  }

  // Opens the stored BLOB read-only: its length.
  u64 open_blob(transact_t* t) {
    zn_stream_testing::request(t, "OpenBLOB", "ReadOnly", tag_);
    return get_u64(t, 2);
  }

  // One request record per {buffer end, BLOB offset, length, buffer
  // offset}: the issue's error ("" for none) and the tokens handed out.
  struct Record {
    u64 end;
    u64 blob_offset;
    u64 length;
    u64 offset = 0;
  };
  static std::string issue(transact_t* t, const std::vector<Record>& records, u32* tokens) {
    return zn_stream_testing::async_issue(
        t, static_cast<u32>(records.size()),
        [&] {
          for (const Record& r : records) write_record(t, r);
        },
        tokens);
  }
  // A plain buffer's record with the empty error block (60 bytes and the
  // size field), as zn_stream_testing::async_record with a buffer offset.
  static void write_record(transact_t* t, const Record& r) {
    u8 b[64] = {};
    auto put = [&](int at, u64 v, int width) {
      for (int i = width - 1; i >= 0; i--, v >>= 8) b[at + i] = static_cast<u8>(v);
    };
    put(0, 60, 4);
    put(4, 0x7356DDCD, 4);
    put(8, r.end, 8);
    put(16, r.offset, 8);
    put(24, r.blob_offset, 8);
    put(32, r.length, 8);
    put(56, 4, 4);
    tr_write_x(t, 20, b, 64);
  }

  static Collected next(transact_t* t, u32 timeout) {
    Collected c;
    command(t, 14);
    put_u32(t, 20, timeout);
    u64 received = 0;
    EXPECT_EQ(zn_trans_read_error(t, 8, &received), 0u);
    c.error = text_of(received);
    if (!c.error.empty()) return c;
    EXPECT_TRUE(tr_wait_for_bytes_x(t, 8, 56));
    u8 head[56];
    tr_read(t, 8, head, 56);
    c.blob_offset = be(head + 24, 8);
    c.token = be(head + 40, 8);
    const u64 n = be(head + 48, 8);
    EXPECT_EQ(zn_trans_read_error(t, 8, &received), 0u);
    c.request_error = text_of(received);
    c.data.resize(n);
    if (n > 0) {
      bool complete = false;
      u64 count = 0;
      EXPECT_EQ(tr_read_exact(t, 3, c.data.data(), n, &complete, &count), 0u);
    }
    return c;
  }

  // A synchronous read of the same range through the same stream.
  static Bytes read_at(transact_t* t, u64 offset, u64 length) {
    command(t, 3);
    put_u64(t, 7, offset);
    command(t, 1);
    put_u64(t, 7, length);
    Bytes out(get_u64(t, 2));
    bool complete = false;
    u64 count = 0;
    if (!out.empty()) {
      EXPECT_EQ(tr_read_exact(t, 3, out.data(), out.size(), &complete, &count), 0u);
    }
    return out;
  }

  static std::string close(transact_t* t) {
    command(t, 5);
    return zn_stream_testing::outcome(t);
  }

  bool owns_halvex_ = false;
  std::unique_ptr<zn_session_testing::CapturedLog> log_;
  zn_server_access* access_ = nullptr;
  std::string root_;
  Bytes data_;
  std::string tag_;
};

// Issued together, collected in order, each equal to a synchronous read
// of its range; a range that runs past the end comes back short.
TEST_F(AsyncRetrieveRoad, AsynchronousReadsEqualSynchronousReadsOfTheSameRanges) {
  open(-1);
  const std::vector<Record> records = {
      {1 << 20, 0, 1 << 20},
      {70000, 300000, 70000},
      {5000, 17, 4999},
      {9000, kBlobLength - 10, 9000},
  };
  const std::vector<int> results = run([&](transact_t* t) {
    ASSERT_EQ(open_blob(t), kBlobLength);
    u32 tokens = 0;
    ASSERT_EQ(issue(t, records, &tokens), "");
    ASSERT_EQ(tokens, records.size());
    for (u64 i = 0; i < records.size(); i++) {
      SCOPED_TRACE("request " + std::to_string(i));
      const Collected c = next(t, kWaitMs);
      ASSERT_EQ(c.error, "");
      EXPECT_EQ(c.request_error, "");
      EXPECT_EQ(c.token, i + 1);
      EXPECT_EQ(c.blob_offset, records[i].blob_offset);
      const Bytes sync = read_at(t, records[i].blob_offset, records[i].length);
      EXPECT_EQ(c.data.size(), sync.size());
      EXPECT_TRUE(c.data == sync);
    }
    EXPECT_EQ(close(t), "ok");
  });
  EXPECT_EQ(results, (std::vector<int>{0}));
}

// Refusals answer on the connection and the stream goes on serving.
TEST_F(AsyncRetrieveRoad, RefusedRequestsAnswerEightAndTheServerGoesOn) {
  open(-1);
  run([&](transact_t* t) {
    open_blob(t);
    EXPECT_EQ(next(t, kWaitMs).error, "8: No asynchronous request is outstanding.");
    u32 tokens = 0;
    EXPECT_EQ(issue(t, {{0, 0, 0}}, &tokens), "8: Zero buffer length.");
    EXPECT_EQ(tokens, 0u);
    // An offset at the buffer's end; nothing of its batch is issued.
    EXPECT_EQ(issue(t, {{100, 0, 100}, {100, 5, 0, 100}}, &tokens), "8: Offset exceeds length.");
    EXPECT_EQ(tokens, 0u);
    ASSERT_EQ(issue(t, {{100, 5, 100}}, &tokens), "");
    const Collected c = next(t, kWaitMs);
    EXPECT_EQ(c.token, 1u);
    EXPECT_TRUE(c.data == Bytes(data_.begin() + 5, data_.begin() + 105));
    EXPECT_EQ(close(t), "ok");
  });
}

// Buffers count against RetrieveStreamNetworkBufferSize until next hands
// them back.
TEST_F(AsyncRetrieveRoad, TheBufferBudgetRefusesUntilABufferComesBack) {
  open(150000);
  run([&](transact_t* t) {
    open_blob(t);
    u32 tokens = 0;
    ASSERT_EQ(issue(t, {{100000, 0, 100000}}, &tokens), "");
    EXPECT_EQ(issue(t, {{100000, 100000, 100000}}, &tokens),
              "10009: Internal reference #2E8F5A63. | Request would exceed the server's retrieve "
              "stream buffer memory limit. Limit 150000, used 100000, requested 100000.");
    EXPECT_EQ(tokens, 0u);
    EXPECT_EQ(next(t, kWaitMs).data.size(), 100000u);
    ASSERT_EQ(issue(t, {{100000, 100000, 100000}}, &tokens), "");
    const Collected c = next(t, kWaitMs);
    EXPECT_EQ(c.token, 2u);
    EXPECT_TRUE(c.data == Bytes(data_.begin() + 100000, data_.begin() + 200000));
    EXPECT_EQ(close(t), "ok");
  });
}

}  // namespace blockstore_async_retrieve_test
}  // namespace
