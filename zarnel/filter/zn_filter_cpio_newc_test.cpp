// The cpio_newc filter over an archive written by a test-only writer that
// follows the newc layout: headers exactly meta-data, boundaries at data
// ends, padding markers; the name-size limit; hostile headers.
#include "zarnel/filter/zn_filter_cpio_newc.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "zarnel/filter/zn_filter_testing.h"
#include "testsupport/scratch_dir.h"

namespace {

using namespace zn_testing;

// Rounds the size up, so 5 becomes 8 while 8 stays 8.
std::string pad4(std::string s) {
  s.resize((s.size() + 3) / 4 * 4, '\0');
  return s;
}

// One newc member: the header with its name, padded; data not included.
std::string newc_header(const std::string& name, u32 file_size, u32 name_size = 0) {
  char fields[13 * 8 + 1];
  // Field i starts at byte 6 + 8 * i of the header. The file size is field 6 at 54, the name size
  // field 11 at 94 and the check field 12 at 102, where the examine callback reads them. A nonzero
  // name_size replaces the true one, to declare a wrong length.
  u32 values[13] = {
      1,         0100644, 0, 0, 1, 1000000000,
      file_size, 0,       0, 0, 0, name_size != 0 ? name_size : static_cast<u32>(name.size() + 1),
      0};
  // Each snprintf also writes a terminator, which the next field overwrites; the extra byte of the
  // array takes the last one.
  for (int i = 0; i < 13; ++i) std::snprintf(fields + 8 * i, 9, "%08X", values[i]);
  return pad4("070701" + std::string(fields, 13 * 8) + name + std::string(1, '\0'));
}

// Registers this filter alone, so no other filter can contribute locations.
void cpio_only(zn_filter_register_fn reg) {
  zn_filter_registration r = {};
  mivo_filter_cpio_newc_register(&r);
  reg(&r);
}

TEST(CpioNewc, ArchiveHeadersBoundariesAndPadding) {
  FilterRegistrar registrar(cpio_only);
  std::string a;
  std::vector<zn_filter_location> want;
  // Sizes 5 and 1001 need padding, 8 ends aligned, and 0 has neither data nor boundary.
  for (u32 size : {5u, 8u, 0u, 1001u}) {
    std::string h = newc_header("file" + std::to_string(size), size);
    i64 at = static_cast<i64>(a.size());
    want.push_back({1, 20, at, h.size(), 1});
    a += h + pad4(std::string(size, 'd'));
    i64 end = at + static_cast<i64>(h.size() + size);
    // For size 5 the header takes 0 to 116, the data ends at 121 and the padding location covers
    // the 3 bytes up to 124.
    if (size % 4 != 0) want.push_back({1, 20, end, 4 - size % 4, 1});
    if (size != 0) want.push_back({0, 20, end, 0, 1});
  }
  a += newc_header("TRAILER!!!", 0);
  // The trailer's header is 110 + 11 = 121 bytes, padded to 124, so it starts 124 before the
  // current end.
  want.push_back({1, 20, static_cast<i64>(a.size() - 124), 124, 1});
  // Adds at least one zero byte; an already aligned archive would get a full 512.
  a += std::string(512 - a.size() % 512, '\0');
  // The 200-byte pieces split headers: the second one runs from 124 to 240 and so crosses the
  // first piece's end.
  for (u64 piece : {u64{a.size()}, u64{200}}) {
    std::vector<zn_filter_location> got = run_filter(a, ZN_FILTER_TYPE_UNKNOWN, piece);
    std::vector<zn_filter_location> no_partial;
    for (const auto& l : got) {
      // Partial locations depend on where the pieces end, so they cannot be part of an expectation
      // shared by both runs.
      if (l.kind != ZN_FILTER_LOCATION_PARTIAL) no_partial.push_back(l);
    }
    // A boundary and the padding or header after it share an offset, so the kind decides their
    // order and both sorted lists line up.
    auto by_offset = [](auto& x, auto& y) {
      return x.offset != y.offset ? x.offset < y.offset : x.kind < y.kind;
    };
    std::vector<zn_filter_location> expect = want;
    std::sort(expect.begin(), expect.end(), by_offset);
    std::sort(no_partial.begin(), no_partial.end(), by_offset);
    // Touching meta-data runs are one run, whoever merged them.
    auto text = [](const std::vector<zn_filter_location>& v) {
      std::string t;
      std::vector<zn_filter_location> runs;
      for (const auto& l : v) {
        // Only the last entry is considered, so a boundary in between ends a run. The header of
        // the empty file and the one right after it do merge.
        if (l.kind == 1 && !runs.empty() && runs.back().kind == 1 &&
            runs.back().offset + static_cast<i64>(runs.back().length) == l.offset) {
          runs.back().length += l.length;
        } else {
          runs.push_back(l);
        }
      }
      for (const auto& l : runs) {
        t += std::to_string(l.kind) + "@" + std::to_string(l.offset) + "+" +
             std::to_string(l.length) + " ";
      }
      return t;
    };
    EXPECT_EQ(text(no_partial), text(expect)) << piece;
  }
}

// Archives of a generated tree by the Debian cpio: in newc the bytes left as
// data are exactly the files' contents (then the trailer's zero padding);
// crc and odc archives pass through untouched.
TEST(CpioNewc, DebianCpioArchives) {
  FilterRegistrar registrar(cpio_only);
  std::string dir = test_scratch::path("zn_cpio_XXXXXX");
  std::string root = mkdtemp(dir.data());
  // The fixed seed gives the same file contents on each run.
  std::mt19937_64 rng(8);
  std::map<std::string, std::string> contents;
  run("mkdir " + root + "/sub");
  for (u64 size : {0, 1, 3, 4, 5, 511, 512, 513, 100000}) {
    // Odd sizes go into the subdirectory and even ones to the top, so the archive also holds
    // directory members.
    std::string name = (size % 2 ? "./sub/f" : "./f") + std::to_string(size);
    std::string c(size, '\0');
    for (char& ch : c) ch = static_cast<char>(rng());
    std::ofstream(root + "/" + name, std::ios::binary) << c;
    contents[name] = c;
  }
  // One sorted listing serves both as the archive's member order and as the order in which the
  // expected contents are joined.
  std::string list = "cd " + root + " && find . | LC_ALL=C sort";
  std::string order = run(list);
  std::string newc = run(list + " | cpio -o -H newc 2>/dev/null");
  ASSERT_GT(newc.size(), 100000u);
  std::vector<bool> meta(newc.size(), false);
  for (const auto& l : of_kind(run_filter(newc, ZN_FILTER_TYPE_UNKNOWN, 4096), 1)) {
    // The second bound keeps a location that runs past the archive's end from indexing outside
    // meta.
    for (u64 i = l.offset; i < l.offset + l.length && i < newc.size(); ++i) meta[i] = true;
  }
  std::string left;
  for (u64 i = 0; i < newc.size(); ++i) {
    if (!meta[i]) left += newc[i];
  }
  std::string want;
  std::istringstream names(order);
  std::string name;
  while (std::getline(names, name)) {
    auto found = contents.find(name);
    // The listing also names directories, which have no entry in contents and add no data.
    if (found != contents.end()) want += found->second;
  }
  ASSERT_GE(left.size(), want.size());
  EXPECT_TRUE(left.compare(0, want.size(), want) == 0);
  // The search starts after the expected contents, so npos means that nothing but zeros follows
  // them.
  EXPECT_EQ(left.find_first_not_of('\0', want.size()), std::string::npos);
  // These formats start with 070702 and 070707, which the filter's magic 070701 does not match.
  for (const char* format : {"crc", "odc"}) {
    std::string other = run(list + " | cpio -o -H " + format + " 2>/dev/null");
    ASSERT_FALSE(other.empty()) << format;
    EXPECT_TRUE(run_filter(other, ZN_FILTER_TYPE_UNKNOWN, other.size()).empty()) << format;
  }
  run("rm -rf " + root);
}

TEST(CpioNewc, NameSizeLimit) {
  std::string name(1937, 'n');  // name size 1938 with its NUL
  std::string ok = newc_header(name, 0);
  EXPECT_EQ(examine_once(mivo_filter_cpio_newc_register, ok).result.type, MIVO_FILTER_HEADER);
  // The 110 fixed bytes are complete but the name is not, so this reaches the second partial
  // answer, the one that depends on the name size.
  EXPECT_EQ(examine_once(mivo_filter_cpio_newc_register, ok.substr(0, 1000)).result.type,
            MIVO_FILTER_PARTIAL);
  // One more character makes the name size 1939, just over the limit of 1938.
  std::string too_long = newc_header(name + "n", 0);
  EXPECT_EQ(examine_once(mivo_filter_cpio_newc_register, too_long).result.type, MIVO_FILTER_NONE);
  // The name must end exactly at name size - 1.
  EXPECT_EQ(examine_once(mivo_filter_cpio_newc_register, newc_header("abc", 0, 6)).result.type,
            MIVO_FILTER_NONE);
  std::string bad_hex = newc_header("abc", 5);
  // Byte 60 lies in the file size field, which covers bytes 54 to 61.
  bad_hex[60] = 'G';
  EXPECT_EQ(examine_once(mivo_filter_cpio_newc_register, bad_hex).result.type, MIVO_FILTER_NONE);
}

TEST(CpioNewc, HostileHeaders) {
  // A size of 77 leaves 3 bytes of padding, so the unmutated header produces both a marker and a
  // boundary.
  examine_mutations(mivo_filter_cpio_newc_register, newc_header("some/name", 77), 400);
}

}  // namespace
