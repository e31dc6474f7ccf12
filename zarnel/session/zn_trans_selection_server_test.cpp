// SelectCompression and SelectDifference: both halves, and each half
// against a scripted peer for the refusals.
#include "zarnel/session/zn_trans_selection_server.h"

#include <gtest/gtest.h>

#include <string>

#include "halvex/datapath/hx_compress.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/client/zn_znp.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/session/zn_trans_selection.h"

namespace {

using zn_session_testing::CapturedLog;
using zn_session_testing::Halves;
using zn_session_testing::text_of;

// The network package is started once for the whole suite. Each test then makes its own connection
// pairs.
class Selection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
};

// A server that offers `offer` and answers success to any pick.
void offering(transact_t* t, const std::string& offer, std::string* pick) {
  // The list is closed with its own EOC because the client waits for exactly that before it picks.
  tr_write_string_eoc_x(t, 2, offer.c_str());
  tr_wait_eoc_x(t, 1);
  char word[ZN_TRANS_WORD_SIZE];
  zn_trans_read_word_x(t, 1, word);
  *pick = word;
  // A client that said "Bye" has stopped reading, so it gets no status. Any other word is accepted
  // unchecked, which leaves the client's choice as the only thing under test.
  if (*pick != "Bye") zn_trans_send_error_x(t, 0, 0, 1);
  tr_send_eot_x(t);
}

TEST_F(Selection, CompressionBothHalves) {
  // With "*" the client sees the full list and takes its favourite, LZJB. With a single method
  // named, that name is the whole offer and so the only possible pick.
  struct Case {
    const char* setting;
    u32 method;
    const char* offer;
  } cases[] = {{"*", COMPRESS_LZ_JB, ZN_TRANS_COMPRESSION_OFFER},
               {"BZip2", COMPRESS_BZIP2, "BZip2"}};
  for (const Case& c : cases) {
    CapturedLog log;
    int result = -1;
    // Both 99s are placeholders that the two halves have to overwrite with the same method.
    u32 server_method = 99;
    Halves halves([&](transact_t* t) {
      result = zn_trans_select_compression_server(t, log.get(), c.setting, &server_method);
    });
    rope* offer = rope_create(nullptr);
    u32 method = 99;
    EXPECT_EQ(text_of(zn_trans_select_compression_client(halves.client(), offer, &method)), "");
    // The server half writes `result` and `server_method`, so they are read only after the join.
    halves.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(method, c.method);
    EXPECT_EQ(server_method, c.method);
    EXPECT_STREQ(rope_cstr(offer), c.offer);
    EXPECT_NE(log.text().find("network link compression method."), std::string::npos);
    rope_destroy(offer);
  }
}

TEST_F(Selection, CompressionClientPicks) {
  // " RLC , None " shows that blanks around entries are ignored and that RLC ranks above None.
  // "gzip,Foo" fails because the client compares with case. The expected error is on one line, as
  // text_of turns the message's line breaks into blanks.
  struct Case {
    const char* offer;
    const char* pick;
    std::string error;
  } cases[] = {
      {"GZip", "GZip", ""},
      {"Null", "Null", ""},
      {" RLC , None ", "RLC", ""},
      {"gzip,Foo", "Bye",
       "10022: The server provided the following list of compression methods. \"gzip,Foo\". "
       "Unfortunately this client software does not know any of these methods."},
  };
  for (const Case& c : cases) {
    std::string pick;
    Halves halves([&](transact_t* t) { offering(t, c.offer, &pick); });
    rope* offer = rope_create(nullptr);
    u32 method = 0;
    EXPECT_EQ(text_of(zn_trans_select_compression_client(halves.client(), offer, &method)),
              c.error);
    // In the failing row the client has said "Bye" and left its transaction open, so the pair is
    // wound up with finish here and not with join.
    halves.finish();
    EXPECT_EQ(pick, c.pick);
    if (!c.error.empty()) {
      // The failing call must replace the initial 0 with the unknown marker, so that a caller
      // cannot take the old value for a pick.
      EXPECT_EQ(method, COMPRESS_UNKNOWN);
    }
    rope_destroy(offer);
  }
}

