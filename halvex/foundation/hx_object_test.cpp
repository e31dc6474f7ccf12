// Guard words, check functions and the object table.
#include "halvex/foundation/hx_object.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"

namespace {

// A kind as every module declares one.
constexpr u32 kWidgetMag1 = 0x1A2B3C4D;
constexpr u32 kWidgetMag2 = 0x5E6F7081;

// Follows the guard-word convention: mag1 first, mag2 last, and the contents between them.
struct widget {
  u32 mag1;
  int payload;
  u32 mag2;
};

// Drops the result of the check, so a caller learns of a failure through the assertion alone.
void widget_check(const widget* w) {
  HX_GUARD_CHECK(w, kWidgetMag1, kWidgetMag2, "Widget is NULL.", "Widget magic1.",
                 "Widget magic2.");
}

TEST(GuardWords, CheckNamesTheFirstBrokenWord) {
  widget good{};
  hx_guard_set(&good, kWidgetMag1, kWidgetMag2);
  // Copies of a good record, each then damaged in its own way. They are local variables, so the
  // cleared one can still be inspected.
  widget bad1 = good, bad2 = good, stale = good;
  // Flipping a single bit is enough to make the word wrong.
  bad1.mag1 ^= 1;
  bad2.mag2 ^= 1;
  hx_guard_clear(&stale, kWidgetMag1, kWidgetMag2);
  struct Case {
    const widget* object;
    const char* message;
  } cases[] = {
      {&good, ""},
      {nullptr, "Widget is NULL."},
      {&bad1, "Widget magic1."},
      {&bad2, "Widget magic2."},
      {&stale, "Widget magic1."},  // a destroyed object fails on mag1
  };
  for (const Case& c : cases) {
    // An empty message means that no assertion was reported.
    EXPECT_EQ(hx::assertion_message([&] { widget_check(c.object); }), c.message);
    EXPECT_EQ(hx_guard_valid(c.object, kWidgetMag1, kWidgetMag2), *c.message == '\0');
  }
  EXPECT_EQ(stale.mag1, ~kWidgetMag1);
  EXPECT_EQ(stale.mag2, ~kWidgetMag2);
  // Clearing twice does not restore the words.
  hx_guard_clear(&stale, kWidgetMag1, kWidgetMag2);
  // The clear stores complements of the kind's numbers. Had it inverted the current contents, the
  // second call would have brought the valid words back.
  EXPECT_FALSE(hx_guard_valid(&stale, kWidgetMag1, kWidgetMag2));
}

TEST(GuardWords, CheckStrengths) {
  EXPECT_TRUE(hx_check_strength_is_valid(HX_CHECK_LIGHT));
  EXPECT_TRUE(hx_check_strength_is_valid(HX_CHECK_NORMAL));
  EXPECT_TRUE(hx_check_strength_is_valid(HX_CHECK_FULL));
  // One above HX_CHECK_FULL, the nearest value that must be refused.
  EXPECT_FALSE(hx_check_strength_is_valid(0x31EC0A18));
}

// The table is shared by the whole process, so each test empties it before and after; otherwise
// row numbers and counts would depend on which tests ran earlier.
class ObjectTable : public ::testing::Test {
 protected:
  void SetUp() override { ot_reset(); }
  void TearDown() override { ot_reset(); }
};

TEST_F(ObjectTable, GeneralKinds) {
  EXPECT_TRUE(ot_is_empty());
  EXPECT_FALSE(ot_is_registered(0xBBF97D80));
  hx_object_types_register();
  EXPECT_EQ(ot_chk(), 120u);
  EXPECT_EQ(ot_get_duplicate_count(), 0u);
  EXPECT_TRUE(ot_is_registered(0xBBF97D80));
  EXPECT_TRUE(ot_is_registered(0x00002691));  // "dirread", a small number
  EXPECT_FALSE(ot_is_registered(0x12345678));

  u32 magic = 0;
  char name[64];
  // Rows 0 and 119 are the two ends of the fixed order, so a kind put before the first or after
  // the last would show here.
  ASSERT_TRUE(ot_get_row(0, &magic, name, sizeof name));
  EXPECT_EQ(magic, 0xB3B8435Fu);
  EXPECT_STREQ(name, "array");
  ASSERT_TRUE(ot_get_row(119, &magic, name, sizeof name));
  EXPECT_EQ(magic, 0xDD4E72A6u);
  EXPECT_STREQ(name, "write thread");
  // Size 4 leaves room for three characters and the terminator; the NULL magic pointer is skipped.
  ASSERT_TRUE(ot_get_row(0, nullptr, name, 4));
  EXPECT_STREQ(name, "arr");
  EXPECT_TRUE(ot_get_row(5, nullptr, nullptr, 0));

  // Known values that show the refused call wrote nothing: index 120 is the first one past the
  // table.
  magic = 1;
  std::strcpy(name, "untouched");
  EXPECT_FALSE(ot_get_row(120, &magic, name, sizeof name));
  EXPECT_EQ(magic, 1u);
  EXPECT_STREQ(name, "untouched");

  // Registering again only counts duplicates; a reset starts afresh.
  hx_object_types_register();
  // All 120 magics were found, so no row was added and each call counted as a duplicate.
  EXPECT_EQ(ot_chk(), 120u);
  EXPECT_EQ(ot_get_duplicate_count(), 120u);
  ot_reset();
  hx_object_types_register();
  EXPECT_EQ(ot_chk(), 120u);
  EXPECT_EQ(ot_get_duplicate_count(), 0u);
}

TEST_F(ObjectTable, FirstRegistrationWins) {
  ot_add(7, "first", nullptr);
  ot_add(7, "second", nullptr);
  // A NULL name is accepted at registration and comes back as "[NULL]" when the row is read.
  ot_add(8, nullptr, nullptr);
  EXPECT_EQ(ot_chk(), 2u);
  EXPECT_EQ(ot_get_duplicate_count(), 1u);
  char name[16];
  ASSERT_TRUE(ot_get_row(0, nullptr, name, sizeof name));
  EXPECT_STREQ(name, "first");
  ASSERT_TRUE(ot_get_row(1, nullptr, name, sizeof name));
  EXPECT_STREQ(name, "[NULL]");
}

TEST_F(ObjectTable, FullTableRefusesNewKindsOnly) {
  // Fills the table with magics 0x10000 to 0x103FF. Names need not differ, since the magic alone
  // identifies a kind.
  for (u32 i = 0; i < OT_MAX_ROWS; ++i) ot_add(0x10000 + i, "kind", nullptr);
  EXPECT_EQ(ot_chk(), OT_MAX_ROWS);
  EXPECT_EQ(hx::assertion_message([] { ot_add(0x99999, "one too many", nullptr); }),
            "ot_add: Object table is full.");
  EXPECT_EQ(ot_chk(), OT_MAX_ROWS);
  EXPECT_FALSE(ot_is_registered(0x99999));
  // 0x10005 is already present, so even a full table takes the call without an assertion and
  // counts a duplicate.
  EXPECT_EQ(hx::assertion_message([] { ot_add(0x10000 + 5, "repeat", nullptr); }), "");
  EXPECT_EQ(ot_get_duplicate_count(), 1u);
}

std::string dump_of(const void* block) {
  // Zeroed so that the dump starts appending to an empty string.
  std::vector<char> text(AS_TEXT_SIZE, '\0');
  ot_dmp_block(block, text.data());
  return text.data();
}

TEST_F(ObjectTable, DumpNamesBlocksByTheirGuardWord) {
  const u32 unknown[3] = {0x12345678, 0, 0};
  // The number is 0x12345678 in decimal. The third word is tried as well, but nothing is
  // registered yet.
  EXPECT_EQ(dump_of(unknown), "ot_dmp: Unknown object: Block[0..3]=305419896\n");

  hx_object_types_register();
  // The error-stack dump checks both guard words of the record, so only a
  // real stack will do: a stand-in with the opening word alone asserts.
  const u64 es = es_create(1, "for the dump");
  // Tests just the beginning of the text, because the error stack's own dump follows the name
  // line.
  EXPECT_EQ(dump_of(reinterpret_cast<const void*>(es)).rfind("error stack\n", 0), 0u);
  es_free(es);
  EXPECT_EQ(dump_of(unknown), "ot_dmp: Unknown object: Block[0..3]=305419896\n");

  // A record with a vtable pointer: its mag1 is the third u32.
  const u32 with_vtable[4] = {0xDEADBEEF, 0xDEADBEEF, 0x187404AA, 0};
  // This kind is registered without a dump function, so the name line is the whole entry.
  EXPECT_EQ(dump_of(with_vtable), "random\n");

  hx_mutex m;
  hx_mutex_init(&m, "table lock", HX_MUTEX_NO_LEVEL);
  // The first line comes from the table, the indented one from hx_mutex_ot_dump, which is given
  // the same address.
  EXPECT_EQ(dump_of(&m), "mutex\n   \"table lock\"\n");
  hx_mutex_finalise(&m);
}

TEST_F(ObjectTable, ThinBankDumpAddsNothing) {
  hx_object_types_register();
  // Keeps a block live during the dump, so the empty result does not come from an empty bank.
  void* block = mb_allocate(64);
  std::vector<char> text(AS_TEXT_SIZE, '\0');
  ot_dmp(mb_get_default_bank(), text.data());
  EXPECT_STREQ(text.data(), "");
  mb_free(block);
}

}  // namespace
