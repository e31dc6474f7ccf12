/*
 * Exercises the settings object as a whole: its initial state, its typed accessors, copying and
 * comparing, version history, and the values derived from settings, such as hash widths, the
 * parser and the smallest retrieve buffer. Most tests start from a fresh object holding the
 * defaults and change only the settings under test. Where the running program's version matters,
 * an Identity is put in place before the object is created or upgraded, because those steps record
 * it. Failing calls return an error handle, which the test inspects and then frees.
 */
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvex/datapath/hx_blocklet_parser.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_date.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_param.h"
#include "halvex/foundation/hx_version.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace zn_settings_test {

using zn_settings_testing::messages;
using zn_settings_testing::Settings;

// The running program as the identity record names it, for the length of a
// test.
struct Identity {
  // Fills a parameter record and installs it as the identity. The identity belongs to the process,
  // not to a settings object, so objects created or upgraded while this one lives record its
  // version, date and revision.
  Identity(u32 version, hx_datetime date, const char* revision) {
    hx_param p;
    hx_param_initialise(&p);
    p.version = version;
    p.release_date = date;
    p.revision = revision;
    hx_identity_set(&p);
    hx_param_finalise(&p);
  }
  // Takes the identity away again so that later tests do not inherit it.
  ~Identity() { hx_identity_reset(); }
};

// Pins the versions a new object starts with, which change whenever the settings format moves on.
// The upgrade fields and the previous version are 0 because nothing has been upgraded yet.
TEST(Settings, NewObject) {
  Settings a, b;
  EXPECT_EQ(zn_settings_get_version(a), 130u);
  EXPECT_EQ(zn_settings_get_loaded_version(a), 130u);
  EXPECT_EQ(zn_settings_get_revision(a), 18u);
  EXPECT_EQ(zn_settings_count(a), 196u);
  EXPECT_EQ(zn_settings_get_upgraded_version(a), 0u);
  EXPECT_EQ(zn_settings_get_upgraded_build_date(a), 0u);
  EXPECT_EQ(zn_settings_get_upgraded_build_revision(a), 0u);
  EXPECT_EQ(zn_settings_get_previous_version(a), 0u);
  EXPECT_EQ(zn_settings_get_upgrade_date(a), 0u);
  EXPECT_NE(zn_settings_get_creation_date(a), 0u);
  EXPECT_NE(zn_settings_get_repository_id(a), 0u);
  EXPECT_NE(zn_settings_get_repository_id(b), 0u);
  // Each object gets a repository id of its own on creation, so two new ones must differ.
  EXPECT_NE(zn_settings_get_repository_id(a), zn_settings_get_repository_id(b));
  for (u32 id = 0; id < ZN_SETTINGS_COUNT; id++) {
    const zn_setting_row* row = zn_settings_get_row(id);
    const zn_setting* record = zn_settings_record(a, id);
    EXPECT_EQ(record->id, id);
    // The kind of each stored record must follow the table: a row with a string default gives a
    // string record, any other row an integer record.
    if (row->string_default != nullptr) {
      EXPECT_EQ(record->kind, ZN_SETTING_STRING);
      EXPECT_EQ(zn_settings_string(a, id), "");
    } else {
      EXPECT_EQ(record->kind, ZN_SETTING_INTEGER);
      EXPECT_EQ(zn_settings_get_integer(a, id), row->integer_default) << id;
    }
  }
  // The comparison covers the settings only: a and b have different repository ids and still
  // compare equal.
  EXPECT_TRUE(zn_settings_compare(a, b, ZN_COMPARE_ALL, nullptr));
}

