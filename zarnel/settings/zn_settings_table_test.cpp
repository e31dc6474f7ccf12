/*
 * Checks the settings table from two sides: loops over all ids prove rules that hold for the whole
 * table, and hand-written samples pin single rows, predicates and words. The expected numbers are
 * written out here rather than derived from the row list, so an accidental edit of a row shows up
 * as a mismatch. The guard tests capture the assertion text with hx::assertion_message, which lets
 * them pass bad ids and compare the exact message.
 */
#include "zarnel/settings/zn_settings_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_string.h"

namespace {

// Walks the table once, checking each row and gathering totals, then compares the totals. The
// three kinds add up to the row count: 43 + 115 + 38 = 196. Adding a setting, changing its kind or
// deprecating it means updating these numbers.
TEST(SettingsTable, RowsAreNumberedByPositionAndCountedByKind) {
  u32 kinds[3] = {0, 0, 0};
  u32 deprecated = 0;
  std::set<std::string> upper_names;
  for (u32 id = 0; id < ZN_SETTINGS_COUNT; id++) {
    const zn_setting_row* row = zn_settings_get_row(id);
    EXPECT_EQ(row->id, id);
    // Has to stop the test rather than merely record a failure, because the next line uses the
    // kind as an index into an array of three.
    ASSERT_LT(row->kind, 3u) << id;
    kinds[row->kind]++;
    // Summing the flag counts the deprecated rows only because the flag is 0 or 1.
    deprecated += row->deprecated;
    std::string upper = row->name;
    // Converts the string's own buffer in place; the length stays the same.
    hx_string_to_upper(upper.data());
    // Lookup by name ignores case and returns the first match, so a second name equal but for case
    // could never be found. insert reports such a duplicate through its second member.
    EXPECT_TRUE(upper_names.insert(upper).second)
        << "names must differ in more than case: " << upper;
  }
  EXPECT_EQ(ZN_SETTINGS_COUNT, 196u);
  EXPECT_EQ(kinds[ZN_KIND_CREATE_TIME], 43u);
  EXPECT_EQ(kinds[ZN_KIND_RESTART], 115u);
  EXPECT_EQ(kinds[ZN_KIND_RUN_TIME], 38u);
  EXPECT_EQ(deprecated, 48u);
}

// Ties three things together for each row: a string default, the string text form, and the two
// predicates, which must give opposite answers for a valid id.
TEST(SettingsTable, StringSettingsAreExactlyTheS3TextsAndTheParameterFile) {
  // A new string setting has to be added to this set, or the loop fails at its id.
  const std::set<u32> strings = {176, 177, 178, 179, 186};
  for (u32 id = 0; id < ZN_SETTINGS_COUNT; id++) {
    const zn_setting_row* row = zn_settings_get_row(id);
    bool is_string = strings.count(id) != 0;
    EXPECT_EQ(zn_settings_is_string(id), is_string) << id;
    EXPECT_EQ(zn_settings_is_integer(id), !is_string) << id;
    if (is_string) {
      EXPECT_STREQ(row->string_default, "");
      EXPECT_EQ(row->integer_default, 0);
      EXPECT_EQ(row->text_form, ZN_FORM_STRING);
    } else {
      // The reverse direction: an integer setting with the plain string form would have its text
      // handled as a string although its record holds a number.
      EXPECT_NE(row->text_form, ZN_FORM_STRING) << id;
    }
  }
}

// A reviewed sample: one row of every kind of default and of every quirk of
// the text forms.
TEST(SettingsTable, SampleRows) {
  struct Case {
    u32 id;
    const char* name;
    u32 kind;
    u32 deprecated;
    i64 integer_default;
    zn_text_form form;
  };
  const Case cases[] = {
      {0, "DeprecatedLogLevel", ZN_KIND_RUN_TIME, 1, 4, ZN_FORM_DEPRECATED},
      {1, "BlockletParser", ZN_KIND_RESTART, 0, 5, ZN_FORM_PARSER_NAME},
      {2, "MinimumBlockletLength", ZN_KIND_CREATE_TIME, 0, 8192, ZN_FORM_SIZE},
      {5, "CompressionFunction", ZN_KIND_RESTART, 0, 7, ZN_FORM_COMPRESSION_NAME},
      {6, "HashFunction", ZN_KIND_CREATE_TIME, 0, 0, ZN_FORM_HASH_NAME},
      {7, "BLOBTag", ZN_KIND_CREATE_TIME, 0, 1, ZN_FORM_BLOB_TAG_NAME},
      {20, "IndexMaxSize", ZN_KIND_RESTART, 0, 0, ZN_FORM_SIZE_OR_UNLIMITED_ZERO},
      {25, "ClusterHeaderCacheSize", ZN_KIND_RUN_TIME, 0, 134217728, ZN_FORM_SIZE},
      {49, "DeadlockDetection_", ZN_KIND_RESTART, 1, 0, ZN_FORM_DEPRECATED_WRITTEN_AS_SWITCH},
      {50, "BlockletTenureThreshold_", ZN_KIND_RESTART, 0, 4294967295, ZN_FORM_INTEGER},
      {90, "DisabledFilters", ZN_KIND_RUN_TIME, 0, -1, ZN_FORM_FILTER_LIST},
      {112, "BLOBBudgetReadCount", ZN_KIND_RUN_TIME, 0, -1, ZN_FORM_SIZE_OR_UNLIMITED_NEGATIVE},
      {116, "ClusterHeaderCache2FileCount", ZN_KIND_CREATE_TIME, 1, 1,
       ZN_FORM_DEPRECATED_WRITTEN_AS_INTEGER},
      {122, "BLOBIndexDataMinAlloc_", ZN_KIND_RESTART, 1, 268435456,
       ZN_FORM_DEPRECATED_PARSED_SIZE},
      {123, "BLOBIndexDataMinAllocPercent_", ZN_KIND_RESTART, 1, 50,
       ZN_FORM_DEPRECATED_PARSED_INTEGER},
      {124, "BLOBIndexDataMaxAlloc_", ZN_KIND_RESTART, 1, 268435456000,
       ZN_FORM_DEPRECATED_PARSED_SIZE},
      {128, "ClusterHeaderVersion_", ZN_KIND_CREATE_TIME, 0, 2, ZN_FORM_NONE},
      {140, "StoreMaximumBLOBsToExamine", ZN_KIND_RUN_TIME, 0, 10,
       ZN_FORM_INTEGER_OR_UNLIMITED_NEGATIVE},
      {160, "ScrubTypes", ZN_KIND_RUN_TIME, 0, 0, ZN_FORM_SCRUB_TYPE_LIST},
      {161, "ScrubInterval", ZN_KIND_RUN_TIME, 0, 1, ZN_FORM_DURATION},
      {185, "S3RequestRetryCount", ZN_KIND_RUN_TIME, 0, -1, ZN_FORM_INTEGER_OR_INFINITE},
      {186, "INIFilePath", ZN_KIND_RUN_TIME, 0, 0, ZN_FORM_STRING},
      {190, "ClusterBodyQuarantineEventsLimit", ZN_KIND_RESTART, 0, 1024,
       ZN_FORM_INTEGER_OR_UNLIMITED_MINUS_ONE},
      {195, "ClusterCacheIndexMode", ZN_KIND_RUN_TIME, 0, 1, ZN_FORM_SWITCH},
  };
  for (const Case& c : cases) {
    const zn_setting_row* row = zn_settings_get_row(c.id);
    EXPECT_STREQ(row->name, c.name) << c.id;
    // Goes through the public name lookup as well, which must agree with the row.
    EXPECT_STREQ(zn_settings_get_name(c.id), c.name);
    EXPECT_EQ(row->kind, c.kind) << c.id;
    EXPECT_EQ(row->deprecated, c.deprecated) << c.id;
    EXPECT_EQ(row->integer_default, c.integer_default) << c.id;
    EXPECT_EQ(row->text_form, c.form) << c.id;
  }
  // The enumerators come from a separate expansion of the same list, so a few are compared with
  // literal ids near the start and at the very end.
  EXPECT_EQ(ZN_SETTING_BlockletParser, 1u);
  EXPECT_EQ(ZN_SETTING_INIFilePath, 186u);
  EXPECT_EQ(ZN_SETTING_ClusterCacheIndexMode, 195u);
}

// Only deprecated rows go without a form a setter would honour, and every
// deprecated row has one of the deprecated forms.
TEST(SettingsTable, DeprecatedRowsAndDeprecatedFormsCoincide) {
  for (u32 id = 0; id < ZN_SETTINGS_COUNT; id++) {
    zn_text_form f = zn_settings_get_row(id)->text_form;
    bool deprecated_form = f == ZN_FORM_DEPRECATED || f == ZN_FORM_DEPRECATED_WRITTEN_AS_SWITCH ||
                           f == ZN_FORM_DEPRECATED_WRITTEN_AS_INTEGER ||
                           f == ZN_FORM_DEPRECATED_PARSED_SIZE ||
                           f == ZN_FORM_DEPRECATED_PARSED_INTEGER;
    // Compares the two conditions for equality, so the test fails in both directions: a live row
    // with a deprecated form, and a deprecated row with a live form.
    EXPECT_EQ(deprecated_form, zn_settings_get_row(id)->deprecated == 1) << id;
  }
}

// Looks up each name as written and in lower case, and expects its own id both times. This also
// shows that no earlier row shadows a later one, since the search stops at the first match.
TEST(SettingsTable, FindByNameIgnoresCaseAndAnswersMinusOneForStrangers) {
  for (u32 id = 0; id < ZN_SETTINGS_COUNT; id++) {
    std::string lower = zn_settings_get_name(id);
    hx_string_to_lower(lower.data());
    EXPECT_EQ(zn_settings_find_by_name(zn_settings_get_name(id)), id);
    EXPECT_EQ(zn_settings_find_by_name(lower.c_str()), id);
  }
  EXPECT_EQ(zn_settings_find_by_name("blockletparser"), 1);
  EXPECT_EQ(zn_settings_find_by_name("NoSuchSetting"), -1);
  EXPECT_EQ(zn_settings_find_by_name(""), -1);
  // One letter short of "BlockletParser": a prefix must not count as a match.
  EXPECT_EQ(zn_settings_find_by_name("BlockletParse"), -1);
}

TEST(SettingsTable, Predicates) {
  struct Case {
    u32 id;
    bool create_time, active, changeable;
  };
  // The cases cover the combinations that matter for "changeable": a create-time setting is active
  // yet not changeable, a deprecated one is not changeable whatever its kind, and a live setting
  // of another kind is changeable.
  const Case cases[] = {
      {ZN_SETTING_HashFunction, true, true, false},
      {ZN_SETTING_DeprecatedLogLevel, false, false, false},
      {ZN_SETTING_ClusterHeaderVersion_, true, true, false},
      {ZN_SETTING_BlockletParser, false, true, true},
      {ZN_SETTING_DisabledFilters, false, true, true},
      {ZN_SETTING_ClusterHeaderCache2Enabled, true, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zn_settings_is_create_time(c.id), c.create_time) << c.id;
    EXPECT_EQ(zn_settings_is_active(c.id), c.active) << c.id;
    EXPECT_EQ(zn_settings_is_changeable(c.id), c.changeable) << c.id;
  }
}

// 196 is the first id past the table, so it catches a range check that is off by one. The row
// lookup and the predicates word the same mistake differently, and both wordings are pinned.
TEST(SettingsTable, IdGuardsAssert) {
  EXPECT_EQ(hx::assertion_message([] { zn_settings_get_name(196); }),
            "Invalid setting field value 196 was passed.");
  EXPECT_EQ(hx::assertion_message([] { zn_settings_is_string(196); }),
            "Settings field 196 out of range.");
  // The largest 64-bit id shows that the id is neither narrowed nor taken as negative on its way
  // to the check and the message.
  EXPECT_EQ(hx::assertion_message([] { zn_settings_is_changeable(~u64{0}); }),
            "Settings field 18446744073709551615 out of range.");
  EXPECT_EQ(hx::assertion_message([] { zn_settings_check_integer_id(196); }),
            "Settings field 196 out of range.");
  // 178 is in range but a string setting, so the range check passes and the message about the type
  // is the one reported.
  EXPECT_EQ(hx::assertion_message([] { zn_settings_check_integer_id(178); }),
            "Expected an integer settings field, not 178.");
  EXPECT_EQ(hx::assertion_message([] { zn_settings_check_string_id(2); }),
            "Expected a string settings field, not 2.");
  // An empty captured message means that nothing was asserted; 195 is also the last valid id.
  EXPECT_EQ(hx::assertion_message([] { zn_settings_check_string_id(178); }), "");
  EXPECT_EQ(hx::assertion_message([] { zn_settings_check_integer_id(195); }), "");
}

// Runs one range of values through all three functions, including one value below and one above
// each list. Cache modes and pool types count from 0 while sift methods count from 1, so 0 gives
// "Disk" and "Normal" but "Unknown.". The cache mode's fallback word has no full stop, the other
// two have one.
TEST(SettingsTable, ValueNames) {
  struct Case {
    i64 value;
    const char *cache_mode, *sift, *pool;
  };
  const Case cases[] = {
      {-1, "Unknown", "Unknown.", "Unknown."},  {0, "Disk", "Unknown.", "Normal"},
      {1, "Hybrid", "Even", "Analysis"},        {2, "Memory", "Random", "S3"},
      {3, "Compact", "FIFO", "Unknown."},       {4, "Extended", "Empty", "Unknown."},
      {5, "Unknown", "ClusterAge", "Unknown."}, {6, "Unknown", "LRU", "Unknown."},
      {7, "Unknown", "Unknown.", "Unknown."},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(zn_settings_index_cache_mode_name(c.value), c.cache_mode) << c.value;
    EXPECT_STREQ(zn_settings_sift_method_name(c.value), c.sift) << c.value;
    EXPECT_STREQ(zn_settings_pool_type_name(c.value), c.pool) << c.value;
  }
}

}  // namespace
