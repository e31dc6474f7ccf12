// The read pipe against a fake image whose fill records every call, can
// fail at an offset, and can be held at its gate: the producer is made to
// run ahead, to fail, or to be in the middle of a fill exactly when the
// consumer stops, by waiting for those states, never for time.
#include "plugin/bridge/pgn_read_pipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace read_pipe_test {

constexpr int kLost = 2060021;  // a plug-in code a fill may answer

uint8_t image_byte(uint64_t offset) { return static_cast<uint8_t>(offset * 29 + (offset >> 7)); }

struct Fill {
  uint64_t offset;
  uint64_t len;
  bool operator==(const Fill& o) const { return offset == o.offset && len == o.len; }
};

std::string fills_text(const std::vector<Fill>& fills) {
  std::string s;
  for (const auto& f : fills)
    s += "{" + std::to_string(f.offset) + "," + std::to_string(f.len) + "}";
  return s;
}

// The image behind the pipe. Everything is under `mu`: the fill runs on the
// pipe's thread, the checks on the test's.
struct FakeImage {
  std::mutex mu;
  std::condition_variable changed;
  uint64_t size = 0;
  uint64_t fail_at = UINT64_MAX;   // a fill starting at or past it answers kLost
  uint64_t short_at = UINT64_MAX;  // a fill starting there gets only half its bytes
  bool gate_closed = false;        // fills wait here while closed
  std::set<uint64_t> gated;        // fills starting at these wait here too
  int in_fill = 0;                 // fills between their entry and their return
  int most_in_fill = 0;            // the most that ever were at once
  std::vector<Fill> fills;
  std::set<const void*> buffers;  // every buffer a fill was handed
  const uint8_t* held = nullptr;  // the window the consumer reads now
  bool wrote_held = false;        // a fill was handed the consumer's window

  // Waits until `n` fills have returned.
  void wait_fills(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait(lock, [&] { return fills.size() >= n && !in_fill; });
  }
  void wait_in_fill(int n = 1) {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait(lock, [&] { return in_fill >= n; });
  }
  // Waits until `returned` fills have returned and `in` are in progress.
  void wait_fills_and_in(size_t returned, int in) {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait(lock, [&] { return fills.size() == returned && in_fill == in; });
  }
  // Waits until the fill at `offset` has returned.
  void wait_fill_at(uint64_t offset) {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait(lock, [&] {
      for (const Fill& f : fills) {
        if (f.offset == offset) return true;
      }
      return false;
    });
  }
  void open_gate_at(uint64_t offset) {
    std::lock_guard<std::mutex> lock(mu);
    gated.erase(offset);
    changed.notify_all();
  }
  void open_gate() {
    std::lock_guard<std::mutex> lock(mu);
    gate_closed = false;
    changed.notify_all();
  }
  void hold(const uint8_t* data) {
    std::lock_guard<std::mutex> lock(mu);
    held = data;
  }
};

int fake_fill(void* buf, uint64_t offset, uint64_t len, void* context, uint64_t* got) {
  auto* im = static_cast<FakeImage*>(context);
  std::unique_lock<std::mutex> lock(im->mu);
  im->in_fill++;
  im->most_in_fill = std::max(im->most_in_fill, im->in_fill);
  im->changed.notify_all();
  im->changed.wait(lock, [&] { return !im->gate_closed && im->gated.count(offset) == 0; });
  if (buf == im->held) im->wrote_held = true;
  im->buffers.insert(buf);
  const uint64_t size = im->size;
  const bool fail = offset >= im->fail_at;
  lock.unlock();
  int rc = 0;
  auto* out = static_cast<uint8_t*>(buf);
  if (fail) {
    // A read that broke off half way leaves some of the window written.
    memset(out, 0xEE, static_cast<size_t>(len / 2));
    rc = kLost;
  } else {
    *got = offset >= size ? 0 : std::min(offset == im->short_at ? len / 2 : len, size - offset);
    for (uint64_t i = 0; i < *got; i++) out[i] = image_byte(offset + i);
  }
  lock.lock();
  im->fills.push_back({offset, len});
  im->in_fill--;
  im->changed.notify_all();
  return rc;
}

