// Test support: the vexa-sim program with its block store and data mover,
// and the plug-in pointed at it as a host would find it (a configuration
// folder of its own holding the block-store passwords). Everything the rig
// changes in the plug-in (ports, configuration, the environment) is put
// back when it goes, however the test ended: a failed assertion in one
// test must not leave the next one talking to a stopped simulator.
// Header-only, for the tests of this folder that use the program.
#ifndef KORVANE_TOOLS_APPLIANCE_BLOCKSTORE_IMAGE_RIG_TESTING_H_
#define KORVANE_TOOLS_APPLIANCE_BLOCKSTORE_IMAGE_RIG_TESTING_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "plugin/bridge/pgn_mivo.h"
#include "plugin/common/pgn_config.h"
#include "plugin/stspi/pgn_apo.h"
#include "plugin/stspi/pgn_image.h"
#include "plugin/stspi/pgn_init.h"
#include "plugin/stspi/pgn_server.h"
#include "plugin/stspi/stspi_entry.h"
#include "plugin/xcomm/xcomm_testing.h"
#include "testsupport/build_tree.h"
#include "testsupport/sim_process_testing.h"
#include "testsupport/scratch_dir.h"

namespace blockstore_image_rig {

constexpr char kServer[] = "Korvane:srv1:127.0.0.1";

// `n` bytes of a fixed pseudo-random pattern of `seed`.
inline std::string Pattern(size_t n, uint32_t seed) {
  std::string v(n, '\0');
  char* const p = v.data();
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    p[i] = static_cast<char>(x >> 23);
  }
  return v;
}

// A definition of image `base` (version 7, one fixed date).
inline sts_image_def_v10_t Def(const char* base) {
  sts_image_def_v10_t d{};
  d.img_version = 7;
  snprintf(d.img_basename, sizeof(d.img_basename), "%s", base);
  strcpy(d.img_date, "1700000000");
  return d;
}

// The whole image `def` of `lsu`, read in `piece`-sized reads;
// `transport`, when given, receives the road the open took.
inline std::string ReadImage(const stsp_lsu_t& lsu, const sts_image_def_v10_t& def,
                             size_t piece = 1048576, uint32_t* transport = nullptr) {
  pgn_image_t* rh = nullptr;
  sts_image_def_v10_t d = def;
  EXPECT_EQ(stspi_open_image_v10(&lsu, &d, 1, &rh), 0);
  if (rh == nullptr) return "";
  if (transport != nullptr) *transport = rh->transport;
  std::string back;
  for (uint64_t off = 0;;) {
    std::string part(piece, '\0');
    sts_uint64_t got = 0;
    if (stspi_read_image(rh, part.data(), part.size(), off, &got) != 0) {
      ADD_FAILURE() << "read at " << off;
      break;
    }
    if (got == 0) break;
    back.append(part.data(), got);
    off += got;
  }
  EXPECT_EQ(stspi_close_image(rh, 0), 0);
  return back;
}

class Rig {
 public:
  // The program with the block store's three security methods, a data
  // mover on a free port, BLOBs of `blob` bytes and `extra` arguments;
  // `name` names the scratch folder.
  Rig(const char* name, const std::vector<std::string>& extra, uint64_t blob = 1048576) {
    std::string tmpl = test_scratch::path(std::string("korvane-") + name + "-XXXXXX");
    if (mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    const std::string root = dir_ + "/dm";
    if (mkdir(root.c_str(), 0700) != 0) return;
    setenv("KORVANE_PLUGIN_CONFIG", (dir_ + "/KorvanePlugin.conf").c_str(), 1);
    const std::string secret = dir_ + "/KorvanePlugin.secret";
    std::ofstream(secret)
        << "MIVO_SHA_PASSWORD=quietfox\nMIVO_SHA256_PASSWORD=0123456789ABCDEF0123456789ABCDEF\n";
    chmod(secret.c_str(), 0600);
    std::vector<std::string> args = {
        "--zn-security",   "SHA-None:quietfox",
        "--zn-security",   "SHA-AES:quietfox",
        "--zn-security",   "SHA256-AES256:0123456789ABCDEF0123456789ABCDEF",
        "--dm-root",       root,
        "--dm-port",       "0",
        "--server-config", std::to_string(blob)};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<test_sim::SimProcess>(test_sim::blockstore_argv(VEXA_SIM_TOOL, args));
    const int port = sim_->printed_port("listening on");
    if (port == 0 || sim_->port() == 0) return;
    previous_port_ = pgn_set_server_port(port);
    previous_probe_port_ = pgn_apo_set_probe_port(port);
    pgnmivo_set_block_store_port(sim_->port());
    saved_config_ = pgn_config;
    pgn_config.legacy_backup_opt = 0;
    pgnInitCount = 1;
    pgnApiVersion = 12;
    ready_ = true;
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  ~Rig() {
    for (server_handle_t* sh : servers_) EXPECT_EQ(pgn_close_server(sh), 0);
    if (ready_) {
      pgn_set_server_port(previous_port_);
      pgn_apo_set_probe_port(previous_probe_port_);
      pgnmivo_set_block_store_port(0);
      pgn_config = saved_config_;
      pgnInitCount = 0;
    }
    sim_.reset();
    unsetenv("KORVANE_PLUGIN_CONFIG");
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  // The program runs and the plug-in points at it.
  bool ready() const { return ready_; }

  // A storage server opened as admin:secret, closed by the rig unless the
  // test closes it (close_server); NULL after a failed open.
  server_handle_t* open_server() {
    sts_cred_t cred{};
    cred.cr_len = 1;
    memcpy(cred.cr_data, "admin", 5);
    memcpy(cred.cr_data + 6, "secret", 6);
    server_handle_t* sh = nullptr;
    EXPECT_EQ(pgn_open_server(&session_, kServer, &cred, 0, &sh, nullptr), 0);
    if (sh != nullptr) servers_.push_back(sh);
    return sh;
  }
  int close_server(server_handle_t* sh) {
    servers_.erase(std::remove(servers_.begin(), servers_.end(), sh), servers_.end());
    return pgn_close_server(sh);
  }

  // Ends the simulator with `sig` and waits for it (SimProcess::stop):
  // the appliance gone in the middle of a test.
  int stop_sim(int sig) { return sim_->stop(sig); }

  // LSU `name` of server `sh`.
  static stsp_lsu_t Lsu(server_handle_t* sh, const char* name = "lsu1") {
    stsp_lsu_t l{};
    l.sl_server_handle = sh;
    snprintf(l.sl_lsu_name, sizeof(l.sl_lsu_name), "%s", name);
    return l;
  }

 private:
  const xcomm_testing::NoDelay no_delay_;  // first: before anything connects
  std::string dir_;
  std::unique_ptr<test_sim::SimProcess> sim_;
  bool ready_ = false;
  int previous_port_ = 0;
  int previous_probe_port_ = 0;
  pgn_config_t saved_config_{};
  sts_session_t session_{};  // the servers keep a pointer to it
  std::vector<server_handle_t*> servers_;
};

}  // namespace blockstore_image_rig

#endif  // KORVANE_TOOLS_APPLIANCE_BLOCKSTORE_IMAGE_RIG_TESTING_H_
