/*
 * Tests error stacks through their public functions, with the pool's slot count as the second
 * witness beside texts and codes. The fixture demands zero slots in use before and after each
 * test, so a stack that is not freed, or freed by the wrong merge, fails even when the other
 * checks pass. Expected assertions are caught as text by hx::assertion_message, and log lines go
 * through a replaceable writer into a vector. Two tests rebuild the pool, which requires that no
 * stack is alive at that moment.
 */
#include "halvex/foundation/hx_error.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/foundation/hx_assert.h"

namespace {

// Every test starts and ends with an empty pool, so slot counts are exact.
class ErrorStackTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running on a pool that an earlier test left
  // occupied.
  void SetUp() override { ASSERT_EQ(es_slots_used(), 0u); }
  void TearDown() override { EXPECT_EQ(es_slots_used(), 0u); }

  // Copies the texts into strings, since es_message's pointers die with the stack.
  static std::vector<std::string> messages(u64 es) {
    std::vector<std::string> out;
    for (u64 i = 0; i < es_count(es); ++i) out.push_back(es_message(es, i));
    return out;
  }
};

// Low-level log lines captured instead of going to syslog.
std::vector<std::string>* captured = nullptr;
// The writer is a plain function, so the target vector reaches it through the global pointer.
// While that pointer is null, lines are dropped.
void capture_line(int, const char* line) {
  if (captured) captured->push_back(line);
}

// One record and one message make 2 slots; the added message makes 3, which is 3 * 256 = 768
// bytes. Changing the code takes no slot.
TEST_F(ErrorStackTest, CreateAddAndFreeTakeOneSlotPerMessagePlusRecord) {
  u64 es = es_create(ES_NOT_FOUND, "first %d", 1);
  EXPECT_EQ(es_slots_used(), 2u);
  EXPECT_STREQ(es_add(es, "second %s", "x"), "second x");
  EXPECT_EQ(es_slots_used(), 3u);
  EXPECT_EQ(es_memory_used(), 3 * ES_SLOT_SIZE);
  EXPECT_EQ(es_code(es), ES_NOT_FOUND);
  EXPECT_EQ(messages(es), (std::vector<std::string>{"first 1", "second x"}));
  es_set_code(es, ES_DATA_CORRUPTION);
  EXPECT_EQ(es_code(es), ES_DATA_CORRUPTION);
  es_free(es);
}

// 255 characters is the longest text kept whole. At 256 the text shrinks to 252 characters plus
// three dots, 255 again. Line breaks at either end become a space too and are not trimmed away.
TEST_F(ErrorStackTest, MessagesAreCutAndFoldedToOneLine) {
  struct Case {
    std::string input;
    std::string stored;
  } cases[] = {
      {std::string(255, 'a'), std::string(255, 'a')},
      {std::string(256, 'b'), std::string(252, 'b') + "..."},
      {std::string(300, 'c'), std::string(252, 'c') + "..."},
      {"a\r\n\nb", "a b"},
      {"\nline\n", " line "},
      {"", ""},
  };
  for (const Case& c : cases) {
    u64 es = es_create(ES_GENERAL, "%s", c.input.c_str());
    EXPECT_EQ(es_message(es, 0), c.stored) << c.input;
    es_free(es);
  }
}

TEST_F(ErrorStackTest, TwentiethMessageFitsTwentyFirstAsserts) {
  u64 es = es_create(ES_GENERAL, "m0");
  // Starts at 1 because es_create already stored m0, so 19 additions reach the limit of 20.
  for (int i = 1; i < 20; ++i) es_add(es, "m%d", i);
  EXPECT_EQ(es_count(es), 20u);
  EXPECT_EQ(hx::assertion_message([&] { es_add(es, "m20"); }), "Error stack full!");
  // The refused message leaves the stack as it was, so it can still be freed normally.
  EXPECT_EQ(es_count(es), 20u);
  es_free(es);
}

TEST_F(ErrorStackTest, StaleAndNullHandlesAreCaught) {
  EXPECT_EQ(hx::assertion_message([] { es_free(0); }), "Error stack is NULL.");
  u64 es = es_create(ES_GENERAL, "x");
  // No stack may be created between this call and the two checks below: it could reuse the slot
  // and write valid guard words there, and the stale handle would then pass.
  es_free(es);
  // The record's slot is free again but still holds the complements.
  EXPECT_EQ(hx::assertion_message([&] { es_free(es); }), "Error stack magic1.");
  EXPECT_EQ(hx::assertion_message([&] { es_add(es, "y"); }), "Error stack magic1.");
}

