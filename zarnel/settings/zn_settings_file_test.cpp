/*
 * Checks saving, loading and quarantine attachment of settings, using both real serialised objects
 * and byte strings built by hand. The byte builders append big-endian fields, and sealing adds the
 * digest last, so a damaged file can still pass its checksum and reach the later checks in the
 * reader. The fixture gives a test its own path and statistics object. Most load tests write a
 * file, load it into a fresh object, then compare the error code and message stack, or the values
 * and the disk statistic. Stacks are freed after their messages have been read.
 */
#include "zarnel/settings/zn_settings_file.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/settings/zn_settings_testing.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace zn_settings_file_test {

using zn_settings_testing::messages;
using zn_settings_testing::Settings;

// An error stack keeps a message's line breaks as single blanks.
std::string as_stored(const std::string& text) {
  std::string out;
  // Remembers whether the previous character was a break, so a run collapses to one blank:
  // "a\r\n\nb" becomes "a b". A trailing newline still leaves a trailing blank, which the expected
  // texts must include.
  bool in_break = false;
  for (char c : text) {
    const bool line_break = c == '\n' || c == '\r';
    if (!line_break) out += c;
    if (line_break && !in_break) out += ' ';
    in_break = line_break;
  }
  return out;
}

// Appends the most significant byte first, so 0x01020304 adds 01 02 03 04. The shift has to be
// signed: the loop ends when it falls from 0 to -8.
void put_u32(std::vector<u8>& b, u32 v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<u8>(v >> shift));
}
void put_u64(std::vector<u8>& b, u64 v) {
  for (int shift = 56; shift >= 0; shift -= 8) b.push_back(static_cast<u8>(v >> shift));
}
// Overwrites four bytes in place instead of appending, so the caller must ensure that at + 4 does
// not exceed the size. A buffer that already has a digest must be sealed anew afterwards.
void set_u32(std::vector<u8>& b, u64 at, u32 v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<u8>(v >> (24 - 8 * i));
}
// Records as the format defines them, written here from the rules.
void integer_record(std::vector<u8>& b, u32 id, i64 value) {
  put_u32(b, 0x06201E89);
  put_u32(b, id);
  put_u64(b, static_cast<u64>(value));
}
// Twelve bytes plus the text, with no terminator. An empty string therefore takes exactly 12
// bytes, the figure the size test counts with.
void string_record(std::vector<u8>& b, u32 id, const std::string& text) {
  put_u32(b, 0x07410E5C);
  put_u32(b, id);
  put_u32(b, static_cast<u32>(text.size()));
  b.insert(b.end(), text.begin(), text.end());
}
// Appends the digest of everything so far.
std::vector<u8> sealed(std::vector<u8> b) {
  u8 digest[16];
  sf_md5_buffer(b.data(), b.size(), digest);
  b.insert(b.end(), digest, digest + 16);
  return b;
}
// The current layout's first 156 bytes of a fresh object.
std::vector<u8> current_header(const zn_settings* s) {
  std::vector<u8> all = zn_settings_serialise(s);
  // Drops the object's own records and digest, leaving the tests free to append records of their
  // choice and seal the result.
  return std::vector<u8>(all.begin(), all.begin() + 156);
}
// An older-layout (version 120) file holding the defaults of settings
// 0..n-1 (0 for a string id), then `after_values`; stored_n, when not 0, is
// the count the file claims instead of n.
std::vector<u8> older_file(u32 n, const std::vector<u8>& after_values = {}, u32 stored_n = 0) {
  Settings fresh;
  std::vector<u8> b;
  put_u32(b, 120);
  put_u32(b, 3);
  put_u32(b, 0x01020304);  // created-with version word
  put_u32(b, 0);
  put_u32(b, 7);
  // Fills bytes 20 to 27, so that the repository id lands at 28, where the older layout keeps it.
  put_u64(b, 0);                   // not read
  put_u64(b, 0x1122334455667788);  // repository id
  // Twelve zero bytes at 36 to 47 stand for a file that has not been upgraded, and put the
  // creation date at 48.
  for (int i = 0; i < 3; i++) put_u32(b, 0);
  put_u32(b, 12345);  // creation date
  put_u32(b, 0);
  // Pads with zeros from 56 up to the count's offset. The values then start at 168.
  b.resize(164, 0);
  put_u32(b, stored_n != 0 ? stored_n : n);
  for (u32 id = 0; id < n; id++) {
    // The range test must come first: a caller may ask for 197 values, and id 196 has no kind to
    // look up.
    const bool integer = id < 196 && zn_settings_is_integer(id);
    put_u64(b, integer ? static_cast<u64>(zn_settings_get_integer(fresh, id)) : 0);
  }
  b.insert(b.end(), after_values.begin(), after_values.end());
  return sealed(b);
}

