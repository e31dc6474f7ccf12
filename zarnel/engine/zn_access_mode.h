// The words an operation's access grant is asked with: the access mode,
// the operation kind and the wait style. They cross the engine seam as
// plain u32s (session_port::operation_start), so the floors that start a
// session's operations (the session handle, the server halves, the stream
// handles) name them here without reaching the pool's access object
// (pool/zn_access.h), which decides what each grant holds.
#ifndef ZARNEL_ENGINE_ZN_ACCESS_MODE_H
#define ZARNEL_ENGINE_ZN_ACCESS_MODE_H

#include "halvex/foundation/hx_types.h"

enum : u32 {
  ZN_ACCESS_SHARED_READ = 0,
  ZN_ACCESS_SHARED_WRITE = 1,
  ZN_ACCESS_EXCLUSIVE_WRITE = 2,
  ZN_ACCESS_EXCLUSIVE = 3,
};

enum : u32 {
  ZN_OPERATION_NONE = 0,
  ZN_OPERATION_COMPACT = 1,
  ZN_OPERATION_VERIFY = 2,  // repository verification
  ZN_OPERATION_LIBERATE = 3,
};

// How a request that the grants in force refuse is treated.
enum : u32 {
  ZN_ACCESS_WAIT = 0,      // wait until the request is compatible
  ZN_ACCESS_TRY_ONCE = 1,  // return the refusal
};

#endif
