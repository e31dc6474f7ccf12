#include "plugin/datamover/pcache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "plugin/datamover/file_io_testing.h"
#include "plugin/xcomm/dm_error.h"
#include "plugin/xcomm/pthread_locks.h"

namespace {

constexpr uint32_t kPg = 16384;

// The page count under test: DMC_PAGE_CNT when set (clamped as the data
// mover clamps it), else the data mover's small cache of 4 pages.
int small_page_count() {
  const char* v = getenv("DMC_PAGE_CNT");
  int n = v != nullptr ? atoi(v) : 4;
  return n < 4 ? 4 : n > 4096 ? 4096 : n;
}

// The byte a file of the tests holds at an offset: distinct per page.
char pattern(dmoff_t off) { return static_cast<char>('A' + (off / kPg) % 23 + (off % 7)); }

class PcacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dmio_testing::make_scratch();
    DMIO_REQUIRE_SCRATCH(base_);
    file_io_set_base_dir(base_.c_str());
  }
  void TearDown() override {
    for (file_t* f : files_) file_io_close(f);
    file_io_set_base_dir(nullptr);
    dmio_testing::remove_tree(base_);
  }
  pcache_t* make_cache(int pages, int aio) {
    int err = 0;
    pcache_t* pc = pcache_init(nullptr, kPg, pages, aio, &err);
    EXPECT_NE(pc, nullptr);
    EXPECT_EQ(err, 0);
    return pc;
  }
  // A file of `bytes` bytes of the pattern.
  file_t* make_file(dmoff_t bytes) {
    int err = 0;
    file_t* f = file_io_open(0, O_RDWR | O_CREAT, &err);
    EXPECT_NE(f, nullptr);
    std::vector<char> buf(static_cast<size_t>(bytes));
    for (dmoff_t i = 0; i < bytes; ++i) buf[static_cast<size_t>(i)] = pattern(i);
    if (bytes > 0) {
      EXPECT_EQ(file_io_wrt(f, buf.data(), 0, static_cast<int>(bytes)), bytes);
    }
    files_.push_back(f);
    return f;
  }
  static bool holds_pattern(const pcache_ent_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
      if (p->data[i] != pattern(p->off + i)) return false;
    return true;
  }
  static bool zero_from(const pcache_ent_t* p, uint32_t from) {
    for (uint32_t i = from; i < kPg; ++i)
      if (p->data[i] != 0) return false;
    return true;
  }
  static void release(pcache_t* pc, pcache_ent_t* p) {
    pcache_freepg(pc, p, 0);
    ost_mutex_unlock(&p->mutex);
  }
  static uint32_t hashed(pcache_t* pc) {
    ost_mutex_lock(&pc->mutex);
    uint32_t n = pc->hashed_cnt;
    ost_mutex_unlock(&pc->mutex);
    return n;
  }

  std::string base_;
  std::vector<file_t*> files_;
};

TEST_F(PcacheTest, InitAndCleanup) {
  int err = 0;
  EXPECT_EQ(pcache_init(nullptr, 0, 4, 1, &err), nullptr);
  EXPECT_EQ(err, PCACHE_ERR_NOMEM);
  err = 7;
  pcache_t* pc = pcache_init(nullptr, kPg, 8, 2, &err);
  ASSERT_NE(pc, nullptr);
  EXPECT_EQ(err, 7);  // untouched on success
  EXPECT_EQ(pc->hash_mult, 16381u);
  EXPECT_EQ(pcache_free_count(pc), 8u);
  EXPECT_EQ(pcache_page_size(pc), kPg);
  EXPECT_EQ(pcache_cleanup(pc, 1), 0);

  // Caller's memory.
  void* mem = nullptr;
  ASSERT_EQ(posix_memalign(&mem, 4096, 4 * kPg), 0);
  pc = pcache_init(mem, kPg, 4, 1, &err);
  ASSERT_NE(pc, nullptr);
  EXPECT_EQ(pc->all_first->data, static_cast<char*>(mem));
  EXPECT_EQ(pcache_cleanup(pc, 1), 0);
  free(mem);
}