// The numeric revision is the number found inside the revision text: "build 1234b" gives 1234, so
// text before and after the digits is skipped.
TEST(Settings, RunningProgramIsTheIdentityWithItsRevisionNumber) {
  Identity identity(hx_version_make(0, 1, 2, 3), dt_make(2026, 11, 14, 0, 0, 0), "build 1234b");
  Settings a;
  EXPECT_EQ(zn_settings_get_created_version(a), hx_version_make(0, 1, 2, 3));
  EXPECT_EQ(zn_settings_get_created_build_date(a), dt_make(2026, 11, 14, 0, 0, 0));
  EXPECT_EQ(zn_settings_get_created_build_revision(a), 1234u);
}

TEST(Settings, Setters) {
  Settings a;
  // The setting is deprecated, so the write is dropped without an error and the default 4 stays.
  zn_settings_set_integer(a, ZN_SETTING_DeprecatedLogLevel, 7);
  EXPECT_EQ(zn_settings_get_integer(a, ZN_SETTING_DeprecatedLogLevel), 4);
  // The setter stores a negative number as it is; range rules are applied by separate checks. As a
  // boolean, any value but 0 is true, so -5 is true and the default 0 of IndexMaxSize is false.
  zn_settings_set_integer(a, ZN_SETTING_MaxDisk, -5);
  EXPECT_EQ(zn_settings_get_integer(a, ZN_SETTING_MaxDisk), -5);
  EXPECT_TRUE(zn_settings_get_boolean(a, ZN_SETTING_MaxDisk));
  EXPECT_FALSE(zn_settings_get_boolean(a, ZN_SETTING_IndexMaxSize));

  // The longest text that fits: 4095 characters and the terminator fill the 4096 bytes.
  std::string longest(4095, 'b');
  EXPECT_EQ(zn_settings_set_string(a, ZN_SETTING_S3Bucket, longest.c_str()), 0u);
  char buffer[ZN_SETTING_STRING_BUFFER];
  zn_settings_get_string(a, ZN_SETTING_S3Bucket, buffer);
  EXPECT_EQ(std::string(buffer), longest);

  std::string too_long(4096, 'c');
  // One character more needs 4097 bytes with the terminator. The setter refuses the text rather
  // than cutting it, and the old value survives.
  u64 es = zn_settings_set_string(a, ZN_SETTING_S3Bucket, too_long.c_str());
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), 8u);
  // The cause comes first, then the context that names the setting.
  EXPECT_EQ(messages(es), (std::vector<std::string>{"Value requires 4097 bytes, maximum is 4096.",
                                                    "Error setting S3Bucket."}));
  es_free(es);
  EXPECT_EQ(zn_settings_string(a, ZN_SETTING_S3Bucket), longest) << "left unchanged";
}

TEST(Settings, AccessorsAssertOnTheWrongId) {
  Settings a;
  EXPECT_EQ(hx::assertion_message([&] { zn_settings_get_integer(a, ZN_SETTING_S3Bucket); }),
            "Expected an integer settings field, not 178.");
  EXPECT_EQ(hx::assertion_message([&] { zn_settings_set_integer(a, 196, 1); }),
            "Settings field 196 out of range.");
  EXPECT_EQ(hx::assertion_message([&] { zn_settings_string(a, ZN_SETTING_BLOBTag); }),
            "Expected a string settings field, not 7.");
  // Writes a string into the record directly, past the id guard. The table still calls BLOBTag an
  // integer setting, so the guard passes, and the getter's own check of the record's kind is what
  // asserts.
  zn_setting_set_string(&a.s->values[ZN_SETTING_BLOBTag], ZN_SETTING_BLOBTag, "", 0);
  EXPECT_EQ(hx::assertion_message([&] { zn_settings_get_integer(a, ZN_SETTING_BLOBTag); }),
            "Must be an integer setting.");
  EXPECT_EQ(hx::assertion_message([&] { zn_settings_check(nullptr); }), "Settings is nullptr.");
}