bool is_image(const uint8_t* p, uint64_t offset, uint64_t len) {
  for (uint64_t i = 0; i < len; i++) {
    if (p[i] != image_byte(offset + i)) return false;
  }
  return true;
}

// The windows a serial reader asks for when it reads [from, size) in order.
std::vector<Fill> serial_fills(uint64_t from, uint64_t size, uint64_t window) {
  std::vector<Fill> f;
  uint64_t at = from;
  for (;;) {
    f.push_back({at, window});
    if (at >= size) return f;
    at += std::min(window, size - at);
  }
}

TEST(ReadPipe, RefusesWhatItCannotRun) {
  FakeImage im;
  EXPECT_EQ(pgn_read_pipe_create(0, 1, fake_fill, &im), nullptr);
  EXPECT_EQ(pgn_read_pipe_create(64, 0, fake_fill, &im), nullptr);
  EXPECT_EQ(pgn_read_pipe_create(64, PGN_READ_PIPE_MAX_AHEAD + 1, fake_fill, &im), nullptr);
  EXPECT_EQ(pgn_read_pipe_create(64, 1, nullptr, &im), nullptr);
  pgn_read_pipe* p = pgn_read_pipe_create(64, PGN_READ_PIPE_MAX_AHEAD, fake_fill, &im);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(pgn_read_pipe_running(p));
  pgn_read_pipe_stop(p);     // a stopped pipe stays stopped
  pgn_read_pipe_release(p);  // nothing held
  pgn_read_pipe_destroy(p);
  pgn_read_pipe_destroy(nullptr);
  EXPECT_TRUE(im.fills.empty());
}

struct ScanCase {
  const char* name;
  uint64_t window;
  int ahead;
  uint64_t size;
  uint64_t from;
};

// A consumer slower than the producer: before it reads each window it
// waits until the producer has filled every window it may (all but the
// held one). The bytes it reads are still the image's, the producer never
// wrote into the held window nor used more than ahead + 1 windows, and the
// fills are those of a serial reader, ending at the image's end.
TEST(ReadPipe, ProducerAheadNeverTouchesTheHeldWindow) {
  const std::vector<ScanCase> cases = {
      {"one window ahead, the image a multiple of the window", 64, 1, 256, 0},
      {"one window ahead, a short last window", 64, 1, 200, 0},
      {"three ahead from inside the image", 64, 3, 1000, 37},
      {"more windows ahead than the image has", 4096, 8, 5000, 0},
      {"an empty image", 64, 2, 0, 0},
      {"starting at the end", 64, 2, 100, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeImage im;
    im.size = c.size;
    pgn_read_pipe* p = pgn_read_pipe_create(c.window, c.ahead, fake_fill, &im);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(pgn_read_pipe_start(p, c.from), 0);
    const std::vector<Fill> expected = serial_fills(c.from, c.size, c.window);
    uint64_t at = c.from;
    for (size_t taken = 0;; taken++) {
      ASSERT_TRUE(pgn_read_pipe_running(p));
      EXPECT_EQ(pgn_read_pipe_next_offset(p), at);
      const uint8_t* data = nullptr;
      uint64_t got = 0;
      // The take gives the held window back: from then on a fill may have it.
      im.hold(nullptr);
      ASSERT_EQ(pgn_read_pipe_take(p, &data, &got), 0);
      im.hold(data);
      // The producer runs as far ahead as it may before this window is read.
      im.wait_fills(std::min(expected.size(), taken + 1 + static_cast<size_t>(c.ahead)));
      EXPECT_EQ(got, std::min(c.window, c.size > at ? c.size - at : 0));
      EXPECT_TRUE(is_image(data, at, got));
      at += got;
      if (got == 0) break;
    }
    EXPECT_EQ(at, std::max(c.size, c.from));
    // Past the end there is nothing to wait for: the end again.
    const uint8_t* data = nullptr;
    uint64_t got = 5;
    EXPECT_EQ(pgn_read_pipe_take(p, &data, &got), 0);
    EXPECT_EQ(got, 0u);
    pgn_read_pipe_destroy(p);
    EXPECT_EQ(fills_text(im.fills), fills_text(expected));
    EXPECT_FALSE(im.wrote_held);
    EXPECT_LE(im.buffers.size(), static_cast<size_t>(c.ahead) + 1);
  }
}

// A consumer that stops early: after two windows it leaves the pipe with
// the producer ahead (blocked on a full ring, or in a fill) and destroys
// it, or restarts it elsewhere and reads the right bytes from there.
TEST(ReadPipe, ConsumerStoppingEarlyLeavesNothingRunning) {
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restart at another offset" : "destroy");
    FakeImage im;
    im.size = 64 * 40;
    pgn_read_pipe* p = pgn_read_pipe_create(64, 2, fake_fill, &im);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(pgn_read_pipe_start(p, 0), 0);
    const uint8_t* data = nullptr;
    uint64_t got = 0;
    for (int i = 0; i < 2; i++) ASSERT_EQ(pgn_read_pipe_take(p, &data, &got), 0);
    EXPECT_TRUE(is_image(data, 64, got));
    if (restart) {
      ASSERT_EQ(pgn_read_pipe_start(p, 1000), 0);
      ASSERT_EQ(pgn_read_pipe_take(p, &data, &got), 0);
      EXPECT_EQ(got, 64u);
      EXPECT_TRUE(is_image(data, 1000, got));
      EXPECT_EQ(pgn_read_pipe_next_offset(p), 1064u);
    }
    pgn_read_pipe_destroy(p);
    std::lock_guard<std::mutex> lock(im.mu);
    EXPECT_FALSE(im.in_fill);
    EXPECT_LE(im.fills.size(), restart ? 8u : 5u);
  }
}

