// Dynamic libraries and the Seer against a test extension library with
// scripted answers.
#include "testsupport/build_tree.h"
#include "halvex/disk/hx_seer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "halvex/disk/hx_dll.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"

namespace {

// The library name and the environment variable belong to the whole process, so both are put back
// after each test, even when one fails halfway.
class SeerTest : public ::testing::Test {
 protected:
  void SetUp() override { hx_seer_set_library_name(HX_SEER_TEST_LIBRARY); }
  void TearDown() override {
    hx_seer_set_library_name(nullptr);
    unsetenv("HX_SEER_EXT_FAIL_INIT");
  }
};

TEST_F(SeerTest, LibraryOpenSymbolClose) {
  // Starts as a non-null dummy so that the check below proves that a failed open stores NULL.
  hx_dll* library = reinterpret_cast<hx_dll*>(1);
  u64 es = hx_dll_open("/nonexistent/libnothing.so", &library);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ES_DYNAMIC_LIBRARY);
  EXPECT_EQ(library, nullptr);
  es_free(es);

  ASSERT_EQ(hx_dll_open(HX_SEER_TEST_LIBRARY, &library), 0u);
  void* address = nullptr;
  EXPECT_EQ(hx_dll_symbol(library, "zw_ext_get_string", &address), 0u);
  EXPECT_NE(address, nullptr);
  es = hx_dll_symbol(library, "no_such_symbol", &address);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ES_DYNAMIC_LIBRARY);
  es_free(es);
  EXPECT_EQ(hx_dll_close(library), 0u);
  EXPECT_EQ(hx::assertion_message([] { hx_dll_check(nullptr); }), "DLL is NULL.");
}

TEST_F(SeerTest, Answers) {
  hx::Seer seer;
  hx_seer_create(&seer);
  EXPECT_EQ(std::string(hx_seer_get_string(seer, "greeting").c_str()), "hello");
  EXPECT_EQ(hx_seer_get_string(seer, "empty").size(), 0u);
  // The largest answer accepted: 1024 bytes with the NUL fill the buffer exactly and leave 1023
  // characters.
  EXPECT_EQ(hx_seer_get_string(seer, "full").size(), 1023u);
  // One case for each kind of refusal: -1 for an unknown name, 0, which lacks even a NUL, and
  // 1025, one more than the buffer holds.
  struct Case {
    const char* name;
    u32 code;
    const char* message;
  } cases[] = {
      {"missing", ES_NOT_FOUND, "Unable to find \"missing\" in the Seer."},
      {"zero", ES_GENERAL, "zw_ext_get_string() failed to get \"zero\" with 0."},
      // A count beyond the 1024-byte buffer is refused, never read.
      {"too long", ES_GENERAL, "zw_ext_get_string() failed to get \"too long\" with 1025."},
  };
  for (const Case& c : cases) {
    try {
      hx_seer_get_string(seer, c.name);
      // Reached only when nothing was thrown, which would otherwise pass unnoticed.
      ADD_FAILURE() << c.name;
    } catch (hx::ErrorStack& e) {
      EXPECT_EQ(e.code(), c.code) << c.name;
      EXPECT_STREQ(es_message(e.es(), 0), c.message) << c.name;
    }
  }
  // Moving hands the library over; the moved-from holder is empty.
  hx::Seer other = std::move(seer);
  EXPECT_EQ(seer.get(), nullptr);
  EXPECT_EQ(hx::assertion_message([&] { hx_seer_check(seer); }), "Seer is nullptr.");
  // The library must still be loaded after the move; had the old holder closed it, this call would
  // fail.
  EXPECT_EQ(std::string(hx_seer_get_string(other, "greeting").c_str()), "hello");
}

TEST_F(SeerTest, CreateFailures) {
  struct Case {
    const char* library;
    bool fail_init;
    u32 code;
  } cases[] = {
      {"/nonexistent/libznwExt.so.0", false, ES_DYNAMIC_LIBRARY},
      {HX_SEER_TEST_LIBRARY, true, ES_GENERAL},
  };
  for (const Case& c : cases) {
    hx_seer_set_library_name(c.library);
    if (c.fail_init) setenv("HX_SEER_EXT_FAIL_INIT", "1", 1);
    hx::Seer seer;
    try {
      hx_seer_create(&seer);
      ADD_FAILURE() << c.library;
    } catch (hx::ErrorStack& e) {
      EXPECT_EQ(e.code(), c.code) << c.library;
      // Messages are kept in the order they were added: index 0 is the cause, and the last one, n
      // - 1, is the sentence hx_seer_create adds on its way out.
      const u64 n = es_count(e.es());
      EXPECT_STREQ(es_message(e.es(), n - 1), "Unable to initialize Seer.") << c.library;
      if (c.fail_init) {
        EXPECT_STREQ(es_message(e.es(), 0), "Failed to initialise libznwExt.so.0.");
      }
    }
    EXPECT_EQ(seer.get(), nullptr);
    // Cleared inside the loop, so that a failing initialiser cannot carry over into a later case.
    unsetenv("HX_SEER_EXT_FAIL_INIT");
  }
}

}  // namespace
