// Failures of the wait for asynchronous completions, injected by replacing
// aio_suspend64 for this test program (its definition here takes precedence
// over the C library's for the calls of the cache and of the block pool, which
// share one collection loop).
#include <aio.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "plugin/datamover/file_io_testing.h"
#include "plugin/datamover/pcache.h"
#include "plugin/xcomm/pthread_locks.h"

namespace {
std::atomic<bool> g_fail_suspend{false};
std::atomic<int> g_suspend_calls{0};
// When >= 0: the wait first lets the transfer end by writing a page into
// this pipe, waits for it for real, and only then fails.
std::atomic<int> g_finish_into{-1};
}  // namespace

extern "C" int aio_suspend64(const struct aiocb64* const list[], int n,
                             const struct timespec* timeout) noexcept {
  using fn_t = int (*)(const struct aiocb64* const[], int, const struct timespec*);
  static fn_t real = reinterpret_cast<fn_t>(dlsym(RTLD_NEXT, "aio_suspend64"));
  g_suspend_calls++;
  int pipe_w = g_finish_into.load();
  if (pipe_w >= 0) {
    std::vector<char> page(4096, 'q');
    if (write(pipe_w, page.data(), page.size()) != static_cast<ssize_t>(page.size())) return -1;
    real(list, n, timeout);
    errno = ENOSYS;
    return -1;
  }
  if (g_fail_suspend) {
    errno = ENOSYS;
    return -1;
  }
  return real(list, n, timeout);
}

namespace {

constexpr uint32_t kPg = 4096;

class PcacheFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dmio_testing::make_scratch();
    DMIO_REQUIRE_SCRATCH(base_);
    file_io_set_base_dir(base_.c_str());
  }
  void TearDown() override {
    g_fail_suspend = false;
    g_finish_into = -1;
    file_io_set_base_dir(nullptr);
    dmio_testing::remove_tree(base_);
  }
  std::string base_;
};

// A load from a pipe stays in progress until the pipe is written, so the
// collectors must wait for it; when that wait keeps failing, cleanup gives up
// after a bounded number of tries, leaves the cache allocated, and can be
// called again once the transfer is over.
TEST_F(PcacheFaultTest, CleanupStopsWhenWaitingKeepsFailing) {
  int err = 0;
  pcache_t* pc = pcache_init(nullptr, kPg, 4, 1, &err);
  ASSERT_NE(pc, nullptr);
  file_t* f = file_io_open(0, O_RDWR | O_CREAT, &err);
  ASSERT_NE(f, nullptr);
  int pfd[2];
  ASSERT_EQ(pipe(pfd), 0);
  int real_fd = f->fd;
  f->fd = pfd[0];

  pcache_ent_t* p = pcache_get_page(pc, f, 0, kPg, 1, 0);  // asynchronous
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->state & PCE_STATE_INIO);
  pcache_freepg(pc, p, 0);
  ost_mutex_unlock(&p->mutex);

  g_fail_suspend = true;
  g_suspend_calls = 0;
  EXPECT_EQ(pcache_iolist_done(pc, 1), PCACHE_ERR_AIOWAIT);
  EXPECT_EQ(pcache_cleanup(pc, 0), PCACHE_ERR_AIOWAIT);
  EXPECT_EQ(g_suspend_calls.load(), 4);  // one, then three tries

  // The transfer ends; the cache, still intact, cleans up.
  g_fail_suspend = false;
  std::vector<char> data(kPg, 'p');
  ASSERT_EQ(write(pfd[1], data.data(), data.size()), static_cast<ssize_t>(kPg));
  p = pcache_lookup_page(pc, f, 0, PCACHE_KIND_DM, PCACHE_WAIT);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->usz, kPg);
  EXPECT_EQ(p->data[kPg - 1], 'p');
  pcache_freepg(pc, p, 0);
  ost_mutex_unlock(&p->mutex);
  EXPECT_EQ(pcache_cleanup(pc, 1), 0);

  f->fd = real_fd;
  close(pfd[0]);
  close(pfd[1]);
  file_io_close(f);
}

