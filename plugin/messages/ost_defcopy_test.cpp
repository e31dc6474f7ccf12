/*
 * Checks the record copies in both directions by filling the destination with known bytes or old
 * values and then looking at what changed and what stayed. Message forms that are only read point
 * at string literals; those that get written are allocated first and freed at the end. The
 * extended-definition tests share a table of application names and a host record with an old
 * block, so each name is tried both ways against the same starting state.
 */
#include "plugin/messages/ost_defcopy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Message texts are non-const pointers. This is only for forms used as a source, since writing
// through a literal is undefined.
char* mut_str(const char* t) { return const_cast<char*>(t); }

TEST(OstDefCopy, ImageDefinitionBothWaysWithCutTexts) {
  // Longer than the 1024-byte host field, so the copy has to cut it to 1023 characters and a
  // terminator.
  std::string long_name(1030, 'b');
  ost_image_def m = {mut_str(long_name.c_str()),
                     mut_str("20260101"),
                     mut_str("t32"),
                     mut_str("t1024"),
                     5,
                     0x400,
                     mut_str("t16")};
  sts_image_def_v9_t h;
  // Filled with non-zero bytes, so a terminator found later must have been written by the copy.
  memset(&h, 0x7f, sizeof(h));
  ASSERT_EQ(ostCopyImageDef(&h, &m, OST_COPY_TO_HOST), 0);
  EXPECT_EQ(strlen(h.img_basename), 1023u);
  EXPECT_STREQ(h.img_date, "20260101");
  EXPECT_EQ(h.img_flags, 0x400u);
  EXPECT_STREQ(h.img_text16, "t16");

  ost_image_def back;
  memset(&back, 0, sizeof(back));
  // The way back writes through the form's pointers, so it needs real buffers where the first form
  // could use literals.
  ASSERT_EQ(ostAllocImageDef(&back), 0);
  ASSERT_EQ(ostCopyImageDef(&h, &back, OST_COPY_TO_MSG), 0);
  // The text was cut on the way to the host, so 1023 characters are all that can come back.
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
  // The NULL third text stands for a field that the message does not carry.
  m.def = {mut_str("b"), mut_str("d"), nullptr, mut_str(""), 0, 0, mut_str("")};
  m.info_text512 = mut_str("x512");
  m.info_text1024 = mut_str("x1024");
  m.size = 99;
  m.info_value = 7;
  m.info_flags = 0x4;
  m.info_word2 = 0xdead;
  sts_image_info_v9_t h;
  memset(&h, 0, sizeof(h));
  // Bits in both halves: the high 0xAB must survive, while the low 0x1 must be replaced by 0x4,
  // not combined with it.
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
  // Allocated rather than pointed at literals, because the same form becomes the destination
  // further down.
  ASSERT_EQ(ostAllocLsuDef(&m.def), 0);
  strcpy(m.def.lsu_name, "lsu1");
  m.def.lsu_value1 = 1000;
  // Differs from 262144, so the value checked below cannot have come from the message.
  m.def.lsu_value2 = 0;
  m.lsu_word6 = 6;
  sts_lsu_def_v11_t h;
  memset(&h, 0, sizeof(h));
  ASSERT_EQ(ostCopyLsuDefV11(&h, &m, OST_COPY_TO_HOST), 0);
  EXPECT_STREQ(h.lsu.lsu_name, "lsu1");
  EXPECT_EQ(h.lsu.lsu_value1, 1000u);
  EXPECT_EQ(h.lsu.lsu_value2, 262144u);
  EXPECT_EQ(h.lsu_word6, 6u);
  // Any value other than the constant shows that the way out passes on the host's own number.
  h.lsu.lsu_value2 = 5;
  strcpy(h.lsu.lsu_text64, "label");
  ASSERT_EQ(ostCopyLsuDefV11(&h, &m, OST_COPY_TO_MSG), 0);
  EXPECT_EQ(m.def.lsu_value2, 5u);
  EXPECT_STREQ(m.def.lsu_text64, "label");
  // The refusal comes from the base definition's copy and is passed on by the version-11 one.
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

  // The negative interval shows that the sign survives the copy.
  ost_image_worm_prop w = {1, 2, 3, -4, mut_str("text")};
  sts_image_worm_prop_t hw;
  ostCopyWormProp(&hw, &w);
  EXPECT_EQ(hw.iw_indelible_end_interval, -4);
  EXPECT_STREQ(hw.iw_worm_text, "text");
}

// The application fields of a version-10 definition, read out of its area.
ost_host_image_app defcopy_app_of(const sts_image_def_v10_t& h) {
  // Copied out with memcpy because img_app is a plain byte area, not an object of this struct.
  ost_host_image_app a;
  memcpy(&a, h.img_app, sizeof(a));
  return a;
}

