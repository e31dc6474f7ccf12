/*
 * Checks settings text in both directions: whole texts, files and sections read into objects or
 * arrays, single values parsed and formatted, predefined settings applied or written out, and
 * differences logged. Tests build their input with a small section helper, call the function and
 * compare values, error stacks and reported lines with literal expectations. Out variables often
 * start at a value the call must replace or leave alone, so a missing or stray write shows. Two
 * pieces of process-wide state, the low-level log writer and the program identity, are replaced
 * for a test and must be put back before the next one runs.
 */
#include "zarnel/settings/zn_settings_text.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_date.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_param.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/settings/zn_settings_array.h"
#include "zarnel/settings/zn_settings_testing.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace zn_settings_text_test {

using zn_settings_testing::messages;
using zn_settings_testing::Settings;

std::string section(const std::string& lines) {
  return "=====(BeginZarnelSettingsV2)=====\n" + lines + "=====(EndZarnelSettingsV2)=====\n";
}

// ------------------------------------------------------------ whole texts

TEST(SettingsText, ASectionSetsWhatItNamesAndLeavesTheRestAtDefaults) {
  // `defaults` later receives the same three changes through the setters, which makes it the
  // expected object for the final comparison.
  Settings s, defaults;
  u32 first = 0;
  // Starts at a value no case expects, so reading 0 afterwards proves that the call stored it.
  u64 line = 99;
  // Covers the loose parts of the format in one text: blank and comment lines before, inside and
  // after the section, a name in lower case, a value followed by blanks and a tab, and a quoted
  // string. After C++ unescaping the string line is INIFilePath "a \"quoted\" name", and the
  // parser then drops the outer quotes and the backslashes.
  const std::string text = "\n\n  # a comment before the section\n" +
                           section(
                               "BlockletParser MD5\n"
                               "# between lines\n"
                               "maximumblockletlength 100K   \t\n"
                               "INIFilePath \"a \\\"quoted\\\" name\"\n") +
                           "  # and after it\n";
  const u64 es = zn_settings_parse_text(text.c_str(), s, &first, &line);
  ASSERT_EQ(es, 0u) << es_text(es, 3);
  // With no value refused, the call still writes here: 196 replaces the initial 0, which could
  // otherwise be mistaken for the id of a refused setting.
  EXPECT_EQ(first, 196u);
  EXPECT_EQ(line, 0u);
  EXPECT_EQ(zn_settings_get_integer(s, ZN_SETTING_BlockletParser), 6);
  // 100K is 100 * 1024 = 102400, the largest length the rule accepts.
  EXPECT_EQ(zn_settings_get_integer(s, ZN_SETTING_MaximumBlockletLength), 102400);
  EXPECT_EQ(zn_settings_string(s, ZN_SETTING_INIFilePath), "a \"quoted\" name");
  u32 differs = 0;
  zn_settings_set_integer(defaults, ZN_SETTING_BlockletParser, 6);
  zn_settings_set_integer(defaults, ZN_SETTING_MaximumBlockletLength, 102400);
  ASSERT_EQ(zn_settings_set_string(defaults, ZN_SETTING_INIFilePath, "a \"quoted\" name"), 0u);
  // Comparing whole objects shows more than the three reads above: a setting the text did not name
  // but the parser changed would fail here.
  EXPECT_TRUE(zn_settings_compare(s, defaults, ZN_COMPARE_ALL, &differs)) << differs;
}

