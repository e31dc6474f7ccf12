// The client connection against the in-process server halves over
// loopback: the set-up order, what the client keeps, the report before and
// after Open, what an end leaves behind, failed connects, the drop's
// choice of error, socket options and the misuse assertions.
#include "zarnel/session/zn_client.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>

#include "halvex/datapath/hx_compress.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_net_test_loopback.h"
#include "halvex/net/hx_socket.h"
#include "halvex/net/hx_socket_addr.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/client/zn_security_method.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/client/zn_znp.h"
#include "zarnel/session/zn_session_server_testing.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/session/zn_trans_selection.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace zn_client_test {

using zn_session_testing::kSetUp;
using zn_session_testing::Output;
using zn_session_testing::SessionServer;
using zn_session_testing::text_of;

// Every wait that should be answered gets this generous limit; the silent-server test passes its
// own, shorter one so that it ends soon.
constexpr u64 kTimeoutMs = 10000;

// A credential destroyed with the test.
struct Credential {
  zn_credential* c = nullptr;
  // A constructor cannot use the ASSERT_ macros, so a failed creation is only recorded here and
  // the test body still runs.
  Credential(u32 method, const char* password) {
    EXPECT_EQ(zn_credential_create_password(method, password, &c), 0u);
  }
  ~Credential() { zn_credential_destroy(c); }
};

// A client destroyed with the test (dropped first if a test left it
// connected).
struct Client {
  // Where a test declares its server first, reverse destruction order closes this client's
  // connection before the server object goes away.
  zn_client* c = zn_client_create();
  // Destroying a connected client asserts, and a failed ASSERT_ returns from a test in
  // mid-session, so the drop has to come first. Its error stack belongs to the caller and is freed
  // unread.
  ~Client() {
    if (zn_client_is_connected(c)) es_free_if(zn_client_disconnect(c));
    zn_client_destroy(c);
  }
  // A result of 0 means success and is no stack, so only a non-zero value goes to es_free.
  static void es_free_if(u64 es) {
    if (es) es_free(es);
  }
};

class ClientTest : public zn_session_testing::ClientSuite {
 protected:
  // Shortens the usual connect: loopback host, no local differencing, no log and no local
  // settings. Tests that need one of those, or another time-out, call zn_client_connect
  // themselves.
  u64 connect(zn_client* client, u16 port, const zn_credential* credential, bool open,
              const char* vserver = "vs1", u32 requested = 4) {
    return zn_client_connect(client, "127.0.0.1", port, vserver, credential, requested, kTimeoutMs,
                             false, open, nullptr, nullptr);
  }

  // One credential can serve several connects of a test because connect only reads it.
  Credential none_{ZN_SECURITY_METHOD_NONE, nullptr};
};

// A port nothing listens on: a listener opened and closed again.
u16 dead_port() {
  // Binding to port 0 lets the system pick a free port. The number has to be read from the
  // socket's local address before the close.
  hx_socket_t* s = nullptr;
  EXPECT_EQ(hx_socket_create_server("127.0.0.1", 0, 1, HX_SOCKET_OPT_REUSEADDR, &s), 0u);
  u16 port = 0;
  u64 es = hx_socket_addr_get_port(hx_socket_get_local_addr(s), &port);
  if (es) es_free(es);
  hx_socket_close(s);
  return port;
}

