// Ropes: content changes, searches and their assertions, with every test
// checking that it leaves no block of the allocator behind.
#include "halvex/foundation/hx_rope.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

namespace {

// Builds the string from pointer and length, so bytes behind an embedded NUL take part in
// comparisons; built from the pointer alone, "a\0xy" would compare as "a".
std::string content(const rope* r) { return std::string(rope_cstr(r), rope_length(r)); }

// Passes the size along for the same reason: a start text such as "a-b\0-c" must reach the rope
// with all 6 bytes.
rope* make(const std::string& s) { return rope_create_bytes(s.data(), s.size()); }

// Takes the allocator's block count before the test body and expects the same count after it. A
// test therefore has to destroy each rope it creates before its body ends, including ropes that a
// call returns to it.
class RopeTest : public ::testing::Test {
 protected:
  void SetUp() override { blocks_ = mb_get_block_count(nullptr); }
  void TearDown() override { EXPECT_EQ(mb_get_block_count(nullptr), blocks_) << "leaked blocks"; }

  // As a member, the handler is in place before SetUp runs and goes away only after TearDown, so
  // it covers the whole test.
  hx::ScopedAssertionHandler handler_{as_throwing_handler};
  u64 blocks_ = 0;
};

TEST_F(RopeTest, CreateFormsAlwaysEndInNul) {
  rope* empty = rope_create(nullptr);
  EXPECT_EQ(rope_length(empty), 0u);
  EXPECT_STREQ(rope_cstr(empty), "");
  EXPECT_TRUE(rope_is_empty(empty));

  // The length is given because the literal holds a NUL at offset 1; a C-string form would stop
  // after "a".
  rope* bytes = rope_create_bytes("a\0b", 3);
  EXPECT_EQ(rope_length(bytes), 3u);
  EXPECT_TRUE(rope_has_nul(bytes));
  // Index 3 is one past the last byte: the terminator is extra and not counted in the length, even
  // when the content has a NUL of its own.
  EXPECT_EQ(rope_cstr(bytes)[3], '\0');

  // Only the length and the terminator are checked here; the test assumes nothing about the five
  // bytes themselves.
  rope* sized = rope_create_length(5);
  EXPECT_EQ(rope_length(sized), 5u);
  EXPECT_EQ(rope_cstr(sized)[5], '\0');

  rope* formatted = rope_create_printf("%s-%d", "x", 42);
  EXPECT_EQ(content(formatted), "x-42");
  rope* copy = rope_duplicate(formatted);
  EXPECT_TRUE(rope_equal(copy, formatted, false));

  for (rope* r : {empty, bytes, sized, formatted, copy}) rope_destroy(r);
}

// Covers a rope whose struct lives on the stack: it is paired with rope_finalise instead of
// rope_destroy, and the fixture's block count shows that its buffer was released.
TEST_F(RopeTest, EmbeddedRopeAndStaleGuardWords) {
  rope r;
  rope_init_cstr(&r, "text");
  EXPECT_TRUE(rope_check(&r));
  rope_finalise(&r);
  // Finalising leaves the complement of each guard word, not just any other value, so a finalised
  // rope can be told from random memory.
  EXPECT_EQ(r.mag1, ~ROPE_MAG1);
  EXPECT_EQ(r.mag2, ~ROPE_MAG2);
  // The struct is still in scope, so reading it after rope_finalise is valid. Both guard words are
  // wrong by now, and the message shows that the first one is reported.
  EXPECT_EQ(hx::assertion_message([&] { rope_check(&r); }), "Rope magic1.");
  EXPECT_EQ(hx::assertion_message([] { rope_check(nullptr); }), "Rope is NULL.");
}

// After the move only `to` is destroyed. The leak check in TearDown thus also proves that
// rope_move disposed of the `from` struct and of the buffer that held "old"; `from` must not be
// used or destroyed afterwards.
TEST_F(RopeTest, MoveHandsTheBufferOver) {
  rope* from = rope_create("moved");
  rope* to = rope_create("old");
  rope_move(from, to);
  EXPECT_EQ(content(to), "moved");
  rope_destroy(to);
}

// One change applied to a starting text, and the text it must leave.
struct EditCase {
  // Becomes the suffix of the test's name through the lambda at the end of the table, so it must
  // be unique there and made of letters and digits only.
  const char* name;
  std::string start;
  // May hold expectations of its own: the ReplaceFirst cases check the returned bool inside the
  // lambda.
  std::function<void(rope*)> edit;
  // Compared over the full length, so a case that expects NULs has to build this string with an
  // explicit size.
  std::string expected;
};

// Deriving from RopeTest gives every table row its own leak check and assertion handler.
class RopeEdit : public RopeTest, public ::testing::WithParamInterface<EditCase> {};

TEST_P(RopeEdit, LeavesExpectedContent) {
  const EditCase& c = GetParam();
  rope* r = make(c.start);
  c.edit(r);
  EXPECT_EQ(content(r), c.expected);
  // Checked after every edit, because callers read rope_cstr as a C string whatever operation came
  // last.
  EXPECT_EQ(rope_cstr(r)[rope_length(r)], '\0');
  rope_destroy(r);
}

// Each digit equals its offset, so a result shows which positions survived: deleting 3 bytes at
// offset 2 removes "234" and leaves "0156789".
const std::string kTen = "0123456789";

// Several rows pin down edge cases. PrintfCutsAtNul formats "ab", a NUL and "de", and the rope
// ends at the NUL with length 2. AppendPrintfOfItself passes the rope's own buffer as arguments,
// so growing the rope must not spoil them before they are read. WriteAtPastEndZeroesGap writes at
// 4 in a 2-byte rope, so offsets 2 and 3 become zero and the length 5. Removing a character drops
// everything from the first NUL on if something was removed, but keeps all 4 bytes of "ab\0c" when
// nothing matched.
INSTANTIATE_TEST_SUITE_P(
    Table, RopeEdit,
    ::testing::Values(
        EditCase{"SetCstr", "old", [](rope *r) { rope_set_cstr(r, "newer"); }, "newer"},
        EditCase{"SetChar", "old", [](rope *r) { rope_set_char(r, 'c'); }, "c"},
        EditCase{"PrintfShrinks", kTen, [](rope *r) { rope_printf(r, "%d", 42); }, "42"},
        EditCase{"PrintfCutsAtNul", "", [](rope *r) { rope_printf(r, "ab%cde", 0); }, "ab"},
        EditCase{"AppendPrintf", "x=", [](rope *r) { rope_append_printf(r, "%03d", 7); }, "x=007"},
        EditCase{"AppendPrintfOfItself", "ab",
                 [](rope *r) { rope_append_printf(r, "%s%s", rope_cstr(r), rope_cstr(r)); }, "ababab"},
        EditCase{"LongPrintf", "", [](rope *r) { rope_printf(r, "%s", std::string(5000, 'q').c_str()); },
                 std::string(5000, 'q')},
        EditCase{"Clear", "abc", [](rope *r) { rope_clear(r); }, ""},
        EditCase{"Wipe", "abc", [](rope *r) { rope_wipe(r); }, std::string(3, '\0')},
        EditCase{"AppendAll", "a",
                 [](rope *r) {
                   rope_append_char(r, 'b');
                   rope_append_cstr(r, "cd");
                   // The size of 2 includes the written NUL, so it counts as content: 1 + 1 + 2 +
                   // 2 gives the expected 6 bytes.
                   rope_append_bytes(r, "e\0", 2);
                 },
                 std::string("abcde\0", 6)},
        EditCase{"PrependAll", "z",
                 [](rope *r) {
                   // Prepends stack up in reverse: "z" becomes "yz", then "wxyz".
                   rope_prepend_char(r, 'y');
                   rope_prepend_cstr(r, "wx");
                 },
                 "wxyz"},
        EditCase{"InsertCstr", "ad", [](rope *r) { rope_insert_cstr(r, 1, "bc"); }, "abcd"},
        EditCase{"InsertAtEnd", "ab", [](rope *r) { rope_insert_cstr(r, 2, "c"); }, "abc"},
        EditCase{"InsertZeros", "ab", [](rope *r) { rope_insert_zeros(r, 1, 2); }, std::string("a\0\0b", 4)},
        EditCase{"WriteAtInside", "abcd", [](rope *r) { rope_write_at(r, 1, "XY", 2); }, "aXYd"},
        EditCase{"WriteAtExtends", "ab", [](rope *r) { rope_write_at(r, 1, "XYZ", 3); }, "aXYZ"},
        EditCase{"WriteAtPastEndZeroesGap", "ab", [](rope *r) { rope_write_at(r, 4, "Z", 1); },
                 std::string("ab\0\0Z", 5)},
        EditCase{"Delete", kTen, [](rope *r) { rope_delete(r, 2, 3); }, "0156789"},
        EditCase{"DeleteNothing", "ab", [](rope *r) { rope_delete(r, 7, 0); }, "ab"},
        EditCase{"RemovePrefix", kTen, [](rope *r) { rope_remove_prefix(r, 8); }, "89"},
        EditCase{"TruncateLonger", kTen, [](rope *r) { rope_truncate(r, 3); }, "012"},
        EditCase{"TruncateShorterStays", "ab", [](rope *r) { rope_truncate(r, 5); }, "ab"},
        EditCase{"SyncLength", "abcdef",
                 [](rope *r) {
                   // Writing through the pointer does not change the stored length, which is still
                   // 6 here; rope_sync_length then takes it from the first NUL and makes it 2.
                   rope_cstr(r)[2] = '\0';
                   rope_sync_length(r);
                 },
                 "ab"},
        EditCase{"TrimLeading", " \t a b", [](rope *r) { rope_trim_leading(r); }, "a b"},
        EditCase{"TrimTrailing", "a b \t", [](rope *r) { rope_trim_trailing(r); }, "a b"},
        EditCase{"TrimTrailingAllBlank", "  \t ", [](rope *r) { rope_trim_trailing(r); }, ""},
        EditCase{"TrimTrailingKeepsNewline", "a\n ", [](rope *r) { rope_trim_trailing(r); }, "a\n"},
        EditCase{"TrimTrailingChar", "/a//", [](rope *r) { rope_trim_trailing_char(r, '/'); }, "/a"},
        EditCase{"RemoveChar", "a-b-c", [](rope *r) { rope_remove_char(r, '-'); }, "abc"},
        EditCase{"RemoveCharStopsAtNul", std::string("a-b\0-c", 6), [](rope *r) { rope_remove_char(r, '-'); },
                 "ab"},
        EditCase{"RemoveCharNothingKeepsAll", std::string("ab\0c", 4), [](rope *r) { rope_remove_char(r, '-'); },
                 std::string("ab\0c", 4)},
        EditCase{"ReplaceFirst", "one two two", [](rope *r) { EXPECT_TRUE(rope_replace_first(r, "two", "2")); },
                 "one 2 two"},
        EditCase{"ReplaceFirstEmptyOldPrepends", "abc",
                 [](rope *r) { EXPECT_TRUE(rope_replace_first(r, "", "new")); }, "newabc"},
        EditCase{"ReplaceFirstAfterNul", std::string("a\0xy", 4),
                 [](rope *r) { EXPECT_TRUE(rope_replace_first(r, "xy", "Z")); }, std::string("a\0Z", 3)},
        EditCase{"ReplaceFirstAbsent", "abc", [](rope *r) { EXPECT_FALSE(rope_replace_first(r, "x", "y")); },
                 "abc"},
        EditCase{"ReplaceFirstLongerThanRope", "ab",
                 [](rope *r) { EXPECT_FALSE(rope_replace_first(r, "abc", "y")); }, "ab"},
        EditCase{"XmlEscape", "a<b&c", [](rope *r) { rope_xml_escape(r); }, "a&lt;b&amp;c"},
        EditCase{"XmlEscapeAllFive", "\"&'<>", [](rope *r) { rope_xml_escape(r); },
                 "&quot;&amp;&apos;&lt;&gt;"},
        EditCase{"XmlEscapeNothing", "plain text", [](rope *r) { rope_xml_escape(r); }, "plain text"},
        EditCase{"SetLengthKeepsPrefix", "abcdef", [](rope *r) { rope_set_length(r, 2); }, "ab"},
        EditCase{"ExtendThenFill", "ab",
                 [](rope *r) {
                   // Raises the length from 2 to 4 at once. The new bytes are the caller's to
                   // fill, which the next two lines do at offsets 2 and 3; the terminator at
                   // offset 4 is already in place.
                   rope_extend(r, 2);
                   rope_cstr(r)[2] = 'c';
                   rope_cstr(r)[3] = 'd';
                 },
                 "abcd"}),
    [](const ::testing::TestParamInfo<EditCase> &info) { return std::string(info.param.name); });

// "<" turns into the 4 bytes "&lt;" (3 more) and "&" into the 5 bytes "&amp;" (4 more), so 5 bytes
// become 12.
TEST_F(RopeTest, XmlEscapeGrowsBySevenForLessThanAndAmpersand) {
  rope* r = rope_create("x<y&z");
  const u64 before = rope_length(r);
  rope_xml_escape(r);
  EXPECT_EQ(rope_length(r), before + 7);
  rope_destroy(r);
}

// A call that must fail a check, and its message.
struct AssertCase {
  const char* name;
  std::string start;
  std::function<void(rope*)> call;
  // Compared as a whole, so rewording an assertion in the rope code breaks the matching row.
  const char* message;
};

class RopeAssert : public RopeTest, public ::testing::WithParamInterface<AssertCase> {};

TEST_P(RopeAssert, ReportsAndLeavesRopeUnchanged) {
  const AssertCase& c = GetParam();
  rope* r = make(c.start);
  EXPECT_EQ(hx::assertion_message([&] { c.call(r); }), c.message);
  // Unchanged content shows that the bounds are checked before any byte is moved or the length
  // altered.
  EXPECT_EQ(content(r), c.start);
  rope_destroy(r);
}

// The rows mark where each limit lies. Inserting at offset 2 of "ab" is allowed (InsertAtEnd in
// the edit table), at 3 it is not. Deleting 2 bytes at offset 2 of "abc" would end at 4, past the
// length 3. A substring must start strictly before the end, so even length 0 is refused at offset
// 3 of "abc" and at offset 0 of an empty rope.
INSTANTIATE_TEST_SUITE_P(
    Table, RopeAssert,
    ::testing::Values(
        AssertCase{"InsertPastEnd", "ab", [](rope* r) { rope_insert_cstr(r, 3, "x"); },
                   "Offset is bigger than rope's length."},
        AssertCase{"InsertZerosPastEnd", "ab", [](rope* r) { rope_insert_zeros(r, 3, 1); },
                   "Out of bounds."},
        AssertCase{"DeletePastEnd", "abc", [](rope* r) { rope_delete(r, 2, 2); }, "Out of bounds."},
        AssertCase{"DeleteHugeCount", "abc", [](rope* r) { rope_delete(r, 1, HX_NONE64); },
                   "Out of bounds."},
        AssertCase{"RemovePrefixTooLong", "abc", [](rope* r) { rope_remove_prefix(r, 4); },
                   "Not enough bytes."},
        AssertCase{"SubstringOfEmpty", "", [](rope* r) { rope_substring(r, 0, 0); },
                   "Index is too large."},
        AssertCase{"SubstringPastEnd", "abc", [](rope* r) { rope_substring(r, 3, 0); },
                   "Index is too large."},
        AssertCase{"SubstringTooLong", "abc", [](rope* r) { rope_substring(r, 1, 3); },
                   "Length too long."}),
    [](const ::testing::TestParamInfo<AssertCase>& info) { return std::string(info.param.name); });

TEST_F(RopeTest, Substring) {
  rope* r = rope_create("abc");
  // The largest length allowed from offset 1, as 1 + 2 reaches the end exactly; a length of 3 is
  // refused in the table above. The result is a separate rope that needs its own rope_destroy.
  rope* sub = rope_substring(r, 1, 2);
  EXPECT_EQ(content(sub), "bc");
  rope_destroy(sub);
  rope_destroy(r);
}

// A search and its expected offset.
struct FindCase {
  std::string text;
  std::function<u64(const rope*)> search;
  // An offset in bytes from the start, also for backward searches, or HX_NONE64 when nothing is
  // found.
  u64 expected;
};

class RopeFind : public RopeTest, public ::testing::WithParamInterface<FindCase> {};

TEST_P(RopeFind, FindsExpectedOffset) {
  rope* r = make(GetParam().text);
  EXPECT_EQ(GetParam().search(r), GetParam().expected);
  rope_destroy(r);
}

// "ab" occurs at offsets 0 and 3 with a NUL at 2, so the answer tells on which side of the NUL a
// search looked.
const std::string kWithNul("ab\0ab", 5);

// Without a name generator gtest numbers these cases, so a row inserted in the middle renames
// those after it. An empty needle matches at 0 going forward and at the length, 5, going backward.
// rope_find_char_from accepts a start equal to the length and finds nothing there. Unlike
// rope_find, rope_find_char can look for the NUL itself and finds it at 2.
INSTANTIATE_TEST_SUITE_P(
    Table, RopeFind,
    ::testing::Values(
        FindCase{"abxab", [](const rope* r) { return rope_find(r, "ab"); }, 0},
        FindCase{"abxab", [](const rope* r) { return rope_find_last(r, "ab"); }, 3},
        FindCase{"abxab", [](const rope* r) { return rope_find(r, "zz"); }, HX_NONE64},
        FindCase{"abxab", [](const rope* r) { return rope_find_last(r, "zz"); }, HX_NONE64},
        FindCase{"abxab", [](const rope* r) { return rope_find(r, ""); }, 0},
        FindCase{"abxab", [](const rope* r) { return rope_find_last(r, ""); }, 5},
        FindCase{"ab", [](const rope* r) { return rope_find_last(r, "abc"); }, HX_NONE64},
        // rope_find stops at the first NUL; the backward search at the last.
        FindCase{kWithNul, [](const rope* r) { return rope_find(r, "ab"); }, 0},
        FindCase{std::string("x\0ab", 4), [](const rope* r) { return rope_find(r, "ab"); },
                 HX_NONE64},
        FindCase{kWithNul, [](const rope* r) { return rope_find_last(r, "ab"); }, 3},
        FindCase{std::string("ab\0x", 4), [](const rope* r) { return rope_find_last(r, "ab"); },
                 HX_NONE64},
        FindCase{"abxab", [](const rope* r) { return rope_find_char(r, 'x'); }, 2},
        FindCase{"abxab", [](const rope* r) { return rope_find_char(r, 'q'); }, HX_NONE64},
        FindCase{"abxab", [](const rope* r) { return rope_find_char_from(r, 1, 'a'); }, 3},
        FindCase{"abxab", [](const rope* r) { return rope_find_char_from(r, 5, 'a'); }, HX_NONE64},
        FindCase{"abxab", [](const rope* r) { return rope_find_last_char(r, 'b'); }, 4},
        FindCase{kWithNul, [](const rope* r) { return rope_find_char(r, '\0'); }, 2}));

// Unlike rope_find, which misses "ab" in "x\0ab", rope_contains does not stop at a NUL, so a true
// answer here does not mean that rope_find gives an offset.
TEST_F(RopeTest, ContainsSearchesTheWholeLength) {
  rope* r = make(kWithNul);
  EXPECT_TRUE(rope_contains(r, "ab"));
  EXPECT_TRUE(rope_contains(r, ""));
  // The needle has 8 bytes and the rope 5, so this covers a needle that cannot fit.
  EXPECT_FALSE(rope_contains(r, "abababab"));
  rope_destroy(r);
  r = make(std::string("x\0yz", 4));
  EXPECT_TRUE(rope_contains(r, "yz"));
  rope_destroy(r);
}

TEST_F(RopeTest, EqualityAndOrder) {
  rope* abc = rope_create("Abc");
  rope* abc2 = rope_create("aBC");
  rope* ab = rope_create("ab");
  rope* abc3 = rope_create("abc");
  rope* empty = rope_create("");
  rope* high = rope_create("\xE9");
  // The last argument set to true ignores case; with false the same pair differs.
  EXPECT_TRUE(rope_equal(abc, abc2, true));
  EXPECT_FALSE(rope_equal(abc, abc2, false));
  EXPECT_TRUE(rope_equal_cstr(abc3, "abc"));
  EXPECT_FALSE(rope_equal_cstr(abc3, "ab"));
  EXPECT_TRUE(rope_equal_bytes(ab, "ab", 2));
  // A prefix sorts before the longer text. The results are compared with exactly -1, 0 and 1, not
  // just by sign.
  EXPECT_EQ(rope_compare(ab, abc3), -1);
  EXPECT_EQ(rope_compare(abc3, ab), 1);
  EXPECT_EQ(rope_compare(abc3, abc3), 0);
  EXPECT_EQ(rope_compare(empty, ab), -1);
  // 0xE9 is 233 as an unsigned byte and sorts after 'a' (97); as a signed char it would be -23 and
  // turn the result around.
  EXPECT_EQ(rope_compare(ab, high), -1);  // unsigned bytes
  for (rope* r : {abc, abc2, ab, abc3, empty, high}) rope_destroy(r);
}

TEST_F(RopeTest, TryExtendRefusedLeavesRopeUnchanged) {
  rope* r = rope_create("abc");
  const u64 limit = mb_get_memory_limit();
  // Sets the limit to what is in use right now, so the growth by 4096 bytes has no room left.
  mb_set_memory_limit(mb_get_allocated_bytes(nullptr));
  const bool extended = rope_try_extend(r, 4096);
  // Put back before any expectation runs, since the limit belongs to the allocator and not to this
  // rope; the second rope_try_extend and later tests need the old value.
  mb_set_memory_limit(limit);
  EXPECT_FALSE(extended);
  EXPECT_EQ(content(r), "abc");
  EXPECT_TRUE(rope_try_extend(r, 2));
  EXPECT_EQ(rope_length(r), 5u);
  rope_destroy(r);
}

TEST_F(RopeTest, VprintfAtCreatesWhenHandleIsNull) {
  rope* r = nullptr;
  // rope_vprintf_at takes a va_list, which only a variadic function can produce, hence this small
  // wrapper.
  auto format = [](rope** handle, u64 offset, const char* f, ...) {
    va_list args;
    va_start(args, f);
    rope_vprintf_at(handle, offset, f, args);
    va_end(args);
  };
  format(&r, 0, "%s", "abc");
  // Fatal, because the lines below read through the handle.
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(content(r), "abc");
  // Offset 1 keeps the "a" and replaces the rest, so "bc" gives way to "12345" and the length
  // becomes 6.
  format(&r, 1, "%d", 12345);
  EXPECT_EQ(content(r), "a12345");
  rope_destroy(r);
}

TEST_F(RopeTest, ObjectTableDumpShowsPrintableHead) {
  // 103 bytes in all, longer than the dumped head, so the cut shows in the output.
  rope* r = rope_create_printf("a\tb%s", std::string(100, 'z').c_str());
  char text[AS_TEXT_SIZE] = {};
  rope_ot_dump(r, text);
  // Of the first 65 bytes the tab is skipped: "ab" and 62 z's.
  EXPECT_EQ(std::string(text), "   \"ab" + std::string(62, 'z') + "\".\n");
  rope_destroy(r);
}

}  // namespace
