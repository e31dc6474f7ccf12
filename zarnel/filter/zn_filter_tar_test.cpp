// The tar filter against archives the Debian tar makes at test time: for a
// ustar archive the meta-data covers exactly the headers and padding that
// `tar -tvR` places; for pax the bytes left as data are exactly the files'
// contents. Plus the header checks as a table and hostile headers.
#include "zarnel/filter/zn_filter_tar.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A tree with the sizes that matter, a long path, a directory, links; the
// contents by path ("./name").
class TarTree {
 public:
  TarTree() {
    std::string dir = test_scratch::path("zn_tar_XXXXXX");
    root_ = mkdtemp(dir.data());
    std::mt19937_64 rng(5);
    auto file = [&](const std::string& name, u64 size) {
      std::string c(size, '\0');
      for (char& ch : c) ch = static_cast<char>(rng());
      std::ofstream(root_ + "/" + name, std::ios::binary) << c;
      contents_["./" + name] = c;
    };
    std::string deep = "d" + std::string(60, 'x') + "/e" + std::string(60, 'y');
    mkdir((root_ + "/d" + std::string(60, 'x')).c_str(), 0755);
    mkdir((root_ + "/" + deep).c_str(), 0755);
    for (u64 size : {u64{0}, u64{1}, u64{511}, u64{512}, u64{513}, u64{(1 << 20) + 1}}) {
      file("f" + std::to_string(size), size);
    }
    file(deep + "/long_name_" + std::string(40, 'z'), 700);
    symlink("f1", (root_ + "/sym").c_str());
    link((root_ + "/f511").c_str(), (root_ + "/hard").c_str());
  }
  ~TarTree() { run("rm -rf " + root_); }
  // The archive in `format`; extra options go to tar.
  std::string archive(const std::string& format, const std::string& extra = "") {
    return run("tar --format=" + format + " --sort=name --mtime=@1000000000 --owner=0 --group=0 " +
               "--numeric-owner " + extra + " -cf - -C " + root_ + " .");
  }
  // What `tar <options>` lists for the archive.
  std::string listing(const std::string& archive, const std::string& options) {
    std::string path = root_ + ".tar";
    std::ofstream(path, std::ios::binary) << archive;
    std::string out = run("tar " + options + " -f " + path + " 2>/dev/null");
    unlink(path.c_str());
    return out;
  }
  const std::map<std::string, std::string>& contents() const { return contents_; }

 private:
  std::string root_;
  std::map<std::string, std::string> contents_;
};

void tar_only(zn_filter_register_fn reg) {
  zn_filter_registration r = {};
  mivo_filter_tar_register(&r);
  reg(&r);
}

// The merged [start, end) runs of the kind-1 locations.
std::vector<std::pair<i64, i64>> meta_runs(const std::vector<zn_filter_location>& all) {
  std::vector<std::pair<i64, i64>> runs;
  std::vector<zn_filter_location> meta = of_kind(all, ZN_FILTER_LOCATION_METADATA);
  std::sort(meta.begin(), meta.end(), [](auto& a, auto& b) { return a.offset < b.offset; });
  for (const auto& l : meta) {
    i64 end = l.offset + static_cast<i64>(l.length);
    if (!runs.empty() && runs.back().second >= l.offset) {
      runs.back().second = std::max(runs.back().second, end);
    } else {
      runs.push_back({l.offset, end});
    }
  }
  return runs;
}

class TarFilter : public ::testing::Test {
 protected:
  TarFilter() : registrar_(tar_only) {}
  FilterRegistrar registrar_;
  TarTree tree_;
};

TEST_F(TarFilter, UstarHeadersAndPaddingAgreeWithTarListing) {
  std::string a = tree_.archive("ustar");
  ASSERT_GT(a.size(), u64{1} << 20);
  // The oracle: each "block N: <mode> <owner> <size> ..." line.
  std::vector<std::pair<i64, i64>> want;
  std::istringstream lines(tree_.listing(a, "-tvR"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("block ", 0) != 0 || line.find("**") != std::string::npos) continue;
    std::istringstream f(line.substr(6));
    i64 block = 0;
    char colon;
    std::string mode, owner;
    i64 size = 0;
    f >> block >> colon >> mode >> owner >> size;
    if (mode[0] == 'h' || mode[0] == 'l') size = 0;  // links carry no data
    i64 start = block * 512;
    i64 data_end = start + 512 + size;
    i64 padded = (data_end + 511) / 512 * 512;
    if (!want.empty() && want.back().second == start) {
      want.back().second = start + 512;
    } else {
      want.push_back({start, start + 512});
    }
    if (padded > data_end) want.push_back({data_end, padded});
    if (want.size() >= 2 && want[want.size() - 2].second == want.back().first) {
      want[want.size() - 2].second = want.back().second;
      want.pop_back();
    }
  }
  ASSERT_GT(want.size(), 5u);
  for (u64 piece : {u64{a.size()}, u64{1000}, u64{65536}}) {
    EXPECT_EQ(meta_runs(run_filter(a, ZN_FILTER_TYPE_UNKNOWN, piece)), want) << piece;
  }
}

