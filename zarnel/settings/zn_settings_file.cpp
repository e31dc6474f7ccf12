/*
 * Turns a settings object into one big-endian byte image and reads such images back. Serialising
 * writes a fixed header, the records and an MD5 digest of what precedes it; saving hands that
 * image to a file replacement, and the quarantine function attaches it to an event. Loading checks
 * size, digest and version in that order, reads the values, fills those the file lacks, and then
 * refuses values that are too new or not valid. Versions below 128 use an older layout with a
 * shifted header and a block of bare values. Failures come back as error stacks, 0 meaning
 * success.
 */
#include "zarnel/settings/zn_settings_file.h"

#include <cstring>
#include <memory>
#include <string>

#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/settings/zn_setting.h"

namespace {

constexpr u64 kDigestSize = 16;
// The current header's fields end at byte 48; from there to 156 the bytes are reserved and written
// as zero.
constexpr u64 kRecordsOffset = 156;
constexpr u64 kOldCountOffset = 164;
constexpr u64 kOldValuesOffset = 168;
// The 20 bytes that read_common and the version need, plus the 16-byte digest.
constexpr u64 kSmallest = 36;
constexpr u64 kOldestVersion = 110;
constexpr u64 kFirstCurrentLayout = 128;
constexpr const char* kMalformed = "The settings file is malformed.";
constexpr const char* kNewer = "You need a newer version of this program to read this Zarnel.\n";
constexpr const char* kOlder = "You need an older version of this program to read this Zarnel.\n";

// Moves the caller's pointer past what it wrote, so consecutive calls lay fields out back to back.
// Only the low 32 bits of the value are kept.
void put_u32(u8*& p, u64 v) {
  for (int shift = 24; shift >= 0; shift -= 8) *p++ = static_cast<u8>(v >> shift);
}

void put_u64(u8*& p, u64 v) {
  for (int shift = 56; shift >= 0; shift -= 8) *p++ = static_cast<u8>(v >> shift);
}

// Unlike the put functions, the get functions leave the pointer alone; callers pass each field's
// offset.
u32 get_u32(const u8* p) {
  u32 v = 0;
  for (int i = 0; i < 4; i++) v = v << 8 | p[i];
  return v;
}

u64 get_u64(const u8* p) {
  u64 v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}

// What is wrong, then the one message every malformed file gets.
u64 malformed(u64 es) {
  es_add(es, "%s", kMalformed);
  return es;
}

// Values a file from before a setting existed is read with, where they are
// not the table default: what those files' programs did without it.
bool legacy_default(u64 id, i64 minimum_blocklet_length, i64* value) {
  // When an id has no case, *value is left as it was. The loader depends on this: it puts the
  // table default there first and ignores the result.
  switch (id) {
    case 81:
    case 83:
    case 103:
    case 104:
    case 105:
    case 154:
      *value = 1;
      return true;
    case 82:
    case 84:
    case 137:
    case 141:
    case 153:
    case 156:
    case 162:
    case 173:
      *value = 0;
      return true;
    case 140:
    case 166:
    case 185:
      *value = -1;
      return true;
    case 120:
    case 190:
      *value = 1024;
      return true;
    case 121:
      *value = 6;
      return true;
    case 128:
      *value = 2;
      return true;
    case 89:
      *value = minimum_blocklet_length;
      // Follows the minimum length found in the loaded settings rather than a constant, so the
      // loader must have read that setting before it fills this one.
      return true;
    default:
      return false;
  }
}

u64 version_error(const zn_settings* settings, u32 code, const char* lead) {
  // The history text is made from the settings object, so the header fields must already be read
  // into it when this is called.
  const std::string history = zn_settings_history_text(settings);
  return es_create(code, "%s%s", lead, history.c_str());
}

// Values only a newer program writes: the highest value this program knows
// for each enumerated setting.
struct Ceiling {
  u32 id;
  // The highest value still accepted: an IndexCacheMode of 4 passes and 5 is refused. Negative
  // values pass this test and are left to the general verification.
  i64 highest;
  const char* message;
};
constexpr Ceiling kCeilings[] = {
    {ZN_SETTING_BlockletParser, 7, "Unknown blocklet parser."},
    {ZN_SETTING_CompressionFunction, 10, "Unknown compression function."},
    {ZN_SETTING_HashFunction, 11, "Unknown hash function."},
    {ZN_SETTING_BLOBTag, 2, "Unknown BLOB tag algorithm."},
    {ZN_SETTING_BitmapCompressionFunction_, 3, "Unknown bitmap compression function."},
    {ZN_SETTING_IndexCacheMode, 4, "Unknown index cache mode."},
    {ZN_SETTING_IndexSiftMethod_, 6, "Unknown index sift method."},
    {ZN_SETTING_PoolType_, 2, "Unknown pool type."},
    {ZN_SETTING_ClusterHeaderVersion_, 2, "Unknown cluster header version."},
};

// The rest of the header of either layout. REQUIRES: the layout's fixed part is
// within the bytes.
// The fields both layouts share, within the 36 bytes every file has.
void read_common(zn_settings* settings, const u8* data) {
  settings->revision = get_u32(data + 4);
  settings->created.version = get_u32(data + 8);
  settings->created.build_date = get_u32(data + 12);
  settings->created.build_revision = get_u32(data + 16);
}

void read_header(zn_settings* settings, const u8* data, bool older) {
  // The older layout has 8 more bytes ahead of the repository id, so each later field moves by 8:
  // the upgraded version is at 28 in the current layout and at 36 in the older one.
  const u64 base = older ? 8 : 0;
  settings->repository_id = get_u64(data + 20 + base);
  settings->upgraded.version = get_u32(data + 28 + base);
  settings->upgraded.build_date = get_u32(data + 32 + base);
  settings->upgraded.build_revision = get_u32(data + 36 + base);
  settings->creation_date = get_u32(data + 40 + base);
  settings->upgrade_date = get_u32(data + 44 + base);
}

// Reads the records between *cursor and end into the object, counting them
// in *count. Returns the first error: the record's own (code 8) or a
// malformed one.
u64 read_records(zn_settings* settings, const u8* cursor, const u8* end, u64* count) {
  // One scratch record serves the whole loop. Errors leave by break, not return, so that it is
  // always finalised below.
  zn_setting record;
  zn_setting_init(&record);
  u64 es = 0;
  while (cursor < end) {
    // Starts each round from an integer record with id 196, which the range check refuses, so
    // nothing of the previous record carries over.
    zn_setting_set_integer(&record, ZN_SETTINGS_COUNT, 0);
    u64 remaining = static_cast<u64>(end - cursor);
    try {
      zn_setting_deserialise(&record, &cursor, &remaining);
    } catch (hx::ErrorStack& e) {
      // Deserialising reports failure by throwing; take moves the stack out of the exception, and
      // from here on it is an ordinary returned error.
      es = e.take();
      break;
    }
    // Ids and kinds come from the file: the object's getters assert on
    // either being wrong, so they are checked here, not trusted.
    if (record.id >= ZN_SETTINGS_COUNT) {
      es = malformed(es_create(ZN_ERROR_CORRUPTION, "Setting id %u is out of range.", record.id));
      break;
    }
    const bool string = zn_settings_is_string(record.id);
    if ((record.kind == ZN_SETTING_STRING) != string) {
      es =
          malformed(es_create(ZN_ERROR_CORRUPTION, "Setting id %u has the wrong kind.", record.id));
      break;
    }
    // Copies into the object's own record, as the scratch one is about to be reused. The count
    // goes on from the caller's value, which for an older file already includes its bare values.
    zn_setting_copy(&record, &settings->values[record.id]);
    (*count)++;
  }
  zn_setting_finalise(&record);
  return es;
}

}  // namespace

