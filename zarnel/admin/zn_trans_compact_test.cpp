// Compact over a connected transaction package: the client object against
// the server half over the recording fake port (start, figures, stop and
// close; a close without stop; the server running out of work; the
// control and status bytes nobody knows; the port's and a session's
// refusals), and zn_trans_compact_run against the server half and against
// scripted servers answering 'T' or an unknown status.
#include "zarnel/admin/zn_trans_compact.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "halvex/disk/hx_observe.h"
#include "zarnel/admin/zn_admin_testing.h"
#include "zarnel/admin/zn_trans_compact_server.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"

namespace zn_trans_compact_test {

using namespace zn_admin_testing;

class Compact : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
  // The server half; keeps the "Compact Status" it left on the package's
  // observe object.
  Served::Half half(zn::session_port* s) {
    return [this, s](transact_t* t) {
      const int r = zn_trans_compact_server(t, log.get(), s);
      hx_observe_pair pair;
      hx_observe_get(tr_get_observe(t), "Compact Status", 0, &pair);
      status = pair.value;
      return r;
    };
  }
  CapturedLog log;
  FakeMaintenance port;
  FakeSession session{&port};
  std::string status;  // the server thread's until joined
};

TEST_F(Compact, StartFiguresStopClose) {
  port.figures = {7, 0xFFFFFFFF, 1u << 20};
  Served served(half(&session));
  zn_trans_compact* c = nullptr;
  ASSERT_EQ(text_of(zn_trans_compact_create(served.client(), 1, &c)), "");
  EXPECT_EQ(text_of(zn_trans_compact_start(c)), "");
  bool started = false;
  EXPECT_EQ(text_of(zn_trans_compact_receive_status(c, &started)), "");
  EXPECT_TRUE(started);
  zn_trans_compact_statistics figures;
  EXPECT_EQ(text_of(zn_trans_compact_get_statistics(c, &figures)), "");
  EXPECT_EQ(figures.compacted, 7u);
  EXPECT_EQ(figures.remaining, 0u);  // the all-ones "none" reads as 0
  EXPECT_EQ(figures.reclaimed, 1u << 20);
  EXPECT_EQ(text_of(zn_trans_compact_stop(c)), "");
  EXPECT_EQ(text_of(zn_trans_compact_receive_status(c, &started)), "");
  EXPECT_FALSE(started);
  EXPECT_EQ(c->last_status, 'P');
  // Figures while stopped: the current ones, through either entry.
  port.figures.compacted = 9;
  EXPECT_EQ(text_of(zn_trans_compact_send_command(c, 'T')), "");
  EXPECT_EQ(text_of(zn_trans_compact_get_statistics(c, &figures)), "");
  EXPECT_EQ(figures.compacted, 9u);
  EXPECT_FALSE(zn_trans_compact_is_closed(c));
  EXPECT_EQ(text_of(zn_trans_compact_close(c)), "");
  EXPECT_TRUE(zn_trans_compact_is_closed(c));
  zn_trans_compact_destroy(c);
  served.finish();
  EXPECT_EQ(served.results()[0], ZN_TRANS_DONE);
  EXPECT_EQ(status, "Stopped");
  EXPECT_EQ(port.last("compact_start").numbers, std::vector<u64>{1});
  EXPECT_GE(port.batches(), 1);
  EXPECT_EQ(port.count("compact_stop"), 1);
  EXPECT_EQ(port.count("compact_figures"), 3);
  // Every batch ran with the store's batch count.
  EXPECT_EQ(port.last("compact_run").numbers, std::vector<u64>{port.batch_count});
}

// A client that closes while the compaction runs stops it.
TEST_F(Compact, CloseWithoutStopStopsTheCompaction) {
  Served served(half(&session));
  zn_trans_compact* c = nullptr;
  ASSERT_EQ(text_of(zn_trans_compact_create(served.client(), 0, &c)), "");
  EXPECT_EQ(text_of(zn_trans_compact_start(c)), "");
  EXPECT_EQ(text_of(zn_trans_compact_close(c)), "");
  zn_trans_compact_destroy(c);
  served.finish();
  EXPECT_EQ(status, "Started");
  EXPECT_EQ(port.last("compact_start").numbers, std::vector<u64>{0});
  EXPECT_GE(port.batches(), 1);
  EXPECT_EQ(port.count("compact_stop"), 1);
}

// The whole run: the server stops by itself when the store has nothing
// left, and the client sees 'P'.
TEST_F(Compact, RunEndsWhenTheStoreRunsOutOfWork) {
  port.finish_after = 3;
  Served served(half(&session));
  bool interrupted = true;
  EXPECT_EQ(text_of(zn_trans_compact_run(served.client(), &interrupted)), "");
  EXPECT_FALSE(interrupted);
  served.finish();
  EXPECT_EQ(port.batches(), 3);
  EXPECT_EQ(port.count("compact_stop"), 1);
  EXPECT_EQ(status, "Stopped");
}

