// The misbehaving-appliance matrix against the multi-threaded plug-in
// objects (sim_matrix_testing.h).
#include "tools/appliance/sim_matrix_testing.h"

namespace {

TEST(OpenCloseMatrix, EveryMessageTimesEveryFaultMultiThreaded) {
  EXPECT_EQ(KORVANE_MT, 1);
  sim_matrix::Matrix().run();
}

// The rows whose reply never comes in time, on the last message: the
// plug-in gives up on OST_CLOSE_SERVER and closes its connection. Holding
// the simulator's reading thread until then makes the order a loaded
// machine picks now and then happen every time: the request is read after
// its connection has gone. The row is still judged as met.
TEST(OpenCloseMatrix, ARequestReadAfterItsClientClosedStillMeetsItsFault) {
  sim_matrix::Matrix m;
  ASSERT_EQ(m.start(), 0);
  for (const sim_matrix::FaultRow& f : sim_matrix::fault_rows()) {
    if (!f.no_timely_reply) continue;
    SCOPED_TRACE(f.name);
    const uint64_t orphaned = m.sim().stats().requests_orphaned;
    m.sim().hold_reading_after(OST_USER_AGENT);
    const sim_matrix::Matrix::RowResult r =
        m.run_row(OST_CLOSE_SERVER, 0, f, [&] { m.sim().release_reading(); });
    EXPECT_NE(r.rc, 0);
    EXPECT_TRUE(r.met);
    // The hold did what it is for: the request outlived its connection.
    EXPECT_EQ(m.sim().stats().requests_orphaned, orphaned + 1);
    EXPECT_EQ(OSTHandleCount, 0);
  }
}

// A row whose faulty exchange may wait only briefly, after an earlier
// answer slower than that brief wait (as any answer may be on a loaded
// machine): the earlier exchange waits its full time, so the run still
// reaches the faulty request and meets its fault.
TEST(OpenCloseMatrix, OnlyTheFaultyExchangeWaitsBriefly) {
  sim_matrix::Matrix m;
  ASSERT_EQ(m.start(), 0);
  vexa::Fault slow;
  slow.msg = OST_OPEN_SERVER;
  slow.kind = vexa::FaultKind::kDelayMs;
  slow.value = 3 * sim_matrix::kShortWaitMs;
  slow.count = 1;
  for (const sim_matrix::FaultRow& f : sim_matrix::fault_rows()) {
    if (!f.no_timely_reply) continue;
    SCOPED_TRACE(f.name);
    const sim_matrix::Matrix::RowResult r = m.run_row(OST_GET_SERVER_CONFIG, 0, f, {}, {slow});
    EXPECT_NE(r.rc, 0);
    EXPECT_TRUE(r.met);
    EXPECT_EQ(OSTHandleCount, 0);
  }
}

}  // namespace