// The server against picks a client sends: refusals close without status.
TEST_F(Selection, CompressionServerChecksThePick) {
  // `result` is the dispatcher result and `line` a part of the log text. "gzip" is accepted under
  // "*", although the client half would not match that spelling, and "GZip" is refused when only
  // "BZip2" was offered.
  struct Case {
    const char* setting;
    const char* pick;
    int result;
    const char* line;
  } cases[] = {
      {"*", "gzip", 0, "The client selected the \"gzip\" network link compression method."},
      {"BZip2", "GZip", 2, "The client selected a compression method not offered to it."},
      {"*", "Snappy", 2, "The client selected an unknown compression method."},
      {"*", "Bye", 2, "The client rejected all available compression methods."},
  };
  for (const Case& c : cases) {
    CapturedLog log;
    int result = -1;
    u32 method = 0;
    Halves halves([&](transact_t* t) {
      result = zn_trans_select_compression_server(t, log.get(), c.setting, &method);
    });
    transact_t* t = halves.client();
    std::string status = "none";
    // The client is scripted by hand so that it can send picks the real half would not. A refusal
    // may end in a raise, which must not escape the test.
    hx_ex_try([&] {
      tr_write_string_eoc_x(t, 0, "SelectCompression");
      tr_wait_eoc_x(t, 2);
      tr_write_string_x(t, 1, c.pick);
      // Ends channel 1 as well, which releases the server from its wait for the pick.
      tr_send_eot_x(t);
      status = text_of(zn_trans_receive_error(t, 0, 1));
    });
    halves.finish();
    EXPECT_EQ(result, c.result) << c.pick;
    EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    if (c.result == 0) {
      EXPECT_EQ(status, "");
    }
    if (c.result == 2) {
      // Since a refusal sends only EOT, the status read finds no code and reports 10021. The
      // reason is found only in the server's log.
      EXPECT_EQ(status.substr(0, 6), "10021:") << status;
    }
  }
}

TEST_F(Selection, DifferenceCases) {
  const std::string znp4_missing =
      "7: The server provided the following list of differencing protocols. \"None\". The ZNP "
      "version 4 is not in this list and is required in order to perform differencing.";
  // A `chosen` of 99 means the client half left the variable alone. 0x7fffffff stands for no known
  // version, so it falls back to ZNP4. A request for 0 against "ZNP4" alone fails, because
  // differencing is not switched on unasked.
  struct Case {
    const char* offer;
    u32 requested;
    std::string error;
    const char* pick;
    u32 chosen;
  } cases[] = {
      {"None,ZNP4", 4, "", "ZNP4", 4},
      {"None,ZNP4", 0, "", "None", 0},
      {"None,ZNP4", 0x7fffffff, "", "ZNP4", 4},
      {"None", 4, znp4_missing, "Bye", 99},
      {"ZNP4", 0,
       "7: The server provided the following list of differencing protocols. \"ZNP4\". The "
       "server did not provide the None differencing protocol which allows this transaction not "
       "to use differencing.",
       "Bye", 99},
  };
  for (const Case& c : cases) {
    std::string pick;
    // The stub accepts whatever it gets, so `pick` records exactly the word that the client put on
    // channel 1.
    Halves halves([&](transact_t* t) { offering(t, c.offer, &pick); });
    rope* offer = rope_create(nullptr);
    u32 chosen = 99;
    EXPECT_EQ(
        text_of(zn_trans_select_difference_client(halves.client(), offer, &chosen, c.requested)),
        c.error);
    halves.finish();
    EXPECT_EQ(pick, c.pick);
    EXPECT_EQ(chosen, c.chosen);
    rope_destroy(offer);
  }
}

TEST_F(Selection, DifferenceBothHalvesAndTheServersChecks) {
  {
    // Both real halves agree on version 4, and the client hands back the server's list unchanged.
    CapturedLog log;
    int result = -1;
    u32 protocol = 99;
    Halves halves([&](transact_t* t) {
      result = zn_trans_select_difference_server(t, log.get(), ZN_ZNP_DIFFERENCE_LIST, &protocol);
    });
    rope* offer = rope_create(nullptr);
    u32 chosen = 99;
    EXPECT_EQ(text_of(zn_trans_select_difference_client(halves.client(), offer, &chosen, 4)), "");
    halves.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(protocol, 4u);
    EXPECT_EQ(chosen, 4u);
    EXPECT_STREQ(rope_cstr(offer), "None,ZNP4");
    rope_destroy(offer);
  }
  // "Bye" and the unknown "ZNP5" end in 2. "znp4" ends in 0, so the server's version lookup
  // ignores case.
  for (const char* pick : {"Bye", "ZNP5", "znp4"}) {
    CapturedLog log;
    int result = -1;
    u32 protocol = 99;
    Halves halves([&](transact_t* t) {
      result = zn_trans_select_difference_server(t, log.get(), ZN_ZNP_DIFFERENCE_LIST, &protocol);
    });
    transact_t* t = halves.client();
    hx_ex_try([&] {
      tr_write_string_eoc_x(t, 0, "SelectDifference");
      tr_wait_eoc_x(t, 2);
      tr_write_string_x(t, 1, pick);
      tr_send_eot_x(t);
      // Keeps the client in place until the server has answered. No status is read, as only the
      // server's result matters here.
      tr_wait_eot_x(t);
    });
    halves.finish();
    EXPECT_EQ(result, std::string(pick) == "znp4" ? 0 : 2) << pick;
  }
}

}  // namespace