// Sizes and offsets of loads against a file of 2.5 pages.
TEST_F(PcacheTest, LoadsReadWhatTheFileHolds) {
  pcache_t* pc = make_cache(small_page_count(), 2);
  file_t* f = make_file(2 * kPg + kPg / 2);
  struct Case {
    dmoff_t off;
    int flags;
    uint32_t usz;
  };
  const Case cases[] = {
      {0, PCACHE_WAIT, kPg},            // synchronous, whole page
      {kPg, 0, kPg},                    // asynchronous, then waited for
      {2 * kPg, PCACHE_WAIT, kPg / 2},  // the short last page
      {8 * kPg, 0, 0},                  // beyond the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.off);
    pcache_ent_t* p = pcache_get_page(pc, f, c.off, kPg, 1, c.flags);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pcache_iodone(pc, p), 0);
    EXPECT_EQ(p->off, c.off);
    EXPECT_EQ(p->usz, c.usz);
    EXPECT_EQ(p->refs, 1u);
    EXPECT_FALSE(p->state & (PCE_STATE_FREE | PCE_STATE_INIO | PCE_STATE_AIO));
    EXPECT_TRUE(holds_pattern(p, c.usz));
    EXPECT_TRUE(zero_from(p, c.usz));
    release(pc, p);
  }
  EXPECT_EQ(f->error.load(), 0);
  EXPECT_EQ(pcache_cleanup(pc, 1), 0);
}

// A released page stays cached (bound, free) until reused.
TEST_F(PcacheTest, ReleasedPageIsFoundAgainUntilReused) {
  const int n = small_page_count();
  pcache_t* pc = make_cache(n, 2);
  file_t* f = make_file(static_cast<dmoff_t>(n + 1) * kPg);
  pcache_ent_t* p = pcache_get_page(pc, f, 0, kPg, 1, PCACHE_WAIT);
  ASSERT_NE(p, nullptr);
  pcache_ent_t* first = p;
  release(pc, p);
  EXPECT_TRUE(first->state & PCE_STATE_FREE);

  p = pcache_lookup_page(pc, f, 0, PCACHE_KIND_DM, PCACHE_WAIT);
  ASSERT_EQ(p, first);
  EXPECT_EQ(p->refs, 1u);
  EXPECT_FALSE(p->state & PCE_STATE_FREE);
  EXPECT_TRUE(holds_pattern(p, kPg));
  EXPECT_EQ(pcache_freepg(pc, p, 0), 1);
  EXPECT_EQ(pcache_freepg(pc, p, 0), 0);  // already free
  ost_mutex_unlock(&p->mutex);

  // Loading n other pages reuses every page, the oldest first.
  for (int i = 1; i <= n; ++i) {
    p = pcache_get_page(pc, f, static_cast<dmoff_t>(i) * kPg, kPg, 1, PCACHE_WAIT);
    ASSERT_NE(p, nullptr);
    release(pc, p);
  }
  EXPECT_EQ(pcache_lookup_page(pc, f, 0, PCACHE_KIND_DM, 0), nullptr);
  EXPECT_EQ(pcache_cleanup(pc, 1), 0);
}

TEST_F(PcacheTest, GenerationsKeepFilesApart) {
  pcache_t* pc = make_cache(4, 1);
  file_t* f = make_file(kPg);
  pcache_ent_t* p = pcache_get_page(pc, f, 0, kPg, 1, PCACHE_WAIT);
  ASSERT_NE(p, nullptr);
  release(pc, p);
  // The same file object reopened later over the same inode gets a new
  // generation; its old pages must not match.
  f->gen += 1000;
  EXPECT_EQ(pcache_lookup_page(pc, f, 0, PCACHE_KIND_DM, 0), nullptr);
  f->gen -= 1000;
  p = pcache_lookup_page(pc, f, 0, PCACHE_KIND_DM, 0);
  ASSERT_NE(p, nullptr);
  release(pc, p);
  // Kind and offset are part of the key too.
  EXPECT_EQ(pcache_lookup_page(pc, f, 0, 2, 0), nullptr);
  EXPECT_EQ(pcache_lookup_page(pc, f, kPg, PCACHE_KIND_DM, PCACHE_ANYOFF), nullptr);
  p = pcache_lookup_page(pc, f, 100, PCACHE_KIND_DM, PCACHE_ANYOFF);
  ASSERT_NE(p, nullptr);
  release(pc, p);
  EXPECT_EQ(pcache_cleanup(pc, 1), 0);
}

TEST_F(PcacheTest, NewPageAndHoldPage) {
  pcache_t* pc = make_cache(4, 1);
  file_t* f = make_file(0);
  pcache_ent_t* p = pcache_new_page(pc, f, 3 * kPg + 77, PCACHE_KIND_DM);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->off, 3 * kPg);
  EXPECT_EQ(p->refs, 1u);
  EXPECT_TRUE(p->state & PCE_STATE_BOUND);
  EXPECT_EQ(pcache_set_anon(p), 0);
  EXPECT_TRUE(p->state & PCE_STATE_ANON);
  EXPECT_EQ(pcache_clear_anon(p), 0);
  EXPECT_FALSE(p->state & PCE_STATE_ANON);
  ost_mutex_unlock(&p->mutex);
  EXPECT_EQ(pcache_hold_page(pc, p, f->gen + 1), nullptr);
  ASSERT_EQ(pcache_hold_page(pc, p, f->gen), p);
  release(pc, p);
  EXPECT_EQ(pcache_cleanup(pc, 1), 0);
}