u64 zn_settings_serialised_size(const zn_settings* settings) {
  if (!zn_settings_check(settings)) return 0;
  // The fixed size covers the digest as well as the header. Serialising checks this: 156 bytes of
  // header and 16 of digest mean it must be 172.
  u64 size = ZN_SETTINGS_FILE_FIXED_SIZE;
  for (const zn_setting& record : settings->values) size += zn_setting_serialised_size(&record);
  return size;
}

std::vector<u8> zn_settings_serialise(const zn_settings* settings) {
  if (!zn_settings_check(settings)) return {};
  const u64 size = zn_settings_serialised_size(settings);
  std::vector<u8> bytes(size, 0);
  u8* p = bytes.data();
  // These writes and the offsets in read_common and read_header describe the same layout, so a
  // field changed here must change there too.
  put_u32(p, settings->version);
  put_u32(p, settings->revision);
  put_u32(p, settings->created.version);
  put_u32(p, settings->created.build_date);
  put_u32(p, settings->created.build_revision);
  put_u64(p, settings->repository_id);
  put_u32(p, settings->upgraded.version);
  put_u32(p, settings->upgraded.build_date);
  put_u32(p, settings->upgraded.build_revision);
  put_u32(p, settings->creation_date);
  put_u32(p, settings->upgrade_date);
  p = bytes.data() + kRecordsOffset;  // the reserved bytes stay zero
  for (const zn_setting& record : settings->values) zn_setting_serialise(&record, &p);
  // The pointer must now stand exactly 16 bytes before the end. If the size calculation and the
  // record writer disagreed, the digest would land in the wrong place, so no bytes are returned.
  if (static_cast<u64>(p - bytes.data()) != size - kDigestSize) {
    HX_FAIL("Serialised settings size is incorrect.");
    return {};
  }
  sf_md5_buffer(bytes.data(), size - kDigestSize, p);
  return bytes;
}

