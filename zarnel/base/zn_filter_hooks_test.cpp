/*
 * Checks the built-in hooks first and then a set of replacements. The hooks are shared by the
 * whole process, so the tests of the defaults start with a reset and the installing test ends by
 * resetting and checking the defaults again. Error stacks that come back belong to the test, which
 * frees them.
 */
#include "zarnel/base/zn_filter_hooks.h"

#include <string>

#include <gtest/gtest.h>

#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"

namespace {

TEST(FilterHooks, DefaultStartSucceedsDoingNothing) {
  zn_filter_hooks_reset();
  EXPECT_EQ(zn_filter_hooks_start(), 0u);
  zn_filter_hooks_end();
}

// The option list as with a filter registrar that has no filter.
TEST(FilterHooks, DefaultOptionListParsesAsAnEmptyRegistrar) {
  zn_filter_hooks_reset();
  struct Case {
    const char* text;
    const char* error;  // NULL: all ones, no error
  };
  const Case cases[] = {
      {"", nullptr},
      {"   ", nullptr},
      {"None", nullptr},
      {"none", nullptr},
      {"ALL", nullptr},
      {" All ", nullptr},
      {"Foo", "Unknown ISV Filter option \"Foo\"."},
      {" foo , bar", "Unknown ISV Filter option \"foo\"."},
      {"Nonesuch", "Unknown ISV Filter option \"Nonesuch\"."},
      {"None,Foo", "\"None\" can only be used as a single option."},
      {"all, foo", "\"All\" can only be used as a single option."},
  };
  for (const Case& c : cases) {
    // Starts at 0 so that all ones can only come from the parser. The mask must be set even when
    // the parse fails, so it is checked before the error cases branch off.
    u64 mask = 0;
    const u64 es = zn_filter_option_parse(&mask, c.text);
    EXPECT_EQ(mask, ~u64{0}) << c.text;
    if (c.error == nullptr) {
      EXPECT_EQ(es, 0u) << c.text;
      continue;
    }
    ASSERT_NE(es, 0u) << c.text;
    EXPECT_EQ(es_code(es), 0xFFFFFFFFu);
    ASSERT_EQ(es_count(es), 1u);
    EXPECT_STREQ(es_message(es, 0), c.error);
    es_free(es);
  }
}

TEST(FilterHooks, DefaultFormatPrintsNone) {
  zn_filter_hooks_reset();
  for (u64 mask : {~u64{0}, u64{0}, u64{0x10}}) {
    rope* r = zn_filter_option_format(mask);
    EXPECT_STREQ(rope_cstr(r), "None");
    rope_destroy(r);
  }
}

// 7 is a mask the default parser never gives, so seeing it proves that the call reached the
// replacement.
u64 parse_seven(u64* mask, const char*) {
  *mask = 7;
  return 0;
}
rope* format_seven(u64) { return rope_create("seven"); }
u64 failing_start() { return es_create(1, "no filters"); }

TEST(FilterHooks, InstalledPairsAreCalledUntilReset) {
  zn_filter_hooks_set_option_list(parse_seven, format_seven);
  // The null end stands for the default, so a replaced start can be paired with it.
  zn_filter_hooks_set_start(failing_start, nullptr);
  u64 mask = 0;
  EXPECT_EQ(zn_filter_option_parse(&mask, "Foo"), 0u);
  EXPECT_EQ(mask, 7u);
  rope* r = zn_filter_option_format(0);
  EXPECT_STREQ(rope_cstr(r), "seven");
  rope_destroy(r);
  const u64 es = zn_filter_hooks_start();
  ASSERT_NE(es, 0u);
  es_free(es);

  zn_filter_hooks_reset();
  EXPECT_EQ(zn_filter_hooks_start(), 0u);
  // Foo parsed without error above; failing now shows that the default parser is back.
  const u64 unknown = zn_filter_option_parse(&mask, "Foo");
  ASSERT_NE(unknown, 0u);
  es_free(unknown);
}

}  // namespace