// The store's errors: at start (the client learns it from its start) and
// in a batch (the run ends with it); the compaction is stopped either way.
TEST_F(Compact, StoreFailuresEndTheTransaction) {
  struct Case {
    const char* method;
    int stops;
  } cases[] = {{"compact_start", 0}, {"compact_run", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    port.clear();
    port.fail("compact_start", 0, "");
    port.fail("compact_run", 0, "");
    port.fail(c.method, 10010, "Already in operation.");
    Served served(half(&session));
    bool interrupted = false;
    EXPECT_EQ(text_of(zn_trans_compact_run(served.client(), &interrupted)),
              "10010: Already in operation.");
    served.finish();
    EXPECT_EQ(port.count("compact_stop"), c.stops);
    EXPECT_NE(log.text().find("Already in operation."), std::string::npos);
  }
}

TEST_F(Compact, SessionsWithoutMaintenanceAnswerSeven) {
  FakeSession in_memory(&port, true);
  for (zn::session_port* s :
       {static_cast<zn::session_port*>(&in_memory), static_cast<zn::session_port*>(nullptr)}) {
    Served served(half(s));
    bool interrupted = false;
    EXPECT_EQ(text_of(zn_trans_compact_run(served.client(), &interrupted)),
              "7: Zarnel feature is not supported.");
  }
  EXPECT_EQ(port.methods(), "");
}

// A control byte the server does not know ends the compaction with -1.
TEST_F(Compact, UnknownControlByteEndsWithMinusOne) {
  Served served(half(&session));
  zn_trans_compact* c = nullptr;
  ASSERT_EQ(text_of(zn_trans_compact_create(served.client(), 0, &c)), "");
  const u8 z = 'Z';
  tr_write_x(served.client(), 2, &z, 1);
  tr_flush_x(served.client(), 2);
  EXPECT_EQ(text_of(zn_trans_compact_close(c)),
            "4294967295: Server received unknown control code 90.");
  zn_trans_compact_destroy(c);
  served.finish();
  EXPECT_EQ(served.results()[0], ZN_TRANS_DONE);
  EXPECT_EQ(port.count("compact_stop"), 1);
  EXPECT_EQ(port.batches(), 0);
}

// Scripted servers: after the start, the status bytes given, then the end
// with `code` on channels 1/2 once the client ends.
void scripted(transact_t* t, const std::string& statuses, u32 code) {
  tr_wait_for_bytes_x(t, 2, 1);
  tr_write_x(t, 0, statuses.data(), statuses.size());
  tr_flush_x(t, 0);
  tr_wait_eot_x(t);
  u64 es = code ? es_create(code, "Scripted end.") : 0;
  zn_trans_send_error_x(t, es, 1, 2);
  if (es) es_free(es);
  tr_send_eot_x(t);
  tr_end_x(t);
}

TEST_F(Compact, RunStopsAtTheStatusesThatAreNotStarted) {
  struct Case {
    std::string statuses;
    std::string answer;
  } cases[] = {
      {"ST", ""},  // 'T' is kept as the last status: the watch ends
      {"SP", ""},
      {"P", ""},
      {"SX", "4294967295: Client received unknown status code 88."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statuses);
    Served served([&](transact_t* t) {
      scripted(t, c.statuses, 0);
      return ZN_TRANS_DONE;
    });
    bool interrupted = false;
    EXPECT_EQ(text_of(zn_trans_compact_run(served.client(), &interrupted)), c.answer);
    EXPECT_FALSE(interrupted);
  }
}

// Figures of 0xFFFFFFFF or more read as 0; bytes reclaimed as sent. A
// server that ends instead of answering gives its error.
TEST_F(Compact, ClientReadsFiguresAsSent) {
  struct Case {
    u64 compacted, remaining;
    u32 expect_compacted, expect_remaining;
  } cases[] = {
      {5, 6, 5, 6},
      {0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFE, 0},
      {1ull << 40, ~0ull, 0, 0},
  };
  for (const Case& c : cases) {
    Served served([&](transact_t* t) {
      tr_wait_for_bytes_x(t, 2, 1);
      const std::string figures = be(c.compacted, 8) + be(c.remaining, 8) + be(77, 8);
      for (u16 ch = 3; ch <= 5; ch++) {
        tr_write_x(t, ch, figures.data() + (ch - 3) * 8, 8);
        tr_flush_x(t, ch);
      }
      tr_wait_eot_x(t);
      zn_trans_send_error_x(t, 0, 1, 2);
      tr_send_eot_x(t);
      tr_end_x(t);
      return ZN_TRANS_DONE;
    });
    zn_trans_compact* c_ = nullptr;
    ASSERT_EQ(text_of(zn_trans_compact_create(served.client(), 0, &c_)), "");
    zn_trans_compact_statistics figures;
    EXPECT_EQ(text_of(zn_trans_compact_get_statistics(c_, &figures)), "");
    EXPECT_EQ(figures.compacted, c.expect_compacted);
    EXPECT_EQ(figures.remaining, c.expect_remaining);
    EXPECT_EQ(figures.reclaimed, 77u);
    EXPECT_EQ(text_of(zn_trans_compact_close(c_)), "");
    zn_trans_compact_destroy(c_);
  }
  // The server ends instead: its error, and the object is closed.
  Served served([](transact_t* t) {
    tr_wait_for_bytes_x(t, 2, 1);
    u64 es = es_create(9, "Scripted end.");
    zn_trans_send_error_x(t, es, 1, 2);
    es_free(es);
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    tr_end_x(t);
    return ZN_TRANS_DONE;
  });
  zn_trans_compact* c = nullptr;
  ASSERT_EQ(text_of(zn_trans_compact_create(served.client(), 0, &c)), "");
  zn_trans_compact_statistics figures;
  EXPECT_EQ(text_of(zn_trans_compact_get_statistics(c, &figures)), "9: Scripted end.");
  EXPECT_TRUE(zn_trans_compact_is_closed(c));
  zn_trans_compact_destroy(c);
}

}  // namespace zn_trans_compact_test
