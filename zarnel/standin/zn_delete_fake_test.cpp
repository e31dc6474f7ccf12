// The counting deletion, as a store's cancel will meet it: every call
// recorded with its arguments, the references taken only by calls that
// succeeded, an injected failure and a test's action answering.
#include <gtest/gtest.h>

#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/standin/zn_delete_testing.h"

namespace {
namespace zn_delete_fake_test {

using zn_delete_testing::CountingDeletion;
using Registered = zn::scoped_standin_fake<zn::delete_standin_fake>;

// CountingDeletion only stores and compares these pointers and never dereferences them, so two
// distinct made-up addresses are enough.
zn_blob* const kFirst = reinterpret_cast<zn_blob*>(0x10);
zn_blob* const kSecond = reinterpret_cast<zn_blob*>(0x20);

// The pool, view, journal, transaction and log can be null because CountingDeletion ignores them.
u64 remove_all(zn_blob* blob, u32 multiplier, u32 decrement, bool no_compaction = false) {
  return zn_delete_blocklets_all(nullptr, nullptr, nullptr, nullptr, blob, multiplier, decrement,
                                 no_compaction, false, nullptr);
}

TEST(CountingDeletion, RecordsEveryCallAndCountsWhatSucceeded) {
  CountingDeletion deletion;
  Registered on(&deletion);
  ASSERT_EQ(remove_all(kFirst, 1, 2, true), 0u);
  // Arms a single failure, since `times` defaults to 1; the next call uses it up, so the later
  // call for kSecond succeeds without a reset.
  deletion.fail_next(ZN_ERROR_STORE_DISK_FULL);
  const u64 es = remove_all(kFirst, 1, 3);
  EXPECT_EQ(es_code(es), ZN_ERROR_STORE_DISK_FULL);
  es_free(es);
  ASSERT_EQ(remove_all(kSecond, 4, 1), 0u);
  EXPECT_EQ(deletion.calls_for(kFirst), 2u);
  EXPECT_EQ(deletion.decremented(kFirst), 2u);  // the failed call took nothing
  EXPECT_EQ(deletion.decremented(kSecond), 1u);
  // A copy taken under the fake's mutex, in call order, so index 1 is the injected failure.
  const auto calls = deletion.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].no_compaction);
  EXPECT_EQ(calls[1].answer_code, ZN_ERROR_STORE_DISK_FULL);
  EXPECT_EQ(calls[2].multiplier, 4u);
}

TEST(CountingDeletion, TheTestsActionAnswers) {
  CountingDeletion deletion;
  Registered on(&deletion);
  u64 seen = 0;
  // The fake runs this outside its mutex on the calling thread, so `seen` needs no guard here.
  deletion.set_action([&](zn_blob* blob, u32, u32 decrement) -> u64 {
    seen += decrement;
    return blob == kSecond ? es_create(ZN_ERROR_CORRUPTION, "Missing.") : 0;
  });
  EXPECT_EQ(remove_all(kFirst, 1, 5), 0u);
  const u64 es = remove_all(kSecond, 1, 7);
  EXPECT_EQ(es_code(es), ZN_ERROR_CORRUPTION);
  es_free(es);
  // 5 + 7: the action also ran for the call it failed, whereas decremented() skips that call's 7
  // because its answer code is not 0.
  EXPECT_EQ(seen, 12u);
  EXPECT_EQ(deletion.decremented(kFirst), 5u);
  EXPECT_EQ(deletion.decremented(kSecond), 0u);
}

// Depends on no fake being registered: the earlier tests' registrations ended with their scopes.
TEST(CountingDeletion, WithoutAFakeTheStandInAnswersNotSupported) {
  const u64 es = remove_all(kFirst, 1, 1);
  EXPECT_EQ(es_code(es), ZN_ERROR_NOT_SUPPORTED);
  EXPECT_STREQ(es_message(es, 1), "zn_delete_blocklets_all");
  es_free(es);
}

}  // namespace zn_delete_fake_test
}  // namespace
