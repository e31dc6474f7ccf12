// The operation-statistics record: set, add, copy, accumulate, and the
// key/value form as a peer may send it.
#include "zarnel/base/zn_opstats.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_assert.h"

namespace {

// The part of a record the tests compare, without the guard words. The defaulted operator compares
// the flag and all three numbers, so a stale number in an invalid record shows up as well.
struct Numbers {
  bool valid;
  u64 input, before, after;
  bool operator==(const Numbers&) const = default;
};

Numbers numbers_of(const zn_operation_statistics& r) {
  return {r.valid, r.input, r.unique_before, r.unique_after};
}

// Builds a guarded record. With valid false the three numbers are ignored and stay 0.
zn_operation_statistics made(bool valid, u64 input, u64 before, u64 after) {
  zn_operation_statistics r;
  zn_operation_statistics_initialise(&r);
  if (valid) zn_operation_statistics_set(&r, input, before, after);
  return r;
}

// Gives each test its own empty observe object. Tests may destroy it and create another in
// observe_; TearDown destroys whichever one is there last.
class ObserveForm : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(hx_observe_create(&observe_), 0u); }
  void TearDown() override { hx_observe_destroy(observe_); }
  void put(const std::vector<std::pair<const char*, const char*>>& pairs) {
    for (const auto& [key, value] : pairs) hx_observe_set_value(observe_, key, value, 0);
  }
  // For a key that is not set this gives "Unavailable", not an empty text.
  std::string get(const char* key) {
    hx_observe_pair pair;
    hx_observe_get(observe_, key, 0, &pair);
    return pair.value;
  }
  hx_observe_t* observe_ = nullptr;
};

TEST(OperationStatistics, InitialiseSetAddCopy) {
  zn_operation_statistics r;
  zn_operation_statistics_initialise(&r);
  EXPECT_EQ(numbers_of(r), (Numbers{false, 0, 0, 0}));
  // The first add meets a record that is not valid, and must make it valid as well as count.
  zn_operation_statistics_add(&r, 1, 2, 3);
  EXPECT_EQ(numbers_of(r), (Numbers{true, 1, 2, 3}));
  zn_operation_statistics_add(&r, 10, 20, 30);
  EXPECT_EQ(numbers_of(r), (Numbers{true, 11, 22, 33}));
  // The new numbers are smaller than the old ones, so a set that added or kept a maximum would
  // fail here.
  zn_operation_statistics_set(&r, 5, 4, 3);
  EXPECT_EQ(numbers_of(r), (Numbers{true, 5, 4, 3}));

  zn_operation_statistics invalid = made(false, 0, 0, 0);
  // Copying an invalid record must clear the valid flag and overwrite the old 5, 4, 3.
  zn_operation_statistics_copy(&r, &invalid);
  EXPECT_EQ(numbers_of(r), (Numbers{false, 0, 0, 0}));
}

TEST(OperationStatistics, AccumulateOnlyValidSources) {
  zn_operation_statistics target = made(true, 100, 50, 25);
  zn_operation_statistics invalid = made(false, 0, 0, 0);
  invalid.input = 7;  // numbers of an invalid record do not count
  zn_operation_statistics_accumulate(&target, &invalid);
  EXPECT_EQ(numbers_of(target), (Numbers{true, 100, 50, 25}));

  // Accumulating into a record that was never measured makes it valid with just the source's
  // numbers. The same source then goes into the older target, where 100, 50, 25 plus 8, 6, 4 give
  // 108, 56, 29.
  zn_operation_statistics fresh = made(false, 0, 0, 0);
  zn_operation_statistics source = made(true, 8, 6, 4);
  zn_operation_statistics_accumulate(&fresh, &source);
  EXPECT_EQ(numbers_of(fresh), (Numbers{true, 8, 6, 4}));
  zn_operation_statistics_accumulate(&target, &source);
  EXPECT_EQ(numbers_of(target), (Numbers{true, 108, 56, 29}));
}

