// Parallel and simple files: readers in parallel while a writer waits,
// unaligned reads of a direct file, writes past the end, zero spans, the
// flush/sync states, reconstruction of an unlinked file (bytes, mode,
// directories, a planted link), simple files.
#include "halvex/disk/hx_file_parallel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_simple_file.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"

namespace {

using hx_disk_test::exists_nofollow;
using hx_disk_test::read_text;
using hx_disk_test::write_text;

class ParallelFileEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { file_initialise(); }
  void TearDown() override { file_finalise(); }
};
const auto* const kParallelEnvironment =
    ::testing::AddGlobalTestEnvironment(new ParallelFileEnvironment);

class ParallelTest : public hx_disk_test::ScratchTest {
 protected:
  file_parallel* open_rw(const std::string& path, u64 hint = FILE_UNBUFFERED) {
    file_parallel* pf = nullptr;
    EXPECT_EQ(hx_file_parallel_open(nullptr, &pf, path.c_str(),
                                    FILE_BINARY | FILE_RDWR | FILE_CREATE | hint),
              0u);
    return pf;
  }
};

// Two readers wait for each other inside the shared lock; only when both
// are in does the writer start, and it cannot finish before they leave.
struct ReadGate {
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  bool both_met = false;
};
void gate_hook(void* arg) {
  ReadGate* g = static_cast<ReadGate*>(arg);
  std::unique_lock<std::mutex> lock(g->m);
  g->inside++;
  g->cv.notify_all();
  // The wait's limit only turns a broken lock (readers serialised) into a
  // failure instead of a hang.
  if (g->cv.wait_for(lock, std::chrono::seconds(30), [g] { return g->inside >= 2; }))
    g->both_met = true;
  g->cv.wait(lock, [g] { return g->release; });
}

TEST_F(ParallelTest, TwoReadersProceedTogetherWhileAWriterWaits) {
  write_text(p("f"), std::string(8192, 'r'));
  file_parallel* pf = open_rw(p("f"));
  ReadGate gate;
  hx_file_parallel_set_test_read_hook(gate_hook, &gate);
  auto reader = [&](u64 offset) {
    u8 buf[16];
    u64 got = 0;
    EXPECT_EQ(hx_file_parallel_read_at(pf, buf, offset, sizeof buf, &got), 0u);
    EXPECT_EQ(got, sizeof buf);
  };
  std::thread r1(reader, 0), r2(reader, 4096);
  {
    std::unique_lock<std::mutex> lock(gate.m);
    gate.cv.wait(lock, [&] { return gate.inside >= 2; });
  }
  std::atomic<bool> written{false};
  std::thread writer([&] {
    u64 n = 0;
    EXPECT_EQ(hx_file_parallel_write_at(pf, reinterpret_cast<const u8*>("w"), 1, 0, &n), 0u);
    written = true;
  });
  EXPECT_FALSE(written.load());  // both readers still hold the shared lock
  {
    std::lock_guard<std::mutex> lock(gate.m);
    gate.release = true;
  }
  gate.cv.notify_all();
  r1.join();
  r2.join();
  writer.join();
  hx_file_parallel_set_test_read_hook(nullptr, nullptr);
  EXPECT_TRUE(gate.both_met);
  EXPECT_TRUE(written.load());
  EXPECT_EQ(hx_file_parallel_close(pf), 0u);
  EXPECT_EQ(read_text(p("f"))[0], 'w');
}

// Reads of a direct file that miss its alignment (buffer, offset or
// length) go through an aligned buffer of their own, 1 MiB at a time: the
// bytes are those of an ordinary read, also across pieces and the end.
TEST_F(ParallelTest, UnalignedReadsOfADirectFileGiveTheBytes) {
  const u64 size = (3ull << 20) + 100;
  std::string bytes(size, '\0');
  for (u64 i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) % 251);
  write_text(p("direct"), bytes);
  file_parallel* pf = nullptr;
  ASSERT_EQ(hx_file_parallel_open(nullptr, &pf, p("direct").c_str(),
                                  FILE_BINARY | FILE_RDONLY | FILE_DIRECT),
            0u);
  const u64 a = file_get_direct_alignment(hx_file_parallel_get_file(pf));
  if (a == 0) {
    hx_file_parallel_close(pf);
    GTEST_SKIP() << "the file system of /var/tmp does no direct I/O";
  }
  struct {
    u64 offset, n, buffer_shift;
  } cases[] = {
      {1, 100, 0},                       // small, odd offset
      {4096, 4096, 3},                   // aligned span, odd buffer
      {7, (2ull << 20) + 9, 0},          // several pieces
      {(1ull << 20) - 3, 6, 0},          // across a piece's edge
      {(3ull << 20) - 5, 200, 1},        // across the end: short
      {(3ull << 20) + 100, 10, 0},       // at the end: nothing
      {(3ull << 20) + 4096 + 1, 10, 0},  // past the end: nothing
  };
  std::vector<u8> buffer((3ull << 20) + 64);
  for (auto& c : cases) {
    SCOPED_TRACE(c.offset);
    u64 got = 0;
    u8* at = buffer.data() + c.buffer_shift;
    ASSERT_EQ(hx_file_parallel_read_at(pf, at, c.offset, c.n, &got), 0u);
    u64 want = c.offset >= size ? 0 : std::min(c.n, size - c.offset);
    ASSERT_EQ(got, want);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(at), got),
              want == 0 ? std::string() : bytes.substr(c.offset, want));
  }
  EXPECT_EQ(hx_file_parallel_close(pf), 0u);
}

