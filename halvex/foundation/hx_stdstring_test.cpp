// hx::string: quoting round trips, formatting past the first area, lists,
// and the transparent hash and equality of the class-based maps.
#include "halvex/foundation/hx_stdstring.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string s(const hx::String& h) { return std::string(h.data(), h.size()); }

TEST(StdString, QuoteAndUnquote) {
  EXPECT_EQ(s(hx::string::quote("\"\\")), "\"\\\"\\\\\"");
  EXPECT_EQ(s(hx::string::unquote("\"\\\"\\\\\"")), "\"\\");
  const struct {
    const char *in, *out;
  } cases[] = {
      {"plain", "plain"},    // no leading quote: unchanged
      {"\"", "\""},          // one character: unchanged
      {"\"ab\"cd", "ab"},    // stops at the first unescaped quote
      {"\"ab", "ab"},        // or at the end
      {"\"a\\", "a"},        // a final backslash ends it
      {"\"a\\nb\"", "anb"},  // a backslash is dropped
  };
  for (const auto& c : cases) EXPECT_EQ(s(hx::string::unquote(c.in)), c.out) << c.in;
}

TEST(StdString, FormatOfAnyLength) {
  const std::string long_text(3000, 'x');
  const hx::String out = hx::string::format("<%s>", long_text.c_str());
  EXPECT_EQ(out.size(), 3002u);
  EXPECT_EQ(s(out), "<" + long_text + ">");
  EXPECT_EQ(s(hx::string::format("%d-%s", 7, "a")), "7-a");
  const std::string edge(1023, 'y');  // exactly fills the first area
  EXPECT_EQ(s(hx::string::format("%s", edge.c_str())), edge);
}

TEST(StdString, AppendJoined) {
  hx::String list;
  hx::string::append_joined(list, "a", ", ");
  EXPECT_EQ(s(list), "a");
  hx::string::append_joined(list, "b", ", ");
  EXPECT_EQ(s(list), "a, b");
}

TEST(StdString, HashAndEqualityAcrossForms) {
  const hx::String name("metric");
  EXPECT_EQ(hx::string::Hash()(name), hx::string::Hash()("metric"));
  EXPECT_TRUE(hx::string::IsEqual()(name, "metric"));
  EXPECT_FALSE(hx::string::IsEqual()(name, "metri"));
  EXPECT_FALSE(hx::string::IsEqual()("metric2", name));
}

}  // namespace