// A version-10 host definition whose application block says "old" and
// whose untouched bytes (leading word, the area past the application
// fields) hold 0x5A.
sts_image_def_v10_t defcopy_host_with_old_block() {
  sts_image_def_v10_t h;
  // Set before the known fields are written over it, so every byte not assigned below keeps 0x5A.
  memset(&h, 0x5A, sizeof(h));
  ost_host_image_app a;
  memset(&a, 0, sizeof(a));
  strcpy(a.app_name, "host-app");
  strcpy(a.app_text32, "host-t32");
  strcpy(a.app_text512a, "old-a");
  // The words run from 11 to 16, all different, so a swapped or skipped field shows up in the
  // comparison.
  a.app_word1 = 11;
  a.app_word2 = 12;
  a.app_word3 = 13;
  a.app_kind = 14;
  a.app_word4 = 15;
  a.app_word5 = 16;
  strcpy(a.app_text512b, "old-b");
  strcpy(a.app_text1024, "old-c");
  memcpy(h.img_app, &a, sizeof(a));
  strcpy(h.img_basename, "host-base");
  return h;
}

bool defcopy_untouched_tail(const sts_image_def_v10_t& h) {
  // The leading word is eight bytes of the 0x5A fill read as one number.
  if (h.img_version != 0x5A5A5A5A5A5A5A5Aull) return false;
  // Starts at byte 2168, just behind the application fields, and runs to the end of the area.
  for (size_t i = sizeof(ost_host_image_app); i < sizeof(h.img_app); ++i) {
    if (static_cast<unsigned char>(h.img_app[i]) != 0x5A) return false;
  }
  return true;
}

// One application name and whether the block has to travel with it, whichever way the copy goes.
struct DefcopyAppNameCase {
  const char* app_name;
  bool block_copied;
};

// The near misses cover one character more, a trailing space, other letter case, one character
// less and no name at all. A prefix or case-blind comparison would fail on at least one of them.
const DefcopyAppNameCase kDefcopyAppNames[] = {
    {"NetBackup", true},  {"NetBackupX", false}, {"NetBackup ", false}, {"netbackup", false},
    {"NETBACKUP", false}, {"NetBacku", false},   {"", false},
};

// Only the exact application name brings the application block along;
// name and app_text32 always travel.
TEST(OstDefCopy, ExtendedDefinitionToHostCopiesTheBlockForTheExactNameOnly) {
  for (const auto& c : kDefcopyAppNames) {
    // Names the failing table entry in the test output.
    SCOPED_TRACE(c.app_name);
    ost_image_def_ext m;
    memset(&m, 0, sizeof(m));
    m.def = {mut_str("msg-base"), mut_str("1700000000"), mut_str("t32"), mut_str("t1024"), 3, 0x20,
             mut_str("t16")};
    m.app.app_name = mut_str(c.app_name);
    m.app.app_text32 = mut_str("msg-t32");
    // The inner braces fill the nested `field` part. The values 21 to 26 cannot be mistaken for
    // the host's 11 to 16.
    m.app.info = {{mut_str("new-a"), 21, 22}, 23, 24, 25, 26, mut_str("new-b"), mut_str("new-c")};
    // Built anew for each name, so a block copied in one round cannot pass for the old one in the
    // next.
    sts_image_def_v10_t h = defcopy_host_with_old_block();
    ASSERT_EQ(ostCopyImageDefExt(&h, &m, OST_COPY_TO_HOST), 0);

    EXPECT_STREQ(h.img_basename, "msg-base");
    EXPECT_STREQ(h.img_text16, "t16");
    EXPECT_EQ(h.img_flags, 0x20u);
    ost_host_image_app a = defcopy_app_of(h);
    EXPECT_STREQ(a.app_name, c.app_name);
    EXPECT_STREQ(a.app_text32, "msg-t32");
    if (c.block_copied) {
      EXPECT_STREQ(a.app_text512a, "new-a");
      // Compares the six words as one list in field order; the signed app_kind is cast to fit the
      // element type.
      EXPECT_EQ(
          std::vector<uint32_t>({a.app_word1, a.app_word2, a.app_word3,
                                 static_cast<uint32_t>(a.app_kind), a.app_word4, a.app_word5}),
          std::vector<uint32_t>({21, 22, 23, 24, 25, 26}));
      EXPECT_STREQ(a.app_text512b, "new-b");
      EXPECT_STREQ(a.app_text1024, "new-c");
    } else {
      // The old block has to come through whole, although the name and app_text32 beside it were
      // replaced.
      EXPECT_STREQ(a.app_text512a, "old-a");
      EXPECT_EQ(
          std::vector<uint32_t>({a.app_word1, a.app_word2, a.app_word3,
                                 static_cast<uint32_t>(a.app_kind), a.app_word4, a.app_word5}),
          std::vector<uint32_t>({11, 12, 13, 14, 15, 16}));
      EXPECT_STREQ(a.app_text512b, "old-b");
      EXPECT_STREQ(a.app_text1024, "old-c");
    }
    // Holds for both outcomes: even a copied block ends before the tail.
    EXPECT_TRUE(defcopy_untouched_tail(h));
  }
}

