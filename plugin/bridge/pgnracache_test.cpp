// The image caches against a recording owner: every callback is checked
// for the image bytes it was handed or asked for, so a case pins both the
// calls the cache makes and the data that crosses them.
#include "plugin/bridge/pgnracache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/common/pgn_log.h"
#include "plugin/common/pgn_log_capture.h"

namespace racache_test {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr int kNoSpace = 2060031;  // a plug-in code a callback may answer

// The image byte at `offset`; never a constant run, so a shifted copy shows.
uint8_t image_byte(uint64_t offset) {
  return static_cast<uint8_t>(offset * 131 + (offset >> 8) * 7 + (offset >> 20));
}

// Source bytes for writes: src()[o] is the image byte at o.
const std::vector<uint8_t>& src() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(40 * kMiB);
    for (uint64_t i = 0; i < b.size(); ++i) b[i] = image_byte(i);
    return b;
  }();
  return bytes;
}

bool matches_image(const uint8_t* p, uint64_t offset, uint64_t len) {
  if (len == 0) return true;
  return offset + len <= src().size() && memcmp(p, &src()[offset], len) == 0;
}

struct Call {
  uint64_t offset;
  uint64_t len;
  bool operator==(const Call& o) const { return offset == o.offset && len == o.len; }
};

std::string calls_text(const std::vector<Call>& calls) {
  std::string s;
  for (const auto& c : calls)
    s += "{" + std::to_string(c.offset) + "," + std::to_string(c.len) + "}";
  return s;
}

// What the owner saw. The cache owns its context, a malloc'd pointer here.
// A cache that reads ahead calls back on its own thread: the callbacks
// take `mu`, and a test reads what they wrote after the cache is gone.
struct Owner {
  std::mutex mu;
  std::vector<Call> calls;
  std::vector<bool> uncopied;  // per call: handed the writer's own memory
  bool data_ok = true;         // every run handed over held the image's bytes
  int fail_with = 0;           // the answer of the next callbacks, 0 for success
  uint64_t image_size = 0;
  uint64_t fail_from = UINT64_MAX;  // fills starting at or past it fail
};

void* owner_context(Owner* owner) {
  auto** ctx = static_cast<Owner**>(malloc(sizeof(Owner*)));
  *ctx = owner;
  return ctx;
}
Owner* owner_of(void* context) { return *static_cast<Owner**>(context); }

int record_flush(const void* buf, uint64_t offset, uint64_t len, void* context) {
  Owner* o = owner_of(context);
  std::lock_guard<std::mutex> lock(o->mu);
  o->calls.push_back({offset, len});
  o->uncopied.push_back(buf == &src()[offset]);
  if (!matches_image(static_cast<const uint8_t*>(buf), offset, len)) o->data_ok = false;
  return o->fail_with;
}

// Serves the image, short at its end. A failing fill first scribbles over
// what it was given, as a read that broke off half way would.
int serve_fill(void* buf, uint64_t offset, uint64_t len, void* context, uint64_t* bytes_read) {
  Owner* o = owner_of(context);
  std::lock_guard<std::mutex> lock(o->mu);
  o->calls.push_back({offset, len});
  auto* out = static_cast<uint8_t*>(buf);
  if (o->fail_with != 0 || offset >= o->fail_from) {
    memset(out, 0xEE, static_cast<size_t>(len / 2));
    return o->fail_with != 0 ? o->fail_with : kNoSpace;
  }
  uint64_t n = offset >= o->image_size ? 0 : std::min(len, o->image_size - offset);
  for (uint64_t i = 0; i < n; ++i) out[i] = image_byte(offset + i);
  *bytes_read = n;
  return 0;
}

// ---- write cache ----------------------------------------------------------

enum class WriteOp { kWrite, kFlush };

struct WriteStep {
  WriteOp op;
  uint64_t offset;  // kWrite only
  uint64_t len;     // kWrite only
  int callback_answer;
  int rc;
  std::vector<Call> calls;  // callbacks made by this step
  uint64_t used, start, next;
};

struct WriteCase {
  const char* name;
  std::vector<WriteStep> steps;
};

