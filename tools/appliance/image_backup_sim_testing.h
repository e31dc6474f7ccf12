// Backups and restores of images through the plug-in's host entries against
// the simulator's message and data-mover services, compiled once against
// each library's objects (image_backup_sim_test.cpp, _st_test.cpp):
// byte-exact over the data mover, a restore through a handle that created
// nothing, lists and deletion, an incomplete image.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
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
#include "tools/appliance/vexa_sim.h"
#include "testsupport/file_testing.h"

namespace image_backup_sim {

using image_sim_rig::Pattern;

inline std::string Slurp(const std::string& path) { return korvane_test::read_whole_file(path); }

class ImageBackupSimTest : public image_sim_rig::ImageSimTest {
 protected:
  void SetUp() override {
    Prepare();
    if (HasFatalFailure()) return;
    vexa::Config cfg;
    cfg.mi_version = 5;
    StartServices(cfg);
  }
  void TearDown() override {
    for (server_handle_t* sh : servers_) EXPECT_EQ(pgn_close_server(sh), 0);
    StopServices();
  }

  server_handle_t* Server() {
    server_handle_t* sh = OpenServer();
    if (sh != nullptr) servers_.push_back(sh);
    return sh;
  }
  static stsp_lsu_t Lsu(server_handle_t* sh) {
    stsp_lsu_t l;
    memset(&l, 0, sizeof(l));
    l.sl_server_handle = sh;
    strcpy(l.sl_lsu_name, "lsu1");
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
  // Writes `data` in io-sized pieces into a new image and closes it complete.
  static int Backup(const stsp_lsu_t& lsu, const std::string& base, const std::string& data,
                    size_t io) {
    sts_image_def_v10_t d = Def(base);
    pgn_image_t* ih = nullptr;
    int rc = stspi_create_image_v10(&lsu, &d, 0, &ih);
    if (rc != 0) return rc;
    for (size_t off = 0; off < data.size() && rc == 0; off += io) {
      const size_t n = std::min(io, data.size() - off);
      sts_uint64_t wrote = 0;
      rc = stspi_write_image(ih, nullptr, const_cast<char*>(data.data() + off), n, off, &wrote);
      if (rc == 0 && wrote != n) rc = -1;
    }
    const int crc = stspi_close_image(ih, rc == 0 ? 1 : 0);
    return rc != 0 ? rc : crc;
  }
  // Reads the whole image back in io-sized pieces.
  static int Restore(const stsp_lsu_t& lsu, const std::string& base, size_t io, std::string* out,
                     uint32_t* transport) {
    sts_image_def_v10_t d = Def(base);
    pgn_image_t* ih = nullptr;
    int rc = stspi_open_image_v10(&lsu, &d, 1, &ih);
    if (rc != 0) return rc;
    *transport = ih->transport;
    out->assign(ih->image_size, '\0');
    uint64_t off = 0;
    for (;;) {
      std::string piece(io, '\0');
      sts_uint64_t got = 0;
      rc = stspi_read_image(ih, &piece[0], io, off, &got);
      if (rc != 0 || got == 0) break;
      if (off + got > out->size()) out->resize(off + got);
      memcpy(&(*out)[off], piece.data(), got);
      off += got;
    }
    const int crc = stspi_close_image(ih, 0);
    return rc != 0 ? rc : crc;
  }

  std::vector<server_handle_t*> servers_;
};

TEST_F(ImageBackupSimTest, ByteExactBackupAndRestoreOverTheDataMover) {
  server_handle_t* sh = Server();
  ASSERT_NE(sh, nullptr);
  stsp_lsu_t lsu = Lsu(sh);
  const std::string data = Pattern(8 * 1048576 + 12345, 1);
  ASSERT_EQ(Backup(lsu, "tar1", data, 1048576), 0);
  EXPECT_EQ(Slurp(root_ + "/srv1_" + host_ + "/lsu1/tar1_1700000000.img"), data);
  EXPECT_EQ(sh->refcnt, 0);

  // A restore through a handle that created nothing, above version 5: the
  // data mover, whatever IO_PATH says.
  sim_->set_mi_version(10);
  pgn_config.io_path = 4;
  server_handle_t* reader = Server();
  ASSERT_NE(reader, nullptr);
  std::string back;
  uint32_t transport = 0;
  ASSERT_EQ(Restore(Lsu(reader), "tar1", 1048576, &back, &transport), 0);
  EXPECT_EQ(transport, IMG_TRANSPORT_DM);
  EXPECT_TRUE(back == data) << back.size() << " bytes back of " << data.size();

  // Lists and deletion.
  stsp_lsu_t rlsu = Lsu(reader);
  stsp_image_list* list = nullptr;
  ASSERT_EQ(stspi_open_image_list_v9(&rlsu, 0, &list), 0);
  sts_image_def_v10_t d{};
  ASSERT_EQ(stspi_list_image(list, &d), 0);
  EXPECT_STREQ(d.img_basename, "tar1");
  EXPECT_EQ(stspi_list_image(list, &d), 2060013);
  EXPECT_EQ(stspi_close_image_list(list), 0);
  sts_image_def_v10_t tar1 = Def("tar1");
  EXPECT_EQ(stspi_delete_image_v10(&rlsu, &tar1, 0), 0);
  sts_image_info_v10_t info{};
  EXPECT_EQ(stspi_get_image_prop_byname_v10(&rlsu, &tar1, &info), 2060013);
  struct stat sb;
  EXPECT_NE(stat((root_ + "/srv1_" + host_ + "/lsu1/tar1_1700000000.img").c_str(), &sb), 0);
}

// Above version 5 the plug-in asks for the data mover as a fallback and for
// encryption on it; a plain appliance grants the fallback only, so the
// backup runs over the data mover without TLS.
TEST_F(ImageBackupSimTest, BackupAtVersion10OverThePlainDataMover) {
  sim_->set_mi_version(10);
  server_handle_t* sh = Server();
  ASSERT_NE(sh, nullptr);
  stsp_lsu_t lsu = Lsu(sh);
  const std::string data = Pattern(2 * 1048576 + 511, 3);
  ASSERT_EQ(Backup(lsu, "v10", data, 1048576), 0);
  EXPECT_EQ(Slurp(root_ + "/srv1_" + host_ + "/lsu1/v10_1700000000.img"), data);
  std::string back;
  uint32_t transport = 0;
  ASSERT_EQ(Restore(lsu, "v10", 65536, &back, &transport), 0);
  EXPECT_EQ(transport, IMG_TRANSPORT_DM);
  EXPECT_TRUE(back == data);
}

TEST_F(ImageBackupSimTest, AnIncompleteImageIsNotRead) {
  server_handle_t* sh = Server();
  ASSERT_NE(sh, nullptr);
  stsp_lsu_t lsu = Lsu(sh);
  sts_image_def_v10_t d = Def("partial");
  pgn_image_t* ih = nullptr;
  ASSERT_EQ(stspi_create_image_v10(&lsu, &d, 0, &ih), 0);
  std::string data = Pattern(4096, 2);
  sts_uint64_t wrote = 0;
  ASSERT_EQ(stspi_write_image(ih, nullptr, &data[0], data.size(), 0, &wrote), 0);
  ASSERT_EQ(stspi_close_image(ih, 0), 0);
  pgn_image_t* rh = nullptr;
  EXPECT_EQ(stspi_open_image_v10(&lsu, &d, 1, &rh), 2060005);
  EXPECT_EQ(rh, nullptr);
}

// One server handle's images on several host threads: its shared count,
// flags and data-mover client hold.

}  // namespace image_backup_sim
