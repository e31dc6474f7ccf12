// Output streams: delivery to sinks in order, the write buffer's batching,
// formatting of any length, attachment errors, and concurrent writers.
#include "halvex/foundation/hx_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"

namespace {

// Takes the length from the rope, so zero bytes in the content survive the conversion.
std::string content_of(const rope* r) { return std::string(rope_cstr(r), rope_length(r)); }

// A sink that records each write call separately, and its flushes.
struct Recorder {
  // One entry per write call, so a test can see how the bytes were batched and not only what
  // arrived.
  std::vector<std::string> writes;
  int flushes = 0;
  static void write(void* object, const void* bytes, u64 length) {
    static_cast<Recorder*>(object)->writes.emplace_back(static_cast<const char*>(bytes), length);
  }
  static void flush(void* object) { static_cast<Recorder*>(object)->flushes++; }
};

// Gives each test an unbuffered stream without sinks and compares the allocator's block count
// before and after. A test must therefore destroy the ropes it creates itself.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before os_create, so the stream's own blocks are part of the balance checked in
    // TearDown.
    blocks_ = mb_get_block_count(nullptr);
    s_ = os_create();
  }
  void TearDown() override {
    os_destroy(s_);
    EXPECT_EQ(mb_get_block_count(nullptr), blocks_) << "leaked blocks";
  }

  // As a member it is in force from before SetUp until after TearDown.
  hx::ScopedAssertionHandler handler_{as_throwing_handler};
  u64 blocks_ = 0;
  o_stream* s_ = nullptr;
};

TEST_F(StreamTest, EverySinkGetsEveryByteInAttachmentOrder) {
  rope* a = rope_create(nullptr);
  rope* b = rope_create(nullptr);
  std::vector<std::string> order;
  struct Tag {
    std::vector<std::string>* order;
    const char* name;
  } ta{&order, "a"}, tb{&order, "b"};
  auto tagged = [](void* object, const void*, u64) {
    Tag* t = static_cast<Tag*>(object);
    t->order->push_back(t->name);
  };
  os_attach_rope(s_, a);
  // b goes in before a, so the expected order matches neither the names nor the declarations.
  os_att(s_, &tb, tagged, nullptr);
  os_att(s_, &ta, tagged, nullptr);
  os_attach_rope(s_, b);
  os_put_string(s_, "one ");
  os_put_line(s_, "two");
  // A zero byte and an 'x'. The explicit length matters, as strlen would give 0 here.
  os_put_bytes(s_, "\0x", 2);
  EXPECT_EQ(content_of(a), std::string("one two\n\0x", 10));
  EXPECT_EQ(content_of(b), content_of(a));
  // Without a buffer each put calls the sinks at once, and the line put calls them twice, for text
  // and feed. The first put alone gives the two entries checked here.
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], "b");
  EXPECT_EQ(order[1], "a");
  // 4 for "one ", 3 for "two", 1 for the line feed and 2 raw bytes.
  EXPECT_EQ(os_get_byte_count(s_), 10u);
  // Both ropes are still attached. That does no harm, since nothing is put afterwards and
  // os_destroy does not call the sinks.
  rope_destroy(a);
  rope_destroy(b);
}

TEST_F(StreamTest, BufferBatchesWrites) {
  Recorder rec;
  os_att(s_, &rec, Recorder::write, Recorder::flush);
  os_buf(s_, 16);
  const std::string ten1(10, '1'), ten2(10, '2');
  os_put_string(s_, ten1.c_str());
  EXPECT_TRUE(rec.writes.empty());
  os_put_string(s_, ten2.c_str());
  // The first 10 go out when the second 10 no longer fit; those stay.
  ASSERT_EQ(rec.writes.size(), 1u);
  EXPECT_EQ(rec.writes[0], ten1);
  EXPECT_EQ(os_get_byte_count(s_), 20u);  // buffered bytes count too
  os_flush(s_);
  ASSERT_EQ(rec.writes.size(), 2u);
  EXPECT_EQ(rec.writes[1], ten2);
  // The batch pushed out by the second put did not call the sink's flush; only os_flush does.
  EXPECT_EQ(rec.flushes, 1);
}

TEST_F(StreamTest, WriteLargerThanBufferGoesStraightAfterBufferedBytes) {
  Recorder rec;
  os_att(s_, &rec, Recorder::write, nullptr);
  os_buf(s_, 16);
  os_put_string(s_, "head");
  const std::string big(40, 'B');
  os_put_string(s_, big.c_str());
  // The 4 waiting bytes go out alone, then the 40 bytes in a single write, not cut into pieces of
  // 16.
  ASSERT_EQ(rec.writes.size(), 2u);
  EXPECT_EQ(rec.writes[0], "head");
  EXPECT_EQ(rec.writes[1], big);
  os_flush(s_);  // nothing left, and no flush function to call
  EXPECT_EQ(rec.writes.size(), 2u);
}

