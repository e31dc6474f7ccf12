// The program-identity record and the library-wide settings it sets.
//
// The library's user fills a caller-held record (hx_param_initialise sets
// the defaults), changes what it wants, and applies it once per process with
// hx_param_apply (halvex/runtime/hx_lib.h) before initialising the library.
// Library messages, banners and version texts read the applied values
// through the hx_identity_* getters; before any record is applied they give
// the applied defaults below.
//
// Applied defaults of NULL texts: vxf_name "0zarnel.vxf", program_name "",
// log_ident "", server_name "server", server_title "Server", revision "",
// extra_text "", release_type "". log_value 0 counts as 10; line_width below
// 80 counts as 80.
//
// hxlib_restore_banks lives here because the process helpers call it after
// fork/daemon; the memory budget records the two banks with
// hxlib_set_banks.
//
// Thread safety: hx_identity_set and hxlib_set_banks run during
// initialisation on one thread; the getters may then be read from any
// thread. The texts of the record are copied: the record may go after
// hx_identity_set.
#ifndef HALVEX_FOUNDATION_HX_PARAM_H
#define HALVEX_FOUNDATION_HX_PARAM_H

#include "halvex/foundation/hx_types.h"

struct mb_bank;
struct rope;

inline constexpr u32 HX_PARAM_MAG1 = 0xD74D28C0;
inline constexpr u32 HX_PARAM_MAG2 = 0xB04E4205;
inline constexpr u32 HX_PARAM_MAG1_FINALISED = 0x28B2D73F;
inline constexpr u32 HX_PARAM_MAG2_FINALISED = 0x4FB1BDFA;
inline constexpr const char* HX_PARAM_BOM_NAME = "0halvex.bom";

// Object kind "param", held by the caller.
struct hx_param {
  u32 mag1;
  u8 buffer_files;           // files without a buffering hint open buffered
  u64 log_value;             // default 10
  const char* vxf_name;      // NULL: "0zarnel.vxf"
  const char* program_name;  // NULL: ""; ident of low-level log lines, banner
  const char* log_ident;     // NULL: ""; ident of leak reports, memory lines
  const char* server_name;   // NULL: "server"
  const char* server_title;  // NULL: "Server"
  u64 version;               // a version word (hx_version.h), default 0
  const char* revision;      // NULL: ""
  u64 release_date;          // an hx_datetime in the low 32 bits, default 0
  const char* extra_text;    // NULL: ""
  const char* release_type;  // NULL: ""
  u64 line_width;            // default 2000; applied as 80 when smaller
  u8 version_separator;      // introduces the fourth part of version texts
  const char* bom_name;      // default "0halvex.bom"
  u32 mag2;
};

// Fills the record with the defaults (nothing for NULL).
void hx_param_initialise(hx_param* record);
// Overwrites the guard words (nothing for NULL).
void hx_param_finalise(hx_param* record);
// True when the record's guard words are those of a live record.
bool hx_param_is_valid(const hx_param* record);

// Copies a valid record into the library-wide settings with the applied
// defaults (texts copied). No once-only rule here: hx_param_apply keeps it.
// Nothing for NULL or an invalid record.
void hx_identity_set(const hx_param* record);
// Back to the state before any record (test seam for the once-only rule).
void hx_identity_reset();

bool hx_identity_buffer_files();
u64 hx_identity_log_value();
const char* hx_identity_vxf_name();
const char* hx_identity_program_name();
const char* hx_identity_log_ident();
const char* hx_identity_server_name();
const char* hx_identity_server_title();
u32 hx_identity_version();
const char* hx_identity_revision();
u32 hx_identity_release_date();
const char* hx_identity_extra_text();
const char* hx_identity_release_type();
u64 hx_identity_line_width();
u8 hx_identity_version_separator();
// The library's own copy of "0halvex.bom" when the record named that text.
const char* hx_identity_bom_name();

// Appends the version text, " (", the release date as text, ")", and, with
// a revision, " r" and the revision.
void hx_param_version_text(rope* r);
// A new rope: program name, a blank, the version text; with underline, a
// newline and as many '-' as the line has characters.
rope* hx_param_banner(bool underline);

// The banks hxlib_restore_banks makes current (NULL: none).
void hxlib_set_banks(mb_bank* default_bank, mb_bank* static_bank);
// Asserts "Default memory bank is NULL" / "Static memory bank is NULL" when
// a bank is missing; makes the static and then the default bank current.
// True (false only when an assertion returned).
bool hxlib_restore_banks();

#endif
