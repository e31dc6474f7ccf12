/*
 * Checks how a feature set is built from a server version or from a received list of names, how it
 * turns back into text, and what the library itself offers. Where the bits matter, a set is read
 * back through zn_server_features_has into one mask and compared with a literal. Sets and the
 * ropes taken from them belong to the test, which destroys them. The withheld mask outlives a
 * single call, so the test that sets it puts it back to 0 before its checks.
 */
#include "zarnel/client/zn_server_features.h"

#include <gtest/gtest.h>

#include <string>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_bitmap.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/foundation/hx_version.h"
#include "zarnel/client/zn_client_testing.h"

namespace {

class ServerFeatures : public ::testing::Test {
 protected:
  void SetUp() override { zn_client_testing::start_halvex(); }
};

// Asks for each of the 24 bits in turn, so a set holding bits 0 and 9 gives 0x201. The highest
// shift is 23, which stays inside a u32.
u32 bits_of(const zn_server_features* set) {
  u32 mask = 0;
  for (u32 bit = 0; bit < ZN_SERVER_FEATURES_COUNT; bit++) {
    if (zn_server_features_has(set, bit)) mask |= 1u << bit;
  }
  return mask;
}

constexpr u32 V(u32 type, u32 major, u32 minor, u32 sub) {
  return hx_version_make(type, major, minor, sub);
}

TEST_F(ServerFeatures, TableSizes) {
  u64 n = 0;
  zn_server_features_version_table(&n);
  EXPECT_EQ(n, 98u);
  zn_server_features_fallback_table(&n);
  EXPECT_EQ(n, 9u);
}

TEST_F(ServerFeatures, FromTheVersion) {
  // Bit n of a mask stands for feature n: 0x2ff is bits 0 to 7 plus 9, and 0xaff adds 11. Several
  // rows sit on either side of a change: 3.1.22 has bit 6 (0x047) and 3.1.23 lacks it (0x007),
  // while 3.1.42 has it for release type 13 but not for type 0.
  const struct {
    u32 version;
    u32 mask;
  } cases[] = {
      {V(0, 3, 4, 5), 0x0ff},   {V(2, 3, 4, 5), 0x0ff},   {V(0, 3, 1, 22), 0x047},
      {V(0, 3, 1, 23), 0x007},  {V(13, 3, 1, 42), 0x047}, {V(0, 3, 1, 42), 0x007},
      {V(0, 2, 11, 13), 0x001}, {V(0, 2, 12, 2), 0x001},  {V(0, 3, 5, 6), 0x2ff},
      {V(0, 3, 5, 7), 0x2ff},   {V(0, 3, 7, 1), 0xaff},   {V(0, 1, 0, 0), 0x000},
      {V(0, 3, 0, 0), 0x007},   {V(0, 3, 0, 9), 0x007},   {V(0, 3, 3, 14), 0x03f},
  };
  for (const auto& c : cases) {
    zn_server_features* set = zn_server_features_create(nullptr, c.version, nullptr);
    EXPECT_EQ(bits_of(set), c.mask) << std::hex << c.version;
    // With a null list the version is the source, and that must hold even for 1.0.0, whose mask is
    // empty.
    EXPECT_FALSE(zn_server_features_from_list(set));
    zn_server_features_destroy(set);
  }
  zn_server_features* set = zn_server_features_create(nullptr, V(0, 3, 4, 5), nullptr);
  EXPECT_TRUE(zn_server_features_has(set, ZN_SERVER_FEATURES_ZNP4));
  EXPECT_FALSE(zn_server_features_has(set, ZN_SERVER_FEATURES_TAG_AND_FINISH));
  zn_server_features_destroy(set);
}

TEST_F(ServerFeatures, UnknownVersionsGiveAnEmptySetWithTheWarning) {
  rope* captured = rope_create(nullptr);
  o_stream* stream = os_create();
  os_attach_rope(stream, captured);
  log_object* log = log_create(nullptr, nullptr, stream);
  log_set_level(log, LOG_FACILITY_STREAM, LOG_DEBUG_3);
  // 3.6.1 lies between 3.5.7 and 3.7.1, which are both known, so a gap must not borrow the bits of
  // its neighbours.
  for (u32 version : {V(0, 3, 6, 1), V(0, 4, 0, 0)}) {
    zn_server_features* set = zn_server_features_create(log, version, nullptr);
    EXPECT_EQ(bits_of(set), 0u);
    rope* text = zn_server_features_to_text(set);
    EXPECT_STREQ(rope_cstr(text), "");
    rope_destroy(text);
    zn_server_features_destroy(set);
  }
  // This version still gets bit 0, so the warning does not imply an empty set: the last check
  // expects its quoted text in the log as well.
  zn_server_features* fallback = zn_server_features_create(log, V(0, 2, 11, 13), nullptr);
  EXPECT_EQ(bits_of(fallback), 0x001u);
  zn_server_features_destroy(fallback);
  // The log goes before the stream it writes to, and the stream before the rope attached to it.
  // The text is then copied, so the rope can be destroyed before the searches.
  log_destroy(log);
  os_destroy(stream);
  const std::string all = rope_cstr(captured);
  rope_destroy(captured);
  // The version text follows the identity's separator.
  auto text_of = [](u32 version) {
    char text[HX_VERSION_TEXT_SIZE];
    hx_version_format(version, text);
    return std::string(text);
  };
  EXPECT_NE(all.find("The server features for server version \"" + text_of(V(0, 3, 6, 1)) +
                     "\" are unknown, looking up fallback."),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("\"" + text_of(V(0, 2, 11, 13)) + "\""), std::string::npos);
}

TEST_F(ServerFeatures, FromAList) {
  const char* list = "ZN_SERVER_FEATURES_ZNP4, zn_server_features_tag_and_finish,UNKNOWN_THING";
  // Version 1.0.0 on its own gives an empty mask, so bits 5 and 9 can only come from the list. The
  // list also covers a blank after a comma, a lower-case name and an unknown name.
  zn_server_features* set = zn_server_features_create(nullptr, V(0, 1, 0, 0), list);
  EXPECT_EQ(bits_of(set), (1u << 5) | (1u << 9));
  EXPECT_TRUE(zn_server_features_from_list(set));
  rope* text = zn_server_features_to_text(set);
  // The text is the list as received, with its blank, its lower case and the unknown name, not one
  // rebuilt from the two set bits.
  EXPECT_STREQ(rope_cstr(text), list);
  rope_destroy(text);
  zn_server_features* copy = zn_server_features_duplicate(set, nullptr);
  EXPECT_EQ(bits_of(copy), bits_of(set));
  zn_server_features_destroy(copy);
  zn_server_features_destroy(set);
}

TEST_F(ServerFeatures, TextOfADerivedSet) {
  zn_server_features* set = zn_server_features_create(nullptr, V(0, 3, 2, 1), nullptr);
  rope* text = zn_server_features_to_text(set);
  // A set made from a version has no list to return, so its names are joined in ascending bit
  // order without blanks: bits 0 to 4 here.
  EXPECT_STREQ(rope_cstr(text),
               "ZN_SERVER_FEATURES_REPLICATE_SESSION,ZN_SERVER_FEATURES_REPORT_SET,"
               "ZN_SERVER_FEATURES_ZNP3_V2,ZN_SERVER_FEATURES_REPLICATE_BLOB_V2,"
               "ZN_SERVER_FEATURES_SML");
  rope_destroy(text);
  zn_server_features_destroy(set);
}

TEST_F(ServerFeatures, WhatThisLibraryOffers) {
  rope* list = zn_server_features_client_list();
  // Feeding the offer back through the list parser shows that its names are ones the parser knows;
  // version 0 plays no part once a list is given.
  zn_server_features* set = zn_server_features_create(nullptr, 0, rope_cstr(list));
  // Bits 2, 4, 8, 12 and 20 are not offered, which leaves 24 - 5 = 19 features.
  const u32 offered = 0xFFFFFF & ~((1u << 2) | (1u << 4) | (1u << 8) | (1u << 12) | (1u << 20));
  EXPECT_EQ(bits_of(set), offered);
  EXPECT_EQ(__builtin_popcount(offered), 19);
  rope* bytes = zn_server_features_client_bitmap();
  // 24 bits fill exactly 3 bytes, the length the import below relies on, so a mismatch ends the
  // test here.
  ASSERT_EQ(rope_length(bytes), 3u);
  hx_bitmap_t* bitmap = hx_bitmap_create(24);
  hx_bitmap_import_bytes(bitmap, reinterpret_cast<const u8*>(rope_cstr(bytes)), 3);
  for (u32 bit = 0; bit < 24; bit++)
    EXPECT_EQ(hx_bitmap_test_bit(bitmap, bit), ((offered >> bit) & 1) != 0);
  hx_bitmap_destroy(bitmap);
  rope_destroy(bytes);
  rope_destroy(list);
  zn_server_features_destroy(set);
}

// A simulator playing an older server withholds features from its offer.
TEST_F(ServerFeatures, WithheldFeaturesLeaveTheOffer) {
  struct Case {
    const char* name;
    bool known;
    u32 bit;
  } cases[] = {
      {"ZN_SERVER_FEATURES_QUERY_BLOB_LENGTH", true, 13},
      {"query_blob_length", true, 13},
      {"14", true, 14},
      {"23", true, 23},
      {"24", false, 0},
      {"QUERY_BLOB", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 99 is no feature bit, so a known name that left the output unwritten would fail the
    // comparison. For unknown names the output is not checked.
    u32 bit = 99;
    EXPECT_EQ(zn_server_features_bit_of(c.name, &bit), c.known);
    if (c.known) {
      EXPECT_EQ(bit, c.bit);
    }
  }
  zn_server_features_withhold((1u << 13) | (1u << 14));
  rope* list = zn_server_features_client_list();
  rope* bytes = zn_server_features_client_bitmap();
  // Both ropes were built while the mask was in force. Clearing it now keeps the full offer intact
  // for tests that run later in the same process.
  zn_server_features_withhold(0);
  EXPECT_EQ(std::string(rope_cstr(list)).find("QUERY_BLOB_LENGTH"), std::string::npos);
  EXPECT_EQ(std::string(rope_cstr(list)).find("STORE_OPERATION_STATISTICS"), std::string::npos);
  EXPECT_NE(std::string(rope_cstr(list)).find("ZNP4"), std::string::npos);
  hx_bitmap_t* bitmap = hx_bitmap_create(24);
  hx_bitmap_import_bytes(bitmap, reinterpret_cast<const u8*>(rope_cstr(bytes)), 3);
  EXPECT_FALSE(hx_bitmap_test_bit(bitmap, 13));
  EXPECT_FALSE(hx_bitmap_test_bit(bitmap, 14));
  EXPECT_TRUE(hx_bitmap_test_bit(bitmap, 5));
  hx_bitmap_destroy(bitmap);
  rope_destroy(bytes);
  rope_destroy(list);
}

}  // namespace
