// The synth command's source words as a table: NAME[@DATE][:OFFSET:LENGTH].
#include <gtest/gtest.h>

#include "tools/host/host_commands.h"

namespace korvane_host {
namespace {

// Each row gets a fresh result and reason string; an accepted word has every parsed field
// compared, a refused one only has to give a reason.
TEST(HostSynth, SourceWords) {
  const struct {
    const char* text;
    bool ok;
    const char* basename;
    // The first @ ends the name and later ones stay in the date: "a@b@c:1:2" expects "a" and
    // "b@c".
    const char* date;
    bool range;
    // Offset 0 is accepted but length 0 is refused, as is 99999999999999999999, which does not fit
    // in 64 bits.
    uint64_t offset, length;
  } cases[] = {
      {"full", true, "full", "", false, 0, 0},
      {"full@1700000000", true, "full", "1700000000", false, 0, 0},
      {"full:4096:8192", true, "full", "", true, 4096, 8192},
      {"full@1700000000:0:1", true, "full", "1700000000", true, 0, 1},
      {"a@b@c:1:2", true, "a", "b@c", true, 1, 2},
      {"full:4096", false, "", "", false, 0, 0},
      {"full:1:0", false, "", "", false, 0, 0},
      {"full:x:1", false, "", "", false, 0, 0},
      {"full:1:-1", false, "", "", false, 0, 0},
      {"full:1:99999999999999999999", false, "", "", false, 0, 0},
      {"@1700000000", false, "", "", false, 0, 0},
      {"full@", false, "", "", false, 0, 0},
      {"", false, "", "", false, 0, 0},
      {":1:2", false, "", "", false, 0, 0},
  };
  for (const auto& c : cases) {
    SynthSource s;
    std::string why;
    EXPECT_EQ(parse_synth_source(c.text, &s, &why), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_FALSE(why.empty()) << c.text;
      // What a refused word leaves in s is not checked, so the remaining columns of such rows are
      // never compared.
      continue;
    }
    EXPECT_EQ(s.basename, c.basename) << c.text;
    EXPECT_EQ(s.date, c.date) << c.text;
    EXPECT_EQ(s.has_range, c.range) << c.text;
    EXPECT_EQ(s.offset, c.offset) << c.text;
    EXPECT_EQ(s.length, c.length) << c.text;
  }
}

}  // namespace
}  // namespace korvane_host