TEST_F(PcacheTest, ReadAheadBringsFollowingPagesIn) {
  pcache_t* pc = make_cache(8, 2);
  file_t* f = make_file(6 * kPg);
  pcache_ent_t* p = pcache_get_page_ra(pc, f, 0, 1, 3, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->state & PCE_STATE_INIO);
  EXPECT_TRUE(holds_pattern(p, kPg));
  release(pc, p);
  EXPECT_EQ(hashed(pc), 4u);
  for (int i = 1; i <= 3; ++i) {
    p = pcache_lookup_page(pc, f, i * kPg, PCACHE_KIND_DM, PCACHE_WAIT);
    ASSERT_NE(p, nullptr) << i;
    EXPECT_TRUE(p->state & PCE_STATE_RA);
    EXPECT_EQ(p->usz, kPg);
    EXPECT_TRUE(holds_pattern(p, kPg));
    release(pc, p);
  }
  // A cached page starts no read-ahead; a synchronous load neither.
  p = pcache_get_page_ra(pc, f, 0, 1, 3, 0);
  release(pc, p);
  p = pcache_get_page_ra(pc, f, 4 * kPg, 1, 3, PCACHE_WAIT);
  release(pc, p);
  EXPECT_EQ(hashed(pc), 5u);
  EXPECT_EQ(pcache_cleanup(pc, 1), 0);
}