TEST_F(TarFilter, PaxDataLeftIsExactlyTheFileContents) {
  // Several --pax-option records make an extended header over 100 KiB.
  std::string big(30000, 'k');
  std::string opts;
  for (int i = 0; i < 4; ++i) opts += " --pax-option=comment" + std::to_string(i) + "=" + big;
  std::string a = tree_.archive("pax", opts);
  std::vector<std::pair<i64, i64>> runs = meta_runs(run_filter(a, ZN_FILTER_TYPE_TAR, 4096));
  ASSERT_FALSE(runs.empty());
  EXPECT_GT(runs[0].second - runs[0].first, 100 * 1024);  // the global header, whole
  std::string left;
  i64 at = 0;
  for (auto [s, e] : runs) {
    left += a.substr(at, s - at);
    at = e;
  }
  left += a.substr(at);
  // The members in archive order: their contents, then the end-of-archive
  // zeros.
  std::string want;
  std::istringstream names(tree_.listing(a, "-t"));
  std::string name;
  while (std::getline(names, name)) {
    auto found = tree_.contents().find(name);
    if (found != tree_.contents().end()) want += found->second;
  }
  ASSERT_GE(left.size(), want.size());
  EXPECT_TRUE(left.compare(0, want.size(), want) == 0);  // no dump of a megabyte
  EXPECT_EQ(left.find_first_not_of('\0', want.size()), std::string::npos);
}

std::string ustar_header(u64 size, char type = '0', const char* checksum = nullptr) {
  std::string h(512, '\0');
  std::memcpy(&h[0], "name", 4);
  std::snprintf(&h[124], 12, "%011lo", static_cast<unsigned long>(size));
  h[156] = type;
  std::memcpy(&h[257],
              "ustar\0"
              "00",
              8);
  std::memset(&h[148], ' ', 8);
  u32 sum = 0;
  for (char c : h) sum += static_cast<u8>(c);
  char field[8];
  std::snprintf(field, sizeof field, "%06o", sum);
  std::memcpy(&h[148], checksum != nullptr ? checksum : field, 7);
  return h;
}

TEST(TarExamine, Cases) {
  struct Case {
    const char* what;
    std::string header;
    u32 type;
    u32 header_length;
    i64 next;
    u32 padding;
  } cases[] = {
      {"size 0", ustar_header(0), MIVO_FILTER_HEADER, 512, 512, 0},
      {"size 512: no padding", ustar_header(512), MIVO_FILTER_HEADER, 512, 1024, 0},
      {"size 513: 511 padding", ustar_header(513), MIVO_FILTER_HEADER, 512, 1536, 511},
      {"extended header", ustar_header(700, 'x'), MIVO_FILTER_HEADER, 1212, 1536, 324},
      {"checksum of spaces", ustar_header(1, '0', "       "), MIVO_FILTER_NONE, 0, 0, 0},
      {"checksum 0", ustar_header(1, '0', "000000 "), MIVO_FILTER_NONE, 0, 0, 0},
      {"511 bytes", ustar_header(1).substr(0, 511), MIVO_FILTER_PARTIAL, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Examined e = examine_once(mivo_filter_tar_register, c.header);
    ASSERT_EQ(e.code, 0u) << c.what;
    EXPECT_EQ(e.result.type, c.type) << c.what;
    if (c.type != MIVO_FILTER_HEADER) continue;
    EXPECT_EQ(e.result.header_length, c.header_length) << c.what;
    EXPECT_EQ(e.result.next_header_offset, c.next) << c.what;
    EXPECT_EQ(e.result.boundary, 1) << c.what;
    EXPECT_EQ(e.result.marker_type, c.padding ? MIVO_MARKER_PADDING : MIVO_MARKER_NONE) << c.what;
    if (c.padding) {
      EXPECT_EQ(e.result.marker_length, c.padding) << c.what;
    }
  }
}

TEST(TarExamine, ExtendedHeaderTooLongForItsLengthIsNoHeader) {
  // 512 + size must fit the u32 header length: 11 octal digits allow more.
  std::string h = ustar_header(0, 'x');
  std::string fixed = ustar_header(077777777777ul, 'x');
  EXPECT_EQ(examine_once(mivo_filter_tar_register, fixed).result.type, MIVO_FILTER_NONE);
  EXPECT_EQ(examine_once(mivo_filter_tar_register, ustar_header(077777777777ul)).result.type,
            MIVO_FILTER_HEADER);
  // Near the end of the position range, the next header would not fit i64.
  EXPECT_EQ(examine_once(mivo_filter_tar_register, ustar_header(1000), INT64_MAX - 600).result.type,
            MIVO_FILTER_NONE);
}

TEST(TarExamine, HostileHeaders) {
  examine_mutations(mivo_filter_tar_register, ustar_header(513), 300);
}

}  // namespace
