// Storage-server sessions against the simulator: open and close across MI
// protocol versions, failed logins and unknown servers, the Targeted AIR
// open through a source server, and path optimisation over several
// loopback addresses of one simulated appliance.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plugin/stspi/pgn_apo.h"
#include "plugin/stspi/pgn_auth.h"
#include "plugin/common/pgn_log_capture.h"
#include "plugin/messages/ost_mi.h"
#include "plugin/messages/ost_msg.h"
#include "plugin/stspi/pgn_init.h"
#include "plugin/stspi/pgn_server.h"
#include "plugin/stspi/stspi_entry.h"
#include "plugin/xcomm/resolver_testing.h"
#include "plugin/xcomm/xcomm_testing.h"
#include "testsupport/loopback_host.h"
#include "tools/appliance/vexa_sim.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace server_sessions_test {

sts_cred_t Cred(const std::string& user, const std::string& password) {
  sts_cred_t c;
  memset(&c, 0, sizeof(c));
  c.cr_len = static_cast<sts_uint32_t>(user.size() + password.size() + 2);
  memcpy(c.cr_data, user.data(), user.size());
  memcpy(c.cr_data + user.size() + 1, password.data(), password.size());
  return c;
}

vexa::Config Base(const std::string& bind, int port) {
  vexa::Config cfg;
  cfg.bind_host = bind;
  cfg.port = port;
  cfg.users = {{"admin", "secret"}};
  cfg.server_name = "srv1";
  cfg.server_id = "box-1";
  return cfg;
}

class ServerSessionsTest : public ::testing::Test {
 protected:
  xcomm_testing::NoDelay no_delay_;  // first: before anything connects
  void SetUp() override {
    pgnInitCount = 1;
    OSTHandleCount = 0;
    pgnApiVersion = 12;
    cred_ = Cred("admin", "secret");
  }
  void TearDown() override {
    for (auto& s : sims_) s->stop();
    if (previous_port_ != 0) {
      pgn_set_server_port(previous_port_);
      pgn_apo_set_probe_port(previous_port_);
    }
    pgn_apo_set_blacklist("");
    pgn_apo_set_probe_timeout("1000");
    pgnInitCount = 0;
    OSTHandleCount = 0;
  }
  // Starts a service; the first one picks the port all others share.
  vexa::Service* Start(vexa::Config cfg) {
    cfg.port = port_;
    sims_.push_back(std::make_unique<vexa::Service>(cfg));
    EXPECT_EQ(sims_.back()->start(), 0) << cfg.bind_host;
    if (port_ == 0) {
      port_ = sims_.back()->port();
      previous_port_ = pgn_set_server_port(port_);
      pgn_apo_set_probe_port(port_);
    }
    return sims_.back().get();
  }
  int Open(const char* name, server_handle_t** sh) {
    return pgn_open_server(&session_, name, &cred_, 0, sh, nullptr);
  }
  static std::string Reached(server_handle_t* sh) {
    return ost_mi_client_remote_addr(sh->ssh_connection->client);
  }

  LogCapture log_;
  sts_cred_t cred_;
  sts_session_t session_{};
  std::vector<std::unique_ptr<vexa::Service>> sims_;
  int port_ = 0;
  int previous_port_ = 0;
};

TEST_F(ServerSessionsTest, OpenAndCloseAcrossMiVersions) {
  vexa::Service* sim = Start(Base("127.0.0.1", 0));
  const struct {
    int mi;
    uint64_t user_agents;
  } cases[] = {{8, 0}, {9, 1}, {10, 2}};
  for (const auto& c : cases) {
    sim->set_mi_version(c.mi);
    server_handle_t* sh = nullptr;
    ASSERT_EQ(Open("Korvane:srv1:127.0.0.1", &sh), 0) << c.mi;
    EXPECT_EQ(pgn_server_version(sh), static_cast<uint32_t>(c.mi));
    EXPECT_EQ(sh->ssh_connection->version, 12);
    EXPECT_EQ(sh->server_config, 64ull << 20);
    EXPECT_EQ(OSTHandleCount, 1);
    EXPECT_EQ(sim->stats().user_agents, c.user_agents) << c.mi;
    EXPECT_EQ(pgn_close_server(sh), 0);
    EXPECT_EQ(OSTHandleCount, 0);
  }
  EXPECT_NE(sim->stats().last_user_agent.find("Korvane OST plugin 11.0.0.4724"), std::string::npos);
  EXPECT_NE(sim->stats().last_user_agent.find("|srv1"), std::string::npos);
}

TEST_F(ServerSessionsTest, RefusedOpens) {
  Start(Base("127.0.0.1", 0));
  server_handle_t* sh = nullptr;
  cred_ = Cred("admin", "wrong");
  EXPECT_EQ(Open("Korvane:srv1:127.0.0.1", &sh), 2060029);
  cred_ = Cred("admin", "secret");
  EXPECT_EQ(Open("Korvane:nosuch:127.0.0.1", &sh), 2060038);
  EXPECT_EQ(
      LogCapture::Count(PGN_LOG_WARNING, "stspi_open_server on a non-existent server: nosuch."), 1);
  EXPECT_EQ(sh, nullptr);
  EXPECT_EQ(OSTHandleCount, 0);
}