TEST_F(ErrorStackTest, TextLayouts) {
  u64 es = es_create(ES_GENERAL, "X");
  es_add(es, "Y");
  es_add(es, "Z");
  struct Case {
    u32 layout;
    const char* text;
  } cases[] = {
      {1, "Z\n     Y\n       X\n"}, {2, "X\n-\nY\n-\nZ"}, {3, "Z Y X"},
      {4, "Z\n     Y\n       X"},   {7, "XYZ\n"},
  };
  // Layout 7 stands for the unknown layouts, which run the messages together oldest first and end
  // with a newline.
  for (const Case& c : cases) {
    char buffer[ES_TEXT_SIZE];
    u64 length = 0;
    es_format_text(es, buffer, sizeof buffer, &length, c.layout);
    EXPECT_STREQ(buffer, c.text) << "layout " << c.layout;
    EXPECT_EQ(length, std::strlen(c.text));
    // es_text caches only layouts 1 to 4 and asserts on others, so layout 7 is compared through
    // es_format_text alone.
    if (c.layout <= 4) {
      EXPECT_STREQ(es_text(es, c.layout), c.text);
    }
  }
  es_free(es);
}

TEST_F(ErrorStackTest, IndentGrowsByTwoAndEmptyMessagesWriteNothing) {
  u64 es = es_create(ES_GENERAL, "a");
  es_add(es, "%s", "");
  es_add(es, "c");
  es_add(es, "d");
  // Newest first: d (no indent), c (5), empty (would be 7), a (9).
  EXPECT_STREQ(es_text(es, 1), "d\n     c\n\n         a\n");
  es_free(es);
}

TEST_F(ErrorStackTest, TextIsCutAtTheBuffer) {
  u64 es = es_create(ES_GENERAL, "%s", std::string(255, 'm').c_str());
  for (int i = 1; i < 20; ++i) es_add(es, "%s", std::string(255, 'm').c_str());
  // Uncut, this text would need 20 * 255 characters, 20 newlines and indents of 5, 7 ... 41 spaces
  // (437), together 5557. The 5180-byte buffer keeps 5179 and the terminator.
  EXPECT_EQ(std::strlen(es_text(es, 1)), 5179u);

  char buffer[300];
  u64 length = 0;
  // Size 1 holds just the terminator, so the length is 0; size 3 below leaves room for two
  // characters.
  es_format_text(es, buffer, 1, &length, 2);
  EXPECT_EQ(length, 0u);
  es_format_text(es, buffer, 3, &length, 2);
  EXPECT_STREQ(buffer, "mm");
  es_format_text(es, buffer, 258, &length, 2);  // room for 257: message + 2 of 3
  EXPECT_EQ(std::string(buffer), std::string(255, 'm'));
  es_format_text(es, buffer, 260, &length, 2);  // room for 259: message + separator + 1
  EXPECT_EQ(std::string(buffer), std::string(255, 'm') + "\n-\nm");
  es_format_text(es, buffer, 257, &length, 1);  // the final newline needs room too
  EXPECT_EQ(length, 256u);
  es_free(es);
}

TEST_F(ErrorStackTest, FormatTextRefusesNullArguments) {
  u64 es = es_create(ES_GENERAL, "x");
  char buffer[8];
  u64 length;
  // Both refused calls leave the stack alive, so the test still owes its es_free.
  EXPECT_EQ(hx::assertion_message([&] { es_format_text(es, buffer, 8, nullptr, 1); }),
            "NULL stored pointer.");
  EXPECT_EQ(hx::assertion_message([&] { es_format_text(es, nullptr, 8, &length, 1); }),
            "NULL buffer.");
  EXPECT_EQ(es_text_size(1), 5180u);
  EXPECT_EQ(es_text_size(4), 5180u);
  EXPECT_EQ(es_text_size(5), 0u);
  EXPECT_EQ(hx::assertion_message([&] { es_text(es, 5); }), "Unknown error stack text format.");
  es_free(es);
}

TEST_F(ErrorStackTest, RebuildFromWireText) {
  struct Case {
    const char* text;
    std::vector<std::string> messages;
  } cases[] = {
      {"one\n-\ntwo", {"one", "two"}},
      {"one\n-\ntwo\n-\n", {"one", "two"}},
      {"", {""}},
      {"single", {"single"}},
      {"a\n-\n\n-\nb", {"a", "", "b"}},
      {"multi\nline", {"multi line"}},
  };
  for (const Case& c : cases) {
    u64 es = es_from_text(2, c.text);
    EXPECT_EQ(es_code(es), ES_NO_CODE);
    EXPECT_EQ(messages(es), c.messages) << c.text;
    es_free(es);
  }
  u64 es = es_from_text(2, "one\n-\ntwo");
  EXPECT_STREQ(es_text(es, 2), "one\n-\ntwo");
  es_free(es);
}

