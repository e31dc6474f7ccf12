// ServerSet: the two parsers as tables (validation alone, then applied to
// a log, a generic server and a virtual server), and the server half over
// a connected pair, where a text with a bad item changes nothing at all.
#include "zarnel/admin/zn_trans_server_set.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/net/hx_server.h"
#include "zarnel/admin/zn_admin_testing.h"
#include "zarnel/admin/zn_trans_server_set_server.h"
#include "zarnel/config/zn_config.h"
#include "zarnel/session/zn_trans.h"

namespace zn_trans_server_set_test {

using namespace zn_admin_testing;

// A generic server record the MaxClients item can reach, logging to `log`.
class GenericServer {
 public:
  // The log comes from the caller and must outlive the record that points to it; the stream is
  // made here, so the destructor has to free it.
  explicit GenericServer(log_object* log) : p_(server_parameters_create()), initerr_(os_create()) {
    p_->log = log;
    p_->initerr = initerr_;
    p_->diag = this;
    for (rope** r : {&p_->server_ip, &p_->client_ip, &p_->server_dir, &p_->user, &p_->group})
      *r = rope_create("");
    // A callback that does nothing: the tests change settings on the record and never let it take
    // a connection.
    p_->connection = [](server*, cs_t*, log_object*) {};
    // The starting limit that the tests look for again: the change line reads "changed from 8 to
    // 1500", and a refused request must leave 8 here.
    p_->max_clients = 8;
  }
  ~GenericServer() {
    // The record goes first because it still points to the stream through its initerr field.
    server_destroy(p_);
    os_destroy(initerr_);
  }
  // A copy would hold the same two pointers, and the second destructor would destroy the record
  // and the stream again.
  GenericServer(const GenericServer&) = delete;
  GenericServer& operator=(const GenericServer&) = delete;
  server* get() const { return p_; }

 private:
  server* p_;
  o_stream* initerr_;
};

// A virtual server with an unlimited connection count.
class VServer {
 public:
  VServer() : v_(zn_config_vserver_create()) {
    // The id appears in the log lines the tests search for, as in VServer "vs1" setting
    // MaxClients.
    v_->id = "vs1";
    // The limit is kept twice, as text and as number; both are set here so that they agree before
    // the first change.
    v_->max_clients = "Unlimited";
    v_->max_clients_value = ZN_CONFIG_UNLIMITED;
  }
  ~VServer() { zn_config_vserver_destroy(v_); }
  VServer(const VServer&) = delete;
  VServer& operator=(const VServer&) = delete;
  zn_config_vserver* get() const { return v_; }

 private:
  zn_config_vserver* v_;
};

// Every test gets new logs, a new server record and a new virtual server, so a limit changed in
// one test does not reach the next. The network threshold is not renewed that way, so SetUp saves
// it for TearDown.
class ServerSet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
  void SetUp() override {
    network_level_ = hx_network_log_get_level();
    // No text in these tests asks for Warning on the log file, so a test can tell an applied
    // LogFileSeverity (Debug or Notice) from a refused one.
    log_set_level(server_log.get(), LOG_FACILITY_FILE, LOG_WARNING);
  }
  // The network threshold is the process's: put it back.
  void TearDown() override { hx_network_log_set_level(network_level_); }

  CapturedLog log;         // the half's
  CapturedLog server_log;  // the server's own, whose thresholds change
  // Declared after server_log because its initializer takes that log's pointer; members are
  // destroyed in reverse, so the record is also gone before its log.
  GenericServer generic{server_log.get()};
  VServer vserver;
  u32 network_level_ = 0;
};

// The outermost text of a refused value. The expected answers list the stacked texts from the
// innermost out, so this one comes last.
const char* const kInvalid = "The settings provided are invalid.";