// Read-ahead never waits for a page: with every other page held, it stops.
TEST_F(PcacheTest, ReadAheadStopsWhenNoPageIsFree) {
  pcache_t* pc = make_cache(4, 2);
  file_t* f = make_file(8 * kPg);
  std::vector<pcache_ent_t*> held;
  for (int i = 4; i < 7; ++i) {
    pcache_ent_t* p = pcache_get_page(pc, f, i * kPg, kPg, 1, PCACHE_WAIT);
    ost_mutex_unlock(&p->mutex);
    held.push_back(p);
  }
  pcache_ent_t* p = pcache_get_page_ra(pc, f, 0, 1, 3, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(holds_pattern(p, kPg));
  release(pc, p);
  for (pcache_ent_t* h : held) pcache_relpg(pc, h, 0);
  EXPECT_EQ(hashed(pc), 4u);
  EXPECT_EQ(pcache_cleanup(pc, 1), 0);
}

// With more loads in flight than AIO blocks, submitters wait for blocks.
TEST_F(PcacheTest, MoreLoadsThanAioBlocks) {
  pcache_t* pc = make_cache(16, 2);
  file_t* f = make_file(12 * kPg);
  std::vector<pcache_ent_t*> pages;
  for (int i = 0; i < 12; ++i) {
    pcache_ent_t* p = pcache_get_page(pc, f, i * kPg, kPg, 1, 0);
    ASSERT_NE(p, nullptr);
    ost_mutex_unlock(&p->mutex);
    pages.push_back(p);
  }
  for (pcache_ent_t* p : pages) {
    ost_mutex_lock(&p->mutex);
    EXPECT_EQ(pcache_iodone(pc, p), 0);
    EXPECT_TRUE(holds_pattern(p, kPg));
    release(pc, p);
  }
  EXPECT_EQ(pc->aio_free_cnt, 2u);
  EXPECT_EQ(pcache_cleanup(pc, 1), 0);
}

TEST_F(PcacheTest, FindFreePageWaitsForARelease) {
  const int n = small_page_count();
  pcache_t* pc = make_cache(n, 1);
  file_t* f = make_file(0);
  std::vector<pcache_ent_t*> held;
  for (int i = 0; i < n; ++i) {
    pcache_ent_t* p = pcache_get_page(pc, f, i * kPg, kPg, 1, PCACHE_WAIT);
    ost_mutex_unlock(&p->mutex);
    held.push_back(p);
  }
  EXPECT_EQ(pcache_free_count(pc), 0u);
  static std::atomic<int> waiter_calls;
  waiter_calls = 0;
  ASSERT_EQ(pcache_add_waiter(
                pc, [](void*) { waiter_calls++; }, nullptr),
            0);
  std::atomic<pcache_ent_t*> got{nullptr};
  std::thread t([&] {
    pcache_ent_t* p = pcache_find_freepg(pc, 0);
    got = p;
    ost_mutex_unlock(&p->mutex);
  });
  // Wait until the thread is blocked on the condition.
  for (;;) {
    ost_mutex_lock(&pc->mutex);
    uint64_t waits = pc->free_waits;
    ost_mutex_unlock(&pc->mutex);
    if (waits > 0) break;
    sched_yield();
  }
  EXPECT_EQ(got.load(), nullptr);
  EXPECT_GE(waiter_calls.load(), 1);
  pcache_relpg(pc, held[1], 0);
  t.join();
  // The released page was taken and unbound; it stays outside the free list
  // (cleanup frees every page, listed or not).
  EXPECT_EQ(got.load(), held[1]);
  EXPECT_FALSE(held[1]->state & (PCE_STATE_BOUND | PCE_STATE_FREE));
  EXPECT_EQ(held[1]->usz, 0u);
  for (int i = 0; i < n; ++i)
    if (i != 1) pcache_relpg(pc, held[i], 0);
  EXPECT_EQ(pcache_cleanup(pc, 1), 0);
}

TEST_F(PcacheTest, FlushFileUnbindsItsPages) {
  pcache_t* pc = make_cache(8, 2);
  file_t* a = make_file(4 * kPg);
  file_t* b = make_file(kPg);
  EXPECT_EQ(pcache_flush_file(a, pcache_free, PCACHE_WAIT), 0);  // no pages
  for (int i = 0; i < 4; ++i) {
    pcache_ent_t* p = pcache_get_page(pc, a, i * kPg, kPg, 1, 0);
    release(pc, p);
  }
  pcache_ent_t* p = pcache_get_page(pc, b, 0, kPg, 1, PCACHE_WAIT);
  release(pc, p);
  EXPECT_EQ(a->page_cnt, 4u);
  EXPECT_EQ(pcache_flush_file(a, pcache_free, PCACHE_WAIT), 0);  // none dirty
  EXPECT_EQ(a->page_cnt, 0u);
  EXPECT_EQ(a->pg_first, nullptr);
  EXPECT_EQ(b->page_cnt, 1u);
  EXPECT_EQ(pcache_lookup_page(pc, a, 0, PCACHE_KIND_DM, 0), nullptr);
  for (pcache_ent_t* q = pc->all_first; q != nullptr; q = q->all_next) {
    ost_mutex_lock(&q->mutex);
    if (!(q->state & PCE_STATE_BOUND)) {
      EXPECT_EQ(pcache_free(pc, q), PCACHE_ERR_NOPAGE);
    }
    ost_mutex_unlock(&q->mutex);
  }
  EXPECT_EQ(pcache_cleanup(pc, 1), 0);
}

TEST_F(PcacheTest, DirtyPagesAreWrittenBack) {
  pcache_t* pc = make_cache(4, 1);
  file_t* f = make_file(0);
  pcache_ent_t* p = pcache_get_page(pc, f, kPg, kPg, 1, PCACHE_WAIT);
  memset(p->data, 'w', 100);
  p->usz = 100;
  EXPECT_EQ(pcache_dirty(pc, p, 5), 1);
  EXPECT_EQ(pcache_dirty(pc, p, 6), 0);
  EXPECT_EQ(pc->dirty_cnt, 1u);
  release(pc, p);
  EXPECT_EQ(pcache_flush_dirty(pc, PCACHE_WAIT, 9), 1);
  EXPECT_EQ(pc->dirty_cnt, 0u);
  EXPECT_EQ(pc->flush_mark, 9);
  char buf[100];
  EXPECT_EQ(file_io_rd(f, buf, kPg, sizeof buf), 100);
  EXPECT_EQ(std::string(buf, 100), std::string(100, 'w'));
  EXPECT_EQ(pcache_cleanup(pc, 1), 0);
}

// A failed fill (the file's reads fail) leaves no trace of the page's earlier
// contents, marks the page failed, sets the file's error word, and does not
// stay cached: the next load reads afresh.
TEST_F(PcacheTest, FailedFillLeavesNoHalfOverwrittenPage) {
  pcache_t* pc = make_cache(4, 2);
  file_t* old = make_file(4 * kPg);
  for (int i = 0; i < 4; ++i) {  // every page buffer holds old data
    pcache_ent_t* p = pcache_get_page(pc, old, i * kPg, kPg, 1, PCACHE_WAIT);
    release(pc, p);
  }
  file_t* f = make_file(4 * kPg);
  int real_fd = f->fd;
  f->fd = open(base_.c_str(), O_RDONLY | O_DIRECTORY);  // reads fail: EISDIR

  pcache_ent_t* p = pcache_get_page_ra(pc, f, 0, 1, 2, 0);  // + 2 read-ahead
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->state & PCE_STATE_FAILED);
  EXPECT_EQ(p->usz, 0u);
  EXPECT_EQ(p->aio_err, FILE_ERR_AIO);
  EXPECT_TRUE(zero_from(p, 0));
  release(pc, p);
  EXPECT_EQ(f->error.load(), FILE_ERR_AIO);
  // Collect the read-ahead failures, then nothing of f is cached.
  while (pcache_iolist_done(pc, 2) > 0) {
  }
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(pcache_lookup_page(pc, f, i * kPg, PCACHE_KIND_DM, PCACHE_WAIT), nullptr) << i;
  EXPECT_EQ(f->page_cnt, 0u);

  close(f->fd);
  f->fd = real_fd;
  f->error = 0;
  p = pcache_get_page(pc, f, kPg, kPg, 1, PCACHE_WAIT);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->state & PCE_STATE_FAILED);
  EXPECT_EQ(p->usz, kPg);
  EXPECT_TRUE(holds_pattern(p, kPg));
  release(pc, p);
  EXPECT_EQ(pcache_cleanup(pc, 1), 0);
}

