/*
 * Tests the identity record and the library's start and stop, using counting functions in place of
 * the real filter machinery. The Library fixture installs counted_start and counted_end before
 * each of its tests, so zn_library_initialise and zn_library_finalise reach them through the
 * filter hooks. g_filter works both ways: its code decides what the next start answers, its
 * counters record what was called. The low-memory test stands outside the fixture, because it
 * needs the memory budget set up before the library starts and taken down after it stops.
 */
#include "zarnel/base/zn_library.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_param.h"
#include "halvex/runtime/hx_usebanks.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_filter_hooks.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/base/zn_zarnel_registry.h"
#include "testsupport/scratch_dir.h"

namespace {

// Gives the text of the assertion the call raises, or "" when it returns normally. This works only
// while a ScopedAssertionHandler with as_throwing_handler is in force, because that handler turns
// the assertion into the exception caught here.
std::string assertion_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const hx::AssertionError& e) {
    return e.what();
  }
  return "";
}

// ------------------------------------------------------------ identity

TEST(ParamFill, NamesTheBlockStore) {
  hx_param p;
  zn_param_fill(&p);
  EXPECT_TRUE(hx_param_is_valid(&p));
  EXPECT_EQ(p.buffer_files, 0);
  EXPECT_EQ(p.log_value, 10u);
  EXPECT_STREQ(p.vxf_name, "0zarnel.vxf");
  EXPECT_STREQ(p.program_name, "Zarnel");
  EXPECT_STREQ(p.log_ident, "Zarnel");
  EXPECT_STREQ(p.server_name, "server");
  EXPECT_STREQ(p.server_title, "Server");
  EXPECT_EQ(p.version, 0x000A0200u);
  EXPECT_STREQ(p.revision, "58088");
  EXPECT_EQ(p.release_date, 0xC6B60000u);
  EXPECT_EQ(p.extra_text, nullptr);  // left at Halvex's default
  EXPECT_STREQ(p.release_type, "Developer");
  EXPECT_EQ(p.line_width, 2000u);
  EXPECT_EQ(p.version_separator, '.');
  EXPECT_STREQ(p.bom_name, "0zarnel.bom");
}

// zn_param_check takes no record and looks at the applied identity, so each case must go through
// hx_identity_set first. The reset at the end keeps the last case's bad date from reaching later
// tests.
TEST(ParamCheck, AssertsOnABadVersionOrDate) {
  hx::ScopedAssertionHandler handler(as_throwing_handler);
  struct Case {
    u64 version;
    u64 date;
    const char* text;  // "" when the check passes
  };
  // Each failing row spoils one value and keeps the other good, so the text shows which of the two
  // checks fired.
  const Case cases[] = {
      {0x000A0200, 0xC6B60000, ""},
      {0x80000000, 0xC6B60000, "Bad version number."},
      {0x000A0200, 0xFFFFFFFF, "Bad date of release."},
  };
  for (const Case& c : cases) {
    hx_param p;
    zn_param_fill(&p);
    p.version = c.version;
    p.release_date = c.date;
    hx_identity_set(&p);
    // EXPECT_TRUE is reached only when the check returns; an assertion leaves the lambda before
    // it.
    const std::string text = assertion_text([] { EXPECT_TRUE(zn_param_check()); });
    if (c.text[0] == '\0') {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
  }
  hx_identity_reset();
}

// ------------------------------------------------------------ start and stop

struct FilterCalls {
  u32 code = 0;  // what the start answers; 0: success
  int starts = 0;
  int ends = 0;
};
// Global because the hooks are plain function pointers and can carry no state of their own.
FilterCalls g_filter;

// Counts failing starts too. Each failure creates a new error stack, which the library either
// returns or drops.
u64 counted_start() {
  g_filter.starts++;
  return g_filter.code == 0 ? 0 : es_create(g_filter.code, "Filter start failed.");
}
void counted_end() { g_filter.ends++; }

class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    g_filter = FilterCalls{};
    zn_filter_hooks_set_start(counted_start, counted_end);
  }
  // The order matters: the library is finalised while the counting pair is still installed, and
  // only then are the hooks reset. Finalise is guarded because it asserts on a library that is not
  // running, as after the failed-start tests.
  void TearDown() override {
    zn_wrap_set_test_creators_fail(false);
    if (zn_library_is_initialised()) zn_library_finalise();
    zn_filter_hooks_reset();
  }
  // As a member it is in force before SetUp and until after TearDown, so assertions raised there
  // throw as well.
  hx::ScopedAssertionHandler handler_{as_throwing_handler};
};

TEST_F(Library, StartsTheFiltersAndTheRegistryAndStopsThem) {
  ASSERT_EQ(zn_library_initialise(), 0u);
  EXPECT_TRUE(zn_library_is_initialised());
  EXPECT_TRUE(zn_zarnel_registry_is_started(zn_library_registry()));
  EXPECT_EQ(g_filter.starts, 1);
  zn_library_finalise();
  EXPECT_FALSE(zn_library_is_initialised());
  EXPECT_FALSE(zn_zarnel_registry_is_started(zn_library_registry()));
  EXPECT_EQ(g_filter.ends, 1);
  // Left running on purpose; TearDown stops it.
  ASSERT_EQ(zn_library_initialise(), 0u);  // a later start begins afresh
}

