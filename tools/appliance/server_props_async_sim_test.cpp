// Server properties, asynchronous operations, the ioctl, image retention
// (WORM) and the image-level administrator alert, through the plug-in's
// workers against the simulator in this process (its counters show what was
// sent). Waits sleep on the fake clock only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "plugin/common/pgn_config.h"
#include "plugin/common/pgn_log_capture.h"
#include "plugin/common/pgn_time.h"
#include "plugin/messages/ost_defcopy.h"
#include "plugin/stspi/pgn_apo.h"
#include "plugin/stspi/pgn_image.h"
#include "plugin/stspi/pgn_init.h"
#include "plugin/stspi/pgn_server.h"
#include "plugin/stspi/pgn_reply.h"
#include "plugin/stspi/pgn_workers.h"
#include "plugin/xcomm/resolver_testing.h"
#include "plugin/xcomm/xcomm_testing.h"
#include "testsupport/loopback_host.h"
#include "tools/appliance/vexa_sim.h"

namespace {
namespace server_props_async_sim_test {

constexpr uint32_t kRunning = 0x21E00005u;

// A function-local static shared by every test in the process, so SetUp empties it before each
// one. Tests compare the whole list, which checks both the number of sleeps and their lengths.
std::vector<double>& Slept() {
  static std::vector<double> s;
  return s;
}
// Starts at 1000 and only moves forward through FakeSleep. It isn't reset between tests, so a test
// should check the recorded sleeps and not an absolute time.
double& Now() {
  static double now = 1000;
  return now;
}
// Recording the sleep isn't enough: the clock has to move by the same amount, or code that waits
// for a deadline would never see it arrive. Three sleeps of 5 take a clock at 1000 to 1015 without
// real delay.
void FakeSleep(double s) {
  Slept().push_back(s);
  Now() += s;
}
double FakeClock() { return Now(); }

// Gives each test its own loopback address, hooked time and saved global state. A test builds a
// config with Base, passes it to Start, then opens servers through Server. Handles and image
// records are remembered so that TearDown can release them even when an assertion ends the test
// early.
class ServerAsyncSimTest : public ::testing::Test {
 protected:
  xcomm_testing::NoDelay no_delay_;  // first: before anything connects
  void SetUp() override {
    saved_config_ = pgn_config;
    // The plug-in's globals are set directly here, with no init call. TearDown puts both counts
    // back to 0 so that nothing leaks into the next test.
    pgnInitCount = 1;
    OSTHandleCount = 0;
    pgnApiVersion = 12;
    Slept().clear();
    pgn_set_sleep_hook(FakeSleep);
    pgn_set_clock_hook(FakeClock);
    host_ = loopback_host::Pick();
    ASSERT_FALSE(host_.empty()) << "no free loopback address";
  }
  void TearDown() override {
    for (pgn_image_t* ih : images_) free(ih);
    for (server_handle_t* sh : servers_) {
      // A server with a pending operation refuses to close with 2060005. A test that stopped
      // halfway may leave the count above 0, so it is forced down before the close, which must run
      // while the simulator is still up.
      sh->refcnt = 0;
      EXPECT_EQ(pgn_close_server(sh), 0);
    }
    if (sim_ != nullptr) sim_->stop();
    // If SetUp or Start failed early, no earlier ports were recorded, and restoring would set both
    // ports to 0.
    if (ports_saved_) {
      pgn_set_server_port(previous_port_);
      pgn_apo_set_probe_port(previous_probe_port_);
    }
    pgn_set_sleep_hook(nullptr);
    pgn_set_clock_hook(nullptr);
    pgn_config = saved_config_;
    pgnInitCount = 0;
    OSTHandleCount = 0;
  }