// Changes an integer, a string and the version history before copying, so that a copy which left
// out one of these parts would be noticed. The source is the first argument, the target the
// second.
TEST(Settings, CopyAndCompare) {
  Identity identity(hx_version_make(0, 1, 2, 3), dt_make(2026, 11, 14, 0, 0, 0), "r77");
  Settings a, b;
  zn_settings_set_integer(a, ZN_SETTING_ClusterHeaderCacheSize, 1 << 21);
  ASSERT_EQ(zn_settings_set_string(a, ZN_SETTING_INIFilePath, "/etc/x.ini"), 0u);
  // The log is null here: an upgrade can be recorded without one. The revision becomes 20, which
  // differs from the 18 of a new object, and "r77" is recorded as build revision 77.
  zn_settings_upgrade(a, nullptr, 130, 20);
  zn_settings_copy(a, b);
  EXPECT_EQ(zn_settings_get_repository_id(b), zn_settings_get_repository_id(a));
  EXPECT_EQ(zn_settings_get_revision(b), 20u);
  EXPECT_EQ(zn_settings_get_upgraded_build_revision(b), 77u);
  EXPECT_EQ(zn_settings_get_previous_version(b), zn_settings_get_previous_version(a));
  EXPECT_EQ(zn_settings_get_upgrade_date(b), zn_settings_get_upgrade_date(a));
  EXPECT_EQ(zn_settings_string(b, ZN_SETTING_INIFilePath), "/etc/x.ini");
  u32 first = 0;
  EXPECT_TRUE(zn_settings_compare(a, b, ZN_COMPARE_ALL, &first));
  EXPECT_EQ(hx::assertion_message([&] { zn_settings_copy(a, a); }),
            "Attempt to copy setting to itself");
}

// Changes one setting at a time and compares in all four modes. As the cases show, mode 0 sees
// every change listed, mode 1 only the three that affect cuts, hashes and tags, mode 2 adds the
// cluster body size and the S3 bucket, and mode 3 adds the restart setting and the parameter file.
TEST(Settings, CompareModes) {
  struct Case {
    u32 id;        // the one setting changed
    u32 first[4];  // first differing id per mode, 196 for equal
  };
  const u32 eq = ZN_SETTINGS_COUNT;
  const Case cases[] = {
      {ZN_SETTING_ClusterHeaderCacheSize, {25, eq, eq, eq}},  // run-time
      {ZN_SETTING_BlockletParser, {1, eq, eq, 1}},            // restart
      {ZN_SETTING_HashFunction, {6, 6, 6, 6}},                // create-time, cuts and hashes
      {ZN_SETTING_MeanBlockletLength, {3, 3, 3, 3}},
      {ZN_SETTING_BLOBTag, {7, 7, 7, 7}},
      {ZN_SETTING_ClusterBodySize, {23, eq, 23, 23}},  // create-time
      {ZN_SETTING_INIFilePath, {186, eq, eq, 186}},    // run-time, yet only changed locally
      {ZN_SETTING_S3Bucket, {178, eq, 178, 178}},
  };
  for (const Case& c : cases) {
    Settings a, b;
    // The setter must match the type, since the integer accessors assert on a string id. Adding 1
    // to the default ensures that the value really changes.
    if (zn_settings_is_string(c.id))
      ASSERT_EQ(zn_settings_set_string(b, c.id, "changed"), 0u);
    else
      zn_settings_set_integer(b, c.id, zn_settings_get_integer(a, c.id) + 1);
    for (u32 mode = 0; mode < 4; mode++) {
      // Starting at 196, which is no valid id, keeps an equal result distinct from a difference at
      // id 0.
      u32 first = eq;
      bool equal = zn_settings_compare(a, b, mode, &first);
      EXPECT_EQ(equal, c.first[mode] == eq) << c.id << " mode " << mode;
      EXPECT_EQ(first, c.first[mode]) << c.id << " mode " << mode;
    }
  }
  Settings a, b;
  // The higher id, 23, is changed before the lower one, 1, so the expected 1 depends on the order
  // of ids and not on the order of the changes.
  zn_settings_set_integer(b, ZN_SETTING_ClusterBodySize, 1 << 20);
  zn_settings_set_integer(b, ZN_SETTING_BlockletParser, 6);
  u32 first = 0;
  EXPECT_FALSE(zn_settings_compare(a, b, ZN_COMPARE_ALL, &first));
  EXPECT_EQ(first, 1u) << "the lowest differing id";
  // The modes are 0 to 3; 4 is the first value outside them.
  EXPECT_EQ(hx::assertion_message([&] { zn_settings_compare(a, b, 4, &first); }),
            "Unknown comparison.");
}

