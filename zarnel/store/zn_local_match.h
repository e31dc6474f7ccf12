// The local session's match (zn::match_port, engine/zn_engine_parsed.h):
// which blocklets a pool holds, for the ZNP4 target's menus. Each blocklet
// goes to the blocklet matcher's hash path (view/zn_blocklet_matcher.h) by
// hash and length with every method, placeholders refused; its outputs
// become the port's answer through zn_blocklet_matcher_answer (present or
// flagged with the cluster, unchecked, collision, missing). A pattern
// blocklet is present in cluster 0 without a look-up; an entry the caller
// set to present is left alone.
//
// The cluster a match found stays checked out for the next blocklet of the
// same call (a menu's blocklets mostly sit in one cluster) and is checked
// in before the call returns, so nothing is held between calls. A call
// outside an operation of the session runs in one of its own (a shared
// write grant of the pool's access object), so that no exclusive
// maintenance moves clusters under it; inside one it uses the caller's.
//
// Errors: the matcher's, the view's or the grant's error stack, the
// caller's; entries from the failing blocklet on are left as they were.
// Thread safety: one match object per menu server, used by one thread.
#ifndef ZARNEL_STORE_ZN_LOCAL_MATCH_H
#define ZARNEL_STORE_ZN_LOCAL_MATCH_H

#include "halvex/foundation/hx_types.h"

struct log_object;

namespace zn {
class match_port;
class session_port;
}  // namespace zn

// A match over the pool of the local session `session` (which must outlive
// it); *out is the caller's until its destroy. Code 7 for another engine's
// session, *out NULL.
u64 zn_local_match_create(zn::session_port* session, log_object* log, zn::match_port** out);

#endif
