// The settings file: the serialised form of a settings object, which is
// both a pool's "admin/settings.dat" and the payload of the settings a
// quarantine event keeps, with its writer and its reader.
//
// Serialised form, big-endian, as written (settings version 130):
//   0 version (4), 4 revision (4), 8 created-with version word (4), build
//   date (4), build revision (4), 20 repository id (8), 28 upgraded-with
//   version word (4), build date (4), build revision (4), 40 creation date
//   (4), 44 last upgrade date (4), 48 zero bytes (108), 156 every value
//   record in id order (zn_setting.h), end-16 MD5 digest of all before it.
// Files of versions 110 to 127 have an older layout (repository id at 28,
// the dates at 48, a count N at 164 and N signed 64-bit values of settings
// 0..N-1 at 168, then records); they are read, never written.
//
// The reader never reads past the bytes it loaded: a file that passes its
// digest but is shorter than its layout's fixed part, an older-layout count
// above 196 or beyond the bytes, a record id of 196 or more, or a value
// whose kind differs from its id's kind is code 6 "The settings file is
// malformed.".
//
// Errors: stacks the caller frees. Thread safety: none of its own; the
// object belongs to the caller for the length of a call.
#ifndef ZARNEL_SETTINGS_ZN_SETTINGS_FILE_H
#define ZARNEL_SETTINGS_ZN_SETTINGS_FILE_H

#include <vector>

#include "halvex/foundation/hx_types.h"
#include "zarnel/settings/zn_settings.h"

struct hx_quarantine_event;
struct log_object;
struct zn_statistics;

// The fixed part (header and digest) of the current and the older layout.
inline constexpr u64 ZN_SETTINGS_FILE_FIXED_SIZE = 172;
inline constexpr u64 ZN_SETTINGS_FILE_OLD_FIXED_SIZE = 184;
// The most bytes of a settings file the reader loads.
inline constexpr u64 ZN_SETTINGS_FILE_LIMIT = 100000;

// 172 plus the serialised size of every record.
u64 zn_settings_serialised_size(const zn_settings* settings);

// The current layout of the object, digest included. Asserts "Serialised
// settings size is incorrect." when the records do not end 16 bytes before
// the computed size.
std::vector<u8> zn_settings_serialise(const zn_settings* settings);

// Writes the serialised object as the whole file at path through the
// atomic replace (critical, binary): a failure leaves the old file whole.
// The failure adds "Error writing settings to settings file." to the
// wrapper's error (10014 for a full disk).
u64 zn_settings_save(zn_statistics* statistics, log_object* log, const zn_settings* settings,
                     const char* path);

// Reads the file at path into an object the caller created with the table
// defaults. REQUIRES: the pool's statistics object (the wrappers count into
// it; a file shorter than its object adds twice the difference to
// ZN_STAT_DISK). Settings older files lack take their legacy defaults, and
// an older or shorter file leaves the object upgraded to 130/18 (the caller
// writes it back). Errors:
//   code 6     missing ("The settings file is missing."), shorter than 36
//              bytes, checksum mismatch, malformed (above);
//   code 10004 a version above 130 or a value from a newer program, with
//              "You need a newer version of this program to read this
//              Zarnel.\n" and the history text;
//   code 10005 a version below 110;
//   code 8     an unreadable record ("Error deserializing setting." last);
//   code 9     a value its rule refuses, with "The settings are not valid
//              for this system configuration or program version.".
// The creation date reads 0 after a failure before the version is read.
u64 zn_settings_load(zn_statistics* statistics, log_object* log, zn_settings* settings,
                     const char* path);

// Attaches the serialised object to the quarantine event under the
// description "serialized settings"; the attach's result.
u64 zn_settings_quarantine_attach(const zn_settings* settings, hx_quarantine_event* event,
                                  log_object* log);

#endif
