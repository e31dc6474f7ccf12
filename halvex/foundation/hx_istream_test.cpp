// Input streams: positions, the end, messages, chaining and echo.
#include "halvex/foundation/hx_istream.h"

#include <gtest/gtest.h>

#include <string>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"

namespace {

// The fixture gives each test a fresh stream and compares the block count before and after, so a
// test fails when it leaves a stream, rope or other counted block behind.
class IStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creating and freeing one error makes the pool exist before the count is taken. Without this,
    // a pool first made inside a test would look like a leak in TearDown.
    es_free(es_create(ES_GENERAL, "The error-stack pool is made on first use."));
    blocks_ = mb_get_block_count(nullptr);
    is_ = is_create();
  }
  void TearDown() override {
    is_destroy(is_);
    EXPECT_EQ(mb_get_block_count(nullptr), blocks_);
  }
  i_stream* is_ = nullptr;

 private:
  u64 blocks_ = 0;
};

TEST_F(IStreamTest, EmptyInputIsAtItsEndAtOnce) {
  is_attach_string(is_, "");
  EXPECT_TRUE(is_at_end(is_));
  // The end shows as the end character, 0 by default, from is_peek but as 256 from is_peek_or_end.
  // No byte has the value 256, so only the second call tells the end from a NUL in the data.
  EXPECT_EQ(is_peek(is_), 0);
  EXPECT_EQ(is_peek_or_end(is_), 256);
  EXPECT_TRUE(is_at_separator(is_));
  EXPECT_FALSE(is_at_blank_or_newline(is_));
  is_advance(is_);
  EXPECT_EQ(is_position(is_), 0u);
}

TEST_F(IStreamTest, LinesAndColumns) {
  is_attach_string(is_, "ab\ncd");
  // After each read: line, column, position.
  struct {
    char c;
    u64 line, column, position;
  } steps[] = {{'a', 1, 2, 1}, {'b', 1, 3, 2}, {'\n', 2, 1, 3}, {'c', 2, 2, 4}, {'d', 2, 3, 5}};
  for (auto& s : steps) {
    EXPECT_EQ(is_read(is_), s.c);
    EXPECT_EQ(is_line_number(is_), s.line) << s.c;
    EXPECT_EQ(is_column(is_), s.column) << s.c;
    EXPECT_EQ(is_position(is_), s.position) << s.c;
  }
  EXPECT_TRUE(is_at_end(is_));
}

TEST_F(IStreamTest, EndCharacterReplacesTheCurrentOneAtTheEnd) {
  is_attach_string(is_, "x");
  EXPECT_EQ(is_advance_peek(is_), 0);
  // The value returned is the end character in force until now, still the default 0.
  EXPECT_EQ(is_set_end_char(is_, ';'), 0);
  EXPECT_EQ(is_peek(is_), ';');
  EXPECT_EQ(is_get_end_char(is_), ';');
  EXPECT_EQ(is_peek_or_end(is_), 256);
}

TEST_F(IStreamTest, TwentyFirstMessageIsCountedNotStored) {
  is_attach_string(is_, "abc");
  is_advance(is_);
  for (int i = 1; i <= 21; i++) is_message(is_, ("m" + std::to_string(i)).c_str());
  EXPECT_EQ(is_message_count(is_), 21u);
  // Message 20 is the last one kept. Number 21 is within the count but not stored, and 22 exceeds
  // both limits yet reports the count, so the count is checked first.
  const is_message_record* m = is_gms(is_, 20);
  EXPECT_STREQ(rope_cstr(m->text), "m20");
  EXPECT_EQ(m->column, 2u);
  EXPECT_EQ(m->position, 1u);
  EXPECT_EQ(hx::assertion_message([&] { is_gms(is_, 21); }),
            "is_gms: Message number is not in [1,IS_MAXMS].");
  EXPECT_EQ(hx::assertion_message([&] { is_gms(is_, 22); }),
            "is_gms: Message number is not in [1,n].");
  EXPECT_EQ(hx::assertion_message([&] { is_drm(is_); }), "is_drm: At least one message present.");
}

TEST_F(IStreamTest, DisabledMessagesAreCountedOnly) {
  is_attach_string(is_, "a");
  // Disabling has to come before the first message, since is_drm asserts once one is present, as
  // the previous test shows.
  is_drm(is_);
  is_message(is_, "x");
  EXPECT_EQ(is_message_count(is_), 1u);
  EXPECT_EQ(hx::assertion_message([&] { is_gms(is_, 1); }), "is_gms: Messages are disabled.");
}

TEST_F(IStreamTest, ChainedStreamReadsAndForwardsMessages) {
  i_stream* inner = is_create();
  is_attach_string(inner, "hi\nyo");
  is_attach_stream(is_, inner);
  std::string got;
  while (!is_at_end(is_)) got += static_cast<char>(is_read(is_));
  EXPECT_EQ(got, "hi\nyo");
  is_message(is_, "late");
  EXPECT_EQ(is_message_count(inner), 1u);
  EXPECT_STREQ(rope_cstr(is_gms(inner, 1)->text), "late");
  // The outer stream lets go of the inner one before the inner one is destroyed.
  is_detach(is_);
  is_destroy(inner);
}

TEST_F(IStreamTest, EchoGetsEachCharacterOnce) {
  o_stream* echo = os_create();
  rope* seen = rope_create(nullptr);
  os_attach_rope(echo, seen);
  is_attach_string(is_, "abc");
  is_con(is_, echo);
  EXPECT_TRUE(is_is_connected(is_, echo));
  for (int i = 0; i < 3; i++) {
    // Peeking twice before each advance shows that a repeated look does not echo again, and the
    // peek after the loop shows that the end character is not echoed.
    is_peek(is_);
    is_peek(is_);
    is_advance(is_);
  }
  is_peek(is_);
  EXPECT_STREQ(rope_cstr(seen), "abc");
  EXPECT_EQ(hx::assertion_message([&] { is_con(is_, echo); }),
            "is_con: An output stream is already connected.");
  EXPECT_EQ(hx::assertion_message([&] { is_dis(is_, nullptr); }),
            "is_dis: Output stream is not connected.");
  is_dis(is_, echo);
  os_destroy(echo);
  rope_destroy(seen);
}

TEST_F(IStreamTest, RopeAndBytesMayHoldNul) {
  const u8 bytes[] = {'a', 0, 'b'};
  is_attach_bytes(is_, bytes, 3);
  EXPECT_EQ(is_read(is_), 'a');
  // This 0 is the data byte itself, since the end would give 256.
  EXPECT_EQ(is_peek_or_end(is_), 0);
  is_advance(is_);
  EXPECT_EQ(is_read(is_), 'b');
  EXPECT_TRUE(is_at_end(is_));
  rope* r = rope_create("q");
  is_attach_rope(is_, r);
  EXPECT_EQ(is_read(is_), 'q');
  EXPECT_TRUE(is_at_end(is_));
  rope_destroy(r);
  EXPECT_EQ(hx::assertion_message([&] { is_att(is_, nullptr, nullptr, 0); }),
            "is_att: Function pointer is NULL!");
}

}  // namespace