  vexa::Config Base() const {
    vexa::Config cfg;
    cfg.bind_host = host_;
    // Port 0 lets the system choose a free port. The real number is known only after the service
    // has started, which is why Start reads it back from the simulator.
    cfg.port = 0;
    cfg.users = {{"admin", "secret"}};
    cfg.lsus = {{"lsu1", 1ull << 40}, {"lsu2", 1ull << 40}};
    return cfg;
  }
  // May be called several times in a test, once for each simulator. A failed ASSERT here returns
  // from Start only, not from the calling test.
  void Start(const vexa::Config& cfg) {
    sim_ = std::make_unique<vexa::Service>(cfg);
    ASSERT_EQ(sim_->start(), 0);
    const int port = pgn_set_server_port(sim_->port());
    const int probe = pgn_apo_set_probe_port(sim_->port());
    // Only the first call's return values are the ports from before the test. On a second Start
    // the setters return the previous simulator's port, which must not replace them.
    if (!ports_saved_) {
      previous_port_ = port;
      previous_probe_port_ = probe;
      ports_saved_ = true;
    }
  }
  std::string Name() const { return "Korvane:srv1:" + host_; }
  // Opens a server and registers it for TearDown. A test that closes the handle itself has to
  // clear servers_ first, or TearDown would close it a second time. May return null, so callers
  // assert on the result.
  server_handle_t* Server() {
    sts_cred_t cred;
    memset(&cred, 0, sizeof(cred));
    cred.cr_len = 1;
    // The buffer holds two strings back to back: "admin" at offsets 0 to 4, the terminator left by
    // memset at 5, then "secret" from 6. Without the memset neither string would be terminated.
    memcpy(cred.cr_data, "admin", 5);
    memcpy(cred.cr_data + 6, "secret", 6);
    server_handle_t* sh = nullptr;
    EXPECT_EQ(pgn_open_server(&session_, Name().c_str(), &cred, 0, &sh, nullptr), 0);
    if (sh != nullptr) servers_.push_back(sh);
    return sh;
  }
  static stsp_lsu_t Lsu(server_handle_t* sh, const char* name = "lsu1") {
    stsp_lsu_t l;
    memset(&l, 0, sizeof(l));
    l.sl_server_handle = sh;
    snprintf(l.sl_lsu_name, sizeof(l.sl_lsu_name), "%s", name);
    return l;
  }
  // Uses the same fixed date as Def10, so a v9 definition can look up an image that a v10 call
  // created under the same base name.
  static sts_image_def_v9_t Def9(const char* base) {
    sts_image_def_v9_t d;
    memset(&d, 0, sizeof(d));
    snprintf(d.img_basename, sizeof(d.img_basename), "%s", base);
    strcpy(d.img_date, "1700000000");
    return d;
  }
  static sts_image_def_v10_t Def10(const char* base) {
    sts_image_def_v10_t d;
    memset(&d, 0, sizeof(d));
    d.img_version = 7;
    snprintf(d.img_basename, sizeof(d.img_basename), "%s", base);
    strcpy(d.img_date, "1700000000");
    return d;
  }
  // An image the appliance holds (OST_CREATE_IMAGE), and a plug-in image
  // record naming it, as an open image would.
  pgn_image_t* Image(server_handle_t* sh, const char* base, uint32_t img_flags = 0) {
    // The host's definition is converted to its message form before sending. The request holds a
    // shallow copy of m, so m may be freed only after the send has finished.
    sts_image_def_v9_t d = Def9(base);
    ost_image_def m;
    memset(&m, 0, sizeof(m));
    EXPECT_EQ(ostAllocImageDef(&m), 0);
    ostCopyImageDef(&d, &m, OST_COPY_TO_MSG);
    char lsu[] = "lsu1";
    ost_create_image_req req = {lsu, m, 0};
    void* raw = nullptr;
    EXPECT_EQ(pgn_sh_send(sh, OST_CREATE_IMAGE, &req, &raw), OST_LIB_OK);
    ostFreeImageDef(&m);
    // Zeroed, so every field not set below is 0 or null. Allocated with calloc because TearDown
    // releases the records with free.
    auto* ih = static_cast<pgn_image_t*>(calloc(1, sizeof(pgn_image_t)));
    ih->sh = sh;
    // The EXPECT above doesn't stop the test, so a failed create still reaches this line with no
    // reply. The record then gets id 0.
    ih->server_image_id = raw == nullptr ? 0 : static_cast<const ost_value_reply*>(raw)->value;
    ih->img_flags = img_flags;
    images_.push_back(ih);
    return ih;
  }
  // Counts messages of one type seen by the current simulator. The list is copied once so that
  // begin and end belong to the same vector. Each Start makes a new service, so counts begin again
  // at 0.
  size_t Sent(uint32_t msg) const {
    const std::vector<uint32_t> m = sim_->stats().messages;
    return static_cast<size_t>(std::count(m.begin(), m.end(), msg));
  }