TEST_F(ClientTest, ConnectRunsTheSetUpInOrderAndKeepsWhatTheServerSaid) {
  // The server's text names the method and the pass phrase. The credential below must match both;
  // FailedConnects shows what a mismatch in either gives.
  SessionServer server("SHA256-AES256:phrase");
  server.serve();
  Credential credential(ZN_SECURITY_METHOD_SHA256_AES256, "phrase");
  Client client;
  // Comparing the error as text with "" makes a failure print the whole error stack instead of a
  // bare number.
  ASSERT_EQ(text_of(connect(client.c, server.port(), credential.c, false)), "");
  EXPECT_TRUE(zn_client_is_connected(client.c));
  // With `open` false the recorded words stop at the set-up; a connect that opens adds "|Open", as
  // EndKeepsOnlyTheRootDirectory checks.
  EXPECT_EQ(server.words(), kSetUp);
  const zn_client_texts texts = zn_client_get_texts(client.c);
  EXPECT_NE(std::string(texts.version).find(" V"), std::string::npos) << texts.version;
  EXPECT_STREQ(texts.virtual_server, "vs1");
  EXPECT_STREQ(texts.difference_protocols, ZN_ZNP_DIFFERENCE_LIST);
  EXPECT_STREQ(texts.compression_methods, ZN_TRANS_COMPRESSION_OFFER);
  EXPECT_STREQ(texts.reported_address, "127.0.0.1");
  // The root directory and the settings count come from Open alone, so after a plain connect the
  // one is empty and the other still unknown.
  EXPECT_STREQ(texts.root_directory, "");
  EXPECT_EQ(zn_client_get_difference_protocol(client.c), 4u);
  EXPECT_EQ(zn_client_get_settings_count(client.c), ZN_TRANS_SETTINGS_COUNT_UNKNOWN);
  EXPECT_TRUE(
      zn_server_features_has(zn_client_get_server_features(client.c), ZN_SERVER_FEATURES_ZNP4));
  EXPECT_GT(zn_client_get_bytes_sent(client.c), 0u);
  EXPECT_GT(zn_client_get_bytes_received(client.c), 0u);
  // The encrypted link carries the later transactions.
  EXPECT_EQ(text_of(zn_client_ping(client.c)), "");
  EXPECT_EQ(text_of(zn_client_end(client.c)), "");
  EXPECT_FALSE(zn_client_is_connected(client.c));
  // The join comes before the second look at the words, so the server has finished recording Ping
  // and End by then.
  server.join();
  EXPECT_EQ(server.words(), std::string(kSetUp) + "|Ping|End");
}

TEST_F(ClientTest, ReportBeforeAndAfterOpen) {
  SessionServer server;
  // The id needs more than 32 bits: 0x123456789A is 78187493530, the number expected in the second
  // report. A value cut to 32 bits would show up as 878082202.
  zn_settings_set_repository_id(server.settings(), 0x123456789Aul);
  server.serve();
  Client client;
  ASSERT_EQ(text_of(connect(client.c, server.port(), none_.c, false)), "");
  // Copied into a string of its own, since the client's texts are only valid until the next
  // connect, drop or destroy.
  const std::string version = zn_client_get_texts(client.c).version;
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  rope* features_rope = zn_server_features_to_text(zn_client_get_server_features(client.c));
  const std::string features = rope_cstr(features_rope);
  rope_destroy(features_rope);
  // The expected text below uses the plain "Features" label, which holds only when the server sent
  // a list. Stop here if it did not, rather than fail later on a long text comparison.
  ASSERT_TRUE(zn_server_features_from_list(zn_client_get_server_features(client.c)));
  // The feature list as the layout rule writes it: one name a line, all
  // in the column after the label.
  std::string feature_lines;
  // Splits at commas; min turns "not found" into the end of the text, and <= lets the last name
  // through. For "A,B" the first round takes "A" and sets start to 2, the second takes "B" and
  // sets start to 4, past the size of 3. Further lines get 27 blanks: the label's 26 characters
  // plus one.
  for (size_t start = 0; start <= features.size();) {
    const size_t comma = std::min(features.find(',', start), features.size());
    feature_lines += (feature_lines.empty() ? " " : std::string(27, ' ')) +
                     features.substr(start, comma - start) + "\n";
    start = comma + 1;
  }
  // The expected report is built in pieces because Open changes only three entries: the repository
  // id, the settings count and the compression set. The head, middle and lists must be the same in
  // both reports.
  const std::string head =
      "\nServer Information\n------------------\n"
      "Version                  : " +
      version + "\n";
  const std::string middle = "Host                     : " + host +
                             "\n"
                             "Virtual server           : vs1\n"
                             "Negotiated channels      : 32\n";
  const std::string lists = "Features                 :" + feature_lines +
                            "Differencing protocols   : None\n"
                            "                           ZNP4\n"
                            "Link compression methods : None\n"
                            "                           RLC\n"
                            "                           BZip2\n"
                            "                           FastGZip\n"
                            "                           GZip\n"
                            "                           LZJB\n";

  Output before;
  // Before Open the client's settings object still holds its defaults, so the report shows the
  // default id and not the one given to the server above.
  const u64 default_id = zn_settings_get_repository_id(zn_client_get_settings(client.c));
  EXPECT_EQ(zn_client_report(client.c, before.get()), 0u);
  // The set is 0 until Open fills it, and the report writes that as COMPRESS_NONE.
  EXPECT_EQ(before.text(), head + "Repository ID            : " + std::to_string(default_id) +
                               "\n" + middle + "Settings count           : Unknown\n" + lists +
                               "Compression set          : COMPRESS_NONE\n\n");

  ASSERT_EQ(text_of(zn_client_open(client.c, ZN_RECOVER_FOREGROUND)), "");
  Output after;
  EXPECT_EQ(zn_client_report(client.c, after.get()), 0u);
  // The expected names come from the client's own set, so this checks how the report lays the set
  // out, not which methods the server chose.
  rope* set = hx_compress_set_to_text(zn_client_get_compression_set(client.c));
  std::string set_lines;
  {
    const std::string all = rope_cstr(set);
    // The same splitting and the same 27-blank column as for the feature list.
    for (size_t start = 0; start <= all.size();) {
      const size_t comma = std::min(all.find(',', start), all.size());
      set_lines += (set_lines.empty() ? " " : std::string(27, ' ')) +
                   all.substr(start, comma - start) + "\n";
      start = comma + 1;
    }
  }
  rope_destroy(set);
  EXPECT_EQ(after.text(), head + "Repository ID            : 78187493530\n" + middle +
                              "Settings count           : " +
                              std::to_string(zn_settings_count(server.settings())) + "\n" + lists +
                              "Compression set          :" + set_lines + "\n");
  EXPECT_STREQ(zn_client_get_root_dir(client.c), "/stores/vs1/");
  EXPECT_EQ(text_of(zn_client_end(client.c)), "");
}