// Collects log messages through the callback. The argument pointer carries the object, because a
// static function has none, and messages of levels other than notice are dropped so that the
// expected list holds only the upgrade lines.
struct Captured {
  std::vector<std::string> lines;
  static void keep(void* arg, u32 level, const char*, const char*, const char*, const char*, u32,
                   const char* message) {
    if (level == LOG_NOTICE) static_cast<Captured*>(arg)->lines.push_back(message);
  }
};

// Follows one object through three program versions: created by the first, raised by the second,
// upgraded by the third. Each program's Identity lives in its own block, while the object is a
// plain pointer so that it outlasts them; the test destroys it at the end.
TEST(Settings, VersionsAndUpgrades) {
  const hx_datetime release = dt_make(2026, 11, 14, 0, 0, 0);
  zn_settings* s = nullptr;
  {
    Identity first(hx_version_make(0, 1, 2, 3), release, "100");
    s = zn_settings_create();
  }
  // The texts show two conventions: version 0, 1, 2, 3 is written V1.23, and month 11 is December,
  // since dt_make counts months from 0.
  EXPECT_EQ(zn_settings_history_text(s), "This Zarnel was created with V1.23 (14-Dec-2026) r100.");
  // A new object already has version 130, and only a higher version counts as a raise. Setting it
  // back to 120 makes room for the steps to 125 and 130.
  s->version = 120;

  log_object* log = log_create(nullptr, "test", nullptr);
  Captured captured;
  log_set_callback(log, Captured::keep, &captured);
  {
    Identity second(hx_version_make(0, 1, 3, 0), release, "200");
    // Raising to 125 also sets the revision to 0. The object has not been upgraded before, so the
    // creating program, r100, becomes the previous one.
    zn_settings_raise_version(s, log, 125);
    EXPECT_EQ(zn_settings_get_version(s), 125u);
    EXPECT_EQ(zn_settings_get_revision(s), 0u);
    EXPECT_EQ(zn_settings_get_previous_version(s), hx_version_make(0, 1, 2, 3));
    EXPECT_EQ(zn_settings_get_previous_build_revision(s), 100u);
    EXPECT_EQ(zn_settings_get_upgraded_build_revision(s), 200u);
    EXPECT_NE(zn_settings_get_upgrade_date(s), 0u);
  }
  {
    Identity third(hx_version_make(0, 1, 4, 0), release, "300");
    // On a second upgrade the previous program is the one that did the last upgrade, r200, not the
    // creator. The creation record stays at r100.
    zn_settings_upgrade(s, log, 130, 18);
    EXPECT_EQ(zn_settings_get_previous_version(s), hx_version_make(0, 1, 3, 0));
    EXPECT_EQ(zn_settings_get_previous_build_revision(s), 200u);
    EXPECT_EQ(zn_settings_get_upgraded_build_revision(s), 300u);
    EXPECT_EQ(zn_settings_get_created_build_revision(s), 100u);
    u32 upgraded = zn_settings_get_upgrade_date(s);
    // Raising to the version already held, or to a lower one, must do nothing. Had the call taken
    // effect, the revision would have gone back to 0.
    zn_settings_raise_version(s, log, 130);
    zn_settings_raise_version(s, log, 129);
    EXPECT_EQ(zn_settings_get_revision(s), 18u) << "equal and lower versions change nothing";
    EXPECT_EQ(zn_settings_get_upgrade_date(s), upgraded);
  }
  // Exactly two lines: the two calls that changed nothing logged nothing either. The versions
  // named are those of the programs, not the settings versions 125 and 130.
  EXPECT_EQ(captured.lines,
            (std::vector<std::string>{
                "Upgraded repository from V1.23 (14-Dec-2026) r100 to V1.30 (14-Dec-2026) r200.",
                "Upgraded repository from V1.30 (14-Dec-2026) r200 to V1.40 (14-Dec-2026) r300."}));
  // The history names the creator and only the latest upgrade; the one by r200 in between no
  // longer appears.
  EXPECT_EQ(zn_settings_history_text(s),
            "This Zarnel was created with V1.23 (14-Dec-2026) r100,\nand upgraded with V1.40 "
            "(14-Dec-2026) r300.");
  // 130 is the newest version this program reads, so raising to 131 would lock it out of its own
  // settings.
  EXPECT_EQ(hx::assertion_message([&] { zn_settings_raise_version(s, nullptr, 131); }),
            "New settings version would not be readable by this application.");
  // A creating version of 0 stands for "not recorded" and changes the wording of the text.
  s->created.version = 0;
  EXPECT_EQ(zn_settings_history_text(s),
            "This Zarnel was created with an unknown older version,\nand upgraded with V1.40 "
            "(14-Dec-2026) r300.");
  log_destroy(log);
  zn_settings_destroy(s);
}

