// The master filter: settings taken at creation, the filter object made on
// the first buffer, and buffers handed over in pieces with their locations
// shifted back to the buffer's start.
#include "zarnel/filter/zn_master_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_filter_hooks.h"
#include "zarnel/filter/zn_filter_tar.h"
#include "zarnel/filter/zn_filter_testing.h"
#include "zarnel/settings/zn_settings.h"

namespace {

using namespace zn_testing;

// FilterRegistrar is given this callback, so the probe filter is the one these tests register.
void probe_only(zn_filter_register_fn reg) {
  zn_filter_registration r = {};
  probe_register(&r);
  reg(&r);
}

// Gives each test a registrar, default settings and an empty location array. Settings changed
// through settings_ take effect at the next run, since run makes a new master filter each time.
class MasterFilter : public ::testing::Test {
 protected:
  MasterFilter() : registrar_(probe_only), settings_(zn_settings_create()) {
    probe_magic_offset = 0;
    locations_ = array_create(sizeof(zn_filter_location));
  }
  ~MasterFilter() override {
    // The piece limit outlives the fixture, so it is put back here; otherwise a small limit would
    // carry over into later tests.
    zn_master_filter_set_piece_limit(0);
    array_destroy(locations_);
    zn_settings_destroy(settings_);
  }
  std::vector<zn_filter_location> run(const std::string& s) {
    zn_master_filter* m =
        zn_master_filter_create(settings_, ZN_FILTER_TYPE_UNKNOWN, nullptr, nullptr);
    // find_next appends, so locations of an earlier run must go first.
    array_clear(locations_);
    last_ = zn_master_filter_find_next(m, reinterpret_cast<const u8*>(s.data()),
                                       static_cast<i64>(s.size()), locations_);
    zn_master_filter_destroy(m);
    std::vector<zn_filter_location> out;
    for (u64 i = 0; i < array_get_length(locations_); ++i) {
      // Copied by value, so the result stays usable after the next run clears the array.
      out.push_back(*static_cast<zn_filter_location*>(array_get_element(locations_, i)));
    }
    return out;
  }
  // Declared first, so it is built before the other members and destroyed after the destructor
  // body has run.
  FilterRegistrar registrar_;
  zn_settings* settings_;
  array_t* locations_;
  u32 last_ = 0;
};

// The reference run uses the default limit and takes the buffer in one piece. The buffer holds at
// least 37 + 6 * 40 = 277 bytes, so a limit of 64 needs five pieces or more and a limit of 50 six
// or more. A missing offset shift or a partial entry left behind at a piece end would make the
// lists differ.
TEST_F(MasterFilter, PiecesGiveTheSameLocationsAsOneBuffer) {
  std::string s = std::string(37, 'x');
  for (int i = 0; i < 6; ++i)
    s += probe_header(MIVO_FILTER_HEADER, 24, 64, 60) + std::string(40, 'd');
  std::vector<zn_filter_location> whole = run(s);
  ASSERT_EQ(whole.size(), 12u);  // six headers, six boundaries
  for (u64 limit : {u64{1000}, u64{64}, u64{50}}) {
    zn_master_filter_set_piece_limit(limit);
    std::vector<zn_filter_location> pieces = run(s);
    // Headers split by a piece end are finished by the next piece.
    EXPECT_EQ(pieces, whole) << limit;
  }
}

TEST_F(MasterFilter, SettingsReadAtCreation) {
  std::string s = probe_header(MIVO_FILTER_HEADER, 24, 24);
  // A window of 0 stops the scan before the header is reported, and the answer says so.
  zn_settings_set_integer(settings_, ZN_SETTING_FilterScanWindow, 0);
  EXPECT_TRUE(run(s).empty());
  EXPECT_EQ(last_, ZN_FILTER_PROCESS_WINDOW);
  zn_settings_set_integer(settings_, ZN_SETTING_FilterScanWindow, -1);  // unlimited
  EXPECT_EQ(run(s).size(), 1u);
  // The window stays unlimited from the step before, so only the cleared mask bit of type 40 can
  // explain the empty result.
  zn_settings_set_integer(settings_, ZN_SETTING_DisabledFilters,
                          static_cast<i64>(zn_filter_mask_disable(~0ull, 40)));
  EXPECT_TRUE(run(s).empty());
}

TEST_F(MasterFilter, EdgeCases) {
  zn_master_filter* m = zn_master_filter_create(settings_, 3, nullptr, nullptr);
  zn_master_filter_reset(m);  // before the first buffer: nothing
  u8 byte = 0;
  // An empty first buffer still creates the filter object; its answer is passed on.
  EXPECT_EQ(zn_master_filter_find_next(m, &byte, 0, locations_), ZN_FILTER_PROCESS_IDLE);
  EXPECT_EQ(array_get_length(locations_), 0u);
  EXPECT_EQ(hx::assertion_message([&] { zn_master_filter_find_next(m, &byte, -1, locations_); }),
            "zn_master_filter_find_next: length too large.");
  EXPECT_EQ(hx::assertion_message([&] { zn_master_filter_find_next(m, &byte, 1, nullptr); }),
            "NULL locations array.");
  EXPECT_EQ(hx::assertion_message([] { zn_master_filter_check(nullptr, HX_CHECK_LIGHT); }),
            "zn_master_filter_check: Master filter is NULL.");
  zn_master_filter_destroy(m);
}

// Runs without the fixture because the start hook builds the registrar itself.
TEST(FilterHooks, InstalledServicesAreTheRealOnes) {
  zn_filter_install_hooks();
  ASSERT_EQ(zn_filter_hooks_start(), 0u);
  EXPECT_TRUE(zn_filter_scanner_exists());
  u64 mask = 0;
  ASSERT_EQ(zn_filter_option_parse(&mask, "tar"), 0u);
  // The mask holds enabled filters, so parsing "tar" clears that one bit from all ones, and
  // formatting names the cleared bit again.
  EXPECT_EQ(mask, zn_filter_mask_disable(~0ull, ZN_FILTER_TYPE_TAR));
  rope* text = zn_filter_option_format(mask);
  EXPECT_STREQ(rope_cstr(text), "tar");
  rope_destroy(text);
  zn_filter_hooks_end();
  EXPECT_FALSE(zn_filter_scanner_exists());
  EXPECT_FALSE(zn_filter_registrar_exists());
  // The hooks are global; resetting them keeps the installed services out of other tests.
  zn_filter_hooks_reset();
}

}  // namespace