// After an end the client is unconnected: the report asserts; the root
// directory still holds the last Open's value, every other negotiated text
// is empty.
TEST_F(ClientTest, EndKeepsOnlyTheRootDirectory) {
  SessionServer server;
  server.serve();
  Client client;
  // Connecting with `open` set runs Open as part of the set-up, so there is a root directory to
  // keep after the end.
  ASSERT_EQ(text_of(connect(client.c, server.port(), none_.c, true)), "");
  EXPECT_EQ(server.words(), std::string(kSetUp) + "|Open");
  EXPECT_NE(zn_client_get_settings_count(client.c), ZN_TRANS_SETTINGS_COUNT_UNKNOWN);
  EXPECT_EQ(text_of(zn_client_end(client.c)), "");
  EXPECT_FALSE(zn_client_is_connected(client.c));
  Output out;
  // assertion_message hands back the text of the assertion the call raises, so the test can go on
  // and look at the same client afterwards.
  EXPECT_EQ(hx::assertion_message([&] { zn_client_report(client.c, out.get()); }),
            "Not connected.");
  // These texts may be read in any state, whereas zn_client_get_root_dir needs a connection and
  // could not be used after the end.
  const zn_client_texts texts = zn_client_get_texts(client.c);
  EXPECT_STREQ(texts.root_directory, "/stores/vs1/");
  EXPECT_STREQ(texts.version, "");
  EXPECT_STREQ(texts.virtual_server, "");
  EXPECT_STREQ(texts.difference_protocols, "");
  EXPECT_STREQ(texts.compression_methods, "");
  EXPECT_STREQ(texts.reported_address, "");
  server.join();
}

TEST_F(ClientTest, ReportListLayout) {
  // The label "L :" has three characters, so continuation lines start with four blanks. Empty
  // items are skipped without using up the first place: in ",a,,b," the item "a" still follows the
  // label after one blank and "b" gets a line of its own. A list of commas alone prints like an
  // empty one.
  struct Case {
    const char* list;
    const char* text;
  } cases[] = {
      {"", "L :\n"},
      {",,", "L :\n"},
      {"a", "L : a\n"},
      {"a,b,c", "L : a\n    b\n    c\n"},
      {",a,,b,", "L : a\n    b\n"},
  };
  for (const Case& c : cases) {
    Output out;
    zn_client_report_list(out.get(), "L :", c.list);
    EXPECT_EQ(out.text(), c.text) << c.list;
  }
}

