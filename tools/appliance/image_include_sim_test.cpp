// Synthetic backups through the include-in-image entry against the
// simulator's message and data-mover services in this process: what the
// plug-in caches and when it asks the appliance to include (the service's
// message log and the image store show what arrived), and the failures that
// leave a pair of images unusable.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/common/pgn_config.h"
#include "plugin/datamover/file_io_testing.h"
#include "plugin/stspi/pgn_apo.h"
#include "plugin/stspi/pgn_image.h"
#include "plugin/stspi/pgn_init.h"
#include "plugin/stspi/pgn_server.h"
#include "plugin/stspi/pgn_workers.h"
#include "plugin/stspi/stspi_entry.h"
#include "plugin/xcomm/xcomm_testing.h"
#include "tools/appliance/image_sim_rig_testing.h"
#include "tools/appliance/sim_datamover.h"
#include "tools/appliance/sim_image_store.h"
#include "tools/appliance/vexa_sim.h"

namespace {
namespace image_include_sim_test {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

using image_sim_rig::Pattern;

class IncludeSimTest : public image_sim_rig::ImageSimTest {
 protected:
  void SetUp() override { Start(5, 0); }
  void TearDown() override { Stop(); }

  void Start(int mi_version, uint32_t grant) {
    Prepare();
    if (HasFatalFailure()) return;
    vexa::Config cfg;
    cfg.mi_version = mi_version;
    cfg.grant_flags = grant;
    StartServices(cfg);
    if (HasFatalFailure()) return;
    sh_ = OpenServer();
    ASSERT_NE(sh_, nullptr);
    lsu_.sl_server_handle = sh_;
    strcpy(lsu_.sl_lsu_name, "lsu1");
  }
  void Stop() {
    for (pgn_image_t* ih : open_) stspi_close_image(ih, 0);
    open_.clear();
    if (sh_ != nullptr) {
      EXPECT_EQ(pgn_close_server(sh_), 0);
    }
    sh_ = nullptr;
    StopServices();
  }

  static sts_image_def_v10_t Def(const std::string& base) {
    sts_image_def_v10_t d{};
    d.img_version = 7;
    snprintf(d.img_basename, sizeof(d.img_basename), "%s", base.c_str());
    strcpy(d.img_date, "1700000000");
    return d;
  }
  // A new image, open for writing; closed by the fixture unless the test
  // takes it out of open_.
  pgn_image_t* Create(const std::string& base) {
    sts_image_def_v10_t d = Def(base);
    pgn_image_t* ih = nullptr;
    EXPECT_EQ(stspi_create_image_v10(&lsu_, &d, 0, &ih), 0);
    if (ih != nullptr) open_.push_back(ih);
    return ih;
  }
  pgn_image_t* OpenRead(const std::string& base) {
    sts_image_def_v10_t d = Def(base);
    pgn_image_t* ih = nullptr;
    EXPECT_EQ(stspi_open_image_v10(&lsu_, &d, 1, &ih), 0);
    if (ih != nullptr) open_.push_back(ih);
    return ih;
  }
  int Close(pgn_image_t* ih, int complete = 1) {
    open_.erase(std::remove(open_.begin(), open_.end(), ih), open_.end());
    return stspi_close_image(ih, complete);
  }
  int Write(pgn_image_t* ih, const std::string& data, uint64_t offset) {
    sts_uint64_t w = 0;
    return stspi_write_image(ih, nullptr, const_cast<char*>(data.data()), data.size(), offset, &w);
  }
  // A closed, complete image over the data mover holding `data`.
  void Backup(const std::string& base, const std::string& data) {
    pgn_image_t* ih = Create(base);
    ASSERT_NE(ih, nullptr);
    ASSERT_EQ(Write(ih, data, 0), 0);
    ASSERT_EQ(Close(ih), 0);
  }
  // A closed, complete image of `size` bytes kept as extents on the block
  // store, all holes but its last 4 KiB (the data is never read here).
  void SparseBlockStoreImage(const std::string& base, uint64_t size) {
    pgn_image_t* ih = Create(base);
    ASSERT_NE(ih, nullptr);
    const uint64_t id = ih->server_image_id;
    ASSERT_EQ(Close(ih), 0);
    ASSERT_TRUE(sim_->image_store()->set_extent(id, size - 4096, vexa::sim::Extent{"00ff", 0, 4096},
                                                vexa::ImageFigures{}));
  }
  int Includes() const {
    const std::vector<uint32_t> m = sim_->stats().messages;
    return static_cast<int>(std::count(m.begin(), m.end(), uint32_t{OST_INCLUDE_IN_IMAGE}));
  }
  uint64_t SizeOnAppliance(const std::string& base) const {
    vexa::ImageSummary s;
    return sim_->image_store()->summary("lsu1", base, "1700000000", &s) ? s.size : ~0ull;
  }
  std::string Restore(const std::string& base) {
    pgn_image_t* ih = OpenRead(base);
    if (ih == nullptr) return "";
    std::string out(ih->image_size, '\0');
    sts_uint64_t got = 0;
    EXPECT_EQ(stspi_read_image(ih, &out[0], out.size(), 0, &got), 0);
    out.resize(got);
    EXPECT_EQ(Close(ih, 0), 0);
    return out;
  }
  static int Include(pgn_image_t* target, uint64_t to, pgn_image_t* source, uint64_t so,
                     uint64_t len, uint64_t* included = nullptr) {
    sts_uint64_t n = 0;
    const int rc = stspi_include_in_image(target, to, source, so, len, &n);
    if (included != nullptr) *included = n;
    return rc;
  }

