// The image catalog on disk: every field written and read back, records
// replayed in order, a damaged file refused with its line, what a crash
// leaves (a temporary, an append cut short) never read; the message service
// stopped and started again over the same directory keeping its images and
// LSUs, the cost of a backup of many extents, a write that fails never
// acknowledged.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "plugin/datamover/file_io_testing.h"
#include "plugin/messages/ost_mi.h"
#include "plugin/messages/ost_msg.h"
#include "plugin/xcomm/dm_option.h"
#include "plugin/xcomm/xcomm.h"
#include "tools/appliance/sim_catalog.h"
#include "tools/appliance/sim_image_store.h"
#include "tools/appliance/vexa_sim.h"

namespace {
// The file's own names stay in a namespace of their own (unity batches).
namespace sim_catalog_test {

using vexa::Catalog;
using vexa::CatalogImage;
using vexa::CatalogState;
using vexa::ImageFigures;

char* S(const char* t) { return const_cast<char*>(t); }

// Every field of a state as text, so that two states compare whole.
std::string dump(const CatalogState& st) {
  std::ostringstream o;
  o << "next=" << st.next_id << "\n";
  for (const auto& [name, l] : st.lsus)
    o << "lsu[" << name << "] " << l.used << " [" << l.label << "]\n";
  for (const auto& [id, im] : st.images) {
    const vexa::CatalogImageRecord& r = im.record;
    o << "image " << id << " [" << r.lsu << "][" << r.basename << "][" << r.date << "][" << r.text32
      << "][" << r.text1024 << "][" << r.text16 << "] " << r.word << " " << r.flags << " "
      << r.reserved << " " << r.complete << " " << r.worm_flags << " " << r.worm_interval
      << " size=" << im.extent_size << " file=[" << im.file << "]" << im.figures.text() << "\n";
    for (const auto& [off, e] : im.extents) {
      o << "  " << off << ":" << e.tag << "@" << e.tag_offset << "+" << e.length << "\n";
    }
    for (const auto& [tag, n] : im.holds) o << "  hold " << tag << " x" << n << "\n";
  }
  return o.str();
}

// A state with every field set, texts of every awkward kind.
CatalogState full_state() {
  CatalogState st;
  st.next_id = 41;
  st.lsus["lsu1"] = {12345, "a label with spaces, 100% and \"quotes\""};
  st.lsus["lsu 2"] = {0, ""};
  CatalogImage& a = st.images[7];
  a.record = {7,          "lsu1",      "base name", "2026-12-16", "-",  "line\nbreak *a1b2c3d4",
              "\xff\x01", 0xfffffffeu, 0x183,       4096,         true, -5,
              INT64_MIN};
  ImageFigures f;
  uint64_t v = 1;
  for (uint64_t* p :
       {&f.extent_records, &f.virtual_tx, &f.virtual_rx, &f.actual_tx, &f.actual_rx,
        &f.mivo_time_ms, &f.bytes_input, &f.unique_precompressed, &f.unique_compressed,
        &f.ingest_data_bytes, &f.ingest_unique_bytes, &f.ingest_synth_bytes, &f.data_extents,
        &f.synth_extents, &f.close_latency_ms, &f.dm_bytes_written, &f.dm_bytes_read}) {
    *p = v++ * 1000003;
  }
  f.dm_bytes_read = UINT64_MAX;
  a.figures = f;
  vexa::sim::put_extent(&a.extents, 0, {"00aa", 0, 4096});
  vexa::sim::put_extent(&a.extents, 8192, {"00bb", 100, UINT64_MAX - 8192});
  a.extent_size = UINT64_MAX;
  a.holds = {{"00aa", 2}, {"00bb", 1}};
  a.file = "srv1_127.0.0.9/lsu1/base name_2026-12-16.img";
  CatalogImage& b = st.images[40];  // incomplete, nothing but its record
  b.record.id = 40;
  b.record.lsu = "lsu 2";
  b.record.basename = "b";
  b.record.date = "1";
  return st;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class SimCatalogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = dmio_testing::make_scratch();
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/" + vexa::kCatalogFile;
  }
  void TearDown() override { dmio_testing::remove_tree(dir_); }
  std::string dir_, path_;
};

TEST_F(SimCatalogFile, EveryFieldRoundTrips) {
  const CatalogState st = full_state();
  const std::string text = vexa::catalog_text(st);
  CatalogState back;
  std::string error;
  ASSERT_TRUE(vexa::parse_catalog(text, &back, &error)) << error;
  EXPECT_EQ(dump(back), dump(st));
  // Through the file: what open() reads, and the same again after its own
  // rewrite.
  write_file(path_, text);
  for (int round = 0; round < 2; round++) {
    std::unique_ptr<Catalog> c = Catalog::open(dir_, &error);
    ASSERT_NE(c, nullptr) << error;
    EXPECT_EQ(dump(c->loaded()), dump(st)) << "round " << round;
  }
  // No directory yet, no file: an empty catalog, written at once.
  std::unique_ptr<Catalog> c = Catalog::open(dir_ + "/none", &error);
  EXPECT_EQ(c, nullptr);
  ASSERT_EQ(mkdir((dir_ + "/empty").c_str(), 0700), 0);
  c = Catalog::open(dir_ + "/empty", &error);
  ASSERT_NE(c, nullptr) << error;
  EXPECT_EQ(dump(c->loaded()), dump(CatalogState()));
  struct stat sb;
  EXPECT_EQ(stat((dir_ + "/empty/" + vexa::kCatalogFile).c_str(), &sb), 0);
}

TEST_F(SimCatalogFile, RecordsReplayInOrder) {
  std::string error;
  std::unique_ptr<Catalog> c = Catalog::open(dir_, &error);
  ASSERT_NE(c, nullptr) << error;
  vexa::CatalogImageRecord r;
  r.id = 3;
  r.lsu = "lsu1";
  r.basename = "x";
  r.date = "d";
  c->image(r);
  EXPECT_TRUE(c->needs_commit());
  c->extent(3, 0, {"aa", 0, 100});
  c->extent(3, 50, {"bb", 0, 100});  // cuts the first
  c->clear(3, 120, 10);
  c->extent_size(3, 150);
  c->hold(3, "aa", 2);
  c->hold(3, "bb", 1);
  c->hold(3, "bb", 0);  // dropped again
  ImageFigures f;
  f.dm_bytes_written = 9;
  c->figures(3, f, true);
  c->file(3, "s/lsu1/x_d.img", true);
  r.id = 5;
  c->image(r);
  c->deleted(5);
  c->extent(5, 0, {"cc", 0, 1});  // an image deleted meanwhile: skipped
  c->lsu("lsu1", 77, "L");
  c->next_id(9);
  auto never = [] {
    ADD_FAILURE() << "a small append rewrote the file";
    return CatalogState();
  };
  ASSERT_TRUE(c->commit(never, false, &error)) << error;
  c.reset();
  c = Catalog::open(dir_, &error);
  ASSERT_NE(c, nullptr) << error;
  ImageFigures want_figures;
  want_figures.dm_bytes_written = 9;
  EXPECT_EQ(dump(c->loaded()),
            "next=9\nlsu[lsu1] 77 [L]\n"
            "image 3 [lsu1][x][d][][][] 0 0 0 0 0 0 size=150 file=[s/lsu1/x_d.img]" +
                want_figures.text() +
                "\n  0:aa@0+50\n  50:bb@0+70\n  130:bb@80+20\n  hold aa x2\n");
}

TEST_F(SimCatalogFile, RideAlongRecordsWaitForAChangeOrTheStop) {
  std::string error;
  std::unique_ptr<Catalog> c = Catalog::open(dir_, &error);
  ASSERT_NE(c, nullptr) << error;
  const uint64_t syncs = c->syncs();
  ImageFigures f;
  for (uint64_t n = 1; n <= 100; n++) {
    f.dm_bytes_written = n;
    c->figures(1, f, true);
  }
  c->file(1, "s/l/b_d.img", true);
  EXPECT_FALSE(c->needs_commit());
  auto snapshot = [] { return CatalogState(); };
  ASSERT_TRUE(c->commit(snapshot, false, &error));
  EXPECT_EQ(c->syncs(), syncs);
  const uint64_t before = c->bytes_written();
  ASSERT_TRUE(c->commit(snapshot, true, &error));
  EXPECT_EQ(c->syncs(), syncs + 1);
  // The last figures only, once.
  EXPECT_LT(c->bytes_written() - before, 400u);
}

TEST_F(SimCatalogFile, ADamagedFileIsRefusedWithItsLine) {
  const std::string good = vexa::catalog_text(full_state());
  // Line 3 is the first LSU's.
  const size_t l3 = good.find('\n', good.find('\n') + 1) + 1;
  const size_t l3_end = good.find('\n', l3);
  auto with_line3 = [&](const std::string& body) {
    return good.substr(0, l3) + body + good.substr(l3_end);
  };
  std::string flipped = good;
  flipped[l3 + 5] ^= 0x01;
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  } cases[] = {
      {"a byte flipped", flipped, "line 3: checksum mismatch"},
      {"no checksum", with_line3("lsu lsu1 5 -"), "line 3: no checksum"},
      {"not a catalog", "hello\n" + good, "line 1: not an image catalog of this version"},
      {"another version", "vexa-sim image catalog 2 *00000000\n", "line 1: not an image catalog"},
      {"a first line cut short", good.substr(0, 10), "line 1: not an image catalog"},
  };
  for (const Case& c : cases) {
    write_file(path_, c.text);
    std::string error;
    std::unique_ptr<Catalog> cat = Catalog::open(dir_, &error);
    EXPECT_EQ(cat, nullptr) << c.name;
    EXPECT_EQ(error.rfind(path_ + ": ", 0), 0u) << c.name << ": " << error;
    EXPECT_NE(error.find(c.want), std::string::npos) << c.name << ": " << error;
    // A refused file is left as it was, for someone to look at.
    EXPECT_EQ(read_file(path_), c.text) << c.name;
  }
}