// A server that names no features: the set comes from its version.
TEST_F(ClientTest, ReportOfAServerWithoutAFeatureList) {
  SessionServer server;
  // Replaces only the server's Hello answer; the other steps of the set-up run as usual. The
  // answer carries a version text but no feature list.
  server.script("Hello", [](transact_t* t) {
    tr_wait_eot_x(t);
    // The length is passed explicitly because the data is four zero bytes, which a C string would
    // end at the first.
    tr_write_x(t, 1, "\0\0\0\0", 4);
    tr_write_string_x(t, 4, "zarnel_server release V3.2 (01-Jan-2026)");
    tr_write_string_x(t, 7, "CHANNELS=32,CONNECTION_ID=7");
    tr_write_string_x(t, 8, "127.0.0.1");
    tr_send_eot_x(t);
    tr_end_x(t);
    // ZN_TRANS_DONE lets the session go on to SelectServer and the rest; ZN_TRANS_CLOSE, used by
    // other tests, ends it here.
    return static_cast<int>(ZN_TRANS_DONE);
  });
  server.serve();
  Client client;
  ASSERT_EQ(text_of(connect(client.c, server.port(), none_.c, false, "vs1", 0)), "");
  Output out;
  zn_client_report(client.c, out.get());
  // The "(V)" label marks features worked out from the version. The leading newline ties the match
  // to the start of a line, and the next check makes sure the plain label is not printed as well.
  EXPECT_NE(out.text().find("\nFeatures (V)             :"), std::string::npos) << out.text();
  EXPECT_EQ(out.text().find("\nFeatures                 :"), std::string::npos);
  EXPECT_EQ(text_of(zn_client_end(client.c)), "");
}

// A failed connect leaves the client unconnected and reusable, with nothing
// open: the server sees the connection end.
TEST_F(ClientTest, FailedConnects) {
  const u16 nobody = dead_port();
  Client client;
  const std::string refused = text_of(connect(client.c, nobody, none_.c, false));
  EXPECT_EQ(refused.substr(0, 6), "10021:") << refused;
  EXPECT_NE(refused.find("Error connecting to 127.0.0.1:" + std::to_string(nobody) + "."),
            std::string::npos)
      << refused;
  EXPECT_FALSE(zn_client_is_connected(client.c));

  // Each row spoils one thing: the password, then the method with the right password, then the
  // virtual server's name. They fail at different steps of the set-up, so each has its own error
  // code.
  struct Case {
    const char* security;
    u32 method;
    const char* password;
    const char* vserver;
    u32 code;
  } cases[] = {
      {"SHA-AES:right", ZN_SECURITY_METHOD_SHA_AES, "wrong", "vs1", ZN_ERROR_NETWORK_PASSWORD},
      {"SHA-AES:right", ZN_SECURITY_METHOD_SHA256_AES256, "right", "vs1", ZN_ERROR_SECURITY_METHOD},
      {"None", ZN_SECURITY_METHOD_NONE, nullptr, "nowhere", ZN_ERROR_NETWORK_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.security + std::string(" ") + c.vserver);
    SessionServer server(c.security);
    server.serve();
    Credential credential(c.method, c.password);
    const u64 es = connect(client.c, server.port(), credential.c, false, c.vserver);
    // text_of gets a copy, so the stack itself is still there for the code check and the free that
    // follows.
    EXPECT_EQ(es_code_or_zero(es), c.code) << text_of(es_copy(es));
    if (es) es_free(es);
    EXPECT_FALSE(zn_client_is_connected(client.c));
    // The client outlives the loop, so its destructor cannot close a socket that a failed connect
    // left open. The connect itself must have closed it for the server to see the end.
    server.join();
  }

  // The same client connects once a server is there.
  SessionServer server;
  server.serve();
  ASSERT_EQ(text_of(connect(client.c, server.port(), none_.c, false)), "");
  EXPECT_EQ(text_of(zn_client_disconnect(client.c)), "");
  server.join();
}

