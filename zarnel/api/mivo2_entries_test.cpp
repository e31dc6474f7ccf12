// The entry rows: every entry that has a row runs in the frame, which
// refuses it under the row's name before any argument is read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>

#include "zarnel/api/mivo2_frame.h"
#include "zarnel/api/mivo2_testing.h"

namespace {
namespace mivo2_entries_test {

// Calls `entry` with every argument zero or NULL but the message.
template <class... A>
mivo2_error_t call_with_nothing(mivo2_error_t (*entry)(A...), char** message) {
  std::tuple<A...> arguments{};
  std::get<sizeof...(A) - 1>(arguments) = message;
  return std::apply(entry, arguments);
}

struct row_call {
  const char* name;
  mivo2_error_t (*call)(char** message);
};

constexpr row_call kCalls[] = {
#define MIVO2_ENTRY(entry, allowed) \
  {#entry, [](char** message) { return call_with_nothing(&::entry, message); }},
#include "zarnel/api/mivo2_entries.inc"
#undef MIVO2_ENTRY
};

TEST(EntryRows, EveryRowsEntryIsRefusedUnderItsNameBeforeInitialisation) {
  ASSERT_EQ(mivo2_is_initialized(), MIVO2_ERROR_NOT_INITIALIZED);
  for (const row_call& c : kCalls) {
    SCOPED_TRACE(c.name);
    mivo2_testing::Message m;
    EXPECT_EQ(c.call(m.out()), MIVO2_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(m.str(), std::string(c.name) + "() called when API uninitialized.");
  }
}

TEST(EntryRows, NamesAreUniqueAndTheFlagCheckReadsTheRows) {
  for (const mivo2_entry& row : mivo2_entry_rows) {
    SCOPED_TRACE(row.name);
    int seen = 0;
    for (const mivo2_entry& other : mivo2_entry_rows)
      seen += std::strcmp(row.name, other.name) == 0;
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(mivo2_allowed_flags(row.name), row.allowed);
  }
  EXPECT_EQ(mivo2_allowed_flags("mivo2_no_such_entry"), MIVO2_ALLOWED_NONE);
}

}  // namespace mivo2_entries_test
}  // namespace
