// LSU operations through the plug-in's host entries against the simulator:
// the LSU list from open to its end and a refused close, labels cut to the
// appliance's length, properties in both layouts with the used percentage,
// replication partners (prefixed names, slot counts, more partners than
// slots, a failing walk still closed) and retention properties. The
// simulator's message counters show what was sent.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugin/common/pgn_log_capture.h"
#include "plugin/stspi/pgn_apo.h"
#include "plugin/stspi/pgn_init.h"
#include "plugin/stspi/pgn_server.h"
#include "plugin/stspi/pgn_workers.h"
#include "plugin/stspi/stspi_entry.h"
#include "plugin/xcomm/resolver_testing.h"
#include "plugin/xcomm/xcomm_testing.h"
#include "testsupport/loopback_host.h"
#include "tools/appliance/vexa_sim.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace lsu_ops_sim_test {

// Runs the plug-in's entry functions in the same process as a simulated appliance that listens on
// a loopback address. The fixture starts the simulator from SimConfig, points the plug-in at its
// port and opens one server handle, and the tests build LSU records on that handle. They then
// compare return codes, the structures handed back, captured log lines and the message numbers the
// simulator recorded. Failures are provoked by queueing a one-shot fault for one message number
// before the call. The plug-in's counters and port are process-wide, so SetUp sets them before the
// first open and TearDown puts them back or to zero. The last test needs no simulator and checks
// only the parser behind SimConfig's settings.
constexpr uint32_t kOpenList = 0x20000007u, kCloseList = 0x20000008u, kListLsu = 0x20000009u,
                   kReplOpen = 0x20000025u, kReplList = 0x20000026u, kReplClose = 0x20000027u;

// The simulator's LSUs: lsu1 a quarter full with partners on both sides
// and retention, lsu2 without capacity, lsu3 with more sources than a host
// gives slots for, lsu4 without partners, lsu5 with a partner of an
// unknown kind. The service listens on `host`.
vexa::Config SimConfig(const std::string& host) {
  vexa::Config cfg;
  cfg.bind_host = host;
  cfg.port = 0;
  cfg.users = {{"admin", "secret"}};
  cfg.server_name = "srv1";
  // The order matters: the list test expects the names back in exactly this sequence. Capacity and
  // used follow the name, and an entry with only a name keeps the defaults for both.
  cfg.lsus = {{"lsu1", 1000, 250}, {"lsu2", 0, 0}, {"lsu3"}, {"lsu4"}, {"lsu5"}};
  std::string error;
  // A partner's kind may be a word or a number, with 1 for a source and 2 for a target. On lsu3
  // the third source, d, comes after the target c, so the walk has to go on past a full source
  // array and still sort later records correctly.
  for (const char* setting : {
           "lsu_worm=lsu1:5:86400:604800",
           "repl_partner=lsu1:source:srv:host:plsu",
           "repl_partner=lsu1:target:tgt:h2:tlsu",
           "repl_partner=lsu3:1:a:x1:s1",
           "repl_partner=lsu3:1:b:x2:s2",
           "repl_partner=lsu3:2:c:x3:t1",
           "repl_partner=lsu3:1:d:x4:s3",
           "repl_partner=lsu5:7:e:x5:u1",
       }) {
    // Only the first '=' splits key from value; the colons in the value are left for
    // apply_setting. The check is an EXPECT because a gtest ASSERT cannot be used in a function
    // that returns a value.
    const std::string s = setting;
    const size_t eq = s.find('=');
    EXPECT_TRUE(vexa::apply_setting(s.substr(0, eq), s.substr(eq + 1), &cfg, &error)) << error;
  }
  return cfg;
}