TEST_F(SimCatalogFile, RecordsOfTheRightChecksumButWrongFormAreRefused) {
  // Each line is given a correct checksum: the record itself is judged.
  struct Case {
    const char* record;
    const char* want;
  } cases[] = {
      {"bogus 1", "unknown record \"bogus\""},
      {"next", "\"next\" with 0 values (1 expected)"},
      {"next x", "\"x\" is not a number"},
      {"next 99999999999999999999", "not a number"},
      {"lsu a 1", "\"lsu\" with 2 values (3 expected)"},
      {"lsu a%zz 1 -", "not an encoded text"},
      {"lsu a\t 1 -", "not an encoded text"},
      {"image 1 l b d - - - 0 0 0 2 0 0", "out of range"},
      {"image 0 l b d - - - 0 0 0 1 0 0", "out of range"},
      {"image 1 l b d - - - 4294967296 0 0 1 0 0", "out of range"},
      {"extent 1 0 aa 0 0", "an empty or wrapping extent"},
      {"extent 1 18446744073709551615 aa 0 2", "an empty or wrapping extent"},
      {"clear 1 1 18446744073709551615", "a wrapping range"},
      {"figures 1 2 3", "\"figures\" with 3 values (18 expected)"},
      {"hold 1 aa", "\"hold\" with 2 values (3 expected)"},
  };
  for (const Case& c : cases) {
    vexa::CatalogState st;
    // An empty catalog's three lines (header, next, commit), then the
    // record with its CRC-32: a line of the right checksum is judged for
    // its form even after the last commit.
    std::string text = vexa::catalog_text(st);
    char crc[16];
    uint32_t x = 0xFFFFFFFFu;
    for (unsigned char ch : std::string(c.record)) {
      x ^= ch;
      for (int k = 0; k < 8; k++) x = (x & 1) != 0 ? 0xEDB88320u ^ (x >> 1) : x >> 1;
    }
    snprintf(crc, sizeof(crc), " *%08x\n", x ^ 0xFFFFFFFFu);
    text += std::string(c.record) + crc;
    std::string error;
    EXPECT_FALSE(vexa::parse_catalog(text, &st, &error)) << c.record;
    EXPECT_NE(error.find("line 4: "), std::string::npos) << c.record << ": " << error;
    EXPECT_NE(error.find(c.want), std::string::npos) << c.record << ": " << error;
  }
}

