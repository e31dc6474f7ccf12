/*
 * Builds, reads, changes and compares the settings object, a guarded struct whose flat array holds
 * one value record per setting id. Creation stamps the guard words first and then fills the
 * records from the constant settings table; functions given an object check those guards, directly
 * or through a helper, before using its fields. Integer and string reads share two helpers that
 * validate the id and the record's kind, and the derived getters build on the integer read, going
 * from hash function to hash width to tag width. Version changes end in one upgrade step that
 * shifts the program records along.
 */
#include "zarnel/settings/zn_settings.h"

#include <sys/random.h>

#include <cstring>

#include "halvex/datapath/hx_blocklet_parser.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_date.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_param.h"
#include "halvex/foundation/hx_random.h"
#include "halvex/foundation/hx_version.h"
#include "zarnel/base/zn_error.h"

namespace {

// Sums of settings saturate instead of wrapping, so an absurd value gives an
// absurd but ordered answer rather than a small one.
i64 saturating_add(i64 a, i64 b) {
  i64 sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Two i64 values can only overflow when they have the same sign, so the sign of b alone picks
  // the limit: INT64_MAX + 1 gives INT64_MAX, and INT64_MIN + (-1) gives INT64_MIN.
  return b > 0 ? INT64_MAX : INT64_MIN;
}

// Common gate of the integer reads. The id has to be checked before it indexes the array, and the
// test of the stored kind catches a record that disagrees with the table. A failed test gives
// null, which zn_settings_get_integer turns into 0.
const zn_setting* integer_record(const zn_settings* settings, u64 id) {
  if (!zn_settings_check(settings) || !zn_settings_check_integer_id(id)) return nullptr;
  const zn_setting* record = &settings->values[id];
  if (record->kind != ZN_SETTING_INTEGER) {
    HX_FAIL("Must be an integer setting.");
    return nullptr;
  }
  return record;
}

// String counterpart of integer_record, with the same order of tests. On null,
// zn_settings_get_string produces an empty text and zn_settings_string a reference to one shared
// empty string.
const zn_setting* string_record(const zn_settings* settings, u64 id) {
  if (!zn_settings_check(settings) || !zn_settings_check_string_id(id)) return nullptr;
  const zn_setting* record = &settings->values[id];
  if (record->kind != ZN_SETTING_STRING) {
    HX_FAIL("Must be a string setting.");
    return nullptr;
  }
  return record;
}

// The cast keeps the low 32 bits of the version, which is why zn_settings_history_text tests the
// range of the created record before it comes here.
std::string version_text(const zn_program_record& r) {
  char buffer[ZN_VERSION_TEXT_SIZE];
  return zn_version_text_of(static_cast<u32>(r.version), r.build_date, r.build_revision, buffer);
}

// Decides for one id whether zn_settings_compare looks at it, in the three modes that walk the
// whole table. ZN_COMPARE_BLOCKLETS uses its own id list, and an unknown mode is refused before
// the walk, so the final false is just a fallback.
bool compared_in_mode(u32 id, u32 mode) {
  const zn_setting_row* row = zn_settings_get_row(id);
  switch (mode) {
    case ZN_COMPARE_ALL:
      return true;
    case ZN_COMPARE_CREATE_TIME:
      return row->kind == ZN_KIND_CREATE_TIME;
    case ZN_COMPARE_REMOTE:
      // INIFilePath is run-time, yet it names a file on the server's own
      // machine: a remote update must not be able to point the server's
      // parameter loader at another file.
      return row->kind != ZN_KIND_RUN_TIME || id == ZN_SETTING_INIFilePath;
  }
  return false;
}

}  // namespace

// ------------------------------------------------------------ life cycle

