// The commvault filter: header length and boundary by block kind, the
// payload limit, hostile headers.
#include "zarnel/filter/zn_filter_commvault.h"

#include <gtest/gtest.h>

#include <string>

#include "zarnel/filter/zn_filter_testing.h"

namespace {

using namespace zn_testing;

// Builds only the 96 header bytes; the payload is declared but not appended, since the examine
// callback reads nothing past the header. The zero fill also satisfies its test of bytes 65 to 67.
std::string tag(u32 kind, u32 payload, u32 at56 = 0, u32 at36 = 0) {
  std::string h(96, '\0');
  std::memcpy(&h[0], "TAGHD01", 8);
  auto put = [&h](u64 at, u32 v) {
    // Most significant byte first, as zn_filter_be32 is expected to read it: 65536 is stored as 00
    // 01 00 00.
    for (int i = 0; i < 4; ++i) h[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  put(32, kind);
  put(36, at36);
  put(40, payload);
  put(56, at56);
  return h;
}

TEST(Commvault, Cases) {
  struct Case {
    const char* what;
    std::string header;
    u32 type;
    u32 header_length;
    i64 next;
    bool boundary;
  } cases[] = {
      {"kind 128, payload 0", tag(128, 0), MIVO_FILTER_HEADER, 96, 96, true},
      {"kind 2: header only", tag(2, 100), MIVO_FILTER_HEADER, 96, 196, false},
      {"kind 2 with a file end", tag(2, 100, 1), MIVO_FILTER_HEADER, 96, 196, true},
      {"other kinds: all meta-data", tag(5, 100), MIVO_FILTER_HEADER, 196, 196, false},
      {"payload from 36 when 40 is 0", tag(5, 0, 0, 50), MIVO_FILTER_HEADER, 146, 146, false},
      {"payload 65536", tag(2, 65536), MIVO_FILTER_HEADER, 96, 65632, false},
      {"payload 65537", tag(2, 65537), MIVO_FILTER_NONE, 0, 0, false},
      {"95 bytes", tag(2, 1).substr(0, 95), MIVO_FILTER_PARTIAL, 0, 0, false},
  };
  for (const Case& c : cases) {
    Examined e = examine_once(mivo_filter_commvault_register, c.header);
    EXPECT_EQ(e.result.type, c.type) << c.what;
    // The zeros in the rows for rejected and partial headers are placeholders and are not
    // compared.
    if (c.type != MIVO_FILTER_HEADER) continue;
    EXPECT_EQ(e.result.header_length, c.header_length) << c.what;
    EXPECT_EQ(e.result.next_header_offset, c.next) << c.what;
    EXPECT_EQ(e.result.boundary != 0, c.boundary) << c.what;
    if (c.boundary) {
      EXPECT_EQ(e.result.boundary_offset, c.next) << c.what;
    }
  }
  std::string spoiled = tag(2, 1);
  // The magic stays intact here, so the rejection comes from the zero test on bytes 65 to 67
  // alone.
  spoiled[66] = 1;
  EXPECT_EQ(examine_once(mivo_filter_commvault_register, spoiled).result.type, MIVO_FILTER_NONE);
}

TEST(Commvault, HostileHeaders) {
  // The starting header is kind 2 with a nonzero field at 56, so it is a valid one that also sets
  // a boundary.
  examine_mutations(mivo_filter_commvault_register, tag(2, 300, 1), 500);
}

}  // namespace