TEST_F(ErrorStackTest, WireTextWithMoreThanTwentySegmentsKeepsTheRestInTheLast) {
  std::string text;
  // Segments 0 to 18 become messages of their own. The text from 19 on, separators included, goes
  // into the 20th message, where folding turns each newline into a space and so each separator
  // into " - ".
  for (int i = 0; i < 25; ++i) text += (i ? "\n-\n" : "") + std::to_string(i);
  u64 es = es_from_text(2, text.c_str());
  ASSERT_EQ(es_count(es), 20u);
  EXPECT_STREQ(es_message(es, 18), "18");
  EXPECT_STREQ(es_message(es, 19), "19 - 20 - 21 - 22 - 23 - 24");
  es_free(es);
}

TEST_F(ErrorStackTest, RebuildRefusesOtherLayouts) {
  for (u32 layout : {1u, 3u, 4u})
    EXPECT_EQ(hx::assertion_message([&] { es_from_text(layout, "x"); }),
              "Unimplemented deserialisation.");
  EXPECT_EQ(hx::assertion_message([] { es_from_text(9, "x"); }),
            "Unknown error stack text format.");
}

TEST_F(ErrorStackTest, OperatingSystemErrors) {
  u64 es = es_create_os(ENOENT, "Opening \"%s\".", "/x");
  EXPECT_EQ(es_code(es), ES_NOT_FOUND);
  EXPECT_EQ(messages(es),
            (std::vector<std::string>{std::string(strerror(ENOENT)) + ".", "Opening \"/x\"."}));
  es_free(es);

  // Set directly before the call, because any library call in between might change errno.
  errno = EEXIST;
  es = es_create_errno("made %d", 2);
  EXPECT_EQ(es_code(es), ES_ALREADY_EXISTS);
  es_free(es);

  // The order differs from es_create_os: here the reference comes first and the system's text
  // second.
  es = es_create_os_reference(ENOSPC, "#0CC8BA33");
  EXPECT_EQ(es_code(es), ES_OUT_OF_SPACE);
  EXPECT_EQ(messages(es), (std::vector<std::string>{"Internal reference #0CC8BA33.",
                                                    std::string(strerror(ENOSPC)) + "."}));
  es_free(es);
}

TEST_F(ErrorStackTest, ErrnoCodesAndTexts) {
  struct Case {
    int err;
    u32 code;
  } cases[] = {{0, 0},          {ENOENT, 50005},   {EEXIST, 50006},
               {ENOSPC, 50007}, {ENOMEM, 50010},   {EFAULT, 50003},
               {EINVAL, 50003}, {EPIPE, 50015},    {ECONNRESET, 50015},
               {EACCES, 50000}, {ETIMEDOUT, 50000}};
  for (const Case& c : cases) EXPECT_EQ(hx_errno_to_code(c.err), c.code) << c.err;
  // 50009 is a stack code, not an errno value, and is answered without asking the system.
  EXPECT_STREQ(hx_errno_text(50009), "Failure point triggered");
  EXPECT_STREQ(hx_errno_text(EPIPE), strerror(EPIPE));
  // Writes through one name and reads through its twin, which shows that both reach the same
  // errno.
  hx_errno_set(EINTR);
  EXPECT_EQ(hx_errno_read(), EINTR);
  hx_errno_clear();
  EXPECT_EQ(hx_errno_get(), 0);
}

// Starts with three stacks and adds a fourth; each merge of two live handles frees one, so only c
// is left for the final es_free.
TEST_F(ErrorStackTest, CopyEqualAndMerges) {
  u64 a = es_create(ES_TERMINATED, "a1");
  es_add(a, "a2");
  u64 copy = es_copy(a);
  EXPECT_TRUE(es_equal(a, copy));
  // Changes the copy alone: it now has three messages against two in a, so the two stacks no
  // longer compare equal.
  es_add(copy, "more");
  EXPECT_FALSE(es_equal(a, copy));
  u64 b = es_create(ES_GENERAL, "b");

  EXPECT_EQ(es_merge(0, 0), 0u);
  EXPECT_EQ(es_merge(0, b), b);
  EXPECT_EQ(es_merge(b, 0), b);
  // Only a carries ES_TERMINATED, so the avoided stack is the one that goes. In the next merge b
  // lacks the code and c has it, so b goes.
  EXPECT_EQ(es_merge_avoid_code(a, b, ES_TERMINATED), b);  // frees a
  u64 c = es_create(ES_TERMINATED, "c");
  EXPECT_EQ(es_merge_prefer_code(b, c, ES_TERMINATED), c);  // frees b
  EXPECT_EQ(es_merge(c, copy), c);                          // frees copy
  EXPECT_EQ(es_code_or_zero(0), 0u);
  EXPECT_EQ(es_code_or_zero(c), ES_TERMINATED);
  es_free(c);
}