class LsuOpsSimTest : public ::testing::Test {
 protected:
  xcomm_testing::NoDelay no_delay_;  // first: before anything connects
  void SetUp() override {
    // These process-wide counters are set directly instead of through an init call. Starting
    // OSTHandleCount at 0 is what lets the tests expect exact numbers: 1 after the fixture's open,
    // 2 once a list is open as well.
    pgnInitCount = 1;
    OSTHandleCount = 0;
    pgnApiVersion = 12;
    host_ = loopback_host::Pick();
    ASSERT_FALSE(host_.empty()) << "no free loopback address";
    sim_ = std::make_unique<vexa::Service>(SimConfig(host_));
    ASSERT_EQ(sim_->start(), 0);
    // Both setters hand back the former value, which TearDown restores. They must run after
    // start(), when the simulator's port is known, and before Open(), because the server name
    // carries an address but no port.
    previous_port_ = pgn_set_server_port(sim_->port());
    previous_probe_port_ = pgn_apo_set_probe_port(sim_->port());
    sh_ = Open();
    ASSERT_NE(sh_, nullptr);
  }
  void TearDown() override {
    // Handles are closed while the simulator still runs, since closing is expected to succeed.
    // gtest calls TearDown even when SetUp stopped at a fatal assertion, so sim_ may still be null
    // here and servers_ may be empty.
    for (server_handle_t* sh : servers_) EXPECT_EQ(pgn_close_server(sh), 0);
    if (sim_ != nullptr) sim_->stop();
    pgn_set_server_port(previous_port_);
    pgn_apo_set_probe_port(previous_probe_port_);
    pgnInitCount = 0;
    OSTHandleCount = 0;
  }

  server_handle_t* Open() {
    sts_cred_t cred;
    memset(&cred, 0, sizeof(cred));
    // The credential is two strings back to back, each with its NUL: "admin" takes bytes 0 to 4,
    // byte 5 is zero from the memset, "secret" takes bytes 6 to 11 and byte 12 is zero, which
    // makes 13. User and password must match cfg.users in SimConfig.
    cred.cr_len = 13;
    memcpy(cred.cr_data, "admin", 5);
    memcpy(cred.cr_data + 6, "secret", 6);
    server_handle_t* sh = nullptr;
    const std::string name = "Korvane:srv1:" + host_;
    EXPECT_EQ(pgn_open_server(&session_, name.c_str(), &cred, 0, &sh, nullptr), 0);
    // A handle is recorded as soon as it exists, so TearDown closes it even if the test fails
    // later. A test must therefore not close it itself.
    if (sh != nullptr) servers_.push_back(sh);
    return sh;
  }
  stsp_lsu_t Lsu(const std::string& name, server_handle_t* sh = nullptr) const {
    stsp_lsu_t l;
    memset(&l, 0, sizeof(l));
    // Without an explicit handle the record refers to the fixture's own server, so this is to be
    // called only after SetUp has filled sh_.
    l.sl_server_handle = sh != nullptr ? sh : sh_;
    snprintf(l.sl_lsu_name, sizeof(l.sl_lsu_name), "%s", name.c_str());
    return l;
  }
  // The messages the simulator received from now on (Since(Mark())).
  size_t Mark() const { return sim_->stats().messages.size(); }
  std::vector<uint32_t> Since(size_t mark) const {
    // The one local copy supplies both iterators, so they belong to the same vector. The mark must
    // come from an earlier Mark() on the same simulator, or it could lie past the end.
    const std::vector<uint32_t> all = sim_->stats().messages;
    return std::vector<uint32_t>(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
  }

  LogCapture log_;
  sts_session_t session_{};
  std::string host_;  // the service's address, the test's own
  std::unique_ptr<vexa::Service> sim_;
  std::vector<server_handle_t*> servers_;
  server_handle_t* sh_ = nullptr;
  int previous_port_ = 0, previous_probe_port_ = 0;
};

TEST_F(LsuOpsSimTest, ListWalksTheLsusToTheEnd) {
  const struct {
    const char* def;  // the definition's LSU name; NULL: no definition
    int all_lsus;
    std::vector<std::string> names;
  } cases[] = {
      {nullptr, 1, {"lsu1", "lsu2", "lsu3", "lsu4", "lsu5"}},
      {"lsu2", 0, {"lsu2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.def == nullptr ? "(no definition)" : c.def);
    // The log counts below are per case, so lines from the previous round have to go first.
    LogCapture::lines().clear();
    const size_t mark = Mark();
    sts_lsu_def_v11_t def;
    memset(&def, 0, sizeof(def));
    def.lsu_version = 11;
    if (c.def != nullptr) snprintf(def.lsu.lsu_name, sizeof(def.lsu.lsu_name), "%s", c.def);
    stsp_lsu_list* list = nullptr;
    // A null definition asks for all LSUs and shows up as all_lsus=1 in the log; a definition
    // naming one LSU gives all_lsus=0 and a list of one.
    ASSERT_EQ(stspi_open_lsu_list_v11(sh_, c.def == nullptr ? nullptr : &def, &list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(OSTHandleCount, 2);  // the server and the list
    EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "Send ost_open_lsu_list_request with all_lsus=" +
                                                   std::to_string(c.all_lsus)),
              1);
    std::vector<std::string> got;
    char name[STS_MAX_LSUNAME];
    int rc;
    while ((rc = stspi_list_lsu(list, name)) == 0) got.push_back(name);
    EXPECT_EQ(rc, 2060013);
    EXPECT_EQ(got, c.names);
    // Past the end it stays at the end, quietly.
    EXPECT_EQ(stspi_list_lsu(list, name), 2060013);
    EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "EXIT pgn_list_lsu: (no more entries:2060013)"), 2);
    EXPECT_EQ(LogCapture::CountLevel(PGN_LOG_ERROR), 0);
    ASSERT_EQ(stspi_close_lsu_list(list), 0);
    EXPECT_EQ(OSTHandleCount, 1);
    std::vector<uint32_t> want = {kOpenList};
    // One list message goes out per name, plus one that finds the end and one for the repeated
    // call past it. Five names make seven messages, so the end is asked of the server again and
    // not remembered by the handle.
    want.insert(want.end(), c.names.size() + 2, kListLsu);
    want.push_back(kCloseList);
    EXPECT_EQ(Since(mark), want);
  }
}

TEST_F(LsuOpsSimTest, RefusedCloseKeepsTheHandleForASecondClose) {
  stsp_lsu_list* list = nullptr;
  ASSERT_EQ(stspi_open_lsu_list_v11(sh_, nullptr, &list), 0);
  vexa::Fault busy;
  busy.msg = kCloseList;
  busy.kind = vexa::FaultKind::kStatus;
  busy.value = vexa::sts(5);
  // The fault is used up by the first close, which is why the second one gets through.
  busy.count = 1;
  sim_->add_fault(busy);
  // A status the server sends comes back to the host as 2060000 plus its number, so sts(5) is
  // returned as 2060005, while the log shows the raw form 0x21E00005.
  EXPECT_EQ(stspi_close_lsu_list(list), 2060005);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "LSU List Reply 0x21E00005"), 1);
  // The refused close must not release the handle: the count stays at 2, for the server and the
  // list, and drops to 1 only after the close that succeeds.
  EXPECT_EQ(OSTHandleCount, 2);
  char name[STS_MAX_LSUNAME];
  EXPECT_EQ(stspi_list_lsu(list, name), 0);  // still usable
  EXPECT_EQ(stspi_close_lsu_list(list), 0);
  EXPECT_EQ(OSTHandleCount, 1);
}