// The version decides first and the revision counts only when the versions are equal. Against 130
// revision 18, 129 revision 99 is met although 99 is above 18, and 131 revision 0 is not.
TEST(Settings, VersionAtLeast) {
  Settings a;  // 130 revision 18
  struct Case {
    u64 version, revision;
    bool expected;
  };
  const Case cases[] = {{130, 18, true}, {130, 19, false}, {130, 0, true},
                        {129, 99, true}, {131, 0, false},  {115, 2, true}};
  for (const Case& c : cases)
    EXPECT_EQ(zn_settings_version_at_least(a, c.version, c.revision), c.expected)
        << c.version << "." << c.revision;
  EXPECT_TRUE(zn_settings_is_version_110_or_later(a));
  // The version is written directly to test both sides of the boundary: 110 passes, 109 does not.
  a.s->version = 110;
  EXPECT_TRUE(zn_settings_is_version_110_or_later(a));
  a.s->version = 109;
  EXPECT_FALSE(zn_settings_is_version_110_or_later(a));
  zn_settings_set_repository_id(a, 42);
  EXPECT_EQ(zn_settings_get_repository_id(a), 42u);
}

// Maps the stored setting to the number of a hash function. Negative values, gaps in the numbering
// and values past the end all give 25.
TEST(Settings, HashFunctionMap) {
  struct Case {
    i64 value;
    u32 function;
  };
  // The last value would become 0 if it were cut to 32 bits, and would then map to 9 instead of
  // 25.
  const Case cases[] = {{-1, 25}, {0, 9},  {1, 15},  {2, 25},  {6, 25},  {7, 3},
                        {8, 12},  {9, 11}, {10, 10}, {11, 23}, {12, 25}, {1LL << 40, 25}};
  for (const Case& c : cases) EXPECT_EQ(zn_settings_map_hash_function(c.value), c.function);
}

