/*
 * Tests the parsing of server names and the life of a handle against FakeAppliance, which records
 * the messages sent and can be told to fail at a chosen point. The fixture sets the plug-in's
 * global counters by hand and installs the fake before each test. Beyond return codes, the tests
 * check what is left afterwards: the open-handle count, the sessions still open on the fake and
 * whether the output pointer was touched.
 */
#include "plugin/stspi/pgn_server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "plugin/common/pgn_log_capture.h"
#include "plugin/testing/pgn_wire_fake.h"
#include "plugin/stspi/pgn_init.h"
#include "plugin/xcomm/resolver_testing.h"

namespace {

// The accepted rows cover both separators, extra characters after the prefix and empty parts; the
// refused ones cover a missing host, a foreign prefix and each form of third separator.
TEST(ServerName, Parts) {
  const struct {
    const char* name;
    pgn_error_t rc;
    const char* server;
    const char* host;
  } cases[] = {
      {"Korvane:srv1:host1", 0, "srv1", "host1"},
      {"Korvane_srv1_host1", 0, "srv1", "host1"},
      {"KorvaneX:srv1:host1", 0, "srv1", "host1"},
      {"Korvane::", 0, "", ""},
      {"Korvane:srv1", PGN_ESERVER, "", ""},
      {"Other:srv1:host1", PGN_ESERVER, "", ""},
      {"Korvane:srv1:host1:extra", PGN_ESERVER, "", ""},
      {"Korvane:srv1:host1:", PGN_ESERVER, "", ""},
      {"Korvane:srv1:host1_x", PGN_ESERVER, "", ""},
  };
  for (const auto& c : cases) {
    char server[512] = "";
    char host[512] = "";
    EXPECT_EQ(pgn_parse_server_name(c.name, server, host), c.rc) << c.name;
    // The outputs are compared only for accepted names, so what a refused one leaves in them is
    // not checked.
    if (c.rc == 0) {
      EXPECT_STREQ(server, c.server) << c.name;
      EXPECT_STREQ(host, c.host) << c.name;
    }
  }
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Satisfies the initialisation check in every entry point without running the real start-up.
    pgnInitCount = 1;
    OSTHandleCount = 0;
    pgnApiVersion = 12;
    fake_.Use();
    cred_ = Cred("admin", "secret");
  }
  void TearDown() override {
    // The counters are globals shared by the whole test binary, so they are put back for whichever
    // test runs next.
    pgnInitCount = 0;
    OSTHandleCount = 0;
  }
  // Lays the two texts out one after the other, each ended by a zero from the memset: "admin"
  // fills bytes 0 to 4, byte 5 is its terminator and "secret" starts at 6. Both must fit cr_data
  // together, as no length is checked.
  static sts_cred_t Cred(const std::string& user, const std::string& password) {
    sts_cred_t c;
    memset(&c, 0, sizeof(c));
    c.cr_len = 1;
    memcpy(c.cr_data, user.data(), user.size());
    memcpy(c.cr_data + user.size() + 1, password.data(), password.size());
    return c;
  }
  // Uses EXPECT, so after a failed open it still returns, with null; callers therefore assert on
  // the pointer before using it.
  server_handle_t* Open(const char* name = "Korvane:srv1:host1") {
    server_handle_t* sh = nullptr;
    EXPECT_EQ(pgn_open_server(&session_, name, &cred_, 0, &sh, nullptr), 0);
    return sh;
  }
  LogCapture log_;
  FakeAppliance fake_;
  sts_cred_t cred_;
  sts_session_t session_{};
};

