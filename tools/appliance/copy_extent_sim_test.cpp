// Optimised duplication through the host entries against the simulator's
// message and data-mover services in this process: how host copy extents
// are joined and sent (the service's message list shows every send), the
// appliance's copy read back byte for byte, the waits for a replication
// stream on a fake clock, and failures that make the target's close fail.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "plugin/common/pgn_config.h"
#include "plugin/common/pgn_time.h"
#include "plugin/datamover/file_io_testing.h"
#include "plugin/messages/ost_xdr.h"
#include "plugin/stspi/pgn_apo.h"
#include "plugin/stspi/pgn_image.h"
#include "plugin/stspi/pgn_init.h"
#include "plugin/stspi/pgn_server.h"
#include "plugin/stspi/stspi_entry.h"
#include "plugin/xcomm/xcomm_testing.h"
#include "tools/appliance/image_sim_rig_testing.h"
#include "tools/appliance/sim_datamover.h"
#include "tools/appliance/vexa_sim.h"
#include "testsupport/file_testing.h"

namespace {
// The file's own names stay in a namespace of their own (unity batches).
namespace copy_extent_sim_test {

using image_sim_rig::Pattern;

constexpr uint64_t kMiB = 1048576;
constexpr uint32_t kEagain = 0x21E0000Cu;

std::string Slurp(const std::string& path) { return korvane_test::read_whole_file(path); }

// The fake clock: each sleep moves it on.
double g_now = 0;
int g_sleeps = 0;
double FakeClock() { return g_now; }
void FakeSleep(double s) {
  g_now += s;
  g_sleeps++;
}

class CopyExtentSim : public image_sim_rig::ImageSimTest {
 protected:
  void SetUp() override {
    Prepare();
    pgn_config.opdup_mbytes = 4;
    g_now = 0;
    g_sleeps = 0;
    pgn_set_clock_hook(FakeClock);
    pgn_set_sleep_hook(FakeSleep);
  }
  void Start(uint64_t copy_limit = 0) {
    vexa::Config cfg;
    cfg.mi_version = 5;
    cfg.lsus = {{"lsu1", 1ull << 40}, {"lsu2", 1ull << 40}};
    cfg.copy_limit = copy_limit;
    StartServices(cfg);
    if (HasFatalFailure()) return;
    sh_ = OpenServer();
    ASSERT_NE(sh_, nullptr);
  }
  void TearDown() override {
    if (sh_ != nullptr) {
      EXPECT_EQ(pgn_close_server(sh_), 0);
    }
    sh_ = nullptr;
    pgn_set_clock_hook(nullptr);
    pgn_set_sleep_hook(nullptr);
    StopServices();
  }

  stsp_lsu_t Lsu(const char* name) const {
    stsp_lsu_t l;
    memset(&l, 0, sizeof(l));
    l.sl_server_handle = sh_;
    snprintf(l.sl_lsu_name, sizeof(l.sl_lsu_name), "%s", name);
    return l;
  }
  static sts_image_def_v10_t Def(const std::string& base) {
    sts_image_def_v10_t d;
    memset(&d, 0, sizeof(d));
    d.img_version = 7;
    snprintf(d.img_basename, sizeof(d.img_basename), "%s", base.c_str());
    strcpy(d.img_date, "1700000000");
    return d;
  }
  // A complete source image on lsu1 holding `data_`, opened for reading.
  pgn_image_t* Source(size_t bytes = 10 * kMiB) {
    data_ = Pattern(bytes, 7);
    stsp_lsu_t lsu = Lsu("lsu1");
    sts_image_def_v10_t d = Def("src");
    pgn_image_t* ih = nullptr;
    EXPECT_EQ(stspi_create_image_v10(&lsu, &d, 0, &ih), 0);
    if (ih == nullptr) return nullptr;
    sts_uint64_t wrote = 0;
    EXPECT_EQ(stspi_write_image(ih, nullptr, &data_[0], data_.size(), 0, &wrote), 0);
    EXPECT_EQ(stspi_close_image(ih, 1), 0);
    pgn_image_t* rh = nullptr;
    EXPECT_EQ(stspi_open_image_v10(&lsu, &d, 1, &rh), 0);
    return rh;
  }
  pgn_image_t* Target(const std::string& base) {
    stsp_lsu_t lsu = Lsu("lsu2");
    sts_image_def_v10_t d = Def(base);
    pgn_image_t* ih = nullptr;
    EXPECT_EQ(stspi_create_image_v10(&lsu, &d, 0, &ih), 0);
    return ih;
  }
  std::string TargetFile(const std::string& base) const {
    return Slurp(root_ + "/srv1_" + host_ + "/lsu2/" + base + "_1700000000.img");
  }
  int Sent(uint32_t msg) const {
    const vexa::Stats s = sim_->stats();
    return static_cast<int>(std::count(s.messages.begin(), s.messages.end(), msg));
  }
  // Copies [from_off, +len) to to_off in `piece`-sized calls; the first
  // failure.
  static int CopyInPieces(pgn_image_t* to, pgn_image_t* from, uint64_t from_off, uint64_t to_off,
                          uint64_t len, uint64_t piece) {
    for (uint64_t at = 0; at < len; at += piece) {
      const uint64_t n = std::min(piece, len - at);
      sts_uint64_t copied = 0;
      const int rc = stspi_copy_extent(to, to_off + at, from, from_off + at, n, 0, &copied);
      if (rc != 0) return rc;
      if (copied != n) return -1;
    }
    return 0;
  }

