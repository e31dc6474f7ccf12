// The settings object: the values of all 196 settings of one pool or of one
// client connection, with the record of the programs that created and last
// upgraded the pool and the pool's repository id.
//
// Every block-store module reads its tunables through zn_settings_get_integer
// and the derived getters here. A value is one record per id in a flat array
// indexed by the id: a get is one index, with no search, no lock and no
// allocation.
//
// Values that come from outside (a settings file, a settings text, the
// settings a server sends) are verified (zn_settings_verify_all, or
// zn_settings_verify of the ids that changed) before any derived getter or
// zn_settings_create_parser reads them: the getters assert on values the
// rules refuse, and those assertions are programming errors, never a peer's
// or a file's fault.
//
// Ownership: zn_settings_create returns an object the caller destroys with
// zn_settings_destroy. Texts returned are the caller's to free where stated.
//
// Thread safety: an object has no lock; whoever shares one between threads
// guards it. The settings table behind it is constant.
//
// Programming errors are assertions: a NULL or destroyed object ("Settings
// is nullptr.", "Magic1.", "Magic2."), an id out of range or of the wrong
// kind (zn_settings_table.h), a record of the wrong kind ("Must be an
// integer setting.", "Must be a string setting.").
#ifndef ZARNEL_SETTINGS_ZN_SETTINGS_H
#define ZARNEL_SETTINGS_ZN_SETTINGS_H

#include <string>

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/settings/zn_setting.h"
#include "zarnel/settings/zn_settings_table.h"

struct blocklet_parser;
struct log_object;

inline constexpr u32 ZN_SETTINGS_MAG1 = ZN_KIND_SETTINGS;  // 0xD320F02A
inline constexpr u32 ZN_SETTINGS_MAG2 = 0xE9A6E7D6;

// Settings version and revision of objects this program makes.
inline constexpr u64 ZN_SETTINGS_VERSION = 130;
inline constexpr u64 ZN_SETTINGS_REVISION = 18;

// Comparison modes of zn_settings_compare.
enum : u32 {
  ZN_COMPARE_ALL = 0,          // every setting
  ZN_COMPARE_BLOCKLETS = 1,    // how data is cut and hashed: ids 2, 3, 4, 6, 7
  ZN_COMPARE_CREATE_TIME = 2,  // the create-time settings
  ZN_COMPARE_REMOTE = 3,       // what a remote update may not change (see below)
};

// One program: a version word (a u32 version word in a u64), its release
// date (a packed date-time) and its revision number.
struct zn_program_record {
  u64 version;
  u32 build_date;
  u32 build_revision;
};

// Object kind "settings". Only the settings modules (object, file, text,
// array) write the fields directly; everyone else uses the functions.
struct zn_settings {
  u32 mag1;                              // ZN_SETTINGS_MAG1 while alive
  u64 version;                           // settings version; grows only
  u64 loaded_version;                    // the version when created or read
  u64 revision;                          // second number of (version, revision)
  zn_program_record created;             // the program that created the pool
  zn_program_record upgraded;            // the last upgrader; revision 0: never
  zn_program_record previous;            // the record the last upgrade replaced
  u32 creation_date;                     // packed date-time
  u32 upgrade_date;                      // 0 until an upgrade
  u64 repository_id;                     // identifies the pool; not 0
  zn_setting values[ZN_SETTINGS_COUNT];  // one record per id, in id order
  u32 mag2;                              // ZN_SETTINGS_MAG2 while alive
};

// ------------------------------------------------------------ life cycle

// A new object: version 130, loaded version 130, revision 18, created with
// the running program, never upgraded, created now, a new repository id,
// every value at its default.
zn_settings* zn_settings_create();
// Frees the object and its texts; both guard words are left complemented.
void zn_settings_destroy(zn_settings* settings);
// The guard check every operation runs first. True when it passed.
bool zn_settings_check(const zn_settings* settings);

