// FailureSet and FailureUnSet, client halves, and the failure points they
// reach. This system has no failure points behind the wire: setting accepts
// any list and succeeds, resetting does nothing, in every build. (The
// tests' own failure-point library is never reached from here: a client
// must not be able to arm faults in a server.)
//
// Wire: "FailureSet" on channel 0 and the list text on channel 1, or
// "FailureUnSet" on channel 0; the answer is the code and text on
// channels 0/1.
//
// Errors: the server's error, or 10021 "Network connection lost." when the
// transaction fails.
#ifndef ZARNEL_ADMIN_ZN_TRANS_FAILURE_H
#define ZARNEL_ADMIN_ZN_TRANS_FAILURE_H

#include "halvex/foundation/hx_types.h"

struct transact_t;

u64 zn_trans_failure_set_client(transact_t* t, const char* list);
u64 zn_trans_failure_unset_client(transact_t* t);

// Sets the active failure point list: accepted and ignored; 0.
u64 zn_failure_points_set(const char* list);
// Clears the active failure points: nothing to clear.
void zn_failure_points_reset();

#endif
