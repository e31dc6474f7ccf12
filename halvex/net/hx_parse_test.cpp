// Record parsers: primitives, field readers and the name/value reader, with
// hostile text.
#include "halvex/net/hx_parse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_istream.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"

namespace {

// Gives each test a fresh stream and counts memory blocks around it. The count after teardown must
// equal the one taken before the stream was made, so a rope, error stack or reader that a test
// forgets to free fails that test.
class ParseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the count is taken: a pool first made inside a test would otherwise look
    // like a leak in TearDown.
    es_free(es_create(ES_GENERAL, "The error-stack pool is made on first use."));
    blocks_ = mb_get_block_count(nullptr);
    is_ = is_create();
  }
  void TearDown() override {
    is_destroy(is_);
    EXPECT_EQ(mb_get_block_count(nullptr), blocks_);
  }
  // Keeps the text in a member so that the attached bytes outlive a temporary argument; they stay
  // in place until the next attach.
  void attach(const std::string& text) {
    text_ = text;
    is_attach_bytes(is_, reinterpret_cast<const u8*>(text_.data()), text_.size());
  }
  // Shows what a parser left unread. It drains the stream, so a second call without a new attach
  // gives "".
  std::string rest() {
    std::string r;
    while (!is_at_end(is_)) r += static_cast<char>(is_read(is_));
    return r;
  }
  // The first message of es ("" for success), freeing it.
  static std::string message(u64 es) {
    // Success is 0 and has no stack to read or free. For a failure the text is copied before
    // es_free, and es must not be used afterwards.
    if (!es) return "";
    std::string m = es_message(es, 0);
    EXPECT_EQ(es_code(es), ES_NO_CODE) << m;
    es_free(es);
    return m;
  }
  i_stream* is_ = nullptr;
  std::string text_;

 private:
  u64 blocks_ = 0;
};

// The rest column pins down where the stream stops. For 4294967296 the prefix 429496729 fits, and
// the final 6 would reach 2^32, so 6 is refused while still unread. In the 30-digit row 1234567890
// fits and the next digit does not, which leaves 20 characters.
TEST_F(ParseTest, Decimal) {
  struct {
    const char* input;
    u64 digits;
    const char* error;
    u64 value;
    const char* rest;
  } cases[] = {
      {"4294967295x", 0, "", 4294967295u, "x"},
      {"4294967296", 0, "Decimal number is too large (>=2^32) on line 1.", 0, "6"},
      {"123456789012345678901234567890", 0, "Decimal number is too large (>=2^32) on line 1.", 0,
       "12345678901234567890"},
      {"12", 3, "Not enough decimal digits (expecting 3 digits) on line 1.", 0, ""},
      {"12345", 3, "", 123, "45"},
      {"", 0, "Expecting a decimal digit on line 1.", 0, ""},
      {"x1", 0, "Expecting a decimal digit on line 1.", 0, "x1"},
      {"\x80", 0, "Expecting a decimal digit on line 1.", 0, "\x80"},
  };
  for (auto& c : cases) {
    attach(c.input);
    // Starts at a value that no row expects, so a success that failed to write the result would
    // show.
    u64 v = 99;
    EXPECT_EQ(message(pa_decimal(is_, c.digits, false, &v)), c.error) << c.input;
    if (!*c.error) {
      EXPECT_EQ(v, c.value) << c.input;
    }
    EXPECT_EQ(rest(), c.rest) << c.input;
  }
}

