// Restarts of the vexa-sim program on its own directories: the block store's
// pools on disk (zn_dir) and the data mover's files (dm_root) are started on
// again after a clean stop (SIGTERM), after a kill -9 once a backup's last
// reply came back, and after a kill -9 in the middle of a backup. What was
// acknowledged before the stop must be there after it: BLOBs byte for byte,
// the images (both IO paths, a synthetic one, a copy), their LSUs' figures,
// and the catalog's next image id. The program runs with the small pool
// profile, so that a start costs little, and the pools' default BLOBTag
// (Hash), so that a ZNP4 re-store whose every blocklet matched is tagged
// from the bytes the pool already holds. Each case is one
// scratch folder and two runs of the program, waited on through its
// printed ports, the control port's answers and its exit, never a time.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "plugin/bridge/pgn_mivo.h"
#include "plugin/common/pgn_config.h"
#include "plugin/common/pgn_error.h"
#include "plugin/stspi/pgn_apo.h"
#include "plugin/stspi/pgn_init.h"
#include "plugin/stspi/pgn_server.h"
#include "plugin/stspi/stspi_entry.h"
#include "plugin/xcomm/xcomm_testing.h"
#include "testsupport/build_tree.h"
#include "testsupport/file_testing.h"
#include "testsupport/sim_control_testing.h"
#include "testsupport/sim_process_testing.h"
#include "tools/appliance/blockstore_image_rig_testing.h"
#include "tools/appliance/blockstore_sim_testing.h"
#include "tools/appliance/sim_catalog.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/client/zn_security_method.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/znp4/zn_znp4_client.h"
#include "testsupport/scratch_dir.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace restart_sim_test {

using blockstore_image_rig::Def;
using blockstore_image_rig::Pattern;
using blockstore_image_rig::ReadImage;

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kBlob = kMiB;              // the simulator's BLOB length here
constexpr uint64_t kImageFlagComplete = 0x4;  // the image record's complete bit

constexpr auto text_of = vexa_test::code_text;

// The block-store library for a session of the test's own: set up for it
// unless the plug-in's bridge holds it set up already (after its first
// backup, until the plug-in is finalised), and given back as found.
struct SessionLibrary {
  vexa_test::Library library{"restart_sim_test"};
};

// A remote session on the "ost" virtual server (method SHA-None) of the
// program's block store: BLOBs stored by StreamBLOB or ZNP4 and read back.
class BlobSession : private SessionLibrary, public vexa_test::RemoteSession {
 public:
  explicit BlobSession(uint16_t port)
      : RemoteSession(port, credential(), {"restart_sim_test", -1, -1, true, true}) {}

  // The tag of `data` stored through the client-side deduplicating store,
  // and the blocklets the server asked it for; "" after a failure.
  std::string znp4_store(const std::string& data, uint64_t* blocklets_sent) {
    const zn_znp4_link link = zn_znp4_link_of(client());
    zn_znp4_client_stream* s = nullptr;
    std::string error = text_of(
        zn_znp4_client_store_open(&link, 1, 0, 0, 0, 0, nullptr, ZN_ZNP4_CLIENT_BUFFER_SIZE, &s));
    EXPECT_EQ(error, "");
    if (s == nullptr) return "";
    for (uint64_t at = 0; at < data.size() && error.empty(); at += kMiB + 7) {
      const uint64_t n = std::min<uint64_t>(kMiB + 7, data.size() - at);
      error = text_of(zn_znp4_client_store(s, data.data() + at, n, ZN_ZNP4_WRITE_DATA));
    }
    if (error.empty()) error = text_of(zn_znp4_client_finish(s));
    EXPECT_EQ(error, "");
    std::string tag;
    if (zn_znp4_client_get_state(s) == ZN_ZNP4_CLIENT_FINISHED) {
      u8 bytes[32];
      u64 width = 0;
      zn_znp4_client_get_tag(s, bytes, &width);
      tag.assign(reinterpret_cast<const char*>(bytes), width);
    }
    *blocklets_sent = zn_znp4_client_get_sent(s).blocklets;
    zn_znp4_client_destroy(s);
    return tag;
  }

