// Connection records in the test process (no server loop runs): their
// observed values, their thread's terminate flag, and the server's
// operations that terminate listed connections by number.
#include "zarnel/server/zn_connection.h"

#include <gtest/gtest.h>

#include <string>

#include "halvex/disk/hx_miscsys.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_transact.h"
#include "halvex/net/hx_transact_test_support.h"
#include "zarnel/client/zn_client_testing.h"
#include "zarnel/config/zn_config.h"
#include "zarnel/server/zn_server.h"
#include "zarnel/server/zn_server_transactions.h"

namespace {

// Runs the observers through an update before reading, so the result reflects the record as it is
// now. An update error fails the expectation and is freed, and the test goes on.
std::string observed(zn_connection* c, const char* description) {
  hx_observe_t* o = tr_get_observe(c->transaction);
  u64 es = hx_observe_update(o);
  EXPECT_EQ(es, 0u);
  if (es) es_free(es);
  hx_observe_pair pair;
  hx_observe_get(o, description, 0, &pair);
  return pair.value;
}

TEST(ConnectionRecord, StartsConnectedIdleAndPublishesItsValues) {
  zn_client_testing::start_halvex();
  hx_test::CsPair pair;
  zn_connection* c = zn_connection_create(pair.server());
  EXPECT_EQ(c->state, ZN_SERVER_STATE_CONNECTED);
  EXPECT_EQ(c->type, ZN_SERVER_TRANS_IDLE);
  EXPECT_EQ(ms_get_thread_terminate_flag(), &c->terminate);
  // The package publishes values of its own, so the counts are compared with this baseline instead
  // of zero.
  const u32 package_values = hx_observe_count(tr_get_observe(c->transaction));
  ASSERT_EQ(zn_connection_observe_register(c), 0u);
  EXPECT_EQ(hx_observe_count(tr_get_observe(c->transaction)), package_values + 2);
  EXPECT_EQ(observed(c, ZN_CONNECTION_OBSERVE_VSERVER), "Unavailable");
  EXPECT_EQ(observed(c, ZN_CONNECTION_OBSERVE_TYPE), "Idle");
  std::string id;
  EXPECT_FALSE(zn_connection_get_virtual_server_id(c, &id));

  zn_config_vserver* v = zn_config_vserver_create();
  // The observer copies at most 127 characters and leaves the last byte of the field as the
  // terminator, so 200 letters come back as 127. The ID query below returns the full 200.
  v->id = std::string(200, 'v');  // longer than the value field
  c->vserver = v;
  c->type = ZN_SERVER_TRANS_PING;
  EXPECT_EQ(observed(c, ZN_CONNECTION_OBSERVE_VSERVER), std::string(127, 'v'));
  EXPECT_EQ(observed(c, ZN_CONNECTION_OBSERVE_TYPE), "Ping");
  EXPECT_TRUE(zn_connection_get_virtual_server_id(c, &id));
  EXPECT_EQ(id, v->id);
  // The test owns this virtual server and destroying the record does not free it. Clearing the
  // pointer first keeps the observer from reading freed memory on a later update.
  c->vserver = nullptr;
  zn_config_vserver_destroy(v);

  ASSERT_EQ(zn_connection_observe_deregister(c), 0u);
  EXPECT_EQ(hx_observe_count(tr_get_observe(c->transaction)), package_values);
  zn_connection_destroy(c);
  EXPECT_EQ(ms_get_thread_terminate_flag(), nullptr);
}

TEST(ConnectionRecord, CheckNamesTheBrokenGuard) {
  zn_client_testing::start_halvex();
  hx_test::CsPair pair;
  zn_connection* c = zn_connection_create(pair.server());
  EXPECT_EQ(hx::assertion_message([] { zn_connection_check(nullptr); }),
            "zn_connection_check: Connection is null.");
  // One guard is broken at a time and restored before the next, so each message can be traced to
  // one word. Both must be whole again at the end, because destroying the record checks them too.
  c->mag2 = 0;
  EXPECT_EQ(hx::assertion_message([&] { zn_connection_check(c); }), "zn_connection_check: Mag2.");
  c->mag2 = ZN_CONNECTION_MAG2;
  c->mag1 = ZN_CONNECTION_MAG1_DESTROYED;
  EXPECT_EQ(hx::assertion_message([&] { zn_connection_check(c); }), "zn_connection_check: Mag1.");
  c->mag1 = ZN_CONNECTION_MAG1;
  zn_connection_destroy(c);
}

// All three records are created on one thread, so each creation replaces the thread's terminate
// flag and c's is the one left.
TEST(ServerConnections, TerminateByNumberAndAllOthers) {
  zn_client_testing::start_halvex();
  zn_server* server = zn_server_create();
  hx_test::CsPair pa, pb, pc;
  cs_set_connection_id(pa.server(), 11);
  cs_set_connection_id(pb.server(), 12);
  cs_set_connection_id(pc.server(), 13);
  zn_connection* a = zn_connection_create(pa.server());
  zn_connection* b = zn_connection_create(pb.server());
  zn_connection* c = zn_connection_create(pc.server());
  for (zn_connection* x : {a, b, c}) zn_server_add_connection(server, x);

  u64 es = zn_server_terminate_connection(server, 99);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), 8u);
  EXPECT_STREQ(es_message(es, 0), "Connection identifier [99] not found.");
  es_free(es);
  // The flags are 0 or 1, so a sum of 0 shows that the failed lookup raised none of them.
  EXPECT_EQ(a->terminate + b->terminate + c->terminate, 0);

  EXPECT_EQ(zn_server_terminate_connection(server, 12), 0u);
  EXPECT_EQ(b->terminate, 1);
  // Terminating sets a deadline as well as the flag. Connection 11 keeps deadline 0, which shows
  // that its neighbour was left alone.
  EXPECT_NE(pb.server()->deadline_ms.load(), 0u);
  EXPECT_EQ(a->terminate + c->terminate, 0);
  EXPECT_EQ(pa.server()->deadline_ms.load(), 0u);

  // With b off the list, a and c remain. Sparing number 11 must then raise c's flag and leave a's
  // at 0.
  zn_server_remove_connection(server, b);
  zn_server_terminate_other_connections(server, 11);
  EXPECT_EQ(a->terminate, 0);
  EXPECT_EQ(c->terminate, 1);
  // Number 0 is a caller's mistake and asserts, while an unknown number such as 99 comes back as
  // an error the caller must free.
  EXPECT_EQ(hx::assertion_message([&] { (void)zn_server_terminate_connection(server, 0); }),
            "No connection identifier supplied.");

  zn_server_remove_connection(server, a);
  zn_server_remove_connection(server, c);
  EXPECT_EQ(server->connections, nullptr);
  // The records must be off the server's list before they are destroyed. Destroying c first clears
  // the thread's flag, since it was created last; b and a then find no match and leave the flag
  // null.
  for (zn_connection* x : {c, b, a}) zn_connection_destroy(x);
  zn_server_destroy(server);
}

}  // namespace