zn_settings* zn_settings_create() {
  zn_settings* settings = new zn_settings;
  // The guards must be in place before zn_settings_set_defaults runs below: it checks them and
  // would return without filling in a single value.
  hx_guard_set(settings, ZN_SETTINGS_MAG1, ZN_SETTINGS_MAG2);
  settings->version = ZN_SETTINGS_VERSION;
  settings->loaded_version = ZN_SETTINGS_VERSION;
  settings->revision = ZN_SETTINGS_REVISION;
  settings->created = zn_settings_running_program();
  // A zero build_revision marks a pool that was never upgraded; zn_settings_upgrade and
  // zn_settings_history_text both test for it.
  settings->upgraded = zn_program_record{};
  settings->previous = zn_program_record{};
  settings->creation_date = dt_now();
  settings->upgrade_date = 0;
  settings->repository_id = zn_settings_new_repository_id();
  for (zn_setting& record : settings->values) zn_setting_init(&record);
  zn_settings_set_defaults(settings);
  zn_settings_check(settings);
  return settings;
}

// __FILE__ and __LINE__ expand here, so the location handed on is that of this function and not
// that of the caller.
bool zn_settings_check(const zn_settings* settings) {
  return hx_guard_check(settings, ZN_SETTINGS_MAG1, ZN_SETTINGS_MAG2, "Settings is nullptr.",
                        "Magic1.", "Magic2.", __FILE__, __LINE__);
}

void zn_settings_destroy(zn_settings* settings) {
  if (!zn_settings_check(settings)) return;
  // A failed check returns before anything is released. The guard words are changed while the
  // memory is still owned, ahead of the records and the object itself.
  hx_guard_clear(settings, ZN_SETTINGS_MAG1, ZN_SETTINGS_MAG2);
  for (zn_setting& record : settings->values) zn_setting_finalise(&record);
  delete settings;
}

// Writes the records directly instead of going through zn_settings_set_integer and
// zn_settings_set_string, because those skip deprecated ids and would leave them without a
// default. A row with a non-null string_default is a string setting; any other row takes its
// integer default.
void zn_settings_set_defaults(zn_settings* settings) {
  if (!zn_settings_check(settings)) return;
  for (u32 id = 0; id < ZN_SETTINGS_COUNT; id++) {
    const zn_setting_row* row = zn_settings_get_row(id);
    if (row->string_default != nullptr)
      zn_setting_set_string(&settings->values[id], id, row->string_default,
                            std::strlen(row->string_default));
    else
      zn_setting_set_integer(&settings->values[id], id, row->integer_default);
  }
}

// The target must already be a live object, and its own guard words are left alone. The repository
// id is copied too, so afterwards both objects identify the same pool.
void zn_settings_copy(const zn_settings* source, zn_settings* target) {
  if (!zn_settings_check(source) || !zn_settings_check(target)) return;
  if (source == target) {
    HX_FAIL("Attempt to copy setting to itself");
    return;
  }
  target->version = source->version;
  target->loaded_version = source->loaded_version;
  target->revision = source->revision;
  target->created = source->created;
  target->upgraded = source->upgraded;
  target->previous = source->previous;
  target->creation_date = source->creation_date;
  target->upgrade_date = source->upgrade_date;
  target->repository_id = source->repository_id;
  for (u32 id = 0; id < ZN_SETTINGS_COUNT; id++)
    zn_setting_copy(&source->values[id], &target->values[id]);
}

u64 zn_settings_new_repository_id() {
  u64 id = 0;
  while (id == 0) {
    // The continue goes to the loop condition, so a full read ends the loop unless all eight bytes
    // came out zero, in which case it draws again. A failed or short read falls through to the
    // fallback, which overwrites a partly filled id.
    if (getrandom(&id, sizeof(id), 0) == static_cast<ssize_t>(sizeof(id))) continue;
    // Without the system's random source (an old kernel, a sandbox), fall
    // back to the library's seed, itself drawn from /dev/urandom and clocks.
    hx_random random;
    hx_random_init(&random, ms_random_seed());
    // Redrawing here until the number is non-zero also ends the outer loop, so one seeding is
    // enough.
    do id = hx_random_u64(&random);
    while (id == 0);
    hx_random_finalise(&random);
  }
  return id;
}

u32 zn_settings_count(const zn_settings* settings) {
  if (!zn_settings_check(settings)) return 0;
  return ZN_SETTINGS_COUNT;
}

// ------------------------------------------------------------ values

i64 zn_settings_get_integer(const zn_settings* settings, u64 id) {
  // A result of 0 can be a stored 0 or a failed check; the caller cannot tell them apart from the
  // value.
  const zn_setting* record = integer_record(settings, id);
  return record != nullptr ? record->value : 0;
}