TEST_F(SimCatalogFile, WhatACrashLeavesIsNeverRead) {
  const CatalogState st = full_state();
  const std::string good = vexa::catalog_text(st);
  write_file(path_, good);
  // A rewrite cut short: its temporary, truncated mid-line.
  write_file(path_ + ".tmp", good.substr(0, good.size() / 2));
  std::string error;
  std::unique_ptr<Catalog> c = Catalog::open(dir_, &error);
  ASSERT_NE(c, nullptr) << error;
  EXPECT_EQ(dump(c->loaded()), dump(st));
  struct stat sb;
  EXPECT_NE(stat((path_ + ".tmp").c_str(), &sb), 0) << "the temporary stays";
  c.reset();
  // An append cut short: the last record without its newline, never
  // acknowledged. Skipped, and gone once the file is rewritten at open.
  write_file(path_, good + "deleted 7 *0000");
  c = Catalog::open(dir_, &error);
  ASSERT_NE(c, nullptr) << error;
  EXPECT_EQ(dump(c->loaded()), dump(st));
  EXPECT_EQ(read_file(path_), good);
}

// A power cut during an append: the file may end in a page of zeros the
// size had reached but the data had not, then a part of the batch, or in
// whole records whose commit is missing. None of it was acknowledged: the
// file loads as it was at its last commit, and the rewrite at open drops
// the rest. A bad line before that commit is still damage.
TEST_F(SimCatalogFile, APowerCutDuringAnAppendLosesOnlyTheUnacknowledgedBatch) {
  std::string error;
  std::unique_ptr<Catalog> c = Catalog::open(dir_, &error);  // lines 1-3
  ASSERT_NE(c, nullptr) << error;
  vexa::CatalogImageRecord r;
  r.id = 3;
  r.lsu = "lsu1";
  r.basename = "x";
  r.date = "d";
  c->image(r);                      // line 4
  c->extent(3, 0, {"aa", 0, 100});  // line 5, then its commit (6)
  auto never = [] { return CatalogState(); };
  ASSERT_TRUE(c->commit(never, false, &error)) << error;
  c.reset();
  const std::string acked = read_file(path_);
  CatalogState want;
  ASSERT_TRUE(vexa::parse_catalog(acked, &want, &error)) << error;
  ASSERT_EQ(want.images.size(), 1u);
  // Records of another batch: from the middle of a line to just before
  // that batch's commit, and its whole records alone.
  const std::string other = vexa::catalog_text(full_state());
  const size_t other_commit = other.rfind("commit ");
  const std::string part = other.substr(other.size() / 3, other_commit - other.size() / 3);
  const size_t whole_from = other.find('\n') + 1;
  const std::string whole = other.substr(whole_from, other_commit - whole_from);
  const std::string zeros(4096, '\0');
  const size_t line5 = acked.find("\nextent ") + 1;

  struct Case {
    const char* name;
    std::string text;
    const char* refused;  // nullptr: loads as `want`
  } cases[] = {
      {"zeros, then a part of a batch", acked + zeros + part, nullptr},
      {"zeros up to a newline", acked + zeros + "\n", nullptr},
      {"whole records without their commit", acked + whole, nullptr},
      {"zeros, a part of a batch, a line cut short", acked + zeros + part + "extent 7 0", nullptr},
      {"a byte flipped before the last commit",
       acked.substr(0, line5 + 8) + "9" + acked.substr(line5 + 9), "line 5: checksum mismatch"},
      {"zeros before the last commit",
       acked.substr(0, line5) + std::string(10, '\0') + acked.substr(line5 + 10),
       "line 5: checksum mismatch"},
      {"damage before a commit that follows a torn batch",
       acked + zeros + "\n" + acked.substr(acked.rfind("commit ")), "line 7: no checksum"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    write_file(path_, k.text);
    std::unique_ptr<Catalog> cat = Catalog::open(dir_, &error);
    if (k.refused != nullptr) {
      EXPECT_EQ(cat, nullptr);
      EXPECT_NE(error.find(k.refused), std::string::npos) << error;
      EXPECT_EQ(read_file(path_), k.text);
      continue;
    }
    ASSERT_NE(cat, nullptr) << error;
    EXPECT_EQ(dump(cat->loaded()), dump(want));
    // Rewritten at open: the unacknowledged tail is gone.
    EXPECT_EQ(read_file(path_), vexa::catalog_text(want));
  }
}

// ---- The message service over a catalog.

// A service without login over a catalog in a scratch directory, and the
// OST layer of a client; Restart() stops both and starts them again over
// the same directory, as a program restarted on the same zn_dir would.
class SimCatalogService : public ::testing::Test {
 protected:
  void SetUp() override {
    xcomm_set_retry_unit_ms(10);
    int one = 1;
    dm_set_option(DM_OPT_NODELAY, &one, sizeof(one));
    dir_ = dmio_testing::make_scratch();
    ASSERT_FALSE(dir_.empty());
    std::error_code ec;
    ASSERT_TRUE(std::filesystem::create_directories(dir_ + "/dm/srv1_h/lsu1", ec)) << ec;
    Start();
  }
  void TearDown() override {
    Stop();
    dmio_testing::remove_tree(dir_);
  }
  void Start() {
    std::string error;
    std::unique_ptr<Catalog> c = Catalog::open(dir_, &error);
    ASSERT_NE(c, nullptr) << error;
    catalog_ = std::move(c);
    vexa::Config cfg;
    cfg.port = 0;
    cfg.require_auth = false;
    cfg.lsus = {{"lsu1", 1ull << 40}, {"lsu2", 1ull << 30, 500}};
    cfg.catalog = catalog_;
    cfg.dm_root = dir_ + "/dm";
    sim_ = std::make_unique<vexa::Service>(cfg);
    ASSERT_EQ(sim_->start(), 0);
    int err = 0;
    client_ = ost_mi_session("127.0.0.1", sim_->port(), nullptr, nullptr, "", false, &err);
    ASSERT_NE(client_, nullptr);
    conn_ = ostAllocConnection(ostdMsgHandlerTable);
    ASSERT_NE(conn_, nullptr);
    conn_->client = client_;
  }
  void Stop() {
    if (conn_ != nullptr) ostFreeConnection(conn_);
    conn_ = nullptr;
    if (sim_ != nullptr) sim_->stop();
    sim_.reset();
    catalog_.reset();
  }
  void Restart() {
    Stop();
    Start();
  }

  template <class T>
  T* send(ost_message msg, void* req) {
    void* r = nullptr;
    if (ostSendRequest(conn_, msg, OST_STS_OK, req, &r) != 0) return nullptr;
    return static_cast<T*>(r);
  }
  int32_t status_of(ost_message msg, void* req) {
    auto* r = send<ost_status_reply>(msg, req);
    return r == nullptr ? -1 : r->status;
  }
  static ost_image_def def(const char* name) {
    return {S(name), S("20261216"), S("t32 x"), S("t1024\n"), 7, 0, S("%16")};
  }
  uint64_t create(const char* lsu, const char* name) {
    ost_create_image_v3_req q;
    memset(&q, 0, sizeof(q));
    q.lsu_name = S(lsu);
    q.def = def(name);
    q.request_flags = 0x400;
    auto* r = send<ost_image_v3_rep>(OST_CREATE_IMAGE_V3, &q);
    EXPECT_TRUE(r != nullptr && r->status == 0);
    return r != nullptr ? r->image_id : 0;
  }
  int32_t set_extent(uint64_t id, uint64_t offset, const char* tag, uint64_t length,
                     uint64_t figure) {
    ost_mivo_extent_v3 e;
    memset(&e, 0, sizeof(e));
    e.ext.ext = {id, offset, S(tag), 0, length, figure, figure, figure, figure, figure};
    e.ext.bytes_input = figure;
    e.close_latency_ms = figure;
    return status_of(OST_MIVO_SET_EXTENT_V3, &e);
  }
  int32_t tag_op(ost_message msg, uint64_t id, const char* tag) {
    ost_mivo_tag_req q = {id, S(tag)};
    return status_of(msg, &q);
  }
  int32_t close_image(uint64_t id, bool complete) {
    ost_close_image_req q = {id, complete ? 1 : 0};
    return status_of(OST_CLOSE_IMAGE, &q);
  }
  // An image by name: its id, size and flags, or the status.
  ost_image_info_rep* image(const char* lsu, const char* name) {
    ost_image_byname_req q = {S(lsu), def(name)};
    return send<ost_image_info_rep>(OST_GET_IMAGE_PROP_BYNAME, &q);
  }
  ost_lsu_info_rep* lsu(const char* name) {
    ost_lsu_name_req q = {S(name)};
    return send<ost_lsu_info_rep>(OST_GET_LSU_PROP_BYNAME, &q);
  }
  std::string extent_at(uint64_t id, uint64_t offset) {
    ost_mivo_get_extent_req q = {id, offset};
    auto* r = send<ost_mivo_get_extent_rep>(OST_MIVO_GET_EXTENT, &q);
    if (r == nullptr || r->status != 0) return "error";
    return std::string(r->tag) + "@" + std::to_string(r->tag_offset) + "+" +
           std::to_string(r->length);
  }
  vexa::ImageSummary summary(const char* lsu, const char* name) {
    vexa::ImageSummary s;
    EXPECT_TRUE(sim_->image_store()->summary(lsu, name, "20261216", &s)) << name;
    return s;
  }

  std::string dir_;
  std::shared_ptr<Catalog> catalog_;
  std::unique_ptr<vexa::Service> sim_;
  ost_mi_client_t* client_ = nullptr;
  ost_connection_t* conn_ = nullptr;
};

TEST_F(SimCatalogService, ARestartKeepsImagesExtentsHoldsAndLsus) {
  const uint64_t done = create("lsu1", "done");
  ASSERT_NE(done, 0u);
  ost_image_bytes_req reserve = {done, 1000};
  ASSERT_EQ(status_of(OST_RESERVE_LSUSPACE, &reserve), 0);
  ASSERT_EQ(set_extent(done, 0, "00aa", 4096, 3), 0);
  ASSERT_EQ(set_extent(done, 8192, "00bb", 4096, 5), 0);
  ASSERT_EQ(tag_op(OST_MIVO_HOLD_TAG, done, "00aa"), 0);
  ASSERT_EQ(tag_op(OST_MIVO_HOLD_TAG, done, "00aa"), 0);
  ASSERT_EQ(tag_op(OST_MIVO_HOLD_TAG, done, "00bb"), 0);
  ASSERT_EQ(tag_op(OST_MIVO_DROP_TAG, done, "00aa"), 0);
  ost_set_image_worm_prop_req worm = {done, 3, 86400};
  ASSERT_EQ(status_of(OST_SET_IMAGE_WORM_PROP, &worm), 0);
  ASSERT_EQ(close_image(done, true), 0);
  // A backup cut short: extents and a hold, never closed complete.
  const uint64_t cut = create("lsu2", "cut");
  ASSERT_EQ(set_extent(cut, 0, "00cc", 100, 1), 0);
  ASSERT_EQ(tag_op(OST_MIVO_HOLD_TAG, cut, "00cc"), 0);
  // Deleted: stays gone, and its id is never given again.
  const uint64_t gone = create("lsu1", "gone");
  ASSERT_EQ(close_image(gone, true), 0);
  ost_delete_image_req del = {S("lsu1"), def("gone"), 0};
  ASSERT_EQ(status_of(OST_DELETE_IMAGE, &del), 0);
  ost_label_lsu_req label = {S("lsu2"), S("second, labelled")};
  ASSERT_EQ(status_of(OST_LABEL_LSU, &label), 0);
  // The data mover's counts ride along and are written at the stop.
  sim_->image_store()->count_dm(done, 111, 222);
  // An image kept in its data-mover file: the name the data mover opened
  // rides along with the close.
  const uint64_t kept = create("lsu1", "kept");
  write_file(dir_ + "/dm/srv1_h/lsu1/kept_20261216.img", std::string(5000, 'k'));
  ASSERT_EQ(sim_->image_store()->image_of_file("srv1_h/lsu1/kept_20261216.img"), kept);
  ASSERT_EQ(close_image(kept, true), 0);

  const vexa::ImageSummary before_done = summary("lsu1", "done");
  const uint64_t used1 = lsu("lsu1")->lsu.used, used2 = lsu("lsu2")->lsu.used;
  Restart();

  auto* d = image("lsu1", "done");
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->status, 0);
  EXPECT_EQ(d->info.info_value, done);
  EXPECT_EQ(d->info.size, 8192u + 4096u);
  EXPECT_EQ(d->info.info_flags, 0x4u) << "complete";
  EXPECT_STREQ(d->info.def.img_text32, "t32 x");
  EXPECT_STREQ(d->info.def.img_text1024, "t1024\n");
  EXPECT_STREQ(d->info.def.img_text16, "%16");
  EXPECT_EQ(d->info.def.img_word, 7u);
  EXPECT_EQ(d->info.def.img_flags, 0x400u);
  EXPECT_EQ(extent_at(done, 0), "00aa@0+4096");
  EXPECT_EQ(extent_at(done, 5000), "@0+3192");
  EXPECT_EQ(extent_at(done, 8192), "00bb@0+4096");
  const vexa::ImageSummary after_done = summary("lsu1", "done");
  EXPECT_EQ(after_done.holds, 2u);
  EXPECT_EQ(after_done.figures.text(), before_done.figures.text());
  EXPECT_EQ(after_done.figures.dm_bytes_written, 111u);
  EXPECT_EQ(after_done.figures.close_latency_ms, 8u);
  ost_image_id_req wq = {done};
  auto* w = send<ost_image_worm_prop_rep>(OST_GET_IMAGE_WORM_PROP, &wq);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->worm.worm_flags, 3u);
  EXPECT_EQ(w->worm.existence_interval, 86400);

  auto* c = image("lsu2", "cut");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->status, 0);
  EXPECT_EQ(c->info.info_flags, 0u) << "still incomplete";
  EXPECT_EQ(extent_at(cut, 0), "00cc@0+100");
  EXPECT_EQ(summary("lsu2", "cut").holds, 1u);
  // Opens end with the process: the image is opened again to be written.
  EXPECT_EQ(close_image(cut, false), static_cast<int32_t>(vexa::sts(13)));

  EXPECT_EQ(image("lsu1", "kept")->info.size, 5000u);
  EXPECT_FALSE(summary("lsu1", "kept").kept_as_extents);
  auto* g = image("lsu1", "gone");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->status, static_cast<int32_t>(vexa::sts(13)));
  EXPECT_EQ(lsu("lsu1")->lsu.used, used1);
  EXPECT_EQ(lsu("lsu2")->lsu.used, used2);
  EXPECT_STREQ(lsu("lsu2")->lsu.lsu_def.lsu_text1024, "second, labelled");
  const uint64_t fresh = create("lsu1", "fresh");
  EXPECT_GT(fresh, gone);

  // A second restart, now from the catalog this run rewrote at open.
  Restart();
  EXPECT_EQ(image("lsu1", "fresh")->info.info_value, fresh);
  EXPECT_EQ(extent_at(done, 8192), "00bb@0+4096");
  EXPECT_GT(create("lsu1", "fresher"), fresh);
}

