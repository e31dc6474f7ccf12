// The ZNP4 target's side of vexa-sim's in-memory engine
// (sim_memory_engine.h): matches (which blocklets a store holds, and in
// which synthetic cluster) and parsed stores (a BLOB built from blocklets
// the client parsed: added by hash, with their bytes, in a named cluster,
// as data segments, or stitched from other BLOBs), which also answer for
// the BLOB they are building.
#ifndef KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_PARSED_STORE_H_
#define KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_PARSED_STORE_H_

#include "zarnel/engine/zn_engine_parsed.h"

namespace vexa {
namespace memory {

struct Store;

// A new parsed store on `store`; the caller's, ended by its destroy().
zn::parsed_store_port* make_parsed_store(Store* store, const zn::parsed_store_options& options);
// A new match on `store`; the caller's, ended by its destroy().
zn::match_port* make_match(Store* store);

}  // namespace memory
}  // namespace vexa

#endif  // KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_PARSED_STORE_H_