TEST(SettingsText, RefusedTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;  // the stack's messages, in order
    u64 line;
  };
  const std::vector<Case> cases = {
      {"a value its rule refuses names its line",
       section("BlockletParser MD5\nMaximumBlockletLength 200K\n"),
       {"The maximum blocklet length must be less than or equal to 100K.", "Error at line 3."},
       3},
      {"an '=' between name and value",
       section("BlockletParser = MD5\n"),
       {"Unknown blocklet parser."},
       0},
      {"text after the end marker", section("") + "more\n", {"Expecting EOF at line 3."}, 0},
      {"a setting given twice",
       section("IndexCacheMode Disk\nIndexCacheMode Memory\n"),
       {"Field IndexCacheMode on line 3 has been specified twice."},
       0},
      {"a name no setting has",
       section("NoSuchSetting 1\n"),
       {"Unknown setting \"NoSuchSetting\" on line 2."},
       0},
      {"a name alone",
       section("IndexCacheMode\n"),
       {"Expecting a value after the name on line 2."},
       0},
      {"a switch answered yes",
       section("ReferenceCounting_ yes\n"),
       {"Expecting either \"Enabled\" or \"Disabled\" for setting \"ReferenceCounting_\"."},
       0},
  };
  for (const Case& c : cases) {
    Settings s;
    u64 line = 99;
    const u64 es = zn_settings_parse_text(c.text.c_str(), s, nullptr, &line);
    ASSERT_NE(es, 0u) << c.name;
    EXPECT_EQ(es_code(es), ZN_ERROR_BAD_SETTINGS) << c.name;
    const std::vector<std::string> all = messages(es);
    // The rule's own messages may come first; the case's end the stack.
    ASSERT_GE(all.size(), c.expected.size()) << c.name;
    // Compares only the tail of the stack. The size check before it is an ASSERT because with
    // fewer messages than expected the subtraction would step in front of the vector's beginning.
    EXPECT_EQ(std::vector<std::string>(all.end() - c.expected.size(), all.end()), c.expected)
        << c.name;
    EXPECT_EQ(line, c.line) << c.name;
    es_free(es);
  }
}

TEST(SettingsText, AFileIsReadAsText) {
  const std::string dir = hx_disk_test::make_scratch();
  // Without a scratch directory the test is skipped instead of failed, since it cannot write its
  // input.
  if (dir.empty()) GTEST_SKIP() << "no disk scratch directory";
  // The line ends in a carriage return and a newline. The format does not count a carriage return
  // as a blank, so it would not be trimmed from the value; reading mode 2 below shows that it did
  // not become part of the word.
  hx_disk_test::write_text(dir + "/s.txt", section("IndexCacheMode Memory\r\n"));
  Settings s;
  const u64 es = zn_settings_load_text_file(s, (dir + "/s.txt").c_str());
  EXPECT_EQ(es, 0u) << (es != 0 ? es_text(es, 3) : "");
  EXPECT_EQ(zn_settings_get_integer(s, ZN_SETTING_IndexCacheMode), 2);
  // A file that cannot be opened is reported with the same error code as a malformed text, so
  // callers cannot tell the two apart by code.
  const u64 missing = zn_settings_load_text_file(s, (dir + "/none.txt").c_str());
  ASSERT_NE(missing, 0u);
  EXPECT_EQ(es_code(missing), ZN_ERROR_BAD_SETTINGS);
  es_free(missing);
  hx_disk_test::remove_tree(dir);
}

// The array takes the 200K that the settings object refuses above, stored as 200 * 1024 = 204800,
// because this route runs no rules. It also holds just the settings the text named, hence a size
// of 2.
TEST(SettingsText, ASectionReadsIntoAnArrayWithoutVerification) {
  zn_settings_array* array = zn_settings_array_create();
  ASSERT_EQ(zn_settings_array_parse_text(
                array, section("MaximumBlockletLength 200K\nS3Region here\n").c_str()),
            0u);
  EXPECT_EQ(zn_settings_array_get_integer(array, ZN_SETTING_MaximumBlockletLength), 204800);
  EXPECT_STREQ(zn_settings_array_get_string(array, ZN_SETTING_S3Region), "here");
  EXPECT_EQ(zn_settings_array_size(array), 2u);
  const u64 es = zn_settings_array_parse_text(array, (section("") + "x").c_str());
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_BAD_SETTINGS);
  EXPECT_EQ(messages(es).back(), "Expecting EOF on line 3.");
  es_free(es);
  // The limit of 4096 bytes includes the terminator: 4096 characters need 4097 bytes and are
  // refused, so 4095 characters are the longest value that fits.
  const std::string long_text(4096, 'x');
  const u64 too_long = zn_settings_array_set_text(array, ZN_SETTING_S3Region, long_text.c_str());
  ASSERT_NE(too_long, 0u);
  EXPECT_EQ(messages(too_long),
            (std::vector<std::string>{"Value requires 4097 bytes, maximum is 4096.",
                                      "Error setting S3Region"}));
  es_free(too_long);
  zn_settings_array_destroy(array);
}

