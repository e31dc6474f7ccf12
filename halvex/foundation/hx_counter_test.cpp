/*
 * Checks the diagnostic counters through tables of records with their expected sentence or tuple,
 * then through malformed tuples, an oversized count and plain arithmetic. Tuples are written,
 * compared and parsed back into a second record, so writer and parser are held to the same form.
 * Records are built on the stack, apart from the sum, which is created and destroyed through the
 * library.
 */
#include "halvex/foundation/hx_counter.h"

#include <gtest/gtest.h>

#include "halvex/foundation/hx_assert.h"

namespace {

// Arguments follow the field order of dg_record. The usr counters default to 0 because most rows
// concern the other five.
dg_record make_record(u64 w, u64 e, u64 s, u64 f, u64 a, u64 x = 0, u64 y = 0, u64 z = 0) {
  return dg_record{w, e, s, f, a, x, y, z};
}

TEST(CounterTest, Sentence) {
  struct Case {
    dg_record record;
    const char* text;
  } cases[] = {
      {make_record(0, 0, 0, 0, 0, 5, 5, 5), "SUCCESS: No diagnostics."},
      {make_record(0, 0, 0, 0, 1), "There was 1 Assertion error."},
      {make_record(2, 1, 0, 0, 0), "There was 1 Error and 2 Warnings."},
      {make_record(1, 0, 1, 2, 0), "There were 2 Fatal errors, 1 Severe error and 1 Warning."},
      {make_record(3, 3, 3, 3, 3),
       "There were 3 Assertion errors, 3 Fatal errors, 3 Severe errors, 3 Errors and 3 Warnings."},
  };
  for (const Case& c : cases) {
    char text[DG_TEXT_SIZE];
    EXPECT_STREQ(dg_str(&c.record, text), c.text);
  }
}

TEST(CounterTest, TupleRoundTrip) {
  struct Case {
    dg_record record;
    const char* text;
  } cases[] = {
      {make_record(0, 0, 0, 0, 0), "()"},
      {make_record(0, 3, 0, 0, 0, 0, 1), "(E3,Y1)"},
      {make_record(1, 2, 3, 4, 5, 6, 7, 8), "(W1,E2,S3,F4,A5,X6,Y7,Z8)"},
      {make_record(0, 0, 0, 0, 0, 0, 0, 0xFFFFFFFF), "(Z4294967295)"},
  };
  for (const Case& c : cases) {
    char text[DG_TEXT_SIZE];
    EXPECT_STREQ(dg_tup(&c.record, text), c.text);
    // Left uninitialised on purpose of the check: dg_parse has to clear it before it reads the
    // counts.
    dg_record back;
    EXPECT_TRUE(dg_parse(&back, text)) << text;
    EXPECT_TRUE(dg_equal(&back, &c.record)) << text;
  }
}

TEST(CounterTest, ParseRejects) {
  // Covers wrong order, repeats, zero counts, leading zeros, trailing text and 4294967296, one
  // above the highest count allowed.
  for (const char* text : {"", "(", "E1)", "(E1,W1)", "(E0)", "(E01)", "(E1)x", "(E1,)", "(E1,E2)",
                           "(Q1)", "(E4294967296)", "(E)", "() ", "(E1 )"}) {
    dg_record r;
    EXPECT_FALSE(dg_parse(&r, text)) << text;
  }
}

TEST(CounterTest, TupleCountAboveThirtyTwoBitsAsserts) {
  // 2^32 is the smallest count that no longer fits the tuple.
  dg_record r = make_record(0, 0, 0x100000000ull, 0, 0);
  char text[DG_TEXT_SIZE];
  EXPECT_EQ(hx::assertion_message([&] { dg_tup(&r, text); }), "dg_tup: sev.");
}

TEST(CounterTest, SeverityTotalAndArithmetic) {
  dg_record usr_only = make_record(0, 0, 0, 0, 0, 1, 1, 1);
  EXPECT_EQ(dg_severity(&usr_only), 0u);
  dg_record r = make_record(1, 0, 2, 0, 0, 9);
  EXPECT_EQ(dg_severity(&r), 3u);
  // 1 warning + 2 severe = 3; the 9 in usr1 is not counted, though dg_add doubles it to 18 below.
  EXPECT_EQ(dg_total(&r), 3u);
  dg_record* sum = dg_create();
  dg_add(sum, &r);
  dg_add(sum, &r);
  dg_record expected = make_record(2, 0, 4, 0, 0, 18);
  EXPECT_TRUE(dg_equal(sum, &expected));
  dg_copy(sum, &usr_only);
  EXPECT_TRUE(dg_equal(sum, &usr_only));
  dg_destroy(sum);
}

}  // namespace