TEST_F(LsuOpsSimTest, LabelIsSentAsItsFirst63Characters) {
  const std::string c63(63, 'q');
  // The lengths are 6, 63 and 70: well inside the limit, exactly on it, and beyond it. The same
  // LSU is relabelled each round, so every case also has to replace the label before it.
  const struct {
    std::string label, stored;
  } cases[] = {
      {"weekly", "weekly"},
      {c63, c63},
      {std::string(70, 'L'), std::string(63, 'L')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label.size());
    const stsp_lsu_t lsu = Lsu("lsu4");
    // Cutting the label is not an error. The call returns 0 for 70 characters too, and only
    // reading the properties back shows that 63 were kept.
    ASSERT_EQ(stspi_label_lsu_v9(&lsu, c.label.c_str()), 0);
    sts_lsu_info_v9_t info;
    memset(&info, 0, sizeof(info));
    ASSERT_EQ(stspi_get_lsu_prop_byname_v9(&lsu, &info), 0);
    EXPECT_EQ(std::string(info.lsu_def.lsu_text1024), c.stored);
  }
  const stsp_lsu_t missing = Lsu("nosuch");
  EXPECT_EQ(stspi_label_lsu_v9(&missing, "x"), 2060013);
}

TEST_F(LsuOpsSimTest, PropertiesInBothLayoutsWithTheUsedShare) {
  // The share is used against capacity, so 250 of 1000 gives 25%. With a capacity of 0 there is
  // nothing to divide by, and the line has to say 0%.
  const struct {
    const char* lsu;
    uint64_t capacity, used;
    const char* line;
  } cases[] = {
      {"lsu1", 1000, 250, "LSU (srv1/lsu1) Capacity: 1000, Used: 250 (25%)"},
      {"lsu2", 0, 0, "LSU (srv1/lsu2) Capacity: 0, Used: 0 (0%)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lsu);
    const stsp_lsu_t lsu = Lsu(c.lsu);
    LogCapture::lines().clear();
    sts_lsu_info_v9_t v9;
    memset(&v9, 0, sizeof(v9));
    ASSERT_EQ(stspi_get_lsu_prop_byname_v9(&lsu, &v9), 0);
    EXPECT_STREQ(v9.lsu_server, "srv1");
    EXPECT_STREQ(v9.lsu_def.lsu_name, c.lsu);
    EXPECT_EQ(v9.lsu_def.lsu_value2, 262144u);
    // Capacity sits in counter 0 and the used amount in counter 2, in this layout and in the
    // version-11 one below.
    EXPECT_EQ(v9.lsu_counters[0], c.capacity);
    EXPECT_EQ(v9.lsu_counters[2], c.used);
    EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "Get props for lsu (" + std::string(c.lsu) + ")"),
              1);
    EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, c.line), 1);

    // The version-11 layout: its leading word is the host's.
    LogCapture::lines().clear();
    sts_lsu_info_v11_t v11;
    memset(&v11, 0, sizeof(v11));
    // A nonzero marker is set after the memset, so that any write to this word by the plug-in
    // would be noticed.
    v11.lsu_version = 0xABCD;
    ASSERT_EQ(stspi_get_lsu_prop_byname_v11(&lsu, &v11), 0);
    EXPECT_EQ(v11.lsu_version, 0xABCDu);
    EXPECT_STREQ(v11.u.lsu_v11.lsu_server, "srv1");
    EXPECT_STREQ(v11.u.lsu_v11.lsu_def.lsu.lsu_name, c.lsu);
    EXPECT_EQ(v11.u.lsu_v11.lsu_counters[0], c.capacity);
    EXPECT_EQ(v11.u.lsu_v11.lsu_counters[2], c.used);
    EXPECT_EQ(
        LogCapture::Count(PGN_LOG_DEBUG, "Get props for lsu v11 (" + std::string(c.lsu) + ")"), 1);
    // The version-9 call logs this same line, so a count of 1 holds only because the capture was
    // cleared between the two calls.
    EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, c.line), 1);
  }
  const stsp_lsu_t missing = Lsu("nosuch");
  sts_lsu_info_v9_t info;
  EXPECT_EQ(stspi_get_lsu_prop_byname_v9(&missing, &info), 2060013);
}

