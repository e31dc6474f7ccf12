/*
 * Tests the setting record in its byte form and in memory. Fixed byte sequences pin the serialised
 * layout in both directions, a table of damaged inputs pins the messages and the number of bytes
 * consumed, and random buffers check that the reader stays within its count. The tests share a
 * self-finalising record and two helpers, one that writes a record to a vector and one that turns
 * a raised error into a list of messages, where an empty list means success.
 */
#include "zarnel/settings/zn_setting.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"

namespace {

// A live record that finalises itself.
struct Record {
  zn_setting r;
  Record() { zn_setting_init(&r); }
  ~Record() { zn_setting_finalise(&r); }
};

// Sizes the buffer from zn_setting_serialised_size and then expects the cursor to stop exactly at
// its end, so every use also checks that the size function and the writer agree.
std::vector<u8> serialise(const zn_setting* record) {
  std::vector<u8> bytes(zn_setting_serialised_size(record));
  u8* cursor = bytes.data();
  zn_setting_serialise(record, &cursor);
  EXPECT_EQ(cursor, bytes.data() + bytes.size());
  return bytes;
}

// Reads one record; on a raise returns its messages, oldest first.
std::vector<std::string> read(zn_setting* record, const std::vector<u8>& bytes, u64* consumed,
                              u32* code = nullptr) {
  const u8* cursor = bytes.data();
  u64 remaining = bytes.size();
  std::vector<std::string> messages;
  try {
    zn_setting_deserialise(record, &cursor, &remaining);
  } catch (hx::ErrorStack& e) {
    if (code != nullptr) *code = e.code();
    // The messages are copied into strings because the exception, and the stack reached through
    // it, end with the handler.
    for (u64 i = 0; i < es_count(e.es()); i++) messages.push_back(es_message(e.es(), i));
  }
  *consumed = bytes.size() - remaining;
  // Consumption is worked out from the remaining count alone, so the cursor is checked separately
  // to lie within the buffer.
  EXPECT_LE(static_cast<u64>(cursor - bytes.data()), bytes.size());
  return messages;
}

TEST(Setting, IntegerRecordGoldenBytesAndRoundTrip) {
  Record a, b;
  zn_setting_set_integer(&a.r, 2, 8192);
  // Kind word, id 2, value 8192 = 0x2000, each big-endian.
  const std::vector<u8> golden = {0x06, 0x20, 0x1E, 0x89, 0x00, 0x00, 0x00, 0x02,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00};
  EXPECT_EQ(serialise(&a.r), golden);
  u64 consumed = 0;
  EXPECT_TRUE(read(&b.r, golden, &consumed).empty());
  EXPECT_EQ(consumed, 16u);
  EXPECT_TRUE(zn_setting_equal(&a.r, &b.r));

  // A negative value is written in two's complement over all 8 bytes: -2 ends in FE with FF before
  // it. Reading it back shows that joining two 32-bit halves keeps the sign.
  zn_setting_set_integer(&a.r, 90, -2);
  const std::vector<u8> minus_two = {0x06, 0x20, 0x1E, 0x89, 0x00, 0x00, 0x00, 0x5A,
                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
  EXPECT_EQ(serialise(&a.r), minus_two);
  EXPECT_TRUE(read(&b.r, minus_two, &consumed).empty());
  EXPECT_EQ(b.r.value, -2);
}

// Covers both ends of the length range. An empty text still takes 12 bytes for kind, id and
// length, and the longest one takes 12 + 4095 = 4107.
TEST(Setting, StringRecordsRoundTrip) {
  Record a, b;
  zn_setting_set_string(&a.r, 178, "", 0);
  const std::vector<u8> empty = {0x07, 0x41, 0x0E, 0x5C, 0x00, 0x00,
                                 0x00, 0xB2, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(serialise(&a.r), empty);
  u64 consumed = 0;
  EXPECT_TRUE(read(&b.r, empty, &consumed).empty());
  EXPECT_EQ(consumed, 12u);
  EXPECT_TRUE(zn_setting_equal(&a.r, &b.r));

  // The quote is stored as a plain byte with no escaping, so the length word is 3. Record b held
  // an empty text from the read above and must now hold the new one.
  zn_setting_set_string(&a.r, 186, "a\"b", 3);
  const std::vector<u8> text = {0x07, 0x41, 0x0E, 0x5C, 0x00, 0x00, 0x00, 0xBA,
                                0x00, 0x00, 0x00, 0x03, 'a',  '"',  'b'};
  EXPECT_EQ(serialise(&a.r), text);
  EXPECT_TRUE(read(&b.r, text, &consumed).empty());
  EXPECT_TRUE(zn_setting_equal(&a.r, &b.r));

  std::string longest(ZN_SETTING_STRING_MAX, 'x');
  zn_setting_set_string(&a.r, 176, longest.data(), longest.size());
  EXPECT_EQ(zn_setting_serialised_size(&a.r), 4107u);
  std::vector<u8> bytes = serialise(&a.r);
  EXPECT_TRUE(read(&b.r, bytes, &consumed).empty());
  EXPECT_EQ(b.r.text, longest);
}

// Each case stops the reader at a different step. The consumed count covers the steps that got
// their bytes: the integer cut to 15 bytes has used 8 for kind and id, and the 7 left stay in the
// count.
TEST(Setting, RefusedInput) {
  struct Case {
    const char* what;
    std::vector<u8> bytes;
    std::vector<std::string> messages;
    u64 consumed;
  };
  const std::vector<Case> cases = {
      {"integer record of 15 bytes",
       {0x06, 0x20, 0x1E, 0x89, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0x20},
       {"Want 8 bytes, only have 7.", "Not enough data to contain the setting's integer value.",
        "Error deserializing setting."},
       8},
      {"nothing at all",
       {},
       {"Want 4 bytes, only have 0.", "Not enough data to contain the setting's magic.",
        "Error deserializing setting."},
       0},
      {"no id",
       {0x07, 0x41, 0x0E, 0x5C, 0},
       {"Want 4 bytes, only have 1.", "Not enough data to contain the setting's field.",
        "Error deserializing setting."},
       4},
      {"unknown kind",
       {0x06, 0x20, 0x1E, 0x8A, 0, 0, 0, 2},
       {"Invalid setting magic 0x6201e8a.", "Error deserializing setting."},
       4},
      {"no length",
       {0x07, 0x41, 0x0E, 0x5C, 0, 0, 0, 0xB2, 0, 0},
       {"Want 4 bytes, only have 2.", "Not enough data to contain the setting's string length.",
        "Error deserializing setting."},
       8},
      {"length 4096 before any text byte",
       {0x07, 0x41, 0x0E, 0x5C, 0, 0, 0, 0xB2, 0, 0, 0x10, 0x00},
       {"Setting string length of 4096 is greater than the maximum supported length.",
        "Error deserializing setting."},
       12},
      {"text cut short",
       {0x07, 0x41, 0x0E, 0x5C, 0, 0, 0, 0xB2, 0, 0, 0, 3, 'a', 'b'},
       {"Want 3 bytes, only have 2.", "Not enough data to contain the setting's string value.",
        "Error deserializing setting."},
       12},
  };
  for (const Case& c : cases) {
    Record record;
    // Starts from a filled record, so each refused read works on one that already holds an integer
    // and an id.
    zn_setting_set_integer(&record.r, 7, 77);
    u64 consumed = 0;
    u32 code = 0;
    EXPECT_EQ(read(&record.r, c.bytes, &consumed, &code), c.messages) << c.what;
    EXPECT_EQ(code, 8u) << c.what;
    EXPECT_EQ(consumed, c.consumed) << c.what;
  }
}

// The fields are stored step by step and not rolled back. Here kind and id take 8 of the 10 bytes,
// so the id becomes 2, while the value needs 8 bytes, finds 2 and stays 77. A caller must not use
// a record after a failed read as if it were unchanged.
TEST(Setting, FailedReadKeepsTheFieldsItDidNotReach) {
  Record record;
  zn_setting_set_integer(&record.r, 7, 77);
  u64 consumed = 0;
  read(&record.r, {0x06, 0x20, 0x1E, 0x89, 0, 0, 0, 2, 0, 0}, &consumed);
  EXPECT_EQ(record.r.id, 2u);
  EXPECT_EQ(record.r.value, 77);
}

// Each pair differs in one respect at a time, with an equal pair after it to show that the
// difference was the cause.
TEST(Setting, Equality) {
  Record a, b;
  zn_setting_set_integer(&a.r, 178, 0);
  zn_setting_set_string(&b.r, 178, "", 0);
  EXPECT_FALSE(zn_setting_equal(&a.r, &b.r)) << "kinds differ";
  zn_setting_set_integer(&b.r, 178, 0);
  EXPECT_TRUE(zn_setting_equal(&a.r, &b.r));
  zn_setting_set_integer(&b.r, 177, 0);
  EXPECT_FALSE(zn_setting_equal(&a.r, &b.r)) << "ids differ";
  zn_setting_set_string(&a.r, 178, "ab", 2);
  // The explicit length of 3 makes the zero byte part of the text. Comparison goes by length and
  // content, so this is not equal to "ab" as it would be for C strings.
  zn_setting_set_string(&b.r, 178, "ab\0", 3);
  EXPECT_FALSE(zn_setting_equal(&a.r, &b.r)) << "lengths differ";
  zn_setting_set_string(&b.r, 178, "ab", 2);
  EXPECT_TRUE(zn_setting_equal(&a.r, &b.r));
}

TEST(Setting, Assertions) {
  Record a, b;
  // Both records are fresh, with kind 0 and the same id, so they pass the first comparison and
  // reach the assertion about the kind.
  EXPECT_EQ(hx::assertion_message([&] { zn_setting_equal(&a.r, &b.r); }),
            "Unhandled setting type 0.");
  EXPECT_EQ(zn_setting_serialised_size(&a.r), 0u);
  std::string too_long(ZN_SETTING_STRING_MAX + 1, 'x');
  EXPECT_EQ(hx::assertion_message(
                [&] { zn_setting_set_string(&a.r, 176, too_long.data(), too_long.size()); }),
            "String setting value is too large.");
  // Zeroed and never initialised, so both guard words are wrong. The first message shows that mag1
  // is looked at before mag2; only after mag1 is put right does mag2 get reported.
  zn_setting broken = {};
  EXPECT_EQ(hx::assertion_message([&] { zn_setting_check(&broken); }), "Setting mag1.");
  broken.mag1 = ZN_SETTING_MAG1;
  EXPECT_EQ(hx::assertion_message([&] { zn_setting_check(&broken); }), "Setting mag2.");
}

// Whatever the bytes, the reader stays inside the count it was given (the
// sanitizer trees watch the reads) and either reads a record or raises.
TEST(Setting, RandomBytesNeverReadPastTheRemainingCount) {
  // The fixed seed gives the same buffers in each run, so a failing round can be repeated.
  std::mt19937_64 random(23);
  const u32 kinds[] = {ZN_SETTING_INTEGER, ZN_SETTING_STRING};
  for (int round = 0; round < 20000; round++) {
    u64 size = random() % 40;
    // Each buffer is its own allocation, exactly `size` bytes long.
    std::vector<u8> bytes(size);
    for (u8& b : bytes) b = static_cast<u8>(random());
    // Random bytes would almost never form a known kind word, and nearly all rounds would end at
    // the first check. About three in four buffers of 4 bytes or more therefore get a valid one.
    if (size >= 4 && random() % 4 != 0) {
      u32 kind = kinds[random() % 2];
      for (int i = 0; i < 4; i++) bytes[i] = static_cast<u8>(kind >> (24 - 8 * i));
      // Clears the upper half of the length word. A fully random length is nearly always above
      // 4095 and refused at once; with at most 65535 about one in 16 passes that limit and goes on
      // to the text step.
      if (kind == ZN_SETTING_STRING && size >= 12 && random() % 2 == 0) bytes[8] = bytes[9] = 0;
    }
    Record record;
    u64 consumed = 0;
    std::vector<std::string> messages = read(&record.r, bytes, &consumed);
    ASSERT_LE(consumed, size);
    if (messages.empty()) {
      // A record that was accepted must account for exactly the bytes it would take when written
      // again; bytes after it in the buffer are left unconsumed.
      EXPECT_EQ(consumed, zn_setting_serialised_size(&record.r));
    }
  }
}

}  // namespace