TEST_F(ParallelTest, WritePastTheEndZerosAndSpans) {
  file_parallel* pf = open_rw(p("f"));
  u64 n = 0;
  ASSERT_EQ(hx_file_parallel_write_at(pf, reinterpret_cast<const u8*>("abc"), 3, 0, &n), 0u);
  ASSERT_EQ(hx_file_parallel_write_at(pf, reinterpret_cast<const u8*>("xyz"), 3, 103, &n), 0u);
  EXPECT_EQ(n, 103u);  // 100 zeros and the 3 bytes
  std::string content = read_text(p("f"));
  EXPECT_EQ(content, "abc" + std::string(100, '\0') + "xyz");
  struct Case {
    u64 offset, length;
    bool extend;
    u64 zeroed, new_length;
  } cases[] = {
      {106, 10, false, 0, 106},  // at the end: nothing
      {200, 10, false, 0, 106},  // beyond: nothing
      {100, 10, false, 6, 106},  // clipped at the end
      {106, 10, true, 10, 116},  // extend lengthens
  };
  for (const Case& c : cases) {
    u64 zeroed = 99, new_length = 0;
    ASSERT_EQ(hx_file_parallel_zero_span(pf, c.offset, c.length, c.extend, &zeroed, &new_length),
              0u);
    EXPECT_EQ(zeroed, c.zeroed) << c.offset << " " << c.extend;
    EXPECT_EQ(new_length, c.new_length) << c.offset << " " << c.extend;
  }
  u8 buf[200];
  u64 got = 0;
  ASSERT_EQ(hx_file_parallel_read_at(pf, buf, 110, 100, &got), 0u);
  EXPECT_EQ(got, 6u);  // short only at the end
  EXPECT_EQ(hx_file_parallel_close(pf), 0u);
}

TEST_F(ParallelTest, FlushAndSyncStates) {
  for (u64 hint : {FILE_UNBUFFERED, FILE_BUFFERED}) {
    file_parallel* pf = open_rw(p(hint == FILE_BUFFERED ? "s" : "d"), hint);
    u64 n = 0;
    EXPECT_EQ(hx_file_parallel_get_state(pf), FILE_PARALLEL_CLEAN);
    ASSERT_EQ(hx_file_parallel_write_at(pf, reinterpret_cast<const u8*>("data"), 4, 0, &n), 0u);
    EXPECT_EQ(hx_file_parallel_get_state(pf), FILE_PARALLEL_WRITTEN);
    ASSERT_EQ(hx_file_parallel_sync(pf), 0u);  // sync before flush: still written
    EXPECT_EQ(hx_file_parallel_get_state(pf), FILE_PARALLEL_WRITTEN);
    ASSERT_EQ(hx_file_parallel_flush(pf), 0u);
    EXPECT_EQ(hx_file_parallel_get_state(pf), FILE_PARALLEL_FLUSHED);
    ASSERT_EQ(hx_file_parallel_sync(pf), 0u);
    EXPECT_EQ(hx_file_parallel_get_state(pf), FILE_PARALLEL_CLEAN);
    ASSERT_EQ(hx_file_parallel_sync(pf), 0u);  // nothing to do
    ASSERT_EQ(hx_file_parallel_set_length(pf, 2), 0u);
    EXPECT_EQ(hx_file_parallel_get_state(pf), FILE_PARALLEL_WRITTEN);
    u8 buf[4];
    u64 got = 0;
    ASSERT_EQ(hx_file_parallel_read_at(pf, buf, 0, 4, &got), 0u);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(es_code(hx_file_parallel_extend_allocation(pf, 10)), 0xCE61991Bu);
    EXPECT_EQ(hx_file_parallel_close(pf), 0u);
  }
}

