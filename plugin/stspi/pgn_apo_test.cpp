/*
 * Drives path optimisation from its public entry point, with a fake appliance answering the MI
 * calls and real loopback sockets answering the connection probes. The fixture points the probe
 * port at the port its listeners share, so the kernel decides which addresses connect, time out or
 * refuse. The fixture's tests shape the fake's interface list, protocol and sites, open a session
 * and judge it by the address it reached, the sessions opened on the way and the captured log
 * lines. Probe port, time-out and blacklist are set through free functions and outlive a test, so
 * the fixture sets them before each one and resets them after.
 */
#include "plugin/stspi/pgn_apo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "plugin/common/pgn_log_capture.h"
#include "plugin/testing/pgn_wire_fake.h"
#include "plugin/xcomm/resolver_testing.h"
#include "testsupport/loopback_host.h"

namespace {

// Checks the ranking rule by rule. Weight 20 beats 10 although its cost of 9 is worse than 1; at
// equal weight, cost 1 beats 2. A full tie without a preferred address gives false, as a strict
// order must for equal elements. The last two rows show the preferred address breaking that tie
// from either side.
TEST(ApoOrder, WeightThenCostThenPreferred) {
  const struct {
    pgn_apo_interface_t a, b;
    const char* preferred;
    bool before;
  } cases[] = {
      {{"a", 20, 9}, {"b", 10, 1}, "", true},  {{"a", 10, 9}, {"b", 20, 1}, "", false},
      {{"a", 10, 1}, {"b", 10, 2}, "", true},  {{"a", 10, 1}, {"b", 10, 1}, "", false},
      {{"a", 10, 1}, {"b", 10, 1}, "a", true}, {{"b", 10, 1}, {"a", 10, 1}, "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pgn_apo_interface_order(c.a, c.b, c.preferred), c.before)
        << c.a.address << " " << c.b.address << " " << c.preferred;
  }
  EXPECT_EQ(pgn_apo_server_id_text(""), "<empty ID>");
  // The explicit length of 3 keeps the trailing zero byte, which a string built from a plain
  // literal would lose; the text would then end at 01AB.
  EXPECT_EQ(pgn_apo_server_id_text(std::string("\x01\xab\x00", 3)), "01AB00");
}

// Listening sockets on loopback addresses of the test's own sharing one
// port: reachable ones, one whose accept queue is full so that further
// connections never complete, and an address where nothing listens on it.
// The first takes a free port; the others are picked where that port is
// free, so that another run's listeners are never among them.
class Listeners {
 public:
  Listeners() {
    // Zero makes the first bind take a port of the kernel's choice. Listen stores that number, and
    // the later picks and binds depend on it, because probes use one port for all addresses.
    port_ = 0;
    reachable_ = loopback_host::Pick({});
    Listen(reachable_, 8);
    best_ = loopback_host::Pick({port_});
    Listen(best_, 8);
    silent_ = loopback_host::Pick({port_});
    // Nothing here calls accept, so a connection stays in the queue once made. On Linux a backlog
    // of 0 still admits one completed connection; filler_ takes that place, and the probes that
    // follow get no answer.
    Listen(silent_, 0);
    // Fill the silent listener's queue: later connection attempts hang.
    filler_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = Addr(silent_);
    EXPECT_EQ(connect(filler_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    // No Listen follows, so a probe of this address fails at once instead of running into the
    // time-out. It is picked last, when the other three addresses already hold the port and no
    // longer count as free.
    refusing_ = loopback_host::Pick({port_});
    EXPECT_FALSE(refusing_.empty()) << "no free loopback address";
  }
  ~Listeners() {
    for (int fd : fds_) close(fd);
    close(filler_);
  }
  int port() const { return port_; }
  const std::string& reachable() const { return reachable_; }  // answers
  const std::string& best() const { return best_; }            // answers
  const std::string& silent() const { return silent_; }        // never answers
  const std::string& refusing() const { return refusing_; }    // refuses

 private:
  sockaddr_in Addr(const std::string& ip) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    return sa;
  }
  void Listen(const std::string& ip, int backlog) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = Addr(ip);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0) << ip;
    EXPECT_EQ(listen(fd, backlog), 0);
    // True for the first listener alone. Reading the bound address back turns the kernel's choice
    // into the port number the rest of the class uses.
    if (port_ == 0) {
      socklen_t len = sizeof(sa);
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
      port_ = ntohs(sa.sin_port);
    }
    fds_.push_back(fd);
  }
  int port_;
  int filler_ = -1;
  std::vector<int> fds_;
  std::string reachable_, best_, silent_, refusing_;
};

class ApoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Several expectations count debug lines, which a higher log level would suppress.
    LogSetLevel(log_.log(), PGN_LOG_DEBUG);
    fake_.Use();
    fake_.sites["host1"].address = "127.0.0.1";
    // listeners_ is a member and so is built before SetUp runs; its port is already known here.
    previous_port_ = pgn_apo_set_probe_port(listeners_.port());
    pgn_apo_set_probe_timeout("150");
    pgn_apo_set_blacklist("");
  }
  // The port goes back to the value saved in SetUp; time-out and blacklist go back to fixed
  // values, 1000 and empty.
  void TearDown() override {
    pgn_apo_set_probe_port(previous_port_);
    pgn_apo_set_probe_timeout("1000");
    pgn_apo_set_blacklist("");
  }
  // Opens through path optimisation; the address the session reached.
  std::string Open() {
    int err = 0;
    ost_mi_client_t* c =
        pgn_apo_open_session("host1", 10002, nullptr, nullptr, "/usr/Korvane", false, &err);
    EXPECT_NE(c, nullptr);
    // A move opens a second session, so a count of one shows that the code under test closed the
    // one it gave up. The check has to come before the shutdown below.
    EXPECT_EQ(fake_.open_sessions.size(), 1u) << "exactly one session survives";
    if (c == nullptr) return "";
    // Read while the session is open. The shutdown that follows lets a test call Open again and
    // still find exactly one session.
    std::string reached = fake_.AddressOf(c);
    pgn_wire()->shutdown(c);
    return reached;
  }
  // The weights are set against reachability: the silent address (30) and the refusing one (25)
  // rank above the best reachable one (20), and the two entries that are not IPv4 rank highest
  // with 40. The primary address has the lowest weight, 5, so there is a reason to move away from
  // it.
  void Everything() {
    fake_.interfaces = {
        {"127.0.0.1", 5, 1},
        {listeners_.reachable(), 10, 1},
        {listeners_.best(), 20, 1},
        {listeners_.silent(), 30, 1},
        {listeners_.refusing(), 25, 1},
        {"bogus", 40, 1},
        {"::1", 40, 1},
    };
  }
  LogCapture log_;
  FakeAppliance fake_;
  Listeners listeners_;
  int previous_port_ = 0;
};