TEST_F(SimCatalogService, ABackupOfManyExtentsCostsARecordPerExtent) {
  const uint64_t id = create("lsu1", "big");
  const uint64_t bytes = catalog_->bytes_written();
  constexpr uint64_t kExtents = 1000;
  char tag[72];
  for (uint64_t i = 0; i < kExtents; i++) {
    snprintf(tag, sizeof(tag), "%064llx", static_cast<unsigned long long>(i));
    ASSERT_EQ(set_extent(id, i * 65536, tag, 65536, i), 0);
  }
  const uint64_t written = catalog_->bytes_written() - bytes;
  // An extent's records are under 400 bytes; rewrites of the catalog add
  // at most as much again (each waits until the appended part outgrows the
  // catalog). A rewrite per extent would be some 150 MB.
  EXPECT_LT(written, kExtents * 400 * 3);
  printf("[ catalog ] %llu extents: %llu bytes written, %llu syncs\n",
         static_cast<unsigned long long>(kExtents), static_cast<unsigned long long>(written),
         static_cast<unsigned long long>(catalog_->syncs()));
  ASSERT_EQ(close_image(id, true), 0);
  Restart();
  EXPECT_EQ(summary("lsu1", "big").extents, kExtents);
  EXPECT_EQ(image("lsu1", "big")->info.size, kExtents * 65536);
}