WriteStep W(uint64_t offset, uint64_t len, std::vector<Call> calls, uint64_t used, uint64_t start,
            uint64_t next, int answer = 0) {
  return {WriteOp::kWrite, offset, len, answer, answer, std::move(calls), used, start, next};
}
WriteStep F(std::vector<Call> calls, uint64_t used, uint64_t start, uint64_t next, int answer = 0) {
  return {WriteOp::kFlush, 0, 0, answer, answer, std::move(calls), used, start, next};
}

TEST(WriteCacheTable, CallsBackWithWholeRuns) {
  const uint64_t M = kMiB;
  const std::vector<WriteCase> cases = {
      {"four 4 MiB writes: one 16 MiB call after the fourth",
       {W(0, 4 * M, {}, 4 * M, 0, 4 * M), W(4 * M, 4 * M, {}, 8 * M, 0, 8 * M),
        W(8 * M, 4 * M, {}, 12 * M, 0, 12 * M),
        W(12 * M, 4 * M, {{0, 16 * M}}, 0, 16 * M, 16 * M)}},
      {"a write overflowing the run flushes exactly the cache and keeps the rest",
       {W(0, 12 * M, {}, 12 * M, 0, 12 * M),
        W(12 * M, 8 * M, {{0, 16 * M}}, 4 * M, 16 * M, 20 * M)}},
      {"a write at another offset flushes the run first",
       {W(0, 4 * M, {}, 4 * M, 0, 4 * M), W(10 * M, 4 * M, {{0, 4 * M}}, 4 * M, 10 * M, 14 * M)}},
      {"a 32 MiB write goes straight through after the run",
       {W(0, 4 * M, {}, 4 * M, 0, 4 * M),
        W(4 * M, 32 * M, {{0, 4 * M}, {4 * M, 32 * M}}, 0, 36 * M, 36 * M)}},
      {"a 32 MiB write with nothing buffered",
       {W(100, 32 * M, {{100, 32 * M}}, 0, 100 + 32 * M, 100 + 32 * M)}},
      {"a first write that fills the cache exactly is flushed at once",
       {W(5, 16 * M, {{5, 16 * M}}, 0, 5 + 16 * M, 5 + 16 * M)}},
      {"a flush with nothing buffered calls nothing", {F({}, 0, 0, 0)}},
      {"a failed flush keeps the run; the next flush retries it",
       {W(0, 4 * M, {}, 4 * M, 0, 4 * M), F({{0, 4 * M}}, 4 * M, 0, 4 * M, kNoSpace),
        F({{0, 4 * M}}, 0, 4 * M, 4 * M)}},
      {"a write elsewhere whose flush fails takes nothing",
       {W(0, 4 * M, {}, 4 * M, 0, 4 * M), W(8 * M, 1 * M, {{0, 4 * M}}, 4 * M, 0, 4 * M, kNoSpace),
        W(8 * M, 1 * M, {{0, 4 * M}}, 1 * M, 8 * M, 9 * M)}},
      {"an overflowing write whose flush fails buffers only what filled the cache",
       {W(0, 12 * M, {}, 12 * M, 0, 12 * M),
        W(12 * M, 8 * M, {{0, 16 * M}}, 16 * M, 0, 16 * M, kNoSpace),
        F({{0, 16 * M}}, 0, 16 * M, 16 * M), W(16 * M, 4 * M, {}, 4 * M, 16 * M, 20 * M)}},
      {"a failed oversized write leaves the run at its offset",
       {W(3, 32 * M, {{3, 32 * M}}, 0, 3, 3, kNoSpace)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Owner owner;
    write_cache_t* cache = nullptr;
    ASSERT_EQ(write_cache_create(16 * M, record_flush, owner_context(&owner), &cache), 0);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const WriteStep& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      owner.calls.clear();
      owner.fail_with = s.callback_answer;
      int rc = s.op == WriteOp::kWrite ? write_cache_write(cache, &src()[s.offset], s.offset, s.len)
                                       : write_cache_flush(cache);
      EXPECT_EQ(rc, s.rc);
      EXPECT_EQ(calls_text(owner.calls), calls_text(s.calls));
      EXPECT_EQ(cache->used, s.used);
      EXPECT_EQ(cache->start_offset, s.start);
      EXPECT_EQ(cache->next_offset, s.next);
    }
    EXPECT_TRUE(owner.data_ok);
    EXPECT_EQ(write_cache_destroy(cache), 0);
  }
}

// With a direct unit, writes of whole units that find the cache empty reach
// the owner as the writer's own memory; the rest gathers as before, so the
// runs still begin where they would without it.
TEST(WriteCacheTable, DirectUnitPassesWholeUnitsUncopied) {
  const uint64_t M = kMiB;
  const uint64_t K = 1024;
  struct Step {
    WriteStep step;
    std::vector<bool> uncopied;  // per call of the step
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"whole units on an empty cache pass straight through",
       {{W(0, M, {{0, M}}, 0, M, M), {true}},
        {W(M, 2 * M, {{M, 2 * M}}, 0, 3 * M, 3 * M), {true}}}},
      {"a part unit is buffered, and whole units join the run until it is flushed",
       {{W(0, M + 5, {}, M + 5, 0, M + 5), {}},
        {W(M + 5, M, {}, 2 * M + 5, 0, 2 * M + 5), {}},
        {W(2 * M + 5, 14 * M - 5, {{0, 16 * M}}, 0, 16 * M, 16 * M), {false}},
        {W(16 * M, M, {{16 * M, M}}, 0, 17 * M, 17 * M), {true}}}},
      {"a write elsewhere flushes the run, then passes straight through",
       {{W(0, 512 * K, {}, 512 * K, 0, 512 * K), {}},
        {W(4 * M, M, {{0, 512 * K}, {4 * M, M}}, 0, 5 * M, 5 * M), {false, true}}}},
      {"a failed direct write takes nothing and leaves the run where it was",
       {{W(0, M, {{0, M}}, 0, M, M), {true}},
        {W(M, 2 * M, {{M, 2 * M}}, 0, M, M, kNoSpace), {true}},
        {W(M, 2 * M, {{M, 2 * M}}, 0, 3 * M, 3 * M), {true}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Owner owner;
    write_cache_t* cache = nullptr;
    ASSERT_EQ(write_cache_create(16 * M, record_flush, owner_context(&owner), &cache), 0);
    ASSERT_EQ(write_cache_set_direct_unit(cache, M), 0);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const WriteStep& s = c.steps[i].step;
      SCOPED_TRACE("step " + std::to_string(i));
      owner.calls.clear();
      owner.uncopied.clear();
      owner.fail_with = s.callback_answer;
      EXPECT_EQ(write_cache_write(cache, &src()[s.offset], s.offset, s.len), s.rc);
      EXPECT_EQ(calls_text(owner.calls), calls_text(s.calls));
      EXPECT_EQ(owner.uncopied, c.steps[i].uncopied);
      EXPECT_EQ(cache->used, s.used);
      EXPECT_EQ(cache->start_offset, s.start);
      EXPECT_EQ(cache->next_offset, s.next);
    }
    EXPECT_TRUE(owner.data_ok);
    EXPECT_EQ(write_cache_destroy(cache), 0);
  }
  EXPECT_EQ(write_cache_set_direct_unit(nullptr, M), EINVAL);
}

TEST(WriteCacheTable, ArgumentErrors) {
  Owner owner;
  write_cache_t* cache = reinterpret_cast<write_cache_t*>(1);
  EXPECT_EQ(write_cache_create(0, record_flush, nullptr, &cache), EINVAL);
  EXPECT_EQ(cache, nullptr);
  EXPECT_EQ(write_cache_create(16, nullptr, nullptr, &cache), EINVAL);
  EXPECT_EQ(write_cache_create(16, record_flush, nullptr, nullptr), EINVAL);
  EXPECT_EQ(write_cache_destroy(nullptr), EINVAL);
  EXPECT_EQ(write_cache_flush(nullptr), EINVAL);
  EXPECT_EQ(write_cache_write(nullptr, "x", 0, 1), EINVAL);
  EXPECT_EQ(write_cache_append(nullptr, "x", 1), EINVAL);
  EXPECT_EQ(write_cache_resize(nullptr, 16), EINVAL);

  ASSERT_EQ(write_cache_create(16, record_flush, owner_context(&owner), &cache), 0);
  EXPECT_EQ(write_cache_write(cache, nullptr, 0, 4), EINVAL);
  EXPECT_EQ(write_cache_append(cache, nullptr, 4), EINVAL);
  EXPECT_EQ(write_cache_append(cache, &src()[0], 0), EINVAL);
  EXPECT_EQ(write_cache_append(cache, &src()[0], 17), EINVAL);
  EXPECT_EQ(write_cache_append(cache, &src()[0], 10), 0);
  EXPECT_EQ(write_cache_append(cache, &src()[10], 7), EINVAL);  // does not fit
  EXPECT_EQ(write_cache_append(cache, &src()[10], 6), 0);       // fits exactly; no flush
  EXPECT_EQ(cache->used, 16u);
  EXPECT_EQ(cache->next_offset, 16u);
  EXPECT_TRUE(owner.calls.empty());
  EXPECT_EQ(write_cache_resize(cache, 0), EINVAL);
  EXPECT_EQ(write_cache_destroy(cache), 0);
}

// A resize keeps what is buffered, and refuses to shrink below it rather
// than drop bytes the host was told were written.
TEST(WriteCacheTable, ResizeKeepsTheBufferedRun) {
  Owner owner;
  write_cache_t* cache = nullptr;
  ASSERT_EQ(write_cache_create(64, record_flush, owner_context(&owner), &cache), 0);
  ASSERT_EQ(write_cache_write(cache, &src()[1000], 1000, 40), 0);
  EXPECT_EQ(write_cache_resize(cache, 39), EINVAL);
  EXPECT_EQ(cache->size, 64u);
  EXPECT_EQ(write_cache_resize(cache, 40), 0);
  EXPECT_EQ(write_cache_resize(cache, 4096), 0);
  ASSERT_EQ(write_cache_write(cache, &src()[1040], 1040, 100), 0);
  ASSERT_EQ(write_cache_flush(cache), 0);
  EXPECT_EQ(calls_text(owner.calls), calls_text({{1000, 140}}));
  EXPECT_TRUE(owner.data_ok);
  EXPECT_EQ(write_cache_destroy(cache), 0);
}

// ---- read-ahead cache -----------------------------------------------------

constexpr uint64_t kWindow = 64;  // the cache's size in these cases
constexpr uint64_t kImageSize = 200;

struct ReadStep {
  uint64_t offset;
  uint64_t len;
  int fill_answer;  // the callbacks' answer during this step
  int rc;
  uint64_t got;
  std::vector<Call> calls;
  uint64_t start, end;
  uint8_t eof;
};

struct ReadCase {
  const char* name;
  std::vector<ReadStep> steps;
};

const std::vector<ReadCase>& read_cases() {
  static const std::vector<ReadCase> cases = {
      {"sequential reads share one window",
       {{0, 16, 0, 0, 16, {{0, kWindow}}, 0, 64, 0}, {16, 16, 0, 0, 16, {}, 0, 64, 0}}},
      {"a read across the window's end copies, then fills behind it",
       {{60, 10, 0, 0, 10, {{60, kWindow}}, 60, 124, 0},
        {120, 10, 0, 0, 10, {{124, kWindow}}, 124, 188, 0}}},
      {"a read just below the window empties it and refills there",
       {{64, 8, 0, 0, 8, {{64, kWindow}}, 64, 128, 0},
        {63, 8, 0, 0, 8, {{63, kWindow}}, 63, 127, 0}}},
      {"a read past the window fills a new one there",
       {{0, 8, 0, 0, 8, {{0, kWindow}}, 0, 64, 0},
        {150, 8, 0, 0, 8, {{150, kWindow}}, 150, 200, 0}}},
      {"a read over the end returns what there is and sets eof",
       {{190, 16, 0, 0, 10, {{190, kWindow}, {200, kWindow}}, 200, 200, 1},
        {200, 8, 0, 0, 0, {}, 200, 200, 1},
        {250, 8, 0, 0, 0, {}, 200, 200, 1}}},
      {"a read at the end returns 0 bytes and sets eof; further reads call nothing",
       {{200, 8, 0, 0, 0, {{200, kWindow}}, 200, 200, 1},
        {200, 8, 0, 0, 0, {}, 200, 200, 1},
        {1000, 1, 0, 0, 0, {}, 200, 200, 1}}},
      {"a read below the end after eof reads again",
       {{200, 8, 0, 0, 0, {{200, kWindow}}, 200, 200, 1},
        {10, 8, 0, 0, 8, {{10, kWindow}}, 10, 74, 0}}},
      {"a read of 0 bytes is refused", {{0, 0, 0, EINVAL, 0, {}, 0, 0, 0}}},
      {"a read of 0 bytes below the window still empties it",
       {{100, 4, 0, 0, 4, {{100, kWindow}}, 100, 164, 0}, {50, 0, 0, EINVAL, 0, {}, 0, 0, 0}}},
      {"a read larger than the cache bypasses it and keeps the window",
       {{0, 8, 0, 0, 8, {{0, kWindow}}, 0, 64, 0}, {100, 65, 0, 0, 65, {{100, 65}}, 0, 64, 0}}},
      {"a failed bypass is returned; the window stays",
       {{0, 8, 0, 0, 8, {{0, kWindow}}, 0, 64, 0},
        {100, 65, kNoSpace, kNoSpace, 0, {{100, 65}}, 0, 64, 0}}},
      {"a failed fill empties the window; the old offsets are read again",
       {{0, 16, 0, 0, 16, {{0, kWindow}}, 0, 64, 0},
        {100, 8, kNoSpace, kNoSpace, 0, {{100, kWindow}}, 0, 0, 0},
        {16, 16, 0, 0, 16, {{16, kWindow}}, 16, 80, 0}}},
      {"a fill failing mid-read counts the bytes copied before it",
       {{0, 16, 0, 0, 16, {{0, kWindow}}, 0, 64, 0},
        {60, 10, kNoSpace, kNoSpace, 4, {{64, kWindow}}, 0, 0, 0},
        {0, 16, 0, 0, 16, {{0, kWindow}}, 0, 64, 0}}},
  };
  return cases;
}

TEST(ReadAheadCacheTable, ServesFromOneWindowAtATime) {
  for (const auto& c : read_cases()) {
    SCOPED_TRACE(c.name);
    Owner owner;
    owner.image_size = kImageSize;
    read_ahead_cache_t* cache = nullptr;
    ASSERT_EQ(read_ahead_cache_create(kWindow, serve_fill, owner_context(&owner), &cache), 0);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const ReadStep& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      owner.calls.clear();
      owner.fail_with = s.fill_answer;
      std::vector<uint8_t> dst(s.len + 1, 0);
      uint64_t got = 12345;
      EXPECT_EQ(read_ahead_cache_read_gp(cache, dst.data(), s.offset, s.len, &got), s.rc);
      EXPECT_EQ(got, s.got);
      EXPECT_TRUE(matches_image(dst.data(), s.offset, std::min(got, s.len)));
      EXPECT_EQ(calls_text(owner.calls), calls_text(s.calls));
      EXPECT_EQ(cache->start_offset, s.start);
      EXPECT_EQ(cache->end_offset, s.end);
      EXPECT_EQ(cache->eof, s.eof);
    }
    EXPECT_EQ(read_ahead_cache_destroy(cache), 0);
  }
}

TEST(ReadAheadCacheTable, LogsTheBackwardSeekAndTheFailure) {
  LogCapture capture;
  LogSetLevel(capture.log(), PGN_LOG_TRACE);
  Owner owner;
  owner.image_size = kImageSize;
  read_ahead_cache_t* cache = nullptr;
  ASSERT_EQ(read_ahead_cache_create(kWindow, serve_fill, owner_context(&owner), &cache), 0);
  uint8_t dst[16];
  uint64_t got = 0;
  ASSERT_EQ(read_ahead_cache_read_gp(cache, dst, 64, 8, &got), 0);
  ASSERT_EQ(read_ahead_cache_read_gp(cache, dst, 10, 8, &got), 0);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_TRACE,
                              "read_ahead_cache_read_gp: seeking backwards, offset=10, "
                              "start_offset=64, end_offset=128, len=8, eof=0"),
            1);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_TRACE,
                              "read_ahead_cache_read_gp: cache start_offset=10, end_offset=74, "
                              "bytes_read=8, eof=0"),
            1);
  owner.fail_with = kNoSpace;
  EXPECT_EQ(read_ahead_cache_read_gp(cache, dst, 150, 8, &got), kNoSpace);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR,
                              "read_ahead_cache_read_gp: read_cb offset=150, len=64, failed, "
                              "retval=2060031"),
            1);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "read_ahead_cache_read_gp: retval=2060031"), 1);
  EXPECT_EQ(read_ahead_cache_read_gp(cache, dst, 150, 0, &got), EINVAL);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "read_ahead_cache_read_gp: retval=22"), 1);
  EXPECT_EQ(read_ahead_cache_destroy(cache), 0);
}

