// Disk bitmaps: the two files' bytes built from the format (runs of 4096
// bits, blocks of 528), reads and writes past the end, damage to runs and
// to the counts file as tables, kills and power cuts at every operation
// through the crash seam, renames in every state, names too long, and a
// bounded fuzz of the open over mutated files.
#include "halvex/disk/hx_disk_bitmap.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_bitmap.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"
#include "testsupport/test_size.h"

namespace {
namespace hx_disk_bitmap_test {

using hx_disk_test::read_text;
using hx_disk_test::write_text;

constexpr i64 kRunBits = 4096;  // 512 bytes of bits, blocks of 528
constexpr u64 kBlock = 528;

std::string md5_of(const std::string& bytes) {
  u8 digest[16];
  sf_md5_buffer(bytes.data(), bytes.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), 16);
}

std::string le64(u64 v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

// A counts file as the format says: the counts, then their digest.
std::string counts_file(const std::vector<u64>& counts) {
  std::string body;
  for (u64 c : counts) body += le64(c);
  return body + md5_of(body);
}

// Whether bytes pass as a counts file: whole counts and their digest.
bool sound_counts_image(const std::string& bytes) {
  if (bytes.size() < 16 || (bytes.size() - 16) % 8 != 0) return false;
  return md5_of(bytes.substr(0, bytes.size() - 16)) == bytes.substr(bytes.size() - 16);
}

// An in-memory run with the given bits set.
struct MemRun {
  explicit MemRun(std::initializer_list<u64> set, u64 bits = kRunBits) : b(hx_bitmap_create(bits)) {
    for (u64 i : set) hx_bitmap_set_bit(b, i);
  }
  ~MemRun() { hx_bitmap_destroy(b); }
  MemRun(const MemRun&) = delete;
  MemRun& operator=(const MemRun&) = delete;
  hx_bitmap_t* b;
};

void expect_error(u64 es, u32 code, const std::string& part) {
  ASSERT_NE(es, 0u) << "expected code " << code;
  EXPECT_EQ(es_code(es), code) << es_text(es, ES_LAYOUT_LINE);
  EXPECT_NE(std::string(es_text(es, ES_LAYOUT_LINE)).find(part), std::string::npos)
      << es_text(es, ES_LAYOUT_LINE);
  es_free(es);
}

void expect_ok(u64 es) {
  if (es == 0) return;
  ADD_FAILURE() << es_text(es, ES_LAYOUT_LINE);
  es_free(es);
}

class DiskBitmap : public hx_disk_test::MemoryScratchTest {
 protected:
  std::string name() const { return p("bm"); }
  std::string runs_path() const { return name() + ".dat"; }
  std::string counts_path() const { return name() + "_counts.dat"; }

  struct Opened {
    hx_disk_bitmap* bitmap = nullptr;
    bool created = false, truncated = false, rebuilt = false;
    u64 written = 0;
  };
  u64 open(Opened* o, bool default_set = false, bool rebuild = false, i64 bits = kRunBits,
           bool direct = false) {
    return hx_disk_bitmap_open_ex(name().c_str(), bits, default_set, direct, rebuild, nullptr,
                                  log_.get(), &o->bitmap, &o->created, &o->truncated, &o->rebuilt,
                                  &o->written);
  }
  hx_disk_bitmap* open_ok(bool default_set = false, bool rebuild = false) {
    Opened o;
    expect_ok(open(&o, default_set, rebuild));
    return o.bitmap;
  }
  void write(hx_disk_bitmap* b, u64 run, std::initializer_list<u64> set) {
    MemRun r(set);
    u64 written = 0;
    expect_ok(hx_disk_bitmap_write_run(b, r.b, run, nullptr, &written));
  }
  // A bitmap on disk whose runs hold 1, 2 and 3 set bits.
  void make_three_runs() {
    hx_disk_bitmap* b = open_ok();
    write(b, 0, {0});
    write(b, 1, {1, 2});
    write(b, 2, {3, 4, 5});
    expect_ok(hx_disk_bitmap_close(b, nullptr, nullptr));
  }
  std::vector<u64> counts_of(hx_disk_bitmap* b) {
    std::vector<u64> out;
    for (u64 r = 0; r < hx_disk_bitmap_get_run_count(b); ++r)
      out.push_back(hx_disk_bitmap_get_run_set_count(b, r));
    return out;
  }
  // The counts read from the runs themselves.
  std::vector<u64> counts_from_runs(hx_disk_bitmap* b) {
    std::vector<u64> out;
    MemRun r({});
    for (u64 run = 0; run < hx_disk_bitmap_get_run_count(b); ++run) {
      u64 written = 0;
      expect_ok(hx_disk_bitmap_read_run(b, r.b, run, nullptr, nullptr, &written));
      out.push_back(hx_bitmap_count(r.b));
    }
    return out;
  }

  hx_disk_test::CapturedLog log_;
};

// ------------------------------------------------------------ format

TEST(HxDiskBitmapFormat, BitsPerRunOfABlockSize) {
  const struct {
    u32 block;
    u64 bits;
  } cases[] = {{528, 4096}, {512, 3968}, {17, 8}, {16, 0}, {15, 0}, {0, 0}};
  for (const auto& c : cases) EXPECT_EQ(hx_disk_bitmap_bits_per_run(c.block), c.bits) << c.block;
}

TEST_F(DiskBitmap, OpeningAMissingBitmapCreatesBothFiles) {
  Opened o;
  expect_ok(open(&o));
  EXPECT_TRUE(o.created);
  EXPECT_FALSE(o.truncated);
  EXPECT_EQ(o.written, 16u);
  EXPECT_EQ(hx_disk_bitmap_get_run_count(o.bitmap), 0u);
  EXPECT_EQ(hx_disk_bitmap_get_byte_size(o.bitmap), 16u);
  expect_ok(hx_disk_bitmap_close(o.bitmap, nullptr, nullptr));
  EXPECT_EQ(read_text(runs_path()), "");
  // The digest of no bytes, the well-known MD5 of the empty string.
  const u8 empty_md5[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                            0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
  EXPECT_EQ(read_text(counts_path()), std::string(reinterpret_cast<const char*>(empty_md5), 16));
}

// MemRun 1 written with bits 0, 7, 8 and 4095 into a bitmap whose default is
// set: run 0 is appended all ones first.
TEST_F(DiskBitmap, GoldenBytesOfRunsAndCounts) {
  hx_disk_bitmap* b = open_ok(/*default_set=*/true);
  MemRun r({0, 7, 8, 4095});
  u64 written = 0;
  expect_ok(hx_disk_bitmap_write_run(b, r.b, 1, nullptr, &written));
  EXPECT_EQ(written, 2 * (kBlock + 8));
  expect_ok(hx_disk_bitmap_close(b, nullptr, nullptr));

  const std::string run0(512, '\xff');
  std::string run1(512, '\0');
  run1[0] = '\x81';    // bits 0 and 7: the first bit is the high bit
  run1[1] = '\x80';    // bit 8
  run1[511] = '\x01';  // bit 4095
  EXPECT_EQ(read_text(runs_path()), run0 + md5_of(run0) + run1 + md5_of(run1));
  EXPECT_EQ(read_text(counts_path()), counts_file({4096, 4}));
}

TEST_F(DiskBitmap, ReadingPastTheEndAppendsDefaultRuns) {
  for (bool default_set : {false, true}) {
    SCOPED_TRACE(default_set);
    hx_disk_bitmap* b = open_ok(default_set);
    write(b, 0, {5});
    MemRun r({});
    u64 written = 0;
    expect_ok(hx_disk_bitmap_read_run(b, r.b, 3, nullptr, nullptr, &written));
    EXPECT_EQ(written, 3 * (kBlock + 8));
    EXPECT_EQ(hx_bitmap_count(r.b), default_set ? 4096u : 0u);
    const u64 d = default_set ? 4096 : 0;
    EXPECT_EQ(counts_of(b), (std::vector<u64>{1, d, d, d}));
    EXPECT_EQ(hx_disk_bitmap_get_byte_size(b), 4 * kBlock + 4 * 8 + 16);
    expect_ok(hx_disk_bitmap_close(b, nullptr, nullptr));
    expect_ok(hx_disk_bitmap_delete(name().c_str()));
  }
}

// A process ended between the two creates leaves the runs file alone;
// delete must still clear the name, or no bitmap of that name can be made
// again (a killed heap repair could never be run again).
TEST_F(DiskBitmap, DeleteClearsAHalfMadePair) {
  for (const char* left : {".dat", "_counts.dat"}) {
    SCOPED_TRACE(left);
    u64 written = 0;
    expect_ok(hx_disk_bitmap_create(name().c_str(), nullptr, nullptr, &written));
    const std::string other = name() + (std::string(left) == ".dat" ? "_counts.dat" : ".dat");
    ASSERT_EQ(::unlink(other.c_str()), 0);
    expect_ok(hx_disk_bitmap_delete(name().c_str()));
    EXPECT_NE(::access((name() + left).c_str(), F_OK), 0);
    expect_ok(hx_disk_bitmap_create(name().c_str(), nullptr, nullptr, &written));
    expect_ok(hx_disk_bitmap_delete(name().c_str()));
  }
  // A name with no bitmap at all is still refused.
  u64 es = hx_disk_bitmap_delete(name().c_str());
  EXPECT_NE(es, 0u);
  if (es) es_free(es);
}

TEST_F(DiskBitmap, ExtendAndTruncateMoveRunsAndCountsTogether) {
  hx_disk_bitmap* b = open_ok(/*default_set=*/true);
  u64 written = 0;
  expect_ok(hx_disk_bitmap_extend(b, 3, nullptr, nullptr, &written));
  EXPECT_EQ(written, 3 * (kBlock + 8));
  expect_ok(hx_disk_bitmap_extend(b, 2, nullptr, nullptr, &written));  // already longer
  EXPECT_EQ(written, 0u);
  expect_ok(hx_disk_bitmap_truncate(b, 1, nullptr));
  EXPECT_EQ(hx_disk_bitmap_get_run_count(b), 1u);
  EXPECT_EQ(hx_disk_bitmap_get_run_set_count(b, 2), 0u) << "a cut run has no count";
  expect_ok(hx_disk_bitmap_truncate(b, 5, nullptr));  // more than stored: nothing
  EXPECT_EQ(hx_disk_bitmap_get_run_count(b), 1u);
  expect_ok(hx_disk_bitmap_close(b, nullptr, nullptr));
  EXPECT_EQ(read_text(runs_path()).size(), kBlock);
  EXPECT_EQ(read_text(counts_path()), counts_file({4096}));
}

// The block store's size: 512-byte blocks (3968 bits), direct I/O asked.
TEST_F(DiskBitmap, SmokeAtTheBlockStoreSizes) {
  const i64 bits = 3968;
  Opened o;
  expect_ok(open(&o, false, false, bits, /*direct=*/true));
  EXPECT_EQ(hx_disk_bitmap_get_run_bits(o.bitmap), 3968u);
  for (u64 run = 0; run < 64; run += 7) {
    MemRun r({run, 3967 - run}, bits);
    u64 written = 0;
    expect_ok(hx_disk_bitmap_write_run(o.bitmap, r.b, run, nullptr, &written));
  }
  expect_ok(hx_disk_bitmap_sync(o.bitmap, nullptr, nullptr));
  expect_ok(hx_disk_bitmap_close(o.bitmap, nullptr, nullptr));

  Opened again;
  expect_ok(open(&again, false, false, bits, true));
  EXPECT_FALSE(again.created);
  EXPECT_FALSE(again.rebuilt);
  EXPECT_EQ(hx_disk_bitmap_get_run_count(again.bitmap), 64u);
  EXPECT_EQ(hx_disk_bitmap_get_disk_size(again.bitmap), 64 * 512 + 64 * 8 + 16u);
  for (u64 run = 0; run < 64; ++run) {
    MemRun r({}, bits);
    u64 written = 0;
    expect_ok(hx_disk_bitmap_read_run(again.bitmap, r.b, run, nullptr, nullptr, &written));
    const bool stored = run % 7 == 0;
    EXPECT_EQ(hx_disk_bitmap_get_run_set_count(again.bitmap, run), stored ? 2u : 0u) << run;
    if (stored) {
      EXPECT_TRUE(hx_bitmap_test_bit(r.b, run) && hx_bitmap_test_bit(r.b, 3967 - run));
    }
  }
  expect_ok(hx_disk_bitmap_close(again.bitmap, nullptr, nullptr));
}

// A run number whose bytes overflow is refused before anything is
// reserved: wrapped, it would have shrunk the file.
TEST_F(DiskBitmap, ARunPastEveryOffsetIsRefused) {
  make_three_runs();
  const std::string runs = read_text(runs_path());
  hx_disk_bitmap* b = open_ok();
  MemRun r({1});
  u64 written = 0;
  const u64 wrapping = ~u64{0} / kBlock + 1;
  for (u64 run : {~u64{0}, ~u64{0} - 1, u64{1} << 63, wrapping}) {
    SCOPED_TRACE(run);
    expect_error(hx_disk_bitmap_write_run(b, r.b, run, nullptr, &written), ES_INVALID_ARGUMENT,
                 "has no run");
    expect_error(hx_disk_bitmap_read_run(b, r.b, run, nullptr, nullptr, &written),
                 ES_INVALID_ARGUMENT, "has no run");
    expect_error(hx_disk_bitmap_extend(b, run, nullptr, nullptr, &written), ES_INVALID_ARGUMENT,
                 "has no run");
    EXPECT_EQ(hx_disk_bitmap_get_run_count(b), 3u);
  }
  expect_ok(hx_disk_bitmap_close(b, nullptr, nullptr));
  EXPECT_EQ(read_text(runs_path()), runs);
}

TEST_F(DiskBitmap, MisuseAsserts) {
  hx::ScopedAssertionHandler handler(as_throwing_handler);
  Opened o;
  EXPECT_THROW((void)open(&o, false, false, 4095), hx::AssertionError);  // not whole bytes
  EXPECT_THROW((void)open(&o, false, false, -8), hx::AssertionError);
  EXPECT_THROW((void)open(&o, false, false, HX_DISK_BITMAP_MAX_RUN_BITS + 8), hx::AssertionError);
  // Run bytes that fit 32 bits while the block (run + digest) would not.
  EXPECT_THROW((void)open(&o, false, false, i64{0xFFFFFFF8} * 8), hx::AssertionError);
  EXPECT_FALSE(hx_disk_test::exists_nofollow(runs_path()));
  hx_disk_bitmap* b = open_ok();
  MemRun small({}, 2048);
  u64 written = 0;
  EXPECT_THROW((void)hx_disk_bitmap_write_run(b, small.b, 0, nullptr, &written),
               hx::AssertionError);
  EXPECT_THROW((void)hx_disk_bitmap_read_run(b, nullptr, 0, nullptr, nullptr, &written),
               hx::AssertionError);
  expect_ok(hx_disk_bitmap_close(b, nullptr, nullptr));
}

// ------------------------------------------------------------ damage

// A damaged run is reported, never repaired by a read, and the files stay
// as they were.
TEST_F(DiskBitmap, ADamagedRunReadsAsCorruptAndChangesNothing) {
  const struct {
    const char* what;
    std::function<void(std::string*)> damage;
    const char* fault;
  } cases[] = {
      {"a bit byte flipped", [](std::string* f) { (*f)[kBlock + 3] ^= 0x10; }, "checksum mismatch"},
      {"a digest byte flipped", [](std::string* f) { (*f)[2 * kBlock - 1] ^= 0x01; },
       "checksum mismatch"},
      {"zeroed", [](std::string* f) { std::fill(f->begin() + kBlock, f->begin() + 2 * kBlock, 0); },
       "checksum mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make_three_runs();
    std::string runs = read_text(runs_path());
    c.damage(&runs);
    write_text(runs_path(), runs);
    const std::string counts = read_text(counts_path());

    hx_disk_bitmap* b = open_ok();
    MemRun r({});
    u64 written = 0;
    expect_error(hx_disk_bitmap_read_run(b, r.b, 1, nullptr, nullptr, &written), ES_DATA_CORRUPTION,
                 "Disk bitmap \"" + runs_path() + "\" run 1 is corrupt with \"" + c.fault + "\".");
    EXPECT_EQ(hx_disk_bitmap_get_run_set_count(b, 1), 2u);
    expect_ok(hx_disk_bitmap_read_run(b, r.b, 2, nullptr, nullptr, &written));
    expect_ok(hx_disk_bitmap_close(b, nullptr, nullptr));
    EXPECT_EQ(read_text(runs_path()), runs);
    EXPECT_EQ(read_text(counts_path()), counts);
    expect_ok(hx_disk_bitmap_delete(name().c_str()));
  }
}

TEST_F(DiskBitmap, ARunCutUnderTheOpenBitmapIsAShortRead) {
  make_three_runs();
  hx_disk_bitmap* b = open_ok();
  ASSERT_EQ(truncate(runs_path().c_str(), 2 * kBlock + 100), 0);
  MemRun r({});
  u64 written = 0;
  expect_error(hx_disk_bitmap_read_run(b, r.b, 2, nullptr, nullptr, &written), ES_DATA_CORRUPTION,
               "run 2 is corrupt with \"short read\".");
  expect_ok(hx_disk_bitmap_close(b, nullptr, nullptr));
}

// Counts-file trouble never stops the open: the counts are rebuilt from the
// runs, and the runs file is left alone.
TEST_F(DiskBitmap, ADamagedCountsFileIsRebuiltFromTheRuns) {
  const struct {
    const char* what;
    std::function<void(const std::string& path)> damage;
    const char* logged;
  } cases[] = {
      {"short", [](const std::string& f) { write_text(f, read_text(f).substr(0, 8)); }, "corrupt"},
      {"odd length", [](const std::string& f) { write_text(f, read_text(f) + "abc"); }, "corrupt"},
      {"bad digest",
       [](const std::string& f) {
         std::string c = read_text(f);
         c.back() ^= 0x01;
         write_text(f, c);
       },
       "corrupt"},
      {"a count flipped",
       [](const std::string& f) {
         std::string c = read_text(f);
         c[8] ^= 0x01;
         write_text(f, c);
       },
       "corrupt"},
      {"one count fewer than runs",
       [](const std::string& f) {
         write_text(f, counts_file({1, 2}));
       },
       "corrupt"},
      {"a count past the run's bits, digest forged",
       [](const std::string& f) {
         ASSERT_TRUE(
             hx_crash::mutate_file_field(f, 8, 8, 4097, hx_crash::Edit::set, {{0, 24, 24}}));
       },
       "corrupt"},
      {"missing", [](const std::string& f) { unlink(f.c_str()); }, "new file created"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make_three_runs();
    const std::string runs = read_text(runs_path());
    c.damage(counts_path());

    Opened o;
    expect_ok(open(&o));
    EXPECT_FALSE(o.created);
    EXPECT_TRUE(o.rebuilt);
    EXPECT_EQ(counts_of(o.bitmap), (std::vector<u64>{1, 2, 3}));
    EXPECT_TRUE(log_.has(LOG_WARNING, c.logged));
    expect_ok(hx_disk_bitmap_close(o.bitmap, nullptr, nullptr));
    EXPECT_EQ(read_text(runs_path()), runs);
    EXPECT_EQ(read_text(counts_path()), counts_file({1, 2, 3}));
    expect_ok(hx_disk_bitmap_delete(name().c_str()));
  }
}

TEST_F(DiskBitmap, ARebuildResetsACorruptRunToTheDefaultAndSaysSo) {
  make_three_runs();
  std::string runs = read_text(runs_path());
  runs[kBlock] ^= 0x40;
  write_text(runs_path(), runs);
  unlink(counts_path().c_str());

  hx_disk_bitmap* b = open_ok();
  EXPECT_EQ(counts_of(b), (std::vector<u64>{1, 0, 3}));
  EXPECT_TRUE(log_.has(LOG_WARNING, "Reset bitmap run to default."));
  EXPECT_EQ(counts_from_runs(b), (std::vector<u64>{1, 0, 3}));
  expect_ok(hx_disk_bitmap_close(b, nullptr, nullptr));
}

// ------------------------------------------------------------ crashes

// The counts reach the disk only at flush: a process ended after a run
// write leaves counts that pass their digest but describe older runs.
// The owner's rebuild flag gets the truth back from the runs.
TEST_F(DiskBitmap, KilledBeforeTheCountsFlushTheRebuildFlagRestoresThem) {
  make_three_runs();  // counts 1, 2, 3 on disk
  const pid_t child = fork();
  if (child == 0) {
    hx_disk_bitmap* b = nullptr;
    bool created, truncated;
    u64 written;
    if (hx_disk_bitmap_open(name().c_str(), kRunBits, false, false, nullptr, nullptr, &b, &created,
                            &truncated, &written) != 0)
      _exit(1);
    hx_bitmap_t* r = hx_bitmap_create(kRunBits);
    hx_bitmap_set_range(r, 0, 100);
    if (hx_disk_bitmap_write_run(b, r, 1, nullptr, &written) != 0) _exit(2);
    _exit(0);  // ended between the run write and the counts flush
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_text(counts_path()), counts_file({1, 2, 3})) << "stale, yet sound";

  hx_disk_bitmap* trusting = open_ok();
  EXPECT_EQ(hx_disk_bitmap_get_run_set_count(trusting, 1), 2u) << "the fault the flag is for";
  expect_ok(hx_disk_bitmap_close(trusting, nullptr, nullptr));

  Opened o;
  expect_ok(open(&o, false, /*rebuild=*/true));
  EXPECT_TRUE(o.rebuilt);
  EXPECT_EQ(counts_of(o.bitmap), (std::vector<u64>{1, 100, 3}));
  EXPECT_EQ(counts_of(o.bitmap), counts_from_runs(o.bitmap));
  expect_ok(hx_disk_bitmap_close(o.bitmap, nullptr, nullptr));
  EXPECT_EQ(read_text(counts_path()), counts_file({1, 100, 3}));
}

TEST_F(DiskBitmap, ATornLastRunIsCutAtOpen) {
  const struct {
    const char* what;
    u64 tail;
  } cases[] = {{"one byte", 1}, {"one sector", 512}, {"all but one byte", kBlock - 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make_three_runs();
    const std::string runs = read_text(runs_path());
    write_text(runs_path(), runs + std::string(c.tail, '\x5a'));

    Opened o;
    expect_ok(open(&o));
    EXPECT_TRUE(o.truncated);
    EXPECT_TRUE(o.rebuilt);
    EXPECT_EQ(counts_of(o.bitmap), (std::vector<u64>{1, 2, 3}));
    expect_ok(hx_disk_bitmap_close(o.bitmap, nullptr, nullptr));
    EXPECT_EQ(read_text(runs_path()), runs);
    expect_ok(hx_disk_bitmap_delete(name().c_str()));
  }
}

// With the crash seam: the bitmap under a root of its own, reset to three
// synced runs (counts 1, 2, 3) before every run of a workload.
class DiskBitmapCrash : public DiskBitmap {
 protected:
  void SetUp() override {
    DiskBitmap::SetUp();
    root_ = dir_ + "/root";
  }
  std::string root_name() const { return root_ + "/bm"; }
  void reset() {
    hx_disk_test::remove_tree(root_);
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    make_three_runs();
    for (const char* suffix : {".dat", "_counts.dat"})
      ASSERT_EQ(rename((name() + suffix).c_str(), (root_name() + suffix).c_str()), 0);
  }
  // Opens the bitmap at root with the rebuild flag, as an owner does after
  // an unclean stop.
  Opened reopen_rebuilding() {
    Opened o;
    expect_ok(hx_disk_bitmap_open_ex(root_name().c_str(), kRunBits, false, false, true, nullptr,
                                     log_.get(), &o.bitmap, &o.created, &o.truncated, &o.rebuilt,
                                     &o.written));
    return o;
  }
  std::string root_;
};

// Two run writes (one appending), a sync, a close; ended or cut off at
// every operation. Reopened with the flag, the counts are what the runs
// hold; runs the workload never touched survive every cut; a torn
// appended run is cut at open; what a sync acknowledged is all there.
TEST_F(DiskBitmapCrash, KilledOrCutAtEveryOperationTheCountsMatchTheRuns) {
  const std::string bm = root_name();
  auto work = [&bm] {
    hx_disk_bitmap* b = nullptr;
    bool created, truncated;
    u64 written;
    if (hx_disk_bitmap_open(bm.c_str(), kRunBits, false, false, nullptr, nullptr, &b, &created,
                            &truncated, &written) != 0)
      return 1;
    hx_bitmap_t* r = hx_bitmap_create(kRunBits);
    hx_bitmap_set_range(r, 0, 100);
    u64 es = hx_disk_bitmap_write_run(b, r, 1, nullptr, &written);
    hx_bitmap_clear_all(r);
    hx_bitmap_set_range(r, 50, 7);
    if (es == 0) es = hx_disk_bitmap_write_run(b, r, 3, nullptr, &written);
    if (es == 0) es = hx_disk_bitmap_sync(b, nullptr, nullptr);
    es = es_merge(es, hx_disk_bitmap_close(b, nullptr, nullptr));
    return es == 0 ? 0 : 2;
  };
  for (hx_seam_fault fault : {HX_SEAM_EXIT, HX_SEAM_POWER_CUT}) {
    SCOPED_TRACE(fault);
    hx_crash::Options o;
    o.root = root_;
    o.fault = fault;
    o.seeds = {1, 2, 3, 4, 5, 6, 7, 8};
    u64 torn = 0;
    const u64 operations = hx_crash::run_each_operation(
        o, [&] { reset(); }, work,
        [&](const hx_crash::Outcome& out) {
          SCOPED_TRACE("k " + std::to_string(out.k) + " seed " + std::to_string(out.seed));
          Opened again = reopen_rebuilding();
          ASSERT_NE(again.bitmap, nullptr);
          const std::vector<u64> counts = counts_of(again.bitmap);
          EXPECT_EQ(counts, counts_from_runs(again.bitmap));
          ASSERT_GE(counts.size(), 3u);
          EXPECT_EQ(counts[0], 1u);
          EXPECT_EQ(counts[2], 3u);
          if (again.truncated) {
            ++torn;
            EXPECT_EQ(counts.size(), 3u) << "the torn run is gone";
          }
          if (fault == HX_SEAM_EXIT) {
            EXPECT_FALSE(log_.has(LOG_WARNING, "Reset bitmap run")) << "a kill tears nothing";
          }
          if (out.completed && out.result == 0) {
            EXPECT_EQ(counts, (std::vector<u64>{1, 100, 3, 7}));
          }
          expect_ok(hx_disk_bitmap_close(again.bitmap, nullptr, nullptr));
        });
    EXPECT_NE(operations, HX_NONE64);
    // Some seed tears it at some point: sure where every seed builds an
    // image at every point (a sanitizer's strided run takes them in turn).
    if (fault == HX_SEAM_POWER_CUT && hx_crash::seeds_a_point(o) == o.seeds.size()) {
      EXPECT_GT(torn, 0u) << "no seed tore the appended run";
    }
  }
}

// A rename ended at any operation is finished by calling it again.
TEST_F(DiskBitmapCrash, AnInterruptedRenameIsFinishedByASecondCall) {
  const std::string from = root_name(), to = root_ + "/renamed";
  auto work = [&] {
    bool renamed = false;
    const u64 es =
        hx_disk_bitmap_rename(from.c_str(), to.c_str(), nullptr, nullptr, true, &renamed);
    if (es == 0) return 0;
    es_free(es);
    return 1;
  };
  for (hx_seam_fault fault : {HX_SEAM_EXIT, HX_SEAM_POWER_CUT}) {
    SCOPED_TRACE(fault);
    hx_crash::Options o;
    o.root = root_;
    o.fault = fault;
    const u64 operations = hx_crash::run_each_operation(
        o, [&] { reset(); }, work,
        [&](const hx_crash::Outcome& out) {
          SCOPED_TRACE("k " + std::to_string(out.k) + " seed " + std::to_string(out.seed));
          bool renamed = false;
          expect_ok(
              hx_disk_bitmap_rename(from.c_str(), to.c_str(), nullptr, nullptr, true, &renamed));
          for (const char* suffix : {".dat", "_counts.dat"}) {
            EXPECT_FALSE(hx_disk_test::exists_nofollow(from + suffix)) << suffix;
            EXPECT_TRUE(hx_disk_test::exists_nofollow(to + suffix)) << suffix;
          }
          bool exists = false;
          expect_ok(hx_disk_bitmap_exists(to.c_str(), nullptr, nullptr, &exists));
          EXPECT_TRUE(exists);
        });
    // Two renames and one sync of their directory.
    EXPECT_EQ(operations, 3u);
  }
}

// A failed operation anywhere in an open that rebuilds fails the open (or
// the close after it) with an error; the counts file is left as found or
// holds the true counts, or (torn by a short write) fails its digest, so
// any later open rebuilds it: never the empty list a failed open used to
// leave.
TEST_F(DiskBitmapCrash, AFailureInsideARebuildingOpenLeavesTheCountsSound) {
  const std::string bm = root_name();
  auto work = [&bm] {
    hx_disk_bitmap* b = nullptr;
    bool created, truncated, rebuilt;
    u64 written;
    u64 es = hx_disk_bitmap_open_ex(bm.c_str(), kRunBits, false, false, true, nullptr, nullptr, &b,
                                    &created, &truncated, &rebuilt, &written);
    if (es != 0) {
      es_free(es);
      return 1;
    }
    es = hx_disk_bitmap_close(b, nullptr, nullptr);
    if (es == 0) return 0;
    es_free(es);
    return 2;
  };
  const std::string sound = counts_file({1, 2, 3});
  for (hx_seam_fault fault : {HX_SEAM_FAIL_EIO, HX_SEAM_FAIL_ENOSPC, HX_SEAM_SHORT_WRITE}) {
    SCOPED_TRACE(fault);
    hx_crash::Options o;
    o.root = root_;
    o.fault = fault;
    std::string counts_before;
    hx_crash::run_each_operation(
        o,
        [&] {
          reset();
          // Stale, yet sound to its digest: the flag is what rebuilds it.
          write_text(bm + "_counts.dat", counts_file({1, 9, 3}));
          counts_before = read_text(bm + "_counts.dat");
        },
        work,
        [&](const hx_crash::Outcome& out) {
          SCOPED_TRACE("k " + std::to_string(out.k));
          const std::string counts = read_text(bm + "_counts.dat");
          if (out.fired) {
            EXPECT_NE(out.result, 0);
            EXPECT_TRUE(counts == counts_before || counts == sound || !sound_counts_image(counts))
                << counts.size();
          } else {
            EXPECT_EQ(out.result, 0);
            EXPECT_EQ(counts, sound);
          }
          Opened again = reopen_rebuilding();
          EXPECT_EQ(counts_of(again.bitmap), (std::vector<u64>{1, 2, 3}));
          expect_ok(hx_disk_bitmap_close(again.bitmap, nullptr, nullptr));
        });
  }
}

// ------------------------------------------------------------ names

TEST_F(DiskBitmap, RenameStates) {
  enum Files { kOldRuns = 1, kOldCounts = 2, kNewRuns = 4, kNewCounts = 8 };
  const struct {
    const char* what;
    int before;
    bool strict;
    u32 code;  // 0: success
    bool renamed;
    int after;
  } cases[] = {
      {"whole bitmap", kOldRuns | kOldCounts, true, 0, true, kNewRuns | kNewCounts},
      {"interrupted after the runs file", kOldCounts | kNewRuns, true, 0, true,
       kNewRuns | kNewCounts},
      {"runs file alone", kOldRuns, false, 0, true, kNewRuns},
      {"runs file alone, strict", kOldRuns, true, ES_NOT_FOUND, false, kOldRuns},
      {"already renamed, strict", kNewRuns | kNewCounts, true, 0, false, kNewRuns | kNewCounts},
      {"both names taken", kOldRuns | kOldCounts | kNewRuns | kNewCounts, false, ES_ALREADY_EXISTS,
       false, kOldRuns | kOldCounts | kNewRuns | kNewCounts},
      {"both counts files", kOldRuns | kOldCounts | kNewCounts, false, ES_ALREADY_EXISTS, false,
       kOldRuns | kOldCounts | kNewCounts},
      {"nothing", 0, false, 0, false, 0},
      {"nothing, strict", 0, true, ES_NOT_FOUND, false, 0},
      {"new runs file alone, strict", kNewRuns, true, ES_NOT_FOUND, false, kNewRuns},
  };
  const std::string paths[] = {p("a.dat"), p("a_counts.dat"), p("b.dat"), p("b_counts.dat")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < 4; ++i) {
      unlink(paths[i].c_str());
      if (c.before & (1 << i)) write_text(paths[i], paths[i]);  // each file names its origin
    }
    bool renamed = !c.renamed;
    const u64 es =
        hx_disk_bitmap_rename(p("a").c_str(), p("b").c_str(), nullptr, nullptr, c.strict, &renamed);
    if (c.code == 0)
      expect_ok(es);
    else
      expect_error(es, c.code, "");
    EXPECT_EQ(renamed, c.renamed);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(hx_disk_test::exists_nofollow(paths[i]), (c.after & (1 << i)) != 0) << paths[i];
    if (c.code == 0 && (c.after & kNewCounts) && (c.before & kOldCounts)) {
      EXPECT_EQ(read_text(paths[3]), paths[1]);
    }
  }
}

// A name is never cut: the longest that fits works, one character more
// fails before any file is touched.
TEST_F(DiskBitmap, ANameTooLongFailsInsteadOfNamingAnotherFile) {
  // Directories of 200 characters until the counts file's path is
  // PATH_MAX - 1 characters long.
  std::string dir = dir_;
  const u64 longest = PATH_MAX - 1 - std::strlen("_counts.dat");
  while (dir.size() + 1 + 200 + 1 < longest - 10) {
    dir += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  }
  const std::string fits = dir + "/" + std::string(longest - dir.size() - 1, 'n');
  ASSERT_EQ(fits.size(), longest);
  const std::string too_long = fits + "x";

  u64 written = 0;
  expect_ok(hx_disk_bitmap_create(fits.c_str(), nullptr, nullptr, &written));
  bool exists = false;
  expect_ok(hx_disk_bitmap_exists(fits.c_str(), nullptr, nullptr, &exists));
  EXPECT_TRUE(exists);

  hx_disk_bitmap* b = nullptr;
  bool created = false, truncated = false, renamed = false;
  const struct {
    const char* what;
    std::function<u64()> call;
  } calls[] = {
      {"open",
       [&] {
         return hx_disk_bitmap_open(too_long.c_str(), kRunBits, false, false, nullptr, nullptr, &b,
                                    &created, &truncated, &written);
       }},
      {"create",
       [&] { return hx_disk_bitmap_create(too_long.c_str(), nullptr, nullptr, &written); }},
      {"delete", [&] { return hx_disk_bitmap_delete(too_long.c_str()); }},
      {"exists",
       [&] { return hx_disk_bitmap_exists(too_long.c_str(), nullptr, nullptr, &exists); }},
      {"rename from",
       [&] {
         return hx_disk_bitmap_rename(too_long.c_str(), p("b").c_str(), nullptr, nullptr, false,
                                      &renamed);
       }},
      {"rename to",
       [&] {
         return hx_disk_bitmap_rename(fits.c_str(), too_long.c_str(), nullptr, nullptr, false,
                                      &renamed);
       }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.what);
    expect_error(c.call(), ES_INVALID_ARGUMENT, "Disk bitmap name too long");
  }
  EXPECT_EQ(b, nullptr);
  EXPECT_TRUE(hx_disk_test::exists_nofollow(fits + ".dat"));
  EXPECT_TRUE(hx_disk_test::exists_nofollow(fits + "_counts.dat"));
  EXPECT_FALSE(hx_disk_test::exists_nofollow(p("b.dat")));
  expect_ok(hx_disk_bitmap_delete(fits.c_str()));
  EXPECT_FALSE(hx_disk_test::exists_nofollow(fits + ".dat"));
}

// ------------------------------------------------------------ fuzz

// Bounded: the open over mutated files either fails with an error or gives
// a bitmap whose every run reads, or reads as corrupt, with counts that
// match what it read.
TEST_F(DiskBitmap, OpenSurvivesMutatedFiles) {
  make_three_runs();
  const std::string runs = read_text(runs_path());
  const std::string counts = read_text(counts_path());
  std::mt19937_64 random(20261215);
  for (int round = 0; round < test_size::Rounds(200); ++round) {
    SCOPED_TRACE(round);
    std::string r = runs, c = counts;
    std::string* target = random() % 2 ? &r : &c;
    switch (random() % 4) {
      case 0:  // flip bytes
        for (int i = 0, n = 1 + random() % 4; i < n; ++i)
          (*target)[random() % target->size()] ^= static_cast<char>(1 + random() % 255);
        break;
      case 1:  // cut
        target->resize(random() % target->size());
        break;
      case 2:  // grow with junk
        for (int i = 0, n = 1 + random() % 2000; i < n; ++i)
          target->push_back(static_cast<char>(random()));
        break;
      default:  // the counts file of a much larger bitmap
        c = counts_file(std::vector<u64>(1 + random() % 5000, random()));
        break;
    }
    write_text(runs_path(), r);
    write_text(counts_path(), c);
    Opened o;
    const u64 es = open(&o);
    if (es != 0) {
      es_free(es);
      continue;
    }
    MemRun run({});
    for (u64 i = 0; i < hx_disk_bitmap_get_run_count(o.bitmap); ++i) {
      u64 written = 0;
      const u64 read_es = hx_disk_bitmap_read_run(o.bitmap, run.b, i, nullptr, nullptr, &written);
      if (read_es == 0) {
        EXPECT_EQ(hx_disk_bitmap_get_run_set_count(o.bitmap, i), hx_bitmap_count(run.b));
      } else {
        expect_error(read_es, ES_DATA_CORRUPTION, "is corrupt");
      }
    }
    expect_ok(hx_disk_bitmap_close(o.bitmap, nullptr, nullptr));
  }
}

}  // namespace hx_disk_bitmap_test
}  // namespace