TEST_F(ErrorStackTest, CreateOrAdd) {
  u64 es = es_create_or_add(0, ES_SYNTAX, "first");
  // With a live handle the code argument is ignored, hence ES_SYNTAX survives.
  EXPECT_EQ(es_create_or_add(es, ES_GENERAL, "second"), es);
  EXPECT_EQ(es_code(es), ES_SYNTAX);
  EXPECT_EQ(es_count(es), 2u);
  es_free(es);
}

TEST_F(ErrorStackTest, ClassCarriesAndHandsOverItsStack) {
  u64 taken = 0;
  try {
    hx::ErrorStack e(ES_OUT_OF_RESOURCES, "Out of %s.", "memory");
    e.add_message("While testing.");
    // The class cannot be copied, so the throw moves the local object. The moved-from object holds
    // handle 0, and the stack keeps a single owner.
    throw e;
  } catch (hx::ErrorStack& e) {
    // Without take() the exception object would free the stack when the handler ends, and the
    // checks below would use a dead handle.
    taken = e.take();
  }
  EXPECT_EQ(es_code(taken), ES_OUT_OF_RESOURCES);
  EXPECT_STREQ(es_text(taken, 3), "While testing. Out of memory.");
  es_free(taken);
  {
    errno = ENOENT;
    hx::ErrorStack e(hx::from_errno, "open");
    EXPECT_EQ(e.code(), ES_NOT_FOUND);
  }  // freed by the destructor
}

// Each thread keeps its stacks to itself, so only the pool is contended. At most 8 * 3 slots are
// live at once, and a lost update of the slot count would show in TearDown.
TEST_F(ErrorStackTest, ThreadsCreateAndFreeConcurrently) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        u64 es = es_create(ES_GENERAL, "t");
        es_add(es, "%d", i);
        es_free(es);
      }
    });
  for (auto& t : threads) t.join();
}

TEST_F(ErrorStackTest, LeakDumpNamesLiveStacks) {
  std::vector<std::string> lines;
  captured = &lines;
  low_log_set_writer(capture_line);
  EXPECT_FALSE(es_leak_dump());
  u64 es = es_create(ES_GENERAL, "leaked");
  EXPECT_TRUE(es_leak_dump());
  // The writer goes back before the vector it fills leaves scope.
  low_log_set_writer(nullptr);
  captured = nullptr;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("AN ERROR STACK LEAK HAS OCCURRED"), std::string::npos);
  EXPECT_NE(lines[0].find("leaked"), std::string::npos);
  // The dump only reports; the stack is still alive and must be freed here.
  es_free(es);
}

// Runs last in its own pool: fills the pool to the high-water mark and past
// it to exhaustion.
TEST_F(ErrorStackTest, HighWaterWarnsOnceAndExhaustionIsFatal) {
  // A fresh pool clears the warning flag, which otherwise stays set for the life of the pool.
  es_finalise();
  es_initialise();
  std::vector<std::string> lines;
  captured = &lines;
  low_log_set_writer(capture_line);

  std::vector<u64> stacks;
  // Single-message stacks take 2 slots; the 73728th slot is the mark.
  while (es_slots_used() < 73728) stacks.push_back(es_create(ES_GENERAL, "s"));
  EXPECT_TRUE(es_high_water_warned());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Error stack high water mark hit: 73728."), std::string::npos);
  // Drops to 73726 slots and climbs back to the mark, which must not log a second line.
  es_free(stacks.back());
  stacks.pop_back();
  stacks.push_back(es_create(ES_GENERAL, "s"));
  EXPECT_EQ(lines.size(), 1u);  // once per pool

  std::string message;
  {
    // The throwing handler is what ends the endless loop below; its block restores the previous
    // handler before the stacks are freed.
    hx::ScopedAssertionHandler handler(as_throwing_handler);
    try {
      for (;;) stacks.push_back(es_create(ES_GENERAL, "s"));
    } catch (const hx::AssertionError& e) {
      message = e.message();
    }
  }
  EXPECT_EQ(message, "Error stack memory exhausted.");
  // 81920 is even and each stack takes two slots, so 40960 stacks fill the pool exactly and the
  // failing create finds no slot at all.
  EXPECT_EQ(es_slots_used(), ES_SLOT_COUNT - (ES_SLOT_COUNT % 2));
  low_log_set_writer(nullptr);
  captured = nullptr;
  for (u64 s : stacks) es_free(s);
}

TEST_F(ErrorStackTest, InitialiseTwiceAsserts) {
  // Finalising first matters, as an earlier es_initialise would make the next line assert instead
  // of the intended second call.
  es_finalise();
  es_initialise();
  EXPECT_EQ(hx::assertion_message([] { es_initialise(); }),
            "errstack package already initialised.");
}

}  // namespace