bool zn_settings_get_boolean(const zn_settings* settings, u64 id) {
  return zn_settings_get_integer(settings, id) != 0;
}

void zn_settings_set_integer(zn_settings* settings, u64 id, i64 value) {
  // Tests the kind the table gives the id, not the kind stored in the record as the reads do,
  // since the write replaces the content anyway.
  if (!zn_settings_check(settings) || !zn_settings_check_integer_id(id)) return;
  // Dropped without an error, so old settings that still name a deprecated id can be applied
  // without failing.
  if (zn_settings_get_row(id)->deprecated) return;
  zn_setting_set_integer(&settings->values[id], static_cast<u32>(id), value);
}

void zn_settings_get_string(const zn_settings* settings, u64 id, char* buffer) {
  const zn_setting* record = string_record(settings, id);
  if (record == nullptr) {
    // The buffer is terminated on failure as well, so the caller can read it as an empty text
    // either way.
    buffer[0] = '\0';
    return;
  }
  // Clips the copy at ZN_SETTING_STRING_MAX so that the terminator written at buffer[n] still
  // falls within the caller's buffer.
  u64 n = record->text.size() < ZN_SETTING_STRING_MAX ? record->text.size() : ZN_SETTING_STRING_MAX;
  std::memcpy(buffer, record->text.data(), n);
  buffer[n] = '\0';
}

const std::string& zn_settings_string(const zn_settings* settings, u64 id) {
  // Static, because the function returns a reference and a local string would be gone by the time
  // the caller used it.
  static const std::string empty;
  const zn_setting* record = string_record(settings, id);
  return record != nullptr ? record->text : empty;
}

u64 zn_settings_set_string(zn_settings* settings, u64 id, const char* text) {
  if (!zn_settings_check(settings) || !zn_settings_check_string_id(id)) return 0;
  const zn_setting_row* row = zn_settings_get_row(id);
  if (row->deprecated) return 0;
  u64 length = std::strlen(text);
  // The extra 1 is the terminator. A text of 4095 characters needs 4096 bytes and is stored; one
  // of 4096 needs 4097 and is refused before the record is touched.
  if (length + 1 > ZN_SETTING_STRING_BUFFER) {
    u64 es = es_create(ZN_ERROR_INVALID_ARGUMENT, "Value requires %lu bytes, maximum is %d.",
                       length + 1, static_cast<int>(ZN_SETTING_STRING_BUFFER));
    es_add(es, "Error setting %s.", row->name);
    return es;
  }
  zn_setting_set_string(&settings->values[id], static_cast<u32>(id), text, length);
  return 0;
}

// Checks the range of the id but not its kind, so the caller receives records of both kinds and
// has to look at the kind itself. zn_settings_array_fill copies the whole table through this.
const zn_setting* zn_settings_record(const zn_settings* settings, u64 id) {
  if (!zn_settings_check(settings)) return nullptr;
  if (id >= ZN_SETTINGS_COUNT) {
    zn_settings_invalid_id(id);
    return nullptr;
  }
  return &settings->values[id];
}

// ------------------------------------------------------------ derived values

u32 zn_settings_map_hash_function(i64 value) {
  u32 id = ZN_HASH_FUNCTION_NONE;
  switch (value) {
    case 0:
      id = SG_MD5;
      break;
    case 1:
      id = SG_SHA1;
      break;
    case 7:
      id = SG_COLLISION;
      break;
    case 8:
      id = SG_RANDOM;
      break;
    case 9:
      id = SG_PLAYBACK_MD5;
      break;
    case 10:
      id = SG_PARTIAL_COLLISION;
      break;
    case 11:
      id = SG_SHA256;
      break;
    // Unmapped values leave here, ahead of the width assertion, which is meant for the mapped
    // functions alone.
    default:
      return ZN_HASH_FUNCTION_NONE;
  }
  // A stored hash may be cut to 8 bytes (zn_settings_get_stored_hash_width), so a function has to
  // deliver at least that many.
  HX_ASSERT(sg_width_of(id) >= 8, "Hash function too narrow for the Zarnel.");
  return id;
}

