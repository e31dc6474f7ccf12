// Stand-ins of the local store's server side and maintenance: the server's
// connection handler, the settings transactions and replication's caller.
// Each answers as zn_standin.h says. The verify scrub is real, in
// zarnel/maint/zn_verify_scrub.h, and its types' text form in
// zarnel/settings/zn_scrub_types.h. Deleted piece by piece by the commits
// that land each service.
#ifndef ZARNEL_STANDIN_ZN_MAINT_STANDIN_H
#define ZARNEL_STANDIN_ZN_MAINT_STANDIN_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/standin/zn_standin.h"

struct array_t;
struct cs_t;
struct log_object;
struct rope;
struct transact_t;
struct zn_client;
struct zn_server;
struct zn_session_handle;
struct zn_settings;
struct zn_settings_array;
struct zn_zarnel;

// ------------------------------------------------------------------ server side

// SetSettings (id 27): the client sends an array on channels 1 to 4; the
// server applies it to the pool.
inline u64 zn_trans_set_settings_client(transact_t*, const zn_settings_array*) {
  return ZN_STANDIN_ERROR();
}
inline u64 zn_trans_set_settings_server(transact_t*, zn_zarnel*) { return ZN_STANDIN_ERROR(); }
// ServerGet: the settings text the server half sends.
inline u64 zn_save_server_text(const zn_settings*, rope* /*out*/) { return ZN_STANDIN_ERROR(); }

#endif