// Differencing to a local pool needs the same cutting and hashing settings.
TEST_F(ClientTest, LocalDifferencingComparesTheSettings) {
  zn_settings* local = zn_settings_create();
  zn_settings_set_defaults(local);
  Client client;
  // The same client runs both rounds, so the second also shows that settings received in an
  // earlier session do not hide a difference in the new one.
  for (bool same : {true, false}) {
    SCOPED_TRACE(same);
    SessionServer server;
    // Halving a single setting is enough to make the two sides differ. It is done before serve(),
    // so the server already has the changed value when the client connects.
    if (!same)
      zn_settings_set_integer(server.settings(), ZN_SETTING_MinimumBlockletLength,
                              zn_settings_get_integer(local, ZN_SETTING_MinimumBlockletLength) / 2);
    server.serve();
    // Local settings may only be given with both flags set: the comparison needs the server's
    // settings, and those arrive with Open.
    const u64 es = zn_client_connect(client.c, "127.0.0.1", server.port(), "vs1", none_.c, 4,
                                     kTimeoutMs, true, true, nullptr, local);
    if (same) {
      ASSERT_EQ(text_of(es), "");
      EXPECT_EQ(text_of(zn_client_end(client.c)), "");
    } else {
      EXPECT_EQ(text_of(es),
                "7: Replicating a BLOB between zarnels with different settings is currently "
                "unsupported.");
      // The mismatch is found only after Open has succeeded, and the connect still has to take the
      // whole session down again.
      EXPECT_FALSE(zn_client_is_connected(client.c));
    }
    server.join();
  }
  zn_settings_destroy(local);
}

// The drop reports the socket's read error before its write and close
// errors; End's own error wins over the drop's.
TEST_F(ClientTest, DropChoosesTheError) {
  // Ends the connection instead of answering, so the client's next read fails.
  const auto close_at_once = [](transact_t*) { return static_cast<int>(ZN_TRANS_CLOSE); };
  {
    SessionServer server;
    server.script("Ping", close_at_once);
    server.serve();
    Client client;
    ASSERT_EQ(text_of(connect(client.c, server.port(), none_.c, false)), "");
    // A failed ping does not drop the client. The socket keeps its read error, and the drop below
    // finds it there.
    EXPECT_EQ(es_code_or_zero(zn_client_ping(client.c)), ZN_ERROR_NETWORK);
    const std::string dropped = text_of(zn_client_disconnect(client.c));
    EXPECT_EQ(dropped.substr(0, 6), "10021:") << dropped;
    // The phrase is 26 characters long and must close the text; whatever the stack holds before it
    // is not compared.
    EXPECT_EQ(dropped.substr(dropped.size() - 26), "Error reading from server.") << dropped;
    EXPECT_FALSE(zn_client_is_connected(client.c));
  }
  {
    SessionServer server;
    server.script("End", close_at_once);
    server.serve();
    Client client;
    ASSERT_EQ(text_of(connect(client.c, server.port(), none_.c, false)), "");
    const std::string ended = text_of(zn_client_end(client.c));
    EXPECT_EQ(ended.substr(0, 6), "10021:") << ended;
    // End's error and the drop's read error are both 10021, so the code cannot tell them apart.
    // The missing read text shows that End's error was the one kept.
    EXPECT_EQ(ended.find("Error reading from server."), std::string::npos) << ended;
    EXPECT_FALSE(zn_client_is_connected(client.c));
  }
  {
    // Closing the connection alone asks the socket for nothing else.
    SessionServer server;
    server.script("Ping", close_at_once);
    server.serve();
    Client client;
    ASSERT_EQ(text_of(connect(client.c, server.port(), none_.c, false)), "");
    EXPECT_EQ(es_code_or_zero(zn_client_ping(client.c)), ZN_ERROR_NETWORK);
    // The socket holds the same read error as in the first block, but this call does not ask for
    // it, and the close itself succeeds.
    EXPECT_EQ(text_of(zn_client_close_connection(client.c)), "");
    EXPECT_FALSE(zn_client_is_connected(client.c));
  }
}