TEST_F(LsuOpsSimTest, ReplicationPartners) {
  const std::string kUntouched = "host's own";
  // The expected messages are an open, one list message per partner, one more that finds the end,
  // and a close. lsu1 has two partners and so three list messages. lsu3 has four and so five,
  // because the walk continues after the slots are full in order to count what it drops: a and b
  // fill the two source slots, c takes the target slot, and d is the one dropped source. An
  // unknown kind or a failed list message stops the walk at once but still sends the close. A
  // refused open leaves nothing to close, and a call without slots sends nothing.
  const struct {
    const char* what;
    const char* lsu;
    uint32_t sources, targets;
    uint32_t fault_msg;  // 0: none
    int rc;
    std::vector<std::string> source_servers, target_servers;  // what the slots hold after
    std::vector<uint32_t> sent;
    const char* warning;  // the dropped-records line, or NULL
  } cases[] = {
      {"both kinds, with room",
       "lsu1",
       2,
       2,
       0,
       0,
       {"Korvane:srv:host", kUntouched},
       {"Korvane:tgt:h2", kUntouched},
       {kReplOpen, kReplList, kReplList, kReplList, kReplClose},
       nullptr},
      {"sources only asked for",
       "lsu1",
       2,
       0,
       0,
       0,
       {"Korvane:srv:host", kUntouched},
       {kUntouched, kUntouched},
       {kReplOpen, kReplList, kReplList, kReplList, kReplClose},
       "dropped 0 source and 1 target records beyond the 2 source and 0 target slots"},
      {"no slots at all", "lsu1", 0, 0, 0, 2060001, {kUntouched}, {kUntouched}, {}, nullptr},
      {"no partners",
       "lsu4",
       2,
       2,
       0,
       0,
       {kUntouched, kUntouched},
       {kUntouched, kUntouched},
       {kReplOpen, kReplList, kReplClose},
       nullptr},
      {"more sources than slots",
       "lsu3",
       2,
       1,
       0,
       0,
       {"Korvane:a:x1", "Korvane:b:x2", kUntouched},
       {"Korvane:c:x3", kUntouched},
       {kReplOpen, kReplList, kReplList, kReplList, kReplList, kReplList, kReplClose},
       "dropped 1 source and 0 target records beyond the 2 source and 1 target slots"},
      {"a partner of an unknown kind",
       "lsu5",
       1,
       1,
       0,
       2060022,
       {kUntouched},
       {kUntouched},
       {kReplOpen, kReplList, kReplClose},
       nullptr},
      {"the walk fails, the list is still closed",
       "lsu1",
       2,
       2,
       kReplList,
       2060031,
       {kUntouched},
       {kUntouched},
       {kReplOpen, kReplList, kReplClose},
       nullptr},
      {"the close fails",
       "lsu4",
       1,
       1,
       kReplClose,
       2060031,
       {kUntouched},
       {kUntouched},
       {kReplOpen, kReplList, kReplClose},
       nullptr},
      {"no such LSU", "nosuch", 1, 1, 0, 2060013, {kUntouched}, {kUntouched}, {kReplOpen}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture::lines().clear();
    if (c.fault_msg != 0) {
      vexa::Fault full;
      full.msg = c.fault_msg;
      full.kind = vexa::FaultKind::kStatus;
      // Status 31 reaches the host as 2060031. With a count of 1 it hits the first list message,
      // before any slot is filled, or the only close.
      full.value = vexa::sts(31);
      full.count = 1;
      sim_->add_fault(full);
    }
    // The arrays may hold more slots than offered: those stay as the host
    // left them.
    std::vector<sts_lsu_repl_prop_t> source(c.source_servers.size()),
        target(c.target_servers.size());
    // Each slot starts with a recognisable server name, so the comparison shows both what was
    // written and what was left alone, including slots beyond the number offered to the call.
    for (auto* v : {&source, &target}) {
      for (sts_lsu_repl_prop_t& p : *v) {
        memset(&p, 0, sizeof(p));
        snprintf(p.lrp_server, sizeof(p.lrp_server), "%s", kUntouched.c_str());
      }
    }
    const stsp_lsu_t lsu = Lsu(c.lsu);
    // The mark is taken just before the call, so that only this call's messages are compared with
    // the expected sequence.
    const size_t mark = Mark();
    EXPECT_EQ(stspi_get_lsu_replication_prop_v11(&lsu, c.sources, source.data(), c.targets,
                                                 target.data()),
              c.rc);
    EXPECT_EQ(Since(mark), c.sent);
    for (size_t i = 0; i < source.size(); ++i) {
      EXPECT_EQ(std::string(source[i].lrp_server), c.source_servers[i]) << "source " << i;
    }
    for (size_t i = 0; i < target.size(); ++i) {
      EXPECT_EQ(std::string(target[i].lrp_server), c.target_servers[i]) << "target " << i;
    }
    // The level as a whole is counted as well as the text, so an unexpected warning fails the case
    // too.
    EXPECT_EQ(LogCapture::CountLevel(PGN_LOG_WARNING), c.warning != nullptr ? 1 : 0);
    if (c.warning != nullptr) {
      EXPECT_EQ(LogCapture::Count(PGN_LOG_WARNING, c.warning), 1);
    }
    if (c.rc == 2060022) {
      EXPECT_EQ(
          LogCapture::Count(PGN_LOG_ERROR,
                            "List reply with LSU replication props contains unexpected type: 7"),
          1);
    }
    // No fault may carry over into the next case, even if the call never sent the message it was
    // meant for.
    sim_->clear_faults();
  }
  // The partner LSUs travel with the names.
  sts_lsu_repl_prop_t source, target;
  const stsp_lsu_t lsu1 = Lsu("lsu1");
  // The two records are not initialised, so their contents mean something only if the call
  // succeeds. The ASSERT stops the test before the strings are read otherwise.
  ASSERT_EQ(stspi_get_lsu_replication_prop_v11(&lsu1, 1, &source, 1, &target), 0);
  EXPECT_STREQ(source.lrp_lsu, "plsu");
  EXPECT_STREQ(target.lrp_lsu, "tlsu");
}

TEST_F(LsuOpsSimTest, RetentionProperties) {
  const stsp_lsu_t lsu1 = Lsu("lsu1");
  sts_lsu_worm_prop_t worm;
  // Filling the record with a nonzero byte makes a field the plug-in fails to write stand out. The
  // empty lw_user_info in particular has to be written, not merely left at zero.
  memset(&worm, 0x7f, sizeof(worm));
  ASSERT_EQ(stspi_get_lsu_worm_prop_byname(&lsu1, &worm), 0);
  EXPECT_EQ(worm.lw_worm_flags, 5u);
  EXPECT_EQ(worm.lw_indelible_minimum_interval, 86400);
  EXPECT_EQ(worm.lw_indelible_maximum_interval, 604800);
  EXPECT_STREQ(worm.lw_user_info, "");
  EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG,
                              "worm_flags=5, indelible_minimum_interval=86400, "
                              "indelible_maximum_interval=604800, user_info: \n\n"),
            1);

  // A missing LSU is only a warning; the host's record, never ended, is
  // not read past its end.
  const stsp_lsu_t missing = Lsu("nosuch");
  memset(&worm, 'z', sizeof(worm));
  EXPECT_EQ(stspi_get_lsu_worm_prop_byname(&missing, &worm), 2060013);
  // The capture still holds the lines of the successful call above; the counts stay exact because
  // the expected texts differ.
  EXPECT_EQ(LogCapture::Count(PGN_LOG_WARNING,
                              "OST_GET_LSU_WORM_PROP_BYNAME: Received error(2060013) from server"),
            1);
  // 2060013 is also the code that ends a list, so a missing LSU leaves the function with the same
  // "no more" wording.
  EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "EXIT pgn_get_lsu_worm_prop_byname: (no more"), 1);
}