// ------------------------------------------------------------ one value

// Every setting with a text form reads back what it writes for its default.
TEST(SettingsValue, EveryDefaultRoundTrips) {
  Settings s;
  for (u32 id = 0; id < ZN_SETTINGS_COUNT; id++) {
    // The value functions require an integer id, so string settings are left out.
    if (zn_settings_is_string(id)) continue;
    const zn_text_form form = zn_settings_get_row(id)->text_form;
    // Settings without a text form cannot be formatted, and reading a deprecated one may succeed
    // without producing a value, so neither kind can make the round trip.
    if (form == ZN_FORM_NONE || form == ZN_FORM_DEPRECATED ||
        form == ZN_FORM_DEPRECATED_WRITTEN_AS_SWITCH ||
        form == ZN_FORM_DEPRECATED_WRITTEN_AS_INTEGER)
      continue;
    const i64 value = zn_settings_get_integer(s, id);
    const std::optional<std::string> text = zn_settings_format_value(id, value);
    ASSERT_TRUE(text.has_value()) << zn_settings_get_name(id);
    i64 back = 0;
    // Starting at false matters for defaults of 0: `back` would then match even if the parser had
    // stored nothing.
    bool produced = false;
    const u64 es = zn_settings_parse_value(id, text->c_str(), &back, &produced);
    ASSERT_EQ(es, 0u) << zn_settings_get_name(id) << " " << *text << ": " << es_text(es, 3);
    EXPECT_TRUE(produced);
    // This holds only for defaults that are the value their own text reads as. An IndexMaxSize of
    // -4, for example, is written "Unlimited", which reads back as 0.
    EXPECT_EQ(back, value) << zn_settings_get_name(id) << " " << *text;
  }
}