TEST_F(StreamTest, LineFeedJoinsTheBufferWhenThereIsRoom) {
  Recorder rec;
  os_att(s_, &rec, Recorder::write, nullptr);
  os_buf(s_, 4);
  os_put_line(s_, "abc");  // 3 bytes + line feed fill the buffer exactly
  EXPECT_TRUE(rec.writes.empty());
  os_put_line(s_,
              "wxyz");  // "abc\n" goes out, "wxyz" fills it, the feed is written through the core
  os_flush(s_);
  std::string all;
  // Three writes arrive here: "abc\n", "wxyz" and "\n". The test joins them because the content
  // matters, not the boundaries.
  for (const std::string& w : rec.writes) all += w;
  EXPECT_EQ(all, "abc\nwxyz\n");
  // 4 and 5 bytes: the feed is counted once whether it is stored directly or passes through
  // write_locked.
  EXPECT_EQ(os_get_byte_count(s_), 9u);
}

TEST_F(StreamTest, FormattedOutput) {
  rope* r = rope_create(nullptr);
  os_attach_rope(s_, r);
  os_put_u32_be(s_, 0x01020304);
  EXPECT_EQ(content_of(r), std::string("\x01\x02\x03\x04", 4));
  rope_clear(r);

  // 5002 characters with the brackets, well past the 1024-byte first area, so the text is
  // formatted again into an allocated block.
  const std::string long_text(5000, 'x');
  os_printf(s_, "<%s>", long_text.c_str());
  EXPECT_EQ(content_of(r), "<" + long_text + ">");
  rope_clear(r);

  os_printf(s_, "%d-%s", 7, "seven");
  EXPECT_EQ(content_of(r), "7-seven");
  rope_clear(r);

  // The width makes the text longer than format and argument together.
  os_put_formatted_line(s_, "[%-12s]", "ab");
  // A width of 12 pads "ab" with ten spaces.
  EXPECT_EQ(content_of(r), "[ab          ]\n");
  rope_clear(r);
  os_put_formatted_string(s_, "name=%s", "v");
  EXPECT_EQ(content_of(r), "name=v");
  rope_destroy(r);
}

TEST_F(StreamTest, AttachDetachAndRopeData) {
  rope* r = rope_create(nullptr);
  rope* dest = rope_create(nullptr);
  os_attach_rope(s_, r);
  EXPECT_TRUE(os_is_attached(s_, r));
  os_put_string(s_, "collected");
  os_get_rope_data(s_, r, dest);
  EXPECT_EQ(content_of(dest), "collected");
  EXPECT_TRUE(rope_is_empty(r));
  // dest still holds "collected" from the first move, so this one is refused.
  EXPECT_EQ(hx::assertion_message([&] { os_get_rope_data(s_, r, dest); }),
            "os_get_rope_data: Dest rope isn't empty!");
  os_det(s_, r);
  EXPECT_FALSE(os_is_attached(s_, r));
  // With no sink left the bytes reach nobody, but they are still counted.
  os_put_string(s_, "dropped");
  EXPECT_TRUE(rope_is_empty(r));

  // Emptied so that the missing attachment is the only thing wrong with the next call.
  rope_clear(dest);
  EXPECT_EQ(hx::assertion_message([&] { os_get_rope_data(s_, r, dest); }),
            "os_get_rope_data: Rope is not attached to output stream!");
  EXPECT_EQ(hx::assertion_message([&] { os_det(s_, r); }),
            "os_det: Argument object is not attached.");
  EXPECT_EQ(hx::assertion_message([&] { os_att(s_, s_, Recorder::write, nullptr); }),
            "os_att: Attempted to connect an output stream to itself.");
  os_buf(s_, 8);
  EXPECT_EQ(hx::assertion_message([&] { os_buf(s_, 8); }), "os_buf: Arg is already buffered.");
  // The stream is still usable after every refused call.
  EXPECT_EQ(os_get_byte_count(s_), 16u);
  rope_destroy(r);
  rope_destroy(dest);
}

TEST_F(StreamTest, CheckFunction) {
  EXPECT_TRUE(os_check(s_));
  EXPECT_EQ(hx::assertion_message([] { os_check(nullptr); }), "Output stream is NULL.");
  // Changing a copy keeps the real guards whole for TearDown. The copy shares the stream's
  // pointers, so it must never be passed to os_destroy.
  o_stream copy = *s_;
  copy.mag2 = 0;  // as os_destroy leaves it
  EXPECT_EQ(hx::assertion_message([&] { os_check(&copy); }), "Output stream magic2.");
}

TEST_F(StreamTest, ConcurrentPutsStayWhole) {
  rope* r = rope_create(nullptr);
  os_attach_rope(s_, r);
  // Three lines of 21 bytes take 63 of the 64, so every fourth line forces a drain while other
  // threads compete for the mutex.
  os_buf(s_, 64);
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([this, t] {
      const std::string line(20, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; i++) os_put_line(s_, line.c_str());
    });
  }
  for (std::thread& t : threads) t.join();
  // 2000 lines at three per batch leave two in the buffer, which only the flush delivers.
  os_flush(s_);
  const std::string all = content_of(r);
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kLines * 21));
  // Each line of one put arrives unbroken.
  for (size_t at = 0; at < all.size(); at += 21) {
    // The first character that differs from the line's first must be its feed, 20 places on. A
    // letter from another thread would turn up sooner.
    ASSERT_EQ(all.find_first_not_of(all[at], at), at + 20) << "at " << at;
    ASSERT_EQ(all[at + 20], '\n');
  }
  EXPECT_EQ(os_get_byte_count(s_), all.size());
  rope_destroy(r);
}

}  // namespace