// Passes no_line as true, so these messages carry no line. The too-large row has nine digits
// because 0x100000000 is exactly 2^32, one more than eight digits can hold.
TEST_F(ParseTest, Hexadecimal) {
  struct {
    const char* input;
    u64 digits;
    u32 letter_case;
    const char* error;
    u64 value;
  } cases[] = {
      {"fF", 0, PA_CASE_MIXED, "", 0xFF},
      {"ff", 0, PA_CASE_LOWER, "", 0xFF},
      {"FF", 0, PA_CASE_LOWER, "Expecting a lower case hexadecimal digit.", 0},
      {"ff", 0, PA_CASE_UPPER, "Expecting an upper case hexadecimal digit.", 0},
      {"g", 0, PA_CASE_MIXED, "Expecting a mixed case hexadecimal digit.", 0},
      {"100000000", 0, PA_CASE_MIXED, "Hexadecimal number is too large (>=2^32).", 0},
      {"ab", 4, PA_CASE_LOWER,
       "Too few hexadecimal digits. Expecting (lower case) hexadecimal digits).", 0},
  };
  for (auto& c : cases) {
    attach(c.input);
    u64 v = 0;
    EXPECT_EQ(message(pa_hexadecimal(is_, c.digits, c.letter_case, true, &v)), c.error) << c.input;
    if (!*c.error) {
      EXPECT_EQ(v, c.value);
    }
  }
  // 7 is none of the three PA_CASE_ values, so the case argument itself must be refused, although
  // "1" is a digit in each case.
  attach("1");
  u64 v;
  EXPECT_EQ(hx::assertion_message([&] { es_free(pa_hexadecimal(is_, 0, 7, true, &v)); }),
            "Bad case argument.");
}

TEST_F(ParseTest, ExpectAndAlternatives) {
  // "a" and "b" match and stay consumed, so the message names only the unmatched "c" and the
  // stream stands at "x".
  attach("abx");
  EXPECT_EQ(message(pa_expect_string(is_, "abc", false)),
            "Expecting \"c\" (to complete \"abc\") on line 1.");
  EXPECT_EQ(rest(), "x");
  attach("");
  EXPECT_EQ(message(pa_expect_string(is_, "", false)), "");
  EXPECT_EQ(message(pa_expect_string(is_, "\"", true)), "Expecting \"\"\" (to complete \"\"\").");
  attach("\nq");
  EXPECT_EQ(message(pa_expect_newline(is_)), "");
  EXPECT_EQ(message(pa_expect_char(is_, 'z', false)), "Expecting \"z\" on line 2.");

  // Neither a valid choice here nor the failure value 0, so the values checked below must come
  // from the calls.
  u64 index = 9;
  // "ab" is complete after two characters and wins at once; "abc" would match too, but needs a
  // third.
  attach("abcd");
  EXPECT_EQ(message(pa_alt2(is_, "ab", "abc", false, &index)), "");
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(rest(), "cd");
  attach("z");
  EXPECT_EQ(message(pa_alt2(is_, "x", "y", false, &index)),
            "Expecting one of \"x\", \"y\" on line 1.");
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(rest(), "z");
  // "c" is complete after one character and wins although it is listed last. Without it, in the
  // next case, "ca" ends before "cab" is complete and has already ruled out "cb".
  attach("ca");
  EXPECT_EQ(message(pa_alt3(is_, "cab", "cb", "c", true, &index)), "");
  EXPECT_EQ(index, 3u);
  attach("ca");
  EXPECT_EQ(message(pa_alt2(is_, "cab", "cb", true, &index)), "Expecting one of \"cab\", \"cb\".");
  // Eleven entries, so that a count of 11 stays inside the array; 1 and 11 are the values just
  // outside the permitted 2 to 10.
  const char* many[11] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"};
  EXPECT_EQ(hx::assertion_message([&] { es_free(pa_alt(is_, 1, many, true, &index)); }),
            "pa_alt: Too few alternatives.");
  EXPECT_EQ(hx::assertion_message([&] { es_free(pa_alt(is_, 11, many, true, &index)); }),
            "pa_alt: Too many alternatives.");
}

// A stream cannot go back, so a mismatch has to keep the longest part that may still begin the
// literal. In "abababc!" the search for "ababc" has matched "abab" when "a" arrives instead of
// "c"; it must go on from "aba", as restarting from nothing would miss the match.
TEST_F(ParseTest, SkipToFindsOverlappingPrefixes) {
  struct {
    const char *input, *literal;
    bool found;
    const char* rest;
  } cases[] = {
      {"aab", "ab", true, ""}, {"aaabz", "aab", true, "z"}, {"abababc!", "ababc", true, "!"},
      {"xyz", "q", false, ""}, {"", "a", false, ""},        {"abc", "", true, "abc"},
  };
  for (auto& c : cases) {
    attach(c.input);
    EXPECT_EQ(pa_skip_to(is_, c.literal), c.found) << c.input;
    EXPECT_EQ(rest(), c.rest) << c.input;
  }
  attach("  \n x");
  pa_skip_space(is_);
  EXPECT_EQ(rest(), "x");
}

