// The spare pair of the file operations' buffers: what a take hands out
// after a give, as a table of steps.
#include "zarnel/stream/zn_file_buffers.h"

#include <gtest/gtest.h>

#include "zarnel/session/zn_session_testing.h"

namespace {

constexpr u64 kSize = 4ull << 20;

class FileBuffers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
  void SetUp() override { zn_file_buffers_release(); }
  void TearDown() override { zn_file_buffers_release(); }
};

TEST_F(FileBuffers, OneSparePairOfTheLastSize) {
  // A pair given back comes out again for the same size, with what was
  // written in it; the buffers are two, each of the size.
  zn_file_buffers first = zn_file_buffers_take(kSize);
  ASSERT_NE(first.a, nullptr);
  ASSERT_NE(first.b, nullptr);
  EXPECT_NE(first.a, first.b);
  first.a[0] = 'a';
  first.b[kSize - 1] = 'b';
  const zn_file_buffers kept = first;
  zn_file_buffers_give(&first);
  EXPECT_EQ(first.a, nullptr);
  EXPECT_EQ(zn_file_buffers_spare_size(), kSize);
  zn_file_buffers again = zn_file_buffers_take(kSize);
  EXPECT_EQ(again.a, kept.a);
  EXPECT_EQ(again.b, kept.b);
  EXPECT_EQ(again.a[0], 'a');
  EXPECT_EQ(again.b[kSize - 1], 'b');
  EXPECT_EQ(zn_file_buffers_spare_size(), 0u);

  // A second pair while the first is out is fresh; given back after the
  // first, it is freed (one spare only).
  zn_file_buffers second = zn_file_buffers_take(kSize);
  EXPECT_NE(second.a, again.a);
  zn_file_buffers_give(&again);
  zn_file_buffers_give(&second);
  EXPECT_EQ(second.a, nullptr);
  EXPECT_EQ(zn_file_buffers_spare_size(), kSize);

  // Another size frees the spare and takes fresh buffers of its own.
  zn_file_buffers other = zn_file_buffers_take(2 * kSize);
  EXPECT_EQ(other.size, 2 * kSize);
  EXPECT_EQ(zn_file_buffers_spare_size(), 0u);
  zn_file_buffers_give(&other);
  EXPECT_EQ(zn_file_buffers_spare_size(), 2 * kSize);

  // Nothing beyond the limit is kept; an empty pair is nothing to give.
  zn_file_buffers_release();
  zn_file_buffers large = zn_file_buffers_take(ZN_FILE_BUFFERS_SPARE_LIMIT + 4096);
  zn_file_buffers_give(&large);
  EXPECT_EQ(large.a, nullptr);
  EXPECT_EQ(zn_file_buffers_spare_size(), 0u);
  zn_file_buffers none;
  zn_file_buffers_give(&none);
  EXPECT_EQ(zn_file_buffers_spare_size(), 0u);
}

}  // namespace
