// The directory path: an absolute root plus a stack of relative directory
// names, which recursive walks push and pop as they descend.
//
// Text of a dirpath: the root followed by each component and a '/' (root
// /data/ with components a and b: /data/a/b/). A directory text always ends
// with '/'. At most DIRPATH_MAX_DEPTH components: a walk that would go
// deeper must stop before pushing (the push beyond it is the assertion
// "Relative path is too deep.").
//
// Borrowed results (dirpath_get_root, dirpath_get_component) stay valid
// until the next change of the dirpath. Output ropes must be empty.
// Misuse is an assertion; the validators return NULL or a fixed sentence.
//
// Thread safety: a dirpath belongs to one thread.
#ifndef HALVEX_DISK_HX_DIRPATH_H
#define HALVEX_DISK_HX_DIRPATH_H

#include "halvex/foundation/hx_types.h"

struct rope;

inline constexpr u32 DIRPATH_MAG1 = 0x7ED61D3B;
inline constexpr u32 DIRPATH_MAG2 = 0x417EDD19;
inline constexpr u64 DIRPATH_MAX_DEPTH = 999;

struct dirpath;

// Borrowed bytes of a root or component.
struct dirpath_span {
  const char* bytes;
  u64 length;
};

// Empty root, depth 0 (object kind "dirpath").
dirpath* dirpath_create();
// Asserts "Pointer is NULL!", "Bad magic1.", "Bad magic2.", "Relative path
// is too deep.", "Relpath ptr too high.", "Relpath ptr too low.",
// "Relpath ptr (post).". True when all is well.
bool dirpath_check(const dirpath* d);
// Stores 0 in both guard words and frees.
void dirpath_destroy(dirpath* d);

// text: non-empty, starts and ends with '/' ("Illegal absolute path.").
void dirpath_set_root(dirpath* d, const char* text, u64 len);
void dirpath_get_root(const dirpath* d, dirpath_span* out);
void dirpath_push(dirpath* d, const char* name, u64 len);
// "Zero length path." at depth 0.
void dirpath_pop(dirpath* d);
void dirpath_clear_relative(dirpath* d);
u64 dirpath_get_depth(const dirpath* d);
// Number of '/' in the root less one (0 for a root without any).
u64 dirpath_get_root_depth(const dirpath* d);
// index from 1 to depth ("Index is out of range.").
void dirpath_get_component(const dirpath* d, u64 index, dirpath_span* out);

// Each component followed by '/'.
void dirpath_get_relative_text(const dirpath* d, rope* out);
// Root and components ("Bad absolute path.", "Bad relative path.",
// "Absolute path is empty.").
void dirpath_get_text(const dirpath* d, rope* out);
// The text without its trailing '/', or "/." when that leaves nothing.
void dirpath_get_directory_text(const dirpath* d, rope* out);
// The root (when with_root and non-empty) else "#/", then the components.
void dirpath_get_display_text(const dirpath* d, bool with_root, rope* out);
// The text followed by name, which must be a valid file name ("Bad block
// arg.").
void dirpath_get_file_path(const dirpath* d, const char* name, u64 len, rope* out);

// Both absolute directory texts ("Arg1.", "Arg2."); true when b begins with a.
bool dirpath_is_prefix(const char* a, u64 alen, const char* b, u64 blen);

// NULL or "Path must be non-empty.", "Path must start with '/'.", "Path must
// end with '/'.".
const char* dirpath_validate_absolute(const char* text, u64 len);
// NULL or "Directory name is empty.", "... contains a slash (/).", "...
// contains a nul.", "... is \".\".", "... is \"..\".".
const char* dirpath_validate_directory_name(const char* name, u64 len);
// The same rules with "Filename ..." texts.
const char* dirpath_validate_file_name(const char* name, u64 len);
// A directory path without trailing '/' as directory text into the empty
// rope out ("Rope."): /a/b gives /a/b/. NULL, or the first refusal of the
// directory part (dirpath_validate_absolute) or the last component
// (dirpath_validate_directory_name), out left empty.
const char* dirpath_text_of_directory(const char* path, u64 len, rope* out);

#endif