  // The whole BLOB of `tag`, or "<none>" when its retrieve could not start.
  std::string read(const std::string& tag) {
    zn_handle_retrieve_stream* r = nullptr;
    EXPECT_EQ(text_of(zn_handle_retrieve_stream_create(session(), nullptr,
                                                       reinterpret_cast<const u8*>(tag.data()),
                                                       tag.size(), 1, false, nullptr, &r)),
              "");
    if (r == nullptr) return "<none>";
    return vexa_test::read_to_end(r);
  }

 private:
  static zn_credential* credential() {
    zn_credential* cred = nullptr;
    EXPECT_EQ(
        text_of(zn_credential_create_password(ZN_SECURITY_METHOD_SHA_NONE, "quietfox", &cred)), "");
    return cred;
  }
};

// The bytes of a tag written in hexadecimal (as the plug-in sends it).
std::string FromHex(const std::string& text) {
  std::string bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// What a restart must keep of one image as the control port shows it.
std::string ImageLine(const test_sim::SimProcess& sim, const std::string& lsu,
                      const std::string& name) {
  return test_sim::control_request(sim.control_host(), sim.control_port(),
                                   "image " + lsu + " " + name + " 1700000000");
}

// The program on the case's scratch folder (zn_dir and dm_root inside it),
// and the plug-in pointed at it as a host would find it. Start and Stop may
// come in turns: each start takes the same directories and new free ports.
class RestartSim : public testing::Test {
 protected:
  const xcomm_testing::NoDelay no_delay_;  // first: before anything connects

  void SetUp() override {
    std::string tmpl = test_scratch::path("korvane-restart-XXXXXX");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(mkdir((dir_ + "/zn").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir_ + "/dm").c_str(), 0700), 0);
    setenv("KORVANE_PLUGIN_CONFIG", (dir_ + "/KorvanePlugin.conf").c_str(), 1);
    const std::string secret = dir_ + "/KorvanePlugin.secret";
    std::ofstream(secret)
        << "MIVO_SHA_PASSWORD=quietfox\nMIVO_SHA256_PASSWORD=0123456789ABCDEF0123456789ABCDEF\n";
    chmod(secret.c_str(), 0600);
    saved_config_ = pgn_config;
    pgn_config.legacy_backup_opt = 0;
    pgn_config.write_cache_size = 0;  // each 1 MiB write finishes a BLOB at once
    pgn_config.read_cache_size = 1 << 20;
    pgnInitCount = 1;
    pgnApiVersion = 12;
  }

  void TearDown() override {
    CloseServers();
    if (sim_ != nullptr && sim_->pid() > 0) {
      EXPECT_EQ(sim_->stop(SIGTERM), 0);
    }
    if (HasFailure() && sim_ != nullptr) {
      for (const std::string& line : sim_->lines()) std::cerr << line;
    }
    sim_.reset();
    pgn_set_server_port(previous_port_);
    pgn_apo_set_probe_port(previous_probe_port_);
    pgnmivo_set_block_store_port(0);
    // The last terminate finalises the block-store API the backups set
    // up, so that the program's next case may set it up again.
    EXPECT_EQ(pgn_finalize(), 0);
    pgnInitCount = 0;
    pgn_config = saved_config_;
    unsetenv("KORVANE_PLUGIN_CONFIG");
    // A failed case keeps its folder for a look at the pools and the
    // catalog.
    if (HasFailure()) {
      std::cerr << "restart_sim_test: the scratch folder stays: " << dir_ << "\n";
    } else if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  // Starts the program on the case's directories; the plug-in points at
  // its new ports. False when it did not come up.
  bool Start() {
    sim_ = std::make_unique<test_sim::SimProcess>(test_sim::blockstore_argv(
        VEXA_SIM_TOOL, {"--zn-security",   "SHA-None:quietfox",
                        "--zn-security",   "SHA-AES:quietfox",
                        "--zn-security",   "SHA256-AES256:0123456789ABCDEF0123456789ABCDEF",
                        "--zn-dir",        dir_ + "/zn",
                        "--zn-profile",    "small",
                        "--dm-root",       dir_ + "/dm",
                        "--dm-port",       "0",
                        "--server-config", std::to_string(kBlob),
                        "--lsu",           "lsu1",
                        "--lsu",           "lsu2",
                        "--control-port",  "0"}));
    const int port = sim_->printed_port("listening on");
    if (port == 0 || sim_->port() == 0 || sim_->control_port() == 0) {
      for (const std::string& line : sim_->lines()) std::cerr << line;
      return false;
    }
    const int previous = pgn_set_server_port(port);
    const int previous_probe = pgn_apo_set_probe_port(port);
    if (!started_once_) {
      previous_port_ = previous;
      previous_probe_port_ = previous_probe;
      started_once_ = true;
    }
    pgnmivo_set_block_store_port(sim_->port());
    return true;
  }

  // Stops the program with `sig` and waits for its exit: its status (0
  // after a clean stop, 128 + the signal after a kill). A clean stop closes
  // the plug-in's servers first, as a host would have them; after a kill
  // the case closes its image and then CloseServers() against the gone
  // appliance.
  int Stop(int sig) {
    if (sig == SIGTERM) CloseServers();
    return sim_->stop(sig);
  }

  void CloseServers() {
    for (server_handle_t* sh : servers_) pgn_close_server(sh);
    servers_.clear();
  }

  server_handle_t* OpenServer() {
    sts_cred_t cred{};
    cred.cr_len = 1;
    memcpy(cred.cr_data, "admin", 5);
    memcpy(cred.cr_data + 6, "secret", 6);
    server_handle_t* sh = nullptr;
    EXPECT_EQ(pgn_open_server(&session_, blockstore_image_rig::kServer, &cred, 0, &sh, nullptr), 0);
    if (sh != nullptr) servers_.push_back(sh);
    return sh;
  }

  // Backs `data` up as image `name` of `lsu` over IO path `io_path` in
  // 1 MiB writes, closed complete: the appliance's id of the image, or 0.
  uint64_t Backup(server_handle_t* sh, const char* lsu_name, const char* name, int io_path,
                  const std::string& data) {
    pgn_config.io_path = io_path;
    const stsp_lsu_t lsu = Lsu(sh, lsu_name);
    sts_image_def_v10_t def = Def(name);
    pgn_image_t* ih = nullptr;
    EXPECT_EQ(stspi_create_image_v10(&lsu, &def, 0, &ih), 0) << name;
    if (ih == nullptr) return 0;
    const uint64_t id = ih->server_image_id;
    for (size_t off = 0; off < data.size(); off += kBlob) {
      const size_t n = std::min<size_t>(kBlob, data.size() - off);
      sts_uint64_t w = 0;
      EXPECT_EQ(stspi_write_image(ih, nullptr, const_cast<char*>(data.data() + off), n, off, &w), 0)
          << name << " at " << off;
    }
    EXPECT_EQ(stspi_close_image(ih, 1), 0) << name;
    return id;
  }

  static stsp_lsu_t Lsu(server_handle_t* sh, const char* name) {
    stsp_lsu_t l{};
    l.sl_server_handle = sh;
    snprintf(l.sl_lsu_name, sizeof(l.sl_lsu_name), "%s", name);
    return l;
  }

  // The image's flags as the appliance reports them; `*rc` the answer.
  static uint64_t ImageFlags(server_handle_t* sh, const char* lsu_name, const char* name, int* rc) {
    const stsp_lsu_t lsu = Lsu(sh, lsu_name);
    sts_image_def_v10_t def = Def(name);
    sts_image_info_v10_t info{};
    *rc = stspi_get_image_prop_byname_v10(&lsu, &def, &info);
    return info.imo_flags;
  }

  // Capacity, used bytes and label of an LSU, as one line to compare.
  static std::string LsuFigures(server_handle_t* sh, const char* name) {
    const stsp_lsu_t lsu = Lsu(sh, name);
    sts_lsu_info_v9_t info{};
    EXPECT_EQ(stspi_get_lsu_prop_byname_v9(&lsu, &info), 0) << name;
    return std::to_string(info.lsu_counters[0]) + " " + std::to_string(info.lsu_counters[2]) + " " +
           info.lsu_def.lsu_text1024;
  }

  std::string Control(const std::string& line) const {
    return test_sim::control_request(sim_->control_host(), sim_->control_port(), line);
  }
  std::map<std::string, std::string> Stats() const { return test_sim::fields_of(Control("stats")); }

  // The pools of zn_dir: each folder below stores/ holding a pool's admin/.
  std::vector<std::string> PoolRoots() const {
    std::vector<std::string> roots;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/zn/stores", ec)) {
      if (std::filesystem::exists(entry.path() / "admin/statistics.dat")) {
        roots.push_back(entry.path().string() + "/");
      }
    }
    std::sort(roots.begin(), roots.end());
    return roots;
  }

  // A statistic of the pool at `root` as its file holds it (read while no
  // program has the pool open).
  static int64_t SavedStatistic(const std::string& root, u32 id) {
    zn_statistics* s = zn_statistics_create();
    log_object* log = log_create(nullptr, nullptr, nullptr);
    const std::string path = root + "admin/statistics.dat";
    EXPECT_EQ(text_of(zn_statistics_load(s, log, path.c_str())), "") << path;
    const int64_t value = zn_statistics_get(s, id);
    log_destroy(log);
    zn_statistics_destroy(s);
    return value;
  }

  std::string dir_;
  std::unique_ptr<test_sim::SimProcess> sim_;

 private:
  pgn_config_t saved_config_{};
  sts_session_t session_{};  // the servers keep a pointer to it
  std::vector<server_handle_t*> servers_;
  bool started_once_ = false;
  int previous_port_ = 0;
  int previous_probe_port_ = 0;
};

