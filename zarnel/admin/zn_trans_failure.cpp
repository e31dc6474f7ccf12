/*
 * Both client calls run through exchange, which sends the command name and the list, if there is
 * one, then waits for the server's turn and returns the error read back.
 */
#include "zarnel/admin/zn_trans_failure.h"

#include "halvex/foundation/hx_assert.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/session/zn_trans.h"

namespace {

u64 exchange(transact_t* t, const char* name, const char* list) {
  return zn_trans_client_frame(t, [&](u64* es) {
    tr_write_string_eoc_x(t, 0, name);
    // Unset passes null, so its request leaves channel 1 unwritten.
    if (list) tr_write_string_eoc_x(t, 1, list);
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    *es = zn_trans_receive_error(t, 0, 1);
    tr_end_x(t);
  });
}

}  // namespace

u64 zn_trans_failure_set_client(transact_t* t, const char* list) {
  HX_ASSERT(list != nullptr, "Failure point list is NULL.");
  return exchange(t, "FailureSet", list);
}

u64 zn_trans_failure_unset_client(transact_t* t) { return exchange(t, "FailureUnSet", nullptr); }

u64 zn_failure_points_set(const char*) { return 0; }

void zn_failure_points_reset() {}
