// The remote-connection transactions: RemoteConnect's server half against
// scripted requests (hostile ones included) on one connection that keeps
// being served, the own-store checks, the client half's refusal to send a
// secret in the clear, and a real nested connection from a served source
// half to an in-process block-store server (connect, session bracket,
// disconnect).
#include "zarnel/admin/zn_trans_remote.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_net_test_loopback.h"
#include "testsupport/test_size.h"
#include "zarnel/admin/zn_admin_testing.h"
#include "zarnel/admin/zn_replicate_check.h"
#include "zarnel/admin/zn_trans_remote_server.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/client/zn_znp.h"
#include "zarnel/config/zn_config.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_session_server_testing.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "testsupport/scratch_dir.h"

namespace zn_trans_remote_test {

using namespace zn_admin_testing;

// One scripted request: its answer ("ok" for success).
std::string ask(transact_t* t, const std::map<u16, std::string>& request) {
  // Each map entry goes out on the channel its key names, so a test omits a channel by leaving its
  // key out. The answer's code and text are read from channels 0 and 1 before the transaction is
  // ended.
  write_request(t, request);
  tr_wait_eot_x(t);
  const std::string answer = text_of(zn_trans_receive_error(t, 0, 1));
  tr_end_x(t);
  return answer.empty() ? "ok" : answer;
}

// The server's configuration: vs1 (the connection's), vs2 with a store of
// its own beside it, vs3 naming vs1's store again through a link.
class Config {
 public:
  Config() {
    // mkdtemp writes the final name over the X's, so dir_ is set only afterwards. The vs3 root
    // ends in "/link/" and the vs1 root in "/a/": different texts for one directory, which a check
    // comparing only the configured strings would take for two stores.
    std::string templ = test_scratch::path("zn_remote_XXXXXX");
    EXPECT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    EXPECT_EQ(mkdir((dir_ + "/a").c_str(), 0700), 0);
    EXPECT_EQ(mkdir((dir_ + "/b").c_str(), 0700), 0);
    EXPECT_EQ(symlink((dir_ + "/a").c_str(), (dir_ + "/link").c_str()), 0);
    config_ = zn_config_create();
    const std::pair<const char*, const char*> defaults[] = {
        {"Security", "None"},  {"ZNRootDir", "/stores/default/"},
        {"User", "*"},         {"Group", "*"},
        {"AdminEmail", "a@b"}, {"FileWriteRoot", "/files/"},
        {"Compression", "*"}};
    // The seven defaults get line numbers 1 to 7, one each. They are set before the virtual
    // servers are added, and zn_config_finish runs last, over the whole configuration.
    u64 line = 1;
    for (const auto& [name, value] : defaults)
      EXPECT_EQ(text_of(zn_config_defaults_set(config_, name, value, line++)), "") << name;
    add("vs1", dir_ + "/a/");
    add("vs2", dir_ + "/b/");
    add("vs3", dir_ + "/link/");
    EXPECT_EQ(text_of(zn_config_finish(config_)), "");
  }
  // The configuration is destroyed before the directories its virtual servers name are removed.
  ~Config() {
    zn_config_destroy(config_);
    const std::string rm = "rm -rf " + dir_;
    (void)!std::system(rm.c_str());
  }
  zn_config* get() const { return config_; }
  zn_config_vserver* vserver(const char* id) const { return zn_config_find_vserver(config_, id); }

 private:
  void add(const char* id, const std::string& root) {
    zn_config_vserver* v = zn_config_vserver_create();
    EXPECT_EQ(text_of(zn_config_vserver_set(v, "ID", id, 1)), "");
    EXPECT_EQ(text_of(zn_config_vserver_set(v, "Desc", id, 2)), "");
    EXPECT_EQ(text_of(zn_config_vserver_set(v, "ZNRootDir", root.c_str(), 3)), "");
    // A successful add hands the virtual server over to the configuration. Only after a failed add
    // is it still this method's to destroy.
    const u64 es = zn_config_add_vserver(config_, v, nullptr);
    if (es) zn_config_vserver_destroy(v);
    EXPECT_EQ(text_of(es), "");
  }
  std::string dir_;
  zn_config* config_;
};

// Every password a credential wiped, as it stood once wiped.
std::mutex wiped_mutex;
// The observer copies the bytes because the credential's buffer is freed soon after the wipe. It
// runs on the thread that wipes, here the server's, hence the mutex.
std::vector<std::string> wiped;
void note_wipe(const char* bytes, u64 length) {
  std::lock_guard<std::mutex> lock(wiped_mutex);
  wiped.emplace_back(bytes, length);
}

// A port nothing listens on: a listener's, once it has closed.
u16 closed_port() {
  // The port has to be read while the listener still exists, and the join then closes it.
  // Connecting to it afterwards is refused at once instead of waiting for the timeout.
  hx_test::LoopbackServer gone;
  const u16 port = gone.port();
  gone.join();
  return port;
}

// Holds what the server loop would hold for one connection: the log, the configuration, the
// session store's settings and the place of the remote client. The halves run on the server's
// thread and use these members by pointer, so each test finishes or joins its Served before
// TearDown destroys the settings.
class Remote : public zn_session_testing::ClientSuite {
 protected:
  void SetUp() override {
    settings_ = zn_settings_create();
    zn_settings_set_defaults(settings_);
  }
  void TearDown() override { zn_settings_destroy(settings_); }

