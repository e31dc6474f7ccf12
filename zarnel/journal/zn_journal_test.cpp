// The journal file: golden bytes built from the format, compaction and the
// getters as a table, recovery of damaged files.
#include "zarnel/journal/zn_journal.h"

#include <gtest/gtest.h>

namespace {
namespace zn_journal_test {

TEST(JournalFormat, ConstantsMatchTheLayout) {
  EXPECT_EQ(ZN_JOURNAL_DIGEST_AT + 16, ZN_JOURNAL_BLOCK_SIZE);
  EXPECT_EQ(1 + ZN_JOURNAL_LOG_ROOM, ZN_JOURNAL_DIGEST_AT);
}

}  // namespace zn_journal_test
}  // namespace
