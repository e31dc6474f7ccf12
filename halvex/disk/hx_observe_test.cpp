// Observe objects: registration rules, the value cut, links and their
// refusals, clearing and writing.
#include "halvex/disk/hx_observe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"

namespace {

struct Counter {
  u64 n = 0;
};

// Increments before printing, so the text equals the number of calls so far: "1" after
// registration and "2" after one update. The tests use this to see exactly how often the function
// ran.
u64 count_fn(void* context, char* value) {
  std::snprintf(value, HX_OBSERVE_VALUE_SIZE, "%lu", ++static_cast<Counter*>(context)->n);
  return 0;
}

u64 failing_fn(void*, char*) { return es_create(50004, "observation failed"); }

// The pair needs no initial value because hx_observe_get fills it even on a miss, with
// "Unavailable".
std::string value_of(hx_observe_t* o, const char* description) {
  hx_observe_pair p;
  hx_observe_get(o, description, 0, &p);
  return p.value;
}

// Consumes the error stack: es must not be used after this call.
std::string first_message(u64 es) {
  std::string s = es_message(es, 0);
  es_free(es);
  return s;
}

// Gives each test two fresh objects and checks that the memory block count returns to its starting
// value. Tests must detach or unlink whatever they attached, since destroying an object waits for
// its contexts to go and TearDown would otherwise hang.
class ObserveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    es_free(es_create(1, "pool"));  // the error-stack pool is made on first use
    // Taken before the objects are created, so their own blocks are part of what TearDown expects
    // to see freed.
    blocks_ = mb_get_block_count(nullptr);
    ASSERT_EQ(hx_observe_create(&a_), 0u);
    ASSERT_EQ(hx_observe_create(&b_), 0u);
  }
  void TearDown() override {
    hx_observe_destroy(a_);
    hx_observe_destroy(b_);
    EXPECT_EQ(mb_get_block_count(nullptr), blocks_);
  }
  hx_observe_t* a_ = nullptr;
  hx_observe_t* b_ = nullptr;

 private:
  u64 blocks_ = 0;
};

// Follows two contexts through registration, refusal, update and removal. Each refusal is checked
// by its message, which also frees the stack and keeps the block count even.
TEST_F(ObserveTest, RegisterUpdateAndDeregister) {
  Counter c1, c2;
  hx_observe_attach(a_, &c1);
  hx_observe_attach(a_, &c1);  // once only
  hx_observe_attach(a_, &c2);
  ASSERT_EQ(hx_observe_register(a_, count_fn, &c1, "Transaction Number", 0), 0u);
  EXPECT_EQ(value_of(a_, "Transaction Number"), "1");
  // The same description from another context is refused.
  u64 es = hx_observe_register(a_, count_fn, &c2, "Transaction Number", 1);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ES_NO_CODE);
  EXPECT_EQ(first_message(es),
            "hx_observe: Cannot register observation function, Description \"Transaction Number\" "
            "already "
            "exists in this observe object");
  ASSERT_EQ(hx_observe_register(a_, count_fn, &c2, "Other", 1), 0u);
  ASSERT_EQ(hx_observe_update(a_), 0u);
  EXPECT_EQ(value_of(a_, "Transaction Number"), "2");
  // Reads "2" because the refused registration above never called count_fn for c2: registering
  // "Other" made it 1 and the update made it 2. A call during the refusal would have given "3".
  EXPECT_EQ(value_of(a_, "Other"), "2");
  EXPECT_EQ(value_of(a_, "Never set"), "Unavailable");
  EXPECT_EQ(hx_observe_count(a_), 2u);

  Counter stranger;
  EXPECT_EQ(first_message(hx_observe_register(a_, count_fn, &stranger, "X", 0)),
            "hx_observe: Cannot register observation, Attempted to register with a context that "
            "has not been "
            "attached.");
  EXPECT_EQ(first_message(hx_observe_deregister(a_, &c1, "Nope", false, 0)),
            "hx_observe_deregister: Description \"Nope\" could not be found");
  ASSERT_EQ(hx_observe_deregister(a_, &c1, "Transaction Number", true, 0), 0u);
  ASSERT_EQ(hx_observe_deregister(a_, &c2, "Other", false, 0), 0u);
  // Of the two pairs, only "Transaction Number" was removed with its registration, as remove_value
  // was true for it.
  EXPECT_EQ(hx_observe_count(a_), 1u);  // "Other" keeps its value
  EXPECT_EQ(first_message(hx_observe_remove(a_, "Transaction Number", 0)),
            "hx_observe_remove: Description \"Transaction Number\" could not be found");
  hx_observe_detach(a_, &c1);
  hx_observe_detach(a_, &c2);
}

TEST_F(ObserveTest, FailingFunctionRegistersNothingAndFailsUpdate) {
  Counter c;
  hx_observe_attach(a_, &c);
  u64 es = hx_observe_register(a_, failing_fn, &c, "Bad", 0);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), 50004u);
  es_free(es);
  EXPECT_EQ(hx_observe_count(a_), 0u);
  ASSERT_EQ(hx_observe_register(a_, count_fn, &c, "Good", 0), 0u);
  // Succeeds only because "Bad" left no registration; otherwise failing_fn would run here and fail
  // the update.
  EXPECT_EQ(hx_observe_update(a_), 0u);
  hx_observe_detach(a_, &c);
}