// A clean stop and a start on the same zn_dir and dm_root: every BLOB
// stored before reads back byte for byte, and a ZNP4 re-store of one sends
// no blocklet data; backups over both IO paths, a synthetic image and a
// copy to lsu2 restore byte for byte; a deleted image stays gone; the
// LSUs' figures and every image's figures hold; a new image takes an id
// none of the old ones had.
TEST_F(RestartSim, CleanStopKeepsBlobsImagesAndLsus) {
  ASSERT_TRUE(Start());
  const std::string streamed = vexa_test::xorshift64_data(kMiB + 777, 1);
  const std::string deduplicated = vexa_test::xorshift64_data(2 * kMiB + 5, 2);
  const std::string io4 = Pattern(2 * kMiB + 4321, 3);
  const std::string io1 = Pattern(2 * kMiB + 99, 4);
  std::string streamed_tag, deduplicated_tag;
  {
    BlobSession blobs(sim_->port());
    streamed_tag = blobs.store_in_pieces(streamed, {65537, kMiB});
    uint64_t sent = 0;
    deduplicated_tag = blobs.znp4_store(deduplicated, &sent);
    EXPECT_GT(sent, 0u);
  }
  ASSERT_NE(streamed_tag, "");
  ASSERT_NE(deduplicated_tag, "");

  server_handle_t* sh = OpenServer();
  ASSERT_NE(sh, nullptr);
  uint64_t last_id = 0;
  last_id = std::max(last_id, Backup(sh, "lsu1", "io4", 4, io4));
  last_id = std::max(last_id, Backup(sh, "lsu1", "io1", 1, io1));
  last_id = std::max(last_id, Backup(sh, "lsu1", "gone", 4, Pattern(300000, 5)));
  {
    // A synthetic image: io4's second half, then its first, put together
    // on the appliance.
    pgn_config.io_path = 4;
    const stsp_lsu_t lsu = Lsu(sh, "lsu1");
    sts_image_def_v10_t def = Def("io4");
    pgn_image_t* src = nullptr;
    ASSERT_EQ(stspi_open_image_v10(&lsu, &def, 1, &src), 0);
    def = Def("synth");
    pgn_image_t* tgt = nullptr;
    ASSERT_EQ(stspi_create_image_v10(&lsu, &def, 0, &tgt), 0);
    last_id = std::max<uint64_t>(last_id, tgt->server_image_id);
    const uint64_t half = io4.size() / 2;
    sts_uint64_t n = 0;
    EXPECT_EQ(stspi_include_in_image(tgt, 0, src, half, io4.size() - half, &n), 0);
    EXPECT_EQ(stspi_include_in_image(tgt, io4.size() - half, src, 0, half, &n), 0);
    EXPECT_EQ(stspi_close_image(tgt, 1), 0);
    EXPECT_EQ(stspi_close_image(src, 0), 0);

    // io4 copied to lsu2 inside the appliance.
    const stsp_lsu_t lsu2 = Lsu(sh, "lsu2");
    def = Def("io4");
    ASSERT_EQ(stspi_open_image_v10(&lsu, &def, 1, &src), 0);
    ASSERT_EQ(stspi_create_image_v10(&lsu2, &def, 0, &tgt), 0);
    last_id = std::max<uint64_t>(last_id, tgt->server_image_id);
    EXPECT_EQ(stspi_copy_extent(tgt, 0, src, 0, io4.size(), 0, &n), 0);
    EXPECT_EQ(n, io4.size());
    EXPECT_EQ(stspi_close_image(src, 1), 0);
    EXPECT_EQ(stspi_close_image(tgt, 1), 0);
    def = Def("gone");
    EXPECT_EQ(stspi_delete_image_v10(&lsu, &def, 0), 0);
  }
  const stsp_lsu_t labelled = Lsu(sh, "lsu2");
  ASSERT_EQ(stspi_label_lsu_v9(&labelled, "kept over a restart"), 0);
  const std::string lsu1 = LsuFigures(sh, "lsu1");
  const std::string lsu2 = LsuFigures(sh, "lsu2");
  const std::vector<std::pair<std::string, std::string>> images = {
      {"lsu1", "io4"}, {"lsu1", "io1"}, {"lsu1", "synth"}, {"lsu2", "io4"}};
  std::vector<std::string> lines;
  for (const auto& [lsu, name] : images) lines.push_back(ImageLine(*sim_, lsu, name));
  const std::map<std::string, std::string> before = Stats();

  ASSERT_EQ(Stop(SIGTERM), 0);
  // The clean stop says what each pool holds.
  uint64_t pool_blobs = 0;
  for (const std::string& line : sim_->lines()) {
    const size_t at = line.find(" blobs=");
    if (line.find("pool ") != std::string::npos && at != std::string::npos) {
      pool_blobs += std::stoull(line.substr(at + 7));
    }
  }
  EXPECT_EQ(std::to_string(pool_blobs), before.at("blobs"));

  ASSERT_TRUE(Start());
  const std::map<std::string, std::string> after = Stats();
  EXPECT_EQ(after.at("engine"), "local");
  for (const char* key :
       {"blobs", "blocklets", "unique_bytes", "images", "image_bytes", "extents", "holds"}) {
    EXPECT_EQ(after.at(key), before.at(key)) << key;
  }
  for (size_t i = 0; i < images.size(); i++) {
    EXPECT_EQ(ImageLine(*sim_, images[i].first, images[i].second), lines[i])
        << images[i].first << "/" << images[i].second;
  }
  {
    BlobSession blobs(sim_->port());
    EXPECT_TRUE(blobs.read(streamed_tag) == streamed);
    EXPECT_TRUE(blobs.read(deduplicated_tag) == deduplicated);
    uint64_t sent = 1;
    EXPECT_EQ(blobs.znp4_store(deduplicated, &sent), deduplicated_tag);
    EXPECT_EQ(sent, 0u);
  }
  EXPECT_EQ(Stats().at("blocklets"), before.at("blocklets"));

  sh = OpenServer();
  ASSERT_NE(sh, nullptr);
  EXPECT_EQ(LsuFigures(sh, "lsu1"), lsu1);
  EXPECT_EQ(LsuFigures(sh, "lsu2"), lsu2);
  pgn_config.io_path = 4;
  const std::string synth = io4.substr(io4.size() / 2) + io4.substr(0, io4.size() / 2);
  for (const auto& [lsu, name, want] : {std::tuple{"lsu1", "io4", &io4},
                                        {"lsu1", "io1", &io1},
                                        {"lsu1", "synth", &synth},
                                        {"lsu2", "io4", &io4}}) {
    SCOPED_TRACE(std::string(lsu) + "/" + name);
    EXPECT_TRUE(ReadImage(Lsu(sh, lsu), Def(name)) == *want);
  }
  int rc = 0;
  ImageFlags(sh, "lsu1", "gone", &rc);
  EXPECT_EQ(rc, PGN_ENOENT);
  EXPECT_GT(Backup(sh, "lsu1", "after", 4, Pattern(300000, 6)), last_id);
}