TEST_F(Library, DoubleStartAndStopBeforeStartAreAssertions) {
  EXPECT_NE(assertion_text(zn_library_finalise)
                .find("zn_library_finalise: Zarnel library is not initialised."),
            std::string::npos);
  ASSERT_EQ(zn_library_initialise(), 0u);
  EXPECT_NE(assertion_text([] {
              (void)zn_library_initialise();
            }).find("zn_library_initialise: Zarnel library is already initialised."),
            std::string::npos);
  // Still 1: the second initialise asserted before it reached the filter start.
  EXPECT_EQ(g_filter.starts, 1);
}

TEST_F(Library, AFailedFilterStartLeavesTheLibraryStopped) {
  g_filter.code = ZN_ERROR_STORE_IO;
  const u64 es = zn_library_initialise();
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_STORE_IO);
  es_free(es);
  EXPECT_FALSE(zn_library_is_initialised());
  // The filter end runs even though the filter start failed, as part of undoing the start.
  EXPECT_EQ(g_filter.ends, 1);
  // The next start does not meet "already initialised".
  g_filter.code = 0;
  EXPECT_EQ(zn_library_initialise(), 0u);
}

TEST_F(Library, AFilterStartAnsweringThirteenLeavesTheLibraryRunning) {
  g_filter.code = ZN_ERROR_NO_FAILURE;
  const u64 es = zn_library_initialise();
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_NO_FAILURE);
  es_free(es);
  EXPECT_TRUE(zn_library_is_initialised());
  // Code 13 undoes nothing, so the end is left for the finalise in TearDown.
  EXPECT_EQ(g_filter.ends, 0);
}

TEST_F(Library, ARegistryThatCannotStartEndsTheFiltersAndWins) {
  g_filter.code = ZN_ERROR_STORE_IO;  // dropped for the registry's error
  // Makes the registry's mutex creation fail, so both halves of the start fail in this test.
  zn_wrap_set_test_creators_fail(true);
  const u64 es = zn_library_initialise();
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_OUT_OF_SYSTEM_RESOURCES);
  // Two texts, the inner one first; neither is "Filter start failed.", which shows that the
  // filter's stack was not merged into this one.
  ASSERT_EQ(es_count(es), 2u);
  EXPECT_STREQ(es_message(es, 0), "Out of memory or other system resources.");
  EXPECT_STREQ(es_message(es, 1), "Error creating mutex.");
  es_free(es);
  EXPECT_FALSE(zn_library_is_initialised());
  EXPECT_EQ(g_filter.ends, 1);
}

// ------------------------------------------------------------ low memory

std::vector<void*> g_cache;  // what the fake pool can give back
int g_released = 0;

// Gives back one block per call, the newest first, and answers false once the cache is empty. The
// answer tells the caller whether anything was freed, so a shortage can ask again until the
// request fits.
bool release_cache(zn_zarnel*) {
  if (g_cache.empty()) return false;
  mb_free(g_cache.back());
  g_cache.pop_back();
  g_released++;
  return true;
}

// With the memory budget set up, a started library is the memory manager's
// reclaim function: a shortage asks the open pools to shrink.
TEST(LibraryLowMemory, AShortageAsksTheOpenPoolsToReleaseMemory) {
  g_released = 0;
  std::string dir = test_scratch::path("zn_library_XXXXXX");
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string map_count = std::string(dir) + "/max_map_count";
  std::ofstream(map_count) << "65530\n";
  mb_set_max_map_count_path(map_count.c_str());
  ASSERT_TRUE(usebanks_initialise(0, ~u64{0}));
  ASSERT_EQ(zn_library_initialise(), 0u);
  zn_zarnel_registry_set_pool_calls(nullptr, release_cache);
  // Only a token for the registry: release_cache ignores its argument, and the same value removes
  // the entry later.
  zn_zarnel* pool = reinterpret_cast<zn_zarnel*>(0x1000);
  zn_zarnel_registry_add(zn_library_registry(), pool);

  for (int i = 0; i < 3; i++) g_cache.push_back(mb_allocate(1000));
  // Leaves room for 1500 more bytes. The request for 2600 is about 1100 short: one released block
  // of 1000 gives 2500, still too little, and the second gives 3500. The third block therefore
  // stays in the cache.
  usebanks_set_memory_limit(usebanks_get_allocated_bytes() + 1500);
  void* block = mb_allocate(2600);  // fits once two cache blocks are gone
  EXPECT_NE(block, nullptr);
  EXPECT_EQ(g_released, 2);
  // Lifts the limit again so that the rest of the test runs without a shortage.
  usebanks_set_memory_limit(~u64{0});
  mb_free(block);
  for (void* p : g_cache) mb_free(p);
  g_cache.clear();

  // Takes everything down in reverse: the pool leaves the registry before the library stops, and
  // the memory budget goes last, after the blocks have been freed.
  zn_zarnel_registry_remove(zn_library_registry(), pool);
  zn_zarnel_registry_set_pool_calls(nullptr, nullptr);
  zn_library_finalise();
  usebanks_finalise();
  mb_set_max_map_count_path(nullptr);
  std::remove(map_count.c_str());
  rmdir(dir.c_str());
}

}  // namespace
