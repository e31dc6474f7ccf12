// Optimised duplication into an image on the client-side block-store road,
// against the vexa-sim program: the target's BLOB is finished before the
// appliance copies into it, and only when one is open. A target written
// exactly to a BLOB boundary, then copied into twice, used to abort the
// host on the second finish.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport/build_tree.h"
#include "plugin/bridge/pgn_mivo.h"
#include "plugin/common/pgn_config.h"
#include "plugin/stspi/pgn_apo.h"
#include "plugin/stspi/pgn_image.h"
#include "plugin/stspi/pgn_init.h"
#include "plugin/stspi/pgn_server.h"
#include "plugin/stspi/stspi_entry.h"
#include "plugin/xcomm/xcomm_testing.h"
#include "testsupport/sim_process_testing.h"

namespace {
// The file's own names stay in a namespace of their own (unity batches).
namespace copy_extent_blockstore_sim_test {

constexpr uint64_t kBlob = 1048576;  // the program's BLOB size here

std::string Bytes(size_t n, uint32_t seed) {
  std::string v(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<char>(x >> 23);
  }
  return v;
}

TEST(CopyExtentBlockStore, CopiesIntoATargetEndingOnABlobBoundary) {
  const xcomm_testing::NoDelay no_delay;
  char tmpl[] = "/tmp/korvane-copy-bs-XXXXXX";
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
       "--server-config", std::to_string(kBlob), "--lsu", "lsu1", "--lsu", "lsu2"}));
  const int mport = sim.printed_port("listening on");
  ASSERT_NE(mport, 0);
  const int prev = pgn_set_server_port(mport);
  const int prev_probe = pgn_apo_set_probe_port(mport);
  pgnmivo_set_block_store_port(sim.port());
  const pgn_config_t saved = pgn_config;
  pgn_config.io_path = 4;
  pgn_config.legacy_backup_opt = 0;
  pgn_config.write_cache_size = 0;
  pgn_config.read_cache_size = 0;
  pgn_config.opdup_mbytes = 1;
  pgnInitCount = 1;
  pgnApiVersion = 12;

  sts_cred_t cred{};
  cred.cr_len = 1;
  memcpy(cred.cr_data, "admin", 5);
  memcpy(cred.cr_data + 6, "secret", 6);
  sts_session_t session{};
  server_handle_t* sh = nullptr;
  ASSERT_EQ(pgn_open_server(&session, "Korvane:srv1:127.0.0.1", &cred, 0, &sh, nullptr), 0);
  stsp_lsu_t lsu1{};
  lsu1.sl_server_handle = sh;
  strcpy(lsu1.sl_lsu_name, "lsu1");
  stsp_lsu_t lsu2 = lsu1;
  strcpy(lsu2.sl_lsu_name, "lsu2");
  sts_image_def_v10_t src_def{};
  src_def.img_version = 7;
  strcpy(src_def.img_basename, "src");
  strcpy(src_def.img_date, "1700000000");
  sts_image_def_v10_t dst_def = src_def;
  strcpy(dst_def.img_basename, "dst");

  const std::string source = Bytes(2 * kBlob, 5);
  pgn_image_t* ih = nullptr;
  ASSERT_EQ(stspi_create_image_v10(&lsu1, &src_def, 0, &ih), 0);
  sts_uint64_t w = 0;
  ASSERT_EQ(stspi_write_image(ih, nullptr, const_cast<char*>(source.data()), source.size(), 0, &w),
            0);
  ASSERT_EQ(stspi_close_image(ih, 1), 0);

  pgn_image_t* from = nullptr;
  ASSERT_EQ(stspi_open_image_v10(&lsu1, &src_def, 1, &from), 0);
  pgn_image_t* to = nullptr;
  ASSERT_EQ(stspi_create_image_v10(&lsu2, &dst_def, 0, &to), 0);
  EXPECT_EQ(to->transport, static_cast<uint32_t>(IMG_TRANSPORT_AVRIN));
  // Exactly one BLOB: finished by the write itself, no store left open.
  const std::string head = Bytes(kBlob, 6);
  ASSERT_EQ(stspi_write_image(to, nullptr, const_cast<char*>(head.data()), head.size(), 0, &w), 0);
  // Two copies in a row, each finishing what is open (nothing).
  sts_uint64_t copied = 0;
  EXPECT_EQ(stspi_copy_extent(to, kBlob, from, 0, kBlob, 0, &copied), 0);
  EXPECT_EQ(stspi_copy_extent(to, 2 * kBlob, from, kBlob, kBlob, 0, &copied), 0);
  EXPECT_EQ(copied, kBlob);
  EXPECT_EQ(stspi_close_image(from, 1), 0);
  EXPECT_EQ(stspi_close_image(to, 1), 0);

  // Read back through a fresh handle (the data mover).
  server_handle_t* fresh = nullptr;
  ASSERT_EQ(pgn_open_server(&session, "Korvane:srv1:127.0.0.1", &cred, 0, &fresh, nullptr), 0);
  stsp_lsu_t rlsu = lsu2;
  rlsu.sl_server_handle = fresh;
  pgn_image_t* rh = nullptr;
  ASSERT_EQ(stspi_open_image_v10(&rlsu, &dst_def, 1, &rh), 0);
  std::string back;
  for (uint64_t off = 0;;) {
    std::string piece(kBlob, '\0');
    sts_uint64_t got = 0;
    ASSERT_EQ(stspi_read_image(rh, &piece[0], piece.size(), off, &got), 0);
    if (got == 0) break;
    back.append(piece.data(), got);
    off += got;
  }
  EXPECT_EQ(stspi_close_image(rh, 0), 0);
  EXPECT_TRUE(back == head + source) << back.size();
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

}  // namespace copy_extent_blockstore_sim_test
}  // namespace
