// The cache wrappers hand the image layer plug-in codes: the caches' own
// errno values go through the errno table, a callback's plug-in code comes
// back as the callback gave it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "plugin/bridge/pgnracache.h"
#include "plugin/stspi/ost_cache.h"

namespace ost_cache_test {

int g_answer = 0;  // what the callbacks below answer

int answer_flush(const void*, uint64_t, uint64_t, void*) { return g_answer; }
int answer_fill(void*, uint64_t, uint64_t len, void*, uint64_t* bytes_read) {
  *bytes_read = g_answer == 0 ? len : 0;
  return g_answer;
}

struct AnswerCase {
  int callback;
  int wrapper;
};

TEST(OstCacheWrappers, CallbackCodesPassAndErrnoValuesMap) {
  const std::vector<AnswerCase> cases = {
      {0, 0},
      {2060031, 2060031},  // out of space stays out of space
      {2060000, 2060000},
      {2060069, 2060069},
      {22, 2060001},  // EINVAL
      {12, 2060002},  // ENOMEM
      {5, 2060022},   // EIO has no row of its own
      {-1, 2060022},
  };
  char data[8] = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.callback);
    g_answer = c.callback;
    write_cache_t* wc = nullptr;
    ASSERT_EQ(ostWriteCacheCreate(4, answer_flush, nullptr, &wc), 0);
    ASSERT_EQ(ostWriteCacheWrite(wc, data, 0, 2), 0);
    EXPECT_EQ(ostWriteCacheFlush(wc), c.wrapper);
    EXPECT_EQ(ostWriteCacheWrite(wc, data, 100, 8), c.wrapper);
    EXPECT_EQ(ostWriteCacheDestroy(wc), 0);

    read_ahead_cache_t* rc = nullptr;
    ASSERT_EQ(ostReadAheadCacheCreate(4, answer_fill, nullptr, &rc), 0);
    uint64_t got = 0;
    EXPECT_EQ(ostReadAheadCacheRead(rc, data, 0, 2, &got), c.wrapper);  // a fill
    EXPECT_EQ(ostReadAheadCacheRead(rc, data, 0, 8, &got), c.wrapper);  // a bypass
    EXPECT_EQ(ostReadAheadCacheDestroy(rc), 0);
  }
  g_answer = 0;
}

TEST(OstCacheWrappers, TheCachesOwnErrorsAsPluginCodes) {
  write_cache_t* wc = nullptr;
  EXPECT_EQ(ostWriteCacheCreate(0, answer_flush, nullptr, &wc), 2060001);
  EXPECT_EQ(ostWriteCacheDestroy(nullptr), 2060001);
  EXPECT_EQ(ostWriteCacheFlush(nullptr), 2060001);
  EXPECT_EQ(ostWriteCacheResize(nullptr, 4), 2060001);
  ASSERT_EQ(ostWriteCacheCreate(4, answer_flush, malloc(16), &wc), 0);
  EXPECT_EQ(ostWriteCacheAppend(wc, "abcde", 5), 2060001);
  EXPECT_EQ(ostWriteCacheAppend(wc, "abcd", 4), 0);
  EXPECT_EQ(ostWriteCacheResize(wc, 8), 0);
  EXPECT_EQ(ostWriteCacheDestroy(wc), 0);

  read_ahead_cache_t* rc = nullptr;
  EXPECT_EQ(ostReadAheadCacheCreate(4, nullptr, nullptr, &rc), 2060001);
  EXPECT_EQ(ostReadAheadCacheDestroy(nullptr), 2060001);
  ASSERT_EQ(ostReadAheadCacheCreate(4, answer_fill, nullptr, &rc), 0);
  uint64_t got = 0;
  char dst[4];
  EXPECT_EQ(ostReadAheadCacheRead(rc, dst, 0, 0, &got), 2060001);
  EXPECT_EQ(ostReadAheadCacheResize(rc, 0), 2060001);
  EXPECT_EQ(ostReadAheadCacheResize(rc, 16), 0);
  EXPECT_EQ(ostReadAheadCacheDestroy(rc), 0);
}

}  // namespace ost_cache_test