  LogCapture log_;
  std::string host_;  // the service's address, the test's own
  std::unique_ptr<vexa::Service> sim_;
  pgn_config_t saved_config_;
  int previous_port_ = 0, previous_probe_port_ = 0;
  bool ports_saved_ = false;
  sts_session_t session_{};
  // Open handles that TearDown still has to close.
  std::vector<server_handle_t*> servers_;
  std::vector<pgn_image_t*> images_;
};

// Capabilities are packed 32 to a word, lowest bit first. Bit 481 is word 15, bit 1 (15 * 32 + 1),
// and bit 644 is word 20, bit 4.
bool Bit(const sts_server_info_t& info, uint32_t n) {
  return ((info.srv_capabilities[n / 32] >> (n % 32)) & 1u) != 0;
}

// Runs both message versions through both ways of asking, by open handle and by name. The two ways
// must give the same answer, so the expectations depend on the version alone.
TEST_F(ServerAsyncSimTest, PropertiesFollowTheMessageVersion) {
  struct Case {
    int ost_version;
    bool by_name;
  };
  for (const Case c : {Case{9, false}, Case{11, false}, Case{9, true}, Case{11, true}}) {
    SCOPED_TRACE(c.ost_version);
    SCOPED_TRACE(c.by_name);
    vexa::Config cfg = Base();
    cfg.ost_version = c.ost_version;
    cfg.max_connections = 17;
    // Mixes bits that both versions deliver (20, 40, 481, 644) with two, 5 and 21, that only the
    // version 9 path passes on. Bit 23 is left out on purpose, since the host sets it below.
    cfg.capabilities = {5, 20, 21, 40, 481, 644};
    cfg.switches[0] = 0;
    cfg.switches[1] = 1;
    cfg.switches[2] = 2;
    Start(cfg);
    sts_server_info_t info;
    memset(&info, 0, sizeof(info));
    info.srv_capabilities[0] = 1u << 23;  // the host's own bit, not in the reply
    if (c.by_name) {
      ASSERT_EQ(pgn_get_server_prop_byname(&session_, Name().c_str(), &info), 0);
    } else {
      server_handle_t* sh = Server();
      ASSERT_NE(sh, nullptr);
      ASSERT_EQ(pgn_get_server_prop(sh, &info), 0);
      // Cleared before the close so that TearDown doesn't touch this handle again.
      servers_.clear();
      EXPECT_EQ(pgn_close_server(sh), 0);
    }
    EXPECT_STREQ(info.srv_server, "srv1");
    EXPECT_STREQ(info.srv_text, "vexa-sim");
    EXPECT_EQ(info.srv_max_connections, 17u);
    EXPECT_EQ(info.srv_switches[0], 0u);
    EXPECT_EQ(info.srv_switches[1], 1u);
    EXPECT_EQ(info.srv_switches[2], 0u);  // only 1 counts as on
    for (uint32_t n : {20u, 40u, 481u, 644u}) EXPECT_TRUE(Bit(info, n)) << n;
    if (c.ost_version == 9) {
      // Every word as sent: the host's own bit is overwritten.
      EXPECT_TRUE(Bit(info, 5));
      EXPECT_TRUE(Bit(info, 21));
      EXPECT_FALSE(Bit(info, 23));
    } else {
      // Only bits this plug-in understands; the others are the host's.
      EXPECT_FALSE(Bit(info, 5));
      EXPECT_FALSE(Bit(info, 21));
      EXPECT_TRUE(Bit(info, 23));
    }
    sim_->stop();
    sim_.reset();
  }
}

TEST_F(ServerAsyncSimTest, PropertiesByNameNeedNoOpenAndNoLogin) {
  Start(Base());
  sts_server_info_t info;
  memset(&info, 0, sizeof(info));
  ASSERT_EQ(pgn_get_server_prop_byname(&session_, Name().c_str(), &info), 0);
  EXPECT_STREQ(info.srv_server, "srv1");
  EXPECT_EQ(Sent(OST_OPEN_SERVER), 0u);
  EXPECT_EQ(Sent(OST_CLOSE_SERVER), 0u);
  EXPECT_EQ(Sent(OST_AUTHENTICATE_CLIENT), 0u);
  EXPECT_EQ(Sent(OST_GET_SERVER_PROP_BYNAME), 1u);
  // The lookup by name leaves no open handle behind in the global count.
  EXPECT_EQ(OSTHandleCount, 0);

  // The two failures have different codes: a well-formed name for a server that isn't there, and a
  // string that doesn't parse as a name.
  const struct {
    std::string name;
    int rc;
  } refusals[] = {
      {"Korvane:other:" + host_, 2060038},  // not served there
      {"nonsense", 2060026},                // not a server name
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(pgn_get_server_prop_byname(&session_, r.name.c_str(), &info), r.rc) << r.name;
  }
}

// Follows one copy from start to finish. Starting it raises the server's refcnt to 1, a wait that
// finds it still running leaves the count alone, and the wait that reports completion lowers it to
// 0.
TEST_F(ServerAsyncSimTest, NonBlockingWaitThenCompletedWait) {
  Start(Base());
  server_handle_t* sh = Server();
  ASSERT_NE(sh, nullptr);
  Image(sh, "src");
  stsp_lsu_t lsu = Lsu(sh);
  sts_image_def_v10_t from = Def10("src"), to = Def10("copy");
  sts_opname_t set{};
  stsp_opid_t op = nullptr;
  ASSERT_EQ(pgn_async_copy_image_v11(nullptr, &to, &lsu, &from, &op, &set, 0), 0);
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(sh->refcnt, 1);
  // A pending operation holds the server open.
  EXPECT_EQ(pgn_close_server(sh), 2060005);

  sts_aio_result_t result{};
  // Two results are kept apart: the return value says whether the wait call worked, and
  // ar_aio_error gives the state of the operation. Here the call succeeds while the operation is
  // still busy (2060005). With blockflag 0 it returns at once and doesn't sleep.
  EXPECT_EQ(pgn_async_wait_v11(&session_, op, 0, &result), 0);
  EXPECT_EQ(result.ar_aio_error, 2060005);
  EXPECT_EQ(sh->refcnt, 1);
  EXPECT_EQ(pgn_async_wait_v11(&session_, op, 0, &result), 0);
  EXPECT_EQ(result.ar_aio_error, 0);
  EXPECT_EQ(sh->refcnt, 0);
  EXPECT_TRUE(Slept().empty());

  // Without a target LSU the copy stays in the source's LSU.
  sts_image_def_v9_t copy = Def9("copy");
  sts_image_info_v9_t info;
  EXPECT_EQ(pgn_get_image_prop_byname(&lsu, &copy, &info), 0);
}

TEST_F(ServerAsyncSimTest, WaitOutcomes) {
  const struct {
    const char* what;
    // How many waits the simulator answers with "still running" before the final answer. The
    // expected number of wait messages is therefore this plus one: 3 running answers give 4
    // messages and three sleeps of 5 s between them.
    uint32_t running_waits;
    uint32_t fail;
    uint32_t blockflag;
    int aio_error;
    size_t waits;
    std::vector<double> slept;
  } cases[] = {
      // An operation that takes 12 s: polled at 0, 5, 10 and 15 s.
      {"blocking", 3, 0, 1, 0, 4, {5, 5, 5}},
      {"no space", 0, 0x21E0001Fu, 0, 2060031, 1, {}},
      {"no space after a poll", 1, 0x21E0001Fu, 1, 2060031, 2, {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vexa::Config cfg = Base();
    cfg.async_running_waits = c.running_waits;
    cfg.async_fail = c.fail;
    Start(cfg);
    server_handle_t* sh = Server();
    ASSERT_NE(sh, nullptr);
    Image(sh, "src");
    stsp_lsu_t lsu = Lsu(sh), lsu2 = Lsu(sh, "lsu2");
    // The copy keeps the source's name, which works because it goes to another LSU.
    sts_image_def_v10_t from = Def10("src"), to = Def10("src");
    sts_opname_t set{};
    stsp_opid_t op = nullptr;
    ASSERT_EQ(pgn_async_copy_image_v11(&lsu2, &to, &lsu, &from, &op, &set, 0), 0);
    // The list is shared by all cases, so sleeps from earlier cases or from the setup calls must
    // not be counted as polling.
    Slept().clear();
    sts_aio_result_t result{};
    EXPECT_EQ(pgn_async_wait_v11(&session_, op, c.blockflag, &result), 0);
    EXPECT_EQ(result.ar_aio_error, c.aio_error);
    EXPECT_EQ(Sent(OST_ASYNC_WAIT_V11), c.waits);
    EXPECT_EQ(Slept(), c.slept);
    EXPECT_EQ(sh->refcnt, 0);
    servers_.clear();
    EXPECT_EQ(pgn_close_server(sh), 0);
    sim_->stop();
    sim_.reset();
  }
}

// Checks that a refused wait or cancel leaves the operation alone: its id remains usable and
// refcnt stays 1 until a cancel succeeds.
TEST_F(ServerAsyncSimTest, RefusedWaitsAndCancels) {
  Start(Base());
  server_handle_t* sh = Server();
  ASSERT_NE(sh, nullptr);
  Image(sh, "src");
  stsp_lsu_t lsu = Lsu(sh);
  sts_aio_result_t result{};
  EXPECT_EQ(pgn_async_wait_v11(&session_, nullptr, 0, &result), 2060001);
  EXPECT_EQ(result.ar_aio_error, 2060001);  // the call's own failure, in the result too
  EXPECT_EQ(pgn_async_cancel_v11(&session_, nullptr), 2060001);

  sts_image_def_v10_t from = Def10("src"), to = Def10("c1");
  sts_opname_t set{};
  stsp_opid_t op = nullptr;
  ASSERT_EQ(pgn_async_copy_image_v11(nullptr, &to, &lsu, &from, &op, &set, 0), 0);
  EXPECT_EQ(pgn_async_wait_v11(&session_, op, 0, nullptr), 2060001);

  // An id the appliance does not know: the failure is in the result as
  // well, and the host's id stays valid and counted.
  char saved[sizeof(op->opid)];
  // The real id is kept aside while the record carries a wrong one, then put back so that the same
  // operation can be cancelled properly.
  memcpy(saved, op->opid, sizeof(saved));
  snprintf(op->opid, sizeof(op->opid), "nosuch");
  EXPECT_EQ(pgn_async_wait_v11(&session_, op, 1, &result), 2060013);
  EXPECT_EQ(result.ar_aio_error, 2060013);
  EXPECT_EQ(pgn_async_cancel_v11(&session_, op), 2060013);
  EXPECT_EQ(sh->refcnt, 1);
  memcpy(op->opid, saved, sizeof(saved));

  EXPECT_EQ(pgn_async_cancel_v11(&session_, op), 0);
  EXPECT_EQ(sh->refcnt, 0);

  // A count already at 0 is never lowered below it.
  to = Def10("c2");
  ASSERT_EQ(pgn_async_copy_image_v11(nullptr, &to, &lsu, &from, &op, &set, 0), 0);
  // Forces a mismatch: an operation exists but the count says none does. The cancel must report
  // 2060022 and log an error instead of taking the count below 0.
  sh->refcnt = 0;
  EXPECT_EQ(pgn_async_cancel_v11(&session_, op), 2060022);
  EXPECT_EQ(sh->refcnt, 0);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "refcnt=0"), 1);
}

TEST_F(ServerAsyncSimTest, CopyRefusals) {
  Start(Base());
  server_handle_t* sh = Server();
  ASSERT_NE(sh, nullptr);
  stsp_lsu_t lsu = Lsu(sh), nolsu = Lsu(sh, "nosuch");
  sts_image_def_v10_t from = Def10("missing"), to = Def10("copy");
  sts_opname_t set{};
  // Starts as a non-null value so that the check for nullptr below proves the failed call cleared
  // it.
  stsp_opid_t op = reinterpret_cast<stsp_opid_t>(&set);
  EXPECT_EQ(pgn_async_copy_image_v11(nullptr, &to, &lsu, &from, &op, &set, 0), 2060013);
  EXPECT_EQ(op, nullptr);
  // From here the source exists, so the next refusal can come only from the unknown target LSU.
  Image(sh, "src");
  from = Def10("src");
  EXPECT_EQ(pgn_async_copy_image_v11(&nolsu, &to, &lsu, &from, &op, &set, 0), 2060013);
  EXPECT_EQ(pgn_async_copy_image_v11(nullptr, &to, &lsu, nullptr, &op, &set, 0), 2060001);
  EXPECT_EQ(pgn_async_copy_image_v11(nullptr, &to, &lsu, &from, nullptr, &set, 0), 2060001);
  // None of the refused copies may leave a count behind, or the server could not be closed.
  EXPECT_EQ(sh->refcnt, 0);
}

// With mi_version 3 every command tried is refused and nothing is registered. With 4 the
// registration goes through, while command 7 is still refused.
TEST_F(ServerAsyncSimTest, IoctlFollowsTheProtocolVersion) {
  constexpr int kAutoRegister = 35435038;
  const char* texts[5] = {"a0", "a1", "a2", "a3", "a4"};
  const struct {
    int mi;
    int cmd;
    int rc;
    uint64_t registrations;
  } cases[] = {
      {3, kAutoRegister, 2060001, 0}, {3, 35435039, 2060001, 0}, {3, 7, 2060001, 0},
      {4, kAutoRegister, 0, 1},       {4, 7, 2060001, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mi);
    SCOPED_TRACE(c.cmd);
    vexa::Config cfg = Base();
    cfg.mi_version = c.mi;
    Start(cfg);
    server_handle_t* sh = Server();
    ASSERT_NE(sh, nullptr);
    EXPECT_EQ(pgn_ioctl_v9(sh, c.cmd, texts), c.rc);
    EXPECT_EQ(sim_->stats().autorep_registrations, c.registrations);
    if (c.registrations != 0) {
      // The second and third texts change places between the caller's array and the message: a0,
      // a1, a2 arrive as a0, a2, a1.
      EXPECT_EQ(sim_->stats().last_autorep, "a0|a2|a1|a3|a4");
    }
    servers_.clear();
    EXPECT_EQ(pgn_close_server(sh), 0);
    sim_->stop();
    sim_.reset();
  }
}

TEST_F(ServerAsyncSimTest, IoctlArguments) {
  vexa::Config cfg = Base();
  cfg.mi_version = 4;
  Start(cfg);
  server_handle_t* sh = Server();
  ASSERT_NE(sh, nullptr);
  // No argument array: refused, never read.
  EXPECT_EQ(pgn_ioctl_v9(sh, 35435038, nullptr), 2060001);
  EXPECT_EQ(pgn_ioctl_v9(sh, 35435039, nullptr), 2060001);
  // A missing text goes as an empty one.
  const char* texts[5] = {"a0", nullptr, "a2", "a3", "a4"};
  EXPECT_EQ(pgn_ioctl_v9(sh, 35435038, texts), 0);
  // The missing text is the caller's second, which travels in third place, so the empty field
  // stands between a2 and a3.
  EXPECT_EQ(sim_->stats().last_autorep, "a0|a2||a3|a4");
  EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "Call autorep register for (a2(a3)/ -> srv1/a0)"), 1);

