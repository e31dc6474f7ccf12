// The array file record: fixed-size blocks in one ordinary file, kept in a
// parallel file while open. This header defines the record and its check,
// which the I/O wrappers use to rename an array file; the disk-structure
// layer builds the array file's operations on it.
//
// Thread safety: as the operations built on it say; the record itself
// carries no lock.
#ifndef HALVEX_DISK_HX_ARRAY_FILE_H
#define HALVEX_DISK_HX_ARRAY_FILE_H

#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"

struct rope;
struct file_parallel;

inline constexpr u32 HX_ARRAY_FILE_MAG1 = 0xC7957EAC;
inline constexpr u32 HX_ARRAY_FILE_MAG2 = 0xAB8A7BEB;

// Object kind "array file".
struct hx_array_file {
  u32 mag1;             // HX_ARRAY_FILE_MAG1
  u32 block_size;       // bytes per block
  rope* path;           // the file's path; replaced by a rename
  file_parallel* file;  // the open file, NULL while closed
  u64 length;           // bytes in the file
  u64 allocation;       // reserved capacity in bytes, never below length while open
  bool direct;          // opened for direct I/O
  u32 mag2;             // HX_ARRAY_FILE_MAG2
};

// Asserts "NULL.", "MAG1" and "MAG2"; the strength changes nothing.
void hx_array_file_check(const hx_array_file* af, hx_check_strength strength);

#endif