  std::string data_;
  server_handle_t* sh_ = nullptr;
};

// Contiguous host calls and where the sends fall, with the source's pending
// range after the calls; closing the source sends what is left.
TEST_F(CopyExtentSim, JoinedRangesAreSentAtTheThresholdAndTheRestAtClose) {
  struct Case {
    const char* name;
    int32_t mbytes;
    int sends_during;  // OST_COPY_EXTENT before the close
    uint64_t pending;  // the source's range after the calls
  } cases[] = {
      {"four MiB: two sends, two MiB kept", 4, 2, 2 * kMiB},
      // 4096 MiB makes a 4 GiB threshold in 64 bits (32 bits: 0, a send per call).
      {"4096 MiB: nothing before the close", 4096, 0, 10 * kMiB},
      // Below 1 counts as 1 MiB: every call reaches it.
      {"0 counts as 1", 0, 10, 0},
      {"negative counts as 1", -3, 10, 0},
  };
  Start();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pgn_config.opdup_mbytes = c.mbytes;
    pgn_image_t* src = Source();
    const std::string base = "dst" + std::to_string(n++);
    pgn_image_t* dst = Target(base);
    ASSERT_NE(src, nullptr);
    ASSERT_NE(dst, nullptr);
    const int before = Sent(OST_COPY_EXTENT);
    ASSERT_EQ(CopyInPieces(dst, src, 0, 0, 10 * kMiB, kMiB), 0);
    EXPECT_EQ(Sent(OST_COPY_EXTENT) - before, c.sends_during);
    EXPECT_EQ(src->copy_length, c.pending);
    EXPECT_EQ(dst->bytes_written, 10 * kMiB);
    EXPECT_EQ(stspi_close_image(src, 0), 0);
    EXPECT_EQ(Sent(OST_COPY_EXTENT) - before, c.sends_during + (c.pending != 0 ? 1 : 0));
    EXPECT_EQ(dst->partner, nullptr);
    EXPECT_EQ(stspi_close_image(dst, 1), 0);
    EXPECT_TRUE(TargetFile(base) == data_);
    sts_image_def_v10_t d = Def("src");
    stsp_lsu_t lsu1 = Lsu("lsu1");
    ASSERT_EQ(stspi_delete_image_v10(&lsu1, &d, 0), 0);
  }
}

// Ranges joined in front, a range that does not follow, and a Backup Exec
// target sent at once in pieces.
TEST_F(CopyExtentSim, FrontJoinGapAndBackupExecPieces) {
  Start();
  pgn_image_t* src = Source();
  ASSERT_NE(src, nullptr);
  struct Step {
    uint64_t from, to, len;
    int sends;  // OST_COPY_EXTENT sent by the call
    uint64_t so, tgt, n;
  } steps[] = {
      {3 * kMiB, 3 * kMiB, kMiB, 0, 3 * kMiB, 3 * kMiB, kMiB},
      {2 * kMiB, 2 * kMiB, kMiB, 0, 2 * kMiB, 2 * kMiB, 2 * kMiB},  // in front
      {7 * kMiB, 7 * kMiB, kMiB, 1, 7 * kMiB, 7 * kMiB, kMiB},      // a gap: the pair goes first
      {6 * kMiB, 5 * kMiB, kMiB, 1, 6 * kMiB, 5 * kMiB, kMiB},      // follows on one side only
  };
  pgn_image_t* dst = Target("gaps");
  ASSERT_NE(dst, nullptr);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.from);
    const int before = Sent(OST_COPY_EXTENT);
    sts_uint64_t copied = 0;
    ASSERT_EQ(stspi_copy_extent(dst, s.to, src, s.from, s.len, 0, &copied), 0);
    EXPECT_EQ(copied, s.len);
    EXPECT_EQ(Sent(OST_COPY_EXTENT) - before, s.sends);
    EXPECT_EQ(src->copy_source_offset, s.so);
    EXPECT_EQ(src->copy_target_offset, s.tgt);
    EXPECT_EQ(src->copy_length, s.n);
  }
  EXPECT_EQ(stspi_close_image(dst, 1), 0);  // the target's close sends the rest too
  EXPECT_EQ(src->partner, nullptr);
  const std::string got = TargetFile("gaps");
  ASSERT_EQ(got.size(), 8 * kMiB);
  EXPECT_TRUE(got.substr(2 * kMiB, 2 * kMiB) == data_.substr(2 * kMiB, 2 * kMiB));
  EXPECT_TRUE(got.substr(7 * kMiB, kMiB) == data_.substr(7 * kMiB, kMiB));
  EXPECT_TRUE(got.substr(5 * kMiB, kMiB) == data_.substr(6 * kMiB, kMiB));

  // Backup Exec: ten MiB in one call go at once, in pieces of four MiB, and
  // the target's data-mover file is open again afterwards.
  pgn_image_t* be = Target("BEOST_be");
  ASSERT_NE(be, nullptr);
  ASSERT_NE(be->copy_flags & IMG_COPY_BE_FILE, 0u);
  const int before = Sent(OST_COPY_EXTENT);
  sts_uint64_t copied = 0;
  ASSERT_EQ(stspi_copy_extent(be, 0, src, 0, 10 * kMiB, 0, &copied), 0);
  EXPECT_EQ(Sent(OST_COPY_EXTENT) - before, 3);
  EXPECT_EQ(src->copy_length, 0u);
  EXPECT_NE(be->dm_file, nullptr);
  EXPECT_EQ(stspi_close_image(be, 1), 0);
  EXPECT_TRUE(TargetFile("BEOST_be") == data_);
  EXPECT_EQ(stspi_close_image(src, 0), 0);
}