u64 zn_settings_save(zn_statistics* statistics, log_object* log, const zn_settings* settings,
                     const char* path) {
  // The image is complete in memory before the file is touched.
  const std::vector<u8> bytes = zn_settings_serialise(settings);
  u64 es = zn_wrap_file_replace(statistics, log, 0, 1, path, FILE_BINARY, bytes.data(),
                                bytes.size(), nullptr);
  if (es != 0) es_add(es, "Error writing settings to settings file.");
  return es;
}

u64 zn_settings_load(zn_statistics* statistics, log_object* log, zn_settings* settings,
                     const char* path) {
  if (!zn_settings_check(settings)) return 0;
  // Cleared first, so that a load failing before the header is read does not leave an earlier date
  // behind.
  settings->creation_date = 0;
  const std::unique_ptr<u8[]> buffer(new u8[ZN_SETTINGS_FILE_LIMIT]);
  u64 length = 0;
  bool missing = false;
  u64 es = zn_wrap_file_load(statistics, log, 0, 1, path, ZN_SETTINGS_FILE_LIMIT, buffer.get(),
                             &length, &missing);
  if (es != 0) {
    // A missing file is reported as corruption; other read failures keep the code they came with.
    if (missing) {
      es_set_code(es, ZN_ERROR_CORRUPTION);
      es_add(es, "The settings file is missing.");
    }
    return es;
  }
  const u8* data = buffer.get();
  // Must come before the digest check: with fewer than 16 bytes, length - 16 would wrap around to
  // a huge unsigned number.
  if (length < kSmallest) {
    return es_create(ZN_ERROR_CORRUPTION,
                     "The settings file is far too small. Is the Zarnel corrupt?");
  }
  // Checked before a single field is used, so a damaged file is reported as a checksum mismatch
  // and not as some odd version.
  if (!zn_wrap_md5_matches(data, length - kDigestSize, data + length - kDigestSize)) {
    return es_create(ZN_ERROR_CORRUPTION, "Settings file checksum mismatch.");
  }
  const u64 version = get_u32(data);
  settings->version = version;
  settings->loaded_version = version;
  read_common(settings, data);
  const bool older = version < kFirstCurrentLayout;
  const u64 fixed = older ? ZN_SETTINGS_FILE_OLD_FIXED_SIZE : ZN_SETTINGS_FILE_FIXED_SIZE;
  const bool known = version >= kOldestVersion && version <= ZN_SETTINGS_VERSION;
  // A file too short for its header is malformed only if its version is one this program reads.
  // For other versions the header is skipped, and the version error below is what the user gets.
  if (length >= fixed) {
    read_header(settings, data, older);
  } else if (known) {
    return malformed(es_create(ZN_ERROR_CORRUPTION, "The settings file has %lu bytes.", length));
  }
  if (version > ZN_SETTINGS_VERSION)
    return version_error(settings, ZN_ERROR_VERSION_TOO_NEW, kNewer);
  if (version < kOldestVersion) return version_error(settings, ZN_ERROR_VERSION_TOO_OLD, kOlder);

  const u8* end = data + length - kDigestSize;
  const u8* cursor = data + kRecordsOffset;
  u64 count = 0;
  if (older) {
    const u64 n = get_u32(data + kOldCountOffset);
    // The count must fit both the table and the bytes between offset 168 and the digest: with 80
    // bytes there, at most 10 values are accepted.
    if (n > ZN_SETTINGS_COUNT || n > static_cast<u64>(end - data - kOldValuesOffset) / 8) {
      return malformed(es_create(ZN_ERROR_CORRUPTION, "The settings file holds %lu values.", n));
    }
    // Bare values are integers, so a count that reaches a string setting's id is refused. This is
    // a separate pass so that no value is stored before the whole range has passed.
    for (u64 id = 0; id < n; id++) {
      if (zn_settings_is_string(id))
        return malformed(es_create(ZN_ERROR_CORRUPTION, "Setting id %lu has the wrong kind.", id));
    }
    cursor = data + kOldValuesOffset;
    // Leaves the cursor just behind the last value, where read_records continues with any records
    // that follow.
    for (u64 id = 0; id < n; id++, cursor += 8) {
      zn_setting_set_integer(&settings->values[id], static_cast<u32>(id),
                             static_cast<i64>(get_u64(cursor)));
    }
    count = n;
  }
  // The error is held back until the disk use below has been counted.
  const u64 record_error = read_records(settings, cursor, end, &count);

  // A file shorter than what this program writes for it grows on its next
  // write: the disk use accounts for both copies of it.
  const u64 size = zn_settings_serialised_size(settings);
  // Growth in size decides this, not the version number. A 1000-byte file that would now take 1100
  // adds 2 * 100 = 200 bytes; the subtraction cannot wrap because it is done only when size is
  // larger.
  const bool upgrade = size > length;
  if (upgrade)
    zn_statistics_add(statistics, log, ZN_STAT_DISK, static_cast<i64>(2 * (size - length)));
  if (record_error != 0) return record_error;

  const i64 minimum_length = settings->values[ZN_SETTING_MinimumBlockletLength].value;
  // Filling starts at the number of values read: after 190 of them, ids 190 to 195 get defaults.
  for (u64 id = count; id < ZN_SETTINGS_COUNT; id++) {
    const zn_setting_row* row = zn_settings_get_row(id);
    if (row->id != id) {
      HX_FAIL("Missing/out of order setting in SETTINGS.");
      continue;
    }
    if (row->string_default != nullptr) {
      zn_setting_set_string(&settings->values[id], static_cast<u32>(id), row->string_default,
                            std::strlen(row->string_default));
      continue;
    }
    i64 value = row->integer_default;
    legacy_default(id, minimum_length, &value);
    zn_setting_set_integer(&settings->values[id], static_cast<u32>(id), value);
  }

  // Runs before the general verification, so a value from a newer program gives the "newer
  // version" error instead of a complaint about invalid settings.
  for (const Ceiling& c : kCeilings) {
    if (settings->values[c.id].value > c.highest) {
      es = es_create(ZN_ERROR_VERSION_TOO_NEW, "%s", c.message);
      const std::string history = zn_settings_history_text(settings);
      es_add(es, "%s%s", kNewer, history.c_str());
      return es;
    }
  }
  es = zn_settings_verify_all(settings, nullptr);
  if (es != 0) {
    es_add(es, "The settings are not valid for this system configuration or program version.");
    return es;
  }
  // Reached only when the values have passed both checks, so a refused file never marks the object
  // as upgraded.
  if (upgrade) zn_settings_upgrade(settings, log, ZN_SETTINGS_VERSION, ZN_SETTINGS_REVISION);
  return 0;
}

u64 zn_settings_quarantine_attach(const zn_settings* settings, hx_quarantine_event* event,
                                  log_object* log) {
  // Built from the object in memory, digest included, so the event shows the settings in use even
  // if the file on disk differs.
  const std::vector<u8> bytes = zn_settings_serialise(settings);
  return hx_quarantine_event_attach(event, log, 0, "serialized settings", bytes.data(),
                                    bytes.size());
}
