/*
 * Runs the two client bracket functions over a connection against a scripted server side, then
 * checks the error text the client gets and the names the server read.
 */
#include "zarnel/session/zn_trans_bracket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"

namespace {
namespace zn_trans_bracket_test {

using zn_session_testing::Halves;
using zn_session_testing::text_of;

// The server's side of one bracket transaction: the name it was sent, then
// the given status, EOT, the client's EOT and the end.
std::string serve_x(transact_t* t, u32 code) {
  // The client sends its EOT after the name, so once it is seen the read on channel 0 returns the
  // name complete.
  tr_wait_eot_x(t);
  u64 n = 0;
  void* data = tr_read_available_x(t, 0, &n);
  std::string name(static_cast<const char*>(data), n);
  mb_free(data);
  const u64 es = code ? es_create(code, "Not in a transaction.") : 0;
  zn_trans_send_error_x(t, es, 0, 1);
  if (es) es_free(es);
  tr_send_eot_x(t);
  tr_wait_eot_x(t);
  tr_end_x(t);
  return name;
}

class Bracket : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
};

TEST_F(Bracket, EachHalfSendsItsNameAndTakesTheServersStatus) {
  std::vector<std::string> names;
  Halves h([&](transact_t* t) {
    // These two calls answer the two client calls below in the same order; only the second sends
    // an error, so that the finish half's added line shows.
    names.push_back(serve_x(t, 0));
    names.push_back(serve_x(t, ZN_ERROR_CALL_ORDER));
  });
  EXPECT_EQ(text_of(zn_trans_transaction_start_client(h.client())), "");
  EXPECT_EQ(text_of(zn_trans_transaction_finish_client(h.client())),
            "10010: Not in a transaction. | Unable to finish the current transaction.");
  h.join();
  EXPECT_EQ(names, (std::vector<std::string>{"TransactionStart", "TransactionFinish"}));
}

TEST_F(Bracket, AConnectionLostIsANetworkError) {
  Halves h([](transact_t*) {});
  // The server's script is empty and its end is closed before the client starts, so no status can
  // arrive and the 10021 has to come from the client side.
  h.close_server();
  const std::string finish = text_of(zn_trans_transaction_finish_client(h.client()));
  EXPECT_EQ(finish.rfind("10021: ", 0), 0u) << finish;
  EXPECT_NE(finish.find("Unable to finish the current transaction."), std::string::npos) << finish;
}

}  // namespace zn_trans_bracket_test
}  // namespace
