// The phase of the online reference-count verification, as the pool
// remembers it in ZN_STATES_RCVOL_PHASE (the phase words are in
// zn_states.h): its name, and whether reference counts are being rebuilt
// now. While they are, a blocklet marked by the verification reads as
// unreferenced although BLOBs may still use it, so compaction and other
// maintenance leave such clusters alone.
//
// Thread safety: the states lock themselves; the rest is pure.
#ifndef ZARNEL_POOL_ZN_RCVOL_PHASE_H
#define ZARNEL_POOL_ZN_RCVOL_PHASE_H

#include "halvex/foundation/hx_types.h"

struct zn_states;

// "Idle", "Preparing pool", "Rebuilding references", "Verifying cluster
// table", or "Unknown" for any other word (static text).
const char* zn_rcvol_phase_name(i64 phase);
// True for Preparing pool and Rebuilding references.
bool zn_rcvol_phase_is_rebuilding(i64 phase);
// The same test on the pool's ZN_STATES_RCVOL_PHASE.
bool zn_verify_references_online_is_rebuilding(zn_states* states);

#endif