// Adds a settings path and a statistics object to the scratch directory of the base fixture.
class SettingsFile : public hx_disk_test::ScratchTest {
 protected:
  void SetUp() override {
    // The base must run first, because the path below is built from its directory.
    ScratchTest::SetUp();
    stats_ = zn_statistics_create();
    path_ = dir_ + "/settings.dat";
  }
  void TearDown() override {
    // Released before the base tears down, the reverse of the order of creation.
    if (stats_ != nullptr) zn_statistics_destroy(stats_);
    ScratchTest::TearDown();
  }
  // A new file each time: truncating one in place makes the file system
  // flush it, which makes the every-byte test slow.
  void write(const std::vector<u8>& bytes) {
    unlink(path_.c_str());
    hx_disk_test::write_text(path_, std::string(bytes.begin(), bytes.end()));
  }
  // Loads into a fresh object; the stack (0 on success).
  u64 load(zn_settings* into) { return zn_settings_load(stats_, nullptr, into, path_.c_str()); }

  zn_statistics* stats_ = nullptr;
  std::string path_;
};

TEST_F(SettingsFile, AFreshObjectReadsBackEqualAndIsNotUpgraded) {
  // Two separate objects, so equal identity fields after the load must have come from the file and
  // not from construction.
  Settings saved, loaded;
  ASSERT_EQ(zn_settings_save(stats_, nullptr, saved, path_.c_str()), 0u);
  ASSERT_EQ(load(loaded), 0u);
  EXPECT_TRUE(zn_settings_compare(saved, loaded, ZN_COMPARE_ALL, nullptr));
  EXPECT_EQ(zn_settings_get_repository_id(loaded), zn_settings_get_repository_id(saved));
  EXPECT_EQ(zn_settings_get_creation_date(loaded), zn_settings_get_creation_date(saved));
  EXPECT_EQ(zn_settings_get_created_version(loaded), zn_settings_get_created_version(saved));
  EXPECT_EQ(zn_settings_get_created_build_date(loaded), zn_settings_get_created_build_date(saved));
  EXPECT_EQ(zn_settings_get_created_build_revision(loaded),
            zn_settings_get_created_build_revision(saved));
  // Zero upgrade fields show that reading a current file does not mark it as upgraded.
  EXPECT_EQ(zn_settings_get_upgraded_build_revision(loaded), 0u);
  EXPECT_EQ(zn_settings_get_upgrade_date(loaded), 0u);
  EXPECT_EQ(zn_settings_get_version(loaded), 130u);
  EXPECT_EQ(zn_settings_get_revision(loaded), 18u);
  // The file is as long as its object, so the reader has no difference to add.
  EXPECT_EQ(zn_statistics_get(stats_, ZN_STAT_DISK), 0);
}

TEST_F(SettingsFile, SizeIsTheFixedPartAndTheRecords) {
  Settings s;
  // There are 196 ids, 191 integers and 5 strings, which gives 172 + 3056 + 60 = 3288 bytes with
  // the strings empty. The six letters of "bucket" then make it 3294.
  EXPECT_EQ(zn_settings_serialised_size(s), 172u + 191 * 16 + 5 * 12);
  ASSERT_EQ(zn_settings_set_string(s, ZN_SETTING_S3Bucket, "bucket"), 0u);
  EXPECT_EQ(zn_settings_serialised_size(s), 172u + 191 * 16 + 5 * 12 + 6);
  const std::vector<u8> bytes = zn_settings_serialise(s);
  EXPECT_EQ(bytes.size(), zn_settings_serialised_size(s));
  // The reserved bytes are zero and the records start at 156 with id 0.
  EXPECT_EQ(std::vector<u8>(bytes.begin() + 48, bytes.begin() + 156), std::vector<u8>(108, 0));
  EXPECT_EQ(std::vector<u8>(bytes.begin() + 156, bytes.begin() + 164),
            (std::vector<u8>{0x06, 0x20, 0x1E, 0x89, 0, 0, 0, 0}));
}

