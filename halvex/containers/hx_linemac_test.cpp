// Line macros: expansion rules as a table, copies, and the name mapping.
#include "halvex/containers/hx_linemac.h"

#include <gtest/gtest.h>

#include <string>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_rope.h"

namespace {

// Runs each text through both forms of expansion. In "$7-$B!" the macro B was never set and adds
// nothing, giving "seven-!"; "$.$]$[x" becomes "/", "/", "./" and "x".
TEST(Linemac, Expansion) {
  linemac* lm = lm_create();
  lm_set(lm, 'A', "usr");
  lm_set(lm, '7', "seven");
  struct Case {
    const char* text;
    bool bad;
    const char* out;
  } cases[] = {
      {"$A$/bin", false, "usr/bin"},
      {"$$", false, "$"},
      {"$7-$B!", false, "seven-!"},
      {"$.$]$[x", false, "//./x"},
      {"plain", false, "plain"},
      {"", false, ""},
      {"ok$", true, ""},
      {"$a", true, ""},
      {"x$?y", true, ""},
  };
  for (const Case& c : cases) {
    rope* out = rope_create("");
    EXPECT_EQ(lm_sub(lm, c.text, out), c.bad) << c.text;
    EXPECT_STREQ(rope_cstr(out), c.out) << c.text;
    rope_destroy(out);
    rope* in_place = rope_create(c.text);
    EXPECT_EQ(lm_sub_rope(lm, in_place), c.bad) << c.text;
    // On a bad sequence the two forms differ: lm_sub leaves its output empty, while the in-place
    // form keeps the original text.
    EXPECT_STREQ(rope_cstr(in_place), c.bad ? c.text : c.out) << c.text;
    rope_destroy(in_place);
  }
  linemac* copy = lm_copy(lm);
  // Clearing the source after the copy shows that the copy holds texts of its own.
  lm_clear(lm);
  EXPECT_STREQ(lm_get(lm, 'A'), "");
  EXPECT_STREQ(lm_get(copy, 'A'), "usr");
  lm_destroy(copy);
  lm_destroy(lm);
}

// Checks both ends of each name range, 0 to 9 and 10 to 35, then the misuse texts. A lower-case
// letter has its own message in chin, but lm_set reports it as any other wrong character.
TEST(Linemac, NamesAndMisuse) {
  EXPECT_EQ(chin('0'), 0u);
  EXPECT_EQ(chin('9'), 9u);
  EXPECT_EQ(chin('A'), 10u);
  EXPECT_EQ(chin('Z'), 35u);
  EXPECT_TRUE(lm_is_name('Q'));
  EXPECT_FALSE(lm_is_name('q'));
  EXPECT_EQ(hx::assertion_message([] { chin('a'); }), "linemac.chin: Expecting upper case char!");
  EXPECT_EQ(hx::assertion_message([] { chin('#'); }),
            "linemac.chin: Argument character is not a macro name.");
  linemac* lm = lm_create();
  EXPECT_EQ(hx::assertion_message([&] { lm_set(lm, 'a', "x"); }),
            "Argument character is not a macro name.");
  rope* full = rope_create("x");
  EXPECT_EQ(hx::assertion_message([&] { lm_sub(lm, "y", full); }),
            "lm_sub: Argument rope is not empty.");
  rope_destroy(full);
  lm_destroy(lm);
  EXPECT_EQ(hx::assertion_message([] { lm_check(nullptr); }), "p_lm==NULL!");
}

}  // namespace
