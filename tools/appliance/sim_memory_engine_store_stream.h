// Store streams of vexa-sim's in-memory engine (sim_memory_engine.h): a
// BLOB written as bytes, shifted by the filter argument and cut by the
// BLOB parser of its filter type; stitched ranges of other BLOBs between
// the writes.
#ifndef KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_STORE_STREAM_H_
#define KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_STORE_STREAM_H_

#include "halvex/foundation/hx_types.h"
#include "zarnel/engine/zn_engine.h"

namespace vexa {
namespace memory {

struct Store;

// A new store stream on `store` with the session's `options`; *out is
// the caller's, ended by its destroy(). Fails (nothing made) when the
// store's settings give no parser for the options.
u64 make_store_stream(Store* store, const zn::store_stream_options& options,
                      zn::store_stream_port** out);

}  // namespace memory
}  // namespace vexa

#endif  // KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_STORE_STREAM_H_