// A fill failing in the middle: every window before it arrives whole, the
// failed one answers the fill's code with no bytes and ends the pipe, and
// nothing past the failure is asked for. A start at the failed offset
// reads it again.
TEST(ReadPipe, ErrorMidImageReachesTheConsumerInItsTurn) {
  FakeImage im;
  im.size = 64 * 10;
  im.fail_at = 64 * 3;
  pgn_read_pipe* p = pgn_read_pipe_create(64, 4, fake_fill, &im);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(pgn_read_pipe_start(p, 0), 0);
  // The producer reaches the failure before the consumer takes anything.
  im.wait_fills(4);
  const uint8_t* data = nullptr;
  uint64_t got = 0;
  for (uint64_t w = 0; w < 3; w++) {
    ASSERT_EQ(pgn_read_pipe_take(p, &data, &got), 0);
    EXPECT_EQ(got, 64u);
    EXPECT_TRUE(is_image(data, w * 64, got));
  }
  EXPECT_EQ(pgn_read_pipe_take(p, &data, &got), kLost);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(data, nullptr);
  EXPECT_FALSE(pgn_read_pipe_running(p));
  EXPECT_EQ(fills_text(im.fills), fills_text({{0, 64}, {64, 64}, {128, 64}, {192, 64}}));
  {
    std::lock_guard<std::mutex> lock(im.mu);
    im.fail_at = UINT64_MAX;
  }
  ASSERT_EQ(pgn_read_pipe_start(p, 192), 0);
  ASSERT_EQ(pgn_read_pipe_take(p, &data, &got), 0);
  EXPECT_TRUE(is_image(data, 192, got));
  pgn_read_pipe_destroy(p);
}

