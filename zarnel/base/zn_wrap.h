// The counting wrappers: the one way the block store reaches Halvex's
// file, directory, thread, lock and allocation operations.
//
// This first part holds the creators of locks: a failure is code 10009,
// "Out of memory or other system resources." and what failed.
//
// Thread safety: no state but the process-wide test switch.
#ifndef ZARNEL_BASE_ZN_WRAP_H
#define ZARNEL_BASE_ZN_WRAP_H

#include "halvex/foundation/hx_types.h"

struct hx_mutex;

// A levelled mutex with a formatted name. Failure: 10009, "Out of memory or
// other system resources." and "Error creating mutex." (*out NULL).
u64 zn_wrap_mutex_create(hx_mutex** out, u32 level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Test switch: the creators behave as if Halvex's constructor failed
// (nothing is created). Process-wide.
void zn_wrap_set_test_creators_fail(bool fail);

#endif