// Refusals before anything is sent: the flags and the source's size.
TEST_F(CopyExtentSim, FlagsAndSourceSizeDecideTheLength) {
  Start();
  pgn_image_t* src = Source(3 * kMiB);
  pgn_image_t* dst = Target("edges");
  ASSERT_NE(src, nullptr);
  ASSERT_NE(dst, nullptr);
  struct Case {
    uint64_t from, len;
    uint32_t flags;
    int rc;
    uint64_t copied;
  } cases[] = {
      {0, kMiB, 0x1, 2060016, 0},
      {3 * kMiB, 1, 0, 2060001, 0},
      {UINT64_MAX, 1, 0, 2060001, 0},
      {2 * kMiB, UINT64_MAX, 0, 0, kMiB},  // cut at the end, no wrap
      {kMiB, 0, 0x2, 0, 2 * kMiB},         // to the end of the source
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    sts_uint64_t copied = 99;
    EXPECT_EQ(stspi_copy_extent(dst, c.from, src, c.from, c.len, c.flags, &copied), c.rc);
    EXPECT_EQ(copied, c.copied);
  }
  EXPECT_EQ(Sent(OST_COPY_EXTENT), 1);  // the second range did not follow the first
  EXPECT_EQ(stspi_close_image(src, 0), 0);
  EXPECT_EQ(stspi_close_image(dst, 1), 0);
  // Nothing was copied below 1 MiB: a hole.
  EXPECT_TRUE(TargetFile("edges") == std::string(kMiB, '\0') + data_.substr(kMiB));
}