TEST_F(ServerSessionsTest, TargetedAirThroughTheSource) {
  vexa::Config cfg = Base("127.0.0.1", 0);
  cfg.server_name = "srcname";
  cfg.extra_servers = {"srcname_srv2_host2"};
  vexa::Service* sim = Start(cfg);
  server_handle_t* source = nullptr;
  ASSERT_EQ(Open("Korvane:srcname:127.0.0.1", &source), 0);
  uint64_t agents = sim->stats().user_agents;
  server_handle_t* target = nullptr;
  ASSERT_EQ(pgn_open_target_server(&session_, "Korvane:srv2:host2", nullptr, 0, &target, source),
            0);
  EXPECT_TRUE(target->flags & SH_TARGETED_AIR);
  EXPECT_STREQ(target->host, "127.0.0.1");
  EXPECT_EQ(target->server_config, source->server_config);
  EXPECT_EQ(sim->stats().user_agents, agents);
  server_handle_t* none = nullptr;
  EXPECT_EQ(pgn_open_target_server(&session_, "Korvane:srv3:host3", nullptr, 0, &none, source),
            2060038);
  EXPECT_EQ(OSTHandleCount, 2);
  EXPECT_EQ(pgn_close_server(target), 0);
  EXPECT_EQ(pgn_close_server(source), 0);
  EXPECT_EQ(OSTHandleCount, 0);
}

TEST_F(ServerSessionsTest, TargetOpenEntryFollowsTheSourceVersion) {
  vexa::Config cfg = Base("127.0.0.1", 0);
  cfg.server_name = "srcname";
  cfg.extra_servers = {"srcname_srv2_host2", "srv2"};
  vexa::Service* sim = Start(cfg);
  const struct {
    int mi;
    bool with_credential;
    int rc;
    bool targeted_air;
  } cases[] = {
      {9, false, 2060016, false},  // an old appliance cannot reach a target by itself
      {9, true, 0, false},         // ... but the host's own credential opens it directly
      {10, false, 0, true},        // Targeted AIR through the source
      {10, true, 0, false},
  };
  for (const auto& c : cases) {
    sim->set_mi_version(c.mi);
    server_handle_t* source = nullptr;
    ASSERT_EQ(stspi_open_server(&session_, "Korvane:srcname:127.0.0.1", &cred_, 0, &source), 0);
    sts_cred_t empty{};
    server_handle_t* target = nullptr;
    const char* name = c.with_credential ? "Korvane:srv2:127.0.0.1" : "Korvane:srv2:host2";
    EXPECT_EQ(
        stspi_open_target_server_v9(source, name, c.with_credential ? &cred_ : &empty, 0, &target),
        c.rc)
        << c.mi << " " << c.with_credential;
    if (target != nullptr) {
      EXPECT_EQ((target->flags & SH_TARGETED_AIR) != 0, c.targeted_air) << c.mi;
      EXPECT_EQ(stspi_close_server(target), 0);
    }
    EXPECT_EQ(stspi_close_server(source), 0);
    EXPECT_EQ(OSTHandleCount, 0);
  }
}

TEST_F(ServerSessionsTest, HostThreadsShareOneHandle) {
  Start(Base("127.0.0.1", 0));
  server_handle_t* sh = nullptr;
  ASSERT_EQ(Open("Korvane:srv1:127.0.0.1", &sh), 0);
  // Each thread alternates two messages whose replies differ in kind; a
  // reply read by the wrong thread would fail to match its request.
  // The capturing log keeps its lines without a lock: quiet during the run.
  Log_t* quiet = LogSetCurrent(nullptr);
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        failures[t] += pgn_send_open_server_message(nullptr, sh, nullptr) != 0;
        failures[t] += pgn_send_open_server_message(nullptr, sh, "nosuch") != PGN_ENXIO;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  LogSetCurrent(quiet);
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  EXPECT_EQ(pgn_close_server(sh), 0);
}

TEST_F(ServerSessionsTest, PathOptimisationPicksTheBestReachableInterface) {
  // One appliance's interfaces share its port: the first service takes a
  // free one, the others need addresses of the test's own where it is free.
  const std::string second = loopback_host::Pick({});
  ASSERT_FALSE(second.empty()) << "no free loopback address";
  Start(Base(second, 0));
  const std::vector<std::string> hosts = loopback_host::PickSeveral(4, {port_});
  ASSERT_EQ(hosts.size(), 4u) << "no free loopback addresses";
  const std::string &primary_host = hosts[0], &best = hosts[1], &silent = hosts[2],
                    &foreign = hosts[3];
  vexa::Config primary = Base(primary_host, port_);
  primary.interfaces = {primary_host + ":5", second + ":10", best + ":20",
                        silent + ":30",    // never answers
                        foreign + ":25"};  // another appliance
  primary.silent = {silent};
  Start(primary);
  Start(Base(best, port_));
  vexa::Config other = Base(foreign, port_);
  other.server_id = "box-2";
  Start(other);
  pgn_apo_set_probe_timeout("200");

  const std::string name = "Korvane:srv1:" + primary_host;
  server_handle_t* sh = nullptr;
  ASSERT_EQ(Open(name.c_str(), &sh), 0);
  EXPECT_EQ(Reached(sh), best);
  // The silent interface ranks first but is never tried.
  EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "APO: poll timed out with 1 connections left"), 1);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "to " + silent + "."), 0);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_WARNING, "APO: Expected server ID 626F782D31 at address " +
                                                   foreign + ", got 626F782D32."),
            1);
  EXPECT_EQ(pgn_close_server(sh), 0);

  pgn_apo_set_blacklist(best.c_str());
  ASSERT_EQ(Open(name.c_str(), &sh), 0);
  EXPECT_EQ(Reached(sh), second);
  EXPECT_EQ(pgn_close_server(sh), 0);
  EXPECT_EQ(OSTHandleCount, 0);
}

}  // namespace server_sessions_test
}  // namespace
