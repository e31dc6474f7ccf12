// The host's small parsers as tables: sizes, control addresses, answer
// lines and the newest of an image's dates.
#include "tools/host/host_parse.h"

#include <gtest/gtest.h>

namespace korvane_host {
namespace {

// The limit is inclusive: "64M" is exactly kMaxIoSize, and "65M" is the next whole MiB above it.
// "M" leaves no digits once its suffix is taken off, while "1G" and "1.5M" keep a character that
// is not a digit. The seventeen nines fail on length, before any conversion.
TEST(HostParse, IoSizes) {
  const struct {
    const char* text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"1", true, 1},
      {"4096", true, 4096},
      {"64k", true, 65536},
      {"1M", true, 1 << 20},
      {"64M", true, 64ull << 20},
      {"65M", false, 0},
      {"0", false, 0},
      {"0K", false, 0},
      {"", false, 0},
      {"M", false, 0},
      {"1G", false, 0},
      {"-1", false, 0},
      {"1.5M", false, 0},
      {"99999999999999999", false, 0},
  };
  // The value is compared only for accepted texts; what `v` holds after a refusal is not part of
  // this test.
  for (const auto& c : cases) {
    uint64_t v = 0;
    EXPECT_EQ(parse_io_size(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

// `why` holds only a piece of the expected message, because the full text also quotes the refused
// address or port. Ports 0 and 65536 sit just outside the two ends of the range.
TEST(HostParse, ControlAddressesAreNumericOrLocalhost) {
  const struct {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
    const char* why;
  } cases[] = {
      {"127.0.0.5:4000", true, "127.0.0.5", 4000, ""},
      {"localhost:1", true, "127.0.0.1", 1, ""},
      {"127.0.0.5", false, "", 0, "wants HOST:PORT"},
      {"sim.example:4000", false, "", 0, "numeric IPv4 address or localhost"},
      {"127.0.0.5:0", false, "", 0, "port from 1 to 65535"},
      {"127.0.0.5:65536", false, "", 0, "port from 1 to 65535"},
      {"127.0.0.5:x", false, "", 0, "port from 1 to 65535"},
  };
  for (const auto& c : cases) {
    std::string host, why;
    uint16_t port = 0;
    EXPECT_EQ(parse_host_port(c.text, &host, &port, &why), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    } else {
      // A substring search, so the quoted part of the message may differ from case to case.
      EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
    }
  }
}

TEST(HostParse, AnswerLines) {
  // One line with several odd words: "junk" has no '=', "=x" has no key, and `big` has twenty
  // digits, one more than key_u64 takes. The first two leave no entry in the map; `big` does, but
  // it is refused as a number.
  auto kv = key_values("engine=memory blobs=3 unique_bytes=1234 junk =x big=99999999999999999999");
  uint64_t v = 0;
  EXPECT_TRUE(key_u64(kv, "unique_bytes", &v));
  EXPECT_EQ(v, 1234u);
  EXPECT_FALSE(key_u64(kv, "engine", &v));
  EXPECT_FALSE(key_u64(kv, "junk", &v));
  EXPECT_FALSE(key_u64(kv, "big", &v));
  EXPECT_EQ(kv.count(""), 0u);

  // The simulator's line for an image stored through the block store, and
  // for one written through the data mover.
  ImageFigures f;
  EXPECT_TRUE(image_figures(key_values("size=1000 extents=2 holds=2 kept=extents virtual_tx=1000 "
                                       "actual_tx=10 dm_bytes_written=0 dm_bytes_read=0"),
                            &f));
  // 10 from actual_tx plus 0 from the data mover. The logical figure comes from `size`, not from
  // virtual_tx.
  EXPECT_EQ(f.sent, 10u);
  EXPECT_EQ(f.logical, 1000u);
  EXPECT_TRUE(image_figures(
      key_values("size=500 kept=file virtual_tx=0 actual_tx=0 dm_bytes_written=500"), &f));
  // Here the data mover carried everything: 0 + 500.
  EXPECT_EQ(f.sent, 500u);
  EXPECT_EQ(f.logical, 500u);
  EXPECT_TRUE(image_figures(key_values("actual_tx=7 virtual_tx=70"), &f));
  // Without `size` the fallback applies: virtual_tx 70 plus 0 for the absent dm_bytes_written.
  EXPECT_EQ(f.logical, 70u);
  // A size alone is not enough, since nothing says how much was sent.
  EXPECT_FALSE(image_figures(key_values("size=5"), &f));
}

// The three-date case puts the newest in the middle, so neither taking the first nor the last
// entry would pass.
TEST(HostParse, NewestDate) {
  const struct {
    std::vector<std::string> dates;
    const char* newest;
  } cases[] = {
      {{}, ""},
      {{"1765720000"}, "1765720000"},
      {{"1765720000", "1765720100", "1765719999"}, "1765720100"},
      // Numbers, not texts: 10 is newer than 9.
      {{"9", "10"}, "10"},
      {{"0009", "10"}, "10"},
      // A date of the host's own form is newer than any other text.
      {{"zzz", "1"}, "1"},
      {{"abc", "abd"}, "abd"},
  };
  for (const auto& c : cases) EXPECT_EQ(newest_date(c.dates), c.newest);
}

// Covers both sides of the upper limit: 253402300799 still has a date, and one second more has
// none although it also has twelve digits. "20231114" looks like a calendar date but is read as
// seconds, 234 days and some hours after the epoch. The last case fails on its trailing space
// alone.
TEST(HostParse, IsoDatesOfEpochSeconds) {
  const struct {
    const char* date;
    const char* iso;
  } cases[] = {
      {"0", "1970-01-01T00:00:00Z"},
      {"1700000000", "2023-11-14T22:13:20Z"},
      {"253402300799", "9999-12-31T23:59:59Z"},
      // Not of the host's form, or past four-digit years: no ISO date.
      {"253402300800", ""},
      {"", ""},
      {"20231114", "1970-08-23T03:45:14Z"},
      {"2023-11-14", ""},
      {"-1", ""},
      {"1700000000 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(iso_date(c.date), c.iso) << c.date;
}

}  // namespace
}  // namespace korvane_host