// Every value back to its table default.
void zn_settings_set_defaults(zn_settings* settings);
// Every field of source onto target (texts copied). Asserts "Attempt to
// copy setting to itself" when both are the same object.
void zn_settings_copy(const zn_settings* source, zn_settings* target);
// A non-zero number from the operating system's random source.
u64 zn_settings_new_repository_id();
// The number of value records (196).
u32 zn_settings_count(const zn_settings* settings);

// ------------------------------------------------------------ values

// The value of an integer setting. REQUIRES: an integer id.
i64 zn_settings_get_integer(const zn_settings* settings, u64 id);
// zn_settings_get_integer is not 0.
bool zn_settings_get_boolean(const zn_settings* settings, u64 id);
// Stores the value of an integer setting; a deprecated id is ignored. No
// rule is applied (zn_settings_verify does that).
void zn_settings_set_integer(zn_settings* settings, u64 id, i64 value);
// Copies the text of a string setting and its terminator into `buffer`
// (ZN_SETTING_STRING_BUFFER bytes). REQUIRES: a string id.
void zn_settings_get_string(const zn_settings* settings, u64 id, char* buffer);
// The text of a string setting, valid until the setting changes.
const std::string& zn_settings_string(const zn_settings* settings, u64 id);
// Stores the text of a string setting; a deprecated id is ignored. A text of
// more than 4095 characters is refused with code 8 "Value requires %lu
// bytes, maximum is %d." and "Error setting %s." (the name), the value
// unchanged. The caller frees a returned stack.
u64 zn_settings_set_string(zn_settings* settings, u64 id, const char* text);
// The value record of an id (for the settings file and array).
const zn_setting* zn_settings_record(const zn_settings* settings, u64 id);

// ------------------------------------------------------------ derived values
// Each reads the current values, which must have passed their rules.

// HashFunction value -> signature function id: 0 md5 (9), 1 sha1 (15),
// 7 collision (3), 8 random (12), 9 Playback_MD5 (11), 10 partial_collision
// (10), 11 sha256 (23); every other value 25 (none).
inline constexpr u32 ZN_HASH_FUNCTION_NONE = 25;
u32 zn_settings_map_hash_function(i64 value);
// The signature function of HashFunction, and its width in bytes.
u32 zn_settings_get_hash_function(const zn_settings* settings);
u64 zn_settings_get_hash_width(const zn_settings* settings);
// BLOB tag width in bytes: the hash width for Hash and HashOfHashes, 16 for
// Sequence; asserts "Unknown BLOB tag." otherwise.
u64 zn_settings_get_tag_width(const zn_settings* settings);
// The hash width when BLOBStoresFullHash is 1, else 8.
u64 zn_settings_get_stored_hash_width(const zn_settings* settings);
// BlockletParser is 7 (Playback_Flex5).
bool zn_settings_is_playback_parser(const zn_settings* settings);
// A BLOBTag value from a server: itself below 3, else 3.
i64 zn_settings_check_blob_tag_value(i64 value);
// A new parser of BlockletParser with the blocklet lengths set (only the
// mean for Fixed); the caller destroys it. Asserts "Unknown parser." when
// no parser has the id.
blocklet_parser* zn_settings_create_parser(const zn_settings* settings);
// The larger of MaximumBlockletLength and 102400, plus
// OptimumBlockTransferSize; saturates at the i64 limits.
i64 zn_settings_min_retrieve_buffer_size(const zn_settings* settings);
// The rule of MinimumBlockletLength, MeanBlockletLength or
// MaximumBlockletLength (id 2, 3 or 4).
u64 zn_settings_check_blocklet_lengths(const zn_settings* settings, u64 id);

// ------------------------------------------------------------ versions