TEST_F(SettingsFile, EveryByteBeforeTheDigestIsCovered) {
  Settings s;
  const std::vector<u8> good = zn_settings_serialise(s);
  // Stops short of the last 16 bytes, the digest itself. For 3288 bytes that is offsets 0 to 3271.
  for (u64 at = 0; at + 16 < good.size(); at++) {
    std::vector<u8> bad = good;
    // One flipped bit is enough. At offset 3 it turns version 130 into 131, and the expected error
    // is still the checksum mismatch, so the digest has to be checked before the version.
    bad[at] ^= 0x01;
    write(bad);
    Settings into;
    const u64 es = load(into);
    ASSERT_NE(es, 0u) << at;
    EXPECT_EQ(es_code(es), ZN_ERROR_CORRUPTION);
    EXPECT_EQ(messages(es).back(), "Settings file checksum mismatch.") << at;
    es_free(es);
  }
}

TEST_F(SettingsFile, RefusalsBeforeAnyValueIsRead) {
  Settings s;
  // A complete body with a record for each id, so that the changed version is the one thing wrong
  // with the version cases.
  std::vector<u8> body = current_header(s);
  for (u32 id = 0; id < 196; id++) {
    if (zn_settings_is_string(id)) {
      string_record(body, id, "");
    } else {
      integer_record(body, id, zn_settings_get_integer(s, id));
    }
  }
  // The files carry the header of this object, so its history text is the one expected in the
  // reader's message.
  const std::string history = zn_settings_history_text(s);
  struct Case {
    const char* name;
    std::vector<u8> bytes;  // empty: no file
    u32 code;
    std::vector<std::string> last;
  };
  // Patches a copy and seals it afresh; otherwise the load would stop at the checksum and not
  // reach the version check.
  auto with_version = [&](u32 v) {
    std::vector<u8> b = body;
    set_u32(b, 0, v);
    return sealed(b);
  };
  // The missing case must stay first, since a later case leaves its file at the path. The others
  // sit just outside a limit: 35 bytes against 36, version 131 against 130, and 109 against 110.
  const std::vector<Case> cases = {
      {"missing", {}, 6, {"The settings file is missing."}},
      {"35 bytes",
       std::vector<u8>(35, 0),
       6,
       {"The settings file is far too small. Is the Zarnel corrupt?"}},
      {"version 131",
       with_version(131),
       10004,
       {as_stored("You need a newer version of this program to read this Zarnel.\n" + history)}},
      {"version 109",
       with_version(109),
       10005,
       {as_stored("You need an older version of this program to read this Zarnel.\n" + history)}},
  };
  for (const Case& c : cases) {
    if (!c.bytes.empty()) write(c.bytes);
    Settings into;
    const u64 es = load(into);
    ASSERT_NE(es, 0u) << c.name;
    EXPECT_EQ(es_code(es), c.code) << c.name;
    const std::vector<std::string> all = messages(es);
    // Compares just the tail of the stack, so messages added beneath by lower layers do not
    // matter. The stack must hold at least as many messages as the case lists.
    EXPECT_EQ(std::vector<std::string>(all.end() - c.last.size(), all.end()), c.last) << c.name;
    es_free(es);
  }
}

TEST_F(SettingsFile, ValuesOfANewerProgramAndInvalidValues) {
  const std::string newer = "You need a newer version of this program to read this Zarnel.\n";
  {
    Settings s;
    // The setter takes the value as it is, so the refusal has to come from the reader.
    zn_settings_set_integer(s, ZN_SETTING_BLOBTag, 3);
    write(zn_settings_serialise(s));
    Settings into;
    const u64 es = load(into);
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), ZN_ERROR_VERSION_TOO_NEW);
    // The whole stack is compared here, so an extra message would fail the test.
    EXPECT_EQ(messages(es),
              (std::vector<std::string>{"Unknown BLOB tag algorithm.",
                                        as_stored(newer + zn_settings_history_text(s))}));
    es_free(es);
  }
  {
    Settings s;
    zn_settings_set_integer(s, ZN_SETTING_HashFunction, 5);
    write(zn_settings_serialise(s));
    Settings into;
    const u64 es = load(into);
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), ZN_ERROR_BAD_SETTINGS);
    const std::vector<std::string> all = messages(es);
    // Searched for anywhere, because other messages may lie between the rule's own text and the
    // closing one.
    EXPECT_NE(std::find(all.begin(), all.end(), "Unknown hash function."), all.end());
    EXPECT_EQ(all.back(),
              "The settings are not valid for this system configuration or program version.");
    es_free(es);
  }
}