// A transfer that ends while the wait for it fails is collected all the same:
// the loop looks at its blocks after a failed wait, not only after a good one.
TEST_F(PcacheFaultTest, TransferEndingDuringAFailedWaitIsCollected) {
  int err = 0;
  pcache_t* pc = pcache_init(nullptr, kPg, 4, 1, &err);
  ASSERT_NE(pc, nullptr);
  file_t* f = file_io_open(0, O_RDWR | O_CREAT, &err);
  ASSERT_NE(f, nullptr);
  int pfd[2];
  ASSERT_EQ(pipe(pfd), 0);
  int real_fd = f->fd;
  f->fd = pfd[0];

  pcache_ent_t* p = pcache_get_page(pc, f, 0, kPg, 1, 0);  // asynchronous
  ASSERT_NE(p, nullptr);
  pcache_freepg(pc, p, 0);
  ost_mutex_unlock(&p->mutex);

  g_finish_into = pfd[1];
  g_suspend_calls = 0;
  EXPECT_EQ(pcache_iolist_done(pc, 1), 1);
  EXPECT_EQ(g_suspend_calls.load(), 1);
  g_finish_into = -1;
  p = pcache_lookup_page(pc, f, 0, PCACHE_KIND_DM, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->state & PCE_STATE_INIO);
  EXPECT_EQ(p->usz, kPg);
  EXPECT_EQ(p->data[0], 'q');
  pcache_freepg(pc, p, 0);
  ost_mutex_unlock(&p->mutex);
  EXPECT_EQ(pcache_cleanup(pc, 1), 0);

  f->fd = real_fd;
  close(pfd[0]);
  close(pfd[1]);
  file_io_close(f);
}

// The block pool's collectors run the same loop: a failed wait with nothing
// finished is reported and leaves the request pending; once it ends, the next
// pass completes it.
TEST_F(PcacheFaultTest, PoolReportsAFailedWaitAndCollectsLater) {
  static std::atomic<int> done_calls{0};
  static std::atomic<int> done_err{-1};
  done_calls = 0;
  file_aio_cb_t* cb = file_aio_init(2, [](file_aio_cb_t*, file_aio_t*, int e) {
    done_calls++;
    done_err = e;
  });
  ASSERT_NE(cb, nullptr);
  int err = 0;
  file_t* f = file_io_open(0, O_RDWR | O_CREAT, &err);
  ASSERT_NE(f, nullptr);
  int pfd[2];
  ASSERT_EQ(pipe(pfd), 0);
  int real_fd = f->fd;
  f->fd = pfd[0];
  std::vector<char> buf(kPg);
  file_aio_t* a = file_get_aio(cb, f);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(file_aio_submit(cb, a, FILE_IO_READ, buf.data(), 0, kPg), 0);

  g_fail_suspend = true;
  EXPECT_EQ(file_aio_wait_done(cb, 2), FILE_ERR_AIO);
  EXPECT_EQ(f->aio_pend_cnt.load(), 1u);
  EXPECT_EQ(done_calls.load(), 0);

  g_fail_suspend = false;
  std::vector<char> data(kPg, 'w');
  ASSERT_EQ(write(pfd[1], data.data(), data.size()), static_cast<ssize_t>(kPg));
  EXPECT_EQ(file_aio_wait_done(cb, 2), 1);
  EXPECT_EQ(done_calls.load(), 1);
  EXPECT_EQ(done_err.load(), 0);
  EXPECT_EQ(buf[kPg - 1], 'w');
  EXPECT_EQ(file_aio_cleanup(cb), 0);

  f->fd = real_fd;
  close(pfd[0]);
  close(pfd[1]);
  file_io_close(f);
}

}  // namespace
