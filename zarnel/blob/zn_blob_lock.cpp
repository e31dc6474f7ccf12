/*
 * Range-checks lock type values, names them and tells locked from unlocked. Naming a value outside
 * the four cases goes through the range check, which holds the assertion text; the locked test
 * compares with Unlocked alone.
 */
#include "zarnel/blob/zn_blob_lock.h"

#include "halvex/foundation/hx_assert.h"

void zn_blob_lock_type_check(u32 type) {
  HX_ASSERT(type <= ZN_BLOB_LOCK_DELETE, "Unknown BLOB lock type %d.", static_cast<int>(type));
}

const char* zn_blob_lock_type_name(u32 type) {
  switch (type) {
    case ZN_BLOB_LOCK_UNLOCKED:
      return "Unlocked";
    case ZN_BLOB_LOCK_READ:
      return "Read";
    case ZN_BLOB_LOCK_WRITE:
      return "Write";
    case ZN_BLOB_LOCK_DELETE:
      return "Delete";
    default:
      zn_blob_lock_type_check(type);
      return "";
  }
}

bool zn_blob_lock_type_is_locked(u32 type) { return type != ZN_BLOB_LOCK_UNLOCKED; }
