// The filter object: scanning, following headers across buffers, partial
// headers, rejected and out-of-order headers, masks, scan window and skip.
// A probe filter (zn_filter_testing.h) answers what its headers say; tar is
// the real filter beside it.
#include "zarnel/filter/zn_filter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "zarnel/filter/zn_filter_registrar.h"
#include "zarnel/filter/zn_filter_tar.h"
#include "zarnel/filter/zn_filter_testing.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace zn_filter_test {

using namespace zn_testing;

void tar_and_probe(zn_filter_register_fn reg) {
  zn_filter_registration r = {};
  mivo_filter_tar_register(&r);
  reg(&r);
  probe_register(&r);
  reg(&r);
}

class FilterObject : public ::testing::Test {
 protected:
  FilterObject() : registrar_(tar_and_probe) {
    probe_magic_offset = 0;
    probe_creates = probe_destroys = 0;
  }
  FilterRegistrar registrar_;
};

constexpr u32 H = MIVO_FILTER_HEADER;
constexpr u32 P = 40;  // the probe's type

TEST_F(FilterObject, FollowsHeadersFromNextOffsetToNextOffset) {
  // Three headers of 24 bytes, each with 76 bytes of data, a boundary at the
  // data end; garbage in front.
  std::string s(50, 'g');
  for (int i = 0; i < 3; ++i) s += probe_header(H, 24, 100, 100) + std::string(76, 'd');
  std::vector<zn_filter_location> want;
  for (i64 i = 0; i < 3; ++i) {
    want.push_back({1, P, 50 + 100 * i, 24, 1});
    if (i < 2) want.push_back({0, P, 150 + 100 * i, 0, 1});
  }
  // The last boundary lies at the stream end and stays pending. Every piece
  // size holds the first magic whole (a magic split by a buffer end is
  // missed while scanning); from there the headers are followed.
  for (u64 piece : {u64{7}, u64{24}, u64{100}, u64{4096}}) {
    SCOPED_TRACE(piece);
    std::vector<zn_filter_location> got = run_filter(s, ZN_FILTER_TYPE_UNKNOWN, piece);
    std::vector<zn_filter_location> whole = of_kind(got, 0);
    for (const zn_filter_location& l : of_kind(got, 1)) whole.push_back(l);
    std::sort(whole.begin(), whole.end(),
              [](const auto& a, const auto& b) { return a.offset < b.offset; });
    EXPECT_EQ(whole, want);
  }
}

TEST_F(FilterObject, PartialHeaderIsMarkedInEachBufferAndJudgedWhole) {
  std::string s = std::string(10, 'g') + probe_header(H, 24, 24) + probe_header(H, 24, 24);
  zn_filter* f = zn_filter_create(nullptr, ZN_FILTER_TYPE_UNKNOWN, 1048576, 20971520, nullptr);
  array_t* loc = array_create(sizeof(zn_filter_location));
  const u8* d = reinterpret_cast<const u8*>(s.data());
  // Buffers [0,20) [20,30) [30,58): the first header is 10..34.
  EXPECT_EQ(zn_filter_process(f, d, 20, loc), ZN_FILTER_PROCESS_IN_HEADER);
  ASSERT_EQ(array_get_length(loc), 1u);
  EXPECT_EQ(*static_cast<zn_filter_location*>(array_get_element(loc, 0)),
            (zn_filter_location{2, P, 10, 10, 1}));
  array_clear(loc);
  EXPECT_EQ(zn_filter_process(f, d + 20, 10, loc), ZN_FILTER_PROCESS_IN_HEADER);
  ASSERT_EQ(array_get_length(loc), 1u);
  EXPECT_EQ(*static_cast<zn_filter_location*>(array_get_element(loc, 0)),
            (zn_filter_location{2, P, -10, 10, 1}));
  array_clear(loc);
  EXPECT_EQ(zn_filter_process(f, d + 30, 28, loc), ZN_FILTER_PROCESS_IN_HEADER);
  // The two headers touch: one merged meta-data location.
  ASSERT_EQ(array_get_length(loc), 1u);
  EXPECT_EQ(*static_cast<zn_filter_location*>(array_get_element(loc, 0)),
            (zn_filter_location{1, P, -20, 48, 1}));
  EXPECT_EQ(zn_filter_headers_accepted(f), 2u);
  array_destroy(loc);
  zn_filter_destroy(f);
}

TEST_F(FilterObject, BadAnswersCostOnlyTheHeader) {
  struct Case {
    const char* what;
    std::string header;
  } cases[] = {
      {"next before the header end", probe_header(H, 24, 10)},
      {"next at the header itself", probe_header(H, 24, 0)},
      {"zero length header", probe_header(H, 0, 30)},
      {"unknown result type", probe_header(0x1234, 24, 30)},
      {"skip backwards", probe_header(MIVO_FILTER_SKIP, 0, 0)},
      {"asks for more than it declared", probe_header(MIVO_FILTER_PARTIAL, 0, 0)},
      {"not a header", probe_header(MIVO_FILTER_NONE, 0, 0)},
      {"error", probe_header(H, 24, 30, 0, MIVO_FILTER_ERROR)},
      {"boundary beyond next header", probe_header(H, 24, 30, 40)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string s = "xx" + c.header + std::string(100, 'z');
    std::vector<zn_filter_location> got = run_filter(s, ZN_FILTER_TYPE_UNKNOWN, s.size());
    if (std::string(c.what) == "boundary beyond next header") {
      // The header stands; the boundary is dropped.
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], (zn_filter_location{1, P, 2, 24, 1}));
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
}

TEST_F(FilterObject, MagicWhoseHeaderWouldBeginBeforeTheBufferIsSkipped) {
  probe_magic_offset = 8;  // the header begins 8 bytes before the magic
  std::string s = std::string(4, 'a') + probe_header(H, 24, 24) + std::string(40, 'b');
  EXPECT_TRUE(run_filter(s, ZN_FILTER_TYPE_UNKNOWN, s.size()).empty());
  std::string t = std::string(8, 'a') + s;  // now 12 bytes in front: starts at 4
  std::vector<zn_filter_location> got = run_filter(t, ZN_FILTER_TYPE_UNKNOWN, t.size());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].offset, 4);
}