u32 zn_settings_get_hash_function(const zn_settings* settings) {
  return zn_settings_map_hash_function(zn_settings_get_integer(settings, ZN_SETTING_HashFunction));
}

// Follows the chain from setting to function to width: HashFunction 1 maps to SHA-1, whose digest
// is 20 bytes.
u64 zn_settings_get_hash_width(const zn_settings* settings) {
  return sg_width_of(zn_settings_get_hash_function(settings));
}

// Kinds 0 and 1 take their width from the hash chain, while kind 2 is fixed and ignores
// HashFunction. With SHA-256 selected, kinds 0 and 1 give 32 bytes and kind 2 still gives 16.
u64 zn_settings_get_tag_width(const zn_settings* settings) {
  switch (zn_settings_get_integer(settings, ZN_SETTING_BLOBTag)) {
    case 0:
    case 1: {
      u64 width = zn_settings_get_hash_width(settings);
      HX_ASSERT(width <= 255, "Enormous BLOB tags not supported.");
      return width;
    }
    case 2:
      return 16;
  }
  HX_FAIL("Unknown BLOB tag.");
  return 0;
}

u64 zn_settings_get_stored_hash_width(const zn_settings* settings) {
  // Compares with exactly 1, so a value such as 2 counts as not storing the full hash and gives 8.
  if (zn_settings_get_integer(settings, ZN_SETTING_BLOBStoresFullHash) == 1)
    return zn_settings_get_hash_width(settings);
  return 8;
}

bool zn_settings_is_playback_parser(const zn_settings* settings) {
  return zn_settings_get_integer(settings, ZN_SETTING_BlockletParser) ==
         BLOCKLET_PARSER_PLAYBACK_FLEX5;
}

// Folds everything from 3 upward into 3, a value zn_settings_get_tag_width has no case for, so a
// kind this program does not know stays unknown: 7 becomes 3, while 2 stays 2.
i64 zn_settings_check_blob_tag_value(i64 value) { return value < 3 ? value : 3; }

blocklet_parser* zn_settings_create_parser(const zn_settings* settings) {
  i64 id = zn_settings_get_integer(settings, ZN_SETTING_BlockletParser);
  blocklet_parser_fn fn = nullptr;
  // The range test comes before the narrowing cast; without it 4294967296 would turn into 0 and
  // could select an unrelated parser.
  if (id >= 0 && id <= UINT32_MAX) fn = blocklet_parser_find_by_id(static_cast<u32>(id));
  // Nothing has been allocated yet at this point, so the failure path has no parser to destroy.
  if (fn == nullptr) {
    HX_FAIL("Unknown parser.");
    return nullptr;
  }
  blocklet_parser* parser = blocklet_parser_create(fn);
  u64 mean = static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_MeanBlockletLength));
  if (id != BLOCKLET_PARSER_FIXED) {
    blocklet_parser_set_min_length(parser, static_cast<u64>(zn_settings_get_integer(
                                               settings, ZN_SETTING_MinimumBlockletLength)));
    blocklet_parser_set_mean_length(parser, mean);
    blocklet_parser_set_max_length(parser, static_cast<u64>(zn_settings_get_integer(
                                               settings, ZN_SETTING_MaximumBlockletLength)));
  } else {
    blocklet_parser_set_mean_length(parser, mean);
  }
  return parser;
}

i64 zn_settings_min_retrieve_buffer_size(const zn_settings* settings) {
  i64 maximum = zn_settings_get_integer(settings, ZN_SETTING_MaximumBlockletLength);
  // The floor applies to the blocklet length before the transfer size is added: a maximum of 65536
  // with a transfer size of 1048576 gives 102400 + 1048576 = 1150976.
  if (maximum < 102400) maximum = 102400;
  return saturating_add(maximum,
                        zn_settings_get_integer(settings, ZN_SETTING_OptimumBlockTransferSize));
}

// ------------------------------------------------------------ versions