TEST_F(ApoTest, MovesToTheBestReachableInterface) {
  Everything();
  const std::string& best = listeners_.best();
  EXPECT_EQ(Open(), best);
  // The primary session opens first, by host name, then one session to the best candidate. The
  // address with weight 10 is not tried, because the first candidate already answered with the
  // right identifier.
  EXPECT_EQ(fake_.sessions_opened, (std::vector<std::string>{"host1", best}));
  EXPECT_EQ(LogCapture::Count(PGN_LOG_INFO,
                              "APO: Connection to host1 has been redirected to " + best + "."),
            1);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "is not an IPv4 address, skipped."), 2);
  // Each entry reads address, cost, weight: cost 1 and weight 20 come before cost 1 and weight 10.
  EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "Prioritized IPs: " + best + ": 1: 20,  " +
                                                 listeners_.reachable() + ": 1: 10."),
            1);
}

TEST_F(ApoTest, SkipsBlacklistedAndForeignInterfaces) {
  Everything();
  const std::string& best = listeners_.best();
  // An entry names a whole address: a prefix of one excludes nothing.
  const std::string blacklist = best + ", " + best.substr(0, best.rfind('.') + 1);
  pgn_apo_set_blacklist(blacklist.c_str());
  EXPECT_EQ(Open(), listeners_.reachable());
  EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "APO: blacklist excluded " + best + "."), 1);

  pgn_apo_set_blacklist("");
  fake_.sessions_opened.clear();
  // The session to this address opens, but its identifier differs, so the next candidate is taken.
  // The log shows identifiers as hexadecimal bytes: "other" is 6F 74 68 65 72.
  fake_.sites[best].server_id = "other";
  EXPECT_EQ(Open(), listeners_.reachable());
  EXPECT_EQ(LogCapture::Count(PGN_LOG_WARNING, "APO: Expected server ID 01AB at address " + best +
                                                   ", got 6F74686572."),
            1);
  // A candidate whose session cannot open is passed over silently.
  fake_.sites[best].opens = false;
  EXPECT_EQ(Open(), listeners_.reachable());
}