// Transfers still in flight at cleanup are waited for.
TEST_F(PcacheTest, CleanupWaitsForTransfersInFlight) {
  pcache_t* pc = make_cache(8, 4);
  file_t* f = make_file(8 * kPg);
  pcache_ent_t* p = pcache_get_page_ra(pc, f, 0, 1, 6, 0);
  release(pc, p);
  EXPECT_EQ(pcache_cleanup(pc, 0), 0);
}

// Several threads read overlapping pages of two files through a small cache,
// asynchronously and synchronously, with read-ahead; every page handed out
// holds its own file's data.
TEST_F(PcacheTest, ConcurrentReadersOnASmallCache) {
  const int n = small_page_count();
  pcache_t* pc = make_cache(n + 2, (n + 2) / 4 > 0 ? (n + 2) / 4 : 1);
  constexpr int kPages = 24;
  file_t* files[2] = {make_file(kPages * kPg), make_file(kPages * kPg)};
  constexpr int kThreads = 6, kIters = 150;
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      uint32_t x = 2654435761u * static_cast<uint32_t>(t + 1);
      for (int i = 0; i < kIters; ++i) {
        x = x * 1103515245u + 12345u;
        file_t* f = files[(x >> 8) & 1];
        dmoff_t off = static_cast<dmoff_t>((x >> 10) % kPages) * kPg;
        int flags = (x >> 20) & 1 ? PCACHE_WAIT : 0;
        pcache_ent_t* p = (x >> 21) % 3 == 0 ? pcache_get_page_ra(pc, f, off, 1, 2, flags)
                                             : pcache_get_page(pc, f, off, kPg, 1, flags);
        if (p == nullptr) {
          bad++;
          continue;
        }
        pcache_iodone(pc, p);
        if (p->f != f || p->off != off || p->usz != kPg || !holds_pattern(p, kPg)) bad++;
        release(pc, p);
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(files[0]->error.load(), 0);
  EXPECT_EQ(pcache_flush_file(files[0], pcache_free, PCACHE_WAIT), 0);
  EXPECT_EQ(files[0]->page_cnt, 0u);
  EXPECT_EQ(pcache_cleanup(pc, 1), 0);
}

// The data mover's page size, with its write-path call: a page beyond the
// shadow file's end, filled by the caller and released.
TEST_F(PcacheTest, DataMoverPageSize) {
  int err = 0;
  pcache_t* pc = pcache_init(nullptr, 262144, 4, 1, &err);
  ASSERT_NE(pc, nullptr);
  file_t* f = make_file(0);
  pcache_ent_t* p = pcache_get_page_ra(pc, f, 262144, 1, 16, PCACHE_WAIT);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->usz, 0u);
  memcpy(p->data + 10, "abc", 3);
  p->usz = 13;
  release(pc, p);
  p = pcache_get_page(pc, f, 262144, 262144, 1, PCACHE_WAIT);
  EXPECT_EQ(p->usz, 13u);
  EXPECT_EQ(memcmp(p->data, "\0\0\0\0\0\0\0\0\0\0abc", 13), 0);
  release(pc, p);
  EXPECT_EQ(pcache_cleanup(pc, 1), 0);
}

}  // namespace