TEST_F(FilterObject, DisabledFiltersAreFoundButNotApplied) {
  std::string s = probe_header(H, 24, 24) + probe_header(H, 24, 24);
  u64 all_off = zn_filter_mask_disable_all(~0ull);
  EXPECT_TRUE(run_filter(s, ZN_FILTER_TYPE_UNKNOWN, s.size(), 1048576, 20971520, all_off).empty());
  EXPECT_EQ(probe_creates, 2u);  // each magic activated the probe, which was then put back
  EXPECT_EQ(probe_destroys, 2u);
  // A directed filter ignores the mask.
  EXPECT_EQ(run_filter(s, P, s.size(), 1048576, 20971520, all_off).size(), 1u);
}

TEST_F(FilterObject, UnregisteredDirectedTypeFallsBackToAutoDetection) {
  std::string s = probe_header(H, 24, 24);
  for (u8 type : {u8{ZN_FILTER_TYPE_RANDOM}, u8{ZN_FILTER_TYPE_UNKNOWN}, u8{99}}) {
    EXPECT_EQ(run_filter(s, type, s.size()).size(), 1u) << int(type);
  }
  // Directed at tar: the probe's magic is not sought.
  EXPECT_TRUE(run_filter(s, ZN_FILTER_TYPE_TAR, s.size()).empty());
}

TEST_F(FilterObject, ReturnCodes) {
  std::string plain(1000, 'q');
  const u8* d = reinterpret_cast<const u8*>(plain.data());
  array_t* loc = array_create(sizeof(zn_filter_location));
  zn_filter* off = zn_filter_create(nullptr, ZN_FILTER_TYPE_UNKNOWN, 0, 10, nullptr);
  EXPECT_EQ(zn_filter_process(off, d, 1000, loc), ZN_FILTER_PROCESS_WINDOW);
  zn_filter* f = zn_filter_create(nullptr, ZN_FILTER_TYPE_UNKNOWN, 600, 10000, nullptr);
  EXPECT_EQ(zn_filter_process(f, d, 0, loc), ZN_FILTER_PROCESS_IDLE);
  EXPECT_EQ(zn_filter_process(f, d, 500, loc), ZN_FILTER_PROCESS_SCANNING);
  EXPECT_EQ(zn_filter_process(f, d, 500, loc), ZN_FILTER_PROCESS_WINDOW);
  EXPECT_EQ(zn_filter_reset(f), 1u);
  EXPECT_EQ(array_get_length(loc), 0u);
  zn_filter_destroy(off);
  zn_filter_destroy(f);
  array_destroy(loc);
}

TEST_F(FilterObject, RandomDataIsScannedAboutOneTwentyFirst) {
  // 64 MiB in 1 MiB buffers: windows of 1 MiB at 0, 21, 42 and 63 MiB.
  std::vector<u8> data(u64{64} << 20);
  std::mt19937_64 rng(7);
  for (u64 i = 0; i < data.size(); i += 8) {
    u64 v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  zn_filter* f = zn_filter_create(nullptr, ZN_FILTER_TYPE_UNKNOWN, 1048576, 20971520, nullptr);
  array_t* loc = array_create(sizeof(zn_filter_location));
  for (u64 at = 0; at < data.size(); at += 1048576) {
    zn_filter_process(f, data.data() + at, 1048576, loc);
  }
  EXPECT_EQ(zn_filter_bytes_scanned(f), u64{4} << 20);
  array_destroy(loc);
  zn_filter_destroy(f);
}

TEST_F(FilterObject, TypeNamesAndPath) {
  EXPECT_STREQ(zn_filter_type_name(1), "unfiltered");
  EXPECT_STREQ(zn_filter_type_name(10), "tar");
  EXPECT_STREQ(zn_filter_type_name(3), "unknown");
  EXPECT_STREQ(zn_filter_library_path(), "<non DLL build>");
}

TEST_F(FilterObject, CheckAssertions) {
  EXPECT_EQ(hx::assertion_message([] { zn_filter_check(nullptr, HX_CHECK_LIGHT); }),
            "Filter is NULL.");
  zn_filter* f = zn_filter_create(nullptr, 3, 1, 1, nullptr);
  u32 saved = *reinterpret_cast<u32*>(f);
  *reinterpret_cast<u32*>(f) = 0;
  EXPECT_EQ(hx::assertion_message([&] { zn_filter_check(f, HX_CHECK_LIGHT); }), "Filter MAG1.");
  *reinterpret_cast<u32*>(f) = saved;
  zn_filter_destroy(f);
}

}  // namespace zn_filter_test
}  // namespace