// Texts of 200 and 100 characters lose everything past 127 and 80. The lookups pass the full 100
// characters and still match, because the search cuts its argument in the same way.
TEST_F(ObserveTest, TextsAreCut) {
  std::string value(200, 'v'), description(100, 'd');
  hx_observe_set_value(a_, description.c_str(), value.c_str(), 0);
  hx_observe_pair p;
  hx_observe_get(a_, description.c_str(), 0, &p);
  EXPECT_EQ(std::string(p.value), value.substr(0, 127));
  EXPECT_EQ(std::string(p.description), description.substr(0, 80));
  hx_observe_set_value(a_, description.c_str(), "short", 5);  // a wrong hint still finds it
  EXPECT_EQ(hx_observe_count(a_), 1u);
  EXPECT_EQ(value_of(a_, description.c_str()), "short");
}

TEST_F(ObserveTest, LinkAggregatesAndUnlinks) {
  Counter c;
  hx_observe_attach(a_, &c);
  ASSERT_EQ(hx_observe_register(a_, count_fn, &c, "Inner", 0), 0u);
  ASSERT_EQ(hx_observe_link(a_, b_), 0u);
  ASSERT_EQ(hx_observe_update(b_), 0u);
  EXPECT_EQ(value_of(b_, "Observe Attached"), "Observe Attached");
  // Registration counted 1 and linking did not run count_fn; updating b_ updated a_ first, giving
  // 2, and then copied the pair across.
  EXPECT_EQ(value_of(b_, "Inner"), "2");
  ASSERT_EQ(hx_observe_unlink(a_, b_), 0u);
  EXPECT_EQ(value_of(b_, "Observe Attached"), "Unavailable");
  EXPECT_FALSE(hx_observe_is_attached(a_, b_));
  EXPECT_FALSE(hx_observe_is_attached(b_, a_));
  hx_observe_detach(a_, &c);
}

// The link to a_ already occupies the link description in b_, so the attempt with c must fail and
// take back both attachments it made.
TEST_F(ObserveTest, SecondLinkIntoOneObserverIsRefusedWithoutTrace) {
  hx_observe_t* c = nullptr;
  ASSERT_EQ(hx_observe_create(&c), 0u);
  ASSERT_EQ(hx_observe_link(a_, b_), 0u);
  u64 es = hx_observe_link(c, b_);
  ASSERT_NE(es, 0u);
  // The last message is read here, as the link call adds its own reason behind the one from the
  // registration.
  EXPECT_EQ(std::string(es_message(es, es_count(es) - 1)),
            "Observe objects may only be observed by one observer");
  es_free(es);
  EXPECT_FALSE(hx_observe_is_attached(b_, c));
  EXPECT_FALSE(hx_observe_is_attached(c, b_));
  ASSERT_EQ(hx_observe_unlink(a_, b_), 0u);
  hx_observe_destroy(c);
}

// b aggregating a and a aggregating b (or a longer ring) would make the
// update recurse under both locks: refused.
TEST_F(ObserveTest, CycleIsRefused) {
  hx_observe_t* c = nullptr;
  ASSERT_EQ(hx_observe_create(&c), 0u);
  ASSERT_EQ(hx_observe_link(a_, b_), 0u);  // b aggregates a
  EXPECT_EQ(first_message(hx_observe_link(b_, a_)),
            "Observe objects may not be linked in a cycle.");
  ASSERT_EQ(hx_observe_link(b_, c), 0u);  // c aggregates b
  // This would make a_ aggregate c. The search from c goes to b_ and then to a_, so a ring of
  // three is found as well as a direct one.
  EXPECT_EQ(first_message(hx_observe_link(c, a_)), "Observe objects may not be linked in a cycle.");
  EXPECT_EQ(first_message(hx_observe_link(a_, a_)),
            "Observe objects may not be linked in a cycle.");
  // Runs through the whole chain, c to b_ to a_, with the three locks nested; it returns because
  // no ring was formed.
  EXPECT_EQ(hx_observe_update(c), 0u);
  EXPECT_EQ(hx_observe_unlink(b_, c), 0u);
  EXPECT_EQ(hx_observe_unlink(a_, b_), 0u);
  hx_observe_destroy(c);
}

TEST_F(ObserveTest, ReplacedRecordsAreForcedToEndInNul) {
  u8 records[2 * HX_OBSERVE_RECORD_SIZE];
  std::memset(records, 'x', sizeof records);
  hx_observe_replace_pairs(a_, records, 2);
  EXPECT_EQ(hx_observe_count(a_), 2u);
  hx_observe_pair p;
  // Byte 80 of each record was overwritten with NUL, leaving a description of 80 x characters.
  // Both records carry the same one, and hint 0 selects the first.
  hx_observe_get(a_, std::string(80, 'x').c_str(), 0, &p);
  EXPECT_EQ(std::string(p.value), std::string(127, 'x'));
}

TEST_F(ObserveTest, WriteAndClear) {
  hx_observe_set_value(a_, "A", "1", 0);
  hx_observe_set_value(a_, "B", "2", 1);
  o_stream* s = os_create();
  rope* r = rope_create("");
  os_attach_rope(s, r);
  hx_observe_write(a_, s);
  // Pairs are printed in table order, which here is the order in which they were set.
  EXPECT_STREQ(rope_cstr(r), "A = 1\nB = 2\n");
  os_destroy(s);
  rope_destroy(r);
  hx_observe_clear(a_);
  EXPECT_EQ(hx_observe_count(a_), 0u);
}

}  // namespace