TEST_F(ApoTest, StaysOnThePrimaryAddress) {
  // Each row ends on the primary address for a different reason, named by its log line: blacklist
  // by wildcard, host name or address, protocol 9 (the highest that is refused), a primary that
  // wins a tie at weight 10 and cost 1, no candidates, a candidate that does not answer, and a
  // failing list call.
  const struct {
    const char* blacklist;
    uint32_t mi_protocol;
    std::vector<FakeAppliance::Interface> interfaces;
    int interfaces_rc;
    const char* line;
  } cases[] = {
      {"*", 10, {}, 0, "APO: Path optimization is disabled by our configuration."},
      {"10.0.0.1,*", 10, {}, 0, "APO: Path optimization is disabled by our configuration."},
      {"host1", 10, {}, 0, "APO: Path optimization for host1 is disabled by our configuration."},
      {"127.0.0.1",
       10,
       {},
       0,
       "APO: Path optimization for host1 (127.0.0.1) is disabled by our configuration."},
      {"", 9, {}, 0, "APO: Not attempting path optimization for host1, MI proto 9"},
      {"",
       10,
       {{"127.0.0.1", 10, 1}, {listeners_.reachable(), 10, 1}},
       0,
       "APO: Primary IP 127.0.0.1 is obviously best. Ignoring others."},
      {"", 10, {}, 0, "APO: Prioritized IPs:."},
      {"", 10, {{listeners_.silent(), 30, 1}}, 0, "APO: poll timed out with 1 connections left"},
      {"", 10, {}, 5, "No server support? Will stick with primary address host1."},
  };
  for (const auto& c : cases) {
    // Lines and sessions pile up within one test; without clearing them a row would count those of
    // the rows before it.
    LogCapture::lines().clear();
    fake_.mi_sent.clear();
    fake_.sessions_opened.clear();
    pgn_apo_set_blacklist(c.blacklist);
    fake_.mi_protocol = c.mi_protocol;
    fake_.interfaces = c.interfaces;
    fake_.interfaces_rc = c.interfaces_rc;
    EXPECT_EQ(Open(), "127.0.0.1") << c.line;
    // One session opened means that no redirect was even tried, not merely that one was given up.
    EXPECT_EQ(fake_.sessions_opened.size(), 1u) << c.line;
    int found = 0;
    for (const auto& l : LogCapture::lines()) found += l.second.find(c.line) != std::string::npos;
    EXPECT_EQ(found, 1) << c.line;
  }
  // Any other failure of the list is a warning.
  LogCapture::lines().clear();
  fake_.interfaces_rc = 0;
  // Here the call itself succeeds and the reply carries the error. 0x21E00016 is 568328214 in
  // decimal, the number the warning shows. Blacklist, protocol and the empty list carry over from
  // the table's last row.
  fake_.interfaces_status = static_cast<int32_t>(0x21E00016u);
  EXPECT_EQ(Open(), "127.0.0.1");
  EXPECT_EQ(LogCapture::Count(PGN_LOG_WARNING, "APO: Error 568328214 attempting to get server IP"),
            1);
}

TEST_F(ApoTest, NoSessionWithoutThePrimary) {
  fake_.sites["host1"].opens = false;
  int err = 0;
  // Called directly because Open expects a session. Without a primary there is nothing to fall
  // back on, so the code of the failed open reaches the caller unchanged.
  EXPECT_EQ(pgn_apo_open_session("host1", 10002, nullptr, nullptr, "", false, &err), nullptr);
  EXPECT_EQ(err, -712);
}

}  // namespace