// A reply whose header carries a status brings no record: each operation
// says so in its own words, and a missing list reply is the list's end.
TEST_F(LsuOpsSimTest, MissingReplies) {
  stsp_lsu_list* list = nullptr;
  // This list is opened before any fault is queued, because the list case in the table needs a
  // working handle.
  ASSERT_EQ(stspi_open_lsu_list_v11(sh_, nullptr, &list), 0);
  const stsp_lsu_t lsu1 = Lsu("lsu1");
  char name[STS_MAX_LSUNAME];
  sts_lsu_info_v9_t info;
  sts_lsu_repl_prop_t source, target;
  sts_lsu_worm_prop_t worm;
  stsp_lsu_list* second = nullptr;
  // The calls are stored as lambdas so that they run only after their fault is in place. Three
  // entries make the same replication call, and the faulted message number decides whether its
  // open, list or close step loses the reply.
  const struct {
    uint32_t msg;
    std::function<int()> call;
    int rc;
    const char* line;  // at ERROR; NULL: nothing at ERROR
  } cases[] = {
      {kOpenList, [&] { return stspi_open_lsu_list_v11(sh_, nullptr, &second); }, 2060019,
       "Reply for OST_OPEN_LSU_LIST is NULL"},
      {kListLsu, [&] { return stspi_list_lsu(list, name); }, 2060013, nullptr},
      {0x2000000Cu, [&] { return stspi_label_lsu_v9(&lsu1, "x"); }, 2060019,
       "Reply for OST_LABEL_LSU is NULL"},
      {0x2000000Au, [&] { return stspi_get_lsu_prop_byname_v9(&lsu1, &info); }, 2060019,
       "Reply with LSU properties is NULL"},
      {kReplOpen, [&] { return stspi_get_lsu_replication_prop_v11(&lsu1, 1, &source, 1, &target); },
       2060019, "Open reply with LSU replication props is NULL"},
      {kReplList, [&] { return stspi_get_lsu_replication_prop_v11(&lsu1, 1, &source, 1, &target); },
       2060019, "List reply with LSU replication props is NULL"},
      {kReplClose,
       [&] { return stspi_get_lsu_replication_prop_v11(&lsu1, 1, &source, 1, &target); }, 2060019,
       "Close reply with LSU replication props is NULL"},
      {0x2000004Fu, [&] { return stspi_get_lsu_worm_prop_byname(&lsu1, &worm); }, 2060019,
       "Reply for OST_GET_LSU_WORM_PROP_BYNAME is NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line != nullptr ? c.line : "list");
    LogCapture::lines().clear();
    vexa::Fault f;
    f.msg = c.msg;
    f.kind = vexa::FaultKind::kHeaderStatus;
    // The status in the header is 22, yet no case returns 2060022: an absent record is reported as
    // 2060019 whatever the header said, except in the list walk, where it reads as the end,
    // 2060013.
    f.value = vexa::sts(22);
    f.count = 1;
    sim_->add_fault(f);
    EXPECT_EQ(c.call(), c.rc);
    if (c.line != nullptr) {
      EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, c.line), 1);
    }
    // A failed open must not leave a counted handle behind, and the replication calls must not
    // leave one either.
    EXPECT_EQ(OSTHandleCount, 2);  // the server and the one list
    sim_->clear_faults();
  }
  // The failed open left the caller's pointer as it was. The first list still closes normally,
  // although one of its replies was missing.
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(stspi_close_lsu_list(list), 0);
}