// A server that goes silent in any phase of the set-up, or in a call
// after it, holds the client no longer than the connect's time-out: the
// call fails with a network error, never a success or a hang.
TEST_F(ClientTest, ASilentServerFailsEachPhaseWithinTheTimeOut) {
  constexpr u64 kStallMs = 1000;
  // Takes what the client sends and answers nothing until it gives up.
  const auto silent = [](transact_t* t) {
    char c;
    while (cs_read(tr_get_cs(t), &c, 1) == 1) {
    }
    return static_cast<int>(ZN_TRANS_CLOSE);
  };
  {
    SCOPED_TRACE("greeting");
    // A bare loopback server without any session code, because the greeting comes before the
    // transactions that SessionServer can script.
    hx_test::LoopbackServer mute;
    mute.serve([](cs_t* cs) {
      char c;
      while (cs_read(cs, &c, 1) == 1) {
      }
    });
    Client client;
    const u64 es = zn_client_connect(client.c, "127.0.0.1", mute.port(), "vs1", none_.c, 4,
                                     kStallMs, false, true, nullptr, nullptr);
    EXPECT_NE(text_of(es), "");
    EXPECT_FALSE(zn_client_is_connected(client.c));
  }
  // The phases before the scripted one are answered normally, so the client gets exactly that far.
  // `open` is true in these connects so that the set-up reaches Open too.
  for (const char* phase :
       {"Hello", "SelectServer", "Authenticate", "SelectCompression", "SelectDifference", "Open"}) {
    SCOPED_TRACE(phase);
    SessionServer server;
    server.script(phase, silent);
    server.serve();
    Client client;
    const u64 es = zn_client_connect(client.c, "127.0.0.1", server.port(), "vs1", none_.c, 4,
                                     kStallMs, false, true, nullptr, nullptr);
    const std::string text = text_of(es);
    EXPECT_NE(text, "");
    // This text comes from a read that ran out of time. It rules out a failure for another reason,
    // such as the server closing first.
    EXPECT_NE(text.find("No data for"), std::string::npos) << text;
    EXPECT_FALSE(zn_client_is_connected(client.c));
  }
  {
    SCOPED_TRACE("Ping");
    SessionServer server;
    server.script("Ping", silent);
    server.serve();
    Client client;
    ASSERT_EQ(text_of(zn_client_connect(client.c, "127.0.0.1", server.port(), "vs1", none_.c, 4,
                                        kStallMs, false, false, nullptr, nullptr)),
              "");
    // The client is still connected after this. Its destructor drops it, and since it is declared
    // after the server, that closes the socket and ends the server's silent loop before the server
    // object is destroyed.
    EXPECT_EQ(es_code_or_zero(zn_client_ping(client.c)), ZN_ERROR_NETWORK);
  }
}

// Options are kept for the next connect and applied to its socket; a
// second value for one id replaces the first.
TEST_F(ClientTest, SocketOptionsReachTheNextSocket) {
  SessionServer server;
  server.serve();
  Client client;
  u32 value = 0;
  EXPECT_FALSE(zn_client_get_socket_option(client.c, ZN_SOCKET_OPTION_KEEPCNT, &value));
  // Both values are set before the connect, because setting an option on a connected client
  // asserts.
  zn_client_set_socket_option(client.c, ZN_SOCKET_OPTION_KEEPCNT, 3);
  zn_client_set_socket_option(client.c, ZN_SOCKET_OPTION_KEEPCNT, 7);
  ASSERT_TRUE(zn_client_get_socket_option(client.c, ZN_SOCKET_OPTION_KEEPCNT, &value));
  EXPECT_EQ(value, 7u);
  ASSERT_EQ(text_of(connect(client.c, server.port(), none_.c, false)), "");
  // Goes through the transaction package down to the descriptor, so that the system is asked what
  // the socket really uses and not the client's own table.
  const int fd =
      hx_socket_get_fd(cs_get_socket(tr_get_cs(zn_client_get_transaction_package(client.c))));
  int got = 0;
  socklen_t n = sizeof got;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &got, &n), 0);
  // This option reads back as set. The send and receive buffer sizes would not: they come back
  // doubled.
  EXPECT_EQ(got, 7);
  EXPECT_EQ(text_of(zn_client_end(client.c)), "");
}

