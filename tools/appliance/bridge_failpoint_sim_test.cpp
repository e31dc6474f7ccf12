// The bridge's failure point between a finished BLOB's hold and its extent,
// against the vexa-sim program with the tests' failure-point library
// (testsupport/failpoint_fixture.h): backups through the host entries
// on the client-side block-store road.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "testsupport/build_tree.h"
#include "plugin/bridge/pgn_mivo.h"
#include "plugin/common/pgn_config.h"
#include "plugin/common/pgn_failpoint.h"
#include "plugin/stspi/pgn_apo.h"
#include "plugin/stspi/pgn_init.h"
#include "plugin/stspi/pgn_server.h"
#include "plugin/stspi/pgn_workers.h"
#include "plugin/stspi/stspi_entry.h"
#include "testsupport/failpoint_fixture.h"
#include "plugin/xcomm/xcomm_testing.h"
#include "testsupport/sim_control_testing.h"
#include "testsupport/sim_process_testing.h"
#include "testsupport/scratch_dir.h"

namespace {
namespace bridge_failpoint_sim_test {

constexpr uint64_t kBlob = 1048576;  // the simulator's BLOB length here
constexpr int kEndCode = 77;         // the fixture's exit at the point

std::string Bytes(size_t n, uint32_t seed) {
  std::string v(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<char>(x >> 23);
  }
  return v;
}

// A vexa-sim with its block store and control port, and the plug-in set up
// as a host would have it for the client-side road.
class FailpointRoad : public testing::Test {
 protected:
  xcomm_testing::NoDelay no_delay_;  // first: before anything connects
  void SetUp() override {
    ASSERT_TRUE(fixture_.ok());
    std::string tmpl = test_scratch::path("korvane-failpoint-XXXXXX");
    dir_ = mkdtemp(tmpl.data());
    const std::string root = dir_ + "/dm";
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    setenv("KORVANE_PLUGIN_CONFIG", (dir_ + "/KorvanePlugin.conf").c_str(), 1);
    std::ofstream(dir_ + "/KorvanePlugin.secret")
        << "MIVO_SHA_PASSWORD=quietfox\nMIVO_SHA256_PASSWORD=0123456789ABCDEF0123456789ABCDEF\n";
    chmod((dir_ + "/KorvanePlugin.secret").c_str(), 0600);
    sim_ = std::make_unique<test_sim::SimProcess>(test_sim::blockstore_argv(
        VEXA_SIM_TOOL,
        {"--zn-security", "SHA-None:quietfox", "--zn-security", "SHA-AES:quietfox", "--zn-security",
         "SHA256-AES256:0123456789ABCDEF0123456789ABCDEF", "--dm-root", root, "--dm-port", "0",
         "--server-config", std::to_string(kBlob), "--control-port", "0"}));
    ASSERT_NE(sim_->printed_port("listening on"), 0);
    ASSERT_NE(sim_->control_port(), 0);
    prev_port_ = pgn_set_server_port(sim_->printed_port("listening on"));
    prev_probe_ = pgn_apo_set_probe_port(sim_->printed_port("listening on"));
    pgnmivo_set_block_store_port(sim_->port());
    saved_ = pgn_config;
    pgn_config.io_path = 4;
    pgn_config.legacy_backup_opt = 0;
    // No write cache: each 1 MiB write fills and finishes a BLOB at once.
    pgn_config.write_cache_size = 0;
    pgnInitCount = 1;
    pgnApiVersion = 12;
  }
  void TearDown() override {
    failurepoint_unload();
    pgn_set_server_port(prev_port_);
    pgn_apo_set_probe_port(prev_probe_);
    pgnmivo_set_block_store_port(0);
    // The last terminate finalises the block-store API the backups set up,
    // so that the next test in this process may set it up again.
    EXPECT_EQ(pgn_finalize(), 0);
    pgnInitCount = 0;
    pgn_config = saved_;
    sim_.reset();
    unsetenv("KORVANE_PLUGIN_CONFIG");
    std::filesystem::remove_all(dir_);
  }

