// What the asynchronous image operations share: the operation handle the
// host holds from a successful start until a wait sees the operation end
// or a cancel succeeds (the waits and the cancel are in pgn_async.cpp).
//
// While a handle lives it counts in its server handle's `refcnt`, so the
// server cannot be closed under it (close answers 2060005).
#ifndef KORVANE_PLUGIN_STSPI_PGN_ASYNC_H_
#define KORVANE_PLUGIN_STSPI_PGN_ASYNC_H_

#include "plugin/common/pgn_error.h"
#include "plugin/stspi/pgn_handles.h"

// A new operation handle of `sh`, not counted yet; NULL when memory runs
// out. Free an unstarted one with free().
stsp_opid* pgn_opid_alloc(server_handle_t* sh);

// The appliance started the operation `id` (cut to 255 characters): stores
// the id and counts the handle in its server handle's `refcnt`.
void pgn_opid_started(stsp_opid* op, const char* id);

#endif  // KORVANE_PLUGIN_STSPI_PGN_ASYNC_H_
