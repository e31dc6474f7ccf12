// The fake session journal, as a store's finish and a deletion will write
// to it: the records of a balanced run, a closed BLOB reopened without a
// new record, the refusals of an unbalanced record, an injected failure of
// the durable write, and the BLOB records falling back on the maintenance
// fake when no journal fake is registered.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/standin/zn_journal_testing.h"
#include "zarnel/standin/zn_maint_standin.h"

namespace {
namespace zn_journal_fake_test {

using zn_journal_testing::FakeSessionJournal;
using Registered = zn::scoped_standin_fake<zn::journal_standin_fake>;

const zn_journal_testing::Tag kTag = {0xab, 0x01};

// A u32 array of cluster numbers, destroyed with the scope.
struct Numbers {
  array_t* a = array_create(sizeof(u32));
  Numbers(std::initializer_list<u32> list) {
    for (u32 n : list) array_append(a, &n);
  }
  ~Numbers() { array_destroy(a); }
};

TEST(FakeSessionJournal, ABalancedRunLeavesNothingOpen) {
  FakeSessionJournal journal(2);
  Registered on(&journal);
  const Numbers both{3, 4}, three{3};
  ASSERT_EQ(zn_session_journal_open_blob(nullptr, nullptr, kTag.data()), 0u);
  ASSERT_EQ(zn_session_journal_open_clusters(nullptr, nullptr, both.a), 0u);
  EXPECT_EQ(journal.open_count(), 3u);
  ASSERT_EQ(zn_session_journal_close_clusters(nullptr, nullptr, both.a), 0u);
  zn_session_journal_discard_clusters(nullptr, three.a);
  ASSERT_EQ(zn_session_journal_close_blob(nullptr, nullptr, kTag.data()), 0u);
  // Reopening a closed BLOB keeps its entry: no new record.
  ASSERT_EQ(zn_session_journal_open_blob(nullptr, nullptr, kTag.data()), 0u);
  EXPECT_TRUE(journal.blob_open(kTag));
  ASSERT_EQ(zn_session_journal_close_blob(nullptr, nullptr, kTag.data()), 0u);
  EXPECT_EQ(journal.open_count(), 0u);
  EXPECT_EQ(journal.clusters(), std::vector<u32>{4});  // closed, not yet written
  const std::vector<std::string> expected = {
      "open blob ab01",  "open cluster 3",    "open cluster 4",  "close cluster 3",
      "close cluster 4", "discard cluster 3", "close blob ab01", "close blob ab01",
  };
  EXPECT_EQ(journal.records(), expected);
}

TEST(FakeSessionJournal, UnbalancedRecordsAreRefused) {
  FakeSessionJournal journal(2);
  Registered on(&journal);
  const Numbers seven{7};
  array_t* wide = array_create(sizeof(u64));
  ASSERT_EQ(zn_session_journal_open_blob(nullptr, nullptr, kTag.data()), 0u);
  ASSERT_EQ(zn_session_journal_open_clusters(nullptr, nullptr, seven.a), 0u);
  const zn_journal_testing::Tag other = {0, 0};
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"BLOB is already open.",
       [&] { zn_session_journal_open_blob(nullptr, nullptr, kTag.data()); }},
      {"BLOB is not open.", [&] { zn_session_journal_close_blob(nullptr, nullptr, other.data()); }},
      {"Cluster is already open.",
       [&] { zn_session_journal_open_clusters(nullptr, nullptr, seven.a); }},
      {"Cluster not open.", [&] { zn_session_journal_close_cluster(nullptr, nullptr, 8); }},
      {"Not an array of cluster numbers.",
       [&] { zn_session_journal_close_clusters(nullptr, nullptr, wide); }},
  };
  for (const auto& [text, call] : cases) EXPECT_EQ(hx::assertion_message(call), text);
  EXPECT_EQ(journal.open_count(), 2u);
  array_destroy(wide);
}

TEST(FakeSessionJournal, AFailedDurableWriteChangesNothing) {
  FakeSessionJournal journal(2);
  Registered on(&journal);
  journal.fail_next(ZN_ERROR_STORE_IO);
  const u64 es = zn_session_journal_open_blob(nullptr, nullptr, kTag.data());
  EXPECT_EQ(es_code(es), ZN_ERROR_STORE_IO);
  es_free(es);
  EXPECT_FALSE(journal.blob_open(kTag));
  EXPECT_EQ(journal.open_count(), 0u);
  EXPECT_TRUE(journal.records().empty());
}

// A maintenance fake that only takes the BLOB records.
class BlobRecords final : public zn::maint_standin_fake {
 public:
  u64 journal_open_blob(zn_session_journal*, log_object*, const u8*) override {
    ++opened;
    return 0;
  }
  int opened = 0;
};

TEST(FakeSessionJournal, BlobRecordsFallBackOnTheMaintenanceFake) {
  BlobRecords maint;
  zn::scoped_standin_fake<zn::maint_standin_fake> on_maint(&maint);
  ASSERT_EQ(zn_session_journal_open_blob(nullptr, nullptr, kTag.data()), 0u);
  EXPECT_EQ(maint.opened, 1);
  {
    FakeSessionJournal journal(2);
    Registered on(&journal);
    ASSERT_EQ(zn_session_journal_open_blob(nullptr, nullptr, kTag.data()), 0u);
    EXPECT_EQ(maint.opened, 1);  // the journal fake answered first
  }
  const u64 es = zn_session_journal_open_clusters(nullptr, nullptr, nullptr);
  EXPECT_EQ(es_code(es), ZN_ERROR_NOT_SUPPORTED);
  EXPECT_STREQ(es_message(es, 1), "zn_session_journal_open_clusters");
  es_free(es);
}

}  // namespace zn_journal_fake_test
}  // namespace
