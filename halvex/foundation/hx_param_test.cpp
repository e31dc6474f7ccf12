// The program-identity record: defaults, applied defaults, version text and
// banners, and the banks restored after fork.
#include "halvex/foundation/hx_param.h"

#include <gtest/gtest.h>

#include <string>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_date.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_version.h"

namespace {

class ParamTest : public ::testing::Test {
 protected:
  // The applied settings are one process-wide object, so a test that sets them would leak into the
  // next. UnsetIdentityBannerHasNoDate applies no record and relies on this reset.
  void TearDown() override { hx_identity_reset(); }
};

TEST_F(ParamTest, DefaultsAndGuardWords) {
  hx_param p;
  hx_param_initialise(&p);
  EXPECT_EQ(p.mag1, HX_PARAM_MAG1);
  EXPECT_EQ(p.mag2, HX_PARAM_MAG2);
  EXPECT_EQ(p.log_value, 10u);
  EXPECT_EQ(p.line_width, 2000u);
  EXPECT_STREQ(p.bom_name, "0halvex.bom");
  EXPECT_EQ(p.program_name, nullptr);
  EXPECT_EQ(p.version_separator, 0);
  hx_param_finalise(&p);
  EXPECT_EQ(p.mag1, HX_PARAM_MAG1_FINALISED);
  EXPECT_EQ(p.mag2, HX_PARAM_MAG2_FINALISED);
  hx_param_initialise(nullptr);
  hx_param_finalise(nullptr);
}

TEST_F(ParamTest, AppliedDefaults) {
  hx_param p;
  hx_param_initialise(&p);
  // Both values lie outside what is applied: 0 becomes 10, and a width of 10 is raised to 80.
  p.log_value = 0;
  p.line_width = 10;
  hx_identity_set(&p);
  EXPECT_STREQ(hx_identity_program_name(), "");
  EXPECT_STREQ(hx_identity_server_name(), "server");
  EXPECT_STREQ(hx_identity_server_title(), "Server");
  EXPECT_STREQ(hx_identity_vxf_name(), "0zarnel.vxf");
  EXPECT_EQ(hx_identity_log_value(), 10u);
  EXPECT_EQ(hx_identity_line_width(), 80u);
  EXPECT_STREQ(hx_identity_bom_name(), HX_PARAM_BOM_NAME);
  // An invalid record changes nothing.
  hx_param bad = p;
  bad.program_name = "other";
  // One wrong guard word is enough to reject the whole record. The changed program_name would show
  // up in the getter if the copy still took place.
  bad.mag2 = 0;
  hx_identity_set(&bad);
  EXPECT_STREQ(hx_identity_program_name(), "");
}

TEST_F(ParamTest, VersionTextAndBanner) {
  char program[] = "zprog";
  hx_param p;
  hx_param_initialise(&p);
  p.program_name = program;
  p.version = hx_version_make(0, 3, 1, 4);
  p.version_separator = '.';
  // The month argument counts from zero: 10 comes out as Nov in the expected text.
  p.release_date = dt_make(2019, 10, 29, 0, 0, 0);
  p.revision = "1234";
  hx_identity_set(&p);
  program[0] = 'X';  // the identity keeps its own copy
  rope* r = rope_create("");
  hx_param_version_text(r);
  EXPECT_STREQ(rope_cstr(r), "V3.1.4 (29-Nov-2019) r1234");
  rope_destroy(r);

  rope* b = hx_param_banner(true);
  const std::string line = "zprog V3.1.4 (29-Nov-2019) r1234";
  // The underline is as long as the finished line, here 32 characters, and no newline follows it.
  EXPECT_EQ(std::string(rope_cstr(b)), line + "\n" + std::string(line.size(), '-'));
  rope_destroy(b);
  b = hx_param_banner(false);
  EXPECT_EQ(std::string(rope_cstr(b)), line);
  rope_destroy(b);
}

TEST_F(ParamTest, UnsetIdentityBannerHasNoDate) {
  rope* b = hx_param_banner(false);
  // The leading blank is the separator after an empty program name. Version word 0 is printed as
  // V0.00, while release date 0 takes the "no date" branch.
  EXPECT_STREQ(rope_cstr(b), " V0.00 (no date)");
  rope_destroy(b);
}

TEST_F(ParamTest, RestoreBanksNeedsBoth) {
  // With both banks missing, the default bank is reported because it is checked first. Reaching
  // the second message therefore needs a default bank to be set.
  hxlib_set_banks(nullptr, nullptr);
  EXPECT_EQ(hx::assertion_message([] { hxlib_restore_banks(); }), "Default memory bank is NULL");
  mb_bank* current = mb_get_default_bank();
  hxlib_set_banks(current, nullptr);
  EXPECT_EQ(hx::assertion_message([] { hxlib_restore_banks(); }), "Static memory bank is NULL");
  hxlib_set_banks(current, current);
  EXPECT_TRUE(hxlib_restore_banks());
  EXPECT_EQ(mb_get_default_bank(), current);
  // TearDown resets only the identity, so the recorded banks have to be cleared here.
  hxlib_set_banks(nullptr, nullptr);
}

}  // namespace
