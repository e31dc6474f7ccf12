// The image catalog on disk: every field written and read back, records
// replayed in order, a damaged file refused with its line, what a crash
// leaves (a temporary, an append cut short) never read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "plugin/datamover/file_io_testing.h"
#include "tools/appliance/sim_catalog.h"
#include "tools/appliance/sim_image_store.h"

namespace {
// The file's own names stay in a namespace of their own (unity batches).
namespace sim_catalog_test {

using vexa::Catalog;
using vexa::CatalogImage;
using vexa::CatalogState;
using vexa::ImageFigures;

// Every field of a state as text, so that two states compare whole.
std::string dump(const CatalogState& st) {
  std::ostringstream o;
  o << "next=" << st.next_id << "\n";
  for (const auto& [name, l] : st.lsus) o << "lsu[" << name << "] " << l.used << " [" << l.label << "]\n";
  for (const auto& [id, im] : st.images) {
    const vexa::CatalogImageRecord& r = im.record;
    o << "image " << id << " [" << r.lsu << "][" << r.basename << "][" << r.date << "]["
      << r.text32 << "][" << r.text1024 << "][" << r.text16 << "] " << r.word << " " << r.flags
      << " " << r.reserved << " " << r.complete << " " << r.worm_flags << " " << r.worm_interval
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
  a.record = {7,       "lsu1", "base name", "2026-12-16", "-", "line\nbreak *a1b2c3d4",
              "\xff\x01", 0xfffffffeu, 0x183, 4096, true, -5, INT64_MIN};
  ImageFigures f;
  uint64_t v = 1;
  for (uint64_t* p : {&f.extent_records, &f.virtual_tx, &f.virtual_rx, &f.actual_tx, &f.actual_rx,
                      &f.mivo_time_ms, &f.bytes_input, &f.unique_precompressed,
                      &f.unique_compressed, &f.ingest_data_bytes, &f.ingest_unique_bytes,
                      &f.ingest_synth_bytes, &f.data_extents, &f.synth_extents,
                      &f.close_latency_ms, &f.dm_bytes_written, &f.dm_bytes_read}) {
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
    // An empty catalog's two lines, then the record with its CRC-32.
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
    EXPECT_NE(error.find("line 3: "), std::string::npos) << c.record << ": " << error;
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

}  // namespace sim_catalog_test
}  // namespace
