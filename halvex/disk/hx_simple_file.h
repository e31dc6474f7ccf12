// The simple file: a minimal, allocation-free descriptor record with bool
// results instead of error stacks, and a few path functions (existence,
// size, truncation, removal, filling with a recognisable filler text).
//
// Errors: false results, errno as the system left it; misuse (NULL
// arguments, an operation on a closed record) is an assertion.
//
// Thread safety: none; a record belongs to one thread.
#ifndef HALVEX_DISK_HX_SIMPLE_FILE_H
#define HALVEX_DISK_HX_SIMPLE_FILE_H

#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"

inline constexpr u32 SIMPLE_FILE_MAG1 = 0xD7E0F751;
inline constexpr u32 SIMPLE_FILE_MAG2 = 0xEC81EFEF;

// Object kind "simple_file"; embeddable.
struct simple_file {
  u32 mag1;  // SIMPLE_FILE_MAG1; 0x281F08AE once finalised
  i32 fd;    // -1 when closed
  u32 mag2;  // SIMPLE_FILE_MAG2; 0x137E1010 once finalised
};

void simple_file_initialize(simple_file* sf);
// An open descriptor is not closed.
void simple_file_finalize(simple_file* sf);
simple_file* simple_file_create();
bool simple_file_check(const simple_file* sf, hx_check_strength strength);
void simple_file_destroy(simple_file* sf);

bool simple_file_is_open(const simple_file* sf);
// O_RDWR | O_CREAT (+ O_TRUNC, + O_APPEND), mode 0666; false when already
// open or the open fails.
bool simple_file_open(simple_file* sf, const char* path, bool truncate, bool append);
// fd becomes -1 even when close fails.
bool simple_file_close(simple_file* sf);
// whence < 0 from the start, 0 from the current position, > 0 from the end.
bool simple_file_seek(simple_file* sf, i64 offset, int whence);
// True only when all n bytes went out (partial writes are continued).
bool simple_file_write(simple_file* sf, const u8* buf, u64 n);
bool simple_file_flush(simple_file* sf);

bool simple_file_exists(const char* path);
u64 simple_file_get_size(const char* path);
// Shortens a longer file to length (negative: 0); never extends.
bool simple_file_truncate(const char* path, i64 length);
// Appends count bytes of "This constitutes rubbish bytes.\n" repeated.
bool simple_file_append_rubbish(const char* path, i64 count, bool truncate);
bool simple_file_remove(const char* path);

#endif