u64 zn_settings_get_version(const zn_settings* s) { return zn_settings_check(s) ? s->version : 0; }
// zn_settings_upgrade leaves this number alone, so it can be compared with the current version to
// see whether the object was raised since: an object read at 120 and raised to 130 reports 130
// there and 120 here.
u64 zn_settings_get_loaded_version(const zn_settings* s) {
  return zn_settings_check(s) ? s->loaded_version : 0;
}
u64 zn_settings_get_revision(const zn_settings* s) {
  return zn_settings_check(s) ? s->revision : 0;
}
u64 zn_settings_get_created_version(const zn_settings* s) {
  return zn_settings_check(s) ? s->created.version : 0;
}
u32 zn_settings_get_created_build_date(const zn_settings* s) {
  return zn_settings_check(s) ? s->created.build_date : 0;
}
u32 zn_settings_get_created_build_revision(const zn_settings* s) {
  return zn_settings_check(s) ? s->created.build_revision : 0;
}
// For a pool that was never upgraded this is 0, the same as after a failed check, because creation
// zeroes the whole record. The previous-program getters below behave alike.
u64 zn_settings_get_upgraded_version(const zn_settings* s) {
  return zn_settings_check(s) ? s->upgraded.version : 0;
}
u32 zn_settings_get_upgraded_build_date(const zn_settings* s) {
  return zn_settings_check(s) ? s->upgraded.build_date : 0;
}
u32 zn_settings_get_upgraded_build_revision(const zn_settings* s) {
  return zn_settings_check(s) ? s->upgraded.build_revision : 0;
}
u64 zn_settings_get_previous_version(const zn_settings* s) {
  return zn_settings_check(s) ? s->previous.version : 0;
}
u32 zn_settings_get_previous_build_date(const zn_settings* s) {
  return zn_settings_check(s) ? s->previous.build_date : 0;
}
u32 zn_settings_get_previous_build_revision(const zn_settings* s) {
  return zn_settings_check(s) ? s->previous.build_revision : 0;
}
u32 zn_settings_get_creation_date(const zn_settings* s) {
  return zn_settings_check(s) ? s->creation_date : 0;
}
u32 zn_settings_get_upgrade_date(const zn_settings* s) {
  return zn_settings_check(s) ? s->upgrade_date : 0;
}
u64 zn_settings_get_repository_id(const zn_settings* s) {
  return zn_settings_check(s) ? s->repository_id : 0;
}

void zn_settings_set_repository_id(zn_settings* settings, u64 id) {
  if (zn_settings_check(settings)) settings->repository_id = id;
}

// Orders the pair by version first, and the revision counts only on a tie. An object at (130, 18)
// satisfies (130, 5) and (129, 40) but not (131, 0).
bool zn_settings_version_at_least(const zn_settings* settings, u64 version, u64 revision) {
  if (!zn_settings_check(settings)) return false;
  return settings->version > version ||
         (settings->version == version && settings->revision >= revision);
}

bool zn_settings_is_version_110_or_later(const zn_settings* settings) {
  return zn_settings_check(settings) && settings->version > 109;
}

void zn_settings_raise_version(zn_settings* settings, log_object* log, u64 version) {
  if (!zn_settings_check(settings)) return;
  // Tested before the comparison with the current version, so an unreadable version is refused
  // whatever the object holds.
  if (version > ZN_SETTINGS_VERSION) {
    HX_FAIL("New settings version would not be readable by this application.");
    return;
  }
  if (version > settings->version) zn_settings_upgrade(settings, log, version, 0);
}

zn_program_record zn_settings_running_program() {
  return zn_program_record{hx_identity_version(), hx_identity_release_date(), zn_revision_number()};
}

void zn_settings_upgrade(zn_settings* settings, log_object* log, u64 version, u64 revision) {
  if (!zn_settings_check(settings)) return;
  // On the first upgrade the creator is the program being replaced, on later ones the last
  // upgrader. This is a reference into the object, so its text and the copy into previous must
  // both be taken before upgraded is overwritten below; afterwards it could name the running
  // program.
  const zn_program_record& replaced =
      settings->upgraded.build_revision != 0 ? settings->upgraded : settings->created;
  std::string from = version_text(replaced);
  settings->previous = replaced;
  settings->version = version;
  settings->revision = revision;
  settings->upgraded = zn_settings_running_program();
  settings->upgrade_date = dt_now();
  if (log != nullptr)
    log_printf(log, LOG_NOTICE, __FILE__, "", __LINE__, "Upgraded repository from %s to %s.",
               from.c_str(), version_text(settings->upgraded).c_str());
}