  // The four halves behind one connection, picked by the wire name as the
  // server loop picks them.
  Served::Half halves(zn_config_vserver* vserver) {
    return [this, vserver](transact_t* t) {
      // The transaction's name is on channel 0, so that channel must be complete before the word
      // is read. The other channels are left for the chosen half to wait for.
      tr_wait_eoc_x(t, 0);
      const std::string word = zn_admin_read_word_x(t, 0);
      if (word == ZN_TRANS_REMOTE_CONNECT)
        return zn_trans_remote_connect_server(t, 30000, log.get(), vserver, config.get(), settings_,
                                              &place);
      if (word == ZN_TRANS_REMOTE_DISCONNECT)
        return zn_trans_remote_disconnect_server(t, log.get(), &place);
      if (word == ZN_TRANS_OPEN_REMOTE_SESSION)
        return zn_trans_open_remote_session_server(t, log.get(), place);
      if (word == ZN_TRANS_CLOSE_REMOTE_SESSION)
        return zn_trans_close_remote_session_server(t, log.get(), place);
      // Any other word closes the connection, so a misspelled request in a test ends the serving
      // rather than passing unnoticed.
      return static_cast<int>(ZN_TRANS_CLOSE);
    };
  }

  CapturedLog log;
  Config config;
  zn_settings* settings_ = nullptr;
  // Null at the start of each test, as every test gets a new fixture. RemoteConnect and
  // RemoteDisconnect receive its address because they change it; the session halves receive only
  // its value. TearDown does not destroy a client left here, so a test that connects has to
  // disconnect too.
  zn_client* place = nullptr;
};

TEST_F(Remote, FailedConnectsAreAnsweredAndKeepTheConnection) {
  Served served(halves(config.vserver("vs1")));
  // The served connection's own address and port: a target there is this
  // server.
  const u32 own = cs_get_remote_port(tr_get_cs(served.client()));
  const std::string missing = be(closed_port(), 4);
  // The cases also fix the order of the checks: with both the version and the port wrong, the
  // version is reported. Its twenty characters come back as the first fifteen, "ZNP4ZNP4ZNP4ZNP".
  // The port beyond 16 bits is 65536 + own: for own = 40000 that is 105536, which cut to 16 bits
  // would be 40000 again, this very server, so the range has to be checked on the full number.
  struct Case {
    const char* name;
    std::map<u16, std::string> request;
    std::string answer;
  } cases[] = {
      {"no port",
       {{1, "vs2"}, {2, "127.0.0.1"}, {4, "None"}, {6, "ZNP4"}},
       "10021: Error receiving target server port."},
      {"a port of three bytes",
       {{1, "vs2"}, {2, "127.0.0.1"}, {3, be(1, 3)}, {4, "None"}},
       "10021: Error receiving target server port."},
      {"an unknown protocol",
       {{1, "vs2"}, {2, "127.0.0.1"}, {3, missing}, {4, "None"}, {6, "ZNP3"}},
       "7: The requested differencing protocol \"ZNP3\" is unsupported by the source server."},
      {"an unknown protocol without a port",
       {{1, "vs2"}, {2, "127.0.0.1"}, {6, "ZNP4ZNP4ZNP4ZNP4ZNP4"}},
       "7: The requested differencing protocol \"ZNP4ZNP4ZNP4ZNP\" is unsupported by the source "
       "server."},
      {"a port beyond 16 bits",
       {{1, "vs2"}, {2, "127.0.0.1"}, {3, be(65536 + own, 4)}, {4, "None"}},
       "8: The target server port " + std::to_string(65536 + own) + " is out of range."},
      {"this server's own store",
       {{1, "vs1"}, {2, "127.0.0.1"}, {3, be(own, 4)}, {4, "None"}},
       "7: Internal reference #36F0D08C. | The source and destination virtual servers must not "
       "refer to the same zarnel."},
      {"this server's own store by another name",
       {{1, "vs3"}, {2, "127.0.0.1"}, {3, be(own, 4)}, {4, "None"}},
       "7: Internal reference #36F0D08C. | The source and destination virtual servers must not "
       "refer to the same zarnel."},
      {"an unknown virtual server here",
       {{1, "nope"}, {2, "127.0.0.1"}, {3, be(own, 4)}, {4, "None"}},
       "10026: Server does not have a virtual server with an ID of \"nope\"."},
      {"a password for the method that takes none",
       {{1, "vs2"}, {2, "127.0.0.1"}, {3, missing}, {4, "None"}, {5, "s3cret-none"}},
       "8: Security method does not take a password."},
      {"an unknown method",
       {{1, "vs2"}, {2, "127.0.0.1"}, {3, missing}, {4, "ROT13"}, {5, "s3cret-rot"}},
       "8: Invalid security method."},
  };
  // All cases share one connection, so each request after the first also proves that the failure
  // before it left the connection usable. A null place after each shows that no half-made client
  // was kept.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<u16, std::string> request = c.request;
    request[0] = ZN_TRANS_REMOTE_CONNECT;
    EXPECT_EQ(ask(served.client(), request), c.answer);
    EXPECT_EQ(place, nullptr);
  }
  // A target that does not answer: the connect's own error, and the
  // password wiped once used, never logged.
  wiped.clear();
  // The list is cleared before the observer is installed and read after it is removed, so it holds
  // just this request's wipes. The wipe has to come before the answer, since the test looks as
  // soon as the answer is in.
  zn_credential_set_wipe_observer(note_wipe);
  const std::string refused = ask(served.client(), {{0, ZN_TRANS_REMOTE_CONNECT},
                                                    {1, "vs2"},
                                                    {2, "127.0.0.1"},
                                                    {3, missing},
                                                    {4, "SHA256-AES256"},
                                                    {5, "s3cret-aes"}});
  zn_credential_set_wipe_observer(nullptr);
  // Only the code at the start is compared, because the text after it comes from the failed
  // connect.
  EXPECT_EQ(refused.rfind("10021:", 0), 0u) << refused;
  EXPECT_EQ(place, nullptr);
  // The password's ten bytes, zero by the time the observer sees them.
  EXPECT_NE(std::find(wiped.begin(), wiped.end(), std::string(10, '\0')), wiped.end());
  served.finish();
  // Ten cases and the refused connect make eleven results of ZN_TRANS_DONE_STAY. The last recorded
  // result is cut off: it belongs to the wait that ended when the client left, not to a request.
  const std::vector<int> stay(std::size(cases) + 1, ZN_TRANS_DONE_STAY);
  EXPECT_EQ(std::vector<int>(served.results().begin(), served.results().end() - 1), stay);
  // Every password in this test starts with "s3cret", so one search covers them all. The search
  // for a known error text after it shows that the log really captured the failures and is not
  // just empty.
  EXPECT_EQ(log.text().find("s3cret"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("Error receiving target server port."), std::string::npos);
}

// Closing a session and disconnecting have nothing to do without a remote client and succeed.
// Opening fails and closes the connection, so it must stay the last case: a request after it would
// find nobody serving.
TEST_F(Remote, WithoutARemoteClientTheBracketFailsAndDisconnectSucceeds) {
  struct Case {
    const char* word;
    std::string answer;
    int result;
  } cases[] = {
      {ZN_TRANS_CLOSE_REMOTE_SESSION, "ok", ZN_TRANS_DONE},
      {ZN_TRANS_REMOTE_DISCONNECT, "ok", ZN_TRANS_DONE},
      {ZN_TRANS_OPEN_REMOTE_SESSION,
       "10021: The source server has no connection to a target server.", ZN_TRANS_CLOSE},
  };
  Served served(halves(config.vserver("vs1")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(ask(served.client(), {{0, c.word}}), c.answer);
  }
  // The server has ended by itself after ZN_TRANS_CLOSE. The results are therefore exactly the
  // three of the cases, without the trailing one a departing client leaves.
  served.join();
  std::vector<int> results;
  for (const Case& c : cases) results.push_back(c.result);
  EXPECT_EQ(served.results(), results);
}

TEST_F(Remote, ClientHalfSendsASecretOnlyOverAnEncryptedConnection) {
  // This served connection is a plain one, which is what makes the client half refuse. The refusal
  // must come before the first channel is written, or a part of the request would already be on
  // its way.
  Served served(halves(config.vserver("vs1")));
  zn_credential* credential = nullptr;
  ASSERT_EQ(zn_credential_create_password(ZN_SECURITY_METHOD_SHA256_AES256, "pw", &credential), 0u);
  zn_server_features* features = zn_server_features_create(nullptr, 0, "");
  EXPECT_EQ(
      text_of(zn_trans_remote_connect_client(served.client(), "vs2", "127.0.0.1", 1, credential,
                                             ZN_ZNP_VERSION_4, nullptr, features, nullptr)),
      "7: A credential of security method \"SHA256-AES256\" is not sent over a connection "
      "that is not encrypted.");
  zn_credential_destroy(credential);
  // Nothing went out: the connection still serves the next request.
  EXPECT_EQ(text_of(zn_trans_close_remote_session_client(served.client())), "");
  zn_server_features_destroy(features);
  served.finish();
  // The first result the server recorded is that of CloseRemoteSession, so it never saw a
  // RemoteConnect.
  EXPECT_EQ(served.results().front(), ZN_TRANS_DONE);
}

// The source's half connects to a block-store server of its own, opens
// and closes a session there and disconnects; the target sees the whole
// nested session, End included.
TEST_F(Remote, NestedConnectionToAnotherServer) {
  // The target is a second server on its own port. It is addressed as "vs1", the same name as the
  // connection's virtual server, and is still accepted because the port is not this server's.
  zn_session_testing::SessionServer target;
  target.serve();
  Served served(halves(config.vserver("vs1")));
  zn_credential* none = nullptr;
  ASSERT_EQ(zn_credential_create_password(ZN_SECURITY_METHOD_NONE, nullptr, &none), 0u);
  zn_server_features* features = zn_server_features_create(nullptr, 0, "");
  // The version starts as unknown and the features start empty, so the values checked after the
  // connect can only have come from the answer.
  u32 version = ZN_ZNP_VERSION_UNKNOWN;
  EXPECT_EQ(
      text_of(zn_trans_remote_connect_client(served.client(), "vs1", "127.0.0.1", target.port(),
                                             none, ZN_ZNP_VERSION_4, nullptr, features, &version)),
      "");
  EXPECT_EQ(version, ZN_ZNP_VERSION_4);
  EXPECT_TRUE(zn_server_features_has(features, ZN_SERVER_FEATURES_ZNP4));
  // The place is the server thread's until it is joined: the session
  // bracket shows the client is there.
  EXPECT_EQ(text_of(zn_trans_open_remote_session_client(served.client())), "");
  EXPECT_EQ(text_of(zn_trans_close_remote_session_client(served.client())), "");
  EXPECT_EQ(text_of(zn_trans_remote_disconnect_client(served.client())), "");
  // The target is joined before its words are read. The closing "End" among them shows that
  // RemoteDisconnect ended the nested session properly instead of just dropping the connection.
  target.join();
  EXPECT_EQ(target.words(), std::string(zn_session_testing::kSetUp) +
                                "|Open|TransactionStart|TransactionFinish|End");
  served.finish();
  EXPECT_EQ(place, nullptr);
  // Four requests give four results of ZN_TRANS_DONE, and the -1 is the wait that ended when the
  // client left. The place is read only now, once the server's thread no longer uses it.
  EXPECT_EQ(served.results(),
            (std::vector<int>{ZN_TRANS_DONE, ZN_TRANS_DONE, ZN_TRANS_DONE, ZN_TRANS_DONE, -1}));
  const std::string text = log.text();
  EXPECT_NE(text.find("Opened remote connection to 127.0.0.1:" + std::to_string(target.port())),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Closed remote connection to 127.0.0.1:"), std::string::npos) << text;
  zn_server_features_destroy(features);
  zn_credential_destroy(none);
}

// A target whose store was made with other blocklet settings is refused
// before anything is replicated; the connection stays and nothing is kept.
TEST_F(Remote, TargetWithOtherSettingsIsRefused) {
  zn_session_testing::SessionServer target;
  // The setting has to differ before the target starts serving, since the connect compares the
  // target's settings with settings_, which holds the defaults.
  zn_settings_set_integer(target.settings(), ZN_SETTING_MeanBlockletLength, 12288);
  target.serve();
  Served served(halves(config.vserver("vs1")));
  EXPECT_EQ(ask(served.client(), {{0, ZN_TRANS_REMOTE_CONNECT},
                                  {1, "vs1"},
                                  {2, "127.0.0.1"},
                                  {3, be(target.port(), 4)},
                                  {4, "None"}}),
            "7: Replicating a BLOB between zarnels with different settings is currently "
            "unsupported.");
  EXPECT_EQ(place, nullptr);
  target.join();
  served.finish();
  EXPECT_EQ(served.results().front(), ZN_TRANS_DONE_STAY);
}

// The check compares the target with the connection's own peer address and needs no transaction,
// so the served half is never asked anything. Virtual server, host and port must all match for a
// refusal: another virtual server or the next port is enough to pass.
TEST_F(Remote, ReplicateCheckRefusesTheSameServerAndVirtualServer) {
  Served served([](transact_t*) { return static_cast<int>(ZN_TRANS_CLOSE); });
  transact_t* t = served.client();
  // The client end's peer is the served end.
  const u32 port = cs_get_remote_port(tr_get_cs(t));
  EXPECT_EQ(text_of(zn_trans_replicate_check_source(t, "vs1", "vs1", "127.0.0.1", port)),
            "7: Internal reference #36F0D08C. | The source server's IP, port and virtual server "
            "must not be identical to the destination server's IP, port and virtual server.");
  EXPECT_EQ(text_of(zn_trans_replicate_check_source(t, "vs1", "vs2", "127.0.0.1", port)), "");
  EXPECT_EQ(text_of(zn_trans_replicate_check_source(t, "vs1", "vs1", "127.0.0.1", port + 1)), "");
  EXPECT_EQ(text_of(zn_trans_replicate_check_source(t, "vs1", "vs1", "localhost", port)).empty(),
            false);
  served.finish();
}

// Bounded fuzz (rounds from testsupport/test_size.h): RemoteConnect's server
// half over requests whose channels carry random bytes, and the client
// half's reader over random answers. Hosts are numeric and ports are this
// connection's own, one nothing listens on, or out of range: the half
// never looks a name up or dials a stranger. Every request is answered
// and the connection kept; nothing is left in the place.
std::string random_bytes(std::mt19937_64& rng, u64 most) {
  // The length runs from 0 to `most` inclusive, so empty channels occur as well: with 3 it is 0,
  // 1, 2 or 3. It is drawn before the bytes, and the fixed seed makes the whole sequence
  // repeatable.
  std::string b(rng() % (most + 1), '\0');
  for (char& c : b) c = static_cast<char>(rng());
  return b;
}

std::string pick(std::mt19937_64& rng, std::initializer_list<std::string> choices, u64 most) {
  // One more slot than there are choices: with four choices the index is 0 to 4, and 4 means
  // random bytes, about one time in five.
  const u64 i = rng() % (choices.size() + 1);
  return i < choices.size() ? *(choices.begin() + i) : random_bytes(rng, most);
}

TEST_F(Remote, FuzzServerHalfOverRandomRequests) {
  // The seed is fixed and the round is traced, so a failing round can be run again with the same
  // requests.
  std::mt19937_64 rng(67);
  Served served(halves(config.vserver("vs1")));
  const u32 own = cs_get_remote_port(tr_get_cs(served.client()));
  const u16 missing = closed_port();
  const int count = test_size::Rounds(300);
  for (int round = 0; round < count; round++) {
    SCOPED_TRACE(round);
    std::map<u16, std::string> request{{0, ZN_TRANS_REMOTE_CONNECT}};
    const std::string host =
        rng() % 2 ? "127.0.0.1" : std::string("127.0.0.1\0", 10) + random_bytes(rng, 300);
    if (rng() % 8) request[2] = host;
    // vs2 is left out on purpose: it is the one configured store that is not this connection's, so
    // with the own port it could pass the own-store check and be dialled.
    request[1] = pick(rng, {"vs1", "vs3", "nope", std::string(300, 'v')}, 300);
    switch (rng() % 4) {
      case 0:
        request[3] = be(own, 4);
        break;
      case 1:
        request[3] = be(missing, 4);
        break;
      case 2:
        // The mask clears the low sixteen bits and the OR sets bit 16, so the port is at least
        // 65536. A draw ending in 0xABCC1234 gives 0xABCD0000, whose low half is port 0.
        request[3] = be(0x10000 | (rng() & 0xFFFF0000), 4);
        break;
      default:
        // At most three bytes, one short of a port, so random bytes can never form a number that
        // would be dialled.
        request[3] = random_bytes(rng, 3);
    }
    request[4] = pick(rng, {"None", "SHA256-AES256", "sha-none", ""}, 300);
    request[5] = random_bytes(rng, 300);
    request[6] = pick(rng, {"ZNP4", "None", "znp4", ""}, 20);
    const std::string answer = ask(served.client(), request);
    // None of the four kinds of port can lead to a connection, so an "ok" here would mean that a
    // check was skipped.
    ASSERT_NE(answer, "ok");
    ASSERT_EQ(place, nullptr);
  }
  served.finish();
  // The last result is the client's departure and is not compared. Writing the bound as i + 1
  // keeps the unsigned arithmetic from wrapping should the list be empty.
  for (u64 i = 0; i + 1 < served.results().size(); i++)
    ASSERT_EQ(served.results()[i], ZN_TRANS_DONE_STAY) << i;
}

TEST_F(Remote, FuzzClientReaderOverRandomAnswers) {
  std::mt19937_64 rng(67);
  // The scripted server runs on its own thread, so it has its own generator. A shared one would be
  // a data race and would make the rounds depend on timing.
  std::mt19937_64 server_rng(68);
  Served served([&](transact_t* t) {
    tr_wait_eot_x(t);
    // Shape 0 puts the matching length before random features, shape 1 sends a well-formed list of
    // three bytes, shape 2 a valid version name, and shape 3 leaves both channels random.
    const u64 shape = server_rng() % 4;
    std::string features = random_bytes(server_rng, 40);
    if (shape == 0) features = be(features.size(), 4) + features;
    if (shape == 1) features = be(3, 4) + "a,b";
    const std::string version = shape == 2 ? std::string("ZNP4") : random_bytes(server_rng, 20);
    tr_write_eoc_x(t, 2, features.data(), features.size());
    tr_write_eoc_x(t, 3, version.data(), version.size());
    // Two answers in three report success, so the reader gets past the error to the random
    // channels often. Sending does not take the error over, so it is freed here.
    u64 es = server_rng() % 3 ? 0 : es_create(10002, "scripted");
    zn_trans_send_error_x(t, es, 0, 1);
    if (es) es_free(es);
    tr_send_eot_x(t);
    tr_end_x(t);
    return static_cast<int>(ZN_TRANS_DONE);
  });
  zn_credential* none = nullptr;
  ASSERT_EQ(zn_credential_create_password(ZN_SECURITY_METHOD_NONE, nullptr, &none), 0u);
  const int count = test_size::Rounds(300);
  for (int round = 0; round < count; round++) {
    SCOPED_TRACE(round);
    zn_server_features* features = zn_server_features_create(nullptr, 0, "");
    u32 version = ZN_ZNP_VERSION_UNKNOWN;
    // The port may be any 32-bit number: the scripted half never dials, and only the reading of
    // the answer is under test.
    const std::string answer = text_of(
        zn_trans_remote_connect_client(served.client(), "vs", "127.0.0.1", static_cast<u32>(rng()),
                                       none, ZN_ZNP_VERSION_4, nullptr, features, &version));
    ASSERT_TRUE(answer.empty() || answer.rfind("10021:", 0) == 0 || answer == "10002: scripted")
        << answer;
    // A version name that cannot be understood is no error and leaves the version unknown. What
    // must not come out is a number that is neither unknown nor valid.
    if (answer.empty()) {
      ASSERT_TRUE(version == ZN_ZNP_VERSION_UNKNOWN || zn_znp_version_is_valid(version));
    }
    zn_server_features_destroy(features);
    // Even a malformed answer must leave the transaction usable, because the next round runs on
    // the same connection.
    ASSERT_FALSE(tr_has_error(served.client()));
  }
  zn_credential_destroy(none);
  served.finish();
}

}  // namespace zn_trans_remote_test