// The server side wraps an accepted connection: connected at once, its
// settings count taken from the settings it was given; a drop closes it.
TEST_F(ClientTest, CreateConnectedAroundAnAcceptedConnection) {
  hx_test::LoopbackServer peer;
  // The peer only swallows data; its loop ends when the client's drop closes the connection, which
  // is what lets the join at the end return.
  peer.serve([](cs_t* cs) {
    char sink[64];
    while (cs_read(cs, sink, sizeof sink) > 0) {
    }
  });
  cs_t* cs = nullptr;
  // An outgoing connection stands in for the accepted one; the client only needs a connected `cs`.
  ASSERT_EQ(cs_connect("127.0.0.1", peer.port(), kTimeoutMs, nullptr, nullptr, &cs), 0u);
  zn_settings* settings = zn_settings_create();
  zn_settings_set_defaults(settings);
  // Counted before the settings are handed over, since from then on the object belongs to the
  // client.
  const u32 count = zn_settings_count(settings);
  // Every argument passes into the client's ownership, so the test frees none of them. The
  // transaction package must be made on the same `cs` that is passed beside it.
  zn_client* client = zn_client_create_connected(
      cs, tr_create(cs), rope_create("relay V3.2"),
      zn_server_features_create(nullptr, 0, zn_server_features_name(ZN_SERVER_FEATURES_ZNP4)),
      rope_create("/stores/relayed/"), 3, settings);
  EXPECT_TRUE(zn_client_is_connected(client));
  EXPECT_EQ(zn_client_get_settings_count(client), count);
  // The pointers are equal: the client keeps the given settings object itself, not a copy.
  EXPECT_EQ(zn_client_get_settings(client), settings);
  EXPECT_STREQ(zn_client_get_root_dir(client), "/stores/relayed/");
  EXPECT_EQ(zn_client_get_compression(client), 3u);
  EXPECT_STREQ(zn_client_get_texts(client).version, "relay V3.2");
  EXPECT_TRUE(
      zn_server_features_has(zn_client_get_server_features(client), ZN_SERVER_FEATURES_ZNP4));
  // The drop destroys the package and closes the socket, after which the client may be destroyed
  // without asserting.
  EXPECT_EQ(text_of(zn_client_disconnect(client)), "");
  EXPECT_FALSE(zn_client_is_connected(client));
  zn_client_destroy(client);
  peer.join();
}

TEST_F(ClientTest, MisuseAsserts) {
  SessionServer server;
  server.serve();
  Client client;
  zn_settings* local = zn_settings_create();
  zn_settings_set_defaults(local);
  // Asks for local differencing but not for Open. The assertion must leave the client unconnected,
  // since the checks up to the real connect depend on that state.
  EXPECT_EQ(hx::assertion_message([&] {
              zn_client_connect(client.c, "127.0.0.1", server.port(), "vs1", none_.c, 4, kTimeoutMs,
                                true, false, nullptr, local);
            }),
            "Remote servers must be opened to support differencing to a local pool.");
  zn_settings_destroy(local);
  // 10 is the first id above ZN_SOCKET_OPTION_LAST, which is 9.
  EXPECT_EQ(hx::assertion_message([&] { zn_client_set_socket_option(client.c, 10, 1); }),
            "Invalid socket option");
  EXPECT_EQ(hx::assertion_message([&] { zn_client_open(client.c, ZN_RECOVER_BACKGROUND); }),
            "Not connected.");
  ASSERT_EQ(text_of(connect(client.c, server.port(), none_.c, false)), "");
  EXPECT_EQ(hx::assertion_message([&] { connect(client.c, server.port(), none_.c, false); }),
            "Already connected.");
  // Id 1 is valid, so only the connected state can be the cause here.
  EXPECT_EQ(hx::assertion_message([&] { zn_client_set_socket_option(client.c, 1, 1); }),
            "Already connected.");
  // The assertion fires before anything is freed, so the client can still be used below.
  EXPECT_EQ(hx::assertion_message([&] { zn_client_destroy(client.c); }), "Connected.");
  // A clean End shows that the refused calls left the running session as it was.
  EXPECT_EQ(text_of(zn_client_end(client.c)), "");
}

}  // namespace zn_client_test
}  // namespace