// Shows which settings decide which width. The hash function alone sets the hash width: 16, 20 or
// 32 bytes. The tags tried here are as wide as the hash, and the stored width falls to 8 bytes
// when full hashes are switched off, as in the sha1 case.
TEST(Settings, DerivedWidths) {
  struct Case {
    i64 hash, tag, full_hash;
    u64 hash_width, tag_width, stored_width;
  };
  const Case cases[] = {
      {0, 1, 1, 16, 16, 16},   // the defaults: md5, HashOfHashes
      {0, 2, 1, 16, 16, 16},   // Sequence
      {11, 1, 1, 32, 32, 32},  // sha256
      {1, 0, 0, 20, 20, 8},    // sha1, Hash, short stored hashes
  };
  for (const Case& c : cases) {
    Settings a;
    zn_settings_set_integer(a, ZN_SETTING_HashFunction, c.hash);
    zn_settings_set_integer(a, ZN_SETTING_BLOBTag, c.tag);
    zn_settings_set_integer(a, ZN_SETTING_BLOBStoresFullHash, c.full_hash);
    EXPECT_EQ(zn_settings_get_hash_width(a), c.hash_width);
    EXPECT_EQ(zn_settings_get_tag_width(a), c.tag_width);
    EXPECT_EQ(zn_settings_get_stored_hash_width(a), c.stored_width);
  }
  Settings a;
  // The setter accepts 3, which is no known tag, so the mistake only surfaces when the width is
  // asked for.
  zn_settings_set_integer(a, ZN_SETTING_BLOBTag, 3);
  EXPECT_EQ(hx::assertion_message([&] { zn_settings_get_tag_width(a); }), "Unknown BLOB tag.");
  // Values above 3 are brought down to 3, so 77 gives 3, while a negative value passes through
  // unchanged.
  EXPECT_EQ(zn_settings_check_blob_tag_value(-1), -1);
  EXPECT_EQ(zn_settings_check_blob_tag_value(2), 2);
  EXPECT_EQ(zn_settings_check_blob_tag_value(3), 3);
  EXPECT_EQ(zn_settings_check_blob_tag_value(77), 3);
}

TEST(Settings, Parser) {
  Settings a;
  EXPECT_FALSE(zn_settings_is_playback_parser(a));
  // The parser takes its name and its three lengths from the settings. The caller owns it and must
  // destroy it before the pointer is used for the next one.
  blocklet_parser* p = zn_settings_create_parser(a);
  EXPECT_STREQ(blocklet_parser_get_name(p), "Flex5");
  EXPECT_EQ(blocklet_parser_get_min_length(p), 8192u);
  EXPECT_EQ(blocklet_parser_get_mean_length(p), 16384u);
  EXPECT_EQ(blocklet_parser_get_max_length(p), 32768u);
  blocklet_parser_destroy(p);

  // Value 0 selects the fixed parser, whose block length is taken from the mean length.
  zn_settings_set_integer(a, ZN_SETTING_BlockletParser, 0);
  zn_settings_set_integer(a, ZN_SETTING_MeanBlockletLength, 4096);
  p = zn_settings_create_parser(a);
  EXPECT_STREQ(blocklet_parser_get_name(p), "Fixed");
  EXPECT_EQ(blocklet_parser_get_mean_length(p), 4096u);
  blocklet_parser_destroy(p);

  // Value 7 is the one recognised as the playback parser; it is only asked about here, not
  // created.
  zn_settings_set_integer(a, ZN_SETTING_BlockletParser, 7);
  EXPECT_TRUE(zn_settings_is_playback_parser(a));
  // The setter stores 3 without complaint, and creating the parser is the step that asserts on it.
  zn_settings_set_integer(a, ZN_SETTING_BlockletParser, 3);
  EXPECT_EQ(hx::assertion_message([&] { zn_settings_create_parser(a); }), "Unknown parser.");
}