  server_handle_t* sh_ = nullptr;
  stsp_lsu_t lsu_{};
  std::vector<pgn_image_t*> open_;
};

// 32 MiB and then 64 MiB pieces, contiguous on both images: nothing goes
// until the cache reaches 1 GiB; then the first whole GiB goes and the rest
// stays cached until the target's close.
TEST_F(IncludeSimTest, ContiguousIncludesSendWholeGibibytesAndTheRestAtClose) {
  const uint64_t size = kGiB + kGiB / 10;
  SparseBlockStoreImage("full", size);
  pgn_image_t* src = OpenRead("full");
  ASSERT_NE(src, nullptr);
  ASSERT_EQ(src->image_size, size);
  pgn_image_t* tgt = Create("synth");
  ASSERT_NE(tgt, nullptr);
  uint64_t off = 0;
  for (int i = 0; i < 17; ++i) {
    const uint64_t len = i == 0 ? 32 * kMiB : 64 * kMiB;
    uint64_t included = 0;
    ASSERT_EQ(Include(tgt, off, src, off, len, &included), 0) << i;
    EXPECT_EQ(included, len);
    off += len;
    EXPECT_EQ(Includes(), i < 16 ? 0 : 1) << i;
  }
  EXPECT_EQ(SizeOnAppliance("synth"), kGiB);
  EXPECT_EQ(src->include_length, off - kGiB);
  EXPECT_EQ(tgt->bytes_synthesized, off);
  EXPECT_NE(sh_->flags & SH_OPTSYNTH, 0u);
  EXPECT_EQ(tgt->SynthExtents, 1u);
  ASSERT_EQ(Close(tgt), 0);
  EXPECT_EQ(Includes(), 2);
  EXPECT_EQ(SizeOnAppliance("synth"), off);
  EXPECT_EQ(src->include_partner, nullptr);
}

// Orders of includes and what each sends: a range joined in front, a range
// that does not join, and the same source into a second target.
TEST_F(IncludeSimTest, JoiningAndSettlingPairs) {
  SparseBlockStoreImage("full", kGiB);
  struct Step {
    int target;  // 0 or 1
    uint64_t to, so, len;
    int sent_after;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    int sent_at_close;
    uint64_t size0;  // first target's size on the appliance at the end
  };
  const Case cases[] = {
      {"front join",
       {{0, 64 * kMiB, 64 * kMiB, 64 * kMiB, 0}, {0, 0, 0, 64 * kMiB, 0}},
       1,
       128 * kMiB},
      {"out of order",
       {{0, 0, 0, 4 * kMiB, 0}, {0, 8 * kMiB, 16 * kMiB, 4 * kMiB, 1}},
       2,
       12 * kMiB},
      {"second target", {{0, 0, 0, 4 * kMiB, 0}, {1, 0, 4 * kMiB, 4 * kMiB, 1}}, 2, 4 * kMiB},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = Includes();
    pgn_image_t* src = OpenRead("full");
    ASSERT_NE(src, nullptr);
    const std::string base0 = "t" + std::to_string(n++), base1 = "t" + std::to_string(n++);
    pgn_image_t* tgt[2] = {Create(base0), Create(base1)};
    for (const Step& s : c.steps) {
      ASSERT_EQ(Include(tgt[s.target], s.to, src, s.so, s.len), 0);
      EXPECT_EQ(Includes() - before, s.sent_after);
    }
    ASSERT_EQ(Close(tgt[0]), 0);
    ASSERT_EQ(Close(tgt[1]), 0);
    ASSERT_EQ(Close(src, 0), 0);
    EXPECT_EQ(Includes() - before, c.sent_at_close);
    EXPECT_EQ(SizeOnAppliance(base0), c.size0);
  }
}

TEST_F(IncludeSimTest, RangesBeyondTheSourceAreRefusedAndChangeNothing) {
  SparseBlockStoreImage("full", 64 * kMiB);
  pgn_image_t* src = OpenRead("full");
  pgn_image_t* tgt = Create("synth");
  ASSERT_NE(src, nullptr);
  ASSERT_NE(tgt, nullptr);
  struct Case {
    uint64_t so, len;
    int rc;
  } const cases[] = {
      {64 * kMiB - 4096, 4096, 0},  // the last bytes: fine
      {64 * kMiB, 1, 2060001},      // at the end
      {64 * kMiB - 4096, 4097, 2060001},
      // An end that wraps past 2^64 would pass a check by addition.
      {4096, ~0ull - 100, 2060001},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Include(tgt, 0, src, c.so, c.len), c.rc) << c.so << "+" << c.len;
    EXPECT_EQ(src->include_length, 4096u);
  }
  EXPECT_EQ(Includes(), 0);
}

// A failed include marks both images: writes, includes and closes of
// either answer 2060014 from then on.
TEST_F(IncludeSimTest, AFailedIncludeLeavesBothImagesUnusable) {
  Backup("base", Pattern(2 * kMiB, 1));
  pgn_image_t* src = OpenRead("base");
  pgn_image_t* tgt = Create("synth");
  ASSERT_NE(src, nullptr);
  ASSERT_NE(tgt, nullptr);
  ASSERT_EQ(Include(tgt, 0, src, 0, kMiB), 0);
  sim_->add_fault(vexa::Fault{OST_INCLUDE_IN_IMAGE, vexa::FaultKind::kStatus,
                              static_cast<int64_t>(vexa::sts(17)), -1, 0});
  // The write settles the cached range first; the appliance refuses it.
  EXPECT_EQ(Write(tgt, Pattern(4096, 2), kMiB), 2060017);
  EXPECT_EQ(src->include_failed, 1u);
  EXPECT_EQ(Write(tgt, Pattern(4096, 2), kMiB), 2060014);
  EXPECT_EQ(Include(tgt, kMiB, src, kMiB, kMiB), 2060014);
  EXPECT_EQ(Close(tgt), 2060014);
  EXPECT_EQ(Close(src, 0), 2060014);
  EXPECT_EQ(Includes(), 1);
}

// A write to the target sends the cached range before its own bytes; the
// appliance copies the source's data-mover bytes into the target's file,
// and the plug-in's own file of the target, closed for the send, takes the
// write that follows.
TEST_F(IncludeSimTest, AWriteSendsTheCachedRangeFirstAndTheSynthesisRestores) {
  const std::string base = Pattern(3 * kMiB, 5);
  Backup("base", base);
  pgn_image_t* src = OpenRead("base");
  pgn_image_t* tgt = Create("synth");
  ASSERT_NE(src, nullptr);
  ASSERT_NE(tgt, nullptr);
  ASSERT_EQ(Include(tgt, 0, src, kMiB, kMiB), 0);
  ASSERT_EQ(Include(tgt, kMiB, src, 2 * kMiB, kMiB), 0);
  EXPECT_EQ(Includes(), 0);
  const std::string fresh = Pattern(kMiB, 6);
  ASSERT_NE(src->dm_file, nullptr);
  ASSERT_NE(tgt->dm_file, nullptr);
  ASSERT_EQ(Write(tgt, fresh, 2 * kMiB), 0);
  EXPECT_EQ(Includes(), 1);
  EXPECT_EQ(tgt->include_partner, nullptr);
  // Both files were closed for the send (the handle forgets a closed file)
  // and opened again after it.
  EXPECT_NE(src->dm_file, nullptr);
  EXPECT_NE(tgt->dm_file, nullptr);
  ASSERT_EQ(Close(tgt), 0);
  ASSERT_EQ(Close(src, 0), 0);
  EXPECT_TRUE(Restore("synth") == base.substr(kMiB) + fresh);
  // The image data received for the target came by the data mover only for
  // the write; the included bytes never passed through the plug-in.
  vexa::ImageSummary s;
  ASSERT_TRUE(sim_->image_store()->summary("lsu1", "synth", "1700000000", &s));
  EXPECT_EQ(s.figures.dm_bytes_written, kMiB);
}

// An accelerator image on the client-side block-store road cannot take
// includes: the plug-in refuses and raises an alert on the appliance.
class AcceleratorIncludeSimTest : public IncludeSimTest {
 protected:
  void SetUp() override {
    Start(10, vexa::kImgHybrid | vexa::kImgAccelerator | vexa::kImgAdminAlerts);
    pgn_config.io_path = 4;
  }
};

TEST_F(AcceleratorIncludeSimTest, RefusedWithAnAlert) {
  pgn_image_t* src = Create("base");
  ASSERT_NE(src, nullptr);
  src->image_size = kMiB;  // never read: the refusal comes first
  pgn_image_t* tgt = Create("synth");
  ASSERT_NE(tgt, nullptr);
  ASSERT_EQ(tgt->transport, uint32_t{IMG_TRANSPORT_AVRIN});
  const uint64_t alerts = sim_->stats().admin_alerts;
  EXPECT_EQ(Include(tgt, 0, src, 0, 4096), 2060016);
  EXPECT_EQ(sim_->stats().admin_alerts, alerts + 1);
  EXPECT_EQ(Includes(), 0);
  EXPECT_EQ(tgt->SynthExtents, 0u);
}

}  // namespace image_include_sim_test
}  // namespace
