// Queues: first-in first-out order through every shape of the ring
// (growth at the end, growth with a wrapped tail, trimming), and the
// failure texts.
#include "halvex/containers/hx_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

namespace {

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    blocks_ = mb_get_block_count(nullptr);
    q = hx_queue_create(sizeof(u64));
  }
  void TearDown() override {
    hx_queue_destroy(q);
    EXPECT_EQ(mb_get_block_count(nullptr), blocks_);
  }

  void push(u64 v) {
    hx_queue_push(q, &v);
    model.push_back(v);
  }
  void pop_and_compare() {
    u64 v = ~u64{0};
    hx_queue_pop(q, &v);
    ASSERT_FALSE(model.empty());
    EXPECT_EQ(v, model.front());
    model.pop_front();
  }

  hx_queue_t* q = nullptr;
  std::deque<u64> model;

 private:
  u64 blocks_ = 0;
};

TEST_F(QueueTest, FirstPushGivesTenSlotsAndEleventhDoubles) {
  EXPECT_EQ(hx_queue_get_ring_size(q), 0u);
  push(1);
  EXPECT_EQ(hx_queue_get_ring_size(q), 10u);
  for (u64 v = 2; v <= 10; v++) push(v);
  EXPECT_EQ(hx_queue_get_ring_size(q), 10u);
  push(11);
  EXPECT_EQ(hx_queue_get_ring_size(q), 20u);
  EXPECT_EQ(hx_queue_get_count(q), 11u);
  EXPECT_EQ(hx_queue_peek(q), 1u);
  EXPECT_EQ(hx_queue_peek_at(q, 10), 11u);
  while (!model.empty()) pop_and_compare();
}

TEST_F(QueueTest, WrappedTailGrowsBeforeTheOldest) {
  for (u64 v = 1; v <= 10; v++) push(v);
  for (int i = 0; i < 3; i++) pop_and_compare();
  for (u64 v = 11; v <= 13; v++) push(v);  // wrap into slots 0-2
  EXPECT_EQ(hx_queue_get_ring_size(q), 10u);
  EXPECT_EQ(hx_queue_peek_at(q, 7), 11u);  // across the wrap
  push(14);  // full with the oldest in the middle: 10 slots open before it
  EXPECT_EQ(hx_queue_get_ring_size(q), 20u);
  EXPECT_EQ(hx_queue_get_count(q), 11u);
  EXPECT_EQ(hx_queue_peek(q), 4u);
  while (!model.empty()) pop_and_compare();
}

TEST_F(QueueTest, LastPopResetsAndNextPushStartsSmall) {
  for (u64 v = 0; v < 100; v++) push(v);
  EXPECT_EQ(hx_queue_get_ring_size(q), 160u);
  while (!model.empty()) pop_and_compare();
  EXPECT_EQ(hx_queue_get_count(q), 0u);
  push(7);
  EXPECT_EQ(hx_queue_get_ring_size(q), 10u);
  pop_and_compare();
}

TEST_F(QueueTest, DrainingAnUnwrappedRunTrimsTheRing) {
  for (u64 v = 0; v < 1000; v++) push(v);
  EXPECT_EQ(hx_queue_get_ring_size(q), 1280u);
  // Trimming starts once fewer than a fifth of the slots are in use.
  while (hx_queue_get_count(q) > 256) pop_and_compare();
  EXPECT_EQ(hx_queue_get_ring_size(q), 1280u);
  pop_and_compare();  // 255 left: 1025 free > 4 x 255
  EXPECT_EQ(hx_queue_get_ring_size(q), 1000u);
  while (!model.empty()) pop_and_compare();
}

// Random pushes and pops, with a bias that changes over time so the ring
// grows, wraps and trims, always agree with a deque.
TEST_F(QueueTest, AgreesWithDeque) {
  std::mt19937_64 rng(7);
  u64 next = 0;
  for (int phase = 0; phase < 8; phase++) {
    const unsigned push_percent = phase % 2 == 0 ? 70 : 35;
    for (int op = 0; op < 3000; op++) {
      if (model.empty() || rng() % 100 < push_percent) {
        push(next++);
      } else {
        pop_and_compare();
      }
      ASSERT_EQ(hx_queue_get_count(q), model.size());
      if (!model.empty()) {
        ASSERT_EQ(hx_queue_peek(q), model.front());
        ASSERT_EQ(hx_queue_peek_at(q, model.size() - 1), model.back());
      }
    }
  }
  while (!model.empty()) pop_and_compare();
}

TEST_F(QueueTest, PreconditionsAssertWithTheirTexts) {
  u64 v = 0;
  EXPECT_EQ(hx::assertion_message([&] { hx_queue_pop(q, &v); }), "hx_queue_pop: Queue is Empty");
  EXPECT_EQ(hx::assertion_message([&] { hx_queue_peek(q); }), "hx_queue_peek: Queue is Empty");
  push(5);
  EXPECT_EQ(hx::assertion_message([&] { hx_queue_peek_at(q, 1); }),
            "hx_queue_peek: Queue is Empty");
  EXPECT_EQ(hx::assertion_message([] { hx_queue_push(nullptr, nullptr); }),
            "queue_check: Queue is NULL.");
  pop_and_compare();
}

TEST_F(QueueTest, ShortElementsPeekZeroExtended) {
  hx_queue_t* small = hx_queue_create(2);
  const u16 v = 0xBEEF;
  hx_queue_push(small, &v);
  EXPECT_EQ(hx_queue_peek(small), 0xBEEFu);
  hx_queue_push(small, nullptr);  // a zeroed element
  u16 out = 1;
  hx_queue_pop(small, nullptr);  // dropped
  hx_queue_pop(small, &out);
  EXPECT_EQ(out, 0u);
  hx_queue_destroy(small);
}

}  // namespace