std::string zn_settings_history_text(const zn_settings* settings) {
  if (!zn_settings_check(settings)) return std::string();
  std::string text = "This Zarnel was created with ";
  const zn_program_record& created = settings->created;
  // The range test must precede the cast to u32, which would otherwise let a larger number pass as
  // a valid version. A zero version, an invalid version word or an invalid build date all lead to
  // the unknown wording.
  if (created.version != 0 && created.version <= UINT32_MAX &&
      hx_version_is_valid(static_cast<u32>(created.version)) && dt_is_valid(created.build_date))
    text += version_text(created);
  else
    text += "an unknown older version";
  if (settings->upgraded.build_revision != 0)
    text += ",\nand upgraded with " + version_text(settings->upgraded) + ".";
  else
    text += ".";
  return text;
}

// ------------------------------------------------------------ comparison and checks

bool zn_settings_compare(const zn_settings* a, const zn_settings* b, u32 mode, u32* first) {
  // A false from a failed check or an unknown mode leaves *first unwritten, so a caller that must
  // tell this from a real difference should preset it to an id outside the table.
  if (!zn_settings_check(a) || !zn_settings_check(b)) return false;
  if (mode == ZN_COMPARE_BLOCKLETS) {
    static const u32 ids[] = {ZN_SETTING_MinimumBlockletLength, ZN_SETTING_MeanBlockletLength,
                              ZN_SETTING_MaximumBlockletLength, ZN_SETTING_HashFunction,
                              ZN_SETTING_BLOBTag};
    // The list is in ascending id order, which makes the first mismatch found also the lowest
    // differing id.
    for (u32 id : ids) {
      if (!zn_setting_equal(&a->values[id], &b->values[id])) {
        if (first != nullptr) *first = id;
        return false;
      }
    }
    return true;
  }
  if (mode != ZN_COMPARE_ALL && mode != ZN_COMPARE_CREATE_TIME && mode != ZN_COMPARE_REMOTE) {
    HX_FAIL("Unknown comparison.");
    return false;
  }
  for (u32 id = 0; id < ZN_SETTINGS_COUNT; id++) {
    if (!compared_in_mode(id, mode)) continue;
    if (!zn_setting_equal(&a->values[id], &b->values[id])) {
      if (first != nullptr) *first = id;
      return false;
    }
  }
  return true;
}

u64 zn_settings_check_no_decrease(const zn_settings* current, const zn_settings* next) {
  i64 now = zn_settings_get_integer(current, ZN_SETTING_BLOBTreeMaximumSubTrees);
  // Keeping the same value is allowed: with a current value of 4, a next value of 4 or 5 passes
  // and 3 is refused.
  if (zn_settings_get_integer(next, ZN_SETTING_BLOBTreeMaximumSubTrees) >= now) return 0;
  return es_create(ZN_ERROR_BAD_SETTINGS,
                   "%s is currently set to %ld. It cannot be set lower than this.",
                   zn_settings_get_name(ZN_SETTING_BLOBTreeMaximumSubTrees), now);
}

u64 zn_settings_check_range(const zn_settings* settings, u64 id, i64 low, i64 high) {
  i64 value = zn_settings_get_integer(settings, id);
  // Both ends are included, so low and high themselves pass.
  if (value >= low && value <= high) return 0;
  return es_create(ZN_ERROR_BAD_SETTINGS, "%s setting must be between %ld and %ld.",
                   zn_settings_get_name(id), low, high);
}

// ------------------------------------------------------------ tags

u64 zn_check_tag_length(u64 byte_count, const zn_settings* settings) {
  u64 width = zn_settings_get_tag_width(settings);
  if (byte_count == width) return 0;
  // The counts are doubled because the message speaks of hexadecimal characters. With a 20-byte
  // tag width, an argument of 16 bytes reports 40 expected and 32 received.
  u64 es = es_create(ZN_ERROR_STORE_INTERNAL,
                     "The tag argument is not the correct length.\nExpecting %lu characters, got "
                     "%lu.",
                     width * 2, byte_count * 2);
  es_add(es, "The tag argument contained an error.");
  return es;
}
