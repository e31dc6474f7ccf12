// The single-threaded build compiles the same cache: one round trip through
// it, a file loaded, read ahead, released and dropped.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/datamover/file_io_testing.h"
#include "plugin/datamover/pcache.h"
#include "plugin/xcomm/pthread_locks.h"

namespace {

TEST(PcacheSingleThreaded, LoadReadAheadAndRelease) {
  static_assert(KORVANE_MT == 0, "links the single-threaded objects");
  std::string base = dmio_testing::make_scratch();
  DMIO_REQUIRE_SCRATCH(base);
  file_io_set_base_dir(base.c_str());
  constexpr uint32_t kPg = 8192;
  int err = 0;
  pcache_t* pc = pcache_init(nullptr, kPg, 4, 1, &err);
  ASSERT_NE(pc, nullptr);
  file_t* f = file_io_open(0, O_RDWR | O_CREAT, &err);
  ASSERT_NE(f, nullptr);
  std::vector<char> data(3 * kPg);
  // Gives each page its own letter: offsets 0 to 8191 hold 'a', 8192 to 16383 'b', and the third
  // page, from 16384, 'c'.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i / kPg + 'a');
  ASSERT_EQ(file_io_wrt(f, data.data(), 0, static_cast<int>(data.size())),
            static_cast<int>(data.size()));

  // Read-ahead starts only because PCACHE_WAIT is absent; the two extra loads share the single AIO
  // block with the first.
  pcache_ent_t* p = pcache_get_page_ra(pc, f, 0, 1, 2, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->usz, kPg);
  pcache_freepg(pc, p, 0);
  ost_mutex_unlock(&p->mutex);
  // A lookup never loads, so a non-null result shows that read-ahead bound this page; PCACHE_WAIT
  // lets its transfer finish before the data is checked.
  p = pcache_lookup_page(pc, f, 2 * kPg, PCACHE_KIND_DM, PCACHE_WAIT);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->data[0], 'c');
  pcache_freepg(pc, p, 0);
  ost_mutex_unlock(&p->mutex);

  // Returns 0 because no page is dirty, yet the callback still unbinds all three, which must
  // happen before the file is closed.
  EXPECT_EQ(pcache_flush_file(f, pcache_free, PCACHE_WAIT), 0);
  EXPECT_EQ(f->page_cnt, 0u);
  EXPECT_EQ(pcache_cleanup(pc, 1), 0);
  EXPECT_EQ(file_io_close(f), 0);
  file_io_set_base_dir(nullptr);
  dmio_testing::remove_tree(base);
}

}  // namespace