TEST(SettingsValue, EachTextForm) {
  struct Case {
    u32 id;
    const char* text;
    // Also the input of the formatting check, so a row ties both directions to one number. The
    // word Unlimited differs by setting: it reads as 0 for IndexMaxSize but as -1 for
    // BLOBBudgetReadCount, where 0 is a real count written "0". Other negative numbers differ too:
    // -5 is written "Unlimited" for StoreMaximumBLOBsToExamine, but stays "-5" for
    // ClusterBodyQuarantineEventsLimit.
    i64 value;           // what the text reads as (when no error)
    const char* error;   // nullptr: it reads
    // Need not equal `text`, since writing picks one spelling. Sizes use a suffix when it divides
    // the value exactly: "1KB", "1k" and "1024" all come back as "1K", while 12345 is no multiple
    // of 1024 and stays plain.
    const char* output;  // what `value` is written as; nullptr: not checked
  };
  // Some rows need arithmetic. "8M" is 8 * 1048576 = 8388608. "9000000P" would be about 1.0e22,
  // beyond the 9.2e18 a signed 64-bit value can hold, so it is refused after the suffix is
  // applied. "2h" is 2 * 3600 = 7200 seconds, and a bare 90 also counts as seconds. The two budget
  // operations combine into 5 and are written in a fixed order, whichever order the text used.
  const std::vector<Case> cases = {
      {ZN_SETTING_IndexSiftStrength_, "-12", -12, nullptr, "-12"},
      {ZN_SETTING_IndexSiftStrength_, "", 0, "Empty decimal constant.", nullptr},
      {ZN_SETTING_IndexSiftStrength_, "12x", 0, "Bad decimal constant.", nullptr},
      {ZN_SETTING_ClusterBodySize, "8M", 8388608, nullptr, "8M"},
      {ZN_SETTING_ClusterBodySize, "1KB", 1024, nullptr, "1K"},
      {ZN_SETTING_ClusterBodySize, "1k", 1024, nullptr, "1K"},
      {ZN_SETTING_ClusterBodySize, "1024", 1024, nullptr, "1K"},
      {ZN_SETTING_ClusterBodySize, "12345", 12345, nullptr, "12345"},
      {ZN_SETTING_ClusterBodySize, "0", 0, nullptr, "0"},
      {ZN_SETTING_ClusterBodySize, "9000000P", 0, "Size is too large after applying suffix.",
       nullptr},
      {ZN_SETTING_ReferenceCounting_, "eNaBlEd", 1, nullptr, "Enabled"},
      {ZN_SETTING_ReferenceCounting_, "Disabled", 0, nullptr, "Disabled"},
      {ZN_SETTING_ReferenceCounting_, "yes", 0,
       "Expecting either \"Enabled\" or \"Disabled\" for setting \"ReferenceCounting_\".", nullptr},
      {ZN_SETTING_IndexMaxSize, "Unlimited", 0, nullptr, "Unlimited"},
      {ZN_SETTING_IndexMaxSize, "-4", -4, nullptr, "Unlimited"},
      {ZN_SETTING_IndexMaxSize, "2G", 2147483648, nullptr, "2G"},
      {ZN_SETTING_BLOBBudgetReadCount, "unlimited", -1, nullptr, "Unlimited"},
      {ZN_SETTING_BLOBBudgetReadCount, "0", 0, nullptr, "0"},
      {ZN_SETTING_StoreMaximumBLOBsToExamine, "-5", -5, nullptr, "Unlimited"},
      {ZN_SETTING_ClusterBodyQuarantineEventsLimit, "-5", -5, nullptr, "-5"},
      {ZN_SETTING_ClusterBodyQuarantineEventsLimit, "Unlimited", -1, nullptr, "Unlimited"},
      {ZN_SETTING_BlockletParser, "md5", 6, nullptr, "MD5"},
      {ZN_SETTING_BlockletParser, "Fixed", 0, nullptr, "Fixed"},
      {ZN_SETTING_BlockletParser, "Nope", 0, "Unknown blocklet parser.", nullptr},
      {ZN_SETTING_CompressionFunction, "gzip", 2, nullptr, "GZip"},
      {ZN_SETTING_CompressionFunction, "LZ", 0, "Unsupported compression function \"LZ\".",
       nullptr},
      {ZN_SETTING_CompressionFunction, "zip", 0, "Unknown compression function.", nullptr},
      {ZN_SETTING_HashFunction, "SHA256", 11, nullptr, nullptr},
      {ZN_SETTING_HashFunction, "sha512", 0, "Unknown hash function.", nullptr},
      {ZN_SETTING_BLOBTag, "sequence", 2, nullptr, "Sequence"},
      {ZN_SETTING_BLOBTag, "Tag", 0,
       "Blob tag must be one of \"Hash\", \"HashOfHashes\" or \"Sequence\".", nullptr},
      {ZN_SETTING_BitmapCompressionFunction_, "vERDEL", 2, nullptr, "Verdel"},
      {ZN_SETTING_BitmapCompressionFunction_, "Null", 3, nullptr, "Null"},
      {ZN_SETTING_BitmapCompressionFunction_, "Zip", 0, "Unknown bitmap compression function.",
       nullptr},
      {ZN_SETTING_IndexCacheMode, "extended", 4, nullptr, "Extended"},
      {ZN_SETTING_IndexCacheMode, "Cloud", 0, "Unknown index cache mode.", nullptr},
      {ZN_SETTING_IndexSiftMethod_, "fifo", 3, nullptr, "FIFO"},
      {ZN_SETTING_IndexSiftMethod_, "None", 0, "Unknown index sift method.", nullptr},
      {ZN_SETTING_PoolType_, "analysis", 1, nullptr, "Analysis"},
      {ZN_SETTING_PoolType_, "S3", 0, "Pool type must be one of \"Normal\" or \"Analysis\".",
       nullptr},
      {ZN_SETTING_ClusterCacheAgingAlgorithm_, "lfu", 1, nullptr, "LFU"},
      {ZN_SETTING_ClusterCacheAgingAlgorithm_, "MRU", 0, "Invalid cluster cache aging algorithm",
       nullptr},
      {ZN_SETTING_DisabledFilters, "None", -1, nullptr, "None"},
      {ZN_SETTING_DisabledFilters, "Zip", 0, "Unknown ISV Filter option \"Zip\".", nullptr},
      {ZN_SETTING_BLOBBudgetOperations, "Disabled", 0, nullptr, "Disabled"},
      {ZN_SETTING_BLOBBudgetOperations, "IndexBucketReads,ClusterHeaderReads", 5, nullptr,
       "ClusterHeaderReads,IndexBucketReads"},
      {ZN_SETTING_ScrubTypes, "BLOBsFast", 2, nullptr, "BLOBsFast"},
      {ZN_SETTING_ScrubTypes, "None", 0, nullptr, "None"},
      {ZN_SETTING_ScrubInterval, "2h", 7200, nullptr, "2h"},
      {ZN_SETTING_ScrubInterval, "90", 90, nullptr, "90s"},
      {ZN_SETTING_ClusterHeaderVersion_, "2", 0, "ClusterHeaderVersion_ is not a run time setting.",
       nullptr},
  };
  for (const Case& c : cases) {
    const char* name = zn_settings_get_name(c.id);
    i64 value = 0;
    const u64 es = zn_settings_parse_value(c.id, c.text, &value);
    if (c.error == nullptr) {
      EXPECT_EQ(es, 0u) << name << " " << c.text << ": " << (es != 0 ? es_text(es, 3) : "");
      EXPECT_EQ(value, c.value) << name << " " << c.text;
    } else {
      EXPECT_NE(es, 0u) << name << " " << c.text;
      // EXPECT_NE does not stop the test, so the message is looked up only when there is a stack
      // to read.
      if (es != 0) {
        EXPECT_STREQ(es_message(es, 0), c.error) << name << " " << c.text;
      }
    }
    if (es != 0) es_free(es);
    if (c.output != nullptr) {
      // Formats the table's number, not the parsed one, so a reading error does not also show up
      // as a writing error.
      EXPECT_EQ(zn_settings_format_value(c.id, c.value).value_or("(none)"), c.output)
          << name << " " << c.value;
    }
  }
  // Values no word stands for.
  EXPECT_EQ(zn_settings_format_value(ZN_SETTING_BitmapCompressionFunction_, 7), "None");
  // The fallback word belongs to the setting's form, and the full stop in some of them is part of
  // the text.
  EXPECT_EQ(zn_settings_format_value(ZN_SETTING_IndexCacheMode, 9), "Unknown");
  EXPECT_EQ(zn_settings_format_value(ZN_SETTING_IndexSiftMethod_, 9), "Unknown.");
  EXPECT_EQ(zn_settings_format_value(ZN_SETTING_BLOBTag, 5), "Unknown");
  // Written as a word that reading refuses, as the "S3" row above shows, so a pool type of 2 does
  // not survive a round trip through text.
  EXPECT_EQ(zn_settings_format_value(ZN_SETTING_PoolType_, 2), "S3");
  EXPECT_EQ(zn_settings_format_value(ZN_SETTING_PoolType_, 3), "Unknown.");
  EXPECT_EQ(
      hx::assertion_message([] { zn_settings_format_value(ZN_SETTING_ClusterHeaderVersion_, 2); }),
      "Unknown setting field.");
  EXPECT_EQ(zn_settings_parse_hash_name("SHA1"), 1u);
  EXPECT_EQ(zn_settings_parse_hash_name("md5"), 0u);
  // This function has no error to return: an unknown name yields 12, whereas the HashFunction
  // setting turns an unknown name into an error stack.
  EXPECT_EQ(zn_settings_parse_hash_name("crc"), 12u);
}