// A kill -9 once a backup's close answered, with a second backup between
// its writes: the next start counts the unclean stop in the pool's
// statistics, every BLOB acknowledged before it reads back, the finished
// backup restores, and the cut one is listed, not complete, with every
// extent it names reading back the bytes written there.
TEST_F(RestartSim, KillKeepsWhatWasAcknowledgedAndLeavesTheCutImageIncomplete) {
  ASSERT_TRUE(Start());
  const std::string blob = vexa_test::xorshift64_data(kMiB + 31, 7);
  std::string tag;
  {
    BlobSession blobs(sim_->port());
    tag = blobs.store_in_pieces(blob, {kMiB});
  }
  ASSERT_NE(tag, "");
  server_handle_t* sh = OpenServer();
  ASSERT_NE(sh, nullptr);
  const std::string done = Pattern(2 * kMiB + 77, 8);
  ASSERT_NE(Backup(sh, "lsu1", "done", 4, done), 0u);
  const std::string done_line = ImageLine(*sim_, "lsu1", "done");

  // The second backup's first two BLOBs are finished and held; the kill
  // comes before its close.
  const std::string cut = Pattern(2 * kMiB, 9);
  pgn_config.io_path = 4;
  const stsp_lsu_t lsu = Lsu(sh, "lsu1");
  sts_image_def_v10_t def = Def("cut");
  pgn_image_t* ih = nullptr;
  ASSERT_EQ(stspi_create_image_v10(&lsu, &def, 0, &ih), 0);
  for (size_t off = 0; off < cut.size(); off += kBlob) {
    sts_uint64_t w = 0;
    ASSERT_EQ(stspi_write_image(ih, nullptr, const_cast<char*>(cut.data() + off), kBlob, off, &w),
              0);
  }
  const std::map<std::string, std::string> cut_before =
      test_sim::fields_of(ImageLine(*sim_, "lsu1", "cut"));
  EXPECT_EQ(Stop(SIGKILL), 128 + SIGKILL);
  stspi_close_image(ih, 0);  // the appliance is gone: any answer, but an answer
  CloseServers();

  ASSERT_TRUE(Start());
  EXPECT_EQ(ImageLine(*sim_, "lsu1", "done"), done_line);
  const std::map<std::string, std::string> cut_after =
      test_sim::fields_of(ImageLine(*sim_, "lsu1", "cut"));
  EXPECT_EQ(cut_after.at("extents"), cut_before.at("extents"));
  EXPECT_EQ(cut_after.at("holds"), cut_before.at("holds"));
  {
    BlobSession blobs(sim_->port());
    EXPECT_TRUE(blobs.read(tag) == blob);
    // Every extent the cut image names reads back the bytes written there
    // (the catalog as the restarted program rewrote it at open).
    vexa::CatalogState catalog;
    std::string error;
    ASSERT_TRUE(vexa::parse_catalog(
        korvane_test::read_whole_file(dir_ + "/zn/" + vexa::kCatalogFile), &catalog, &error))
        << error;
    const vexa::CatalogImage* image = nullptr;
    for (const auto& [id, candidate] : catalog.images) {
      if (candidate.record.basename == "cut") image = &candidate;
    }
    ASSERT_NE(image, nullptr);
    EXPECT_FALSE(image->record.complete);
    EXPECT_EQ(std::to_string(image->extents.size()), cut_before.at("extents"));
    for (const auto& [offset, extent] : image->extents) {
      SCOPED_TRACE("extent at " + std::to_string(offset) + " of BLOB " + extent.tag);
      const std::string bytes = blobs.read(FromHex(extent.tag));
      ASSERT_GE(bytes.size(), extent.tag_offset + extent.length);
      ASSERT_LE(offset + extent.length, cut.size());
      EXPECT_TRUE(bytes.compare(extent.tag_offset, extent.length, cut, offset, extent.length) == 0);
    }
  }
  sh = OpenServer();
  ASSERT_NE(sh, nullptr);
  EXPECT_TRUE(ReadImage(Lsu(sh, "lsu1"), Def("done")) == done);
  int rc = 0;
  EXPECT_EQ(ImageFlags(sh, "lsu1", "cut", &rc) & kImageFlagComplete, 0u);
  EXPECT_EQ(rc, 0);

  // The restarted program's clean stop saves the statistics the open
  // counted the kill in, which its stats line sums over the open pools.
  const std::string unclean_stops = Stats()["unclean_stops"];
  ASSERT_EQ(Stop(SIGTERM), 0);
  const std::vector<std::string> roots = PoolRoots();
  ASSERT_FALSE(roots.empty());
  // Each pool open at the kill counted it once; the images' pool was.
  int64_t most = 0;
  int64_t sum = 0;
  for (const std::string& root : roots) {
    const int64_t unclean = SavedStatistic(root, ZN_STAT_UNCLEAN_SHUTDOWN_COUNT);
    EXPECT_LE(unclean, 1) << root;
    most = std::max(most, unclean);
    sum += unclean;
  }
  EXPECT_EQ(most, 1);
  EXPECT_EQ(unclean_stops, std::to_string(sum));
}

}  // namespace restart_sim_test
}  // namespace
