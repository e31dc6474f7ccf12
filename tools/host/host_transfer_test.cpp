// The host's data loops with fake inputs, images and outputs: what a backup
// writes and with which complete flag it must close, what a restore hands
// on and when its byte count tells a short image.
#include "tools/host/host_transfer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace korvane_host {
namespace {

// An input that hands out `data` in pieces of at most `piece` bytes, then
// fails with `error` (0: ends cleanly) once `fail_at` bytes are out.
struct FakeInput {
  std::string data;
  uint64_t piece = 1 << 20;
  uint64_t fail_at = UINT64_MAX;
  int error = 0;
  uint64_t pos = 0;
  int64_t operator()(char* buf, uint64_t len) {
    if (pos >= fail_at && error != 0) return -error;
    uint64_t n = std::min<uint64_t>({len, piece, data.size() - pos});
    if (fail_at != UINT64_MAX) n = std::min<uint64_t>(n, fail_at - pos);
    memcpy(buf, data.data() + pos, n);
    pos += n;
    return static_cast<int64_t>(n);
  }
};

struct Write {
  uint64_t offset, len;
};

// An image that records each write and takes at most `take` bytes of the
// call numbered `short_call`, or answers `rc` at call `fail_call`.
struct FakeImage {
  std::string bytes;
  std::vector<Write> writes;
  size_t fail_call = SIZE_MAX;
  int rc = 0;
  size_t short_call = SIZE_MAX;
  int operator()(const char* buf, uint64_t len, uint64_t offset, uint64_t* written) {
    const size_t call = writes.size();
    writes.push_back({offset, len});
    if (call == fail_call) return rc;
    if (call == short_call) len /= 2;
    bytes.resize(offset);
    bytes.append(buf, len);
    *written = len;
    return 0;
  }
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + 7);
  return s;
}

TEST(HostBackupLoop, WritesWholePiecesAtIncreasingOffsets) {
  struct Case {
    size_t size;
    uint64_t io_size;
    uint64_t input_piece;  // what one read of the input hands over
    std::vector<Write> writes;
  } cases[] = {
      {0, 4096, 4096, {}},
      {4096, 4096, 4096, {{0, 4096}}},
      {10000, 4096, 4096, {{0, 4096}, {4096, 4096}, {8192, 1808}}},
      // A pipe hands over little at a time: the image still gets whole pieces.
      {10000, 4096, 1000, {{0, 4096}, {4096, 4096}, {8192, 1808}}},
      {3, 1, 1, {{0, 1}, {1, 1}, {2, 1}}},
  };
  for (const Case& c : cases) {
    FakeInput in{Pattern(c.size), c.input_piece};
    FakeImage img;
    std::vector<uint64_t> ticks;
    BackupResult r = backup_loop(std::ref(in), std::ref(img), c.io_size,
                                 [&](uint64_t b) { ticks.push_back(b); });
    EXPECT_EQ(r.bytes, c.size) << c.size << "/" << c.io_size;
    EXPECT_EQ(r.complete_flag(), 1u);
    EXPECT_EQ(img.bytes, in.data);
    ASSERT_EQ(img.writes.size(), c.writes.size()) << c.size << "/" << c.io_size;
    for (size_t i = 0; i < c.writes.size(); ++i) {
      EXPECT_EQ(img.writes[i].offset, c.writes[i].offset);
      EXPECT_EQ(img.writes[i].len, c.writes[i].len);
    }
    EXPECT_EQ(ticks.size(), c.writes.size());
  }
}

TEST(HostBackupLoop, EveryFailureClosesIncomplete) {
  // Input error after two pieces: what came before is in the image, the
  // piece it broke is not, and the flag is 0.
  FakeInput broken{Pattern(20000), 4096, 10000, EIO};
  FakeImage img;
  BackupResult r = backup_loop(std::ref(broken), std::ref(img), 4096, [](uint64_t) {});
  EXPECT_EQ(r.input_error, EIO);
  EXPECT_EQ(r.bytes, 8192u);
  EXPECT_EQ(img.writes.size(), 2u);
  EXPECT_EQ(r.complete_flag(), 0u);

  FakeInput in{Pattern(20000), 4096};
  FakeImage refusing;
  refusing.fail_call = 1;
  refusing.rc = 2060031;
  r = backup_loop(std::ref(in), std::ref(refusing), 4096, [](uint64_t) {});
  EXPECT_EQ(r.plugin_rc, 2060031);
  EXPECT_EQ(r.bytes, 4096u);
  EXPECT_EQ(r.complete_flag(), 0u);

  FakeInput in2{Pattern(20000), 4096};
  FakeImage short_taker;
  short_taker.short_call = 0;
  r = backup_loop(std::ref(in2), std::ref(short_taker), 4096, [](uint64_t) {});
  EXPECT_TRUE(r.short_write);
  EXPECT_EQ(r.bytes, 2048u);
  EXPECT_EQ(short_taker.writes.size(), 1u);
  EXPECT_EQ(r.complete_flag(), 0u);
}

