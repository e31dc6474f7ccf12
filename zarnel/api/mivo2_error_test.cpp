/*
 * Pins down the result codes, their texts, the message ownership rules and the flag and parameter
 * checks by calling the helpers directly, without an entry frame. Expected codes and flags are
 * mostly written as literal numbers, so a changed constant or table row shows up as a failure.
 * Because no frame runs, tests that depend on message ownership call message_call_begin
 * themselves, as an entry would. Leaks are looked for by comparing error slots and heap use before
 * and after.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "halvex/foundation/hx_error.h"
#include "zarnel/api/mivo2.h"
#include "zarnel/api/mivo2_frame.h"
#include "zarnel/api/mivo2_testing.h"

using mivo2_testing::Message;

namespace {

// Covers the first row (0) and the last (0xFE07465), where a binary search goes wrong most easily,
// as well as a value in a gap and one beyond the end. 0xD9DB649 has a row whose text equals the
// default.
TEST(ErrorStrings, TheTable) {
  const struct {
    mivo2_error_t code;
    const char* text;
  } cases[] = {
      {0, "Success"},
      {0xD9DB649, "Unknown error"},
      {0x12345, "Unknown error"},
      {0xFFFFFFFF, "Unknown error"},
      {0x6806CA1, "File Input/Output error"},
      {0x7203E55, "File Input/Output error"},
      {0x9724406, "File Input/Output error"},
      {0x9AEDF10, "File Input/Output error"},
      {0xACF4461, "File Input/Output error"},
      {0xE8EBF0D, "File Input/Output error"},
      {0x7BB498, "Network error"},
      {0xFE07465, "Out of memory"},
      {0xA1C21E6, "API not initialized"},
      {0x899674A, "Previous internal error"},
      {0xF9A52B2, "API already initialized"},
      {0x14E7ACA, "MIVO out of disk space"},
      {0x6E4BEE8, "MIVO out of disk space"},
  };
  for (const auto& c : cases) EXPECT_STREQ(mivo2_get_error_string(c.code), c.text) << c.code;
  // Every named code has a text of its own row (none falls to the default).
  const mivo2_error_t named[] = {
      MIVO2_ERROR_NETWORK,       MIVO2_ERROR_GENERAL,
      MIVO2_ERROR_IN_USE,        MIVO2_ERROR_BAD_SCHEMA,
      MIVO2_ERROR_OPEN,          MIVO2_ERROR_CORRUPT_MATCH,
      MIVO2_ERROR_HANDLE_CLOSED, MIVO2_ERROR_INVALID_SESSION,
      MIVO2_ERROR_NOT_STARTED,   MIVO2_ERROR_PARSED_BLOCKLETS_LOST,
      MIVO2_ERROR_IO_2,          MIVO2_ERROR_CORRUPT_OLD,
  };
  // These codes have distinct rows in the table, so getting the default text would mean that a row
  // is missing or out of order.
  for (mivo2_error_t code : named) EXPECT_STRNE(mivo2_get_error_string(code), "Unknown error");
}

// Repeats the whole number table and adds numbers it lacks. 18, 10030 and 50018 lie next to or
// between listed numbers, and 0xFFFFFFFF is the largest u32; all four must give the unknown-error
// code.
TEST(ErrorNumbers, MapToCodes) {
  const struct {
    u32 number;
    mivo2_error_t code;
  } cases[] = {
      {0, 0x0},
      {13, 0x0},
      {1, 0xEF751E4},
      {10000, 0xEF751E4},
      {50009, 0xEF751E4},
      {2, 0xB7AB478},
      {50006, 0xB7AB478},
      {3, 0xCFA5328},
      {50005, 0xCFA5328},
      {4, 0x822435E},
      {5, 0xE80B2B3},
      {6, 0x752D529},
      {10001, 0x752D529},
      {50014, 0x752D529},
      {7, 0x3BDFF60},
      {50008, 0x3BDFF60},
      {8, 0x8853DB5},
      {50002, 0x8853DB5},
      {50003, 0x8853DB5},
      {9, 0xDA39414},
      {10, 0xDA39414},
      {10011, 0xDA39414},
      {10033, 0xDA39414},
      {11, 0x7203E55},
      {12, 0xC18A87D},
      {14, 0x96AF4AD},
      {15, 0x57D17F2},
      {16, 0x8262B8D},
      {17, 0x33CA7FB},
      {10002, 0xDE7404},
      {10003, 0x56D2D9F},
      {10004, 0x3B89EE8},
      {10005, 0x2E44D64},
      {10006, 0x26D62D7},
      {10009, 0x26D62D7},
      {10013, 0x26D62D7},
      {50010, 0x26D62D7},
      {10007, 0x23323C4},
      {10008, 0xFE07465},
      {10010, 0xEDDBF1F},
      {10012, 0xA6CA85F},
      {10018, 0xA6CA85F},
      {10014, 0x6E4BEE8},
      {50007, 0x6E4BEE8},
      {10015, 0x14E34CD},
      {10016, 0x3570080},
      {10017, 0x9E7552D},
      {50013, 0x9E7552D},
      {10019, 0xDAB673F},
      {10020, 0x4961EBC},
      {10021, 0x7BB498},
      {10029, 0x7BB498},
      {50004, 0x7BB498},
      {10022, 0x7B500FA},
      {10031, 0x7B500FA},
      {10023, 0x2D21900},
      {10024, 0x6A4AE82},
      {10025, 0xCCCB381},
      {10026, 0xB81B927},
      {10027, 0x96C29AB},
      {50017, 0x96C29AB},
      {10028, 0x762569F},
      {10032, 0x161E59C},
      {50000, 0xA8F065},
      {50011, 0xA8F065},
      {50015, 0xA8F065},
      {50016, 0xA8F065},
      {50001, 0x9D80EF8},
      {50012, 0x140A3CA},
      {18, 0xD9DB649},
      {10030, 0xD9DB649},
      {50018, 0xD9DB649},
      {0xFFFFFFFF, 0xD9DB649},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_code_from_number_internal(c.number), c.code) << c.number;
}

TEST(ErrorConversion, FreesTheStackAndFormatsTheText) {
  // The slot count is taken before the first stack is created and compared after the last
  // conversion, so one stack left unfreed on any path below fails the test.
  const u64 slots = es_slots_used();
  Message m;
  mivo2_error_t code = 0;
  u64 es = es_create(10019, "Pool busy.");
  error_from_stack_internal(es, "mivo2_open", &code, m.out());
  EXPECT_EQ(code, MIVO2_ERROR_BUSY);
  // rfind with position 0 is a starts-with test. The rest is only searched for the given words, so
  // the test does not depend on how es_text lays out its text.
  EXPECT_EQ(m.str().rfind("mivo2_open() failed: ", 0), 0u);
  EXPECT_NE(m.str().find("Pool busy."), std::string::npos);
  // Without a message pointer the stack is freed all the same.
  code = 0;
  error_from_stack_internal(es_create(8, "x"), "mivo2_open", &code, nullptr);
  EXPECT_EQ(code, MIVO2_ERROR_INVALID_ARGUMENT);
  // Number 13 is success: the code stays and the message becomes NULL.
  code = 0;
  u64 zero = 0;
  // A zero stack leaves code alone and clears the message, which frees the "Pool busy." text
  // stored earlier on this thread.
  error_from_stack_internal(zero, "mivo2_open", &code, m.out());
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(m.p, nullptr);
  code = 0;
  // Unlike the zero above, this is a real stack: its number goes through the table, which assigns
  // 0, and the stack must still be freed.
  error_from_stack_internal(es_create(13, "fine"), "mivo2_open", &code, m.out());
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(es_slots_used(), slots);
}

TEST(Messages, ExactLengthAndTheSecondSetFreesTheFirst) {
  message_call_begin();
  char* message = nullptr;
  set_message_internal(&message, "%s() failed: %s", "mivo2_x", "first");
  ASSERT_NE(message, nullptr);
  EXPECT_STREQ(message, "mivo2_x() failed: first");
  // The usable size must hold the text and its terminator, yet exceed that by less than 32 bytes.
  // Handing out a block of the full formatting buffer's size would fail the second bound.
  EXPECT_GE(malloc_usable_size(message), std::strlen(message) + 1);
  EXPECT_LT(malloc_usable_size(message), std::strlen(message) + 1 + 32);
  // Setting again in the same call releases the text set before: many
  // calls that each set twice leave the heap where it was.
  clear_message_internal(&message);
  EXPECT_EQ(message, nullptr);
  // uordblks is the number of bytes malloc currently has in use, so the comparison after the loop
  // measures what the iterations left behind.
  const size_t before = mallinfo2().uordblks;
  for (int i = 0; i < 100000; i++) {
    message_call_begin();
    set_message_internal(&message, "%s", "first text");
    // This second set frees "first text", and the explicit free below releases the second text, so
    // each round should end with nothing held.
    set_message_internal(&message, "%s", "second text, a little longer than the first");
    mivo2_free_error_message(message);
    // The free function gets the pointer by value and cannot reset it. Without this line the next
    // round would start with a dangling pointer in message.
    message = nullptr;
  }
  EXPECT_LT(mallinfo2().uordblks, before + 100000);  // a leak would hold 2.4 MB
  // A pointer the caller brought in is never freed.
  message_call_begin();
  char* own = static_cast<char*>(std::malloc(8));
  // own was not stored by set_message_internal, so the set below must replace it in message
  // without freeing it.
  message = own;
  set_message_internal(&message, "%s", "mine");
  EXPECT_NE(message, own);
  std::free(own);  // still ours: no double free
  mivo2_free_error_message(message);
  // A NULL message pointer builds nothing.
  set_message_internal(nullptr, "%s", "nothing");
}

TEST(Messages, LongTextsAreCut) {
  message_call_begin();
  const std::string big(20000, 'x');
  char* message = nullptr;
  set_message_internal(&message, "%s", big.c_str());
  // Of the 20000 characters, 16383 remain: the formatting buffer less one byte for the terminator.
  EXPECT_EQ(std::strlen(message), 16383u);
  mivo2_free_error_message(message);
}

TEST(Messages, FreeingNullIsRefused) {
  EXPECT_EQ(mivo2_free_error_message(nullptr), MIVO2_ERROR_INVALID_ARGUMENT);
}

// Masks come from the real entry rows, so the cases check the rule order and the permitted flags
// of the named entries together. 0x3, 0x30 and 0x101 are forbidden pairs; 0x2000000000000000 is
// refused alone but passes with 0x40 added.
TEST(Flags, TheCombinationsComeFirst) {
  const struct {
    const char* entry;
    u64 flags;
    const char* message;  // NULL: passes
  } cases[] = {
      {"mivo2_store_start", 0x3,
       "mivo2_store_start() failed: MIVO2_FLAG_COLOCATED and MIVO2_FLAG_ZNP can not be specified "
       "together."},
      {"mivo2_open", 0x30,
       "mivo2_open() failed: MIVO2_FLAG_FOREGROUND and MIVO2_FLAG_BACKGROUND can not be specified "
       "together."},
      {"mivo2_open", 0x10, nullptr},
      {"mivo2_open", 0x20, nullptr},
      {"mivo2_store_start", 0x101,
       "mivo2_store_start() failed: MIVO2_FLAG_ZNP and MIVO2_FLAG_SKIP_DEDUPLICATION can not be "
       "specified together."},
      {"mivo2_store_start", 0x2000000000000000,
       "mivo2_store_start() failed: MIVO2_FLAG_FILTER_RANDOM must be specified with "
       "MIVO2_FLAG_FILTER_METADATA."},
      {"mivo2_store_start", 0x2000000000000040, nullptr},
      {"mivo2_session_create", 0x10,
       "mivo2_session_create() failed: Invalid flag encountered '0x00000010'."},
      {"mivo2_session_create", 0x1000000000,
       "mivo2_session_create() failed: Invalid flag encountered '0x1000000000'."},
      // An entry that accepts nothing still names a forbidden pair.
      {"mivo2_session_create", 0x3,
       "mivo2_session_create() failed: MIVO2_FLAG_COLOCATED and MIVO2_FLAG_ZNP can not be "
       "specified together."},
      {"mivo2_connect", 0x10000, nullptr},
      {"mivo2_retrieve_file", 0x400000000000400E, nullptr},
      {"mivo2_store_file", 0xA0000000001043CA, nullptr},
      {"mivo2_store_file", 0x10,
       "mivo2_store_file() failed: Invalid flag encountered '0x00000010'."},
      {"mivo2_store_increment_reference_count", 0x20000, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    message_call_begin();
    Message m;
    const mivo2_error_t rc =
        check_flags_internal(c.entry, c.flags, mivo2_allowed_flags(c.entry), m.out());
    if (c.message == nullptr) {
      EXPECT_EQ(rc, MIVO2_SUCCESS);
      // A passing check must leave the message untouched, since success is reported by the code
      // alone.
      EXPECT_EQ(m.p, nullptr);
    } else {
      EXPECT_EQ(rc, MIVO2_ERROR_INVALID_ARGUMENT);
      EXPECT_EQ(m.str(), c.message);
    }
  }
}

TEST(Parameters, NullIsRefused) {
  message_call_begin();
  Message m;
  int x = 0;
  EXPECT_EQ(check_parameter_internal("mivo2_x", &x, "p_x", m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(m.p, nullptr);
  EXPECT_EQ(check_parameter_internal("mivo2_x", nullptr, "p_x", m.out()),
            MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(), "mivo2_x() failed: Parameter \"p_x\" is NULL.");
  // Without a place for the text the refusal must still come back as a code.
  EXPECT_EQ(check_parameter_internal("mivo2_x", nullptr, "p_x", nullptr),
            MIVO2_ERROR_INVALID_ARGUMENT);
}

}  // namespace
