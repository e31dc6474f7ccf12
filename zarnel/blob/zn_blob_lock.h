// BLOB lock types: the ways one BLOB tag can be locked through the BLOB
// space (zn_blob_space.h).
//
//   0 Unlocked  not locked
//   1 Read      shared: any number of Read holders at once
//   2 Write     exclusive
//   3 Delete    exclusive, and granted only while every reference taken on
//               the tag belongs to a thread asking for a Delete lock
//
// Misuse asserts: a type above 3 is "Unknown BLOB lock type %d.".
//
// Thread safety: no state.
#ifndef ZARNEL_BLOB_ZN_BLOB_LOCK_H
#define ZARNEL_BLOB_ZN_BLOB_LOCK_H

#include "halvex/foundation/hx_types.h"

enum : u32 {
  ZN_BLOB_LOCK_UNLOCKED = 0,
  ZN_BLOB_LOCK_READ = 1,
  ZN_BLOB_LOCK_WRITE = 2,
  ZN_BLOB_LOCK_DELETE = 3,
};

// Asserts type <= 3.
void zn_blob_lock_type_check(u32 type);
// "Unlocked", "Read", "Write" or "Delete" (static text); another type
// asserts and answers "".
const char* zn_blob_lock_type_name(u32 type);
// type != Unlocked.
bool zn_blob_lock_type_is_locked(u32 type);

#endif