// The MaxClients rows stand on both sides of each bound: 1 and 1500 pass, 0 and 1501 fail.
// 99999999999 is above 4294967295, the largest 32-bit value, and gets a different text from 1501
// because it already fails as a number.
TEST_F(ServerSet, ServerItemsAreValidatedAsTheTableSays) {
  const struct Case {
    const char* text;
    std::string answer;  // "" for success
  } cases[] = {
      {"", ""},
      {"LogFileSeverity=Debug", ""},
      {"logfileseverity=debug", ""},
      {"LOGSTREAMSEVERITY=Silence:LogSystemSeverity=Notice:NetworkLogSeverity=Debug_3", ""},
      {"maxclients=10", ""},
      {"MaxClients=1", ""},
      {"MaxClients=1500", ""},
      {"MaxClients=0",
       "9: Value must be greater than 0. | MaxClients setting invalid. | " + std::string(kInvalid)},
      {"MaxClients=1501",
       "9: Maximum number of clients must not be greater than 1500. | MaxClients setting invalid. "
       "| " +
           std::string(kInvalid)},
      {"MaxClients=ten",
       "9: Bad decimal constant. | MaxClients setting invalid. | " + std::string(kInvalid)},
      {"MaxClients=99999999999",
       "9: Decimal constant is too large. | MaxClients setting invalid. | " +
           std::string(kInvalid)},
      {"loglevel=Debug", "9: loglevel is not a run time setting."},
      {"LogFileSeverity=Loud", std::string("9: ") + kInvalid},
      {"LogFileSeverity=", "9: Invalid single setting \"LogFileSeverity=\"."},
      {"=Debug", "9: Invalid single setting \"=Debug\"."},
      {"LogFileSeverity", "9: Invalid single setting \"LogFileSeverity\"."},
      {"LogFileSeverity=Debug:", "9: Invalid single setting \"\"."},
      {"MaxClients=10:Bogus=1:MaxClients=0", "9: Bogus is not a run time setting."},
  };
  // Two rows show how a text is cut: an empty text holds no item and passes, but a colon at the
  // end leaves an empty item, which is refused. In MaxClients=10:Bogus=1:MaxClients=0 the answer
  // names Bogus and not the later 0, so the first bad item decides the answer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_of(zn_trans_server_set_parse(c.text, nullptr, nullptr, false)), c.answer);
  }
}

// The same item name has other rules here: 0 and unlimited pass, and so does 4294967295, with no
// bound at 1500. LogFileSeverity, valid in the server text, is refused. A malformed item is called
// a vsetting, which tells the two texts apart in an answer.
TEST_F(ServerSet, VirtualServerItemsAreValidatedAsTheTableSays) {
  const struct Case {
    const char* text;
    std::string answer;
  } cases[] = {
      {"", ""},
      {"MaxClients=unlimited", ""},
      {"maxclients=0", ""},
      {"MaxClients=4294967295", ""},
      {"MaxClients=many",
       "9: Bad decimal constant. | VServer MaxClients setting invalid. | " + std::string(kInvalid)},
      {"LogFileSeverity=Debug", "9: LogFileSeverity is not a run time setting."},
      {"MaxClients=", "9: Invalid single vsetting \"MaxClients=\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_of(zn_trans_server_set_parse_vserver(c.text, nullptr, nullptr, false)),
              c.answer);
  }
}

TEST_F(ServerSet, ApplyingReachesTheLogTheServerAndTheVirtualServer) {
  // One text with three items changes three different things: the file threshold of the log passed
  // in, the network threshold of the whole process, and the client limit of the server record.
  ASSERT_EQ(text_of(zn_trans_server_set_parse(
                "LogFileSeverity=Debug:NetworkLogSeverity=Error:MaxClients=1500", generic.get(),
                server_log.get(), true)),
            "");
  EXPECT_EQ(log_get_level(server_log.get(), LOG_FACILITY_FILE), u32{LOG_DEBUG});
  EXPECT_EQ(hx_network_log_get_level(), u32{LOG_ERROR});
  EXPECT_EQ(generic.get()->max_clients, 1500u);
  // This change is recorded on the server's log; the virtual server's changes below go to the
  // other log, the one passed to its parser.
  EXPECT_NE(server_log.text().find("Server setting MaxClients changed from 8 to 1500."),
            std::string::npos);

  ASSERT_EQ(
      text_of(zn_trans_server_set_parse_vserver("MaxClients=12", vserver.get(), log.get(), true)),
      "");
  EXPECT_EQ(vserver.get()->max_clients_value, 12u);
  // A second change covers the way back, from 12 to unlimited. Name and value are in capitals to
  // show that applying ignores case as validation does.
  ASSERT_EQ(text_of(zn_trans_server_set_parse_vserver("MAXCLIENTS=UNLIMITED", vserver.get(),
                                                      log.get(), true)),
            "");
  EXPECT_EQ(vserver.get()->max_clients_value, ZN_CONFIG_UNLIMITED);
  // The text is kept as it was written, in capitals, while the log lines below say unlimited in
  // small letters.
  EXPECT_EQ(vserver.get()->max_clients, "UNLIMITED");
  const std::string text = log.text();
  EXPECT_NE(text.find("VServer \"vs1\" setting MaxClients changed from unlimited to 12."),
            std::string::npos);
  EXPECT_NE(text.find("VServer \"vs1\" setting MaxClients changed from 12 to unlimited."),
            std::string::npos);
  EXPECT_NE(text.find("VServer \"vs1\" current connection count is 0."), std::string::npos);
}