// Global because the low-level log's writer is a plain function with no argument to carry a
// target. A test that uses it clears it first.
std::vector<std::string> g_low_log;
void keep_low_log(int, const char* line) { g_low_log.push_back(line); }

TEST(SettingsValue, ADeprecatedSettingWarnsAndProducesNothing) {
  g_low_log.clear();
  low_log_set_writer(keep_low_log);
  // Both outs start at values the call would not produce, so the checks below show that `produced`
  // was set to false and `value` was left alone.
  i64 value = 42;
  bool produced = true;
  const u64 es =
      zn_settings_parse_value(ZN_SETTING_DeprecatedLogLevel, "whatever", &value, &produced);
  // Removed straight after the call and before the first check, because a failing ASSERT leaves
  // the test at once and would keep the writer installed for later tests.
  low_log_set_writer(nullptr);
  EXPECT_EQ(es, 0u);
  EXPECT_FALSE(produced);
  EXPECT_EQ(value, 42);
  ASSERT_EQ(g_low_log.size(), 1u);
  EXPECT_NE(g_low_log[0].find("The DeprecatedLogLevel setting has been deprecated. The setting no "
                              "longer has an effect."),
            std::string::npos)
      << g_low_log[0];
  EXPECT_FALSE(zn_settings_format_value(ZN_SETTING_DeprecatedLogLevel, 4).has_value());
  // Written when asked, in their old forms.
  EXPECT_EQ(zn_settings_format_value(ZN_SETTING_DeadlockDetection_, 1), "Enabled");
  EXPECT_EQ(zn_settings_format_value(ZN_SETTING_ClusterHeaderCache2FileCount, 3), "3");
}

