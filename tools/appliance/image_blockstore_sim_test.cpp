// Images through the host entries on the block-store roads against the
// vexa-sim program (caches on), restored through the creating handle (the
// bridge) and through a fresh one (the data mover).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/build_tree.h"
#include "plugin/bridge/pgn_mivo.h"
#include "plugin/bridge/pgn_mivo_api.h"
#include "plugin/common/pgn_config.h"
#include "plugin/stspi/pgn_apo.h"
#include "plugin/stspi/pgn_init.h"
#include "plugin/stspi/pgn_server.h"
#include "plugin/stspi/stspi_entry.h"
#include "plugin/xcomm/xcomm_testing.h"
#include "testsupport/sim_process_testing.h"

namespace {
// The file's own names stay in a namespace of their own (unity batches).
namespace image_blockstore_sim_test {

std::string Pattern(size_t n, uint32_t seed) {
  std::string v(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<char>(x >> 23);
  }
  return v;
}

void Road(int io_path, std::vector<std::string> extra, uint32_t want) {
  const xcomm_testing::NoDelay no_delay;
  char tmpl[] = "/tmp/korvane-image-bs-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string root = dir + "/dm";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  setenv("KORVANE_PLUGIN_CONFIG", (dir + "/KorvanePlugin.conf").c_str(), 1);
  {
    std::ofstream(dir + "/KorvanePlugin.secret")
        << "MIVO_SHA_PASSWORD=quietfox\nMIVO_SHA256_PASSWORD=0123456789ABCDEF0123456789ABCDEF\n";
    chmod((dir + "/KorvanePlugin.secret").c_str(), 0600);
  }
  std::vector<std::string> args = {
      "--zn-security",   "SHA-None:quietfox",
      "--zn-security",   "SHA-AES:quietfox",
      "--zn-security",   "SHA256-AES256:0123456789ABCDEF0123456789ABCDEF",
      "--dm-root",       root,
      "--dm-port",       "0",
      "--server-config", "1048576"};
  args.insert(args.end(), extra.begin(), extra.end());
  test_sim::SimProcess sim(test_sim::blockstore_argv(VEXA_SIM_TOOL, args));
  const int mport = sim.printed_port("listening on");
  ASSERT_NE(mport, 0);
  const int prev = pgn_set_server_port(mport);
  const int prev_probe = pgn_apo_set_probe_port(mport);
  pgnmivo_set_block_store_port(sim.port());
  const pgn_config_t saved = pgn_config;
  pgn_config.io_path = io_path;
  pgn_config.legacy_backup_opt = 0;
  pgn_config.write_cache_size = 1 << 20;
  pgn_config.read_cache_size = 1 << 20;
  pgnInitCount = 1;
  pgnApiVersion = 12;

  sts_cred_t cred{};
  cred.cr_len = 1;
  memcpy(cred.cr_data, "admin", 5);
  memcpy(cred.cr_data + 6, "secret", 6);
  sts_session_t session{};
  server_handle_t* sh = nullptr;
  ASSERT_EQ(pgn_open_server(&session, "Korvane:srv1:127.0.0.1", &cred, 0, &sh, nullptr), 0);
  stsp_lsu_t lsu{};
  lsu.sl_server_handle = sh;
  strcpy(lsu.sl_lsu_name, "lsu1");
  sts_image_def_v10_t def{};
  def.img_version = 7;
  strcpy(def.img_basename, "bs");
  strcpy(def.img_date, "1700000000");
  const std::string data = Pattern(5 * 1048576 + 4321, 9);
  pgn_image_t* ih = nullptr;
  ASSERT_EQ(stspi_create_image_v10(&lsu, &def, 0, &ih), 0);
  EXPECT_EQ(ih->transport, want);
  for (size_t off = 0; off < data.size(); off += 1048576) {
    const size_t n = std::min<size_t>(1048576, data.size() - off);
    sts_uint64_t w = 0;
    ASSERT_EQ(stspi_write_image(ih, nullptr, const_cast<char*>(data.data() + off), n, off, &w), 0);
  }
  EXPECT_EQ(stspi_close_image(ih, 1), 0);

  auto restore = [&](server_handle_t* h, uint32_t want_transport) {
    stsp_lsu_t l = lsu;
    l.sl_server_handle = h;
    pgn_image_t* rh = nullptr;
    ASSERT_EQ(stspi_open_image_v10(&l, &def, 1, &rh), 0);
    EXPECT_EQ(rh->transport, want_transport);
    std::string back;
    for (uint64_t off = 0;;) {
      std::string piece(1048576, '\0');
      sts_uint64_t got = 0;
      ASSERT_EQ(stspi_read_image(rh, &piece[0], piece.size(), off, &got), 0);
      if (got == 0) break;
      back.append(piece.data(), got);
      off += got;
    }
    EXPECT_EQ(stspi_close_image(rh, 0), 0);
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
  };
  restore(sh, want);
  server_handle_t* fresh = nullptr;
  ASSERT_EQ(pgn_open_server(&session, "Korvane:srv1:127.0.0.1", &cred, 0, &fresh, nullptr), 0);
  restore(fresh, 2u);
  EXPECT_EQ(pgn_close_server(fresh), 0);
  EXPECT_EQ(pgn_close_server(sh), 0);

  pgn_set_server_port(prev);
  pgn_apo_set_probe_port(prev_probe);
  pgnmivo_set_block_store_port(0);
  pgn_config = saved;
  pgnInitCount = 0;
  unsetenv("KORVANE_PLUGIN_CONFIG");
  std::filesystem::remove_all(dir);
}

// Reads a whole image back through `sh`.
std::string ReadBack(stsp_lsu_t lsu, server_handle_t* sh, const char* base) {
  lsu.sl_server_handle = sh;
  sts_image_def_v10_t def{};
  def.img_version = 7;
  strcpy(def.img_basename, base);
  strcpy(def.img_date, "1700000000");
  pgn_image_t* rh = nullptr;
  EXPECT_EQ(stspi_open_image_v10(&lsu, &def, 1, &rh), 0);
  if (rh == nullptr) return "";
  std::string back;
  for (uint64_t off = 0;;) {
    std::string piece(1048576, '\0');
    sts_uint64_t got = 0;
    EXPECT_EQ(stspi_read_image(rh, &piece[0], piece.size(), off, &got), 0);
    if (got == 0) break;
    back.append(piece.data(), got);
    off += got;
  }
  EXPECT_EQ(stspi_close_image(rh, 0), 0);
  return back;
}

// With HYBRID_AND_ACCEL granted, includes are stitched through the bridge:
// the source's BLOB tags go into the target's BLOBs, then a write of the
// target's own follows them, and the target reads back the source's bytes.
TEST(ImageBlockStore, StitchingWithHybridAndAcceleratorReadsBackTheSourcesBytes) {
  const xcomm_testing::NoDelay no_delay;
  char tmpl[] = "/tmp/korvane-image-stitch-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string root = dir + "/dm";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  setenv("KORVANE_PLUGIN_CONFIG", (dir + "/KorvanePlugin.conf").c_str(), 1);
  {
    std::ofstream(dir + "/KorvanePlugin.secret")
        << "MIVO_SHA_PASSWORD=quietfox\nMIVO_SHA256_PASSWORD=0123456789ABCDEF0123456789ABCDEF\n";
    chmod((dir + "/KorvanePlugin.secret").c_str(), 0600);
  }
  test_sim::SimProcess sim(test_sim::blockstore_argv(
      VEXA_SIM_TOOL,
      {"--zn-security", "SHA-None:quietfox", "--zn-security", "SHA-AES:quietfox", "--zn-security",
       "SHA256-AES256:0123456789ABCDEF0123456789ABCDEF", "--dm-root", root, "--dm-port", "0",
       "--server-config", "1048576", "--grant-flags", "HYBRID_AND_ACCEL"}));
  const int mport = sim.printed_port("listening on");
  ASSERT_NE(mport, 0);
  const int prev = pgn_set_server_port(mport);
  const int prev_probe = pgn_apo_set_probe_port(mport);
  pgnmivo_set_block_store_port(sim.port());
  const pgn_config_t saved = pgn_config;
  pgn_config.io_path = 4;
  pgn_config.legacy_backup_opt = 0;
  pgn_config.write_cache_size = 1 << 20;
  pgn_config.read_cache_size = 1 << 20;
  pgnInitCount = 1;
  pgnApiVersion = 12;

  sts_cred_t cred{};
  cred.cr_len = 1;
  memcpy(cred.cr_data, "admin", 5);
  memcpy(cred.cr_data + 6, "secret", 6);
  sts_session_t session{};
  server_handle_t* sh = nullptr;
  ASSERT_EQ(pgn_open_server(&session, "Korvane:srv1:127.0.0.1", &cred, 0, &sh, nullptr), 0);
  stsp_lsu_t lsu{};
  lsu.sl_server_handle = sh;
  strcpy(lsu.sl_lsu_name, "lsu1");
  sts_image_def_v10_t def{};
  def.img_version = 7;
  strcpy(def.img_date, "1700000000");
  const std::string data = Pattern(3 * 1048576 + 1234, 21);
  strcpy(def.img_basename, "src");
  pgn_image_t* ih = nullptr;
  ASSERT_EQ(stspi_create_image_v10(&lsu, &def, 0, &ih), 0);
  sts_uint64_t w = 0;
  ASSERT_EQ(stspi_write_image(ih, nullptr, const_cast<char*>(data.data()), data.size(), 0, &w), 0);
  ASSERT_EQ(stspi_close_image(ih, 1), 0);

  pgn_image_t* src = nullptr;
  ASSERT_EQ(stspi_open_image_v10(&lsu, &def, 1, &src), 0);
  strcpy(def.img_basename, "syn");
  pgn_image_t* tgt = nullptr;
  ASSERT_EQ(stspi_create_image_v10(&lsu, &def, 0, &tgt), 0);
  ASSERT_NE(tgt->img_flags & OST_IMG_FLAG_HYBRID_AND_ACCEL, 0u);
  for (uint64_t off = 0; off < 2 * 1048576; off += 524288) {
    sts_uint64_t n = 0;
    ASSERT_EQ(stspi_include_in_image(tgt, off, src, 1048576 + off, 524288, &n), 0) << off;
    EXPECT_EQ(n, 524288u);
  }
  const std::string own = Pattern(4096, 22);
  ASSERT_EQ(
      stspi_write_image(tgt, nullptr, const_cast<char*>(own.data()), own.size(), 2 * 1048576, &w),
      0);
  EXPECT_EQ(tgt->bytes_synthesized, 2u * 1048576);
  EXPECT_EQ(stspi_close_image(tgt, 1), 0);
  EXPECT_EQ(stspi_close_image(src, 0), 0);
  EXPECT_TRUE(ReadBack(lsu, sh, "syn") == data.substr(1048576, 2 * 1048576) + own);
  EXPECT_EQ(pgn_close_server(sh), 0);

  pgn_set_server_port(prev);
  pgn_apo_set_probe_port(prev_probe);
  pgnmivo_set_block_store_port(0);
  pgn_config = saved;
  pgnInitCount = 0;
  unsetenv("KORVANE_PLUGIN_CONFIG");
  std::filesystem::remove_all(dir);
}

TEST(ImageBlockStore, ClientSideRoad) { Road(4, {}, 16); }
TEST(ImageBlockStore, ApplianceDeduplicatingRoad) {
  Road(1, {"--refuse-flags", "DM_FALLBACK"}, 32);
}

}  // namespace image_blockstore_sim_test
}  // namespace