TEST_F(ServerTest, OpenAndCloseAcrossMiVersions) {
  // Protocols 8 and 9 sit on either side of the limit in OpenSteps: the first opens without a user
  // agent, the second sends exactly one.
  const struct {
    uint32_t mi;
    int user_agents;
  } cases[] = {{8, 0}, {9, 1}, {10, 1}};
  for (const auto& c : cases) {
    fake_.mi_protocol = c.mi;
    fake_.ost_version = 11;
    fake_.server_config = 777;
    // The same fake serves all three rounds, so its records must be emptied or the message list
    // below would include the previous round.
    fake_.ost_sent.clear();
    fake_.mi_sent.clear();
    server_handle_t* sh = Open();
    ASSERT_NE(sh, nullptr);
    EXPECT_EQ(OSTHandleCount, 1);
    EXPECT_STREQ(sh->server_name, "srv1");
    EXPECT_STREQ(sh->host, "host1");
    EXPECT_STREQ(sh->replication_address, "host1");
    EXPECT_EQ(sh->server_config, 777u);
    EXPECT_EQ(sh->log_handle, reinterpret_cast<uint64_t>(&session_));
    EXPECT_EQ(sh->ssh_connection->version, 11);
    EXPECT_EQ(pgn_server_version(sh), c.mi);
    // The login has to leave the credential in the handle, because a later target open logs in
    // with that copy.
    EXPECT_EQ(memcmp(&sh->cred, &cred_, sizeof(cred_)), 0);
    // Compares the whole list, so a missing, additional or reordered OST message fails the test.
    // The user agent is recorded in mi_sent and does not appear here.
    EXPECT_EQ(fake_.ost_sent,
              (std::vector<uint32_t>{OST_CONFIG_GET_AUTH_ATTR, OST_AUTHENTICATE_CLIENT,
                                     OST_OPEN_SERVER, OST_GET_SERVER_CONFIG}));
    EXPECT_EQ(fake_.Count(fake_.mi_sent, OST_USER_AGENT), c.user_agents) << c.mi;
    if (c.user_agents > 0) {
      // rfind with position 0 can match only at the start, which makes this a prefix test; the
      // rest of the announcement is left open.
      EXPECT_EQ(fake_.last_agent.rfind("Korvane OST plugin 11.0.0.4724 (via ", 0), 0u)
          << fake_.last_agent;
    }
    EXPECT_EQ(pgn_close_server(sh), 0);
    EXPECT_EQ(OSTHandleCount, 0);
    EXPECT_TRUE(fake_.open_sessions.empty());
  }
}

// Each row breaks the open at a different point, from the name and the session through version and
// login to the final announcement, and expects the same clean-up every time.
TEST_F(ServerTest, FailedOpensLeaveNothingBehind) {
  const struct {
    const char* what;
    std::function<void(FakeAppliance&)> set;
    const char* name;
    int rc;
  } cases[] = {
      {"old protocol", [](FakeAppliance& f) { f.mi_protocol = 2; }, "Korvane:srv1:host1",
       PGN_ESERVERVERSION},
      {"wrong password", [](FakeAppliance& f) { f.password = "other"; }, "Korvane:srv1:host1",
       PGN_EAUTH},
      {"unknown server",
       [](FakeAppliance& f) { f.status[OST_OPEN_SERVER] = static_cast<int32_t>(0x21E00026u); },
       "Korvane:srv9:host1", PGN_ENXIO},
      {"no session", [](FakeAppliance& f) { f.sites["host1"].opens = false; }, "Korvane:srv1:host1",
       PGN_ECONNECT},
      {"agent refused", [](FakeAppliance& f) { f.user_agent_rc = 5; }, "Korvane:srv1:host1",
       errnoToStsErr(5)},
      {"bad name", [](FakeAppliance&) {}, "Korvane:srv1", PGN_ESERVER},
  };
  for (const auto& c : cases) {
    // A fresh fake for every row keeps one row's fault from carrying over into the next.
    FakeAppliance fake;
    fake.Use();
    c.set(fake);
    // A marker that is never dereferenced: if it is still there afterwards, the failed open did
    // not write to the output, not even a null.
    server_handle_t* sh = reinterpret_cast<server_handle_t*>(0x1);
    EXPECT_EQ(pgn_open_server(&session_, c.name, &cred_, 0, &sh, nullptr), c.rc) << c.what;
    EXPECT_EQ(sh, reinterpret_cast<server_handle_t*>(0x1)) << c.what;
    EXPECT_EQ(OSTHandleCount, 0) << c.what;
    EXPECT_TRUE(fake.open_sessions.empty()) << c.what;
  }
  // Counted over all rows; only the one with protocol 2 may produce this line.
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "Server's protocol version is 2."), 1);
  EXPECT_EQ(pgn_open_server(&session_, "Korvane:srv1:host1", &cred_, 0, nullptr, nullptr),
            PGN_EINVAL);
}

