// Regular expressions: compile errors, groups, unset groups, pair limits,
// whole matches, case, and a pattern that would backtrack for ever.
#include "halvex/containers/hx_regexp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"

namespace {

class RegexpTest : public ::testing::Test {
 protected:
  // The error-stack pool is made on first use and stays: make it before
  // the block count is taken.
  static void SetUpTestSuite() { es_free(es_create(ES_NO_CODE, "warm-up")); }
  void SetUp() override {
    blocks_ = mb_get_block_count(nullptr);
    hx_regexp_package_initialise();
  }
  void TearDown() override {
    hx_regexp_package_finalise();
    EXPECT_EQ(mb_get_block_count(nullptr), blocks_);
  }

 private:
  u64 blocks_ = 0;
};

hx_regexp* compile(const char* pattern, u32 flags = 0) {
  hx_regexp* re = nullptr;
  const u64 es = hx_regexp_create(&re, pattern, flags);
  EXPECT_EQ(es, 0u) << pattern;
  if (es != 0) es_free(es);
  return re;
}

using Pairs = std::vector<std::pair<u64, u64>>;

Pairs matches(hx_regexp* re, const std::string& subject, u64 max) {
  array_t* a = array_create(sizeof(hx_regexp_match_t));
  hx_regexp_matches(re, subject.data(), subject.size(), max, a);
  Pairs out;
  for (u64 i = 0; i < array_get_length(a); i++) {
    const auto* m = static_cast<const hx_regexp_match_t*>(array_get_element(a, i));
    out.emplace_back(m->start, m->end);
  }
  array_destroy(a);
  return out;
}

TEST_F(RegexpTest, CompileErrorNamesTheOffset) {
  hx_regexp* re = reinterpret_cast<hx_regexp*>(1);
  const u64 es = hx_regexp_create(&re, "ab(c", 0);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(re, nullptr);
  EXPECT_EQ(es_code(es), ES_NO_CODE);
  const std::string message = es_message(es, 0);
  EXPECT_EQ(message.rfind("Unable to create regexp, ", 0), 0u) << message;
  EXPECT_NE(message.find(" at character 4"), std::string::npos) << message;
  es_free(es);
}

TEST_F(RegexpTest, GroupsAndLimits) {
  const u64 none = ~u64{0};
  // Escaped and non-capturing parentheses are not groups.
  hx_regexp* re = compile("\\((?:x)([a-z]+)=(\\d+)?(;)?");
  EXPECT_EQ(hx_regexp_capture_slots(re), 4u);
  struct Case {
    const char* subject;
    u64 max;
    Pairs expected;
  } cases[] = {
      {"..(xkey=42;", 0, {{2, 11}, {4, 7}, {8, 10}, {10, 11}}},
      {"(xkey=", 0, {{0, 6}, {2, 5}}},  // trailing unset groups are not counted
      {"(xkey=;", 0, {{0, 7}, {2, 5}, {none, none}, {6, 7}}},  // an unset group in between
      {"(xkey=42", 1, {}},                                     // more pairs than max: emptied
      {"(xkey=42", 3, {{0, 8}, {2, 5}, {6, 8}}},
      {"no match", 0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(matches(re, c.subject, c.max), c.expected) << c.subject;
  hx_regexp_destroy(re);
}

TEST_F(RegexpTest, WholeAndCase) {
  hx_regexp* re = compile("ab+");
  EXPECT_TRUE(hx_regexp_match(re, "xabb", 4, false));
  EXPECT_FALSE(hx_regexp_match(re, "xabb", 4, true));
  EXPECT_TRUE(hx_regexp_match(re, "abb", 3, true));
  EXPECT_FALSE(hx_regexp_match(re, "ABB", 3, false));
  hx_regexp_destroy(re);
  re = compile("ab+", HX_REGEXP_CASELESS);
  EXPECT_TRUE(hx_regexp_match(re, "ABB", 3, true));
  // The subject is bytes with a length: an embedded NUL is matched over.
  const std::string with_nul("a\0abb", 5);
  EXPECT_TRUE(hx_regexp_match(re, with_nul.data(), with_nul.size(), false));
  hx_regexp_destroy(re);
}

TEST_F(RegexpTest, PathologicalPatternEnds) {
  hx_regexp* re = compile("^(a+)+$");
  const std::string subject = std::string(40, 'a') + "b";
  EXPECT_FALSE(hx_regexp_match(re, subject.data(), subject.size(), false));
  hx_regexp_destroy(re);
}

TEST_F(RegexpTest, Misuse) {
  hx_regexp* re = compile("a");
  array_t* wrong = array_create(8);
  EXPECT_EQ(hx::assertion_message([&] { hx_regexp_matches(re, "a", 1, 0, wrong); }),
            "hx_regexp_matches: p_matches not an array of hx_regexp_match_t.");
  array_destroy(wrong);
  hx_regexp_destroy(re);
  EXPECT_EQ(hx::assertion_message([] { hx_regexp_check(nullptr, HX_CHECK_LIGHT); }),
            "hx_regexp_check: Regexp is NULL.");
}

}  // namespace