// Towards the appliance a block that is not copied goes out empty, not as
// whatever the freshly allocated buffers held.
TEST(OstDefCopy, ExtendedDefinitionToMessageSendsAnEmptyBlockOtherwise) {
  for (const auto& c : kDefcopyAppNames) {
    SCOPED_TRACE(c.app_name);
    sts_image_def_v10_t h = defcopy_host_with_old_block();
    ost_host_image_app a = defcopy_app_of(h);
    // Changes the name in a local copy and puts that back, which leaves the old block in place
    // behind every name.
    strcpy(a.app_name, c.app_name);
    memcpy(h.img_app, &a, sizeof(a));
    ost_image_def_ext m;
    memset(&m, 0, sizeof(m));
    ASSERT_EQ(ostAllocImageDefExt(&m), 0);
    // Stands in for uninitialised memory. If the copier left these buffers alone, the comparisons
    // with an empty text below would fail.
    memset(m.app.info.field.app_text512a, 'Z', 512);  // no terminator anywhere
    memset(m.app.info.app_text512b, 'Z', 512);
    memset(m.app.info.app_text1024, 'Z', 1024);
    // Neither the host's 16 nor the expected 0, so a word that was not written is noticed.
    m.app.info.app_word5 = 99;
    ASSERT_EQ(ostCopyImageDefExt(&h, &m, OST_COPY_TO_MSG), 0);

    EXPECT_STREQ(m.def.basename, "host-base");
    EXPECT_STREQ(m.app.app_name, c.app_name);
    EXPECT_STREQ(m.app.app_text32, "host-t32");
    if (c.block_copied) {
      EXPECT_STREQ(m.app.info.field.app_text512a, "old-a");
      EXPECT_EQ(m.app.info.app_kind, 14);
      EXPECT_EQ(m.app.info.app_word5, 16u);
      EXPECT_STREQ(m.app.info.app_text1024, "old-c");
    } else {
      EXPECT_STREQ(m.app.info.field.app_text512a, "");
      EXPECT_EQ(m.app.info.app_word5, 0u);
      EXPECT_STREQ(m.app.info.app_text512b, "");
      EXPECT_STREQ(m.app.info.app_text1024, "");
    }
    // An unknown direction is refused for a matching name as well as for the others.
    EXPECT_EQ(ostCopyImageDefExt(&h, &m, 2), -1);
    ostFreeImageDefExt(&m);
  }
}

// The event's image lands in the version-10 information record field by
// field; the four blocks, the high flag bits, the definition's leading
// word and the area past the application fields keep what they held.
TEST(OstDefCopy, EventImageFillsExactlyTheListedFields) {
  ost_event_image m;
  memset(&m, 0, sizeof(m));
  m.info_prefix = 0x1122334455667788ull;
  m.def.def = {mut_str("ev-base"), mut_str("1700000001"), mut_str("e32"), mut_str("e1024"), 7, 0x40,
               mut_str("e16")};
  m.def.app.app_name = mut_str("NetBackup");
  m.def.app.app_text32 = mut_str("ev-t32");
  m.def.app.info = {{mut_str("ev-a"), 1, 2}, 3, 4, 5, 6, mut_str("ev-b"), mut_str("ev-c")};
  m.info_text512 = mut_str("ev512");
  m.info_text1024 = nullptr;  // copies as empty
  // Needs more than 32 bits, so a size narrowed on the way would arrive as 0.
  m.size = 1ull << 40;
  m.info_value = 77;
  m.info_flags = 0x4;
  // Has no counterpart among the fields compared below; the copy does not use it.
  m.info_word2 = 0xdead;

  auto* h = new sts_image_info_v10_t;
  // Gives the parts that must stay a known content: the blocks, the high flag bits, the leading
  // word and the tail.
  memset(h, 0x5A, sizeof(*h));
  ostCopyEventImage(h, &m);
  EXPECT_EQ(h->imo_prefix, 0x1122334455667788ull);
  EXPECT_STREQ(h->imo_def.img_basename, "ev-base");
  EXPECT_STREQ(h->imo_def.img_date, "1700000001");
  EXPECT_EQ(h->imo_def.img_word, 7u);
  ost_host_image_app a = defcopy_app_of(h->imo_def);
  EXPECT_STREQ(a.app_name, "NetBackup");
  EXPECT_STREQ(a.app_text1024, "ev-c");
  EXPECT_EQ(a.app_word5, 6u);
  EXPECT_TRUE(defcopy_untouched_tail(h->imo_def));
  EXPECT_STREQ(h->imo_text512, "ev512");
  EXPECT_STREQ(h->imo_text1024, "");
  EXPECT_EQ(h->imo_size, 1ull << 40);
  EXPECT_EQ(h->imo_value, 77u);
  // The high half is still the fill; the low half is the message's 0x4 alone.
  EXPECT_EQ(h->imo_flags, 0x5A5A5A5A00000004ull);
  // Every byte of the blocks must still be the fill, as the event copy does not write them.
  for (const auto& block : h->imo_blocks) {
    for (char ch : block) ASSERT_EQ(static_cast<unsigned char>(ch), 0x5A);
  }
  delete h;
}

}  // namespace