// An image of `data` whose reads answer at most `piece` bytes; `extra`
// bytes more than asked at call `long_call`; `rc` at call `fail_call`.
struct FakeStored {
  std::string data;
  uint64_t piece = UINT64_MAX;
  size_t long_call = SIZE_MAX;
  size_t fail_call = SIZE_MAX;
  int rc = 0;
  std::vector<Write> reads{};
  int operator()(char* buf, uint64_t len, uint64_t offset, uint64_t* got) {
    const size_t call = reads.size();
    reads.push_back({offset, len});
    if (call == fail_call) return rc;
    uint64_t n = offset >= data.size() ? 0 : std::min<uint64_t>({len, piece, data.size() - offset});
    memcpy(buf, data.data() + offset, n);
    if (call == long_call) n = len + 1;
    *got = n;
    return 0;
  }
};

TEST(HostRestoreLoop, ReadsToTheSizeAndTellsAShortImage) {
  struct Case {
    const char* what;
    size_t stored;  // bytes the image holds
    uint64_t size;  // bytes the plug-in said it holds
    uint64_t piece;
    bool complete;
    uint64_t bytes;
    size_t reads;
  } cases[] = {
      // Every complete restore ends with one read at the size, answering 0.
      {"empty", 0, 0, UINT64_MAX, true, 0, 1},
      {"whole pieces", 8192, 8192, UINT64_MAX, true, 8192, 3},
      {"last piece short", 9000, 9000, UINT64_MAX, true, 9000, 4},
      {"short reads go on", 9000, 9000, 1000, true, 9000, 10},
      {"image shorter than its size", 5000, 9000, UINT64_MAX, false, 5000, 3},
      // The probe at the size finds bytes the size leaves out.
      {"image longer than its size", 9000, 5000, UINT64_MAX, false, 5000, 3},
      {"image of size 0 holding bytes", 9000, 0, UINT64_MAX, false, 0, 1},
  };
  for (const Case& c : cases) {
    FakeStored img{Pattern(c.stored), c.piece};
    std::string restored;
    RestoreResult r = restore_loop(
        std::ref(img), c.size,
        [&](const char* b, uint64_t n) {
          restored.append(b, n);
          return true;
        },
        4096, [](uint64_t) {});
    EXPECT_EQ(r.complete(c.size), c.complete) << c.what;
    EXPECT_EQ(r.bytes, c.bytes) << c.what;
    EXPECT_EQ(restored, img.data.substr(0, c.bytes)) << c.what;
    EXPECT_EQ(img.reads.size(), c.reads) << c.what;
    uint64_t next = 0;
    for (const Write& rd : img.reads) {
      EXPECT_EQ(rd.offset, next) << c.what;
      EXPECT_LE(rd.len, 4096u) << c.what;
      const uint64_t left = rd.offset < c.stored ? c.stored - rd.offset : 0;
      next = rd.offset + std::min<uint64_t>({rd.len, c.piece, left});
    }
  }
}

TEST(HostRestoreLoop, FailuresStopTheRestore) {
  FakeStored failing{Pattern(9000)};
  failing.fail_call = 1;
  failing.rc = 2060021;
  auto keep = [](const char*, uint64_t) { return true; };
  RestoreResult r = restore_loop(std::ref(failing), 9000, keep, 4096, [](uint64_t) {});
  EXPECT_EQ(r.plugin_rc, 2060021);
  EXPECT_EQ(r.bytes, 4096u);
  EXPECT_FALSE(r.complete(9000));

  FakeStored too_long{Pattern(9000)};
  too_long.long_call = 0;
  r = restore_loop(std::ref(too_long), 9000, keep, 4096, [](uint64_t) {});
  EXPECT_TRUE(r.too_long);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_FALSE(r.complete(9000));

  // An error answered at the end is the end.
  FakeStored ends_in_error{Pattern(4096)};
  ends_in_error.fail_call = 1;
  ends_in_error.rc = 2060013;
  r = restore_loop(std::ref(ends_in_error), 4096, keep, 4096, [](uint64_t) {});
  EXPECT_TRUE(r.complete(4096));
  EXPECT_EQ(ends_in_error.reads.size(), 2u);

  FakeStored fine{Pattern(9000)};
  r = restore_loop(
      std::ref(fine), 9000,
      [](const char*, uint64_t) {
        errno = ENOSPC;
        return false;
      },
      4096, [](uint64_t) {});
  EXPECT_EQ(r.output_error, ENOSPC);
  EXPECT_FALSE(r.complete(9000));
}