TEST(LsuOpsSimSettings, RetentionAndPartnerKeys) {
  // A retention value needs a name, flags and two intervals, and an interval may be negative. A
  // partner value needs at least four parts: the LSU, the kind, a server that is not empty, and
  // the partner LSU.
  const struct {
    const char* key;
    const char* value;
    bool ok;
  } cases[] = {
      {"lsu_worm", "lsu1:3:-5:60", true},
      {"lsu_worm", "lsu1:3:5", false},
      {"lsu_worm", "lsu1:x:5:6", false},
      {"lsu_worm", ":3:5:6", false},
      {"repl_partner", "lsu1:target:srv:host:plsu", true},
      {"repl_partner", "lsu1:2:srv:p", true},
      {"repl_partner", "lsu1:sideways:srv:p", false},
      {"repl_partner", "lsu1:1:srv", false},
      {"repl_partner", "lsu1:1::p", false},
      {"lsu", "big:1000:250", true},
      {"lsu", "big:1000:x", false},
  };
  for (const auto& c : cases) {
    vexa::Config cfg;
    std::string error;
    EXPECT_EQ(vexa::apply_setting(c.key, c.value, &cfg, &error), c.ok) << c.key << " " << c.value;
    // The error text must be set on failure and stay empty on success, so callers can rely on
    // either sign.
    EXPECT_EQ(error.empty(), c.ok) << error;
  }
  vexa::Config cfg;
  std::string error;
  ASSERT_TRUE(vexa::apply_setting("repl_partner", "lsu1:target:srv:host:plsu", &cfg, &error));
  ASSERT_EQ(cfg.repl_partners.size(), 1u);
  EXPECT_EQ(cfg.repl_partners[0].type, 2);
  // The server name may itself contain a colon. The LSU and kind are taken from the front and the
  // partner LSU from the end, so "lsu1:target:srv:host:plsu" leaves "srv:host" in the middle.
  EXPECT_EQ(cfg.repl_partners[0].server, "srv:host");
  EXPECT_EQ(cfg.repl_partners[0].partner_lsu, "plsu");
  ASSERT_TRUE(vexa::apply_setting("lsu_worm", "lsu1:3:-5:60", &cfg, &error));
  EXPECT_EQ(cfg.lsu_worms[0].min_interval, -5);
  ASSERT_TRUE(vexa::apply_setting("lsu", "big:1000:250", &cfg, &error));
  // The new LSU is read from the end of the list, so the check does not depend on entries a
  // default Config might already hold.
  EXPECT_EQ(cfg.lsus.back().used, 250u);
}

}  // namespace lsu_ops_sim_test
}  // namespace