TEST(ReadAheadCacheTable, ArgumentErrors) {
  Owner owner;
  read_ahead_cache_t* cache = reinterpret_cast<read_ahead_cache_t*>(1);
  uint8_t dst[4];
  uint64_t got = 0;
  EXPECT_EQ(read_ahead_cache_create(0, serve_fill, nullptr, &cache), EINVAL);
  EXPECT_EQ(cache, nullptr);
  EXPECT_EQ(read_ahead_cache_create(16, nullptr, nullptr, &cache), EINVAL);
  EXPECT_EQ(read_ahead_cache_create(16, serve_fill, nullptr, nullptr), EINVAL);
  EXPECT_EQ(read_ahead_cache_destroy(nullptr), EINVAL);
  EXPECT_EQ(read_ahead_cache_resize(nullptr, 16), EINVAL);
  EXPECT_EQ(read_ahead_cache_read_gp(nullptr, dst, 0, 4, &got), EINVAL);
  read_ahead_cache_invalidate(nullptr, 0, 4);  // does nothing

  ASSERT_EQ(read_ahead_cache_create(16, serve_fill, owner_context(&owner), &cache), 0);
  EXPECT_EQ(read_ahead_cache_read_gp(cache, nullptr, 0, 4, &got), EINVAL);
  EXPECT_EQ(read_ahead_cache_read_gp(cache, dst, 0, 4, nullptr), EINVAL);
  EXPECT_EQ(read_ahead_cache_resize(cache, 0), EINVAL);
  EXPECT_TRUE(owner.calls.empty());
  EXPECT_EQ(read_ahead_cache_destroy(cache), 0);
}