  // Opens the server; NULL on failure.
  server_handle_t* Open() {
    sts_cred_t cred{};
    cred.cr_len = 1;
    memcpy(cred.cr_data, "admin", 5);
    memcpy(cred.cr_data + 6, "secret", 6);
    server_handle_t* sh = nullptr;
    if (pgn_open_server(&session_, "Korvane:srv1:127.0.0.1", &cred, 0, &sh, nullptr) != 0)
      return nullptr;
    return sh;
  }
  static stsp_lsu_t Lsu(server_handle_t* sh) {
    stsp_lsu_t lsu{};
    lsu.sl_server_handle = sh;
    strcpy(lsu.sl_lsu_name, "lsu1");
    return lsu;
  }
  static sts_image_def_v10_t Def(const char* name) {
    sts_image_def_v10_t def{};
    def.img_version = 7;
    strcpy(def.img_basename, name);
    strcpy(def.img_date, "1700000000");
    return def;
  }
  // Creates the image and writes `data` in 1 MiB calls: 0, or the first
  // failing entry's answer. The image stays open in *out.
  static int Write(server_handle_t* sh, const char* name, const std::string& data,
                   pgn_image_t** out) {
    stsp_lsu_t lsu = Lsu(sh);
    sts_image_def_v10_t def = Def(name);
    int rc = stspi_create_image_v10(&lsu, &def, 0, out);
    for (size_t off = 0; rc == 0 && off < data.size(); off += kBlob) {
      sts_uint64_t w = 0;
      const size_t n = std::min<size_t>(kBlob, data.size() - off);
      rc = stspi_write_image(*out, nullptr, const_cast<char*>(data.data() + off), n, off, &w);
    }
    return rc;
  }
  // The control port's figures of an image of lsu1.
  std::map<std::string, std::string> Image(const char* name) {
    return test_sim::fields_of(
        test_sim::control_request(sim_->control_host(), sim_->control_port(),
                                  std::string("image lsu1 ") + name + " 1700000000"));
  }
  // The image's information flags as the appliance reports them.
  static uint32_t InfoFlags(server_handle_t* sh, const char* name) {
    stsp_lsu_t lsu = Lsu(sh);
    sts_image_def_v9_t def{};
    strcpy(def.img_basename, name);
    strcpy(def.img_date, "1700000000");
    sts_image_info_v9_t info{};
    EXPECT_EQ(pgn_get_image_prop_byname(&lsu, &def, &info), 0);
    return info.imo_flags;
  }

  FailpointFixture fixture_{KORVANE_FAILPOINT_FIXTURE};
  std::unique_ptr<test_sim::SimProcess> sim_;
  sts_session_t session_{};
  std::string dir_;
  pgn_config_t saved_{};
  int prev_port_ = 0;
  int prev_probe_ = 0;
};

TEST_F(FailpointRoad, PointFiresOnceForEachFinishedBlob) {
  ASSERT_EQ(failurepoint_load(KORVANE_FAILPOINT_FIXTURE), 0);
  server_handle_t* sh = Open();
  ASSERT_NE(sh, nullptr);
  // Three full BLOBs and a partial one, finished at close.
  const std::string data = Bytes(3 * kBlob + 4321, 5);
  pgn_image_t* ih = nullptr;
  ASSERT_EQ(Write(sh, "fires", data, &ih), 0);
  EXPECT_EQ(fixture_.fired("pgnmivo_hold_tag_post", "hold_tag"), 3);
  EXPECT_EQ(stspi_close_image(ih, 1), 0);
  EXPECT_EQ(fixture_.fired("pgnmivo_hold_tag_post", "hold_tag"), 4);
  std::map<std::string, std::string> image = Image("fires");
  EXPECT_EQ(image["extents"], "4");
  EXPECT_EQ(image["holds"], "4");
  EXPECT_EQ(image["size"], std::to_string(data.size()));
  EXPECT_EQ(InfoFlags(sh, "fires") & 0x4, 0x4u);
  EXPECT_EQ(pgn_close_server(sh), 0);
}

TEST_F(FailpointRoad, ProcessEndingAtThePointLeavesAHeldTagWithoutExtent) {
  // The backup runs in a child that the library ends at the point of its
  // first BLOB; the test's own process never loads the library.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    fixture_.end_at("pgnmivo_hold_tag_post", kEndCode);
    if (failurepoint_load(KORVANE_FAILPOINT_FIXTURE) != 0) _exit(2);
    server_handle_t* sh = Open();
    if (sh == nullptr) _exit(3);
    pgn_image_t* ih = nullptr;
    Write(sh, "ended", Bytes(2 * kBlob, 6), &ih);
    _exit(4);  // the point never ended the process
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), kEndCode);
  EXPECT_EQ(failurepoint_current(), nullptr);

  std::map<std::string, std::string> image = Image("ended");
  EXPECT_EQ(image["holds"], "1");
  EXPECT_EQ(image["extents"], "0");
  EXPECT_EQ(image["size"], "0");
  server_handle_t* sh = Open();
  ASSERT_NE(sh, nullptr);
  // Never closed: the image is not complete and cannot be opened to read.
  EXPECT_EQ(InfoFlags(sh, "ended") & 0x4, 0u);
  stsp_lsu_t lsu = Lsu(sh);
  sts_image_def_v10_t def = Def("ended");
  pgn_image_t* rh = nullptr;
  EXPECT_EQ(stspi_open_image_v10(&lsu, &def, 1, &rh), PGN_EBUSY);
  EXPECT_EQ(pgn_close_server(sh), 0);
}

}  // namespace bridge_failpoint_sim_test
}  // namespace