TEST_F(ParseTest, FieldReaders) {
  attach("");
  rope* slot = nullptr;
  bool flag = false;
  u32 n = 0;
  rope *yes = rope_create("yes"), *no = rope_create("NO"), *maybe = rope_create("maybe");
  EXPECT_EQ(message(pa_field_yes_no(is_, false, &slot, &flag, yes)), "");
  EXPECT_TRUE(flag);
  // The slot still holds the rope from the first call, and that alone marks the field as seen.
  EXPECT_EQ(message(pa_field_yes_no(is_, false, &slot, &flag, no)),
            "Error on line 1, field has already appeared in this record.");
  // The rope belongs to the caller, and the slot must be NULL again before the field can be
  // accepted a second time.
  rope_destroy(slot);
  slot = nullptr;
  EXPECT_EQ(message(pa_field_yes_no(is_, false, &slot, &flag, no)), "");
  EXPECT_FALSE(flag);
  rope_destroy(slot);
  slot = nullptr;
  EXPECT_EQ(message(pa_field_yes_no(is_, true, &slot, &flag, maybe)),
            "Error, field must have a value of either \"Yes\" or \"No\".");
  rope_destroy(slot);

  // "unlimited" is a number only to the reader that allows it; the plain one treats it as a
  // malformed constant.
  struct {
    const char* value;
    bool unlimited;
    const char* error;
    u32 result;
  } numbers[] = {
      {"unlimited", true, "", 0xFFFFFFFF},
      {"42", false, "", 42},
      {"unlimited", false, "Bad decimal constant.", 0},
      {"99999999999999999999999999999", true, "Decimal constant is too large.", 0},
  };
  for (auto& c : numbers) {
    slot = nullptr;
    rope* v = rope_create(c.value);
    u64 es = c.unlimited ? pa_field_u32_unlimited(is_, false, &slot, &n, v)
                         : pa_field_u32(is_, false, &slot, &n, v);
    EXPECT_EQ(message(es), c.error) << c.value;
    if (!*c.error) {
      EXPECT_EQ(n, c.result);
    }
    rope_destroy(slot);
    rope_destroy(v);
  }
  // An octal escape takes at most three digits, so this is '1', NUL, '2'. The length is given
  // because a C string would end after the '1' and read as a valid number.
  rope* nul = rope_create_bytes("1\0002", 3);
  slot = nullptr;
  EXPECT_EQ(message(pa_field_u32(is_, false, &slot, &n, nul)), "Bad decimal constant.");
  rope_destroy(slot);
  rope_destroy(nul);

  struct {
    const char* value;
    bool pattern_ok, address_ok;
  } ips[] = {
      {"10.1.*.*/16", false, true}, {"10.1.2.300", true, false}, {"fe80::/10", true, true},
      {"host", false, true},        {"*", true, true},           {"10.1.2.3", true, true},
  };
  for (auto& c : ips) {
    rope* v = rope_create(c.value);
    slot = nullptr;
    u64 es = pa_field_ip_pattern(is_, true, &slot, v);
    EXPECT_EQ(es == 0, c.pattern_ok) << c.value;
    if (es) {
      EXPECT_EQ(message(es), "Invalid IP address specification.");
    }
    rope_destroy(slot);
    slot = nullptr;
    es = pa_field_ip_address(is_, true, &slot, v);
    EXPECT_EQ(es == 0, c.address_ok) << c.value;
    // Looks at both ends of the stack, which message() cannot do: the cause comes first and the
    // context last. The context names its line even though no_line is true.
    if (es) {
      EXPECT_STREQ(es_message(es, 0), "IPv4 field value is greater than 255.");
      EXPECT_STREQ(es_message(es, es_count(es) - 1), "Parsing error on line 1.");
      es_free(es);
    }
    rope_destroy(slot);
    rope_destroy(v);
  }
  rope_destroy(yes);
  rope_destroy(no);
  rope_destroy(maybe);
}

u64 lookup_field(const char* name) {
  if (std::strcmp(name, "size") == 0) return 1;
  if (std::strcmp(name, "name") == 0) return 2;
  return HX_NONE64;
}