// ------------------------------------------------------------ predefined settings

struct Identity {
  // Installs a fixed version and release date for the whole process, so that text built from the
  // release date can be compared literally. The destructor resets it even when a failing ASSERT
  // returns early.
  explicit Identity(hx_datetime date) {
    hx_param p;
    hx_param_initialise(&p);
    p.version = 0x01020300;
    p.release_date = date;
    p.revision = "1";
    hx_identity_set(&p);
    hx_param_finalise(&p);
  }
  ~Identity() { hx_identity_reset(); }
};

TEST(SettingsPredefined, TheEmptyTextIsItsThirtyHeaderLines) {
  // Months count from 0 here: month 11 is December, which is why the text below shows 14-Dec-2026
  // both as its date and in its modification log.
  Identity identity(dt_make(2026, 11, 14, 0, 0, 0));
  rope* text = rope_create(nullptr);
  ASSERT_EQ(zn_save_predefined_text("EMPTY", true, text), 0u);
  std::vector<std::string> lines;
  std::istringstream in(rope_cstr(text));
  // std::getline yields nothing after the last newline, so the empty string closing the expected
  // list stands for a real blank line after the final rule. It is the thirtieth line.
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  const std::string rule(78, '#');
  const std::vector<std::string> expected = {
      rule,
      "#",
      "# Zarnel Settings File",
      "# -----------------------",
      "# Date       : 14-Dec-2026",
      "# Purpose    : This file contains settings that can be used to tune the",
      "#              behavior of the Zarnel.",
      "# NoWarranty : To the extent permitted by law there is NO WARRANTY.",
      "#",
      "# Summary",
      "# -------",
      "# This settings file can be used to create a Zarnel which is optimized",
      "# for the empty zarnel.",
      "#",
      "# Settings Types",
      "# --------------",
      "# There are three types of zarnel settings:",
      "# - Create time settings: can only be set upon zarnel creation.",
      "# - Restart settings: cannot be changed on a remote zarnel. You must stop",
      "#   the zarnel server accessing the zarnel and change the settings",
      "#   locally before restarting the server.",
      "# - Run time settings: can be changed while a server is running, and take",
      "#   effect immediately.",
      "#",
      "# Modification Log",
      "# ----------------",
      "# 14-Dec-2026 Embedded in the Zarnel as the predefined \"empty\" settings.",
      "#",
      rule,
      "",
  };
  EXPECT_EQ(lines, expected);
  rope_destroy(text);

  rope* server = rope_create(nullptr);
  EXPECT_EQ(zn_save_predefined_text("server", true, server), 0u);
  EXPECT_EQ(rope_length(server), 0u);
  // The rope can be reused because the "server" call wrote nothing; the function asserts on a rope
  // that is not empty. The unknown name must leave it empty as well.
  const u64 es = zn_save_predefined_text("fast", true, server);
  ASSERT_NE(es, 0u);
  EXPECT_STREQ(es_message(es, 0), "The predefined settings name \"fast\" is not recognized.");
  es_free(es);
  EXPECT_EQ(rope_length(server), 0u);
  rope_destroy(server);
}