TEST_F(SettingsFile, AnOlderFileGetsLegacyDefaultsAndIsUpgraded) {
  // Holds settings 0 to 99, so ids 100 to 195 have to be filled in by the reader.
  const std::vector<u8> bytes = older_file(100);
  ASSERT_EQ(bytes.size(), 168u + 800 + 16);
  write(bytes);
  Settings into;
  zn_settings_set_integer(into, ZN_SETTING_MinimumBlockletLength, 1);  // overwritten by the file
  const u64 es = load(into);
  ASSERT_EQ(es, 0u) << es_text(es, 3);
  Settings fresh;
  struct Expect {
    u32 id;
    i64 value;
  };
  // Values that differ from a plain table default by rule. The last row expects setting 89 to
  // follow setting 2.
  const std::vector<Expect> legacy = {
      {81, 1},     {83, 1},
      {103, 1},    {104, 1},
      {105, 1},    {154, 1},
      {82, 0},     {84, 0},
      {137, 0},    {141, 0},
      {153, 0},    {156, 0},
      {162, 0},    {173, 0},
      {140, -1},   {166, -1},
      {185, -1},   {120, 1024},
      {190, 1024}, {121, 6},
      {128, 2},    {89, zn_settings_get_integer(fresh, 2)},
  };
  for (const Expect& e : legacy) {
    // Skips 81, 82, 83, 84 and 89: the file supplies them, so the reader has no gap to fill there.
    if (e.id < 100) continue;  // those the file holds
    EXPECT_EQ(zn_settings_get_integer(into, e.id), e.value) << e.id;
  }
  // The ids outside the legacy table must keep what the object had at creation: the table default,
  // or an empty string.
  for (u32 id = 100; id < 196; id++) {
    const bool special =
        std::any_of(legacy.begin(), legacy.end(), [&](const Expect& e) { return e.id == id; });
    if (special) continue;
    if (zn_settings_is_string(id)) {
      EXPECT_EQ(zn_settings_string(into, id), "") << id;
    } else {
      EXPECT_EQ(zn_settings_get_integer(into, id), zn_settings_get_integer(fresh, id)) << id;
    }
  }
  EXPECT_EQ(zn_settings_get_loaded_version(into), 120u);
  EXPECT_EQ(zn_settings_get_version(into), 130u);
  EXPECT_EQ(zn_settings_get_revision(into), 18u);
  EXPECT_EQ(zn_settings_get_repository_id(into), 0x1122334455667788u);
  EXPECT_EQ(zn_settings_get_creation_date(into), 12345u);
  // The file records no upgrade, so the previous version is the created-with word.
  EXPECT_EQ(zn_settings_get_previous_version(into), 0x01020304u);
  EXPECT_NE(zn_settings_get_upgrade_date(into), 0u);
  // The upgraded object takes 3288 bytes against 984 in the file, a growth of 2304, so the
  // statistic must read 4608.
  const i64 grown = static_cast<i64>(zn_settings_serialised_size(into) - bytes.size());
  EXPECT_EQ(zn_statistics_get(stats_, ZN_STAT_DISK), 2 * grown);
}

// A file that passes its digest is still the file's word, not ours: each of
// these would have read past the bytes or reached a getter's assertion.
TEST_F(SettingsFile, AMalformedFileIsRefusedWithCodeSix) {
  Settings s;
  const std::vector<u8> header = current_header(s);
  // Places the given records behind a valid header and seals them, so the fault lies in the
  // records alone.
  auto current_with = [&](const std::vector<u8>& records) {
    std::vector<u8> b = header;
    b.insert(b.end(), records.begin(), records.end());
    return sealed(b);
  };
  std::vector<u8> id_196, id_300, integer_at_string, string_at_integer;
  // The first id past the end; valid ids run from 0 to 195.
  integer_record(id_196, 196, 1);
  integer_record(id_300, 300, 1);
  integer_record(integer_at_string, ZN_SETTING_S3Bucket, 1);
  string_record(string_at_integer, ZN_SETTING_MinimumBlockletLength, "8192");
  // 140 bytes and a digest make 156, below the fixed 172.
  std::vector<u8> short_current(header.begin(), header.begin() + 140);
  std::vector<u8> short_older = older_file(0);
  // 150 bytes and a digest make 166, below the fixed 184.
  short_older.resize(150);
  set_u32(short_older, 0, 120);
  struct Case {
    const char* name;
    std::vector<u8> bytes;
  };
  // The count of 197 comes with 197 values, so the limit on ids must refuse it, not the length.
  // The count of 11 over 10 values would take its last value from the digest, although that still
  // lies inside the file. With 196 values the count is legal, but some fall on string ids.
  const std::vector<Case> cases = {
      {"current layout shorter than 172", sealed(short_current)},
      {"older layout shorter than 184", sealed(short_older)},
      {"older count above 196", older_file(197)},
      {"older count beyond the bytes", older_file(10, {}, 11)},
      {"older values over a string id", older_file(196)},
      {"record id 196", current_with(id_196)},
      {"record id 300", current_with(id_300)},
      {"integer record of a string id", current_with(integer_at_string)},
      {"string record of an integer id", current_with(string_at_integer)},
  };
  for (const Case& c : cases) {
    write(c.bytes);
    Settings into;
    const u64 es = load(into);
    ASSERT_NE(es, 0u) << c.name;
    EXPECT_EQ(es_code(es), ZN_ERROR_CORRUPTION) << c.name << ": " << es_text(es, 3);
    EXPECT_EQ(messages(es).back(), "The settings file is malformed.") << c.name;
    es_free(es);
  }
}