u64 zn_settings_get_version(const zn_settings* settings);
u64 zn_settings_get_loaded_version(const zn_settings* settings);
u64 zn_settings_get_revision(const zn_settings* settings);
u64 zn_settings_get_created_version(const zn_settings* settings);
u32 zn_settings_get_created_build_date(const zn_settings* settings);
u32 zn_settings_get_created_build_revision(const zn_settings* settings);
u64 zn_settings_get_upgraded_version(const zn_settings* settings);
u32 zn_settings_get_upgraded_build_date(const zn_settings* settings);
u32 zn_settings_get_upgraded_build_revision(const zn_settings* settings);
u64 zn_settings_get_previous_version(const zn_settings* settings);
u32 zn_settings_get_previous_build_date(const zn_settings* settings);
u32 zn_settings_get_previous_build_revision(const zn_settings* settings);
u32 zn_settings_get_creation_date(const zn_settings* settings);
u32 zn_settings_get_upgrade_date(const zn_settings* settings);
u64 zn_settings_get_repository_id(const zn_settings* settings);
// A client keeps the id its server sent.
void zn_settings_set_repository_id(zn_settings* settings, u64 id);

// The version is above `version`, or equal with a revision at least
// `revision`.
bool zn_settings_version_at_least(const zn_settings* settings, u64 version, u64 revision);
// The version is above 109.
bool zn_settings_is_version_110_or_later(const zn_settings* settings);
// Raises the version: upgrades to `version` (revision 0) when it is above
// the current one; lower and equal versions change nothing (a store is
// never moved back to a format an older program reads). Above 130 asserts "New settings
// version would not be readable by this application.". `log` may be NULL.
void zn_settings_raise_version(zn_settings* settings, log_object* log, u64 version);
// Moves the record the upgrade replaces (the upgraded-with record, or the
// created-with record when never upgraded) into the previous record, sets
// version and revision, records the running program and now as the upgrade,
// and logs "Upgraded repository from %s to %s." at Notice (unless `log` is
// NULL).
void zn_settings_upgrade(zn_settings* settings, log_object* log, u64 version, u64 revision);
// "This Zarnel was created with <version text or an unknown older
// version>" and either "." or ",\nand upgraded with <version text>.".
std::string zn_settings_history_text(const zn_settings* settings);

// The running program's record: the applied identity's version word and
// release date and zn_revision_number.
zn_program_record zn_settings_running_program();

// ------------------------------------------------------------ comparison and checks

// True when the settings the mode names are equal (zn_setting_equal);
// otherwise false with the first differing id (ascending) in *first (when
// not NULL). Modes: ZN_COMPARE_ALL; ZN_COMPARE_BLOCKLETS; ZN_COMPARE_CREATE_TIME;
// ZN_COMPARE_REMOTE: every setting that is not run-time, and INIFilePath,
// which names a file on the server's machine and may only change locally.
// Any other mode asserts "Unknown comparison.".
bool zn_settings_compare(const zn_settings* a, const zn_settings* b, u32 mode, u32* first);

// The rule of every id from 0 to 195 in order; returns the first failure
// and stores its id in *first, or returns 0 and stores 196 (first may be
// NULL). The caller frees a returned stack.
u64 zn_settings_verify_all(const zn_settings* settings, u32* first);
// BLOBTreeMaximumSubTrees may not decrease: code 9 "%s is currently set to
// %ld. It cannot be set lower than this.".
u64 zn_settings_check_no_decrease(const zn_settings* current, const zn_settings* next);
// Code 9 "%s setting must be between %ld and %ld." when the integer setting
// lies outside low..high.
u64 zn_settings_check_range(const zn_settings* settings, u64 id, i64 low, i64 high);

// ------------------------------------------------------------ tags

// 0 when byte_count is the BLOB tag width of the settings; otherwise code
// 10000 "The tag argument is not the correct length.\nExpecting %lu
// characters, got %lu." (both counts in hexadecimal characters, twice the
// bytes) and "The tag argument contained an error.".
u64 zn_check_tag_length(u64 byte_count, const zn_settings* settings);

#endif