TEST_F(ParseTest, NameValueFields) {
  attach("# comment\n  size = 10  \nname=x y\t\nother = 3\nsize = 11\n");
  parse_name_value* p = parse_name_value_create(is_, lookup_field, 4);
  parse_name_value_set_separator(p, '=');
  EXPECT_EQ(parse_name_value_get_reader(p), is_);
  rope *name = rope_create(nullptr), *value = rope_create(nullptr);
  struct {
    const char *name, *value;
    u64 id;
  } fields[] = {{"size", "10", 1}, {"name", "x y", 2}, {"other", "3", HX_NONE64}};
  for (auto& f : fields) {
    parse_name_value_skip_comments(is_);
    u64 id = 0;
    ASSERT_EQ(message(parse_name_value_read_field(p, name, value, &id)), "");
    EXPECT_STREQ(rope_cstr(name), f.name);
    EXPECT_STREQ(rope_cstr(value), f.value);
    EXPECT_EQ(id, f.id);
  }
  EXPECT_EQ(parse_name_value_get_field_line(p, 1), 2u);
  EXPECT_EQ(parse_name_value_get_field_line(p, 2), 3u);
  // No field with id 7 was read, and 0 cannot be confused with a real line because lines count
  // from 1.
  EXPECT_EQ(parse_name_value_get_field_line(p, 7), 0u);
  parse_name_value_skip_comments(is_);
  u64 id;
  EXPECT_EQ(message(parse_name_value_read_field(p, name, value, &id)),
            "Field size on line 5 has been specified twice.");
  parse_name_value_skip_comments(is_);
  EXPECT_EQ(message(parse_name_value_read_field(p, name, value, &id)),
            "Expecting a name and a value on line 6.");

  struct {
    const char *input, *error;
  } bad[] = {
      {"size 10", "Tuple separator not found on line 1."},
      {"size =  \n", "Expecting a value after the name on line 1."},
      {"size", "Tuple separator not found on line 1."},
      {"size=", "Expecting a value after the name on line 1."},
      {"", "Expecting a name and a value on line 1."},
  };
  for (auto& b : bad) {
    // A new reader has no fields recorded, so "size" in one row cannot count as a repeat in the
    // next.
    parse_name_value* q = parse_name_value_create(is_, lookup_field, 1);
    parse_name_value_set_separator(q, '=');
    attach(b.input);
    EXPECT_EQ(message(parse_name_value_read_field(q, name, value, &id)), b.error) << b.input;
    parse_name_value_destroy(q);
  }
  rope_destroy(name);
  rope_destroy(value);
  parse_name_value_destroy(p);
}

TEST_F(ParseTest, NameValuePairs) {
  rope *name = rope_create(nullptr), *value = rope_create(nullptr);
  rope* text = rope_create("# only a comment\n\n  key  some value \t\nlonely\n");
  parse_name_value_attach(is_, text);
  // No skip is called first: read_pair itself passes the comment, the blank line and the
  // indentation.
  ASSERT_EQ(message(parse_name_value_read_pair(is_, true, name, value)), "");
  EXPECT_STREQ(rope_cstr(name), "key");
  EXPECT_STREQ(rope_cstr(value), "some value");
  u64 es = parse_name_value_read_pair(is_, true, name, value);
  ASSERT_NE(es, 0u);
  EXPECT_STREQ(es_message(es, 0), "Expecting a value after the name on this line.");
  EXPECT_STREQ(es_message(es, 1), "Error on line 4.");
  es_free(es);
  parse_name_value_skip_comments(is_);
  EXPECT_EQ(message(parse_name_value_read_pair(is_, false, name, value)),
            "Expecting a name and a value.");
  attach("# whole line\nx");
  parse_name_value_skip_comments(is_);
  EXPECT_EQ(rest(), "x");
  // The comment and blanks before the word are skipped before either literal is compared.
  attach("  # c\n  Yes");
  EXPECT_EQ(message(parse_name_value_expect_either(is_, "No", "Yes", false)), "");
  attach("# c\n  ab");
  EXPECT_EQ(message(parse_name_value_expect(is_, "abc", false)),
            "Expecting \"c\" (to complete \"abc\") on line 2.");
  rope_destroy(text);
  rope_destroy(name);
  rope_destroy(value);
}

}  // namespace