// A smaller buffer keeps the window only as far as it still holds it.
TEST(ReadAheadCacheTable, ResizeCutsAWindowThatNoLongerFits) {
  Owner owner;
  owner.image_size = kImageSize;
  read_ahead_cache_t* cache = nullptr;
  ASSERT_EQ(read_ahead_cache_create(kWindow, serve_fill, owner_context(&owner), &cache), 0);
  uint8_t dst[8];
  uint64_t got = 0;
  ASSERT_EQ(read_ahead_cache_read_gp(cache, dst, 100, 8, &got), 0);
  ASSERT_EQ(read_ahead_cache_resize(cache, 128), 0);
  EXPECT_EQ(cache->end_offset, 164u);  // grown: the window is kept
  ASSERT_EQ(read_ahead_cache_resize(cache, 16), 0);
  EXPECT_EQ(cache->start_offset, 100u);
  EXPECT_EQ(cache->end_offset, 116u);
  owner.calls.clear();
  ASSERT_EQ(read_ahead_cache_read_gp(cache, dst, 112, 8, &got), 0);
  EXPECT_EQ(got, 8u);
  EXPECT_TRUE(matches_image(dst, 112, 8));
  EXPECT_EQ(calls_text(owner.calls), calls_text({{116, 16}}));
  EXPECT_EQ(read_ahead_cache_destroy(cache), 0);
}