// Stop and destroy while a fill is in progress: each waits for the fill to
// return, keeps the window the consumer holds, and no fill runs after it.
TEST(ReadPipe, CloseDuringReadAheadWaitsForTheFillInProgress) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "stop");
    FakeImage im;
    im.size = 64 * 40;
    pgn_read_pipe* p = pgn_read_pipe_create(64, 1, fake_fill, &im);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(pgn_read_pipe_start(p, 0), 0);
    const uint8_t* data = nullptr;
    uint64_t got = 0;
    ASSERT_EQ(pgn_read_pipe_take(p, &data, &got), 0);
    im.wait_fills(2);  // the ring is full: window 0 held, window 1 ready
    {
      // The next fill enters and waits at the gate.
      std::lock_guard<std::mutex> lock(im.mu);
      im.gate_closed = true;
    }
    im.hold(nullptr);
    ASSERT_EQ(pgn_read_pipe_take(p, &data, &got), 0);
    im.hold(data);
    im.wait_in_fill();
    std::thread closer([&] {
      if (destroy) {
        pgn_read_pipe_destroy(p);
      } else {
        pgn_read_pipe_stop(p);
      }
    });
    im.open_gate();
    closer.join();
    std::lock_guard<std::mutex> lock(im.mu);
    EXPECT_FALSE(im.in_fill);
    EXPECT_FALSE(im.wrote_held);
    // Window 2 was in progress; window 3 would need the held window's slot.
    const size_t fills = im.fills.size();
    EXPECT_EQ(fills, 3u);
    if (!destroy) {
      // The held window is still the consumer's after a stop.
      EXPECT_FALSE(pgn_read_pipe_running(p));
      EXPECT_TRUE(is_image(data, 64, got));
      pgn_read_pipe_destroy(p);
      EXPECT_EQ(im.fills.size(), fills);
    }
  }
}

// ---- several producers

// Takes windows until the end of the image: the windows taken as (offset,
// bytes), every one checked against the image, the held one told to `im`.
std::vector<Fill> take_all(pgn_read_pipe* p, FakeImage* im) {
  std::vector<Fill> taken;
  for (;;) {
    const uint64_t at = pgn_read_pipe_next_offset(p);
    const uint8_t* data = nullptr;
    uint64_t got = 0;
    im->hold(nullptr);
    const int rc = pgn_read_pipe_take(p, &data, &got);
    im->hold(data);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return taken;
    EXPECT_TRUE(is_image(data, at, got)) << "window at " << at;
    taken.push_back({at, got});
    if (got == 0) return taken;
  }
}

TEST(ReadPipe, ParallelRefusesWhatItCannotRun) {
  FakeImage im;
  void* two[] = {&im, &im};
  EXPECT_EQ(pgn_read_pipe_create_parallel(64, 2, fake_fill, nullptr, 1), nullptr);
  EXPECT_EQ(pgn_read_pipe_create_parallel(64, 2, fake_fill, two, 0), nullptr);
  EXPECT_EQ(pgn_read_pipe_create_parallel(64, 1, fake_fill, two, 2), nullptr);
  EXPECT_EQ(pgn_read_pipe_create_parallel(0, 2, fake_fill, two, 2), nullptr);
  EXPECT_EQ(pgn_read_pipe_create_parallel(64, 2, nullptr, two, 2), nullptr);
  pgn_read_pipe* p = pgn_read_pipe_create_parallel(64, 2, fake_fill, two, 2);
  ASSERT_NE(p, nullptr);
  pgn_read_pipe_destroy(p);
  EXPECT_TRUE(im.fills.empty());
}

struct ParallelCase {
  const char* name;
  uint64_t window;
  int ahead;
  int producers;
  uint64_t size;
  uint64_t from;
};

