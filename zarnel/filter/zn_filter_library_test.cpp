// The filter library: enumeration order, each registration complete and
// terminated although the record is reused, each filter under the name and
// type of its table row, version and banner.
#include "zarnel/filter/zn_filter_library.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "zarnel/filter/zn_filter_registrar.h"

namespace {

std::vector<zn_filter_registration> g_seen;

TEST(FilterLibrary, EnumerationOrder) {
  g_seen.clear();
  mivo_filter_enumerate([](const zn_filter_registration* r) { g_seen.push_back(*r); });
  std::vector<std::string> names;
  for (const auto& r : g_seen) names.push_back(r.name);
  // The library's order (not type order): 14 filters, tar first, luminex last.
  std::vector<std::string> want = {"tar",       "commvault",  "networker", "tsm",     "hpdp",
                                   "rman2K",    "rman4K",     "rman8K",    "rman16K", "rman32K",
                                   "cpio_newc", "netappdump", "mtf",       "luminex"};
  EXPECT_EQ(names, want);
  // "tsm" follows the longer "networker" in the same record: its name and
  // version are whole and terminated.
  ASSERT_EQ(g_seen.size(), 14u);
  EXPECT_STREQ(g_seen[3].version, "v5.3");
  for (const auto& r : g_seen) {
    EXPECT_EQ(r.metadata_format, std::string(r.name) == "tsm" ? 2 : 1) << r.name;
    EXPECT_NE(r.create, nullptr) << r.name;
    EXPECT_GT(r.magic_length, 0) << r.name;
  }
}

// A filter writes its own name and type; they are those of its row of the
// filter table, and every format filter row is registered, in row order.
TEST(FilterLibrary, EachFilterRegistersAsItsTableRow) {
  g_seen.clear();
  mivo_filter_enumerate([](const zn_filter_registration* r) { g_seen.push_back(*r); });
  std::vector<std::pair<std::string, u8>> registered;
  for (const auto& r : g_seen) registered.emplace_back(r.name, r.type);
  std::vector<std::pair<std::string, u8>> rows;
  for (const zn_filter_reference* r = zn_filter_reference_list(); r->name[0] != '\0'; ++r) {
    if (zn_filter_is_real_name(r->name)) rows.emplace_back(r->name, r->type);
  }
  EXPECT_EQ(registered, rows);
}

TEST(FilterLibrary, VersionAndBanner) {
  EXPECT_STREQ(mivo_filter_library_version(), "1.2.0");
  EXPECT_EQ(std::string(mivo_filter_library_banner()).rfind("MIVO filter DLL V1.2.0", 0), 0u);
}

}  // namespace
