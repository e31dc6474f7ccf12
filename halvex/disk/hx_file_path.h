// The file path value: a path with a 1024-byte inline buffer, embedded in
// the objects that keep paths (so short paths cost no allocation), spilling
// to a heap buffer in steps of 512 bytes once it passes 1023 characters. A
// path never moves back inline; clearing keeps the heap buffer.
//
// Strings returned by hx_file_path_get_string stay valid until the next
// change of the path. Failures are assertions only: NULL or damaged object,
// a u32 length overflow ("Integer overflow"), or an invalid check strength.
// hx_file_path_get_cwd and hx_file_path_make_absolute return false (path
// unchanged) when the working directory cannot be read.
//
// Thread safety: a path belongs to one thread at a time.
#ifndef HALVEX_DISK_HX_FILE_PATH_H
#define HALVEX_DISK_HX_FILE_PATH_H

#include <cstdarg>

#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"

inline constexpr u32 HX_FILE_PATH_MAG1 = 0x575e9e52;
inline constexpr u32 HX_FILE_PATH_MAG2 = 0x9cc1cde9;
inline constexpr u32 HX_FILE_PATH_INLINE = 1024;
inline constexpr u32 HX_FILE_PATH_GROWTH = 512;

// Object kind "file path".
struct hx_file_path {
  u32 mag1;                                 // HX_FILE_PATH_MAG1; 0xa8a161ad after finalise
  u32 length;                               // characters in use, without the NUL
  char inline_buffer[HX_FILE_PATH_INLINE];  // the text while no heap buffer exists
  char* heap;                               // NULL, or the text once it outgrew the inline buffer
  u32 capacity;                             // 0, or the heap buffer's size (multiple of 512)
  u32 mag2;                                 // HX_FILE_PATH_MAG2; 0x633e3216 after finalise
};

void hx_file_path_init(hx_file_path* path, const char* text);
hx_file_path* hx_file_path_create(const char* text);
// Light: pointer, guard words and capacity rules; full also compares the
// length with the text.
bool hx_file_path_check(const hx_file_path* path, hx_check_strength strength);
void hx_file_path_finalise(hx_file_path* path);
void hx_file_path_destroy(hx_file_path* path);
void hx_file_path_reset(hx_file_path* path, const char* text);
void hx_file_path_clear(hx_file_path* path);
// Makes room for n more characters (the growth rule).
void hx_file_path_reserve(hx_file_path* path, u32 n);
// The active buffer's capacity: 1024 inline, else the heap capacity.
u32 hx_file_path_get_capacity(const hx_file_path* path);

const char* hx_file_path_get_string(const hx_file_path* path);
u32 hx_file_path_get_length(const hx_file_path* path);

void hx_file_path_append_text(hx_file_path* path, const char* text);
// REQUIRES: the path is not empty.
void hx_file_path_append_slash(hx_file_path* path);
// Inserts '/' between when neither side has one.
void hx_file_path_append(hx_file_path* path, const char* component);
void hx_file_path_append_directory(hx_file_path* path, const char* component);
void hx_file_path_append_printf(hx_file_path* path, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void hx_file_path_append_vprintf(hx_file_path* path, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

bool hx_file_path_ends_with_slash(const hx_file_path* path);
bool hx_file_path_is_absolute(const hx_file_path* path);
void hx_file_path_convert_separators(hx_file_path* path);
// False for a first byte NUL, ' ' or '-', a last byte '.', or any byte
// below 0x20 or at 0x80 and above. "NULL path supplied." for NULL.
bool hx_file_path_is_valid_name(const char* text);
bool hx_file_path_is_valid(const hx_file_path* path);
// Number of '/' of an absolute path; 0 otherwise.
u32 hx_file_path_depth(const hx_file_path* path);
// '\\' to '/', runs of '/' to one, "/./" to "/", "x/../" removed.
void hx_file_path_normalise(hx_file_path* path);
// The working directory with a trailing '/'; false, path unchanged, when it
// cannot be read (deleted, too long).
bool hx_file_path_get_cwd(hx_file_path* path);
// A relative path gets the working directory in front; false as above.
bool hx_file_path_make_absolute(hx_file_path* path);
// Cuts off the last component (keeping a trailing '/' with it) into last,
// when given; '/a/b/c' gives '/a/b/' and "c".
void hx_file_path_split_last(hx_file_path* path, hx_file_path* last);
void hx_file_path_build(hx_file_path* path, const char* directory, const char* name,
                        const char* extension);
void hx_file_path_get_extension(const hx_file_path* path, hx_file_path* out);
bool hx_file_path_equal(const hx_file_path* a, const hx_file_path* b);

#endif