TEST_F(ServerTest, CloseRefusesWhileBusyAndAlwaysUncountsWhatItFrees) {
  server_handle_t* sh = Open();
  ASSERT_NE(sh, nullptr);
  // Stands in for an operation in progress. The refused close must leave the handle usable, which
  // the second close on the same pointer relies on.
  sh->refcnt = 1;
  EXPECT_EQ(pgn_close_server(sh), PGN_EBUSY);
  EXPECT_EQ(OSTHandleCount, 1);
  sh->refcnt = 0;
  // The appliance refuses the close: the handle is gone all the same, and a
  // count left behind would make terminate refuse forever.
  fake_.status[OST_CLOSE_SERVER] = static_cast<int32_t>(0x21E00016u);
  EXPECT_EQ(pgn_close_server(sh), 2060022);
  EXPECT_EQ(OSTHandleCount, 0);
  EXPECT_TRUE(fake_.open_sessions.empty());
  fake_.status.clear();
  sh = Open();
  // Here the call itself fails instead of returning a refusing status; the handle has to be freed
  // and uncounted just the same.
  fake_.lib_fail[OST_CLOSE_SERVER] = OST_LIB_EXDR;
  EXPECT_EQ(pgn_close_server(sh), ostLibErrToStsErr(OST_LIB_EXDR));
  EXPECT_EQ(OSTHandleCount, 0);
  EXPECT_EQ(pgn_close_server(nullptr), PGN_EINVAL);
}

TEST_F(ServerTest, TargetedAirOpenThroughTheSource) {
  fake_.server_config = 99;
  server_handle_t* source = Open("Korvane:srcname:host1");
  ASSERT_NE(source, nullptr);
  fake_.ost_sent.clear();
  fake_.mi_sent.clear();
  // Changed after the source was opened, so the 99 found in the target below can only have been
  // copied from the source, not fetched again.
  fake_.server_config = 1;
  server_handle_t* target = nullptr;
  EXPECT_EQ(pgn_open_target_server(&session_, "Korvane:srv2:host2", nullptr, 0, &target, source),
            0);
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(fake_.last_open_name, "srcname_srv2_host2");
  EXPECT_EQ(fake_.last_user, "admin");
  // The target's name says host2, yet the new session must go to the source's host.
  EXPECT_EQ(fake_.sessions_opened.back(), "host1");
  EXPECT_STREQ(target->host, "host1");
  EXPECT_EQ(target->server_config, 99u);
  EXPECT_TRUE(target->flags & SH_TARGETED_AIR);
  EXPECT_EQ(fake_.Count(fake_.ost_sent, OST_GET_SERVER_CONFIG), 0);
  EXPECT_EQ(fake_.Count(fake_.mi_sent, OST_USER_AGENT), 0);
  EXPECT_EQ(OSTHandleCount, 2);

  // The composed name must fit its 512 bytes.
  std::string source_name = "Korvane:" + std::string(200, 'x') + ":host1";
  server_handle_t* long_source = Open(source_name.c_str());
  ASSERT_NE(long_source, nullptr);
  // This name has 409 characters and parses without trouble; only the composed one, 200 + 1 + 300
  // + 1 + 100 = 602 characters, is too long for the buffer. The error therefore comes from the
  // composing step.
  std::string long_name = "Korvane:" + std::string(300, 's') + ":" + std::string(100, 'h');
  server_handle_t* none = nullptr;
  EXPECT_EQ(pgn_open_target_server(&session_, long_name.c_str(), nullptr, 0, &none, long_source),
            PGN_EMALLOC);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(pgn_close_server(long_source), 0);
  // A missing source is refused before the name is parsed or a handle is built.
  EXPECT_EQ(pgn_open_target_server(&session_, "Korvane:a:b", nullptr, 0, &none, nullptr),
            PGN_EINVAL);
  EXPECT_EQ(pgn_close_server(target), 0);
  EXPECT_EQ(pgn_close_server(source), 0);
  EXPECT_EQ(OSTHandleCount, 0);
}

TEST_F(ServerTest, NotInitialised) {
  pgnInitCount = 0;
  server_handle_t* sh = nullptr;
  EXPECT_EQ(pgn_open_server(&session_, "Korvane:srv1:host1", &cred_, 0, &sh, nullptr), PGN_EINIT);
  // With the plug-in initialised, a null handle gives PGN_EINVAL; getting PGN_EINIT here shows
  // that the initialisation check comes first.
  EXPECT_EQ(pgn_close_server(nullptr), PGN_EINIT);
  EXPECT_TRUE(fake_.sessions_opened.empty());
}

}  // namespace
