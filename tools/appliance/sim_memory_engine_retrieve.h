// Reading BLOBs back from vexa-sim's in-memory engine
// (sim_memory_engine.h): retrieve streams (a BLOB's bytes, ranges
// resolved, with seeks, asynchronous requests and the check of the data
// against the tag) and parsed retrievals (a BLOB's pieces as blocklets, and
// jobs that fill their bytes).
//
// Both read the BLOB as it was when they were made: a later flip or
// reference change does not reach them.
#ifndef KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_RETRIEVE_H_
#define KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_RETRIEVE_H_

#include <memory>
#include <string>
#include <vector>

#include "halvex/foundation/hx_types.h"
#include "tools/appliance/sim_memory_engine_blob.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/engine/zn_engine_parsed.h"

namespace vexa {
namespace memory {

struct Store;

// A retrieve stream over the BLOB `blob` of tag bytes `tag`, with its
// header `flags` and its bytes resolved into `segments` (the whole BLOB,
// Store::resolve); the caller's, ended by its destroy().
zn::retrieve_stream_port* make_retrieve_stream(Store* store, std::string tag,
                                               std::shared_ptr<const BlobData> blob, u32 flags,
                                               std::vector<Segment> segments);
// A parsed retrieval of `blob` (REQUIRES: no stitched ranges); with
// `patterns`, placeholders come back as such. The caller's, ended by its
// destroy().
zn::parsed_retrieval_port* make_parsed_retrieval(Store* store, std::shared_ptr<const BlobData> blob,
                                                 bool patterns);

}  // namespace memory
}  // namespace vexa

#endif  // KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_RETRIEVE_H_