// No free replication stream: a retry every 5 seconds until OPDUP_TIMEOUT
// has passed on the fake clock, then 2060017; the target's close fails.
TEST_F(CopyExtentSim, NoReplicationStreamUntilTheTimeoutFails) {
  Start();
  pgn_config.opdup_timeout = 12;
  pgn_image_t* src = Source();
  pgn_image_t* dst = Target("eagain");
  ASSERT_NE(src, nullptr);
  ASSERT_NE(dst, nullptr);
  vexa::Fault f;
  f.msg = OST_COPY_EXTENT;
  f.kind = vexa::FaultKind::kStatus;
  f.value = kEagain;
  sim_->add_fault(f);
  sts_uint64_t copied = 0;
  EXPECT_EQ(stspi_copy_extent(dst, 0, src, 0, 4 * kMiB, 0, &copied), 2060017);
  // Sent at 0, 5, 10 and 15 seconds; the fourth is past 12.
  EXPECT_EQ(Sent(OST_COPY_EXTENT), 4);
  EXPECT_EQ(g_sleeps, 3);
  EXPECT_EQ(Sent(OST_WRITE_IMAGE), 1);    // the reservation given back
  EXPECT_EQ(src->copy_length, 4 * kMiB);  // kept after a failure
  EXPECT_NE(src->copy_flags & IMG_COPY_FAILED, 0u);
  EXPECT_NE(dst->copy_flags & IMG_COPY_FAILED, 0u);
  sim_->clear_faults();
  EXPECT_EQ(stspi_close_image(src, 0), 2060014);
  EXPECT_EQ(stspi_close_image(dst, 1), 2060014);
}

// EAGAIN a few times, then a stream: the copy goes through.
TEST_F(CopyExtentSim, StreamFreedBeforeTheTimeoutCopies) {
  Start();
  pgn_config.opdup_timeout = 0;  // no limit
  pgn_image_t* src = Source(4 * kMiB);
  pgn_image_t* dst = Target("later");
  vexa::Fault f;
  f.msg = OST_COPY_EXTENT;
  f.kind = vexa::FaultKind::kStatus;
  f.value = kEagain;
  f.count = 5;
  sim_->add_fault(f);
  sts_uint64_t copied = 0;
  EXPECT_EQ(stspi_copy_extent(dst, 0, src, 0, 4 * kMiB, 0, &copied), 0);
  EXPECT_EQ(g_sleeps, 5);
  EXPECT_EQ(Sent(OST_COPY_EXTENT), 6);
  EXPECT_EQ(stspi_close_image(src, 0), 0);
  EXPECT_EQ(stspi_close_image(dst, 1), 0);
  EXPECT_TRUE(TargetFile("later") == data_);
}

// A partial copy gives the rest of the reservation back and fails; so does
// any refused send; either way the target's close answers 2060014.
TEST_F(CopyExtentSim, PartialOrRefusedSendFailsTheTargetsClose) {
  struct Case {
    const char* name;
    uint64_t copy_limit;
    int64_t status;  // a status fault on OST_COPY_EXTENT (0: none)
    int rc;
  } cases[] = {
      {"partial copy", kMiB, 0, 2060022},
      {"refused", 0, 0x21E0001F, 2060031},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.copy_limit);
    if (c.status != 0) {
      vexa::Fault f;
      f.msg = OST_COPY_EXTENT;
      f.value = c.status;
      sim_->add_fault(f);
    }
    pgn_image_t* src = Source(4 * kMiB);
    pgn_image_t* dst = Target("failing");
    sts_uint64_t copied = 0;
    EXPECT_EQ(stspi_copy_extent(dst, 0, src, 0, 4 * kMiB, 0, &copied), c.rc);
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(Sent(OST_RESERVE_LSUSPACE), 1);
    EXPECT_EQ(Sent(OST_WRITE_IMAGE), 1);
    const vexa::Stats s = sim_->stats();
    EXPECT_EQ(s.messages.back(), static_cast<uint32_t>(OST_WRITE_IMAGE));
    EXPECT_EQ(stspi_close_image(dst, 1), 2060014);
    EXPECT_EQ(stspi_close_image(src, 0), 2060014);
    TearDown();
    SetUp();
  }
}

// One source copied twice in a row, to two targets: only the first send from
// the source carries "first from this source".
TEST_F(CopyExtentSim, TwoCopiesInARow) {
  Start();
  pgn_image_t* src = Source(6 * kMiB);
  ASSERT_NE(src, nullptr);
  for (const char* base : {"first", "second"}) {
    SCOPED_TRACE(base);
    pgn_image_t* dst = Target(base);
    ASSERT_NE(dst, nullptr);
    ASSERT_EQ(CopyInPieces(dst, src, 0, 0, 6 * kMiB, kMiB), 0);
    EXPECT_EQ(stspi_close_image(dst, 1), 0);
    EXPECT_TRUE(TargetFile(base) == data_);
    EXPECT_NE(src->local_flags & IMG_LOCAL_COPY_SOURCE_SENT, 0u);
  }
  EXPECT_EQ(Sent(OST_COPY_EXTENT), 4);  // 4 + 2 MiB each
  EXPECT_EQ(stspi_close_image(src, 0), 0);
}

}  // namespace copy_extent_sim_test
}  // namespace