TEST_F(SettingsFile, AnUnreadableRecordIsReturnedAfterTheSizeIsCounted) {
  Settings s;
  std::vector<u8> b = current_header(s);
  // Header, these eight bytes and the digest make 180, enough to pass the fixed-size check, so the
  // load gets as far as the record.
  put_u32(b, 0xDEADBEEF);  // no such kind
  put_u32(b, 0);
  write(sealed(b));
  Settings into;
  const u64 es = load(into);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(messages(es).back(), "Error deserializing setting.");
  // The statistic has already grown although the load failed, which fixes the order: size first,
  // then records.
  EXPECT_GT(zn_statistics_get(stats_, ZN_STAT_DISK), 0);
  es_free(es);
}

TEST_F(SettingsFile, AFailedRewriteLeavesTheOldFileWhole) {
  Settings first, second;
  ASSERT_EQ(zn_settings_save(stats_, nullptr, first, path_.c_str()), 0u);
  // Makes the replace fail before its rename, the last moment at which the old file is still in
  // place.
  zn_wrap_set_test_replace_fail_before_rename(true);
  const u64 es = zn_settings_save(stats_, nullptr, second, path_.c_str());
  // Switched off before any assertion, since a failing one would leave the test early with the
  // switch still on for later tests.
  zn_wrap_set_test_replace_fail_before_rename(false);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_STORE_IO);
  EXPECT_EQ(messages(es).back(), "Error writing settings to settings file.");
  es_free(es);
  Settings loaded;
  ASSERT_EQ(load(loaded), 0u);
  // The id tells the two objects apart: reading the first one's id shows that the second did not
  // reach the file.
  EXPECT_EQ(zn_settings_get_repository_id(loaded), zn_settings_get_repository_id(first));
}

TEST_F(SettingsFile, AQuarantineEventKeepsTheSerialisedSettings) {
  Settings s;
  hx_quarantine* q = nullptr;
  ASSERT_EQ(hx_quarantine_create(nullptr, 0, (dir_ + "/q").c_str(), 1 << 20, 10, &q), 0u);
  hx_quarantine_event* e = nullptr;
  ASSERT_EQ(hx_quarantine_event_create(q, nullptr, 0, "settings", &e), 0u);
  ASSERT_EQ(zn_settings_quarantine_attach(s, e, nullptr), 0u);
  const std::string event_dir = hx_quarantine_event_get_directory(e);
  // Serialised a second time for comparison, which relies on an unchanged object giving the same
  // bytes.
  const std::vector<u8> bytes = zn_settings_serialise(s);
  EXPECT_EQ(hx_disk_test::read_text(event_dir + "00-attach.dat"),
            std::string(bytes.begin(), bytes.end()));
  const std::string description = hx_disk_test::read_text(event_dir + "00-attach.txt");
  // Compares the first line alone, so further lines in the description are free to change.
  EXPECT_EQ(description.substr(0, description.find('\n')),
            "Attaching \"serialized settings\" for event \"settings\".");
  // The event goes before the quarantine it was created from.
  hx_quarantine_event_destroy(e, nullptr, nullptr);
  hx_quarantine_destroy(q);
}

}  // namespace zn_settings_file_test
}  // namespace