TEST_F(ParallelTest, ReconstructAfterUnlink) {
  std::string path = p("sub/inner/f");
  mkdir(p("sub").c_str(), 0755);
  mkdir(p("sub/inner").c_str(), 0755);
  write_text(path, "precious bytes", 0640);
  chmod(path.c_str(), 0640);
  file_parallel* pf = open_rw(path);
  bool rebuilt = true;
  ASSERT_EQ(hx_file_parallel_reconstruct(pf, &rebuilt), 0u);
  EXPECT_FALSE(rebuilt);  // the path still exists: nothing done
  hx_disk_test::remove_tree(p("sub"));
  ASSERT_EQ(hx_file_parallel_reconstruct(pf, &rebuilt), 0u);
  EXPECT_TRUE(rebuilt);
  EXPECT_EQ(read_text(path), "precious bytes");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(hx_file_parallel_get_state(pf), FILE_PARALLEL_CLEAN);
  // A dangling link planted at the vanished path is neither followed nor
  // replaced.
  unlink(path.c_str());
  std::string target = p("elsewhere");
  symlink(target.c_str(), path.c_str());
  u64 es = hx_file_parallel_reconstruct(pf, &rebuilt);
  EXPECT_NE(es, 0u);
  EXPECT_STREQ(es_message(es, es_count(es) - 1), "Failed to reconstruct file.");
  es_free(es);
  EXPECT_FALSE(rebuilt);
  EXPECT_FALSE(exists_nofollow(target));
  EXPECT_EQ(hx_file_parallel_close(pf), 0u);
}

// ------------------------------------------------------------ simple files

using SimpleFileTest = hx_disk_test::ScratchTest;

TEST_F(SimpleFileTest, OpenWriteTruncateRubbish) {
  simple_file sf;
  simple_file_initialize(&sf);
  ASSERT_TRUE(simple_file_open(&sf, p("s").c_str(), true, false));
  EXPECT_FALSE(simple_file_open(&sf, p("s").c_str(), true, false));  // already open
  EXPECT_TRUE(simple_file_write(&sf, reinterpret_cast<const u8*>("hello world"), 11));
  EXPECT_TRUE(simple_file_write(&sf, reinterpret_cast<const u8*>(""), 0));
  EXPECT_TRUE(simple_file_seek(&sf, 0, -1));
  EXPECT_TRUE(simple_file_flush(&sf));
  EXPECT_TRUE(simple_file_close(&sf));
  EXPECT_FALSE(simple_file_is_open(&sf));
  EXPECT_EQ(hx::assertion_message([&] { simple_file_close(&sf); }),
            "simple_file_close: File context is not open.");
  simple_file_finalize(&sf);
  EXPECT_EQ(simple_file_get_size(p("s").c_str()), 11u);
  EXPECT_TRUE(simple_file_truncate(p("s").c_str(), 100));  // never extends
  EXPECT_EQ(simple_file_get_size(p("s").c_str()), 11u);
  EXPECT_TRUE(simple_file_truncate(p("s").c_str(), 5));
  EXPECT_EQ(read_text(p("s")), "hello");
  EXPECT_TRUE(simple_file_truncate(p("missing").c_str(), 5));
  ASSERT_TRUE(simple_file_append_rubbish(p("r").c_str(), 40, true));
  EXPECT_EQ(read_text(p("r")), "This constitutes rubbish bytes.\nThis con");
  ASSERT_TRUE(simple_file_append_rubbish(p("r").c_str(), 70000, true));
  EXPECT_EQ(simple_file_get_size(p("r").c_str()), 70000u);
  EXPECT_TRUE(simple_file_exists(p("r").c_str()));
  EXPECT_TRUE(simple_file_remove(p("r").c_str()));
  EXPECT_FALSE(simple_file_exists(p("r").c_str()));
  simple_file* heap = simple_file_create();
  EXPECT_TRUE(simple_file_check(heap, HX_CHECK_FULL));
  simple_file_destroy(heap);
}

TEST_F(SimpleFileTest, LargeWriteThroughAPipeArrivesWhole) {
  // A pipe drained by a reader takes 1 MiB through one call.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const u64 n = 1 << 20;
  std::string data(n, 'q');
  u64 drained = 0;
  std::thread drain([&] {
    char buf[65536];
    ssize_t r;
    while ((r = read(fds[0], buf, sizeof buf)) > 0) drained += static_cast<u64>(r);
  });
  simple_file sf;
  simple_file_initialize(&sf);
  sf.fd = fds[1];
  EXPECT_TRUE(simple_file_write(&sf, reinterpret_cast<const u8*>(data.data()), n));
  EXPECT_TRUE(simple_file_close(&sf));
  drain.join();
  close(fds[0]);
  EXPECT_EQ(drained, n);
  simple_file_finalize(&sf);
}

}  // namespace
