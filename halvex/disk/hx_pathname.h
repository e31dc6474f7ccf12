// Path names over ropes and byte strings: splitting a name into its four
// fields (directory, ident, extension, version), merging names, the
// working directory and free temporary names.
//
// Result ropes must be empty on entry ("Argument rope is not empty." /
// "Argument rope is non-empty."). A missing working directory is a false
// result, never an assertion.
//
// Thread safety: stateless. pn_temp_file_name only proposes a name: callers
// create it with O_EXCL and try the next on EEXIST.
#ifndef HALVEX_DISK_HX_PATHNAME_H
#define HALVEX_DISK_HX_PATHNAME_H

#include "halvex/foundation/hx_types.h"

struct rope;

// Split kinds.
inline constexpr u32 PN_SPLIT_DIRECTORY = '8';  // the directory is split off
inline constexpr u32 PN_SPLIT_NONE = '?';       // any directory stays in the ident
// Pith kinds.
inline constexpr u32 PN_PITH_NAME = 23;    // ident + extension + version
inline constexpr u32 PN_PITH_IDENT = '4';  // the ident alone

// The four fields, in this order.
struct pn_fields {
  rope* directory;  // up to and including the last '/'
  rope* ident;
  rope* extension;  // from the last '.', '.' included
  rope* version;    // ';' and decimal digits
};

pn_fields* pn_fields_create();
void pn_fields_destroy(pn_fields* f);

// Fields must be empty ("pnf_path  is non-empty." ...); kind '8' or '?'
// ("pnip argument is not legal.").
void pn_split(pn_fields* f, const char* bytes, u64 length, u32 kind);
void pn_join(const pn_fields* f, rope* out);
void pn_get_directory(const char* bytes, u64 length, rope* out);
void pn_get_ident(const char* bytes, u64 length, rope* out);
void pn_get_extension(const char* bytes, u64 length, rope* out);
void pn_get_version(const char* bytes, u64 length, rope* out);
void pn_get_file_name(const char* bytes, u64 length, rope* out);
// Kind PN_PITH_NAME or PN_PITH_IDENT ("Bad pith kind.").
void pn_get_pith(const char* bytes, u64 length, u32 kind, rope* out);
u64 pn_pith_length(const char* bytes, u64 length, u32 kind);
// Each non-empty field of the second name replaces the rope's field.
void pn_merge(rope* r, const char* bytes, u64 length);
void pn_merge_cstr(rope* r, const char* text);
// The working directory with '/' into the empty rope; false when unreadable.
bool pn_get_cwd(rope* out);
// The working directory merged with the rope; false when unreadable.
bool pn_make_absolute(rope* r);
// A new rope (the caller destroys it), or NULL when the working directory
// is needed and unreadable.
rope* pn_absolute_path(const char* text);
bool pn_is_relative(const char* text);
bool pn_has_path_separator(const char* text);
bool pn_has_file_name(const char* text);
bool pn_same_directory(const char* a, const char* b);
// "tmpf%04lu.tmp" for the first n from 1 whose name is free in the working
// directory (lstat: a dangling link or unreadable file is taken), into a
// buffer of at least 13 bytes; NULL for a NULL buffer or when tmpf0001.tmp
// to tmpf9999.tmp are all taken.
char* pn_temp_file_name(char* buffer);
// The whole file in text mode into the empty rope.
u64 pn_read_text_file(const char* path, rope* out);

// Platform names of the ids 1-16 ("pl_str: Argument." otherwise).
const char* pl_str(u32 id);
// "*" 0, an exact name its id, anything else 17.
u32 pl_from_str(const char* text);

#endif