  // The detached event is the events module's: the ioctl hands it the
  // three words (a payload of total 0, which no worker may send).
  struct {
    const char* name;
    uint64_t total;
    uint32_t count;
    void* images;
  } payload = {"dup", 0, 0, nullptr};
  sts_uint64_t event_id = 77;
  // The argument array is untyped: the first word carries the number 1 itself, cast to a pointer,
  // while the other two are addresses. Event_id starts at 77 so that a write by the refused call
  // would show.
  void* words[3] = {reinterpret_cast<void*>(uintptr_t{1}), &payload, &event_id};
  EXPECT_NE(pgn_ioctl_v9(sh, 35435039, words), 0);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "ENTER pgn_add_detached_event"), 1);
  EXPECT_EQ(event_id, 77u);
}

// Each value is set through one form of the call and read through another, by image record or by
// name, which shows that both reach the same image.
TEST_F(ServerAsyncSimTest, WormRoundTrips) {
  Start(Base());
  server_handle_t* sh = Server();
  ASSERT_NE(sh, nullptr);
  pgn_image_t* ih = Image(sh, "img");
  stsp_lsu_t lsu = Lsu(sh);
  sts_image_def_v9_t def = Def9("img");

  ASSERT_EQ(pgn_set_image_worm_prop_byname(&lsu, &def, 3, 100), 0);
  sts_image_worm_prop_t w;
  memset(&w, 0, sizeof(w));
  ASSERT_EQ(pgn_get_image_worm_prop(ih, &w), 0);
  EXPECT_EQ(w.iw_worm_flags, 3);
  EXPECT_EQ(w.iw_existence_interval, 100);
  // The caller supplies only the 100. The simulator answers with 101 and 102 for the other two
  // intervals, so fields mixed up in the conversion would be noticed.
  EXPECT_EQ(w.iw_immutable_interval, 101);
  EXPECT_EQ(w.iw_indelible_end_interval, 102);
  EXPECT_STREQ(w.iw_worm_text, "interval=100");

  ASSERT_EQ(pgn_set_image_worm_prop(ih, 1, 500), 0);
  ASSERT_EQ(pgn_get_image_worm_prop_byname(&lsu, &def, &w), 0);
  EXPECT_EQ(w.iw_worm_flags, 1);
  EXPECT_EQ(w.iw_existence_interval, 500);

  // The asynchronous set hands out an operation that holds the server.
  sts_opname_t set{};
  strcpy(set.op_name, "set1");
  stsp_opid_t op = nullptr;
  ASSERT_EQ(pgn_async_set_image_worm_prop_byname(&lsu, &def, &op, 2, 900, 0, set), 0);
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(sh->refcnt, 1);
  sts_aio_result_t result{};
  // A blocking wait, so it keeps polling through any "still running" answer. The new values are
  // read only after it reports completion.
  ASSERT_EQ(pgn_async_wait_v11(&session_, op, 1, &result), 0);
  EXPECT_EQ(result.ar_aio_error, 0);
  EXPECT_EQ(sh->refcnt, 0);
  ASSERT_EQ(pgn_get_image_worm_prop_byname(&lsu, &def, &w), 0);
  EXPECT_EQ(w.iw_worm_flags, 2);
  EXPECT_EQ(w.iw_existence_interval, 900);
}

