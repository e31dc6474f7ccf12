// Stand-ins of the local store's server side and maintenance: the server's
// connection handler and replication's caller.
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

#endif