struct InvalidateCase {
  const char* name;
  uint64_t offset, len;
  uint64_t start, end;  // the window after
  uint8_t eof;
};

// The window is [100, 164) with eof set before each case.
TEST(ReadAheadCacheTable, InvalidateDropsOrCutsTheWindow) {
  const std::vector<InvalidateCase> cases = {
      {"a range ending at the window's start changes nothing", 90, 10, 100, 164, 1},
      {"an empty range changes nothing", 120, 0, 100, 164, 1},
      {"a range inside the window empties it", 110, 10, 0, 0, 0},
      {"a range from the window's end on empties it", 164, 10, 0, 0, 0},
      {"a range over the window's end cuts it there", 120, 100, 100, 120, 0},
      {"a range up to exactly the window's end cuts it", 120, 44, 100, 120, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Owner owner;
    read_ahead_cache_t* cache = nullptr;
    ASSERT_EQ(read_ahead_cache_create(kWindow, serve_fill, owner_context(&owner), &cache), 0);
    cache->start_offset = 100;
    cache->end_offset = 164;
    cache->eof = 1;
    read_ahead_cache_invalidate(cache, c.offset, c.len);
    EXPECT_EQ(cache->start_offset, c.start);
    EXPECT_EQ(cache->end_offset, c.end);
    EXPECT_EQ(cache->eof, c.eof);
    EXPECT_EQ(read_ahead_cache_destroy(cache), 0);
  }
}

// ---- reading ahead --------------------------------------------------------

// The cases above without a failing callback (a failure set per step would
// meet a fill made ahead, or not, by chance): a cache reading one or three
// windows ahead answers each read as the serial cache does.
TEST(ReadAheadCacheAhead, AnswersEveryReadAsTheSerialCache) {
  for (int ahead : {1, 3}) {
    for (const auto& c : read_cases()) {
      bool fails = false;
      for (const auto& s : c.steps) fails = fails || s.fill_answer != 0;
      if (fails) continue;
      SCOPED_TRACE(std::string(c.name) + ", ahead " + std::to_string(ahead));
      Owner owner;
      owner.image_size = kImageSize;
      read_ahead_cache_t* cache = nullptr;
      ASSERT_EQ(
          read_ahead_cache_create_ahead(kWindow, ahead, serve_fill, owner_context(&owner), &cache),
          0);
      for (size_t i = 0; i < c.steps.size(); ++i) {
        const ReadStep& s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        std::vector<uint8_t> dst(s.len + 1, 0);
        uint64_t got = 12345;
        EXPECT_EQ(read_ahead_cache_read_gp(cache, dst.data(), s.offset, s.len, &got), s.rc);
        EXPECT_EQ(got, s.got);
        EXPECT_TRUE(matches_image(dst.data(), s.offset, std::min(got, s.len)));
        EXPECT_EQ(cache->start_offset, s.start);
        EXPECT_EQ(cache->end_offset, s.end);
        EXPECT_EQ(cache->eof, s.eof);
      }
      EXPECT_EQ(read_ahead_cache_destroy(cache), 0);
      EXPECT_TRUE(owner.data_ok);
    }
  }
}

struct Scan {
  std::vector<Call> calls;  // the fills asked for
  std::vector<uint8_t> bytes;
  int rc = 0;           // the first failed read's answer
  uint64_t at = 0;      // where it failed
  uint64_t partly = 0;  // the bytes it still copied
};

// A restore's reads: `io` bytes at a time up to `size`, then one more at
// the size, as the host's restore loop reads.
Scan scan(int ahead, uint64_t size, uint64_t io, uint64_t fail_from = UINT64_MAX) {
  Scan r;
  Owner owner;
  owner.image_size = size;
  owner.fail_from = fail_from;
  read_ahead_cache_t* cache = nullptr;
  EXPECT_EQ(
      read_ahead_cache_create_ahead(kWindow, ahead, serve_fill, owner_context(&owner), &cache), 0);
  std::vector<uint8_t> buf(io);
  for (uint64_t at = 0; at <= size; at += io) {
    uint64_t got = 0;
    const int rc = read_ahead_cache_read_gp(cache, buf.data(), at, io, &got);
    if (rc != 0) {
      r.rc = rc;
      r.at = at;
      r.partly = got;
      break;
    }
    r.bytes.insert(r.bytes.end(), buf.begin(), buf.begin() + static_cast<long>(got));
  }
  EXPECT_EQ(read_ahead_cache_destroy(cache), 0);
  r.calls = owner.calls;
  return r;
}

// A restore read in order asks for the same windows, in the same order,
// whether the cache reads ahead or not: what crosses to the appliance is
// the same. Reads that divide the window, reads across its end, reads of
// exactly its size.
TEST(ReadAheadCacheAhead, RestoreInOrderAsksForTheSerialWindows) {
  const uint64_t size = 10 * kWindow + 17;
  for (uint64_t io : {kWindow / 4, kWindow * 3 / 5, kWindow}) {
    SCOPED_TRACE("reads of " + std::to_string(io));
    const Scan serial = scan(0, size, io);
    ASSERT_EQ(serial.bytes.size(), size);
    EXPECT_TRUE(matches_image(serial.bytes.data(), 0, size));
    for (int ahead : {1, 2, 8}) {
      SCOPED_TRACE("ahead " + std::to_string(ahead));
      const Scan piped = scan(ahead, size, io);
      EXPECT_TRUE(piped.bytes == serial.bytes);
      EXPECT_EQ(calls_text(piped.calls), calls_text(serial.calls));
    }
  }
}

// A fill failing at an offset fails the same read with the same code and
// the same bytes copied before it, whether the window was read ahead or
// not.
TEST(ReadAheadCacheAhead, AFailureReachesTheReadThatNeedsItsWindow) {
  const uint64_t size = 10 * kWindow;
  for (uint64_t fail_from : {uint64_t{0}, 3 * kWindow, 9 * kWindow}) {
    SCOPED_TRACE("fills fail from " + std::to_string(fail_from));
    const Scan serial = scan(0, size, kWindow * 3 / 5, fail_from);
    EXPECT_EQ(serial.rc, kNoSpace);
    for (int ahead : {1, 4}) {
      SCOPED_TRACE("ahead " + std::to_string(ahead));
      const Scan piped = scan(ahead, size, kWindow * 3 / 5, fail_from);
      EXPECT_EQ(piped.rc, serial.rc);
      EXPECT_EQ(piped.at, serial.at);
      EXPECT_EQ(piped.partly, serial.partly);
      EXPECT_TRUE(piped.bytes == serial.bytes);
    }
  }
}

// A read larger than the cache runs its callback on the caller's thread
// with the read-ahead stopped; a backward read and a resize start it
// afresh; the bytes are the image's throughout.
TEST(ReadAheadCacheAhead, BypassBackwardReadAndResizeStopTheReadAhead) {
  Owner owner;
  owner.image_size = 40 * kWindow;
  read_ahead_cache_t* cache = nullptr;
  ASSERT_EQ(read_ahead_cache_create_ahead(kWindow, 2, serve_fill, owner_context(&owner), &cache),
            0);
  std::vector<uint8_t> dst(4 * kWindow);
  uint64_t got = 0;
  const struct {
    uint64_t offset, len;
  } reads[] = {{0, 8}, {8, 100}, {1000, 3 * kWindow}, {100, 8}, {20, 8}, {30, 2 * kWindow}};
  for (const auto& r : reads) {
    SCOPED_TRACE("read at " + std::to_string(r.offset));
    ASSERT_EQ(read_ahead_cache_read_gp(cache, dst.data(), r.offset, r.len, &got), 0);
    EXPECT_EQ(got, r.len);
    EXPECT_TRUE(matches_image(dst.data(), r.offset, got));
  }
  ASSERT_EQ(read_ahead_cache_resize(cache, 2 * kWindow), 0);
  EXPECT_EQ(cache->end_offset, 0u);
  ASSERT_EQ(read_ahead_cache_read_gp(cache, dst.data(), 500, kWindow + 1, &got), 0);
  EXPECT_EQ(got, kWindow + 1);
  EXPECT_TRUE(matches_image(dst.data(), 500, got));
  EXPECT_EQ(cache->end_offset, 500 + 2 * kWindow);
  read_ahead_cache_invalidate(cache, 510, 4);
  EXPECT_EQ(cache->end_offset, 0u);
  ASSERT_EQ(read_ahead_cache_read_gp(cache, dst.data(), 510, 4, &got), 0);
  EXPECT_TRUE(matches_image(dst.data(), 510, 4));
  EXPECT_EQ(read_ahead_cache_destroy(cache), 0);
  EXPECT_TRUE(owner.data_ok);
}

TEST(ReadAheadCacheAhead, ArgumentErrors) {
  Owner owner;
  read_ahead_cache_t* cache = reinterpret_cast<read_ahead_cache_t*>(1);
  EXPECT_EQ(read_ahead_cache_create_ahead(16, -1, serve_fill, nullptr, &cache), EINVAL);
  EXPECT_EQ(cache, nullptr);
  EXPECT_EQ(read_ahead_cache_create_ahead(16, 9, serve_fill, nullptr, &cache), EINVAL);
  EXPECT_EQ(read_ahead_cache_create_ahead(0, 1, serve_fill, nullptr, &cache), EINVAL);
  EXPECT_EQ(read_ahead_cache_create_ahead(16, 1, nullptr, nullptr, &cache), EINVAL);
  EXPECT_EQ(read_ahead_cache_create_ahead(16, 1, serve_fill, nullptr, nullptr), EINVAL);
  // A cache that never read has no window memory and no thread to stop.
  ASSERT_EQ(read_ahead_cache_create_ahead(16, 1, serve_fill, owner_context(&owner), &cache), 0);
  EXPECT_EQ(cache->buffer, nullptr);
  EXPECT_EQ(read_ahead_cache_destroy(cache), 0);
  EXPECT_TRUE(owner.calls.empty());
}

}  // namespace racache_test