// However many producers fill, the consumer takes the windows a serial
// reader would, byte-exact; every one of those was asked for, any other
// fill lies past the image's end (asked for before the end was known), the
// held window is never written, and no more windows than ahead + 1 nor
// fills than producers are used at once.
TEST(ReadPipe, ParallelProducersGiveTheSerialWindows) {
  const std::vector<ParallelCase> cases = {
      {"two producers, the image a multiple of the window", 64, 2, 2, 640, 0},
      {"two producers, a short last window", 64, 2, 2, 600, 0},
      {"three producers from inside the image", 64, 4, 3, 1000, 37},
      {"the image ends in the first window", 64, 2, 2, 10, 0},
      {"one producer", 64, 2, 1, 500, 3},
      {"an empty image", 64, 2, 2, 0, 0},
      {"starting at the end", 64, 2, 2, 100, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeImage im;
    im.size = c.size;
    std::vector<void*> contexts(static_cast<size_t>(c.producers), &im);
    pgn_read_pipe* p =
        pgn_read_pipe_create_parallel(c.window, c.ahead, fake_fill, contexts.data(), c.producers);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(pgn_read_pipe_start(p, c.from), 0);
    const std::vector<Fill> serial = serial_fills(c.from, c.size, c.window);
    std::vector<Fill> want;
    for (const Fill& f : serial) {
      want.push_back({f.offset, f.offset >= c.size ? 0 : std::min(f.len, c.size - f.offset)});
    }
    EXPECT_EQ(fills_text(take_all(p, &im)), fills_text(want));
    pgn_read_pipe_destroy(p);
    for (const Fill& f : serial) {
      EXPECT_NE(std::find(im.fills.begin(), im.fills.end(), f), im.fills.end())
          << "never asked for " << fills_text({f});
    }
    for (const Fill& f : im.fills) {
      if (std::find(serial.begin(), serial.end(), f) == serial.end()) {
        EXPECT_GE(f.offset, c.size) << "asked for " << fills_text({f});
      }
    }
    if (c.producers == 1) {
      EXPECT_EQ(fills_text(im.fills), fills_text(serial));
    }
    EXPECT_FALSE(im.wrote_held);
    EXPECT_LE(im.buffers.size(), static_cast<size_t>(c.ahead) + 1);
    EXPECT_LE(im.most_in_fill, c.producers);
  }
}

// Two producers really fill at once: the second window comes back while
// the first is still held at the gate, and both are then taken in order.
TEST(ReadPipe, TwoFillsRunAtOnce) {
  FakeImage im;
  im.size = 64 * 10;
  im.gated = {0};
  void* two[] = {&im, &im};
  pgn_read_pipe* p = pgn_read_pipe_create_parallel(64, 2, fake_fill, two, 2);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(pgn_read_pipe_start(p, 0), 0);
  im.wait_fill_at(64);
  {
    std::lock_guard<std::mutex> lock(im.mu);
    for (const Fill& f : im.fills) EXPECT_NE(f.offset, 0u);  // the first, still at its gate
  }
  im.open_gate_at(0);
  const std::vector<Fill> taken = take_all(p, &im);
  pgn_read_pipe_destroy(p);
  ASSERT_EQ(taken.size(), 11u);
  EXPECT_EQ(taken[0].offset, 0u);
  EXPECT_EQ(taken[1].offset, 64u);
}

// A window that comes back short in the middle of the image (its fill got
// half the bytes) while the one after it, asked for where it would have
// ended whole, is already filled or still filling: that one is never
// taken, and the next is asked for where the short one ended.
TEST(ReadPipe, AShortWindowAsksAgainWhereItEnded) {
  for (bool later_filling : {false, true}) {
    SCOPED_TRACE(later_filling ? "the later window still filling" : "the later window filled");
    FakeImage im;
    im.size = 64 * 8;
    im.short_at = 128;
    im.gated = {128};
    if (later_filling) im.gated.insert(192);
    void* two[] = {&im, &im};
    pgn_read_pipe* p = pgn_read_pipe_create_parallel(64, 3, fake_fill, two, 2);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(pgn_read_pipe_start(p, 0), 0);
    if (later_filling) {
      im.wait_fills_and_in(2, 2);
      im.open_gate_at(128);
      im.wait_fill_at(128);
      im.open_gate_at(192);
    } else {
      im.wait_fill_at(192);
      im.open_gate_at(128);
    }
    const std::vector<Fill> taken = take_all(p, &im);
    pgn_read_pipe_destroy(p);
    EXPECT_EQ(fills_text(taken), fills_text({{0, 64},
                                             {64, 64},
                                             {128, 32},
                                             {160, 64},
                                             {224, 64},
                                             {288, 64},
                                             {352, 64},
                                             {416, 64},
                                             {480, 32},
                                             {512, 0}}));
    EXPECT_NE(std::find(im.fills.begin(), im.fills.end(), Fill{192, 64}), im.fills.end());
    EXPECT_FALSE(im.wrote_held);
  }
}

// A fill failing while the next one is in progress: the windows before it
// arrive whole, the failed one answers the fill's code and ends the pipe
// once the fill in progress has returned, and nothing after it is asked
// for. A start at the failed offset reads it again.
TEST(ReadPipe, AFillFailingWhileAnotherIsInFlight) {
  FakeImage im;
  im.size = 64 * 10;
  im.fail_at = 128;
  im.gated = {128, 192};
  void* two[] = {&im, &im};
  pgn_read_pipe* p = pgn_read_pipe_create_parallel(64, 3, fake_fill, two, 2);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(pgn_read_pipe_start(p, 0), 0);
  im.wait_fills_and_in(2, 2);  // windows 2 and 3 at their gates
  im.open_gate_at(128);
  im.wait_fill_at(128);
  const uint8_t* data = nullptr;
  uint64_t got = 0;
  for (uint64_t w = 0; w < 2; w++) {
    ASSERT_EQ(pgn_read_pipe_take(p, &data, &got), 0);
    EXPECT_EQ(got, 64u);
    EXPECT_TRUE(is_image(data, w * 64, got));
  }
  std::thread opener([&] { im.open_gate_at(192); });
  EXPECT_EQ(pgn_read_pipe_take(p, &data, &got), kLost);
  opener.join();
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(data, nullptr);
  EXPECT_FALSE(pgn_read_pipe_running(p));
  {
    std::lock_guard<std::mutex> lock(im.mu);
    EXPECT_EQ(im.in_fill, 0);
    std::vector<Fill> sorted = im.fills;
    std::sort(sorted.begin(), sorted.end(),
              [](const Fill& a, const Fill& b) { return a.offset < b.offset; });
    EXPECT_EQ(fills_text(sorted), fills_text({{0, 64}, {64, 64}, {128, 64}, {192, 64}}));
    im.fail_at = UINT64_MAX;
  }
  ASSERT_EQ(pgn_read_pipe_start(p, 128), 0);
  ASSERT_EQ(pgn_read_pipe_take(p, &data, &got), 0);
  EXPECT_TRUE(is_image(data, 128, got));
  pgn_read_pipe_destroy(p);
}

// Stop, destroy and release while two fills are in progress: stop and
// destroy wait for both and keep the held window; a release gives it back
// and the windows after it still come whole and in order.
TEST(ReadPipe, TwoFillsInFlightAtStopDestroyOrRelease) {
  enum class Cut { kStop, kDestroy, kRelease };
  for (Cut cut : {Cut::kStop, Cut::kDestroy, Cut::kRelease}) {
    SCOPED_TRACE(static_cast<int>(cut));
    FakeImage im;
    im.size = 64 * 40;
    im.gated = {64, 128};
    void* two[] = {&im, &im};
    pgn_read_pipe* p = pgn_read_pipe_create_parallel(64, 2, fake_fill, two, 2);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(pgn_read_pipe_start(p, 0), 0);
    const uint8_t* data = nullptr;
    uint64_t got = 0;
    ASSERT_EQ(pgn_read_pipe_take(p, &data, &got), 0);
    im.hold(data);
    im.wait_in_fill(2);
    if (cut == Cut::kRelease) {
      pgn_read_pipe_release(p);
      im.hold(nullptr);
      im.open_gate_at(64);
      im.open_gate_at(128);
      for (uint64_t w = 1; w < 6; w++) {
        im.hold(nullptr);
        ASSERT_EQ(pgn_read_pipe_take(p, &data, &got), 0);
        im.hold(data);
        EXPECT_EQ(got, 64u);
        EXPECT_TRUE(is_image(data, w * 64, got));
      }
      pgn_read_pipe_destroy(p);
      EXPECT_FALSE(im.wrote_held);
      continue;
    }
    std::thread closer([&] {
      if (cut == Cut::kDestroy) {
        pgn_read_pipe_destroy(p);
      } else {
        pgn_read_pipe_stop(p);
      }
    });
    im.open_gate_at(64);
    im.open_gate_at(128);
    closer.join();
    std::lock_guard<std::mutex> lock(im.mu);
    EXPECT_EQ(im.in_fill, 0);
    EXPECT_FALSE(im.wrote_held);
    // Windows 1 and 2 were in progress; a third would need the held slot.
    EXPECT_EQ(im.fills.size(), 3u);
    if (cut == Cut::kStop) {
      EXPECT_FALSE(pgn_read_pipe_running(p));
      EXPECT_TRUE(is_image(data, 0, got));
      pgn_read_pipe_destroy(p);
    }
  }
}

}  // namespace read_pipe_test