TEST(OperationStatistics, UnguardedRecordsAreFatal) {
  // Zeroed but never initialised, so both guard words are wrong and the first one is reported.
  zn_operation_statistics raw{};
  zn_operation_statistics good = made(true, 1, 1, 1);
  // The cases run in order and share raw. The accumulate case passes a good target, so its
  // assertion comes from the check of the source. The last case repairs mag1, which lets the check
  // get as far as the second guard word, and must stay last because the others expect "Mag1.".
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[] { zn_operation_statistics_check(nullptr, HX_CHECK_LIGHT); }, "Pointer is NULL."},
      {[&] { zn_operation_statistics_set(&raw, 1, 1, 1); }, "Mag1."},
      {[&] { zn_operation_statistics_accumulate(&good, &raw); }, "Mag1."},
      {[&] {
         raw.mag1 = ZN_OPERATION_STATISTICS_MAG1;
         zn_operation_statistics_copy(&raw, &good);
       },
       "Mag2."},
  };
  for (const auto& [fn, message] : cases) EXPECT_EQ(hx::assertion_message(fn), message);
}

TEST_F(ObserveForm, ReadAcceptsOnlyACompleteYesForm) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> pairs;
    Numbers expected;  // read into a record holding {true, 1, 2, 3}
  };
  // The rejected forms all expect {false, 1, 2, 3}: the flag goes, the old numbers stay, and
  // nothing of a partly good form is stored. In "a number missing", for example, 100 and 60 parse
  // but never reach the record. The limits of u64 are covered from both sides:
  // 18446744073709551615 is accepted and one more is refused.
  const Case cases[] = {
      {"yes in any case",
       {{"Operation stats are valid", "yes"},
        {"Input bytes", "100"},
        {"Unique bytes pre-compression", "60"},
        {"Unique bytes post-compression", "18446744073709551615"}},
       {true, 100, 60, 18446744073709551615ull}},
      {"no", {{"Operation stats are valid", "No"}, {"Input bytes", "100"}}, {false, 1, 2, 3}},
      {"valid key missing", {{"Input bytes", "100"}}, {false, 1, 2, 3}},
      {"a number missing",
       {{"Operation stats are valid", "Yes"},
        {"Input bytes", "100"},
        {"Unique bytes pre-compression", "60"}},
       {false, 1, 2, 3}},
      {"a number not numeric",
       {{"Operation stats are valid", "YES"},
        {"Input bytes", "100"},
        {"Unique bytes pre-compression", "-60"},
        {"Unique bytes post-compression", "5"}},
       {false, 1, 2, 3}},
      {"a number too large",
       {{"Operation stats are valid", "Yes"},
        {"Input bytes", "18446744073709551616"},
        {"Unique bytes pre-compression", "1"},
        {"Unique bytes post-compression", "1"}},
       {false, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    // A new object for each case, because keys left from an earlier one could fill in what this
    // case leaves out.
    hx_observe_destroy(observe_);
    ASSERT_EQ(hx_observe_create(&observe_), 0u);
    put(c.pairs);
    zn_operation_statistics r = made(true, 1, 2, 3);
    zn_operation_statistics_read(&r, observe_);
    EXPECT_EQ(numbers_of(r), c.expected) << c.what;
  }
}

TEST_F(ObserveForm, WriteThenReadGivesTheRecordBack) {
  zn_operation_statistics r = made(true, 4096, 1024, 512);
  zn_operation_statistics_write(&r, observe_);
  EXPECT_EQ(get("Operation stats are valid"), "Yes");
  EXPECT_EQ(get("Input bytes"), "4096");
  EXPECT_EQ(get("Unique bytes pre-compression"), "1024");
  EXPECT_EQ(get("Unique bytes post-compression"), "512");
  // Starts out invalid with zeros, so a match with r can only come from what was read.
  zn_operation_statistics back = made(false, 0, 0, 0);
  zn_operation_statistics_read(&back, observe_);
  EXPECT_EQ(numbers_of(back), numbers_of(r));

  zn_operation_statistics invalid = made(false, 0, 0, 0);
  // The numbers written above must be gone, or the checks for absent keys below would find them.
  hx_observe_destroy(observe_);
  ASSERT_EQ(hx_observe_create(&observe_), 0u);
  zn_operation_statistics_write(&invalid, observe_);
  EXPECT_EQ(get("Operation stats are valid"), "No");
  EXPECT_EQ(get("Input bytes"), "Unavailable");
  // Only the valid key was written, so an invalid record's numbers do not travel.
  EXPECT_EQ(hx_observe_count(observe_), 1u);
}

}  // namespace