// One ServerSet request written by hand: its answer ("ok" for success).
std::string ask(transact_t* t, const std::string& server_text, const std::string& vserver_text) {
  // Written without zn_trans_server_set_client, which refuses a bad text before sending it; the
  // server half would otherwise never see one.
  write_request(t, {{0, "ServerSet"}, {1, server_text}, {2, vserver_text}});
  tr_wait_eot_x(t);
  const std::string answer = text_of(zn_trans_receive_error(t, 0, 1));
  tr_end_x(t);
  return answer.empty() ? "ok" : answer;
}

// Each server text starts with the good item LogFileSeverity=Debug, so a half that applied items
// while reading them would leave the threshold at Debug. The length 23 counts the 21 characters of
// that item, the NUL and the x; without it the string would stop at the NUL and be a valid text.
TEST_F(ServerSet, ServerHalfAppliesNothingUnlessBothTextsAreValid) {
  const struct Case {
    const char* name;
    std::string server_text;
    std::string vserver_text;
    std::string answer;
  } cases[] = {
      {"a bad item after a good one", "LogFileSeverity=Debug:MaxClients=0", "MaxClients=3",
       "9: Value must be greater than 0. | MaxClients setting invalid. | " + std::string(kInvalid)},
      {"a bad virtual-server text", "LogFileSeverity=Debug:MaxClients=20", "MaxClients=3:Other=1",
       "9: Other is not a run time setting."},
      {"a NUL inside", std::string("LogFileSeverity=Debug\0x", 23), "",
       std::string("9: ") + kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new connection, because the error before it made the half return
    // ZN_TRANS_CLOSE.
    Served served([&](transact_t* t) {
      return zn_trans_server_set_server(t, generic.get(), server_log.get(), vserver.get(),
                                        log.get());
    });
    EXPECT_EQ(ask(served.client(), c.server_text, c.vserver_text), c.answer);
    served.join();
    EXPECT_EQ(served.results(), std::vector<int>{ZN_TRANS_CLOSE});
    // The log, the server and the virtual server are shared by all cases of the loop, so the
    // starting values must survive each case in turn.
    EXPECT_EQ(log_get_level(server_log.get(), LOG_FACILITY_FILE), u32{LOG_WARNING});
    EXPECT_EQ(generic.get()->max_clients, 8u);
    EXPECT_EQ(vserver.get()->max_clients_value, ZN_CONFIG_UNLIMITED);
  }
}

TEST_F(ServerSet, ClientAndServerHalvesApplyBothTexts) {
  Served served([&](transact_t* t) {
    return zn_trans_server_set_server(t, generic.get(), server_log.get(), vserver.get(), log.get());
  });
  // Two empty texts are a valid request: it goes to the server and back and changes nothing.
  EXPECT_EQ(text_of(zn_trans_server_set_client(served.client(), "", "")), "");
  EXPECT_EQ(text_of(zn_trans_server_set_client(
                served.client(), "LogFileSeverity=Notice:MaxClients=40", "MaxClients=5")),
            "");
  EXPECT_EQ(log_get_level(server_log.get(), LOG_FACILITY_FILE), u32{LOG_NOTICE});
  EXPECT_EQ(generic.get()->max_clients, 40u);
  EXPECT_EQ(vserver.get()->max_clients_value, 5u);
  // The client refuses a bad text itself: nothing reaches the server, and
  // the connection goes on.
  EXPECT_EQ(text_of(zn_trans_server_set_client(served.client(), "MaxClients=1501", "")),
            "9: Maximum number of clients must not be greater than 1500. | MaxClients setting "
            "invalid. | " +
                std::string(kInvalid));
  // A null server text is accepted too, and the virtual-server text beside it still applies: the
  // limit goes from 5 back to unlimited.
  EXPECT_EQ(text_of(zn_trans_server_set_client(served.client(), nullptr, "MaxClients=unlimited")),
            "");
  EXPECT_EQ(vserver.get()->max_clients_value, ZN_CONFIG_UNLIMITED);
  served.finish();
  // Three requests reached the server (the empty one, the one with 40 and 5, the one with a null
  // text), and the end of the connection adds a fourth result. The refused 1501 adds none.
  EXPECT_EQ(served.results().size(), 4u);
}

}  // namespace zn_trans_server_set_test
