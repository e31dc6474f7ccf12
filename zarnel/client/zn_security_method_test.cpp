/*
 * Checks both lookups against literal numbers and names, so a changed constant or table row shows
 * up, and covers unknown, empty and null names.
 */
#include "zarnel/client/zn_security_method.h"

#include <gtest/gtest.h>

#include "halvex/foundation/hx_assert.h"

namespace {

TEST(SecurityMethod, NamesAndNumbers) {
  const struct {
    u32 number;
    const char* name;
  } rows[] = {{1, "None"},          {4, "SHA-AES"},     {5, "SHA-None"},
              {6, "SHA256-AES256"}, {7, "SHA256-None"}, {8, "TLS-SHA256-AES256"}};
  for (const auto& row : rows) {
    EXPECT_STREQ(zn_security_method_name(row.number), row.name);
    EXPECT_EQ(zn_security_method_parse(row.name), row.number);
  }
  EXPECT_EQ(zn_security_method_parse("sha256-aes256"), 6u);
  EXPECT_EQ(zn_security_method_parse("NONE"), 1u);
  EXPECT_EQ(zn_security_method_parse("SHA-512"), 0u);
  EXPECT_EQ(zn_security_method_parse(""), 0u);
  EXPECT_EQ(zn_security_method_parse(nullptr), 0u);
}

// Takes 0, the gaps 2 and 3, and 9 just past the last method, so holes and both ends are covered.
TEST(SecurityMethod, OtherNumbersAssert) {
  for (u32 number : {0u, 2u, 3u, 9u}) {
    EXPECT_EQ(hx::assertion_message([&] { zn_security_method_name(number); }),
              "Bad security method.")
        << number;
  }
}

}  // namespace