TEST_F(SimCatalogService, DataMoverCountsRideAlongWhileChangesAreWritten) {
  // The data mover's thread counts bytes while the serving thread writes
  // the changes of another client's extents: whatever the interleaving,
  // every count and every extent is in the catalog after the stop.
  const uint64_t moved = create("lsu1", "moved");
  const uint64_t written = create("lsu1", "written");
  constexpr uint64_t kCounts = 2000, kExtents = 100;
  std::thread mover([&] {
    for (uint64_t i = 0; i < kCounts; i++) sim_->image_store()->count_dm(moved, 3, 1);
  });
  for (uint64_t i = 0; i < kExtents; i++) {
    ASSERT_EQ(set_extent(written, i * 10, "00dd", 10, 1), 0);
  }
  mover.join();
  Restart();
  const vexa::ImageSummary m = summary("lsu1", "moved");
  EXPECT_EQ(m.figures.dm_bytes_written, 3 * kCounts);
  EXPECT_EQ(m.figures.dm_bytes_read, kCounts);
  EXPECT_EQ(summary("lsu1", "written").extents, kExtents);
}

TEST_F(SimCatalogService, AChangeThatCannotBeWrittenIsNotAcknowledged) {
  const uint64_t id = create("lsu1", "img");
  // The next full write cannot make its temporary; appends go on until the
  // appended part outgrows the catalog and a full write is due.
  const std::string tmp = dir_ + "/" + vexa::kCatalogFile + ".tmp";
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  const std::string tag(1000, 'a');  // a request carries at most 4 KiB
  int32_t status = 0;
  uint64_t n = 0;
  for (; n < 200 && status == 0; n++) status = set_extent(id, n * 10, tag.c_str(), 10, 0);
  EXPECT_EQ(status, static_cast<int32_t>(vexa::sts(22))) << "after " << n << " extents";
  ASSERT_EQ(rmdir(tmp.c_str()), 0);
  // The change refused stays in the model and pending: the next write
  // takes it, and a restart finds it.
  ASSERT_EQ(close_image(id, true), 0);
  Restart();
  EXPECT_EQ(summary("lsu1", "img").extents, n);
}

