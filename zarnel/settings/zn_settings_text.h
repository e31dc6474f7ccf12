// Settings as text: the section a user writes to set a pool's or a
// connection's settings, the conversion of one value between its text and
// its number, and the predefined settings "default" and "empty".
//
// A settings text:
//   # comments and blank lines anywhere outside the values
//   =====(BeginZarnelSettingsV2)=====
//   MaximumBlockletLength 100K
//   S3Bucket "a \"quoted\" text"
//   =====(EndZarnelSettingsV2)=====
// One setting per line: its name (any case), one or more blanks, the value
// (the rest of the line without trailing blanks and tabs). Each setting may
// appear once. Integer values are read by their setting's text form
// (zn_settings_table.h); string values may be quoted, '\' escaping the next
// character. Tabs and carriage returns are not blanks.
//
// Errors: stacks the caller frees. The readers of whole texts give every
// error code 9; zn_settings_parse_value leaves the parser's code (all ones)
// except where a form sets 9 itself. The deprecation warning of a
// deprecated setting goes to the low-level log (hx_assert.h).
//
// Thread safety: no state of its own; the DisabledFilters form calls the
// filter option hooks (zn_filter_hooks.h).
#ifndef ZARNEL_SETTINGS_ZN_SETTINGS_TEXT_H
#define ZARNEL_SETTINGS_ZN_SETTINGS_TEXT_H

#include <optional>
#include <string>

#include "halvex/foundation/hx_types.h"
#include "zarnel/settings/zn_settings.h"

struct log_object;
struct parse_name_value;
struct rope;

inline constexpr const char* ZN_SETTINGS_BEGIN_MARKER = "=====(BeginZarnelSettingsV2)=====";
inline constexpr const char* ZN_SETTINGS_END_MARKER = "=====(EndZarnelSettingsV2)=====";

// The setters a section reads into: any target (a settings object, a
// settings array). The string setter returns an error stack.
typedef void (*zn_settings_integer_setter)(void* target, u64 id, i64 value);
typedef u64 (*zn_settings_string_setter)(void* target, u64 id, const char* text);

// ------------------------------------------------------------ reading text

// Resets the object to the table defaults, reads the whole text into it and
// verifies every value. A value its rule refuses stores its id in *first
// and, when the text named that setting, its line in *line with "Error at
// line %lu." added (both outs may be NULL; *line is 0 otherwise). Text after
// the end marker: "Expecting EOF at line %lu.". On failure the object is
// partly changed: discard it.
u64 zn_settings_parse_text(const char* text, zn_settings* settings, u32* first, u64* line);
// Reads the file at path as text and runs zn_settings_parse_text.
u64 zn_settings_load_text_file(zn_settings* settings, const char* path);
// The same section for any target: no reset, no verification; text after
// the end marker: "Expecting EOF on line %lu.".
u64 zn_settings_parse_section(const char* text, void* target, zn_settings_integer_setter integer,
                              zn_settings_string_setter string);
// The setting lines up to (not including) the end marker's '='.
u64 zn_settings_parse_lines(parse_name_value* parser, void* target,
                            zn_settings_integer_setter integer, zn_settings_string_setter string);
// The settings object's setters (target: a zn_settings).
void zn_settings_text_set_integer(void* target, u64 id, i64 value);
u64 zn_settings_text_set_string(void* target, u64 id, const char* text);

// ------------------------------------------------------------ one value

// The value of an integer setting's text by its text form. REQUIRES: an
// integer id. A deprecated setting without a text form logs its warning,
// succeeds and produces no value (*produced false; produced may be NULL).
u64 zn_settings_parse_value(u64 id, const char* text, i64* value, bool* produced = nullptr);
// The text of a value by its setting's text form; none for a deprecated
// setting without one. REQUIRES: an integer id with a text form
// (ClusterHeaderVersion_ asserts "Unknown setting field.").
std::optional<std::string> zn_settings_format_value(u64 id, i64 value);
// The integer and size forms alone: the parser's message as the stack.
u64 zn_settings_parse_integer_text(const char* text, i64* value);
u64 zn_settings_parse_size_text(const char* text, i64* value);
// "md5" 0, "sha1" 1, "sha256" 11 (any case), anything else 12.
u64 zn_settings_parse_hash_name(const char* text);
// The writer of a settings object's lines: writes nothing (a predefined
// settings text is its header alone).
void zn_settings_write_text(const zn_settings* settings, bool comments, rope* text);

// ------------------------------------------------------------ predefined settings

// "default": writes the header into `header` and makes the object a new one
// with the table defaults (a new repository id and creation date). "empty":
// writes the header and sets the values of the empty pool. Else: "The
// predefined settings name \"%s\" is not recognized.", nothing changed.
u64 zn_save_apply_predefined(const char* name, rope* header, zn_settings* settings);
// The same with the header discarded.
u64 zn_save_apply_predefined_settings(const char* name, zn_settings* settings);
// The text of a predefined settings file into the empty rope `text`
// ("Rope is not NULL.", "Rope should be empty." assert): its 30 header
// lines. "server" succeeds with nothing written.
u64 zn_save_predefined_text(const char* name, bool comments, rope* text);
// The predefined server text: success, nothing written.
u64 zn_save_server_text(const char* name, bool comments, const void* unused, rope* text);
// The working directory with '/', then "zarnel_config.txt" for "server"
// (any case) or "zarnel_settings.txt", into the empty rope ("Rope is
// NULL.", "File name is not empty." assert).
void zn_save_file_name(const char* name, rope* file_name);
// The usage texts listing the predefined names.
const char* zn_save_predefined_list();
const char* zn_save_predefined_list_with_server();

// ------------------------------------------------------------ change log

// Logs at Notice "Changed %u repository settings." and, for every id whose
// record differs, "%s has changed from %s to %s." (integer values in their
// text form, strings quoted). log may be NULL: nothing is logged.
void zn_settings_log_changes(const zn_settings* before, const zn_settings* after, log_object* log);

#endif