TEST_F(ServerAsyncSimTest, WormOfAMissingImage) {
  Start(Base());
  server_handle_t* sh = Server();
  ASSERT_NE(sh, nullptr);
  stsp_lsu_t lsu = Lsu(sh);
  sts_image_def_v9_t def = Def9("missing");
  sts_image_worm_prop_t w;
  memset(&w, 0, sizeof(w));
  // Marker values: a failed get must leave the caller's structure as it was. The debug line
  // checked below prints these same values, 7 and 8, even though the call failed.
  w.iw_worm_flags = 7;
  w.iw_existence_interval = 8;
  EXPECT_EQ(pgn_get_image_worm_prop_byname(&lsu, &def, &w), 2060013);
  EXPECT_EQ(w.iw_worm_flags, 7);
  EXPECT_EQ(
      LogCapture::Count(PGN_LOG_WARNING,
                        "OST_GET_IMAGE_WORM_PROP_BYNAME: Received error(2060013) from server"),
      1);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "worm_flags=7, existence_interval=8"), 1);
  EXPECT_EQ(pgn_set_image_worm_prop_byname(&lsu, &def, 1, 1), 2060013);
  stsp_opid_t op = nullptr;
  EXPECT_EQ(pgn_async_set_image_worm_prop_byname(&lsu, &def, &op, 1, 1, 0, sts_opname_t{}),
            2060013);
  EXPECT_EQ(op, nullptr);
  EXPECT_EQ(sh->refcnt, 0);
}