// The output is written on a thread of its own: pieces arrive whole and in
// order, progress counts what went out, and a failed output stops the
// reads with only the pieces before it counted (one more may have been
// read meanwhile).
TEST(HostRestoreLoop, TheOutputThreadKeepsOrderAndStopsAtItsFailure) {
  for (const size_t fail_at : {SIZE_MAX, size_t{0}, size_t{3}}) {
    FakeStored img{Pattern(40000), 1000};  // short reads: 40 pieces of 1000
    std::string restored;
    size_t outputs = 0;
    std::vector<uint64_t> ticks;
    RestoreResult r = restore_loop(
        std::ref(img), 40000,
        [&](const char* b, uint64_t n) {
          if (outputs++ == fail_at) {
            errno = ENOSPC;
            return false;
          }
          restored.append(b, n);
          return true;
        },
        4096, [&](uint64_t bytes) { ticks.push_back(bytes); });
    const uint64_t want = fail_at == SIZE_MAX ? 40000 : 1000 * fail_at;
    EXPECT_EQ(r.bytes, want) << fail_at;
    EXPECT_EQ(restored, img.data.substr(0, want)) << fail_at;
    EXPECT_EQ(r.output_error, fail_at == SIZE_MAX ? 0 : ENOSPC) << fail_at;
    EXPECT_EQ(r.complete(40000), fail_at == SIZE_MAX) << fail_at;
    ASSERT_EQ(ticks.size(), want / 1000) << fail_at;
    for (size_t i = 0; i < ticks.size(); i++) EXPECT_EQ(ticks[i], 1000 * (i + 1)) << fail_at;
    if (fail_at != SIZE_MAX) {
      EXPECT_LE(img.reads.size(), fail_at + 3) << fail_at;
    }
  }
}

TEST(HostProgress, OneLineAnIntervalAndNoneForShortTransfers) {
  Progress known("backup", 1000, 10.0);
  EXPECT_EQ(known.update(100, 10.2), "");
  EXPECT_EQ(known.update(500, 10.5), "backup: 500 of 1000 bytes (50%)");
  EXPECT_EQ(known.update(600, 10.9), "");
  EXPECT_EQ(known.update(1000, 11.0), "backup: 1000 of 1000 bytes (100%)");
  Progress unknown("restore", 0, 0.0);
  EXPECT_EQ(unknown.update(4096, 0.6), "restore: 4096 bytes");
}

// A terminal gets one line redrawn with rate and time left; -q gets none.
TEST(HostProgress, EachModeShowsWhatItShould) {
  const struct {
    Progress::Mode mode;
    uint64_t total;
    uint64_t bytes;
    double now;
    const char* text;
  } cases[] = {
      {Progress::kInPlace, 100000000, 25000000, 11.0,
       "backup: 25.0 of 100.0 MB (25%), 25.0 MB/s, 0:03 left"},
      {Progress::kInPlace, 100000000, 0, 11.0, "backup: 0.0 of 100.0 MB (0%), 0.0 MB/s, ? left"},
      {Progress::kInPlace, 0, 5000000, 12.0, "backup: 5.0 MB, 2.5 MB/s"},
      {Progress::kLines, 1000, 500, 11.0, "backup: 500 of 1000 bytes (50%)"},
      {Progress::kOff, 1000, 500, 11.0, ""},
  };
  for (const auto& c : cases) {
    Progress p("backup", c.total, 10.0, 0.5, c.mode);
    EXPECT_EQ(p.update(c.bytes, c.now), c.text) << c.text;
  }
  EXPECT_EQ(progress_mode(true, 0), Progress::kOff);
}

TEST(HostFigures, BytesSecondsAndDecimalMegabytes) {
  EXPECT_EQ(figures(50000000, 2.0), "50000000 bytes in 2.000 s, 25.0 MB/s");
  EXPECT_EQ(figures(0, 0.0), "0 bytes in 0.000 s, 0.0 MB/s");
}

}  // namespace
}  // namespace korvane_host
