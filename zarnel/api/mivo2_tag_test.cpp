/*
 * Tests tag creation, both hexadecimal conversions and the internal tag length check. The fixture
 * brings the API up before each test and takes it down after. One Message serves several calls in
 * a test: its out() frees the previous text first, so str() shows what the latest call given
 * m.out() left. Most tests pair an accepted call with rejected ones and compare the exact message,
 * so rewording a message in the API breaks them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zarnel/api/mivo2.h"
#include "zarnel/api/mivo2_frame.h"
#include "zarnel/api/mivo2_testing.h"
#include "zarnel/base/zn_error.h"

using mivo2_testing::Message;

namespace {

// A failed assertion in SetUp makes GoogleTest skip the test body but still run TearDown, which is
// why TearDown asks whether the API is initialised before finalising it.
class Tags : public ::testing::Test {
 protected:
  void SetUp() override {
    Message m;
    ASSERT_EQ(mivo2_initialize(nullptr, m.out()), MIVO2_SUCCESS);
  }
  void TearDown() override { mivo2_testing::finalise_if_initialised(); }
};

TEST_F(Tags, CreateUpTo255Bytes) {
  Message m;
  _mivo2_tag_t* tag = nullptr;
  ASSERT_EQ(mivo2_tag_create(&tag, 255, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(tag[0], 255);
  EXPECT_EQ(mivo2_tag_destroy(tag, m.out()), MIVO2_SUCCESS);
  // Starts as null so that the check after the rejected call can show the output pointer was not
  // written.
  _mivo2_tag_t* none = nullptr;
  EXPECT_EQ(mivo2_tag_create(&none, 256, m.out()), MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(),
            "mivo2_tag_create() failed: Tag length too large, maximum 255 bytes, 256 requested.");
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(mivo2_tag_destroy(nullptr, m.out()), MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(), "mivo2_tag_destroy() failed: Parameter \"p_tag\" is NULL.");
}

TEST_F(Tags, ToText) {
  Message m;
  _mivo2_tag_t* tag = nullptr;
  ASSERT_EQ(mivo2_tag_create(&tag, 20, m.out()), MIVO2_SUCCESS);
  // The content runs from 0xA0 to 0xB3 (0xA0 + 19). Each byte has a letter as its high digit, so
  // the expected text also pins the output to upper case.
  for (int i = 0; i < 20; i++) tag[1 + i] = static_cast<u8>(0xA0 + i);
  // Two characters more than the 40 digits, filled with a marker that is no hexadecimal digit, so
  // a write past the end shows up at text[40].
  char text[42];
  std::memset(text, '#', sizeof text);
  m.reset();
  ASSERT_EQ(mivo2_tag_to_ascii(tag, text, 40, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(m.p, nullptr);
  EXPECT_EQ(std::string(text, 40), "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3");
  EXPECT_EQ(text[40], '#');  // nothing beyond is touched
  // One below the minimum of 40, the nearest size that must be refused.
  EXPECT_EQ(mivo2_tag_to_ascii(tag, text, 39, m.out()), MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(),
            "mivo2_tag_to_ascii() failed: ASCII output buffer too short, require at least 40 "
            "bytes.");
  EXPECT_EQ(mivo2_tag_to_ascii(tag, nullptr, 40, m.out()), MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(), "mivo2_tag_to_ascii() failed: Parameter \"p_ascii\" is NULL.");
  mivo2_tag_destroy(tag, nullptr);
}

TEST_F(Tags, EmptyTag) {
  Message m;
  _mivo2_tag_t* tag = nullptr;
  ASSERT_EQ(mivo2_tag_create(&tag, 0, m.out()), MIVO2_SUCCESS);
  // With length 0 the required size is 0 and the size check passes, yet the pointer must still be
  // non-null. The marker shows that nothing is written.
  char text[1] = {'#'};
  EXPECT_EQ(mivo2_tag_to_ascii(tag, text, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(text[0], '#');
  EXPECT_EQ(mivo2_ascii_to_tag("", 0, tag, m.out()), MIVO2_SUCCESS);
  mivo2_tag_destroy(tag, nullptr);
}

TEST_F(Tags, FromText) {
  // The tag made below has 2 bytes and so needs 4 digits: 3 are too short, 6 too long, and the
  // last case has the right length but a bad digit. The first case mixes lower and upper case, and
  // both are accepted.
  const struct {
    const char* text;
    const char* message;  // NULL: success
  } cases[] = {
      {"0a1B", nullptr},
      {"0a1", "mivo2_ascii_to_tag() failed: Input length too short, require 4 bytes."},
      {"0a1B2c", "mivo2_ascii_to_tag() failed: Input length too long, require 4 bytes."},
      {"0g1B", "mivo2_ascii_to_tag() failed: Value must consist only of hexadecimal digits."},
  };
  Message m;
  _mivo2_tag_t* tag = nullptr;
  ASSERT_EQ(mivo2_tag_create(&tag, 2, m.out()), MIVO2_SUCCESS);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Refilled for each case, because the tag is shared: otherwise the 0x0A and 0x1B written by
    // the first case would still be there, and the unchanged checks would fail.
    tag[1] = 0x55;
    tag[2] = 0x66;
    const mivo2_error_t rc =
        mivo2_ascii_to_tag(c.text, static_cast<uint32_t>(std::strlen(c.text)), tag, m.out());
    if (c.message == nullptr) {
      EXPECT_EQ(rc, MIVO2_SUCCESS);
      EXPECT_EQ(m.p, nullptr);
      EXPECT_EQ(tag[1], 0x0A);
      EXPECT_EQ(tag[2], 0x1B);
    } else {
      EXPECT_EQ(rc, MIVO2_ERROR_INVALID_ARGUMENT);
      EXPECT_EQ(m.str(), c.message);
      EXPECT_EQ(tag[1], 0x55);  // unchanged
      EXPECT_EQ(tag[2], 0x66);
    }
  }
  // Exactly the given length is read: no terminator needed.
  const char unterminated[4] = {'F', 'F', '0', '0'};
  EXPECT_EQ(mivo2_ascii_to_tag(unterminated, 4, tag, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(tag[1], 0xFF);
  mivo2_tag_destroy(tag, nullptr);
}

TEST_F(Tags, TagLengthTest) {
  // Built by hand instead of through mivo2_tag_create: length byte 2, then two content bytes. It
  // lives on the stack and must not be passed to mivo2_tag_destroy.
  _mivo2_tag_t tag[3] = {2, 0, 0};
  EXPECT_EQ(check_tag_length_internal(tag, 2), 0u);
  u64 es = check_tag_length_internal(tag, 20);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), static_cast<u32>(ZN_ERROR_TAG_LENGTH));
  EXPECT_STREQ(es_message(es, 0),
               "The specified tag was an incorrect length. Expected 20 characters.");
  mivo2_error_t code = 0;
  Message m;
  // The internal code ZN_ERROR_TAG_LENGTH has to come out as the public code
  // MIVO2_ERROR_INVALID_TAG.
  error_from_stack_internal(es, "mivo2_store_tag", &code, m.out());
  EXPECT_EQ(code, MIVO2_ERROR_INVALID_TAG);
  // A null tag is told apart from one of the wrong length by its own code and message.
  es = check_tag_length_internal(nullptr, 20);
  EXPECT_EQ(es_code(es), static_cast<u32>(ZN_ERROR_INVALID_ARGUMENT));
  EXPECT_STREQ(es_message(es, 0), "NULL tag passed.");
  es_free(es);
}

}  // namespace