// An alert's flags combine its cause with the server's state. The cases show 0x1 for a slow call,
// 0x4 for a failure, 0x8 once the count is over the limit, and 0x2 when SH_OPTSYNTH is set.
TEST_F(ServerAsyncSimTest, AdminAlertFlagsAndRefusal) {
  Start(Base());
  server_handle_t* sh = Server();
  ASSERT_NE(sh, nullptr);
  pgn_config.admin_alert_limit = 1;
  pgn_image_t* ih = Image(sh, "img", OST_IMG_FLAG_ADMIN_ALERTS);
  // The cases share one server and build on each other, so their order matters. With a limit of 1,
  // the first slow call brings the count to 1 and isn't over; the second brings it to 2 and adds
  // 0x8. The failure leaves the count at 2, still over, so it carries 0x8 too.
  const struct {
    const char* what;
    int kind;
    bool optsynth;
    uint64_t alerts;
    uint64_t flags;
    uint32_t count_after;
  } cases[] = {
      {"first slow call", 1, false, 1, 0x1, 1},
      {"second slow call: over the limit", 1, false, 2, 0x1 | 0x8, 2},
      {"failure: not counted", 4, false, 3, 0x4 | 0x8, 2},
      {"after an include", 1, true, 4, 0x1 | 0x2 | 0x8, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The flag isn't cleared afterwards, so only the last case may set it.
    if (c.optsynth) sh->flags |= SH_OPTSYNTH;
    process_admin_alert(42, ih, "close", c.kind);
    EXPECT_EQ(sim_->stats().admin_alerts, c.alerts);
    EXPECT_EQ(sim_->stats().last_admin_alert_flags, c.flags);
    EXPECT_EQ(sh->admin_alert_count, c.count_after);
  }
  // Three of the four cases are slow calls and log a warning; the failure logs an error instead.
  EXPECT_EQ(LogCapture::Count(PGN_LOG_WARNING, "close is slow, took 42 seconds"), 3);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "close"), 1);

  // Once the appliance refuses alerts, the image's later problems are only
  // logged.
  vexa::Fault f;
  f.msg = OST_ADMIN_ALERT;
  f.kind = vexa::FaultKind::kStatus;
  f.value = 0x21E00000 + 61;
  // The fault applies to one message only. The silence after the second call below therefore comes
  // from the cleared image flag, not from another refusal.
  f.count = 1;
  sim_->add_fault(f);
  process_admin_alert(42, ih, "write", 1);
  EXPECT_EQ(ih->img_flags & OST_IMG_FLAG_ADMIN_ALERTS, 0u);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_INFO, "admin alerts for MIVO transport disabled"), 1);
  const uint64_t sent = sim_->stats().admin_alerts;
  process_admin_alert(42, ih, "write", 1);
  EXPECT_EQ(sim_->stats().admin_alerts, sent);
  // Both calls log their warning, the refused one and the one that was never sent.
  EXPECT_EQ(LogCapture::Count(PGN_LOG_WARNING, "write is slow, took 42 seconds"), 2);
}

}  // namespace server_props_async_sim_test
}  // namespace
