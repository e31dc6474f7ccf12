#include "plugin/messages/ost_defcopy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

char* mut_str(const char* t) { return const_cast<char*>(t); }

TEST(OstDefCopy, ImageDefinitionBothWaysWithCutTexts) {
  std::string long_name(1030, 'b');
  ost_image_def m = {mut_str(long_name.c_str()),
                     mut_str("20260101"),
                     mut_str("t32"),
                     mut_str("t1024"),
                     5,
                     0x400,
                     mut_str("t16")};
  sts_image_def_v9_t h;
  memset(&h, 0x7f, sizeof(h));
  ASSERT_EQ(ostCopyImageDef(&h, &m, OST_COPY_TO_HOST), 0);
  EXPECT_EQ(strlen(h.img_basename), 1023u);
  EXPECT_STREQ(h.img_date, "20260101");
  EXPECT_EQ(h.img_flags, 0x400u);
  EXPECT_STREQ(h.img_text16, "t16");

  ost_image_def back;
  memset(&back, 0, sizeof(back));
  ASSERT_EQ(ostAllocImageDef(&back), 0);
  ASSERT_EQ(ostCopyImageDef(&h, &back, OST_COPY_TO_MSG), 0);
  EXPECT_EQ(std::string(back.basename), long_name.substr(0, 1023));
  EXPECT_EQ(back.img_word, 5u);
  ostFreeImageDef(&back);

  // Another direction copies nothing.
  sts_image_def_v9_t untouched;
  memset(&untouched, 0, sizeof(untouched));
  EXPECT_EQ(ostCopyImageDef(&untouched, &m, 2), -1);
  EXPECT_EQ(untouched.img_basename[0], '\0');
}

TEST(OstDefCopy, ImageInformationKeepsTheHighFlagBits) {
  ost_image_info m;
  memset(&m, 0, sizeof(m));
  m.def = {mut_str("b"), mut_str("d"), nullptr, mut_str(""), 0, 0, mut_str("")};
  m.info_text512 = mut_str("x512");
  m.info_text1024 = mut_str("x1024");
  m.size = 99;
  m.info_value = 7;
  m.info_flags = 0x4;
  m.info_word2 = 0xdead;
  sts_image_info_v9_t h;
  memset(&h, 0, sizeof(h));
  h.imo_flags = 0xAB00000000ull | 0x1;
  ostCopyImageInfo(&h, &m);
  EXPECT_EQ(h.imo_flags, 0xAB00000004ull);
  EXPECT_EQ(h.imo_size, 99u);
  EXPECT_STREQ(h.imo_def.img_text32, "");  // a NULL text copies as empty
  EXPECT_STREQ(h.imo_text1024, "x1024");
}

TEST(OstDefCopy, LsuDefinitionGivesTheHostItsBlockSize) {
  ost_lsu_def_v11 m;
  memset(&m, 0, sizeof(m));
  ASSERT_EQ(ostAllocLsuDef(&m.def), 0);
  strcpy(m.def.lsu_name, "lsu1");
  m.def.lsu_value1 = 1000;
  m.def.lsu_value2 = 0;
  m.lsu_word6 = 6;
  sts_lsu_def_v11_t h;
  memset(&h, 0, sizeof(h));
  ASSERT_EQ(ostCopyLsuDefV11(&h, &m, OST_COPY_TO_HOST), 0);
  EXPECT_STREQ(h.lsu.lsu_name, "lsu1");
  EXPECT_EQ(h.lsu.lsu_value1, 1000u);
  EXPECT_EQ(h.lsu.lsu_value2, 262144u);
  EXPECT_EQ(h.lsu_word6, 6u);
  h.lsu.lsu_value2 = 5;
  strcpy(h.lsu.lsu_text64, "label");
  ASSERT_EQ(ostCopyLsuDefV11(&h, &m, OST_COPY_TO_MSG), 0);
  EXPECT_EQ(m.def.lsu_value2, 5u);
  EXPECT_STREQ(m.def.lsu_text64, "label");
  EXPECT_EQ(ostCopyLsuDefV11(&h, &m, -1), -1);
  ostFreeLsuDef(&m.def);
}

TEST(OstDefCopy, ReplicationAndRetentionProperties) {
  ost_lsu_repl_prop m = {mut_str("partner"), mut_str("plsu"), 2};
  sts_lsu_repl_prop_t h;
  memset(&h, 0, sizeof(h));
  ASSERT_EQ(ostCopyLsuReplProp(&h, &m, OST_COPY_TO_HOST), 0);
  EXPECT_STREQ(h.lrp_server, "partner");
  EXPECT_STREQ(h.lrp_lsu, "plsu");

  ost_image_worm_prop w = {1, 2, 3, -4, mut_str("text")};
  sts_image_worm_prop_t hw;
  ostCopyWormProp(&hw, &w);
  EXPECT_EQ(hw.iw_indelible_end_interval, -4);
  EXPECT_STREQ(hw.iw_worm_text, "text");
}

}  // namespace
