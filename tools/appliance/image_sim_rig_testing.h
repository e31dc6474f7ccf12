// Test support: the simulator's message and data-mover services in the
// test's own process, over one image store in a scratch folder, and the
// plug-in pointed at them on the data-mover road, as the image tests of
// this folder need them. Everything the fixture changes in the plug-in
// (ports, configuration, the file layer's base folder) is put back by
// StopServices, which every derived TearDown calls.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "plugin/common/pgn_config.h"
#include "plugin/datamover/file_io_testing.h"
#include "plugin/stspi/pgn_apo.h"
#include "plugin/stspi/pgn_init.h"
#include "plugin/stspi/pgn_server.h"
#include "plugin/xcomm/xcomm_testing.h"
#include "tools/appliance/sim_datamover.h"
#include "testsupport/loopback_host.h"
#include "tools/appliance/vexa_sim.h"

namespace image_sim_rig {

// `n` bytes of a fixed pseudo-random pattern of `seed`.
inline std::string Pattern(size_t n, uint32_t seed) {
  std::string v(n, '\0');
  char* const p = v.data();  // not operator[] a byte at a time: unoptimised here
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    p[i] = static_cast<char>(x >> 23);
  }
  return v;
}

class ImageSimTest : public ::testing::Test {
 protected:
  // The scratch folder with its image root, the services' address, and
  // the plug-in's configuration for the data-mover road (saved first).
  void Prepare() {
    host_ = loopback_host::Pick();
    ASSERT_FALSE(host_.empty()) << "no free loopback address";
    scratch_ = dmio_testing::make_scratch();
    ASSERT_FALSE(scratch_.empty());
    root_ = scratch_ + "/images";
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
    file_io_set_base_dir(scratch_.c_str());
    xcomm_set_retry_unit_ms(1);
    saved_config_ = pgn_config;
    prepared_ = true;
    pgn_config.io_path = 1;
    pgn_config.legacy_backup_opt = 0;
    pgn_config.encryption_required = 0;
    pgnInitCount = 1;
    OSTHandleCount = 0;
    pgnApiVersion = 12;
  }

  // Both services on host_ over one image store: `cfg` gets the address,
  // a free port and the image root; the plug-in dials them.
  void StartServices(vexa::Config cfg) {
    cfg.bind_host = host_;
    cfg.port = 0;
    cfg.dm_root = root_;
    sim_ = std::make_unique<vexa::Service>(cfg);
    ASSERT_EQ(sim_->start(), 0);
    vexa::DmConfig dc;
    dc.bind_host = host_;
    dc.port = 0;
    dc.root = root_;
    dc.images = sim_->image_store();
    dm_ = std::make_unique<vexa::DmService>(dc);
    ASSERT_EQ(dm_->start(), 0);
    sim_->set_dm_port(dm_->port());
    previous_port_ = pgn_set_server_port(sim_->port());
    previous_probe_port_ = pgn_apo_set_probe_port(sim_->port());
    pointed_ = true;
  }

  // A storage server opened as admin:secret, or NULL after a failed open
  // (a test failure).
  server_handle_t* OpenServer() {
    sts_cred_t cred{};
    cred.cr_len = 1;
    memcpy(cred.cr_data, "admin", 5);
    memcpy(cred.cr_data + 6, "secret", 6);
    server_handle_t* sh = nullptr;
    const std::string name = "Korvane:srv1:" + host_;
    EXPECT_EQ(pgn_open_server(&session_, name.c_str(), &cred, 0, &sh, nullptr), 0);
    return sh;
  }

  // Stops both services and puts back what Prepare and StartServices
  // changed; the servers the test opened must be closed first.
  void StopServices() {
    if (sim_ != nullptr) sim_->stop();
    if (dm_ != nullptr) dm_->stop();
    sim_.reset();
    dm_.reset();
    if (pointed_) {
      pgn_set_server_port(previous_port_);
      pgn_apo_set_probe_port(previous_probe_port_);
      pointed_ = false;
    }
    if (prepared_) {
      pgn_config = saved_config_;
      pgnInitCount = 0;
      OSTHandleCount = 0;
      file_io_set_base_dir(nullptr);
      prepared_ = false;
    }
    if (!scratch_.empty()) dmio_testing::remove_tree(scratch_);
    scratch_.clear();
  }

  xcomm_testing::NoDelay no_delay_;  // first: before anything connects
  // The services' address, the test's own (Prepare): the image store names
  // the server's folder after it ("srv1_" + host_), and the plug-in's
  // default ports there reach no other run's simulator.
  std::string host_;
  std::string scratch_, root_;
  std::unique_ptr<vexa::DmService> dm_;
  std::unique_ptr<vexa::Service> sim_;
  sts_session_t session_{};  // the servers keep a pointer to it

 private:
  pgn_config_t saved_config_{};
  int previous_port_ = 0, previous_probe_port_ = 0;
  bool prepared_ = false, pointed_ = false;
};

}  // namespace image_sim_rig