// The result is the larger of the maximum blocklet length and 102400, plus the transfer size, held
// at INT64_MAX. For 32768 and 512 the floor applies: 102400 + 512 = 102912. For 1048576 it does
// not: 1048576 + 512 = 1049088.
TEST(Settings, MinimumRetrieveBufferSaturates) {
  struct Case {
    i64 maximum, transfer, expected;
  };
  // The pair with INT64_MAX - 10 brackets the limit: adding 10 reaches it exactly, adding 11 would
  // pass it by one. The last case has a negative transfer size, where the sum cannot overflow
  // upwards and is returned as it is.
  const Case cases[] = {
      {32768, 512, 102912},
      {1048576, 512, 1049088},
      {INT64_MAX, 512, INT64_MAX},  // would wrap to a negative minimum
      {INT64_MAX - 10, 11, INT64_MAX},
      {INT64_MAX - 10, 10, INT64_MAX},
      {-1, INT64_MIN, 102400 + INT64_MIN},
  };
  for (const Case& c : cases) {
    Settings a;
    zn_settings_set_integer(a, ZN_SETTING_MaximumBlockletLength, c.maximum);
    zn_settings_set_integer(a, ZN_SETTING_OptimumBlockTransferSize, c.transfer);
    EXPECT_EQ(zn_settings_min_retrieve_buffer_size(a), c.expected)
        << c.maximum << "+" << c.transfer;
  }
}

TEST(Settings, RangeAndNoDecrease) {
  Settings a, b;
  // Both bounds belong to the range: the default of 1 passes a range from 1 to 1.
  EXPECT_EQ(zn_settings_check_range(a, ZN_SETTING_CompactThreadCount, 1, 1), 0u);
  u64 es = zn_settings_check_range(a, ZN_SETTING_CompactThreadCount, 2, 64);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), 9u);
  EXPECT_EQ(messages(es),
            std::vector<std::string>{"CompactThreadCount setting must be between 2 and 64."});
  es_free(es);

  zn_settings_set_integer(a, ZN_SETTING_BLOBTreeMaximumSubTrees, 4);
  zn_settings_set_integer(b, ZN_SETTING_BLOBTreeMaximumSubTrees, 4);
  // The first argument holds the current settings, the second the proposed ones. Equal and higher
  // values pass; only the drop from 4 to 3 is refused, and the message quotes the current value.
  EXPECT_EQ(zn_settings_check_no_decrease(a, b), 0u);
  zn_settings_set_integer(b, ZN_SETTING_BLOBTreeMaximumSubTrees, 5);
  EXPECT_EQ(zn_settings_check_no_decrease(a, b), 0u);
  zn_settings_set_integer(b, ZN_SETTING_BLOBTreeMaximumSubTrees, 3);
  es = zn_settings_check_no_decrease(a, b);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), 9u);
  EXPECT_EQ(messages(es), std::vector<std::string>{"BLOBTreeMaximumSubTrees is currently set to "
                                                   "4. It cannot be set lower than this."});
  es_free(es);
}

// The length is given in bytes, but the message counts hexadecimal characters, two for each byte:
// 15 bytes are reported as 30 against the expected 32. Too short, too long and empty tags are all
// refused.
TEST(Settings, TagLength) {
  struct Case {
    i64 tag;
    u64 bytes;
    const char* first;  // NULL: accepted
  };
  const Case cases[] = {
      {1, 16, nullptr},
      {1, 15, "The tag argument is not the correct length. Expecting 32 characters, got 30."},
      {1, 17, "The tag argument is not the correct length. Expecting 32 characters, got 34."},
      {1, 0, "The tag argument is not the correct length. Expecting 32 characters, got 0."},
      {2, 16, nullptr},
  };
  for (const Case& c : cases) {
    Settings a;
    zn_settings_set_integer(a, ZN_SETTING_BLOBTag, c.tag);
    u64 es = zn_check_tag_length(c.bytes, a);
    if (c.first == nullptr) {
      EXPECT_EQ(es, 0u) << c.bytes;
      continue;
    }
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), 10000u);
    EXPECT_EQ(messages(es),
              (std::vector<std::string>{c.first, "The tag argument contained an error."}));
    es_free(es);
  }
  // The expected length follows the hash function: with sha256 a tag of 32 bytes is right, where
  // the default md5 asks for 16.
  Settings sha256;
  zn_settings_set_integer(sha256, ZN_SETTING_HashFunction, 11);
  EXPECT_EQ(zn_check_tag_length(32, sha256), 0u);
}

}  // namespace zn_settings_test
}  // namespace