// A delete whose catalog write fails answers failure with nothing gone:
// the image, its data-mover file and its LSU's used bytes stay, and the
// catalog written next still holds it. Once the write can be made, the
// same delete removes the image and its file.
TEST_F(SimCatalogService, ADeleteThatCannotBeWrittenLeavesTheImage) {
  const uint64_t id = create("lsu1", "img");
  const std::string file = dir_ + "/dm/srv1_h/lsu1/img_20261216.img";
  write_file(file, std::string(5000, 'k'));
  ASSERT_EQ(sim_->image_store()->image_of_file("srv1_h/lsu1/img_20261216.img"), id);
  ASSERT_EQ(close_image(id, true), 0);
  const uint64_t used = lsu("lsu1")->lsu.used;
  // As above: the full write's temporary cannot be made, and appends go on
  // until one is due; from the first failure on, every write is a full one.
  const uint64_t filler = create("lsu1", "filler");
  const std::string tmp = dir_ + "/" + vexa::kCatalogFile + ".tmp";
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  const std::string tag(1000, 'a');
  int32_t status = 0;
  for (uint64_t n = 0; n < 200 && status == 0; n++)
    status = set_extent(filler, n * 10, tag.c_str(), 10, 0);
  ASSERT_EQ(status, static_cast<int32_t>(vexa::sts(22)));

  ost_delete_image_req del = {S("lsu1"), def("img"), 0};
  EXPECT_EQ(status_of(OST_DELETE_IMAGE, &del), static_cast<int32_t>(vexa::sts(22)));
  struct stat sb;
  EXPECT_EQ(stat(file.c_str(), &sb), 0) << "the data-mover file is gone";
  EXPECT_EQ(summary("lsu1", "img").size, 5000u);
  // Every reply fails while the catalog cannot be written; then the next
  // request's full write takes the image as the model holds it.
  ASSERT_EQ(rmdir(tmp.c_str()), 0);
  auto* im = image("lsu1", "img");
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(im->status, 0);
  EXPECT_EQ(im->info.size, 5000u);
  EXPECT_EQ(lsu("lsu1")->lsu.used, used);
  Restart();
  im = image("lsu1", "img");
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(im->status, 0);
  EXPECT_EQ(im->info.size, 5000u);

  EXPECT_EQ(status_of(OST_DELETE_IMAGE, &del), 0);
  EXPECT_NE(stat(file.c_str(), &sb), 0) << "the data-mover file stays";
  Restart();
  EXPECT_EQ(image("lsu1", "img")->status, static_cast<int32_t>(vexa::sts(13)));
}

}  // namespace sim_catalog_test
}  // namespace