TEST(SettingsPredefined, EmptyAndDefaultValues) {
  Settings s;
  ASSERT_EQ(zn_save_apply_predefined_settings("empty", s), 0u);
  EXPECT_EQ(zn_settings_get_integer(s, ZN_SETTING_MaxClusterCount), 1);
  EXPECT_EQ(zn_settings_get_integer(s, ZN_SETTING_ClusterBodyCacheSize), 16777216);
  EXPECT_EQ(zn_settings_get_integer(s, ZN_SETTING_IndexCacheMode), 0);
  EXPECT_EQ(zn_settings_get_integer(s, ZN_SETTING_ClusterBodyQuarantineQuota), 0);
  // Kept before "default" is applied, to show that this call gives the object a new repository id
  // besides undoing the values that "empty" set.
  const u64 id = zn_settings_get_repository_id(s);
  ASSERT_EQ(zn_save_apply_predefined_settings("Default", s), 0u);
  Settings defaults;
  EXPECT_TRUE(zn_settings_compare(s, defaults, ZN_COMPARE_ALL, nullptr));
  EXPECT_NE(zn_settings_get_repository_id(s), id);
}

TEST(SettingsPredefined, FileNamesAndUsage) {
  rope* name = rope_create(nullptr);
  zn_save_file_name("SERVER", name);
  const std::string server = rope_cstr(name);
  // Only the last 18 characters, the length of "/zarnel_config.txt", are compared, because the
  // part before them is the working directory and varies from run to run.
  EXPECT_EQ(server.substr(server.size() - 18), "/zarnel_config.txt");
  // Emptied before the next call, which asserts on a rope that already holds text. The check after
  // it leaves the path in place to provoke that assertion.
  rope_set_length(name, 0);
  zn_save_file_name("default", name);
  const std::string settings = rope_cstr(name);
  EXPECT_EQ(settings.substr(settings.size() - 20), "/zarnel_settings.txt");
  EXPECT_EQ(hx::assertion_message([&] { zn_save_file_name("x", name); }),
            "File name is not empty.");
  rope_destroy(name);
  const std::string list = zn_save_predefined_list();
  EXPECT_EQ(std::string(zn_save_predefined_list_with_server()),
            list +
                "   The available predefined server config is:\n"
                "      server                        - default server config template.");
}

// ------------------------------------------------------------ change log

struct Captured {
  std::vector<std::string> lines;
  // A plain callback with no object of its own: `arg` is the Captured given to log_set_callback,
  // which therefore has to outlive the log. Messages at other levels are dropped, so they cannot
  // disturb the exact comparison.
  static void keep(void* arg, u32 level, const char*, const char*, const char*, const char*, u32,
                   const char* message) {
    if (level == LOG_NOTICE) static_cast<Captured*>(arg)->lines.push_back(message);
  }
};

// `before` keeps the defaults while two settings change in `after`, so the count line says 2 and
// two change lines follow. Mode 2 appears as its word, Memory, and the bucket name is quoted with
// its inner quotes escaped, as a settings text would write it.
TEST(SettingsChanges, EachChangeIsLoggedInItsTextForm) {
  Settings before, after;
  zn_settings_set_integer(after, ZN_SETTING_IndexCacheMode, 2);
  ASSERT_EQ(zn_settings_set_string(after, ZN_SETTING_S3Bucket, "say \"hi\""), 0u);
  log_object* log = log_create(nullptr, "test", nullptr);
  Captured captured;
  log_set_callback(log, Captured::keep, &captured);
  zn_settings_log_changes(before, after, log);
  log_destroy(log);
  EXPECT_EQ(captured.lines, (std::vector<std::string>{
                                "Changed 2 repository settings.",
                                "IndexCacheMode has changed from Hybrid to Memory.",
                                "S3Bucket has changed from \"\" to \"say \\\"hi\\\"\".",
                            }));
}

}  // namespace zn_settings_text_test
}  // namespace
