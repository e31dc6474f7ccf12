// A session of vexa-sim's in-memory engine (sim_memory_engine.h): one
// pool's way into its store. BLOB lookups and queries, statistics, and the
// ports it makes (store streams, parsed stores, matches, retrieve streams,
// parsed retrievals); reference increments.
#ifndef KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_SESSION_H_
#define KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_SESSION_H_

#include "zarnel/engine/zn_engine.h"

namespace vexa {
namespace memory {

struct Store;

// A new session on `store`; the caller's, ended by its end().
zn::session_port* make_session(Store* store);

}  // namespace memory
}  // namespace vexa

#endif  // KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_SESSION_H_
